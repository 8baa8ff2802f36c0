/*
 * Runs a TLS client over another transport, with OpenSSL reading and writing memory buffers while
 * the wrapped transport does the network I/O. The connect step builds the trust store, client
 * identity and name check from the configuration, then drives the handshake before handing the
 * object out. In non-strict mode each handshake flight travels inside pre-login packets; once the
 * handshake ends, or from the first byte in strict mode, TLS records pass through unframed. The
 * handshake, reads and writes share one pattern: call OpenSSL, send what it produced, fetch more
 * input if it asks, and repeat. The inner transport can later be taken back to continue in clear.
 */
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <arpa/inet.h>
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>

#include "detail/connection.h"
#include "detail/tls.h"
#include "tds/error.h"

namespace quorvelin::tds::detail {

namespace {

// Pops the calling thread's whole OpenSSL error queue, oldest entry first, so a second call in a
// row returns the fallback text. Code that needs to inspect an error code must peek at it before
// calling this.
std::string ssl_error_text() {
  std::string out;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out.empty() ? "unknown TLS error" : out;
}

// Lets unique_ptr drop one reference on a certificate. Stores and contexts that take their own
// reference keep the certificate alive after the pointer goes.
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

// The dot must come after the last slash, so a dotted directory does not count: "ca.PEM" gives
// "pem", while "/etc/certs.d/root" gives an empty string.
std::string lower_ext(const std::string& path) {
  const auto slash = path.find_last_of('/');
  const auto dot = path.find_last_of('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return {};
  std::string ext = path.substr(dot + 1);
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  return ext;
}

// An empty file yields an empty vector, not nullopt. The reason text comes from errno, so nothing
// may run between the failed open and the strerror call.
std::optional<std::vector<std::uint8_t>> read_file(const std::string& path, std::string& reason) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    reason = std::strerror(errno);
    return std::nullopt;
  }
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Every certificate of a PEM text; nothing when it is malformed (reason set).
std::optional<std::vector<X509Ptr>> pem_certificates(const std::vector<std::uint8_t>& bytes, std::string& reason) {
  std::vector<X509Ptr> out;
  // The BIO reads straight from the vector's memory without copying it, so the bytes must outlive
  // the BIO.
  BIO* bio = BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size()));
  for (;;) {
    X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    if (!x) {
      const unsigned long e = ERR_peek_last_error();
      // Running out of BEGIN lines is how PEM reading signals the end of the text. It is told
      // apart from a damaged block by the last queued error, which is then cleared so that it does
      // not show up in a later message. Text without any certificate therefore returns an empty
      // list, and the caller decides whether that is a fault.
      if (ERR_GET_LIB(e) == ERR_LIB_PEM && ERR_GET_REASON(e) == PEM_R_NO_START_LINE) {
        ERR_clear_error();
        break;
      }
      reason = ssl_error_text();
      BIO_free(bio);
      return std::nullopt;
    }
    out.emplace_back(x);
  }
  BIO_free(bio);
  return out;
}

X509Ptr der_certificate(const std::vector<std::uint8_t>& bytes, std::string& reason) {
  // d2i_X509 advances the pointer it is given, so it works on a local copy.
  const unsigned char* p = bytes.data();
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(bytes.size()));
  if (!x) reason = ssl_error_text();
  return X509Ptr(x);
}

// The extension picks the parser, not the content. The file is read first, so an unreadable file
// is reported as such even when its extension is unsupported. An empty result is possible and is
// left to the caller to judge.
std::vector<X509Ptr> read_certificate_file(const std::string& path) {
  std::string reason;
  auto bytes = read_file(path, reason);
  if (!bytes) fail(TdsError::io(IoKind::InvalidData, "Could not read certificate " + path + ": " + reason));
  const std::string ext = lower_ext(path);
  if (ext == "pem" || ext == "crt") {
    // PEM headers are recognised only at the start of a line, so a byte order mark in front of the
    // first BEGIN line would hide that certificate.
    auto certs = pem_certificates(strip_utf8_bom(std::move(*bytes)), reason);
    if (!certs) fail(TdsError::io(IoKind::InvalidData, "Failed to parse PEM certificate " + path + ": " + reason));
    return std::move(*certs);
  }
  if (ext == "der") {
    std::vector<X509Ptr> out;
    // An empty DER file returns no certificates instead of a parse error, matching a PEM file that
    // has none, so both meet the caller's own check for an empty list.
    if (bytes->empty()) return out;
    auto x = der_certificate(*bytes, reason);
    if (!x) fail(TdsError::io(IoKind::InvalidData, "Failed to parse DER certificate " + path + ": " + reason));
    out.push_back(std::move(x));
    return out;
  }
  fail(TdsError::io(IoKind::InvalidInput,
                    "Certificate " + path + " has an unsupported file-extension! Supported types are pem, crt and der."));
}

