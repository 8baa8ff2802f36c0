// Statements on one MysqlClient: prepared statements with bound parameters whose
// rows are fetched one at a time without buffering the result, and plain-text
// statements. The caller owns the client for the whole run.
//
// A prepared statement that stops before its last row leaves the connection with
// rows in flight: mark the client broken and discard it instead of draining.
//
// Errors: MysqlException, thrown.
#pragma once

#include <mysql.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/database/read_bounds.h"
#include "providers/database/mysql/provider/cells.h"
#include "providers/database/mysql/provider/mysql_client.h"

namespace quorvelin::providers::mysql {

/// Parameters in binding order, with storage that stays put while bound.
class BoundParams {
 public:
  BoundParams() = default;
  BoundParams(const BoundParams&) = delete;
  BoundParams& operator=(const BoundParams&) = delete;
  BoundParams(BoundParams&&) = default;
  BoundParams& operator=(BoundParams&&) = default;

  /// NULL, typed as INT.
  void add_null();
  /// TINY (unsigned), LONG or LONGLONG.
  void add_int(std::int64_t v, enum_field_types type, bool is_unsigned = false);
  void add_float(float v);
  void add_double(double v);
  /// VAR_STRING, STRING, BLOB, NEWDECIMAL: the bytes as given.
  void add_bytes(std::string v, enum_field_types type);
  /// DATE, DATETIME or TIME.
  void add_time(const MYSQL_TIME& v, enum_field_types type);

  std::size_t size() const { return binds_.size(); }
  /// The MYSQL_BIND array for mysql_stmt_bind_param.
  MYSQL_BIND* binds() { return binds_.data(); }

  enum_field_types type_at(std::size_t i) const { return binds_.at(i).buffer_type; }
  bool null_at(std::size_t i) const { return storage_.at(i)->is_null != 0; }
  bool unsigned_at(std::size_t i) const { return binds_.at(i).is_unsigned != 0; }
  const std::string& bytes_at(std::size_t i) const { return storage_.at(i)->bytes; }
  const MYSQL_TIME& time_at(std::size_t i) const { return storage_.at(i)->time; }
  std::int64_t int_at(std::size_t i) const;
  double double_at(std::size_t i) const;

 private:
  struct Storage {
    std::string bytes;
    std::int8_t i8 = 0;
    std::int32_t i32 = 0;
    std::int64_t i64 = 0;
    float f = 0;
    double d = 0;
    MYSQL_TIME time{};
    unsigned long length = 0;
    my_bool is_null = 0;
  };
  MYSQL_BIND& next(enum_field_types type, Storage*& storage);
  std::vector<MYSQL_BIND> binds_;
  std::vector<std::unique_ptr<Storage>> storage_;
};

class PreparedStatement {
 public:
  /// Prepares `sql` on the client, or takes it from the client's statement cache.
  /// A statement whose run ended cleanly goes back to that cache when destroyed.
  PreparedStatement(MysqlClient& client, std::string_view sql);
  ~PreparedStatement();
  PreparedStatement(const PreparedStatement&) = delete;
  PreparedStatement& operator=(const PreparedStatement&) = delete;

  /// Binds and executes; the result's rows are then read with next_row().
  void execute(BoundParams& params);
  /// The result's columns; empty for a statement without a result.
  const std::vector<helpers::ColumnMeta>& columns() const { return columns_; }
  /// The result's columns as the server described them when preparing, before any run.
  std::vector<helpers::ColumnMeta> prepared_columns() const;
  /// The next row into `row`; false at the end.
  bool next_row(helpers::RawRow& row);
  /// The next row's cells appended to `page` as next_row and append_cell give
  /// them, read straight from the fetch buffers (`reads`: cell_read of each
  /// column); false at the end.
  bool append_row(domain::RowPage& page, const std::vector<helpers::CellRead>& reads);
  std::uint64_t affected_rows() const { return mysql_stmt_affected_rows(stmt_); }
  /// Leaves the rest unread: the client is marked broken so that it is discarded.
  void abandon();
  /// From now on a value longer than `bytes` is fetched only in part: its first
  /// `bytes` bytes, with its full length and character count (0: whole values).
  void fetch_at_most(std::size_t bytes) { keep_bytes_ = bytes; }

 private:
  [[noreturn]] void fail();
  void prepare();
  /// Fetches the next row into the slots, regrowing short buffers (the columns
  /// fetched only in part: parts_); false at the end.
  bool fetch();
  /// The fetched value of column `i`, pointing into its slot.
  helpers::CellRef cell_at(std::size_t i) const;
  /// False when Connector/C refuses the result buffers.
  bool bind_result();

