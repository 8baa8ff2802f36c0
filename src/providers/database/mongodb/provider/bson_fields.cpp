/*
 * Reads fields from BSON documents and assembles new ones with libbson. Lookups go through
 * get_field, whose iterator number_field and subdocument then check for type before extracting a
 * value. On the building side, append_doc_array adds its elements through append_doc, and finish
 * turns the built bson_t into a BsonDocument and ends its life.
 */
#include "providers/database/mongodb/provider/bson_fields.h"

#include <cmath>
#include <limits>

namespace quorvelin::providers::mongodb {

namespace bson_fields {

void append_key(bson_t* doc, const char* key, const bson_iter_t& value) {
  bson_iter_t copy = value;
  bson_append_iter(doc, key, -1, &copy);
}

// The iterator is used after the local view is gone, so doc must outlive it.
bool get_field(const BsonDocument& doc, const char* key, bson_iter_t& it) {
  bson_t view = doc.view();
  return bson_iter_init_find(&it, &view, key);
}

// Skipped elements leave no gap: [{a: 1}, 5, {b: 2}] gives two documents, so result positions may
// differ from array indexes. The caller's iterator stays where it was, as a separate child
// iterator does the walking.
std::vector<BsonDocument> documents_of_array(bson_iter_t& array_it) {
  std::vector<BsonDocument> out;
  bson_iter_t child;
  if (!BSON_ITER_HOLDS_ARRAY(&array_it) || !bson_iter_recurse(&array_it, &child)) return out;
  while (bson_iter_next(&child)) {
    if (!BSON_ITER_HOLDS_DOCUMENT(&child)) continue;
    std::uint32_t len = 0;
    const std::uint8_t* data = nullptr;
    bson_iter_document(&child, &len, &data);
    out.push_back(BsonDocument::from_bytes(data, len));
  }
  return out;
}

std::optional<BsonDocument> subdocument(const BsonDocument& doc, const char* key) {
  bson_iter_t it;
  if (!get_field(doc, key, it) || !BSON_ITER_HOLDS_DOCUMENT(&it)) return std::nullopt;
  std::uint32_t len = 0;
  const std::uint8_t* data = nullptr;
  bson_iter_document(&it, &len, &data);
  return BsonDocument::from_bytes(data, len);
}

void append_doc(bson_t* out, const char* key, const BsonDocument& d) {
  bson_t v = d.view();
  bson_append_document(out, key, -1, &v);
}

void append_doc_array(bson_t* out, const char* key, const std::vector<BsonDocument>& docs) {
  // Between begin and end, elements go only into arr; out must not be appended to until the array
  // is closed.
  bson_t arr;
  bson_append_array_begin(out, key, -1, &arr);
  char buf[16];
  for (std::size_t i = 0; i < docs.size(); ++i) {
    const char* k = nullptr;
    // BSON arrays are documents keyed "0", "1" and so on. The key is read through k because
    // libbson may return a constant string instead of filling buf.
    bson_uint32_to_string(static_cast<std::uint32_t>(i), &k, buf, sizeof buf);
    append_doc(&arr, k, docs[i]);
  }
  bson_append_array_end(out, &arr);
}

// The result is taken before doc is destroyed; the caller must not use or destroy doc again.
BsonDocument finish(bson_t* doc) {
  BsonDocument d = BsonDocument::from_bson(doc);
  bson_destroy(doc);
  return d;
}

}  // namespace bson_fields

void Bson::set(const BsonDocument& d) {
  // bson_copy_to initialises its destination, so the old contents must be released first or they
  // would leak.
  bson_destroy(&doc);
  bson_t view = d.view();
  bson_copy_to(&view, &doc);
}

using bson_fields::get_field;

std::optional<std::int64_t> number_field(const BsonDocument& doc, const char* key) {
  bson_iter_t it;
  if (!get_field(doc, key, it)) return std::nullopt;
  switch (bson_iter_type(&it)) {
    case BSON_TYPE_INT32:
      return bson_iter_int32(&it);
    case BSON_TYPE_INT64:
      return bson_iter_int64(&it);
    case BSON_TYPE_DOUBLE: {
      const double d = bson_iter_double(&it);
      if (!std::isfinite(d)) return std::nullopt;
      // Casting a double outside the int64 range is undefined, so values from 9.2e18 up, just
      // below 2^63, become the maximum, with the mirror rule for negatives. Smaller ones lose
      // their fraction: -2.9 gives -2.
      if (d >= 9.2e18) return std::numeric_limits<std::int64_t>::max();
      if (d <= -9.2e18) return std::numeric_limits<std::int64_t>::min();
      return static_cast<std::int64_t>(d);
    }
    default:
      return std::nullopt;
  }
}

// Only the top-level keys of each stage are compared, so a name nested inside a stage's body
// doesn't match. A stage that can't be iterated is passed over.
bool pipeline_has_key(const std::vector<BsonDocument>& pipeline, std::initializer_list<std::string_view> keys) {
  for (const auto& stage : pipeline) {
    bson_t v = stage.view();
    bson_iter_t it;
    if (!bson_iter_init(&it, &v)) continue;
    while (bson_iter_next(&it)) {
      for (auto k : keys)
        if (k == bson_iter_key(&it)) return true;
    }
  }
  return false;
}

}  // namespace quorvelin::providers::mongodb
