// The provider settings the connection service derives from a connection's TLS
// configuration before it connects: Redis TLS material, and the PostgreSQL-family
// client key with its password. Each answers nothing when it does not apply, and
// the provider then gets the default settings.
#pragma once

#include <chrono>
#include <optional>

#include "domain/connections/connection_config.h"
#include "domain/database/provider_settings.h"

namespace quorvelin::providers::provider_settings {

/// Redis with an enabled ssl section naming at least one of the CA certificate,
/// client certificate or client key.
std::optional<domain::ProviderSettings> redis_tls(domain::DatabaseType type, const domain::ConnectionConfig& config);

/// PostgreSQL, CockroachDB or Redshift with an enabled ssl section holding a
/// client key and a non-empty key password.
std::optional<domain::ProviderSettings> postgres_client_key(domain::DatabaseType type,
                                                            const domain::ConnectionConfig& config);

/// MySQL or MariaDB with an enabled ssl section holding a client key and a
/// non-empty key password (the key's path stays in the URL).
std::optional<domain::ProviderSettings> mysql_client_key(domain::DatabaseType type,
                                                         const domain::ConnectionConfig& config);

/// ClickHouse over HTTPS with a CA certificate: the server is verified against that
/// CA alone; the name in its certificate is checked except for `verify-ca` and
/// `require`, which check the chain only, as libpq does.
std::optional<domain::ProviderSettings> clickhouse_tls(domain::DatabaseType type,
                                                       const domain::ConnectionConfig& config);

/// The time a connect may take, from the connection's `connectionTimeout` and its
/// pool block's (milliseconds; the smaller when both are set, 0 counting as unset),
/// rounded up to whole seconds, the unit every engine client takes.
std::optional<std::chrono::seconds> connect_timeout(const domain::ConnectionConfig& config);

/// redis_tls, else clickhouse_tls, else mysql_client_key, else postgres_client_key,
/// with connect_timeout applied: the settings argument of a connect.
std::optional<domain::ProviderSettings> derive(domain::DatabaseType type, const domain::ConnectionConfig& config);

}  // namespace quorvelin::providers::provider_settings
