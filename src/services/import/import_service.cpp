#include "services/import/import_service.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <mutex>
#include <set>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "domain/connections/uuid.h"
#include "providers/database/utils/sql/import_param_value.h"
#include "providers/database/utils/sql/sql_quoting.h"
#include "providers/database/utils/sql/statement_builders.h"
#include "providers/database/utils/sql/sql_text.h"
#include "services/database/database_service.h"
#include "services/export/writers.h"
#include "services/import/csv_reader.h"
#include "services/import/decode.h"
#include "services/import/read_ahead.h"
#include "services/sessions/session_service.h"
#include "support/file_path.h"
#include "support/json/reader.h"
#include "support/log/span.h"
#include "support/sql/split/preflight.h"
#include "support/sql/split/splitter.h"

namespace quorvelin::services::imports {

using domain::SqlDialect;
using lib::AppError;
using lib::ErrorCode;
using providers::SqlFlavor;

namespace {

constexpr const char* kTarget = "quorvelin::import";

SqlFlavor flavor_of(std::optional<SqlDialect> dialect) {
  if (!dialect) return SqlFlavor::Other;
  switch (*dialect) {
    case SqlDialect::Postgres: return SqlFlavor::Postgresql;
    case SqlDialect::MySql: return SqlFlavor::Mysql;
    case SqlDialect::Sqlite: return SqlFlavor::Sqlite;
    case SqlDialect::SqlServer: return SqlFlavor::Mssql;
    default: return SqlFlavor::Other;
  }
}

support::splitter::SplitDialect split_dialect_of(SqlDialect dialect) {
  using support::splitter::SplitDialect;
  switch (dialect) {
    case SqlDialect::Postgres: return SplitDialect::Postgres;
    case SqlDialect::MySql: return SplitDialect::MySql;
    case SqlDialect::Sqlite: return SplitDialect::Sqlite;
    case SqlDialect::SqlServer: return SplitDialect::MsSql;
    default: return SplitDialect::Generic;
  }
}

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

bool is_geometry_type(std::string_view type) {
  const auto t = lower(type);
  for (const char* name : {"geometry", "point", "linestring", "polygon", "multipoint", "multilinestring",
                           "multipolygon", "geometrycollection", "geomcollection"}) {
    if (t == name) return true;
  }
  return false;
}

bool is_array_type(std::string_view type) {
  while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.remove_suffix(1);
  return type.ends_with("[]");
}

bool is_decimal_type(std::string_view type) {
  const auto t = lower(type);
  return t.find("numeric") != std::string::npos || t.find("decimal") != std::string::npos ||
         t.find("number") != std::string::npos || t.find("money") != std::string::npos;
}

std::optional<std::int64_t> parse_int(std::string_view s) {
  std::string_view digits = s;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  std::int64_t v = 0;
  const char* begin = s.data() + (s[0] == '+' ? 1 : 0);
  auto [end, ec] = std::from_chars(begin, s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

bool is_integer_text(std::string_view s) {
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

std::optional<double> parse_float(std::string_view s) {
  std::string_view body = s;
  if (!body.empty() && body[0] == '+') body.remove_prefix(1);
  if (body.empty() || body.find_first_not_of("0123456789+-.eE") != std::string_view::npos) return std::nullopt;
  double v = 0;
  auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), v);
  if (ec != std::errc() || end != body.data() + body.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

const std::string* mapped_name(const ImportConfig& config, const std::string& name) {
  if (!config.column_mapping) return &name;
  auto it = config.column_mapping->find(name);
  if (it == config.column_mapping->end() || it->second == "__skip__") return nullptr;
  return &it->second;
}

std::optional<std::string> type_of(const std::map<std::string, domain::ColumnInfo>& columns, const std::string& name) {
  auto it = columns.find(name);
  if (it == columns.end()) return std::nullopt;
  return it->second.data_type;
}

/// Empties the current-operation slot and unregisters on every way out.
struct OperationScope {
  providers::QueryTracker& tracker;
  providers::CurrentOperationSlot& slot;
  std::string id;
  ~OperationScope() { tracker.clear_current_operation(slot, id); }
};

std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point start) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
}

std::string read_json_text(const std::string& path, const char* what) {
  auto fail = [&](const std::string& text) { return AppError(ErrorCode::IMPORT_002, fmt::format("{}{}", what, text)); };
  std::string why;
  const int fd = support::open_regular_for_read(path, why);
  if (fd < 0) throw fail(why);
  std::string bytes;
  char buffer[65536];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      ::close(fd);
      throw fail(std::strerror(error));
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!is_valid_utf8(bytes)) throw fail("stream did not contain valid UTF-8");
  if (bytes.compare(0, 3, "\xEF\xBB\xBF") == 0) bytes.erase(0, 3);
  return bytes;
}

// Reads a JSON file's text the one way the import and its preview share, so the
// preview refuses exactly the files the import refuses. Numbers keep their text;
// one too large for a double (our exports' 1e999 for an infinity) is read again
// as the infinity, its text kept. A file that still fails is refused with the
// fault of that reading: the number the first one stopped at is not one.
support::json::Document parse_import_json(std::string_view text,
                                          std::function<bool(std::string_view)> keep_member_text) {
  support::json::ParseOptions options;
  options.keep_number_lexemes = true;
  options.keep_member_text = std::move(keep_member_text);
  std::string why;
  try {
    return support::json::parse_document(text, options);
  } catch (const std::exception& e) {
    why = e.what();
  }
  if (why.find("number out of range") != std::string::npos) {
    options.overflow_as_infinity = true;
    try {
      return support::json::parse_document(text, options);
    } catch (const std::exception& e) {
      why = e.what();
    }
  }
  throw AppError(ErrorCode::IMPORT_003, fmt::format("Failed to parse JSON: {}", why));
}

// The rows of a JSON file: an array's elements, or the one object it holds.
std::vector<const Json*> import_json_items(const Json& root) {
  std::vector<const Json*> items;
  if (root.is_array()) {
    for (const auto& item : root) items.push_back(&item);
  } else if (root.is_object()) {
    items.push_back(&root);
  } else {
    throw AppError(ErrorCode::IMPORT_003, "JSON must be an array of objects or a single object");
  }
  return items;
}

// A previewed value with each number past a double as the text it was written
// with, which is what a column other than a float one stores (a float column
// reads the infinity from it); JSON itself has no infinity to show.
Json previewed_value(const Json& value, const support::json::Document& document) {
  if (value.is_number_float() && !std::isfinite(value.get<double>())) return Json(document.number_text(value));
  if (value.is_array()) {
    Json out = Json::array();
    for (const auto& element : value) out.push_back(previewed_value(element, document));
    return out;
  }
  if (value.is_object()) {
    Json out = Json::object();
    for (const auto& [key, member] : value.items()) out[key] = previewed_value(member, document);
    return out;
  }
  return value;
}

// An array cell's text with each number too large for a double as a string the
// element type reads: Infinity for a float element, the number's own text for
// any other (numeric takes 1e999 as written).
std::string with_overflowing_elements_as_text(std::string_view written, std::string_view column_type) {
  const auto overflowing = support::json::overflowing_numbers(written);
  if (overflowing.empty()) return std::string(written);
  std::string_view element = column_type;
  while (!element.empty() && (element.back() == ' ' || element.back() == '\t' || element.back() == ']' ||
                              element.back() == '[')) {
    element.remove_suffix(1);
  }
  const bool floating = providers::sql_helpers::is_float_type(element);
  std::string out;
  std::size_t at = 0;
  for (const auto& [start, size] : overflowing) {
    out.append(written, at, start - at);
    const std::string_view token = written.substr(start, size);
    out += '"';
    out += floating ? (token.starts_with('-') ? "-Infinity" : "Infinity") : token;
    out += '"';
    at = start + size;
  }
  out.append(written, at);
  return out;
}

std::size_t read_ahead_depth() {
  // Stretches the reader keeps ready; 0 reads each one when the writer needs it.
  const char* value = std::getenv("QV_IMPORT_READ_AHEAD");
  if (value == nullptr || *value == '\0') return 2;
  std::size_t depth = 0;
  auto [end, ec] = std::from_chars(value, value + std::strlen(value), depth);
  if (ec != std::errc() || *end != '\0') return 2;
  return std::min<std::size_t>(depth, 8);
}

}  // namespace

// ---- shapes ----

Json ImportResult::to_json() const {
  Json out = Json::object();
  out["success"] = success;
  out["rowsImported"] = rows_imported;
  out["rowsSkipped"] = rows_skipped;
  Json list = Json::array();
  for (const auto& e : errors) {
    Json item = Json::object();
    item["row"] = e.row;
    if (e.column) item["column"] = *e.column;
    item["error"] = e.error;
    list.push_back(std::move(item));
  }
  out["errors"] = std::move(list);
  out["duration"] = duration;
  out["wasCancelled"] = was_cancelled;
  if (note) out["note"] = *note;
  return out;
}

Json ImportProgress::to_json() const {
  Json out = Json::object();
  out["rowsImported"] = rows_imported;
  out["rowsFailed"] = rows_failed;
  out["totalRows"] = total_rows ? Json(*total_rows) : Json(nullptr);
  if (statements_executed) out["statementsExecuted"] = *statements_executed;
  return out;
}

std::optional<std::size_t> bind_budget(std::optional<SqlDialect> dialect) {
  if (!dialect) return std::nullopt;
  switch (*dialect) {
    case SqlDialect::Sqlite: return 29489;
    case SqlDialect::SqlServer: return 1890;
    // A prepared statement's parameter description must fit the 30,000 bytes
    // libpq accepts in that message (2 + 4 per parameter); past it the session
    // is lost mid-batch.
    case SqlDialect::Postgres: return 7499;
    default: return 58981;
  }
}

std::size_t rows_per_statement(std::size_t columns, std::optional<std::size_t> budget) {
  if (!budget) return std::numeric_limits<std::size_t>::max();
  if (columns > *budget) {
    throw AppError(ErrorCode::IMPORT_005,
                   fmt::format("A row has {} columns, more than the {} bind parameters this engine allows per statement",
                               std::max<std::size_t>(columns, 1), *budget));
  }
  return std::max<std::size_t>(*budget / std::max<std::size_t>(columns, 1), 1);
}

CsvCellKind csv_cell_kind(const std::optional<std::string>& declared_type) {
  // Only numeric and document columns take the inferred number: leading zeros
  // and long digit strings survive everywhere else, and a decimal keeps its
  // own digits.
  if (!declared_type) return CsvCellKind::Text;
  const auto& type = *declared_type;
  if (type.ends_with("[]")) return CsvCellKind::PgArray;
  if (providers::sql_helpers::is_json_type(type)) return CsvCellKind::Document;
  // A ClickHouse Array, Map or Tuple cell is its JSON text, read by its own rules.
  if (providers::sql_helpers::is_clickhouse_composite(type)) return CsvCellKind::Text;
  // So is a Variant's or Dynamic's cell marked with its active type.
  if (providers::sql_helpers::is_clickhouse_alternatives(type)) return CsvCellKind::Text;
  const bool numeric = providers::sql_helpers::is_integer_type(type) || providers::sql_helpers::is_float_type(type);
  if (!numeric || is_decimal_type(type)) return CsvCellKind::Text;
  if (!providers::sql_helpers::is_integer_type(type)) return CsvCellKind::Float;
  return CsvCellKind::Number;
}

Json csv_value(std::string_view field, const std::optional<std::string>& null_string, CsvCellKind kind,
               bool quoted) {
  // A bare empty field is NULL and a quoted one an empty text, as COPY reads them.
  if (field.empty()) return quoted && kind == CsvCellKind::Text ? Json("") : Json(nullptr);
  if (null_string && field == *null_string) return nullptr;
  switch (kind) {
    case CsvCellKind::Text: break;
    case CsvCellKind::Document:
      // A document column's cell is the document's JSON text (as exports write
      // it), which goes in as written; one that does not read as JSON is kept as
      // a JSON string.
      return Json::accept(field) || providers::sql_helpers::document_shaped(field)
                 ? providers::sql_helpers::json_text_cell(field)
                 : Json(field);
    case CsvCellKind::Float:
      // Read as the double it is: "-0" is the negative zero, not the integer 0.
      if (auto f = parse_float(field)) return *f;
      break;
    case CsvCellKind::Number:
      if (auto i = parse_int(field)) return *i;
      // Digits past int64 (BIGINT UNSIGNED, UInt64) stay their text; as a double they would round.
      if (is_integer_text(field)) break;
      if (auto f = parse_float(field)) return *f;
      break;
    case CsvCellKind::PgArray:
      // "[1,[2,null]]" as the engine's own array text; "{…}" is taken as written.
      if (field.starts_with('[') && Json::accept(field)) return Json(exports::postgres_array_literal(field));
      break;
  }
  return Json(field);
}

Json csv_value(const std::string& field, const std::optional<std::string>& null_string,
               const std::optional<std::string>& declared_type) {
  return csv_value(std::string_view(field), null_string, csv_cell_kind(declared_type));
}

CsvCellKind csv_column_kind(const std::map<std::string, domain::ColumnInfo>& columns, const std::string& target,
                            bool sqlite) {
  const auto declared = type_of(columns, target);
  if (sqlite && providers::sql_helpers::sqlite_column_type(declared).untyped) return CsvCellKind::Number;
  return csv_cell_kind(declared);
}

std::optional<domain::ParamValue> csv_param_value(CsvField&& field, const std::optional<std::string>& null_string,
                                                  CsvCellKind kind, const providers::sql_helpers::ImportColumnType& type,
                                                  bool sqlite) {
  namespace sh = providers::sql_helpers;
  // Our CSV of a SQLite table writes a blob as the JSON export marks it.
  if (sqlite && field.text.starts_with("{\"$base64\"")) {
    auto mark = Json::parse(field.text, nullptr, false);
    bool bytes = false;
    try {
      bytes = !mark.is_discarded() && sh::marked_base64(mark).has_value();
    } catch (const AppError&) {
      // Not Base64 after all: the field is a text.
    }
    if (bytes) return sh::import_param_value(std::move(mark), type);
  }
  // Documents, arrays and the ClickHouse forms are read through their JSON value.
  const bool plain = !type.json && !type.clickhouse_composite && !type.clickhouse_alternatives;
  if (!plain || kind == CsvCellKind::Document || kind == CsvCellKind::PgArray) {
    return sh::import_param_value(csv_value(std::string_view(field.text), null_string, kind, field.quoted), type);
  }
  // From here on, csv_value's rules with the value it would make bound at once.
  if (field.text.empty()) {
    if (field.quoted && kind == CsvCellKind::Text) return sh::import_text_param(std::string(), type);
    return std::nullopt;
  }
  if (null_string && field.text == *null_string) return std::nullopt;
  const std::string_view text(field.text);
  if (kind == CsvCellKind::Float) {
    if (auto f = parse_float(text)) return sh::import_number_param(*f, type);
  } else if (kind == CsvCellKind::Number) {
    if (auto i = parse_int(text)) return sh::import_number_param(*i, type);
    if (!is_integer_text(text)) {
      if (auto f = parse_float(text)) return sh::import_number_param(*f, type);
    }
  }
  return sh::import_text_param(std::move(field.text), type);
}

providers::sql_helpers::ImportColumnType import_column_type(std::optional<SqlDialect> dialect,
                                                            std::optional<std::string_view> declared) {
  namespace sh = providers::sql_helpers;
  auto type = dialect == SqlDialect::ClickHouse ? sh::clickhouse_column_type(declared)
              : dialect == SqlDialect::Sqlite   ? sh::sqlite_column_type(declared)
                                                : sh::ImportColumnType(declared);
  // MySQL and MariaDB have no infinity or NaN to store; their geometries come as text.
  type.finite_only = dialect == SqlDialect::MySql;
  type.geometry_text = dialect == SqlDialect::MySql && declared && is_geometry_type(*declared);
  if (dialect == SqlDialect::MySql && declared) {
    const auto lower = providers::sql_text::ascii_lower(*declared);
    type.flag_number = lower.starts_with("tinyint(1)") || lower == "bit(1)";
  }
  return type;
}

std::size_t ImportBatch::column(const std::string& name) {
  auto it = positions_.find(name);
  if (it != positions_.end()) return it->second;
  positions_.emplace(name, columns.size());
  columns.push_back(name);
  return columns.size() - 1;
}

void ImportBatch::clear() {
  columns.clear();
  rows.clear();
  fields.clear();
  positions_.clear();
  first_row = 0;
}

std::size_t ImportRow::position(const std::string& name, std::size_t next) {
  // A row's values come in the batch's column order (a CSV file's are always
  // in it): the next position is tried before the lookup by name.
  return next < batch_.columns.size() && batch_.columns[next] == name ? next : batch_.column(name);
}

void ImportRow::set_field(const std::string& name, std::string&& text, bool quoted) {
  const auto at = position(name, fields_.size());
  if (fields_.capacity() == 0) fields_.reserve(std::max(batch_.columns.size(), at + 1));
  // A field no column set stays absent: a bare empty one, which is NULL.
  if (fields_.size() <= at) fields_.resize(at + 1);
  fields_[at] = CsvField{std::move(text), quoted};
  any_ = true;
}

void ImportRow::set(const std::string& name, Json value) {
  const auto at = position(name, values_.size());
  // One allocation per row, not one per growth.
  if (values_.capacity() == 0) values_.reserve(std::max(batch_.columns.size(), at + 1));
  if (values_.size() <= at) values_.resize(at + 1, batch_.keep_absent ? Json(Json::value_t::discarded) : Json());
  values_[at] = std::move(value);
  any_ = true;
}

// ---- service ----

bool ImportService::document_target(const ImportConfig& config) const {
  try {
    auto handle = database_->pool()->get(config.connection_id, config.database);
    auto guard = handle.lock();
    return !guard->sql_dialect() && guard->engine_name() == "MongoDB";
  } catch (const std::exception&) {
    return false;
  }
}

std::optional<SqlDialect> ImportService::target_dialect(const ImportConfig& config) const {
  try {
    auto handle = database_->pool()->get(config.connection_id, config.database);
    auto guard = handle.lock();
    return guard->sql_dialect();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

struct ImportService::Run {
  ImportResult result;
  std::uint64_t rows_failed = 0;
};

ImportService::ImportService(std::shared_ptr<database::DatabaseService> database,
                             std::shared_ptr<sessions::SessionService> sessions,
                             std::shared_ptr<providers::QueryTracker> tracker)
    : database_(std::move(database)),
      sessions_(std::move(sessions)),
      tracker_(std::move(tracker)),
      read_ahead_depth_(read_ahead_depth()) {}

std::optional<domain::CancelOutcome> ImportService::cancel() {
  cancel_requested_.store(true);
  return tracker_->cancel_current(current_operation_);
}

ImportResult ImportService::frame(const Body& body) {
  bool idle = false;
  if (!running_.compare_exchange_strong(idle, true)) throw AppError::from_code(ErrorCode::IMPORT_006);
  struct Release {
    std::atomic<bool>& running;
    ~Release() { running.store(false); }
  } release{running_};
  cancel_requested_.store(false);
  std::optional<std::string> stale;
  {
    auto guard = current_operation_.mutex.lock();
    stale = std::move(current_operation_.query_id);
    current_operation_.query_id.reset();
  }
  if (stale) tracker_->unregister(*stale);
  const auto started = std::chrono::steady_clock::now();
  Run run;
  body(run);
  run.result.duration = elapsed_ms(started);
  run.result.rows_skipped = run.rows_failed;
  run.result.success = !run.result.was_cancelled && (run.result.rows_imported >= 1 || run.result.errors.empty());
  return run.result;
}

ImportResult ImportService::import(const ImportConfig& config, const ImportProgressSink& progress) {
  support::log::Span span("import", kTarget, {{"table", config.table_name}});
  switch (config.format) {
    case ImportFormat::Csv: return import_csv(config, progress);
    case ImportFormat::Json: return import_json(config, progress);
    case ImportFormat::Sql: return import_sql(config, progress);
    case ImportFormat::Excel: break;
  }
  throw AppError(ErrorCode::RES_003,
                 "Excel import requires additional dependencies. Please convert to CSV or JSON format.");
}

// A table import reads and writes on a session in the table's database: a
// PostgreSQL session sees only its own.
std::map<std::string, domain::ColumnInfo> ImportService::resolve_import_columns(const ImportConfig& config) const {
  auto handle = database_->pool()->get(config.connection_id, config.database);
  auto guard = handle.lock();
  const bool has_dialect = guard->sql_dialect().has_value();
  std::vector<domain::ColumnInfo> list;
  const auto container = config.database.value_or("");
  try {
    list = guard->get_columns(container, config.table_name);
  } catch (const AppError& e) {
    // An engine whose column listing is not built yet may still describe the
    // table's columns for result metadata.
    std::optional<domain::ColumnMetadataLookup> described;
    if (e.is(ErrorCode::RES_003)) {
      try {
        described = guard->get_column_metadata(container, config.table_name);
      } catch (const std::exception&) {
      }
    }
    if (!described || described->status != domain::ColumnMetadataLookup::Status::Found) {
      throw AppError(ErrorCode::IMPORT_004,
                     fmt::format("Could not resolve columns for table '{}': {}", config.table_name, e.to_string()));
    }
    for (const auto& d : described->items) {
      domain::ColumnInfo info;
      info.name = d.name;
      info.data_type = d.type_name;
      info.nullable = d.nullable;
      list.push_back(std::move(info));
    }
  }
  if (has_dialect && list.empty()) {
    throw AppError(ErrorCode::IMPORT_004,
                   fmt::format("Table '{}' has no resolvable columns (does it exist?)", config.table_name));
  }
  std::map<std::string, domain::ColumnInfo> out;
  for (auto& c : list) out[c.name] = std::move(c);
  // A domain's cells are read as its base type's ("integer[]"), not by its name.
  try {
    auto lookup = guard->get_column_metadata(container, config.table_name);
    if (lookup.status == domain::ColumnMetadataLookup::Status::Found) {
      for (const auto& d : lookup.items) {
        auto it = out.find(d.name);
        if (it != out.end() && d.base_type_name) it->second.data_type = *d.base_type_name;
      }
    }
  } catch (const std::exception&) {
    // The declared names stand.
  }
  return out;
}

ImportService::Target ImportService::describe_target(const ImportConfig& config) const {
  Target target;
  auto handle = database_->pool()->get(config.connection_id, config.database);
  {
    auto guard = handle.lock();
    target.dialect = guard->sql_dialect();
    target.row_by_row = guard->supports_insert_rows();
    target.copy_rows = !target.row_by_row && guard->supports_copy_rows();
    // SQL would reach it as text it cannot run.
    target.documents = !target.dialect && guard->engine_name() == "MongoDB";
  }
  // Text sent as text does not go into a date or timestamp column on every engine:
  // where the engine describes its columns, each value is sent as its column's type.
  if (!target.row_by_row) {
    try {
      auto guard = handle.lock();
      auto lookup = guard->get_column_metadata(config.database.value_or(""), config.table_name);
      if (lookup.status == domain::ColumnMetadataLookup::Status::Found) {
        for (auto& d : lookup.items) target.described.emplace(d.name, std::move(d));
      }
    } catch (const std::exception&) {
      // Values go out as their own kinds, as before.
    }
  }
  return target;
}

std::uint64_t ImportService::insert_documents(ImportBatch& batch, const ImportConfig& config) {
  // One insert of the batch's documents, each holding the fields its row set.
  auto handle = database_->pool()->get(config.connection_id, config.database);
  domain::InsertRequest request;
  request.table = domain::TableRef{config.database, config.table_name};
  for (const auto& name : batch.columns) request.columns.push_back(domain::ColumnInfo{.name = name});
  request.rows = std::move(batch.rows);
  if (cancel_requested_.load()) throw AppError::from_code(ErrorCode::QUERY_002);
  std::string statement;
  {
    auto guard = handle.lock();
    statement = guard->build_insert_statement(request);
  }
  const auto id = domain::new_uuid_v4();
  tracker_->register_query(id, config.connection_id, std::nullopt, statement);
  tracker_->set_current_operation(current_operation_, id);
  OperationScope scope{*tracker_, current_operation_, id};
  if (cancel_requested_.load()) throw AppError::from_code(ErrorCode::QUERY_002);
  auto guard = handle.lock();
  return database_->with_tx_tracking(*guard, config.connection_id, [&](domain::DatabaseProvider& provider) {
    return provider.execute_write_with_params_tracked(id, statement, {}, {});
  });
}

ImportService::BatchOutcome ImportService::insert_batch(
    ImportBatch& batch, const ImportConfig& config, const std::map<std::string, domain::ColumnInfo>& columns,
    std::optional<Target>& target, bool one_stream) {
  using providers::sql_helpers::CellText;
  std::uint64_t inserted = 0;
  try {
    auto handle = database_->pool()->get(config.connection_id, config.database);
    // Read once for the whole import, at its first write.
    if (!target) {
      target = describe_target(config);
      // PostgreSQL's COPY, or SQLite's row statement in one transaction of its own.
      target->stream_wanted = one_stream && (target->copy_rows || target->row_by_row);
    }
    const auto dialect = target->dialect;
    const bool row_by_row = target->row_by_row;
    const auto& described = target->described;
    const std::size_t per_statement = rows_per_statement(batch.columns.size(), bind_budget(dialect));
    // Each column's declared type is read once for the whole batch.
    std::vector<providers::sql_helpers::ImportColumnType> types;
    types.reserve(batch.columns.size());
    // Their parameter is the text ST_GeomFromText reads, not the column's value.
    std::set<std::string, std::less<>> text_geometries;
    for (const auto& name : batch.columns) {
      auto it = columns.find(name);
      const auto declared =
          it == columns.end() ? std::nullopt : std::optional<std::string_view>(it->second.data_type);
      types.push_back(import_column_type(dialect, declared));
      if (types.back().geometry_text) text_geometries.insert(name);
    }
    // A CSV file's fields read straight: each column's cell kind, by the reader's rule.
    const bool direct = !batch.fields.empty();
    std::vector<CsvCellKind> kinds;
    if (direct) {
      kinds.reserve(batch.columns.size());
      for (const auto& name : batch.columns) kinds.push_back(csv_column_kind(columns, name, dialect == SqlDialect::Sqlite));
    }
    // Engines that cache prepared statements by their text get the same text for
    // every full chunk of the same columns, wherever its NULLs are.
    const auto flavor = flavor_of(dialect);
    const CellText form = row_by_row ? CellText::OneRow
                          : (flavor == SqlFlavor::Postgresql || flavor == SqlFlavor::Mysql) ? CellText::NullParameters
                                                                                            : CellText::NullLiterals;
    const std::optional<std::string> qualifier =
        config.database && !config.database->empty() ? config.database : std::nullopt;
    const domain::ParamHints no_hints;
    auto& rows = batch.rows;
    const std::size_t count = direct ? batch.fields.size() : rows.size();
    if (target->documents) return {insert_documents(batch, config), std::nullopt, std::nullopt};
    for (std::size_t at = 0, end = 0; at < count; at = end) {
      if (cancel_requested_.load()) throw AppError::from_code(ErrorCode::QUERY_002);
      // A bulk load of rows (PostgreSQL's COPY) opens before the first chunk is
      // converted: it takes the values alone, so no statement text is made for it.
      if (target->stream_wanted && !row_by_row && !target->stream) {
        if (cancel_requested_.load()) throw AppError::from_code(ErrorCode::QUERY_002);
        auto guard = handle.lock();
        const auto id = domain::new_uuid_v4();
        tracker_->register_query(id, config.connection_id, std::nullopt, "COPY " + config.table_name + " FROM STDIN");
        tracker_->set_current_operation(current_operation_, id);
        target->stream_id = id;
        target->stream_handle = handle;
        target->stream_columns = batch.columns;
        target->stream = guard->open_copy_stream_tracked(id, config.table_name, batch.columns);
        if (!target->stream) {
          // Not offered here (an open transaction): batch by batch, as before.
          tracker_->clear_current_operation(current_operation_, id);
          target->stream_wanted = false;
          target->stream_handle.reset();
        }
      }
      const bool copying = target->stream_wanted && !row_by_row;
      // A copy binds no parameters: the batch goes whole, and its hints stay the
      // same from batch to batch instead of being made again for each part.
      end = copying ? count : std::min(count, at + per_statement);
      // The chunk's values move into the statement's parameters: the batch is
      // emptied after its write either way. A copy's text is one row's, every
      // cell of every row a parameter in column order.
      providers::sql_helpers::InsertStatement statement;
      try {
        if (direct) {
          const bool sqlite = dialect == SqlDialect::Sqlite;
          statement = providers::sql_helpers::build_insert_params(
              flavor, qualifier, config.table_name, batch.columns, types, end - at,
              [&](std::size_t r, std::size_t i) -> std::optional<domain::ParamValue> {
                auto& row = batch.fields[at + r];
                // A row shorter than the columns is NULL in the rest.
                if (i >= row.size()) return std::nullopt;
                return csv_param_value(std::move(row[i]), config.options.null_string, kinds[i], types[i], sqlite);
              },
              copying ? CellText::OneRow : form);
        } else {
          statement = providers::sql_helpers::build_insert_cells(
              flavor, qualifier, config.table_name, batch.columns, types, rows.begin() + static_cast<std::ptrdiff_t>(at),
              rows.begin() + static_cast<std::ptrdiff_t>(end), copying ? CellText::OneRow : form);
        }
      } catch (const AppError&) {
        // A value our checks refuse ends the load like one the engine refuses:
        // nothing of it stays, and the rows go again batch by batch, where the
        // refused row is reported (and skipped when errors are).
        if (target->stream) target->stream_refused = true;
        throw;
      }
      // Full chunks of one import bind the same columns in the same places: their
      // hints are made once, not copied cell by cell for every chunk.
      if (!row_by_row && (target->hinted_columns != statement.param_columns ||
                          target->hints.size() != statement.params.size())) {
        auto& hints = target->hints;
        hints.clear();
        hints.reserve(statement.params.size());
        for (const auto& name : statement.param_columns) {
          auto it = text_geometries.contains(name) ? described.end() : described.find(name);
          hints.push_back(it == described.end() ? std::nullopt : std::optional<domain::ColumnDescriptor>(it->second));
        }
        if (copying && !hints.empty()) {
          // The one row's hints stand for every row of the chunk.
          const std::size_t width = hints.size();
          for (std::size_t k = width; k < statement.params.size(); ++k) hints.push_back(hints[k % width]);
        }
        hints.resize(statement.params.size());
        target->hinted_columns = statement.param_columns;
      }
      const domain::ParamHints& hints = row_by_row ? no_hints : target->hints;
      if (target->stream_wanted) {
        if (cancel_requested_.load()) throw AppError::from_code(ErrorCode::QUERY_002);
        auto guard = handle.lock();
        if (!target->stream) {
          // A row statement's load (a SQLite file) opens with its text.
          const auto id = domain::new_uuid_v4();
          tracker_->register_query(id, config.connection_id, std::nullopt, statement.sql);
          tracker_->set_current_operation(current_operation_, id);
          target->stream_id = id;
          target->stream_handle = handle;
          target->stream_columns = batch.columns;
          target->stream_sql = statement.sql;
          target->stream = guard->open_insert_stream_tracked(id, statement.sql, batch.columns.size());
          if (!target->stream) {
            // Not offered here (an open transaction): batch by batch, as before.
            tracker_->clear_current_operation(current_operation_, id);
            target->stream_wanted = false;
            target->stream_handle.reset();
          }
        }
        if (target->stream) {
          // A batch of other columns, or values the load would not store as the
          // INSERT does, end the load: the rows go again batch by batch.
          bool taken = false;
          if (target->stream_columns == batch.columns && (!row_by_row || target->stream_sql == statement.sql)) {
            try {
              taken = target->stream->write_rows(std::move(statement.params), hints);
            } catch (const AppError& e) {
              if (e.context_value(domain::QueryPort::kCopyRefused) != "true") throw;
            }
          }
          if (!taken) {
            target->stream_refused = true;
            return {inserted, AppError(ErrorCode::QUERY_004, "the bulk load refused the rows"), std::nullopt};
          }
          inserted += end - at;
          continue;
        }
      }
      if (!target->transaction_tried) {
        target->transaction_tried = true;
        // Skipping errors keeps the batches that went in, each committed.
        if (!config.options.skip_errors && row_by_row) {
          auto guard = handle.lock();
          target->batches = guard->open_insert_batches();
        } else if (!config.options.skip_errors) {
          target->transaction = open_transaction(handle);
        }
      }
      const auto id = domain::new_uuid_v4();
      tracker_->register_query(id, config.connection_id, std::nullopt, statement.sql);
      tracker_->set_current_operation(current_operation_, id);
      OperationScope scope{*tracker_, current_operation_, id};
      if (cancel_requested_.load()) throw AppError::from_code(ErrorCode::QUERY_002);
      if (target->batches) {
        // The import's own connection, likewise; a refused row is named by its place in the batch.
        try {
          inserted += target->batches->insert_rows(statement.sql, std::move(statement.params), batch.columns.size());
        } catch (AppError& e) {
          const auto row = e.context_value(domain::QueryPort::kRefusedRow);
          if (!row) throw;
          std::optional<std::size_t> refused;
          std::size_t k = 0;
          const auto [last, ec] = std::from_chars(row->data(), row->data() + row->size(), k);
          if (ec == std::errc() && last == row->data() + row->size()) refused = at + k;
          e.remove_context(domain::QueryPort::kRefusedRow);
          return {inserted, std::move(e), refused};
        }
        continue;
      }
      if (target->transaction) {
        // The import's own session: nothing else runs on it, so no lock is taken.
        target->transaction->execute_write_with_params_tracked(id, statement.sql, std::move(statement.params), hints);
        inserted += end - at;
        continue;
      }
      {
        // The statement's own answer is awaited even after a cancel: a chunk
        // that committed meanwhile is counted.
        auto guard = handle.lock();
        database_->with_tx_tracking(*guard, config.connection_id, [&](domain::DatabaseProvider& provider) {
          // An engine that steps one prepared row statement is spared parsing
          // a statement of thousands of markers for every chunk.
          if (row_by_row) {
            return provider.execute_insert_rows_tracked(id, statement.sql, std::move(statement.params),
                                                        batch.columns.size());
          }
          if (target->copy_rows) {
            // The bulk load writes all of the chunk or none of it; a chunk it
            // refuses runs again as the INSERT, whose outcome and error are the
            // import's.
            try {
              if (auto copied = provider.execute_copy_rows_tracked(id, config.table_name, batch.columns,
                                                                   statement.params, hints)) {
                return *copied;
              }
            } catch (AppError& e) {
              // A copy whose outcome is not known (the connection broke) is not
              // run again: its rows may have stayed.
              if (cancel_requested_.load() || e.context_value(domain::QueryPort::kCopyRefused) != "true") {
                e.remove_context(domain::QueryPort::kCopyRefused);
                throw;
              }
            }
            if (cancel_requested_.load()) throw AppError::from_code(ErrorCode::QUERY_002);
          }
          return provider.execute_write_with_params_tracked(id, statement.sql, std::move(statement.params), hints);
        });
      }
      inserted += end - at;
    }
  } catch (const AppError& e) {
    return {inserted, e, std::nullopt};
  } catch (const std::exception& e) {
    return {inserted, AppError(ErrorCode::QUERY_001, e.what()), std::nullopt};
  }
  return {inserted, std::nullopt, std::nullopt};
}

std::unique_ptr<domain::DatabaseProvider> ImportService::open_transaction(providers::ProviderHandle& handle) {
  std::unique_ptr<domain::DatabaseProvider> own;
  {
    auto guard = handle.lock();
    // A tab's open transaction keeps the batches in it, as before.
    if (!guard->sql_dialect() || !guard->supports_transactions() || guard->is_in_transaction()) return nullptr;
    own = guard->fork_session();
  }
  if (!own) return nullptr;
  try {
    own->begin_transaction();
  } catch (const std::exception&) {
    // The batches meet the same failure and report it.
    return nullptr;
  }
  return own;
}

void ImportService::end_transaction(Run& run, Target& target) {
  const auto own = std::move(target.transaction);
  // Dropped uncommitted, they take every batch back.
  const auto batches = std::move(target.batches);
  auto& result = run.result;
  if (cancel_requested_.load()) result.was_cancelled = true;
  if (!result.was_cancelled && !target.transaction_failed) {
    try {
      if (batches) {
        batches->commit();
      } else {
        own->commit_transaction();
      }
      return;
    } catch (const AppError& e) {
      if (cancel_requested_.load()) {
        result.was_cancelled = true;
      } else {
        result.errors.push_back(
            {1, std::nullopt,
             fmt::format("Commit of {} rows failed, nothing imported: {}", result.rows_imported, e.to_string())});
      }
    }
  } else if (own) {
    try {
      own->rollback_transaction();
    } catch (const std::exception&) {
      // The session's connection is closed with it, which ends the transaction too.
    }
  }
  run.rows_failed += result.rows_imported;
  result.rows_imported = 0;
}

std::uint64_t ImportService::end_stream(Target& target, bool commit) {
  if (!target.stream) return 0;
  struct Clear {
    ImportService& service;
    Target& target;
    ~Clear() {
      {
        // Dropped under the provider's lock, as every call into it.
        auto guard = target.stream_handle->lock();
        target.stream.reset();
      }
      service.tracker_->clear_current_operation(service.current_operation_, target.stream_id);
      target.stream_handle.reset();
    }
  } clear{*this, target};
  if (!commit) return 0;
  auto guard = target.stream_handle->lock();
  return target.stream->finish();
}

namespace {

// What the reader made of one record, replayed in order by the writer.
enum class StepKind : std::uint8_t { Row, Bad, Empty, End, Failed };
struct Step {
  std::uint64_t n = 0;
  StepKind kind = StepKind::Row;
};

// Records the reader handed over together: never more than one batch's rows,
// and never past the end of a batch.
struct Stretch {
  std::vector<std::string> columns;  // of the stretch's batch, as far as it was read
  std::vector<std::vector<Json>> rows;
  std::vector<std::vector<CsvField>> fields;  // a CSV file's rows read straight (rows then empty)
  std::uint64_t first_row = 0;  // of the batch
  std::vector<Step> steps;
  std::vector<std::string> messages;  // of the Bad steps, in order
  std::exception_ptr failure;         // of the Failed step
};

// Bounds a stretch when batches are large, so the read-ahead stays small.
constexpr std::size_t kStretchSteps = 4096;


}  // namespace

bool ImportService::read_rows(Run& run, const ImportConfig& config, const ImportProgressSink& progress,
                              const std::map<std::string, domain::ColumnInfo>& columns,
                              const std::function<bool(ImportRow&, std::string&, bool&)>& next_row,
                              const std::function<std::optional<std::uint64_t>()>& total, bool one_stream) {
  const std::uint64_t batch_size = std::max<std::uint64_t>(config.options.batch_size.value_or(1000), 1);
  const bool skip = config.options.skip_errors;
  auto& result = run.result;

  // The reader's side: records are read and turned into values on the reader
  // thread while the batch before them is written. It stops where reading
  // itself ends (end of input, a read failure, a bad record that stops the
  // import); the writer decides everything else when it replays the steps.
  ImportBatch building;
  // A document store keeps a field a row does not have out of its document.
  building.keep_absent = document_target(config);
  ImportRow row(building);
  std::uint64_t read = 0;
  std::uint64_t in_batch = 0;
  std::string message;
  // The emptied room of stretches the writer is done with, filled again by the
  // reader: a large allocation makes the allocator sweep every small block freed
  // since (the writer frees the reader's values), which per stretch costs more
  // than the reading.
  struct Room {
    std::vector<std::vector<Json>> rows;
    std::vector<std::vector<CsvField>> fields;
    std::vector<Step> steps;
  };
  std::mutex room_mutex;
  std::vector<Room> rooms;
  auto spare_room = [&]() -> std::optional<Room> {
    std::scoped_lock lock(room_mutex);
    if (rooms.empty()) return std::nullopt;
    Room room = std::move(rooms.back());
    rooms.pop_back();
    return room;
  };
  const std::size_t stretch_rows = std::min<std::uint64_t>(batch_size, kStretchSteps);
  auto fill = [&](Stretch& out) {
    auto hand_over = [&] {
      out.columns = building.columns;
      out.rows = std::move(building.rows);
      out.fields = std::move(building.fields);
      building.rows.clear();
      building.fields.clear();
      if (auto room = spare_room()) {
        building.rows = std::move(room->rows);
        building.fields = std::move(room->fields);
      } else {
        // One allocation for the next stretch's rows, not a doubling per few rows.
        building.rows.reserve(stretch_rows);
      }
      out.first_row = building.first_row;
    };
    if (out.steps.capacity() == 0) {
      if (auto room = spare_room(); room && room->steps.capacity() > 0) {
        out.steps = std::move(room->steps);
      } else {
        out.steps.reserve(stretch_rows + 1);
      }
    }
    while (true) {
      const std::uint64_t n = ++read;
      row.reset();
      bool bad = false;
      bool more = false;
      try {
        more = next_row(row, message, bad);
      } catch (...) {
        out.failure = std::current_exception();
        out.steps.push_back({n, StepKind::Failed});
        hand_over();
        return false;
      }
      if (!more) {
        out.steps.push_back({n, StepKind::End});
        hand_over();
        return false;
      }
      if (bad) {
        out.steps.push_back({n, StepKind::Bad});
        out.messages.push_back(message);
        if (!skip) {
          hand_over();
          return false;
        }
      } else if (!row.empty()) {
        if (in_batch++ == 0) building.first_row = n;
        if (row.has_fields()) {
          building.fields.push_back(std::move(row.fields()));
        } else {
          building.rows.push_back(std::move(row.values()));
        }
        out.steps.push_back({n, StepKind::Row});
        if (in_batch >= batch_size) {
          hand_over();
          building.clear();
          in_batch = 0;
          return true;
        }
      } else {
        out.steps.push_back({n, StepKind::Empty});
      }
      if (out.steps.size() >= kStretchSteps) {
        hand_over();
        return true;
      }
    }
  };
  // Declared after everything the reader touches, so it is joined before they go.
  ReadAhead<Stretch> ahead(read_ahead_depth_, fill);

  // The writer's side, on the caller's thread: the steps replayed in the order
  // they were read, so progress, errors, commits and cancel points fall where
  // reading and writing one record after another would put them.
  ImportBatch batch;
  std::optional<Target> target;
  std::uint64_t pending = 0;
  // The record number of each row of the batch being gathered.
  std::vector<std::uint64_t> batch_rows;
  std::optional<AppError> stream_failure;
  // True when reading must stop.
  auto write = [&]() {
    if (batch.rows.empty() && batch.fields.empty()) return false;
    const auto length = batch.rows.size() + batch.fields.size();
    const auto first = batch.first_row;
    auto [inserted, error, refused_at] = insert_batch(batch, config, columns, target, one_stream);
    batch.clear();
    pending = 0;
    // Kept for the error below, emptied for the next batch.
    const auto row_numbers = std::move(batch_rows);
    batch_rows.clear();
    result.rows_imported += inserted;
    if (!error) return false;
    if (cancel_requested_.load()) {
      result.was_cancelled = true;
      return true;
    }
    if (target && target->stream) {
      // Nothing of the load stays once it fails; a refusal reads the rows again.
      run.rows_failed += length - inserted;
      stream_failure = std::move(error);
      return true;
    }
    if (target && (target->transaction || target->batches)) {
      // The transaction ends with the batch's error, and nothing of the file stays.
      target->transaction_failed = true;
      run.rows_failed += length - inserted;
      // Where the engine says which row it refused, the error names it.
      std::optional<std::uint64_t> refused;
      if (refused_at && *refused_at < row_numbers.size()) refused = row_numbers[*refused_at];
      result.errors.push_back(
          {refused.value_or(first), std::nullopt,
           fmt::format("Batch of {} rows starting at row {}: {}{} (nothing imported)", length, first,
                       refused ? fmt::format("row {} was refused: ", *refused) : std::string(), error->to_string())});
      return true;
    }
    run.rows_failed += length - inserted;
    result.errors.push_back(
        {first, std::nullopt, fmt::format("Batch of {} rows starting at row {}: {}", length, first, error->to_string())});
    return !skip;
  };
  for (bool reading = true; reading;) {
    auto stretch = ahead.next();
    if (!stretch) break;
    if (!stretch->rows.empty() || !stretch->fields.empty()) {
      batch.first_row = stretch->first_row;
      std::move(stretch->rows.begin(), stretch->rows.end(), std::back_inserter(batch.rows));
      std::move(stretch->fields.begin(), stretch->fields.end(), std::back_inserter(batch.fields));
    }
    batch.columns = std::move(stretch->columns);
    std::size_t said = 0;
    for (const auto& step : stretch->steps) {
      if (cancel_requested_.load()) {
        result.was_cancelled = true;
        reading = false;
        break;
      }
      if (step.kind == StepKind::End) {
        reading = false;
        break;
      }
      if (step.kind == StepKind::Failed) std::rethrow_exception(stretch->failure);
      if (step.kind == StepKind::Bad) {
        ++run.rows_failed;
        result.errors.push_back({step.n, std::nullopt, std::move(stretch->messages[said++])});
        if (!skip) {
          reading = false;
          break;
        }
      } else if (step.kind == StepKind::Row) {
        batch_rows.push_back(step.n);
        if (++pending >= batch_size && write()) {
          reading = false;
          break;
        }
      }
      if (progress && step.n % 100 == 0) {
        progress({result.rows_imported + pending, run.rows_failed, total(), std::nullopt});
      }
    }
    // Its rows were moved into the batch: the room goes back to the reader.
    stretch->rows.clear();
    stretch->fields.clear();
    stretch->steps.clear();
    std::scoped_lock lock(room_mutex);
    if (rooms.size() < 4) rooms.push_back({std::move(stretch->rows), std::move(stretch->fields), std::move(stretch->steps)});
  }
  // Nothing more is read once writing stops.
  ahead.stop();
  if (!result.was_cancelled && !stream_failure) write();
  if (target && (target->transaction || target->batches)) {
    end_transaction(run, *target);
    return false;
  }
  if (!target || !target->stream) return false;
  const std::uint64_t sent = result.rows_imported;
  if (cancel_requested_.load()) result.was_cancelled = true;
  if (!result.was_cancelled && !stream_failure) {
    try {
      result.rows_imported = end_stream(*target, true);
      return false;
    } catch (const AppError& e) {
      if (cancel_requested_.load()) {
        result.was_cancelled = true;
      } else {
        stream_failure = e;
      }
    }
  } else {
    end_stream(*target, false);
  }
  result.rows_imported = 0;
  if (result.was_cancelled) return false;
  if (target->stream_refused || stream_failure->context_value(domain::QueryPort::kCopyRefused) == "true") {
    return true;
  }
  // The load broke off: its outcome is the server's, and nothing is counted.
  run.rows_failed += sent;
  result.errors.push_back({1, std::nullopt,
                           fmt::format("Bulk load of {} rows starting at row 1: {}", sent, stream_failure->to_string())});
  return false;
}

ImportResult ImportService::import_csv(const ImportConfig& config, const ImportProgressSink& progress) {
  support::log::Span span("import_csv", kTarget, {});
  auto result = frame([&](Run& run) {
    // Rows go through the provider's writes: a read-only connection refuses them.
    database_->check_read_only_mode(config.connection_id, {false, domain::StatementKind::Write});
    // Into PostgreSQL the whole file goes first as one bulk load, committed at its
    // end; a load the server refuses keeps nothing, and the file is read again
    // batch by batch, whose commits and errors are the import's.
    const auto types = resolve_import_columns(config);
    if (read_csv(run, config, progress, types, true)) {
      run = Run{};
      read_csv(run, config, progress, types, false);
    }
  });
  span.record("rows_imported", result.rows_imported);
  return result;
}

bool ImportService::read_csv(Run& run, const ImportConfig& config, const ImportProgressSink& progress,
                             const std::map<std::string, domain::ColumnInfo>& types, bool one_stream) {
  {
    // The file is read a piece at a time, twice: once to count its records for
    // the progress total, then to import them; neither pass holds the whole text.
    FileText file(config.file_path, config.options.encoding);
    const char delimiter = csv_delimiter_of(config.options.delimiter);
    const char quote = csv_quote_of(config.options.quote_char);
    CsvReader reader([&file](std::string& out) { return file.next(out); }, delimiter, quote);
    const auto dialect = target_dialect(config);
    const bool sqlite = dialect == SqlDialect::Sqlite;
    // A SQLite text or ClickHouse String holds any bytes, and our CSV of it
    // writes them as they are.
    reader.take_any_bytes(sqlite || dialect == SqlDialect::ClickHouse);
    std::vector<std::string> names;
    std::vector<std::string> fields;
    std::string error;
    if (config.options.has_header) {
      if (reader.next(fields, error) == CsvReader::Status::Bad) {
        throw AppError(ErrorCode::IMPORT_003, fmt::format("Failed to read CSV headers: {}", error));
      }
      names = fields;
    }
    // With a header the count runs beside the import, which shows no total until
    // it is known; without one, the first record's width names the columns first.
    constexpr std::uint64_t kUncounted = std::numeric_limits<std::uint64_t>::max();
    std::atomic<std::uint64_t> total{kUncounted};
    std::atomic<bool> stop_counting{false};
    auto count = [&] {
      FileText again(config.file_path, config.options.encoding);
      const auto counted = count_csv_records(
          [&](std::string& out) { return !stop_counting.load(std::memory_order_relaxed) && again.next(out); },
          delimiter, quote);
      return counted;
    };
    std::thread counter;
    if (config.options.has_header) {
      counter = std::thread([&] {
        try {
          const auto counted = count();
          if (!stop_counting.load()) total.store(counted.records > 0 ? counted.records - 1 : 0);
        } catch (...) {
          // The import's own read of the file reports what this one met.
        }
      });
    } else {
      const auto counted = count();
      total.store(counted.records);
      for (std::size_t i = 1; i <= counted.first_width; ++i) names.push_back(fmt::format("col{}", i));
    }
    struct JoinCounter {
      std::thread& counter;
      std::atomic<bool>& stop;
      ~JoinCounter() {
        stop.store(true);
        if (counter.joinable()) counter.join();
      }
    } join_counter{counter, stop_counting};
    // Each file column's target and cell kind, worked out once for the file.
    std::vector<const std::string*> targets;
    std::vector<CsvCellKind> kinds;
    for (const auto& name : names) {
      const auto* target = mapped_name(config, name);
      targets.push_back(target);
      // A SQLite column without affinity keeps each value's class: a field that
      // reads as a number was one (our CSV cannot say when it was a text of digits).
      kinds.push_back(target == nullptr ? CsvCellKind::Text : csv_column_kind(types, *target, sqlite));
    }
    // Into these engines each field goes straight to its parameter when the
    // batch is bound (the same conversion, with no JSON value made for it).
    const bool direct = direct_csv_.load() && (dialect == SqlDialect::Postgres || dialect == SqlDialect::MySql || sqlite);
    return read_rows(
        run, config, progress, types,
        [&](ImportRow& row, std::string& message, bool& bad) {
          const auto status = reader.next(fields, error);
          if (status == CsvReader::Status::End) return false;
          if (status == CsvReader::Status::Bad) {
            bad = true;
            message = "Parse error: " + error;
            return true;
          }
          for (std::size_t i = 0; i < fields.size() && i < names.size(); ++i) {
            if (targets[i] == nullptr) continue;
            if (direct) {
              row.set_field(*targets[i], std::move(fields[i]), reader.quoted(i));
              continue;
            }
            // Our CSV of a SQLite table writes a blob as the JSON export marks it.
            if (sqlite && fields[i].starts_with("{\"$base64\"")) {
              auto mark = Json::parse(fields[i], nullptr, false);
              bool bytes = false;
              try {
                bytes = !mark.is_discarded() && providers::sql_helpers::marked_base64(mark).has_value();
              } catch (const AppError&) {
                // Not Base64 after all: the field is a text.
              }
              if (bytes) {
                row.set(*targets[i], std::move(mark));
                continue;
              }
            }
            row.set(*targets[i],
                    csv_value(std::string_view(fields[i]), config.options.null_string, kinds[i], reader.quoted(i)));
          }
          return true;
        },
        [&]() -> std::optional<std::uint64_t> {
          const auto known = total.load(std::memory_order_relaxed);
          return known == kUncounted ? std::nullopt : std::optional<std::uint64_t>(known);
        },
        one_stream);
  }
}

ImportResult ImportService::import_json(const ImportConfig& config, const ImportProgressSink& progress) {
  support::log::Span span("import_json", kTarget, {});
  auto result = frame([&](Run& run) {
    database_->check_read_only_mode(config.connection_id, {false, domain::StatementKind::Write});
    auto text = read_json_text(config.file_path, "Failed to read JSON file: ");
    const auto types = resolve_import_columns(config);
    // A document column takes its value's text as the file wrote it, and a text
    // column a nested array or object as its JSON text.
    auto keeps_text = [&](std::string_view key) {
      const std::string name(key);
      const auto* target = mapped_name(config, name);
      if (target == nullptr) return false;
      const auto type = type_of(types, *target);
      return type && (providers::sql_helpers::is_json_type(*type) || providers::sql_helpers::is_text_type(*type) ||
                      providers::sql_helpers::is_clickhouse_composite(*type) || is_array_type(*type));
    };
    const auto document = parse_import_json(text, keeps_text);
    const bool documents = document_target(config);
    const auto items = import_json_items(document.root());
    // The rows go as the CSV import's do: one bulk load (PostgreSQL's COPY, a
    // SQLite file's prepared row statement) or one transaction, committed at the
    // end; a load the engine refuses keeps nothing and the rows go again batch by
    // batch.
    std::size_t next = 0;
    auto read = [&](bool stream) {
      next = 0;
      return read_rows(
          run, config, progress, types,
          [&](ImportRow& row, std::string& message, bool& bad) {
            if (next >= items.size()) return false;
            const Json& item = *items[next++];
            if (!item.is_object()) {
              bad = true;
              message = "Expected object";
              return true;
            }
            for (const auto& [name, value] : item.items()) {
              const auto* target = mapped_name(config, name);
              if (target == nullptr) continue;
              if (auto written = document.member_text(value); written && !value.is_null()) {
                const auto type = type_of(types, *target);
                // Bytes as our exports mark them stay bytes in a text column (SQLite
                // keeps a blob wherever it stands).
                const bool bytes = value.is_object() && value.size() == 1 && value.contains("$base64") &&
                                   value["$base64"].is_string();
                // A PostgreSQL array of any dimension, as our exports nest it, goes in as
                // the engine's own array text, elements as written.
                if (value.is_array() && is_array_type(*type)) {
                  row.set(*target,
                          Json(exports::postgres_array_literal(with_overflowing_elements_as_text(*written, *type))));
                  continue;
                }
                if (providers::sql_helpers::is_json_type(*type) || (value.is_structured() && !bytes)) {
                  // Our exports mark the documents a bare value would not bring back.
                  if (auto marked = providers::sql_helpers::is_json_type(*type)
                                        ? providers::sql_helpers::marked_document_text(value)
                                        : std::nullopt) {
                    written = *marked;
                  }
                  row.set(*target, providers::sql_helpers::json_text_cell(*written));
                  continue;
                }
              }
              Json cell = value;
              // Decimals reach the statement with the digits they were written with;
              // a document store takes a finite double itself (its text would be a
              // string), and an infinity as the text it was written with (a JSON
              // document holds none: it would be written null).
              if (value.is_number_float() && (!documents || !std::isfinite(value.get<double>()))) {
                if (auto lexeme = document.number_lexeme(value)) {
                  const auto type = type_of(types, *target);
                  // A column declared without a type (SQLite) stores the number as a
                  // number, an infinity included; a float column reads an infinity
                  // from its text, so a refusal names the number as written.
                  const bool untyped = type && type->find_first_not_of(" \t") == std::string::npos;
                  const bool infinite = !std::isfinite(value.get<double>());
                  if (!untyped && (infinite || !type || !providers::sql_helpers::is_float_type(*type))) {
                    cell = std::string(*lexeme);
                  }
                }
              }
              row.set(*target, std::move(cell));
            }
            if (row.empty()) {
              bad = true;
              message = "Empty object";
            }
            return true;
          },
          [n = static_cast<std::uint64_t>(items.size())]() -> std::optional<std::uint64_t> { return n; }, stream);
    };
    if (read(true)) {
      run = Run{};
      read(false);
    }
  });
  span.record("rows_imported", result.rows_imported);
  return result;
}

ImportResult ImportService::import_sql(const ImportConfig& config, const ImportProgressSink& progress) {
  support::log::Span span("import_sql", kTarget, {});
  auto result = frame([&](Run& run) {
    std::optional<SqlDialect> dialect;
    {
      auto handle = database_->pool()->get(config.connection_id);
      bool selects_database = false;
      {
        auto guard = handle.lock();
        dialect = guard->sql_dialect();
        selects_database = guard->supports_use_statement();
      }
      // A script runs in one transaction on a session of the connection's own, which
      // selects the target database with USE where the engine has it (below); on an
      // engine whose session cannot leave its database it would land elsewhere.
      if (config.database && !config.database->empty() && !selects_database &&
          !(database_->pool()->get(config.connection_id, config.database) == handle)) {
        throw AppError(ErrorCode::IMPORT_003,
                       fmt::format("A SQL file runs in this connection's own database; to run it in '{}', connect "
                                   "to that database",
                                   *config.database));
      }
    }
    if (!dialect) throw AppError(ErrorCode::RES_003, "SQL import is not supported for this database type");
    if (config.options.skip_errors) {
      throw AppError(ErrorCode::IMPORT_003, "Skip-errors is not supported for SQL Dump import - it runs atomically");
    }
    // A script import exists to change the database; refused whole before its transaction opens.
    database_->require_writable(config.connection_id, domain::StatementKind::Write);
    // A SQLite script may hold texts that are not UTF-8, which the engine stores as written.
    const auto text = read_sql_file(config.file_path, config.options.encoding, dialect == SqlDialect::Sqlite);
    const auto split = split_dialect_of(*dialect);
    auto statements = support::splitter::split_statements(text, split);
    support::preflight::check_dump_script(statements, split);
    if (statements.empty()) throw AppError(ErrorCode::IMPORT_003, "No valid SQL statements found in file");
    const auto total = static_cast<std::uint64_t>(statements.size());

    std::vector<std::string> setup;
    bool transactional_ddl = false;
    bool transactions = true;
    {
      auto handle = database_->pool()->get(config.connection_id);
      auto guard = handle.lock();
      transactional_ddl = guard->supports_transactional_ddl();
      transactions = guard->supports_transactions();
      if (config.database && !config.database->empty() && guard->supports_use_statement()) {
        setup.push_back("USE " + providers::sql_quoting::quote_identifier(flavor_of(dialect), *config.database));
      }
    }
    auto cells = std::make_shared<sessions::ScriptProgressCells>();
    cells->total = total;
    sessions::ScriptRun script;
    script.connection_id = config.connection_id;
    script.setup = std::move(setup);
    script.statements = std::move(statements);
    script.cancel = std::shared_ptr<const std::atomic<bool>>(std::shared_ptr<void>(), &cancel_requested_);
    script.progress = cells;
    if (progress) {
      script.on_progress = [&](const sessions::ImportProgress& p) {
        progress({p.rows_imported, p.rows_failed, p.total_rows, p.statements_executed});
      };
    }
    script.slot = &current_operation_;
    // ClickHouse has no transactions: the statements run one by one, and the
    // answer says that those before a failure or a cancel stay.
    script.transaction = transactions;
    if (!transactions) {
      run.result.note = "This engine has no transactions: the statements ran one by one, without one, and each "
                        "stays once it ran";
    }
    try {
      sessions_->run_script(script);
      run.result.rows_imported = cells->rows_imported.load();
      if (progress) progress({run.result.rows_imported, 0, total, total});
    } catch (const AppError& e) {
      // Without a transaction what ran stays, and is counted.
      run.result.rows_imported = transactions ? 0 : cells->rows_imported.load();
      run.rows_failed = 1;
      if (e.is(ErrorCode::QUERY_002)) {
        run.result.was_cancelled = true;
      } else if (e.context_value("import_phase") == std::optional<std::string>("setup")) {
        run.result.errors.push_back(
            {0, std::nullopt,
             fmt::format("Atomic import failed during setup (selecting the target database/schema) - nothing imported: {}",
                         e.to_string())});
      } else {
        const auto k = cells->statements_done.load() + 1;
        if (!transactions) {
          run.result.errors.push_back(
              {k, std::nullopt,
               fmt::format("Import failed at statement {} - the {} statements before it ran without a transaction "
                           "and stay: {}",
                           k, k - 1, e.to_string())});
          return;
        }
        const char* outcome = transactional_ddl
                                  ? "nothing imported (rolled back)"
                                  : "the transaction rolled back, but the engine may have committed earlier DDL / "
                                    "LOCK TABLES implicitly - review the target";
        run.result.errors.push_back(
            {k, std::nullopt, fmt::format("Atomic import failed at statement {} - {}: {}", k, outcome, e.to_string())});
      }
    }
  });
  span.record("rows_imported", result.rows_imported);
  return result;
}

// ---- previews ----

Json ImportService::preview(const std::string& path, ImportFormat format, const CsvPreviewOptions& options,
                            std::uint64_t limit) const {
  if (format == ImportFormat::Sql) throw AppError(ErrorCode::RES_003, "SQL file preview not supported");
  if (format == ImportFormat::Excel) throw AppError(ErrorCode::RES_003, "Excel file preview not supported");
  Json out = Json::object();
  if (format == ImportFormat::Csv) {
    const auto text = read_and_decode(path, options.encoding, false);
    const char delimiter = csv_delimiter_of(options.delimiter);
    const char quote = csv_quote_of(options.quote_char);
    std::vector<std::string> header, fields;
    std::string error;
    CsvReader reader(text, delimiter, quote);
    if (reader.next(header, error) == CsvReader::Status::Bad) {
      throw AppError(ErrorCode::IMPORT_003, fmt::format("Failed to read CSV headers: {}", error));
    }
    std::uint64_t total = 0;
    {
      CsvReader counter = reader;
      while (counter.next(fields, error) != CsvReader::Status::End) ++total;
    }
    Json rows = Json::array();
    for (std::uint64_t taken = 0; taken < limit; ++taken) {
      const auto status = reader.next(fields, error);
      if (status == CsvReader::Status::End) break;
      if (status == CsvReader::Status::Bad) continue;
      Json object = Json::object();
      for (std::size_t i = 0; i < header.size() && i < fields.size(); ++i) object[header[i]] = fields[i];
      rows.push_back(std::move(object));
    }
    out["columns"] = header;
    out["rows"] = std::move(rows);
    out["totalRows"] = total;
    out["format"] = "csv";
    return out;
  }
  const auto text = read_json_text(path, "Failed to read JSON file: ");
  const auto document = parse_import_json(text, nullptr);
  const auto items = import_json_items(document.root());
  Json columns = Json::array();
  if (!items.empty() && items[0]->is_object()) {
    for (const auto& [name, value] : items[0]->items()) columns.push_back(name);
  }
  Json rows = Json::array();
  for (std::size_t i = 0; i < items.size() && i < limit; ++i) {
    if (items[i]->is_object()) rows.push_back(previewed_value(*items[i], document));
  }
  out["columns"] = std::move(columns);
  out["rows"] = std::move(rows);
  out["totalRows"] = items.size();
  out["format"] = "json";
  return out;
}

Json ImportService::preview_sql(const std::string& path, std::optional<std::uint64_t> max_bytes) {
  const std::uint64_t limit = max_bytes.value_or(65536);
  auto fail = [](const std::string& text) {
    return AppError(ErrorCode::IMPORT_002, fmt::format("Failed to read SQL file: {}", text));
  };
  std::string why;
  const int fd = support::open_regular_for_read(path, why);
  if (fd < 0) throw fail(why);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int error = errno;
    ::close(fd);
    throw fail(std::strerror(error));
  }
  const auto total = static_cast<std::uint64_t>(st.st_size);
  std::string content;
  content.resize(static_cast<std::size_t>(std::min(limit, total)));
  std::size_t got = 0;
  while (got < content.size()) {
    const ssize_t n = ::read(fd, content.data() + got, content.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      ::close(fd);
      throw fail(std::strerror(error));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  content.resize(got);
  const bool truncated = limit < total;
  if (truncated) {
    // A character cut by the limit is dropped rather than failing the preview.
    std::size_t keep = content.size();
    std::size_t back = 0;
    while (back < 3 && back < keep && (static_cast<unsigned char>(content[keep - 1 - back]) & 0xC0) == 0x80) ++back;
    if (back < keep) {
      const auto lead = static_cast<unsigned char>(content[keep - 1 - back]);
      const std::size_t need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
      if (need > back + 1) keep -= back + 1;
    }
    content.resize(keep);
  }
  if (!is_valid_utf8(content)) throw fail("stream did not contain valid UTF-8");
  if (truncated) {
    const auto last = content.rfind('\n');
    if (last != std::string::npos) content.resize(last);
  }
  Json out = Json::object();
  out["content"] = content;
  out["truncated"] = truncated;
  out["totalBytes"] = total;
  out["statementCount"] = static_cast<std::uint64_t>(std::count(content.begin(), content.end(), ';'));
  return out;
}

}  // namespace quorvelin::services::imports
