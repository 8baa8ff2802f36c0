/*
 * Takes a MongoDB URI apart into a URI without secrets plus the decoded secrets, and keeps those
 * secrets in a locked, owner-only temporary YAML file for as long as a tool needs them. parse_uri
 * comes first; its password and passphrase then go to write_config_file, while its URI goes on a
 * command line, for the shell through shell_args. The writer and remove_stale_files depend on each
 * other: both use the same name pattern, and the lock held by a live MongoCredentialsFile tells
 * the sweep to leave that file alone.
 */
#include "providers/backup_restore/clients/mongodb/mongo_credentials.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <random>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/error/app_error.h"
#include "domain/backup_restore/ports.h"
#include "providers/backup_restore/clients/tool_job.h"
#include "support/write_all.h"

namespace quorvelin::providers::backup_restore::mongo_credentials {
namespace {

using lib::AppError;
using lib::ErrorCode;

// ASCII option names are compared without case. The casts matter because std::tolower is undefined
// for negative char values.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// Inside a single-quoted YAML scalar a quote is written twice, so it's becomes 'it''s';
// backslashes and other signs need no escape there.
std::string yaml_quoted(const std::string& value) {
  std::string out = "'";
  for (const char c : value) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out + "'";
}

// The 12 letters or digits between prefix and suffix must match what is_credentials_name accepts,
// or a leftover file would not be recognised by the sweep.
std::string random_name() {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  thread_local std::mt19937_64 rng{std::random_device{}()};
  // sizeof counts the terminating NUL, so the last valid index is sizeof - 2: 61 for the 62
  // characters.
  std::uniform_int_distribution<std::size_t> pick(0, sizeof(kAlphabet) - 2);
  std::string out = "quorvelin-mongo-";
  for (int i = 0; i < 12; ++i) out += kAlphabet[pick(rng)];
  return out + ".yaml";
}

}  // namespace

std::string percent_decode(const std::string& text) {
  const auto out = tool_job::percent_decode(text);
  return domain::backup_restore::is_valid_utf8(out) ? out : text;
}

MongoToolCredentials parse_uri(const std::string& uri) {
  std::string scheme;
  if (uri.starts_with("mongodb+srv://")) {
    scheme = "mongodb+srv://";
  } else if (uri.starts_with("mongodb://")) {
    scheme = "mongodb://";
  } else {
    throw AppError(ErrorCode::BACKUP_008, "Unsupported MongoDB connection URI scheme; expected mongodb:// or mongodb+srv://");
  }
  MongoToolCredentials out;
  const std::string rest = uri.substr(scheme.size());
  // The authority is cut off before any "@" is looked for, so an "@" in the path or query is not
  // taken for the end of the user info.
  const auto end = rest.find_first_of("/?");
  std::string authority = end == std::string::npos ? rest : rest.substr(0, end);
  std::string tail = end == std::string::npos ? std::string() : rest.substr(end);

  if (const auto q = tail.find('?'); q != std::string::npos) {
    std::vector<std::string> kept;
    bool found = false;
    const std::string query = tail.substr(q + 1);
    std::size_t pos = 0;
    // With "a=1&" the last round starts at pos 4, equal to the size, and sees an empty pair;
    // setting pos to size + 1 is what ends the loop.
    while (pos <= query.size()) {
      const auto amp = query.find('&', pos);
      const std::string pair = query.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
      pos = amp == std::string::npos ? query.size() + 1 : amp + 1;
      if (pair.empty()) continue;
      const auto eq = pair.find('=');
      const std::string key = pair.substr(0, eq);
      if (iequals(key, "tlsCertificateKeyFilePassword")) {
        found = true;
        // A repeated option overwrites the earlier value, so the last one counts. An option
        // without "=" gives a present but empty passphrase.
        out.tls_key_password = percent_decode(eq == std::string::npos ? std::string() : pair.substr(eq + 1));
      } else {
        kept.push_back(pair);
      }
    }
    // The query is rebuilt only when a passphrase was taken out; otherwise the tail stays byte for
    // byte, empty pairs included. If nothing else remains, the "?" goes too.
    if (found) {
      std::string joined;
      for (std::size_t i = 0; i < kept.size(); ++i) joined += (i ? "&" : "") + kept[i];
      tail = kept.empty() ? tail.substr(0, q) : fmt::format("{}?{}", tail.substr(0, q), joined);
    }
  }

  if (const auto at = authority.rfind('@'); at != std::string::npos) {
    const std::string user_info = authority.substr(0, at);
    const std::string hosts = authority.substr(at + 1);
    // The first colon separates user from password. The user stays percent-encoded because it goes
    // back into the URI; the password is decoded because it leaves the URI. With an empty user the
    // "@" is dropped as well.
    if (const auto colon = user_info.find(':'); colon != std::string::npos) {
      const std::string user = user_info.substr(0, colon);
      out.password = percent_decode(user_info.substr(colon + 1));
      authority = user.empty() ? hosts : fmt::format("{}@{}", user, hosts);
    }
  }
  out.uri = fmt::format("{}{}{}", scheme, authority, tail);
  return out;
}

// The name is removed before closing the descriptor releases the lock. A moved-from handle has an
// empty path and fd -1, so it does neither.
MongoCredentialsFile::~MongoCredentialsFile() {
  if (!path_.empty()) ::unlink(path_.c_str());
  if (fd_ >= 0) ::close(fd_);
}

namespace {

// The exact length, 16 + 12 + 5 = 33, is checked first, which also guarantees that the middle 12
// characters exist.
bool is_credentials_name(std::string_view name) {
  constexpr std::string_view kPrefix = "quorvelin-mongo-";
  constexpr std::string_view kSuffix = ".yaml";
  if (name.size() != kPrefix.size() + 12 + kSuffix.size() || !name.starts_with(kPrefix) || !name.ends_with(kSuffix)) {
    return false;
  }
  for (const char c : name.substr(kPrefix.size(), 12)) {
    if (std::isalnum(static_cast<unsigned char>(c)) == 0) return false;
  }
  return true;
}

}  // namespace

// The path is made absolute so that it names the same file whatever the working directory of the
// process that opens it.
std::string credentials_dir() {
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
  if (ec) dir = "/tmp";
  return std::filesystem::absolute(dir, ec).string();
}

void remove_stale_files(const std::string& dir) noexcept {
  std::error_code ec;
  // The error_code overloads end the loop on a missing or unreadable folder instead of throwing,
  // which would terminate the program in a noexcept function.
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (!is_credentials_name(it->path().filename().string())) continue;
    const std::string path = it->path().string();
    // O_NOFOLLOW refuses a symbolic link under our name, and O_NONBLOCK keeps a FIFO from stalling
    // the open. Read access is enough for flock.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) continue;
    // The writer locks before it writes and holds the lock until it removes the
    // file: a file that is locked, or still empty, belongs to a live process.
    struct stat st {};
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
        st.st_uid == ::geteuid() && st.st_size > 0) {
      ::unlink(path.c_str());
    }
    ::close(fd);
  }
}

