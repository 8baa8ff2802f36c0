/*
 * Lets the page end or restart the application through the callbacks in ProcessControl.
 */
#include "app/plugins/plugins.h"

namespace quorvelin::app {

void register_process_plugin(PluginHost& host, ProcessControl control) {
  host.add("process", [control](const std::string& command, const lib::Json& args, auto reply) {
    if (command == "exit") {
      int code = args.is_object() && args.contains("code") && args["code"].is_number_integer() ? args["code"].get<int>() : 0;
      // The reply goes first, since the callback below ends the event loop. A missing or
      // non-integer code exits with 0.
      answer(reply, nullptr);
      control.exit(code);
    } else if (command == "restart") {
      answer(reply, nullptr);
      control.restart();
    } else {
      fail(reply, "process: unknown command " + command);
    }
  });
}

}  // namespace quorvelin::app
