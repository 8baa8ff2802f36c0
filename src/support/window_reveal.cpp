/*
 * Reveals a hidden main window, painting its background in the page's theme when one is given, and
 * decodes the theme name from JSON. The page's call and the fallback both end in show_main_window,
 * whose visibility check makes the later one do nothing.
 */
#include "support/window_reveal.h"

namespace quorvelin::support::window_reveal {

lib::Rgba theme_colour(RevealTheme theme) {
  return theme == RevealTheme::Dark ? lib::Rgba{0x1E, 0x1F, 0x21, 0xFF} : lib::Rgba{0xFF, 0xFF, 0xFF, 0xFF};
}

bool show_main_window(lib::WindowHost& window, std::optional<RevealTheme> theme) {
  // An unanswered question counts as "no", so a failed query does not keep the window hidden.
  if (window.is_visible().value_or(false)) return false;
  if (window.is_minimized().value_or(false)) return false;
  window.restore_fullscreen();
  if (theme) {
    auto colour = theme_colour(*theme);
    // Both colours are set before show, so the window does not appear first in another one.
    if (window.set_window_background(colour)) window.set_webview_background(colour);
  }
  window.show();
  return true;
}

void reveal_fallback(lib::WindowHost& window) {
  if (!window.has_main_window()) return;
  show_main_window(window, std::nullopt);
}

}  // namespace quorvelin::support::window_reveal

namespace quorvelin::lib {
support::window_reveal::RevealTheme ArgDecode<support::window_reveal::RevealTheme>::decode(
    const nlohmann::ordered_json& v) {
  using support::window_reveal::RevealTheme;
  if (!v.is_string()) throw_invalid_type(v, "enum RevealTheme");
  auto text = v.get<std::string>();
  if (text == "light") return RevealTheme::Light;
  if (text == "dark") return RevealTheme::Dark;
  throw ArgDecodeError("unknown variant `" + text + "`, expected `light` or `dark`");
}
}  // namespace quorvelin::lib
