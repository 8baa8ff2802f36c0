// Connect options of the PostgreSQL family: the connection string parsed by
// libpq, the settings' connect time-out and keep-alive where the URL sets
// neither, the CA file for verify modes, and the TLS client key (an encrypted
// PKCS#8 key is decrypted here and handed to libpq through a memory file, never
// written to disk). Also the database switch's URL rewrite.
//
// Pure functions apart from the key file read; safe from any thread. Errors are
// lib::AppError: CONN_001 "Invalid connection string: {}" (redacted), SYS_001
// for an unreadable key file, VALID_007 for a key that cannot be decrypted.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "domain/database/provider_settings.h"
#include "providers/database/postgres/provider/pg_connection.h"

namespace quorvelin::providers::postgres {

struct PreparedConnect {
  ConnectOptions options;
  /// Keeps the memory files of the checked certificates and keys open while
  /// connections may be made.
  std::shared_ptr<void> key_file;
};

/// A connection string's libpq keywords as libpq reads them (a URL or
/// keyword/value pairs), with our statement-cache-capacity taken out and a
/// verify mode without a CA file pointed at OpenSSL's trust file. Connections
/// and the engine's tools (pg_dump, psql) both start from these, so a tool
/// reaches the server, user and database the connection reaches.
struct ConnectKeywords {
  std::map<std::string, std::string> params;
  std::optional<std::string> statement_cache_capacity;
};
ConnectKeywords connect_keywords(std::string_view url);

PreparedConnect prepare_connect(std::string_view url, const domain::ProviderSettings& settings);

/// Makes every session opened with `options` read-only at the server: the
/// startup option survives RESET ALL and DISCARD ALL, and comes after any the
/// URL gave, so it wins over them.
void add_read_only_session(ConnectOptions& options);

/// The URL with its database part replaced by `name`, percent-encoded; the
/// database part is the path after the authority, whatever the query holds.
/// Absent when the URL has no path after its authority.
std::optional<std::string> switch_database_url(std::string_view url, std::string_view name);

namespace postgres_tls {
/// The PEM "PRIVATE KEY" text of an encrypted PKCS#8 key (PBES2 with PBKDF2 over
/// HMAC-SHA-224/256/384/512 or scrypt, AES-CBC). The result is wiped on release.
std::string decrypt_pkcs8_key(std::string_view pem, std::string_view passphrase);
}  // namespace postgres_tls

}  // namespace quorvelin::providers::postgres
