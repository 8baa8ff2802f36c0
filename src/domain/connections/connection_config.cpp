#include "domain/connections/connection_config.h"

#include <array>

#include "domain/connections/connection_string_mask.h"
#include "lib/app_error.h"

namespace quorvelin::domain {
namespace {

constexpr std::array<std::string_view, 6> kAuthTypeNames = {"password", "api-key", "iam", "oauth", "certificate", "none"};
constexpr std::array<std::string_view, 5> kSslModeNames = {"disable", "prefer", "require", "verify-ca", "verify-full"};
constexpr std::array<std::string_view, 3> kSshMethodNames = {"agent", "password", "privateKey"};

std::array<std::string_view, kDatabaseTypeCount> database_type_names() {
  std::array<std::string_view, kDatabaseTypeCount> names{};
  for (std::size_t i = 0; i < kDatabaseTypeCount; ++i) names[i] = wire_name(all_database_types()[i]);
  return names;
}

OptSecret read_opt_secret(const Json& value) {
  auto text = read_opt_string(value);
  if (!text) return std::nullopt;
  return SecretString(std::move(*text));
}

std::optional<Json> read_opt_any(const Json& value) {
  if (value.is_null()) return std::nullopt;
  return value;
}

void put(Json& out, std::string_view key, const OptText& value) {
  if (value) out[std::string(key)] = *value;
}
void put(Json& out, std::string_view key, const OptSecret& value) {
  if (value) out[std::string(key)] = value->str();
}
template <typename T>
void put(Json& out, std::string_view key, const std::optional<T>& value) {
  if (value) out[std::string(key)] = *value;
}
void put_flag(Json& out, std::string_view key, bool flag) {
  if (flag) out[std::string(key)] = true;
}

bool secret_present(const OptSecret& value) { return value.has_value(); }
bool secret_nonempty(const OptSecret& value) { return value && !value->empty(); }

}  // namespace

std::string_view wire_name(AuthType type) { return kAuthTypeNames[static_cast<std::size_t>(type)]; }
std::string_view wire_name(SslMode mode) { return kSslModeNames[static_cast<std::size_t>(mode)]; }
std::string_view wire_name(SshAuthMethod method) { return kSshMethodNames[static_cast<std::size_t>(method)]; }

DatabaseType read_database_type(const Json& value) {
  static const auto names = database_type_names();
  return all_database_types()[read_variant(value, names, "DatabaseType")];
}

AuthConfig read_auth_config(const Json& value) {
  static constexpr std::array<std::string_view, 21> kKeys = {
      "type", "username", "password", "apiKey", "token", "certificate", "privateKey", "credentials",
      "region", "accessKeyId", "secretAccessKey", "sessionToken", "profile", "hasPassword", "hasApiKey",
      "hasToken", "hasPrivateKey", "hasCertificate", "hasSecretAccessKey", "hasSessionToken", "hasCredentials"};
  AuthConfig a;
  bool has_type = false;
  ObjectReader(value, "struct AuthConfig").for_each(kKeys, [&](std::size_t i, const Json& v) {
    switch (i) {
      case 0: a.type = static_cast<AuthType>(read_variant(v, kAuthTypeNames, "AuthType")); has_type = true; break;
      case 1: a.username = read_opt_string(v); break;
      case 2: a.password = read_opt_secret(v); break;
      case 3: a.api_key = read_opt_secret(v); break;
      case 4: a.token = read_opt_secret(v); break;
      case 5: a.certificate = read_opt_secret(v); break;
      case 6: a.private_key = read_opt_secret(v); break;
      case 7: a.credentials = read_opt_any(v); break;
      case 8: a.region = read_opt_string(v); break;
      case 9: a.access_key_id = read_opt_string(v); break;
      case 10: a.secret_access_key = read_opt_secret(v); break;
      case 11: a.session_token = read_opt_secret(v); break;
      case 12: a.profile = read_opt_string(v); break;
      case 13: a.has_password = read_bool(v); break;
      case 14: a.has_api_key = read_bool(v); break;
      case 15: a.has_token = read_bool(v); break;
      case 16: a.has_private_key = read_bool(v); break;
      case 17: a.has_certificate = read_bool(v); break;
      case 18: a.has_secret_access_key = read_bool(v); break;
      case 19: a.has_session_token = read_bool(v); break;
      case 20: a.has_credentials = read_bool(v); break;
    }
  });
  if (!has_type) fail_missing("type");
  return a;
}

SslConfig read_ssl_config(const Json& value) {
  static constexpr std::array<std::string_view, 6> kKeys = {"mode", "caCert", "clientCert", "clientKey",
                                                            "clientKeyPassword", "hasClientKeyPassword"};
  SslConfig s;
  bool has_mode = false;
  ObjectReader(value, "struct SslConfig").for_each(kKeys, [&](std::size_t i, const Json& v) {
    switch (i) {
      case 0: s.mode = static_cast<SslMode>(read_variant(v, kSslModeNames, "SslMode")); has_mode = true; break;
      case 1: s.ca_cert = read_opt_string(v); break;
      case 2: s.client_cert = read_opt_string(v); break;
      case 3: s.client_key = read_opt_string(v); break;
      case 4: s.client_key_password = read_opt_secret(v); break;
      case 5: s.has_client_key_password = read_bool(v); break;
    }
  });
  if (!has_mode) fail_missing("mode");
  return s;
}

PoolConfig read_pool_config(const Json& value) {
  static constexpr std::array<std::string_view, 7> kKeys = {"minConnections", "maxConnections", "connectionTimeout",
                                                            "idleTimeout",    "maxLifetime",    "acquireTimeout",
                                                            "validateOnBorrow"};
  PoolConfig p;
  ObjectReader(value, "struct PoolConfig").for_each(kKeys, [&](std::size_t i, const Json& v) {
    switch (i) {
      case 0: p.min_connections = read_opt_u32(v); break;
      case 1: p.max_connections = read_opt_u32(v); break;
      case 2: p.connection_timeout = read_opt_u32(v); break;
      case 3: p.idle_timeout = read_opt_u32(v); break;
      case 4: p.max_lifetime = read_opt_u32(v); break;
      case 5: p.acquire_timeout = read_opt_u32(v); break;
      case 6: p.validate_on_borrow = read_opt_bool(v); break;
    }
  });
  return p;
}

SSHTunnelConfig read_ssh_tunnel_config(const Json& value) {
  static constexpr std::array<std::string_view, 13> kKeys = {
      "enabled",    "host",           "port",       "username",          "authMethod",  "password",      "privateKey",
      "privateKeyPath", "passphrase", "keepAliveInterval", "hasPassword", "hasPrivateKey", "hasPassphrase"};
  SSHTunnelConfig t;
  std::array<bool, 5> required{};
  ObjectReader(value, "struct SSHTunnelConfig").for_each(kKeys, [&](std::size_t i, const Json& v) {
    if (i < required.size()) required[i] = true;
    switch (i) {
      case 0: t.enabled = read_bool(v); break;
      case 1: t.host = read_string(v); break;
      case 2: t.port = read_u16(v); break;
      case 3: t.username = read_string(v); break;
      case 4: t.auth_method = static_cast<SshAuthMethod>(read_variant(v, kSshMethodNames, "SshAuthMethod")); break;
      case 5: t.password = read_opt_secret(v); break;
      case 6: t.private_key = read_opt_secret(v); break;
      case 7: t.private_key_path = read_opt_string(v); break;
      case 8: t.passphrase = read_opt_secret(v); break;
      case 9: t.keep_alive_interval = read_opt_u32(v); break;
      case 10: t.has_password = read_bool(v); break;
      case 11: t.has_private_key = read_bool(v); break;
      case 12: t.has_passphrase = read_bool(v); break;
    }
  });
  for (std::size_t i = 0; i < required.size(); ++i) {
    if (!required[i]) fail_missing(kKeys[i]);
  }
  return t;
}

ConnectionConfig ConnectionConfig::from_json(const Json& value) {
  static constexpr std::array<std::string_view, 24> kKeys = {
      "type",         "host",         "port",          "database",         "filePath",  "connectionString",
      "auth",         "connectionPooling", "queryTimeout", "connectionTimeout", "retryAttempts", "retryDelay",
      "ssl",          "sshTunnel",    "readonly",      "applicationName",  "timezone",  "charset",
      "authSource",   "directConnection", "replicaSet", "options",         "credentialsNeedReentry", "mcpExposed"};
  ConnectionConfig c;
  bool has_type = false;
  ObjectReader(value, "struct ConnectionConfig").for_each(kKeys, [&](std::size_t i, const Json& v) {
    switch (i) {
      case 0: c.type = read_database_type(v); has_type = true; break;
      case 1: c.host = read_opt_string(v); break;
      case 2: c.port = read_opt_u16(v); break;
      case 3: c.database = read_opt_string(v); break;
      case 4: c.file_path = read_opt_string(v); break;
      case 5: c.connection_string = read_opt_secret(v); break;
      case 6: if (!v.is_null()) c.auth = read_auth_config(v); break;
      case 7: if (!v.is_null()) c.connection_pooling = read_pool_config(v); break;
      case 8: c.query_timeout = read_opt_u32(v); break;
      case 9: c.connection_timeout = read_opt_u32(v); break;
      case 10: c.retry_attempts = read_opt_u32(v); break;
      case 11: c.retry_delay = read_opt_u32(v); break;
      case 12: if (!v.is_null()) c.ssl = read_ssl_config(v); break;
      case 13: if (!v.is_null()) c.ssh_tunnel = read_ssh_tunnel_config(v); break;
      case 14: c.readonly = read_opt_bool(v); break;
      case 15: c.application_name = read_opt_string(v); break;
      case 16: c.timezone = read_opt_string(v); break;
      case 17: c.charset = read_opt_string(v); break;
      case 18: c.auth_source = read_opt_string(v); break;
      case 19: c.direct_connection = read_opt_bool(v); break;
      case 20: c.replica_set = read_opt_string(v); break;
      case 21: c.options = read_opt_any(v); break;
      case 22: c.credentials_need_reentry = read_bool(v); break;
      case 23: c.mcp_exposed = read_bool(v); break;
    }
  });
  if (!has_type) fail_missing("type");
  return c;
}

ConnectionConfig ConnectionConfig::deserialize(std::string_view text) {
  return decode_text(text, [](const Json& v) { return from_json(v); });
}

Json to_json(const AuthConfig& a) {
  Json out = Json::object();
  out["type"] = wire_name(a.type);
  put(out, "username", a.username);
  put(out, "password", a.password);
  put(out, "apiKey", a.api_key);
  put(out, "token", a.token);
  put(out, "certificate", a.certificate);
  put(out, "privateKey", a.private_key);
  put(out, "credentials", a.credentials);
  put(out, "region", a.region);
  put(out, "accessKeyId", a.access_key_id);
  put(out, "secretAccessKey", a.secret_access_key);
  put(out, "sessionToken", a.session_token);
  put(out, "profile", a.profile);
  put_flag(out, "hasPassword", a.has_password);
  put_flag(out, "hasApiKey", a.has_api_key);
  put_flag(out, "hasToken", a.has_token);
  put_flag(out, "hasPrivateKey", a.has_private_key);
  put_flag(out, "hasCertificate", a.has_certificate);
  put_flag(out, "hasSecretAccessKey", a.has_secret_access_key);
  put_flag(out, "hasSessionToken", a.has_session_token);
  put_flag(out, "hasCredentials", a.has_credentials);
  return out;
}

Json to_json(const SslConfig& s) {
  Json out = Json::object();
  out["mode"] = wire_name(s.mode);
  put(out, "caCert", s.ca_cert);
  put(out, "clientCert", s.client_cert);
  put(out, "clientKey", s.client_key);
  put(out, "clientKeyPassword", s.client_key_password);
  put_flag(out, "hasClientKeyPassword", s.has_client_key_password);
  return out;
}

Json to_json(const PoolConfig& p) {
  Json out = Json::object();
  put(out, "minConnections", p.min_connections);
  put(out, "maxConnections", p.max_connections);
  put(out, "connectionTimeout", p.connection_timeout);
  put(out, "idleTimeout", p.idle_timeout);
  put(out, "maxLifetime", p.max_lifetime);
  put(out, "acquireTimeout", p.acquire_timeout);
  put(out, "validateOnBorrow", p.validate_on_borrow);
  return out;
}

Json to_json(const SSHTunnelConfig& t) {
  Json out = Json::object();
  out["enabled"] = t.enabled;
  out["host"] = t.host;
  out["port"] = t.port;
  out["username"] = t.username;
  out["authMethod"] = wire_name(t.auth_method);
  put(out, "password", t.password);
  put(out, "privateKey", t.private_key);
  put(out, "privateKeyPath", t.private_key_path);
  put(out, "passphrase", t.passphrase);
  put(out, "keepAliveInterval", t.keep_alive_interval);
  put_flag(out, "hasPassword", t.has_password);
  put_flag(out, "hasPrivateKey", t.has_private_key);
  put_flag(out, "hasPassphrase", t.has_passphrase);
  return out;
}

Json ConnectionConfig::to_json() const {
  Json out = Json::object();
  out["type"] = wire_name(type);
  put(out, "host", host);
  put(out, "port", port);
  put(out, "database", database);
  put(out, "filePath", file_path);
  put(out, "connectionString", connection_string);
  if (auth) out["auth"] = domain::to_json(*auth);
  if (connection_pooling) out["connectionPooling"] = domain::to_json(*connection_pooling);
  put(out, "queryTimeout", query_timeout);
  put(out, "connectionTimeout", connection_timeout);
  put(out, "retryAttempts", retry_attempts);
  put(out, "retryDelay", retry_delay);
  if (ssl) out["ssl"] = domain::to_json(*ssl);
  if (ssh_tunnel) out["sshTunnel"] = domain::to_json(*ssh_tunnel);
  put(out, "readonly", readonly);
  put(out, "applicationName", application_name);
  put(out, "timezone", timezone);
  put(out, "charset", charset);
  put(out, "authSource", auth_source);
  put(out, "directConnection", direct_connection);
  put(out, "replicaSet", replica_set);
  put(out, "options", options);
  put_flag(out, "credentialsNeedReentry", credentials_need_reentry);
  out["mcpExposed"] = mcp_exposed;
  return out;
}

std::string ConnectionConfig::serialize() const { return compact(to_json()); }

void ConnectionConfig::redact_secrets() {
  if (auth) {
    AuthConfig& a = *auth;
    a.has_password = secret_nonempty(a.password);
    a.has_api_key = secret_nonempty(a.api_key);
    a.has_token = secret_nonempty(a.token);
    a.has_private_key = secret_nonempty(a.private_key);
    a.has_certificate = secret_nonempty(a.certificate);
    a.has_secret_access_key = secret_nonempty(a.secret_access_key);
    a.has_session_token = secret_nonempty(a.session_token);
    a.has_credentials = a.credentials.has_value();
    a.password.reset();
    a.api_key.reset();
    a.token.reset();
    a.private_key.reset();
    a.certificate.reset();
    a.secret_access_key.reset();
    a.session_token.reset();
    a.credentials.reset();
  }
  if (ssh_tunnel) {
    SSHTunnelConfig& t = *ssh_tunnel;
    t.has_password = secret_nonempty(t.password);
    t.has_private_key = secret_nonempty(t.private_key);
    t.has_passphrase = secret_nonempty(t.passphrase);
    t.password.reset();
    t.private_key.reset();
    t.passphrase.reset();
  }
  if (ssl) {
    ssl->has_client_key_password = secret_nonempty(ssl->client_key_password);
    ssl->client_key_password.reset();
  }
  if (connection_string) connection_string = SecretString(mask_connection_string(connection_string->view()));
}

void ConnectionConfig::clear_has_flags() {
  if (auth) {
    auth->has_password = auth->has_api_key = auth->has_token = auth->has_private_key = false;
    auth->has_certificate = auth->has_secret_access_key = auth->has_session_token = auth->has_credentials = false;
  }
  if (ssh_tunnel) ssh_tunnel->has_password = ssh_tunnel->has_private_key = ssh_tunnel->has_passphrase = false;
  if (ssl) ssl->has_client_key_password = false;
}

bool ConnectionConfig::holds_secret() const {
  if (connection_string) return true;
  if (auth && (secret_present(auth->password) || secret_present(auth->api_key) || secret_present(auth->token) ||
               secret_present(auth->private_key) || secret_present(auth->certificate) ||
               secret_present(auth->secret_access_key) || secret_present(auth->session_token) ||
               auth->credentials.has_value())) {
    return true;
  }
  if (ssh_tunnel && (secret_present(ssh_tunnel->password) || secret_present(ssh_tunnel->private_key) ||
                     secret_present(ssh_tunnel->passphrase))) {
    return true;
  }
  return ssl && secret_present(ssl->client_key_password);
}

void ConnectionConfig::check_ssl_with_tunnel() const {
  if (!ssl || !ssh_tunnel || !ssh_tunnel->enabled) return;
  const std::string shown_host = host.value_or("<host>");
  using lib::AppError;
  using lib::ErrorCode;
  if (ssl->mode == SslMode::VerifyFull) {
    throw AppError(ErrorCode::VALID_007,
                   "Can't use SSL mode 'verify-full' with an SSH tunnel. The tunnel forwards the connection through "
                   "127.0.0.1, so verify-full checks the certificate's hostname against 127.0.0.1 instead of the real "
                   "host '" + shown_host +
                       "' and the handshake fails. Switch to SSL mode 'verify-ca' - it still validates the certificate "
                       "against your CA, and the SSH tunnel already secures the network path to the host - or connect "
                       "without the SSH tunnel.");
  }
  const bool ca_ok = type == DatabaseType::Postgresql || type == DatabaseType::Cockroachdb ||
                     type == DatabaseType::Redshift || type == DatabaseType::Mysql || type == DatabaseType::Mariadb;
  if (ssl->mode == SslMode::VerifyCa && !ca_ok) {
    throw AppError(ErrorCode::VALID_007,
                   "Can't use SSL mode 'verify-ca' with an SSH tunnel on this engine. The tunnel forwards the "
                   "connection through 127.0.0.1, and this engine's driver still checks the certificate hostname "
                   "under verify-ca - so it validates against 127.0.0.1 instead of the real host '" + shown_host +
                       "' and the handshake fails. Switch to SSL mode 'require' (still encrypted; the SSH tunnel "
                       "already secures the network path to the host), or connect without the SSH tunnel.");
  }
}

TestConnectionRequest TestConnectionRequest::from_json(const Json& value) {
  static constexpr std::array<std::string_view, 3> kKeys = {"name", "type", "config"};
  TestConnectionRequest r;
  std::array<bool, 3> seen{};
  ObjectReader(value, "struct TestConnectionRequest").for_each(kKeys, [&](std::size_t i, const Json& v) {
    seen[i] = true;
    switch (i) {
      case 0: r.name = read_string(v); break;
      case 1: r.type = read_database_type(v); break;
      case 2: r.config = ConnectionConfig::from_json(v); break;
    }
  });
  for (std::size_t i = 0; i < seen.size(); ++i) {
    if (!seen[i]) fail_missing(kKeys[i]);
  }
  return r;
}

}  // namespace quorvelin::domain
