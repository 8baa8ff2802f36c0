#include "providers/database/postgres/provider/connect_options.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <openssl/asn1t.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <set>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>

#include "base/error/app_error.h"
#include "providers/database/utils/tls_files/tls_files.h"
#include "support/redact.h"

namespace quorvelin::providers::postgres {
namespace {

using lib::AppError;
using lib::ErrorCode;

constexpr std::string_view kCacheParam = "statement-cache-capacity";

/// Text wiped over its whole capacity when it goes.
struct WipedString {
  std::string value;
  ~WipedString() { OPENSSL_cleanse(value.data(), value.capacity()); }
};

std::string percent_decode(std::string_view text) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = hex(text[i + 1]), lo = hex(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

// The password of the URL's user information, raw and decoded.
std::vector<std::string> url_passwords(std::string_view url) {
  std::vector<std::string> out;
  std::size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return out;
  std::string_view rest = url.substr(scheme + 3);
  std::size_t at = rest.rfind('@', rest.find_first_of("/?#"));
  if (at == std::string_view::npos) return out;
  std::string_view userinfo = rest.substr(0, at);
  std::size_t colon = userinfo.find(':');
  if (colon == std::string_view::npos) return out;
  std::string raw(userinfo.substr(colon + 1));
  if (raw.empty()) return out;
  out.push_back(raw);
  std::string decoded = percent_decode(raw);
  if (decoded != raw && !decoded.empty()) out.push_back(decoded);
  return out;
}

std::string masked(std::string text, const std::vector<std::string>& secrets) {
  for (const auto& secret : secrets) {
    for (std::size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 3)) {
      text.replace(at, secret.size(), "***");
    }
  }
  return support::redact::redact_secrets(text);
}

bool is_libpq_keyword(std::string_view word) {
  static const std::set<std::string, std::less<>> keywords = [] {
    std::set<std::string, std::less<>> out;
    if (PQconninfoOption* defaults = PQconndefaults()) {
      for (PQconninfoOption* o = defaults; o->keyword != nullptr; ++o) out.insert(o->keyword);
      PQconninfoFree(defaults);
    }
    return out;
  }();
  return keywords.contains(word);
}

// libpq quotes the part of the text it could not read, which may be the
// password itself; a quoted option name or a single mark is kept.
std::string without_quoted_input(const std::string& text) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t open = text.find('"', i);
    const std::size_t close = open == std::string::npos ? std::string::npos : text.find('"', open + 1);
    if (close == std::string::npos) {
      out.append(text, i, std::string::npos);
      break;
    }
    const std::string_view inside(text.data() + open + 1, close - open - 1);
    const bool keyword = is_libpq_keyword(inside);
    out.append(text, i, open + 1 - i);
    out += keyword || inside.size() == 1 ? std::string(inside) : "***";
    out += '"';
    i = close + 1;
  }
  return out;
}

AppError invalid_connection_string(std::string_view detail, std::string_view url) {
  std::string text = without_quoted_input(std::string(detail));
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return AppError(ErrorCode::CONN_001,
                  fmt::format("Invalid connection string: {}", masked(std::move(text), url_passwords(url))));
}

