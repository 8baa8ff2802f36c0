// The marks an approval request carries, against real PostgreSQL 15 and MariaDB
// 10.11: each statement is approved and run through the real start-up, and what
// it changed must equal what the statement's code alone (its comments blanked
// out as the marks place them) changes when the test sends it to the server
// itself. Texts whose reading the checks do not share never reach the user.
#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "lib/core.h"
#include "providers/database/utils/connection_pool.h"
#include "services/connections/connection_service.h"
#include "services/mcp/mcp_lifecycle.h"
#include "support/mariadb_server.h"
#include "support/postgres_server.h"
#include "support/test_env.h"
#include "agent_rig.h"

namespace quorvelin::testing {
namespace {

using Value = support::mcp::Value;
using namespace std::chrono_literals;

struct Asked {
  std::string answer;
  /// Empty when the request never reached the user.
  std::optional<services::mcp::PendingApproval> shown;
};

// One exposed connection "db", whose requests the test approves as the user would.
class MarksRig {
 public:
  MarksRig(const TempDir& dir, domain::DatabaseType type, const std::string& host, int port, const std::string& user,
           const std::string& password, const std::string& database)
      : rig_(dir.path() / "data") {
    domain::ConnectionFormData form;
    form.name = "db";
    form.type = type;
    form.config.type = type;
    form.config.host = host;
    form.config.port = static_cast<std::uint16_t>(port);
    form.config.database = database;
    domain::AuthConfig auth;
    auth.type = domain::AuthType::Password;
    auth.username = user;
    auth.password = domain::SecretString(password);
    form.config.auth = auth;
    form.config.mcp_exposed = true;
    id_ = rig_.app().connections->create(form).id;
  }
  const lib::Services& app() const { return rig_.app(); }
  const std::string& id() const { return id_; }
  ~MarksRig() { rig_.core->shutdown(); }

  // Sends `statement`; once its request shows, runs `before_answer` and approves it.
  Asked ask(const std::string& statement, const std::function<void()>& before_answer = {}) {
    auto agent = std::async(std::launch::async, [&] {
      return rig_.call("execute_statement", Value{{"connection", "db"}, {"statement", statement}});
    });
    auto& store = rig_.core->lifecycle()->approvals();
    Asked out;
    for (const auto end = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < end;) {
      auto pending = store.list_pending();
      if (!pending.empty()) {
        out.shown = pending.front();
        break;
      }
      if (agent.wait_for(10ms) == std::future_status::ready) break;
    }
    if (out.shown) {
      if (before_answer) before_answer();
      EXPECT_TRUE(store.answer(out.shown->id, services::mcp::ApprovalDecision::Approve));
      store.notify();
    }
    out.answer = agent.get();
    return out;
  }

