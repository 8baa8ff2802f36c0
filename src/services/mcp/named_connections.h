// What a call's connection text named when it was last resolved from the store,
// kept only while the store has seen no write to the saved connections since,
// so that a call refused as busy answers without waiting for the store's lock.
//
// Thread safety: every member may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "domain/connections/connection.h"

namespace quorvelin::services::mcp {

class NamedConnections {
 public:
  /// What deciding a refusal needs of the connection; no settings, no secrets.
  struct Named {
    std::string id;
    domain::DatabaseType type = domain::DatabaseType::Sqlite;
    bool read_only = false;
  };
  /// Agents choose the texts: past this many the copies start again.
  static constexpr std::size_t kMaxTexts = 256;

  /// What `text` resolved to, if it was read while the write count was `writes`
  /// and the count is `writes` still.
  std::optional<Named> find(const std::string& text, std::uint64_t writes) const;
  /// `writes` is the count read before the store was; an older one is dropped.
  void remember(const std::string& text, std::uint64_t writes, Named named);

 private:
  mutable std::mutex mu_;
  std::uint64_t writes_ = 0;
  std::unordered_map<std::string, Named> texts_;
};

}  // namespace quorvelin::services::mcp
