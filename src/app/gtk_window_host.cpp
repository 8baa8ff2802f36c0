/*
 * Carries out window operations on a GTK window and its web view through borrowed pointers. Once
 * forget() has cleared them, the visibility queries answer nothing and the actions answer false,
 * so late calls do not reach destroyed widgets.
 */
#include "app/gtk_window_host.h"

#include <fmt/format.h>

#include "app/test_hooks.h"

namespace quorvelin::app {

GtkWindowHost::GtkWindowHost(GtkWindow* window, WebKitWebView* view, const WindowStateStore& state, std::string label)
    : window_(window), view_(view), state_(state), label_(std::move(label)) {}

void GtkWindowHost::forget() {
  window_ = nullptr;
  view_ = nullptr;
}

std::optional<bool> GtkWindowHost::is_visible() {
  if (window_ == nullptr) return std::nullopt;
  return gtk_widget_get_visible(GTK_WIDGET(window_)) != FALSE;
}

std::optional<bool> GtkWindowHost::is_minimized() {
  if (window_ == nullptr) return std::nullopt;
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_));
  // A widget that is not yet realized has no GdkWindow; it counts as not minimized rather than
  // unknown.
  if (gdk == nullptr) return false;
  return (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED) != 0;
}

bool GtkWindowHost::restore_fullscreen() { return window_ != nullptr && state_.restore_fullscreen(label_, window_); }

bool GtkWindowHost::set_window_background(lib::Rgba c) {
  if (window_ == nullptr) return false;
  // The provider is attached once; later calls reload its data, so a new colour replaces the old
  // rule instead of adding another.
  if (css_ == nullptr) {
    css_ = gtk_css_provider_new();
    gtk_style_context_add_provider(gtk_widget_get_style_context(GTK_WIDGET(window_)), GTK_STYLE_PROVIDER(css_),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  }
  // Alpha is scaled to the 0 to 1 range of CSS: 128 becomes 0.502.
  auto css = fmt::format("window {{ background-color: rgba({},{},{},{:.3f}); }}", c.r, c.g, c.b, c.a / 255.0);
  return gtk_css_provider_load_from_data(css_, css.c_str(), -1, nullptr) != FALSE;
}

bool GtkWindowHost::set_webview_background(lib::Rgba c) {
  if (view_ == nullptr) return false;
  GdkRGBA rgba{c.r / 255.0, c.g / 255.0, c.b / 255.0, c.a / 255.0};
  webkit_web_view_set_background_color(view_, &rgba);
  return true;
}

bool GtkWindowHost::show() {
  if (window_ == nullptr) return false;
  gtk_widget_show_all(GTK_WIDGET(window_));
  gtk_window_present(window_);
  test_hooks::trace({{"kind", "shown"}});
  return true;
}

}  // namespace quorvelin::app
