// ConnectionPort: connecting an engine provider and checking that it is alive.
//
// Operations marked "blocking" talk to the server and may take long; they are
// called from worker tasks under the provider's lock (one call at a time per
// provider) and throw lib::AppError on failure. Non-blocking ones answer at once.
#pragma once

#include <string_view>

#include "domain/database/provider_settings.h"

namespace quorvelin::domain {

class ConnectionPort {
 public:
  virtual ~ConnectionPort() = default;

  /// Blocking.
  virtual void connect(std::string_view url) = 0;
  /// Blocking; takes over the settings.
  virtual void connect_with_config(std::string_view url, ProviderSettings settings) = 0;
  /// Blocking.
  virtual void disconnect() = 0;
  /// Blocking.
  virtual bool is_connected() = 0;
  /// Blocking; throws when the test fails.
  virtual void test_connection() = 0;
  /// Blocking; false when the server answered but the check failed.
  virtual bool ping() = 0;
  /// Non-blocking: the stored settings.
  virtual const ProviderSettings& config() const = 0;
};

}  // namespace quorvelin::domain
