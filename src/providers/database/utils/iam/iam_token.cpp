/*
 * Builds the signed token that AWS RDS accepts in place of a database password and puts it into a
 * connection config. apply_iam_token checks the config and picks a credential source;
 * generate_rds_auth_token resolves that source to keys and signs a GET request with Signature
 * Version 4. The token is computed locally, without a network call; a named profile is read from
 * the credentials file in the home directory. Errors raised here go through fail and carry
 * IAM_001.
 */
#include "providers/database/utils/iam/iam_token.h"

#include <array>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>
#include <re2/re2.h>

#include "base/error/app_error.h"
#include "providers/database/utils/sql/sql_text.h"

namespace quorvelin::providers::iam_token {

using domain::SecretString;
using lib::AppError;
using lib::ErrorCode;

namespace {

[[noreturn]] void fail(std::string message) { throw AppError(ErrorCode::IAM_001, std::move(message)); }

std::string trimmed(std::string_view text) { return std::string(sql_text::trim(text)); }

// Writes the high half of each byte first, so 0x0a gives "0a". Signature Version 4 expects
// lower-case digits, unlike the percent encoding below.
std::string hex(const unsigned char* data, std::size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    out.push_back(kDigits[data[i] >> 4]);
    out.push_back(kDigits[data[i] & 0x0f]);
  }
  return out;
}

std::string sha256_hex(std::string_view text) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest.data());
  return hex(digest.data(), digest.size());
}

// Returns the 32 raw digest bytes, not hex, because each result serves as the key of the next
// signing step.
std::string hmac(std::string_view key, std::string_view data) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> out{};
  unsigned int len = 0;
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
           data.size(), out.data(), &len) == nullptr) {
    fail("failed to sign the RDS token: HMAC-SHA256 failed");
  }
  return std::string(reinterpret_cast<const char*>(out.data()), len);
}

// RFC 3986 unreserved characters stay; everything else is %XX (upper-case hex).
std::string uri_encode(std::string_view text) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  // The unsigned type matters: a negative char would index kDigits out of range. A slash, for
  // example, becomes %2F.
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kDigits[c >> 4]);
      out.push_back(kDigits[c & 0x0f]);
    }
  }
  return out;
}

std::string utc_format(std::chrono::system_clock::time_point t, const char* pattern) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  std::array<char, 32> buf{};
  // strftime returns 0 when the text does not fit. The longer pattern used here needs 16
  // characters for a four-digit year, well within the buffer.
  const std::size_t n = std::strftime(buf.data(), buf.size(), pattern, &tm);
  if (n == 0) fail("failed to build IAM signing params: signing time out of range");
  return std::string(buf.data(), n);
}

// Reads the file again on each call, so edited keys apply to the next token. HOME wins over
// USERPROFILE, and the session token is optional while the two keys are not.
StaticKeys profile_keys(const std::string& profile) {
  const char* home = std::getenv("HOME");
  if (home == nullptr) home = std::getenv("USERPROFILE");
  if (home == nullptr) fail("could not locate the home directory for ~/.aws/credentials");
  const std::filesystem::path path = std::filesystem::path(home) / ".aws" / "credentials";
  std::ifstream in(path, std::ios::binary);
  if (!in) fail(fmt::format("failed to read {}: {}", path.string(), std::strerror(errno)));
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) fail(fmt::format("failed to read {}: read error", path.string()));
  ProfileKeys keys = parse_credentials_file(text.str(), profile);
  if (!keys.access_key_id || !keys.secret_access_key) {
    fail(fmt::format(
        "AWS profile '{}' is missing aws_access_key_id / aws_secret_access_key in ~/.aws/credentials", profile));
  }
  return StaticKeys{*keys.access_key_id, *keys.secret_access_key, keys.session_token};
}

