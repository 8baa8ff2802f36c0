/*
 * Turns JSON options into export requests and writes tables, query results or a whole database to
 * files. Tables and queries pass through stream_into, where each chunk the engine delivers goes
 * straight to an ExportWriter; export_database composes one SQL script itself, statement by
 * statement, in an OutputFile. Every long read registers in current_export_, so cancel() can
 * interrupt it, and cancel_requested_ covers the moments between reads. Catalogue lookups that
 * enrich a SQL file mostly swallow their errors, so a missing detail does not cost the export.
 */
#include "services/export/export_service.h"

#include <algorithm>
#include <filesystem>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "base/error/app_error.h"
#include "domain/connections/uuid.h"
#include "domain/events/timestamp.h"
#include "providers/database/utils/sql/sql_quoting.h"
#include "providers/database/utils/sql/table_names.h"
#include "services/database/database_service.h"
#include "services/database/row_statements.h"
#include "services/database/schema_ops.h"
#include "services/database/structure_ops.h"
#include "support/output_file.h"
#include "services/export/schema_script.h"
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
  // A member of the wrong type reads as absent, not as an error, so the caller's default applies.
  // The same holds for bool_member.
  if (!options || !options->is_object()) return std::nullopt;
  auto it = options->find(key);
  if (it == options->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<std::string> path_member(const std::optional<JsonValue>& options) {
  auto path = string_member(options, "filePath");
  // Just the path a caller supplied is checked here; the default names the builders make up do not
  // pass through this function.
  if (path) support::checked_path(*path, "filePath");
  return path;
}

std::optional<bool> bool_member(const std::optional<JsonValue>& options, const char* key) {
  if (!options || !options->is_object()) return std::nullopt;
  auto it = options->find(key);
  if (it == options->end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

// The pointer leads into options and is valid only as long as they are. A member that is JSON null
// gives a pointer to that null, not nullptr, which is why filter_list tests for both.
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
    // The key is left out when the filter has no value, so an operator without an operand stays
    // distinct from a comparison with null.
    if (f.value) item["value"] = std::move(*f.value);
    out.push_back(std::move(item));
  }
  return out;
}

// skip_others decides what a foreign element does: ["a", 1] becomes ["a"] when it is true, and no
// list at all when it is false.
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
    // The query is registered before its id goes into the slot, so whoever reads the id there
    // finds a query that the tracker knows.
    token_ = tracker_.register_query(id_, connection_id, std::nullopt, statement);
    tracker_.set_current_operation(slot_, id_);
  }
  ~Registration() { tracker_.clear_current_operation(slot_, id_); }
  // A copy would clear the slot a second time, possibly while the original's read is still
  // running.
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
  // Writes the offset out in digits: a text ending in "10:00:00Z" ends in "10:00:00+00:00"
  // afterwards.
  if (!text.empty() && text.back() == 'Z') text.replace(text.size() - 1, 1, "+00:00");
  return text;
}

/// The database a read runs in; none for the connection's own.
std::optional<std::string> in_database(const std::string& name) {
  return name.empty() ? std::nullopt : std::optional<std::string>(name);
}

}  // namespace

// The name goes into a "--" comment, which ends at the line break. A table called "a", line break,
// "DROP TABLE b" would otherwise put its second line into the script as a statement; here it stays
// one line with a visible \n.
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
  // Without a path, the file takes the table's name and the format's extension.
  r.file_path = path_member(options).value_or(table + "." + std::string(file_extension(r.format)));
  r.filters = filter_list(member(options, "filters"));
  r.include_schema = bool_member(options, "includeSchema").value_or(false);
  // An empty list leaves selected_columns unset, which means every column. A list with a
  // non-string element is dropped whole, as exporting a part of the chosen columns would go
  // unnoticed.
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
  // Absent and empty differ here: no list exports all tables that are not excluded, while an empty
  // list matches no table. In both lists, elements that are not strings are skipped.
  r.include_tables = string_list(member(options, "includeTables"), true);
  r.exclude_tables = string_list(member(options, "excludeTables"), true).value_or(std::vector<std::string>{});
  // Data and schema are on unless switched off, whereas a single table's schema has to be asked
  // for.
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
  // A bare file name has no parent part, so there is no directory to make.
  if (parent.empty()) return;
  std::error_code ec;
  // symlink_status does not follow links, so a parent that is itself a link counts as existing
  // even if its target is gone, and no directory is created in its place.
  if (std::filesystem::symlink_status(parent, ec).type() != std::filesystem::file_type::not_found) return;
  std::filesystem::create_directories(parent, ec);
  if (ec) {
    throw AppError(ErrorCode::EXPORT_001,
                   fmt::format("Cannot create output directory {}: {}", parent.string(), ec.message()));
  }
}

