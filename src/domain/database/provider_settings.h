// ProviderSettings: the settings record handed to an engine provider's
// constructor and to its connect. Not the stored connection configuration, whose
// settings reach the provider through the connection URL. The engine providers
// give each tuning value its meaning; this record only carries them.
#pragma once

#include <chrono>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>

#include "domain/connections/secret_string.h"
#include "runtime/cancellation_token.h"

namespace quorvelin::domain {

struct ProviderSettings {
  using Seconds = std::chrono::seconds;
  using Millis = std::chrono::milliseconds;

  // TLS material (file paths and the key password); none by default.
  std::optional<std::string> ca_cert;
  std::optional<std::string> client_cert;
  std::optional<std::string> client_key;
  std::optional<SecretString> client_key_password;
  bool accept_invalid_certs = false;
  /// Off where the mode checks the certificate chain but not the name in it.
  bool verify_host_name = true;

  // Tuning values read by the engine providers.
  Seconds connect_timeout{30};
  Seconds max_lifetime{1800};
  Seconds idle_timeout{600};
  Seconds query_timeout{300};
  Seconds health_check_interval{60};
  Seconds acquire_timeout{10};
  Seconds ping_timeout{5};
  Millis retry_initial_delay{100};
  std::uint32_t max_connections = 10;
  std::uint32_t fetch_size = 1000;
  std::uint32_t statement_cache_capacity = 100;
  std::uint32_t max_retries = 3;
  std::uint64_t max_result_rows = std::numeric_limits<std::uint64_t>::max();  ///< no limit
  double retry_backoff_multiplier = 2.0;
  bool validate_before_use = false;
  bool tcp_keepalive = true;

  std::map<std::string, std::string> extra_options;
  /// Set for a connection the catalogue keeps in read-only mode: an engine that
  /// can open its session read-only does so, under the statement checks.
  bool read_only = false;
  /// Ends the connect in progress when cancelled (a test the user called off).
  /// Only the connect that is handed it sees it; a provider does not keep it.
  std::optional<runtime::CancellationToken> connect_cancel;

  static ProviderSettings defaults() { return ProviderSettings{}; }
};

}  // namespace quorvelin::domain
