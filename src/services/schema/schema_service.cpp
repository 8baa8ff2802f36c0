#include "services/schema/schema_service.h"

#include <vector>

#include "base/error/app_error.h"
#include "support/log/span.h"

namespace quorvelin::services::schema {
namespace {

constexpr const char* kTarget = "quorvelin::services::schema::service";

std::string cache_key(const std::string& connection_id, const std::string& database) {
  return connection_id + ":" + database;
}

// The id goes first whether or not the provider wrote the key.
// The built snapshot is taken apart, not copied: at thousands of tables the copy
// cost as much as reading the catalogue.
SnapshotJson with_connection_id(domain::JsonValue built, const std::string& connection_id) {
  SnapshotJson out = SnapshotJson::object();
  out["connectionId"] = connection_id;
  if (!built.is_object()) return out;
  for (auto it = built.begin(); it != built.end(); ++it) {
    if (it.key() != "connectionId") out[it.key()] = std::move(it.value());
  }
  return out;
}

}  // namespace

SchemaService::SchemaService(ProviderSource source, runtime::Clock& clock)
    : source_(std::move(source)), clock_(clock) {}

std::int64_t SchemaService::now_seconds() const {
  return std::chrono::duration_cast<std::chrono::seconds>(clock_.system_now().time_since_epoch()).count();
}

SnapshotJson SchemaService::get_for_database(const std::string& connection_id, const std::string& database) {
  support::log::Span span("get_for_database", kTarget, {{"connection_id", connection_id}, {"database", database}});
  const std::string key = cache_key(connection_id, database);
  {
    auto cache = cache_.read();
    auto it = cache->find(key);
    if (it != cache->end() && now_seconds() - it->second.cached_at < kTtlSeconds) {
      span.record("cached", true);
      return it->second.snapshot;
    }
  }
  span.record("cached", false);
  SnapshotJson snapshot = fetch(connection_id, database);
  const std::int64_t fetched_at = now_seconds();
  cache_.write()->insert_or_assign(key, CachedSchema{snapshot, fetched_at});
  return snapshot;
}

SnapshotJson SchemaService::fetch(const std::string& connection_id, const std::string& database) {
  std::optional<providers::ProviderHandle> handle;
  try {
    handle.emplace(source_(connection_id, database));
  } catch (const lib::AppError& e) {
    throw lib::AppError(lib::ErrorCode::CONN_002, "Failed to get connection: " + e.to_string());
  }
  domain::SchemaObjects built;
  try {
    auto provider = handle->lock();
    built = provider->get_schema_objects(database);
  } catch (const lib::AppError& e) {
    throw lib::AppError(lib::ErrorCode::SCHEMA_009, "Failed to fetch schema: " + e.to_string());
  }
  return with_connection_id(std::move(built.value), connection_id);
}

SnapshotJson SchemaService::refresh_for_database(const std::string& connection_id, const std::string& database) {
  support::log::Span span("refresh_for_database", kTarget,
                          {{"connection_id", connection_id}, {"database", database}});
  cache_.write()->erase(cache_key(connection_id, database));
  return get_for_database(connection_id, database);
}

void SchemaService::clear_cache(const std::optional<std::string>& connection_id,
                                const std::optional<std::string>& database) {
  support::log::Span span("clear_cache", kTarget,
                          {{"connection_id", connection_id.value_or("")}, {"database", database.value_or("")}});
  auto cache = cache_.write();
  if (!connection_id) {
    cache->clear();
    return;
  }
  if (database) {
    cache->erase(cache_key(*connection_id, *database));
    return;
  }
  const std::string prefix = *connection_id + ":";
  std::vector<std::string> matching;
  for (const auto& [key, entry] : *cache) {
    if (key.compare(0, prefix.size(), prefix) == 0) matching.push_back(key);
  }
  for (const auto& key : matching) cache->erase(key);
}

std::size_t SchemaService::cached_entries() const { return cache_.read()->size(); }

}  // namespace quorvelin::services::schema
