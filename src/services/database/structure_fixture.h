// Test fixture: a DatabaseService over a pool whose sqlite connections are
// DdlEngines sharing one DdlScript, an in-memory metadata store with the
// migrations applied, and a sink that records every event.
//
// DdlEngine scripts what the structure area and the read-only runner ask of a
// provider: transactional DDL or not, failing statements, failing begin /
// commit / rollback, DDL texts, structure reads (on a fork or the provider
// itself, optionally held at a gate), paged and tracked reads, and the two
// cancellation paths. Writes made inside a transaction stand only once it is
// committed, so a test sees what a rollback left behind.
#pragma once

#include <mutex>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "base/store/migrations.h"
#include "base/store/sqlite_statement.h"
#include "providers/database/utils/column_registry.h"
#include "providers/database/utils/sql/sql_classifier.h"
#include "services/database/database_service.h"
#include "support/fake_pool.h"
#include "support/fake_provider.h"

namespace quorvelin::services::database {

// Shared by the pooled engine, its forks, the detached canceller and the test, which may run on
// different threads. The test sets the inputs and reads back what the engines recorded.
struct DdlScript {
  // Mutable so that the const readers can lock it. It is not recursive, which decides where op()
  // may be called.
  mutable std::mutex mu;
  bool transactional_ddl = true;
  // Set by a begin that succeeds and cleared by a commit or rollback that succeeds. Forks share it
  // with the pooled engine.
  bool in_tx = false;
  // Calls in the order they arrived, including writes that then failed.
  std::vector<std::string> ops;
  // Writes that stand: those made outside a transaction, plus those moved over from pending by a
  // commit.
  std::vector<std::string> applied;
  std::vector<std::string> pending;
  // Exact statement texts whose write throws. The match is on the whole string, blanks included.
  std::set<std::string> failing;
  // Thrown after the call is recorded but before any state changes, so a failed commit leaves the
  // transaction open and its writes pending.
  std::optional<lib::AppError> begin_error, commit_error, rollback_error;
  std::string ddl = "CREATE TABLE t (a)";
  // Applies to table and routine DDL alike.
  std::optional<lib::AppError> ddl_error;
  std::optional<domain::RoutineRef> routine;
  bool can_fork = false;
  domain::JsonValue structure = {{"type", "Relational"}};
  std::optional<lib::AppError> structure_error;
  std::shared_ptr<testing::Gate> structure_gate;
  bool read_only_mode = false;
  // Upper bound for the rows a read returns; a smaller limit cuts it further.
  std::size_t rows = 0;
  // Holds tracked and paged reads until a cancellation, or the test itself, opens it.
  std::shared_ptr<testing::Gate> read_gate;
  /// Thrown by a tracked or paged read once its gate opens (an engine that
  /// stopped the statement).
  std::optional<lib::AppError> read_error;
  // Holds cancel_query before it releases the reads, so a test can look at the time between the
  // request and its effect.
  std::shared_ptr<testing::Gate> cancel_gate;
  bool detached = false;
  bool detached_fails = false;
  std::vector<std::string> query_ids;

  /// Back to the defaults between table cases.
  void reset() {
    // The values not listed here stay as the test set them: ddl, read_only_mode, rows, read_gate,
    // cancel_gate and detached. The last is read when a provider is installed, so a change to it
    // needs a new connect in any case.
    std::scoped_lock lock(mu);
    transactional_ddl = true;
    in_tx = false;
    ops.clear();
    applied.clear();
    pending.clear();
    failing.clear();
    begin_error = commit_error = rollback_error = ddl_error = structure_error = std::nullopt;
    routine.reset();
    can_fork = false;
    structure = {{"type", "Relational"}};
    structure_gate.reset();
    read_error.reset();
    detached_fails = false;
    query_ids.clear();
  }
  // Takes the lock itself, so a caller must not already hold mu. Methods that record and change
  // state in one step push to ops directly instead.
  void op(std::string text) {
    std::scoped_lock lock(mu);
    ops.push_back(std::move(text));
  }
  // Returns a copy, which the test can examine while engines go on recording.
  std::vector<std::string> all_ops() const {
    std::scoped_lock lock(mu);
    return ops;
  }
  std::vector<std::string> standing() const {
    std::scoped_lock lock(mu);
    return applied;
  }
};

// Stateless apart from the script pointer and the fork flag. Methods that wait at a gate first
// copy the gate pointer under the lock and wait after releasing it; waiting with mu held would
// block the canceller or the test that has to open the gate.
class DdlEngine final : public testing::FakeProvider {
 public:
  // The base class gets a fresh script of its own, which the DdlScript does not touch.
  explicit DdlEngine(std::shared_ptr<DdlScript> s, bool forked = false)
      : FakeProvider(std::make_shared<testing::FakeScript>()), s_(std::move(s)), forked_(forked) {}

