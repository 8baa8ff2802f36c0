/*
 * Drives `BlockingConn` against a scripted Oracle client and checks rows, pages, dump batches,
 * error texts, cancel outcomes and the threads and sessions left behind. A test scripts an answer
 * per SQL text, sends requests through the fixture's connection and reads the server's call log.
 * Races between the test thread and the worker are staged with promises and hooks that hold the
 * worker at a known point; effects that land later are polled for. Where the result depends on the
 * route to the client, `on_path` takes the direct route's value first and the library route's
 * second.
 */
#include "providers/database/oracle/provider/blocking_conn.h"

#include <gtest/gtest.h>

#include <chrono>
#include <dirent.h>
#include <fstream>
#include <future>
#include <thread>

#include "support/oracle/scripted_client.h"
#include "support/test_env.h"

namespace quorvelin::providers::oracle {
namespace {

namespace so = testsupport::oracle;
namespace oc = oracle_client;
using namespace std::chrono_literals;
using oc::NativeType;

// Counts this process's threads by the name the kernel reports for them. "oracle-conn" has 11
// characters and so fits Linux's limit of 15 without being cut. If the task directory cannot be
// opened the count is 0, which a caller cannot tell from no thread.
std::size_t oracle_threads() {
  std::size_t n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (auto* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      // A thread may end between the directory read and this open; the name then stays empty and
      // the thread is not counted.
      std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
      std::string name;
      std::getline(comm, name);
      if (name == "oracle-conn") ++n;
    }
    closedir(d);
  }
  return n;
}

// Bounded generously: a loaded machine may hold a thread back for seconds.
bool eventually(const std::function<bool()>& f, std::chrono::milliseconds limit = 20s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(5ms);
  }
  // One last look after the deadline, so a condition that came true during the final sleep, or
  // while this thread was held back, still counts.
  return f();
}

// A joined thread can linger in /proc for a moment while the kernel reaps it.
bool no_oracle_thread_left() {
  // The count covers the whole process, so this holds only once no test object keeps a connection
  // open.
  return eventually([] { return oracle_threads() == 0; });
}

// Builds a result with one NUMBER(10,0) column "N" whose cells are the row indexes as text: n = 3
// gives "0", "1", "2". With n = 0 the column is still described but there are no rows.
so::ScriptedResult rows_of(std::size_t n) {
  so::ScriptedResult r;
  r.columns = {so::column("N", NativeType::Number, "NUMBER", 10, 0)};
  for (std::size_t i = 0; i < n; ++i) r.rows.push_back({std::string(std::to_string(i))});
  return r;
}

// Base fixture. It owns the server, the client installed over it, the registry and at most one
// connection. `conn_` is declared last, so it is also destroyed before the objects its thread
// works with.
class OracleWorker : public ::testing::Test {
 protected:
  // The server has to exist before the client that is bound to it. "SELECT 1 FROM DUAL" is
  // scripted for all tests because the worker probes the session with it after a break that
  // interrupted nothing; the uncleared_break case below swaps in a failing answer to poison the
  // connection.
  void SetUp() override {
    server_ = so::ScriptedServer::create();
    client_ = std::make_unique<so::ScopedScriptedClient>(server_);
    so::ScriptedResult one;
    one.columns = {so::column("1", NativeType::Number, "NUMBER")};
    one.rows = {{std::string("1")}};
    server_->on("SELECT 1 FROM DUAL", one);
    registry_ = StatementRegistry::create();
  }
  // Dropping the connection joins its thread, which calls into the scripted client until the end,
  // so the connection must go before the client does.
  void TearDown() override {
    conn_.reset();
    client_.reset();
  }

  OracleConnectParams params() const {
    OracleConnectParams p;
    p.user = "scott";
    p.password = "tiger";
    p.connect_descriptor = "//127.0.0.1:1521/FREEPDB1";
    p.client_lib_dir = lib_dir_.path().string();
    return p;
  }
  // The returned reference is valid until `conn_` is reset or replaced. When `spawn` throws,
  // nothing is assigned and `conn_` keeps its former value.
  BlockingConn& connect() {
    conn_ = BlockingConn::spawn(params(), registry_);
    return *conn_;
  }
  // Fails when `f` throws nothing or an `AppError` with another code. An empty `message` skips the
  // text check, and an exception of another type passes through to the test framework.
  void expect_error(const std::function<void()>& f, lib::ErrorCode code, const std::string& message = {}) {
    try {
      f();
      ADD_FAILURE() << "no error";
    } catch (const lib::AppError& e) {
      EXPECT_TRUE(e.is(code)) << e.to_string();
      if (!message.empty()) {
        EXPECT_EQ(e.message(), message);
      }
    }
  }

  testing::TempDir lib_dir_;
  std::shared_ptr<so::ScriptedServer> server_;
  std::unique_ptr<so::ScopedScriptedClient> client_;
  std::shared_ptr<StatementRegistry> registry_;
  std::unique_ptr<BlockingConn> conn_;
};

constexpr const char* kPoisonText =
    "Oracle connection is in an unknown state after a failed commit/rollback or an uncleared break; reconnect to "
    "continue";

// The empty "connect" log shows that the directory is checked before any attempt to reach the
// server.
TEST_F(OracleWorker, NoClientDirectoryFailsWithTheNotInstalledTextAndLeavesNoThread) {
  auto p = params();
  // `params()` fills in a directory, so the case without one has to clear it here.
  p.client_lib_dir.reset();
  expect_error([&] { BlockingConn::spawn(p, registry_); }, lib::ErrorCode::CONN_001,
               "Oracle Instant Client is not installed - download the driver on the connection form before "
               "connecting");
  EXPECT_TRUE(no_oracle_thread_left());
  EXPECT_TRUE(server_->calls_of("connect").empty());
}

// `spawn` throws the mapped error to the caller, so there is no handle whose destructor could join
// the thread; the failing `spawn` has to see to its end.
TEST_F(OracleWorker, ConnectFailureIsMappedAndTheThreadIsJoined) {
  server_->fail_connect("ORA-01017: invalid username/password; logon denied");
  expect_error([&] { connect(); }, lib::ErrorCode::CONN_001,
               "Failed to connect to Oracle: ORA-01017: invalid username/password; logon denied");
  EXPECT_TRUE(no_oracle_thread_left());
}

