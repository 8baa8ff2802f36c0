// The union of the field names of a collection's documents, read by the server
// in one aggregate: the columns of a page whose documents differ in shape.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "providers/database/mongodb/command/bson_value.h"
#include "providers/database/mongodb/provider/command_runner.h"

namespace quorvelin::providers::mongodb::mongo_helpers {

/// The stages that match, sort, skip and limit the documents, then collect every
/// field name they hold into one set.
std::vector<BsonDocument> field_union_pipeline(const BsonDocument& filter, const std::optional<BsonDocument>& sort,
                                               std::optional<std::int64_t> skip, std::int64_t limit);
/// Runs the stages on `collection`; the names _id first, the rest sorted.
std::vector<std::string> fetch_field_union(const CommandTarget& target, const std::string& collection,
                                           const std::vector<BsonDocument>& stages, Session* session);

}  // namespace quorvelin::providers::mongodb::mongo_helpers
