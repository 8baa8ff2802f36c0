/*
 * Checks how a connection's TLS block and time-outs become provider settings. One helper builds
 * the configurations, and tables of cases run them through the derivation for one or several
 * engines, so the expected outcome of each ssl mode or time-out can be read from a single row.
 * Some checks call one engine's derivation directly to pin down when it answers nothing. The last
 * test fixes the default values that every derivation starts from.
 */
#include "providers/database/factory/provider_settings.h"

#include <gtest/gtest.h>

namespace quorvelin::providers {
namespace {

using domain::ConnectionConfig;
using domain::DatabaseType;
using domain::SslConfig;
using domain::SslMode;

// Builds a configuration whose ssl block is always present, even for the disabled mode, so that
// case tests the mode and not a missing block. No client certificate is ever set.
ConnectionConfig with_ssl(SslMode mode, std::optional<std::string> ca, std::optional<std::string> key = std::nullopt,
                          std::optional<std::string> password = std::nullopt) {
  ConnectionConfig c;
  SslConfig ssl;
  ssl.mode = mode;
  ssl.ca_cert = std::move(ca);
  ssl.client_key = std::move(key);
  // Wrapped only when given, so a case can tell a missing password from one that is present but
  // empty; the derivations treat both as no password.
  if (password) ssl.client_key_password = domain::SecretString(*password);
  c.ssl = ssl;
  return c;
}

TEST(ProviderSettingsDerivation, RedisTlsFollowsTheSslMode) {
  // Every row is run with a CA certificate, so the rows differ by the mode alone.
  struct Case {
    const char* name;
    SslMode mode;
    bool derived;
    bool accept_invalid;
  } cases[] = {
      {"disable", SslMode::Disable, false, false}, {"prefer", SslMode::Prefer, true, true},
      // require verifies against a CA it is given.
      {"require", SslMode::Require, true, false},  {"verify-ca", SslMode::VerifyCa, true, false},
      {"verify-full", SslMode::VerifyFull, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = provider_settings::derive(DatabaseType::Redis, with_ssl(c.mode, "/ca.pem"));
    ASSERT_EQ(s.has_value(), c.derived);
    // A disabled mode derives nothing, so there are no settings to look into; its last column is
    // never compared.
    if (!s) continue;
    EXPECT_EQ(s->ca_cert, "/ca.pem");
    EXPECT_FALSE(s->client_cert.has_value());
    EXPECT_EQ(s->accept_invalid_certs, c.accept_invalid);
  }
  // Three separate reasons for no answer: an ssl block that names no material, a type other than
  // Redis, and no ssl block at all.
  EXPECT_FALSE(provider_settings::redis_tls(DatabaseType::Redis, with_ssl(SslMode::Require, std::nullopt)));
  EXPECT_FALSE(provider_settings::redis_tls(DatabaseType::Mysql, with_ssl(SslMode::Require, "/ca.pem")));
  EXPECT_FALSE(provider_settings::redis_tls(DatabaseType::Redis, ConnectionConfig{}));
}

TEST(ProviderSettingsDerivation, PostgresClientKeyNeedsANonEmptyPassword) {
  for (auto type : {DatabaseType::Postgresql, DatabaseType::Cockroachdb, DatabaseType::Redshift}) {
    // These configurations set no time-out, so whatever derive returns here comes from the TLS
    // part alone; the same holds for the refusals below, where it returns nothing.
    auto s = provider_settings::derive(type, with_ssl(SslMode::VerifyFull, std::nullopt, "/k.pem", "pw"));
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->client_key, "/k.pem");
    EXPECT_EQ(s->client_key_password->str(), "pw");
    EXPECT_FALSE(s->ca_cert.has_value());
  }
  EXPECT_FALSE(provider_settings::derive(DatabaseType::Postgresql,
                                         with_ssl(SslMode::Require, std::nullopt, "/k.pem", "")));
  EXPECT_FALSE(provider_settings::derive(DatabaseType::Postgresql, with_ssl(SslMode::Require, std::nullopt, "/k.pem")));
  EXPECT_FALSE(provider_settings::derive(DatabaseType::Postgresql,
                                         with_ssl(SslMode::Disable, std::nullopt, "/k.pem", "pw")));
}

// MySQL and MariaDB take the key's pass phrase from the settings (the paths travel in
// the URL); without it an encrypted key could never be opened.
TEST(ProviderSettingsDerivation, MysqlClientKeyPassPhrase) {
  for (auto type : {DatabaseType::Mysql, DatabaseType::Mariadb}) {
    auto s = provider_settings::derive(type, with_ssl(SslMode::Require, std::nullopt, "/k.pem", "pw"));
    ASSERT_TRUE(s.has_value());
    ASSERT_TRUE(s->client_key_password.has_value());
    EXPECT_EQ(s->client_key_password->str(), "pw");
    // The key was in the configuration, yet it must not appear in the settings: only the pass
    // phrase is copied for these two types.
    EXPECT_FALSE(s->client_key.has_value());
    EXPECT_FALSE(provider_settings::derive(type, with_ssl(SslMode::Require, std::nullopt, "/k.pem", "")));
    EXPECT_FALSE(provider_settings::derive(type, with_ssl(SslMode::Disable, std::nullopt, "/k.pem", "pw")));
  }
}

// ClickHouse trusts the connection's CA in place of the system store; only
// verify-full checks the name, so prefer checks no more than require.
TEST(ProviderSettingsDerivation, ClickHouseCaFollowsTheSslMode) {
  struct Case {
    const char* name;
    SslMode mode;
    bool derived;
    // Compared only when settings are derived, so the value in the disabled row has no effect.
    bool verify_host;
  } cases[] = {
      {"disable", SslMode::Disable, false, true},        {"prefer", SslMode::Prefer, true, false},
      {"require", SslMode::Require, true, false},        {"verify-ca", SslMode::VerifyCa, true, false},
      {"verify-full", SslMode::VerifyFull, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = provider_settings::derive(DatabaseType::Clickhouse, with_ssl(c.mode, "/ca.pem"));
    ASSERT_EQ(s.has_value(), c.derived);
    if (!s) continue;
    EXPECT_EQ(s->ca_cert, "/ca.pem");
    EXPECT_EQ(s->verify_host_name, c.verify_host);
    // Even prefer keeps certificate verification on here, unlike Redis in the same mode, because
    // the ClickHouse derivation leaves this field at its default.
    EXPECT_FALSE(s->accept_invalid_certs);
  }
  // Without a CA the system store and the full check stay as they were.
  EXPECT_FALSE(provider_settings::clickhouse_tls(DatabaseType::Clickhouse, with_ssl(SslMode::VerifyCa, std::nullopt)));
  EXPECT_FALSE(provider_settings::clickhouse_tls(DatabaseType::Clickhouse, with_ssl(SslMode::VerifyCa, "")));
}

// Both time-outs are milliseconds; engine clients take whole seconds, so a part
// second rounds up rather than to a zero that some clients read as "no limit".
TEST(ProviderSettingsDerivation, ConnectTimeoutReachesEveryEngine) {
  using std::chrono::seconds;
  struct Case {
    const char* name;
    // Milliseconds as configured, for the connection itself and for its pool block; absent means
    // not set.
    std::optional<std::uint32_t> top, pool;
    std::optional<seconds> expected;
  } cases[] = {
      {"neither", std::nullopt, std::nullopt, std::nullopt},
      {"the connection's", 5000, std::nullopt, seconds(5)},
      {"the pool's", std::nullopt, 2000, seconds(2)},
      {"the smaller of both", 60000, 2000, seconds(2)},
      {"a part second rounds up", 1, std::nullopt, seconds(1)},
      {"2.5 s", 2500, std::nullopt, seconds(3)},
      {"0 is unset", 0, 4000, seconds(4)},
      {"the largest", 4294967295u, std::nullopt, seconds(4294968)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (auto type : {DatabaseType::Mysql, DatabaseType::Redis, DatabaseType::Clickhouse, DatabaseType::Postgresql}) {
      // A key with a password and no CA gives Mysql, Postgresql and Redis TLS settings of their
      // own, while Clickhouse, which needs a CA, gets none. So the time-out is tested both over
      // derived settings and over fresh defaults.
      ConnectionConfig config = with_ssl(SslMode::Require, std::nullopt, "/k.pem", "pw");
      config.connection_timeout = c.top;
      // The pool block is created only for rows that give it a value, so the other rows also cover
      // a configuration without one.
      if (c.pool) {
        domain::PoolConfig pool;
        pool.connection_timeout = c.pool;
        config.connection_pooling = pool;
      }
      auto s = provider_settings::derive(type, config);
      EXPECT_EQ(provider_settings::connect_timeout(config), c.expected);
      // The TLS settings an engine derives keep their material beside the time-out.
      if (type == DatabaseType::Mysql) {
        // Required in every row, including the one without a time-out, so applying a limit cannot
        // have replaced the TLS settings with plain defaults.
        ASSERT_TRUE(s && s->client_key_password);
      }
      // Settings may be absent only when no time-out is expected, as happens for Clickhouse in the
      // first row.
      ASSERT_TRUE(s || !c.expected);
      if (s) {
        // Without a limit, settings that exist for their TLS part must keep the default connect
        // time-out.
        EXPECT_EQ(s->connect_timeout, c.expected.value_or(domain::ProviderSettings::defaults().connect_timeout));
      }
    }
  }
}

// The derivations overwrite only some fields, so these values are what the others carry. Redis
// settings, for example, keep the host name check, and ClickHouse settings keep rejecting invalid
// certificates.
TEST(ProviderSettingsDerivation, DefaultsCarryNoTlsMaterial) {
  auto d = domain::ProviderSettings::defaults();
  EXPECT_FALSE(d.ca_cert || d.client_cert || d.client_key || d.client_key_password);
  EXPECT_FALSE(d.accept_invalid_certs);
  EXPECT_TRUE(d.verify_host_name);
  EXPECT_FALSE(d.validate_before_use);
  EXPECT_DOUBLE_EQ(d.retry_backoff_multiplier, 2.0);
  EXPECT_TRUE(d.extra_options.empty());
}

}  // namespace
}  // namespace quorvelin::providers
