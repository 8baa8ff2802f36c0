/*
 * Lets a test watch and drive the running application through environment variables, signals and
 * WebDriver. With QV_APP_TEST_HOOKS defined, signal handlers act on the window and view stored by
 * `install`, and their results come back later in callbacks that write to the trace. `trace` may
 * be called from several threads and writes one JSON line at a time under a mutex. Without the
 * macro the same functions are empty stubs, so callers need no conditions of their own.
 */
#include "app/test_hooks.h"

#include <dlfcn.h>
#include <glib-unix.h>
#include <webkit2/webkit2.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string_view>

namespace quorvelin::app::test_hooks {

#ifdef QV_APP_TEST_HOOKS
namespace {
// Keeps lines from different threads from mixing. Opening the file needs no lock, as the language
// runs a local static's initialiser once.
std::mutex g_mu;
std::FILE* trace_file() {
  // The variable is read on the first call and the outcome kept, so setting it later changes
  // nothing. An unset or empty name, or a file that cannot be opened, leaves tracing off for the
  // whole run.
  static std::FILE* file = [] {
    const char* path = std::getenv("QUORVELIN_TEST_TRACE");
    return path != nullptr && *path != '\0' ? std::fopen(path, "a") : nullptr;
  }();
  return file;
}

// Borrowed pointers, filled in by `install` before the signal sources that use them are added.
GtkWindow* g_window = nullptr;
GtkWidget* g_view = nullptr;

// Runs from the main loop, so GTK may be used freely. Returning G_SOURCE_CONTINUE keeps the signal
// armed for the next time.
gboolean on_usr1(gpointer) {
  trace({{"kind", "accelerator"}, {"keys", "<Control>comma"}});
  gtk_accel_groups_activate(G_OBJECT(g_window), GDK_KEY_comma, GDK_CONTROL_MASK);
  return G_SOURCE_CONTINUE;
}

// Completes the request made by `on_usr2`. A null value means failure; otherwise the value and its
// text both belong to this function and are released here.
void on_text(GObject* view, GAsyncResult* result, gpointer) {
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error);
  if (value == nullptr) {
    trace({{"kind", "page"}, {"error", error != nullptr ? error->message : "unknown"}});
    if (error != nullptr) g_error_free(error);
    return;
  }
  char* text = jsc_value_to_string(value);
  trace({{"kind", "page"}, {"text", text != nullptr ? text : ""}});
  g_free(text);
  g_object_unref(value);
}

void on_eval_done(GObject* view, GAsyncResult* result, gpointer) {
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
  if (value == nullptr) {
    trace({{"kind", "eval"}, {"error", error != nullptr ? error->message : "unknown"}});
    if (error != nullptr) g_error_free(error);
    return;
  }
  char* json = jsc_value_to_json(value, 0);
  // A result without a JSON form, such as undefined, is traced as null.
  trace({{"kind", "eval"}, {"value", json != nullptr ? lib::Json::parse(json, nullptr, false) : lib::Json()}});
  g_free(json);
  g_object_unref(value);
}

/// Runs the body of an async function read from QUORVELIN_TEST_EVAL and traces its result.
gboolean on_hup(gpointer) {
  // The file is read again at each signal, so a test can change the script between two signals. If
  // it is unset or unreadable the signal is ignored, with no trace line.
  const char* path = std::getenv("QUORVELIN_TEST_EVAL");
  gchar* body = nullptr;
  if (path == nullptr || !g_file_get_contents(path, &body, nullptr, nullptr)) return G_SOURCE_CONTINUE;
  webkit_web_view_call_async_javascript_function(WEBKIT_WEB_VIEW(g_view), body, -1, nullptr, nullptr, nullptr, nullptr,
                                                 on_eval_done, nullptr);
  g_free(body);
  return G_SOURCE_CONTINUE;
}

gboolean on_usr2(gpointer) {
  // The body may not exist yet while a document is loading; the answer is then an empty text and
  // not a script error.
  const char* script = "document.body ? document.body.innerText : ''";
  webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(g_view), script, -1, nullptr, nullptr, nullptr, on_text,
                                      nullptr);
  return G_SOURCE_CONTINUE;
}
}  // namespace

bool tracing() { return trace_file() != nullptr; }

bool automation() {
  const char* flag = std::getenv("QUORVELIN_TEST_AUTOMATION");
  // Only the exact text "1" counts; "true" or "01" leave automation off.
  return flag != nullptr && std::string_view(flag) == "1";
}

