// Percent-encoding of the connection string's user, password and database. Pure; none throws.
#pragma once

#include <string>
#include <string_view>

namespace quorvelin::providers::clickhouse {

/// `%XX` (either case) becomes its byte unless among the last two characters;
/// everything else, "+" included, stays. The result is read as lossy UTF-8.
std::string percent_decode(std::string_view text);
/// Percent-encodes every byte outside the unreserved set.
std::string percent_encode(std::string_view text);

}  // namespace quorvelin::providers::clickhouse
