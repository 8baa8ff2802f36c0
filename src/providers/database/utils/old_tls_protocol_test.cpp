#include "providers/database/utils/old_tls_protocol.h"

#include <gtest/gtest.h>

namespace quorvelin::providers::old_tls_protocol {
namespace {

// The texts are what each client passes on from OpenSSL for a server that speaks
// only TLS 1.0 or 1.1, and for failures that look alike but have other causes.
TEST(OldTlsProtocol, NamesOnlyAnOldProtocolVersionAsTheCause) {
  struct Case {
    const char* text;
    const char* says;  // null: the text stays as it was
  } cases[] = {
      {"SSL error: unsupported protocol", "offers no TLS version newer than 1.1"},
      {"SSL connect error: OpenSSL/3.0.19: error:0A000102:SSL routines::unsupported protocol",
       "offers no TLS version newer than 1.1"},
      {"TLS/SSL error: legacy sigalg disallowed or unsupported", "offers no TLS version newer than 1.1"},
      {"TLS handshake failed: error:0A00042E:SSL routines::tlsv1 alert protocol version",
       "offers no TLS version newer than 1.1"},
      // A plain-text server answering a hello, a certificate, a hang-up: not the version.
      {"SSL error: wrong version number", nullptr},
      {"SSL error: certificate verify failed", nullptr},
      {"TLS handshake failed: the server closed the connection during the handshake", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string got = named(c.text);
    if (c.says == nullptr) {
      EXPECT_FALSE(words_for(c.text).has_value());
      EXPECT_EQ(got, c.text);
      continue;
    }
    EXPECT_NE(got.find(c.says), std::string::npos) << got;
    EXPECT_NE(got.find("this client does not accept"), std::string::npos) << got;
    // OpenSSL's own words stay behind ours, whole.
    EXPECT_TRUE(got.ends_with(std::string("(") + c.text + ")")) << got;
  }
}

}  // namespace
}  // namespace quorvelin::providers::old_tls_protocol
