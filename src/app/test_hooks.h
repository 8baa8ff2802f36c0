// Test hooks of builds with tests: a JSON-lines trace of the bridge and the
// window (QUORVELIN_TEST_TRACE names the file), and signals that drive the menu
// (SIGUSR1: the Ctrl+, accelerator) and report the page's text (SIGUSR2).
// Without QV_APP_TEST_HOOKS every function does nothing.
#pragma once

#include <gtk/gtk.h>

#include "lib/dispatcher/transport.h"

namespace quorvelin::app::test_hooks {

/// Appends one line to the trace file, if tracing is on. Any thread.
void trace(const lib::Json& line);
bool tracing();

/// Installs the signal sources; `window` receives the accelerator, `view` is asked for its text.
void install(GtkWindow* window, GtkWidget* view);

}  // namespace quorvelin::app::test_hooks
