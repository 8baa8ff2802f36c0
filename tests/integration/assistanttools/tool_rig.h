// The assistant tools over the real pool, database service and schema cache, as
// start-up wires them, on one connection "c1" of the test's engine.
#pragma once

#include <sstream>

#include <gtest/gtest.h>

#include "base/store/migrations.h"
#include "base/store/sqlite_statement.h"
#include "base/store/storage.h"
#include "domain/connections/database_type.h"
#include "domain/events/app_event.h"
#include "providers/database/factory/builtin_engines.h"
#include "providers/database/utils/column_registry.h"
#include "providers/database/utils/connection_pool.h"
#include "providers/database/utils/query_tracker.h"
#include "services/assistant/tool_context.h"
#include "services/assistant/tools/registry.h"
#include "services/database/database_service.h"
#include "services/schema/schema_service.h"
#include "support/json/reader.h"

namespace quorvelin::testing {

namespace tools = services::assistant::tools;
using tools::Json;

// The constructor goes bottom up: storage with the connection row, engines, pool, services, and
// the tool context last, because it is built from the services. Tests then use ok() or error(),
// which both go through call().
class ToolRig {
 public:
  /// `stored_config` and `read_only` are the stored connection row's config text
  /// and flag.
  ToolRig(domain::DatabaseType type, const std::string& url, std::optional<std::string> database,
          const std::string& stored_config = "{}", bool read_only = false) {
    // The store is in memory, so each rig starts with an empty one. The migrations have to run
    // before the insert, which needs the connections table; their output goes to a stream nobody
    // reads.
    auto store = lib::open_store(":memory:");
    std::ostringstream quiet;
    lib::run_migrations(*store, quiet);
    storage_ = std::make_shared<lib::Storage>(store, nullptr);
    {
      // Writes look up the stored connection for its read-only flag.
      auto guard = storage_->lock();
      // The type name comes from the enum and is joined into the text, while the caller's config
      // is bound. The block ends to release the storage lock before the services get hold of the
      // storage.
      lib::Statement(guard.db(),
                     "INSERT INTO connections (id, name, database_type, config, read_only, created_at, updated_at) "
                     "VALUES ('c1', 'Rig', '" + std::string(domain::wire_name(type)) + "', ?1, ?2, 'x', 'x')")
          .bind(1, stored_config)
          .bind(2, std::int64_t{read_only})
          .run();
    }
    factory_ = std::make_shared<providers::ProviderFactory>();
    // Registered before the connect below, which needs the engine for its type.
    providers::register_builtin_engines(*factory_);
    pool_ = std::make_shared<providers::ConnectionPool>(factory_, providers::AppPaths{});
    tracker_ = std::make_shared<providers::QueryTracker>();
    tracker_->set_pool(pool_);
    services::database::DatabaseServiceDeps deps{pool_,
                                                 std::make_shared<providers::ColumnRegistry>(),
                                                 storage_,
                                                 nullptr,
                                                 tracker_,
                                                 std::make_shared<domain::EventHandle>(nullptr)};
    database_ = std::make_shared<services::database::DatabaseService>(std::move(deps));
    // A member cannot be captured by name, and capturing this would tie the service to the rig's
    // lifetime. The local copy makes the lambda a co-owner of the pool.
    auto pool = pool_;
    schema_ = std::make_shared<services::schema::SchemaService>([pool](const std::string& id, const std::string& database) { return pool->get(id, database); });
    // The id is the one of the stored row, so both describe one connection. The database argument
    // is not passed here: it goes to the context alone, and the connection's own database comes
    // from the URL.
    pool_->connect("c1", url, Json::object(), std::nullopt, type, std::nullopt, nullptr);
    services_ = tools::ToolServices{database_, schema_, nullptr, tracker_};
    context_ = services::assistant::build_tool_context(services_, schema_, "c1", type, database);
  }
  // Closes the connections explicitly, since the tracker, the schema lambda and the services hold
  // the pool too and its release would depend on the last of them.
  ~ToolRig() { pool_->close_all(); }

  tools::ToolOutput call(const std::string& tool, const std::string& arguments) const {
    auto t = registry_.find(tool);
    // EXPECT instead of ASSERT, which cannot be used in a function that returns a value; the check
    // below then avoids calling through a null tool.
    EXPECT_NE(t, nullptr) << tool;
    if (!t) return tools::ToolOutput::error("no tool");
    return t->execute(support::json::parse(arguments), context_);
  }
  /// The JSON answer; a failure is reported and answers null.
  Json ok(const std::string& tool, const std::string& arguments) const {
    auto out = call(tool, arguments);
    EXPECT_FALSE(out.is_error) << tool << " " << arguments << ": " << (out.as_text() ? *out.as_text() : "");
    // An output without JSON becomes an empty object, so the test can go on to its own checks
    // after the reported failure.
    return out.as_json() ? *out.as_json() : Json::object();
  }
  // An unexpected success is reported, and an output without text gives "", which then fails the
  // caller's comparison.
  std::string error(const std::string& tool, const std::string& arguments) const {
    auto out = call(tool, arguments);
    EXPECT_TRUE(out.is_error) << tool << " " << arguments;
    return out.as_text() ? *out.as_text() : "";
  }

  // Can be changed between calls: call() passes this same object each time, so a new database or
  // adapter counts from the next call on.
  tools::ToolContext& context() { return context_; }
  const tools::ToolServices& services() const { return services_; }
  providers::ConnectionPool& pool() { return *pool_; }
  services::database::DatabaseService& database() { return *database_; }

 private:
  std::shared_ptr<lib::Storage> storage_;
  std::shared_ptr<providers::ProviderFactory> factory_;
  std::shared_ptr<providers::ConnectionPool> pool_;
  std::shared_ptr<providers::QueryTracker> tracker_;
  std::shared_ptr<services::database::DatabaseService> database_;
  std::shared_ptr<services::schema::SchemaService> schema_;
  tools::ToolServices services_;
  tools::ToolContext context_;
  tools::ToolRegistry registry_ = tools::all_tools();
};

// Keeps the order of the list, so comparing with a vector checks the order too. Each element must
// hold the key with a string value.
inline std::vector<std::string> names_in(const Json& list, const char* key = "name") {
  std::vector<std::string> out;
  for (const auto& e : list) out.push_back(e[key].get<std::string>());
  return out;
}

}  // namespace quorvelin::testing
