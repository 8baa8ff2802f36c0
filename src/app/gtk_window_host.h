// WindowHost over the GTK window "main" and its web view. GTK main thread only.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "app/plugins/window_state.h"
#include "base/dispatcher/window_host.h"

namespace quorvelin::app {

class GtkWindowHost : public lib::WindowHost {
 public:
  GtkWindowHost(GtkWindow* window, WebKitWebView* view, const WindowStateStore& state, std::string label);
  /// Called when the window is destroyed; later operations do nothing.
  void forget();

  bool has_main_window() override { return window_ != nullptr; }
  std::optional<bool> is_visible() override;
  std::optional<bool> is_minimized() override;
  bool restore_fullscreen() override;
  bool set_window_background(lib::Rgba colour) override;
  bool set_webview_background(lib::Rgba colour) override;
  bool show() override;

 private:
  GtkWindow* window_;
  WebKitWebView* view_;
  const WindowStateStore& state_;
  std::string label_;
  GtkCssProvider* css_ = nullptr;
};

}  // namespace quorvelin::app
