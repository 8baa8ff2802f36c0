/*
 * Keeps each window's size, position and flags in one JSON file, keyed by window label. Saving
 * rereads the file, changes one entry and renames a new copy over the old one, so other windows'
 * entries survive. Restoring is in two steps, geometry and full screen, which callers invoke
 * separately.
 */
#include "app/plugins/window_state.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace quorvelin::app {

using lib::Json;
namespace fs = std::filesystem;

WindowStateStore::WindowStateStore(fs::path file) : file_(std::move(file)) {}

fs::path WindowStateStore::default_file(const std::string& identifier) {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  fs::path base;
  // A relative XDG_CONFIG_HOME is passed over in favour of HOME; with neither usable, the
  // temporary directory serves.
  if (xdg != nullptr && *xdg == '/') {
    base = xdg;
  } else if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    base = fs::path(home) / ".config";
  } else {
    base = fs::temp_directory_path();
  }
  return base / identifier / ".window-state.json";
}

namespace {
Json read_all(const fs::path& file) {
  std::ifstream in(file);
  if (!in) return Json::object();
  std::stringstream buffer;
  buffer << in.rdbuf();
  // Parsing without exceptions gives a discarded value on bad text, which is not an object, so a
  // damaged file counts as empty.
  auto parsed = Json::parse(buffer.str(), nullptr, false);
  return parsed.is_object() ? parsed : Json::object();
}

int int_of(const Json& j, const char* key) { return j.contains(key) && j[key].is_number_integer() ? j[key].get<int>() : 0; }
bool bool_of(const Json& j, const char* key, bool fallback) {
  return j.contains(key) && j[key].is_boolean() ? j[key].get<bool>() : fallback;
}
}  // namespace

// Gives nothing when the label has no entry. Within an entry, a missing or mistyped field falls
// back by itself, numbers to 0.
std::optional<WindowGeometry> WindowStateStore::load(const std::string& label) const {
  auto all = read_all(file_);
  if (!all.contains(label) || !all[label].is_object()) return std::nullopt;
  const auto& j = all[label];
  WindowGeometry g;
  g.width = int_of(j, "width");
  g.height = int_of(j, "height");
  g.x = int_of(j, "x");
  g.y = int_of(j, "y");
  g.maximized = bool_of(j, "maximized", false);
  g.visible = bool_of(j, "visible", true);
  g.decorated = bool_of(j, "decorated", true);
  g.fullscreen = bool_of(j, "fullscreen", false);
  return g;
}

void WindowStateStore::save(const std::string& label, GtkWindow* window) const {
  auto all = read_all(file_);
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
  // An unrealised window has no GdkWindow and counts as not full screen.
  GdkWindowState state = gdk != nullptr ? gdk_window_get_state(gdk) : GdkWindowState(0);
  bool maximized = gtk_window_is_maximized(window);
  bool fullscreen = (state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
  Json entry = all.contains(label) && all[label].is_object() ? all[label] : Json::object();
  // While maximised or full screen, the earlier numbers are kept. A window saved at 800 by 600 and
  // then maximised keeps 800 by 600 with maximized true, so it can return to that size.
  if (!maximized && !fullscreen) {
    int w = 0, h = 0, x = 0, y = 0;
    gtk_window_get_size(window, &w, &h);
    gtk_window_get_position(window, &x, &y);
    entry["width"] = w;
    entry["height"] = h;
    entry["x"] = x;
    entry["y"] = y;
  }
  entry["maximized"] = maximized;
  entry["visible"] = static_cast<bool>(gtk_widget_get_visible(GTK_WIDGET(window)));
  entry["decorated"] = static_cast<bool>(gtk_window_get_decorated(window));
  entry["fullscreen"] = fullscreen;
  all[label] = entry;
  std::error_code ec;
  fs::create_directories(file_.parent_path(), ec);
  auto temp = file_;
  temp += ".tmp";
  {
    std::ofstream out(temp, std::ios::trunc);
    out << all.dump(2);
    // Leaves before the rename, so the previous file stays in use.
    if (!out) return;
  }
  fs::rename(temp, file_, ec);
}

void WindowStateStore::restore_geometry(const std::string& label, GtkWindow* window) const {
  auto g = load(label);
  if (!g) return;
  // A size of 0 means none was recorded, and the window keeps its own.
  if (g->width > 0 && g->height > 0) gtk_window_resize(window, g->width, g->height);
  gtk_window_move(window, g->x, g->y);
  if (g->maximized) gtk_window_maximize(window);
}

// The result says whether an entry exists, not whether the window went full screen.
bool WindowStateStore::restore_fullscreen(const std::string& label, GtkWindow* window) const {
  auto g = load(label);
  if (!g) return false;
  if (g->fullscreen) gtk_window_fullscreen(window);
  return true;
}

// The handler holds this store and the window as bare pointers, so both must outlive its use.
void WindowStateStore::register_plugin(PluginHost& host, GtkWindow* window, const std::string& label) {
  host.add("window-state", [this, window, label](const std::string& command, const Json&, auto reply) {
    if (command == "save_window_state") {
      save(label, window);
      answer(reply, nullptr);
    } else if (command == "restore_state") {
      restore_geometry(label, window);
      answer(reply, nullptr);
    } else {
      fail(reply, "window-state: unknown command " + command);
    }
  });
}

}  // namespace quorvelin::app
