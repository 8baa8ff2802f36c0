/*
 * Builds the application window around a WebKit view, runs the GTK loop until an exit is
 * requested, then takes everything down and, if asked, starts the program again in place. `run`
 * fills one `Shell` step by step: context, window and view, plug-ins, core, first page load. Later
 * steps use pointers made by earlier ones, so the order matters. GTK and WebKit callbacks find
 * that state through `g_shell`. A call from the page arrives as a script message, is offered to
 * the plug-ins first and then to the core's dispatcher, and is answered through a responder on the
 * page sink. Exit requests meet in `request_exit`, which cleans up and ends the loop, leaving the
 * teardown to `run`.
 */
#include "app/shell.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <openssl/ssl.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include "app/application_context.h"
#include "app/bridge.h"
#include "app/gtk_window_host.h"
#include "app/menu.h"
#include "app/plugins/plugins.h"
#include "app/plugins/window_state.h"
#include "app/test_hooks.h"
#include "base/error/app_error.h"
#include "lib/core.h"
#include "state/run_events.h"
#include "support/window_reveal.h"

namespace quorvelin::app {

using lib::Json;

namespace {

// Lives on the stack of `run` for as long as the loop does. `window` and `view` are borrowed from
// GTK's widget tree, while `message_context` is a counted reference that `run` must drop.
struct Shell {
  std::unique_ptr<ApplicationContext> context;
  std::unique_ptr<WindowStateStore> window_state;
  std::unique_ptr<lib::Core> core;
  // Null before `build_window` and again once the window is destroyed, so code that may run late
  // checks it first.
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  std::shared_ptr<PageSink> sink;
  std::shared_ptr<GtkWindowHost> host;
  PluginHost plugins;
  int exit_status = 0;
  // Goes from false to true once and never back. It makes `request_exit` run a single time and
  // stops the page from being reloaded during the exit.
  bool exiting = false;
  bool restart = false;
  JSCContext* message_context = nullptr;
  // When the page was last loaded again after its web process died.
  std::vector<gint64> reloads;
};

// Set before the first callback is connected and cleared after the core is gone. The C callbacks
// here read it without a null check, so no handler may be connected or run outside that span.
Shell* g_shell = nullptr;

// ---- the page's calls -------------------------------------------------------

void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer) {
  // Input comes from page script, so a message of the wrong shape is dropped without an answer:
  // with no usable id there is nothing to address a reply to.
  Shell& shell = *g_shell;
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  G_GNUC_END_IGNORE_DEPRECATIONS
  // The messages' JavaScript context is kept for the window's lifetime rather than
  // built and torn down around each message (a whole JavaScriptCore VM each time).
  if (shell.message_context == nullptr) shell.message_context = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
  if (!jsc_value_is_string(value)) return;
  char* text = jsc_value_to_string(value);
  // With exceptions turned off, bad JSON gives a discarded value, which is not an object and fails
  // the next check. A throw here would have to pass through WebKit's C frames.
  Json message = Json::parse(text, nullptr, false);
  g_free(text);
  if (!message.is_object() || !message.contains("id") || !message["id"].is_number_integer() ||
      !message.contains("cmd") || !message["cmd"].is_string())
    return;
  auto name = message["cmd"].get<std::string>();
  Json args = message.contains("args") ? message["args"] : Json::object();
  test_hooks::trace({{"kind", "call"}, {"cmd", name}});
  // The id travels on as JSON text, so 7 becomes "7" and can be written back into a script as it
  // is.
  auto responder = make_page_responder(shell.sink, message["id"].dump(), name);
  // Plug-ins come first, so a plug-in command hides a core command of the same name. `args` is
  // moved only afterwards, because a plug-in that declines must leave it whole for the dispatcher.
  if (shell.plugins.dispatch(name, args, responder)) return;
  // The shell has one window, and its label is "main".
  if (!shell.core->dispatcher().invoke(name, std::move(args), responder, "main")) {
    // An unknown command is still answered; otherwise the page's call would stay pending.
    responder->reject_text(lib::Dispatcher::not_found_text(name));
  }
}

// ---- built-in assets --------------------------------------------------------

void on_asset_request(WebKitURISchemeRequest* request, gpointer) {
  Shell& shell = *g_shell;
  std::string path = webkit_uri_scheme_request_get_path(request);
  // The root address stands for the index page. The asset table is looked up by the exact path,
  // leading slash included.
  if (path.empty() || path == "/") path = "/index.html";
  auto it = shell.context->assets.find(path);
  std::optional<std::string> body;
  // A path missing from the table and an asset that fails to inflate both leave `body` empty and
  // end in the same not-found error.
  if (it != shell.context->assets.end()) body = inflate_asset(*it->second);
  if (!body) {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", path.c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  // The memory stream reads straight from this string's buffer without copying it, so the string
  // must outlive the stream. The stream's own destroy callback gets the character data, not the
  // string object, and therefore does nothing; the string hangs on the stream as object data and
  // is deleted with it.
  auto* owned = new std::string(std::move(*body));
  GInputStream* stream = g_memory_input_stream_new_from_data(owned->data(), static_cast<gssize>(owned->size()),
                                                             [](gpointer) {});
  g_object_set_data_full(G_OBJECT(stream), "qv-body", owned, [](gpointer p) { delete static_cast<std::string*>(p); });
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(owned->size()));
  std::string mime(asset_mime_type(path));
  webkit_uri_scheme_response_set_content_type(response, mime.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", mime.c_str());
  soup_message_headers_append(headers, "Content-Security-Policy", shell.context->security_policy.c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  // The response takes over the headers, so they are not freed here. The stream and the response
  // are different: the code gives up its own references below, after the request has been
  // finished.
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

/// The view stays on the built-in page: other addresses are refused.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  // Links and scripts that ask for a new window are refused whatever their address, since the
  // shell has just the one view.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  // Returning FALSE leaves the decision to WebKit's default handling; TRUE means that it has been
  // settled here.
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  std::string prefix = g_shell->context->scheme + "://";
  if (uri != nullptr && std::string_view(uri).rfind(prefix, 0) == 0) return FALSE;
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// ---- the page's document ------------------------------------------------------

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer) {
  // Commit is the moment the new document takes the old one's place. At the earlier load events
  // the old document is still the current one. Reloads after a crash pass through here too.
  if (event == WEBKIT_LOAD_COMMITTED && g_shell->sink) g_shell->sink->new_document();
}

// A dead web process leaves a blank window: the page is loaded again, unless it keeps
// dying (then the window stays as it is rather than loop).
constexpr std::size_t kReloadsPerMinute = 3;

void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer) {
  Shell& shell = *g_shell;
  const char* why = reason == WEBKIT_WEB_PROCESS_CRASHED               ? "crashed"
                    : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "exceeded its memory limit"
                                                                         : "was ended";
  test_hooks::trace({{"kind", "web-process-terminated"}, {"reason", why}});
  // The trace line above is written in any case, but a process ended on purpose or during the exit
  // must not bring the page back.
  if (shell.exiting || reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
  const gint64 now = g_get_monotonic_time();
  // Keeps a sliding window of one minute in monotonic microseconds, so clock changes do not
  // matter. With reloads at 0, 10 and 20 seconds, a death at 30 finds three entries and gives up.
  // Had it come at 61, the entry at 0 would be dropped, leaving two, and the page would be loaded
  // again.
  std::erase_if(shell.reloads, [now](gint64 at) { return now - at > 60 * G_USEC_PER_SEC; });
  if (shell.reloads.size() >= kReloadsPerMinute) {
    g_warning("The page's web process %s again after %zu reloads within a minute; the page is left as it is", why,
              kReloadsPerMinute);
    return;
  }
  g_warning("The page's web process %s; loading the page again", why);
  shell.reloads.push_back(now);
  webkit_web_view_load_uri(view, shell.context->start_url.c_str());
}

// ---- exit ------------------------------------------------------------------

void request_exit(int status) {
  Shell& shell = *g_shell;
  // The close button, the menu, the signals and the process plug-in all end up here. The first
  // caller's status stands and later calls return at once.
  if (shell.exiting) return;
  shell.exiting = true;
  shell.exit_status = status;
  // Must happen while the window still exists, because its geometry is read from it. If it has
  // already been destroyed there is nothing to save.
  if (shell.window != nullptr) shell.window_state->save(shell.context->window.label, shell.window);
  // Blocks this thread until the clean-up is done; nothing it waits for needs the GTK loop.
  lib::on_exit_requested(shell.core->services(), shell.core->lifecycle());
  test_hooks::trace({{"kind", "exit-cleanup-done"}});
  // Only makes `gtk_main` return. The window and the core are still alive at this point and are
  // released in `run`.
  gtk_main_quit();
}

// TRUE keeps GTK from destroying the window by default, so the window outlives the clean-up and
// `run` destroys it after the loop.
gboolean on_delete(GtkWidget*, GdkEvent*, gpointer) {
  request_exit(0);
  return TRUE;
}

// GLib calls this from the main loop and not inside the signal handler itself, which is why it may
// save files and block.
gboolean on_terminate_signal(gpointer) {
  request_exit(0);
  return G_SOURCE_REMOVE;
}

// Fires once, `kFallbackDelay` after `setup`. What is left to do by then is decided by
// `reveal_fallback`.
gboolean on_reveal_fallback(gpointer) {
  if (g_shell->host) support::window_reveal::reveal_fallback(*g_shell->host);
  return G_SOURCE_REMOVE;
}

// Queued as an idle source, so it runs when the loop is turning and the core has long been
// started.
gboolean on_ready(gpointer) {
  lib::on_ready(g_shell->core->services(), g_shell->core->lifecycle());
  return G_SOURCE_REMOVE;
}

// ---- building --------------------------------------------------------------

WebKitWebView* build_view(Shell& shell, const std::filesystem::path& data_dir) {
  // The view's own storage lives inside the application data directory.
  auto web_data = (data_dir / "webview").string();
  auto web_cache = (data_dir / "webview-cache").string();
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  WebKitWebsiteDataManager* data_manager = webkit_website_data_manager_new(
      "base-data-directory", web_data.c_str(), "base-cache-directory", web_cache.c_str(), nullptr);
  WebKitWebContext* web_context = webkit_web_context_new_with_website_data_manager(data_manager);
  G_GNUC_END_IGNORE_DEPRECATIONS
  g_object_unref(data_manager);
  // Has to be in place before the start page is loaded, since the page's own files come through
  // this scheme.
  webkit_web_context_register_uri_scheme(web_context, shell.context->scheme.c_str(), on_asset_request, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
  // Treated as secure, the page gets the web features that WebKit keeps for secure origins. The
  // CORS registration lets cross-origin requests to the scheme be made under the CORS rules.
  webkit_security_manager_register_uri_scheme_as_secure(security, shell.context->scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, shell.context->scheme.c_str());

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // Connected before the handler is registered, so that no message can arrive without a listener.
  // The detail after "::" must equal the registered name.
  g_signal_connect(content, "script-message-received::qv", G_CALLBACK(on_script_message), nullptr);
  webkit_user_content_manager_register_script_message_handler(content, "qv");
  // Injected at document start so that the bridge is there before the page's own scripts run, and
  // in the top frame alone, so embedded frames do not get it.
  WebKitUserScript* script = webkit_user_script_new(bridge_script(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);

  const gboolean automated = test_hooks::automation() ? TRUE : FALSE;
  // These properties can be set only while the view is being constructed, hence `g_object_new`.
  // The view keeps its own references to the context and the content manager, so the local ones
  // are dropped below.
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context,
                                            "user-content-manager", content, "is-controlled-by-automation",
                                            automated, nullptr));
  if (automated) test_hooks::allow_automation(web_context, view);
  g_object_unref(web_context);
  g_object_unref(content);
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  // The inspector and console output follow the test trace and are off whenever tracing is off.
  webkit_settings_set_enable_developer_extras(settings, test_hooks::tracing());
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, test_hooks::tracing());
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), nullptr);
  return view;
}

