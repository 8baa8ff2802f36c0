// BSON documents on libbson: an owning bson_t, reading a field, a sub-document or
// an array of documents, and appending documents and copied elements to a
// document being built. Pure; none throws.
#pragma once

#include <bson/bson.h>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string_view>
#include <vector>

#include "providers/database/mongodb/command/bson_value.h"

namespace quorvelin::providers::mongodb {

/// Owning bson_t.
struct Bson {
  bson_t doc = BSON_INITIALIZER;
  Bson() = default;
  explicit Bson(const BsonDocument& d) { set(d); }
  ~Bson() { bson_destroy(&doc); }
  Bson(const Bson&) = delete;
  Bson& operator=(const Bson&) = delete;
  bson_t* get() { return &doc; }
  const bson_t* get() const { return &doc; }
  void set(const BsonDocument& d);
  BsonDocument copy() const { return BsonDocument::from_bson(&doc); }
};

/// The stage documents of an Aggregate that name "$out" or "$merge" (or "$limit").
bool pipeline_has_key(const std::vector<BsonDocument>& pipeline, std::initializer_list<std::string_view> keys);
/// A BSON number field as int64 (int32, int64 or a finite double truncated).
std::optional<std::int64_t> number_field(const BsonDocument& doc, const char* key);

namespace bson_fields {
/// `it` at the top-level field `key`; false when there is none.
bool get_field(const BsonDocument& doc, const char* key, bson_iter_t& it);
/// The field `key` when it holds a document.
std::optional<BsonDocument> subdocument(const BsonDocument& doc, const char* key);
/// The document elements of the array at `array_it` (others skipped); none when it is no array.
std::vector<BsonDocument> documents_of_array(bson_iter_t& array_it);

/// Appends a copy of the element at `value` under `key`.
void append_key(bson_t* doc, const char* key, const bson_iter_t& value);
void append_doc(bson_t* out, const char* key, const BsonDocument& d);
/// The documents as an array under `key`.
void append_doc_array(bson_t* out, const char* key, const std::vector<BsonDocument>& docs);
/// The built document, `doc` destroyed.
BsonDocument finish(bson_t* doc);
}  // namespace bson_fields

}  // namespace quorvelin::providers::mongodb
