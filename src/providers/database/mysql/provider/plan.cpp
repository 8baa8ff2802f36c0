#include "providers/database/mysql/provider/plan.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>

#include "domain/database/json_text.h"
#include "providers/database/utils/sql/sql_text.h"

namespace quorvelin::providers::mysql::query {
namespace {

using nlohmann::ordered_json;

bool is_word_char(unsigned char c) {
  // Any non-ASCII byte starts a letter or digit as far as this check goes: the
  // hint must never split a longer identifier.
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c >= 0x80;
}

std::optional<double> as_number(const ordered_json& v) {
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) {
    const std::string& s = v.get_ref<const std::string&>();
    if (!sql_text::is_plain_decimal(s)) return std::nullopt;
    return std::strtod(s.c_str(), nullptr);
  }
  return std::nullopt;
}

std::string saturating_integer(double v) {
  if (std::isnan(v)) return "0";
  if (v >= 9.2233720368547758e18) return std::to_string(std::numeric_limits<std::int64_t>::max());
  if (v <= -9.2233720368547758e18) return std::to_string(std::numeric_limits<std::int64_t>::min());
  return std::to_string(static_cast<std::int64_t>(v));
}

}  // namespace

std::string bounded_statement(std::string_view sql, std::chrono::nanoseconds limit, Flavour flavour) {
  auto ns = std::max<std::int64_t>(0, limit.count());
  if (flavour == Flavour::MariaDb) {
    std::int64_t millis = std::max<std::int64_t>(1, ns / 1000000);
    char seconds[64];
    std::snprintf(seconds, sizeof seconds, "%lld.%03lld", static_cast<long long>(millis / 1000),
                  static_cast<long long>(millis % 1000));
    return "SET STATEMENT max_statement_time = " + std::string(seconds) + " FOR " + std::string(sql);
  }
  std::string_view rest = sql_text::trim_start(sql);
  if (rest.size() >= 6 && sql_text::ascii_upper(rest.substr(0, 6)) == "SELECT" &&
      (rest.size() == 6 || !is_word_char(static_cast<unsigned char>(rest[6])))) {
    std::int64_t millis = std::max<std::int64_t>(1, ns / 1000000);
    return "SELECT /*+ MAX_EXECUTION_TIME(" + std::to_string(millis) + ") */" + std::string(rest.substr(6));
  }
  return std::string(sql);
}

lib::AppError map_bounded_error(const MysqlError& error) {
  if (error.is_server(3024) || error.is_server(1969)) return lib::AppError::from_code(lib::ErrorCode::QUERY_006);
  return classified(lib::ErrorCode::QUERY_001, "Query execution failed: ", error);
}

domain::PlanNode plan_node_from_table(const ordered_json& value) {
  domain::PlanNode node;
  auto member = [&](const char* name) -> const ordered_json* {
    if (!value.is_object()) return nullptr;
    auto it = value.find(name);
    return it == value.end() ? nullptr : &*it;
  };
  const ordered_json* access = member("access_type");
  node.label = (access != nullptr && access->is_string() ? access->get<std::string>() : std::string("table")) + " scan";
  std::vector<std::string> parts;
  if (const auto* name = member("table_name"); name != nullptr && name->is_string()) parts.push_back(name->get<std::string>());
  if (const auto* key = member("key"); key != nullptr && key->is_string()) parts.push_back("key: " + key->get<std::string>());
  if (!parts.empty()) {
    std::string detail = parts[0];
    for (std::size_t i = 1; i < parts.size(); ++i) detail += " \u00b7 " + parts[i];
    node.detail = detail;
  }
  if (const auto* rows = member("rows_examined_per_scan")) {
    if (auto v = as_number(*rows)) node.metrics.push_back({"rows", saturating_integer(*v)});
  }
  if (const auto* cost = member("cost_info"); cost != nullptr && cost->is_object()) {
    auto it = cost->find("read_cost");
    if (it != cost->end()) {
      if (auto v = as_number(*it)) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "%.2f", *v);
        node.metrics.push_back({"cost", buf});
      }
    }
  }
  return node;
}

domain::PlanNode plan_node_from_object(std::string label, const ordered_json& value) {
  domain::PlanNode node;
  node.label = std::move(label);
  if (!value.is_object()) return node;
  for (auto it = value.begin(); it != value.end(); ++it) {
    const std::string& key = it.key();
    if (key == "table") {
      node.children.push_back(plan_node_from_table(it.value()));
    } else if (key == "nested_loop") {
      if (!it.value().is_array()) continue;
      for (const auto& element : it.value()) {
        if (element.is_object() && element.contains("table")) node.children.push_back(plan_node_from_table(element["table"]));
      }
    } else if (key == "query_block" || key == "ordering_operation" || key == "grouping_operation" ||
               key == "duplicates_removal" || key == "materialized_from_subquery") {
      node.children.push_back(plan_node_from_object(key, it.value()));
    }
  }
  return node;
}

domain::ExplainResult plan_from_json_rows(std::string_view sql, const domain::RowPage& rows) {
  domain::ExplainResult result;
  result.query = std::string(sql);
  result.format = domain::PlanFormat::Json;
  if (!rows.empty() && !rows.front().empty()) result.raw = domain::json_value_to_string(rows.front()[0].to_json());
  ordered_json doc = ordered_json::parse(result.raw, nullptr, false);
  if (!doc.is_discarded() && doc.is_object() && doc.contains("query_block")) {
    result.tree = plan_node_from_object("query_block", doc["query_block"]);
  }
  return result;
}

domain::ExplainResult analyze_from_rows(std::string_view sql, const domain::RowPage& rows) {
  domain::ExplainResult result;
  result.query = std::string(sql);
  result.format = domain::PlanFormat::Text;
  bool first = true;
  for (const domain::RowView row : rows) {
    if (row.empty()) continue;
    if (!first) result.raw += '\n';
    result.raw += domain::json_value_to_string(row[0].to_json());
    first = false;
  }
  return result;
}

std::size_t batch_size(std::size_t batch, std::size_t chunk) {
  std::size_t c = chunk == 0 ? 1 : chunk;
  if (batch <= 1) return std::min<std::size_t>(c, 25);
  if (batch == 2) return std::min<std::size_t>(c, 100);
  return c;
}

}  // namespace quorvelin::providers::mysql::query
