#include "providers/database/utils/tls_files/tls_files.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ui.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "base/error/app_error.h"
#include "support/write_all.h"

namespace quorvelin::providers::tls_files {
namespace {

using lib::AppError;
using lib::ErrorCode;

constexpr std::size_t kLargest = 4u << 20;

[[noreturn]] void unreadable(std::string_view what, const std::string& path, std::string_view reason) {
  throw AppError(ErrorCode::SYS_001, fmt::format("Failed to read {} '{}': {}", what, path, reason));
}

struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

std::string expanded(const std::string& path) {
  if (!path.starts_with("~/")) return path;
  const char* home = std::getenv("HOME");
  return home == nullptr ? path : std::string(home) + path.substr(1);
}

const std::string* named(const std::optional<std::string>& value) {
  return value && !value->empty() ? &*value : nullptr;
}

// OpenSSL's callback: hands over the pass phrase, and never asks for one.
int give_pass_phrase(char* buffer, int size, int, void* user) {
  const auto* pass = static_cast<const std::string*>(user);
  if (pass == nullptr || pass->empty() || pass->size() >= static_cast<std::size_t>(size)) return -1;
  std::memcpy(buffer, pass->data(), pass->size());
  return static_cast<int>(pass->size());
}

}  // namespace

void refuse_pass_phrase_prompts() {
  static std::once_flag once;
  // OpenSSL's default pass-phrase callback reads through the default UI method,
  // which prompts on the terminal; the null method answers nothing.
  std::call_once(once, [] { UI_set_default_method(UI_null()); });
}

FileRead try_read(const std::string& path) {
  FileRead out;
  // O_NONBLOCK: opening a FIFO without a writer returns at once instead of waiting.
  Fd file{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY)};
  struct stat st {};
  if (file.fd < 0 || ::fstat(file.fd, &st) != 0) {
    out.failure = std::strerror(errno);
  } else if (S_ISDIR(st.st_mode)) {
    out.failure = "it is a directory";
  } else if (!S_ISREG(st.st_mode)) {
    out.failure = "not a regular file";
  } else if (static_cast<std::size_t>(st.st_size) > kLargest) {
    out.failure = "larger than 4 MiB";
  }
  if (!out.failure.empty()) return out;
  out.mode = static_cast<unsigned>(st.st_mode & 07777);
  char buffer[16384];
  for (;;) {
    ssize_t n = ::read(file.fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      out.failure = std::strerror(errno);
      break;
    }
    if (n == 0) break;
    out.bytes.append(buffer, static_cast<std::size_t>(n));
    if (out.bytes.size() > kLargest) {
      out.failure = "larger than 4 MiB";
      break;
    }
  }
  OPENSSL_cleanse(buffer, sizeof buffer);
  if (!out.failure.empty()) {
    OPENSSL_cleanse(out.bytes.data(), out.bytes.size());
    out.bytes.clear();
  }
  return out;
}

std::string read_checked(const std::string& path, std::string_view what) {
  FileRead read = try_read(path);
  if (!read.failure.empty()) unreadable(what, path, read.failure);
  return std::move(read.bytes);
}

std::shared_ptr<void> hold_in_memory(std::string_view bytes, std::string_view what, std::string& path) {
  int fd = ::memfd_create("qv-tls-file", MFD_CLOEXEC);
  if (fd < 0) throw AppError(ErrorCode::SYS_001, fmt::format("Failed to hold the {}: {}", what, std::strerror(errno)));
  auto holder = std::shared_ptr<void>(nullptr, [fd](void*) { ::close(fd); });
  // Libraries refuse a key that group or others may read.
  if (::fchmod(fd, 0600) != 0) throw AppError(ErrorCode::SYS_001, fmt::format("Failed to hold the {}: fchmod", what));
  if (support::write_all(fd, bytes) != 0) {
    throw AppError(ErrorCode::SYS_001, fmt::format("Failed to hold the {}: write", what));
  }
  path = fmt::format("/proc/self/fd/{}", fd);
  return holder;
}

