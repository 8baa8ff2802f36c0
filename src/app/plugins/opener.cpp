/*
 * Opens URLs and paths with the desktop's default program, or shows a path in its folder. A URL is
 * checked against the context's schemes and a path against its file scope, in both cases before
 * anything is launched.
 */
#include <algorithm>
#include <system_error>

#include <boost/url/parse.hpp>

#include "app/plugins/plugins.h"
#include "base/error/app_error.h"
#include "services/files/file_service.h"
#include "support/process_launch.h"

namespace quorvelin::app {

namespace {
bool allowed_url(const ApplicationContext& context, const std::string& url) {
  auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed) return false;
  std::string scheme(parsed->scheme());
  // Schemes ignore case, so "HTTPS" is compared as "https"; entries in opener_schemes must
  // therefore be lower case to match.
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
  return std::find(context.opener_schemes.begin(), context.opener_schemes.end(), scheme) != context.opener_schemes.end();
}
}  // namespace

void register_opener_plugin(PluginHost& host, const ApplicationContext& context) {
  host.add("opener", [&context](const std::string& command, const lib::Json& args, auto reply) {
    std::string target;
    if (command == "open_url") {
      target = plugin_string(args, "url");
      if (!allowed_url(context, target)) return fail(reply, "not allowed to open url: " + target);
    } else if (command == "open_path" || command == "reveal_item_in_dir") {
      target = plugin_string(args, "path");
      if (!context.fs_scope.permits(target)) return fail(reply, "not allowed to open path: " + target);
      // Both outcomes return here, so a reveal never goes on to xdg-open.
      if (command == "reveal_item_in_dir") {
        try {
          services::files::reveal_in_folder(target);
          return answer(reply, nullptr);
        } catch (const lib::AppError& e) {
          return fail(reply, e.message());
        }
      }
    } else {
      return fail(reply, "opener: unknown command " + command);
    }
    try {
      // A success means the launch raised no LaunchError; whether xdg-open could open the target
      // is not reported.
      support::launch_detached({"xdg-open", target});
      answer(reply, nullptr);
    } catch (const support::LaunchError& e) {
      fail(reply, std::string("failed to open: ") + e.what());
    }
  });
}

}  // namespace quorvelin::app
