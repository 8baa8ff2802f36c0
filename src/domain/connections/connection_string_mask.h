// Masking of the password inside a connection string, for the page: the user-info
// password of every "scheme://user:password@host" becomes "***", and the values of
// password-like key=value parameters too; what cannot be read so is masked whole.
//
// Thread safety: stateless.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvelin::domain {

inline constexpr std::string_view kRedactionSentinel = "***";

/// Byte range [first, second) of the user-info of the first URI in the text.
std::optional<std::pair<std::size_t, std::size_t>> find_userinfo(std::string_view text);

/// A password-like key=value parameter ("password=", "pwd=", ...; the key in
/// lower case) and the byte range [value_begin, value_end) of its value.
struct SecretParameter {
  std::string key;
  std::size_t value_begin = 0;
  std::size_t value_end = 0;
};

/// Every password-like parameter of the text, in order, as the masking finds them.
std::vector<SecretParameter> find_secret_parameters(std::string_view text);

/// A copy of the text with passwords replaced by "***"; a text that is neither
/// one "scheme://" URL nor plain key=value pairs becomes "***" as a whole.
/// Never fails.
std::string mask_connection_string(std::string_view text);

}  // namespace quorvelin::domain
