// Statement texts the MongoDB provider builds itself: the grid's browse find with
// its filter translation, and the LIKE-to-regex rule. Every built statement names
// its collection only inside the JSON string of db.getCollection(...).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "domain/database/schema_types.h"

namespace quorvelin::providers::mongodb::mongo_filter {

/// An anchored regular expression: % as .*, _ as ., the regex specials escaped.
std::string like_to_regex(std::string_view pattern);
/// db.getCollection("name") with the name as a compact JSON string.
std::string collection_reference(std::string_view collection);
/// The browse statement of a grid request (filters and visible columns).
std::string grid_filter_to_mongo(std::string_view collection, const std::optional<domain::JsonValue>& filters,
                                 const std::optional<std::vector<std::string>>& columns);

}  // namespace quorvelin::providers::mongodb::mongo_filter
