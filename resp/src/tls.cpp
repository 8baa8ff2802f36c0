// TLS contexts and the socket BIO: PEM from memory, a CA that replaces the
// defaults, and writes through send(MSG_NOSIGNAL) so a closed peer cannot raise
// SIGPIPE (OpenSSL's own socket BIO uses write()).
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "resp/connection.h"
#include "tls_internal.h"

namespace resp {
namespace {

// Empties this thread's OpenSSL error queue into one line, oldest first. A second call straight
// after finds nothing and returns the fallback text, so call it once per failure.
std::string openssl_error_text() {
  std::string out;
  while (const unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out.empty() ? std::string("no PEM data found") : out;
}

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

// The BIO reads straight from pem without a copy, so the string must outlive it.
BioPtr memory_bio(const std::string& pem) { return BioPtr(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()))); }

// Never prompt on the terminal for an encrypted key.
int no_password(char*, int, int, void*) { return -1; }

// Hands OpenSSL the pass phrase we were given, never a prompt.
int given_password(char* buf, int size, int, void* user) {
  const auto* phrase = static_cast<const std::string*>(user);
  // size is the room in buf. No terminator is written, so a phrase of exactly size bytes still
  // fits; a longer one is refused, not cut short, and -1 makes the key read fail.
  if (!phrase || phrase->size() > static_cast<std::size_t>(size)) return -1;
  std::memcpy(buf, phrase->data(), phrase->size());
  return static_cast<int>(phrase->size());
}

// Fills a new store from the certificates in the PEM and hands it to the context. Text without any
// PEM block yields an empty list, not null, and so ends at the added == 0 check; a block that
// cannot be parsed fails at the null check.
void load_trust_anchors(SSL_CTX* ctx, const std::string& pem) {
  BioPtr bio = memory_bio(pem);
  STACK_OF(X509_INFO)* infos = PEM_X509_INFO_read_bio(bio.get(), nullptr, no_password, nullptr);
  if (!infos) throw Error(ErrorKind::kTls, "Unable to parse root certificate PEM: " + openssl_error_text());
  X509_STORE* store = X509_STORE_new();
  int added = 0;
  for (int i = 0; i < sk_X509_INFO_num(infos); ++i) {
    X509_INFO* info = sk_X509_INFO_value(infos, i);
    // An entry may hold a key or a CRL and no certificate. The store takes its own reference, so
    // the list can be freed below.
    if (info->x509 && X509_STORE_add_cert(store, info->x509) == 1) ++added;
  }
  sk_X509_INFO_pop_free(infos, X509_INFO_free);
  if (added == 0) {
    X509_STORE_free(store);
    throw Error(ErrorKind::kTls, "Unable to parse TLS trust anchors");
  }
  SSL_CTX_set_cert_store(ctx, store);  // replaces the default store; the context owns it
}

// The first certificate is the leaf and later ones become the chain sent with it. The certificate
// goes in before the key, which is then checked against it.
void load_client_identity(SSL_CTX* ctx, const std::string& cert_pem, const std::string& key_pem,
                          const std::optional<std::string>& pass_phrase) {
  BioPtr bio = memory_bio(cert_pem);
  X509* leaf = PEM_read_bio_X509(bio.get(), nullptr, no_password, nullptr);
  if (!leaf) throw Error(ErrorKind::kTls, "Unable to parse client certificate chain PEM: " + openssl_error_text());
  const int used = SSL_CTX_use_certificate(ctx, leaf);
  // The context holds its own reference by now, so this one is dropped whether or not the call
  // worked.
  X509_free(leaf);
  if (used != 1) throw Error(ErrorKind::kTls, "Unable to parse client certificate chain PEM: " + openssl_error_text());
  while (X509* extra = PEM_read_bio_X509(bio.get(), nullptr, no_password, nullptr)) {
    SSL_CTX_add0_chain_cert(ctx, extra);  // the context takes it
  }
  // Left in the queue, that entry would head the message of a later key error.
  ERR_clear_error();  // the loop ends on "no start line"
  BioPtr key_bio = memory_bio(key_pem);
  EVP_PKEY* key = pass_phrase
                      ? PEM_read_bio_PrivateKey(key_bio.get(), nullptr, given_password,
                                                const_cast<std::string*>(&*pass_phrase))
                      : PEM_read_bio_PrivateKey(key_bio.get(), nullptr, no_password, nullptr);
  if (!key) throw Error(ErrorKind::kTls, "Unable to extract private key from PEM file: " + openssl_error_text());
  const int key_used = SSL_CTX_use_PrivateKey(ctx, key);
  EVP_PKEY_free(key);
  if (key_used != 1 || SSL_CTX_check_private_key(ctx) != 1)
    throw Error(ErrorKind::kTls, "Unable to extract private key from PEM file: " + openssl_error_text());
}

// --- the socket BIO ---------------------------------------------------------

int bio_write(BIO* b, const char* data, int len) {
  BIO_clear_retry_flags(b);
  const ssize_t n = ::send(static_cast<int>(BIO_get_fd(b, nullptr)), data, static_cast<std::size_t>(len), MSG_NOSIGNAL);
  // The retry flag makes OpenSSL report that it wants to write, so the caller can try again;
  // without it a full send buffer would look like a fatal error.
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_write(b);
  return static_cast<int>(n);
}

int bio_read(BIO* b, char* data, int len) {
  BIO_clear_retry_flags(b);
  const ssize_t n = ::recv(static_cast<int>(BIO_get_fd(b, nullptr)), data, static_cast<std::size_t>(len), 0);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_read(b);
  return static_cast<int>(n);
}

long bio_ctrl(BIO* b, int cmd, long num, void* ptr) {
  switch (cmd) {
    case BIO_C_SET_FD:
      // BIO_set_fd passes the descriptor by pointer and the close flag in num. The number itself
      // is stored in the BIO's data pointer, so there is nothing to free, and closing the socket
      // is left to its owner.
      BIO_set_data(b, reinterpret_cast<void*>(static_cast<intptr_t>(*static_cast<int*>(ptr))));
      BIO_set_init(b, 1);
      (void)num;
      return 1;
    case BIO_C_GET_FD: {
      const int fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(b)));
      if (ptr) *static_cast<int*>(ptr) = fd;
      return fd;
    }
    case BIO_CTRL_FLUSH:
      // Nothing is buffered here, but the handshake flushes and treats 0 as a failure.
      return 1;
    default:
      return 0;
  }
}

