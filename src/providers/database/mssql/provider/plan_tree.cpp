/*
 * Builds a tree of plan nodes from showplan text in one recursive scan. parse_showplan finds the
 * first RelOp start tag and hands its position to parse_rel_op, which reads the label, detail and
 * metrics from that tag and then calls itself for RelOp tags in the body, passing over other
 * elements. Each call also returns the position where it stopped, and the caller goes on from
 * there, so an operator's own descendants are not added again one level up.
 */
#include "providers/database/mssql/provider/plan_tree.h"

namespace quorvelin::providers::mssql::plan_tree {

namespace {

bool tag_break(char c) { return c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == '>'; }

// End of the start tag at `pos` (the index of its closing ">"), skipping quoted values.
std::size_t start_tag_end(std::string_view xml, std::size_t pos) {
  char quote = 0;
  for (std::size_t i = pos; i < xml.size(); ++i) {
    char c = xml[i];
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '>') {
      return i;
    }
  }
  return xml.size();
}

// Index just past the matching "</RelOp>", scanning from `from` at depth 1.
std::size_t rel_op_end(std::string_view xml, std::size_t from) {
  constexpr std::string_view kClose = "</RelOp>";
  int depth = 1;
  std::size_t i = from;
  while (i < xml.size()) {
    std::size_t open = find_rel_op(xml, i);
    std::size_t close = xml.find(kClose, i);
    if (close == std::string_view::npos) return xml.size();
    if (open != std::string_view::npos && open < close) {
      ++depth;
      // Stepping over the six characters of "<RelOp" keeps the next search from finding the same
      // tag again.
      i = open + 6;
      continue;
    }
    if (--depth == 0) return close + kClose.size();
    i = close + kClose.size();
  }
  return xml.size();
}

struct Parsed {
  domain::PlanNode node;
  std::size_t end;
};

Parsed parse_rel_op(std::string_view xml, std::size_t pos) {
  std::size_t tag_end = start_tag_end(xml, pos);
  std::string_view tag = xml.substr(pos, tag_end - pos);
  Parsed out;
  auto physical = attribute_value(tag, "PhysicalOp");
  auto logical = attribute_value(tag, "LogicalOp");
  out.node.label = physical ? *physical : logical ? *logical : "Operator";
  // Without a physical name the logical one is already the label, so a detail would only repeat
  // it.
  if (physical && logical) out.node.detail = *logical;
  if (auto rows = attribute_value(tag, "EstimateRows")) out.node.metrics.push_back({"rows", *rows});
  if (auto cost = attribute_value(tag, "EstimatedTotalSubtreeCost")) out.node.metrics.push_back({"cost", *cost});

  // The tag text stops before its ">", so a self-closing element shows as a "/" in last place,
  // with or without space after it.
  std::size_t last = tag.find_last_not_of(" \t\r\n");
  bool self_closing = last != std::string_view::npos && tag[last] == '/';
  std::size_t body = tag_end < xml.size() ? tag_end + 1 : xml.size();
  if (self_closing) {
    out.end = body;
    return out;
  }
  out.end = rel_op_end(xml, body);
  std::size_t i = body;
  while (true) {
    std::size_t child = find_rel_op(xml, i);
    if (child == std::string_view::npos || child >= out.end) break;
    Parsed parsed = parse_rel_op(xml, child);
    out.node.children.push_back(std::move(parsed.node));
    // The scan must move past `child` in either case, or find_rel_op would return the same tag for
    // ever.
    i = parsed.end > child ? parsed.end : child + 6;
  }
  return out;
}

}  // namespace

std::size_t find_rel_op(std::string_view xml, std::size_t from) {
  constexpr std::string_view kOpen = "<RelOp";
  while (from < xml.size()) {
    std::size_t at = xml.find(kOpen, from);
    if (at == std::string_view::npos) return at;
    // The character after the name decides: "<RelOpX" is passed over, and so is a "<RelOp" that
    // ends the text.
    if (at + kOpen.size() < xml.size() && tag_break(xml[at + kOpen.size()])) return at;
    from = at + 1;
  }
  return std::string_view::npos;
}

std::optional<std::string> attribute_value(std::string_view tag, std::string_view name) {
  // Including the equals sign and quote keeps a search for EstimateRows from matching a longer
  // name that starts the same way.
  std::string needle = std::string(name) + "=\"";
  std::size_t at = tag.find(needle);
  if (at == std::string_view::npos) return std::nullopt;
  std::size_t start = at + needle.size();
  std::size_t end = tag.find('"', start);
  if (end == std::string_view::npos) return std::nullopt;
  return std::string(tag.substr(start, end - start));
}

std::optional<domain::PlanNode> parse_showplan(std::string_view xml) {
  std::size_t at = find_rel_op(xml, 0);
  if (at == std::string_view::npos) return std::nullopt;
  return parse_rel_op(xml, at).node;
}

}  // namespace quorvelin::providers::mssql::plan_tree
