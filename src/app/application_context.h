// ApplicationContext: the fixed description of the desktop application that the
// shell is built from: identifier, the main window, the page's security policy,
// the scopes of the file-system and opener plug-ins, the updater's endpoint and
// key, and the embedded page assets.
//
// Built once, on its own thread with an 8 MiB stack, before the shell; read-only
// afterwards except the file scope, which grows by the paths the user picks in
// dialogs (guarded by its own mutex).
#pragma once

#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "app/embedded_assets.h"
#include "services/updates/package_signature.h"

namespace quorvelin::app {

/// Paths a plug-in may touch: everything below one of the roots.
class PathScope {
 public:
  void allow(const std::filesystem::path& root);
  /// The path made absolute and normal, with symbolic links resolved as far as
  /// it exists, lies below an allowed root.
  bool permits(const std::filesystem::path& path) const;

 private:
  mutable std::mutex mu_;
  std::vector<std::filesystem::path> roots_;
};

struct WindowConfig {
  std::string label = "main";
  std::string title = "Quorvelin";
  int width = 1280;
  int height = 800;
  int min_width = 900;
  int min_height = 600;
};

struct ApplicationContext {
  std::string identifier;
  std::string product_name;
  WindowConfig window;
  /// Content-Security-Policy sent with every page asset.
  std::string security_policy;
  /// The custom scheme serving the page, and its start address.
  std::string scheme;
  std::string start_url;
  PathScope fs_scope;
  /// URL schemes the opener hands to the desktop.
  std::vector<std::string> opener_schemes;
  /// An updater address template of its own (test builds); empty: the maker's.
  std::string updater_endpoint;
  services::updates::Ed25519PublicKey updater_public_key{};
  /// Page assets by path ("/index.html").
  std::map<std::string, const EmbeddedAsset*> assets;
};

/// Builds the context; throws std::runtime_error when the embedded data is unusable.
std::unique_ptr<ApplicationContext> build_application_context(const std::filesystem::path& data_dir);

/// Runs `build_application_context` on a new thread with exactly 8 MiB of stack
/// and waits for it. Throws std::runtime_error with the fatal message.
std::unique_ptr<ApplicationContext> build_context_on_large_stack(const std::filesystem::path& data_dir);

}  // namespace quorvelin::app