// Removes the statement-cache-capacity parameter (libpq refuses unknown
// parameters) and returns its value.
std::optional<std::string> take_cache_param(std::string& url) {
  std::size_t query = url.find('?');
  if (query == std::string::npos) return std::nullopt;
  std::size_t fragment = url.find('#', query);
  std::string tail = fragment == std::string::npos ? "" : url.substr(fragment);
  std::string params = url.substr(query + 1, fragment == std::string::npos ? std::string::npos : fragment - query - 1);
  std::optional<std::string> value;
  std::string kept;
  std::size_t start = 0;
  while (start <= params.size()) {
    std::size_t end = params.find('&', start);
    std::string item = params.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (item.starts_with(std::string(kCacheParam) + "=")) {
      value = item.substr(kCacheParam.size() + 1);
    } else if (!item.empty()) {
      if (!kept.empty()) kept += '&';
      kept += item;
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  url = url.substr(0, query) + (kept.empty() ? "" : "?" + kept) + tail;
  return value;
}

// Our decryption names no file; the user needs to know which key it was.
std::string decrypt_key(std::string_view pem, std::string_view pass, const std::string& path) {
  try {
    return postgres_tls::decrypt_pkcs8_key(pem, pass);
  } catch (const AppError& e) {
    if (!e.is(ErrorCode::VALID_007)) throw;
    throw AppError(ErrorCode::VALID_007, fmt::format("{} (TLS client key '{}')", e.message(), path));
  }
}

}  // namespace

ConnectKeywords connect_keywords(std::string_view url_text) {
  if (url_text.find('\0') != std::string_view::npos) {
    throw invalid_connection_string("the connection string contains a NUL byte", url_text);
  }
  std::string url(url_text);
  ConnectKeywords out;
  out.statement_cache_capacity = take_cache_param(url);
  char* error = nullptr;
  PQconninfoOption* parsed = PQconninfoParse(url.c_str(), &error);
  if (parsed == nullptr) {
    std::string detail = error != nullptr ? error : "out of memory";
    PQfreemem(error);
    throw invalid_connection_string(detail, url_text);
  }
  auto& params = out.params;
  for (PQconninfoOption* option = parsed; option->keyword != nullptr; ++option) {
    if (option->val != nullptr) params[option->keyword] = option->val;
  }
  PQconninfoFree(parsed);
  const std::string mode = params.contains("sslmode") ? params["sslmode"] : "";
  if ((mode == "verify-ca" || mode == "verify-full") && !params.contains("sslrootcert")) {
    // libpq 15 has no "sslrootcert=system": point it at OpenSSL's trust file.
    const char* env = std::getenv(X509_get_default_cert_file_env());
    params["sslrootcert"] = env != nullptr && *env != '\0' ? env : X509_get_default_cert_file();
  }
  return out;
}

PreparedConnect prepare_connect(std::string_view url_text, const domain::ProviderSettings& settings) {
  auto keywords = connect_keywords(url_text);
  PreparedConnect out;
  if (const auto& capacity = keywords.statement_cache_capacity) {
    std::size_t value = 0;
    auto [p, ec] = std::from_chars(capacity->data(), capacity->data() + capacity->size(), value);
    if (ec != std::errc() || p != capacity->data() + capacity->size()) {
      throw invalid_connection_string(fmt::format("invalid value for {}", kCacheParam), url_text);
    }
    out.options.statement_cache_capacity = value;
  }
  auto& params = keywords.params;
  if (!params.contains("connect_timeout")) {
    params["connect_timeout"] = std::to_string(settings.connect_timeout.count());
  }
  if (!params.contains("keepalives")) params["keepalives"] = settings.tcp_keepalive ? "1" : "0";
  const std::string mode = params.contains("sslmode") ? params["sslmode"] : "";

  if (settings.client_cert) params["sslcert"] = *settings.client_cert;
  const bool tls = mode != "disable";
  // Every file libpq would open is checked first (a FIFO would hang the connect, and
  // libpq skips a named client certificate that does not exist). libpq 15 reads
  // these only from paths: it gets memory files of the very bytes checked, so a file
  // swapped since is never what it opens and a decrypted key never touches the disk.
  auto files = std::make_shared<std::vector<std::shared_ptr<void>>>();
  auto hold = [&](const std::string& key, std::string_view bytes, std::string named, std::string_view what) {
    std::string path;
    files->push_back(tls_files::hold_in_memory(bytes, what, path));
    out.options.file_names.emplace_back(path, std::move(named));
    params[key] = path;
  };
  if (tls && params.contains("sslrootcert")) {
    const std::string named = params["sslrootcert"];
    hold("sslrootcert", tls_files::read_checked(named, "TLS CA certificate"), named, "TLS CA certificate");
  }
  if (tls && params.contains("sslcert")) {
    const std::string named = params["sslcert"];
    hold("sslcert", tls_files::read_checked(named, "TLS client certificate"), named, "TLS client certificate");
  }
  bool key_held = false;
  if (settings.client_key) {
    const bool locked = settings.client_key_password && !settings.client_key_password->empty();
    if (!locked) {
      params["sslkey"] = *settings.client_key;
    } else {
      WipedString file{tls_files::read_checked(*settings.client_key, "TLS client key")};
      WipedString pem{decrypt_key(file.value, settings.client_key_password->view(), *settings.client_key)};
      hold("sslkey", pem.value, *settings.client_key, "TLS client key");
      key_held = true;
    }
  }

  if (tls && params.contains("sslkey") && !key_held) {
    std::optional<domain::SecretString> pass;
    if (params.contains("sslpassword") && !params["sslpassword"].empty()) pass = domain::SecretString(params["sslpassword"]);
    const std::string named = params["sslkey"];
    WipedString text{tls_files::read_checked(named, "TLS client key")};
    tls_files::check_key_text(text.value, named, pass, "TLS client key");
    hold("sslkey", text.value, named, "TLS client key");
  }
  if (!files->empty()) out.key_file = files;

  std::int64_t timeout = 0;
  const std::string& t = params["connect_timeout"];
  std::from_chars(t.data(), t.data() + t.size(), timeout);
  // libpq treats 1 as 2 seconds and below 0 as none; keep its reading.
  out.options.connect_timeout = std::chrono::seconds(timeout <= 0 ? 0 : std::max<std::int64_t>(timeout, 2));
  for (auto& [key, value] : params) out.options.params.emplace_back(key, std::move(value));
  return out;
}

void add_read_only_session(ConnectOptions& options) {
  constexpr std::string_view kReadOnly = "-c default_transaction_read_only=on";
  for (auto& [key, value] : options.params) {
    if (key != "options") continue;
    value = value.empty() ? std::string(kReadOnly) : value + " " + std::string(kReadOnly);
    return;
  }
  options.params.emplace_back("options", std::string(kReadOnly));
}

std::optional<std::string> switch_database_url(std::string_view url, std::string_view name) {
  std::size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::nullopt;
  std::size_t slash = url.find('/', scheme + 3);
  std::size_t query = url.find_first_of("?#", scheme + 3);
  // A "/" inside the query belongs to a parameter value, not to the path.
  if (slash == std::string_view::npos || (query != std::string_view::npos && slash > query)) return std::nullopt;
  std::size_t path_end = url.find_first_of("?#", slash + 1);
  std::string encoded;
  for (unsigned char c : name) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      encoded.push_back(static_cast<char>(c));
    } else {
      encoded += fmt::format("%{:02X}", c);
    }
  }
  std::string out(url.substr(0, slash + 1));
  out += encoded;
  if (path_end != std::string_view::npos) out += url.substr(path_end);
  return out;
}

