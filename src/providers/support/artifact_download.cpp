#include "providers/support/artifact_download.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "support/write_all.h"

namespace quorvelin::providers::artifact_download {

using lib::AppError;

namespace {

struct Transfer {
  CURL* easy = nullptr;
  const std::filesystem::path* file = nullptr;
  const std::function<void(const Progress&)>* on_chunk = nullptr;
  const std::function<bool()>* cancelled = nullptr;
  EVP_MD_CTX* digest = nullptr;
  int fd = -1;
  bool started = false;
  bool was_cancelled = false;
  long bad_status = 0;
  std::string write_error;
  Progress progress;
};

bool success(long status) { return status >= 200 && status <= 299; }

// The file is created only once a successful status is known, so an error page
// never leaves an archive behind.
bool begin_body(Transfer& t) {
  t.started = true;
  long status = 0;
  curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
  if (!success(status)) {
    t.bad_status = status;
    return false;
  }
  curl_off_t length = -1;
  if (curl_easy_getinfo(t.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length >= 0) {
    t.progress.total = static_cast<std::uint64_t>(length);
  }
  t.fd = ::open(t.file->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (t.fd < 0) {
    t.write_error = fmt::format("Failed to create archive file: {}", std::strerror(errno));
    return false;
  }
  return true;
}

size_t on_write(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  size_t len = size * count;
  if ((*t.cancelled)()) {
    t.was_cancelled = true;
    return 0;
  }
  if (!t.started && !begin_body(t)) return 0;
  if (EVP_DigestUpdate(t.digest, data, len) != 1) {
    t.write_error = "Failed to write to archive: digest update failed";
    return 0;
  }
  if (const int error = support::write_all(t.fd, std::string_view(data, len))) {
    t.write_error = fmt::format("Failed to write to archive: {}", std::strerror(error));
    return 0;
  }
  t.progress.downloaded += len;
  (*t.on_chunk)(t.progress);
  return len;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& t = *static_cast<Transfer*>(user);
  if ((*t.cancelled)()) {
    t.was_cancelled = true;
    return 1;
  }
  return 0;
}

void global_init(lib::ErrorCode code) {
  static std::once_flag once;
  static CURLcode result = CURLE_OK;
  std::call_once(once, [] { result = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (result != CURLE_OK) {
    throw AppError(code, fmt::format("Failed to build download client: {}", curl_easy_strerror(result)));
  }
}

std::string hex(const unsigned char* bytes, unsigned int len) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 0xf];
  }
  return out;
}

}  // namespace

Result download_to_file(const std::string& url, const std::filesystem::path& file, const Limits& limits,
                        const std::function<void(const Progress&)>& on_chunk,
                        const std::function<bool()>& cancelled, lib::ErrorCode code) {
  global_init(code);
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), curl_easy_cleanup);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> digest(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!easy || !digest || EVP_DigestInit_ex(digest.get(), EVP_sha256(), nullptr) != 1) {
    throw AppError(code, "Failed to build download client: out of memory");
  }
  Transfer t;
  t.easy = easy.get();
  t.file = &file;
  t.on_chunk = &on_chunk;
  t.cancelled = &cancelled;
  t.digest = digest.get();
  struct FdCloser {
    int& fd;
    ~FdCloser() {
      if (fd >= 0) ::close(fd);
    }
  } closer{t.fd};

  char error_buffer[CURL_ERROR_SIZE] = {0};
  CURL* h = easy.get();
  bool options_ok = curl_easy_setopt(h, CURLOPT_URL, url.c_str()) == CURLE_OK &&
                    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK &&
                    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https") == CURLE_OK &&
                    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L) == CURLE_OK &&
                    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 5L) == CURLE_OK &&
                    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, limits.connect_timeout_ms) == CURLE_OK &&
                    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, limits.total_timeout_ms) == CURLE_OK &&
                    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
                    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer) == CURLE_OK &&
                    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_write) == CURLE_OK &&
                    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t) == CURLE_OK &&
                    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress) == CURLE_OK &&
                    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t) == CURLE_OK &&
                    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L) == CURLE_OK;
  if (const char* ca = std::getenv("SSL_CERT_FILE"); options_ok && ca != nullptr && *ca != '\0') {
    options_ok = curl_easy_setopt(h, CURLOPT_CAINFO, ca) == CURLE_OK;
  }
  if (!options_ok) throw AppError(code, "Failed to build download client: unsupported option");

  CURLcode rc = curl_easy_perform(h);
  if (t.was_cancelled) throw Cancelled();
  if (!t.write_error.empty()) throw AppError(code, t.write_error);
  if (t.bad_status != 0) return Result{t.bad_status, 0, std::nullopt, {}};
  if (rc != CURLE_OK) {
    std::string detail = error_buffer[0] != '\0' ? error_buffer : curl_easy_strerror(rc);
    throw AppError(code, t.started ? fmt::format("Download stream error: {}", detail)
                                   : fmt::format("Download failed: {}", detail));
  }
  if (!t.started && !begin_body(t)) {
    if (!t.write_error.empty()) throw AppError(code, t.write_error);
    return Result{t.bad_status, 0, std::nullopt, {}};
  }
  int fd = t.fd;
  t.fd = -1;
  if (::close(fd) != 0) throw AppError(code, fmt::format("Failed to write to archive: {}", std::strerror(errno)));
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int md_len = 0;
  if (EVP_DigestFinal_ex(digest.get(), md, &md_len) != 1) {
    throw AppError(code, "Failed to write to archive: digest failed");
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  return Result{status, t.progress.downloaded, t.progress.total, hex(md, md_len)};
}

}  // namespace quorvelin::providers::artifact_download