BIO_METHOD* socket_method() {
  // Built once, on first use, and shared by all socket BIOs. It is not freed, since a live BIO
  // points to it.
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR, "resp socket");
    BIO_meth_set_write(m, bio_write);
    BIO_meth_set_read(m, bio_read);
    BIO_meth_set_ctrl(m, bio_ctrl);
    return m;
  }();
  return method;
}

}  // namespace

std::shared_ptr<SSL_CTX> make_tls_context(bool verify, const TlsMaterial* material) {
  // Old errors on this thread would otherwise show up in the messages below.
  ERR_clear_error();
  SSL_CTX* raw = SSL_CTX_new(TLS_client_method());
  if (!raw) throw Error(ErrorKind::kTls, "Unable to create TLS context: " + openssl_error_text());
  std::shared_ptr<SSL_CTX> ctx(raw, SSL_CTX_free);
  SSL_CTX_set_min_proto_version(raw, TLS1_2_VERSION);
  SSL_CTX_set_default_passwd_cb(raw, no_password);
  if (material && material->client_cert.has_value() != material->client_key.has_value())
    throw Error(ErrorKind::kTls, "A client certificate and its key must be given together");
  if (material && material->client_cert) load_client_identity(raw, *material->client_cert, *material->client_key, material->client_key_pass_phrase);
  if (verify) {
    // A given CA takes the place of the system's trust store; with verify off it is not parsed at
    // all.
    if (material && material->ca) {
      load_trust_anchors(raw, *material->ca);
    } else if (SSL_CTX_set_default_verify_paths(raw) != 1) {
      throw Error(ErrorKind::kTls, "Unable to parse TLS trust anchors");
    }
    // This has the certificate chain checked; no host name is set on the context here.
    SSL_CTX_set_verify(raw, SSL_VERIFY_PEER, nullptr);
  } else {
    SSL_CTX_set_verify(raw, SSL_VERIFY_NONE, nullptr);
  }
  return ctx;
}

BIO* make_socket_bio(int fd) {
  BIO* bio = BIO_new(socket_method());
  if (bio) BIO_set_fd(bio, fd, BIO_NOCLOSE);
  return bio;
}

std::string tls_error_text(SSL* ssl) {
  // Reading the queue first empties it even when the verdict replaces the text, so old errors do
  // not linger for a later call.
  std::string text = openssl_error_text();
  if (ssl) {
    const long verify = SSL_get_verify_result(ssl);
    if (verify != X509_V_OK) text = std::string("certificate verify failed: ") + X509_verify_cert_error_string(verify);
  }
  return text;
}

}  // namespace resp