// The caller owns the returned key and must release it with EVP_PKEY_free. The result is not null,
// since a parse failure leaves through fail.
EVP_PKEY* read_private_key(const std::string& path) {
  std::string reason;
  auto bytes = read_file(path, reason);
  if (!bytes) fail(TdsError::io(IoKind::InvalidData, "Could not read private key " + path + ": " + reason));
  const std::string ext = lower_ext(path);
  EVP_PKEY* key = nullptr;
  if (ext == "pem" || ext == "key") {
    BIO* bio = BIO_new_mem_buf(bytes->data(), static_cast<int>(bytes->size()));
    key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    // The file's bytes are wiped before the null check, so the plain key text is erased from this
    // buffer on the failing path as well as on success.
    OPENSSL_cleanse(bytes->data(), bytes->size());
    if (!key) fail(TdsError::io(IoKind::InvalidData, "Failed to parse PEM private key " + path + ": " + ssl_error_text()));
    return key;
  }
  if (ext == "der") {
    const unsigned char* p = bytes->data();
    // The key's algorithm is detected from the DER structure, so no key type has to be configured.
    key = d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(bytes->size()));
    OPENSSL_cleanse(bytes->data(), bytes->size());
    if (!key) fail(TdsError::io(IoKind::InvalidData, "Failed to parse DER private key " + path + ": " + ssl_error_text()));
    return key;
  }
  fail(TdsError::io(IoKind::InvalidInput,
                    "Private key " + path + " has an unsupported file-extension! Supported types are pem, key and der."));
}

std::string source_text(const CaSource& s) {
  if (s.kind == CaSource::Kind::File) return s.path;
  return "in-memory CA bundle (" + std::to_string(s.bytes.size()) + " bytes)";
}

// Decides between PEM and DER for in-memory bundles, which have no extension to go by. The marker
// counts at the very start or right after a line break, so comment lines ahead of the first block
// are accepted, while the same characters in the middle of a line are not.
bool looks_pem(const std::vector<std::uint8_t>& b) {
  static const std::string begin = "-----BEGIN";
  std::string_view v(reinterpret_cast<const char*>(b.data()), b.size());
  if (v.substr(0, begin.size()) == begin) return true;
  for (std::size_t i = 0; i + 1 < v.size(); ++i) {
    if ((v[i] == '\n' || v[i] == '\r') && v.substr(i + 1, begin.size()) == begin) return true;
  }
  return false;
}