// Has the server compose the setval statements, one line per sequence. A sequence last at 41 gives
// 41 with true, so with a step of one the next value is 42. One not yet used gives its start value
// with false, so the replayed sequence hands out that start value first. Engines outside the
// PostgreSQL style get an empty text.
std::string ExportService::sequence_positions(const std::string& connection_id, const std::string& database,
                                              const std::string& qualified_table, const SqlStyle& style) {
  if (style.quote != QuoteStyle::Postgres) return {};
  std::string name;
  // The table reference is needed as a string literal, since the statement casts it to regclass
  // and also passes it to pg_get_serial_sequence.
  append_sql_string(name, qualified_table, style);
  // The sequences the export creates: those its column defaults call (a
  // sequence of its own or one it shares) and its identities'.
  const auto statement = fmt::format(
      "SELECT format('SELECT pg_catalog.setval(%L, %s, %s);', format('%I.%I', p.schemaname, p.sequencename), "
      "coalesce(p.last_value, p.start_value), CASE WHEN p.last_value IS NULL THEN 'false' ELSE 'true' END) "
      "FROM pg_catalog.pg_sequences p JOIN pg_catalog.pg_namespace n ON n.nspname = p.schemaname "
      "JOIN pg_catalog.pg_class c ON c.relnamespace = n.oid AND c.relname = p.sequencename "
      "WHERE c.oid IN (SELECT d.refobjid FROM pg_catalog.pg_attrdef ad JOIN pg_catalog.pg_depend d "
      "ON d.classid = 'pg_catalog.pg_attrdef'::regclass AND d.objid = ad.oid "
      "AND d.refclassid = 'pg_catalog.pg_class'::regclass WHERE ad.adrelid = {0}::regclass "
      "UNION SELECT pg_get_serial_sequence({0}, a.attname)::regclass FROM pg_catalog.pg_attribute a "
      "WHERE a.attrelid = {0}::regclass AND a.attnum > 0 AND NOT a.attisdropped) ORDER BY 1",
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
    // An engine name that cannot be read falls back to the style for an unknown engine, so asking
    // for the style does not fail an export.
    return sql_style_of_engine_name(std::nullopt);
  }
}

std::optional<domain::CancelOutcome> ExportService::cancel() {
  // The flag is raised before the tracker is asked. Between two reads the slot is empty and the
  // tracker has nothing to interrupt; the flag then stops the export at its next test.
  cancel_requested_.store(true);
  return tracker_->cancel_current(current_export_);
}

/// One streamed read into one writer.
struct ExportService::Stream {
  WriterSpec spec;
  // Stays null until a chunk brings columns or rows. After the read, a null writer tells the
  // caller that it must produce the empty file itself.
  std::unique_ptr<ExportWriter> writer;
  std::uint64_t rows = 0;
  // Receives the running total of rows, not the size of the chunk.
  std::function<void(std::uint64_t)> on_chunk;
  /// Numbers and documents of a document store written where the format names
  /// no type (CSV, Excel).
  std::uint64_t untyped = 0;
  /// The writer's notes and what the format could not say of the values.
  std::vector<std::string> notes() const {
    auto out = writer ? writer->notes() : std::vector<std::string>();
    // A count of 3 gives "3 numbers and documents", a count of 1 the singular; at zero there is
    // nothing to say.
    if (untyped > 0) {
      out.push_back(fmt::format("{} names no BSON type: {} number{} and document{} written as the grid shows them "
                                "will import back as the types their texts read as (an Int64 or a whole Double as "
                                "an Int32); a JSON export keeps every type",
                                spec.format == ExportFormat::Csv ? "CSV" : "A spreadsheet", untyped,
                                untyped == 1 ? "" : "s", untyped == 1 ? "" : "s"));
    }
    return out;
  }
};

