// Names the cause of a TLS handshake that failed because the server speaks only a
// protocol version older than TLS 1.2. Every engine's client refuses those versions
// (their handshakes lean on SHA-1 and MD5); OpenSSL then says "tlsv1 alert protocol
// version" (the server turned down TLS 1.2 and 1.3), "unsupported protocol" or
// "legacy sigalg disallowed or unsupported", none of which tells a user that the
// server is the one out of date. The words are shared by every engine so the same
// cause reads the same everywhere.
//
// Pure functions over the text a driver passes on from OpenSSL; never throw.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quorvelin::providers::old_tls_protocol {

/// The words for the cause when `driver_text` carries one of OpenSSL's reasons for
/// an old protocol version; nothing for any other text.
std::optional<std::string_view> words_for(std::string_view driver_text);

/// "{words} ({driver_text})" when the text shows an old protocol version;
/// otherwise `driver_text` unchanged.
std::string named(std::string_view driver_text);

}  // namespace quorvelin::providers::old_tls_protocol
