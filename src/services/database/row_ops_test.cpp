/*
 * Checks how open-table reads reach their sink: which route a statement takes, how rows are cut
 * into batches and keyed, and what is sent and logged when a run fails. A scripted engine supplies
 * the rows and records each call, while a recording sink keeps the order of events. Comparing both
 * shows whether a read was streamed or went through statement execution. The last test also covers
 * row keys and estimates of ordinary queries with a table context.
 */
#include <functional>
#include <map>

#include <gtest/gtest.h>

#include "services/database/service_fixture.h"

namespace quorvelin::services::database {
namespace {

using domain::ExecuteOptions;
using lib::AppError;

// A sink that writes down events in the order they arrive. Batch sizes and row keys are kept
// apart, so a test can check the cutting and the numbering separately.
struct RecordedStream : StreamEventSink {
  std::vector<std::string> kinds;
  std::vector<std::size_t> batch_sizes;
  std::vector<std::string> keys;
  std::vector<std::string> meta_columns;
  std::uint64_t total = 0;
  // Zero-based index of the batch that is to fail. The default of -1 equals no batch count, so
  // nothing fails.
  int fail_on_rows = -1;

  void meta(const std::vector<domain::ResultColumn>& columns, std::optional<std::int64_t>,
            std::optional<std::uint64_t>) override {
    kinds.push_back("meta");
    for (const auto& c : columns) meta_columns.push_back(c.name);
  }
  void rows(const domain::RowPage& rows, const std::vector<std::string>& row_keys) override {
    // Throws before anything of this batch is recorded. With the value 1 the first batch is kept
    // and the second leaves no trace.
    if (fail_on_rows == static_cast<int>(batch_sizes.size())) {
      throw AppError(lib::ErrorCode::SYS_009, "stream channel send: gone");
    }
    kinds.push_back("rows");
    batch_sizes.push_back(rows.size());
    keys.insert(keys.end(), row_keys.begin(), row_keys.end());
  }
  // Keeps the total the service reports instead of adding up the batches, so the two can be
  // compared. The elapsed time varies from run to run and is ignored.
  void done(std::uint64_t total_streamed, std::uint64_t) override {
    kinds.push_back("done");
    total = total_streamed;
  }
};

ExecuteOptions with_query_id() {
  ExecuteOptions options;
  options.query_id = std::make_shared<const std::string>("q-stream");
  return options;
}

// 1120 rows arrive as two full batches of 500 and a rest of 120, framed by one meta and one done.
TEST_F(ServiceFixture, StreamSendsBatchesWithContinuingRowKeys) {
  script->stream_rows = 1120;
  RecordedStream out;
  service->open_table_stream("c1", "SELECT * FROM t LIMIT 5000", with_query_id(), out);
  EXPECT_EQ(out.kinds, (std::vector<std::string>{"meta", "rows", "rows", "rows", "done"}));
  EXPECT_EQ(out.batch_sizes, (std::vector<std::size_t>{500, 500, 120}));
  EXPECT_EQ(out.total, 1120u);
  ASSERT_EQ(out.keys.size(), 1120u);
  // Without a key column the row key is the row's position in the whole result: the second batch
  // starts at "500", not at "0" again.
  for (std::size_t i = 0; i < out.keys.size(); ++i) ASSERT_EQ(out.keys[i], std::to_string(i));
  EXPECT_EQ(out.meta_columns, std::vector<std::string>{"n"});
  const auto calls = script->calls();
  EXPECT_EQ(calls.back().op, "execute_table_read_streaming");
  EXPECT_EQ(calls.back().query_id, std::optional<std::string>("q-stream"));
  // The run is logged once with its full row count, not once per batch.
  const auto entries = log_entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0]["rowCount"], 1120);
}