// A break is exempt because it must come from another thread: the connection thread is busy inside
// the call that the break is meant to interrupt.
TEST_F(OracleWorker, EveryCallButBreakRunsOnTheConnectionThread) {
  auto& c = connect();
  server_->on("SELECT * FROM t", rows_of(3));
  so::ScriptedResult upd;
  upd.row_count = 3;
  server_->on("UPDATE t SET n = 1", upd);
  EXPECT_EQ(c.fetch_rows("SELECT * FROM t", {}).rows.size(), 3u);
  EXPECT_EQ(c.execute("UPDATE t SET n = 1", {}), 3u);
  EXPECT_TRUE(c.ping());
  // Dropped before the log is read, so that the calls made while closing the session are checked
  // for their thread as well.
  conn_.reset();
  auto calls = server_->calls();
  ASSERT_FALSE(calls.empty());
  for (const auto& call : calls) {
    if (call.op != "break") {
      EXPECT_EQ(call.thread, "oracle-conn") << call.op << " " << call.sql;
    }
  }
  EXPECT_EQ(server_->open_connections(), 0u);
  EXPECT_TRUE(no_oracle_thread_left());
}

// Steps in order: the hook holds the worker inside connect, the caller's wait is cancelled,
// `spawn` throws, and only then may the connect finish. The session thus opens with nobody left to
// take it, and the thread itself has to release it.
TEST_F(OracleWorker, AbandonedSpawnReleasesTheSessionOnceConnected) {
  std::promise<void> release;
  auto released = release.get_future().share();
  // The hook keeps its own copy of the shared future, since it runs on the worker thread and
  // outlasts the `spawn` call that triggered it.
  server_->on_connect([released] { released.wait(); });
  runtime::CancellationToken abandon;
  auto waiter = std::async(std::launch::async, [&] {
    try {
      BlockingConn::spawn(params(), registry_, abandon);
      return std::string("ready");
    } catch (const lib::AppError& e) {
      return e.message();
    }
  });
  // Cancelling before the connect call is logged could end the wait before a session was being
  // opened, which would leave the late release untested.
  ASSERT_TRUE(eventually([&] { return !server_->calls_of("connect").empty(); }));
  abandon.cancel();
  // Taken before `release` is set: that this returns at all proves `spawn` stopped waiting while
  // the connect was still held.
  EXPECT_NE(waiter.get(), "ready");
  release.set_value();
  // No handle exists to join the thread, so both its end and the closing of the session are polled
  // for.
  EXPECT_TRUE(eventually([&] { return oracle_threads() == 0 && server_->open_connections() == 0; }));
  EXPECT_EQ(server_->calls_of("release").size(), 1u);
}

TEST_F(OracleWorker, DropBreaksTheRunningStatementAndJoins) {
  auto& c = connect();
  so::ScriptedResult slow;
  // This statement ends through a break and not by itself, so a destructor that merely closed the
  // channel and joined would hang here.
  slow.block_until_break = true;
  server_->on("SELECT slow FROM dual", slow);
  auto run = std::async(std::launch::async, [&] {
    try {
      c.fetch_rows("SELECT slow FROM dual", {});
      return std::string("rows");
    } catch (const lib::AppError& e) {
      return e.code();
    }
  });
  // Makes sure the statement is really executing when the handle is dropped; a request still
  // waiting in the channel would not exercise the break.
  ASSERT_TRUE(server_->wait_for_blocked(20s));
  conn_.reset();  // returns only once the thread ended
  EXPECT_TRUE(no_oracle_thread_left());
  EXPECT_EQ(server_->open_connections(), 0u);
  EXPECT_EQ(server_->calls_of("break").size(), 1u);
  // The statement's own caller learns the cancel; a break it did not ask for is
  // still one that this connection sent.
  EXPECT_EQ(run.get(), "QUERY_002");
}

// One way to poison a connection. `cause` provokes the failure and checks the error it gives; the
// test that takes the case then checks what all causes have in common.
struct PoisonCase {
  const char* name;
  std::function<void(so::ScriptedServer&, BlockingConn&)> cause;
};

class OraclePoison : public OracleWorker, public ::testing::WithParamInterface<PoisonCase> {};

TEST_P(OraclePoison, LaterRequestsFailBeforeSendingAndPingIsFalse) {
  auto& c = connect();
  GetParam().cause(*server_, c);
  ASSERT_TRUE(c.poisoned());
  // Scripted so that the statement would succeed if it got through; the failure below can then
  // come only from the poisoned state.
  server_->on("SELECT * FROM t", rows_of(1));
  // Taken after the poisoning, so the calls that `cause` made do not count. An equal number
  // afterwards shows that the requests were refused on the caller's side.
  auto before = server_->calls().size();
  expect_error([&] { c.fetch_rows("SELECT * FROM t", {}); }, lib::ErrorCode::CONN_006, kPoisonText);
  expect_error([&] { c.begin(); }, lib::ErrorCode::CONN_006, kPoisonText);
  EXPECT_FALSE(c.ping());
  EXPECT_EQ(server_->calls().size(), before) << "nothing reached the session";
}

