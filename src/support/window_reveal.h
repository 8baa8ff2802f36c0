// Reveal of the main window: once by the page after it has drawn itself in its
// theme, or by the start-up fallback after 3 s. Runs on the window's thread.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

#include "base/dispatcher/arg_decode.h"
#include "base/dispatcher/window_host.h"

namespace quorvelin::support::window_reveal {

enum class RevealTheme { Light, Dark };

inline constexpr std::chrono::seconds kFallbackDelay{3};

lib::Rgba theme_colour(RevealTheme theme);

/// True when it went as far as showing the window; false when the window was
/// already visible or minimised. Failures of single operations are ignored.
bool show_main_window(lib::WindowHost& window, std::optional<RevealTheme> theme);

/// The start-up fallback's one attempt (after kFallbackDelay): shows the window
/// without a theme unless it is gone or already revealed.
void reveal_fallback(lib::WindowHost& window);

}  // namespace quorvelin::support::window_reveal

namespace quorvelin::lib {
template <>
struct ArgDecode<support::window_reveal::RevealTheme> {
  static support::window_reveal::RevealTheme decode(const nlohmann::ordered_json& v);
};
}  // namespace quorvelin::lib
