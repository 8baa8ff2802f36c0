#include "providers/database/utils/sql/url_builder.h"

#include <fmt/format.h>
#include <libpq-fe.h>

#include "providers/database/utils/sql/sql_text.h"
#include "resp/connection.h"
#include "resp/error.h"

namespace quorvelin::providers::url_builder {
namespace {

using domain::ConnectionConfig;
using domain::DatabaseType;
using domain::SslMode;
using lib::AppError;

enum class ErrorStyle { Valid007, InvalidConfig };

[[noreturn]] void missing(ErrorStyle style, std::string message) {
  if (style == ErrorStyle::Valid007) throw AppError(lib::ErrorCode::VALID_007, std::move(message));
  throw AppError::uncatalogued("INVALID_CONFIG", std::move(message));
}

// Empty texts count as not set.
const std::string* text_of(const std::optional<std::string>& value) {
  return value && !value->empty() ? &*value : nullptr;
}
const std::string* secret_of(const std::optional<domain::SecretString>& value) {
  return value && !value->empty() ? &value->str() : nullptr;
}

const std::string& require(const std::optional<std::string>& value, ErrorStyle style, const char* message) {
  if (const std::string* v = text_of(value)) return *v;
  missing(style, message);
}

bool tls_on(const ConnectionConfig& c) { return c.ssl && c.ssl->mode != SslMode::Disable; }

// "user[:password]@", or nothing without a user name.
std::string user_info(const ConnectionConfig& c) {
  if (!c.auth) return {};
  const std::string* user = text_of(c.auth->username);
  if (user == nullptr) return {};
  std::string out = percent_encode(*user);
  if (const std::string* password = secret_of(c.auth->password)) out += ":" + percent_encode(*password);
  return out + "@";
}

std::string join(const std::vector<std::string>& pieces, std::string_view separator) {
  std::string out;
  for (const auto& p : pieces) {
    if (!out.empty()) out += separator;
    out += p;
  }
  return out;
}

void add_path_option(std::vector<std::string>& out, std::string_view key, const std::optional<std::string>& path) {
  if (const std::string* p = text_of(path)) out.push_back(fmt::format("{}={}", key, percent_encode(*p)));
}

std::string postgres_url(const ConnectionConfig& c, int default_port) {
  const std::string& host = require(c.host, ErrorStyle::Valid007, "Host is required");
  const std::string& db = require(c.database, ErrorStyle::Valid007, "Database is required");
  std::vector<std::string> query;
  if (!c.ssl) {
    query.emplace_back("sslmode=prefer");
  } else {
    static constexpr const char* kModes[] = {"disable", "prefer", "require", "verify-ca", "verify-full"};
    query.push_back(fmt::format("sslmode={}", kModes[static_cast<int>(c.ssl->mode)]));
    add_path_option(query, "sslrootcert", c.ssl->ca_cert);
    add_path_option(query, "sslcert", c.ssl->client_cert);
    add_path_option(query, "sslkey", c.ssl->client_key);
  }
  return fmt::format("postgresql://{}{}:{}/{}?{}", user_info(c), host, c.port.value_or(default_port),
                     percent_encode(db), join(query, "&"));
}

std::string mysql_url(const ConnectionConfig& c) {
  const std::string& host = require(c.host, ErrorStyle::Valid007, "Host is required");
  // A server connection may name no database: the path stays empty and the session
  // starts without a default database until one is picked.
  const std::string* database = text_of(c.database);
  const std::string db = database ? *database : std::string();
  std::vector<std::string> query;
  if (!c.ssl) {
    query.emplace_back("ssl-mode=PREFERRED");
  } else {
    static constexpr const char* kModes[] = {"DISABLED", "PREFERRED", "REQUIRED", "VERIFY_CA", "VERIFY_IDENTITY"};
    query.push_back(fmt::format("ssl-mode={}", kModes[static_cast<int>(c.ssl->mode)]));
    add_path_option(query, "ssl-ca", c.ssl->ca_cert);
    add_path_option(query, "ssl-cert", c.ssl->client_cert);
    add_path_option(query, "ssl-key", c.ssl->client_key);
  }
  return fmt::format("mysql://{}{}:{}/{}?{}", user_info(c), host, c.port.value_or(3306), percent_encode(db),
                     join(query, "&"));
}

std::string sqlserver_url(const ConnectionConfig& c) {
  const std::string& host = require(c.host, ErrorStyle::InvalidConfig, "Host is required");
  const std::string& db = require(c.database, ErrorStyle::InvalidConfig, "Database is required");
  std::vector<std::string> query;
  if (!c.ssl) {
    query = {"encrypt=required", "trustServerCertificate=true"};
  } else {
    static constexpr const char* kEncrypt[] = {"off", "on", "required", "required", "required"};
    static constexpr const char* kTrust[] = {"true", "true", "true", "false", "false"};
    auto mode = static_cast<int>(c.ssl->mode);
    query.push_back(fmt::format("encrypt={}", kEncrypt[mode]));
    query.push_back(fmt::format("trustServerCertificate={}", kTrust[mode]));
    add_path_option(query, "trustCertCA", c.ssl->ca_cert);
  }
  return fmt::format("sqlserver://{}{}:{};database={}?{}", user_info(c), host, c.port.value_or(1433),
                     percent_encode(db), join(query, "&"));
}

std::string oracle_url(const ConnectionConfig& c) {
  const std::string& host = require(c.host, ErrorStyle::InvalidConfig, "Host is required");
  const std::string& service = require(c.database, ErrorStyle::InvalidConfig, "Service name is required");
  bool tcps = tls_on(c);
  std::string url = fmt::format("{}://{}{}:{}/{}", tcps ? "oracle+tcps" : "oracle", user_info(c), host,
                                c.port.value_or(1521), percent_encode(service));
  if (!tcps) return url;
  std::vector<std::string> query;
  add_path_option(query, "wallet", c.ssl->ca_cert);
  query.push_back(fmt::format("ssl_server_dn_match={}", c.ssl->mode == SslMode::VerifyFull ? "true" : "false"));
  return url + "?" + join(query, "&");
}

std::string redis_url(const ConnectionConfig& c) {
  const std::string& host = require(c.host, ErrorStyle::InvalidConfig, "Host is required");
  bool tls = tls_on(c);
  std::string url = tls ? "rediss://" : "redis://";
  if (c.auth) {
    // An ACL user logs in as "AUTH user password"; without a password the user is
    // the default one whatever it is called.
    if (const std::string* password = secret_of(c.auth->password)) {
      const std::string* user = text_of(c.auth->username);
      url += (user ? percent_encode(*user) : std::string()) + ":" + percent_encode(*password) + "@";
    }
  }
  url += fmt::format("{}:{}", host, c.port.value_or(6379));
  if (const std::string* db = text_of(c.database)) {
    std::string_view number = *db;
    if (number.starts_with("db")) number.remove_prefix(2);
    if (number.empty() || number.size() > 5 || number.find_first_not_of("0123456789") != std::string_view::npos)
      missing(ErrorStyle::Valid007, "The Redis database is a number (such as 0 or db0), not '" + *db + "'");
    url += "/" + std::string(number);
  } else if (c.options && c.options->is_object() && c.options->contains("db")) {
    url += "/" + c.options->at("db").dump();
  }
  // require checks the chain against a CA it is given, as libpq does, but not the name.
  if (tls && c.ssl->mode == SslMode::Prefer) url += "#insecure";
  if (tls && c.ssl->mode == SslMode::Require) url += text_of(c.ssl->ca_cert) ? "#verify-ca" : "#insecure";
  return url;
}

// A Redis string as given, read by the RESP client's own parser (user, password,
// database, rediss:// for TLS) so that a fault is named before any connect; the SSL
// mode adds only what the string cannot say: how much of the certificate is checked.
std::string redis_with_ssl(const ConnectionConfig& c, const std::string& given) {
  resp::ConnectionInfo info;
  try {
    info = resp::parse_url(given);
  } catch (const resp::Error& e) {
    missing(ErrorStyle::Valid007, std::string("Invalid Redis connection string: ") + e.what());
  }
  const bool fragment = given.find('#') != std::string::npos;
  if (!info.tls) {
    if (tls_on(c) && c.ssl->mode != SslMode::Prefer)
      missing(ErrorStyle::Valid007,
              "The Redis connection string starts with redis:// (no TLS) but the SSL mode requires TLS: use rediss://");
    return given;
  }
  if (fragment || !c.ssl) return given;
  if (c.ssl->mode == SslMode::Prefer) return given + "#insecure";
  if (c.ssl->mode == SslMode::Require) return given + (text_of(c.ssl->ca_cert) ? "#verify-ca" : "#insecure");
  return given;
}

std::vector<std::string> mongodb_options(const ConnectionConfig& c) {
  std::vector<std::string> options;
  bool has_user = c.auth && text_of(c.auth->username) != nullptr;
  if (const std::string* source = text_of(c.auth_source)) {
    options.push_back("authSource=" + percent_encode(*source));
  } else if (has_user) {
    options.emplace_back("authSource=admin");
  }
  if (const std::string* set = text_of(c.replica_set)) options.push_back("replicaSet=" + percent_encode(*set));
  if (c.direct_connection.value_or(false)) options.emplace_back("directConnection=true");
  if (tls_on(c)) {
    for (auto& o : mongodb_tls_options(*c.ssl)) options.push_back(std::move(o));
  }
  return options;
}

std::string mongodb_from_connection_string(const ConnectionConfig& c, const std::string& uri) {
  if (!tls_on(c)) return uri;
  std::size_t q = uri.find('?');
  std::string base = uri.substr(0, q);
  std::vector<std::string> pieces = q == std::string::npos ? std::vector<std::string>{} : query_pairs(uri.substr(q + 1));
  for (auto& o : mongodb_tls_options(*c.ssl)) pieces.push_back(std::move(o));
  return base + "?" + join(pieces, "&");
}

std::string mongodb_url(const ConnectionConfig& c) {
  if (const std::string* uri = secret_of(c.connection_string)) return mongodb_from_connection_string(c, *uri);
  const std::string& host = require(c.host, ErrorStyle::Valid007, "Host is required");
  std::string url = fmt::format("mongodb://{}{}:{}/", user_info(c), host, c.port.value_or(27017));
  if (const std::string* db = text_of(c.database)) url += percent_encode(*db);
  std::vector<std::string> options = mongodb_options(c);
  if (!options.empty()) url += "?" + join(options, "&");
  return url;
}

std::string clickhouse_url(const ConnectionConfig& c) {
  const std::string& host = require(c.host, ErrorStyle::InvalidConfig, "Host is required");
  bool tls = tls_on(c);
  std::string url = fmt::format("{}://{}{}:{}", tls ? "https" : "http", user_info(c), host,
                                c.port.value_or(tls ? 8443 : 8123));
  if (const std::string* db = text_of(c.database)) url += "?database=" + percent_encode(*db);
  return url;
}

// TLS modes from weakest to strongest, in the enum's order.
int strength(SslMode mode) { return static_cast<int>(mode); }

[[noreturn]] void weaker_string(const ConnectionConfig& c, std::string_view string_mode) {
  throw AppError(lib::ErrorCode::VALID_007,
                 fmt::format("The connection string asks for TLS mode '{}', weaker than the SSL mode '{}' of this "
                             "connection. The connection string's TLS options win over the SSL settings, so the "
                             "connection is refused rather than downgraded: remove the TLS options from the connection "
                             "string or make them at least as strict.",
                             string_mode, domain::wire_name(c.ssl->mode)));
}

bool is_pg_url(std::string_view s) { return s.starts_with("postgresql://") || s.starts_with("postgres://"); }

// libpq's keyword/value form quotes a value in single quotes, escaping \ and '.
std::string pg_keyword_value(std::string_view key, std::string_view value) {
  std::string out = std::string(key) + "='";
  for (char ch : value) {
    if (ch == '\\' || ch == '\'') out += '\\';
    out += ch;
  }
  return out + "'";
}

// A PostgreSQL connection string with the SSL block merged in where the string says
// nothing of TLS; where it does, the string wins unless it is weaker than the block.
std::string postgres_with_ssl(const ConnectionConfig& c, const std::string& given) {
  if (!c.ssl) return given;
  char* error = nullptr;
  PQconninfoOption* parsed = PQconninfoParse(given.c_str(), &error);
  if (parsed == nullptr) {
    // libpq names the fault when it parses the string to connect.
    PQfreemem(error);
    return given;
  }
  bool says_tls = false;
  std::optional<std::string> string_mode;
  for (PQconninfoOption* o = parsed; o->keyword != nullptr; ++o) {
    if (o->val == nullptr) continue;
    std::string_view key = o->keyword;
    if (key.starts_with("ssl") || key == "requiressl") says_tls = true;
    if (key == "sslmode") string_mode = o->val;
    if (key == "requiressl" && std::string_view(o->val) == "1" && !string_mode) string_mode = "require";
  }
  PQconninfoFree(parsed);
  if (says_tls) {
    static constexpr const char* kModes[] = {"disable", "allow", "prefer", "require", "verify-ca", "verify-full"};
    static constexpr int kStrength[] = {0, 1, 1, 2, 3, 4};
    const std::string mode = string_mode.value_or("prefer");
    int given_strength = 1;
    for (int i = 0; i < 6; ++i) {
      if (mode == kModes[i]) given_strength = kStrength[i];
    }
    if (given_strength < strength(c.ssl->mode)) weaker_string(c, mode);
    return given;
  }
  static constexpr const char* kModes[] = {"disable", "prefer", "require", "verify-ca", "verify-full"};
  std::vector<std::pair<const char*, std::string>> options{{"sslmode", kModes[strength(c.ssl->mode)]}};
  if (const std::string* p = text_of(c.ssl->ca_cert)) options.emplace_back("sslrootcert", *p);
  if (const std::string* p = text_of(c.ssl->client_cert)) options.emplace_back("sslcert", *p);
  if (const std::string* p = text_of(c.ssl->client_key)) options.emplace_back("sslkey", *p);
  std::string out = given;
  if (is_pg_url(given)) {
    // Before any fragment; the query may be absent.
    std::size_t hash = out.find('#');
    std::string tail = hash == std::string::npos ? "" : out.substr(hash);
    out = out.substr(0, hash);
    bool has_query = out.find('?') != std::string::npos;
    for (const auto& [key, value] : options) {
      out += has_query && out.back() != '?' && out.back() != '&' ? "&" : (has_query ? "" : "?");
      has_query = true;
      out += std::string(key) + "=" + percent_encode(value);
    }
    return out + tail;
  }
  for (const auto& [key, value] : options) out += " " + pg_keyword_value(key, value);
  return out;
}

// The same for a mysql:// URL: its TLS options are ssl-mode, ssl-ca, ssl-cert and
// ssl-key (and their spellings without the hyphen).
std::string mysql_with_ssl(const ConnectionConfig& c, const std::string& given) {
  if (!c.ssl) return given;
  std::size_t q = given.find('?');
  bool says_tls = false;
  std::optional<std::string> string_mode;
  if (q != std::string::npos) {
    std::string_view query = std::string_view(given).substr(q + 1);
    std::size_t start = 0;
    while (start <= query.size()) {
      std::size_t amp = query.find('&', start);
      std::string_view piece = query.substr(start, amp == std::string_view::npos ? amp : amp - start);
      std::string key = sql_text::ascii_lower(piece.substr(0, piece.find('=')));
      static constexpr std::string_view kTls[] = {"ssl-mode", "sslmode", "ssl-ca", "sslca", "ssl-cert", "sslcert",
                                                  "ssl-key", "sslkey"};
      for (auto k : kTls) says_tls = says_tls || key == k;
      if ((key == "ssl-mode" || key == "sslmode") && piece.find('=') != std::string_view::npos) {
        string_mode = sql_text::ascii_lower(piece.substr(piece.find('=') + 1));
      }
      if (amp == std::string_view::npos) break;
      start = amp + 1;
    }
  }
  if (says_tls) {
    static constexpr const char* kModes[] = {"disabled", "preferred", "required", "verify_ca", "verify_identity"};
    const std::string mode = string_mode.value_or("preferred");
    int given_strength = 1;
    for (int i = 0; i < 5; ++i) {
      if (mode == kModes[i]) given_strength = i;
    }
    if (given_strength < strength(c.ssl->mode)) weaker_string(c, mode);
    return given;
  }
  static constexpr const char* kModes[] = {"DISABLED", "PREFERRED", "REQUIRED", "VERIFY_CA", "VERIFY_IDENTITY"};
  std::vector<std::string> options{fmt::format("ssl-mode={}", kModes[strength(c.ssl->mode)])};
  add_path_option(options, "ssl-ca", c.ssl->ca_cert);
  add_path_option(options, "ssl-cert", c.ssl->client_cert);
  add_path_option(options, "ssl-key", c.ssl->client_key);
  std::string out = given;
  if (q == std::string::npos) return out + "?" + join(options, "&");
  if (out.back() != '?' && out.back() != '&') out += "&";
  return out + join(options, "&");
}

}  // namespace

domain::SecretString build_connection_url(const ConnectionConfig& c) {
  const std::string* given = secret_of(c.connection_string);
  switch (c.type) {
    case DatabaseType::Postgresql: return given ? postgres_with_ssl(c, *given) : postgres_url(c, 5432);
    case DatabaseType::Cockroachdb: return given ? postgres_with_ssl(c, *given) : postgres_url(c, 26257);
    case DatabaseType::Redshift: return given ? postgres_with_ssl(c, *given) : postgres_url(c, 5439);
    case DatabaseType::Mysql:
    case DatabaseType::Mariadb: return given ? mysql_with_ssl(c, *given) : mysql_url(c);
    case DatabaseType::Sqlite:
      return fmt::format("sqlite://{}", require(c.file_path, ErrorStyle::Valid007, "SQLite file path is required"));
    case DatabaseType::Mssql: return sqlserver_url(c);
    case DatabaseType::Oracle: return given ? *given : oracle_url(c);
    case DatabaseType::Redis: return given ? redis_with_ssl(c, *given) : redis_url(c);
    case DatabaseType::Mongodb: return mongodb_url(c);
    case DatabaseType::Clickhouse: return clickhouse_url(c);
    default:
      throw AppError(lib::ErrorCode::RES_003,
                     fmt::format("Connection string not implemented for {}", domain::display_name(c.type)));
  }
}

MongoUriParts split_mongodb_uri(std::string_view uri) {
  if (uri.starts_with("mongodb+srv://")) {
    throw AppError(lib::ErrorCode::SSH_001,
                   "SSH tunnel does not support mongodb+srv:// URIs - use mongodb:// with an explicit host:port");
  }
  constexpr std::string_view kScheme = "mongodb://";
  if (!uri.starts_with(kScheme)) throw AppError(lib::ErrorCode::SSH_001, "not a mongodb:// connection string");
  std::string_view rest = uri.substr(kScheme.size());
  std::size_t end = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, end);
  MongoUriParts parts;
  parts.remainder = end == std::string_view::npos ? "" : std::string(rest.substr(end));
  std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos) {
    parts.hosts = authority;
  } else {
    parts.user_info = std::string(authority.substr(0, at));
    parts.hosts = authority.substr(at + 1);
  }
  return parts;
}

