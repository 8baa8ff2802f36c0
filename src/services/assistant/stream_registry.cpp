#include "services/assistant/stream_registry.h"

#include <functional>
#include <mutex>
#include <optional>

namespace quorvelin::services::assistant {

StreamRegistry::Shard& StreamRegistry::shard_of(const std::string& id) {
  return shards_[std::hash<std::string>{}(id) % kShards];
}
const StreamRegistry::Shard& StreamRegistry::shard_of(const std::string& id) const {
  return shards_[std::hash<std::string>{}(id) % kShards];
}

runtime::CancellationToken StreamRegistry::register_stream(const std::string& stream_id) {
  runtime::CancellationToken token;
  auto& shard = shard_of(stream_id);
  std::unique_lock lock(shard.mutex);
  shard.tokens.insert_or_assign(stream_id, token);
  return token;
}

void StreamRegistry::remove(const std::string& stream_id) {
  auto& shard = shard_of(stream_id);
  std::unique_lock lock(shard.mutex);
  shard.tokens.erase(stream_id);
}

bool StreamRegistry::cancel(const std::string& stream_id) {
  std::optional<runtime::CancellationToken> token;
  {
    auto& shard = shard_of(stream_id);
    std::shared_lock lock(shard.mutex);
    auto it = shard.tokens.find(stream_id);
    if (it == shard.tokens.end()) return false;
    token = it->second;
  }
  token->cancel();
  return true;
}

bool StreamRegistry::contains(const std::string& stream_id) const {
  const auto& shard = shard_of(stream_id);
  std::shared_lock lock(shard.mutex);
  return shard.tokens.contains(stream_id);
}

}  // namespace quorvelin::services::assistant
