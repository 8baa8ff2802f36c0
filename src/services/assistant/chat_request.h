// What the page says about one chat message (ChatRequest), and the compact
// schema description a request may carry for the plain system prompt
// (SchemaContext), with their strict readers and the schema context command's
// builder.
//
// Readers: an object with each key at most once (unknown keys ignored) or an
// array of the values in field order; types are strict. Errors: JsonError with
// the reader's description.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "domain/assistant/assistant_types.h"
#include "support/json/decode.h"

namespace quorvelin::services::schema {
class SchemaService;
}

namespace quorvelin::services::assistant {

using domain::assistant::AiProviderType;
using domain::assistant::Json;

struct ColumnContext {
  std::string name;
  std::string data_type;
  bool is_nullable = false;
  bool is_primary_key = false;
};

struct TableContext {
  std::string name;
  std::vector<ColumnContext> columns;
};

struct SchemaContext {
  std::string database;
  std::vector<TableContext> tables;
};

struct ChatRequest {
  std::optional<std::string> conversation_id;
  std::string stream_id;
  AiProviderType provider_type = AiProviderType::OpenAi;
  std::optional<std::string> provider_config_id;
  std::string model;
  std::string message;
  std::optional<SchemaContext> context;
  std::optional<std::string> system_prompt;
  std::optional<std::uint32_t> max_tokens;
  std::optional<std::string> connection_id;
  std::optional<std::string> database;
};

/// {"database", "tables": [{"name", "columns": [{"name","data_type","is_nullable","is_primary_key"}]}]}.
Json to_json(const SchemaContext& context);

/// The snapshot's tables (all of them when `table_names` is empty, else those
/// whose name equals a given one byte for byte), each once, in snapshot order.
/// Errors: CONN_002 and SCHEMA_009 from the schema service.
SchemaContext get_schema_context(schema::SchemaService& schema, const std::string& connection_id,
                                 const std::string& database_name, const std::vector<std::string>& table_names);

}  // namespace quorvelin::services::assistant

namespace quorvelin::support::json {
template <>
struct Decode<services::assistant::ColumnContext> {
  static services::assistant::ColumnContext decode(const Node& node);
};
template <>
struct Decode<services::assistant::TableContext> {
  static services::assistant::TableContext decode(const Node& node);
};
template <>
struct Decode<services::assistant::SchemaContext> {
  static services::assistant::SchemaContext decode(const Node& node);
};
template <>
struct Decode<services::assistant::ChatRequest> {
  static services::assistant::ChatRequest decode(const Node& node);
};
}  // namespace quorvelin::support::json
