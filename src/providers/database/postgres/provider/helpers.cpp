// The statement run shared by the provider's operations, and the conversion of
// fetched rows into result pages.
#include <algorithm>
#include <map>
#include <set>
#include <string>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "providers/database/postgres/provider/pg_types.h"
#include "providers/database/postgres/provider/provider_run.h"

namespace quorvelin::providers::postgres {
namespace {

using domain::JsonValue;

// Cells appended to a row page; an array cell is written as one raw JSON text.
class PageCellOut final : public CellOut {
 public:
  // Keeps a reference, so the page must outlive this object.
  explicit PageCellOut(domain::RowPage& page) : page_(page) {}
  // The depth decides where a value goes: at 0 it is a cell of its own, deeper it is an element of
  // the array text being built. The other scalar methods follow the same rule.
  void null() override { depth_ ? raw("null") : page_.append_null(); }
  void boolean(bool v) override { depth_ ? raw(v ? "true" : "false") : page_.append_bool(v); }
  void int64(std::int64_t v) override { depth_ ? raw(std::to_string(v)) : page_.append_int64(v); }
  // The JSON library writes NaN and the infinities as null, so inside an array they lose their
  // value; a cell of its own hands the double to the page unchanged.
  void float64(double v) override { depth_ ? raw(JsonValue(v).dump()) : page_.append_double(v); }
  void text(std::string_view v) override {
    if (depth_ == 0) return page_.append_text(v);
    // The replace handler puts a substitution character for invalid UTF-8, where the default would
    // throw and lose the whole page.
    raw(JsonValue(std::string(v)).dump(-1, ' ', false, JsonValue::error_handler_t::replace));
  }
  void json(std::string_view document) override {
    // Already checked valid; parse keeps object members in their order.
    JsonValue value = JsonValue::parse(document, nullptr, false);
    if (depth_) return raw(value.dump(-1, ' ', false, JsonValue::error_handler_t::replace));
    page_.append_json(value);
  }
  // An inner array is itself an element of the outer one, so it takes its comma before its
  // bracket. The outermost one clears the text left by the previous cell instead.
  void begin_array() override {
    if (depth_++ == 0) {
      array_.clear();
    } else {
      separate();
    }
    array_.push_back('[');
    first_ = true;
  }
  void end_array() override {
    array_.push_back(']');
    // The array just closed counts as an element of its parent, even when empty, so the next
    // sibling gets a comma: two empty arrays inside one give [[],[]].
    first_ = false;
    if (--depth_ == 0) page_.append_raw_json(array_);
  }

