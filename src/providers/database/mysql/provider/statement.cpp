#include "providers/database/mysql/provider/statement.h"

#include <errmsg.h>
#include <mysqld_error.h>

#include <algorithm>
#include <cstring>

#include "providers/database/mysql/provider/mysql_error.h"
#include "providers/database/mysql/provider/row_source.h"
#include "providers/database/utils/sql/auto_limit_wrap.h"
#include "providers/database/utils/sql/sql_classifier.h"

namespace quorvelin::providers::mysql {
namespace {

using helpers::ColumnMeta;
using helpers::RawCell;
using helpers::ValueClass;

constexpr std::size_t kInitialBuffer = 256;

enum_field_types result_buffer_type(const ColumnMeta& c) {
  switch (c.value_class) {
    case ValueClass::SignedInt:
    case ValueClass::UnsignedInt: return MYSQL_TYPE_LONGLONG;
    case ValueClass::Float: return MYSQL_TYPE_DOUBLE;
    case ValueClass::Date: return MYSQL_TYPE_DATE;
    case ValueClass::Time: return MYSQL_TYPE_TIME;
    case ValueClass::Datetime:
    case ValueClass::Timestamp: return MYSQL_TYPE_DATETIME;
    default: return MYSQL_TYPE_STRING;
  }
}

std::vector<ColumnMeta> columns_of(MYSQL_RES* meta) {
  std::vector<ColumnMeta> columns;
  if (meta == nullptr) return columns;
  unsigned n = mysql_num_fields(meta);
  MYSQL_FIELD* fields = mysql_fetch_fields(meta);
  columns.reserve(n);
  for (unsigned i = 0; i < n; ++i) columns.push_back(helpers::column_meta(fields[i]));
  return columns;
}

}  // namespace

MYSQL_BIND& BoundParams::next(enum_field_types type, Storage*& storage) {
  storage_.push_back(std::make_unique<Storage>());
  storage = storage_.back().get();
  MYSQL_BIND& bind = binds_.emplace_back();
  std::memset(&bind, 0, sizeof bind);
  bind.buffer_type = type;
  bind.is_null = &storage->is_null;
  bind.length = &storage->length;
  // Earlier binds keep pointing into their own Storage, which never moves.
  return bind;
}

void BoundParams::add_null() {
  // The protocol's own NULL type: the server casts it to any column, where an
  // int NULL is refused by geometry, UUID and INET6 columns.
  Storage* s = nullptr;
  MYSQL_BIND& b = next(MYSQL_TYPE_NULL, s);
  s->is_null = 1;
  b.buffer = &s->i32;
}

void BoundParams::add_int(std::int64_t v, enum_field_types type, bool is_unsigned) {
  Storage* s = nullptr;
  MYSQL_BIND& b = next(type, s);
  b.is_unsigned = is_unsigned ? 1 : 0;
  if (type == MYSQL_TYPE_TINY) {
    s->i8 = static_cast<std::int8_t>(v);
    b.buffer = &s->i8;
  } else if (type == MYSQL_TYPE_LONG) {
    s->i32 = static_cast<std::int32_t>(v);
    b.buffer = &s->i32;
  } else {
    s->i64 = v;
    b.buffer = &s->i64;
  }
}

void BoundParams::add_float(float v) {
  Storage* s = nullptr;
  MYSQL_BIND& b = next(MYSQL_TYPE_FLOAT, s);
  s->f = v;
  b.buffer = &s->f;
}

void BoundParams::add_double(double v) {
  Storage* s = nullptr;
  MYSQL_BIND& b = next(MYSQL_TYPE_DOUBLE, s);
  s->d = v;
  b.buffer = &s->d;
}

void BoundParams::add_bytes(std::string v, enum_field_types type) {
  Storage* s = nullptr;
  MYSQL_BIND& b = next(type, s);
  s->bytes = std::move(v);
  s->length = s->bytes.size();
  b.buffer = s->bytes.data();
  b.buffer_length = s->bytes.size();
}

void BoundParams::add_time(const MYSQL_TIME& v, enum_field_types type) {
  Storage* s = nullptr;
  MYSQL_BIND& b = next(type, s);
  s->time = v;
  b.buffer = &s->time;
}

std::int64_t BoundParams::int_at(std::size_t i) const {
  const Storage& s = *storage_.at(i);
  switch (binds_.at(i).buffer_type) {
    case MYSQL_TYPE_TINY: return s.i8;
    case MYSQL_TYPE_LONG: return s.i32;
    default: return s.i64;
  }
}

double BoundParams::double_at(std::size_t i) const {
  return binds_.at(i).buffer_type == MYSQL_TYPE_FLOAT ? storage_.at(i)->f : storage_.at(i)->d;
}

PreparedStatement::PreparedStatement(MysqlClient& client, std::string_view sql) : client_(client), sql_(sql) {
  stmt_ = client.take_cached_statement(sql);
  from_cache_ = stmt_ != nullptr;
  if (!from_cache_) prepare();
}

void PreparedStatement::prepare() {
  stmt_ = mysql_stmt_init(client_.handle());
  if (stmt_ == nullptr) throw_error(error_from(client_.handle()));
  if (mysql_stmt_prepare(stmt_, sql_.data(), sql_.size()) != 0) {
    // The destructor does not run for a throwing constructor.
    MysqlError error = error_from(stmt_);
    mysql_stmt_close(stmt_);
    stmt_ = nullptr;
    if (error.kind == MysqlError::Kind::Io) client_.mark_broken();
    throw_error(std::move(error));
  }
}

PreparedStatement::~PreparedStatement() {
  if (!finished_) abandon();
  if (stmt_ == nullptr) return;
  // Only a statement whose run ended cleanly is kept: after an error its state on
  // the server is not worth trusting, and a broken connection is discarded anyway.
  // A statement answering rows is kept only when it is read-only, because one whose
  // tables changed is run a second time (see execute).
  bool repeatable =
      columns_.empty() || sql_classifier::is_read_only(sql_, domain::SqlDialect::MySql).read_only;
  if (failed_ || client_.broken() || !repeatable) {
    mysql_stmt_close(stmt_);
  } else {
    mysql_stmt_free_result(stmt_);
    client_.keep_statement(std::move(sql_), stmt_);
  }
}

void PreparedStatement::fail() {
  MysqlError error = error_from(stmt_);
  // A connection cut in the middle of a row leaves no error on the statement
  // handle (and sometimes none on the connection): it is a lost connection.
  if (error.number == 0) error = error_from(client_.handle());
  if (error.number == 0) {
    error = client_error(MysqlError::Kind::Io, "Lost connection to server while reading the result");
    error.number = 2013;
  }
  if (error.kind == MysqlError::Kind::Io) client_.mark_broken();
  finished_ = true;
  failed_ = true;
  throw_error(std::move(error));
}

void PreparedStatement::abandon() {
  // Closing the statement would read every remaining row first; breaking the
  // socket ends the read at once and the connection is discarded.
  if (!finished_) client_.shutdown_socket();
  finished_ = true;
}

void PreparedStatement::execute(BoundParams& params) {
  if (mysql_stmt_param_count(stmt_) != params.size()) {
    throw_error(client_error(MysqlError::Kind::Other,
                             "the statement has " + std::to_string(mysql_stmt_param_count(stmt_)) +
                                 " placeholders but " + std::to_string(params.size()) + " parameters were given"));
  }
  if (params.size() > 0 && mysql_stmt_bind_param(stmt_, params.binds()) != 0) fail();
  finished_ = false;
  if (mysql_stmt_execute(stmt_) != 0) {
    // A kept statement whose tables changed since it was prepared: the server
    // asks for a new prepare (1615), or answers columns that no longer fit the
    // old result buffers (2057, kept statements with rows are read-only). Prepare
    // it again once rather than report that.
    const unsigned number = mysql_stmt_errno(stmt_);
    if (from_cache_ && (number == 1615 || number == CR_NEW_STMT_METADATA)) {
      from_cache_ = false;
      mysql_stmt_close(stmt_);
      stmt_ = nullptr;
      finished_ = true;
      prepare();
      execute(params);
      return;
    }
    fail();
  }
  executed_ = true;
  const bool metadata_changed = (client_.handle()->server_status & SERVER_STATUS_METADATA_CHANGED) != 0;
  MYSQL_RES* meta = mysql_stmt_result_metadata(stmt_);
  columns_ = columns_of(meta);
  if (meta != nullptr) mysql_free_result(meta);
  if (columns_.empty()) {
    finished_ = true;
    return;
  }
  const bool count_changed = mysql_stmt_field_count(stmt_) != columns_.size();
  if (from_cache_ && (metadata_changed || count_changed || !bind_result())) {
    // A kept read-only statement whose result columns changed since it was
    // prepared (the server re-prepared it): its old descriptions no longer fit,
    // so run it once more freshly prepared. Closing reads the pending rows.
    from_cache_ = false;
    mysql_stmt_close(stmt_);
    stmt_ = nullptr;
    finished_ = true;
    columns_.clear();
    prepare();
    execute(params);
    return;
  }
  if (!from_cache_ && !bind_result()) fail();
}

std::vector<ColumnMeta> PreparedStatement::prepared_columns() const {
  MYSQL_RES* meta = mysql_stmt_result_metadata(stmt_);
  std::vector<ColumnMeta> columns = columns_of(meta);
  if (meta != nullptr) mysql_free_result(meta);
  return columns;
}

bool PreparedStatement::bind_result() {
  slots_.assign(columns_.size(), Slot{});
  result_binds_.assign(columns_.size(), MYSQL_BIND{});
  for (std::size_t i = 0; i < columns_.size(); ++i) {
    MYSQL_BIND& b = result_binds_[i];
    std::memset(&b, 0, sizeof b);
    Slot& s = slots_[i];
    b.buffer_type = result_buffer_type(columns_[i]);
    b.is_null = &s.is_null;
    b.length = &s.length;
    b.error = &s.error;
    b.is_unsigned = columns_[i].is_unsigned ? 1 : 0;
    switch (b.buffer_type) {
      case MYSQL_TYPE_LONGLONG: b.buffer = &s.i; break;
      case MYSQL_TYPE_DOUBLE: b.buffer = &s.d; break;
      case MYSQL_TYPE_DATE:
      case MYSQL_TYPE_TIME:
      case MYSQL_TYPE_DATETIME: b.buffer = &s.time; break;
      default:
        s.buffer.resize(kInitialBuffer);
        b.buffer = s.buffer.data();
        b.buffer_length = s.buffer.size();
        break;
    }
  }
  return mysql_stmt_bind_result(stmt_, result_binds_.data()) == 0;
}

bool PreparedStatement::fetch() {
  if (finished_) return false;
  int rc = mysql_stmt_fetch(stmt_);
  if (rc == MYSQL_NO_DATA) {
    finished_ = true;
    return false;
  }
  if (rc == 1) fail();
  parts_.clear();
  if (rc != MYSQL_DATA_TRUNCATED) return true;
  // Values longer than their buffer: grow it and read the column again.
  bool rebind = false;
  for (std::size_t i = 0; i < columns_.size(); ++i) {
    Slot& s = slots_[i];
    MYSQL_BIND& b = result_binds_[i];
    if (b.buffer_type != MYSQL_TYPE_STRING || s.is_null || s.length <= s.buffer.size()) continue;
    if (keep_bytes_ != 0 && s.length > keep_bytes_) {
      parts_.push_back(i);
      continue;
    }
    s.buffer.resize(s.length);
    b.buffer = s.buffer.data();
    b.buffer_length = s.buffer.size();
    if (mysql_stmt_fetch_column(stmt_, &b, static_cast<unsigned>(i), 0) != 0) fail();
    rebind = true;
  }
  if (rebind && mysql_stmt_bind_result(stmt_, result_binds_.data()) != 0) fail();
  return true;
}

helpers::CellRef PreparedStatement::cell_at(std::size_t i) const {
  const Slot& s = slots_[i];
  helpers::CellRef cell;
  if (s.is_null) return cell;
  switch (result_binds_[i].buffer_type) {
    case MYSQL_TYPE_LONGLONG:
      if (columns_[i].is_unsigned) {
        cell.form = RawCell::Form::UInt;
        cell.u = static_cast<std::uint64_t>(s.i);
      } else {
        cell.form = RawCell::Form::Int;
        cell.i = s.i;
      }
      break;
    case MYSQL_TYPE_DOUBLE:
      cell.form = RawCell::Form::Double;
      cell.d = s.d;
      break;
    case MYSQL_TYPE_DATE:
    case MYSQL_TYPE_TIME:
    case MYSQL_TYPE_DATETIME:
      cell.form = RawCell::Form::Temporal;
      cell.time = &s.time;
      break;
    default:
      cell.form = RawCell::Form::Bytes;
      cell.bytes = std::string_view(s.buffer.data(), std::min<std::size_t>(s.length, s.buffer.size()));
      break;
  }
  return cell;
}

bool PreparedStatement::next_row(helpers::RawRow& row) {
  if (!fetch()) return false;
  row.assign(columns_.size(), RawCell{});
  for (std::size_t i = 0; i < columns_.size(); ++i) {
    RawCell& cell = row[i];
    if (std::find(parts_.begin(), parts_.end(), i) != parts_.end()) {
      cell.form = RawCell::Form::Bytes;
      fetch_part(i, cell);
      continue;
    }
    const helpers::CellRef ref = cell_at(i);
    cell.form = ref.form;
    cell.i = ref.i;
    cell.u = ref.u;
    cell.d = ref.d;
    if (ref.time != nullptr) cell.time = *ref.time;
    cell.bytes.assign(ref.bytes);
  }
  return true;
}

bool PreparedStatement::append_row(domain::RowPage& page, const std::vector<helpers::CellRead>& reads) {
  if (!fetch()) return false;
  for (std::size_t i = 0; i < columns_.size(); ++i) {
    if (std::find(parts_.begin(), parts_.end(), i) != parts_.end()) {
      RawCell cell;
      cell.form = RawCell::Form::Bytes;
      fetch_part(i, cell);
      helpers::append_cell(page, columns_[i], reads[i], helpers::CellRef::of(cell));
      continue;
    }
    helpers::append_cell(page, columns_[i], reads[i], cell_at(i));
  }
  page.end_row();
  return true;
}

// The value stays in the client's row buffer; it is read from there in pieces, so
// that only its start is ever copied while its characters are counted.
void PreparedStatement::fetch_part(std::size_t column, helpers::RawCell& cell) {
  constexpr std::size_t kPiece = 64 * 1024;
  const std::uint64_t length = slots_[column].length;
  std::string piece(std::max(kPiece, keep_bytes_), '\0');
  std::uint64_t chars = 0;
  for (std::uint64_t offset = 0; offset < length; offset += piece.size()) {
    MYSQL_BIND b = result_binds_[column];
    unsigned long total = 0;
    my_bool is_null = 0, error = 0;
    b.buffer = piece.data();
    b.buffer_length = piece.size();
    b.length = &total;
    b.is_null = &is_null;
    b.error = &error;
    if (mysql_stmt_fetch_column(stmt_, &b, static_cast<unsigned>(column), static_cast<unsigned long>(offset)) != 0) {
      fail();
    }
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), length - offset));
    if (offset == 0) cell.bytes.assign(piece.data(), std::min(n, keep_bytes_));
    for (std::size_t k = 0; k < n; ++k) chars += (static_cast<unsigned char>(piece[k]) & 0xC0) != 0x80 ? 1 : 0;
  }
  cell.full_length = length;
  cell.full_chars = chars;
}