// The case names become part of the test names, so they must be unique and consist of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Causes, OraclePoison,
    ::testing::Values(
        PoisonCase{"commit",
                   [](so::ScriptedServer& s, BlockingConn& c) {
                     s.fail_commit("ORA-03113: end-of-file on communication channel");
                     c.begin();
                     try {
                       c.commit();
                       ADD_FAILURE();
                     } catch (const lib::AppError& e) {
                       EXPECT_TRUE(e.is(lib::ErrorCode::TX_003));
                       EXPECT_EQ(e.message(), "Commit failed: ORA-03113: end-of-file on communication channel");
                     }
                   }},
        PoisonCase{"rollback",
                   [](so::ScriptedServer& s, BlockingConn& c) {
                     // No transaction was begun here: a failed rollback poisons the connection
                     // even without one.
                     s.fail_rollback("ORA-03135: connection lost contact");
                     try {
                       c.rollback();
                       ADD_FAILURE();
                     } catch (const lib::AppError& e) {
                       EXPECT_TRUE(e.is(lib::ErrorCode::TX_004));
                       EXPECT_EQ(e.message(), "Rollback failed: ORA-03135: connection lost contact");
                     }
                   }},
        PoisonCase{"auto_commit",
                   [](so::ScriptedServer& s, BlockingConn& c) {
                     so::ScriptedResult upd;
                     upd.row_count = 1;
                     s.on("DELETE FROM t", upd);
                     // Outside a transaction `execute` commits by itself. The DELETE succeeds, the
                     // commit behind it fails, and the caller gets QUERY_004 where an explicit
                     // `commit` gives TX_003.
                     s.fail_commit("ORA-02091: transaction rolled back");
                     try {
                       c.execute("DELETE FROM t", {});
                       ADD_FAILURE();
                     } catch (const lib::AppError& e) {
                       EXPECT_TRUE(e.is(lib::ErrorCode::QUERY_004));
                       EXPECT_EQ(e.message(), "Auto-commit failed: ORA-02091: transaction rolled back");
                     }
                   }},
        PoisonCase{"uncleared_break",
                   [](so::ScriptedServer& s, BlockingConn& c) {
                     // A cancel that lands as the statement completes, then a probe that
                     // fails with something other than the cancel error.
                     auto registry = c.statements();
                     // Set by the test once the break is on its way. Until then the statement is
                     // held in its execute hook, so the break reaches a statement that goes on to
                     // complete.
                     std::promise<void> broke;
                     auto broke_f = broke.get_future().share();
                     so::ScriptedResult r = rows_of(1);
                     r.on_execute = [&s, broke_f] {
                       broke_f.wait();
                       (void)s;
                     };
                     s.on("SELECT * FROM racing", r);
                     so::ScriptedResult bad_probe;
                     // An error other than the cancel error tells the worker nothing about whether
                     // the break was consumed, so the session's state stays unknown and the
                     // connection is poisoned.
                     bad_probe.execute_error = "ORA-03113: end-of-file on communication channel";
                     auto ticket = registry->register_query("q1");
                     auto run = std::async(std::launch::async, [&] {
                       return c.fetch_rows("SELECT * FROM racing", {}, std::move(ticket)).rows.size();
                     });
                     ASSERT_TRUE(eventually([&] { return s.executions("SELECT * FROM racing") == 1; }));
                     // Runs on a thread of its own because `cancel` waits for the statement's
                     // report, which cannot come before `broke` is set further down.
                     auto cancel = std::async(std::launch::async, [&] { return registry->cancel("q1"); });
                     ASSERT_TRUE(eventually([&] { return !s.calls_of("break").empty(); }));
                     // The probe's answer has to be swapped before `broke` is set: from then on
                     // the worker may finish the statement and run the probe at any moment.
                     s.forget("SELECT 1 FROM DUAL");
                     s.on("SELECT 1 FROM DUAL", bad_probe);
                     broke.set_value();
                     // The row arrives although a break was sent, which is why the cancel reports
                     // TooLate.
                     EXPECT_EQ(run.get(), 1u);
                     EXPECT_EQ(cancel.get().outcome, domain::CancelOutcomeKind::TooLate);
                     // The answer goes out before the probe that finds the break uncleared.
                     EXPECT_TRUE(eventually([&] { return c.poisoned(); }));
                   }}),
    [](const auto& info) { return std::string(info.param.name); });

// Follows the commit count through three runs: 1 after the first execute, still 1 after the one
// inside the transaction, 2 after the explicit commit, 3 after the last. The last step would stay
// at 2 if `commit` left the transaction flag set.
TEST_F(OracleWorker, ExecuteCommitsOnlyOutsideATransaction) {
  auto& c = connect();
  so::ScriptedResult upd;
  upd.row_count = 3;
  server_->on("UPDATE t SET n = 1", upd);
  EXPECT_EQ(c.execute("UPDATE t SET n = 1", {}), 3u);
  EXPECT_EQ(server_->calls_of("commit").size(), 1u);
  c.begin();
  EXPECT_EQ(c.execute("UPDATE t SET n = 1", {}), 3u);
  EXPECT_EQ(server_->calls_of("commit").size(), 1u) << "no commit inside the transaction";
  c.commit();
  EXPECT_EQ(server_->calls_of("commit").size(), 2u);
  EXPECT_EQ(c.execute("UPDATE t SET n = 1", {}), 3u);
  EXPECT_EQ(server_->calls_of("commit").size(), 3u) << "commit cleared the transaction";
}

// The statement ran but its row count could not be read. The error has the same code as a failed
// automatic commit, yet no commit was attempted, so the session's state is known and the
// connection is not poisoned.
TEST_F(OracleWorker, ExecuteRowCountFailureIsUnsettledWithoutCommit) {
  auto& c = connect();
  so::ScriptedResult upd;
  upd.row_count_error = "DPI-1002: invalid handle";
  server_->on("UPDATE t SET n = 2", upd);
  expect_error([&] { c.execute("UPDATE t SET n = 2", {}); }, lib::ErrorCode::QUERY_004,
               "Failed to read affected row count: DPI-1002: invalid handle");
  EXPECT_TRUE(server_->calls_of("commit").empty());
  EXPECT_FALSE(c.poisoned());
}

TEST_F(OracleWorker, BindsArriveByPositionInOrder) {
  auto& c = connect();
  so::ScriptedResult upd;
  upd.row_count = 1;
  server_->on("INSERT INTO t VALUES (:1, :2, :3)", upd);
  // An integer, a text and a NULL: a different kind of value at each position makes a swapped or
  // dropped bind visible.
  c.execute("INSERT INTO t VALUES (:1, :2, :3)", {std::int64_t{7}, std::string("x"), oc::Null{}});
  auto binds = server_->last_binds("INSERT INTO t VALUES (:1, :2, :3)");
  ASSERT_EQ(binds.size(), 3u);
  EXPECT_EQ(binds[0], oc::BindValue(std::int64_t{7}));
  EXPECT_EQ(binds[1], oc::BindValue(std::string("x")));
  EXPECT_EQ(binds[2], oc::BindValue(oc::Null{}));
}

TEST_F(OracleWorker, StatementErrorsAreMappedAndLeaveTheConnectionUsable) {
  auto& c = connect();
  so::ScriptedResult bad;
  bad.execute_error = "ORA-00942: table or view does not exist";
  server_->on("SELECT * FROM missing", bad);
  expect_error([&] { c.fetch_rows("SELECT * FROM missing", {}); }, lib::ErrorCode::QUERY_001,
               "Query execution failed: ORA-00942: table or view does not exist");
  // The same scripted failure through the other call: only the prefix differs, "Statement" here
  // against "Query" for `fetch_rows`.
  expect_error([&] { c.execute("SELECT * FROM missing", {}); }, lib::ErrorCode::QUERY_001,
               "Statement execution failed: ORA-00942: table or view does not exist");
  EXPECT_TRUE(c.ping());
  EXPECT_FALSE(c.poisoned());
}

