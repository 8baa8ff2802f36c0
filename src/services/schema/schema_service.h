// SchemaService: the whole-database schema snapshots that autocomplete, the
// diagram view and the assistant read, fetched from the connection's provider and
// kept in a process-wide cache for five minutes per (connection id, database).
//
// Thread safety: every member may be called from any task at once. The cache
// sits behind its own read-write lock, never held across a provider call; two
// callers missing the same key both fetch and the later insertion wins.
// Errors (lib::AppError): CONN_002 "Failed to get connection: {}" and SCHEMA_009
// "Failed to fetch schema: {}", each with the inner error's display form.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "domain/database/schema_types.h"
#include "providers/database/utils/provider_handle.h"
#include "runtime/clock.h"
#include "runtime/guarded.h"

namespace quorvelin::services::schema {

/// The snapshot as JSON (the wire form providers build).
using SnapshotJson = domain::JsonValue;

/// The snapshot's compact JSON text, as the commands answer it. Kept as text, not
/// as a tree: at thousands of tables the tree is many times the text's size.
struct CachedSchema {
  std::shared_ptr<const std::string> text;
  std::int64_t cached_at = 0;  ///< whole Unix seconds
};

class SchemaService {
 public:
  /// The live provider of a connection id, or an AppError (the pool's `get`).
  // (connection id, database): the provider whose session is in that database.
  using ProviderSource = std::function<providers::ProviderHandle(const std::string&, const std::string&)>;
  static constexpr std::int64_t kTtlSeconds = 300;

  explicit SchemaService(ProviderSource source, runtime::Clock& clock = runtime::Clock::system());

  /// From the cache while younger than the time to live, else fetched and cached.
  SnapshotJson get_for_database(const std::string& connection_id, const std::string& database);
  /// Drops the cached entry first, so a failed fetch leaves none.
  SnapshotJson refresh_for_database(const std::string& connection_id, const std::string& database);
  /// The same two as the JSON text the commands answer, "connectionId" first; the
  /// tree above is this text parsed. Text that is not UTF-8 throws
  /// nlohmann::json::type_error (316) and is not cached.
  /// The cached text itself, shared: an answer written from it needs no copy.
  std::shared_ptr<const std::string> shared_text_for_database(const std::string& connection_id,
                                                              const std::string& database);
  std::shared_ptr<const std::string> shared_refresh_text_for_database(const std::string& connection_id,
                                                                      const std::string& database);
  std::string text_for_database(const std::string& connection_id, const std::string& database);
  std::string refresh_text_for_database(const std::string& connection_id, const std::string& database);
  /// Both given: one entry; only the connection: all its databases; no connection
  /// (a database alone is ignored): everything. Never fails.
  void clear_cache(const std::optional<std::string>& connection_id, const std::optional<std::string>& database);

  /// Number of cached entries, stale ones included.
  std::size_t cached_entries() const;

 private:
  std::int64_t now_seconds() const;
  std::shared_ptr<const std::string> cached_text(const std::string& connection_id, const std::string& database);
  std::shared_ptr<const std::string> fetch(const std::string& connection_id, const std::string& database);

  ProviderSource source_;
  runtime::Clock& clock_;
  runtime::RwGuarded<std::map<std::string, CachedSchema>> cache_;
};

}  // namespace quorvelin::services::schema