// Runs one statement and feeds its chunks to the stream's writer. It does not finish the file: on
// success the caller does that, and on failure the writer is dropped and the error thrown.
void ExportService::stream_into(Stream& stream, const std::string& connection_id, const std::string& database,
                                const std::string& statement) {
  std::optional<AppError> failure;
  bool documents = false;
  // The engine is asked just for the two formats that lose types. If it cannot be named, the count
  // stays at zero and the note is left out.
  if (stream.spec.format == ExportFormat::Csv || stream.spec.format == ExportFormat::Excel) {
    try {
      documents = database_->engine_name(connection_id) == "MongoDB";
    } catch (const std::exception&) {
    }
  }
  {
    // The inner block ends the registration before the failure is thrown, so the slot is free
    // again by the time the caller handles it.
    Registration registration(*tracker_, current_export_, connection_id, statement);
    domain::StreamSink sink = [&](const QueryResult& chunk) {
      // Throwing out of the sink is what ends a running read; the error is caught below and
      // reported as a cancel.
      if (cancel_requested_.load()) throw cancelled();
      // An engine's closing chunk of an empty result may name no columns: the
      // table's own columns then make the header.
      if (!stream.writer && chunk.columns.empty() && chunk.rows.empty()) return;
      if (documents) {
        for (const auto row : chunk.rows) {
          for (std::size_t i = 0; i < row.size(); ++i) {
            const auto type = row[i].type();
            if (type == domain::CellType::Int64 || type == domain::CellType::UInt64 ||
                type == domain::CellType::Double || type == domain::CellType::RawJson) {
              ++stream.untyped;
            }
          }
        }
      }
      // Opening waits for the first useful chunk because the header needs the column names, and
      // these come with the data.
      if (!stream.writer) stream.writer = ExportWriter::open(stream.spec, column_names(chunk.columns));
      // The writer borrows the chunk's field list for one append. It is taken back right after,
      // since the chunk does not outlive this call.
      stream.writer->set_row_fields(&chunk.row_fields);
      stream.writer->append(chunk.columns, chunk.rows, cancel_requested_);
      stream.writer->set_row_fields(nullptr);
      stream.rows += chunk.rows.size();
      if (stream.on_chunk) stream.on_chunk(stream.rows);
    };
    try {
      // The last argument is true for JSON alone.
      database_->export_query_rows(connection_id, statement, sink, registration.id(), in_database(database),
                                   stream.spec.format == ExportFormat::Json);
      // A cancel that landed in the last chunk cut it short: the file is not whole.
      if (cancel_requested_.load() || registration.cancelled()) failure = cancelled();
    } catch (const AppError& e) {
      // The error is kept rather than thrown, so that the cancel test below can still replace it.
      failure = e;
    } catch (const std::exception& e) {
      failure = as_app_error(e);
    }
    // However the engine words an interrupted read, a cancelled export says so.
    if (failure && (cancel_requested_.load() || registration.cancelled())) failure = cancelled();
  }
  if (failure) {
    // The writer is destroyed without finish(), so an interrupted read does not go through the
    // step that completes a file.
    stream.writer.reset();
    throw *failure;
  }
}

// Read-only checks come first, then the output directory, then the read. A refused statement
// therefore neither reaches the engine nor leaves directories behind.
std::vector<std::string> ExportService::export_query(const QueryExportRequest& request,
                                                    const ExportProgressSink& progress) {
  support::log::Span span("export_query", "quorvelin::export", {{"format", std::string(file_extension(request.format))}});
  // Cleared at the start, or a cancel meant for an earlier export would stop this one on its first
  // chunk.
  cancel_requested_.store(false);
  const auto style = style_of(request.connection_id);
  // A write statement streamed into a file still runs: the read-only mode of
  // the connection holds here too.
  std::optional<domain::ReadOnlyVerdict> verdict;
  // A statement that cannot be classified has no verdict to check, but the check on its text below
  // runs in either case.
  try {
    verdict = database_->classify(request.connection_id, request.query);
  } catch (const std::exception&) {
  }
  if (verdict) database_->check_read_only_mode(request.connection_id, *verdict);
  database_->check_read_only_text(request.connection_id, request.query);
  prepare_output_path(request.file_path);
  const std::string table = "query_result";
  // A query's rows are known only once its read ends: until then the count
  // written so far, with no total.
  if (progress) progress({0, std::nullopt, table});

  // INSERT statements name the table the caller chose, or "query_result" when none was given.
  Stream stream;
  stream.spec = WriterSpec{request.format, request.file_path, request.csv_options,
                           request.sql_table_name.value_or(table), style, std::nullopt};
  if (progress) stream.on_chunk = [&](std::uint64_t rows) { progress({rows, std::nullopt, table}); };
  stream_into(stream, request.connection_id, request.database_name, request.query);

  // finish() comes before the last event, so a complete total is not announced for a file that
  // failed to close. From here the total is known and equals the rows written.
  if (stream.writer) {
    stream.writer->finish();
    if (progress) progress({stream.rows, stream.rows, table});
    return stream.notes();
  }
  // No chunk brought a column or a row, so each format gets its own form of an empty file. The
  // cancel flag passed along is a constant false, as nothing is left to interrupt.
  if (progress) progress({0, 0, table});
  const QueryResult empty;
  const std::atomic<bool> never{false};
  switch (request.format) {
    case ExportFormat::Csv: export_csv(request.file_path, std::nullopt, empty, table, {}, never); break;
    case ExportFormat::Json: export_json(request.file_path, empty, table, {}, never); break;
    case ExportFormat::Sql: write_sql(request.file_path, table, style, std::nullopt, empty, {}, never); break;
    case ExportFormat::Excel: ExportWriter::open(stream.spec, {})->finish(); break;
  }
  return {};
}