// Makes the window and its view but does not show them. The sink is created here because the
// plug-ins and the core's events and channels are all built on it.
void build_window(Shell& shell, const std::filesystem::path& data_dir) {
  const auto& config = shell.context->window;
  shell.window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_title(shell.window, config.title.c_str());
  gtk_window_set_default_size(shell.window, config.width, config.height);
  GdkGeometry geometry{};
  geometry.min_width = config.min_width;
  geometry.min_height = config.min_height;
  gtk_window_set_geometry_hints(shell.window, nullptr, &geometry, GDK_HINT_MIN_SIZE);
  shell.view = build_view(shell, data_dir);
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_container_add(GTK_CONTAINER(shell.window), box);
  shell.sink = std::make_shared<PageSink>(shell.view);
  g_signal_connect(shell.window, "delete-event", G_CALLBACK(on_delete), nullptr);
  // Cuts the ties to the widgets when GTK destroys the window. Clearing `window` is what keeps
  // `request_exit` from saving and `run` from destroying it a second time. The plus sign turns the
  // lambda into the plain function pointer that G_CALLBACK needs.
  g_signal_connect(shell.window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer) {
                     if (g_shell->sink) g_shell->sink->detach();
                     if (g_shell->host) g_shell->host->forget();
                     g_shell->window = nullptr;
                   }), nullptr);
  // Packed from the end so that the menu bar, packed from the start later in `setup`, sits above
  // it. The view takes all the spare height.
  gtk_box_pack_end(GTK_BOX(box), GTK_WIDGET(shell.view), TRUE, TRUE, 0);
}