std::optional<NumberedPage> numbered_page(MysqlClient& client, std::string_view sql) {
  // The page may follow the time limit's "SET STATEMENT ... FOR ".
  std::size_t at = 0;
  if (sql.starts_with("SET STATEMENT ")) {
    at = sql.find(" FOR SELECT * FROM (\n");
    if (at == std::string_view::npos) return std::nullopt;
    at += 5;
  }
  const std::string_view page = sql.substr(at);
  const auto statement = auto_limit_wrap::page_statement(page);
  if (!statement) return std::nullopt;
  NumberedPage out;
  out.columns = describe_columns(client, *statement);
  auto numbered = auto_limit_wrap::rewrap_page_numbered(page, out.columns.size(), "*", SqlFlavor::Mysql);
  if (!numbered) return std::nullopt;
  out.sql = std::string(sql.substr(0, at)) + *numbered;
  return out;
}

namespace {

// A derived table refuses two columns of one name (1060) where the statement alone
// runs: a page of such a statement is run as its numbered form, under the
// statement's own column names. The refusal comes at prepare, before any row.
FetchedRows fetch_bounded_as_is(MysqlClient& client, std::string_view sql, BoundParams& params,
                                const domain::ReadBounds& bounds);
FetchedRows fetch_all_as_is(MysqlClient& client, std::string_view sql, BoundParams& params);
FetchedRows fetch_all_text_as_is(MysqlClient& client, std::string_view sql);
FetchedRows fetch_all_as_is(MysqlClient& client, std::string_view sql, BoundParams& params, bool marked);

template <class Run>
FetchedRows with_page_names(MysqlClient& client, std::string_view sql, Run run) {
  try {
    return run(sql);
  } catch (const MysqlException& e) {
    if (!e.error().is_server(ER_DUP_FIELDNAME)) throw;
    auto numbered = numbered_page(client, sql);
    if (!numbered) throw;
    FetchedRows out = run(numbered->sql);
    for (std::size_t i = 0; i < out.columns.size() && i < numbered->columns.size(); ++i) {
      out.columns[i].name = numbered->columns[i].name;
    }
    return out;
  }
}

}  // namespace

