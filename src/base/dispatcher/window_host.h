// WindowHost: the window operations the core needs of whatever shows the page.
//
// The desktop shell implements it over its GTK window labelled "main"; the
// headless driver has no window and registers none, so `window_reveal` answers
// null there without doing anything. Every operation is called on the thread
// that owns the window (the GTK main thread in the shell); none of them throws:
// a failed question answers std::nullopt, a failed action false.
#pragma once

#include <cstdint>
#include <optional>

namespace quorvelin::lib {

struct Rgba {
  std::uint8_t r = 0, g = 0, b = 0, a = 0xFF;
};

class WindowHost {
 public:
  virtual ~WindowHost() = default;
  /// Whether a window "main" exists at all.
  virtual bool has_main_window() = 0;
  virtual std::optional<bool> is_visible() = 0;
  virtual std::optional<bool> is_minimized() = 0;
  /// Restores only the saved full-screen flag from the window-state file.
  virtual bool restore_fullscreen() = 0;
  virtual bool set_window_background(Rgba colour) = 0;
  virtual bool set_webview_background(Rgba colour) = 0;
  virtual bool show() = 0;
};

}  // namespace quorvelin::lib