std::optional<MongoCredentialsFile> write_config_file(const std::optional<std::string>& password,
                                                      const std::optional<std::string>& tls_key_password) {
  std::string content;
  if (password && !password->empty()) content += "password: " + yaml_quoted(*password) + "\n";
  if (tls_key_password && !tls_key_password->empty()) content += "sslPEMKeyPassword: " + yaml_quoted(*tls_key_password) + "\n";
  // This comes before any file is created, so a connection without secrets leaves the disk
  // untouched.
  if (content.empty()) return std::nullopt;

  const std::filesystem::path dir = credentials_dir();
  int fd = -1;
  std::string path;
  // O_EXCL makes open fail on an existing name rather than reuse it. Only that collision is
  // retried with a new name; other errors throw at once.
  for (int attempt = 0; attempt < 65536 && fd < 0; ++attempt) {
    path = (dir / random_name()).string();
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0 && errno != EEXIST) {
      throw AppError(ErrorCode::BACKUP_008, fmt::format("Failed to create MongoDB credentials file: {}", std::strerror(errno)));
    }
  }
  if (fd < 0) {
    throw AppError(ErrorCode::BACKUP_008, "Failed to create MongoDB credentials file: too many temporary files exist");
  }
  // The handle owns the descriptor from here: every failure below removes the file.
  MongoCredentialsFile file(path, fd);
  // Both steps precede the write, so the secret is never in the file without the lock. fchmod sets
  // the exact mode, which open leaves subject to the umask.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || ::fchmod(fd, 0600) != 0) {
    throw AppError(ErrorCode::BACKUP_008, fmt::format("Failed to secure MongoDB credentials file: {}", std::strerror(errno)));
  }
  if (const int error = support::write_all(fd, content)) {
    throw AppError(ErrorCode::BACKUP_008, fmt::format("Failed to write MongoDB credentials file: {}", std::strerror(error)));
  }
  // The return moves the handle; the emptied local one then removes nothing when it is destroyed.
  return file;
}

std::vector<std::string> shell_args(const std::string& uri, bool with_password, const std::string& script) {
  std::vector<std::string> args{uri};
  // Only the bare option is added, never the password; the caller has to send that through
  // standard input.
  if (with_password) args.emplace_back("--password");
  args.insert(args.end(), {"--quiet", "--eval", script});
  return args;
}

}  // namespace quorvelin::providers::backup_restore::mongo_credentials
