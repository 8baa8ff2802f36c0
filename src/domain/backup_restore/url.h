// Connection URLs of a backup job: pointing a URL at another database and reading
// the database it names. Plain text rules: no percent-decoding, no quoting, so a
// name goes through exactly as written; malformed input comes back unchanged (or
// as none).
#pragma once

#include <optional>
#include <string>

namespace quorvelin::domain::backup_restore::url {

/// The URL with its path (or its semicolon-style database segment) replaced by
/// `database`; user-info and query stay byte for byte.
std::string with_database(const std::string& url, const std::string& database);
/// The database the URL names, or none.
std::optional<std::string> database_from_url(const std::string& url);

}  // namespace quorvelin::domain::backup_restore::url
