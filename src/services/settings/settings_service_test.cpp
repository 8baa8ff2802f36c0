/*
 * Runs SettingsService against an in-memory SQLite store built by the real migrations, so the
 * seeded rows, trigger refusals and transaction errors come from the database itself. The fixture
 * builds a new store and service for each test. Rows are planted or damaged with raw SQL beside
 * the service, then read back through it. The tests cover defaults and reset, the write
 * generation, many-key transactions, timestamp reading, concurrent use and the auto-limit cache.
 */
#include "services/settings/settings_service.h"

#include <latch>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/error/app_error.h"
#include "base/store/migrations.h"

namespace quorvelin::services {
namespace {

using lib::AppError;
using nlohmann::ordered_json;

class SettingsServiceTest : public ::testing::Test {
 protected:
  // The migrations must run before the service is used, because they create `user_settings` and
  // seed its first rows. Each ":memory:" connection is a database of its own, so nothing carries
  // over between tests.
  void SetUp() override {
    auto connection = lib::open_store(":memory:");
    std::ostringstream quiet;
    lib::run_migrations(*connection, quiet);
    storage_ = std::make_shared<lib::Storage>(connection, nullptr);
    service_ = std::make_unique<SettingsService>(storage_);
  }

  // Changes the table behind the service's back, so the write generation does not move. The guard
  // is released on return, which lets the next service call take the store lock.
  void exec(const std::string& sql) {
    auto guard = storage_->lock();
    std::string error;
    // A failed ASSERT leaves only this helper; the calling test carries on after it.
    ASSERT_EQ(lib::exec_batch(guard.db(), sql.c_str(), error), SQLITE_OK) << error;
  }

  std::string stored_time(const std::string& key) {
    auto guard = storage_->lock();
    lib::Statement q(guard.db(), "SELECT updated_at FROM user_settings WHERE key = ?1");
    q.bind(1, key);
    return q.step() ? q.column_text(0) : "<none>";
  }

