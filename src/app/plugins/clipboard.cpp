/*
 * Registers a plug-in that writes and reads the desktop clipboard as text, calling the responder
 * before the handler returns.
 */
#include "app/plugins/plugins.h"

namespace quorvelin::app {

void register_clipboard_plugin(PluginHost& host) {
  host.add("clipboard-manager", [](const std::string& command, const lib::Json& args, auto reply) {
    GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    if (command == "write_text") {
      auto text = plugin_string(args, "text");
      gtk_clipboard_set_text(clipboard, text.data(), static_cast<gint>(text.size()));
      gtk_clipboard_store(clipboard);
      return answer(reply, nullptr);
    }
    if (command == "read_text") {
      // Runs the main loop while waiting, so other events may be handled meanwhile. Null means no
      // text was available and is answered as JSON null.
      gchar* text = gtk_clipboard_wait_for_text(clipboard);
      lib::Json value = text != nullptr ? lib::Json(std::string(text)) : lib::Json(nullptr);
      g_free(text);
      return answer(reply, value);
    }
    fail(reply, "clipboard-manager: unknown command " + command);
  });
}

}  // namespace quorvelin::app