// Covers the three states of a `TextCell`: NULL has no value, an empty string is a present value
// of length 0, and an unreadable cell carries the client's message with `error` set. The
// unreadable cell does not fail the query.
TEST_F(OracleWorker, QueryTextTellsNullFromAnUnreadableValue) {
  auto& c = connect();
  so::ScriptedResult r;
  r.columns = {so::column("A", NativeType::VarChar), so::column("B", NativeType::VarChar),
               so::column("C", NativeType::Object)};
  r.rows = {{std::monostate{}, std::string(""), so::ReadError{"DPI-1014: conversion not supported"}}};
  server_->on("SELECT a, b, c FROM t", r);
  auto rows = c.query_text("SELECT a, b, c FROM t", {});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][0], (TextCell{std::nullopt, false}));
  EXPECT_EQ(rows[0][1], (TextCell{std::string(""), false}));
  // The message depends on the route: the direct route passes on the scripted text, the library
  // route reports that it does not fetch values of the object type.
  EXPECT_EQ(rows[0][2], (TextCell{so::on_path<std::string>("DPI-1014: conversion not supported",
                                                           "DPI-1014: values of type POINT are not fetched"),
                                   true}));
}

TEST_F(OracleWorker, QueryFetchErrorGivesNoPartialPage) {
  auto& c = connect();
  auto r = rows_of(10);
  // Four of the ten rows arrive before the failure. `fetch_rows` throws and drops them, so a
  // caller cannot mistake a part for the full result.
  r.fetch_error_after = 4;
  server_->on("SELECT * FROM t", r);
  expect_error([&] { c.fetch_rows("SELECT * FROM t", {}); }, lib::ErrorCode::QUERY_001,
               "Row fetch failed: ORA-03113: end-of-file on communication channel");
}

// --- JSON fallback ---

constexpr const char* kFirst = "SELECT * FROM docs;";
// The statement `kFirst` must be rewritten to, character for character, since answers are looked
// up by SQL text. The trailing semicolon is gone because it would be invalid inside the
// parentheses, and the line break before the closing parenthesis ends a line comment the statement
// might finish with.
constexpr const char* kRewritten = "SELECT q.\"ID\", JSON_SERIALIZE(q.\"DOC\" RETURNING CLOB) \"DOC\" FROM (\nSELECT * FROM docs\n) q";

// Declared ahead of its definition because the fixture's `describe` already needs the text.
std::string describe_block_sql();

// Adds a statement that fails as one with a JSON column does, which is the error that starts the
// fallback: describe the columns, wrap the statement, read it again.
class OracleJsonFallback : public OracleWorker {
 protected:
  // The base step comes first, as it creates the server that the answer is registered on.
  void SetUp() override {
    OracleWorker::SetUp();
    so::ScriptedResult first;
    first.execute_error = "unsupported Oracle type JSON";
    server_->on(kFirst, first);
  }
  // Scripts the outcome of the describe step. With neither argument the block succeeds and returns
  // a NULL description, which is the null_clob case below.
  void describe(std::optional<std::string> clob, std::optional<std::string> error = {}) {
    so::ScriptedResult d;
    d.out_clob = std::move(clob);
    d.execute_error = std::move(error);
    server_->on(describe_block_sql(), d);
  }
  // Hands the error back whole so that its context can be checked too. If the read succeeds, the
  // failure is recorded here and the SYS_001 result makes the caller's code check fail as well.
  lib::AppError failure() {
    try {
      conn_->fetch_rows(kFirst, {});
    } catch (const lib::AppError& e) {
      return e;
    }
    ADD_FAILURE() << "no error";
    return lib::AppError(lib::ErrorCode::SYS_001, "");
  }
};

// Must equal the worker's describe block exactly, or the scripted answer is not found. The block
// takes the statement as :1 and returns in :2 one "type:name;" entry per column with the name in
// hex, so a ':' or ';' inside a name cannot be taken for a separator. A column ID of type 2 gives
// "2:4944;".
std::string describe_block_sql() {
  // The inner handler closes the cursor before raising again, since a DBMS_SQL cursor would
  // otherwise stay open in the session after a failed parse.
  return R"(DECLARE
  c INTEGER;
  n INTEGER;
  cols DBMS_SQL.DESC_TAB3;
  v_desc CLOB;
  v_entry VARCHAR2(1000);
BEGIN
  c := DBMS_SQL.OPEN_CURSOR;
  BEGIN
    DBMS_SQL.PARSE(c, :1, DBMS_SQL.NATIVE);
    DBMS_SQL.DESCRIBE_COLUMNS3(c, n, cols);
  EXCEPTION WHEN OTHERS THEN
    DBMS_SQL.CLOSE_CURSOR(c);
    RAISE;
  END;
  DBMS_SQL.CLOSE_CURSOR(c);
  DBMS_LOB.CREATETEMPORARY(v_desc, TRUE);
  FOR i IN 1 .. n LOOP
    v_entry := cols(i).col_type || ':'
      || RAWTOHEX(UTL_I18N.STRING_TO_RAW(cols(i).col_name, 'AL32UTF8')) || ';';
    DBMS_LOB.WRITEAPPEND(v_desc, LENGTH(v_entry), v_entry);
  END LOOP;
  :2 := v_desc;
END;)";
}

// Column 1 has type 2 and hex 4944, "ID"; column 2 has type 119 and hex 444F43, "DOC". Type 119
// marks the JSON column, so DOC alone is wrapped in JSON_SERIALIZE while ID passes through.
TEST_F(OracleJsonFallback, RewritesJsonColumnsAsSerialisedClobsUnderTheirNames) {
  connect();
  describe("2:4944;119:444F43;");  // ID, DOC
  so::ScriptedResult re;
  re.columns = {so::column("ID", NativeType::Number, "NUMBER", 10, 0), so::column("DOC", NativeType::Clob)};
  re.rows = {{std::string("1"), std::string("{\"a\":1}")}};
  server_->on(kRewritten, re);
  auto page = conn_->fetch_rows(kFirst, {std::int64_t{5}});
  ASSERT_EQ(page.columns.size(), 2u);
  EXPECT_EQ(page.columns[1].name, "DOC");
  // The re-read reports DOC as a CLOB; the page still calls it JSON because the rewrite remembers
  // which positions it converted.
  EXPECT_EQ(page.columns[1].kind, domain::ColumnKind::of(domain::ParamKind::Json));
  EXPECT_EQ(page.columns[0].kind, domain::ColumnKind::of(domain::ParamKind::Int64));
  EXPECT_EQ(page.rows[0][1], domain::JsonValue("{\"a\":1}"));
  auto describe_binds = server_->last_binds(describe_block_sql());
  ASSERT_EQ(describe_binds.size(), 2u);
  // The describe step gets the statement's text as its first bind, and the caller's value 5 goes
  // to the rewritten statement, where the original placeholders are still in place.
  EXPECT_EQ(describe_binds[0], oc::BindValue(std::string(kFirst)));
  EXPECT_EQ(server_->last_binds(kRewritten), (std::vector<oc::BindValue>{std::int64_t{5}}));
}

