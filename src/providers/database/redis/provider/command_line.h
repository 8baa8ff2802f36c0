// What the Redis provider sends for a console line: typed parameters appended as
// command arguments, and a full-range list read rewritten to one page. Pure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/database/param_value.h"

namespace quorvelin::providers::redis::redis_query {

/// One argument per parameter, in order; RES_002 for kinds Redis cannot send.
void append_params(std::vector<std::string>& args, const domain::ParamList& params);
/// "LRANGE k 0 -1" with limit and offset -> "LRANGE k offset stop"; nothing when
/// the line is not a full-range LRANGE, ZRANGE or ZREVRANGE.
std::optional<std::string> rewrite_range(std::string_view line, std::uint64_t limit, std::uint64_t offset);

}  // namespace quorvelin::providers::redis::redis_query