// Collects what surrounds the rows first (CREATE statement, expected total, session zone, sequence
// positions), then streams the rows through one writer. For a table without rows it writes the
// header or the schema alone.
std::vector<std::string> ExportService::export_table_inner(const TableExportRequest& request,
                                                          const ExportProgressSink& progress) {
  support::log::Span span("export_table_inner", "quorvelin::export",
                          {{"format", std::string(file_extension(request.format))}});
  const auto style = style_of(request.connection_id);
  std::optional<std::string> ddl;
  // SQL is the one format with room for a CREATE statement. If it cannot be read, the export goes
  // on without it and the prologue says that the table must already exist.
  if (request.include_schema && request.format == ExportFormat::Sql) {
    try {
      ddl = database::structure_ops::get_table_ddl(*database_, request.connection_id, request.database_name,
                                                   request.table);
    } catch (const std::exception&) {
    }
    if (ddl && style.quote == QuoteStyle::Other) ddl = schema_script::without_database(*ddl, request.database_name);
    if (ddl) {
      // The objects the CREATE statement needs in an empty database come first.
      const auto target = sql_table_reference(style, std::nullopt, request.table);
      std::optional<std::string> schema;
      if (style.quote == QuoteStyle::Postgres) schema = providers::sql_helpers::split_schema_table(request.table).first;
      auto script = table_script(request.connection_id, request.database_name, target, schema, style);
      // The order matters on replay: what the table depends on, then the table, then the
      // statements that refer to it.
      std::string text;
      for (const auto& line : script.before) text += line + "\n";
      text += schema_script::closed_statement(*ddl);
      for (const auto& line : script.after) text += "\n" + line;
      ddl = std::move(text);
    }
  }
  // The total shown while the rows are read: SQLite counts them; the servers
  // answer their estimate, said as such; a filtered table's rows are unknown.
  std::optional<std::uint64_t> total;
  const bool estimated = style.quote != QuoteStyle::Sqlite;
  // An empty filter array restricts nothing, so the table's count still applies.
  const bool filtered = request.filters && request.filters->is_array() && !request.filters->empty();
  if (!filtered) {
    try {
      const auto database = request.database_name.empty() ? std::nullopt
                                                           : std::optional<std::string>(request.database_name);
      // PostgreSQL reads the estimate in the table's schema; the others in its database.
      std::string table = request.table;
      std::optional<std::string> container = database;
      // A dotted PostgreSQL name is split, since the count takes the schema and the bare name as
      // separate arguments.
      if (style.quote == QuoteStyle::Postgres) {
        auto [schema, name] = providers::sql_helpers::split_schema_table(request.table);
        container = schema;
        table = name;
      }
      auto count = database::schema_ops::estimated_count(*database_, request.connection_id, table, container, database);
      // A zero estimate is not shown as a total, because the table may still hold rows; SQLite's
      // zero is a real count and is. A failed count leaves the total unknown.
      if (count && *count > 0) total = static_cast<std::uint64_t>(*count);
      if (count && *count == 0 && !estimated) total = 0;
    } catch (const std::exception&) {
    }
  }
  prepare_output_path(request.file_path);
  // Captures total by reference and marks it as estimated only when there is one to mark.
  auto event = [&](std::uint64_t rows) {
    return ExportProgress{rows, total, request.table, total.has_value() && estimated};
  };
  if (progress) progress(event(0));
  std::vector<std::string> bits;
  auto statement = database_->table_export_query(request.connection_id, request.database_name, request.table,
                                                 request.filters, request.selected_columns);
  // BIT columns read as numbers only for the SQL file, whose INSERTs need them.
  if (request.format == ExportFormat::Sql || style.quote == QuoteStyle::Postgres) {
    // Wraps the statement where columns need a cast and fills bits with the MySQL columns it cast.
    // For a PostgreSQL table this applies to every format, for the others to SQL alone.
    statement = stored_reads(request.connection_id, request.database_name, request.table, request.selected_columns,
                             style, statement, bits);
  }

  Stream stream;
  stream.spec = WriterSpec{request.format, request.file_path, request.csv_options, request.table, style, ddl};
  stream.spec.bit_names = bits;
  if (request.format == ExportFormat::Sql) {
    // The zone line goes ahead of the rows, since it governs how the TIMESTAMP texts in them are
    // read on replay.
    std::string prologue = session_zone(request.connection_id, request.database_name, style);
    if (!ddl) prologue += "-- Data only: the table must exist before this file is replayed.\n\n";
    if (!prologue.empty()) stream.spec.prologue = std::move(prologue);
  }
  if (request.format == ExportFormat::Sql) {
    // Positions go into the epilogue, behind the rows, so that the sequences are set once the data
    // is in place.
    auto positions = sequence_positions(request.connection_id, request.database_name,
                                        sql_table_reference(style, std::nullopt, request.table), style);
    if (!positions.empty()) stream.spec.epilogue = std::move(positions);
  }
  if (progress) stream.on_chunk = [&](std::uint64_t rows) { progress(event(rows)); };
  stream_into(stream, request.connection_id, request.database_name, statement);

  if (stream.writer) {
    stream.writer->finish();
    // The last event replaces the estimate by the number of rows actually written.
    if (progress) progress({stream.rows, stream.rows, request.table});
    return stream.notes();
  }
  // A table without rows still has its columns: the header names them.
  QueryResult empty;
  // A selection is used as given; otherwise the catalogue is asked for the names. If that fails
  // the list is empty, and so is the header.
  const auto names = request.selected_columns
                         ? *request.selected_columns
                         : table_column_names(request.connection_id, request.database_name, request.table);
  for (const auto& name : names) empty.columns.push_back(domain::ResultColumn{.name = name});
  const std::atomic<bool> never{false};
  switch (request.format) {
    case ExportFormat::Csv:
      export_csv(request.file_path, request.csv_options, empty, request.table, progress, never);
      break;
    case ExportFormat::Json: export_json(request.file_path, empty, request.table, progress, never); break;
    case ExportFormat::Sql:
      if (progress) progress({0, 0, request.table});
      // Opened with the same spec as a filled table, so the schema, prologue and epilogue are not
      // lost when there are no rows.
      ExportWriter::open(stream.spec, {})->finish();
      break;
    case ExportFormat::Excel: ExportWriter::open(stream.spec, names)->finish(); break;
  }
  return {};
}

