/*
 * Builds the messages of a streamed run and decodes the options that a run is started with. meta,
 * done and error fill a JSON value and wrap it in one shared envelope, while rows appends the same
 * envelope as text, without building a JSON tree here. The decoders report bad input through the
 * error calls of Node, and the code after such a call relies on it not returning.
 */
#include "domain/queries/execute_options.h"

#include <array>
#include <string_view>

#include "domain/database/json_text.h"

namespace quorvelin::domain::query_stream_event {
namespace {

JsonValue message(std::string_view type, JsonValue data) {
  JsonValue out = JsonValue::object();
  out["type"] = type;
  out["data"] = std::move(data);
  return out;
}

// Keeps the key in the message with a null, so every meta message carries the same keys whether or
// not a value is known.
template <class T>
JsonValue or_null(const std::optional<T>& v) {
  return v ? JsonValue(*v) : JsonValue(nullptr);
}

}  // namespace

JsonValue meta(const std::vector<ResultColumn>& columns, std::optional<std::int32_t> page,
               std::optional<std::int32_t> page_size, std::optional<std::int64_t> estimated_count,
               std::optional<std::uint64_t> auto_limit_applied) {
  // The object made from the columns is extended in place, so the paging keys become siblings of
  // "columns" rather than a nested object.
  JsonValue data = columns_to_json(columns);
  data["page"] = or_null(page);
  data["pageSize"] = or_null(page_size);
  data["estimatedCount"] = or_null(estimated_count);
  data["autoLimitApplied"] = or_null(auto_limit_applied);
  return message("meta", std::move(data));
}

std::string rows(const RowPage& rows, const std::vector<std::string>& row_keys, const RowFields& fields) {
  std::string out;
  // Room for the usual page in one allocation: text plus quotes and commas, short
  // numbers, and short keys; a page that needs more grows the buffer as usual.
  out.reserve(128 + rows.text_bytes() + rows.cell_count() * 8 + rows.size() * 4 + row_keys.size() * 12);
  out += R"({"type":"rows","data":{"rows":)";
  // The page must append exactly one complete JSON value here, because the punctuation around it
  // is fixed text that nothing checks.
  rows.write_json(out);
  out += R"(,"rowKeys":[)";
  for (std::size_t i = 0; i < row_keys.size(); ++i) {
    if (i > 0) out.push_back(',');
    // Keys go through the string writer because a quote or backslash copied raw would break the
    // hand-built text.
    json_text::append_string(out, row_keys[i]);
  }
  out.push_back(']');
  if (!fields.empty()) {
    out += R"(,"rowFields":)";
    append_row_fields(out, fields);
  }
  // The opening literal left both "data" and the envelope open; these braces close them in that
  // order.
  out += "}}";
  return out;
}

JsonValue done(std::uint64_t total_streamed, std::uint64_t elapsed_ms) {
  JsonValue data = JsonValue::object();
  data["totalStreamed"] = total_streamed;
  data["elapsedMs"] = elapsed_ms;
  return message("done", std::move(data));
}

JsonValue error(const std::string& code, const std::string& text) {
  JsonValue data = JsonValue::object();
  data["code"] = code;
  data["message"] = text;
  return message("error", std::move(data));
}

}  // namespace quorvelin::domain::query_stream_event

namespace quorvelin::support::json {

using domain::AutoLimitPolicy;

namespace {
// The order matters: policy_of takes index 0 as the preference and index 1 as explicit.
constexpr std::array<std::string_view, 3> kModes{"fromPreference", "explicit", "disabled"};

// Shared by the object and the array form. The value is looked at only for "explicit", so one sent
// along with another mode is ignored.
AutoLimitPolicy policy_of(const Node& mode_node, const std::optional<Node>& value_node, const Node& record) {
  if (!mode_node->is_string()) mode_node.invalid_type("a string");
  const auto name = mode_node->get<std::string>();
  // The array size stands for "not found". Matching is case-sensitive, so "Explicit" leaves index
  // at 3 and is refused below.
  std::size_t index = kModes.size();
  for (std::size_t i = 0; i < kModes.size(); ++i) {
    if (kModes[i] == name) index = i;
  }
  if (index == kModes.size()) mode_node.unknown_variant(name, kModes);
  if (index != 1) return index == 0 ? AutoLimitPolicy::from_preference() : AutoLimitPolicy::disabled();
  // A null counts as absent and is reported against the enclosing record, since there may be no
  // value node to report on.
  if (!value_node || value_node->is_null()) record.missing_field("value");
  return AutoLimitPolicy::explicit_limit(value_node->as<std::uint64_t>());
}
}  // namespace

AutoLimitPolicy Decode<AutoLimitPolicy>::decode(const Node& node) {
  // The array form is positional: ["explicit", 7] gives a limit of 7, and ["disabled"] needs no
  // second element. ["explicit"] passes this length check but then fails in policy_of for its
  // missing value.
  if (node->is_array()) {
    if (node->empty() || node->size() > 2) node.invalid_length(node->size(), "tuple of 2 elements");
    Node mode = node.element_node(0, (*node)[0]);
    std::optional<Node> value;
    if (node->size() == 2) value = node.element_node(1, (*node)[1]);
    return policy_of(mode, value, node);
  }
  if (!node->is_object()) node.invalid_type("adjacently tagged enum AutoLimitPolicy");
  auto mode = node.member("mode");
  if (!mode) node.missing_field("mode");
  return policy_of(*mode, node.member("value"), node);
}

domain::QueryParamInput Decode<domain::QueryParamInput>::decode(const Node& node) {
  domain::QueryParamInput out;
  // A null value is legal and leaves out.value looking the same as an absent key, so this flag
  // records whether the key was there at all.
  bool has_value = false;
  Record("QueryParamInput")
      .required("name", out.name)
      .field("value", Record::Presence::Optional,
             [&](const Node& n) {
               out.value = n.value();
               has_value = true;
             })
      .decode(node);
  if (!has_value) node.missing_field("value");
  return out;
}

domain::TableContext Decode<domain::TableContext>::decode(const Node& node) {
  domain::TableContext out;
  Record("TableContext").required("database", out.database).required("table", out.table).decode(node);
  return out;
}

domain::ExecuteOptions Decode<domain::ExecuteOptions>::decode(const Node& node) {
  domain::ExecuteOptions out;
  std::optional<std::string> query_id;
  std::optional<std::string> session_id;
  // Absent "defaulted" keys keep the initial values of the struct, and a null for them is refused.
  // For "optional" keys a null means the same as leaving the key out.
  Record("ExecuteOptions")
      .defaulted("saveToHistory", out.save_to_history)
      .defaulted("userAuthored", out.user_authored)
      .optional("tabId", out.tab_id)
      .defaulted("params", out.params)
      .optional("queryId", query_id)
      .optional("sessionId", session_id)
      .optional("limit", out.limit)
      .defaulted("autoLimit", out.auto_limit)
      .optional("offset", out.offset)
      .optional("tableContext", out.table_context)
      .optional("database", out.database)
      .decode(node);
  // The ids are decoded as plain strings first and then moved into shared immutable ones; an id
  // that was not given stays a null pointer.
  if (query_id) out.query_id = std::make_shared<const std::string>(std::move(*query_id));
  if (session_id) out.session_id = std::make_shared<const std::string>(std::move(*session_id));
  return out;
}

}  // namespace quorvelin::support::json
