/*
 * Writes a statement's plan as JSON, with the optional tree rendered by recursion from the root
 * down. Absent or empty parts are left out rather than written as null.
 */
#include "domain/database/explain_result.h"

#include <array>
#include <string_view>

namespace quorvelin::domain {

nlohmann::ordered_json PlanNode::to_json() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["label"] = label;
  if (detail) out["detail"] = *detail;
  if (!metrics.empty()) {
    auto list = nlohmann::ordered_json::array();
    // Each inner pair starts with a string, so the library builds an object with "key" and
    // "value", not nested arrays.
    for (const auto& m : metrics) list.push_back({{"key", m.key}, {"value", m.value}});
    out["metrics"] = std::move(list);
  }
  if (!children.empty()) {
    auto list = nlohmann::ordered_json::array();
    for (const auto& c : children) list.push_back(c.to_json());
    out["children"] = std::move(list);
  }
  return out;
}

nlohmann::ordered_json ExplainResult::to_json() const {
  // Indexed by PlanFormat, so the order must follow the enum.
  static constexpr std::array<std::string_view, 3> kFormats{"json", "text", "planRows"};
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["query"] = query;
  out["format"] = kFormats[static_cast<std::size_t>(format)];
  out["raw"] = raw;
  if (tree) out["tree"] = tree->to_json();
  return out;
}

}  // namespace quorvelin::domain