// Platform roots: with SSL_CERT_FILE / SSL_CERT_DIR set, every PEM certificate of the
// file and of each regular file in each ":"-separated directory; otherwise OpenSSL's
// default paths (Debian's ca-certificates). Returns how many roots were added.
std::size_t load_platform_roots(X509_STORE* store, bool& failures) {
  const char* file = std::getenv("SSL_CERT_FILE");
  const char* dirs = std::getenv("SSL_CERT_DIR");
  std::size_t added = 0;
  // A variable that is set but empty still selects this branch, so the default paths are then not
  // consulted and the count can be zero.
  if (file || dirs) {
    std::vector<std::string> files;
    if (file && *file) files.push_back(file);
    if (dirs) {
      std::stringstream ss(dirs);
      std::string dir;
      while (std::getline(ss, dir, ':')) {
        // Empty items between colons are skipped: "/a::/b" scans /a and /b.
        if (dir.empty()) continue;
        DIR* d = ::opendir(dir.c_str());
        if (!d) {
          failures = true;
          continue;
        }
        while (dirent* e = ::readdir(d)) {
          const std::string p = dir + "/" + e->d_name;
          struct stat st;
          // stat follows symbolic links, so a link to a certificate file counts as a regular file,
          // while "." and ".." are dropped as directories.
          if (::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode)) files.push_back(p);
        }
        ::closedir(d);
      }
    }
    // Certificates are compared by their DER encoding, so one reached through both a real file
    // name and a link to it is added and counted once.
    std::set<std::string> seen;
    for (const auto& f : files) {
      std::string reason;
      auto bytes = read_file(f, reason);
      if (!bytes) {
        // An unreadable or malformed file is noted and the scan goes on, so one bad file does not
        // discard the roots found elsewhere. The flag only changes the wording of the caller's
        // error.
        failures = true;
        continue;
      }
      auto certs = pem_certificates(*bytes, reason);
      if (!certs) {
        failures = true;
        continue;
      }
      for (auto& c : *certs) {
        unsigned char* der = nullptr;
        const int len = i2d_X509(c.get(), &der);
        std::string key(reinterpret_cast<char*>(der), len > 0 ? static_cast<std::size_t>(len) : 0);
        OPENSSL_free(der);
        if (!seen.insert(key).second) continue;
        if (X509_STORE_add_cert(store, c.get()) == 1) ++added;
        else ERR_clear_error();
      }
    }
    return added;
  }
  if (X509_STORE_set_default_paths(store) != 1) {
    failures = true;
    ERR_clear_error();
  }
  // Roots in the hashed default directory load lazily; count what the bundle file gave.
  STACK_OF(X509_OBJECT)* objs = X509_STORE_get0_objects(store);
  added = static_cast<std::size_t>(sk_X509_OBJECT_num(objs));
  // With nothing loaded from a bundle, directory entries stand in for the count: a name longer
  // than two characters with a dot in it, such as "1a2b3c4d.0", adds one, which leaves out "." and
  // "..". The result is an estimate, good enough because the caller only compares it with zero.
  if (added == 0) {
    const char* dir = X509_get_default_cert_dir();
    DIR* d = dir ? ::opendir(dir) : nullptr;
    if (d) {
      while (dirent* e = ::readdir(d)) {
        if (std::strlen(e->d_name) > 2 && std::strchr(e->d_name, '.')) ++added;
      }
      ::closedir(d);
    }
  }
  return added;
}

// The parsed addresses are thrown away; only whether the text parses as IPv4 or IPv6 matters.
bool is_ip(const std::string& name) {
  in6_addr a6;
  in_addr a4;
  return ::inet_pton(AF_INET, name.c_str(), &a4) == 1 || ::inet_pton(AF_INET6, name.c_str(), &a6) == 1;
}

// Accepts labels of 1 to 63 letters, digits or hyphens, 253 characters in total. An empty label
// before a dot fails, as in "a..b", but a single trailing dot passes because the label length is
// not checked after the loop. Underscores are refused.
bool is_dns_name(const std::string& name) {
  if (name.empty() || name.size() > 253) return false;
  std::size_t label = 0;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
      continue;
    }
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-')) return false;
    if (++label > 63) return false;
  }
  return true;
}

// Stands in as the host name when certificates are not validated and the configured name is
// neither an IP address nor a DNS name. It is sent to the server but not checked against its
// certificate.
constexpr const char* kPlaceholderName = "untrusted.invalid";

// Set by the verify callback when a rejected certificate is not X.509 v3; a
// handshake runs on one thread from start to end.
thread_local bool t_rejected_outdated = false;

// Returns the verdict it was given, so it observes verification without changing it. OpenSSL
// numbers X.509 versions from zero, which makes 2 the value for v3.
int remember_outdated(int ok, X509_STORE_CTX* store) {
  if (!ok) {
    X509* cert = X509_STORE_CTX_get_current_cert(store);
    if (cert && X509_get_version(cert) != 2) t_rejected_outdated = true;
  }
  return ok;
}

}  // namespace

// Members start as null so that a connect that fails halfway can be torn down at any point. The
// BIO pointers are borrowed: SSL_free releases both, and freeing them here as well would be a
// double free.
struct TlsTransport::Ssl {
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
  BIO* rbio = nullptr;  // owned by ssl
  BIO* wbio = nullptr;  // owned by ssl
  ~Ssl() {
    if (ssl) SSL_free(ssl);
    if (ctx) SSL_CTX_free(ctx);
  }
};