FetchedRows fetch_bounded(MysqlClient& client, std::string_view sql, BoundParams& params,
                          const domain::ReadBounds& bounds) {
  return with_page_names(client, sql, [&](std::string_view text) { return fetch_bounded_as_is(client, text, params, bounds); });
}

namespace {

FetchedRows fetch_bounded_as_is(MysqlClient& client, std::string_view sql, BoundParams& params,
                                const domain::ReadBounds& bounds) {
  // Enough bytes for `cell_chars` characters of any width, or for their Base64.
  const std::size_t keep_bytes = bounds.cell_chars == 0 ? 0 : bounds.cell_chars * 4 + 4;
  const std::size_t page_bytes = bounds.page_bytes;
  PreparedStatement stmt(client, sql);
  stmt.fetch_at_most(keep_bytes);
  stmt.execute(params);
  FetchedRows out;
  out.columns = stmt.columns();
  helpers::RawRow row;
  std::size_t held = 0;
  while (stmt.next_row(row)) {
    if (page_bytes != 0 && held >= page_bytes) continue;
    // A value fetched in part is kept as its cut: about `cell_chars` characters.
    for (const auto& cell : row) {
      held += cell.full_length > cell.bytes.size() ? std::min(cell.bytes.size(), bounds.cell_chars + 24)
                                                   : cell.bytes.size();
    }
    out.rows.push_back(std::move(row));
  }
  return out;
}

}  // namespace

