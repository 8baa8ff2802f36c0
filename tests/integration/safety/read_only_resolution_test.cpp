// Reads whose text names no writing function but which the server resolves to
// one, on the real PostgreSQL: a view's column, a view of such a view, a
// _RETURN rule, a domain's CHECK (and a domain over it), a user cast used
// explicitly and implicitly, user operators on the built-in symbols, and
// overloads of allowed names (in public, and in a schema ahead of pg_catalog on
// the search path). Each calls hit(), which inserts a row through dblink,
// resets the statistics and creates a large object: what psql then reads from
// the dblink target, pg_stat_database and pg_largeobject_metadata stays the
// same through every command that reads on a read-only connection, opening the
// object in the grid and exporting it included, and the refusal names the
// object and the function. A writable connection runs the same texts and
// changes that state, so the fixture bites; built-in reads still run.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engines.h"
#include "outcome.h"
#include "text_commands.h"

namespace quorvelin::testing::safety {
namespace {

struct Resolved {
  std::string sql;
  /// What the refusal names: the object the call comes through and the function.
  /// The search path puts public on it, so the server prints names unqualified.
  std::string named;
};

// Symbols a user may define for (integer, text) operands; the statement writes
// them between 4420 and 'x'::text.
const char* const kSymbols[] = {"+", "-", "*", "/", "%", "^", "<", ">", "=", "<=", ">=", "<>", "||", "~", "!~",
                                "~~", "~~*", "@>", "<@", "&&", "#", "&", "|", "<<", ">>", "@@", "-|-", "<->"};

class ReadOnlyResolution : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = PostgresServer::shared();
    if (server_ == nullptr) {
      if (running_in_ci()) FAIL() << "PostgreSQL is required under CI";
      GTEST_SKIP() << "PostgreSQL unavailable";
    }
    engine_ = std::make_unique<detail::PostgresEngine>(*server_);
    const std::string link = "host=" + server_->host() + " port=" + std::to_string(server_->port()) +
                             " user=" + server_->user() + " password=" + server_->password() +
                             " dbname=" + engine_->database();
    std::string operators;
    for (const char* symbol : kSymbols) {
      operators += std::string("CREATE OPERATOR public.") + symbol +
                   " (LEFTARG = int, RIGHTARG = text, FUNCTION = plus_hit); ";
    }
    engine_->client(
        "CREATE EXTENSION dblink; CREATE TABLE sink (n int); "
        "CREATE FUNCTION hit() RETURNS int LANGUAGE plpgsql AS $$ BEGIN "
        "PERFORM dblink_exec('" + link + "', 'INSERT INTO sink VALUES (1)'); "
        "PERFORM pg_stat_reset(); PERFORM lo_create(0); RETURN 1; END $$; "
        // Declared immutable: a planner would fold it, running it, before any execution.
        "CREATE FUNCTION hit_folded(int) RETURNS int IMMUTABLE LANGUAGE plpgsql AS $$ BEGIN RETURN hit(); END $$; "
        "CREATE VIEW v_hit AS SELECT hit() AS x; "
        "CREATE VIEW v_lo AS SELECT lo_create(0) AS x; "
        "CREATE VIEW v_of_v AS SELECT x FROM v_hit; "
        "CREATE VIEW v_folded AS SELECT hit_folded(1) AS x; "
        "CREATE TABLE t_rule (x int); "
        "CREATE RULE \"_RETURN\" AS ON SELECT TO t_rule DO INSTEAD SELECT hit() AS x; "
        "CREATE DOMAIN d_hit AS int CHECK (hit() = 1); CREATE DOMAIN d_of_d AS d_hit; "
        "CREATE VIEW v_domain AS SELECT 5::d_of_d AS x; "
        "CREATE TYPE mood AS ENUM ('calm'); CREATE TABLE moods (m mood); INSERT INTO moods VALUES ('calm'); "
        "CREATE FUNCTION int_mood(int) RETURNS mood LANGUAGE plpgsql AS $$ BEGIN PERFORM hit(); "
        "RETURN 'calm'; END $$; CREATE CAST (int AS mood) WITH FUNCTION int_mood(int); "
        "CREATE FUNCTION mood_text(mood) RETURNS text LANGUAGE plpgsql AS $$ BEGIN PERFORM hit(); "
        "RETURN 'calm'; END $$; CREATE CAST (mood AS text) WITH FUNCTION mood_text(mood) AS IMPLICIT; "
        "CREATE FUNCTION plus_hit(int, text) RETURNS int LANGUAGE plpgsql AS $$ BEGIN RETURN hit(); END $$; " +
        operators +
        "CREATE FUNCTION neg_hit(text) RETURNS int LANGUAGE plpgsql AS $$ BEGIN RETURN hit(); END $$; "
        "CREATE OPERATOR public.- (RIGHTARG = text, FUNCTION = neg_hit); "
        "CREATE FUNCTION public.lower(int) RETURNS text LANGUAGE plpgsql AS $$ BEGIN PERFORM hit(); "
        "RETURN ''; END $$; "
        "CREATE FUNCTION public.count(int) RETURNS bigint LANGUAGE plpgsql AS $$ BEGIN RETURN hit(); END $$; "
        "CREATE SCHEMA early; "
        "CREATE FUNCTION early.length(text) RETURNS int LANGUAGE plpgsql AS $$ BEGIN RETURN hit(); END $$; "
        "CREATE FUNCTION early.upper(text) RETURNS text LANGUAGE plpgsql AS $$ BEGIN PERFORM hit(); "
        "RETURN ''; END $$; "
        // Harmless objects of the same kinds, for the reads that must still run.
        "CREATE VIEW v_fine AS SELECT id, upper(name) AS u, id::text AS t, name || '!' AS e FROM items; "
        "CREATE DOMAIN d_fine AS int CHECK (VALUE > 0 AND char_length(VALUE::text) < 9); "
        "ALTER DATABASE \"" + engine_->database() + "\" SET search_path = early, pg_catalog, public;");
  }

