// Window-state persistence: geometry and state of each window in
// `.window-state.json` of the application's configuration directory
// ($XDG_CONFIG_HOME/<identifier>). GTK main thread only.
#pragma once

#include <gtk/gtk.h>

#include <filesystem>
#include <optional>
#include <string>

#include "app/plugin_host.h"

namespace quorvelin::app {

struct WindowGeometry {
  int width = 0, height = 0, x = 0, y = 0;
  bool maximized = false, visible = false, decorated = true, fullscreen = false;
};

class WindowStateStore {
 public:
  explicit WindowStateStore(std::filesystem::path file);
  static std::filesystem::path default_file(const std::string& identifier);

  std::optional<WindowGeometry> load(const std::string& label) const;
  /// Records the window's current geometry and state; the file is replaced whole.
  void save(const std::string& label, GtkWindow* window) const;
  /// Size, position and maximised state; not visibility (the window stays hidden).
  void restore_geometry(const std::string& label, GtkWindow* window) const;
  /// Only the full-screen flag.
  bool restore_fullscreen(const std::string& label, GtkWindow* window) const;

  void register_plugin(PluginHost& host, GtkWindow* window, const std::string& label);

 private:
  std::filesystem::path file_;
};

}  // namespace quorvelin::app
