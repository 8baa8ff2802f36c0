// CSV imports read their records on a thread of their own while the batch
// before them is written. That must change nothing a user can see: the same
// import run with the reader ahead and with every record read when the writer
// needs it (QV_IMPORT_READ_AHEAD=0) leaves the same rows and gives the same
// answer, progress events and errors. Checked on the PostgreSQL 15 and MariaDB
// servers the tests start; cancels check that nothing is written after them
// and that no thread outlives the import.
#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "integration/transfer/transfer_support.h"
#include "support/driver_connections.h"
#include "support/headless_client.h"
#include "support/mariadb_server.h"
#include "support/postgres_server.h"
#include "support/test_env.h"

namespace quorvelin::testing {
namespace {

using namespace std::chrono_literals;

struct Case {
  std::string name;
  std::string csv;
  Json options;
  bool ok = true;
  std::uint64_t imported = 0;  // what the answer must say, where ok
};

std::string numbered(int from, int to, const std::function<std::string(int)>& row = {}) {
  std::string out;
  for (int i = from; i <= to; ++i) out += row ? row(i) : fmt::format("{},name {},{}\n", i, i, i % 100);
  return out;
}

// The table every import case runs into: a check constraint lets a batch fail
// on the server (a refused COPY on PostgreSQL runs again as the INSERT).
std::vector<Case> cases() {
  const std::string header = "id,name,n\n";
  std::vector<Case> out;
  out.push_back({"an empty file", header, Json{{"batchSize", 3}}, true, 0});
  out.push_back({"one row", header + "1,a,1\n", Json{{"batchSize", 3}}, true, 1});
  out.push_back({"exactly one batch", header + numbered(1, 3), Json{{"batchSize", 3}}, true, 3});
  out.push_back({"one batch and one row", header + numbered(1, 4), Json{{"batchSize", 3}}, true, 4});
  // Record 6 has a field too many: it stops the import, and the batch before it is written.
  const auto bad_record = header + numbered(1, 5) + "6,x,1,extra\n" + numbered(7, 10);
  out.push_back({"a bad record mid-batch stops", bad_record, Json{{"batchSize", 4}}, true, 5});
  out.push_back({"a bad record mid-batch is skipped", bad_record, Json{{"batchSize", 4}, {"skipErrors", true}}, true, 9});
  // Row 555 breaks the check: its batch of 100 is refused; record 777 is not UTF-8.
  const auto refused = header + numbered(1, 1050, [](int i) {
                         if (i == 555) return std::string("555,over,400\n");
                         if (i == 777) return std::string("777,bad \xff text,1\n");
                         return fmt::format("{},name {},{}\n", i, i, i % 100);
                       });
  out.push_back({"a refused batch and a late undecodable record, skipped", refused,
                 Json{{"batchSize", 100}, {"skipErrors", true}}, true, 949});
  // Without skipping, the file is one transaction: the refused batch leaves nothing of it.
  out.push_back({"a refused batch stops", refused, Json{{"batchSize", 100}}, true, 0});
  // Past the first piece the file is read in, and past a batch of 4,096 records.
  const std::string wide(100, 'w');
  auto wide_row = [&](int i) { return fmt::format("{},{} {},{}\n", i, wide, i, i % 100); };
  const auto late = header + numbered(1, 10999, wide_row) + "11000,late \xc3\x28 text,1\n" + numbered(11001, 11010, wide_row);
  out.push_back({"an undecodable record late in the file stops", late, Json{{"batchSize", 5000}}, true, 10999});
  out.push_back({"an undecodable record late in the file is skipped", late,
                 Json{{"batchSize", 1000}, {"skipErrors", true}}, true, 11009});
  return out;
}

struct Outcome {
  DriverAnswer answer;
  std::vector<Json> progress;
  std::string table;
};

Json without_duration(Json value) {
  if (value.is_object()) value.erase("duration");
  return value;
}

// The file is counted beside the import, so an event carries the total or, before the
// count is done, null: the totals given must all be one count, and the rest of each
// event is compared as it stands.
std::vector<Json> without_totals(std::vector<Json> events, std::optional<Json>& total) {
  for (auto& e : events) {
    const Json given = e.value("totalRows", Json());
    if (!given.is_null()) {
      if (!total) total = given;
      EXPECT_EQ(given, *total) << e.dump();
    }
    e.erase("totalRows");
  }
  return events;
}

// Runs every case with and without the reader ahead and compares what each gave.
// `connect` saves and connects the engine in a driver and gives the import's config.
void compare_cases(const std::filesystem::path& home, const std::function<Json(HeadlessClient&)>& connect,
                   const std::function<void()>& empty_table, const std::function<std::string()>& table) {
  const auto file = home / "rows.csv";
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    write_file(file, c.csv);
    std::vector<Outcome> outcomes;
    for (const char* depth : {"0", "2"}) {
      empty_table();
      TempDir data;
      HeadlessClient driver(data.path(), {std::string("QV_IMPORT_READ_AHEAD=") + depth});
      Json cfg = connect(driver);
      cfg["filePath"] = file.string();
      cfg["options"] = c.options;
      Outcome outcome;
      outcome.answer = driver.call("imports_from_csv", Json{{"config", cfg}}, 120s);
      outcome.progress = driver.events("import://progress");
      outcome.table = table();
      outcomes.push_back(std::move(outcome));
    }
    const auto& in_line = outcomes[0];
    const auto& ahead = outcomes[1];
    ASSERT_EQ(in_line.answer.ok, c.ok) << in_line.answer.value.dump();
    if (c.ok) {
      EXPECT_EQ(in_line.answer.value["rowsImported"], c.imported) << in_line.answer.value.dump();
    }
    EXPECT_EQ(ahead.answer.ok, in_line.answer.ok);
    EXPECT_EQ(without_duration(ahead.answer.value), without_duration(in_line.answer.value));
    std::optional<Json> total;
    EXPECT_EQ(without_totals(ahead.progress, total), without_totals(in_line.progress, total));
    EXPECT_EQ(ahead.table, in_line.table);
  }
}

// The driver's threads named as the import's reader.
std::size_t readers_in(pid_t pid) {
  std::size_t n = 0;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator(fmt::format("/proc/{}/task", pid), ec)) {
    if (slurp(task.path() / "comm") == "qv-import-read\n") ++n;
  }
  return n;
}

