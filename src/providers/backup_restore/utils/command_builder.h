// Small text and file rules shared by the clients that drive the engines'
// command-line tools. Plain functions without state; none of them decodes
// percent-escapes or adds quoting, so names go through exactly as written.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quorvelin::providers::backup_restore::command_builder {

/// A MySQL URL in its parts; empty texts stand for absent parts.
struct MysqlUrlParts {
  std::string host;
  std::uint16_t port = 3306;
  std::string user;
  std::string password;
  std::string database;
  bool operator==(const MysqlUrlParts&) const = default;
};

/// Splits "mysql://user:pw@host:port/db" (or "mariadb://…", or the same without
/// a scheme). The last "@" ends the user-info and its first ":" ends the user,
/// so either may hold the other's separator; a missing, empty or unreadable
/// port gives 3306; a bracketed IPv6 host keeps its brackets.
MysqlUrlParts parse_mysql_url(const std::string& url);

/// What a MySQL tool run needs from the connection beyond its URL.
struct MysqlToolFacts {
  std::string password;
  /// Built by the client from the connection's TLS settings, in order.
  std::vector<std::string> tls_args;
};

/// Puts the password into MYSQL_PWD (never the argument list) and the TLS
/// arguments right after the first "--protocol=TCP", or at the start.
void mysql_args(std::vector<std::string>& arguments, std::map<std::string, std::string>& environment,
                const MysqlToolFacts& facts);

/// True when the file starts with the gzip magic bytes 1f 8b.
bool is_gzip_file(const std::string& path);

/// The first database named in a mongodump archive (plain or gzipped), read
/// from its first 8 KiB; none when the file is unreadable or not such an archive.
std::optional<std::string> archive_database(const std::string& path);

}  // namespace quorvelin::providers::backup_restore::command_builder