std::vector<std::string> ExportService::export_tables(const std::vector<TableExportRequest>& requests,
                                                      const ExportProgressSink& progress) {
  std::vector<std::string> notes;
  for (const auto& request : requests) {
    // Catches a cancel that fell between two tables. Files finished before it stay, and the first
    // table that fails ends the list.
    if (cancel_requested_.load()) throw cancelled();
    // Notes are prefixed with their table, as in "orders: ...", because one list serves the whole
    // run.
    for (auto& note : export_table_inner(request, progress)) notes.push_back(request.table + ": " + note);
  }
  return notes;
}

std::vector<std::string> ExportService::table_column_names(const std::string& connection_id,
                                                          const std::string& database, const std::string& table) {
  std::vector<std::string> names;
  try {
    auto handle = database_->pool()->get(connection_id, in_database(database));
    auto guard = handle.lock();
    for (auto& column : guard->get_columns(database, table)) names.push_back(std::move(column.name));
  } catch (const std::exception&) {
    // A failure halfway drops the names already collected: a partial header would be worse than
    // none.
    names.clear();
  }
  return names;
}

// Wraps the read so that columns which would lose content are cast. For MySQL columns id and
// flags, the latter bit(8), the outer list is `id`, CAST(`flags` AS UNSIGNED) AS `flags`;
// PostgreSQL xml columns become ::text instead. The original statement comes back unchanged when
// nothing needs a cast or the columns cannot be read.
std::string ExportService::stored_reads(const std::string& connection_id, const std::string& database,
                                        const std::string& table, const std::optional<std::vector<std::string>>& selected,
                                        const SqlStyle& style, const std::string& statement,
                                        std::vector<std::string>& bits) {
  // The MySQL family's BIT cells are read as booleans: the export reads them
  // as their numbers instead, so every bit reaches the file.
  const bool mysql = style.quote == QuoteStyle::Mysql;
  if (!mysql && style.quote != QuoteStyle::Postgres) return statement;
  std::vector<std::pair<std::string, bool>> columns;
  try {
    auto handle = database_->pool()->get(connection_id, in_database(database));
    auto guard = handle.lock();
    for (auto& column : guard->get_columns(database, table)) {
      auto type = column.data_type;
      // The cast through unsigned char is required: tolower is undefined for negative char values.
      for (char& ch : type) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      // Accepts "bit" alone or with a width, such as "bit(8)", without catching other types whose
      // names merely begin with those letters.
      columns.emplace_back(std::move(column.name),
                           mysql ? type == "bit" || type.starts_with("bit(") : type == "xml");
    }
  } catch (const std::exception&) {
    return statement;
  }
  // Rebuilds the list in the caller's order. A name the catalogue does not know is kept without a
  // cast, so it is not silently lost from the selection.
  if (selected) {
    std::vector<std::pair<std::string, bool>> chosen;
    for (const auto& name : *selected) {
      auto it = std::find_if(columns.begin(), columns.end(), [&](const auto& c) { return c.first == name; });
      chosen.emplace_back(name, it != columns.end() && it->second);
    }
    columns = std::move(chosen);
  }
  if (std::none_of(columns.begin(), columns.end(), [](const auto& c) { return c.second; })) return statement;
  std::string list;
  for (const auto& [name, cast] : columns) {
    // Recorded so that the SQL writer knows which of the numbers it receives stand for BIT values.
    if (cast && mysql) bits.push_back(name);
    if (!list.empty()) list += ", ";
    // The alias repeats the column's own name, or the cast expression would turn up in the header
    // and the INSERT list.
    const auto quoted = providers::sql_quoting::quote_identifier(style.flavor(), name);
    if (!cast) list += quoted;
    else list += mysql ? "CAST(" + quoted + " AS UNSIGNED) AS " + quoted : quoted + "::text AS " + quoted;
  }
  // The given statement becomes a derived table, which keeps its filters as they are. MySQL
  // insists on an alias for one.
  return "SELECT " + list + " FROM (" + statement + ") AS qv_rows";
}

