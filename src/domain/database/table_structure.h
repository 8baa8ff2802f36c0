// Typed records of the structure view: what an engine reports about one table or
// view (relational), one collection (document store) or one key (key-value
// store). Providers fill these and turn them into the port's wire form with
// make_table_structure; the JSON keys and their order are fixed here.
//
// Relational and document members write an absent optional as null; the
// per-type members of KeyStructure are left out entirely when absent. A float
// that is not finite is written as null.
//
// Thread safety: plain values. Never throws.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "domain/database/query_result.h"
#include "domain/database/schema_types.h"

namespace quorvelin::domain {

enum class DefaultKind { Literal, Expression };

struct StructureColumn {
  std::string name;
  std::string data_type;
  bool nullable = true;
  std::optional<std::string> default_value;
  bool is_primary_key = false;
  bool is_unique = false;
  bool is_indexed = false;
  bool is_foreign_key = false;
  std::optional<std::string> comment;
  std::optional<std::string> collation;
  std::int32_t ordinal_position = 0;
  std::optional<std::string> extra;
  std::optional<DefaultKind> default_kind;
  bool auto_increment = false;
  std::optional<std::string> charset;
  bool is_generated = false;
  std::optional<std::string> generation_expression;
  std::optional<std::string> generated_kind;
  bool is_identity = false;
  std::optional<std::string> identity_generation;
  std::optional<std::string> identity_options;
};

struct StructureIndex {
  std::string name;
  std::vector<std::string> columns;
  bool is_unique = false;
  bool is_primary = false;
  std::string index_type;
  std::optional<std::string> condition;
  std::optional<std::int64_t> cardinality;
  std::optional<std::string> definition;
  bool plainly_inlineable = false;
};

struct StructureForeignKey {
  std::string name;
  std::vector<std::string> columns;
  std::string referenced_table;
  std::vector<std::string> referenced_columns;
  std::string on_delete;
  std::string on_update;
  std::optional<std::string> definition;
  std::optional<std::string> referenced_schema;
};

struct StructureTrigger {
  std::string name;
  std::string event;
  std::string timing;
  std::string definition;
  bool enabled = true;
};

struct StructureCheckConstraint {
  std::string name;
  std::string expression;
  std::vector<std::string> columns;
};

/// Named StructureTableProperties to stay apart from the port's JSON carrier.
struct StructureTableProperties {
  std::optional<std::string> engine;
  std::optional<std::string> comment;
  std::optional<std::string> owner;
  std::optional<std::string> tablespace;
  std::optional<std::string> collation;
  std::optional<std::int64_t> row_count;
  std::optional<std::int64_t> data_size;
};

struct RelationalStructure {
  std::vector<StructureColumn> columns;
  std::vector<StructureIndex> indexes;
  std::vector<StructureForeignKey> foreign_keys;
  std::vector<StructureTrigger> triggers;
  std::vector<StructureCheckConstraint> check_constraints;
  std::optional<StructureTableProperties> table_properties;
  bool is_editable = false;
};

struct InferredField {
  std::string name;
  std::string path;
  std::vector<std::string> field_types;
  double frequency = 0;
  bool is_object = false;
  bool is_array = false;
  std::vector<InferredField> children;
  bool is_indexed = false;
  bool is_primary_key = false;
};

struct DocumentIndexKey {
  std::string field;
  /// 1 / -1, or a special kind such as "hashed" or "text".
  std::variant<std::int32_t, std::string> direction = 1;
};

enum class DocumentIndexStatus { Ready, Building };

struct DocumentIndex {
  std::string name;
  std::string index_type;
  std::vector<DocumentIndexKey> keys;
  bool unique = false;
  bool compound = false;
  std::optional<std::int64_t> size_bytes;
  std::optional<std::int64_t> usage_count;
  DocumentIndexStatus status = DocumentIndexStatus::Ready;
  std::optional<bool> sparse;
  std::optional<std::int64_t> expire_after_seconds;
  std::optional<JsonValue> partial_filter_expression;
  std::optional<JsonValue> collation;
};

struct DocumentStructure {
  std::vector<InferredField> fields;
  std::vector<DocumentIndex> indexes;
  std::uint64_t sample_size = 0;
  std::optional<std::int64_t> total_documents;
};

struct KeyInfo {
  std::string key_type;
  std::string encoding;
  std::int64_t ttl = -1;
  std::optional<std::int64_t> idle_time;
  std::optional<std::int64_t> ref_count;
  std::int64_t length = 0;
};

struct KeyMemory {
  std::int64_t memory_usage = 0;
  std::optional<std::int64_t> serialized_size;
  std::string encoding;
};

struct HashFieldEntry {
  std::string field;
  std::string value;
  std::int64_t size = 0;
};

struct StreamConsumerGroup {
  std::string name;
  std::int64_t consumers = 0;
  std::int64_t pending = 0;
  std::string last_delivered_id;
  std::optional<std::int64_t> lag;
};

struct ListItem {
  std::int64_t index = 0;
  std::string value;
};

struct SortedSetEntry {
  std::string member;
  double score = 0;
};

struct StringValuePreview {
  std::string preview;
  std::int64_t byte_length = 0;
  bool truncated = false;
};

struct StreamEntry {
  std::string id;
  std::map<std::string, std::string> fields;
};

struct KeyStructure {
  KeyInfo key_info;
  KeyMemory memory;
  std::optional<std::vector<HashFieldEntry>> fields;
  std::optional<std::vector<StreamConsumerGroup>> consumer_groups;
  std::optional<std::vector<ListItem>> list_items;
  std::optional<std::vector<std::string>> set_members;
  std::optional<std::vector<SortedSetEntry>> sorted_set_entries;
  std::optional<StringValuePreview> string_value;
  std::optional<std::vector<StreamEntry>> stream_entries;
};

using StructureRecord = std::variant<RelationalStructure, DocumentStructure, KeyStructure>;

/// {"type": "Relational" | "Document" | "KeyValueReadOnly", "data": {...}}.
JsonValue structure_to_json(const StructureRecord& record);
TableStructure make_table_structure(const StructureRecord& record);

}  // namespace quorvelin::domain
