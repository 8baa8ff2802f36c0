// Internal TLS helpers shared by the address parser and the connection.
#pragma once

#include <memory>
#include <string>

#include <openssl/ssl.h>

#include "resp/connection.h"

namespace resp {

std::shared_ptr<SSL_CTX> make_tls_context(bool verify, const TlsMaterial* material);
BIO* make_socket_bio(int fd);
/// OpenSSL's queued errors, or the certificate check's verdict when it failed.
std::string tls_error_text(SSL* ssl);

}  // namespace resp
