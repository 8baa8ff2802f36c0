#include "services/export/export_service.h"

#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "base/error/app_error.h"
#include "domain/connections/uuid.h"
#include "domain/events/timestamp.h"
#include "providers/database/utils/sql/auto_limit_wrap.h"
#include "providers/database/utils/sql/table_names.h"
#include "services/database/database_service.h"
#include "services/database/row_statements.h"
#include "services/database/schema_ops.h"
#include "services/database/structure_ops.h"
#include "support/output_file.h"
#include "services/export/writers.h"
#include "support/file_path.h"
#include "support/log/span.h"

namespace quorvelin::services::exports {

using domain::JsonValue;
using domain::QueryResult;
using lib::AppError;
using lib::ErrorCode;
using support::OutputFile;
using support::WritePlan;
using support::discard;
using support::plan_write;
using support::publish;
using support::refuse_directory_target;

namespace {

AppError cancelled() { return AppError::from_code(ErrorCode::QUERY_002); }

AppError as_app_error(const std::exception& e) { return AppError(ErrorCode::EXPORT_001, e.what()); }

std::optional<std::string> string_member(const std::optional<JsonValue>& options, const char* key) {
  if (!options || !options->is_object()) return std::nullopt;
  auto it = options->find(key);
  if (it == options->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<std::string> path_member(const std::optional<JsonValue>& options) {
  auto path = string_member(options, "filePath");
  if (path) support::checked_path(*path, "filePath");
  return path;
}

std::optional<bool> bool_member(const std::optional<JsonValue>& options, const char* key) {
  if (!options || !options->is_object()) return std::nullopt;
  auto it = options->find(key);
  if (it == options->end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

const JsonValue* member(const std::optional<JsonValue>& options, const char* key) {
  if (!options || !options->is_object()) return nullptr;
  auto it = options->find(key);
  return it == options->end() ? nullptr : &*it;
}

// Read and refused as rows_list reads its filters, then handed on in the form the
// engines' browse builders take.
std::optional<JsonValue> filter_list(const JsonValue* value) {
  if (value == nullptr || value->is_null()) return std::nullopt;
  auto filters = database::decode_filters(*value);
  database::check_filters(filters);
  JsonValue out = JsonValue::array();
  for (auto& f : filters) {
    JsonValue item{{"column", f.column}, {"operator", f.op}};
    if (f.value) item["value"] = std::move(*f.value);
    out.push_back(std::move(item));
  }
  return out;
}

std::optional<std::vector<std::string>> string_list(const JsonValue* value, bool skip_others) {
  if (value == nullptr || !value->is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& v : *value) {
    if (v.is_string()) out.push_back(v.get<std::string>());
    else if (!skip_others) return std::nullopt;
  }
  return out;
}

/// Empties the slot (when it still holds the id) and unregisters on every way out.
class Registration {
 public:
  Registration(providers::QueryTracker& tracker, providers::CurrentOperationSlot& slot, const std::string& connection_id,
               std::string_view statement)
      : tracker_(tracker), slot_(slot), id_(domain::new_uuid_v4()) {
    token_ = tracker_.register_query(id_, connection_id, std::nullopt, statement);
    tracker_.set_current_operation(slot_, id_);
  }
  ~Registration() { tracker_.clear_current_operation(slot_, id_); }
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;

  const std::string& id() const { return id_; }
  bool cancelled() const { return token_.is_cancelled(); }

 private:
  providers::QueryTracker& tracker_;
  providers::CurrentOperationSlot& slot_;
  std::string id_;
  runtime::CancellationToken token_;
};

std::string generated_at() {
  auto text = domain::rfc3339_utc(std::chrono::system_clock::now());
  if (!text.empty() && text.back() == 'Z') text.replace(text.size() - 1, 1, "+00:00");
  return text;
}

/// The database a read runs in; none for the connection's own.
std::optional<std::string> in_database(const std::string& name) {
  return name.empty() ? std::nullopt : std::optional<std::string>(name);
}

}  // namespace

std::string comment_safe(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (char c : name) {
    if (c == '\r') out += "\\r";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  return out;
}

// ---- requests ----

TableExportRequest build_table_export_request(const std::string& connection_id, const std::string& database_name,
                                              const std::string& table, const std::string& format,
                                              const std::optional<JsonValue>& options) {
  TableExportRequest r;
  r.connection_id = connection_id;
  r.database_name = database_name;
  r.table = table;
  r.format = require_export_format(format);
  r.file_path = path_member(options).value_or(table + "." + std::string(file_extension(r.format)));
  r.filters = filter_list(member(options, "filters"));
  r.include_schema = bool_member(options, "includeSchema").value_or(false);
  auto columns = string_list(member(options, "selectedColumns"), false);
  if (columns && !columns->empty()) r.selected_columns = std::move(columns);
  if (const auto* csv = member(options, "csvOptions")) r.csv_options = parse_csv_export_options(*csv);
  return r;
}

QueryExportRequest build_query_export_request(const std::string& connection_id, const std::string& query,
                                              const std::string& database_name, const std::string& format,
                                              const std::optional<JsonValue>& options) {
  QueryExportRequest r;
  r.connection_id = connection_id;
  r.query = query;
  r.database_name = database_name;
  r.format = require_export_format(format);
  r.file_path = path_member(options).value_or("query_export." + std::string(file_extension(r.format)));
  if (const auto* csv = member(options, "csvOptions")) r.csv_options = parse_csv_export_options(*csv);
  r.sql_table_name = string_member(options, "sqlTableName");
  return r;
}

DatabaseExportRequest build_database_export_request(const std::string& connection_id,
                                                    const std::string& database_name,
                                                    const std::optional<JsonValue>& options) {
  DatabaseExportRequest r;
  r.connection_id = connection_id;
  r.database_name = database_name;
  r.file_path = path_member(options).value_or(database_name + "_dump.sql");
  r.include_tables = string_list(member(options, "includeTables"), true);
  r.exclude_tables = string_list(member(options, "excludeTables"), true).value_or(std::vector<std::string>{});
  r.include_data = bool_member(options, "includeData").value_or(true);
  r.include_schema = bool_member(options, "includeSchema").value_or(true);
  return r;
}

// ---- service ----

ExportService::ExportService(std::shared_ptr<database::DatabaseService> database,
                             std::shared_ptr<providers::QueryTracker> tracker)
    : database_(std::move(database)), tracker_(std::move(tracker)) {}

void ExportService::prepare_output_path(const std::string& target) {
  refuse_directory_target(target, lib::ErrorCode::EXPORT_001);
  const auto parent = std::filesystem::path(target).parent_path();
  if (parent.empty()) return;
  std::error_code ec;
  if (std::filesystem::symlink_status(parent, ec).type() != std::filesystem::file_type::not_found) return;
  std::filesystem::create_directories(parent, ec);
  if (ec) {
    throw AppError(ErrorCode::EXPORT_001,
                   fmt::format("Cannot create output directory {}: {}", parent.string(), ec.message()));
  }
}

std::string ExportService::sequence_positions(const std::string& connection_id, const std::string& database,
                                              const std::string& qualified_table, const SqlStyle& style) {
  if (style.quote != QuoteStyle::Postgres) return {};
  std::string name;
  append_sql_string(name, qualified_table, style);
  const auto statement = fmt::format(
      "SELECT format('SELECT pg_catalog.setval(%L, %s, %s);', s.seq, coalesce(p.last_value, p.start_value), "
      "CASE WHEN p.last_value IS NULL THEN 'false' ELSE 'true' END) FROM (SELECT pg_get_serial_sequence({0}, a.attname) AS seq FROM pg_attribute a "
      "WHERE a.attrelid = {0}::regclass AND a.attnum > 0 AND NOT a.attisdropped) s "
      "JOIN pg_sequences p ON format('%I.%I', p.schemaname, p.sequencename) = s.seq ORDER BY 1",
      name);
  std::string out;
  try {
    domain::StreamSink sink = [&out](const QueryResult& chunk) {
      for (const auto row : chunk.rows) {
        if (row.size() > 0 && row[0].type() == domain::CellType::Text) {
          out.append(row[0].text());
          out += '\n';
        }
      }
    };
    database_->export_query_rows(connection_id, statement, sink, domain::new_uuid_v4(), in_database(database));
  } catch (const std::exception&) {
    // An engine of the family without these catalogues (or without the right to
    // read them) exports its rows without the positions.
    return {};
  }
  return out;
}

SqlStyle ExportService::style_of(const std::string& connection_id) const {
  try {
    return sql_style_of_engine_name(database_->engine_name(connection_id));
  } catch (const std::exception&) {
    return sql_style_of_engine_name(std::nullopt);
  }
}

std::optional<domain::CancelOutcome> ExportService::cancel() {
  cancel_requested_.store(true);
  return tracker_->cancel_current(current_export_);
}

/// One streamed read into one writer.
struct ExportService::Stream {
  WriterSpec spec;
  std::unique_ptr<ExportWriter> writer;
  std::uint64_t rows = 0;
  std::function<void(std::uint64_t)> on_chunk;
};

void ExportService::stream_into(Stream& stream, const std::string& connection_id, const std::string& database,
                                const std::string& statement) {
  std::optional<AppError> failure;
  {
    Registration registration(*tracker_, current_export_, connection_id, statement);
    domain::StreamSink sink = [&](const QueryResult& chunk) {
      if (cancel_requested_.load()) throw cancelled();
      if (!stream.writer) stream.writer = ExportWriter::open(stream.spec, column_names(chunk.columns));
      stream.writer->append(chunk.columns, chunk.rows, cancel_requested_);
      stream.rows += chunk.rows.size();
      if (stream.on_chunk) stream.on_chunk(stream.rows);
    };
    try {
      database_->export_query_rows(connection_id, statement, sink, registration.id(), in_database(database));
      // A cancel that landed in the last chunk cut it short: the file is not whole.
      if (cancel_requested_.load() || registration.cancelled()) failure = cancelled();
    } catch (const AppError& e) {
      failure = e;
    } catch (const std::exception& e) {
      failure = as_app_error(e);
    }
    // However the engine words an interrupted read, a cancelled export says so.
    if (failure && (cancel_requested_.load() || registration.cancelled())) failure = cancelled();
  }
  if (failure) {
    stream.writer.reset();
    throw *failure;
  }
}

void ExportService::export_query(const QueryExportRequest& request, const ExportProgressSink& progress) {
  support::log::Span span("export_query", "quorvelin::export", {{"format", std::string(file_extension(request.format))}});
  cancel_requested_.store(false);
  const auto style = style_of(request.connection_id);
  // A write statement streamed into a file still runs: the read-only mode of
  // the connection holds here too.
  std::optional<domain::ReadOnlyVerdict> verdict;
  try {
    verdict = database_->classify(request.connection_id, request.query);
  } catch (const std::exception&) {
  }
  if (verdict) database_->check_read_only_mode(request.connection_id, *verdict);
  database_->check_read_only_text(request.connection_id, request.query);
  prepare_output_path(request.file_path);
  const std::string table = "query_result";
  if (progress) progress({0, 0, table});

  Stream stream;
  stream.spec = WriterSpec{request.format, request.file_path, request.csv_options,
                           request.sql_table_name.value_or(table), style, std::nullopt};
  if (progress) stream.on_chunk = [&](std::uint64_t rows) { progress({rows, rows, table}); };
  stream_into(stream, request.connection_id, request.database_name, request.query);

  if (stream.writer) {
    stream.writer->finish();
    return;
  }
  const QueryResult empty;
  const std::atomic<bool> never{false};
  switch (request.format) {
    case ExportFormat::Csv: export_csv(request.file_path, std::nullopt, empty, table, {}, never); return;
    case ExportFormat::Json: export_json(request.file_path, empty, table, {}, never); return;
    case ExportFormat::Sql: write_sql(request.file_path, table, style, std::nullopt, empty, {}, never); return;
    case ExportFormat::Excel: ExportWriter::open(stream.spec, {})->finish(); return;
  }
}

void ExportService::export_table_inner(const TableExportRequest& request, const ExportProgressSink& progress) {
  support::log::Span span("export_table_inner", "quorvelin::export",
                          {{"format", std::string(file_extension(request.format))}});
  const auto style = style_of(request.connection_id);
  std::optional<std::string> ddl;
  if (request.include_schema && request.format == ExportFormat::Sql) {
    try {
      ddl = database::structure_ops::get_table_ddl(*database_, request.connection_id, request.database_name,
                                                   request.table);
    } catch (const std::exception&) {
    }
  }
  std::uint64_t estimate = 0;
  try {
    auto count = database::schema_ops::estimated_count(*database_, request.connection_id, request.table,
                                                       request.database_name.empty()
                                                           ? std::nullopt
                                                           : std::optional<std::string>(request.database_name));
    if (count && *count >= 0) estimate = static_cast<std::uint64_t>(*count);
  } catch (const std::exception&) {
  }
  prepare_output_path(request.file_path);
  if (progress) progress({0, estimate, request.table});
  const auto statement = database_->table_export_query(request.connection_id, request.database_name, request.table,
                                                       request.filters, request.selected_columns);

  Stream stream;
  stream.spec = WriterSpec{request.format, request.file_path, request.csv_options, request.table, style, ddl};
  if (request.format == ExportFormat::Sql) {
    auto positions = sequence_positions(request.connection_id, request.database_name,
                                        sql_table_reference(style, std::nullopt, request.table), style);
    if (!positions.empty()) stream.spec.epilogue = std::move(positions);
  }
  if (progress) {
    stream.on_chunk = [&](std::uint64_t rows) { progress({rows, estimate != 0 ? estimate : rows, request.table}); };
  }
  stream_into(stream, request.connection_id, request.database_name, statement);

  if (stream.writer) {
    stream.writer->finish();
    return;
  }
  const QueryResult empty;
  const std::atomic<bool> never{false};
  switch (request.format) {
    case ExportFormat::Csv:
      export_csv(request.file_path, request.csv_options, empty, request.table, progress, never);
      return;
    case ExportFormat::Json: export_json(request.file_path, empty, request.table, progress, never); return;
    case ExportFormat::Sql:
      if (progress) progress({0, 0, request.table});
      ExportWriter::open(stream.spec, {})->finish();
      return;
    case ExportFormat::Excel: ExportWriter::open(stream.spec, {})->finish(); return;
  }
}

void ExportService::export_tables(const std::vector<TableExportRequest>& requests, const ExportProgressSink& progress) {
  for (const auto& request : requests) {
    if (cancel_requested_.load()) throw cancelled();
    export_table_inner(request, progress);
  }
}

void ExportService::export_database(const DatabaseExportRequest& request) {
  support::log::Span span("export_database", "quorvelin::export", {});
  const auto style = style_of(request.connection_id);
  auto entries = database::schema_ops::list_tables(*database_, request.connection_id, request.database_name, false);
  struct Table {
    std::string name;
    std::optional<std::string> schema;
  };
  std::vector<Table> tables;
  for (const auto& entry : entries) {
    if (entry.kind != "TABLE" && entry.kind != "VIEW") continue;
    const auto& name = entry.name;
    auto listed = [&](const std::vector<std::string>& list) {
      return std::find(list.begin(), list.end(), name) != list.end();
    };
    if (request.include_tables ? !listed(*request.include_tables) : listed(request.exclude_tables)) continue;
    tables.push_back({name, entry.schema});
  }

  std::optional<OutputFile> file;
  try {
    file.emplace(request.file_path, lib::ErrorCode::EXPORT_001);
  } catch (const AppError& e) {
    throw AppError(ErrorCode::EXPORT_001, fmt::format("Failed to create file: {}", e.message()));
  }
  auto write = [&](std::string_view text) {
    try {
      file->write(text);
    } catch (const AppError& e) {
      throw AppError(ErrorCode::EXPORT_001, fmt::format("Write error: {}", e.message()));
    }
  };

  try {
    write(fmt::format("-- Database dump for: {}\n-- Generated at: {}\n\n", comment_safe(request.database_name),
                      generated_at()));
    for (const auto& [table, schema] : tables) {
      write(fmt::format("-- Table: {}\n", comment_safe(table)));
      if (request.include_schema) write(fmt::format("-- Schema for table: {}\n", comment_safe(table)));
      if (request.include_data) {
        // PostgreSQL lists tables of every schema: the name alone would be read
        // in "public" (and a dotted name split at its dot).
        const auto qualified =
            style.flavor() == providers::SqlFlavor::Postgresql && schema
                ? providers::auto_limit_wrap::quote_identifier(style.flavor(), *schema) + "." +
                      providers::auto_limit_wrap::quote_identifier(style.flavor(), table)
                : providers::sql_helpers::qualified_table_name(
                      style.flavor(),
                      request.database_name.empty() ? std::nullopt : std::optional(request.database_name), table);
        const auto statement = "SELECT * FROM " + qualified;
        InsertGroupWriter groups(qualified, style);
        bool described = false;
        std::string text;
        std::optional<AppError> failure;
        {
          Registration registration(*tracker_, current_export_, request.connection_id, statement);
          domain::StreamSink sink = [&](const QueryResult& chunk) {
            if (cancel_requested_.load() || registration.cancelled()) throw cancelled();
            if (!described) {
              groups.set_columns(column_names(chunk.columns));
              groups.set_documents(document_columns(chunk.columns));
              groups.set_byte_columns(byte_columns(chunk.columns));
              described = true;
            }
            for (const auto row : chunk.rows) {
              text.clear();
              groups.row(text, row);
              write(text);
            }
          };
          try {
            if (cancel_requested_.load()) throw cancelled();
            database_->export_query_rows(request.connection_id, statement, sink, registration.id(),
                                         in_database(request.database_name));
            if (cancel_requested_.load() || registration.cancelled()) throw cancelled();
          } catch (const AppError& e) {
            failure = e;
          } catch (const std::exception& e) {
            failure = as_app_error(e);
          }
          if (failure && (cancel_requested_.load() || registration.cancelled())) failure = cancelled();
        }
        if (failure) throw *failure;
        text.clear();
        groups.close(text);
        text += sequence_positions(request.connection_id, request.database_name, qualified, style);
        write(text);
      }
      write("\n");
    }
    try {
      file->commit();
    } catch (const AppError& e) {
      throw AppError(ErrorCode::EXPORT_001, fmt::format("Write error: {}", e.message()));
    }
  } catch (...) {
    file->abandon_in_place();
    throw;
  }
}

}  // namespace quorvelin::services::exports
