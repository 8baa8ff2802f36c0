// Publish and subscribe for Redis connections. A subscription runs over its own
// connection; its messages reach the page as redis://pubsub events.
#include <string>
#include <vector>

#include "base/dispatcher/command_table.h"
#include "base/error/app_error.h"
#include "state/services.h"
#include "providers/database/redis/provider/redis_ext.h"
#include "providers/database/utils/connection_pool.h"
#include "providers/database/utils/pubsub_manager/pubsub_manager.h"
#include "services/database/database_service.h"

namespace quorvelin::api {
namespace {

using lib::AppError;
using lib::ErrorCode;
using lib::Invocation;
using lib::Json;

// The reference is borrowed from the call's services, which keep ownership; a null service ends
// the command with SYS_009 before anything is dereferenced.
services::database::DatabaseService& database(Invocation& call) {
  auto& svc = call.services().database;
  if (!svc) throw AppError(ErrorCode::SYS_009, "database service is not available");
  return *svc;
}

providers::PubSubManager& subscriptions(Invocation& call) {
  auto& subs = call.services().redis_subscriptions;
  if (!subs) throw AppError(ErrorCode::SYS_009, "pub/sub is not available");
  return *subs;
}

Json redis_publish(Invocation& call) {
  const auto connection_id = call.required<std::string>("connectionId");
  const auto channel = call.required<std::string>("channel");
  const auto message = call.required<std::string>("message");
  auto& db = database(call);
  // Publishing is declared as a write here, and the check comes before the connection is fetched
  // or locked.
  db.check_read_only_mode(connection_id, {false, domain::StatementKind::Write});
  auto handle = db.pool()->get(connection_id);
  // Declared outside the try block, so the lock is still held while the catch block runs.
  auto guard = handle.lock();
  domain::RedisExt* ext = guard->as_redis_ext();
  if (!ext) throw AppError(ErrorCode::SCHEMA_011, "publish is only available for Redis connections");
  try {
    return Json(ext->publish(channel, message));
  } catch (const AppError& e) {
    // Only an AppError takes this route; the caller receives whatever error the service makes of
    // it for this connection.
    throw db.check_connection_loss(e, connection_id);
  }
}

Json redis_subscribe(Invocation& call) {
  const auto connection_id = call.required<std::string>("connectionId");
  auto channels = call.required<std::vector<std::string>>("channels");
  auto patterns = call.required<std::vector<std::string>>("patterns");
  // Both lists must be present in the call, but one may be empty: no channels with one pattern
  // passes, while two empty lists stop here before the connection is touched.
  if (channels.empty() && patterns.empty())
    throw AppError(ErrorCode::VALID_001, "Subscribe requires at least one channel or pattern");
  // Lives outside the block below so that the worker survives it, while the connection's guard and
  // handle are released before the manager is called.
  std::unique_ptr<providers::SubscriptionWorker> worker;
  {
    auto handle = database(call).pool()->get(connection_id);
    auto guard = handle.lock();
    domain::RedisExt* ext = guard->as_redis_ext();
    if (!ext) throw AppError(ErrorCode::SCHEMA_011, "pub/sub is only available for Redis connections");
    // Both lists are moved from here and must not be read afterwards. A null worker is reported as
    // CONN_008.
    worker = ext->subscribe(connection_id, std::move(channels), std::move(patterns));
    if (!worker) throw AppError(ErrorCode::CONN_008, "Redis connection is not open");
  }
  // Ownership of the worker passes to the manager, and the manager's result is the command's
  // answer.
  return Json(subscriptions(call).subscribe(connection_id, std::move(worker)));
}

// The issued check runs only when unsubscribe returns false, so a repeated call with a known id
// still answers null.
Json redis_unsubscribe(Invocation& call) {
  const auto id = call.required<std::string>("subscriptionId");
  // A second unsubscribe of an ended subscription is no error; an id no
  // subscribe gave out is.
  if (!subscriptions(call).unsubscribe(id) && !subscriptions(call).was_issued(id)) {
    throw lib::AppError(lib::ErrorCode::RES_001, "No subscription with id '" + id + "'");
  }
  return Json(nullptr);
}

}  // namespace

void register_redis_pubsub_commands(lib::CommandTable& table) {
  table.add("redis_publish", redis_publish);
  table.add("redis_subscribe", redis_subscribe);
  table.add("redis_unsubscribe", redis_unsubscribe);
}

}  // namespace quorvelin::api