// Each case names the engine operation expected last, which tells the routes apart. Streaming
// needs the setting on and either a row limit in the statement itself, or no auto-limit and no
// session.
TEST_F(ServiceFixture, StreamTakesTheFallbackWithoutOwnLimitOrWhenTurnedOff) {
  // Gives the fallback route 3 rows.
  script->on_read = [](const testing::EngineCall&) { return rows_result(3); };
  using Policy = domain::AutoLimitPolicy;
  struct Case {
    const char* name;
    std::string sql;
    std::map<std::string, std::string> settings;
    std::function<void(ExecuteOptions&)> adjust;
    std::string expected_op;
  };
  const auto none = [](ExecuteOptions&) {};
  const std::vector<Case> cases = {
      // The fallback keeps the query id, so the engine can still be told to stop.
      {"no own limit", "SELECT * FROM t", {}, none, "execute_read_tracked"},
      {"streaming off", "SELECT * FROM t LIMIT 10", {{"open_table.streaming_enabled", "false"}}, none,
       "execute_read_tracked"},
      {"other value streams", "SELECT * FROM t LIMIT 10", {{"open_table.streaming_enabled", "off"}}, none,
       "execute_table_read_streaming"},
      {"explicit auto-limit", "SELECT * FROM t", {}, [](ExecuteOptions& o) { o.auto_limit = Policy::explicit_limit(20); },
       "execute_read_tracked"},
      {"limit option", "SELECT * FROM t", {{"auto_limit.enabled", "false"}}, [](ExecuteOptions& o) { o.limit = 20; },
       "execute_read_tracked"},
      // No auto-limit would cut these: the whole result would be held at once.
      {"auto-limit disabled", "SELECT * FROM t", {}, [](ExecuteOptions& o) { o.auto_limit = Policy::disabled(); },
       "execute_table_read_streaming"},
      {"auto-limit setting off", "SELECT * FROM t", {{"auto_limit.enabled", "false"}}, none,
       "execute_table_read_streaming"},
      {"disabled but streaming off", "SELECT * FROM t", {{"open_table.streaming_enabled", "false"}},
       [](ExecuteOptions& o) { o.auto_limit = Policy::disabled(); }, "execute_read_tracked"},
      // A session's run is checked against the transaction's owner by statement execution.
      {"disabled in a session", "SELECT * FROM t", {},
       [](ExecuteOptions& o) {
         // Both options matter: the disabled auto-limit alone would stream, as an earlier case
         // shows, and the session id turns the run back to the fallback.
         o.auto_limit = Policy::disabled();
         o.session_id = std::make_shared<const std::string>("tab-1");
       },
       "execute_read_tracked"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    settings->reset();
    // Stored as an older store may hold them: the setter now refuses such values.
    for (const auto& [key, value] : c.settings) services::settings::upsert_many(*storage, {{key, value}});
    // The values above went straight into storage, past the settings service, so its write
    // generation is moved on by hand before the run looks them up.
    settings->advance_write_generation();
    auto options = with_query_id();
    c.adjust(options);
    RecordedStream out;
    service->open_table_stream("c1", c.sql, options, out);
    EXPECT_EQ(script->calls().back().op, c.expected_op);
    if (c.name == std::string("no own limit")) {
      // The fallback wraps the statement as a page of 500 rows. The line breaks around the inner
      // statement keep a trailing line comment from swallowing the closing parenthesis.
      EXPECT_EQ(script->calls().back().sql, "SELECT * FROM (\nSELECT * FROM t\n) AS __qv_page LIMIT 500 OFFSET 0");
    }
    // Holds for both routes, so a page can handle the events without knowing which one was taken.
    EXPECT_EQ(out.kinds.front(), "meta");
    EXPECT_EQ(out.kinds.back(), "done");
  }
}

// Covers two ways to fail: refused before the first event, and broken off in the middle by the
// sink.
TEST_F(ServiceFixture, StreamRefusesWritesAndEndsOnSinkFailure) {
  RecordedStream refused;
  try {
    service->open_table_stream("c1", "UPDATE t SET a = 1", with_query_id(), refused);
    ADD_FAILURE() << "streamed";
  } catch (const AppError& e) {
    EXPECT_EQ(e.code(), "RES_003");
    EXPECT_EQ(e.message(), "Open-table streaming is only allowed for read-only statements");
  }
  // The refusal comes before meta, so the page never sees a half-opened table, and the engine has
  // applied nothing.
  EXPECT_TRUE(refused.kinds.empty());
  EXPECT_TRUE(script->applied().empty());

  script->stream_rows = 1200;
  RecordedStream broken;
  // 1200 rows would make batches of 500, 500 and 200. The second one throws, so only one batch is
  // recorded and no done follows.
  broken.fail_on_rows = 1;
  EXPECT_THROW(service->open_table_stream("c1", "SELECT * FROM t LIMIT 5000", with_query_id(), broken), AppError);
  EXPECT_EQ(broken.kinds, (std::vector<std::string>{"meta", "rows"}));
  const auto entries = log_entries();
  // The single entry belongs to the broken stream; the refused write added none.
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0]["isError"], true);
}