// One way for the fallback to fail. `clob` and `describe_error` feed `describe`, `reread_fails`
// makes the rewritten statement fail, and `context` is the expected text in the form "stage:
// reason".
struct FallbackFailure {
  const char* name;
  std::optional<std::string> clob;
  std::optional<std::string> describe_error;
  bool reread_fails;
  std::string context;
};

class OracleJsonFallbackFailure : public OracleJsonFallback, public ::testing::WithParamInterface<FallbackFailure> {};

// The caller keeps the error of the statement it wrote; the failure of the fallback is attached as
// context and does not replace it.
TEST_P(OracleJsonFallbackFailure, KeepsTheFirstErrorAndNamesTheStage) {
  connect();
  const auto& c = GetParam();
  describe(c.clob, c.describe_error);
  // The other cases stop before the re-read, so the rewritten statement needs no answer for them.
  if (c.reread_fails) {
    so::ScriptedResult re;
    re.execute_error = "ORA-40569: JSON_SERIALIZE failed";
    server_->on(kRewritten, re);
  }
  auto e = failure();
  EXPECT_TRUE(e.is(lib::ErrorCode::QUERY_001));
  EXPECT_EQ(e.message(), "Query execution failed: unsupported Oracle type JSON");
  EXPECT_EQ(e.context_value("json_fallback_error"), c.context);
}

// How the inputs fail: "44G" has an odd length and a character that is not hex; "2" has no colon;
// "2:4944;119:4944;" names ID twice; hex 2241 decodes to a double quote and "A", which would end
// the quoted name early. A NULL description counts as no columns and therefore fails at the wrap
// stage.
INSTANTIATE_TEST_SUITE_P(
    Stages, OracleJsonFallbackFailure,
    ::testing::Values(
        FallbackFailure{"describe_error", std::nullopt, "ORA-00904: invalid identifier", false,
                        "describe: ORA-00904: invalid identifier"},
        FallbackFailure{"malformed", "2:4944;119:44G;", std::nullopt, false, "describe: malformed column description"},
        FallbackFailure{"no_colon", "2", std::nullopt, false, "describe: malformed column description"},
        FallbackFailure{"no_json_column", "2:4944;", std::nullopt, false,
                        "wrap: the projection has no JSON column, a duplicate name or a name holding a double quote"},
        FallbackFailure{"duplicate", "2:4944;119:4944;", std::nullopt, false,
                        "wrap: the projection has no JSON column, a duplicate name or a name holding a double quote"},
        FallbackFailure{"quote_in_name", "2:2241;119:444F43;", std::nullopt, false,
                        "wrap: the projection has no JSON column, a duplicate name or a name holding a double quote"},
        FallbackFailure{"null_clob", std::nullopt, std::nullopt, false,
                        "wrap: the projection has no JSON column, a duplicate name or a name holding a double quote"},
        FallbackFailure{"reread", "2:4944;119:444F43;", std::nullopt, true,
                        "re-read: ORA-40569: JSON_SERIALIZE failed"}),
    [](const auto& info) { return std::string(info.param.name); });

// A cancel during the describe step is the caller's own doing, so it surfaces as QUERY_002 without
// fallback context (shown as "-") and not as the first error.
TEST_F(OracleJsonFallback, ACancelledDescribeIsReportedAsCancelled) {
  connect();
  so::ScriptedResult d;
  d.block_until_break = true;
  server_->on(describe_block_sql(), d);
  auto run = std::async(std::launch::async, [&] {
    try {
      // One ticket covers the whole fallback: it still leads the cancel to the describe block,
      // although the caller's statement has already failed.
      conn_->fetch_rows(kFirst, {}, registry_->register_query("j"));
      return std::string("rows");
    } catch (const lib::AppError& e) {
      return e.code() + " " + e.context_value("json_fallback_error").value_or("-");
    }
  });
  ASSERT_TRUE(server_->wait_for_blocked(20s));
  EXPECT_EQ(registry_->cancel("j").outcome, domain::CancelOutcomeKind::Confirmed);
  EXPECT_EQ(run.get(), "QUERY_002 -");
}

// The describe block is scripted here, so a mistaken fallback would find an answer and show up in
// the execution count.
TEST_F(OracleJsonFallback, OtherErrorsNeverRunTheDescribeBlock) {
  connect();
  so::ScriptedResult bad;
  bad.execute_error = "ORA-00942: table or view does not exist";
  server_->on("SELECT * FROM nope", bad);
  describe("2:4944;119:444F43;");
  expect_error([&] { conn_->fetch_rows("SELECT * FROM nope", {}); }, lib::ErrorCode::QUERY_001,
               "Query execution failed: ORA-00942: table or view does not exist");
  EXPECT_EQ(server_->executions(describe_block_sql()), 0u);
}

// --- DumpRows ---

class OracleDump : public OracleWorker {
 protected:
  // Outcome of one dump: `count` is set when it succeeded and `error` when it threw. `batches` is
  // filled either way, so a test can see what was sent before a failure.
  struct Dumped {
    std::vector<std::vector<std::string>> batches;
    std::optional<std::uint64_t> count;
    std::optional<lib::AppError> error;
  };
  // Without a `cancel` flag a fresh unset one is used. The channel is unbounded, so the worker can
  // send all batches while this thread still waits for the answer; they are drained afterwards.
  // The table name is passed already quoted, as `dump_rows` requires.
  Dumped dump(const std::string& sql, std::uint32_t batch, std::shared_ptr<std::atomic<bool>> cancel = nullptr) {
    auto [tx, rx] = runtime::unbounded_channel<std::vector<std::string>>();
    Dumped d;
    try {
      d.count = conn_->dump_rows(std::move(tx), sql, "\"HR\".\"T\"", cancel ? cancel : std::make_shared<std::atomic<bool>>(false),
                                 batch);
    } catch (const lib::AppError& e) {
      d.error = e;
    }
    while (auto b = rx.try_recv()) d.batches.push_back(std::move(*b));
    return d;
  }
};

