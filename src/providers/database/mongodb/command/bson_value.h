// Owning BSON values for the shell library's results: a document, and one value
// of any BSON type (kept as the only element of a holder document, so libbson's
// iterators read it). Both are plain copyable values.
#pragma once

#include <bson/bson.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvelin::providers::mongodb {

class BsonDocument {
 public:
  /// The empty document.
  BsonDocument();
  /// Copies the bytes of a whole BSON document (length prefix included).
  static BsonDocument from_bytes(const std::uint8_t* data, std::size_t size);
  static BsonDocument from_bson(const bson_t* doc);

  const std::uint8_t* data() const { return bytes_.data(); }
  std::size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.size() <= 5; }
  /// A read-only bson_t over this document's bytes; valid while the document lives
  /// and is not changed.
  bson_t view() const;
  std::string canonical_json() const;
  std::string relaxed_json() const;

  friend bool operator==(const BsonDocument& a, const BsonDocument& b) {
    return a.bytes_ == b.bytes_;
  }

 private:
  std::vector<std::uint8_t> bytes_;
};

/// One BSON value of any type.
class BsonValue {
 public:
  /// Takes a document whose single element holds the value.
  explicit BsonValue(BsonDocument holder);

  bson_type_t type() const;
  /// An iterator positioned on the value; valid while this object lives.
  bool iter(bson_iter_t& it) const;
  /// The value as a document, when it is one (BSON type embedded document).
  std::optional<BsonDocument> as_document() const;
  /// The elements of an array value, in order; none when it is not an array.
  std::optional<std::vector<BsonValue>> array_elements() const;
  /// {"v": value} as canonical Extended JSON.
  std::string canonical_json() const { return holder_.canonical_json(); }

 private:
  BsonDocument holder_;
};

/// The name of a BSON element type as messages give it ("Double", "String",
/// "EmbeddedDocument", ..., "MinKey").
std::string_view bson_type_name(bson_type_t type);

}  // namespace quorvelin::providers::mongodb
