/*
 * Turns a connection's ssl block and time-outs into provider settings, or into nothing when the
 * defaults will do. Each TLS derivation checks the type and that ssl is present and not disabled,
 * then starts from the default settings and overwrites only the fields it carries. Their type
 * tests do not overlap, so at most one of them answers for a connection; the time-out is then laid
 * over that answer or over fresh defaults.
 */
#include "providers/database/factory/provider_settings.h"

namespace quorvelin::providers::provider_settings {

using domain::DatabaseType;
using domain::SslMode;

namespace {
bool postgres_family(DatabaseType t) {
  return t == DatabaseType::Postgresql || t == DatabaseType::Cockroachdb || t == DatabaseType::Redshift;
}
}  // namespace

std::optional<domain::ProviderSettings> redis_tls(DatabaseType type, const domain::ConnectionConfig& config) {
  if (type != DatabaseType::Redis || !config.ssl || config.ssl->mode == SslMode::Disable) return std::nullopt;
  const auto& ssl = *config.ssl;
  if (!ssl.ca_cert && !ssl.client_cert && !ssl.client_key) return std::nullopt;
  auto settings = domain::ProviderSettings::defaults();
  settings.ca_cert = ssl.ca_cert;
  settings.client_cert = ssl.client_cert;
  settings.client_key = ssl.client_key;
  if (ssl.client_key_password && !ssl.client_key_password->empty()) settings.client_key_password = *ssl.client_key_password;
  // The CA decides for require: with a non-empty one the certificate is verified, while with only
  // a client certificate an invalid server certificate is accepted. Prefer accepts it even with a
  // CA; the two verify modes do not.
  settings.accept_invalid_certs =
      ssl.mode == SslMode::Prefer || (ssl.mode == SslMode::Require && !(ssl.ca_cert && !ssl.ca_cert->empty()));
  return settings;
}

std::optional<domain::ProviderSettings> clickhouse_tls(DatabaseType type, const domain::ConnectionConfig& config) {
  if (type != DatabaseType::Clickhouse || !config.ssl || config.ssl->mode == SslMode::Disable) return std::nullopt;
  const auto& ssl = *config.ssl;
  if (!ssl.ca_cert || ssl.ca_cert->empty()) return std::nullopt;
  auto settings = domain::ProviderSettings::defaults();
  settings.ca_cert = ssl.ca_cert;
  // Only verify-full checks the name: a weaker mode never checks more than a stronger one.
  settings.verify_host_name = ssl.mode == SslMode::VerifyFull;
  return settings;
}

std::optional<domain::ProviderSettings> postgres_client_key(DatabaseType type,
                                                            const domain::ConnectionConfig& config) {
  if (!postgres_family(type) || !config.ssl || config.ssl->mode == SslMode::Disable) return std::nullopt;
  const auto& ssl = *config.ssl;
  if (!ssl.client_key || !ssl.client_key_password || ssl.client_key_password->empty()) return std::nullopt;
  auto settings = domain::ProviderSettings::defaults();
  settings.client_cert = ssl.client_cert;
  settings.client_key = ssl.client_key;
  settings.client_key_password = *ssl.client_key_password;
  return settings;
}

std::optional<domain::ProviderSettings> mysql_client_key(DatabaseType type, const domain::ConnectionConfig& config) {
  if ((type != DatabaseType::Mysql && type != DatabaseType::Mariadb) || !config.ssl ||
      config.ssl->mode == SslMode::Disable) {
    return std::nullopt;
  }
  const auto& ssl = *config.ssl;
  if (!ssl.client_key || !ssl.client_key_password || ssl.client_key_password->empty()) return std::nullopt;
  auto settings = domain::ProviderSettings::defaults();
  settings.client_key_password = *ssl.client_key_password;
  return settings;
}

std::optional<std::chrono::seconds> connect_timeout(const domain::ConnectionConfig& config) {
  std::optional<std::uint32_t> ms;
  auto take = [&ms](const std::optional<std::uint32_t>& value) {
    // Keeps the smallest non-zero value seen, so the order of the calls does not matter: 60000 and
    // 2000 give 2000. Without the test for zero, an unset 0 would win as the smallest.
    if (value && *value > 0 && (!ms || *value < *ms)) ms = *value;
  };
  take(config.connection_timeout);
  if (config.connection_pooling) take(config.connection_pooling->connection_timeout);
  if (!ms) return std::nullopt;
  // Adding 999 before dividing rounds up: 2500 becomes 3499 and then 3. The sum is taken in 64
  // bits because 4294967295 + 999 would wrap in 32.
  return std::chrono::seconds((static_cast<std::uint64_t>(*ms) + 999) / 1000);
}

std::optional<domain::ProviderSettings> derive(DatabaseType type, const domain::ConnectionConfig& config) {
  std::optional<domain::ProviderSettings> s = redis_tls(type, config);
  if (!s) s = clickhouse_tls(type, config);
  if (!s) s = mysql_client_key(type, config);
  if (!s) s = postgres_client_key(type, config);
  if (auto limit = connect_timeout(config)) {
    // Defaults are created only to carry a limit; without one an empty answer stays empty, and the
    // factory fills in the defaults itself.
    if (!s) s = domain::ProviderSettings::defaults();
    s->connect_timeout = *limit;
  }
  return s;
}

}  // namespace quorvelin::providers::provider_settings
