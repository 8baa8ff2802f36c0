// StreamRegistry: the cancellation token of each running chat, by the stream id
// the page chose. The only state shared between chat calls.
//
// Thread safety: a sharded map, each shard behind its own reader-writer lock;
// no lock is held while a token's callbacks run.
#pragma once

#include <array>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "runtime/cancellation_token.h"

namespace quorvelin::services::assistant {

class StreamRegistry {
 public:
  /// A fresh token under the id; a token already there is dropped uncancelled.
  runtime::CancellationToken register_stream(const std::string& stream_id);
  /// Removes the id's entry, whatever token it holds.
  void remove(const std::string& stream_id);
  /// Cancels the id's token; false when no entry has the id.
  bool cancel(const std::string& stream_id);
  bool contains(const std::string& stream_id) const;

  /// Removes the entry when the call ends, on every path.
  class Guard {
   public:
    Guard(StreamRegistry& registry, std::string stream_id) : registry_(registry), id_(std::move(stream_id)) {}
    ~Guard() { registry_.remove(id_); }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

   private:
    StreamRegistry& registry_;
    std::string id_;
  };

 private:
  static constexpr std::size_t kShards = 16;
  struct Shard {
    mutable std::shared_mutex mutex;
    std::unordered_map<std::string, runtime::CancellationToken> tokens;
  };
  Shard& shard_of(const std::string& id);
  const Shard& shard_of(const std::string& id) const;
  std::array<Shard, kShards> shards_;
};

}  // namespace quorvelin::services::assistant