std::vector<ColumnMeta> describe_columns(MysqlClient& client, std::string_view sql) {
  MYSQL_STMT* stmt = mysql_stmt_init(client.handle());
  if (stmt == nullptr) throw_error(error_from(client.handle()));
  if (mysql_stmt_prepare(stmt, sql.data(), sql.size()) != 0) {
    MysqlError error = error_from(stmt);
    mysql_stmt_close(stmt);
    if (error.kind == MysqlError::Kind::Io) client.mark_broken();
    throw_error(std::move(error));
  }
  MYSQL_RES* meta = mysql_stmt_result_metadata(stmt);
  std::vector<ColumnMeta> columns = columns_of(meta);
  if (meta != nullptr) mysql_free_result(meta);
  mysql_stmt_close(stmt);
  return columns;
}

FetchedRows fetch_all(MysqlClient& client, std::string_view sql, BoundParams& params) {
  return with_page_names(client, sql, [&](std::string_view text) { return fetch_all_as_is(client, text, params); });
}

FetchedRows fetch_marked(MysqlClient& client, std::string_view sql, BoundParams& params) {
  return with_page_names(client, sql,
                         [&](std::string_view text) { return fetch_all_as_is(client, text, params, true); });
}

FetchedRows fetch_marked_text(MysqlClient& client, std::string_view sql) {
  return with_page_names(client, sql, [&](std::string_view text) {
    const RowSource found = find_text_row_source(client, text);
    FetchedRows out = fetch_all_text_as_is(client, text);
    found.apply(out.columns);
    return out;
  });
}