std::string ExportService::session_zone(const std::string& connection_id, const std::string& database,
                                        const SqlStyle& style) {
  // The MySQL family writes TIMESTAMP values in the session's zone: the file
  // replays them in the zone they were read in, whatever the replaying client's.
  if (style.quote != QuoteStyle::Mysql) return {};
  try {
    auto zone = catalogue_texts(connection_id, database, "SELECT @@session.time_zone");
    // A zone that comes back empty gives no line at all. A session at "+02:00" gives SET time_zone
    // = '+02:00'; in the file.
    if (zone.empty()) return {};
    std::string line = "SET time_zone = ";
    append_sql_string(line, zone.front(), style);
    return line + ";\n";
  } catch (const std::exception&) {
    return {};
  }
}

// Gathers a small result in memory. The read carries a fresh id and is not put into
// current_export_, so cancel() does not interrupt it through the slot. Errors pass to the caller.
std::vector<std::vector<std::string>> ExportService::catalogue_rows(const std::string& connection_id,
                                                                   const std::string& database,
                                                                   const std::string& statement) {
  std::vector<std::vector<std::string>> out;
  domain::StreamSink sink = [&out](const QueryResult& chunk) {
    for (const auto row : chunk.rows) {
      std::vector<std::string> texts;
      for (std::size_t i = 0; i < row.size(); ++i) {
        // A cell that is not text, NULL included, becomes an empty string instead of being
        // skipped, so the others keep their positions in the row.
        texts.emplace_back(row[i].type() == domain::CellType::Text ? row[i].text() : std::string_view());
      }
      out.push_back(std::move(texts));
    }
  };
  database_->export_query_rows(connection_id, statement, sink, domain::new_uuid_v4(), in_database(database));
  return out;
}

std::vector<std::string> ExportService::catalogue_texts(const std::string& connection_id, const std::string& database,
                                                        const std::string& statement) {
  std::vector<std::string> out;
  for (auto& row : catalogue_rows(connection_id, database, statement)) {
    // Keeps the first column alone and drops empty texts, so callers can append what they get as
    // whole statements.
    if (!row.empty() && !row[0].empty()) out.push_back(std::move(row[0]));
  }
  return out;
}

// Gathers PostgreSQL statements that go before and after a table's CREATE statement; other engines
// get two empty lists.
ExportService::TableScript ExportService::table_script(const std::string& connection_id, const std::string& database,
                                                       const std::string& qualified, const std::optional<std::string>& schema,
                                                       const SqlStyle& style) {
  TableScript script;
  if (style.quote != QuoteStyle::Postgres) return script;
  // A new PostgreSQL database already has "public". Other schemas are created if missing, since
  // several tables may share one.
  if (schema && *schema != "public") {
    script.before.push_back("CREATE SCHEMA IF NOT EXISTS " +
                            providers::sql_quoting::quote_identifier(style.flavor(), *schema) + ";");
  }
  std::string literal;
  append_sql_string(literal, qualified, style);
  // An engine of the family without these catalogues answers the table alone.
  try {
    for (auto& text : catalogue_texts(connection_id, database, schema_script::pg_types_read(literal))) {
      // Texts that begin with "--" are comments and pass as they are; the others are wrapped by
      // pg_once.
      script.before.push_back(text.starts_with("--") ? std::move(text) : schema_script::pg_once(text));
    }
  } catch (const std::exception&) {
  }
  // Has a try of its own, so a failed read of the types does not cost the sequences.
  try {
    for (auto& text : catalogue_texts(connection_id, database, schema_script::pg_sequences_read(literal))) {
      script.before.push_back(std::move(text));
    }
    // Ownership ties a sequence to a column, so these statements can run only after the table
    // exists.
    for (auto& text : catalogue_texts(connection_id, database, schema_script::pg_owned_by_read(literal))) {
      script.after.push_back(std::move(text));
    }
  } catch (const std::exception&) {
  }
  return script;
}

