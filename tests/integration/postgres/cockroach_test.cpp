// The CockroachDB variant against the scripted wire server: what only CockroachDB
// answers (its cached-plan error fields, EXPLAIN ANALYZE as text, no pid tracking,
// no advisory-lock release after a read-only run), over libpq's extended protocol.
#include <fmt/format.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <thread>

#include "providers/database/postgres/provider/postgres_provider.h"
#include "providers/database/postgres/provider/schema_rows.h"
#include "providers/database/postgres/provider/structure_text.h"
#include "domain/database/read_bounds.h"
#include "providers/database/utils/sql/auto_limit_wrap.h"
#include "support/pgwire_peer.h"

namespace quorvelin::providers::postgres {
namespace {

using lib::AppError;
using lib::ErrorCode;
using nlohmann::json;
using testing::PgWirePeer;
using namespace std::chrono_literals;

// Describes one result column for the peer's script. The type number decides how the provider
// reads the text cell under it: "1" under 23 becomes the number 1, "t" under 16 becomes true, and
// 25 leaves text as it is.
json column(const char* name, int type) { return {{"name", name}, {"type", type}}; }

// Builds an error whose code, message and line are fixed, so two errors made here differ only in
// file and routine. The retry test relies on that to show that the message alone does not trigger
// a second run.
json cached_plan_error(const char* file, const char* routine) {
  return {{"code", "0A000"},
          {"message", "cached plan must not change result type"},
          {"file", file},
          {"routine", routine},
          {"line", "311"}};
}

// Connects a provider of the given variant to the peer's own URL. The provider holds a live
// connection, so callers declare the peer first; locals are destroyed in reverse order and the
// provider goes before its server.
std::unique_ptr<PostgresProvider> connect_to(const PgWirePeer& peer,
                                            PostgresVariant variant = PostgresVariant::CockroachDB) {
  auto settings = domain::ProviderSettings::defaults();
  auto p = std::make_unique<PostgresProvider>(settings, variant);
  p->connect_with_config(peer.url(), settings);
  return p;
}

// Counts whole-text matches, not substrings, so a statement wrapped for a row limit is not counted
// as the bare one inside it. The cast turns std::count's signed result into the unsigned type the
// expectations compare with.
std::size_t count_of(const std::vector<std::string>& texts, const std::string& text) {
  return static_cast<std::size_t>(std::count(texts.begin(), texts.end(), text));
}

TEST(CockroachPeer, ReadsTypedRowsAndReportsServerErrors) {
  QV_REQUIRE_PGWIRE_PEER();
  // The two rows put a value and then a NULL under the bigint and text columns. 9007199254740993
  // is 2^53 + 1, the first whole number a double cannot hold. The script has no entry for SELECT
  // 1, so the last check rests on the peer answering that by itself.
  PgWirePeer peer(json{{"statements",
                    json::array({{{"sql", "SELECT id, big, name, ok FROM users"},
                                  {"columns", json::array({column("id", 23), column("big", 20), column("name", 25),
                                                           column("ok", 16)})},
                                  {"rows", json::array({json::array({"1", "9007199254740993", "ann", "t"}),
                                                        json::array({"2", nullptr, nullptr, "f"})})}},
                                 {{"sql", "SELECT missing FROM users"},
                                  {"error",
                                   {{"code", "42703"},
                                    {"message", "column \"missing\" does not exist"},
                                    {"file", "column_resolver.go"},
                                    {"routine", "NewUndefinedColumnError"}}}}})}});
  auto p = connect_to(peer);
  EXPECT_EQ(p->engine_name(), "CockroachDB");
  EXPECT_FALSE(p->tracks_script_statements());
  auto result = p->execute_read("SELECT id, big, name, ok FROM users", {});
  // An ASSERT, not an EXPECT: the test must stop here on a wrong row count, because the lines
  // below index into the rows without a check.
  ASSERT_EQ(result.rows.size(), 2u);
  EXPECT_EQ(result.rows[0][0].to_json(), 1);
  // Past 2^53 a bigint travels as text, so no reader loses digits.
  EXPECT_EQ(result.rows[0][1].to_json(), "9007199254740993");
  EXPECT_EQ(result.rows[0][2].to_json(), "ann");
  EXPECT_EQ(result.rows[0][3].to_json(), true);
  EXPECT_TRUE(result.rows[1][1].to_json().is_null());
  EXPECT_TRUE(result.rows[1][2].to_json().is_null());
  // The false beside two NULL cells shows that "f" is read as a value and is not confused with a
  // missing one.
  EXPECT_EQ(result.rows[1][3].to_json(), false);

  try {
    p->execute_read("SELECT missing FROM users", {});
    // Reached only if no exception was thrown. ADD_FAILURE records the failure without throwing,
    // so the check that the connection still works runs in either case.
    ADD_FAILURE() << "an error answer was reported as success";
  } catch (const AppError& e) {
    // SQLSTATE 42703 from the server surfaces as QUERY_001, and the server's own wording must
    // survive inside the message.
    EXPECT_TRUE(e.is(ErrorCode::QUERY_001)) << e.code();
    EXPECT_NE(e.message().find("column \"missing\" does not exist"), std::string::npos) << e.message();
  }
  // The failed statement left the connection usable.
  EXPECT_EQ(p->execute_read("SELECT 1", {}).rows[0][0].to_json(), 1);
}

// Each statement is scripted to fail once and then succeed. A provider that retried the second
// statement would therefore get rows and not throw, which is how the EXPECT_THROW below detects a
// retry that should not happen.
TEST(CockroachPeer, CachedPlanRetryFollowsCockroachErrorFields) {
  QV_REQUIRE_PGWIRE_PEER();
  // The good answer is shared by both sequences. "fresh" can only be seen by a run that came after
  // the error, so reading it proves the second attempt took place.
  const json rows = {{"columns", json::array({column("v", 25)})}, {"rows", json::array({json::array({"fresh"})})}};
  PgWirePeer peer(json
      {{"statements",
        json::array({{{"sql", "SELECT v FROM cockroach_plan"},
                      {"sequence", json::array({{{"error", cached_plan_error("plan_opt.go", "runExecBuilder")}}, rows})}},
                     {{"sql", "SELECT v FROM other_plan"},
                      {"sequence", json::array({{{"error", cached_plan_error("plan_other.go", "runExecBuilder")}},
                                                rows})}}})}});
  auto p = connect_to(peer);
  // CockroachDB's own source location for the error: cleared and run once more.
  auto result = p->execute_read("SELECT v FROM cockroach_plan", {});
  // One row from the second run must reach the caller as an ordinary result, with no trace of the
  // first failure.
  ASSERT_EQ(result.rows.size(), 1u);
  EXPECT_EQ(result.rows[0][0].to_json(), "fresh");
  // The prepared statements are dropped once, between the two attempts. The statement itself is
  // then counted twice: the failed run and the repeat.
  EXPECT_EQ(count_of(peer.statements(), "DEALLOCATE ALL"), 1u);
  EXPECT_EQ(count_of(peer.statements(), "SELECT v FROM cockroach_plan"), 2u);

  // The same text from elsewhere is not the cached-plan error: no retry.
  EXPECT_THROW(p->execute_read("SELECT v FROM other_plan", {}), AppError);
  // The peer's record covers the whole test, so the count staying at 1 means the second statement
  // caused no further clearing.
  EXPECT_EQ(count_of(peer.statements(), "DEALLOCATE ALL"), 1u);
  EXPECT_EQ(count_of(peer.statements(), "SELECT v FROM other_plan"), 1u);
}

TEST(CockroachPeer, ExplainAnalyzeIsTextAndPlainExplainToo) {
  QV_REQUIRE_PGWIRE_PEER();
  const json info = json::array({column("info", 25)});
  // The script is keyed on the full text, so these entries also fix the exact prefixes the
  // provider puts before the caller's SELECT: "EXPLAIN ANALYZE " and "EXPLAIN ", with no option
  // list such as a JSON format.
  PgWirePeer peer(json{{"statements",
                    json::array({{{"sql", "EXPLAIN ANALYZE SELECT * FROM t"},
                                  {"columns", info},
                                  {"rows", json::array({json::array({"planning time: 1ms"}),
                                                        json::array({"• scan"}), json::array({"  table: t@t_pkey"})})}},
                                 {{"sql", "EXPLAIN SELECT * FROM t"},
                                  {"columns", info},
                                  {"rows", json::array({json::array({"• scan"})})}}})}});
  auto p = connect_to(peer);
  auto analysed = p->explain_analyze("SELECT * FROM t");
  EXPECT_EQ(analysed.format, domain::PlanFormat::Text);
  // Rows are joined with a newline between them and none at the end, and leading spaces are kept,
  // since the indentation carries the shape of the plan tree. Three rows give two newlines.
  EXPECT_EQ(analysed.raw, "planning time: 1ms\n• scan\n  table: t@t_pkey");
  auto plain = p->explain("SELECT * FROM t");
  EXPECT_EQ(plain.format, domain::PlanFormat::Text);
  // A plan of a single row comes back with no newline at all.
  EXPECT_EQ(plain.raw, "• scan");
}

TEST(CockroachPeer, ReadOnlyRunNeitherTracksNorReleasesAdvisoryLocks) {
  QV_REQUIRE_PGWIRE_PEER();
  // Read-only runs carry the row limit as a wrapping SELECT.
  auto wrapped = [](const char* sql) {
    // Uses the provider's own wrapping function, so the scripted text follows any change in its
    // form. The limit of 10 must equal the one passed to execute_read_only below, or the peer
    // would be sent a text it has no entry for.
    return auto_limit_wrap::wrap_if_select(sql, 10, domain::SqlDialect::Postgres, domain::SqlDialect::Postgres);
  };
  // SELECT 7 AS n is scripted twice: wrapped for the read-only run, and bare for the tracked run
  // at the end, which is given no limit.
  PgWirePeer peer(json{{"statements",
                    json::array({{{"sql", wrapped("SELECT 7 AS n")},
                                  {"columns", json::array({column("n", 23)})},
                                  {"rows", json::array({json::array({"7"})})}},
                                 {{"sql", "SELECT 7 AS n"},
                                  {"columns", json::array({column("n", 23)})},
                                  {"rows", json::array({json::array({"7"})})}},
                                 {{"sql", wrapped("SELECT slow")},
                                  {"error", {{"code", "57014"}, {"message", "timeout"}}}}})}});
  auto p = connect_to(peer);
  // The 1500ms given here is what the SET LOCAL statement_timeout = 1500 counted further down
  // comes from.
  auto result = p->execute_read_only("SELECT 7 AS n", 10, 1500ms);
  ASSERT_EQ(result.rows.size(), 1u);
  EXPECT_EQ(result.rows[0][0].to_json(), 7);
  // Turns the expected exception into a value. If nothing is thrown, the SYS_001 placeholder makes
  // the code check below fail with a readable code.
  auto e = [&] {
    try {
      p->execute_read_only("SELECT slow", 10, 1500ms);
    } catch (const AppError& err) {
      return err;
    }
    return AppError(ErrorCode::SYS_001, "no error");
  }();
  // A statement the server stops with SQLSTATE 57014 gets its own code, QUERY_006, and not the
  // general QUERY_001 of other server errors.
  EXPECT_TRUE(e.is(ErrorCode::QUERY_006)) << e.code();

  // Taken after both read-only runs, so each count of 2 is one for the run that succeeded and one
  // for the run that failed. The ROLLBACK count shows that the failed run ends its transaction
  // too, and SET LOCAL makes the timeout end with it.
  auto texts = peer.statements();
  EXPECT_EQ(count_of(texts, "BEGIN TRANSACTION READ ONLY"), 2u);
  EXPECT_EQ(count_of(texts, "SET LOCAL statement_timeout = 1500"), 2u);
  EXPECT_EQ(count_of(texts, "ROLLBACK"), 2u);
  EXPECT_EQ(count_of(texts, "SELECT pg_advisory_unlock_all()"), 0u);

  // A tracked run registers nothing and a cancel sends no request to the server.
  p->execute_read_tracked("q1", "SELECT 7 AS n", {});
  EXPECT_EQ(p->tracked_count(), 0u);
  // The answer is "requested" through both the provider and its detached canceller, although
  // nothing is tracked under q1. The peer's empty cancel record shows that this outcome does not
  // imply a request on the wire for this variant.
  EXPECT_EQ(p->cancel_query("q1"), domain::CancelOutcome::requested());
  EXPECT_EQ(p->detached_canceller()->cancel("q1"), domain::CancelOutcome::requested());
  EXPECT_TRUE(peer.records("cancel").empty());
}

// ---- Catalogue reads at the peer ----

template <class F>
AppError error_of(F&& f) {
  // Runs f and hands back its AppError by value, so it outlives the handler. Another type of
  // exception passes through to the caller. If f returns normally a failure is recorded, and the
  // SYS_001 placeholder lets the caller's checks go on.
  try {
    f();
  } catch (const AppError& e) {
    return e;
  }
  ADD_FAILURE() << "no error";
  return AppError(ErrorCode::SYS_001, "none");
}

// An agent's bounded read of rows the server sends whole (SHOW) on the variants
// the wire server stands for: a long cell is cut as it is copied, and a row of
// 16 MiB or more is refused before libpq holds it whole. The peer cuts nothing
// itself, so this says nothing of how those servers cut a wrapped SELECT.
TEST(CockroachPeer, BoundedReadsCutLongRowsAndRefuseHugeOnesOnEveryVariant) {
  QV_REQUIRE_PGWIRE_PEER();
  const std::string statement = "SHOW CREATE TABLE big";
  // The expected outcome sits beside the size that causes it. With refused false the read must
  // return a cut cell; with refused true it must throw.
  struct Case {
    const char* name;
    PostgresVariant variant;
    std::size_t cell_bytes;
    bool refused;
  };
  // 1'000'000 bytes is far over the 200-character cell bound but under the 16 MiB row limit
  // (16,777,216 bytes), so it is cut. 17u << 20 is 17,825,792 bytes, over that limit, so it is
  // refused.
  const Case cases[] = {
      {"CockroachDB, a 1 MB cell", PostgresVariant::CockroachDB, 1'000'000, false},
      {"CockroachDB, a 17 MiB cell", PostgresVariant::CockroachDB, 17u << 20, true},
      {"Redshift, a 1 MB cell", PostgresVariant::Redshift, 1'000'000, false},
      {"Redshift, a 17 MiB cell", PostgresVariant::Redshift, 17u << 20, true},
  };
  for (const auto& c : cases) {
    // The cases share the same expectations, so the trace adds the case name to a failure message
    // to tell them apart.
    SCOPED_TRACE(c.name);
    // A new peer and provider for each case, so a connection closed by one case cannot affect the
    // next. SHOW is scripted bare because it is sent unwrapped. The follow-up SELECT goes out
    // inside a row-limit wrapper, hence a pattern; [\s\S] also matches line breaks, which a plain
    // dot may not.
    PgWirePeer peer(json{{"statements",
                          json::array({{{"sql", statement},
                                        {"columns", json::array({column("table_name", 25), column("create_statement", 25)})},
                                        {"rows", json::array({json::array({"big", std::string(c.cell_bytes, 'x')})})}},
                                       {{"pattern", R"([\s\S]*SELECT 2 AS n[\s\S]*)"},
                                        {"columns", json::array({column("n", 23)})},
                                        {"rows", json::array({json::array({"2"})})}}})}});
    auto p = connect_to(peer, c.variant);
    // The bounds hold while this object lives, which is to the end of the loop body, so they cover
    // the follow-up read as well. The page bound of 1 << 20 is 1,048,576 bytes.
    domain::ReadBoundsScope bounds({.cell_chars = 200, .page_bytes = 1 << 20});
    if (c.refused) {
      const auto e = error_of([&] { p->execute_read_only(statement, 10, 5000ms); });
      EXPECT_TRUE(e.is(ErrorCode::QUERY_001)) << e.code();
      EXPECT_NE(std::string(e.what()).find("a row of the answer reaches 16 MiB, more than this read may hold"),
                std::string::npos)
          << e.what();
    } else {
      const auto result = p->execute_read_only(statement, 10, 5000ms);
      ASSERT_EQ(result.rows.size(), 1u);
      // The marker counts what was dropped, not the full length: for a cell of 1,000,000
      // characters it reads "... [999800 more chars]" after the first 200.
      EXPECT_EQ(result.rows[0][1].to_json(),
                std::string(200, 'x') + "... [" + std::to_string(c.cell_bytes - 200) + " more chars]");
    }
    // The connection that took the long row is closed; the next read gets one of its own.
    const auto next = p->execute_read_only("SELECT 2 AS n", 10, 5000ms);
    ASSERT_EQ(next.rows.size(), 1u);
    EXPECT_EQ(next.rows[0][0].to_json(), 2);
  }
}


TEST(CatalogueAtPeer, TrackedListingIsCancelledWhileThePeerHoldsItsAnswer) {
  QV_REQUIRE_PGWIRE_PEER();
  // Built by the function that supplies the listing SQL, so it equals the text sent by
  // list_tables_tracked. The wait loop needs that equality to recognise the statement at the peer.
  const std::string listing = postgres_schema::table_listing_sql(false, PostgresVariant::PostgreSQL);
  PgWirePeer peer(json{{"statements", json::array({{{"sql", listing}, {"hold", true}}})}});
  auto p = connect_to(peer, PostgresVariant::PostgreSQL);
  // The listing blocks until it is cancelled, so it runs on another thread. The lambda captures by
  // reference, which holds because p and the peer are declared before the future and so outlive
  // it.
  auto run = std::async(std::launch::async, [&] { return p->list_tables_tracked("list-1", "", false); });
  // Waits for two things: the provider has registered the run, and the peer has received the
  // statement. A cancel sent before either could find nothing to stop. The 20-second limit keeps a
  // broken run from looping forever.
  for (const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
       (p->tracked_count() == 0 || count_of(peer.statements(), listing) == 0) &&
       std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(p->tracked_count(), 1u);
  // The detached canceller sends the protocol's cancel request, which is what the
  // peer waits for.
  EXPECT_EQ(p->detached_canceller()->cancel("list-1"), domain::CancelOutcome::requested());
  // get() rethrows on this thread the exception that ended the listing, which is how error_of can
  // catch it.
  auto e = error_of([&] { run.get(); });
  EXPECT_TRUE(e.is(ErrorCode::SCHEMA_006)) << e.code() << " " << e.message();
  EXPECT_NE(e.message().find("Failed to get tables: query execution canceled"), std::string::npos) << e.message();
  // The entry is removed when the run fails too, not only when it succeeds; otherwise the id would
  // stay tracked after its query was gone.
  EXPECT_EQ(p->tracked_count(), 0u);
  ASSERT_EQ(peer.records("cancel").size(), 1u);
  // The cancel named the backend that ran the listing.
  EXPECT_EQ(peer.records("cancel")[0]["pid"], peer.records("statement").back()["pid"]);
}

// Keeps a list of rows an array. In plain nlohmann braces, a list whose elements are all two-item
// arrays starting with a string becomes an object: ["a", "f"] and ["b", null] would turn into keys
// a and b instead of two rows.
json rows_of(std::initializer_list<json> rows) { return json(rows); }

TEST(CatalogueAtPeer, SnapshotCellsTakeTheirFallbacks) {
  QV_REQUIRE_PGWIRE_PEER();
  const auto text = postgres_schema::snapshot_statements();
  // Answers with the same name that get_schema_objects is asked for below.
  const json current = {{"sql", "SELECT current_database()"},
                        {"columns", json::array({column("current_database", 19)})},
                        {"rows", rows_of({json::array({"defaultdb"})})}};
  // Tables: the schema NULL (so "public"), the comment NULL; a view by its type text.
  const json tables = {{"sql", text.tables},
                       {"columns", json::array({column("table_name", 19), column("table_schema", 19),
                                                column("table_type", 25), column("table_comment", 25)})},
                       {"rows", rows_of({json::array({"t", nullptr, "BASE TABLE", nullptr}),
                                         json::array({"v", "public", "VIEW", "a view"})})}};
  // Columns: nullable, default, position and comment NULL or of another type, one at a time.
  const json columns = {{"sql", text.columns},
                        {"columns", json::array({column("table_schema", 19), column("table_name", 19),
                                                 column("column_name", 19), column("full_type", 25),
                                                 column("is_nullable", 16), column("column_default", 25),
                                                 column("ordinal_position", 21), column("column_comment", 25)})},
                        {"rows", rows_of({json::array({nullptr, "t", "a", "integer", nullptr, "1", "1", "c"}),
                                          json::array({"public", "t", "b", "text", "f", nullptr, nullptr, nullptr}),
                                          json::array({"public", "v", "x", "integer", "t", nullptr, "1", nullptr})})}};
  // Column a has one PRIMARY KEY row. Column b has two rows that must change nothing: a NULL type
  // and a CHECK.
  const json constraints = {{"sql", text.constraints},
                            {"columns", json::array({column("table_schema", 19), column("table_name", 19),
                                                     column("column_name", 19), column("constraint_type", 25)})},
                            {"rows", rows_of({json::array({"public", "t", "a", "PRIMARY KEY"}),
                                              json::array({"public", "t", "b", nullptr}),
                                              json::array({"public", "t", "b", "CHECK"})})}};
  // A foreign key whose column lists are not arrays: empty lists.
  const json keys = {{"sql", text.foreign_keys},
                     {"columns", json::array({column("table_schema", 19), column("table_name", 19),
                                              column("constraint_name", 19), column("referenced_table", 19),
                                              column("columns", 25), column("referenced_columns", 25)})},
                     {"rows", rows_of({json::array({"public", "t", "fk", nullptr, "{a}", nullptr})})}};
  // One list is refused by the server while the others succeed. The snapshot is still returned,
  // just without that list.
  const json views = {{"sql", text.views}, {"error", {{"code", "42501"}, {"message", "permission denied"}}}};
  // The function's schema and return type are both NULL; the function is still listed and its
  // returnType is left out.
  const json functions = {{"sql", text.functions},
                          {"columns", json::array({column("function_name", 19), column("schema_name", 19),
                                                   column("return_type", 25)})},
                          {"rows", rows_of({json::array({"f", nullptr, nullptr})})}};
  // A successful answer with no rows. It must come out as an empty array, unlike the refused
  // views, whose key is absent, so a reader can tell "none" from "could not be read".
  const json procedures = {{"sql", text.procedures},
                           {"columns", json::array({column("procedure_name", 19), column("schema_name", 19)})},
                           {"rows", json::array()}};
  PgWirePeer peer(json{{"statements", json::array({current, tables, columns, constraints, keys, views, functions,
                                               procedures})}});
  auto p = connect_to(peer);
  auto snapshot = p->get_schema_objects("defaultdb").value;
  EXPECT_FALSE(snapshot.contains("views")) << snapshot.dump();
  ASSERT_EQ(snapshot["tables"].size(), 2u);
  const auto& t = snapshot["tables"][0];
  EXPECT_FALSE(t.contains("schema"));
  EXPECT_FALSE(t.contains("comment"));
  // Both columns reach table t although their rows name its schema differently: NULL for a and
  // "public" for b. Without the same fallback on both sides, a would be lost. Column x belongs to
  // the view and is not counted here.
  ASSERT_EQ(t["columns"].size(), 2u);
  EXPECT_EQ(t["columns"][0]["nullable"], true);  // NULL: true
  EXPECT_EQ(t["columns"][0]["defaultValue"], "1");
  EXPECT_EQ(t["columns"][0]["position"], 1);
  // A single PRIMARY KEY row sets both flags, since a primary key is unique by definition.
  EXPECT_EQ(t["columns"][0]["isPrimaryKey"], true);
  EXPECT_EQ(t["columns"][0]["isUnique"], true);
  EXPECT_EQ(t["columns"][1]["nullable"], false);
  EXPECT_FALSE(t["columns"][1].contains("position"));
  EXPECT_FALSE(t["columns"][1].contains("comment"));
  EXPECT_EQ(t["columns"][1]["isUnique"], false);  // a NULL or CHECK type is ignored
  ASSERT_EQ(t["foreignKeys"].size(), 1u);
  // A missing referenced table becomes an empty string, not an absent key, so the foreign key
  // stays in the list with its fields in place.
  EXPECT_EQ(t["foreignKeys"][0]["referencedTable"], "");
  // "{a}" arrives under type 25, plain text, so it is not split into a one-element list even
  // though it looks like one.
  EXPECT_EQ(t["foreignKeys"][0]["columns"], json::array());
  EXPECT_EQ(snapshot["tables"][1]["type"], "view");
  EXPECT_EQ(snapshot["tables"][1]["comment"], "a view");
  ASSERT_EQ(snapshot["functions"].size(), 1u);
  EXPECT_FALSE(snapshot["functions"][0].contains("returnType"));
  EXPECT_EQ(snapshot["procedures"], json::array());
}

TEST(CatalogueAtPeer, RequiredCellsFailTheWholeRead) {
  QV_REQUIRE_PGWIRE_PEER();
  const auto text = postgres_schema::snapshot_statements();
  const std::string columns_sql = postgres_schema::columns_statement(PostgresVariant::CockroachDB);
  // An answer with no rows has no cells to read, so a placeholder column is enough for the
  // statements whose content does not matter here.
  auto empty = [](const std::string& sql) { return json{{"sql", sql}, {"columns", json::array({column("x", 25)})}, {"rows", json::array()}}; };
  // Two cells have no fallback: the table's type, and the type of column b. Column a is complete
  // and comes first, so the second call shows that one bad row discards the rows already read
  // instead of returning a short list.
  PgWirePeer peer(json
      {{"statements",
        json::array({{{"sql", "SELECT current_database()"},
                      {"columns", json::array({column("current_database", 19)})},
                      {"rows", rows_of({json::array({"defaultdb"})})}},
                     {{"sql", text.tables},
                      {"columns", json::array({column("table_name", 19), column("table_schema", 19),
                                               column("table_type", 25), column("table_comment", 25)})},
                      {"rows", rows_of({json::array({"t", "public", nullptr, nullptr})})}},
                     empty(text.columns), empty(text.constraints), empty(text.foreign_keys),
                     {{"sql", columns_sql},
                      {"columns", json::array({column("column_name", 19), column("full_type", 25),
                                               column("is_nullable", 16), column("column_default", 25),
                                               column("ordinal_position", 21), column("column_comment", 25),
                                               column("is_primary_key", 16), column("is_foreign_key", 16),
                                               column("is_unique", 16)})},
                      {"rows", rows_of({json::array({"a", "integer", "t", nullptr, "1", nullptr, "f", "f", "f"}),
                                        json::array({"b", nullptr, "t", nullptr, "2", nullptr, nullptr, nullptr,
                                                     nullptr})})}}})}});
  auto p = connect_to(peer);
  auto no_type = error_of([&] { p->get_database_schema("defaultdb"); });
  EXPECT_TRUE(no_type.is(ErrorCode::SYS_003)) << no_type.code() << " " << no_type.message();
  // The message must name the column that was NULL, as that is what lets a reader find the bad
  // catalogue row.
  EXPECT_NE(no_type.message().find("table_type"), std::string::npos);
  auto no_full_type = error_of([&] { p->get_columns("", "t"); });
  EXPECT_TRUE(no_full_type.is(ErrorCode::SYS_003)) << no_full_type.code();
  EXPECT_NE(no_full_type.message().find("full_type"), std::string::npos);
}

TEST(CatalogueAtPeer, ServerGoneDuringTheSnapshotIsAConnectionLoss) {
  QV_REQUIRE_PGWIRE_PEER();
  const auto text = postgres_schema::snapshot_statements();
  // The peer drops the connection when it receives the columns statement. The tables answer before
  // it is valid but empty, so the snapshot has begun and asks for columns even with no table
  // listed.
  PgWirePeer peer(json{{"statements",
                        json::array({{{"sql", "SELECT current_database()"},
                                      {"columns", json::array({column("current_database", 19)})},
                                      {"rows", rows_of({json::array({"defaultdb"})})}},
                                     {{"sql", text.tables},
                                      {"columns", json::array({column("table_name", 19), column("table_schema", 19),
                                                               column("table_type", 25), column("table_comment", 25)})},
                                      {"rows", json::array()}},
                                     {{"sql", text.columns}, {"close", true}}})}});
  auto p = connect_to(peer);
  // A refused list is left out of the snapshot, but a lost connection must end the read with
  // CONN_011; otherwise a dead server would look like a database with little in it.
  auto gone = error_of([&] { p->get_schema_objects("defaultdb"); });
  EXPECT_TRUE(gone.is(ErrorCode::CONN_011)) << gone.code() << " " << gone.message();
}

// ---- What only CockroachDB answers ----

TEST(CockroachPeer, ShowCreateTakesOnlyTheCatalogueSignature) {
  QV_REQUIRE_PGWIRE_PEER();
  const json create = json::array({column("function_name", 25), column("create_statement", 25)});
  // The overload lookup offers two signatures, integer and text. The signature stands unquoted in
  // SHOW CREATE FUNCTION, unlike the schema and name, so only a text equal to one of these may be
  // put there.
  PgWirePeer peer(json{
      {"statements",
       json::array({{{"sql", postgres_helpers::kRoutineOverloads},
                     {"columns", json::array({column("args", 25)})},
                     {"rows", rows_of({json::array({"integer"}), json::array({"text"})})}},
                    {{"sql", "SHOW CREATE FUNCTION \"public\".\"calc\"(integer)"},
                     {"columns", create},
                     {"rows", rows_of({json::array({"calc", "CREATE FUNCTION calc(a INT8) ..."})})}},
                    {{"sql", "SHOW CREATE PROCEDURE \"s\".\"tidy\""},
                     {"columns", create},
                     {"rows", rows_of({json::array({"tidy", "CREATE PROCEDURE s.tidy() ..."})})}}})}});
  auto p = connect_to(peer);
  // With no schema given the routine is looked up in "public", and the requested overload
  // "integer" matches the first catalogue row.
  EXPECT_EQ(p->get_routine_ddl({std::nullopt, "calc", "function", std::string("integer")}),
            "CREATE FUNCTION calc(a INT8) ...");
  // "s.tidy(x)" is taken apart: s becomes the schema, tidy the name, and "(x)" is dropped. The
  // kind is matched whatever its case, and with no overload given the statement carries no
  // argument list.
  EXPECT_EQ(p->get_routine_ddl({std::nullopt, "s.tidy(x)", "Procedure", std::nullopt}), "CREATE PROCEDURE s.tidy() ...");
  const std::string hostile = "integer); DROP TABLE t; --";
  // This text is neither of the two listed signatures, so the call ends in the "not found" error.
  // The message quotes it, but no statement recorded by the peer may contain it.
  auto refused = error_of([&] { p->get_routine_ddl({std::nullopt, "calc", "function", hostile}); });
  EXPECT_TRUE(refused.is(ErrorCode::QUERY_001));
  EXPECT_EQ(refused.message(), "Routine overload 'calc(integer); DROP TABLE t; --)' not found in schema 'public'");
  for (const auto& text : peer.statements()) EXPECT_EQ(text.find("DROP TABLE"), std::string::npos) << text;
}

TEST(CockroachPeer, HiddenRowIdentifierIsNoKey) {
  QV_REQUIRE_PGWIRE_PEER();
  const std::string sql = postgres_schema_loader::primary_key_sql(PostgresVariant::CockroachDB);
  // The script reuses the provider's own statement, so it would match even if the hidden flag were
  // no longer selected. This check stops the test in that case.
  ASSERT_NE(sql.find("a.attishidden AS hidden"), std::string::npos);
  const json columns = json::array({column("name", 19), column("hidden", 16)});
  // The same statement gets two answers in turn: first a key made only of the hidden rowid, then
  // two ordinary columns, one with a NULL flag.
  PgWirePeer peer(json{{"statements",
                        json::array({{{"sql", sql},
                                      {"columns", columns},
                                      {"sequence", json::array({{{"columns", columns}, {"rows", rows_of({json::array({"rowid", "t"})})}},
                                                                {{"columns", columns},
                                                                 {"rows", rows_of({json::array({"a", "f"}),
                                                                                   json::array({"b", nullptr})})}}})}}})}});
  auto p = connect_to(peer);
  auto hidden = p->get_primary_key("defaultdb", "t");
  // The lookup counts as found with no columns. That differs from a failed lookup: the table was
  // read and has no key a user could see.
  ASSERT_EQ(hidden.status, domain::PrimaryKeyLookup::Status::Found);
  EXPECT_TRUE(hidden.items.empty());
  auto keyed = p->get_primary_key("defaultdb", "t");
  // A NULL flag means not hidden, so b stays in the key, and the columns keep the order in which
  // the server sent them.
  EXPECT_EQ(keyed.items, (std::vector<std::string>{"a", "b"}));
}

TEST(CockroachPeer, StatementFormsFollowTheAnnouncedVersion) {
  QV_REQUIRE_PGWIRE_PEER();
  auto empty = [](const std::string& sql) {
    return json{{"sql", sql}, {"columns", json::array({column("x", 25)})}, {"rows", json::array()}};
  };
  // 140000 is the number libpq derives from the announced "14.0.0" (14 * 10000). The statements
  // scripted with it match only if the provider picks its SQL by the version of the connected
  // server.
  const std::string old_indexes = postgres_helpers::structure_indexes_sql(140000);
  ASSERT_NE(old_indexes.find("(ix.indnkeyatts = ix.indnatts) AS plainly_inlineable"), std::string::npos);
  PgWirePeer peer(json{{"version", "14.0.0"},
                       {"statements",
                        json::array({empty(postgres_helpers::structure_columns_sql(PostgresVariant::CockroachDB, 140000)),
                                     {{"sql", old_indexes},
                                      {"columns", json::array({column("index_name", 19), column("index_type", 19),
                                                               column("is_unique", 16), column("is_primary", 16),
                                                               column("cardinality", 20), column("condition", 25),
                                                               column("index_def", 25), column("plainly_inlineable", 16),
                                                               column("column_names", 25)})},
                                      {"rows", rows_of({json::array({"t_pkey", "prefix", "t", "t", "-1", nullptr,
                                                                     nullptr, nullptr, "{id}"})})}},
                                     empty(postgres_helpers::structure_foreign_keys_sql(PostgresVariant::CockroachDB)),
                                     empty(postgres_helpers::structure_checks_sql()),
                                     empty(postgres_helpers::table_properties_sql(PostgresVariant::CockroachDB)),
                                     {{"sql", postgres_helpers::kRelationKind},
                                      {"columns", json::array({column("relkind", 25), column("view_def", 25)})},
                                      {"rows", rows_of({json::array({"r", nullptr})})}}})}});
  auto p = connect_to(peer);
  // The data is copied out of the returned temporary, so s stays valid after this statement.
  auto s = p->get_table_structure("defaultdb", "t").value["data"];
  ASSERT_EQ(s["indexes"].size(), 1u) << s.dump();
  // The server sent -1 here; a negative row estimate is reported as 0.
  EXPECT_EQ(s["indexes"][0]["cardinality"], 0);
  EXPECT_EQ(s["indexes"][0]["plainlyInlineable"], true);  // NULL: true
  EXPECT_EQ(s["indexes"][0]["columns"], json::array());   // not an array: empty
  // The relation kind "r" is an ordinary table in the catalogue, which makes the structure
  // editable.
  EXPECT_EQ(s["isEditable"], true);
  // The properties statement returned no row, and that yields null, not an empty object.
  EXPECT_TRUE(s["tableProperties"].is_null());
  // No trigger statement on CockroachDB.
  for (const auto& text : peer.statements()) EXPECT_EQ(text.find("pg_trigger"), std::string::npos);
}

}  // namespace
}  // namespace quorvelin::providers::postgres
