/*
 * Reads and writes the settings of a connection as JSON, hides their secrets, and refuses TLS
 * modes that cannot work through an SSH tunnel. The readers are the Decode specializations at the
 * end; from_json and deserialize both reach them, and the outer record pulls in the blocks through
 * its own fields. The writers mirror the readers key by key, so a new field needs an entry in
 * both, and a new secret also one in redact_secrets and holds_secret. Output order is the order of
 * the put calls, and serialize turns that object into text.
 */
#include "domain/connections/connection_config.h"

#include <array>

#include "domain/connections/connection_string_mask.h"
#include "base/error/app_error.h"

namespace quorvelin::domain {
namespace json = support::json;
namespace {

// The put overloads skip an empty optional, so the key is missing rather than null. A present but
// empty text is still written: database "" gives "database":"".
void put(Json& out, std::string_view key, const OptText& value) {
  if (value) out[std::string(key)] = *value;
}
// Writes the plain text of the secret, so output meant for display needs redact_secrets
// beforehand.
void put(Json& out, std::string_view key, const OptSecret& value) {
  if (value) out[std::string(key)] = value->str();
}
// Serves numbers, booleans and JSON values. For OptText and OptSecret the two plain functions
// above win overload resolution, which is how a secret gets to its str() call.
template <typename T>
void put(Json& out, std::string_view key, const std::optional<T>& value) {
  if (value) out[std::string(key)] = *value;
}
// A false flag is left out. The reader gives a missing flag its default of false, so nothing is
// lost on a round trip.
void put_flag(Json& out, std::string_view key, bool flag) {
  if (flag) out[std::string(key)] = true;
}

// Two tests on purpose: holds_secret counts a present empty text, while the has-flags ask whether
// there is something in it. For password "" the first gives true and the second false.
bool secret_present(const OptSecret& value) { return value.has_value(); }
bool secret_nonempty(const OptSecret& value) { return value && !value->empty(); }

}  // namespace

std::string_view wire_name(AuthType type) { return json::wire_name_of(type); }
std::string_view wire_name(SslMode mode) { return json::wire_name_of(mode); }
std::string_view wire_name(SshAuthMethod method) { return json::wire_name_of(method); }

ConnectionConfig ConnectionConfig::from_json(const Json& value) { return json::decode<ConnectionConfig>(value); }

ConnectionConfig ConnectionConfig::deserialize(std::string_view text) {
  return json::decode_text<ConnectionConfig>(text);
}

// Writes secrets and has-flags independently of each other. A config as read may hold a password
// with no hasPassword flag; after redaction it is the reverse.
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

// The blocks are written through domain::to_json because inside this member the plain name to_json
// finds the member itself, which takes no argument. A present block with no values set still
// appears, as with "connectionPooling":{}.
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
  // Written even when false, unlike the has-flags and credentialsNeedReentry, so the smallest
  // output is {"type":"postgresql","mcpExposed":false}.
  out["mcpExposed"] = mcp_exposed;
  return out;
}

std::string ConnectionConfig::serialize() const { return support::json::write(to_json()); }

// In each block the flags are taken first and the secrets dropped afterwards; the other order
// would make every flag false. For the same reason it belongs on a config that still has its
// secrets: a second run finds none and clears the flags set by the first. Flags that came in with
// the input are overwritten, so hasApiKey true without a key ends as false.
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
    // Credentials are any JSON value, not text, so being present is enough: an empty list also
    // sets the flag.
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

// Touches the flags alone; secrets in the blocks stay, and absent blocks are not created.
void ConnectionConfig::clear_has_flags() {
  if (auth) {
    auth->has_password = auth->has_api_key = auth->has_token = auth->has_private_key = false;
    auth->has_certificate = auth->has_secret_access_key = auth->has_session_token = auth->has_credentials = false;
  }
  if (ssh_tunnel) ssh_tunnel->has_password = ssh_tunnel->has_private_key = ssh_tunnel->has_passphrase = false;
  if (ssl) ssl->has_client_key_password = false;
}

// Goes by presence, not by use: a tunnel with enabled false still counts if it has a passphrase. A
// connection string counts whatever it contains, with or without a password.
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
  // Last block to ask, so an absent ssl block means no secret was found anywhere.
  return ssl && secret_present(ssl->client_key_password);
}

void ConnectionConfig::check_ssl_with_tunnel() const {
  // Both blocks must be present and the tunnel switched on; otherwise the certificate is not
  // checked against the tunnel's local end and any mode passes.
  if (!ssl || !ssh_tunnel || !ssh_tunnel->enabled) return;
  // Used in the message text only. The host is optional, so a config without one shows the
  // placeholder <host>.
  const std::string shown_host = host.value_or("<host>");
  using lib::AppError;
  using lib::ErrorCode;
  // Tested before the engine list below, so verify-full is refused for the listed engines too.
  if (ssl->mode == SslMode::VerifyFull) {
    throw AppError(ErrorCode::VALID_007,
                   "Can't use SSL mode 'verify-full' with an SSH tunnel. The tunnel forwards the connection through "
                   "127.0.0.1, so verify-full checks the certificate's hostname against 127.0.0.1 instead of the real "
                   "host '" + shown_host +
                       "' and the handshake fails. Switch to SSL mode 'verify-ca' - it still validates the certificate "
                       "against your CA, and the SSH tunnel already secures the network path to the host - or connect "
                       "without the SSH tunnel.");
  }
  // Lists the engines allowed to use verify-ca through a tunnel. An engine not named here is
  // refused, so a newly added one starts out refused: mariadb passes, mongodb throws.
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

// The request's type and the type inside its config are read separately and not compared, so they
// may differ.
TestConnectionRequest TestConnectionRequest::from_json(const Json& value) {
  return json::decode(value, [](const json::Node& node) {
    TestConnectionRequest r;
    json::Record("TestConnectionRequest")
        .required("name", r.name)
        .required("type", r.type)
        .required("config", r.config)
        .decode(node);
    return r;
  });
}

}  // namespace quorvelin::domain