// Writes one script that replays from top to bottom: for each table its schema and then its rows,
// with referenced tables ahead of those that refer to them and views last. Rows are written as
// they arrive; SQLite triggers are held back to the end. A failure or a cancel abandons the file
// and passes on.
void ExportService::export_database(const DatabaseExportRequest& request, const ExportProgressSink& progress) {
  support::log::Span span("export_database", "quorvelin::export", {});
  const auto style = style_of(request.connection_id);
  auto entries = database::schema_ops::list_tables(*database_, request.connection_id, request.database_name, false);
  struct Table {
    std::string name;
    std::optional<std::string> schema;
    bool view = false;
  };
  std::vector<Table> tables;
  for (const auto& entry : entries) {
    if (entry.kind != "TABLE" && entry.kind != "VIEW") continue;
    const auto& name = entry.name;
    auto listed = [&](const std::vector<std::string>& list) {
      return std::find(list.begin(), list.end(), name) != list.end();
    };
    // An include list wins outright: when there is one, the exclude list is not looked at.
    if (request.include_tables ? !listed(*request.include_tables) : listed(request.exclude_tables)) continue;
    tables.push_back({name, entry.schema, entry.kind == "VIEW"});
  }
  // A replay creates and fills a referenced table before the tables that refer
  // to it, and a view after the tables it reads.
  if (style.quote == QuoteStyle::Postgres && tables.size() > 1) {
    // Each pair holds positions in tables: the first refers to the second. If orders is 0 and
    // customers is 1, a key from orders to customers is the pair (0, 1).
    std::vector<std::pair<std::size_t, std::size_t>> edges;
    try {
      auto position = [&](const std::string& schema, const std::string& name) -> std::optional<std::size_t> {
        for (std::size_t i = 0; i < tables.size(); ++i) {
          // A table listed without a schema is matched as one in "public".
          if (tables[i].name == name && tables[i].schema.value_or("public") == schema) return i;
        }
        return std::nullopt;
      };
      for (const auto& row : catalogue_rows(request.connection_id, request.database_name,
                                            schema_script::pg_foreign_keys_read())) {
        if (row.size() < 4) continue;
        auto from = position(row[0], row[1]);
        auto to = position(row[2], row[3]);
        // A key that leads to a table outside the selection gives no edge, as there is nothing in
        // the file to put first.
        if (from && to) edges.emplace_back(*from, *to);
      }
    } catch (const std::exception&) {
    }
    // Also reached when the keys could not be read; the ordering then works with the edges found
    // up to that point.
    std::vector<Table> ordered;
    for (auto i : schema_script::referenced_first(tables.size(), edges)) ordered.push_back(tables[i]);
    tables = std::move(ordered);
  }
  // Stable, so the order by foreign keys just worked out survives among the tables.
  std::stable_partition(tables.begin(), tables.end(), [](const Table& t) { return !t.view; });

  // Optional so that opening can fail under a message of its own while the file stays in scope for
  // the writes and the cleanup.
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

  std::uint64_t total_rows = 0;
  try {
    write(fmt::format("-- Database dump for: {}\n-- Generated at: {}\n\n", comment_safe(request.database_name),
                      generated_at()));
    // The MySQL family checks a foreign key against the tables made so far.
    if (style.quote == QuoteStyle::Mysql && !tables.empty()) {
      write("SET FOREIGN_KEY_CHECKS = 0;\n" + session_zone(request.connection_id, request.database_name, style) + "\n");
    }
    // Lines already in the script, such as a CREATE SCHEMA shared by several tables. insert()
    // reports whether a line is new, so each is written the first time only.
    std::set<std::string> written_before;
    // Filled table by table and written after the last one.
    std::string triggers;
    for (const auto& [table, schema, view] : tables) {
      write(fmt::format("-- Table: {}\n", comment_safe(table)));
      // The file replays into any database: the INSERT statements name the
      // table alone (PostgreSQL: with its schema), never the source database.
      const auto target = style.flavor() == providers::SqlFlavor::Postgresql && schema
                              ? providers::sql_quoting::quote_identifier(style.flavor(), *schema) + "." +
                                    providers::sql_quoting::quote_identifier(style.flavor(), table)
                              : sql_table_reference(style, std::nullopt, table);
      if (request.include_schema) {
        write(fmt::format("-- Schema for table: {}\n", comment_safe(table)));
        std::string ddl;
        // A failed read leaves ddl empty. SQLite then gets a second attempt as a view, and if the
        // text is still empty the script carries a remark in place of the statement.
        try {
          ddl = database::structure_ops::get_table_ddl(
              *database_, request.connection_id, request.database_name,
              style.flavor() == providers::SqlFlavor::Postgresql ? target : table);
        } catch (const std::exception&) {
        }
        if (ddl.empty() && style.quote == QuoteStyle::Sqlite) ddl = sqlite_view_ddl(request, table);
        // ClickHouse names the object's database in its CREATE text.
        if (style.quote == QuoteStyle::Other) ddl = schema_script::without_database(ddl, request.database_name);
        if (ddl.empty()) {
          write(fmt::format("-- The CREATE statement of {} could not be read: create it before replaying this file.\n",
                            comment_safe(table)));
        } else {
          auto script = table_script(request.connection_id, request.database_name, target, schema, style);
          std::string text;
          for (const auto& line : script.before) {
            if (written_before.insert(line).second) text += line + "\n";
          }
          text += schema_script::closed_statement(ddl) + "\n";
          for (const auto& line : script.after) text += line + "\n";
          if (style.quote == QuoteStyle::Sqlite) {
            // Indexes go straight after their table.
            for (auto& [type, line] : sqlite_companions(request, table)) {
              // A trigger would fire on the rows being replayed: it comes last.
              if (type == "trigger") triggers += schema_script::closed_statement(line) + "\n";
              else text += schema_script::closed_statement(line) + "\n";
            }
          }
          write(text);
        }
      }
      // A view's rows are its tables' rows: writing them again would duplicate
      // them (or fail) where the view is recreated.
      if (request.include_data && !view) {
        // PostgreSQL lists tables of every schema: the name alone would be read
        // in "public" (and a dotted name split at its dot).
        const auto qualified =
            style.flavor() == providers::SqlFlavor::Postgresql && schema
                ? target
                : providers::sql_helpers::qualified_table_name(
                      style.flavor(),
                      request.database_name.empty() ? std::nullopt : std::optional(request.database_name), table);
        std::vector<std::string> bits;
        const auto statement = stored_reads(request.connection_id, request.database_name, table, std::nullopt, style,
                                            "SELECT * FROM " + qualified, bits);
        // Writes under the target name, while the read uses the qualified one. The two may differ,
        // since the target leaves out the source database.
        InsertGroupWriter groups(target, style);
        // The columns are described once, from the first chunk, because the INSERT list must be
        // known before the first row.
        bool described = false;
        std::string text;
        std::optional<AppError> failure;
        {
          // Each table's read has its own registration, so a cancel reaches the one now running.
          Registration registration(*tracker_, current_export_, request.connection_id, statement);
          domain::StreamSink sink = [&](const QueryResult& chunk) {
            if (cancel_requested_.load() || registration.cancelled()) throw cancelled();
            if (!described) {
              groups.describe(chunk.columns, bits);
              described = true;
            }
            for (const auto row : chunk.rows) {
              // One buffer is reused and written out row by row, so the script's text does not
              // pile up in memory.
              text.clear();
              groups.row(text, row);
              write(text);
            }
            total_rows += chunk.rows.size();
            // The whole file's rows are known only at its end.
            if (progress) progress({total_rows, std::nullopt, table});
          };
          try {
            // Tested before the read as well, since a table without rows might not call the sink
            // and a pending cancel would otherwise start one more query.
            if (cancel_requested_.load()) throw cancelled();
            database_->export_query_rows(request.connection_id, statement, sink, registration.id(),
                                         in_database(request.database_name));
            if (cancel_requested_.load() || registration.cancelled()) throw cancelled();
          } catch (const AppError& e) {
            failure = e;
          } catch (const std::exception& e) {
            failure = as_app_error(e);
          }
          // An interrupted read may surface as some engine error; it is reported as a cancel, as
          // in stream_into.
          if (failure && (cancel_requested_.load() || registration.cancelled())) failure = cancelled();
        }
        if (failure) throw *failure;
        text.clear();
        // The last group of rows may still be open. It has to be closed before the sequence
        // statements follow, or they would end up inside the INSERT.
        groups.close(text);
        text += sequence_positions(request.connection_id, request.database_name, target, style);
        write(text);
      }
      write("\n");
    }
    if (!triggers.empty()) write("-- Triggers\n" + triggers + "\n");
    // The total equals the rows written by now. With no tables selected, the name in the event is
    // empty.
    if (progress) progress({total_rows, total_rows, tables.empty() ? std::string() : tables.back().name});
    try {
      // The last step inside the outer try, so a failed commit also goes through the cleanup
      // below.
      file->commit();
    } catch (const AppError& e) {
      throw AppError(ErrorCode::EXPORT_001, fmt::format("Write error: {}", e.message()));
    }
  } catch (...) {
    // Catches cancels and unknown exceptions alike, so no way out leaves the file neither
    // committed nor abandoned. The original error is then rethrown unchanged.
    file->abandon_in_place();
    throw;
  }
}