// Five rows at size 2 give batches of 2, 2 and 1. Four rows give 2 and 2 with no empty batch
// behind them, and size 0 gives four batches of one row.
TEST_F(OracleDump, BatchesHoldTheBatchSizeAndNoEmptyBatchIsSent) {
  connect();
  server_->on("SELECT * FROM five", rows_of(5));
  server_->on("SELECT * FROM four", rows_of(4));
  auto five = dump("SELECT * FROM five", 2);
  EXPECT_EQ(five.count, 5u);
  ASSERT_EQ(five.batches.size(), 3u);
  EXPECT_EQ(five.batches[0], (std::vector<std::string>{"INSERT INTO \"HR\".\"T\" VALUES (0)",
                                                        "INSERT INTO \"HR\".\"T\" VALUES (1)"}));
  EXPECT_EQ(five.batches[2].size(), 1u);
  auto four = dump("SELECT * FROM four", 2);
  EXPECT_EQ(four.count, 4u);
  EXPECT_EQ(four.batches.size(), 2u);
  auto zero = dump("SELECT * FROM four", 0);
  EXPECT_EQ(zero.batches.size(), 4u) << "a batch size of 0 counts as 1";
}

// One row with a column per literal form: quotes are doubled, national text gets the N prefix, raw
// bytes become hex, a timestamp keeps nine fraction digits and a number goes out unquoted.
TEST_F(OracleDump, LiteralsFollowTheValueClass) {
  connect();
  so::ScriptedResult r;
  r.columns = {so::column("V", NativeType::VarChar, "VARCHAR2"), so::column("NV", NativeType::NVarChar, "NVARCHAR2"),
               so::column("R", NativeType::Raw, "RAW"),          so::column("D", NativeType::BinaryDouble),
               so::column("T", NativeType::Timestamp),           so::column("DT", NativeType::Date),
               so::column("N", NativeType::Number),              so::column("X", NativeType::VarChar)};
  // 1e21 is large enough that common formatting would switch to an exponent; the literal has to
  // spell out all 22 digits.
  r.rows = {{std::string("O'Brien"), std::string("O'Brien"), oc::Bytes{{0x0A, 0xFF}}, 1e21,
             oc::DateTime{2024, 1, 31, 13, 5, 9, 500000000}, oc::DateTime{2024, 1, 31, 0, 0, 0, 0},
             std::string("-12.5"), std::monostate{}}};
  server_->on("SELECT * FROM lits", r);
  auto d = dump("SELECT * FROM lits", 10);
  ASSERT_EQ(d.batches.size(), 1u);
  EXPECT_EQ(d.batches[0][0],
            "INSERT INTO \"HR\".\"T\" VALUES ('O''Brien', N'O''Brien', HEXTORAW('0AFF'), 1000000000000000000000, "
            "TO_TIMESTAMP('2024-01-31 13:05:09.500000000', 'YYYY-MM-DD HH24:MI:SS.FF9'), "
            "TO_DATE('2024-01-31 00:00:00', 'YYYY-MM-DD HH24:MI:SS'), -12.5, NULL)");
}

// NaN and the infinities have no digits and need named literals. The BINARY_FLOAT column gets the
// binary_double name too, and 0.1 shows the shortest text that reads back as the same value.
TEST_F(OracleDump, SpecialFloatsHaveTheirOwnLiterals) {
  connect();
  so::ScriptedResult r;
  r.columns = {so::column("A", NativeType::BinaryDouble), so::column("B", NativeType::BinaryFloat),
               so::column("C", NativeType::BinaryDouble), so::column("D", NativeType::BinaryDouble)};
  r.rows = {{std::nan(""), HUGE_VAL, -HUGE_VAL, 0.1}};
  server_->on("SELECT * FROM f", r);
  auto d = dump("SELECT * FROM f", 1);
  ASSERT_EQ(d.batches.size(), 1u);
  EXPECT_EQ(d.batches[0][0], "INSERT INTO \"HR\".\"T\" VALUES (binary_double_nan, binary_double_infinity, "
                             "-binary_double_infinity, 0.1)");
}

// The column's type decides, not the value: the CLOB cell is NULL and the dump still fails with
// RES_003. The check waits for a first row, so with no rows the same columns give a count of 0.
TEST_F(OracleDump, UnsupportedColumnsFailAtTheFirstRowButAnEmptyTableDumpsNothing) {
  connect();
  so::ScriptedResult r;
  r.columns = {so::column("ID", NativeType::Number), so::column("BODY", NativeType::Clob, "CLOB")};
  r.rows = {{std::string("1"), std::monostate{}}};
  server_->on("SELECT * FROM lobs", r);
  auto d = dump("SELECT * FROM lobs", 10);
  ASSERT_TRUE(d.error);
  EXPECT_TRUE(d.error->is(lib::ErrorCode::RES_003));
  EXPECT_NE(d.error->message().find("column 'BODY' of type CLOB"), std::string::npos) << d.error->message();
  r.rows.clear();
  server_->on("SELECT * FROM lobs", r);
  EXPECT_EQ(dump("SELECT * FROM lobs", 10).count, 0u);
}

TEST_F(OracleDump, ShortRowsUnreadableValuesAndFetchErrorsAreBackupErrors) {
  connect();
  so::ScriptedResult shortrow;
  shortrow.columns = {so::column("A", NativeType::Number), so::column("B", NativeType::VarChar)};
  // Two columns but one value. The direct route names the absent cell by its index counted from
  // zero, so "column 1" is B.
  shortrow.rows = {{std::string("1")}};
  server_->on("SELECT short", shortrow);
  auto s = dump("SELECT short", 10);
  ASSERT_TRUE(s.error);
  EXPECT_EQ(s.error->message(),
            so::on_path<std::string>("Backup row is missing column 1 (B)",
                                     "Oracle backup: failed to read column 'B' (VARCHAR2): ORA-01722: the value of "
                                     "column \"B\" could not be fetched"));

  so::ScriptedResult unreadable;
  unreadable.columns = {so::column("A", NativeType::Number, "NUMBER")};
  unreadable.rows = {{so::ReadError{"DPI-1043: invalid number"}}};
  server_->on("SELECT unreadable", unreadable);
  auto u = dump("SELECT unreadable", 10);
  ASSERT_TRUE(u.error);
  EXPECT_EQ(u.error->message(),
            so::on_path<std::string>("Oracle backup: failed to read column 'A' (NUMBER): DPI-1043: invalid number",
                                     "Oracle backup: failed to read column 'A' (NUMBER): ORA-01722: the value of "
                                     "column \"A\" could not be fetched"));

  auto f = rows_of(3);
  // One row was read before the failure, but the batch of ten was not full, so its statement had
  // not been sent and is dropped with the error.
  f.fetch_error_after = 1;
  server_->on("SELECT fails", f);
  auto fe = dump("SELECT fails", 10);
  ASSERT_TRUE(fe.error);
  EXPECT_TRUE(fe.error->is(lib::ErrorCode::BACKUP_001));
  EXPECT_EQ(fe.error->message(), "Backup row fetch failed: ORA-03113: end-of-file on communication channel");
  EXPECT_TRUE(fe.batches.empty()) << "statements not yet sent are dropped";
}