// Removes at most one mark. Input shorter than three bytes comes back unchanged.
std::vector<std::uint8_t> strip_utf8_bom(std::vector<std::uint8_t> bytes) {
  if (bytes.size() >= 3 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF) bytes.erase(bytes.begin(), bytes.begin() + 3);
  return bytes;
}

std::vector<std::uint8_t> frame_flight(const std::uint8_t* data, std::size_t n) {
  // The packet's 16-bit length field includes the 8 header bytes, so 65527 bytes of flight give
  // exactly 65535, the largest value it can hold. A 517-byte flight is sent with length 525.
  if (n + 8 > 65535) {
    fail(TdsError::tls("a TLS handshake flight of " + std::to_string(n) +
                       " bytes does not fit one pre-login packet (at most 65527 bytes)"));
  }
  std::vector<std::uint8_t> out;
  out.reserve(n + 8);
  PacketHeader h{PacketType::PreLogin, PacketStatus::EndOfMessage, static_cast<std::uint16_t>(n + 8), 0, 0, 0};
  codec::encode(h, data, n, out);
  return out;
}

std::unique_ptr<TlsTransport> TlsTransport::connect(std::unique_ptr<Transport> inner, const Config& config, bool strict,
                                                    WaitPoint& wait) {
  std::unique_ptr<TlsTransport> t(new TlsTransport());
  t->inner_ = std::move(inner);
  // This flag selects packet framing in flush_out and pull_in, so it has to be set before the
  // handshake runs.
  t->pending_handshake_ = !strict;
  t->ssl_ = std::make_unique<Ssl>();
  // Errors left on this thread by earlier OpenSSL use would otherwise appear in the messages built
  // below.
  ERR_clear_error();
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (!ctx) fail(TdsError::tls(ssl_error_text()));
  t->ssl_->ctx = ctx;
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 || SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) != 1) {
    fail(TdsError::tls(ssl_error_text()));
  }
  const bool trust = config.get_trust_cert();
  // With validation off, neither the platform roots nor the configured CA sources are loaded, so a
  // broken CA file goes unnoticed in this mode. The client certificate further down is still
  // applied.
  if (trust) {
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  } else {
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, remember_outdated);
    X509_STORE* store = SSL_CTX_get_cert_store(ctx);
    bool failures = false;
    const std::size_t platform = load_platform_roots(store, failures);
    // Configured sources add to the platform roots and do not replace them. Unlike the platform
    // scan, any source that cannot be read, parsed or used ends the connect.
    for (const auto& src : config.get_ca_sources()) {
      std::vector<X509Ptr> certs;
      std::string reason;
      if (src.kind == CaSource::Kind::File) {
        certs = read_certificate_file(src.path);
      } else {
        auto bytes = strip_utf8_bom(src.bytes);
        // An empty bundle skips parsing and is reported below as having no usable certificates.
        if (!bytes.empty()) {
          if (looks_pem(bytes)) {
            auto pem = pem_certificates(bytes, reason);
            if (!pem) fail(TdsError::io(IoKind::InvalidData, "Failed to parse PEM CA bundle: " + reason));
            certs = std::move(*pem);
          } else {
            auto x = der_certificate(bytes, reason);
            if (!x) {
              fail(TdsError::io(IoKind::InvalidData,
                                "the CA source `" + source_text(src) + "` contains an invalid certificate: " + reason));
            }
            certs.push_back(std::move(x));
          }
        }
      }
      if (certs.empty()) {
        fail(TdsError::io(IoKind::InvalidData, "the CA source `" + source_text(src) + "` contained no usable certificates"));
      }
      for (auto& c : certs) {
        // The store takes its own reference, so the certificates in the local vector can be
        // released at the end of each round.
        if (X509_STORE_add_cert(store, c.get()) != 1) {
          const unsigned long e = ERR_peek_last_error();
          // The same root twice is no fault of the source.
          if (ERR_GET_REASON(e) == X509_R_CERT_ALREADY_IN_HASH_TABLE) {
            ERR_clear_error();
            continue;
          }
          fail(TdsError::io(IoKind::InvalidData,
                            "the CA source `" + source_text(src) + "` contains an invalid certificate: " + ssl_error_text()));
        }
      }
    }
    // An empty platform store is fatal only when no CA source was configured; with one, the
    // configured roots alone are enough.
    if (platform == 0 && config.get_ca_sources().empty()) {
      fail(TdsError::io(IoKind::NotFound, failures ? "could not load platform certificates"
                                                   : "no usable CA certificates found in the platform trust store"));
    }
  }
  if (config.get_client_cert_path()) {
    auto certs = read_certificate_file(*config.get_client_cert_path());
    if (certs.empty()) {
      fail(TdsError::io(IoKind::InvalidInput, "Client certificate file " + *config.get_client_cert_path() + " contains no certificates"));
    }
    if (!config.get_client_key_path()) fail(TdsError::tls("a client certificate needs its private key (client_key_path)"));
    EVP_PKEY* key = read_private_key(*config.get_client_key_path());
    // The first certificate in the file must be the client's own, matching the private key; the
    // following ones are sent as its chain. The key check comes last because it compares the two
    // items just installed.
    const bool ok = SSL_CTX_use_certificate(ctx, certs[0].get()) == 1 && SSL_CTX_use_PrivateKey(ctx, key) == 1 &&
                    SSL_CTX_check_private_key(ctx) == 1;
    // The context holds its own reference to the key, so this one is dropped before the result is
    // tested and does not leak when the test fails.
    EVP_PKEY_free(key);
    if (!ok) fail(TdsError::tls(ssl_error_text()));
    for (std::size_t i = 1; i < certs.size(); ++i) {
      // The add1 form takes a new reference, leaving the vector to release its own. The add0 form
      // would hand over ownership and lead to a double free here.
      if (SSL_CTX_add1_chain_cert(ctx, certs[i].get()) != 1) fail(TdsError::tls(ssl_error_text()));
    }
  }
  if (strict) {
    // ALPN wire format puts a length byte before each protocol name; 7 is the length of "tds/8.0".
    // The setter returns 0 on success, the reverse of most calls around it.
    static const unsigned char alpn[] = {7, 't', 'd', 's', '/', '8', '.', '0'};
    if (SSL_CTX_set_alpn_protos(ctx, alpn, sizeof alpn) != 0) fail(TdsError::tls(ssl_error_text()));
  }

  SSL* ssl = SSL_new(ctx);
  if (!ssl) fail(TdsError::tls(ssl_error_text()));
  t->ssl_->ssl = ssl;
  // An empty memory BIO makes OpenSSL report that it wants to read, which is the signal for
  // pull_in to fetch bytes. SSL_set_bio then passes ownership of both BIOs to the SSL object.
  t->ssl_->rbio = BIO_new(BIO_s_mem());
  t->ssl_->wbio = BIO_new(BIO_s_mem());
  SSL_set_bio(ssl, t->ssl_->rbio, t->ssl_->wbio);
  SSL_set_connect_state(ssl);

  std::string name = config.get_tls_server_name() ? *config.get_tls_server_name() : config.connect_host();
  if (!is_ip(name) && !is_dns_name(name)) {
    if (!trust) fail(TdsError::tls("invalid dns name"));
    name = kPlaceholderName;
  }
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  // Server name indication carries host names only, so an IP address is not sent and is matched
  // against the certificate's address entries. A DNS name is sent even when validation is off,
  // because the server may use it to choose a certificate.
  if (is_ip(name)) {
    if (!trust && X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str()) != 1) fail(TdsError::tls("invalid dns name"));
  } else {
    SSL_set_tlsext_host_name(ssl, name.c_str());
    if (!trust && X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size()) != 1) fail(TdsError::tls("invalid dns name"));
  }
  t->handshake(wait);
  // Cleared only after the handshake has flushed its last flight, which still has to be framed.
  // From here on both directions carry bare TLS records.
  t->pending_handshake_ = false;
  return t;
}

