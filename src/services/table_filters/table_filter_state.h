// The saved quick-filter state of one table view: the records the page sends as
// JSON text and gets back as objects. The stored filters are only kept and shown,
// never evaluated.
//
// Thread safety: plain values. Errors: parse_filter_config throws
// support::json::JsonError with the reader's message.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/connections/timestamp.h"
#include "support/json/decode.h"

namespace quorvelin::services::table_filters {

enum class FilterOperator { Eq, NotEq, Gt, Lt, GtEq, LtEq, Like, In, IsNull, IsNotNull };
enum class LogicOperator { And, Or };

struct Filter {
  std::string id;
  std::string column;
  FilterOperator op = FilterOperator::Eq;
  std::string value;
  bool enabled = false;
  std::optional<LogicOperator> logic_operator;
  bool operator==(const Filter&) const = default;
};

struct FilterConfig {
  std::vector<Filter> filters;
  bool operator==(const FilterConfig&) const = default;
};

struct TableFilterState {
  std::string id;
  std::string connection_id;
  std::string database_name;
  std::string table_name;
  FilterConfig filters;
  bool show_filters = false;
  domain::Timestamp created_at;
  domain::Timestamp updated_at;
};

/// Strict read of the page's text; keys other than "filters" are ignored.
FilterConfig parse_filter_config(std::string_view text);
/// Compact JSON, keys in record order, a missing logic operator as null.
std::string write_filter_config(const FilterConfig& config);
support::json::Value filter_config_to_json(const FilterConfig& config);
/// The answer form: snake_case keys, timestamps in RFC 3339 UTC with "Z".
support::json::Value state_to_json(const TableFilterState& state);

}  // namespace quorvelin::services::table_filters

namespace quorvelin::support::json {
template <>
struct EnumWireNames<services::table_filters::FilterOperator> {
  static constexpr std::array<std::string_view, 10> kNames{"=",    "!=", ">",       "<",          ">=",
                                                           "<=",   "LIKE", "IN", "IS NULL", "IS NOT NULL"};
};
template <>
struct EnumWireNames<services::table_filters::LogicOperator> {
  static constexpr std::array<std::string_view, 2> kNames{"AND", "OR"};
};
}  // namespace quorvelin::support::json