// Needs the window, view and sink from `build_window`, and runs before the core exists. Whatever a
// plug-in wants from the core must therefore be looked up when it is called, not captured now.
void install_plugins(Shell& shell) {
  auto& ctx = *shell.context;
  shell.window_state->register_plugin(shell.plugins, shell.window, ctx.window.label);
  register_process_plugin(shell.plugins, ProcessControl{[](int code) { request_exit(code); }, [] {
                                                          // Only marks the wish; `run` acts on it after the
                                                          // normal exit has finished.
                                                          g_shell->restart = true;
                                                          request_exit(0);
                                                        }});
  // The settings exist once the core has started, after the plugins are in place.
  register_updater_plugin(shell.plugins, ctx, [&shell] {
    return services::updates::maker_api_base(shell.core ? shell.core->services()->settings : nullptr);
  });
  register_os_plugin(shell.plugins);
  register_dialog_plugin(shell.plugins, shell.window, ctx);
  install_script_dialogs(shell.view, shell.window);
  register_clipboard_plugin(shell.plugins);
  register_fs_plugin(shell.plugins, ctx);
  register_opener_plugin(shell.plugins, ctx);
#ifdef QV_APP_TEST_HOOKS
  // Test builds only: sends numbered messages on a page channel from a worker thread.
  shell.plugins.add("test", [channels = make_page_channels(shell.sink)](const std::string& command, const Json& args,
                                                                        auto reply) {
    auto name = plugin_string(args, "onEvent");
    if (command != "channel" || name.rfind(lib::kChannelPrefix, 0) != 0) return fail(reply, "test: bad call");
    auto channel = channels->open(name.substr(lib::kChannelPrefix.size()));
    int n = args.value("count", 0);
    std::thread([channel, n, reply] {
      // A count of 3 sends n = 1, 2, 3 and then answers 3, so the reply follows the sends. The
      // text holds U+2028, which is legal inside a JSON string but long counted as a line break in
      // JavaScript string literals.
      for (int i = 1; i <= n; ++i) channel->send(Json{{"n", i}, {"text", "line \u2028 " + std::to_string(i)}});
      answer(reply, n);
    }).detach();
  });
#endif
}

