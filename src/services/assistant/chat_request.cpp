/*
 * Moves schema context and chat requests between JSON and structs. get_schema_context cuts a
 * schema snapshot down to the wanted tables and reads it leniently: missing or mistyped members
 * become empty text or false. The decoders are strict instead, with required fields and errors
 * reported through the node. to_json and the context decoders share their member names, so a
 * renamed member has to change in both.
 */
#include "services/assistant/chat_request.h"

#include <array>
#include <set>

#include "services/schema/schema_service.h"
#include "support/log/span.h"

namespace quorvelin::services::assistant {

Json to_json(const SchemaContext& context) {
  // Starts as an array, so a context without tables is written as [] and not null.
  Json tables = Json::array();
  for (const auto& t : context.tables) {
    Json columns = Json::array();
    for (const auto& c : t.columns) {
      Json column = Json::object();
      column["name"] = c.name;
      column["data_type"] = c.data_type;
      column["is_nullable"] = c.is_nullable;
      column["is_primary_key"] = c.is_primary_key;
      columns.push_back(std::move(column));
    }
    Json table = Json::object();
    table["name"] = t.name;
    table["columns"] = std::move(columns);
    tables.push_back(std::move(table));
  }
  Json out = Json::object();
  out["database"] = context.database;
  out["tables"] = std::move(tables);
  return out;
}

namespace {

// Makes the list for the log span: a and b give ["a", "b"], and no names give [].
std::string joined(const std::vector<std::string>& names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += "\"" + names[i] + "\"";
  }
  return out + "]";
}

// find on a value that is not an object returns end(), so a malformed element yields empty text
// instead of an exception.
std::string text_or_empty(const Json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

SchemaContext get_schema_context(schema::SchemaService& schema, const std::string& connection_id,
                                 const std::string& database_name, const std::vector<std::string>& table_names) {
  support::log::Span span("get_schema_context", "quorvelin::services::assistant",
                          {{"connection_id", connection_id},
                           {"database_name", database_name},
                           {"table_names", joined(table_names)}});
  const auto snapshot = schema.get_for_database(connection_id, database_name);
  // Used only for lookup: tables come out in snapshot order, a repeated name adds nothing, and a
  // name the snapshot lacks is dropped without an error.
  const std::set<std::string, std::less<>> wanted(table_names.begin(), table_names.end());
  SchemaContext out;
  out.database = database_name;
  auto tables = snapshot.find("tables");
  // The caller still gets the database name, with an empty table list.
  if (tables == snapshot.end() || !tables->is_array()) return out;
  for (const auto& table : *tables) {
    const std::string name = text_or_empty(table, "name");
    // An empty request means no filter, so all tables are kept.
    if (!wanted.empty() && !wanted.contains(name)) continue;
    TableContext kept;
    kept.name = name;
    auto columns = table.find("columns");
    // A table without a column array is kept, with no columns.
    if (columns != table.end() && columns->is_array()) {
      for (const auto& c : *columns) {
        ColumnContext column;
        column.name = text_or_empty(c, "name");
        column.data_type = text_or_empty(c, "type");
        auto nullable = c.find("nullable");
        // The is_boolean test must come before get<bool>, which throws on other types. A column
        // that does not state its nullability is reported as not nullable.
        column.is_nullable = nullable != c.end() && nullable->is_boolean() && nullable->get<bool>();
        auto pk = c.find("isPrimaryKey");
        column.is_primary_key = pk != c.end() && pk->is_boolean() && pk->get<bool>();
        kept.columns.push_back(std::move(column));
      }
    }
    out.tables.push_back(std::move(kept));
  }
  return out;
}

}  // namespace quorvelin::services::assistant

namespace quorvelin::support::json {

namespace sa = services::assistant;

namespace {
// The position is cast to AiProviderType, so the names must stand in the order of its enumerators;
// "openrouter", for example, becomes value 3.
constexpr std::array<std::string_view, 8> kProviderNames{"openai",         "anthropic", "google_ai", "openrouter",
                                                         "deepseek",       "github_copilot", "ollama", "custom"};

// Only the eight wire names, as strings; no other spelling of a variant.
sa::AiProviderType read_provider_type(const Node& node) {
  // get_ref throws the JSON library's own error on a non-string, so the type is checked first and
  // reported through the node.
  if (!node->is_string()) node.invalid_type("variant identifier");
  const auto& text = node->get_ref<const std::string&>();
  for (std::size_t i = 0; i < kProviderNames.size(); ++i) {
    if (kProviderNames[i] == text) return static_cast<sa::AiProviderType>(i);
  }
  // This call must not return, as the function has no value to give after it.
  node.unknown_variant(text, kProviderNames);
}
}  // namespace

sa::ColumnContext Decode<sa::ColumnContext>::decode(const Node& node) {
  sa::ColumnContext out;
  Record("ColumnContext")
      .required("name", out.name)
      .required("data_type", out.data_type)
      .required("is_nullable", out.is_nullable)
      .required("is_primary_key", out.is_primary_key)
      .decode(node);
  return out;
}

sa::TableContext Decode<sa::TableContext>::decode(const Node& node) {
  sa::TableContext out;
  Record("TableContext").required("name", out.name).required("columns", out.columns).decode(node);
  return out;
}

sa::SchemaContext Decode<sa::SchemaContext>::decode(const Node& node) {
  sa::SchemaContext out;
  Record("SchemaContext").required("database", out.database).required("tables", out.tables).decode(node);
  return out;
}

sa::ChatRequest Decode<sa::ChatRequest>::decode(const Node& node) {
  // The positional form may leave off only the two scope fields at its end.
  if (node->is_array() && node->size() < 9) {
    // Eight elements end before max_tokens and are refused, although that field may be left out by
    // name in the object form. Nine or ten pass this check.
    node.invalid_length(node->size(), "struct ChatRequest with 11 elements");
  }
  sa::ChatRequest out;
  // In the array form the order of these calls gives each field its position. connection_id and
  // database must stay last: 11 fields less these two give the minimum of 9 tested above.
  Record("ChatRequest")
      .optional("conversation_id", out.conversation_id)
      .required("stream_id", out.stream_id)
      .required("provider_type", out.provider_type, read_provider_type)
      .optional("provider_config_id", out.provider_config_id)
      .required("model", out.model)
      .required("message", out.message)
      .optional("context", out.context)
      .optional("system_prompt", out.system_prompt)
      .optional("max_tokens", out.max_tokens)
      .optional("connection_id", out.connection_id)
      .optional("database", out.database)
      .decode(node);
  return out;
}

}  // namespace quorvelin::support::json
