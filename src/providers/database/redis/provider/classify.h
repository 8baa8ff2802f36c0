// The class of a console line from its command word (and, for six
// administrative commands, their sub-command): read-only flag, statement kind and
// the automatic row limit's verdict. Closed: unknown commands are not reads.
#pragma once

#include <cstdint>
#include <string_view>

#include "domain/database/ports/query_port.h"

namespace quorvelin::providers::redis::classify {

domain::ReadOnlyVerdict read_only_verdict(std::string_view line);
/// 0 a full-range LRANGE/ZRANGE/ZREVRANGE, 1 an unbounded read, 2 anything else.
std::uint8_t auto_limit_verdict(std::string_view line);
/// A command that waits on the server (BLPOP, XREAD BLOCK, WAIT, ...): it runs on
/// a connection of its own so that nothing else waits behind it.
bool is_blocking(std::string_view line);

}  // namespace quorvelin::providers::redis::classify