 private:
  AgentCore rig_;
  std::string id_;
};

// The statement with every comment mark blanked: the code the marks say runs.
std::string code_only(const services::mcp::PendingApproval& shown) {
  std::string code = shown.statement;
  for (const auto& m : shown.marks) {
    if (m.kind != sqlparse::MarkKind::Comment) continue;
    for (std::size_t i = m.span.begin; i < m.span.end; ++i) code[i] = ' ';
  }
  return code;
}

// Each mark as "K[text]" (C comment, R runs, S string, N name).
std::string marks_text(const services::mcp::PendingApproval& shown) {
  std::string out;
  for (const auto& m : shown.marks) {
    if (!out.empty()) out += ' ';
    out += "CRSN"[static_cast<int>(m.kind)];
    out += '[' + shown.statement.substr(m.span.begin, m.span.end - m.span.begin) + ']';
  }
  return out;
}

struct Case {
  std::string statement;
  std::string marks;  // as marks_text writes them
  int changed;        // rows the approved statement changes
};

// The rows of t (ids 1 to 5) that differ from how each test lays them out.
constexpr const char* kChangedRows = "SELECT 5 - count(*) FROM t WHERE a = 'x' AND n = 0";

class PostgresMarks : public PostgresTest {
 protected:
  void reset() { exec("DELETE FROM t; INSERT INTO t SELECT g, 'x', 0 FROM generate_series(1, 5) g"); }
  std::string table() {
    return rows("SELECT coalesce(string_agg(id || ':' || a || ':' || n, ',' ORDER BY id), '') FROM t")[0][0].value();
  }
  // Approved through the core, then its code alone sent by the test: both leave t alike.
  void expect_marks_match_the_server(MarksRig& rig, const Case& c) {
    SCOPED_TRACE(c.statement);
    reset();
    const auto asked = rig.ask(c.statement);
    ASSERT_TRUE(asked.shown) << asked.answer;
    EXPECT_EQ(marks_text(*asked.shown), c.marks);
    EXPECT_TRUE(asked.answer.starts_with("{\"rows_affected\":")) << asked.answer;
    EXPECT_EQ(rows(kChangedRows)[0][0], std::to_string(c.changed));
    const auto approved = table();
    reset();
    exec(code_only(*asked.shown));
    EXPECT_EQ(table(), approved) << "the code drawn is not what ran: " << code_only(*asked.shown);
  }
};

TEST_F(PostgresMarks, WhatIsDrawnAsCodeIsWhatRuns) {
  exec("CREATE TABLE t (id integer, a text, n integer)");
  TempDir dir;
  MarksRig rig(dir, domain::DatabaseType::Postgresql, server().host(), server().port(), server().user(),
               server().password(), database());
  const std::vector<Case> cases{
      // A dollar tag with a non-ASCII letter: the WHERE is inside the string.
      {"UPDATE t SET a = $\xC3\xA9$ WHERE id = 1 $\xC3\xA9$", "S[$\xC3\xA9$ WHERE id = 1 $\xC3\xA9$]", 5},
      // A word ending in e before a quote is no E'' string: the backslash ends nothing.
      {"UPDATE t SET a = name'x\\' -- ' WHERE id = 1", "S['x\\'] C[-- ' WHERE id = 1]", 5},
      {"UPDATE t SET a = E'\\' -- ' WHERE id = 1", "S[E'\\' -- ']", 1},
      {"UPDATE t SET n = 1 /* a /* b */ WHERE id = 1 */ WHERE id = 2", "C[/* a /* b */ WHERE id = 1 */]", 1},
      {"UPDATE t SET n = 1 WHERE id = 1 -- \xF0\x9F\x98\x80\nOR id = 2", "C[-- \xF0\x9F\x98\x80]", 2},
  };
  for (const auto& c : cases) expect_marks_match_the_server(rig, c);
}

// With standard_conforming_strings off a backslash escapes in every string, which
// the checks do not read: such a text is refused; one without is marked as read.
TEST_F(PostgresMarks, BackslashStringsAreRefusedWhereTheServerEscapesThem) {
  exec("CREATE TABLE t (id integer, a text, n integer)");
  exec("ALTER DATABASE \"" + database() + "\" SET standard_conforming_strings = off");
  exec("SET standard_conforming_strings = off");
  TempDir dir;
  MarksRig rig(dir, domain::DatabaseType::Postgresql, server().host(), server().port(), server().user(),
               server().password(), database());
  reset();
  const auto refused = rig.ask("UPDATE t SET a = name'x\\' -- ' WHERE id = 1");
  EXPECT_FALSE(refused.shown);
  EXPECT_TRUE(refused.answer.starts_with("!Error [REJECTED]: ")) << refused.answer;
  EXPECT_NE(refused.answer.find("standard_conforming_strings"), std::string::npos) << refused.answer;
  EXPECT_EQ(rows(kChangedRows)[0][0], "0");
  expect_marks_match_the_server(rig, {"UPDATE t SET n = 1 WHERE id = 1 -- it's", "C[-- it's]", 1});
}

// A setting changed between the request and its run: the write's own session
// reads the text otherwise than the user was shown, and nothing runs.
TEST_F(PostgresMarks, ASessionThatReadsOtherwiseThanShownRunsNothing) {
  exec("CREATE TABLE t (id integer, a text, n integer)");
  TempDir dir;
  MarksRig rig(dir, domain::DatabaseType::Postgresql, server().host(), server().port(), server().user(),
               server().password(), database());
  reset();
  const auto asked = rig.ask("UPDATE t SET n = 1 WHERE id = 1", [&] {
    exec("ALTER DATABASE \"" + database() + "\" SET standard_conforming_strings = off");
  });
  ASSERT_TRUE(asked.shown);
  EXPECT_TRUE(asked.answer.starts_with("!")) << asked.answer;
  EXPECT_NE(asked.answer.find("nothing ran"), std::string::npos) << asked.answer;
  EXPECT_EQ(rows(kChangedRows)[0][0], "0");
}

// Behind a statement running on the pooled session, a request still reaches the
// user at once, marked by that session's last reading.
TEST_F(PostgresMarks, ARunningStatementDoesNotHoldUpTheRequest) {
  exec("CREATE TABLE t (id integer, a text, n integer)");
  TempDir dir;
  MarksRig rig(dir, domain::DatabaseType::Postgresql, server().host(), server().port(), server().user(),
               server().password(), database());
  expect_marks_match_the_server(rig, {"UPDATE t SET n = 1 WHERE id = 1 -- first", "C[-- first]", 1});
  reset();
  auto handle = rig.app().pool->get(rig.id());
  std::optional<providers::ProviderHandle::Guard> running(handle.lock());
  const auto started = std::chrono::steady_clock::now();
  const auto asked = rig.ask("UPDATE t SET n = 1 WHERE id = 2 -- second", [&] {
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s) << "the request waited behind the running statement";
    running.reset();
  });
  ASSERT_TRUE(asked.shown) << asked.answer;
  EXPECT_EQ(marks_text(*asked.shown), "C[-- second]");
  EXPECT_EQ(asked.answer, R"({"rows_affected":1,"columns":[],"rows":[]})");
  EXPECT_EQ(rows(kChangedRows)[0][0], "1");
}

class MariadbMarks : public MariadbTest {
 protected:
  void SetUp() override {
    MariadbTest::SetUp();
    if (IsSkipped()) return;
    global_mode_ = rows("SELECT @@GLOBAL.sql_mode")[0][0].value_or("");
    // Columns named by a no-break space and by U+3000, which MariaDB reads as
    // letters of a name after "--".
    exec("CREATE TABLE t (id INT, a TEXT, n INT, `\xC2\xA0k` INT DEFAULT 2, `\xE3\x80\x80k` INT DEFAULT 3)");
  }
  void TearDown() override {
    if (!IsSkipped()) exec("SET GLOBAL sql_mode = '" + global_mode_ + "'");
    MariadbTest::TearDown();
  }
  void add_global_mode(const std::string& mode) {
    exec("SET GLOBAL sql_mode = CONCAT(@@GLOBAL.sql_mode, '," + mode + "')");
    exec("SET SESSION sql_mode = @@GLOBAL.sql_mode");
  }
  void reset() {
    exec("DELETE FROM t");
    exec("INSERT INTO t (id, a, n) SELECT seq, 'x', 0 FROM seq_1_to_5");
  }
  std::string table() {
    return rows("SELECT COALESCE(GROUP_CONCAT(CONCAT(id, ':', a, ':', n) ORDER BY id), '') FROM t")[0][0].value();
  }
  void expect_marks_match_the_server(MarksRig& rig, const Case& c) {
    SCOPED_TRACE(c.statement);
    reset();
    const auto asked = rig.ask(c.statement);
    ASSERT_TRUE(asked.shown) << asked.answer;
    EXPECT_EQ(marks_text(*asked.shown), c.marks);
    EXPECT_TRUE(asked.answer.starts_with("{\"rows_affected\":")) << asked.answer;
    EXPECT_EQ(rows(kChangedRows)[0][0], std::to_string(c.changed));
    const auto approved = table();
    reset();
    exec(code_only(*asked.shown));
    EXPECT_EQ(table(), approved) << "the code drawn is not what ran: " << code_only(*asked.shown);
  }
  std::unique_ptr<MarksRig> rig(TempDir& dir) {
    return std::make_unique<MarksRig>(dir, domain::DatabaseType::Mariadb, server().host(), server().port(),
                                      server().user(), server().password(), database());
  }

