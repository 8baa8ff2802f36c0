// The connection URL of a saved connection, in the form the engine's drivers and
// command-line tools accept, with TLS settings as the engine's own query options.
// User names, passwords and database names are percent-encoded, so names holding
// "@", ":", "/" or "?" reach the driver intact.
//
// Pure functions, safe from any thread; no network or file access. Errors are
// lib::AppError: VALID_007 (PostgreSQL family, MySQL family, SQLite, MongoDB) or the
// uncatalogued "INVALID_CONFIG" (SQL Server, Oracle, Redis, ClickHouse) for a
// missing field, RES_003 for an engine without a URL form, SSH_001 from the MongoDB
// URI splitter.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/connections/connection_config.h"
#include "domain/connections/secret_string.h"
#include "base/error/app_error.h"

namespace quorvelin::providers::url_builder {

/// The URL; it carries the password, so it is wiped when released.
domain::SecretString build_connection_url(const domain::ConnectionConfig& config);

/// The parts of a "mongodb://" URI: user information (before the authority's last
/// "@"), the host list, and the rest from the first "/" or "?" (possibly empty).
struct MongoUriParts {
  std::optional<std::string> user_info;
  std::string hosts;
  std::string remainder;
};
MongoUriParts split_mongodb_uri(std::string_view uri);

/// Writes space ! # $ % & ' ( ) * + , / : ; = ? @ [ ] as %XX; every other byte as is.
std::string percent_encode(std::string_view text);

/// tls=true, tlsCAFile, tlsCertificateKeyFile, tlsCertificateKeyFilePassword and, for
/// prefer and require, tlsAllowInvalidCertificates=true.
std::vector<std::string> mongodb_tls_options(const domain::SslConfig& ssl);

/// The "&"-separated pieces of a query without empty ones and without those whose
/// key starts with "tls" or is "ssl" (ASCII case-insensitive).
std::vector<std::string> query_pairs(std::string_view query);

}  // namespace quorvelin::providers::url_builder
