// Redis replies as the cells of a result page: the JSON value of a reply (a binary
// bulk string as "binary:" and its Base64) and its display text. Pure.
#pragma once

#include <string>

#include "domain/database/query_result.h"
#include "resp/reply.h"

namespace quorvelin::providers::redis::redis_helpers {

domain::JsonValue reply_to_json(const resp::Reply& reply);
std::string value_to_text(const resp::Reply& reply);

}  // namespace quorvelin::providers::redis::redis_helpers