  MysqlClient& client_;
  std::string sql_;
  MYSQL_STMT* stmt_ = nullptr;
  bool from_cache_ = false;
  bool failed_ = false;
  std::vector<helpers::ColumnMeta> columns_;
  std::vector<MYSQL_BIND> result_binds_;
  struct Slot {
    std::string buffer;
    unsigned long length = 0;
    my_bool is_null = 0;
    my_bool error = 0;
    std::int64_t i = 0;
    double d = 0;
    MYSQL_TIME time{};
  };
  std::vector<Slot> slots_;
  bool executed_ = false;
  bool finished_ = true;
  std::size_t keep_bytes_ = 0;
  std::vector<std::size_t> parts_;
  void fetch_part(std::size_t column, helpers::RawCell& cell);
};

/// All rows of a prepared statement.
struct FetchedRows {
  std::vector<helpers::ColumnMeta> columns;
  std::vector<helpers::RawRow> rows;
};
/// A page (wrap_page's text) whose statement has two columns of one name runs as
/// its numbered_page form, answered under the statement's own names; so do
/// fetch_bounded and fetch_all_text.
FetchedRows fetch_all(MysqlClient& client, std::string_view sql, BoundParams& params);
/// fetch_all of a statement the user wrote: its columns carry the key marks and
/// stored columns where its rows are one stored table's (row_source.h).
FetchedRows fetch_marked(MysqlClient& client, std::string_view sql, BoundParams& params);
/// fetch_all_text of a statement the user wrote, marked as fetch_marked.
FetchedRows fetch_marked_text(MysqlClient& client, std::string_view sql);
/// fetch_all within `bounds`: a value longer than `cell_chars` characters of any
/// width is fetched only in part, and once the cells kept would fill
/// `page_bytes` the rest of the rows is read and dropped.
FetchedRows fetch_bounded(MysqlClient& client, std::string_view sql, BoundParams& params,
                          const domain::ReadBounds& bounds);
/// The result columns of `sql` as the server describes them once prepared; the
/// statement does not run.
std::vector<helpers::ColumnMeta> describe_columns(MysqlClient& client, std::string_view sql);
/// wrap_page's text `sql` (or that text after the time limit's "SET STATEMENT ...
/// FOR ") as a common table expression with numbered columns, which the server
/// runs where a derived table refuses two columns of one name, and the
/// statement's own columns as the server describes them; none when `sql` is not
/// a page. The statement is prepared, not run.
struct NumberedPage {
  std::string sql;
  std::vector<helpers::ColumnMeta> columns;
};
std::optional<NumberedPage> numbered_page(MysqlClient& client, std::string_view sql);
/// How an agent's page read has the server cut its long texts and bytes: the
/// statement, and per result column the extra column where the value's start
/// sits (its length in characters and in bytes follow), for the cut ones.
struct CutStatement {
  std::string sql;
  std::vector<std::optional<std::size_t>> starts;
};
/// The statement reading `page_sql` (auto_limit_wrap::wrap_page's text, whose
/// result has `columns`) with every text, JSON or binary value longer than a
/// bounded fetch keeps whole left out, its start and lengths read instead (of a
/// geometry, the start and length of its well-known text); none
/// when no column can hold one or the text is not a page. `numbered` reads the
/// page as its numbered_page form, for columns that share a name.
std::optional<CutStatement> cut_statement(std::string_view page_sql, const std::vector<helpers::ColumnMeta>& columns,
                                          std::size_t cell_chars, bool numbered = false);
/// Executes a prepared statement for its affected row count.
std::uint64_t execute_prepared(MysqlClient& client, std::string_view sql, BoundParams& params);
/// All rows of a text-protocol statement (values in the server's text form).
FetchedRows fetch_all_text(MysqlClient& client, std::string_view sql);
/// Executes a text-protocol statement for its affected row count.
std::uint64_t execute_text(MysqlClient& client, std::string_view sql);
/// A write run once for the rows it answers (RETURNING) and its affected row
/// count, prepared (`params`) or as text (null `params`).
struct WrittenRows {
  FetchedRows fetched;
  std::uint64_t affected = 0;
  /// The server's notes on the write (SHOW WARNINGS), e.g. a value it truncated.
  std::vector<std::string> warnings;
};
WrittenRows execute_with_rows(MysqlClient& client, std::string_view sql, BoundParams* params);

}  // namespace quorvelin::providers::mysql