// Prefers an application error's own text form and falls back to `what()` for other exceptions.
std::string error_text(const std::exception& e) {
  if (const auto* app = dynamic_cast<const lib::AppError*>(&e)) return app->to_string();
  return e.what();
}

/// Start-up of the application's state and its window-only steps.
void setup(Shell& shell, const std::filesystem::path& data_dir) {
  lib::CoreOptions options;
  options.data_dir = data_dir;
  options.events = make_page_events(shell.sink);
  options.channels = make_page_channels(shell.sink);
  shell.host = std::make_shared<GtkWindowHost>(shell.window, shell.view, *shell.window_state, shell.context->window.label);
  options.window = shell.host;
#ifdef QV_APP_TEST_HOOKS
  // Test builds only: download trust of the test's own.
  options.test_hooks = lib::TestHooks::from_environment();
#endif
  // May throw, which `run` turns into a `FatalError`. `options` is moved from here, so the menu
  // below makes an events object of its own.
  shell.core = lib::Core::start(std::move(options));

  auto events = make_page_events(shell.sink);
  GtkWidget* menu = build_menu_bar(shell.window, shell.view, shell.context->product_name,
                                   MenuActions{[events] { events->emit("menu:open-settings", nullptr); },
                                               [] { request_exit(0); },
                                               [events] { events->emit("menu:close-window", nullptr); }});
  // The box is the window's single child, added in `build_window`. Showing the box and not the
  // window gets the contents ready while the window itself stays hidden.
  GtkWidget* box = gtk_bin_get_child(GTK_BIN(shell.window));
  gtk_box_pack_start(GTK_BOX(box), menu, FALSE, FALSE, 0);
  gtk_widget_show_all(box);
  shell.window_state->restore_geometry(shell.context->window.label, shell.window);
  g_timeout_add_seconds(static_cast<guint>(support::window_reveal::kFallbackDelay.count()), on_reveal_fallback, nullptr);
}

}  // namespace

