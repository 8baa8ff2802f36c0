/*
 * Builds the JSON records for databases, tables and table schemas, and reads object kinds and
 * truncate options from input. Key order in the output is the order of insertion, so each builder
 * assigns its keys in wire order. Listing entries and provider records take separate paths to the
 * same ten table keys.
 */
#include "domain/database/catalogue_records.h"

#include <array>
#include <utility>

namespace quorvelin::domain {

namespace {

// Changes A to Z only, whatever the locale; bytes of multi-byte UTF-8 characters pass through
// untouched.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

JsonValue optional_text(const std::optional<std::string>& value) {
  return value ? JsonValue(*value) : JsonValue(nullptr);
}

// This order is the key order table_info_json writes; table_info_of_entry assigns the same keys by
// hand, so a change here must be made there too.
constexpr std::array<std::string_view, 10> kTableInfoKeys{"name",      "schema",    "type",    "rowCount", "size",
                                                          "createdAt", "updatedAt", "comment", "isSystem", "signature"};

}  // namespace

JsonValue database_info_json(const DatabaseInfo& info) {
  JsonValue out = JsonValue::object();
  out["name"] = info.name;
  out["size"] = info.size;
  out["tableCount"] = info.table_count;
  out["charset"] = optional_text(info.charset);
  out["collation"] = optional_text(info.collation);
  out["createdAt"] = optional_text(info.created_at);
  out["updatedAt"] = optional_text(info.updated_at);
  return out;
}

std::string table_kind_name(std::string_view engine_kind) {
  std::string out = ascii_lower(engine_kind);
  // Blanks are replaced one for one, not merged: two blanks in a row give "__".
  for (char& c : out) {
    if (c == ' ') c = '_';
  }
  return out;
}

JsonValue table_info_of_entry(const TableEntry& entry) {
  JsonValue out = JsonValue::object();
  out["name"] = entry.name;
  out["schema"] = optional_text(entry.schema);
  out["type"] = table_kind_name(entry.kind);
  // Set between "type" and "isSystem" because the position of the assignment fixes the position of
  // the key.
  for (const char* key : {"rowCount", "size", "createdAt", "updatedAt", "comment"}) out[key] = nullptr;
  out["isSystem"] = entry.is_system;
  out["signature"] = optional_text(entry.signature);
  return out;
}

// Walks the fixed key list rather than the record, which drops unknown keys and puts the known
// ones in order. A record that is not an object yields all defaults.
JsonValue table_info_json(const TableInfo& info) {
  JsonValue out = JsonValue::object();
  const bool is_object = info.value.is_object();
  for (std::string_view key : kTableInfoKeys) {
    const std::string k(key);
    // Presence decides, not the value: a key given as null stays null, even "isSystem".
    if (is_object && info.value.contains(k)) {
      out[k] = info.value.at(k);
    } else {
      out[k] = key == "isSystem" ? JsonValue(false) : JsonValue(nullptr);
    }
  }
  return out;
}

// Only the columns come from the input; the other keys are constant placeholders that keep the
// record's shape.
JsonValue table_schema_json(const std::vector<ResultColumn>& columns) {
  JsonValue out = JsonValue::object();
  JsonValue list = JsonValue::array();
  for (const auto& c : columns) list.push_back(c.to_json());
  out["columns"] = std::move(list);
  out["indexes"] = JsonValue::array();
  out["primaryKey"] = nullptr;
  out["foreignKeys"] = JsonValue::array();
  return out;
}

// Only case is forgiven: "VIEW" matches, but "materialized view" with a blank does not, since the
// name has an underscore.
std::optional<TableType> table_type_of(std::string_view text) {
  const std::string lower = ascii_lower(text);
  for (auto kind : {ObjectKind::Table, ObjectKind::View, ObjectKind::MaterializedView, ObjectKind::Function,
                    ObjectKind::Procedure, ObjectKind::Collection}) {
    if (object_kind_name(kind) == lower) return kind;
  }
  return std::nullopt;
}

}  // namespace quorvelin::domain

namespace quorvelin::support::json {

domain::TruncateOptions Decode<domain::TruncateOptions>::decode(const Node& node) {
  constexpr std::size_t kFields = 3;
  // The array form is positional, so its length has to be exactly three; objects skip this check.
  if (node->is_array() && node->size() != kFields) {
    node.invalid_length(node->size(), "struct TruncateOptions with 3 elements");
  }
  std::optional<bool> cascade;
  std::optional<bool> restart_identity;
  std::optional<bool> disable_fk_checks;
  Record("TruncateOptions")
      .optional("cascade", cascade)
      .optional("restartIdentity", restart_identity)
      .optional("disableFkChecks", disable_fk_checks)
      .decode(node);
  // An option left unset by the decoding becomes false here.
  return {cascade.value_or(false), restart_identity.value_or(false), disable_fk_checks.value_or(false)};
}

}  // namespace quorvelin::support::json