namespace postgres_tls {
namespace {

constexpr const char* kFormat =
    "unsupported encrypted-key format; convert the client key to PKCS#8 (BEGIN ENCRYPTED PRIVATE KEY)";
constexpr const char* kCipher = "wrong passphrase or unsupported cipher for the encrypted client key";

AppError key_error(const char* message) { return AppError(ErrorCode::VALID_007, message); }

struct SigFree {
  void operator()(X509_SIG* s) const { X509_SIG_free(s); }
};
struct P8Free {
  void operator()(PKCS8_PRIV_KEY_INFO* p) const { PKCS8_PRIV_KEY_INFO_free(p); }
};
struct Pbe2Free {
  void operator()(PBE2PARAM* p) const { PBE2PARAM_free(p); }
};
struct Pbkdf2Free {
  void operator()(PBKDF2PARAM* p) const { PBKDF2PARAM_free(p); }
};
struct ScryptFree {
  void operator()(SCRYPT_PARAMS* p) const { SCRYPT_PARAMS_free(p); }
};

bool small_integer(const ASN1_INTEGER* value, std::uint64_t limit) {
  std::uint64_t v = 0;
  return value != nullptr && ASN1_INTEGER_get_uint64(&v, value) == 1 && v >= 1 && v <= limit;
}

// The PBES2 algorithms the key may use; OpenSSL would also decrypt others
// (PBES1, DES-EDE3), which are refused here.
void check_algorithms(const X509_ALGOR* outer) {
  const ASN1_OBJECT* oid = nullptr;
  int ptype = 0;
  const void* pval = nullptr;
  X509_ALGOR_get0(&oid, &ptype, &pval, outer);
  if (OBJ_obj2nid(oid) != NID_pbes2 || ptype != V_ASN1_SEQUENCE) throw key_error(kFormat);
  std::unique_ptr<PBE2PARAM, Pbe2Free> pbe2(static_cast<PBE2PARAM*>(
      ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBE2PARAM), outer->parameter)));
  if (!pbe2 || pbe2->keyfunc == nullptr || pbe2->encryption == nullptr) throw key_error(kFormat);

  const int cipher = OBJ_obj2nid(pbe2->encryption->algorithm);
  if (cipher != NID_aes_128_cbc && cipher != NID_aes_192_cbc && cipher != NID_aes_256_cbc) throw key_error(kCipher);