  // Uses the real classifier with the SQLite dialect, so tests of the read-only gate depend on the
  // statement text and not on a scripted answer.
  domain::ReadOnlyVerdict is_read_only_query(std::string_view sql) const override {
    const auto v = providers::sql_classifier::is_read_only(sql, domain::SqlDialect::Sqlite);
    return {v.read_only, v.kind};
  }
  bool supports_transactional_ddl() const override { return s_->transactional_ddl; }
  bool is_in_transaction() override {
    std::scoped_lock lock(s_->mu);
    return s_->in_tx;
  }
  void begin_transaction() override { end("begin", s_->begin_error, [&] { s_->in_tx = true; }); }
  // Moves the pending writes behind those already applied and keeps their order. If commit_error
  // is set, none of this happens.
  void commit_transaction() override {
    end("commit", s_->commit_error, [&] {
      s_->applied.insert(s_->applied.end(), s_->pending.begin(), s_->pending.end());
      s_->pending.clear();
      s_->in_tx = false;
    });
  }
  void rollback_transaction() override {
    end("rollback", s_->rollback_error, [&] {
      s_->pending.clear();
      s_->in_tx = false;
    });
  }
  // A failing write is recorded in ops but reaches neither pending nor applied. A successful one
  // goes to pending inside a transaction and straight to applied outside, and reports 3 affected
  // rows whatever the statement.
  std::uint64_t execute_write(std::string_view sql, domain::ParamList) override {
    std::scoped_lock lock(s_->mu);
    s_->ops.push_back("write:" + std::string(sql));
    if (s_->failing.count(std::string(sql)) > 0) throw lib::AppError(lib::ErrorCode::QUERY_001, "duplicate column");
    (s_->in_tx ? s_->pending : s_->applied).emplace_back(sql);
    return 3;
  }
  std::string get_table_ddl(std::string_view database, std::string_view table) override {
    // Recorded before the lock is taken, since op() locks mu itself.
    s_->op("ddl:" + std::string(database) + "." + std::string(table));
    std::scoped_lock lock(s_->mu);
    if (s_->ddl_error) throw *s_->ddl_error;
    return s_->ddl;
  }
  std::string get_routine_ddl(const domain::RoutineRef& routine) override {
    std::scoped_lock lock(s_->mu);
    // Stored before the error check, so a test can inspect the reference even when the read fails.
    s_->routine = routine;
    if (s_->ddl_error) throw *s_->ddl_error;
    return "CREATE FUNCTION f() ...";
  }
  domain::MetadataStatementLabels metadata_statement_labels(std::string_view, std::string_view table) const override {
    return {"-- STRUCTURE: " + std::string(table), "-- INFO: " + std::string(table)};
  }
  // The attempt is recorded even if no fork results. A fork works on the same script, so its calls
  // appear in the same ops list.
  std::unique_ptr<domain::DatabaseProvider> fork_session() override {
    s_->op("fork");
    std::scoped_lock lock(s_->mu);
    if (!s_->can_fork) return nullptr;
    return std::make_unique<DdlEngine>(s_, true);
  }
  domain::TableStructure get_table_structure(std::string_view, std::string_view) override {
    // The suffix tells the test which session served the read.
    s_->op(forked_ ? "structure:fork" : "structure:own");
    std::shared_ptr<testing::Gate> gate;
    {
      std::scoped_lock lock(s_->mu);
      gate = s_->structure_gate;
      // A scripted error is thrown before the wait, so a failing read does not stop at the gate.
      if (s_->structure_error) throw *s_->structure_error;
    }
    if (gate) gate->wait();
    // The structure is read after the gate has opened, so a change made while the read was held is
    // what it returns.
    std::scoped_lock lock(s_->mu);
    return domain::TableStructure{s_->structure};
  }

