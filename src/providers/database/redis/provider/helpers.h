// Replies to JSON, display texts and console result pages; typed parameters to
// command arguments; the full-range rewrite of paged list reads. Pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/database/param_value.h"
#include "domain/database/query_result.h"
#include "resp/reply.h"

namespace quorvelin::providers::redis {

namespace redis_helpers {
domain::JsonValue reply_to_json(const resp::Reply& reply);
std::string value_to_text(const resp::Reply& reply);
/// The console page of `line`'s reply, by the line's command word.
domain::QueryResult build_typed_result(std::string_view line, resp::Reply reply);

/// A text column of native type "STRING".
domain::ResultColumn text_column(std::string name, bool nullable, bool primary_key, bool unique,
                                 domain::Editability editability);
/// The one place where engine cells become a result page: every page the provider
/// builds passes here (the shared row representation plugs in at this seam).
domain::QueryResult make_page(std::vector<domain::ResultColumn> columns, std::vector<std::vector<domain::JsonValue>> rows);
}  // namespace redis_helpers

namespace redis_query {
/// One argument per parameter, in order; RES_002 for kinds Redis cannot send.
void append_params(std::vector<std::string>& args, const domain::ParamList& params);
/// "LRANGE k 0 -1" with limit and offset -> "LRANGE k offset stop"; nothing when
/// the line is not a full-range LRANGE, ZRANGE or ZREVRANGE.
std::optional<std::string> rewrite_range(std::string_view line, std::uint64_t limit, std::uint64_t offset);
}  // namespace redis_query

}  // namespace quorvelin::providers::redis
