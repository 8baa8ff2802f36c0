// File commands: existence, size, opening and revealing in the file manager,
// and the restore-file format of an engine.
#include "base/dispatcher/command_table.h"
#include "services/app/app_info.h"
#include "services/files/file_service.h"
#include "support/file_path.h"

namespace quorvelin::api {
namespace {

// Exposes the file services as commands: each handler decodes its paths as support::FilePath,
// hands the plain strings to the service and answers its result, or null where the command only
// acts. paths_of() does this for a list, moving the strings out of the decoded vector, which the
// loop keeps alive to its end.
std::vector<std::string> paths_of(lib::Invocation& call) {
  std::vector<std::string> out;
  for (auto& p : call.required<std::vector<support::FilePath>>("paths")) out.push_back(std::move(p.value));
  return out;
}

}  // namespace

void register_files_commands(lib::CommandTable& table) {
  table.add_sync("files_get_size", [](lib::Invocation& call) {
    return lib::Json(services::app::file_size(call.required<support::FilePath>("filePath").value));
  });
  table.add("files_exist", [](lib::Invocation& call) {
    return lib::Json(services::files::existing_paths(paths_of(call)));
  });
  table.add("files_open_folder", [](lib::Invocation& call) {
    services::files::open_folder(call.required<support::FilePath>("path").value);
    return lib::Json(nullptr);
  });
  table.add("files_reveal_in_folder", [](lib::Invocation& call) {
    services::files::reveal_in_folder(call.required<support::FilePath>("filePath").value);
    return lib::Json(nullptr);
  });
  table.add("files_detect_format", [](lib::Invocation& call) {
    auto database_type = call.required<std::string>("databaseType");
    auto file_path = call.required<support::FilePath>("filePath").value;
    // The engine name is passed on as plain text and not decoded as a DatabaseType, so a name that
    // is not known gets as far as detect_format.
    return services::files::detect_format(database_type, file_path);
  });
}

}  // namespace quorvelin::api