// With no rows scripted the batch callback does not run, so meta is sent after the read with no
// columns. The page still gets its opening and closing event.
TEST_F(ServiceFixture, StreamWithoutBatchesStillFramesTheRun) {
  RecordedStream out;
  service->open_table_stream("c1", "SELECT * FROM t LIMIT 10", with_query_id(), out);
  EXPECT_EQ(out.kinds, (std::vector<std::string>{"meta", "done"}));
  EXPECT_TRUE(out.meta_columns.empty());
  EXPECT_EQ(out.total, 0u);
}

// Inside the open transaction the read must stay on the connection's own session, since a fork
// would not see the transaction's uncommitted changes.
TEST_F(ServiceFixture, StreamUsesAForkOnlyOutsideATransaction) {
  script->can_fork = true;
  script->stream_rows = 10;
  RecordedStream outside;
  service->open_table_stream("c1", "SELECT * FROM t LIMIT 10", with_query_id(), outside);
  auto ops = script->ops();
  EXPECT_NE(std::find(ops.begin(), ops.end(), "fork_session"), ops.end());

  script->begin();
  // Marks where the second run begins. The search below starts there, or it would find the fork of
  // the first run.
  const auto before = script->calls().size();
  RecordedStream inside;
  service->open_table_stream("c1", "SELECT * FROM t LIMIT 10", with_query_id(), inside);
  ops = script->ops();
  EXPECT_EQ(std::find(ops.begin() + static_cast<std::ptrdiff_t>(before), ops.end(), "fork_session"), ops.end());
  EXPECT_EQ(inside.total, 10u);
  script->rollback();
}

}  // namespace
}  // namespace quorvelin::services::database

namespace quorvelin::services::database {
namespace {

// With a table context the key column comes from the table's metadata, and the row keys are built
// from its values instead of row positions.
TEST_F(ServiceFixture, TableContextMarksThePrimaryKeyAndKeysRowsByIt) {
  ExecuteOptions options = with_query_id();
  options.table_context = domain::TableContext{"main", "t"};
  // Rewrites the single column to "k0", "k1", "k2", so keys made of values cannot be mistaken for
  // the positions 0, 1, 2.
  script->on_read = [](const testing::EngineCall&) {
    auto r = rows_result(3);
    domain::RowPage keyed;
    for (auto row : r.rows) {
      keyed.append_text("k" + std::string(row[0].text()));
      keyed.end_row();
    }
    r.rows = std::move(keyed);
    return r;
  };
  script->estimate = 99;
  auto page = service->execute_query(request("SELECT id FROM t", options));
  ASSERT_EQ(page.columns.size(), 1u);
  EXPECT_TRUE(page.columns[0].primary_key);
  // A key is the value in JSON form, which is why the text carries its own quotation marks.
  EXPECT_EQ(page.row_keys, (std::vector<std::string>{"\"k0\"", "\"k1\"", "\"k2\""}));
  EXPECT_FALSE(page.estimated_count) << "no estimate for a table context";
  // The same statement without the context does report the scripted estimate of 99, so it was the
  // context that suppressed it.
  options.table_context.reset();
  EXPECT_EQ(service->execute_query(request("SELECT id FROM t", options)).estimated_count, 99);
  options.table_context = domain::TableContext{"main", "t"};

  // The same while streaming on an engine without forks: the lookup must not
  // wait for the lock the streaming read holds.
  script->stream_rows = 2;
  RecordedStream out;
  service->open_table_stream("c1", "SELECT n AS id FROM t LIMIT 10", options, out);
  EXPECT_EQ(out.kinds, (std::vector<std::string>{"meta", "rows", "done"}));
}

}  // namespace
}  // namespace quorvelin::services::database
