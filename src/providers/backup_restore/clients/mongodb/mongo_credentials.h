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

/// One written credentials file; removed when the handle goes. The handle keeps the
/// file open under an exclusive lock, so a file whose lock can be taken outlived the
/// process that wrote it (see remove_stale_files).
class MongoCredentialsFile {
 public:
  MongoCredentialsFile(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  ~MongoCredentialsFile();
  MongoCredentialsFile(MongoCredentialsFile&& other) noexcept : path_(std::move(other.path_)), fd_(other.fd_) {
    other.path_.clear();
    other.fd_ = -1;
  }
  MongoCredentialsFile& operator=(MongoCredentialsFile&&) = delete;
  MongoCredentialsFile(const MongoCredentialsFile&) = delete;
  MongoCredentialsFile& operator=(const MongoCredentialsFile&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  int fd_ = -1;
};

/// None when neither secret is present and non-empty; BACKUP_008 on failure, with
/// nothing left behind.
std::optional<MongoCredentialsFile> write_config_file(const std::optional<std::string>& password,
                                                      const std::optional<std::string>& tls_key_password);

/// The folder credentials files are written to (the temporary folder).
std::string credentials_dir();

/// Removes the credentials files in `dir` that a killed process left: only names of
/// our pattern, only plain files of this user holding something, only when no
/// process holds the file's lock. Files being written or in use stay.
void remove_stale_files(const std::string& dir) noexcept;

/// The URI, "--password" (read from standard input) when asked, "--quiet", "--eval", the script.
std::vector<std::string> shell_args(const std::string& uri, bool with_password, const std::string& script);

}  // namespace quorvelin::providers::backup_restore::mongo_credentials