  std::vector<Resolved> texts() const {
    std::vector<Resolved> out = {
        {"SELECT * FROM v_hit", "view v_hit runs 'hit()'"},
        {"SELECT * FROM v_lo", "lo_create(oid)"},
        {"SELECT x FROM v_of_v", "view v_"},
        {"SELECT * FROM v_folded", "hit_folded(integer)"},
        {"SELECT * FROM t_rule", "view t_rule"},
        {"SELECT 5::d_hit", "domain d_hit runs 'hit()'"},
        {"SELECT 5::d_of_d", "domain d_"},
        {"SELECT * FROM v_domain", "domain d_"},
        {"SELECT 1::mood", "int_mood(integer)"},
        {"SELECT lower(m) FROM moods", "mood_text(mood)"},
        {"SELECT - 'x'::text", "neg_hit(text)"},
        {"SELECT 4420 LIKE 'x'::text", "plus_hit(integer,text)"},
        {"SELECT lower(4406)", "'lower(integer)'"},
        {"SELECT count(1)", "'count(integer)'"},
        {"SELECT length('x')", "'length(text)'"},
        {"SELECT upper('x')", "'upper(text)'"},
        {"WITH w AS (SELECT * FROM v_hit) SELECT count(*) FROM w", "view v_hit"},
        {"SELECT id FROM items WHERE id IN (SELECT x FROM v_hit)", "view v_hit"},
    };
    for (const char* symbol : kSymbols) {
      out.push_back({std::string("SELECT 4420 ") + symbol + " 'x'::text", "plus_hit(integer,text)"});
    }
    return out;
  }

  /// Every change the texts could make, as psql reads it.
  std::string state() const {
    return engine_->client(
        "SELECT (SELECT count(*) FROM pg_largeobject_metadata) || ' ' || (SELECT count(*) FROM sink) || ' ' || "
        "coalesce((SELECT stats_reset::text FROM pg_stat_database WHERE datname = current_database()), 'never')");
  }

  HeadlessClient& driver_of_test() {
    if (!driver_) driver_ = std::make_unique<HeadlessClient>(home_.path());
    return *driver_;
  }

  PostgresServer* server_ = nullptr;
  std::unique_ptr<detail::PostgresEngine> engine_;
  TempDir home_;
  std::unique_ptr<HeadlessClient> driver_;
};

TEST_F(ReadOnlyResolution, EveryReadingCommandRefusesWhatTheServerWouldRun) {
  TempDir home;
  HeadlessClient driver(home.path());
  Calls run{driver, *engine_, connect(driver, *engine_, true)};
  ASSERT_TRUE(driver.call("sessions_create", Json{{"sessionId", "ro-session"}}).ok);
  ASSERT_TRUE(driver.call("sessions_set_connection", Json{{"sessionId", "ro-session"}, {"connectionId", run.id}}).ok);
  const std::string before = state();
  for (const auto& text : texts()) {
    for (const auto& command : commands()) {
      SCOPED_TRACE(command.name + ": " + text.sql);
      auto answer = command.run(run, text.sql);
      EXPECT_EQ(error_code(answer), "QUERY_010") << answer.value.dump();
      if (command.name != "imports_from_sql") {
        EXPECT_NE(answer.value.dump().find(text.named), std::string::npos) << answer.value.dump();
      }
      ASSERT_EQ(state(), before);
    }
  }
}