// On the direct route the flag is set while row index 3 is fetched. Rows 0 to 2 are already
// written, so the count is 3, in batches of 2 and 1. The partly filled batch is still sent, unlike
// after a fetch error.
TEST_F(OracleDump, ACancelFlagEndsWithTheRowsSoFar) {
  connect();
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  auto r = rows_of(10);
  r.on_fetch = [cancel](std::size_t i) {
    if (i == 3) cancel->store(true);
  };
  server_->on("SELECT * FROM ten", r);
  auto d = dump("SELECT * FROM ten", 2, cancel);
  EXPECT_FALSE(d.error);
  // Through the library all ten rows come in one fetch, so the flag is set
  // before the first row is written.
  EXPECT_EQ(d.count, so::on_path<std::uint64_t>(3, 0));
  ASSERT_EQ(d.batches.size(), so::on_path<std::size_t>(2, 0));
  if (!so::through_oci()) {
    EXPECT_EQ(d.batches[1].size(), 1u);
  }
}

// --- Streaming ---

class OracleStream : public OracleWorker {
 protected:
  // Streams the statement and returns the row count of each page in the order the sink received
  // them.
  std::vector<std::size_t> stream_sizes(const std::string& sql, std::uint32_t chunk) {
    std::vector<std::size_t> sizes;
    conn_->stream(sql, {}, std::nullopt, chunk, [&](domain::QueryResult page) { sizes.push_back(page.rows.size()); });
    return sizes;
  }
};

// With chunk size 500 the limits are 25, 100, 500, 500, so 1000 rows come as 25 + 100 + 500 + 375.
// With 10 the chunk size caps the first pages as well: 100 pages of 10, then the empty final one.
// An empty table gives a single empty page.
TEST_F(OracleStream, PagesRampUpToTheChunkSize) {
  connect();
  server_->on("SELECT * FROM thousand", rows_of(1000));
  server_->on("SELECT * FROM none", rows_of(0));
  EXPECT_EQ(stream_sizes("SELECT * FROM thousand", 500), (std::vector<std::size_t>{25, 100, 500, 375}));
  // The rows left after the last full page always go out as a final page, even
  // when none are left.
  std::vector<std::size_t> tens(100, 10);
  tens.push_back(0);
  EXPECT_EQ(stream_sizes("SELECT * FROM thousand", 10), tens);
  EXPECT_EQ(stream_sizes("SELECT * FROM none", 500), (std::vector<std::size_t>{0}));
  std::vector<std::size_t> ones(1000, 1);
  ones.push_back(0);
  EXPECT_EQ(stream_sizes("SELECT * FROM thousand", 0), ones) << "a chunk size of 0 counts as 1";
}

// Holds the first page in the sink and watches how far the fetch runs on. The limit on pages in
// flight is what keeps a slow consumer from filling memory.
TEST_F(OracleStream, TheFetchRunsAtMostTwoPagesAhead) {
  connect();
  std::atomic<std::size_t> highest{0};
  auto r = rows_of(1000);
  // Reading the maximum and storing it are two steps, which is fine here because the connection
  // thread is the only writer; the atomic is for the sink's reads.
  r.on_fetch = [&](std::size_t i) { highest = std::max<std::size_t>(highest, i); };
  server_->on("SELECT * FROM big", r);
  std::size_t seen_while_held = 0;
  bool first = true;
  conn_->stream("SELECT * FROM big", {}, std::nullopt, 10, [&](domain::QueryResult) {
    // Later pages are taken without delay so that the stream can finish.
    if (!first) return;
    first = false;
    // Once the fetch has reached page 4, a while longer for it to run on if it could.
    eventually([&] { return highest >= 30; });
    std::this_thread::sleep_for(300ms);
    seen_while_held = highest;
  });
  // Page 1 held by the sink, pages 2 and 3 queued, page 4 filled and waiting;
  // through the library, the fetch that filled page 4 brought 100 rows.
  EXPECT_LT(seen_while_held, so::on_path<std::size_t>(40, 100));
  // At chunk size 10, page 4 holds rows 30 to 39. Having reached 30 shows that the worker did fill
  // ahead; staying below the upper bound shows that it stopped there.
  EXPECT_GE(seen_while_held, 30u);
}

// The sink's own error must reach the caller, and the abandoned statement must not keep the
// connection busy or leave a break behind for the next one.
TEST_F(OracleStream, ADepartingConsumerGetsItsErrorAndTheStatementIsBrokenOnce) {
  connect();
  auto r = rows_of(1000);
  server_->on("SELECT * FROM big", r);
  // A wait far longer than the bound below: the departure must not sit it out.
  registry_->set_cancel_wait(60s);
  auto start = std::chrono::steady_clock::now();
  try {
    conn_->stream("SELECT * FROM big", {}, std::nullopt, 10,
                  [&](domain::QueryResult) { throw lib::AppError(lib::ErrorCode::QUERY_001, "consumer went away"); });
    ADD_FAILURE();
  } catch (const lib::AppError& e) {
    EXPECT_EQ(e.message(), "consumer went away");
  }
  // The 15 seconds leave room for a loaded machine yet lie far below the 60 second cancel wait, so
  // sitting out that wait would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
  EXPECT_LE(server_->calls_of("break").size(), 1u);
  EXPECT_TRUE(conn_->ping()) << "a break that interrupted nothing was absorbed";
  server_->on("SELECT * FROM small", rows_of(2));
  EXPECT_EQ(conn_->fetch_rows("SELECT * FROM small", {}).rows.size(), 2u);
}

