#include "providers/database/mongodb/command/bson_value.h"

#include <memory>

namespace quorvelin::providers::mongodb {

namespace {

const std::uint8_t kEmptyDocument[5] = {5, 0, 0, 0, 0};

std::string to_json(const BsonDocument& d, bool canonical) {
  bson_t b = d.view();
  std::size_t len = 0;
  char* text = canonical ? bson_as_canonical_extended_json(&b, &len)
                         : bson_as_relaxed_extended_json(&b, &len);
  if (!text) return {};
  std::string out(text, len);
  bson_free(text);
  return out;
}

}  // namespace

BsonDocument::BsonDocument() : bytes_(kEmptyDocument, kEmptyDocument + 5) {}

BsonDocument BsonDocument::from_bytes(const std::uint8_t* data, std::size_t size) {
  BsonDocument d;
  d.bytes_.assign(data, data + size);
  return d;
}

BsonDocument BsonDocument::from_bson(const bson_t* doc) {
  return from_bytes(bson_get_data(doc), doc->len);
}

bson_t BsonDocument::view() const {
  bson_t b;
  if (!bson_init_static(&b, bytes_.data(), bytes_.size())) bson_init(&b);
  return b;
}

std::string BsonDocument::canonical_json() const { return to_json(*this, true); }
std::string BsonDocument::relaxed_json() const { return to_json(*this, false); }

BsonValue::BsonValue(BsonDocument holder) : holder_(std::move(holder)) {}

bool BsonValue::iter(bson_iter_t& it) const {
  bson_t b = holder_.view();
  // bson_iter_t keeps pointers into the bytes, not into the bson_t header.
  return bson_iter_init(&it, &b) && bson_iter_next(&it);
}

bson_type_t BsonValue::type() const {
  bson_iter_t it;
  return iter(it) ? bson_iter_type(&it) : BSON_TYPE_EOD;
}

std::optional<BsonDocument> BsonValue::as_document() const {
  bson_iter_t it;
  if (!iter(it) || bson_iter_type(&it) != BSON_TYPE_DOCUMENT) return std::nullopt;
  const std::uint8_t* data;
  std::uint32_t len;
  bson_iter_document(&it, &len, &data);
  return BsonDocument::from_bytes(data, len);
}

std::optional<std::vector<BsonValue>> BsonValue::array_elements() const {
  bson_iter_t it, child;
  if (!iter(it) || bson_iter_type(&it) != BSON_TYPE_ARRAY) return std::nullopt;
  if (!bson_iter_recurse(&it, &child)) return std::nullopt;
  std::vector<BsonValue> out;
  while (bson_iter_next(&child)) {
    bson_t holder = BSON_INITIALIZER;
    bson_append_iter(&holder, "v", 1, &child);
    out.emplace_back(BsonDocument::from_bson(&holder));
    bson_destroy(&holder);
  }
  return out;
}

std::string_view bson_type_name(bson_type_t type) {
  switch (type) {
    case BSON_TYPE_DOUBLE: return "Double";
    case BSON_TYPE_UTF8: return "String";
    case BSON_TYPE_DOCUMENT: return "EmbeddedDocument";
    case BSON_TYPE_ARRAY: return "Array";
    case BSON_TYPE_BINARY: return "Binary";
    case BSON_TYPE_UNDEFINED: return "Undefined";
    case BSON_TYPE_OID: return "ObjectId";
    case BSON_TYPE_BOOL: return "Boolean";
    case BSON_TYPE_DATE_TIME: return "DateTime";
    case BSON_TYPE_NULL: return "Null";
    case BSON_TYPE_REGEX: return "RegularExpression";
    case BSON_TYPE_DBPOINTER: return "DbPointer";
    case BSON_TYPE_CODE: return "JavaScriptCode";
    case BSON_TYPE_SYMBOL: return "Symbol";
    case BSON_TYPE_CODEWSCOPE: return "JavaScriptCodeWithScope";
    case BSON_TYPE_INT32: return "Int32";
    case BSON_TYPE_TIMESTAMP: return "Timestamp";
    case BSON_TYPE_INT64: return "Int64";
    case BSON_TYPE_DECIMAL128: return "Decimal128";
    case BSON_TYPE_MAXKEY: return "MaxKey";
    case BSON_TYPE_MINKEY: return "MinKey";
    default: return "Unknown";
  }
}

}  // namespace quorvelin::providers::mongodb