 private:
  void separate() {
    if (!first_) array_.push_back(',');
    first_ = false;
  }
  void raw(std::string_view text) {
    separate();
    array_.append(text);
  }
  domain::RowPage& page_;
  std::string array_;
  int depth_ = 0;
  bool first_ = true;
};

// Tries the built-in names, then the shared cache, then the server. Only a name the server gave is
// stored; the fallback number is not, so a later result can ask again.
std::string resolve_type_name(PgConnection& conn, TypeNameCache& names, Oid oid) {
  if (auto known = pg_types::builtin_name(oid)) return *known;
  if (auto cached = names.find(oid)) return *cached;
  std::string name = std::to_string(oid);
  try {
    ResultHandle result = conn.exec_simple(fmt::format("SELECT {}::regtype::text", oid).c_str());
    if (PQntuples(result.get()) == 1 && !PQgetisnull(result.get(), 0, 0)) {
      name = pg_types::name_from_regtype(PQgetvalue(result.get(), 0, 0));
      names.store(oid, name);
    }
  } catch (const PgError&) {
    // Inside a failed transaction nothing can be asked; the number stands in.
  }
  return name;
}

// Marks the columns that are their source table's primary key, as the row
// description names them (table oid and column number). A column of an
// expression has no table; part of a composite key does not identify a row.
void mark_primary_keys(PgConnection& conn, const PreparedStatement& statement, std::vector<domain::ResultColumn>& columns) {
  // Table to the column numbers the result shows. Sets are used because std::includes below needs
  // sorted ranges, and a column selected twice counts once.
  std::map<Oid, std::set<int>> shown;
  for (std::size_t i = 0; i < columns.size() && i < statement.column_tables.size(); ++i) {
    // Column numbers of 0 or below are left out; user columns of a table count from 1.
    if (statement.column_tables[i] != InvalidOid && statement.column_numbers[i] > 0) {
      shown[statement.column_tables[i]].insert(statement.column_numbers[i]);
    }
  }
  if (shown.empty()) return;
  std::string oids;
  for (const auto& [oid, numbers] : shown) oids += (oids.empty() ? "" : ",") + std::to_string(oid);
  // Inside the user's transaction a failing read would abort it: it runs under a
  // savepoint there, or not at all where the server has none.
  const PGTransactionStatusType status = PQtransactionStatus(conn.raw());
  // Idle may read freely and an open transaction needs savepoints; the other states, such as a
  // failed transaction, return with no column marked.
  if (status != PQTRANS_IDLE && (status != PQTRANS_INTRANS || !conn.savepoints())) return;
  const bool guarded = status == PQTRANS_INTRANS;
  std::map<Oid, std::set<int>> keys;
  try {
    if (guarded) conn.exec_simple("SAVEPOINT qv_keys");
    ResultHandle result = conn.exec_simple(
        fmt::format("SELECT i.indrelid, k.n FROM pg_catalog.pg_index i CROSS JOIN LATERAL unnest(i.indkey) AS k(n) "
                    "WHERE i.indisprimary AND i.indrelid IN ({})",
                    oids)
            .c_str());
    for (int r = 0; r < PQntuples(result.get()); ++r) {
      // The query gives one row per key column, so a key over columns 1 and 2 arrives as two rows
      // and is gathered under its table.
      keys[static_cast<Oid>(std::stoul(PQgetvalue(result.get(), r, 0)))].insert(std::stoi(PQgetvalue(result.get(), r, 1)));
    }
    if (guarded) conn.exec_simple("RELEASE SAVEPOINT qv_keys");
  } catch (const PgError&) {
    if (guarded) {
      try {
        // Rolling back to a savepoint leaves it defined, so it is released as well and does not
        // stay in the user's transaction.
        conn.exec_simple("ROLLBACK TO SAVEPOINT qv_keys");
        conn.exec_simple("RELEASE SAVEPOINT qv_keys");
      } catch (const PgError&) {
        // the connection itself failed; the statement's own run reports it
      }
    }
    return;  // no column is marked
  }
  for (std::size_t i = 0; i < columns.size() && i < statement.column_tables.size(); ++i) {
    auto key = keys.find(statement.column_tables[i]);
    if (key == keys.end() || !key->second.contains(statement.column_numbers[i])) continue;
    const auto& present = shown[statement.column_tables[i]];
    // A column is marked only if the whole key is shown. With key {1,2} and shown {1,3}, column 1
    // stays unmarked; with {1,2,3}, columns 1 and 2 are marked and 3 is not.
    if (std::includes(present.begin(), present.end(), key->second.begin(), key->second.end())) columns[i].primary_key = true;
  }
}

}  // namespace

// Returns a copy, so the name stays valid after the lock is released and another thread stores.
std::optional<std::string> TypeNameCache::find(Oid oid) const {
  std::scoped_lock lock(mutex_);
  auto it = names_.find(oid);
  if (it == names_.end()) return std::nullopt;
  return it->second;
}

// Two threads may both miss and look up the same type, since no lock is held during the query; the
// later store simply replaces the earlier.
void TypeNameCache::store(Oid oid, std::string name) {
  std::scoped_lock lock(mutex_);
  names_[oid] = std::move(name);
}

// With `classify` set, the error may come back reclassified as a lost connection; without it the
// caller's code is kept.
lib::AppError driver_error(lib::ErrorCode code, std::string_view prefix, const DriverFailure& failure,
                           std::string_view text, bool classify) {
  lib::AppError error(code, fmt::format("{}{}", prefix, text));
  return classify ? sql_helpers::classify_connection_loss(failure, std::move(error)) : error;
}

lib::AppError statement_error(lib::ErrorCode code, std::string_view prefix, const PgError& e, bool classify) {
  lib::AppError error = driver_error(code, prefix, e.failure(), e.what(), classify);
  // A changed code means the error was reclassified, so the position, detail and hint of the
  // statement are not attached.
  if (!error.is(code)) return error;
  if (e.statement_position) error.with_context("position", *e.statement_position);
  // The server's own explanation and advice, for the person reading the message.
  if (e.detail) error.with_context("detail", *e.detail);
  if (e.hint) error.with_context("hint", *e.hint);
  return error;
}

bool decodable(Oid oid) { return pg_types::has_binary_decoder(oid); }

// Must be built before the statement is sent: naming types and finding keys run queries of their
// own on the same connection. Decoders and columns share one index, and each decoder is made from
// the type the column description settled on.
ResultShape::ResultShape(PgConnection& conn, TypeNameCache& names, const PreparedStatement& statement) {
  decoders_.reserve(statement.column_types.size());
  columns_.reserve(statement.column_types.size());
  for (std::size_t i = 0; i < statement.column_types.size(); ++i) {
    const Oid oid = statement.column_types[i];
    std::string type_name = resolve_type_name(conn, names, oid);
    columns_.push_back(pg_types::describe_column(statement.column_names[i], oid, type_name));
    decoders_.push_back(CellDecoder::make(oid, columns_.back().type, statement.binary_results));
  }
  mark_primary_keys(conn, statement, columns_);
}

// Adds to whatever `rows` already holds, so a caller reusing a page clears it first.
void ResultShape::append_rows(const PGresult* result, domain::RowPage& rows) const {
  const int count = PQntuples(result);
  // The smaller count keeps the loop inside both the result's fields and the decoders.
  const int fields = std::min<int>(PQnfields(result), static_cast<int>(decoders_.size()));
  PageCellOut out(rows);
  for (int r = 0; r < count; ++r) {
    for (int c = 0; c < fields; ++c) {
      // libpq returns an empty string for NULL, the same as for an empty value, so the null test
      // must come first and is passed on as a null pointer.
      const char* value = PQgetisnull(result, r, c) ? nullptr : PQgetvalue(result, r, c);
      decoders_[static_cast<std::size_t>(c)].decode(value, static_cast<std::size_t>(PQgetlength(result, r, c)), out);
    }
    rows.end_row();
  }
}

domain::QueryResult ResultShape::to_result(domain::RowPage rows) const {
  // Row keys are built after the rows have moved into the result, because they are read from
  // there. A stream page skips this step.
  domain::QueryResult result = to_stream_page(std::move(rows));
  result.row_keys = domain::row_keys::build_row_keys(result.rows, result.columns, 0);
  return result;
}

domain::QueryResult ResultShape::to_stream_page(domain::RowPage rows) const {
  domain::QueryResult result;
  // A page without rows carries no columns either.
  if (!rows.empty()) result.columns = columns_;
  // The sizes are read before the move below empties `rows`.
  result.total_rows = rows.size();
  result.page_size = rows.size();
  result.rows_in_page = 0;
  result.page = 0;
  result.rows = std::move(rows);
  return result;
}

void refuse_nul(std::string_view sql, lib::ErrorCode code, std::string_view prefix) {
  // A C string ends at its first NUL, so the server would get only the part of the statement
  // before it.
  if (sql.find('\0') != std::string_view::npos) {
    throw lib::AppError(code, fmt::format("{}the statement text contains a NUL byte", prefix));
  }
}

const PreparedStatement& prepare_statement(PgConnection& conn, std::string_view sql,
                                           const postgres_query::Arguments& args) {
  // Checked before the statement is prepared, so arguments with an encoding failure never reach
  // the server from here.
  if (auto failure = postgres_query::encoding_failure(args)) {
    throw PgError({DriverFailure::Kind::Other, std::nullopt}, *failure);
  }
  return conn.prepare(sql, postgres_query::declared_types(args), decodable);
}

namespace {

// Every row of one run, with the server's result kept for its command tag.
domain::QueryResult fetch_rows(PgConnection& conn, TypeNameCache& names, std::string_view sql,
                               const postgres_query::Arguments& args, ResultHandle& result) {
  const PreparedStatement& statement = prepare_statement(conn, sql, args);
  ResultShape shape(conn, names, statement);
  // The handle belongs to the caller, so the result outlives this function and its command tag can
  // still be read.
  result = conn.exec(statement, args);
  domain::RowPage rows;
  rows.reserve(static_cast<std::size_t>(PQntuples(result.get())), shape.width());
  shape.append_rows(result.get(), rows);
  return shape.to_result(std::move(rows));
}

// Reads the leading digits of the count: "42" gives 4, then 4 * 10 + 2. libpq returns an empty
// string for a command without a count, which gives 0.
std::uint64_t command_count(PGresult* result) {
  const char* affected = PQcmdTuples(result);
  std::uint64_t n = 0;
  if (affected != nullptr) {
    for (const char* p = affected; *p >= '0' && *p <= '9'; ++p) n = n * 10 + static_cast<std::uint64_t>(*p - '0');
  }
  return n;
}

}  // namespace

domain::QueryResult fetch_all(PgConnection& conn, TypeNameCache& names, std::string_view sql,
                              const postgres_query::Arguments& args) {
  ResultHandle result;
  return fetch_rows(conn, names, sql, args, result);
}

domain::QueryResult fetch_bounded(PgConnection& conn, TypeNameCache& names, std::string_view sql,
                                  const postgres_query::Arguments& args, const domain::ReadBounds& bounds) {
  const PreparedStatement& statement = prepare_statement(conn, sql, args);
  ResultShape shape(conn, names, statement);
  conn.send(statement, args);
  domain::RowPage rows, one;
  bool full = false;
  while (ResultHandle result = conn.next_result()) {
    // Once full, the remaining results are still read and dropped, because the connection takes no
    // new command until they are consumed.
    if (full) continue;
    // Decoded into a page of its own first: the decoders know the types, the cut
    // needs the decoded text. Only this one row is ever held whole.
    one.clear();
    shape.append_rows(result.get(), one);
    for (const auto row : one) {
      for (std::size_t c = 0; c < row.size(); ++c) domain::append_cut_cell(rows, row[c], bounds.cell_chars);
      rows.end_row();
    }
    // Tested after the row is added, so the row that reaches the bound is kept.
    full = bounds.full(rows);
  }
  return shape.to_result(std::move(rows));
}

// Builds no ResultShape, so it asks nothing about types or keys, and rows the command returns are
// dropped.
std::uint64_t execute_command(PgConnection& conn, std::string_view sql, const postgres_query::Arguments& args) {
  const PreparedStatement& statement = prepare_statement(conn, sql, args);
  ResultHandle result = conn.exec(statement, args);
  return command_count(result.get());
}

domain::QueryResult execute_command_rows(PgConnection& conn, TypeNameCache& names, std::string_view sql,
                                         const postgres_query::Arguments& args) {
  ResultHandle result;
  domain::QueryResult out = fetch_rows(conn, names, sql, args, result);
  // Replaces the number of returned rows with the server's affected count: a DELETE of 3 rows
  // without RETURNING gives an empty page and a total of 3.
  out.total_rows = command_count(result.get());
  return out;
}

}  // namespace quorvelin::providers::postgres
