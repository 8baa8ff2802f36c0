// The window shell's plug-ins other than window-state, each registered with the
// plug-in host under its name. All handlers start on the GTK main thread.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>

#include "app/application_context.h"
#include "app/plugin_host.h"
#include "services/updates/maker_endpoints.h"

namespace quorvelin::app {

struct ProcessControl {
  /// Runs the exit clean-up and ends the event loop with this status.
  std::function<void(int code)> exit;
  /// The same, then starts the executable again in place of this process.
  std::function<void()> restart;
};

void register_process_plugin(PluginHost& host, ProcessControl control);
/// `maker_api_base` gives, at each check, the source of the maker's API base (the
/// environment, then the user's setting), used unless the context names an endpoint.
void register_updater_plugin(PluginHost& host, const ApplicationContext& context,
                             std::function<services::updates::AddressSource()> maker_api_base);
void register_os_plugin(PluginHost& host);
/// The file chooser's own process: started by the dialog plug-in with these
/// arguments, it prints the chosen paths, each ended by a NUL.
bool is_chooser_helper(int argc, char** argv);
int run_chooser_helper(int argc, char** argv);
void register_dialog_plugin(PluginHost& host, GtkWindow* parent, ApplicationContext& context);
/// The page's alert and confirm through the same dialogs.
void install_script_dialogs(WebKitWebView* view, GtkWindow* parent);
void register_clipboard_plugin(PluginHost& host);
void register_fs_plugin(PluginHost& host, const ApplicationContext& context);
void register_opener_plugin(PluginHost& host, const ApplicationContext& context);

}  // namespace quorvelin::app
