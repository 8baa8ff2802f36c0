/*
 * Shows message boxes and file choosers for the page, through the "dialog" plug-in and through
 * WebKit's script dialogs. Message boxes run in this process; a chooser runs in a second copy of
 * the executable, which pick_paths starts with the flag that is_chooser_helper recognises and
 * run_chooser_helper serves. The two sides must agree on the argument order and on NUL-ended paths
 * over standard output. Both kinds of dialog hold their caller in a nested main loop, so the reply
 * is given after the user has answered. Picked paths join the context's file scope before they are
 * returned.
 */
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/plugins/plugins.h"
#include "app/test_hooks.h"

#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

namespace quorvelin::app {

namespace {
// A value of the wrong type counts as absent: {"title": 5} gives the fallback rather than an
// exception from get.
std::string opt_string(const lib::Json& args, const char* key, const char* fallback) {
  return args.is_object() && args.contains(key) && args[key].is_string() ? args[key].get<std::string>() : fallback;
}
bool opt_bool(const lib::Json& args, const char* key) {
  return args.is_object() && args.contains(key) && args[key].is_boolean() && args[key].get<bool>();
}

// Blocks in a nested main loop until the box closes. Only the OK button gives true; Cancel, Escape
// and closing the window all give false.
bool run_message(GtkWindow* parent, const std::string& title, const std::string& text, bool confirm) {
  // The text goes in as an argument of "%s", so a percent sign in a page's message is shown and
  // not read as a format.
  GtkWidget* dialog = gtk_message_dialog_new(parent, GTK_DIALOG_MODAL, confirm ? GTK_MESSAGE_QUESTION : GTK_MESSAGE_INFO,
                                             confirm ? GTK_BUTTONS_OK_CANCEL : GTK_BUTTONS_OK, "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  int response = gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
  return response == GTK_RESPONSE_OK;
}

constexpr const char* kChooserFlag = "--choose-file";

/// Asks the desktop portal whether it offers a file chooser; the portal's dialog
/// runs in a process of its own.
bool portal_chooser_available() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr) return false;
  // Reading the version property serves as the probe: its value is ignored, and an error, a reply
  // of another type or 3000 ms without an answer means no chooser.
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop", "org.freedesktop.DBus.Properties",
      "Get", g_variant_new("(ss)", "org.freedesktop.portal.FileChooser", "version"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NONE, 3000, nullptr, nullptr);
  g_object_unref(bus);
  if (reply == nullptr) return false;
  g_variant_unref(reply);
  return true;
}

// Lives on the stack of pick_paths, which stays in its loop until on_helper_done has used this, so
// the pointer handed to the callback remains valid.
struct HelperRun {
  GMainLoop* loop = nullptr;
  GBytes* out = nullptr;
};

void on_helper_done(GObject* source, GAsyncResult* result, gpointer data) {
  auto* run = static_cast<HelperRun*>(data);
  GError* error = nullptr;
  if (!g_subprocess_communicate_finish(G_SUBPROCESS(source), result, &run->out, nullptr, &error)) {
    g_warning("file chooser: %s", error != nullptr ? error->message : "failed");
    g_clear_error(&error);
  }
  // Quits after a failure too, otherwise pick_paths would wait forever; out is then left null and
  // reads as no choice.
  g_main_loop_quit(run->loop);
}

/// The chooser runs in a child process of ours: GTK's chooser opens and closes the
/// files of the folder it shows to sniff their types, and closing any descriptor of a
/// file drops every POSIX lock this process holds on it — SQLite's locks on a
/// connected database and its -shm included. Its answer comes back on a pipe.
std::vector<std::string> pick_paths(GtkWindow* parent, const lib::Json& args, bool save, bool multiple) {
  std::optional<std::string> answered;
  if (test_hooks::answer_chooser(save, answered)) {
    if (!answered) return {};
    return {*answered};
  }
  // The link names the running executable, so the helper is the same program whatever the working
  // directory or PATH.
  gchar* self = g_file_read_link("/proc/self/exe", nullptr);
  if (self == nullptr) return {};
  // Saving takes precedence: with save set, a "directory" argument has no effect.
  std::string mode = save ? "save" : opt_bool(args, "directory") ? "folder" : "open";
  std::string parent_xid = "0";
#ifdef GDK_WINDOWING_X11
  // The id stays "0", meaning no parent, when the window has no GdkWindow yet or the display is
  // not X11.
  GdkWindow* parent_window = parent != nullptr ? gtk_widget_get_window(GTK_WIDGET(parent)) : nullptr;
  if (parent_window != nullptr && GDK_IS_X11_WINDOW(parent_window)) {
    parent_xid = std::to_string(gdk_x11_window_get_xid(parent_window));
  }
#endif
  std::string title = opt_string(args, "title", save ? "Save" : "Open");
  std::string name = save ? opt_string(args, "defaultPath", "") : "";
  GError* error = nullptr;
  // With self as argv[0] this makes exactly seven arguments, the count run_chooser_helper insists
  // on. An empty name still takes its place, so the window id stays at argv[6]. Change the order
  // on both sides together.
  GSubprocess* child = g_subprocess_new(
      static_cast<GSubprocessFlags>(G_SUBPROCESS_FLAGS_STDIN_PIPE | G_SUBPROCESS_FLAGS_STDOUT_PIPE), &error, self,
      kChooserFlag, mode.c_str(), multiple ? "1" : "0", title.c_str(), name.c_str(), parent_xid.c_str(), nullptr);
  g_free(self);
  if (child == nullptr) {
    g_warning("file chooser: %s", error != nullptr ? error->message : "cannot start");
    g_clear_error(&error);
    return {};
  }
  // Modal as the in-process dialog was: the window takes no input until the answer.
  if (parent != nullptr) gtk_widget_set_sensitive(GTK_WIDGET(parent), FALSE);
  HelperRun run;
  run.loop = g_main_loop_new(nullptr, FALSE);
  // Its standard input is an empty pipe, closed at once: nothing of ours is inherited.
  GBytes* no_input = g_bytes_new_static("", 0);
  g_subprocess_communicate_async(child, no_input, nullptr, on_helper_done, &run);
  g_bytes_unref(no_input);
  // Events go on being served here, so the window keeps redrawing while the chooser is open.
  g_main_loop_run(run.loop);
  g_main_loop_unref(run.loop);
  // The exit status is not examined: an answer is judged by the complete paths received, and a
  // helper that stopped early has simply sent fewer.
  g_subprocess_wait(child, nullptr, nullptr);
  g_object_unref(child);
  if (parent != nullptr) {
    gtk_widget_set_sensitive(GTK_WIDGET(parent), TRUE);
    gtk_window_present(parent);
  }
  std::vector<std::string> paths;
  if (run.out != nullptr) {
    gsize size = 0;
    const char* data = static_cast<const char*>(g_bytes_get_data(run.out, &size));
    // Each path ends with a NUL; a cut-off last one is no answer.
    std::string_view text(data != nullptr ? data : "", size);
    // For "/a", NUL, "/bc", NUL, "/d" the first end is 2 and three characters are dropped, the
    // next end is 3 and four are dropped; "/d" has no NUL and is left out.
    for (std::size_t end; (end = text.find('\0')) != std::string_view::npos; text.remove_prefix(end + 1)) {
      if (end > 0) paths.emplace_back(text.substr(0, end));
    }
    g_bytes_unref(run.out);
  }
  return paths;
}

// Gives null when nothing was picked, an array when several were allowed (even if one was picked),
// and otherwise a single string.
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

// TRUE tells WebKit the dialog has been dealt with; FALSE leaves other kinds, such as a prompt, to
// its default handling.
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

// The handler keeps the raw parent pointer and a reference to the context, so both must outlive
// its use by the host.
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

bool is_chooser_helper(int argc, char** argv) { return argc >= 2 && std::string_view(argv[1]) == kChooserFlag; }

// Exit status 2 means wrong arguments or no display, 1 a failed write, and 0 success. Cancelling
// is also 0, with nothing written.
int run_chooser_helper(int argc, char** argv) {
  if (argc != 7) return 2;
  std::string_view mode = argv[2];
  bool multiple = std::string_view(argv[3]) == "1";
  const char* title = argv[4];
  std::string_view name = argv[5];
  // A GTK_USE_PORTAL already in the environment, whatever its value, skips the probe and takes the
  // plain dialog branch below.
  bool portal = std::getenv("GTK_USE_PORTAL") == nullptr && portal_chooser_available();
  // Set before GTK starts, so that the native chooser finds it when it decides whether to go
  // through the portal.
  if (portal) setenv("GTK_USE_PORTAL", "1", 1);
  if (!gtk_init_check(nullptr, nullptr)) return 2;
  auto action = mode == "save"     ? GTK_FILE_CHOOSER_ACTION_SAVE
                : mode == "folder" ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                   : GTK_FILE_CHOOSER_ACTION_OPEN;
  bool save = action == GTK_FILE_CHOOSER_ACTION_SAVE;
  GtkFileChooserNative* native = nullptr;
  GtkWidget* dialog = nullptr;
  GtkFileChooser* chooser = nullptr;
  if (portal) {
    native = gtk_file_chooser_native_new(title, nullptr, action, save ? "_Save" : "_Open", "_Cancel");
    chooser = GTK_FILE_CHOOSER(native);
  } else {
    dialog = gtk_file_chooser_dialog_new(title, nullptr, action, "_Cancel", GTK_RESPONSE_CANCEL,
                                         save ? "_Save" : "_Open", GTK_RESPONSE_ACCEPT, nullptr);
    chooser = GTK_FILE_CHOOSER(dialog);
  }
  gtk_file_chooser_set_select_multiple(chooser, multiple);
  if (save) {
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    if (!name.empty()) gtk_file_chooser_set_current_name(chooser, std::string(name).c_str());
  }
  bool accepted = false;
  if (native != nullptr) {
    accepted = gtk_native_dialog_run(GTK_NATIVE_DIALOG(native)) == GTK_RESPONSE_ACCEPT;
  } else {
#ifdef GDK_WINDOWING_X11
    // Kept above the window that asked, as its own dialog would be.
    auto xid = static_cast<::Window>(std::strtoul(argv[6], nullptr, 10));
    GdkDisplay* display = gdk_display_get_default();
    if (xid != 0 && GDK_IS_X11_DISPLAY(display)) {
      // A widget has no GdkWindow before it is realised, and the transient link below needs one.
      gtk_widget_realize(dialog);
      GdkWindow* foreign = gdk_x11_window_foreign_new_for_display(display, xid);
      if (foreign != nullptr) {
        gdk_window_set_transient_for(gtk_widget_get_window(dialog), foreign);
        g_object_unref(foreign);
      }
    }
#endif
    gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
    accepted = gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT;
  }
  std::string out;
  if (accepted) {
    GSList* files = gtk_file_chooser_get_filenames(chooser);
    for (GSList* it = files; it != nullptr; it = it->next) {
      out.append(static_cast<char*>(it->data));
      // A path may contain a newline but never a NUL, so this separator cannot be confused with
      // part of a name.
      out.push_back('\0');
      g_free(it->data);
    }
    g_slist_free(files);
  }
  // A pipe may take fewer bytes than offered: with 10 bytes to send and 4 taken, the next round
  // offers the last 6. An interrupted call is repeated without moving on.
  for (std::size_t done = 0; done < out.size();) {
    ssize_t n = write(STDOUT_FILENO, out.data() + done, out.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return 1;
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

// The parent is passed as bare signal data without a reference, so it must live as long as the
// view can raise dialogs.
void install_script_dialogs(WebKitWebView* view, GtkWindow* parent) {
  g_signal_connect(view, "script-dialog", G_CALLBACK(on_script_dialog), parent);
}

}  // namespace quorvelin::app