TlsTransport::~TlsTransport() = default;

// Takes everything OpenSSL has queued in one read, so during a framed handshake one flight becomes
// one pre-login packet. With nothing queued it returns without touching the inner transport, which
// makes it cheap to call after every OpenSSL step.
void TlsTransport::flush_out(WaitPoint& wait) {
  const std::size_t pending = BIO_ctrl_pending(ssl_->wbio);
  if (pending == 0) return;
  std::vector<std::uint8_t> out(pending);
  const int n = BIO_read(ssl_->wbio, out.data(), static_cast<int>(out.size()));
  if (n <= 0) return;
  out.resize(static_cast<std::size_t>(n));
  if (pending_handshake_) out = frame_flight(out.data(), out.size());
  inner_->write_all(out.data(), out.size(), wait);
  inner_->flush(wait);
}

// Makes one successful payload read and hands it to OpenSSL; false means the peer closed. In
// framed mode the progress lives in header_, header_pos_ and remaining_, so a packet may be spread
// over many calls: header_pos_ stays at 8 while payload is outstanding and returns to 0 when the
// packet is used up.
bool TlsTransport::pull_in(WaitPoint& wait) {
  std::uint8_t buf[16384];
  if (!pending_handshake_) {
    const std::size_t n = inner_->read_some(buf, sizeof buf, wait);
    if (n == 0) return false;
    BIO_write(ssl_->rbio, buf, static_cast<int>(n));
    return true;
  }
  while (header_pos_ < 8) {
    const std::size_t n = inner_->read_some(header_ + header_pos_, 8 - header_pos_, wait);
    if (n == 0) return false;
    header_pos_ += n;
    if (header_pos_ == 8) {
      ByteQueue q;
      q.data.assign(header_, header_ + 8);
      // The length is big-endian and includes the header: bytes 0x02 0x0D mean 525, leaving 517
      // bytes of payload.
      const std::size_t length = static_cast<std::size_t>(header_[2] << 8 | header_[3]);
      if (header_[0] != static_cast<std::uint8_t>(PacketType::PreLogin)) {
        // The header decoder's own faults come first; then the type.
        if (length >= 8) {
          q.data.resize(length, 0);
          codec::decode(q);
        }
        fail(TdsError::io(IoKind::InvalidData, "expected a pre-login packet during the TLS handshake"));
      }
      if (length < 8) fail(TdsError::io(IoKind::InvalidData, "pre-login packet length shorter than its header"));
      // The queue is padded with zeros to the declared packet size because the payload has not
      // been read yet; only the header bytes are real.
      q.data.resize(length, 0);
      codec::decode(q);
      remaining_ = length - 8;
      // A packet with no payload sends the loop back for another header. This also guarantees that
      // remaining_ is above zero below, where a zero-byte read would be mistaken for end of
      // stream.
      if (remaining_ == 0) header_pos_ = 0;
    }
  }
  // Bounded by the current packet, so the next packet's header is not fed to OpenSSL as TLS data.
  const std::size_t want = std::min(remaining_, sizeof buf);
  const std::size_t n = inner_->read_some(buf, want, wait);
  if (n == 0) return false;
  remaining_ -= n;
  if (remaining_ == 0) header_pos_ = 0;
  BIO_write(ssl_->rbio, buf, static_cast<int>(n));
  return true;
}