namespace {
WebKitWebView* g_automated_view = nullptr;

// Hands the session the application's existing view in place of a new one, so the test drives the
// real window.
WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer) {
  trace({{"kind", "automation"}, {"step", "create-web-view"}});
  return g_automated_view;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer) {
  trace({{"kind", "automation"}, {"step", "started"}});
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, "quorvelin");
  unsigned major = 0, minor = 0, micro = 0;
  // A version "1.2.3" gives 1, 2 and 3. Parts that are not there keep their zero, so "1.2" gives
  // 1, 2 and 0.
  std::sscanf(QV_VERSION, "%u.%u.%u", &major, &minor, &micro);
  webkit_application_info_set_version(info, static_cast<guint64>(major), static_cast<guint64>(minor),
                                      static_cast<guint64>(micro));
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), nullptr);
}

// WebKit emits this signal before it launches a web process, which is the time to name the
// extension directory.
void on_initialize_extensions(WebKitWebContext* context, gpointer) {
  webkit_web_context_set_web_extensions_directory(context, QV_TEST_EXTENSION_DIR);
}
}  // namespace

// Called while the view is being built, before the first load, so the extension signal is
// connected before a web process needs it.
void allow_automation(WebKitWebContext* context, WebKitWebView* view) {
  g_automated_view = view;
  g_signal_connect(context, "initialize-web-extensions", G_CALLBACK(on_initialize_extensions), nullptr);
  webkit_web_context_set_automation_allowed(context, TRUE);
  g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), nullptr);
}

bool answer_chooser(bool save, std::optional<std::string>& picked) {
  const char* path = std::getenv("QUORVELIN_TEST_CHOOSER");
  if (!automation() || path == nullptr || *path == '\0') return false;
  gchar* text = nullptr;
  picked.reset();
  if (g_file_get_contents(path, &text, nullptr, nullptr)) {
    std::string line(text);
    g_free(text);
    // Only the first line counts: "/tmp/a\nb" picks "/tmp/a", and a text without a newline is
    // taken whole. An empty first line or an unreadable file leaves `picked` empty, yet the result
    // is still true, so no dialog should be opened.
    line = line.substr(0, line.find('\n'));
    if (!line.empty()) picked = line;
  }
  trace({{"kind", "chooser"}, {"save", save}, {"path", picked ? lib::Json(*picked) : lib::Json()}});
  return true;
}

void trace(const lib::Json& line) {
  std::FILE* file = trace_file();
  if (file == nullptr) return;
  // Bytes that are not valid UTF-8 are replaced, where the default would throw. The compact form
  // escapes newlines inside strings, so one record stays one line.
  auto text = line.dump(-1, ' ', false, lib::Json::error_handler_t::replace);
  std::scoped_lock lock(g_mu);
  std::fprintf(file, "%s\n", text.c_str());
  // Flushed at once so that a test reading along sees the line, and a later crash does not lose
  // it.
  std::fflush(file);
}

void prepare_process() {
  // A signal the user named is kept: JavaScriptCore reads the variable itself.
  if (std::getenv("JSC_SIGNAL_FOR_GC") != nullptr) return;
  // The collector that froze is this process's own, so JavaScriptCore's call for
  // it does, and quietly: its option parser also reads every JSC_ variable and
  // prints "ERROR: invalid option" for this one, here and in each web process.
  using ConfigureSignal = void (*)(int);
  if (auto configure = reinterpret_cast<ConfigureSignal>(dlsym(RTLD_DEFAULT, "JSConfigureSignalForGC"))) {
    configure(SIGRTMIN + 6);
    return;
  }
  // SIGRTMIN is a run-time value in glibc, so the number is computed here: 34 would give "40".
  // Child processes inherit the variable.
  const std::string signal_number = std::to_string(SIGRTMIN + 6);
  setenv("JSC_SIGNAL_FOR_GC", signal_number.c_str(), 0);
}

void install(GtkWindow* window, GtkWidget* view) {
  // Stored first, because a signal handled after the sources are added uses both pointers.
  g_window = window;
  g_view = view;
  g_unix_signal_add(SIGUSR1, on_usr1, nullptr);
  g_unix_signal_add(SIGUSR2, on_usr2, nullptr);
  g_unix_signal_add(SIGHUP, on_hup, nullptr);
}
#else
void prepare_process() {}
bool tracing() { return false; }
bool automation() { return false; }
// False sends the caller to the real dialog and leaves `picked` untouched.
bool answer_chooser(bool, std::optional<std::string>&) { return false; }
void allow_automation(WebKitWebContext*, WebKitWebView*) {}
void trace(const lib::Json&) {}
void install(GtkWindow*, GtkWidget*) {}
#endif

}  // namespace quorvelin::app::test_hooks