namespace {

FetchedRows fetch_all_as_is(MysqlClient& client, std::string_view sql, BoundParams& params) {
  return fetch_all_as_is(client, sql, params, false);
}

FetchedRows fetch_all_as_is(MysqlClient& client, std::string_view sql, BoundParams& params, bool marked) {
  PreparedStatement stmt(client, sql);
  RowSource found;
  if (marked) found = find_row_source(client, sql, params, stmt.prepared_columns());
  stmt.execute(params);
  FetchedRows out;
  out.columns = stmt.columns();
  found.apply(out.columns);
  helpers::RawRow row;
  while (stmt.next_row(row)) out.rows.push_back(std::move(row));
  return out;
}

}  // namespace

std::uint64_t execute_prepared(MysqlClient& client, std::string_view sql, BoundParams& params) {
  PreparedStatement stmt(client, sql);
  stmt.execute(params);
  helpers::RawRow row;
  while (stmt.next_row(row)) {
  }
  return stmt.affected_rows();
}

FetchedRows fetch_all_text(MysqlClient& client, std::string_view sql) {
  return with_page_names(client, sql, [&](std::string_view text) { return fetch_all_text_as_is(client, text); });
}

namespace {

FetchedRows fetch_all_text_as_is(MysqlClient& client, std::string_view sql) {
  MYSQL* m = client.handle();
  if (mysql_real_query(m, sql.data(), sql.size()) != 0) {
    MysqlError error = error_from(m);
    if (error.kind == MysqlError::Kind::Io) client.mark_broken();
    throw_error(std::move(error));
  }
  FetchedRows out;
  std::unique_ptr<MYSQL_RES, decltype(&mysql_free_result)> result(mysql_store_result(m), &mysql_free_result);
  if (!result) {
    if (mysql_field_count(m) != 0) {
      client.mark_broken();
      throw_error(error_from(m));
    }
    return out;
  }
  out.columns = columns_of(result.get());
  while (MYSQL_ROW values = mysql_fetch_row(result.get())) {
    unsigned long* lengths = mysql_fetch_lengths(result.get());
    helpers::RawRow& row = out.rows.emplace_back(out.columns.size());
    for (std::size_t i = 0; i < out.columns.size(); ++i) {
      if (values[i] == nullptr) continue;
      row[i].form = RawCell::Form::Bytes;
      row[i].bytes.assign(values[i], lengths[i]);
    }
  }
  return out;
}

}  // namespace