// The first page takes rows 0 to 9. The failure after 15 rows leaves five in the second page,
// which are dropped, and the error reaches the caller once the full page has been delivered.
TEST_F(OracleStream, AFetchErrorEndsTheStreamWithoutThePartialPage) {
  connect();
  auto r = rows_of(100);
  r.fetch_error_after = 15;
  server_->on("SELECT * FROM t", r);
  std::vector<std::size_t> sizes;
  try {
    conn_->stream("SELECT * FROM t", {}, std::nullopt, 10, [&](domain::QueryResult p) { sizes.push_back(p.rows.size()); });
    ADD_FAILURE();
  } catch (const lib::AppError& e) {
    EXPECT_EQ(e.message(), "Row fetch failed: ORA-03113: end-of-file on communication channel");
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{10}));
}

// --- Registry outcomes ---

class OracleCancel : public OracleWorker {};

// The ticket makes the id known before the statement is sent, so a cancel can arrive first. The
// worker then refuses the statement with QUERY_002 without executing it. The second outcome field
// is false here and true in the two tests below that record a break.
TEST_F(OracleCancel, BeforeTheStatementBeginsNothingRuns) {
  connect();
  server_->on("SELECT * FROM t", rows_of(1));
  auto ticket = registry_->register_query("q");
  auto outcome = registry_->cancel("q");
  EXPECT_EQ(outcome, (domain::CancelOutcome{domain::CancelOutcomeKind::Confirmed, false, false}));
  expect_error([&] { conn_->fetch_rows("SELECT * FROM t", {}, std::move(ticket)); }, lib::ErrorCode::QUERY_002,
               "Query cancelled");
  EXPECT_EQ(server_->executions("SELECT * FROM t"), 0u);
  // The worker drops the ticket right after answering.
  EXPECT_TRUE(eventually([&] { return !registry_->knows("q"); }));
  EXPECT_EQ(registry_->cancel("q"), domain::CancelOutcome::not_tracked());
}

// The statement can end only through the break, so the cancel is confirmed by the run's own
// report. The interrupted session stays usable because the break was consumed by the statement it
// was meant for.
TEST_F(OracleCancel, WhileItRunsTheBreakInterruptsIt) {
  connect();
  so::ScriptedResult slow;
  slow.block_until_break = true;
  server_->on("SELECT slow", slow);
  auto ticket = registry_->register_query("q");
  auto run = std::async(std::launch::async, [&] {
    try {
      conn_->execute("SELECT slow", {}, std::move(ticket));
      return std::string("done");
    } catch (const lib::AppError& e) {
      return e.code();
    }
  });
  ASSERT_TRUE(server_->wait_for_blocked(20s));
  EXPECT_EQ(registry_->cancel("q"), (domain::CancelOutcome{domain::CancelOutcomeKind::Confirmed, true, false}));
  EXPECT_EQ(run.get(), "QUERY_002");
  EXPECT_EQ(server_->calls_of("break").size(), 1u);
  EXPECT_FALSE(conn_->poisoned());
}

// The same race as the uncleared_break case above, with a probe that works: the statement
// completes with its row, the leftover break hits the probe, and the connection is not poisoned.
TEST_F(OracleCancel, AsItCompletesTheCancelIsTooLateAndTheProbeAbsorbsTheBreak) {
  connect();
  std::promise<void> go;
  auto go_f = go.get_future().share();
  auto r = rows_of(1);
  // Holds the statement inside its execution until the break has been logged, which fixes the
  // order break first, completion second.
  r.on_execute = [go_f] { go_f.wait(); };
  server_->on("SELECT racing", r);
  auto ticket = registry_->register_query("q");
  auto run = std::async(std::launch::async, [&] { return conn_->fetch_rows("SELECT racing", {}, std::move(ticket)); });
  ASSERT_TRUE(eventually([&] { return server_->executions("SELECT racing") == 1; }));
  // On its own thread, since `cancel` does not return before the statement reports and the
  // statement waits for `go`.
  auto cancel = std::async(std::launch::async, [&] { return registry_->cancel("q"); });
  ASSERT_TRUE(eventually([&] { return !server_->calls_of("break").empty(); }));
  go.set_value();
  EXPECT_EQ(run.get().rows.size(), 1u);
  EXPECT_EQ(cancel.get(), (domain::CancelOutcome{domain::CancelOutcomeKind::TooLate, true, false}));
  EXPECT_FALSE(conn_->poisoned());
  server_->on("SELECT * FROM t", rows_of(2));
  EXPECT_EQ(conn_->fetch_rows("SELECT * FROM t", {}).rows.size(), 2u) << "the next request runs normally";
}

// The break did end this statement, but its ticket was never cancelled. QUERY_002 would tell the
// caller of a cancel nobody asked for, so it gets QUERY_001 with an explanation.
TEST_F(OracleCancel, ALeftoverBreakIsNotReportedAsThisStatementsCancel) {
  connect();
  server_->on("SELECT * FROM t", rows_of(1));
  server_->inject_break();
  expect_error([&] { conn_->fetch_rows("SELECT * FROM t", {}, registry_->register_query("q")); },
               lib::ErrorCode::QUERY_001,
               "Statement interrupted by a break left over from an earlier statement on this connection; it did not "
               "complete");
  // The first attempt used up the pending break, so the same statement now returns its row.
  EXPECT_EQ(conn_->fetch_rows("SELECT * FROM t", {}).rows.size(), 1u);
}

// The statement is held until after `cancel` has returned, so no report can arrive within the 200
// ms wait. The outcome then says nothing about how the statement ends; here it completes with its
// row.
TEST_F(OracleCancel, NoReportWithinTheWaitIsUnconfirmed) {
  connect();
  std::promise<void> go;
  auto go_f = go.get_future().share();
  auto r = rows_of(1);
  r.on_execute = [go_f] { go_f.wait(); };
  server_->on("SELECT stuck", r);
  registry_->set_cancel_wait(200ms);
  auto ticket = registry_->register_query("q");
  auto run = std::async(std::launch::async, [&] { return conn_->fetch_rows("SELECT stuck", {}, std::move(ticket)); });
  ASSERT_TRUE(eventually([&] { return server_->executions("SELECT stuck") == 1; }));
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(registry_->cancel("q"), domain::CancelOutcome::unconfirmed());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 15s) << "the wait ended at its limit, not with the run";
  // Set only after the outcome was checked; releasing the statement earlier could let its report
  // arrive in time and change the result.
  go.set_value();
  EXPECT_EQ(run.get().rows.size(), 1u);
}

// No connection is opened: the registry alone answers for an id it has never seen.
TEST_F(OracleCancel, UnknownIdsAreNotTracked) {
  EXPECT_EQ(registry_->cancel("never"), domain::CancelOutcome::not_tracked());
}

}  // namespace
}  // namespace quorvelin::providers::oracle