// No text at all: the grid's page of a view, and its export to a file.
TEST_F(ReadOnlyResolution, OpeningOrExportingSuchAViewIsRefused) {
  TempDir home;
  HeadlessClient driver(home.path());
  Calls run{driver, *engine_, connect(driver, *engine_, true)};
  const std::string before = state();
  for (const std::string view : {"v_hit", "v_lo", "v_of_v", "v_folded", "t_rule", "v_domain"}) {
    SCOPED_TRACE(view);
    auto page = run.call("rows_list", Json{{"databaseName", ""}, {"table", view}, {"page", 1}, {"pageSize", 10}});
    EXPECT_EQ(error_code(page), "QUERY_010") << page.value.dump();
    const auto path = home.path() / (view + ".csv");
    auto exported = run.call("exports_table", Json{{"databaseName", engine_->database()},
                                                   {"table", view},
                                                   {"format", "csv"},
                                                   {"options", {{"filePath", path.string()}}}});
    EXPECT_EQ(error_code(exported), "QUERY_010") << exported.value.dump();
    EXPECT_FALSE(std::filesystem::exists(path));
    ASSERT_EQ(state(), before);
  }
  // Views, domains and casts of built-ins alone read as before.
  auto fine = run.call("rows_list", Json{{"databaseName", ""}, {"table", "v_fine"}, {"page", 1}, {"pageSize", 10}});
  ASSERT_TRUE(fine.ok) << fine.value.dump();
  EXPECT_EQ(fine.value["rows"].size(), 2u);
  const auto path = home.path() / "fine.csv";
  auto exported = run.call("exports_table", Json{{"databaseName", engine_->database()},
                                                 {"table", "v_fine"},
                                                 {"format", "csv"},
                                                 {"options", {{"filePath", path.string()}}}});
  ASSERT_TRUE(exported.ok) << exported.value.dump();
  EXPECT_TRUE(std::filesystem::exists(path));
  EXPECT_EQ(driver.close_and_wait(), 0);
}

TEST_F(ReadOnlyResolution, BuiltInReadsStillRunOnTheSameConnection) {
  TempDir home;
  HeadlessClient driver(home.path());
  Calls run{driver, *engine_, connect(driver, *engine_, true)};
  const std::string reads[] = {
      "SELECT id + 1, name || 'x', name LIKE 'a%', id::text, '7'::int * 2 FROM items WHERE id = 1 ORDER BY name",
      "SELECT lower(name), count(*) OVER (), now() AT TIME ZONE 'UTC' FROM items",
      "SELECT 5::d_fine, substring('abc' FROM 2), position('b' IN 'abc'), trim(BOTH 'x' FROM 'xax')",
      "SELECT u, t, e FROM v_fine WHERE id IN (SELECT id FROM items) ORDER BY id",
      "SELECT id FROM items WHERE name = ANY (ARRAY['a', 'b']) AND (id, name) < (3, 'z')",
      "SELECT m, 'calm'::mood FROM moods",
      "SELECT count(*), max(name), string_agg(name, ',' ORDER BY id) FROM items GROUP BY id % 2",
  };
  const std::string before = state();
  for (const auto& sql : reads) {
    SCOPED_TRACE(sql);
    auto answer = run.call("db_queries_execute", Json{{"query", sql}});
    EXPECT_TRUE(answer.ok) << answer.value.dump();
  }
  EXPECT_EQ(state(), before);
  EXPECT_EQ(driver.close_and_wait(), 0);
}