std::string percent_encode(std::string_view text) {
  static constexpr std::string_view kReserved = " !#$%&'()*+,/:;=?@[]";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (kReserved.find(c) != std::string_view::npos) {
      out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::vector<std::string> mongodb_tls_options(const domain::SslConfig& ssl) {
  std::vector<std::string> out{"tls=true"};
  add_path_option(out, "tlsCAFile", ssl.ca_cert);
  add_path_option(out, "tlsCertificateKeyFile", ssl.client_cert);
  if (const std::string* password = secret_of(ssl.client_key_password)) {
    out.push_back("tlsCertificateKeyFilePassword=" + percent_encode(*password));
  }
  if (ssl.mode == SslMode::Prefer || ssl.mode == SslMode::Require) out.emplace_back("tlsAllowInvalidCertificates=true");
  return out;
}

std::vector<std::string> query_pairs(std::string_view query) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= query.size()) {
    std::size_t amp = query.find('&', start);
    std::string_view piece = query.substr(start, amp == std::string_view::npos ? amp : amp - start);
    std::string key = sql_text::ascii_lower(piece.substr(0, piece.find('=')));
    if (!piece.empty() && !key.starts_with("tls") && key != "ssl") out.emplace_back(piece);
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  return out;
}

}  // namespace quorvelin::providers::url_builder
