/*
 * Asks the server for the distinct top-level field names of a set of documents.
 * field_union_pipeline makes the stages; fetch_field_union wraps them in an aggregate command and
 * reads the names out of the reply. The two are tied by the name "fields", which the last stage
 * fills and the reader looks for.
 */
#include "providers/database/mongodb/provider/field_union.h"

#include <set>

#include "providers/database/mongodb/provider/bson_fields.h"
#include "providers/database/mongodb/provider/driver_errors.h"
#include "providers/database/mongodb/provider/result_pages.h"

namespace quorvelin::providers::mongodb::mongo_helpers {

using bson_fields::append_doc;
using bson_fields::append_doc_array;
using bson_fields::documents_of_array;
using bson_fields::finish;
using bson_fields::get_field;
using bson_fields::subdocument;

std::vector<BsonDocument> field_union_pipeline(const BsonDocument& filter, const std::optional<BsonDocument>& sort,
                                               std::optional<std::int64_t> skip, std::int64_t limit) {
  std::vector<BsonDocument> stages;
  auto one = [&](auto fill) {
    bson_t s = BSON_INITIALIZER;
    fill(&s);
    stages.push_back(finish(&s));
  };
  // Order matters: sorting, then skipping, then limiting makes the names come from the same
  // documents as a page read with those settings.
  one([&](bson_t* s) { append_doc(s, "$match", filter); });
  if (sort) one([&](bson_t* s) { append_doc(s, "$sort", *sort); });
  if (skip) one([&](bson_t* s) { BSON_APPEND_INT64(s, "$skip", *skip); });
  one([&](bson_t* s) { BSON_APPEND_INT64(s, "$limit", limit); });
  // $objectToArray turns {_id: 1, a: 2} into k and v pairs, and $map keeps each k, leaving fields
  // as ["_id", "a"]. Nested documents must be closed innermost first, before their parent is used
  // again.
  one([](bson_t* s) {
    bson_t project, fields, map;
    BSON_APPEND_DOCUMENT_BEGIN(s, "$project", &project);
    BSON_APPEND_DOCUMENT_BEGIN(&project, "fields", &fields);
    BSON_APPEND_DOCUMENT_BEGIN(&fields, "$map", &map);
    bson_t input;
    BSON_APPEND_DOCUMENT_BEGIN(&map, "input", &input);
    BSON_APPEND_UTF8(&input, "$objectToArray", "$$ROOT");
    bson_append_document_end(&map, &input);
    BSON_APPEND_UTF8(&map, "as", "kv");
    BSON_APPEND_UTF8(&map, "in", "$$kv.k");
    bson_append_document_end(&fields, &map);
    bson_append_document_end(&project, &fields);
    bson_append_document_end(s, &project);
  });
  one([](bson_t* s) { BSON_APPEND_UTF8(s, "$unwind", "$fields"); });
  // A null _id puts all rows in one group, and $addToSet drops repeats: documents with a and b,
  // and with b and c, give a, b and c once each, in no fixed order.
  one([](bson_t* s) {
    bson_t group, fields;
    BSON_APPEND_DOCUMENT_BEGIN(s, "$group", &group);
    BSON_APPEND_NULL(&group, "_id");
    BSON_APPEND_DOCUMENT_BEGIN(&group, "fields", &fields);
    BSON_APPEND_UTF8(&fields, "$addToSet", "$fields");
    bson_append_document_end(&group, &fields);
    bson_append_document_end(s, &group);
  });
  return stages;
}

std::vector<std::string> fetch_field_union(const CommandTarget& target, const std::string& collection,
                                           const std::vector<BsonDocument>& stages, Session* session) {
  bson_t cmd = BSON_INITIALIZER;
  BSON_APPEND_UTF8(&cmd, "aggregate", collection.c_str());
  append_doc_array(&cmd, "pipeline", stages);
  bson_t cursor;
  // The aggregate command requires a cursor option; an empty one accepts the server's default
  // batch size. The pipeline above yields at most one document, so firstBatch is enough and no
  // further batch is fetched.
  BSON_APPEND_DOCUMENT_BEGIN(&cmd, "cursor", &cursor);
  bson_append_document_end(&cmd, &cursor);
  BsonDocument reply = run_command(finish(&cmd), target, session);
  auto cur = subdocument(reply, "cursor");
  if (!cur) throw query_error("Missing cursor in field-union response");
  bson_iter_t it;
  if (!get_field(*cur, "firstBatch", it) || !BSON_ITER_HOLDS_ARRAY(&it))
    throw query_error("Missing firstBatch in field-union response");
  // Stays empty, without an error, when nothing matched and the batch holds no group.
  std::set<std::string> names;
  for (const auto& d : documents_of_array(it)) {
    bson_iter_t f, child;
    if (get_field(d, "fields", f) && BSON_ITER_HOLDS_ARRAY(&f) && bson_iter_recurse(&f, &child)) {
      while (bson_iter_next(&child))
        if (BSON_ITER_HOLDS_UTF8(&child)) names.emplace(bson_iter_utf8(&child, nullptr));
      break;
    }
  }
  return order_field_names(names);
}

}  // namespace quorvelin::providers::mongodb::mongo_helpers
