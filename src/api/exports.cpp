// The exports_ commands: query results, tables and whole databases written to
// CSV, JSON, SQL or Excel files, with "export://progress" events and cancel.
#include <memory>

#include "base/dispatcher/command_table.h"
#include "base/dispatcher/invocation.h"
#include "base/error/app_error.h"
#include "services/export/export_service.h"
#include "support/file_path.h"
#include "state/services.h"

namespace quorvelin::api {
namespace {

// One element of exports_tables' `tables`; other members are ignored.
struct TableExportTarget {
  std::string table;
  // Filled from "filePath" by way of support::FilePath, so the path goes through that type's
  // decoding before it is kept as a plain string.
  std::string file_path;
};

}  // namespace
}  // namespace quorvelin::api

namespace quorvelin::support::json {

// Stands in support::json because a specialisation belongs to the namespace of its template. It
// must also come before exports_tables asks for a vector of these targets, which is why the api
// namespace is closed and opened again around it.
template <>
struct Decode<api::TableExportTarget> {
  static api::TableExportTarget decode(const Node& node) {
    api::TableExportTarget t;
    support::FilePath path;
    Record("TableExportTarget").without_array_form().required("table", t.table).required("filePath", path).decode(node);
    t.file_path = std::move(path.value);
    return t;
  }
};

}  // namespace quorvelin::support::json

namespace quorvelin::api {
namespace {

using lib::Invocation;
using lib::Json;
using services::exports::ExportProgress;
using services::exports::ExportProgressSink;
using services::exports::ExportService;

// Takes the exports pointer as set, so the Services must carry an export service before any of
// these commands runs.
ExportService& service_of(Invocation& call) { return *call.services().exports; }

// Null when the file holds every value; else {"notes": [...]} saying what it could not carry.
Json answer(const std::vector<std::string>& notes) {
  if (notes.empty()) return Json(nullptr);
  return Json{{"notes", notes}};
}

// The sink holds a shared pointer to the emitter instead of the Invocation, so it stays usable
// however long the export service keeps it.
ExportProgressSink progress_sink(Invocation& call) {
  auto events = call.events_shared();
  return [events](const ExportProgress& p) { events->emit(services::exports::kProgressEvent, p.to_json()); };
}

}  // namespace

void register_exports_commands(lib::CommandTable& table) {
  table.add("exports_query", [](Invocation& call) {
    auto connection_id = call.required<std::string>("connectionId");
    auto query = call.required<std::string>("query");
    auto database = call.required<std::string>("databaseName");
    auto format = call.required<std::string>("format");
    auto options = call.optional<Json>("options");
    auto request = services::exports::build_query_export_request(connection_id, query, database, format, options);
    return answer(service_of(call).export_query(request, progress_sink(call)));
  });
  table.add("exports_cancel", [](Invocation& call) {
    auto outcome = service_of(call).cancel();
    // Without an outcome from the service the answer is null, which is not an error.
    return outcome ? outcome->to_json() : Json(nullptr);
  });
  table.add("exports_table", [](Invocation& call) {
    auto connection_id = call.required<std::string>("connectionId");
    auto database = call.required<std::string>("databaseName");
    auto name = call.required<std::string>("table");
    auto format = call.required<std::string>("format");
    auto options = call.optional<Json>("options");
    auto request = services::exports::build_table_export_request(connection_id, database, name, format, options);
    auto& service = service_of(call);
    // Cleared before the export starts, so that an earlier cancel does not carry over into this
    // one. Clearing any later could wipe out a cancel meant for this export.
    service.clear_cancel();
    return answer(service.export_table_inner(request, progress_sink(call)));
  });
  table.add("exports_tables", [](Invocation& call) {
    auto connection_id = call.required<std::string>("connectionId");
    auto database = call.required<std::string>("databaseName");
    auto targets = call.required<std::vector<TableExportTarget>>("tables");
    auto format = call.required<std::string>("format");
    auto options = call.optional<Json>("options");
    // All requests are built before the first table is exported, so a target refused at this stage
    // leaves no files of the targets before it.
    std::vector<services::exports::TableExportRequest> requests;
    for (const auto& target : targets) {
      // Each target works on its own copy of the options, because its path is written into it.
      // Options that are missing or not an object count as {}. A "filePath" in the shared options
      // is overwritten: with "/x.csv" there and "/a.csv" in the target, the request gets "/a.csv".
      Json own = options && options->is_object() ? *options : Json::object();
      own["filePath"] = target.file_path;
      requests.push_back(
          services::exports::build_table_export_request(connection_id, database, target.table, format, own));
    }
    auto& service = service_of(call);
    // Cleared once for the whole list and not per table, so a cancel that arrives between two
    // tables still counts for the rest.
    service.clear_cancel();
    return answer(service.export_tables(requests, progress_sink(call)));
  });
  table.add("exports_database", [](Invocation& call) {
    auto connection_id = call.required<std::string>("connectionId");
    auto database = call.required<std::string>("databaseName");
    auto options = call.optional<Json>("options");
    auto request = services::exports::build_database_export_request(connection_id, database, options);
    auto& service = service_of(call);
    service.clear_cancel();
    service.export_database(request, progress_sink(call));
    // No notes are passed on here: an export that does not throw answers null.
    return Json(nullptr);
  });
}

}  // namespace quorvelin::api