  const int kdf = OBJ_obj2nid(pbe2->keyfunc->algorithm);
  if (kdf == NID_id_pbkdf2) {
    std::unique_ptr<PBKDF2PARAM, Pbkdf2Free> params(static_cast<PBKDF2PARAM*>(
        ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBKDF2PARAM), pbe2->keyfunc->parameter)));
    if (!params) throw key_error(kFormat);
    // An absent PRF means HMAC-SHA-1, which is not accepted.
    const int prf = params->prf != nullptr ? OBJ_obj2nid(params->prf->algorithm) : NID_hmacWithSHA1;
    if (prf != NID_hmacWithSHA224 && prf != NID_hmacWithSHA256 && prf != NID_hmacWithSHA384 &&
        prf != NID_hmacWithSHA512) {
      throw key_error(kCipher);
    }
    // A cost that would keep the connect busy for minutes is refused up front.
    if (!small_integer(params->iter, 10'000'000)) throw key_error(kCipher);
    return;
  }
  if (kdf == NID_id_scrypt) {
    std::unique_ptr<SCRYPT_PARAMS, ScryptFree> params(static_cast<SCRYPT_PARAMS*>(
        ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(SCRYPT_PARAMS), pbe2->keyfunc->parameter)));
    if (!params) throw key_error(kFormat);
    std::uint64_t n = 0, r = 0, p = 0;
    if (!small_integer(params->costParameter, 1u << 20) || !small_integer(params->blockSize, 64) ||
        !small_integer(params->parallelizationParameter, 16)) {
      throw key_error(kCipher);
    }
    ASN1_INTEGER_get_uint64(&n, params->costParameter);
    ASN1_INTEGER_get_uint64(&r, params->blockSize);
    ASN1_INTEGER_get_uint64(&p, params->parallelizationParameter);
    if (n * r * p > (1u << 24)) throw key_error(kCipher);
    return;
  }
  throw key_error(kCipher);
}

}  // namespace

std::string decrypt_pkcs8_key(std::string_view pem, std::string_view passphrase) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long length = 0;
  if (!bio || PEM_read_bio(bio.get(), &name, &header, &data, &length) != 1) throw key_error(kFormat);
  std::string label = name;
  OPENSSL_free(name);
  OPENSSL_free(header);
  std::unique_ptr<unsigned char, void (*)(unsigned char*)> der(data, [](unsigned char* p) { OPENSSL_free(p); });
  if (label != "ENCRYPTED PRIVATE KEY") throw key_error(kFormat);

  const unsigned char* cursor = der.get();
  std::unique_ptr<X509_SIG, SigFree> sig(d2i_X509_SIG(nullptr, &cursor, length));
  if (!sig) throw key_error(kFormat);
  const X509_ALGOR* algorithm = nullptr;
  const ASN1_OCTET_STRING* encrypted = nullptr;
  X509_SIG_get0(sig.get(), &algorithm, &encrypted);
  check_algorithms(algorithm);

  std::unique_ptr<PKCS8_PRIV_KEY_INFO, P8Free> info(
      PKCS8_decrypt(sig.get(), passphrase.data(), static_cast<int>(passphrase.size())));
  if (!info) throw key_error(kCipher);
  // PKCS8_decrypt already decoded the plaintext; a key whose algorithm it does
  // not know is still a key libpq cannot use.
  unsigned char* plain = nullptr;
  int plain_length = i2d_PKCS8_PRIV_KEY_INFO(info.get(), &plain);
  if (plain_length <= 0) throw key_error("failed to re-encode the decrypted client key");
  WipedString body;
  body.value.resize(static_cast<std::size_t>(4 * ((plain_length + 2) / 3)) + 1);
  int encoded = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(body.value.data()), plain,
                                plain_length);
  OPENSSL_clear_free(plain, static_cast<std::size_t>(plain_length));
  if (encoded < 0) throw key_error("failed to re-encode the decrypted client key");
  body.value.resize(static_cast<std::size_t>(encoded));
  std::string out;
  out.reserve(body.value.size() + body.value.size() / 64 + 64);  // no reallocation leaves key bytes behind
  out += "-----BEGIN PRIVATE KEY-----\n";
  for (std::size_t i = 0; i < body.value.size(); i += 64) {
    out.append(body.value, i, 64);
    out.push_back('\n');
  }
  out += "-----END PRIVATE KEY-----\n";
  return out;
}

}  // namespace postgres_tls
}  // namespace quorvelin::providers::postgres