// Looks up a view's CREATE text in sqlite_master for the case where the ordinary read gave none.
// No match and a failed read both answer an empty text, which the caller turns into a remark.
std::string ExportService::sqlite_view_ddl(const DatabaseExportRequest& request, const std::string& name) {
  std::string literal;
  append_sql_string(literal, name, style_of(request.connection_id));
  try {
    auto texts = catalogue_texts(request.connection_id, request.database_name,
                                 "SELECT sql FROM sqlite_master WHERE type = 'view' AND name = " + literal);
    return texts.empty() ? std::string() : texts.front();
  } catch (const std::exception&) {
    return {};
  }
}

std::vector<std::pair<std::string, std::string>> ExportService::sqlite_companions(const DatabaseExportRequest& request,
                                                                                  const std::string& table) {
  // The table's indexes and triggers; an index the engine made for a key has no text.
  std::string literal;
  append_sql_string(literal, table, style_of(request.connection_id));
  std::vector<std::pair<std::string, std::string>> out;
  try {
    // Ordering by type puts indexes ahead of triggers. Each row holds the type and the text, and
    // the caller uses the type to hold triggers back.
    for (auto& row : catalogue_rows(request.connection_id, request.database_name,
                                    "SELECT type, sql FROM sqlite_master WHERE type IN ('index', 'trigger') AND sql IS "
                                    "NOT NULL AND tbl_name = " + literal + " ORDER BY type, rowid")) {
      if (row.size() == 2 && !row[1].empty()) out.emplace_back(std::move(row[0]), std::move(row[1]));
    }
  } catch (const std::exception&) {
    // Rows read before a failure are dropped, so the script gets either the full list or none of
    // it.
    out.clear();
  }
  return out;
}

}  // namespace quorvelin::services::exports
