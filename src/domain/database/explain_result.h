// ExplainResult: a statement's plan as an engine reports it, as text and
// optionally as a tree.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorvelin::domain {

enum class PlanFormat : std::uint8_t { Json, Text, PlanRows };

struct PlanMetric {
  std::string key;
  std::string value;
};

struct PlanNode {
  std::string label;
  std::optional<std::string> detail;
  std::vector<PlanMetric> metrics;
  std::vector<PlanNode> children;

  nlohmann::ordered_json to_json() const;
};

struct ExplainResult {
  std::string query;
  PlanFormat format = PlanFormat::Text;
  std::string raw;
  std::optional<PlanNode> tree;

  nlohmann::ordered_json to_json() const;
};

}  // namespace quorvelin::domain