StaticKeys resolve_keys(const IamCredentialSource& source) {
  if (const auto* profile = std::get_if<ProfileSource>(&source)) return profile_keys(profile->name);
  const auto& keys = std::get<StaticKeys>(source);
  // A key made only of blanks counts as missing and is refused before anything is signed.
  if (trimmed(keys.access_key_id).empty() || trimmed(keys.secret_access_key.view()).empty()) {
    fail("AWS access key id and secret access key are required");
  }
  return keys;
}

// Keeps the order it is given, so sorting is up to the caller. Names and values are both encoded,
// which keeps an '&' or '=' in a value from splitting it.
std::string join_query(const std::vector<std::pair<std::string, std::string>>& params) {
  std::string out;
  for (const auto& [k, v] : params) {
    if (!out.empty()) out.push_back('&');
    out += uri_encode(k) + "=" + uri_encode(v);
  }
  return out;
}

}  // namespace

// The region becomes one part of the slash-separated credential scope, so a slash in it would
// shift the parts after it.
void validate_region(std::string_view region) {
  static const RE2 kRegion("^[a-z0-9-]+$");
  if (region.empty() || region.size() > 64 || !RE2::FullMatch(region, kRegion)) {
    fail("invalid AWS region for IAM authentication: expected lowercase letters, digits and hyphens (1-64 chars)");
  }
}

// Collects keys from each section whose name equals profile; for a repeated key the last value
// wins. An unknown profile gives an empty result, which profile_keys turns into an error.
ProfileKeys parse_credentials_file(std::string_view text, std::string_view profile) {
  ProfileKeys keys;
  bool wanted = false;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    // A last line without a newline runs to the end of the text. start then becomes size + 1,
    // which ends the loop.
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = sql_text::trim(text.substr(start, end - start));
    start = end + 1;
    if (line.empty()) continue;
    if (line.front() == '[' && line.back() == ']' && line.size() >= 2) {
      // Each header decides anew whether the lines after it count. The name is trimmed inside the
      // brackets too, so "[ dev ]" matches dev.
      wanted = sql_text::trim(line.substr(1, line.size() - 2)) == profile;
      continue;
    }
    if (!wanted || line.front() == '#') continue;
    // Only the first '=' splits the line, so a token that ends in '=' padding stays whole.
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = sql_text::trim(line.substr(0, eq));
    const std::string value(sql_text::trim(line.substr(eq + 1)));
    if (key == "aws_access_key_id") keys.access_key_id = value;
    else if (key == "aws_secret_access_key") keys.secret_access_key = SecretString(value);
    else if (key == "aws_session_token") keys.session_token = SecretString(value);
  }
  return keys;
}

