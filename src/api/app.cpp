// Application information and window commands: answered from the process itself,
// synchronously on the thread that delivered the call.
#include "base/dispatcher/command_table.h"
#include "base/dispatcher/window_host.h"
#include "services/app/app_info.h"
#include "support/window_reveal.h"

namespace quorvelin::api {

void register_app_commands(lib::CommandTable& table) {
  table.add_sync("app_get_version", [](lib::Invocation&) { return lib::Json(std::string(services::app::kVersion)); });
  table.add_sync("app_get_info", [](lib::Invocation&) { return services::app::app_info_json(); });
  table.add_sync("app_get_install_location", [](lib::Invocation&) { return services::app::install_location(); });
  table.add_sync("window_reveal", [](lib::Invocation& call) {
    auto theme = call.required<support::window_reveal::RevealTheme>("theme");
    if (auto* window = call.window(); window != nullptr && window->has_main_window()) {
      support::window_reveal::show_main_window(*window, theme);
    }
    return lib::Json(nullptr);
  });
}

}  // namespace quorvelin::api