std::uint64_t execute_text(MysqlClient& client, std::string_view sql) {
  fetch_all_text(client, sql);
  return client.affected_rows();
}

namespace {

// Read on the same client straight after the write, before anything else runs there:
// the server keeps the notes of the last statement only.
std::vector<std::string> server_warnings(MysqlClient& client) {
  std::vector<std::string> out;
  if (mysql_warning_count(client.handle()) == 0) return out;
  FetchedRows notes;
  try {
    notes = fetch_all_text(client, "SHOW WARNINGS");
  } catch (const std::exception&) {
    return out;  // the write itself is done: a note that cannot be read must not make it look failed
  }
  for (const auto& note : notes.rows) {
    if (note.size() < 3) continue;
    // Level, Code, Message: "Note 1265: Data truncated for column 'p' at row 1".
    out.push_back(note[0].bytes + " " + note[1].bytes + ": " + note[2].bytes);
  }
  return out;
}

}  // namespace

WrittenRows execute_with_rows(MysqlClient& client, std::string_view sql, BoundParams* params) {
  WrittenRows out;
  if (params == nullptr) {
    out.fetched = fetch_all_text(client, sql);
    out.affected = out.fetched.rows.empty() ? client.affected_rows() : out.fetched.rows.size();
    out.warnings = server_warnings(client);
    return out;
  }
  PreparedStatement stmt(client, sql);
  stmt.execute(*params);
  out.fetched.columns = stmt.columns();
  helpers::RawRow row;
  while (stmt.next_row(row)) out.fetched.rows.push_back(std::move(row));
  // With rows the library counts what it fetched; without, what the server changed.
  out.affected = out.fetched.rows.empty() ? stmt.affected_rows() : out.fetched.rows.size();
  out.warnings = server_warnings(client);
  return out;
}

}  // namespace quorvelin::providers::mysql
