// Result pages of the Redis provider: the text columns every page has and the
// console page of a reply, laid out by the line's command word. Pure.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "domain/database/query_result.h"
#include "resp/reply.h"

namespace quorvelin::providers::redis::redis_helpers {

/// The console page of `line`'s reply, by the line's command word.
domain::QueryResult build_typed_result(std::string_view line, resp::Reply reply);

/// A text column of native type "STRING".
domain::ResultColumn text_column(std::string name, bool nullable, bool primary_key, bool unique,
                                 domain::Editability editability);
/// The one place where engine cells become a result page: every page the provider
/// builds passes here (the shared row representation plugs in at this seam).
domain::QueryResult make_page(std::vector<domain::ResultColumn> columns, std::vector<std::vector<domain::JsonValue>> rows);

}  // namespace quorvelin::providers::redis::redis_helpers