// Errors up to and including `setup` leave as `FatalError`. After that the result is the status
// given to `request_exit`, or no return at all when the program restarts itself.
int run() {
  OPENSSL_init_ssl(0, nullptr);
  std::filesystem::path data_dir;
  try {
    data_dir = lib::resolve_data_dir();
  } catch (const std::exception& e) {
    throw FatalError(std::string("error while building the application: ") + e.what());
  }
  Shell shell;
  g_shell = &shell;
  try {
    shell.context = build_context_on_large_stack(data_dir);
  } catch (const std::exception& e) {
    throw FatalError(e.what());
  }
  // Comes before GTK and WebKit start, because JavaScriptCore's choice of signal must be made
  // before its collector runs.
  test_hooks::prepare_process();
  if (!gtk_init_check(nullptr, nullptr)) throw FatalError("error while building the application: cannot open display");
  shell.window_state = std::make_unique<WindowStateStore>(WindowStateStore::default_file(shell.context->identifier));
  build_window(shell, data_dir);
  install_plugins(shell);
  try {
    setup(shell, data_dir);
  } catch (const std::exception& e) {
    throw FatalError("error while building the application: " + error_text(e));
  }
  test_hooks::install(shell.window, GTK_WIDGET(shell.view));
  g_unix_signal_add(SIGTERM, on_terminate_signal, nullptr);
  g_unix_signal_add(SIGINT, on_terminate_signal, nullptr);
  // Loaded last, so plug-ins, core and signal handlers are in place before the page can make its
  // first call.
  webkit_web_view_load_uri(shell.view, shell.context->start_url.c_str());
  g_idle_add(on_ready, nullptr);
  gtk_main();

  // The destroy handler reads `g_shell` and uses the sink and host, so the window goes before the
  // core and before `g_shell` is cleared.
  if (shell.window != nullptr) gtk_widget_destroy(GTK_WIDGET(shell.window));
  if (shell.message_context != nullptr) g_object_unref(shell.message_context);
  shell.core.reset();
  g_shell = nullptr;
  if (shell.restart) {
    char exe[4096];
    // `readlink` writes no terminator, so one byte is held back: at most 4095 bytes are read and
    // the zero goes at index 4095 or lower.
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n > 0) {
      exe[n] = '\0';
      char* argv[] = {exe, nullptr};
      // Replaces this process under the same process id, passing no arguments but the program's
      // path. It returns only on failure, and then the function ends with the normal exit status.
      execv(exe, argv);
    }
  }
  return shell.exit_status;
}

}  // namespace quorvelin::app