// The signing time is passed in, so the same input gives the same token. X-Amz-Expires is in
// seconds: a token signed at 10:00:00 lapses at 10:15:00.
SecretString generate_rds_auth_token(const std::string& host, std::uint16_t port, const std::string& user,
                                     const std::string& region, const IamCredentialSource& source,
                                     std::chrono::system_clock::time_point signing_time) {
  validate_region(region);
  const StaticKeys keys = resolve_keys(source);
  // The host goes unencoded into both the signed header and the token, so characters that would
  // end or split it are refused.
  if (host.empty() || host.find_first_of("/?#@ \t\r\n") != std::string::npos) {
    fail(fmt::format("invalid RDS endpoint {}:{}: invalid host", host, port));
  }
  // Date and stamp must come from the same instant, because the date in the scope has to match the
  // first eight characters of X-Amz-Date.
  const std::string date = utc_format(signing_time, "%Y%m%d");
  const std::string stamp = utc_format(signing_time, "%Y%m%dT%H%M%SZ");
  const std::string scope = fmt::format("{}/{}/rds-db/aws4_request", date, region);
  const std::string endpoint = fmt::format("{}:{}", host, port);
  // The signed host header leaves out the scheme's default port, as HTTP clients send it.
  const std::string host_header = port == 443 ? host : endpoint;

  std::vector<std::pair<std::string, std::string>> params = {
      {"Action", "connect"},
      {"DBUser", user},
      {"X-Amz-Algorithm", "AWS4-HMAC-SHA256"},
      {"X-Amz-Credential", keys.access_key_id + "/" + scope},
      {"X-Amz-Date", stamp},
      {"X-Amz-Expires", "900"},
      {"X-Amz-SignedHeaders", "host"},
  };
  if (keys.session_token) params.emplace_back("X-Amz-Security-Token", keys.session_token->str());
  // Signing needs the parameters sorted, while the token keeps the order above. They differ once
  // there is a session token: X-Amz-Security-Token sorts before X-Amz-SignedHeaders but is
  // appended last.
  auto sorted = params;
  std::sort(sorted.begin(), sorted.end());

  // The empty line after the host header closes the header block; the "host" after it lists the
  // signed headers and must agree with X-Amz-SignedHeaders.
  const std::string canonical = fmt::format("GET\n/\n{}\nhost:{}\n\nhost\n{}", join_query(sorted), host_header,
                                            sha256_hex(""));
  const std::string to_sign = fmt::format("AWS4-HMAC-SHA256\n{}\n{}\n{}", stamp, scope, sha256_hex(canonical));
  // Each step keys the next: the secret signs the date, that result the region, then the service,
  // then the closing word. The values and their order must match scope, or the server derives
  // another key and rejects the token.
  const SecretString k_secret("AWS4" + keys.secret_access_key.str());
  const SecretString k_date(hmac(k_secret.view(), date));
  const SecretString k_region(hmac(k_date.view(), region));
  const SecretString k_service(hmac(k_region.view(), "rds-db"));
  const SecretString k_signing(hmac(k_service.view(), "aws4_request"));
  const std::string signature = hmac(k_signing.view(), to_sign);

  // The token starts with host:port and has no scheme. The port stays even when it is 443, where
  // only the signed header drops it. The signature comes last because it cannot cover itself.
  return SecretString(fmt::format("{}/?{}&X-Amz-Signature={}", endpoint, join_query(params),
                                  hex(reinterpret_cast<const unsigned char*>(signature.data()), signature.size())));
}

// Returns the config unchanged unless its auth type is Iam. Otherwise the result is a copy with
// the token as password, and the caller's config keeps its own.
domain::ConnectionConfig apply_iam_token(const domain::ConnectionConfig& config,
                                         std::chrono::system_clock::time_point signing_time) {
  if (!config.auth || config.auth->type != domain::AuthType::Iam) return config;
  const auto& auth = *config.auth;
  const std::string region = trimmed(auth.region.value_or(""));
  if (region.empty()) fail("AWS region is required for IAM authentication");
  validate_region(region);
  const std::string user = trimmed(auth.username.value_or(""));
  if (user.empty()) fail("a database username is required for IAM authentication");
  if (!config.host) fail("a database host is required for IAM authentication");
  if (!config.port) fail("a database port is required for IAM authentication");

  IamCredentialSource source;
  // A named profile wins over keys given in the config; a blank name counts as none.
  if (const std::string profile = trimmed(auth.profile.value_or("")); !profile.empty()) {
    source = ProfileSource{profile};
  } else {
    StaticKeys keys{auth.access_key_id.value_or(""), auth.secret_access_key.value_or(SecretString()),
                    auth.session_token};
    source = std::move(keys);
  }
  SecretString token = generate_rds_auth_token(*config.host, *config.port, user, region, source, signing_time);

  domain::ConnectionConfig copy = config;
  copy.auth->password = std::move(token);
  // RDS takes IAM tokens only over TLS, so a missing or disabled setting becomes Require. Any
  // other mode is kept with the rest of its settings.
  if (!copy.ssl || copy.ssl->mode == domain::SslMode::Disable) {
    domain::SslConfig forced;
    forced.mode = domain::SslMode::Require;
    copy.ssl = forced;
  }
  return copy;
}

}  // namespace quorvelin::providers::iam_token
