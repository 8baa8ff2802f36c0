// The imports_ commands: CSV and JSON files into a table, SQL scripts into a
// database, the previews of the import dialog, and cancel.
#include <memory>

#include "base/dispatcher/command_table.h"
#include "base/dispatcher/invocation.h"
#include "base/error/app_error.h"
#include "services/import/import_service.h"
#include "support/file_path.h"
#include "state/services.h"

namespace quorvelin::support::json {

using services::imports::ImportConfig;
using services::imports::ImportConflictMode;
using services::imports::ImportFormat;
using services::imports::ImportOptions;

// Turns the front end's import calls into calls on ImportService. The specialisations here tell
// the JSON layer how to spell the import enums and how to fill ImportOptions and ImportConfig.
// register_imports_commands() then adds handlers that decode their arguments, call the service and
// hand back its result as JSON. Most imports take one whole config object, while the SQL import
// assembles its config from separate arguments. Progress leaves by another path, as events sent
// through a sink while the import runs.
template <>
struct EnumWireNames<ImportFormat> {
  static constexpr std::array<std::string_view, 4> kNames{"csv", "json", "sql", "excel"};
};
template <>
struct EnumWireNames<ImportConflictMode> {
  // The 4 is part of the type. A fifth name does not compile until it is raised, and raising it
  // without adding a name leaves an empty entry at the end.
  static constexpr std::array<std::string_view, 4> kNames{"ignore", "replace", "update", "error"};
};
template <>
struct Decode<ImportOptions> {
  static ImportOptions decode(const Node& node) {
    ImportOptions o;
    Record("ImportOptions")
        .defaulted("hasHeader", o.has_header)
        .optional("delimiter", o.delimiter)
        .optional("quoteChar", o.quote_char)
        .optional("escapeChar", o.escape_char)
        .optional("nullString", o.null_string)
        .optional("encoding", o.encoding)
        .optional("batchSize", o.batch_size)
        .optional("onConflict", o.on_conflict)
        .defaulted("skipErrors", o.skip_errors)
        .decode(node);
    return o;
  }
};
template <>
struct Decode<ImportConfig> {
  static ImportConfig decode(const Node& node) {
    ImportConfig c;
    // The record reads the path as a FilePath, but ImportConfig keeps only the value inside it, so
    // a local holds it meanwhile. It is moved over after decode(node) has run, since before that
    // it is still empty.
    support::FilePath path;
    Record("ImportConfig")
        .required("connectionId", c.connection_id)
        .required("tableName", c.table_name)
        .required("filePath", path)
        .required("format", c.format)
        .required("options", c.options)
        .optional("database", c.database)
        .optional("columnMapping", c.column_mapping)
        .decode(node);
    c.file_path = std::move(path.value);
    return c;
  }
};

}  // namespace quorvelin::support::json

namespace quorvelin::api {
namespace {

using lib::Invocation;
using lib::Json;
using services::imports::ImportConfig;
using services::imports::ImportFormat;
using services::imports::ImportProgress;
using services::imports::ImportProgressSink;
using services::imports::ImportService;

ImportService& service_of(Invocation& call) { return *call.services().imports; }

// The sink captures its own handle on the events and no reference to the call, so it does not
// depend on the Invocation staying alive.
ImportProgressSink progress_sink(Invocation& call) {
  auto events = call.events_shared();
  return [events](const ImportProgress& p) { events->emit(services::imports::kProgressEvent, p.to_json()); };
}

}  // namespace

void register_imports_commands(lib::CommandTable& table) {
  table.add("imports_from_csv", [](Invocation& call) {
    auto config = call.required<ImportConfig>("config");
    return service_of(call).import_csv(config, progress_sink(call)).to_json();
  });
  table.add("imports_from_json", [](Invocation& call) {
    auto config = call.required<ImportConfig>("config");
    return service_of(call).import_json(config, progress_sink(call)).to_json();
  });
  // Goes through the general import() and passes {} where the CSV and JSON commands pass a sink,
  // so this handler supplies nothing that emits progress events.
  table.add("imports_from_excel", [](Invocation& call) {
    auto config = call.required<ImportConfig>("config");
    return service_of(call).import(config, {}).to_json();
  });
  // No table name is read here, and the options that are not the caller's to choose get fixed
  // values.
  table.add("imports_from_sql", [](Invocation& call) {
    ImportConfig config;
    config.connection_id = call.required<std::string>("connectionId");
    config.file_path = call.required<support::FilePath>("filePath").value;
    config.database = call.optional<std::string>("database");
    auto options = call.optional<Json>("options");
    config.format = ImportFormat::Sql;
    config.options.delimiter = ",";
    config.options.quote_char = "\"";
    config.options.encoding = "utf-8";
    config.options.batch_size = 1000;
    config.options.on_conflict = services::imports::ImportConflictMode::Error;
    // Only a real boolean is taken: {"skipErrors": true} sets the flag, while {"skipErrors":
    // "yes"}, a missing key or options that are no object leave the default. Without the
    // is_boolean() test, get<bool>() would throw on the string.
    if (options && options->is_object()) {
      auto it = options->find("skipErrors");
      if (it != options->end() && it->is_boolean()) config.options.skip_errors = it->get<bool>();
    }
    return service_of(call).import_sql(config, progress_sink(call)).to_json();
  });
  // Takes no import id. When the service returns no outcome, the answer is JSON null and not an
  // error.
  table.add("imports_cancel", [](Invocation& call) {
    auto outcome = service_of(call).cancel();
    return outcome ? outcome->to_json() : Json(nullptr);
  });
  table.add("imports_preview", [](Invocation& call) {
    auto path = call.required<support::FilePath>("filePath").value;
    auto format = call.required<ImportFormat>("format");
    auto limit = call.required<std::uint64_t>("limit");
    services::imports::CsvPreviewOptions options;
    options.delimiter = call.optional<std::string>("delimiter");
    options.quote_char = call.optional<std::string>("quoteChar");
    options.encoding = call.optional<std::string>("encoding");
    return service_of(call).preview(path, format, options, limit);
  });
  // preview_sql() is static, so this command does not touch the service held in services(). A
  // missing maxBytes is passed on as an empty optional, which leaves the bound to the service.
  table.add("imports_preview_sql", [](Invocation& call) {
    auto path = call.required<support::FilePath>("filePath").value;
    auto max_bytes = call.optional<std::uint64_t>("maxBytes");
    return ImportService::preview_sql(path, max_bytes);
  });
}

}  // namespace quorvelin::api