  bool supports_read_only_execution() const override { return s_->read_only_mode; }
  domain::QueryResult execute_read_only(std::string_view sql, std::uint64_t row_limit, Duration limit) override {
    s_->op("read_only:" + std::string(sql) + ":" + std::to_string(row_limit) + ":" + std::to_string(limit.count()));
    // Refused after being recorded, so the attempt stays visible in ops. Classification is the
    // same as in is_read_only_query.
    if (!is_read_only_query(sql).read_only) {
      throw lib::AppError(lib::ErrorCode::QUERY_001, "attempt to write a readonly database");
    }
    return rows(row_limit);
  }
  // An existing row limit is tested first and gives 2. A single read query without one gives 0,
  // and anything else gives 1.
  std::uint8_t auto_limit_verdict(std::string_view sql) const override {
    const auto shape = providers::sql_classifier::classify_select_shape(sql, domain::SqlDialect::Sqlite);
    if (shape.has_row_limit) return 2;
    return shape.single_read_query ? 0 : 1;
  }
  domain::QueryResult execute_read_with_pagination_tracked(const domain::QueryId& id, std::string_view sql,
                                                           domain::ParamList, std::uint64_t limit,
                                                           std::uint64_t offset) override {
    note_read(id, "paged:" + std::to_string(limit) + ":" + std::to_string(offset) + ":" + std::string(sql));
    // The offset appears in the recorded text alone; the returned rows start at 0 for every page.
    return rows(limit);
  }
  domain::QueryResult execute_read_tracked(const domain::QueryId& id, std::string_view sql,
                                           domain::ParamList) override {
    note_read(id, "tracked:" + std::string(sql));
    return rows(s_->rows);
  }
  domain::CancelOutcome cancel_query(const domain::QueryId& id) override {
    s_->op("cancel_query:" + id);
    std::shared_ptr<testing::Gate> gate;
    {
      std::scoped_lock lock(s_->mu);
      gate = s_->cancel_gate;
    }
    if (gate) gate->wait();
    // Lets the held read go on, after which it throws read_error if one is scripted. This comes
    // after the cancel gate, so a held cancellation leaves the read waiting.
    open_reads();
    return {domain::CancelOutcomeKind::Confirmed, false, false};
  }
  // Defined below DdlCanceller, because creating one needs the complete type.
  std::shared_ptr<domain::DetachedCanceller> detached_canceller() const override;

  // Does nothing without a gate. The gate is opened after mu is released, as the woken read locks
  // mu next.
  void open_reads() {
    std::shared_ptr<testing::Gate> gate;
    {
      std::scoped_lock lock(s_->mu);
      gate = s_->read_gate;
    }
    if (gate) gate->open();
  }

 private:
  // Common path of begin, commit and rollback: record, then throw or apply, all under one lock.
  // The apply callback therefore runs with mu held and must not call op() or lock again. The error
  // comes in by reference and is examined under the lock.
  template <class Apply>
  void end(const char* name, const std::optional<lib::AppError>& error, Apply&& apply) {
    std::scoped_lock lock(s_->mu);
    s_->ops.emplace_back(name);
    if (error) throw *error;
    apply();
  }
  // Records the text and the query id before waiting, so a test can see that a read has started
  // while it is still held.
  void note_read(const domain::QueryId& id, std::string text) {
    std::shared_ptr<testing::Gate> gate;
    {
      std::scoped_lock lock(s_->mu);
      s_->ops.push_back(std::move(text));
      s_->query_ids.push_back(id);
      gate = s_->read_gate;
    }
    if (gate) gate->wait();
    std::scoped_lock lock(s_->mu);
    // Checked after the gate, so an error set while the read was waiting still takes effect.
    if (s_->read_error) throw *s_->read_error;
  }
  // With 5 scripted rows and a limit of 2 the result holds 0 and 1, and both total_rows and
  // rows_in_page are 2: the total counts what is returned, not what the script has.
  domain::QueryResult rows(std::uint64_t n) const {
    std::size_t count;
    {
      std::scoped_lock lock(s_->mu);
      count = std::min<std::size_t>(s_->rows, n);
    }
    domain::QueryResult r;
    r.columns.push_back(domain::ResultColumn{.name = "n", .type = "INTEGER"});
    for (std::size_t i = 0; i < count; ++i) {
      r.rows.append_int64(static_cast<std::int64_t>(i));
      r.rows.end_row();
    }
    r.total_rows = count;
    r.rows_in_page = count;
    return r;
  }

