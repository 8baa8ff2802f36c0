/*
 * Turns table filter settings from JSON text into structs and back, and renders a saved filter
 * state as JSON. Decoding goes from the config down to each filter, while encoding builds the same
 * shape upwards. One config encoder serves both the stored text and the full state, so the two
 * agree on its layout.
 */
#include "services/table_filters/table_filter_state.h"

#include <chrono>

#include "domain/events/timestamp.h"
#include "support/json/encode.h"
#include "support/json/writer.h"

namespace quorvelin::services::table_filters {
namespace json = support::json;

namespace {

Filter decode_filter(const json::Node& node) {
  // The positional form names every field, the optional one included.
  if (node->is_array() && node->size() < 6) node.invalid_length(node->size(), "struct Filter with 6 elements");
  Filter f;
  // These names must match those in `filter_to_json`, or written text would not read back.
  // "operator" is a C++ keyword, hence the field `op`.
  json::Record("Filter")
      .required("id", f.id)
      .required("column", f.column)
      .required("operator", f.op)
      .required("value", f.value)
      .required("enabled", f.enabled)
      .optional("logicOperator", f.logic_operator)
      .decode(node);
  return f;
}

FilterConfig decode_config(const json::Node& node) {
  FilterConfig c;
  json::Record("FilterConfig")
      .required("filters", c.filters, [](const json::Node& n) {
        if (!n->is_array()) n.invalid_type("a sequence");
        std::vector<Filter> out;
        std::size_t index = 0;
        // Filters are kept in the order of the array, and an empty array gives a config without
        // filters.
        for (const auto& element : *n) out.push_back(decode_filter(n.element_node(index++, element)));
        return out;
      })
      .decode(node);
  return c;
}

json::Value filter_to_json(const Filter& f) {
  return json::ObjectBuilder()
      .field("id", f.id)
      .field("column", f.column)
      .field("operator", f.op)
      .field("value", f.value)
      .field("enabled", f.enabled)
      .field("logicOperator", f.logic_operator)
      .build();
}

}  // namespace

FilterConfig parse_filter_config(std::string_view text) { return json::decode_text(text, decode_config); }

// The list is wrapped in an object, so inside a state it appears nested, as "filters": {"filters":
// [...]}.
json::Value filter_config_to_json(const FilterConfig& config) {
  json::Value list = json::Value::array();
  for (const auto& f : config.filters) list.push_back(filter_to_json(f));
  json::Value out = json::Value::object();
  out["filters"] = std::move(list);
  return out;
}

std::string write_filter_config(const FilterConfig& config) { return json::write(filter_config_to_json(config)); }

json::Value state_to_json(const TableFilterState& state) {
  // Converts to the system clock's own resolution first; digits finer than that are dropped.
  auto utc = [](domain::Timestamp t) {
    return domain::rfc3339_utc(std::chrono::time_point_cast<std::chrono::system_clock::duration>(t));
  };
  return json::ObjectBuilder()
      .field("id", state.id)
      .field("connection_id", state.connection_id)
      .field("database_name", state.database_name)
      .field("table_name", state.table_name)
      .field("filters", filter_config_to_json(state.filters))
      .field("show_filters", state.show_filters)
      .field("created_at", utc(state.created_at))
      .field("updated_at", utc(state.updated_at))
      .build();
}

}  // namespace quorvelin::services::table_filters