class PgReadAhead : public PostgresTest {
 protected:
  void SetUp() override {
    PostgresTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    exec("CREATE TABLE people (id int PRIMARY KEY, name text, n int CHECK (n < 100))");
  }

  Json connect(HeadlessClient& driver, const std::string& table) {
    const auto id = save_and_connect(
        driver, {{"name", "pg"}, {"type", "postgresql"}, {"config", postgres_config(server(), database())}});
    return Json{{"connectionId", id}, {"tableName", table}, {"format", "csv"}};
  }

  std::string count(const std::string& table) { return rows("SELECT count(*) FROM " + table)[0][0].value_or("?"); }
};

TEST_F(PgReadAhead, SameRowsAnswerProgressAndErrorsWithAndWithoutIt) {
  TempDir home;
  compare_cases(
      home.path(), [&](HeadlessClient& driver) { return connect(driver, "people"); },
      [&] { exec("TRUNCATE people"); },
      [&] {
        return rows("SELECT coalesce(string_agg(format('%s|%s|%s', id, name, n), ';' ORDER BY id), '') FROM people")[0][0]
            .value_or("?");
      });
}

// The file goes in as one COPY committed at its end: a cancel while it runs ends
// the import with nothing kept, whether the reader still has records left
// (many records) or has read to the end (a file of three batches); nothing is
// written afterwards and no reader thread is left.
TEST_F(PgReadAhead, CancelDuringTheCopyKeepsNothingAndLeavesNoThread) {
  exec("CREATE TABLE slow (id int PRIMARY KEY)");
  exec("CREATE FUNCTION slow_row() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN PERFORM pg_sleep(0.05); RETURN NEW; "
       "END $$");
  exec("CREATE TRIGGER slow_row BEFORE INSERT ON slow FOR EACH ROW EXECUTE FUNCTION slow_row()");
  TempDir home;
  const auto file = home.path() / "slow.csv";
  for (const char* depth : {"0", "2"}) {
    for (const int records : {5000, 50}) {
      SCOPED_TRACE(fmt::format("read ahead {}, {} records", depth, records));
      exec("TRUNCATE slow");
      write_file(file, "id\n" + numbered(1, records, [](int i) { return std::to_string(i) + "\n"; }));
      TempDir data;
      HeadlessClient driver(data.path(), {std::string("QV_IMPORT_READ_AHEAD=") + depth});
      Json cfg = connect(driver, "slow");
      cfg["filePath"] = file.string();
      cfg["options"] = Json{{"batchSize", 20}};
      const int call = driver.send("imports_from_csv", Json{{"config", cfg}});
      bool copying = false;
      for (const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
           !copying && std::chrono::steady_clock::now() < end;) {
        copying = rows("SELECT count(*) FROM pg_stat_activity WHERE query LIKE 'COPY%slow%' AND state = 'active'")[0][0] !=
                  "0";
        if (!copying) std::this_thread::sleep_for(5ms);
      }
      ASSERT_TRUE(copying);
      // Some rows into the load before the cancel.
      std::this_thread::sleep_for(200ms);
      ASSERT_TRUE(driver.call("imports_cancel").ok);
      auto ended = driver.wait_answer(call, 60s);
      ASSERT_TRUE(ended.ok) << ended.value.dump();
      EXPECT_EQ(ended.value["wasCancelled"], true) << ended.value.dump();
      EXPECT_EQ(ended.value["errors"], Json::array()) << ended.value.dump();
      EXPECT_EQ(ended.value["rowsImported"], 0) << ended.value.dump();
      EXPECT_EQ(count("slow"), "0");
      std::this_thread::sleep_for(300ms);
      EXPECT_EQ(count("slow"), "0") << "written after the cancel";
      EXPECT_EQ(readers_in(driver.pid()), 0u) << "the reader outlived the import";
    }
  }
}

class MariadbReadAhead : public MariadbTest {
 protected:
  void SetUp() override {
    MariadbTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    exec("CREATE TABLE people (id INT PRIMARY KEY, name TEXT, n INT CHECK (n < 100)) CHARACTER SET utf8mb4");
  }
};

TEST_F(MariadbReadAhead, SameRowsAnswerProgressAndErrorsWithAndWithoutIt) {
  TempDir home;
  compare_cases(
      home.path(),
      [&](HeadlessClient& driver) {
        const auto id = save_and_connect(
            driver, {{"name", "maria"}, {"type", "mariadb"}, {"config", mariadb_config(server(), database())}});
        return Json{{"connectionId", id}, {"tableName", "people"}, {"format", "csv"}, {"database", database()}};
      },
      [&] { exec("DELETE FROM people"); },
      [&] {
        exec("SET SESSION group_concat_max_len = 100000000");
        return rows("SELECT coalesce(group_concat(concat_ws('|', id, name, n) ORDER BY id SEPARATOR ';'), '') "
                    "FROM people")[0][0]
            .value_or("?");
      });
}

}  // namespace
}  // namespace quorvelin::testing
