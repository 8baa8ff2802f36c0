// ExecuteOptions and its parts: the options of one statement run as the page, the
// batch command and the session service send them, and QueryStreamEvent, one
// message of a streamed run.
//
// Plain values. Decoding goes through the strict JSON reader (support::json),
// whose messages the dispatcher passes on as argument errors.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "domain/database/query_result.h"
#include "support/json/decode.h"

namespace quorvelin::domain {

/// How an automatic row limit is added to a read.
struct AutoLimitPolicy {
  enum class Mode : std::uint8_t { FromPreference, Explicit, Disabled };
  Mode mode = Mode::FromPreference;
  /// Explicit only.
  std::uint64_t value = 0;

  static AutoLimitPolicy from_preference() { return {}; }
  static AutoLimitPolicy explicit_limit(std::uint64_t v) { return {Mode::Explicit, v}; }
  static AutoLimitPolicy disabled() { return {Mode::Disabled, 0}; }
  bool operator==(const AutoLimitPolicy&) const = default;
};

struct QueryParamInput {
  std::string name;
  JsonValue value;
  bool operator==(const QueryParamInput&) const = default;
};

struct TableContext {
  std::string database;
  std::string table;
  bool operator==(const TableContext&) const = default;
};

using SharedText = std::shared_ptr<const std::string>;

struct ExecuteOptions {
  bool save_to_history = false;
  bool user_authored = false;
  std::optional<std::string> tab_id;
  std::vector<QueryParamInput> params;
  SharedText query_id;
  SharedText session_id;
  std::optional<std::uint64_t> limit;
  AutoLimitPolicy auto_limit;
  std::optional<std::uint64_t> offset;
  std::optional<TableContext> table_context;
  std::optional<std::string> database;
};

/// One message of a streamed run: {"type", "data"}.
namespace query_stream_event {
/// `estimatedCount` and `autoLimitApplied` are written as null when unset.
JsonValue meta(const std::vector<ResultColumn>& columns, std::optional<std::int32_t> page,
               std::optional<std::int32_t> page_size, std::optional<std::int64_t> estimated_count,
               std::optional<std::uint64_t> auto_limit_applied);
/// The "rows" message as compact JSON text, written straight from the page; "rowFields"
/// follows the keys only when the page has them (MongoDB rows that lack a field or
/// hold their fields in another order).
std::string rows(const RowPage& rows, const std::vector<std::string>& row_keys, const RowFields& fields = {});
JsonValue done(std::uint64_t total_streamed, std::uint64_t elapsed_ms);
JsonValue error(const std::string& code, const std::string& message);
}  // namespace query_stream_event

}  // namespace quorvelin::domain

namespace quorvelin::support::json {

template <>
struct Decode<domain::AutoLimitPolicy> {
  static domain::AutoLimitPolicy decode(const Node& node);
};
template <>
struct Decode<domain::QueryParamInput> {
  static domain::QueryParamInput decode(const Node& node);
};
template <>
struct Decode<domain::TableContext> {
  static domain::TableContext decode(const Node& node);
};
template <>
struct Decode<domain::ExecuteOptions> {
  static domain::ExecuteOptions decode(const Node& node);
};

}  // namespace quorvelin::support::json
