#include "providers/database/utils/old_tls_protocol.h"

#include <fmt/format.h>

namespace quorvelin::providers::old_tls_protocol {
namespace {

constexpr std::string_view kWords =
    "the server offers no TLS version newer than 1.1, an old protocol version this client does not accept (it "
    "needs TLS 1.2 or later); the server's TLS must be upgraded";

// OpenSSL's reason strings (its SSL_R_* texts), which every driver passes on as they are.
constexpr std::string_view kReasons[] = {
    // The server refused every version we offer, TLS 1.2 and 1.3 both: what an old
    // server answers a hello that lists its versions.
    "tlsv1 alert protocol version",
    // The server answered our hello with a version below our minimum.
    "unsupported protocol",
    // Before TLS 1.2 a key exchange is signed with SHA-1 (or MD5 and SHA-1), which
    // OpenSSL refuses: only a server speaking an old version signs that way.
    "legacy sigalg disallowed or unsupported",
};

}  // namespace

std::optional<std::string_view> words_for(std::string_view driver_text) {
  for (const std::string_view reason : kReasons) {
    if (driver_text.find(reason) != std::string_view::npos) return kWords;
  }
  return std::nullopt;
}

std::string named(std::string_view driver_text) {
  if (auto words = words_for(driver_text)) return fmt::format("{} ({})", *words, driver_text);
  return std::string(driver_text);
}

}  // namespace quorvelin::providers::old_tls_protocol