 private:
  std::string global_mode_;
};

TEST_F(MariadbMarks, WhatIsDrawnAsCodeIsWhatRuns) {
  TempDir dir;
  auto agent = rig(dir);
  const std::vector<Case> cases{
      // "--" before a no-break space or U+3000 starts no comment: 10 - -2 and 10 - -3.
      {"UPDATE t SET n = 10 --\xC2\xA0k\nWHERE id = 1", "", 1},
      {"UPDATE t SET n = 10 --\xE3\x80\x80k\nWHERE id = 1", "", 1},
      {"UPDATE t SET n = 10 --\tk\nWHERE id = 1", "C[--\tk]", 1},
      // Executable comments this server skips, and ones it runs.
      {"DELETE FROM t WHERE id = 1 /*!99999 OR 1 = 1 */", "C[/*!99999 OR 1 = 1 */]", 1},
      {"DELETE FROM t WHERE id = 1 /*!50700 OR 1 = 1 */", "C[/*!50700 OR 1 = 1 */]", 1},
      {"DELETE FROM t WHERE id = 1 /*M!999999 OR 1 = 1 */", "C[/*M!999999 OR 1 = 1 */]", 1},
      {"DELETE FROM t WHERE id = 1 /*!50699 OR id = 2 */", "R[/*!50699 OR id = 2 */]", 2},
      {"DELETE FROM t WHERE id = 1 /*M!100000 OR id = 2 */", "R[/*M!100000 OR id = 2 */]", 2},
      {"DELETE FROM t WHERE id = 1 /*! OR a = 'y' */", "R[/*! OR a = ] S['y'] R[ */]", 1},
      {"UPDATE t SET a = 'a -- b' WHERE id = 1 # OR 1 = 1\nOR id = 2", "S['a -- b'] C[# OR 1 = 1]", 2},
  };
  for (const auto& c : cases) expect_marks_match_the_server(*agent, c);
}

// The server ends a comment it skips at the first "*/", inside what the checks
// read as a string: sent directly it changes every row, so it never reaches the user.
TEST_F(MariadbMarks, ASkippedCommentTheChecksEndElsewhereIsRefused) {
  TempDir dir;
  auto agent = rig(dir);
  const std::string statement = "UPDATE t SET n = 1 /*!99999 , a = '*/ , n = 2 -- ' */ WHERE id = 1";
  reset();
  const auto refused = agent->ask(statement);
  EXPECT_FALSE(refused.shown);
  EXPECT_TRUE(refused.answer.starts_with("!Error [REJECTED]: ")) << refused.answer;
  EXPECT_NE(refused.answer.find("this server skips"), std::string::npos) << refused.answer;
  EXPECT_EQ(rows(kChangedRows)[0][0], "0");
  exec(statement);
  EXPECT_EQ(rows(kChangedRows)[0][0], "5") << "the server read it as the checks do";
}

TEST_F(MariadbMarks, NoBackslashEscapesIsReadFromTheServer) {
  add_global_mode("NO_BACKSLASH_ESCAPES");
  TempDir dir;
  auto agent = rig(dir);
  expect_marks_match_the_server(*agent, {"DELETE FROM t WHERE a <> '\\' -- ' AND id = 1", "S['\\'] C[-- ' AND id = 1]", 5});
}

TEST_F(MariadbMarks, DoubleQuotesUnderAnsiQuotesAreRefused) {
  add_global_mode("ANSI_QUOTES");
  TempDir dir;
  auto agent = rig(dir);
  reset();
  const auto refused = agent->ask("UPDATE t SET a = \"y\" WHERE id = 1");
  EXPECT_FALSE(refused.shown);
  EXPECT_TRUE(refused.answer.starts_with("!Error [REJECTED]: ")) << refused.answer;
  EXPECT_NE(refused.answer.find("ANSI_QUOTES"), std::string::npos) << refused.answer;
  EXPECT_EQ(rows(kChangedRows)[0][0], "0");
  expect_marks_match_the_server(*agent, {"UPDATE t SET a = 'y' WHERE `id` = 1", "S['y'] N[`id`]", 1});
}

}  // namespace
}  // namespace quorvelin::testing
