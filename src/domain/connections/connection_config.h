// The settings record of a saved connection (ConnectionConfig) and its blocks:
// authentication, TLS, pool and SSH tunnel. Read by the shared strict record reader
// (support/json) from a parsed value, JSON text or a command argument; written as
// compact JSON in field order, absent values left out, has-flags only when true.
//
// Secret fields are SecretString (wiped on release); `credentials` is a JSON value.
//
// Thread safety: plain values.
// Errors: the readers throw support::json::JsonError; check_ssl_with_tunnel throws AppError.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "domain/connections/database_type.h"
#include "domain/connections/secret_string.h"
#include "support/json/decode.h"
#include "support/json/writer.h"

namespace quorvelin::domain {

using Json = support::json::Value;

enum class AuthType : std::uint8_t { Password, ApiKey, Iam, Oauth, Certificate, None };
enum class SslMode : std::uint8_t { Disable, Prefer, Require, VerifyCa, VerifyFull };
enum class SshAuthMethod : std::uint8_t { Agent, Password, PrivateKey };

std::string_view wire_name(AuthType type);
std::string_view wire_name(SslMode mode);
std::string_view wire_name(SshAuthMethod method);

using OptSecret = std::optional<SecretString>;
using OptText = std::optional<std::string>;

struct AuthConfig {
  AuthType type = AuthType::None;
  OptText username;
  OptSecret password;
  OptSecret api_key;
  OptSecret token;
  OptSecret certificate;
  OptSecret private_key;
  std::optional<Json> credentials;
  OptText region;
  OptText access_key_id;
  OptSecret secret_access_key;
  OptSecret session_token;
  OptText profile;
  bool has_password = false;
  bool has_api_key = false;
  bool has_token = false;
  bool has_private_key = false;
  bool has_certificate = false;
  bool has_secret_access_key = false;
  bool has_session_token = false;
  bool has_credentials = false;
};

struct SslConfig {
  SslMode mode = SslMode::Prefer;
  OptText ca_cert;
  OptText client_cert;
  OptText client_key;
  OptSecret client_key_password;
  bool has_client_key_password = false;
};

struct PoolConfig {
  std::optional<std::uint32_t> min_connections;
  std::optional<std::uint32_t> max_connections;
  std::optional<std::uint32_t> connection_timeout;
  std::optional<std::uint32_t> idle_timeout;
  std::optional<std::uint32_t> max_lifetime;
  std::optional<std::uint32_t> acquire_timeout;
  std::optional<bool> validate_on_borrow;
};

struct SSHTunnelConfig {
  bool enabled = false;
  std::string host;
  std::uint16_t port = 22;
  std::string username;
  SshAuthMethod auth_method = SshAuthMethod::Agent;
  OptSecret password;
  OptSecret private_key;
  OptText private_key_path;
  OptSecret passphrase;
  std::optional<std::uint32_t> keep_alive_interval;
  bool has_password = false;
  bool has_private_key = false;
  bool has_passphrase = false;
};

struct ConnectionConfig {
  // Never used by the reader, which requires `type`.
  DatabaseType type = DatabaseType::Postgresql;
  OptText host;
  std::optional<std::uint16_t> port;
  OptText database;
  OptText file_path;
  OptSecret connection_string;
  std::optional<AuthConfig> auth;
  std::optional<PoolConfig> connection_pooling;
  std::optional<std::uint32_t> query_timeout;
  std::optional<std::uint32_t> connection_timeout;
  std::optional<std::uint32_t> retry_attempts;
  std::optional<std::uint32_t> retry_delay;
  std::optional<SslConfig> ssl;
  std::optional<SSHTunnelConfig> ssh_tunnel;
  std::optional<bool> readonly;
  OptText application_name;
  OptText timezone;
  OptText charset;
  OptText auth_source;
  std::optional<bool> direct_connection;
  OptText replica_set;
  std::optional<Json> options;
  bool credentials_need_reentry = false;
  bool mcp_exposed = false;

  /// Reads a parsed value (null and non-objects fail naming "struct ConnectionConfig").
  static ConnectionConfig from_json(const Json& value);
  /// Reads JSON text; failures end with the position.
  static ConnectionConfig deserialize(std::string_view text);
  Json to_json() const;
  /// Compact JSON text in field order.
  std::string serialize() const;

  /// Replaces secrets by their has-flags and masks a connection-string password.
  void redact_secrets();
  /// Sets every has-flag of every present block to false.
  void clear_has_flags();
  /// True when any secret field is present (an empty text counts).
  bool holds_secret() const;

  /// Refuses verify-full (any engine) and verify-ca (engines whose driver checks the
  /// host name under verify-ca) through an enabled SSH tunnel: VALID_007.
  void check_ssl_with_tunnel() const;
};

Json to_json(const AuthConfig& auth);
Json to_json(const SslConfig& ssl);
Json to_json(const PoolConfig& pool);
Json to_json(const SSHTunnelConfig& tunnel);

/// The argument of a connection test.
struct TestConnectionRequest {
  std::string name;
  DatabaseType type = DatabaseType::Postgresql;
  ConnectionConfig config;

  static TestConnectionRequest from_json(const Json& value);
};

}  // namespace quorvelin::domain

namespace quorvelin::support::json {

template <>
struct EnumWireNames<domain::AuthType> {
  static constexpr std::array<std::string_view, 6> kNames{"password", "api-key", "iam", "oauth", "certificate", "none"};
};
template <>
struct EnumWireNames<domain::SslMode> {
  static constexpr std::array<std::string_view, 5> kNames{"disable", "prefer", "require", "verify-ca", "verify-full"};
};
template <>
struct EnumWireNames<domain::SshAuthMethod> {
  static constexpr std::array<std::string_view, 3> kNames{"agent", "password", "privateKey"};
};

// The catalogue's records, readable as fields of other records.
template <>
struct Decode<domain::DatabaseType> {
  static domain::DatabaseType decode(const Node& node);
};
template <>
struct Decode<domain::AuthConfig> {
  static domain::AuthConfig decode(const Node& node);
};
template <>
struct Decode<domain::SslConfig> {
  static domain::SslConfig decode(const Node& node);
};
template <>
struct Decode<domain::PoolConfig> {
  static domain::PoolConfig decode(const Node& node);
};
template <>
struct Decode<domain::SSHTunnelConfig> {
  static domain::SSHTunnelConfig decode(const Node& node);
};
template <>
struct Decode<domain::ConnectionConfig> {
  static domain::ConnectionConfig decode(const Node& node);
};
template <>
struct Decode<domain::SecretString> {
  static domain::SecretString decode(const Node& node) { return domain::SecretString(node.as<std::string>()); }
};

}  // namespace quorvelin::support::json