  std::shared_ptr<DdlScript> s_;
  // Changes the recorded name of a structure read and nothing else.
  bool forked_ = false;
};

// Holds the script and no engine, so it can release a read while the provider's lock is taken by
// that very read.
class DdlCanceller final : public domain::DetachedCanceller {
 public:
  explicit DdlCanceller(std::shared_ptr<DdlScript> s) : s_(std::move(s)) {}
  domain::CancelOutcome cancel(const domain::QueryId& id) override {
    s_->op("detached_cancel:" + id);
    std::shared_ptr<testing::Gate> gate;
    {
      std::scoped_lock lock(s_->mu);
      // The attempt is already recorded at this point. A refusal leaves the read gate closed, so
      // the read goes on waiting.
      if (s_->detached_fails) throw lib::AppError(lib::ErrorCode::QUERY_001, "cancel refused");
      gate = s_->read_gate;
    }
    if (gate) gate->open();
    return {domain::CancelOutcomeKind::Confirmed, false, false};
  }

 private:
  std::shared_ptr<DdlScript> s_;
};

inline std::shared_ptr<domain::DetachedCanceller> DdlEngine::detached_canceller() const {
  // Null tells the caller that this engine has no separate way to cancel.
  if (!s_->detached) return nullptr;
  return std::make_shared<DdlCanceller>(s_);
}

class StructureFixture : public ::testing::Test {
 protected:
  // The tracker and the registry are made once, before connect_service, which uses both and may be
  // called again later; they are kept when the pool and the service are replaced.
  void SetUp() override {
    auto connection = lib::open_store(":memory:");
    std::ostringstream quiet;
    lib::run_migrations(*connection, quiet);
    storage = std::make_shared<lib::Storage>(connection, nullptr);
    // Has to come before connect_service, whose connect asks the factory for a sqlite engine.
    factory->register_engine(domain::DatabaseType::Sqlite, [s = script](const providers::EngineBuildContext&) {
      return std::make_unique<DdlEngine>(s);
    });
    tracker = std::make_shared<providers::QueryTracker>(*rt);
    columns = std::make_shared<providers::ColumnRegistry>(*rt);
    connect_service();
    add_connection("c1", "Prod", "sqlite", false);
  }

  /// (Re)builds pool and service; call after changing `script->detached`, which
  /// the pool reads when the provider is installed.
  void connect_service() {
    pool = std::make_shared<providers::ConnectionPool>(factory, providers::AppPaths{}, providers::PoolParameters{},
                                                       *rt, clock);
    // Points the kept tracker at the new pool; otherwise it would go on working with the old one.
    tracker->set_pool(pool);
    // The fourth dependency, the settings service, is null in this fixture.
    DatabaseServiceDeps deps{pool, columns, storage, nullptr, tracker, std::make_shared<domain::EventHandle>(sink)};
    service = std::make_shared<DatabaseService>(std::move(deps), *rt);
    pool->connect("c1", "sqlite:///tmp/none.db", nlohmann::ordered_json::object(), std::nullopt,
                  domain::DatabaseType::Sqlite, std::nullopt, nullptr);
  }

  // Writes just the stored row; the pooled engine stays as it is. The type is free text, so a test
  // can store an alias or a name that no engine has.
  void add_connection(const std::string& id, const std::string& name, const std::string& type, bool read_only) {
    auto guard = storage->lock();
    lib::Statement(guard.db(),
                   "INSERT OR REPLACE INTO connections (id, name, database_type, config, read_only, created_at, "
                   "updated_at) VALUES ('" + id + "', '" + name + "', '" + type + "', '{}', " +
                       (read_only ? "1" : "0") + ", 'x', 'x')")
        .run();
  }
  /// "execution-log" payloads, in order.
  std::vector<nlohmann::ordered_json> log_entries() const {
    std::vector<nlohmann::ordered_json> out;
    for (auto& e : sink->events()) {
      if (e.is_object() && e.contains("statementType")) out.push_back(e);
    }
    return out;
  }

  // Reverse destruction order releases the service, registry, tracker and pool handles before the
  // runtime and the clock.
  std::shared_ptr<DdlScript> script = std::make_shared<DdlScript>();
  runtime::ManualClock clock;
  std::unique_ptr<runtime::Runtime> rt = std::make_unique<runtime::Runtime>();
  std::shared_ptr<testing::RecordingSink> sink = std::make_shared<testing::RecordingSink>();
  std::shared_ptr<providers::ProviderFactory> factory = std::make_shared<providers::ProviderFactory>();
  std::shared_ptr<lib::Storage> storage;
  std::shared_ptr<providers::ConnectionPool> pool;
  std::shared_ptr<providers::QueryTracker> tracker;
  std::shared_ptr<providers::ColumnRegistry> columns;
  std::shared_ptr<DatabaseService> service;
};

}  // namespace quorvelin::services::database
