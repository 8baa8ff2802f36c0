// Test fixture: a DatabaseService over a pool whose sqlite connections are
// StatementEngines sharing one script, an in-memory metadata store with the
// migrations applied, and a sink that records every event.
#pragma once

#include <sstream>

#include <gtest/gtest.h>

#include "base/store/migrations.h"
#include "base/store/sqlite_statement.h"
#include "providers/database/utils/column_registry.h"
#include "services/database/database_service.h"
#include "services/settings/settings_service.h"
#include "support/fake_pool.h"
#include "support/statement_engine.h"

namespace quorvelin::services::database {

class ServiceFixture : public ::testing::Test {
 protected:
  // The order matters: the engine factory has to be registered before connect asks for a sqlite
  // engine, and the tracker needs the pool before the service is built from both.
  void SetUp() override {
    // An in-memory SQLite database lives as long as its connection, so the migrations and the
    // storage have to use this same one.
    auto connection = lib::open_store(":memory:");
    // Takes the migration output, so it does not appear among the test output.
    std::ostringstream quiet;
    lib::run_migrations(*connection, quiet);
    storage = std::make_shared<lib::Storage>(connection, nullptr);
    settings = std::make_shared<SettingsService>(storage);
    // The factory captures a shared pointer to the script and ignores the build context, so all
    // engines it makes answer from the script the test edits.
    factory->register_engine(domain::DatabaseType::Sqlite, [s = script](const providers::EngineBuildContext&) {
      return std::make_unique<testing::StatementEngine>(s);
    });
    pool = std::make_shared<providers::ConnectionPool>(factory, providers::AppPaths{}, providers::PoolParameters{},
                                                       *rt, clock);
    tracker = std::make_shared<providers::QueryTracker>(*rt);
    tracker->set_pool(pool);
    columns = std::make_shared<providers::ColumnRegistry>(*rt);
    DatabaseServiceDeps deps{pool, columns, storage, settings, tracker, std::make_shared<domain::EventHandle>(sink)};
    service = std::make_shared<DatabaseService>(std::move(deps), *rt);
    // The pool gets the connection here and the metadata store gets its row below. Both use the id
    // c1, which request() also relies on.
    pool->connect("c1", "sqlite:///tmp/none.db", nlohmann::ordered_json::object(), std::nullopt,
                  domain::DatabaseType::Sqlite, std::nullopt, nullptr);
    add_connection("c1", "Prod", false);
  }

  void exec(const std::string& sql) {
    auto guard = storage->lock();
    lib::Statement(guard.db(), sql).run();
  }
  // Replaces a row with the same id, so calling it again for c1 with read_only set turns that
  // connection read-only in the store.
  void add_connection(const std::string& id, const std::string& name, bool read_only) {
    exec("INSERT OR REPLACE INTO connections (id, name, database_type, config, read_only, created_at, updated_at) "
         "VALUES ('" + id + "', '" + name + "', 'sqlite', '{}', " + (read_only ? "1" : "0") + ", 'x', 'x')");
  }
  int history_rows() {
    auto guard = storage->lock();
    lib::Statement q(guard.db(), "SELECT COUNT(*) FROM history");
    // The count becomes readable after the step; COUNT(*) yields one row even for an empty table.
    q.step();
    return static_cast<int>(q.column_int64(0));
  }
  /// Events of one name ("execution-log" payloads are objects with a statement).
  std::vector<nlohmann::ordered_json> log_entries() {
    std::vector<nlohmann::ordered_json> out;
    for (auto& e : sink->events()) {
      // Recognises log payloads by their statementType key; other recorded events are skipped.
      if (e.is_object() && e.contains("statementType")) out.push_back(e);
    }
    return out;
  }

  StatementRequest request(std::string sql, domain::ExecuteOptions options = {}) {
    return StatementRequest{"c1", std::move(sql), std::move(options), false};
  }
  // The cells are text although the column is declared INTEGER: rows_result(3) holds "0", "1" and
  // "2". With 0 it still has the id column but no rows.
  static domain::QueryResult rows_result(std::size_t n) {
    domain::QueryResult r;
    r.columns.push_back(domain::ResultColumn{.name = "id", .type = "INTEGER"});
    for (std::size_t i = 0; i < n; ++i) {
      r.rows.append_text(std::to_string(i));
      // Closes the row; with one column, each appended cell is a row of its own.
      r.rows.end_row();
    }
    r.total_rows = n;
    return r;
  }

  // Members are destroyed in reverse order, so the service, registry, tracker and pool handles are
  // released before the runtime and the clock they were built with.
  std::shared_ptr<testing::EngineScript> script = std::make_shared<testing::EngineScript>();
  runtime::ManualClock clock;
  std::unique_ptr<runtime::Runtime> rt = std::make_unique<runtime::Runtime>();
  std::shared_ptr<testing::RecordingSink> sink = std::make_shared<testing::RecordingSink>();
  std::shared_ptr<providers::ProviderFactory> factory = std::make_shared<providers::ProviderFactory>();
  std::shared_ptr<lib::Storage> storage;
  std::shared_ptr<SettingsService> settings;
  std::shared_ptr<providers::ConnectionPool> pool;
  std::shared_ptr<providers::QueryTracker> tracker;
  std::shared_ptr<providers::ColumnRegistry> columns;
  std::shared_ptr<DatabaseService> service;
};

}  // namespace quorvelin::services::database
