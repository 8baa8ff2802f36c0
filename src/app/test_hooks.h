// Test hooks of builds with tests: a JSON-lines trace of the bridge and the
// window (QUORVELIN_TEST_TRACE names the file), and signals that drive the menu
// (SIGUSR1: the Ctrl+, accelerator), report the page's text (SIGUSR2) and run a
// script in the page (SIGHUP: the async function body in QUORVELIN_TEST_EVAL).
// QUORVELIN_TEST_AUTOMATION=1 lets WebKitWebDriver drive the window, and in such a
// window QUORVELIN_TEST_CHOOSER names a file whose text answers the file choosers.
// Without QV_APP_TEST_HOOKS every function does nothing, and automation cannot be
// turned on at all: the application's own build has no such code.
#pragma once

#include <gtk/gtk.h>

#include <optional>
#include <string>
#include <webkit2/webkit2.h>

#include "base/dispatcher/transport.h"

namespace quorvelin::app::test_hooks {

/// Appends one line to the trace file, if tracing is on. Any thread.
void trace(const lib::Json& line);
bool tracing();

/// True when the window is to be driven by WebDriver (test builds only).
bool automation();

/// Lets a WebDriver session take `view`: its context allows automation, the
/// session's "create-web-view" hands out this view, and its web process loads the
/// test extension that settles and reads the page's heap (`__qvTestMemory`).
void allow_automation(WebKitWebContext* context, WebKitWebView* view);

/// In a window driven by WebDriver with QUORVELIN_TEST_CHOOSER set: true, and `picked`
/// holds the path read from that file at this moment (no path when the file is empty,
/// as if the person cancelled). False everywhere else: a person answers.
bool answer_chooser(bool save, std::optional<std::string>& picked);

/// Installs the signal sources; `window` receives the accelerator, `view` is asked for its text.
void install(GtkWindow* window, GtkWidget* view);
/// Before WebKit starts: JavaScriptCore suspends threads for its collector with
/// SIGUSR1 unless told another signal, and install() takes SIGUSR1 for the menu.
/// Sharing it left the collector waiting forever for a suspend that GLib's handler
/// swallowed, freezing the window in long journeys; the collector gets a signal of
/// its own.
void prepare_process();

}  // namespace quorvelin::app::test_hooks
