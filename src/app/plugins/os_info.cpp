/*
 * Answers questions about the system from uname, one value per command or all together for "info".
 */
#include <sys/utsname.h>
#include <unistd.h>

#include <clocale>

#include "app/plugins/plugins.h"

namespace quorvelin::app {

void register_os_plugin(PluginHost& host) {
  host.add("os", [](const std::string& command, const lib::Json&, auto reply) {
    struct utsname u {};
    uname(&u);
    if (command == "platform") return answer(reply, "linux");
    if (command == "arch") return answer(reply, u.machine);
    if (command == "version") return answer(reply, u.release);
    if (command == "hostname") return answer(reply, u.nodename);
    if (command == "info") {
      // A null second argument only queries the locale and changes nothing. Until the program
      // calls setlocale itself, the answer is "C".
      const char* locale = std::setlocale(LC_MESSAGES, nullptr);
      lib::Json info = lib::Json::object();
      info["platform"] = "linux";
      info["family"] = "unix";
      info["version"] = u.release;
      info["arch"] = u.machine;
      info["hostname"] = u.nodename;
      info["locale"] = locale != nullptr ? locale : "C";
      return answer(reply, info);
    }
    fail(reply, "os: unknown command " + command);
  });
}

}  // namespace quorvelin::app