void TlsTransport::handshake(WaitPoint& wait) {
  // The flag belongs to the thread, so a rejection from an earlier connection must be cleared
  // before this one starts.
  t_rejected_outdated = false;
  for (;;) {
    // SSL_get_error also looks at the thread's error queue, so a stale entry could turn a plain
    // request for more input into a failure.
    ERR_clear_error();
    const int rc = SSL_do_handshake(ssl_->ssl);
    if (rc == 1) {
      // Completion can leave a last client flight in the buffer, and the server would keep waiting
      // for it if it were not sent here.
      flush_out(wait);
      return;
    }
    const int err = SSL_get_error(ssl_->ssl, rc);
    // Sent before any waiting or failing: the server answers only once it has the client's flight,
    // and on an error this delivers the alert OpenSSL queued.
    flush_out(wait);
    if (err == SSL_ERROR_WANT_READ) {
      if (!pull_in(wait)) fail(TdsError::io(IoKind::UnexpectedEof, "tls handshake eof"));
      continue;
    }
    if (err == SSL_ERROR_WANT_WRITE) continue;
    // A recorded verification failure gets the long message with the ways forward; other faults
    // report the OpenSSL error queue.
    const long verify = SSL_get_verify_result(ssl_->ssl);
    if (verify != X509_V_OK) {
      std::string description = X509_verify_cert_error_string(verify);
      std::string hint;
      if (t_rejected_outdated) {
        description += " (UnsupportedCertVersion)";
        hint = " The server presented a certificate whose X.509 version is considered outdated; this frequently "
               "happens with the self-signed certificate that SQL Server generates itself.";
      }
      fail(TdsError::tls(
          "the server's certificate was rejected during the TLS handshake: " + description + "." + hint +
          " To connect anyway: (1) trust a specific CA certificate with `Config::trust_cert_ca(path)`, or an in-memory "
          "bundle with `Config::trust_cert_ca_bundle(bytes)`; (2) base trust on a built-in set of root certificates when "
          "the platform trust store is unusable; (3) skip validation with `Config::trust_cert()`, which accepts any "
          "certificate and also disables host name verification, safe only on a trusted network; (4) use a TLS "
          "implementation that is more lenient toward legacy certificates. SQL Server always performs a TLS handshake "
          "during login even when `Encrypt=false`, so this failure can occur whatever the encryption setting."));
    }
    fail(TdsError::io(IoKind::Other, "TLS handshake failed: " + ssl_error_text()));
  }
}

