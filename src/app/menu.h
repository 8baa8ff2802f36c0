// The application menu: application, File, Edit, View and Window submenus.
// "Preferences…" (Ctrl+,) is the one custom item. GTK main thread only.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <string>

namespace quorvelin::app {

struct MenuActions {
  /// "Preferences…": sends "menu:open-settings" to the page.
  std::function<void()> open_settings;
  std::function<void()> quit;
  /// "Close Window" (Ctrl+Shift+W): the page asks first while editor text is unsaved,
  /// then exits itself. Ctrl+W alone belongs to the page (it closes a tab).
  std::function<void()> close_window;
};

/// The id of the custom item whose events reach the handler.
inline constexpr const char* kOpenSettingsId = "open-settings";

/// Builds the menu bar and attaches its accelerators to `window`.
GtkWidget* build_menu_bar(GtkWindow* window, WebKitWebView* view, const std::string& product_name, MenuActions actions);

/// The menu event handler: only the exact id "open-settings" does anything.
void menu_event_handler(const std::string& id, const MenuActions& actions);

}  // namespace quorvelin::app
