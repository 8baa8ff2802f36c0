/*
 * Reads Redis keys and values page by page on a pooled connection. The public methods differ only
 * in the extension call they wrap in a lambda; a shared helper finds the connection, locks it,
 * checks for cancellation, obtains the Redis extension and runs the lambda. The lock is held for
 * the whole call, so reads through the same connection's lock follow one another. No paging
 * position is kept here: the caller brings the cursor or offset with each request.
 */
#include "base/error/app_error.h"
#include "providers/database/redis/provider/redis_ext.h"
#include "services/database/database_service.h"

namespace quorvelin::services::database {

using domain::RedisExt;
using domain::RedisPage;
using lib::AppError;
using lib::ErrorCode;

namespace {

// Runs `op` while the connection's lock is held and returns its result by value. The lambdas
// capture their arguments by reference, which works because `op` has finished before this returns.
// `name` serves only the error text for a connection of another kind, as in "hscan_paged is only
// available for Redis connections".
template <class Op>
auto on_page(DatabaseService& service, const std::string& connection_id, std::string_view name,
                  const std::optional<runtime::CancellationToken>& dropped, Op op) {
  // The handle is declared before the guard, so on every way out the guard is released first and
  // the handle after it.
  auto handle = service.pool()->get(connection_id);
  auto guard = handle.lock();
  // Abandoned while it waited for the lock: the page belongs to nobody.
  if (dropped && dropped->is_cancelled()) throw AppError::from_code(ErrorCode::QUERY_002);
  // A null answer means the provider has no Redis side. This throw, the cancellation above and a
  // failed pool lookup lie outside the try block, so they reach the caller without passing through
  // check_connection_loss.
  RedisExt* ext = guard->as_redis_ext();
  if (!ext) throw AppError(ErrorCode::SCHEMA_011, std::string(name) + " is only available for Redis connections");
  try {
    return op(*ext);
  } catch (const AppError& e) {
    // Only an AppError raised by `op` is turned into what check_connection_loss answers; other
    // exception types leave unchanged. The guard is still alive here, so that check runs with the
    // connection locked.
    throw service.check_connection_loss(e, connection_id);
  }
}

}  // namespace

// A missing cursor becomes 0, the value with which Redis starts a new scan. To go on, the caller
// passes the cursor of the page before.
RedisPage DatabaseService::scan_keys_paged(const std::string& connection_id, const std::string& database,
                                           const std::string& pattern, std::optional<std::uint64_t> cursor,
                                           std::uint64_t count,
                                           const std::optional<runtime::CancellationToken>& dropped) {
  return on_page(*this, connection_id, "scan_keys_paged", dropped,
                 [&](RedisExt& r) { return r.scan_keys_paged(database, pattern, cursor.value_or(0), count); });
}

// Follows the same cursor rule as scan_keys_paged, but answers a RedisKeyList in place of a
// RedisPage.
domain::RedisKeyList DatabaseService::scan_key_list(const std::string& connection_id, const std::string& database,
                                                    const std::string& pattern, std::optional<std::uint64_t> cursor,
                                                    std::uint64_t count,
                                                    const std::optional<runtime::CancellationToken>& dropped) {
  return on_page(*this, connection_id, "scan_keys_paged", dropped,
                 [&](RedisExt& r) { return r.scan_key_list(database, pattern, cursor.value_or(0), count); });
}

// Takes neither cursor nor count, so the caller cannot bound the size of the answer through this
// call.
domain::RedisKeyValue DatabaseService::read_key(const std::string& connection_id, const std::string& database,
                                               const std::string& key,
                                               const std::optional<runtime::CancellationToken>& dropped) {
  return on_page(*this, connection_id, "read_key", dropped,
                 [&](RedisExt& r) { return r.get_key_value(database, key); });
}

// The cursor counts within this one hash: it has to be sent back with the same database and key. A
// missing one starts at 0.
RedisPage DatabaseService::hscan_paged(const std::string& connection_id, const std::string& database,
                                       const std::string& key, std::optional<std::uint64_t> cursor,
                                       std::uint64_t count, const std::optional<runtime::CancellationToken>& dropped) {
  return on_page(*this, connection_id, "hscan_paged", dropped,
                 [&](RedisExt& r) { return r.hscan_paged(database, key, cursor.value_or(0), count); });
}

// Pages by position, not by cursor, so the offset is required and 0 is the start. With a count of
// 100 the third page is asked for with offset 200.
RedisPage DatabaseService::lrange_paged(const std::string& connection_id, const std::string& database,
                                        const std::string& key, std::uint64_t offset, std::uint64_t count,
                                        const std::optional<runtime::CancellationToken>& dropped) {
  return on_page(*this, connection_id, "lrange_paged", dropped,
                 [&](RedisExt& r) { return r.lrange_paged(database, key, offset, count); });
}

// A set has no positions, so paging goes by scan cursor as it does for hashes, with 0 for a
// missing one.
RedisPage DatabaseService::sscan_paged(const std::string& connection_id, const std::string& database,
                                       const std::string& key, std::optional<std::uint64_t> cursor,
                                       std::uint64_t count, const std::optional<runtime::CancellationToken>& dropped) {
  return on_page(*this, connection_id, "sscan_paged", dropped,
                 [&](RedisExt& r) { return r.sscan_paged(database, key, cursor.value_or(0), count); });
}

// Pages by rank as lists do by index. A member added or removed between two calls shifts the ranks
// after it, so pages can overlap or skip.
RedisPage DatabaseService::zrange_paged(const std::string& connection_id, const std::string& database,
                                        const std::string& key, std::uint64_t offset, std::uint64_t count,
                                        const std::optional<runtime::CancellationToken>& dropped) {
  return on_page(*this, connection_id, "zrange_paged", dropped,
                 [&](RedisExt& r) { return r.zrange_paged(database, key, offset, count); });
}

// The cursor is text here because Redis stream entries have ids of two parts, such as "5-0". A
// missing cursor is passed on as missing and not replaced by 0, since the walk runs from the
// newest entry backwards.
RedisPage DatabaseService::xrevrange_paged(const std::string& connection_id, const std::string& database,
                                           const std::string& key, const std::optional<std::string>& cursor,
                                           std::uint64_t count,
                                           const std::optional<runtime::CancellationToken>& dropped) {
  return on_page(*this, connection_id, "xrevrange_paged", dropped,
                 [&](RedisExt& r) { return r.xrevrange_paged(database, key, cursor, count); });
}

}  // namespace quorvelin::services::database
