/*
 * Manages the provider's connection: it opens and drops the client pool, pings the server, hands
 * out command targets and classifies shell text. A connect builds the pool, proves it with a
 * "hello" and only then stores it in the members that the other methods read. Targets carry the
 * pool, a database name and the shared transaction slot, so commands run from them join an open
 * transaction. The classifiers only parse the text and need no connection.
 */
#include <mutex>

#include "providers/database/mongodb/command/parser.h"
#include "providers/database/mongodb/provider/bson_fields.h"
#include "providers/database/mongodb/provider/driver_errors.h"
#include "providers/database/mongodb/provider/mongodb_provider.h"
#include "support/log/span.h"

namespace quorvelin::providers::mongodb {

using lib::AppError;
using lib::ErrorCode;

namespace {
constexpr std::string_view kTarget = "quorvelin::providers::database::mongodb::provider::connection";

// libmongoc's own log lines go to standard error, where the headless driver's
// protocol readers and the tests see them; only its warnings and errors are kept.
void quiet_log(mongoc_log_level_t level, const char* domain, const char* message, void* data) {
  // Lower levels are more severe in libmongoc, so this keeps warnings and everything above them.
  if (level <= MONGOC_LOG_LEVEL_WARNING) mongoc_log_default_handler(level, domain, message, data);
}

void init_driver_once() {
  static std::once_flag once;
  // mongoc_init belongs to the whole process, while providers and forks are constructed many
  // times. The handler is set first, so lines logged during initialisation are filtered as well.
  std::call_once(once, [] {
    mongoc_log_set_handler(quiet_log, nullptr);
    mongoc_init();
  });
}

std::optional<ShellCommand> try_parse(std::string_view text) {
  try {
    return mongo_command::parse(text);
  } catch (const ShellError&) {
    return std::nullopt;
  }
}
}  // namespace

MongodbProvider::MongodbProvider(domain::ProviderSettings settings, runtime::Runtime& runtime)
    : settings_(std::move(settings)), runtime_(runtime), transaction_(std::make_shared<TransactionSlot>()) {
  init_driver_once();
}

MongodbProvider::~MongodbProvider() {
  try {
    disconnect();
  } catch (...) {
    // Tearing down never fails.
  }
}

void MongodbProvider::connect(std::string_view url) {
  support::log::Span span("connect", kTarget, {{"provider", "mongodb"}});
  connect_with_config(url, domain::ProviderSettings::defaults());
}

void MongodbProvider::connect_with_config(std::string_view url, domain::ProviderSettings settings) {
  support::log::Span span("connect_with_config", kTarget, {{"provider", "mongodb"}});
  settings_ = std::move(settings);
  bson_error_t error{};
  // The driver needs NUL-terminated text, which a string_view does not promise.
  const std::string text(url);
  mongoc_uri_t* uri = mongoc_uri_new_with_error(text.c_str(), &error);
  if (!uri) throw AppError(ErrorCode::CONN_001, std::string("Failed to parse MongoDB connection string: ") + error.message);
  // Only these two come from the settings; libmongoc deprecates a minimum pool size.
  const auto connect_ms = std::chrono::duration_cast<std::chrono::milliseconds>(settings_.connect_timeout).count();
  // The range is 1 to INT32_MAX: a timeout of 0 becomes 1 ms, and an overlong one is capped
  // instead of wrapping to a negative number. A pool size of 0 likewise becomes 1.
  mongoc_uri_set_option_as_int32(uri, MONGOC_URI_CONNECTTIMEOUTMS,
                                 static_cast<std::int32_t>(std::clamp<long long>(connect_ms, 1, INT32_MAX)));
  mongoc_uri_set_option_as_int32(uri, MONGOC_URI_MAXPOOLSIZE,
                                 static_cast<std::int32_t>(std::max<std::uint32_t>(settings_.max_connections, 1)));
  // Null when the URI names no database. "test" is then used, and the flag remembers that it was
  // not the user's choice.
  const char* named = mongoc_uri_get_database(uri);
  const bool database_named = named && *named;
  std::string database = database_named ? named : "test";
  mongoc_client_pool_t* raw_pool = mongoc_client_pool_new(uri);
  if (!raw_pool) {
    // No ClientPool owns the URI yet, so it is freed by hand on this path; once the object below
    // exists, it frees both handles.
    mongoc_uri_destroy(uri);
    throw AppError(ErrorCode::CONN_001, "Failed to create MongoDB client: the connection options were refused");
  }
  mongoc_client_pool_set_error_api(raw_pool, MONGOC_ERROR_API_VERSION_2);
  auto pool = std::make_shared<ClientPool>(uri, raw_pool);

  bool is_replica_member = false;
  {
    // Creating a pool contacts no server, so this command is the first proof that the address and
    // options work.
    ClientLease lease(pool);
    bson_t cmd = BSON_INITIALIZER;
    BSON_APPEND_INT32(&cmd, "hello", 1);
    bson_t reply;
    const bool ok = mongoc_client_command_simple(lease.get(), "admin", &cmd, nullptr, &reply, &error);
    bson_destroy(&cmd);
    if (ok) {
      bson_iter_t it;
      // Replica set members report their set's name in the reply; a standalone server leaves it
      // out.
      is_replica_member = bson_iter_init_find(&it, &reply, "setName") && BSON_ITER_HOLDS_UTF8(&it);
    }
    // Freed only after setName was read, and before the throw that would skip it.
    bson_destroy(&reply);
    if (!ok) throw AppError(ErrorCode::CONN_001, std::string("Failed to establish connection: ") + error.message);
  }
  // Set only after the server answered, so a failed connect leaves the former pool and database in
  // place; settings_ has already been replaced by then.
  pool_ = std::move(pool);
  database_named_ = database_named;
  current_database_ = std::move(database);
  supports_transactions_ = is_replica_member;
}

void MongodbProvider::disconnect() {
  support::log::Span span("disconnect", kTarget, {{"provider", "mongodb"}});
  {
    std::unique_lock lock(transaction_->mutex);
    // The slot is emptied under the lock, so no later command finds the session. open is declared
    // after lock and so destroyed first, which ends the session before the mutex is released.
    std::unique_ptr<Session> open = std::move(transaction_->session);
    if (open) {
      bson_error_t error{};
      // The error is not looked at, because the session ends either way.
      mongoc_client_session_abort_transaction(open->get(), &error);
    }
  }
  // This drops only the provider's own share; forks and running leases keep the pool alive until
  // they finish.
  pool_.reset();
  supports_transactions_ = false;
}

bool MongodbProvider::ping() {
  auto pool = pool_;
  if (!pool) return false;
  ClientLease lease(pool);
  bson_t cmd = BSON_INITIALIZER;
  BSON_APPEND_INT32(&cmd, "ping", 1);
  bson_error_t error{};
  const bool ok = mongoc_client_command_simple(lease.get(), "admin", &cmd, nullptr, nullptr, &error);
  bson_destroy(&cmd);
  return ok;
}

void MongodbProvider::test_connection() {
  if (!ping()) throw AppError(ErrorCode::CONN_001, "Connection test failed: ping did not answer");
}

CommandTarget MongodbProvider::selected_target() const {
  if (!pool_ || !current_database_) throw no_database();
  return CommandTarget{pool_, *current_database_, transaction_};
}

CommandTarget MongodbProvider::target_for(std::string database) const {
  if (!pool_) throw not_connected();
  return CommandTarget{pool_, std::move(database), transaction_};
}

std::unique_ptr<domain::DatabaseProvider> MongodbProvider::fork_session() {
  if (!pool_) return nullptr;
  // The constructor gives the fork a transaction slot of its own, so neither provider runs
  // commands in the other's transaction, though both draw clients from one pool.
  auto fork = std::make_unique<MongodbProvider>(settings_, runtime_);
  fork->pool_ = pool_;
  fork->current_database_ = current_database_;
  fork->database_named_ = database_named_;
  fork->supports_transactions_ = supports_transactions_;
  return fork;
}

domain::ReadOnlyVerdict MongodbProvider::is_read_only_query(std::string_view sql) const {
  using K = domain::StatementKind;
  auto cmd = try_parse(sql);
  if (!cmd) return {false, K::Unknown};
  using C = ShellCommand;
  // The cases are positions in the variant, so inserting or moving an alternative means
  // renumbering them. Positions not listed fall to Ddl.
  switch (cmd->v.index()) {
    case 0: case 1: case 2: case 3: case 4: case 15: case 18: case 19:
      return {true, K::Read};
    case 5:
      // An aggregate reads unless a stage stores its output: $out and $merge write to a
      // collection.
      if (pipeline_has_key(cmd->as<C::Aggregate>()->pipeline, {"$out", "$merge"})) return {false, K::Write};
      return {true, K::Read};
    case 6: case 7: case 8: case 9: case 10: case 17:
      return {false, K::Write};
    default:
      return {false, K::Ddl};
  }
}

bool MongodbProvider::has_row_limit(std::string_view sql) const {
  auto cmd = try_parse(sql);
  if (!cmd) return false;
  auto* f = cmd->as<ShellCommand::Find>();
  // MongoDB takes limit 0 as no limit, so it does not count as one here.
  return f && f->limit && *f->limit != 0;
}

std::uint8_t MongodbProvider::auto_limit_verdict(std::string_view sql) const {
  auto cmd = try_parse(sql);
  if (!cmd) return 2;
  // Only the presence of a limit matters here: a find without one gives 0, while limit 5 and even
  // limit 0 give 2.
  if (auto* f = cmd->as<ShellCommand::Find>()) return f->limit ? 2 : 0;
  if (auto* a = cmd->as<ShellCommand::Aggregate>())
    return pipeline_has_key(a->pipeline, {"$limit", "$out", "$merge"}) ? 2 : 0;
  return 2;
}

}  // namespace quorvelin::providers::mongodb