  // Declared before the service, so it is destroyed after it.
  std::shared_ptr<lib::Storage> storage_;
  std::unique_ptr<SettingsService> service_;
};

TEST_F(SettingsServiceTest, FreshStoreListsTheFifteenSeededPairs) {
  EXPECT_EQ(service_->list_json(), ordered_json::parse(R"({
    "logging.level": "info", "logging.show_elapsed_time": "true", "logging.show_file": "false",
    "logging.show_line_number": "true", "mcp.enabled": "false", "mcp.port": "5225",
    "pool.heartbeat_interval_secs": "30", "pool.lease_duration_ms": "3600000", "pool.ping_timeout_secs": "10",
    "reconnect.backoff_multiplier": "2.0", "reconnect.initial_delay_ms": "1000", "reconnect.max_attempts": "5",
    "reconnect.max_delay_ms": "30000", "session.cleanup_interval_secs": "600",
    "session.inactivity_threshold_secs": "1800"})"));
  // A key that reset will add later has no row in a fresh store, and a missing row reads as JSON
  // null rather than an error.
  EXPECT_EQ(service_->get_json("auto_limit.enabled"), nullptr);
}

TEST_F(SettingsServiceTest, SetThenGetReturnsTheSameRowAndResetRestores) {
  const ordered_json written = service_->set_json("logging.level", "debug");
  EXPECT_EQ(written["key"], "logging.level");
  EXPECT_EQ(written["value"], "debug");
  EXPECT_EQ(service_->get_json("logging.level"), written);

  // Stored with the offset form; shown with "Z".
  const std::string stored = stored_time("logging.level");
  // Index 10 follows the ten characters of "YYYY-MM-DD"; the table form has a blank there, where
  // the interface form has a "T".
  EXPECT_EQ(stored.substr(10, 1), " ");
  EXPECT_TRUE(stored.ends_with("+00:00")) << stored;
  // The two texts differ in form, so they are compared as parsed times. Equality shows that `set`
  // returned the very time it stored.
  EXPECT_EQ(parse_store_time(stored), parse_store_time(written["updated_at"].get<std::string>()));

  service_->reset();
  EXPECT_EQ(service_->get_json("logging.level")["value"], "info");
}

// The seed has 15 rows, two of them `mcp.*` keys that are not defaults. The other 13 are among the
// 17 defaults, so reset adds 4 rows: 15 + 4 = 19.
TEST_F(SettingsServiceTest, ResetOnFreshStoreGivesNineteenRows) {
  const ordered_json rows = service_->reset_json();
  ASSERT_EQ(rows.size(), 19u);
  EXPECT_EQ(rows[7]["key"], "mcp.enabled");
  EXPECT_EQ(rows[8]["key"], "mcp.port");
  // Rows come back ordered by key, which puts the two `mcp.*` rows at 7 and 8. A time without a
  // fraction, such as "2026-01-02T03:04:05Z", is 20 characters long.
  for (int i : {7, 8}) {
    const std::string time = rows[i]["updated_at"];
    EXPECT_EQ(time.size(), 20u) << time << ": the seed time, with no fraction";
    EXPECT_NE(time, rows[0]["updated_at"]) << "only the defaults get the reset time";
  }
}

TEST_F(SettingsServiceTest, ResetRestoresDefaultsAndKeepsOtherKeys) {
  exec("INSERT INTO user_settings (key, value) VALUES ('shortcuts.overrides', '{\"a\":1}')");
  exec("DELETE FROM user_settings WHERE key = 'pool.ping_timeout_secs'");
  // A fixed old time makes it visible if reset rewrites a row it should leave alone.
  exec("UPDATE user_settings SET updated_at = '2026-01-02 03:04:05' WHERE key LIKE 'mcp.%'");
  const ordered_json rows = service_->reset_json();
  // One row added and one deleted leave 15. Reset brings back the deleted default and adds the 4
  // unseeded ones, giving 20.
  ASSERT_EQ(rows.size(), 20u);

  std::vector<std::string> keys;
  std::string reset_time;
  for (const auto& row : rows) {
    keys.push_back(row["key"]);
    const std::string key = row["key"];
    const std::string time = row["updated_at"];
    SCOPED_TRACE(key);
    if (key.starts_with("mcp.")) {
      EXPECT_EQ(time, "2026-01-02T03:04:05Z") << "keys outside the defaults keep their row";
    } else if (key == "shortcuts.overrides") {
      EXPECT_EQ(row["value"], "{\"a\":1}");
    } else {
      // The first default met supplies the time that all later ones must match.
      if (reset_time.empty()) reset_time = time;
      EXPECT_EQ(time, reset_time) << "every default gets the one reset time";
    }
  }
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  for (const auto& [key, value] : settings::kResetDefaults) {
    SCOPED_TRACE(std::string(key));
    auto row = service_->get(key);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->value, value);
  }
}

TEST_F(SettingsServiceTest, EveryWriteAttemptAdvancesTheGenerationByOne) {
  // The triggers make SQLite refuse one particular insert and one particular delete, which gives
  // store errors on demand while other keys still work.
  exec(R"sql(
    CREATE TRIGGER refuse_boom BEFORE INSERT ON user_settings WHEN NEW.key = 'boom'
    BEGIN SELECT RAISE(ABORT, 'refused'); END;
    CREATE TRIGGER refuse_boom_delete BEFORE DELETE ON user_settings WHEN OLD.key = 'logging.level'
    BEGIN SELECT RAISE(ABORT, 'refused'); END;
  )sql");
  struct Case {
    const char* name;
    std::function<void()> call;
    bool fails;
  };
  // The cases share one store and run in order. Reset comes last and keeps keys outside the
  // defaults, so "c" can still be checked after the loop.
  const Case cases[] = {
      {"get", [&] { service_->get_json("logging.level"); }, false},
      {"list", [&] { service_->list_json(); }, false},
      {"set", [&] { service_->set_json("a", "1"); }, false},
      {"set failing", [&] { service_->set_json("boom", "1"); }, true},
      {"delete absent", [&] { service_->delete_json("never-there"); }, false},
      {"delete failing", [&] { service_->delete_json("logging.level"); }, true},
      {"set_many empty", [&] { service_->set_many_json({}); }, false},
      {"set_many", [&] { service_->set_many_json({{"b", "2"}, {"c", "3"}}); }, false},
      {"set_many failing", [&] { service_->set_many_json({{"d", "4"}, {"boom", "5"}}); }, true},
      {"reset", [&] { service_->reset_json(); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Reads are told apart by case name, so renaming "get" or "list" would change the expected
    // count. The string_view makes this a comparison of text, not of pointers.
    const bool is_read = std::string_view(c.name) == "get" || std::string_view(c.name) == "list";
    const std::uint64_t before = service_->write_generation();
    if (c.fails) {
      try {
        c.call();
        // ADD_FAILURE records the problem without leaving the test, so the generation check below
        // still runs for this case.
        ADD_FAILURE() << "expected a store error";
      } catch (const AppError& e) {
        EXPECT_EQ(e.code(), "SYS_004");
        EXPECT_EQ(e.message(), "refused");
      }
    } else {
      c.call();
    }
    EXPECT_EQ(service_->write_generation(), before + (is_read ? 0 : 1));
  }
  // "d" was written before "boom" was refused in the same call, so its absence shows that the
  // whole transaction was undone.
  EXPECT_EQ(service_->get_json("d"), nullptr) << "a failed many-key write leaves nothing";
  EXPECT_EQ(service_->get_json("c")["value"], "3");
}

TEST_F(SettingsServiceTest, ManyKeyWriteSharesOneTimeAndRollsBackOnCommitFailure) {
  service_->set_many({{"x.one", "1"}, {"x.two", "2"}});
  EXPECT_EQ(stored_time("x.one"), stored_time("x.two"));

  // A deferred foreign key makes COMMIT itself fail.
  exec(R"sql(
    CREATE TABLE parent (id TEXT PRIMARY KEY);
    CREATE TABLE child (pid TEXT REFERENCES parent(id) DEFERRABLE INITIALLY DEFERRED);
    CREATE TRIGGER late AFTER INSERT ON user_settings WHEN NEW.key = 'late'
    BEGIN INSERT INTO child VALUES ('missing'); END;
  )sql");
  // The trigger adds a child row without a parent. The deferred constraint lets that insert pass
  // and is checked at COMMIT, so the failure arrives after both pairs were written.
  try {
    service_->set_many({{"x.one", "changed"}, {"late", "v"}});
    FAIL() << "expected TX_003";
  } catch (const AppError& e) {
    EXPECT_EQ(e.code(), "TX_003");
    EXPECT_EQ(e.message(), "Failed to commit transaction: FOREIGN KEY constraint failed");
  }
  // The old value "1" is back, although "changed" had been written before the commit failed.
  EXPECT_EQ(service_->get("x.one")->value, "1");
  EXPECT_FALSE(service_->get("late"));
  EXPECT_NO_THROW(service_->set("after", "ok")) << "no transaction may be left open";
}

TEST_F(SettingsServiceTest, BeginFailureIsReportedAsTx002) {
  // Leaves a transaction open on the shared connection. SQLite does not nest BEGIN, so the one
  // inside `set_many` is refused.
  exec("BEGIN");
  try {
    service_->set_many({{"k", "v"}});
    FAIL() << "expected TX_002";
  } catch (const AppError& e) {
    EXPECT_EQ(e.code(), "TX_002");
    EXPECT_EQ(e.message(), "Failed to begin transaction: cannot start a transaction within a transaction");
  }
  // Ends the transaction opened by hand above.
  exec("ROLLBACK");
}

TEST_F(SettingsServiceTest, StoredTimestampsReadBackInEitherFormOrFailClearly) {
  struct Case {
    const char* stored;
    const char* shown;
  };
  // The third case has an offset and a short fraction: 05:04:05.5 at +02:00 is 03:04:05.5 in UTC,
  // shown with three digits as ".500".
  const Case cases[] = {
      {"2026-01-02 03:04:05", "2026-01-02T03:04:05Z"},
      {"2026-01-02T03:04:05.123+00:00", "2026-01-02T03:04:05.123Z"},
      {"2026-01-02 05:04:05.5+02:00", "2026-01-02T03:04:05.500Z"},
      {"garbage", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    exec(std::string("UPDATE user_settings SET updated_at = '") + c.stored + "' WHERE key = 'logging.level'");
    if (c.shown != nullptr) {
      EXPECT_EQ(service_->get_json("logging.level")["updated_at"], c.shown);
      continue;
    }
    try {
      service_->get_json("logging.level");
      ADD_FAILURE() << "expected SYS_004";
    } catch (const AppError& e) {
      EXPECT_EQ(e.code(), "SYS_004");
      EXPECT_EQ(e.message(), "invalid updated_at timestamp \"garbage\" for setting \"logging.level\"");
    }
    // One unreadable time fails the whole listing; the row is not skipped.
    EXPECT_THROW(service_->list(), AppError);
  }
}

TEST_F(SettingsServiceTest, ConcurrentWritersNeitherInterleaveNorLoseGenerations) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 40;
  // Holds every thread until all eight have started, so that their calls overlap as much as
  // possible.
  std::latch start(kThreads);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        start.arrive_and_wait();
        for (int r = 0; r < kRounds; ++r) {
          // Each thread writes only keys under its own prefix, so the final values do not depend
          // on how the threads interleave.
          const std::string prefix = "t" + std::to_string(t) + ".";
          service_->set_many({{prefix + "a", std::to_string(r)}, {prefix + "b", std::to_string(r)}});
          service_->set(prefix + "c", std::to_string(r));
          service_->list();
        }
      });
    }
  }
  // The jthreads were joined at the end of the block above, so the count is final. Each round
  // makes two write attempts and one read: 2 * 8 * 40 = 640.
  EXPECT_EQ(service_->write_generation(), 2u * kThreads * kRounds);
  for (int t = 0; t < kThreads; ++t) {
    const std::string prefix = "t" + std::to_string(t) + ".";
    SCOPED_TRACE(prefix);
    for (const char* k : {"a", "b", "c"}) EXPECT_EQ(service_->get(prefix + k)->value, std::to_string(kRounds - 1));
  }
}

TEST_F(SettingsServiceTest, AutoLimitCacheKeepsOnlyCurrentGenerations) {
  EXPECT_FALSE(service_->cached_auto_limit());
  // The generation is taken before the settings are read. A write that comes in between then makes
  // the derived entry too old to be stored.
  const std::uint64_t generation = service_->write_generation();
  service_->set("auto_limit.limit", "50");  // a write between reading and storing
  EXPECT_FALSE(service_->store_auto_limit({generation, 500, true}));
  EXPECT_FALSE(service_->cached_auto_limit());

  EXPECT_TRUE(service_->store_auto_limit({service_->write_generation(), 50, true}));
  ASSERT_TRUE(service_->cached_auto_limit());
  EXPECT_EQ(service_->cached_auto_limit()->limit, 50u);
}

}  // namespace
}  // namespace quorvelin::services
