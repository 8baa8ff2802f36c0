/*
 * Builds one JSON text per connection and database, keeps it in a map, and answers the getters
 * from it. Reads go through cached_text, which returns a fresh entry or calls fetch and stores the
 * result; a refresh erases the entry first and then takes the same path. The tree getters parse
 * the text on each call, while the shared ones hand out the stored pointer. The map is locked only
 * for a lookup or a change, not while a provider works.
 */
#include "services/schema/schema_service.h"

#include <vector>

#include "base/error/app_error.h"
#include "domain/database/snapshot_text.h"
#include "support/json/array_text.h"
#include "support/log/span.h"

namespace quorvelin::services::schema {
namespace {

constexpr const char* kTarget = "quorvelin::services::schema::service";

std::string cache_key(const std::string& connection_id, const std::string& database) {
  return connection_id + ":" + database;
}

}  // namespace

SchemaService::SchemaService(ProviderSource source, runtime::Clock& clock)
    : source_(std::move(source)), clock_(clock) {}

std::int64_t SchemaService::now_seconds() const {
  return std::chrono::duration_cast<std::chrono::seconds>(clock_.system_now().time_since_epoch()).count();
}

std::shared_ptr<const std::string> SchemaService::cached_text(const std::string& connection_id,
                                                              const std::string& database) {
  support::log::Span span("get_for_database", kTarget, {{"connection_id", connection_id}, {"database", database}});
  // The key is built once, so the lookup and the later store cannot disagree.
  const std::string key = cache_key(connection_id, database);
  {
    // The read guard lives only in this block. It must be gone before the store below asks for the
    // write lock on the same map.
    auto cache = cache_.read();
    auto it = cache->find(key);
    // The bound is strict: an entry cached at second 1000 is served at 1299 and fetched again at
    // 1300.
    if (it != cache->end() && now_seconds() - it->second.cached_at < kTtlSeconds) {
      span.record("cached", true);
      return it->second.text;
    }
  }
  span.record("cached", false);
  auto text = fetch(connection_id, database);
  // The age counts from the end of the fetch, so a slow provider does not use up part of the
  // entry's time to live.
  const std::int64_t fetched_at = now_seconds();
  // A stale entry is replaced here rather than erased beforehand, so when fetch throws, the old
  // entry stays in the map.
  cache_.write()->insert_or_assign(key, CachedSchema{text, fetched_at});
  return text;
}

std::shared_ptr<const std::string> SchemaService::fetch(const std::string& connection_id,
                                                        const std::string& database) {
  // The optional lets the handle be made inside the first try and used in the second, which keeps
  // the two error codes apart.
  std::optional<providers::ProviderHandle> handle;
  try {
    handle.emplace(source_(connection_id, database));
  } catch (const lib::AppError& e) {
    throw lib::AppError(lib::ErrorCode::CONN_002, "Failed to get connection: " + e.to_string());
  }
  // The id goes first whether or not the provider wrote the key; the provider
  // writes the rest straight after it.
  auto text = std::make_shared<std::string>("{\"connectionId\":");
  // The id is written as a JSON string, so quotes and backslashes in it are escaped and the text
  // stays parseable.
  support::json::append_dump(*text, domain::JsonValue(connection_id));
  try {
    auto provider = handle->lock();
    // A provider that can write text appends straight to the buffer. For the others the JSON value
    // is built first and its members are added after the id.
    if (auto* source = dynamic_cast<domain::SnapshotTextSource*>(&*provider)) {
      source->append_schema_objects_text(database, *text);
    } else {
      domain::append_members_after_id(*text, provider->get_schema_objects(database).value);
    }
  } catch (const lib::AppError& e) {
    throw lib::AppError(lib::ErrorCode::SCHEMA_009, "Failed to fetch schema: " + e.to_string());
  }
  return text;
}

SnapshotJson SchemaService::get_for_database(const std::string& connection_id, const std::string& database) {
  return SnapshotJson::parse(*cached_text(connection_id, database));
}

std::shared_ptr<const std::string> SchemaService::shared_text_for_database(const std::string& connection_id,
                                                                          const std::string& database) {
  return cached_text(connection_id, database);
}

std::string SchemaService::text_for_database(const std::string& connection_id, const std::string& database) {
  return *cached_text(connection_id, database);
}

SnapshotJson SchemaService::refresh_for_database(const std::string& connection_id, const std::string& database) {
  return SnapshotJson::parse(refresh_text_for_database(connection_id, database));
}

std::string SchemaService::refresh_text_for_database(const std::string& connection_id,
                                                     const std::string& database) {
  return *shared_refresh_text_for_database(connection_id, database);
}

std::shared_ptr<const std::string> SchemaService::shared_refresh_text_for_database(const std::string& connection_id,
                                                                                  const std::string& database) {
  support::log::Span span("refresh_for_database", kTarget,
                          {{"connection_id", connection_id}, {"database", database}});
  // The write guard is a temporary that ends with this statement; cached_text then takes the read
  // lock on the same map.
  cache_.write()->erase(cache_key(connection_id, database));
  return cached_text(connection_id, database);
}

void SchemaService::clear_cache(const std::optional<std::string>& connection_id,
                                const std::optional<std::string>& database) {
  support::log::Span span("clear_cache", kTarget,
                          {{"connection_id", connection_id.value_or("")}, {"database", database.value_or("")}});
  // One write guard covers the whole call, so no reader sees a connection's entries half removed.
  auto cache = cache_.write();
  if (!connection_id) {
    cache->clear();
    return;
  }
  if (database) {
    cache->erase(cache_key(*connection_id, *database));
    return;
  }
  // The colon belongs to the prefix: "c1:" matches "c1:main" but not "c10:main".
  const std::string prefix = *connection_id + ":";
  // Keys are copied out first because erasing the current element would invalidate the iterator of
  // the range loop.
  std::vector<std::string> matching;
  for (const auto& [key, entry] : *cache) {
    if (key.compare(0, prefix.size(), prefix) == 0) matching.push_back(key);
  }
  for (const auto& key : matching) cache->erase(key);
}

std::size_t SchemaService::cached_entries() const { return cache_.read()->size(); }

}  // namespace quorvelin::services::schema
