#include <optional>
#include <string>
#include <vector>

#include "app/plugins/plugins.h"
#include "app/test_hooks.h"

namespace quorvelin::app {

namespace {
std::string opt_string(const lib::Json& args, const char* key, const char* fallback) {
  return args.is_object() && args.contains(key) && args[key].is_string() ? args[key].get<std::string>() : fallback;
}
bool opt_bool(const lib::Json& args, const char* key) {
  return args.is_object() && args.contains(key) && args[key].is_boolean() && args[key].get<bool>();
}

bool run_message(GtkWindow* parent, const std::string& title, const std::string& text, bool confirm) {
  GtkWidget* dialog = gtk_message_dialog_new(parent, GTK_DIALOG_MODAL, confirm ? GTK_MESSAGE_QUESTION : GTK_MESSAGE_INFO,
                                             confirm ? GTK_BUTTONS_OK_CANCEL : GTK_BUTTONS_OK, "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  int response = gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
  return response == GTK_RESPONSE_OK;
}

std::vector<std::string> pick_paths(GtkWindow* parent, const lib::Json& args, bool save, bool multiple) {
  std::optional<std::string> answered;
  if (test_hooks::answer_chooser(save, answered)) {
    if (!answered) return {};
    return {*answered};
  }
  bool directory = opt_bool(args, "directory");
  auto action = save ? GTK_FILE_CHOOSER_ACTION_SAVE
                     : directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN;
  GtkWidget* dialog = gtk_file_chooser_dialog_new(opt_string(args, "title", save ? "Save" : "Open").c_str(), parent,
                                                  action, "_Cancel", GTK_RESPONSE_CANCEL,
                                                  save ? "_Save" : "_Open", GTK_RESPONSE_ACCEPT, nullptr);
  auto chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_select_multiple(chooser, multiple);
  if (save) {
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    auto name = opt_string(args, "defaultPath", "");
    if (!name.empty()) gtk_file_chooser_set_current_name(chooser, name.c_str());
  }
  std::vector<std::string> paths;
  if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
    GSList* files = gtk_file_chooser_get_filenames(chooser);
    for (GSList* it = files; it != nullptr; it = it->next) {
      paths.emplace_back(static_cast<char*>(it->data));
      g_free(it->data);
    }
    g_slist_free(files);
  }
  gtk_widget_destroy(dialog);
  return paths;
}

lib::Json run_chooser(GtkWindow* parent, const lib::Json& args, bool save, ApplicationContext& context) {
  bool multiple = !save && opt_bool(args, "multiple");
  lib::Json paths = lib::Json::array();
  for (const auto& path : pick_paths(parent, args, save, multiple)) {
    // What the user picked becomes reachable to the file-system plug-in.
    context.fs_scope.allow(path);
    paths.push_back(path);
  }
  if (paths.empty()) return nullptr;
  return multiple ? paths : paths[0];
}

gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer parent) {
  auto type = webkit_script_dialog_get_dialog_type(dialog);
  std::string text = webkit_script_dialog_get_message(dialog);
  if (type == WEBKIT_SCRIPT_DIALOG_ALERT) {
    run_message(GTK_WINDOW(parent), "Quorvelin", text, false);
    return TRUE;
  }
  if (type == WEBKIT_SCRIPT_DIALOG_CONFIRM || type == WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM) {
    webkit_script_dialog_confirm_set_confirmed(dialog, run_message(GTK_WINDOW(parent), "Quorvelin", text, true));
    return TRUE;
  }
  return FALSE;
}
}  // namespace

void register_dialog_plugin(PluginHost& host, GtkWindow* parent, ApplicationContext& context) {
  host.add("dialog", [parent, &context](const std::string& command, const lib::Json& args, auto reply) {
    if (command == "message") {
      run_message(parent, opt_string(args, "title", "Quorvelin"), plugin_string(args, "message"), false);
      return answer(reply, nullptr);
    }
    if (command == "confirm" || command == "ask") {
      return answer(reply, run_message(parent, opt_string(args, "title", "Quorvelin"), plugin_string(args, "message"), true));
    }
    if (command == "open") return answer(reply, run_chooser(parent, args, false, context));
    if (command == "save") return answer(reply, run_chooser(parent, args, true, context));
    fail(reply, "dialog: unknown command " + command);
  });
}

void install_script_dialogs(WebKitWebView* view, GtkWindow* parent) {
  g_signal_connect(view, "script-dialog", G_CALLBACK(on_script_dialog), parent);
}

}  // namespace quorvelin::app
