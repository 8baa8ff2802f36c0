// Core: the application's state as start-up builds it, without any window.
//
// Both the desktop shell and the headless driver build one Core at start-up and
// send every page call through its dispatcher. Building runs the setup steps in
// order (data directory, master key and cipher, store and migrations, re-
// enciphering, shared state); a failure that must stop the application throws.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <memory>
#include <string>

#include "base/dispatcher/dispatcher.h"
#include "state/services.h"
#include "base/dispatcher/window_host.h"

namespace quorvelin::lib {

/// The application identifier; it names the data directory.
inline constexpr const char* kAppIdentifier = "io.quorvelin.app";

/// $XDG_DATA_HOME/<identifier>, or ~/.local/share/<identifier>.
/// Throws std::runtime_error "Failed to resolve app data directory: {}".
std::filesystem::path resolve_data_dir();

/// What test builds may replace of the built-in download trust, so that tests
/// can serve signed manifests and archives of their own on loopback.
struct TestHooks {
  std::optional<std::array<std::uint8_t, 32>> driver_manifest_key;
  std::optional<std::array<std::uint8_t, 32>> cli_tools_manifest_key;
  std::optional<std::string> mongodb_tools_url;
  std::optional<std::string> mongodb_tools_sha256;
  /// A CSV import's fields go through JSON values, as before they went straight
  /// to their parameters (the two ways compared).
  bool csv_through_json = false;
  /// QUORVELIN_TEST_DRIVER_KEY, QUORVELIN_TEST_CLI_TOOLS_KEY (64 hex digits),
  /// QUORVELIN_TEST_MONGODB_TOOLS_URL, QUORVELIN_TEST_MONGODB_TOOLS_SHA256 and
  /// QUORVELIN_TEST_CSV_THROUGH_JSON=1.
  static TestHooks from_environment();
};

struct CoreOptions {
  std::filesystem::path data_dir;
  /// Where events to the page go.
  std::shared_ptr<EventEmitter> events;
  /// Opens the per-call channels named in arguments.
  std::shared_ptr<ChannelFactory> channels;
  /// Where the migration runner's progress lines go; unset, standard error, where
  /// every log line goes (the headless driver's standard output is its protocol).
  std::ostream* progress = nullptr;
  /// The shell's window operations; left empty by the headless driver.
  std::shared_ptr<WindowHost> window;
  /// Test builds only: download trust of the test's own instead of the built-in.
  TestHooks test_hooks;
};

/// The maker's key that signs the driver download manifests (Ed25519, raw).
extern const std::array<std::uint8_t, 32> kDriverManifestKey;
/// The maker's key that signs the command-line tools manifests.
extern const std::array<std::uint8_t, 32> kCliToolsManifestKey;

/// 64 hexadecimal digits as 32 bytes; absent for null or anything else.
std::optional<std::array<std::uint8_t, 32>> parse_key_hex(const char* hex);

class Core {
 public:
  /// Runs the setup steps. Throws AppError or std::runtime_error with the
  /// message that ends start-up.
  static std::unique_ptr<Core> start(CoreOptions options);
  ~Core();

  Dispatcher& dispatcher() { return *dispatcher_; }
  const std::shared_ptr<Services>& services() const { return services_; }
  const std::shared_ptr<services::mcp::McpLifecycle>& lifecycle() const { return lifecycle_; }

  /// The exit clean-up; safe to call more than once.
  void shutdown();

 private:
  Core() = default;

  std::shared_ptr<Services> services_;
  std::shared_ptr<services::mcp::McpLifecycle> lifecycle_;
  std::unique_ptr<Dispatcher> dispatcher_;
  bool shut_down_ = false;
};

}  // namespace quorvelin::lib
