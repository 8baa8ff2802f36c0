// What the pool keeps per connection to rebuild its provider without the caller:
// the URL, the settings, the selected database, the driver options, the type and
// a way to reopen the connection's route (SSH tunnel, IAM token).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "domain/connections/database_type.h"
#include "domain/database/provider_settings.h"
#include "providers/database/factory/provider_factory.h"

namespace quorvelin::providers {

/// An open SSH tunnel (local listener plus its task), implemented by the tunnel
/// code. Dropping the last owner stops the listener.
class SshTunnel {
 public:
  virtual ~SshTunnel() = default;
  /// True once the listener task has ended.
  virtual bool listener_finished() const = 0;
};

struct ReopenedRoute {
  std::string url;
  std::shared_ptr<SshTunnel> tunnel;  ///< null when the connection has no tunnel
};

/// Prepares the connection's route again; blocking; throws lib::AppError.
using TunnelReopener = std::function<ReopenedRoute()>;

struct ConnectionSpec {
  std::string url;
  domain::ProviderSettings settings;
  std::optional<std::string> selected_database;
  DriverOptions driver;
  std::optional<TunnelReopener> reopener;
  domain::DatabaseType type = domain::DatabaseType::Postgresql;
};

}  // namespace quorvelin::providers