bool is_encrypted_key(std::string_view text) {
  if (text.find("-----BEGIN ENCRYPTED PRIVATE KEY-----") != std::string_view::npos) return true;
  if (text.find("Proc-Type: 4,ENCRYPTED") != std::string_view::npos) return true;
  constexpr std::string_view kOpenSsh = "-----BEGIN OPENSSH PRIVATE KEY-----";
  std::size_t start = text.find(kOpenSsh);
  if (start == std::string_view::npos) return false;
  // The body starts "openssh-key-v1\0" then the cipher name as a length-prefixed
  // string; "none" means a plain key.
  std::string body;
  for (char c : text.substr(start + kOpenSsh.size())) {
    if (c == '-') break;
    if (c != '\n' && c != '\r' && c != ' ') body += c;
  }
  unsigned char decoded[48] = {};
  std::size_t take = std::min<std::size_t>(body.size() / 4 * 4, 64);
  int n = EVP_DecodeBlock(decoded, reinterpret_cast<const unsigned char*>(body.data()), static_cast<int>(take));
  constexpr std::string_view kMagic("openssh-key-v1\0", 15);
  if (n < 23 || std::string_view(reinterpret_cast<char*>(decoded), 15) != kMagic) return false;
  std::uint32_t length = (decoded[15] << 24) | (decoded[16] << 16) | (decoded[17] << 8) | decoded[18];
  return !(length == 4 && std::string_view(reinterpret_cast<char*>(decoded) + 19, 4) == "none");
}

void check_key_text(std::string_view text, const std::string& path,
                    const std::optional<domain::SecretString>& pass_phrase, std::string_view what) {
  const bool encrypted = is_encrypted_key(text);
  const bool given = pass_phrase && !pass_phrase->empty();
  if (encrypted && !given) {
    throw AppError(ErrorCode::VALID_007,
                   fmt::format("The {} '{}' is encrypted: enter its pass phrase to connect", what, path));
  }
  if (!encrypted || text.find("OPENSSH PRIVATE KEY") != std::string_view::npos) return;
  // The pass phrase must open the key, so that a wrong one is named here and not
  // as a bare decryption failure deep in a driver.
  BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
  std::string pass(pass_phrase->view());
  EVP_PKEY* key = bio == nullptr ? nullptr : PEM_read_bio_PrivateKey(bio, nullptr, give_pass_phrase, &pass);
  OPENSSL_cleanse(pass.data(), pass.size());
  BIO_free(bio);
  if (key == nullptr) {
    throw AppError(ErrorCode::VALID_007,
                   fmt::format("The pass phrase does not open the {} '{}' (or its format is not supported)", what, path));
  }
  EVP_PKEY_free(key);
}

void check_key_file(const std::string& path, const std::optional<domain::SecretString>& pass_phrase,
                    std::string_view what) {
  std::string text = read_checked(path, what);
  try {
    check_key_text(text, path, pass_phrase, what);
  } catch (...) {
    OPENSSL_cleanse(text.data(), text.size());
    throw;
  }
  OPENSSL_cleanse(text.data(), text.size());
}

void check_connection_files(const domain::ConnectionConfig& config) {
  refuse_pass_phrase_prompts();
  if (config.ssl && config.ssl->mode != domain::SslMode::Disable) {
    const auto& ssl = *config.ssl;
    if (const std::string* ca = named(ssl.ca_cert)) read_checked(*ca, "TLS CA certificate");
    if (const std::string* cert = named(ssl.client_cert)) read_checked(*cert, "TLS client certificate");
    if (const std::string* key = named(ssl.client_key)) check_key_file(*key, ssl.client_key_password, "TLS client key");
  }
  if (config.ssh_tunnel && config.ssh_tunnel->enabled &&
      config.ssh_tunnel->auth_method == domain::SshAuthMethod::PrivateKey) {
    if (const std::string* key = named(config.ssh_tunnel->private_key_path)) {
      check_key_file(expanded(*key), config.ssh_tunnel->passphrase, "SSH private key");
    }
  }
}

}  // namespace quorvelin::providers::tls_files
