/*
 * Drives the migration runner against real SQLite stores in temporary directories and compares its
 * printed lines, the recorded versions, the schema and the surviving rows. A store is opened,
 * optionally brought to an older level by `apply_up_to`, then handed to `run_migrations`; `column`
 * and `exec` look at or alter it between steps. `apply_up_to` runs each migration's SQL but not
 * its `after` hook, so stores built past version 8 still carry UNIQUE(name). The second fixture
 * stops at version 7 with linked rows in place, to show that the rebuild of `connections` loses
 * none of them.
 */
#include "base/store/migrations.h"

#include <sys/stat.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/error/app_error.h"
#include "support/test_env.h"

namespace quorvelin::lib {
namespace {

using testing::TempDir;

// The versions and names the store must end up with, written out independently of
// the migration list.
constexpr std::array<std::pair<int, const char*>, 29> kExpectedMigrations{{
    {1, "initial_schema"},
    {2, "fix_history_connection_id"},
    {3, "execution_log"},
    {4, "cleanup_and_error_tracking"},
    {5, "table_filter_states"},
    {6, "add_query_language"},
    {7, "fix_order_indexes"},
    {8, "allow_duplicate_connection_names"},
    {9, "recover_connections_data"},
    {10, "remove_connection_state"},
    {11, "drop_execution_log"},
    {12, "assistant"},
    {13, "backup_history"},
    {14, "add_connection_tags"},
    {15, "connection_tags_table"},
    {16, "encrypt_credentials"},
    {17, "user_settings"},
    {18, "add_cascade_fk"},
    {19, "add_read_only"},
    {20, "assistant_content_blocks"},
    {21, "assistant_connection_scope"},
    {22, "assistant_database_scope"},
    {27, "mcp_server"},
    {28, "history_origin"},
    {29, "history_origin_approval"},
    {30, "history_database"},
    {31, "list_order_indexes"},
    {32, "history_counts"},
    {33, "saved_queries_folder_order"},
}};

// Expected output for a store whose highest recorded version is `from_version`: two lines for each
// later migration. With 22 the first pair is for version 27, the next in the table. The "up to
// date" line is absent because the runner prints it only when the version read before applying
// anything is already the last one.
std::string progress_lines(int from_version) {
  std::string out;
  for (const auto& [version, name] : kExpectedMigrations) {
    if (version <= from_version) continue;
    out += "Applying migration: " + std::string(name) + " (v" + std::to_string(version) + ")\n";
    out += "\u2713 Migration applied successfully: " + std::string(name) + "\n";
  }
  return out;
}

// Returns the first column of each row, with NULL turned into "<null>" so that it cannot be
// mistaken for empty text. The store lock is held until the return, so a test that took its own
// guard lets it go before calling this.
std::vector<std::string> column(StoreConnection& store, const std::string& sql) {
  auto guard = store.lock();
  Statement query(guard.db(), sql);
  std::vector<std::string> values;
  while (query.step()) values.push_back(query.column_optional_text(0).value_or("<null>"));
  return values;
}

// Returns void because a fatal gtest assertion needs that. A failing batch ends this helper and
// marks the test failed, but the calling test carries on with its next line.
void exec(StoreConnection& store, const std::string& sql) {
  auto guard = store.lock();
  std::string error;
  ASSERT_EQ(exec_batch(guard.db(), sql.c_str(), error), SQLITE_OK) << error << "\n" << sql;
}

// A store holding exactly the migrations up to `last_version`, recorded as the runner
// would, to stand for a store written by an older release.
void apply_up_to(StoreConnection& store, std::uint32_t last_version) {
  // Has no IF NOT EXISTS, so this works only on a store that has never been migrated, and only
  // once per store.
  exec(store,
       "CREATE TABLE schema_migrations (version INTEGER PRIMARY KEY, name TEXT NOT NULL, "
       "applied_at TEXT NOT NULL)");
  for (const Migration& m : migration_list()) {
    if (m.version > last_version) break;
    // Skipping `after` here is what leaves the UNIQUE(name) constraint behind after version 8. A
    // later `run_migrations` on such a store therefore also goes through the rebuild at the end of
    // the runner.
    exec(store, std::string(m.sql));
    exec(store, "INSERT INTO schema_migrations VALUES (" + std::to_string(m.version) + ", '" +
                    std::string(m.name) + "', datetime('now'))");
  }
}

// Runs to the end of the built-in list. If the runner throws, the text gathered so far is lost
// with the local stream, so tests that expect a failure keep a stream of their own.
std::string run_capturing(StoreConnection& store) {
  std::ostringstream out;
  run_migrations(store, out);
  return out.str();
}

// A file that cannot be opened reads as an empty string, which then shows up as a mismatch in the
// caller's comparison.
std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

// Collects standard output only and drops the exit status. A command that cannot start gives an
// empty string, so a caller comparing two results must first check that one holds something. The
// command passes through the shell, hence the quotes callers put around paths.
std::string run_program(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  ::pclose(pipe);
  return out;
}

class MigrationsTest : public ::testing::Test {
 protected:
  // The fixture does not create the two parent directories, so opening this path also depends on
  // `open_store` making them.
  std::string db_path() const { return (dir_ / "nested" / "data" / "quorvelin.db").string(); }
  TempDir dir_;
};

TEST_F(MigrationsTest, FreshStoreAppliesEveryMigrationInOrder) {
  auto store = open_store(db_path());
  // The version is read as 0 before the loop, so all 29 migrations run and no "up to date" line
  // follows, although the store ends at version 33.
  EXPECT_EQ(run_capturing(*store), progress_lines(0));

  std::vector<std::string> recorded;
  for (const auto& [version, name] : kExpectedMigrations) {
    recorded.push_back(std::to_string(version) + " " + name);
  }
  EXPECT_EQ(column(*store, "SELECT version || ' ' || name FROM schema_migrations ORDER BY version"),
            recorded);
  // The pattern is the shape of SQLite's datetime('now'), such as "2099-01-01 00:00:00". A count
  // of 29 means that every record matches it.
  EXPECT_EQ(column(*store, "SELECT COUNT(*) FROM schema_migrations WHERE applied_at "
                           "GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9] [0-9][0-9]:[0-9][0-9]:[0-9][0-9]'"),
            std::vector<std::string>{"29"});

  struct stat st {};
  ASSERT_EQ(::stat(db_path().c_str(), &st), 0);
  // The mask drops the file-type bits, leaving the permissions: read and write for the owner,
  // nothing for anyone else.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(MigrationsTest, SecondRunAppliesNothingAndSaysUpToDate) {
  {
    // The inner scope releases the first connection, so the second run has to learn the version
    // from the file.
    auto store = open_store(db_path());
    run_capturing(*store);
  }
  auto store = open_store(db_path());
  // The highest version is 33 while only 29 rows exist, because the numbers go from 22 straight to
  // 27.
  EXPECT_EQ(run_capturing(*store), "Database schema is up to date (version 33)\n");
  EXPECT_EQ(column(*store, "SELECT COUNT(*) FROM schema_migrations"), std::vector<std::string>{"29"});
}

TEST_F(MigrationsTest, SchemaMatchesTheSqliteShellDump) {
  const std::string sqlite3 = testing::find_program("sqlite3");
  if (sqlite3.empty()) {
    // On a build server a missing shell is a failure, so the comparison cannot silently drop out
    // there; elsewhere the test is skipped.
    if (testing::running_in_ci()) FAIL() << "sqlite3 shell missing";
    GTEST_SKIP() << "sqlite3 shell not installed";
  }
  {
    auto store = open_store(db_path());
    run_capturing(*store);
  }
  // The store was closed by the scope above before the shell reads it. The comparison is of exact
  // text, so even a change of spacing in a migration's CREATE statement requires an update to the
  // expected file.
  const std::string dump = run_program(sqlite3 + " '" + db_path() + "' .schema");
  EXPECT_EQ(dump, read_file(std::string(QV_SOURCE_DIR) + "/tests/data/store/expected_schema.sql"));
}

TEST_F(MigrationsTest, SeedsSettingsAndTags) {
  auto store = open_store(db_path());
  run_capturing(*store);
  // Ordering by rowid checks the order of insertion as well as the values. The two mcp entries
  // come last because a migration after version 22 adds them, later than the other settings.
  EXPECT_EQ(column(*store, "SELECT key || '=' || value FROM user_settings ORDER BY rowid"),
            (std::vector<std::string>{
                "pool.lease_duration_ms=3600000", "pool.ping_timeout_secs=10",
                "pool.heartbeat_interval_secs=30", "session.cleanup_interval_secs=600",
                "session.inactivity_threshold_secs=1800", "reconnect.max_attempts=5",
                "reconnect.initial_delay_ms=1000", "reconnect.max_delay_ms=30000",
                "reconnect.backoff_multiplier=2.0", "logging.level=info",
                "logging.show_elapsed_time=true", "logging.show_file=false",
                "logging.show_line_number=true", "mcp.enabled=false", "mcp.port=5225"}));
  EXPECT_EQ(column(*store, "SELECT id || '|' || label || '|' || color FROM connection_tags ORDER BY rowid"),
            (std::vector<std::string>{"tag-local|Local|#6b7280", "tag-development|Development|#3b82f6",
                                      "tag-staging|Staging|#f59e0b", "tag-production|Production|#ef4444",
                                      "tag-test|Test|#8b5cf6"}));
  // In LIKE each underscore stands for one character of any kind, so this checks only the layout
  // of the timestamp. A count of 5 covers all the tags listed above.
  EXPECT_EQ(column(*store, "SELECT COUNT(*) FROM connection_tags WHERE created_at = updated_at "
                           "AND created_at LIKE '____-__-__ __:__:__'"),
            std::vector<std::string>{"5"});
}

TEST_F(MigrationsTest, OldStoreGetsOnlyTheMissingMigrationsAndKeepsUserValues) {
  auto store = open_store(db_path());
  apply_up_to(*store, 22);
  exec(*store, "UPDATE user_settings SET value = 'debug' WHERE key = 'logging.level'");
  // Version 22 does not have this key yet. The migration that seeds it must accept the row already
  // present and still add `mcp.port`, which is why the result below mixes the user's "true" with
  // the default 5225.
  exec(*store, "INSERT INTO user_settings (key, value) VALUES ('mcp.enabled', 'true')");

  EXPECT_EQ(run_capturing(*store), progress_lines(22));
  EXPECT_EQ(column(*store, "SELECT value FROM user_settings WHERE key IN ('logging.level', "
                           "'mcp.enabled', 'mcp.port') ORDER BY key"),
            (std::vector<std::string>{"debug", "true", "5225"}));
}

TEST_F(MigrationsTest, StoreAtVersionSixteenGetsSeventeenOnward) {
  auto store = open_store(db_path());
  // The next migration, 17, is `user_settings`, so all 15 settings expected below have to come
  // from this run.
  apply_up_to(*store, 16);
  EXPECT_EQ(run_capturing(*store), progress_lines(16));
  EXPECT_EQ(column(*store, "SELECT COUNT(*) FROM user_settings"), std::vector<std::string>{"15"});
}

// A store of the version before the history's kept counts gets them from its rows;
// running that migration again changes nothing and leaves one set of triggers.
TEST_F(MigrationsTest, HistoryCountsAreFilledFromAnOlderStoresRowsAndKeptAfter) {
  auto store = open_store(db_path());
  apply_up_to(*store, 31);
  exec(*store,
       "INSERT INTO connections (id, name, database_type, config, created_at, updated_at) VALUES "
       "('c1', 'a', 'sqlite', '{}', 'x', 'x'), ('c2', 'b', 'sqlite', '{}', 'x', 'x');"
       "INSERT INTO history (connection_id, sql, status, duration_ms, executed_at) VALUES "
       "('c1', 'q', 'success', 10, '2099-01-01'), ('c1', 'q', 'error', 20, '2099-01-01'), "
       "('c1', 'q', 'timeout', 5, '2099-01-01'), ('c2', 'q', 'success', 1.5, '2099-01-01');");
  EXPECT_EQ(run_capturing(*store), progress_lines(31));
  // For c1 the durations 10 + 20 + 5 give 35, and the "timeout" row counts in the total but in
  // neither success nor error. For c2 the fractional duration 1.5 is left out of the sum, which
  // stays 0, and is counted under `unusual` instead.
  const std::vector<std::string> counts{"c1|3|1|1|35|0", "c2|1|1|0|0|1"};
  const std::string read = "SELECT connection_id || '|' || total || '|' || success || '|' || error || '|' || "
                           "duration_sum || '|' || unusual FROM history_counts ORDER BY 1";
  EXPECT_EQ(column(*store, read), counts);

  // The SQL is run directly because the runner would skip a version that is already recorded.
  for (const Migration& m : migration_list()) {
    if (m.name == "history_counts") exec(*store, std::string(m.sql));
  }
  EXPECT_EQ(column(*store, read), counts);
  EXPECT_EQ(column(*store, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'trigger' AND tbl_name = 'history' "
                           "AND name LIKE 'history_counts_%'"),
            std::vector<std::string>{"3"});
  exec(*store, "INSERT INTO history (connection_id, sql, status, duration_ms, executed_at) VALUES "
               "('c2', 'q', 'error', 4, '2099-01-01'); DELETE FROM history WHERE connection_id = 'c1' AND duration_ms = 20;");
  // Deleting c1's row of 20 ms, its only error, takes the total from 3 to 2, errors from 1 to 0
  // and the sum from 35 to 15. The new c2 row adds one error and 4 ms, while `unusual` keeps its 1
  // from the earlier 1.5.
  EXPECT_EQ(column(*store, read), (std::vector<std::string>{"c1|2|1|0|15|0", "c2|2|1|1|4|1"}));
}

TEST_F(MigrationsTest, McpMigrationHidesOnlyConnectionsWithoutTheFlag) {
  struct Case {
    const char* config;
    const char* expected;
  };
  // Only the first config may change. A flag that is already set keeps its value either way, and
  // text that is not JSON must pass through untouched without failing the migration.
  const Case cases[] = {
      {R"({"type":"sqlite"})", R"({"type":"sqlite","mcpExposed":false})"},
      {R"({"mcpExposed":true})", R"({"mcpExposed":true})"},
      {R"({"mcpExposed":false})", R"({"mcpExposed":false})"},
      {"not json at all", "not json at all"},
  };
  auto store = open_store(db_path());
  apply_up_to(*store, 22);
  int n = 0;
  for (const Case& c : cases) {
    // Taken anew for each insert and released at the end of the pass, because the runner takes the
    // same lock for itself afterwards.
    auto guard = store->lock();
    Statement insert(guard.db(),
                     "INSERT INTO connections (id, name, database_type, config, created_at, updated_at) "
                     "VALUES (?1, ?1, 'sqlite', ?2, 'x', 'x')");
    // The ids run from c0 to c3, so ORDER BY id returns the rows in the order of `cases`; a
    // tenth-plus case would break that, as "c10" sorts before "c2". The id doubles as the name,
    // which keeps names distinct while UNIQUE(name) is still in place.
    insert.bind(1, "c" + std::to_string(n++)).bind(2, c.config);
    insert.run();
  }
  run_capturing(*store);
  auto configs = column(*store, "SELECT config FROM connections ORDER BY id");
  // Fatal, so that the loop below cannot index past the end of `cases`.
  ASSERT_EQ(configs.size(), std::size(cases));
  for (std::size_t i = 0; i < configs.size(); ++i) {
    SCOPED_TRACE(cases[i].config);
    EXPECT_EQ(configs[i], cases[i].expected);
  }
}

TEST_F(MigrationsTest, FailingMigrationStopsStartupAndIsNotRecorded) {
  auto store = open_store(db_path());
  run_capturing(*store);
  // Removes the records but leaves the schema complete. The highest version becomes 18, so the
  // runner repeats version 19 on a table that already has the `read_only` column.
  exec(*store, "DELETE FROM schema_migrations WHERE version >= 19");

  std::ostringstream out;
  try {
    run_migrations(*store, out);
    FAIL() << "expected the repeated ADD COLUMN to fail";
  } catch (const AppError& e) {
    EXPECT_EQ(e.code(), "SYS_003");
    EXPECT_EQ(e.message(), "Failed to run migration add_read_only: duplicate column name: read_only");
  }
  // The success line is written only after the version has been recorded, so a failed batch leaves
  // just the first line of the pair.
  EXPECT_EQ(out.str(), "Applying migration: add_read_only (v19)\n");
  EXPECT_EQ(column(*store, "SELECT MAX(version) FROM schema_migrations"), std::vector<std::string>{"18"});
}

TEST_F(MigrationsTest, UnreadableVersionCountsAsZero) {
  auto store = open_store(db_path());
  run_capturing(*store);
  // The runner's CREATE TABLE IF NOT EXISTS accepts this table as it is. Reading MAX(version) then
  // fails and counts as 0, version 1 runs again on the full schema, and the first error to surface
  // comes from inserting its record.
  exec(*store, "DROP TABLE schema_migrations; CREATE TABLE schema_migrations (other TEXT)");

  std::ostringstream out;
  try {
    run_migrations(*store, out);
    FAIL() << "expected recording to fail";
  } catch (const AppError& e) {
    EXPECT_EQ(e.code(), "SYS_003");
    EXPECT_EQ(e.message(),
              "Failed to record migration initial_schema: table schema_migrations has no column named version");
  }
  EXPECT_EQ(out.str(), "Applying migration: initial_schema (v1)\n");
}

TEST_F(MigrationsTest, LooseStoreFileIsTightened) {
  {
    auto store = open_store(db_path());
    run_capturing(*store);
  }
  ASSERT_EQ(::chmod(db_path().c_str(), 0644), 0);
  // No migration runs after the chmod, so restoring the mode is the work of `open_store` alone.
  auto store = open_store(db_path());
  struct stat st {};
  ASSERT_EQ(::stat(db_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(MigrationsTest, DirectoryInPlaceOfTheStoreFailsToOpen) {
  // Placed directly in the temporary directory, whose existence leaves the store path itself as
  // the only obstacle to opening.
  const std::string path = (dir_ / "quorvelin.db").string();
  ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);
  try {
    open_store(path);
    FAIL() << "a directory must not open as a store";
  } catch (const AppError& e) {
    EXPECT_EQ(e.code(), "SYS_003");
    EXPECT_EQ(e.message(), "Failed to open database: unable to open database file");
  }
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // A change to 0600 would take away the execute bit, without which a directory cannot be entered.
  EXPECT_EQ(st.st_mode & 0777, 0755u) << "the directory's mode must be left alone";
}

TEST_F(MigrationsTest, ParentThatIsAFileFailsWithTheSystemError) {
  const std::string blocker = (dir_ / "plain").string();
  // The temporary stream is destroyed at the end of this statement, so the file is written and
  // closed before the store is opened.
  std::ofstream(blocker) << "x";
  try {
    open_store(blocker + "/quorvelin.db");
    FAIL() << "expected the directory step to fail";
  } catch (const AppError& e) {
    EXPECT_EQ(e.code(), "SYS_001");
    // Error 20 is ENOTDIR, raised because a path component is a regular file. The code SYS_001
    // sets this apart from SQLite's own failure to open, which is SYS_003.
    EXPECT_NE(e.message().find("os error 20"), std::string::npos) << e.message();
  }
}

TEST_F(MigrationsTest, OpenedStoreWaitsForLocksAndEnforcesForeignKeys) {
  for (const std::string& path : {db_path(), std::string(":memory:")}) {
    SCOPED_TRACE(path);
    auto store = open_store(path);
    // In milliseconds: a statement that meets another connection's lock retries for up to five
    // seconds before it fails as busy.
    EXPECT_EQ(column(*store, "PRAGMA busy_timeout"), std::vector<std::string>{"5000"});
    EXPECT_EQ(column(*store, "PRAGMA foreign_keys"), std::vector<std::string>{"1"});
    // A file store logs ahead and syncs at checkpoints, so a commit costs no sync.
    EXPECT_EQ(column(*store, "PRAGMA journal_mode"), std::vector<std::string>{path == ":memory:" ? "memory" : "wal"});
    if (path != ":memory:") {
      EXPECT_EQ(column(*store, "PRAGMA synchronous"), std::vector<std::string>{"2"});
    }
  }
}

TEST_F(MigrationsTest, InMemoryStoreMigrates) {
  auto store = open_store(":memory:");
  EXPECT_EQ(run_capturing(*store), progress_lines(0));
}

// A store written by a release that stopped before version 8: connections with one
// group, history, saved-query folders and filter states that hang off them through
// ON DELETE CASCADE.
class DuplicateNamesTest : public MigrationsTest {
 protected:
  void SetUp() override {
    store_ = open_store(db_path());
    // The last level before the rebuild, so `connections` still has UNIQUE(name). The rows below
    // use different names for that reason, and q1 depends on c1 only through folder f1, which
    // tests a cascade two steps deep.
    apply_up_to(*store_, 7);
    exec(*store_,
         "INSERT INTO connection_groups (id, name, created_at, updated_at) VALUES ('g1', 'Team', 't', 't');"
         "INSERT INTO connections (id, name, database_type, config, group_id, favorite, order_index, "
         "  created_at, updated_at) VALUES "
         "  ('c1', 'Shop', 'sqlite', '{\"type\":\"sqlite\"}', 'g1', 1, 100, 't1', 't1'),"
         "  ('c2', 'Reports', 'postgres', '{\"type\":\"postgres\"}', NULL, 0, 200, 't2', 't2');"
         "INSERT INTO history (connection_id, sql, status, duration_ms, executed_at) VALUES "
         "  ('c1', 'SELECT 1', 'success', 3, datetime('now')),"
         "  ('c2', 'SELECT 2', 'error', 4, datetime('now'));"
         "INSERT INTO query_folders (id, name, connection_id, created_at, updated_at) "
         "  VALUES ('f1', 'Mine', 'c1', 't', 't');"
         "INSERT INTO saved_queries (id, name, query, folder_id, created_at, updated_at) "
         "  VALUES ('q1', 'All', 'SELECT *', 'f1', 't', 't');"
         "INSERT INTO table_filter_states (id, connection_id, database_name, table_name, filters) "
         "  VALUES ('s1', 'c2', 'main', 'users', '[]');");
  }

  // The shell's own dump of every table but `connections` and the migration record.
  std::string dump_of_other_tables() {
    // The result is not checked here, so a test must make sure the shell exists before it calls
    // this. The two tables left out are the ones a run to version 8 changes: one gets a new
    // definition, the other a new row.
    const std::string sqlite3 = testing::find_program("sqlite3");
    std::string tables;
    for (const std::string& name :
         column(*store_, "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT IN "
                         "('connections', 'schema_migrations') ORDER BY name")) {
      tables += " " + name;
    }
    // The names are joined into a single quoted argument, as in '.dump history query_folders'. The
    // shell reads through its own connection while `store_` stays open, so it sees committed data
    // only.
    return run_program(sqlite3 + " '" + db_path() + "' '.dump" + tables + "'");
  }

  // The progress text is thrown away, while an AppError from the runner reaches the test.
  void run_to(std::uint32_t version) {
    std::ostringstream out;
    run_migrations(*store_, out, version);
  }

  std::vector<std::string> connection_rows() {
    // IFNULL is needed because joining NULL with || would turn the whole row into NULL. The
    // columns read here exist both at version 7 and after the last migration, so rows can be
    // compared across either run.
    return column(*store_, "SELECT id || '|' || name || '|' || IFNULL(group_id, '-') || '|' || favorite || '|' || "
                           "order_index || '|' || status || '|' || config FROM connections ORDER BY id");
  }

  std::shared_ptr<StoreConnection> store_;
};

TEST_F(DuplicateNamesTest, VersionEightDropsTheUniqueNameAndKeepsEverythingElse) {
  if (testing::find_program("sqlite3").empty()) {
    if (testing::running_in_ci()) FAIL() << "sqlite3 shell missing";
    GTEST_SKIP() << "sqlite3 shell not installed";
  }
  const std::string others = dump_of_other_tables();
  // Guards against two empty dumps comparing equal, which would let the check after the rebuild
  // pass without having seen a row.
  ASSERT_NE(others.find("SELECT 2"), std::string::npos) << others;
  const auto rows = connection_rows();
  // Indexes that SQLite creates for UNIQUE and PRIMARY KEY have no stored SQL and are left out.
  // The one behind UNIQUE(name) is meant to vanish; the explicitly created ones must come back
  // under the same names.
  const auto indexes = column(*store_, "SELECT name FROM sqlite_master WHERE type = 'index' AND "
                                       "tbl_name = 'connections' AND sql IS NOT NULL ORDER BY name");

  run_to(8);

  EXPECT_EQ(dump_of_other_tables(), others) << "the rebuild must not cascade into the children";
  EXPECT_EQ(connection_rows(), rows);
  EXPECT_EQ(column(*store_, "SELECT name FROM sqlite_master WHERE type = 'index' AND "
                            "tbl_name = 'connections' AND sql IS NOT NULL ORDER BY name"),
            indexes);
  // Finds a leftover `connections_new`. GLOB takes the underscore literally, where LIKE would let
  // it match any character.
  EXPECT_EQ(column(*store_, "SELECT COUNT(*) FROM sqlite_master WHERE name GLOB 'connections_*'"),
            std::vector<std::string>{"0"});
  // The rebuild turns enforcement off for this connection, so this shows that it was turned on
  // again afterwards.
  EXPECT_EQ(column(*store_, "PRAGMA foreign_keys"), std::vector<std::string>{"1"});
  EXPECT_TRUE(column(*store_, "PRAGMA foreign_key_check").empty());
  // Every column with its type, default and nullness, as before.
  EXPECT_EQ(column(*store_, "SELECT group_concat(name || ' ' || type || ' ' || \"notnull\" || ' ' || "
                            "IFNULL(dflt_value, '-') || ' ' || pk, ', ') FROM pragma_table_info('connections')"),
            std::vector<std::string>{
                "id TEXT 0 - 1, name TEXT 1 - 0, database_type TEXT 1 - 0, config TEXT 1 - 0, group_id TEXT 0 - 0, "
                "color TEXT 0 - 0, icon TEXT 0 - 0, favorite INTEGER 1 0 0, last_connected TEXT 0 - 0, "
                "notes TEXT 0 - 0, status TEXT 1 'inactive' 0, connection_state TEXT 0 'disconnected' 0, "
                "error_message TEXT 0 - 0, order_index INTEGER 1 0 0, created_at TEXT 1 - 0, "
                "updated_at TEXT 1 - 0"});

  exec(*store_, "INSERT INTO connections (id, name, database_type, config, created_at, updated_at) "
                "VALUES ('c3', 'Shop', 'sqlite', '{}', 't3', 't3')");
  EXPECT_EQ(column(*store_, "SELECT COUNT(*) FROM connections WHERE name = 'Shop'"), std::vector<std::string>{"2"});
  // The foreign keys still hold both ways: a group's removal clears the reference,
  // a connection's removal takes its history with it.
  exec(*store_, "DELETE FROM connection_groups WHERE id = 'g1'; DELETE FROM connections WHERE id = 'c2'");
  EXPECT_EQ(column(*store_, "SELECT IFNULL(group_id, '-') FROM connections WHERE id = 'c1'"),
            std::vector<std::string>{"-"});
  EXPECT_EQ(column(*store_, "SELECT connection_id FROM history"), std::vector<std::string>{"c1"});
}

TEST_F(DuplicateNamesTest, RunningVersionEightAgainChangesNothing) {
  run_to(8);
  const std::string schema = column(*store_, "SELECT group_concat(sql, ';') FROM sqlite_master")[0];
  const auto rows = connection_rows();
  // Takes the recorded version back to 7, so the next run repeats both the SQL of version 8 and
  // its hook. The hook finds no unique index on `name` and returns before touching the table.
  exec(*store_, "DELETE FROM schema_migrations WHERE version = 8");
  run_to(8);
  EXPECT_EQ(column(*store_, "SELECT group_concat(sql, ';') FROM sqlite_master")[0], schema);
  EXPECT_EQ(connection_rows(), rows);
  EXPECT_EQ(column(*store_, "SELECT COUNT(*) FROM history"), std::vector<std::string>{"2"});
}

TEST_F(DuplicateNamesTest, AStoreThatPassedVersionEightWithTheConstraintLosesItAtNextStart) {
  // As earlier builds left it: every migration recorded, UNIQUE(name) still in place.
  for (const Migration& m : migration_list()) {
    if (m.version <= 7) continue;
    exec(*store_, std::string(m.sql));
    exec(*store_, "INSERT INTO schema_migrations VALUES (" + std::to_string(m.version) + ", '" +
                      std::string(m.name) + "', datetime('now'))");
  }
  const std::string unique_count = "SELECT COUNT(*) FROM pragma_index_list('connections') WHERE origin = 'u'";
  // Confirms the starting state: origin "u" marks an index made by a UNIQUE constraint. Without
  // this the zero expected later would prove nothing.
  ASSERT_EQ(column(*store_, unique_count), std::vector<std::string>{"1"});
  const auto rows = connection_rows();

  // The version read is already 33, so the loop applies nothing and the constraint can go only
  // through the extra rebuild call that follows it.
  const std::string output = run_capturing(*store_);

  // At this point the runner reports a failed rebuild as a line of output and does not throw, so
  // the text is the place to look for one.
  EXPECT_EQ(output.find("Could not"), std::string::npos) << output;
  EXPECT_EQ(column(*store_, unique_count), std::vector<std::string>{"0"});
  EXPECT_EQ(connection_rows(), rows);
  EXPECT_EQ(column(*store_, "SELECT COUNT(*) FROM history"), std::vector<std::string>{"2"});
  EXPECT_EQ(column(*store_, "SELECT COUNT(*) FROM saved_queries"), std::vector<std::string>{"1"});
  EXPECT_EQ(column(*store_, "PRAGMA foreign_keys"), std::vector<std::string>{"1"});
  exec(*store_, "INSERT INTO connections (id, name, database_type, config, created_at, updated_at) "
                "VALUES ('c3', 'Shop', 'sqlite', '{}', 't3', 't3')");
  EXPECT_EQ(column(*store_, "SELECT COUNT(*) FROM connections WHERE name = 'Shop'"), std::vector<std::string>{"2"});
}

TEST_F(DuplicateNamesTest, RowsThatAlreadyBreakAForeignKeyDoNotStopTheRebuild) {
  exec(*store_, "PRAGMA foreign_keys = OFF;"
                "INSERT INTO history (connection_id, sql, status, duration_ms, executed_at) "
                "VALUES ('gone', 'SELECT 3', 'success', 1, datetime('now'));"
                "PRAGMA foreign_keys = ON");
  // The orphan row is in the set of violations taken before the rebuild. The rebuild does not
  // alter `history`, so the same row reads the same in the second check and is not taken for a new
  // violation.
  run_to(8);
  EXPECT_EQ(column(*store_, "SELECT connection_id FROM history ORDER BY id"),
            (std::vector<std::string>{"c1", "c2", "gone"}));
  EXPECT_EQ(column(*store_, "SELECT COUNT(*) FROM pragma_index_list('connections') WHERE origin = 'u'"),
            std::vector<std::string>{"0"});
}

TEST_F(DuplicateNamesTest, AConstraintItCannotRewriteFailsTheMigrationAndLosesNothing) {
  // A store whose connections carry the constraint on the column instead.
  exec(*store_, "PRAGMA foreign_keys = OFF; DROP TABLE connections;"
                "CREATE TABLE connections (id TEXT PRIMARY KEY, name TEXT NOT NULL UNIQUE, database_type TEXT, "
                "  group_id TEXT, favorite INTEGER);"
                "INSERT INTO connections (id, name) VALUES ('c1', 'Shop'); PRAGMA foreign_keys = ON");
  // The unique index is detected, but the pattern needs a separate ", UNIQUE(name)" clause and
  // finds none, so the hook throws before it switches off foreign keys or opens a transaction.
  // Enforcement was off during the DROP above so that the two `history` rows would not be deleted
  // with their parents.
  try {
    run_to(8);
    FAIL() << "expected the rebuild to refuse";
  } catch (const AppError& e) {
    EXPECT_EQ(e.code(), "SYS_003");
    EXPECT_EQ(e.message(), "Failed to run migration allow_duplicate_connection_names: the UNIQUE(name) "
                           "constraint of connections is not a table constraint");
  }
  EXPECT_EQ(column(*store_, "SELECT id || name FROM connections"), std::vector<std::string>{"c1Shop"});
  EXPECT_EQ(column(*store_, "SELECT COUNT(*) FROM history"), std::vector<std::string>{"2"});
  EXPECT_EQ(column(*store_, "PRAGMA foreign_keys"), std::vector<std::string>{"1"});
  // A failing hook stops the run before the version is recorded, so version 8 is tried again at
  // the next start.
  EXPECT_EQ(column(*store_, "SELECT MAX(version) FROM schema_migrations"), std::vector<std::string>{"7"});
}

}  // namespace
}  // namespace quorvelin::lib
