/*
 * Drives the reveal functions against a fake window that logs each changing call, so the tests can
 * compare the exact calls and their order. The questions about the window are not logged, which
 * lets an empty log mean that nothing was touched.
 */
#include "support/window_reveal.h"

#include <gtest/gtest.h>

#include <vector>

namespace quorvelin::support::window_reveal {
namespace {

// Starts as an existing, hidden window that is not minimised; tests change the public fields
// before the call.
class FakeWindow : public lib::WindowHost {
 public:
  bool exists = true;
  std::optional<bool> visible = false;
  std::optional<bool> minimized = false;
  bool window_colour_ok = true;
  std::vector<std::string> calls;

  bool has_main_window() override { return exists; }
  std::optional<bool> is_visible() override { return visible; }
  std::optional<bool> is_minimized() override { return minimized; }
  bool restore_fullscreen() override {
    calls.push_back("fullscreen");
    return true;
  }
  bool set_window_background(lib::Rgba c) override {
    calls.push_back("window " + hex(c));
    return window_colour_ok;
  }
  bool set_webview_background(lib::Rgba c) override {
    calls.push_back("webview " + hex(c));
    return true;
  }
  bool show() override {
    calls.push_back("show");
    // Showing makes the fake visible, which is what turns a second reveal into a no-op.
    visible = true;
    return true;
  }

 private:
  static std::string hex(lib::Rgba c) {
    // Eight hex digits and the terminator need 9 bytes.
    char buf[16];
    std::snprintf(buf, sizeof buf, "%02X%02X%02X%02X", c.r, c.g, c.b, c.a);
    return buf;
  }
};

TEST(WindowReveal, DarkFirstThenLightChangesNothing) {
  FakeWindow w;
  EXPECT_TRUE(show_main_window(w, RevealTheme::Dark));
  // The light theme comes too late: the log still holds only the dark colours and one show.
  EXPECT_FALSE(show_main_window(w, RevealTheme::Light));
  EXPECT_EQ(w.calls, (std::vector<std::string>{"fullscreen", "window 1E1F21FF", "webview 1E1F21FF", "show"}));
}

TEST(WindowReveal, SkipsMinimisedAndToleratesFailedQuestions) {
  FakeWindow minimised;
  minimised.minimized = true;
  EXPECT_FALSE(show_main_window(minimised, RevealTheme::Light));
  EXPECT_TRUE(minimised.calls.empty());

  FakeWindow unknown;
  unknown.visible = std::nullopt;
  unknown.minimized = std::nullopt;
  // A refused window colour must skip the webview colour, yet the window is still shown.
  unknown.window_colour_ok = false;
  EXPECT_TRUE(show_main_window(unknown, RevealTheme::Light));
  EXPECT_EQ(unknown.calls, (std::vector<std::string>{"fullscreen", "window FFFFFFFF", "show"}));
}

TEST(WindowReveal, FallbackShowsWithoutThemeOnlyWhenNeeded) {
  FakeWindow hidden;
  reveal_fallback(hidden);
  EXPECT_EQ(hidden.calls, (std::vector<std::string>{"fullscreen", "show"}));
  FakeWindow gone;
  gone.exists = false;
  reveal_fallback(gone);
  EXPECT_TRUE(gone.calls.empty());
}

TEST(WindowReveal, ThemeNamesAreExact) {
  using lib::ArgDecode;
  EXPECT_EQ(ArgDecode<RevealTheme>::decode("dark"), RevealTheme::Dark);
  // Matching is by exact lower-case name, so other capitalisation is refused like an unknown word.
  for (const char* bad : {"Dark", "LIGHT", "blue", ""}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(ArgDecode<RevealTheme>::decode(bad), lib::ArgDecodeError);
  }
}

}  // namespace
}  // namespace quorvelin::support::window_reveal