namespace quorvelin::support::json {

using namespace domain;

// Matches the text against the wire names of the whole engine catalogue. The match is exact, and a
// failure lists the names in catalogue order, so reordering the catalogue changes the message.
DatabaseType Decode<DatabaseType>::decode(const Node& node) {
  return node.variant_of(all_database_types(), [](DatabaseType t) { return wire_name(t); });
}

// The Record calls only register keys with references to the fields of the local record; the
// closing decode(node) fills them, so it has to come last. A missing or null optional stays empty.
// A missing defaulted flag keeps the false from the struct, but a null one is an error. The number
// of registered keys, here 21, appears in the message for an input of the wrong length.
AuthConfig Decode<AuthConfig>::decode(const Node& node) {
  AuthConfig a;
  Record("AuthConfig")
      .required("type", a.type)
      .optional("username", a.username)
      .optional("password", a.password)
      .optional("apiKey", a.api_key)
      .optional("token", a.token)
      .optional("certificate", a.certificate)
      .optional("privateKey", a.private_key)
      .optional("credentials", a.credentials)
      .optional("region", a.region)
      .optional("accessKeyId", a.access_key_id)
      .optional("secretAccessKey", a.secret_access_key)
      .optional("sessionToken", a.session_token)
      .optional("profile", a.profile)
      .defaulted("hasPassword", a.has_password)
      .defaulted("hasApiKey", a.has_api_key)
      .defaulted("hasToken", a.has_token)
      .defaulted("hasPrivateKey", a.has_private_key)
      .defaulted("hasCertificate", a.has_certificate)
      .defaulted("hasSecretAccessKey", a.has_secret_access_key)
      .defaulted("hasSessionToken", a.has_session_token)
      .defaulted("hasCredentials", a.has_credentials)
      .decode(node);
  return a;
}

// The mode has to be given: "ssl":{} fails, and the struct's Prefer is not used as a fallback. To
// have no block at all, leave ssl out or pass null.
SslConfig Decode<SslConfig>::decode(const Node& node) {
  SslConfig s;
  Record("SslConfig")
      .required("mode", s.mode)
      .optional("caCert", s.ca_cert)
      .optional("clientCert", s.client_cert)
      .optional("clientKey", s.client_key)
      .optional("clientKeyPassword", s.client_key_password)
      .defaulted("hasClientKeyPassword", s.has_client_key_password)
      .decode(node);
  return s;
}

// Nothing is required, so {} reads as a present block with no values, which is different from an
// absent block.
PoolConfig Decode<PoolConfig>::decode(const Node& node) {
  PoolConfig p;
  Record("PoolConfig")
      .optional("minConnections", p.min_connections)
      .optional("maxConnections", p.max_connections)
      .optional("connectionTimeout", p.connection_timeout)
      .optional("idleTimeout", p.idle_timeout)
      .optional("maxLifetime", p.max_lifetime)
      .optional("acquireTimeout", p.acquire_timeout)
      .optional("validateOnBorrow", p.validate_on_borrow)
      .decode(node);
  return p;
}

// The five required keys must be there even with enabled false, and the struct's port 22 does not
// stand in for a missing port. Empty texts and port 0 are accepted, as there is no check beyond
// type and range.
SSHTunnelConfig Decode<SSHTunnelConfig>::decode(const Node& node) {
  SSHTunnelConfig t;
  Record("SSHTunnelConfig")
      .required("enabled", t.enabled)
      .required("host", t.host)
      .required("port", t.port)
      .required("username", t.username)
      .required("authMethod", t.auth_method)
      .optional("password", t.password)
      .optional("privateKey", t.private_key)
      .optional("privateKeyPath", t.private_key_path)
      .optional("passphrase", t.passphrase)
      .optional("keepAliveInterval", t.keep_alive_interval)
      .defaulted("hasPassword", t.has_password)
      .defaulted("hasPrivateKey", t.has_private_key)
      .defaulted("hasPassphrase", t.has_passphrase)
      .decode(node);
  return t;
}

// Block fields go to the specializations above, so an error inside a block fails the whole config.
// A null block reads as absent, while "auth":{} fails because the block itself lacks its type.
ConnectionConfig Decode<ConnectionConfig>::decode(const Node& node) {
  ConnectionConfig c;
  Record("ConnectionConfig")
      .required("type", c.type)
      .optional("host", c.host)
      .optional("port", c.port)
      .optional("database", c.database)
      .optional("filePath", c.file_path)
      .optional("connectionString", c.connection_string)
      .optional("auth", c.auth)
      .optional("connectionPooling", c.connection_pooling)
      .optional("queryTimeout", c.query_timeout)
      .optional("connectionTimeout", c.connection_timeout)
      .optional("retryAttempts", c.retry_attempts)
      .optional("retryDelay", c.retry_delay)
      .optional("ssl", c.ssl)
      .optional("sshTunnel", c.ssh_tunnel)
      .optional("readonly", c.readonly)
      .optional("applicationName", c.application_name)
      .optional("timezone", c.timezone)
      .optional("charset", c.charset)
      .optional("authSource", c.auth_source)
      .optional("directConnection", c.direct_connection)
      .optional("replicaSet", c.replica_set)
      .optional("options", c.options)
      .defaulted("credentialsNeedReentry", c.credentials_need_reentry)
      .defaulted("mcpExposed", c.mcp_exposed)
      .decode(node);
  return c;
}

}  // namespace quorvelin::support::json
