// The key browser's paged reads: one page per call, optionally registered under a
// query id so the page can cancel it. A cancelled page answers QUERY_002 at once;
// the abandoned read, if it had not yet taken the provider's lock, sends nothing.
#include <string>

#include "base/dispatcher/command_table.h"
#include "state/services.h"
#include "providers/database/redis/provider/redis_ext.h"
#include "providers/database/redis/provider/text.h"
#include "services/database/cancellable_operation.h"
#include "services/database/database_service.h"

namespace quorvelin::api {
namespace {

using domain::RedisPage;
using lib::AppError;
using lib::ErrorCode;
using lib::Invocation;
using lib::Json;
using services::database::DatabaseService;
using Token = std::optional<runtime::CancellationToken>;

std::shared_ptr<DatabaseService> database(Invocation& call) {
  auto svc = call.services().database;
  if (!svc) throw AppError(ErrorCode::SYS_009, "database service is not available");
  return svc;
}

struct PageArgs {
  std::string connection_id;
  std::string database;
  std::string target;  // pattern or key
  std::optional<std::string> cursor;
  std::uint64_t count = 0;
  std::optional<std::string> query_id;
};

PageArgs page_args(Invocation& call, const char* target_key) {
  PageArgs a;
  a.connection_id = call.required<std::string>("connectionId");
  a.database = call.required<std::string>("database");
  a.target = call.required<std::string>(target_key);
  a.cursor = call.optional<std::string>("cursor");
  a.count = call.required<std::uint64_t>("count");
  a.query_id = call.optional<std::string>("queryId");
  return a;
}

// A number cursor; anything unreadable starts the walk again.
std::optional<std::uint64_t> number_cursor(const std::optional<std::string>& cursor) {
  if (!cursor) return std::nullopt;
  return providers::redis::text::parse_u64(*cursor);
}

// `read(service, args, token)` runs on its own task when a query id is given, so it
// owns copies of everything it uses.
template <class Read>
auto read_page(Invocation& call, const char* target_key, const char* label, Read read) {
  PageArgs args = page_args(call, target_key);
  auto service = database(call);
  const std::string statement = std::string("REDIS ") + label + " " + args.target;
  auto tracker = service->tracker();
  return services::database::cancellable_operation(
      service->runtime(), tracker, args.connection_id, args.query_id,
      [service, tracker, args, read] {
        Token token;
        if (args.query_id) {
          auto entry = tracker->entry(*args.query_id);
          token = entry ? entry->requested_token : runtime::CancellationToken{};
          if (!entry) token->cancel();
        }
        return read(*service, args, token);
      },
      statement);
}

template <class Read>
Json run_page(Invocation& call, const char* target_key, const char* label, Read read) {
  return read_page(call, target_key, label, read).to_json();
}

// A walk of a large key space is thousands of these pages: the answer is written
// straight from the page's records, with the same bytes as the general form.
std::string redis_scan_keys_paged(Invocation& call) {
  return read_page(call, "pattern", "SCAN", [](DatabaseService& s, const PageArgs& a, const Token& t) {
           return s.scan_key_list(a.connection_id, a.database, a.target, number_cursor(a.cursor), a.count, t);
         })
      .to_json_text();
}
Json redis_hscan_paged(Invocation& call) {
  return run_page(call, "key", "HSCAN", [](DatabaseService& s, const PageArgs& a, const Token& t) {
    return s.hscan_paged(a.connection_id, a.database, a.target, number_cursor(a.cursor), a.count, t);
  });
}
Json redis_sscan_paged(Invocation& call) {
  return run_page(call, "key", "SSCAN", [](DatabaseService& s, const PageArgs& a, const Token& t) {
    return s.sscan_paged(a.connection_id, a.database, a.target, number_cursor(a.cursor), a.count, t);
  });
}
Json redis_lrange_paged(Invocation& call) {
  return run_page(call, "key", "LRANGE", [](DatabaseService& s, const PageArgs& a, const Token& t) {
    return s.lrange_paged(a.connection_id, a.database, a.target, number_cursor(a.cursor).value_or(0), a.count, t);
  });
}
Json redis_zrange_paged(Invocation& call) {
  return run_page(call, "key", "ZRANGE", [](DatabaseService& s, const PageArgs& a, const Token& t) {
    return s.zrange_paged(a.connection_id, a.database, a.target, number_cursor(a.cursor).value_or(0), a.count, t);
  });
}
Json redis_xrevrange_paged(Invocation& call) {
  return run_page(call, "key", "XREVRANGE", [](DatabaseService& s, const PageArgs& a, const Token& t) {
    return s.xrevrange_paged(a.connection_id, a.database, a.target, a.cursor, a.count, t);
  });
}

}  // namespace

void register_redis_page_commands(lib::CommandTable& table) {
  table.add_text("redis_scan_keys_paged", redis_scan_keys_paged);
  table.add("redis_hscan_paged", redis_hscan_paged);
  table.add("redis_lrange_paged", redis_lrange_paged);
  table.add("redis_sscan_paged", redis_sscan_paged);
  table.add("redis_zrange_paged", redis_zrange_paged);
  table.add("redis_xrevrange_paged", redis_xrevrange_paged);
}

}  // namespace quorvelin::api