// Returns 0 both when the peer closes TLS properly and when the inner transport ends without a
// closing alert. Data may already be decrypted inside OpenSSL, so the inner transport is read only
// when SSL_read asks for more.
std::size_t TlsTransport::read_some(std::uint8_t* dst, std::size_t n, WaitPoint& wait) {
  for (;;) {
    ERR_clear_error();
    // The length is capped at 1 << 30 because SSL_read takes an int; the caller gets a short read
    // and asks again.
    const int rc = SSL_read(ssl_->ssl, dst, static_cast<int>(std::min<std::size_t>(n, 1 << 30)));
    if (rc > 0) return static_cast<std::size_t>(rc);
    const int err = SSL_get_error(ssl_->ssl, rc);
    // Reading can also produce output, such as a reply to a key update, which has to go out before
    // waiting for input.
    flush_out(wait);
    if (err == SSL_ERROR_ZERO_RETURN) return 0;
    if (err == SSL_ERROR_WANT_READ) {
      if (!pull_in(wait)) return 0;
      continue;
    }
    if (err == SSL_ERROR_WANT_WRITE) continue;
    fail(TdsError::io(IoKind::Other, "TLS read failed: " + ssl_error_text()));
  }
}

// Returns only when all bytes have been encrypted and passed to the inner transport. End of stream
// is an error here, unlike in read_some. On a retry src and n are unchanged, as OpenSSL requires a
// repeated SSL_write to use the same arguments.
void TlsTransport::write_all(const std::uint8_t* src, std::size_t n, WaitPoint& wait) {
  while (n > 0) {
    ERR_clear_error();
    const int rc = SSL_write(ssl_->ssl, src, static_cast<int>(std::min<std::size_t>(n, 1 << 30)));
    if (rc <= 0) {
      const int err = SSL_get_error(ssl_->ssl, rc);
      flush_out(wait);
      if (err == SSL_ERROR_WANT_READ) {
        if (!pull_in(wait)) fail(TdsError::io(IoKind::UnexpectedEof, "End of file"));
        continue;
      }
      if (err == SSL_ERROR_WANT_WRITE) continue;
      fail(TdsError::io(IoKind::Other, "TLS write failed: " + ssl_error_text()));
    }
    src += rc;
    n -= static_cast<std::size_t>(rc);
    flush_out(wait);
  }
}

// Afterwards this object must not be read from or written to, since both paths dereference the
// released TLS state.
std::unique_ptr<Transport> TlsTransport::release_inner() {
  // No close_notify: the server continues in clear right after LOGIN7. Bytes never
  // read from the socket stay in the socket, so nothing is lost inside OpenSSL.
  ssl_.reset();
  return std::move(inner_);
}

// Gives a name such as "TLSv1.3", or an empty string once release_inner has dropped the TLS state.
std::string TlsTransport::protocol() const { return ssl_ && ssl_->ssl ? SSL_get_version(ssl_->ssl) : ""; }

}  // namespace quorvelin::tds::detail