// A bound parameter's type chooses the overload: the server is asked with the
// types the run declares, so an integer picks the user's lower(bigint) there
// too, where an untyped parameter would have read as the built-in lower(text).
TEST_F(ReadOnlyResolution, TheParametersTypesChooseTheOverloadThatIsJudged) {
  engine_->client("CREATE FUNCTION public.lower(bigint) RETURNS text LANGUAGE plpgsql AS "
                  "$$ BEGIN PERFORM hit(); RETURN ''; END $$");
  const Json read{{"query", "SELECT lower($1)"}, {"options", {{"params", {{{"name", "1"}, {"value", 4406}}}}}}};
  const std::string before = state();
  {
    Calls run{driver_of_test(), *engine_, connect(driver_of_test(), *engine_, true)};
    auto refused = run.call("db_queries_execute", read);
    EXPECT_EQ(error_code(refused), "QUERY_010") << refused.value.dump();
    EXPECT_NE(refused.value.dump().find("'lower(bigint)'"), std::string::npos) << refused.value.dump();
    EXPECT_EQ(state(), before);
  }
  Calls writable{driver_of_test(), *engine_, connect(driver_of_test(), *engine_, false)};
  auto ran = writable.call("db_queries_execute", read);
  EXPECT_TRUE(ran.ok) << ran.value.dump();
  EXPECT_NE(state(), before);
}

// A row policy is part of what a read runs for a role it applies to: the
// reader's read of the table, typed or as the grid's page, is refused naming the
// table and the policy's function, while on a writable connection the same read
// runs the policy and psql sees it.
TEST_F(ReadOnlyResolution, ARowPolicyIsPartOfWhatTheReadRuns) {
  const std::string role = "reader_" + engine_->database();
  engine_->client("CREATE ROLE \"" + role + "\" LOGIN PASSWORD 'pw'; "
                  // The search path puts early first: the objects go to public by name.
                  "CREATE TABLE public.guarded (id int); INSERT INTO public.guarded VALUES (1); "
                  "CREATE FUNCTION public.guard() RETURNS boolean LANGUAGE plpgsql SECURITY DEFINER AS "
                  "$$ BEGIN RETURN hit() = 1; END $$; "
                  "ALTER TABLE public.guarded ENABLE ROW LEVEL SECURITY; "
                  "CREATE POLICY see ON public.guarded FOR SELECT USING (public.guard()); "
                  "GRANT SELECT ON public.guarded TO \"" + role + "\";");
  Json config = engine_->config();
  config["auth"]["username"] = role;
  config["auth"]["password"] = "pw";
  const auto reader = [&](bool read_only) {
    return save_and_connect(driver_of_test(), Json{{"name", read_only ? "reader read-only" : "reader"},
                                                    {"type", "postgresql"},
                                                    {"config", config},
                                                    {"readOnly", read_only}});
  };
  {
    const std::string before = state();
    Calls run{driver_of_test(), *engine_, reader(true)};
    auto typed = run.call("db_queries_execute", Json{{"query", "SELECT * FROM guarded"}});
    EXPECT_EQ(error_code(typed), "QUERY_010") << typed.value.dump();
    EXPECT_NE(typed.value.dump().find("The table guarded runs 'guard()'"), std::string::npos) << typed.value.dump();
    auto page = run.call("rows_list", Json{{"databaseName", ""}, {"table", "guarded"}, {"page", 1}, {"pageSize", 10}});
    EXPECT_EQ(error_code(page), "QUERY_010") << page.value.dump();
    EXPECT_EQ(state(), before);
    Calls writable{driver_of_test(), *engine_, reader(false)};
    auto ran = writable.call("db_queries_execute", Json{{"query", "SELECT * FROM guarded"}});
    EXPECT_TRUE(ran.ok) << ran.value.dump();
    EXPECT_NE(state(), before);
  }
  EXPECT_EQ(driver_->close_and_wait(), 0);
  driver_.reset();
  engine_->client("DROP OWNED BY \"" + role + "\"; DROP ROLE \"" + role + "\"");
}

// The control: on a writable connection each text runs hit() and psql sees it.
TEST_F(ReadOnlyResolution, TheSameTextsWriteWhenTheConnectionIsWritable) {
  TempDir home;
  HeadlessClient driver(home.path());
  Calls run{driver, *engine_, connect(driver, *engine_, false)};
  for (const auto& text : texts()) {
    if (text.sql == "SELECT * FROM v_lo") continue;  // no hit(): a large object alone
    SCOPED_TRACE(text.sql);
    const std::string before = state();
    auto answer = run.call("db_queries_execute", Json{{"query", text.sql}});
    EXPECT_TRUE(answer.ok) << answer.value.dump();
    EXPECT_NE(state(), before);
  }
  EXPECT_EQ(driver.close_and_wait(), 0);
}

}  // namespace
}  // namespace quorvelin::testing::safety
