/*
 * Lets the page test, read and write files by path. The scope check comes before the command is
 * looked at, so a path outside the scope throws even for an unknown command.
 */
#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/plugins/plugins.h"

namespace quorvelin::app {

namespace fs = std::filesystem;

namespace {
std::string scoped_path(const ApplicationContext& context, const lib::Json& args) {
  auto path = plugin_string(args, "path");
  if (!context.fs_scope.permits(path)) throw std::runtime_error("forbidden path: " + path);
  return path;
}
}  // namespace

void register_fs_plugin(PluginHost& host, const ApplicationContext& context) {
  host.add("fs", [&context](const std::string& command, const lib::Json& args, auto reply) {
    auto path = scoped_path(context, args);
    if (command == "exists") {
      std::error_code ec;
      // The error_code overload makes a failed lookup, such as an unreadable folder, answer false
      // instead of throwing.
      return answer(reply, fs::exists(path, ec));
    }
    if (command == "read_text_file") {
      std::ifstream in(path, std::ios::binary);
      if (!in) return fail(reply, "failed to open file " + path);
      std::stringstream buffer;
      buffer << in.rdbuf();
      return answer(reply, buffer.str());
    }
    if (command == "write_text_file") {
      auto contents = plugin_string(args, "contents");
      // A new file next to the old one, renamed over it, so a failed write loses nothing.
      auto temp = path + ".qv-tmp";
      {
        // The inner block closes the stream before the rename. The temporary name only adds a
        // suffix, so "/a/b.txt" is written as "/a/b.txt.qv-tmp" in the same folder.
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        out << contents;
        // Buffered bytes are pushed out before the test, so a full disk shows up here and the old
        // file stays.
        out.flush();
        if (!out) {
          std::error_code ec;
          fs::remove(temp, ec);
          return fail(reply, "failed to write file " + path);
        }
      }
      std::error_code ec;
      fs::rename(temp, path, ec);
      if (ec) {
        fs::remove(temp, ec);
        return fail(reply, "failed to write file " + path + ": " + ec.message());
      }
      return answer(reply, nullptr);
    }
    fail(reply, "fs: unknown command " + command);
  });
}

}  // namespace quorvelin::app
