/*
 * Keeps resolved texts for a single write count under one mutex; remember moves the count forward,
 * and find answers for that count alone.
 */
#include "services/mcp/named_connections.h"

namespace quorvelin::services::mcp {

std::optional<NamedConnections::Named> NamedConnections::find(const std::string& text, std::uint64_t writes) const {
  std::scoped_lock lock(mu_);
  if (writes != writes_) return std::nullopt;
  auto it = texts_.find(text);
  if (it == texts_.end()) return std::nullopt;
  return it->second;
}

void NamedConnections::remember(const std::string& text, std::uint64_t writes, Named named) {
  std::scoped_lock lock(mu_);
  if (writes < writes_) return;
  // At 256 texts, even remembering a known one again drops the other 255.
  if (writes > writes_ || texts_.size() >= kMaxTexts) texts_.clear();
  writes_ = writes;
  texts_.insert_or_assign(text, std::move(named));
}

}  // namespace quorvelin::services::mcp
