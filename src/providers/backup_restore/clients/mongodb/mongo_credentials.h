// The MongoDB tools take the connection as a URI, which may hold the password and
// the TLS client key's passphrase; neither may reach a command line. A URI is
// taken apart into one without those secrets plus the secrets, which go to an
// owner-only YAML file read through "--config" (mongodump, mongorestore) or, for
// the shell, to its standard input.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace quorvelin::providers::backup_restore::mongo_credentials {

struct MongoToolCredentials {
  std::string uri;
  std::optional<std::string> password;
  std::optional<std::string> tls_key_password;
};

/// BACKUP_008 for a scheme other than mongodb:// or mongodb+srv://.
MongoToolCredentials parse_uri(const std::string& uri);

/// "%XX" decoded; anything else (a lone "%", "+") kept. Input that decodes to
/// bytes that are not UTF-8 comes back unchanged.
std::string percent_decode(const std::string& text);

/// One written credentials file; removed when the handle goes.
class MongoCredentialsFile {
 public:
  explicit MongoCredentialsFile(std::string path) : path_(std::move(path)) {}
  ~MongoCredentialsFile();
  MongoCredentialsFile(MongoCredentialsFile&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
  MongoCredentialsFile& operator=(MongoCredentialsFile&&) = delete;
  MongoCredentialsFile(const MongoCredentialsFile&) = delete;
  MongoCredentialsFile& operator=(const MongoCredentialsFile&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

/// None when neither secret is present and non-empty; BACKUP_008 on failure, with
/// nothing left behind.
std::optional<MongoCredentialsFile> write_config_file(const std::optional<std::string>& password,
                                                      const std::optional<std::string>& tls_key_password);

/// The URI, "--password" (read from standard input) when asked, "--quiet", "--eval", the script.
std::vector<std::string> shell_args(const std::string& uri, bool with_password, const std::string& script);

}  // namespace quorvelin::providers::backup_restore::mongo_credentials
