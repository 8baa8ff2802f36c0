// The catalogue of PostgresProvider against a real PostgreSQL 15: databases, the
// object listing, table facts and estimates, columns, the schema snapshot and the
// overload-safe drops, with the answers checked against the server's own catalogue
// (information_schema, pg_class) read through a separate libpq connection.
#include <tuple>
#include <fmt/format.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <future>
#include <map>
#include <set>
#include <thread>

#include "providers/database/postgres/provider/postgres_provider.h"
#include "providers/database/postgres/provider/schema_rows.h"
#include "support/postgres_server.h"

namespace quorvelin::providers::postgres {
namespace {

using domain::JsonValue;
using lib::AppError;
using lib::ErrorCode;
using namespace std::chrono_literals;

// Runs f and hands back the AppError it throws, so a test can check code and message after the
// call. An exception of another type passes through to the test framework. When nothing is thrown,
// the failure is recorded without ending the test and a SYS_001 placeholder comes back, so the
// caller's own checks on the code still run.
template <class F>
AppError error_of(F&& f) {
  try {
    f();
  } catch (const AppError& e) {
    return e;
  }
  ADD_FAILURE() << "no error";
  return AppError(ErrorCode::SYS_001, "none");
}

// Fixture that gives each test a provider already connected to the test's database as the plain
// PostgreSQL variant. Objects are set up with exec and expected answers read with rows or one, so
// what a test compares does not come from the provider under test.
class PgCatalogue : public testing::PostgresTest {
 protected:
  void SetUp() override {
    PostgresTest::SetUp();
    // A skip or a fatal failure in the base SetUp returns from that function alone, so its outcome
    // has to be asked for here. Without this line make() would go on to connect to a server that
    // may not be there.
    if (IsSkipped() || HasFatalFailure()) return;
    provider_ = make();
  }

  // Joins the parts as they are, with no percent-encoding, so user, password and database name
  // must hold no character that has a meaning in a URL. The odd database names used further down
  // are therefore passed to provider calls and not to this method.
  std::string url(std::string_view database) {
    auto& s = server();
    return fmt::format("postgresql://{}:{}@{}:{}/{}", s.user(), s.password(), s.host(), s.port(), database);
  }

  // Returns a new provider with its own connection. The variant changes what the provider asks and
  // answers, while the server behind it stays the same PostgreSQL; this is how the Redshift and
  // CockroachDB behaviour is exercised here.
  std::unique_ptr<PostgresProvider> make(PostgresVariant variant = PostgresVariant::PostgreSQL) {
    auto settings = domain::ProviderSettings::defaults();
    auto p = std::make_unique<PostgresProvider>(settings, variant);
    p->connect_with_config(url(database()), settings);
    return p;
  }

  // First cell of the first row as text. No row, a row without cells and an SQL NULL all become
  // "<null>", so a comparison fails with readable text instead of reading an empty optional; a
  // test that must tell these three apart needs rows itself.
  std::string one(const std::string& sql) {
    auto r = rows(sql);
    return r.empty() || r[0].empty() || !r[0][0] ? std::string("<null>") : *r[0][0];
  }

  std::unique_ptr<PostgresProvider> provider_;
};

// ---- Databases ----

TEST_F(PgCatalogue, DatabasesListInfoCreateRenameDrop) {
  auto names = provider_->list_databases();
  EXPECT_NE(std::find(names.begin(), names.end(), database()), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "postgres"), names.end());
  EXPECT_EQ(std::find(names.begin(), names.end(), "template0"), names.end());
  EXPECT_EQ(std::find(names.begin(), names.end(), "template1"), names.end());

  auto info = provider_->get_database_info(database());
  EXPECT_EQ(info.name, database());
  // The size is text, the byte count followed by " bytes". The provider and the check measure the
  // database one after the other, so a statement that writes must not be put between the two.
  EXPECT_EQ(info.size, one(fmt::format("SELECT pg_database_size('{}')", database())) + " bytes");
  EXPECT_EQ(info.charset, "UTF8");
  // The collation stays empty in the answer, although a PostgreSQL database does have one.
  EXPECT_FALSE(info.collation);
  auto missing = error_of([&] { provider_->get_database_info("no_such_database_here"); });
  EXPECT_TRUE(missing.is(ErrorCode::SCHEMA_002)) << missing.code();

  // A name with a double quote, a space and a non-ASCII letter, through create,
  // rename and drop.
  const std::string odd = database() + "_a\"b ü";
  // Both names carry a double quote, which has to be doubled inside a quoted identifier. Neither
  // holds a single quote, so the checks below can put them between '...' as they are; a name with
  // an apostrophe would break those queries.
  const std::string renamed = database() + "_r\"n";
  // The options show the leniency of the call: "utf8" is accepted in lower case, " 25 " is trimmed
  // to 25, and the unknown key "collation" is passed over without an error. The server reports the
  // encoding back under its own spelling, hence "25 UTF8" below.
  provider_->create_database(odd, std::map<std::string, std::string>{{"encoding", "utf8"},
                                                                      {"template", "template0"},
                                                                      {"connection_limit", " 25 "},
                                                                      {"collation", "ignored"}});
  EXPECT_EQ(one(fmt::format("SELECT datconnlimit::text || ' ' || pg_encoding_to_char(encoding) FROM pg_database "
                            "WHERE datname = '{}'",
                            odd)),
            "25 UTF8");
  provider_->rename_database(odd, renamed);
  // Two counts are needed: one row for the pair of names and one row for the new name together
  // prove that the old name is gone. Either count alone would also hold for a wrong result.
  EXPECT_EQ(one(fmt::format("SELECT count(*) FROM pg_database WHERE datname IN ('{}', '{}')", odd, renamed)), "1");
  EXPECT_EQ(one(fmt::format("SELECT count(*) FROM pg_database WHERE datname = '{}'", renamed)), "1");
  provider_->drop_database(renamed);
  EXPECT_EQ(one(fmt::format("SELECT count(*) FROM pg_database WHERE datname = '{}'", renamed)), "0");
  EXPECT_THROW(provider_->drop_database(renamed), lib::AppError);  // a missing database is the engine's error

  // A name that is taken has its own code, SCHEMA_005, while renaming a database that does not
  // exist gives the general QUERY_001 and looking one up gives SCHEMA_002. Callers can tell these
  // cases apart by code alone.
  auto exists = error_of([&] { provider_->create_database(database(), std::nullopt); });
  EXPECT_TRUE(exists.is(ErrorCode::SCHEMA_005)) << exists.code();
  EXPECT_NE(exists.message().find("Failed to create database: "), std::string::npos);
  auto rename_missing = error_of([&] { provider_->rename_database("no_such_db_x", "no_such_db_y"); });
  EXPECT_TRUE(rename_missing.is(ErrorCode::QUERY_001));
  // After the refused create and rename the provider still answers from the database it was
  // connected to.
  EXPECT_EQ(provider_->current_database(), database());

  // Not connected comes first, before any option is looked at.
  PostgresProvider idle(domain::ProviderSettings::defaults());
  // create_database is given the encoding "UTF-8" on purpose: the SQL builder refuses that
  // spelling with VALID_001, so getting CONN_008 proves that the connection is checked before the
  // options.
  const std::function<void()> calls[] = {
      [&] { idle.list_databases(); },
      [&] { idle.get_database_info("x"); },
      [&] { idle.create_database("x", std::map<std::string, std::string>{{"encoding", "UTF-8"}}); },
      [&] { idle.drop_database("x"); },
      [&] { idle.rename_database("x", "y"); },
      [&] { idle.current_database(); },
  };
  for (const auto& call : calls) {
    auto e = error_of(call);
    EXPECT_TRUE(e.is(ErrorCode::CONN_008)) << e.code() << " " << e.message();
  }
}

// Tests the text builder by itself, so it is a plain TEST and needs no server. The database name
// is d"b throughout, which must come out as "d""b" with the inner quote doubled.
TEST(PgCreateDatabaseSql, OptionsInFixedOrderWithTheirChecks) {
  using Options = std::map<std::string, std::string>;
  // One row per input. sql_or_error holds the full statement when error is false and the full
  // message when it is true. In the row with seven options a std::map walks the keys
  // alphabetically, from connection_limit to template, yet the statement starts with OWNER and
  // ends with CONNECTION LIMIT, so the clause order comes from the builder.
  struct Case {
    const char* name;
    Options options;
    std::string sql_or_error;
    bool error;
  } cases[] = {
      {"none", {}, "CREATE DATABASE \"d\"\"b\"", false},
      {"unknown key only", {{"collation", "C"}}, "CREATE DATABASE \"d\"\"b\"", false},
      {"all seven, map order ignored",
       {{"template", "t\"0"}, {"connection_limit", "+7"}, {"owner", "app"}, {"tablespace", "fast"},
        {"lc_ctype", "C"}, {"lc_collate", "en_US.UTF-8"}, {"encoding", "utf8"}},
       "CREATE DATABASE \"d\"\"b\" WITH OWNER = \"app\" ENCODING = 'utf8' LC_COLLATE = 'en_US.UTF-8' LC_CTYPE = 'C' "
       "TABLESPACE = \"fast\" TEMPLATE = \"t\"\"0\" CONNECTION LIMIT = 7",
       false},
      {"minus one", {{"connection_limit", "-1"}}, "CREATE DATABASE \"d\"\"b\" WITH CONNECTION LIMIT = -1", false},
      {"unicode spaces", {{"connection_limit", "\u00a025\u3000"}}, "CREATE DATABASE \"d\"\"b\" WITH CONNECTION LIMIT = 25", false},
      {"UTF-8 refused", {{"encoding", "UTF-8"}}, "Unsupported PostgreSQL encoding: 'UTF-8'", true},
      {"quote in a locale", {{"lc_collate", "C' OR '1"}}, "Invalid locale value: 'C' OR '1'", true},
      {"empty locale", {{"lc_ctype", ""}}, "Invalid locale value: ''", true},
      {"non-ASCII locale", {{"lc_ctype", "fr_FR.ü"}}, "Invalid locale value: 'fr_FR.ü'", true},
      {"fraction", {{"connection_limit", "2.5"}}, "connection_limit must be an integer, got: '2.5'", true},
      {"exponent", {{"connection_limit", "1e3"}}, "connection_limit must be an integer, got: '1e3'", true},
      {"empty", {{"connection_limit", "  "}}, "connection_limit must be an integer, got: '  '", true},
      {"past 64 bits", {{"connection_limit", "9223372036854775808"}},
       "connection_limit must be an integer, got: '9223372036854775808'", true},
      {"two signs", {{"connection_limit", "+-1"}}, "connection_limit must be an integer, got: '+-1'", true},
      {"encoding reported before locale", {{"encoding", "nope"}, {"lc_collate", "bad value"}},
       "Unsupported PostgreSQL encoding: 'nope'", true},
      {"locale reported before limit", {{"lc_ctype", "bad value"}, {"connection_limit", "x"}},
       "Invalid locale value: 'bad value'", true},
  };
  // The limit rows mark the edges of the number parser: "+7" is written as 7, no-break and
  // ideographic spaces are trimmed like ordinary ones, and 9223372036854775808, one more than the
  // largest signed 64-bit value, is refused and not clamped. The last two rows hold two bad
  // options each and fix which one is reported.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      std::string sql = postgres_schema::create_database_sql("d\"b", c.options);
      // Reached when the builder returned a statement, so it reports a row that should have been
      // refused; the check on c.error in the catch block reports the opposite case. Both
      // expectations are non-fatal, and the loop goes on to the next row.
      EXPECT_FALSE(c.error) << sql;
      EXPECT_EQ(sql, c.sql_or_error);
    } catch (const AppError& e) {
      EXPECT_TRUE(c.error) << e.message();
      EXPECT_TRUE(e.is(ErrorCode::VALID_001));
      // The message repeats the value as it was given, before trimming: two blanks as a limit are
      // quoted back as two blanks.
      EXPECT_EQ(e.message(), c.sql_or_error);
    }
  }
}

// ---- Listing, info and estimates ----

TEST_F(PgCatalogue, ListingOrdersObjectsAndFlagsSystemSchemas) {
  // The same table name in two schemas, two overloads of one function and one object of each other
  // kind, so that ordering, kinds and signatures can be checked in one listing.
  exec("CREATE SCHEMA sales");
  exec("CREATE TABLE public.orders (id int)");
  exec("CREATE TABLE sales.orders (id int)");
  exec("CREATE VIEW public.b_view AS SELECT 1 AS one");
  exec("CREATE MATERIALIZED VIEW public.c_mat AS SELECT 1 AS one");
  exec("CREATE FUNCTION public.add(a int, b int) RETURNS int LANGUAGE sql AS 'SELECT a + b'");
  exec("CREATE FUNCTION public.add(a text) RETURNS text LANGUAGE sql AS 'SELECT a'");
  exec("CREATE FUNCTION public.now_ish() RETURNS int LANGUAGE sql AS 'SELECT 1'");
  exec("CREATE PROCEDURE sales.tidy() LANGUAGE sql AS 'SELECT 1'");

  auto listed = provider_->list_tables(database(), false);
  std::vector<std::string> seen;
  for (const auto& e : listed) {
    seen.push_back(fmt::format("{}.{}:{}:{}", e.schema.value_or("?"), e.name, e.kind, e.signature.value_or("<none>")));
    EXPECT_FALSE(e.is_system) << e.name;
  }
  // Sorted by schema and then by name, with the kinds mixed: the view b_view stands between the
  // function add and the function now_ish.
  const std::vector<std::string> expected{"public.add:FUNCTION:a integer, b integer", "public.add:FUNCTION:a text",
                                          "public.b_view:VIEW:<none>", "public.c_mat:MATERIALIZED VIEW:<none>",
                                          "public.now_ish:FUNCTION:", "public.orders:TABLE:<none>",
                                          "sales.orders:TABLE:<none>", "sales.tidy:PROCEDURE:"};
  // The two overloads of add may come in either order; everything else is ordered.
  std::multiset<std::string> a(seen.begin(), seen.end()), b(expected.begin(), expected.end());
  // The multisets compare the content without regard to order and still count duplicates, which a
  // plain set would hide.
  EXPECT_EQ(a, b);
  ASSERT_EQ(seen.size(), expected.size());
  // Starts at 2 because places 0 and 1 belong to the two overloads of add. With the content
  // already equal, fixing the places from 2 onwards leaves just those two for the front. The size
  // check before it keeps the index within both vectors.
  for (std::size_t i = 2; i < seen.size(); ++i) EXPECT_EQ(seen[i], expected[i]);

  auto with_system = provider_->list_tables(database(), true);
  bool catalog = false, toast = false;
  for (const auto& e : with_system) {
    // Takes the value of is_system and not a plain true, so the check below needs pg_class to be
    // listed and to be flagged as well.
    if (e.schema == "pg_catalog" && e.name == "pg_class") catalog = e.is_system;
    if (e.schema == "pg_toast") toast = true;
  }
  EXPECT_TRUE(catalog);
  // Asking for system objects does not bring in the TOAST schema; it stays hidden in both modes.
  EXPECT_FALSE(toast);

  // Redshift lists tables and views only.
  auto redshift = make(PostgresVariant::Redshift);
  for (const auto& e : redshift->list_tables(database(), false)) {
    EXPECT_TRUE(e.kind == "TABLE" || e.kind == "VIEW") << e.kind;
  }
  // Three are b_view, public.orders and sales.orders; the materialized view and the four routines
  // drop out. The loop above would also pass on an empty list, and this count rules that out.
  EXPECT_EQ(redshift->list_tables(database(), false).size(), 3u);
}

TEST_F(PgCatalogue, TrackedListingLeavesNoEntry) {
  exec("CREATE TABLE t (id int)");
  auto listed = provider_->list_tables_tracked("list-1", database(), false);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(provider_->tracked_count(), 0u);

  auto failed = error_of([&] {
    auto cockroach = make(PostgresVariant::CockroachDB);
    // A provider that was connected and then disconnected must refuse the listing with CONN_008,
    // the same code as one that was never connected.
    cockroach->disconnect();
    cockroach->list_tables_tracked("list-2", database(), false);
  });
  EXPECT_TRUE(failed.is(ErrorCode::CONN_008)) << failed.code();
  EXPECT_EQ(provider_->tracked_count(), 0u);
}

// Follows one table through info and estimates. The estimates rest on the statistics that ANALYZE
// stores, so the inserts have to come before it; a table this small is read whole by ANALYZE,
// which makes 500 an exact figure and not an approximation.
TEST_F(PgCatalogue, TableInfoAndEstimates) {
  exec("CREATE TABLE \"Mixed\" (id int)");
  exec("INSERT INTO \"Mixed\" SELECT generate_series(1, 500)");
  exec("CREATE TABLE never_analysed (id int)");
  exec("ANALYZE \"Mixed\"");
  // An empty schema argument stands for public, as the answer's schema member shows.
  auto info = provider_->get_table_info("", "Mixed").value;
  EXPECT_EQ(info["schema"], "public");
  EXPECT_EQ(info["type"], "TABLE");
  // dump() writes a JSON number as bare digits, so equality with the server's text checks the
  // value and also that size is a number; a JSON string would carry quotes and differ.
  EXPECT_EQ(info["size"].dump(), one("SELECT pg_total_relation_size('public.\"Mixed\"')"));
  // Exact names here: the lower-case spelling is another relation.
  EXPECT_THROW(provider_->get_table_info("public", "mixed"), lib::AppError);
  // For CockroachDB the size member is left out altogether; it is not present with a null or a
  // zero.
  EXPECT_FALSE(make(PostgresVariant::CockroachDB)->get_table_info("", "Mixed").value.contains("size"));

  EXPECT_EQ(provider_->get_estimated_row_count("", "mixed"), 500);  // case-insensitive
  EXPECT_EQ(provider_->get_estimated_row_count("PUBLIC", "MIXED"), 500);
  EXPECT_EQ(provider_->get_estimated_row_count("", "never_analysed"), 0);  // reltuples -1 raised to 0
  // No value means that no such table was found, while 0 stands for a table without statistics. A
  // caller that treats the two alike loses that difference.
  EXPECT_EQ(provider_->get_estimated_row_count("", "absent"), std::nullopt);
  // Where spellings differ only in case, the exact one answers, whichever the
  // catalogue lists first.
  exec("CREATE TABLE \"MIXED\" (id int)");
  exec("INSERT INTO \"MIXED\" SELECT generate_series(1, 20)");
  exec("ANALYZE \"MIXED\"");
  // The spelling MIXED gave 500 a few lines earlier, when "Mixed" was the sole match without
  // regard to case. Now that an exact match exists it gives 20, and "Mixed" keeps its own 500.
  EXPECT_EQ(provider_->get_estimated_row_count("public", "MIXED"), 20);
  EXPECT_EQ(provider_->get_estimated_row_count("public", "Mixed"), 500);
  // The estimate is that of the whole table: the condition id > 3 leaves 497 of the 500 rows, and
  // the answer is still 500. A join of two tables and a statement that does not read get no
  // estimate at all.
  EXPECT_EQ(provider_->estimate_read_row_count("SELECT * FROM public.\"Mixed\" WHERE id > 3"), 500u);
  EXPECT_EQ(provider_->estimate_read_row_count("SELECT * FROM \"Mixed\" a JOIN never_analysed b ON a.id = b.id"),
            std::nullopt);
  EXPECT_EQ(provider_->estimate_read_row_count("DELETE FROM \"Mixed\""), std::nullopt);
}

// ---- Columns and the snapshot ----

TEST_F(PgCatalogue, ColumnsMatchTheServerCatalogue) {
  // The key is declared as (b, a), against the order of the columns, and the child refers to it in
  // that same reversed order.
  exec("CREATE TABLE parent (a int, b text, PRIMARY KEY (b, a))");
  exec("CREATE TABLE child (id serial PRIMARY KEY, code varchar(12) UNIQUE NOT NULL, gone int, pa int, pb text, "
       "note text DEFAULT 'it''s', FOREIGN KEY (pb, pa) REFERENCES parent (b, a))");
  exec("COMMENT ON COLUMN child.note IS 'the note''s text'");
  exec("ALTER TABLE child DROP COLUMN gone");  // a dropped column leaves no entry
  auto columns = provider_->get_columns("", "child");
  // Six columns were declared and gone was dropped, which leaves id, code, pa, pb and note in this
  // order. The assertion is fatal because the indexes below depend on it.
  ASSERT_EQ(columns.size(), 5u);
  EXPECT_EQ(columns[0].name, "id");
  EXPECT_TRUE(columns[0].is_primary_key);
  // A primary key column counts as unique although no UNIQUE constraint names it. The flags are
  // not tied the other way round: code is unique and not a primary key.
  EXPECT_TRUE(columns[0].is_unique);
  EXPECT_EQ(columns[0].default_value, "nextval('child_id_seq'::regclass)");
  EXPECT_EQ(columns[1].data_type, "character varying(12)");
  EXPECT_FALSE(columns[1].nullable);
  EXPECT_TRUE(columns[1].is_unique);
  EXPECT_FALSE(columns[1].is_primary_key);
  EXPECT_EQ(columns[2].name, "pa");
  EXPECT_TRUE(columns[2].is_foreign_key);
  EXPECT_TRUE(columns[3].is_foreign_key);
  EXPECT_FALSE(columns[0].is_foreign_key);
  // The position is the server's column number, not the place in the list. A dropped column keeps
  // its number, so with id 1, code 2 and gone 3, pa is the third entry and has position 4, and
  // note is the fifth with position 6.
  EXPECT_EQ(columns[2].ordinal_position, 4);
  EXPECT_EQ(columns[4].name, "note");
  // The default is the expression as the server prints it, with the cast it added, and not the
  // text typed in CREATE TABLE. The comment on the next line is plain text with its quote no
  // longer doubled.
  EXPECT_EQ(columns[4].default_value, "'it''s'::text");
  EXPECT_EQ(columns[4].comment, "the note's text");
  EXPECT_EQ(columns[4].ordinal_position, 6);
  // An unknown table gives an empty list here, where get_table_info and get_primary_key throw. The
  // same holds for the name of a database other than the connected one.
  EXPECT_TRUE(provider_->get_columns("", "nope").empty());
  EXPECT_TRUE(provider_->get_columns("another_database", "child").empty());
  // A table name with a dot is split into schema and table when the call is made this way.
  EXPECT_EQ(provider_->get_columns("", "public.parent").size(), 2u);
}

TEST_F(PgCatalogue, SnapshotAgreesWithInformationSchema) {
  exec("CREATE SCHEMA s2");
  exec("CREATE TABLE public.same (id int PRIMARY KEY, label text UNIQUE)");
  exec("CREATE TABLE s2.same (id int PRIMARY KEY, ref int REFERENCES public.same (id))");
  exec("COMMENT ON TABLE s2.same IS 'second''s'");
  exec("CREATE VIEW public.v AS SELECT id FROM public.same");
  exec("CREATE MATERIALIZED VIEW public.mv AS SELECT id FROM public.same");
  exec("CREATE FUNCTION public.f(x int) RETURNS int LANGUAGE sql AS 'SELECT x'");
  exec("CREATE PROCEDURE s2.p() LANGUAGE sql AS 'SELECT 1'");

  auto snapshot = provider_->get_schema_objects(database()).value;
  EXPECT_EQ(snapshot["databaseName"], database());
  const std::string stamp = snapshot["lastUpdated"].get<std::string>();
  // The last six characters of the stamp are the offset from UTC, written as +00:00 and not as Z.
  EXPECT_EQ(stamp.substr(stamp.size() - 6), "+00:00") << stamp;

  // The tables, in the order information_schema gives them; the materialized view is absent.
  std::vector<std::string> names;
  // A table entry without a schema member shows up as "?" in the comparison instead of stopping
  // the loop.
  for (const auto& t : snapshot["tables"]) names.push_back(t.value("schema", "?") + "." + t["name"].get<std::string>());
  std::vector<std::string> oracle;
  for (const auto& r : rows("SELECT table_schema || '.' || table_name FROM information_schema.tables WHERE "
                            "table_schema NOT IN ('pg_catalog', 'information_schema') ORDER BY table_schema, "
                            "table_name")) {
    oracle.push_back(*r[0]);
  }
  EXPECT_EQ(names, oracle);
  // Comparing with the server alone would pass if both lists were empty or wrong in the same way;
  // the literal list excludes that. It also gives the indexes used below: 0 is public.same, 1 is
  // the view and 2 is s2.same.
  EXPECT_EQ(names, (std::vector<std::string>{"public.same", "public.v", "s2.same"}));

  const auto& pub = snapshot["tables"][0];
  EXPECT_EQ(pub["type"], "table");
  ASSERT_EQ(pub["columns"].size(), 2u);
  EXPECT_EQ(pub["columns"][0]["isPrimaryKey"], true);
  EXPECT_EQ(pub["columns"][0]["isUnique"], true);
  EXPECT_EQ(pub["columns"][1]["isUnique"], true);
  EXPECT_EQ(pub["columns"][1]["isPrimaryKey"], false);
  EXPECT_EQ(snapshot["tables"][1]["type"], "view");
  const auto& second = snapshot["tables"][2];
  EXPECT_EQ(second["comment"], "second's");
  EXPECT_EQ(second["columns"][1]["isForeignKey"], true);
  ASSERT_EQ(second["foreignKeys"].size(), 1u);
  EXPECT_EQ(second["foreignKeys"][0]["referencedTable"], "same");
  EXPECT_EQ(second["foreignKeys"][0]["columns"], JsonValue::parse(R"(["ref"])"));
  EXPECT_EQ(second["foreignKeys"][0]["referencedColumns"], JsonValue::parse(R"(["id"])"));
  // The column types as information_schema's own rendering of them agrees on each name.
  EXPECT_EQ(one("SELECT count(*) FROM information_schema.columns WHERE table_schema = 's2' AND table_name = 'same'"),
            std::to_string(second["columns"].size()));

  // The view is reported twice, among the tables with type "view" and again in the list of views,
  // so code that counts objects must not add the two.
  ASSERT_TRUE(snapshot.contains("views"));
  ASSERT_EQ(snapshot["views"].size(), 1u);
  EXPECT_EQ(snapshot["views"][0]["name"], "v");
  ASSERT_EQ(snapshot["functions"].size(), 1u);
  EXPECT_EQ(snapshot["functions"][0]["returnType"], "integer");
  ASSERT_EQ(snapshot["procedures"].size(), 1u);
  EXPECT_EQ(snapshot["procedures"][0]["schema"], "s2");
}

// The snapshot as the schema commands answer it: the text written table by table
// from the catalogue's rows, after the id the service puts first.
std::string snapshot_text(PostgresProvider& provider, const std::string& database) {
  // Opens the object with an empty connectionId and leaves it open. The provider's call appends
  // the remaining members and the closing brace, so the result parses as one JSON document and can
  // be set beside the tree's dump, which begins with the same member.
  std::string out = "{\"connectionId\":\"\"";
  provider.append_schema_objects_text(database, out);
  return out;
}

// The tree's compact text with the text's own time stamp: the two are then the
// same bytes when every other member is.
std::string tree_text_stamped_as(JsonValue tree, const std::string& text) {
  // The two snapshots are taken at different moments, so their stamps differ by nature. The tree
  // is a copy, which lets one caller compare the same tree with several texts.
  tree["lastUpdated"] = JsonValue::parse(text)["lastUpdated"];
  return tree.dump();
}

// A schema with every kind of object the snapshot reads.
const char* const kEveryKind[] = {
    "CREATE SCHEMA w2",
    "CREATE SCHEMA \"w2.a\"",
    "CREATE TABLE public.a (id int PRIMARY KEY, label text UNIQUE, amount numeric(10,2) DEFAULT 0, "
    "at timestamptz(3) NOT NULL DEFAULT now(), tags text[], \"Ünï \"\"q\"\"\" varchar(9))",
    "CREATE TABLE w2.a (x int, y int, z text, PRIMARY KEY (x, y), UNIQUE (y, z), UNIQUE (y, x))",
    "CREATE TABLE w2.b (id int PRIMARY KEY, a_id int REFERENCES public.a (id), x int, y int, "
    "CONSTRAINT two FOREIGN KEY (x, y) REFERENCES w2.a (x, y), CONSTRAINT back FOREIGN KEY (y, x) "
    "REFERENCES w2.a (y, x) DEFERRABLE)",
    "COMMENT ON TABLE w2.b IS 'b''s \"quoted\" \\ text'",
    "COMMENT ON COLUMN w2.b.a_id IS E'the a\\nnext line'",
    "CREATE TABLE w2.\"a.b\" (v int PRIMARY KEY)",
    "CREATE TABLE \"w2.a\".b (w int UNIQUE)",
    "CREATE TABLE public.nothing ()",
    "ALTER TABLE public.a DROP COLUMN tags",
    "CREATE TABLE public.parts (id int, at date, PRIMARY KEY (id, at)) PARTITION BY RANGE (at)",
    "CREATE TABLE public.parts_2026 PARTITION OF public.parts FOR VALUES FROM ('2026-01-01') TO "
    "('2027-01-01')",
    "CREATE VIEW public.av AS SELECT id, label FROM public.a",
    "CREATE MATERIALIZED VIEW w2.mv AS SELECT id FROM public.a",
    "CREATE TYPE public.mood AS ENUM ('ok', 'sad')",
    "CREATE TABLE public.moods (m public.mood, g int GENERATED ALWAYS AS IDENTITY, h int GENERATED ALWAYS "
    "AS (g * 2) STORED)",
    "CREATE FUNCTION w2.f() RETURNS text LANGUAGE sql AS 'SELECT 1::text'",
    "CREATE FUNCTION public.g(x int) RETURNS SETOF int LANGUAGE sql AS 'SELECT x'",
    "CREATE PROCEDURE public.p() LANGUAGE sql AS 'SELECT 1'",
};

// The text written from rows is the tree's text byte for byte, on a schema with
// every kind of object the snapshot reads; and the statements, run on as many
// pooled sessions as the pool lends, give the same answer from a pool of one
// session or of fewer sessions than statements.
TEST_F(PgCatalogue, SnapshotTextIsTheTreesTextWhateverThePoolLends) {
  // The statements depend on their order: the foreign keys of w2.b need public.a and both the
  // primary key and the unique (y, x) of w2.a, and the views need the table they read.
  for (const char* sql : kEveryKind) exec(sql);
  const JsonValue tree = provider_->get_schema_objects(database()).value;
  const std::string whole = tree.dump();
  // These assertions make sure that the tree holds the parts that are hard to write as text: a
  // comment with an escaped line break, procedures, foreign keys and a partition. Without them the
  // byte comparison could succeed on a snapshot that lacks them all. The doubled backslash looks
  // for the two characters \n as JSON writes them.
  ASSERT_NE(whole.find("\"the a\\nnext line\""), std::string::npos) << whole;
  ASSERT_NE(whole.find("\"procedures\":[{"), std::string::npos) << whole;
  ASSERT_NE(whole.find("\"foreignKeys\":[{"), std::string::npos) << whole;
  ASSERT_NE(whole.find("parts_2026"), std::string::npos) << whole;
  // w2."a.b" and "w2.a".b keep their own columns.
  for (const auto& [schema, name, column] : {std::tuple{"w2", "a.b", "v"}, std::tuple{"w2.a", "b", "w"}}) {
    SCOPED_TRACE(std::string(schema) + " " + name);
    std::vector<std::string> columns;
    for (const auto& t : tree["tables"]) {
      if (t.value("schema", "") != schema || t["name"] != name) continue;
      for (const auto& c : t["columns"]) columns.push_back(c["name"]);
    }
    EXPECT_EQ(columns, std::vector<std::string>{column});
  }
  const std::string text = snapshot_text(*provider_, database());
  EXPECT_EQ(text, tree_text_stamped_as(tree, text));

  // Takes its argument by value, so erasing the stamp leaves the caller's tree whole for the next
  // round and for the text comparison.
  auto without_stamp = [](JsonValue snapshot) {
    snapshot.erase("lastUpdated");
    return snapshot.dump();
  };
  // With one session the statements have to share it; with three some run side by side and others
  // wait for a session. The answers must not depend on which rows arrive first.
  for (std::uint32_t sessions : {1u, 3u}) {
    SCOPED_TRACE(sessions);
    auto settings = domain::ProviderSettings::defaults();
    settings.max_connections = sessions;
    PostgresProvider narrow(settings, PostgresVariant::PostgreSQL);
    narrow.connect_with_config(url(database()), settings);
    EXPECT_EQ(without_stamp(narrow.get_schema_objects(database()).value), without_stamp(tree));
    // get_database_schema must give the same array as the tables member of the full snapshot, in
    // the same order.
    EXPECT_EQ(narrow.get_database_schema(database()).value.dump(), tree["tables"].dump());
    const std::string narrow_text = snapshot_text(narrow, database());
    EXPECT_EQ(narrow_text, tree_text_stamped_as(tree, narrow_text));
  }
}

// The columns and foreign keys as the plain statements read them: every default
// shown in its table's context, each key's columns by a subquery per key.
const char* const kPlainColumns =
    "SELECT n.nspname, pgc.relname, a.attname, format_type(a.atttypid, a.atttypmod), NOT a.attnotnull, "
    "pg_get_expr(ad.adbin, ad.adrelid), a.attnum, d.description FROM pg_attribute a "
    "JOIN pg_class pgc ON pgc.oid = a.attrelid JOIN pg_namespace n ON n.oid = pgc.relnamespace "
    "LEFT JOIN pg_attrdef ad ON ad.adrelid = a.attrelid AND ad.adnum = a.attnum "
    "LEFT JOIN pg_description d ON d.objoid = a.attrelid AND d.classoid = 'pg_catalog.pg_class'::regclass "
    "AND d.objsubid = a.attnum WHERE current_database() = $1 "
    "AND n.nspname NOT IN ('pg_catalog', 'information_schema') AND pgc.relkind IN ('r', 'p', 'm', 'v', 'f') "
    "AND a.attnum > 0 AND NOT a.attisdropped ORDER BY n.nspname, pgc.relname, a.attnum";
// Ordering by array_position keeps a key's columns in the order of the constraint. In w2.b, x is
// column 3 and y is column 4, and the key named back is (y, x): by key position the list is y, x,
// while by column number it would turn into x, y and no longer line up with the referenced
// columns. The join on pg_database gives no rows when $1 names no database.
const char* const kPlainForeignKeys =
    "SELECT nl.nspname, cl.relname, c.conname, cr.relname, "
    "(SELECT array_agg(att.attname ORDER BY array_position(c.conkey, att.attnum)) FROM pg_attribute att "
    "WHERE att.attrelid = c.conrelid AND att.attnum = ANY (c.conkey)), "
    "(SELECT array_agg(att.attname ORDER BY array_position(c.confkey, att.attnum)) FROM pg_attribute att "
    "WHERE att.attrelid = c.confrelid AND att.attnum = ANY (c.confkey)) "
    "FROM pg_constraint c JOIN pg_class cl ON cl.oid = c.conrelid JOIN pg_namespace nl ON nl.oid = cl.relnamespace "
    "JOIN pg_class cr ON cr.oid = c.confrelid JOIN pg_namespace nr ON nr.oid = cr.relnamespace "
    "JOIN pg_database db ON db.datname = $1 WHERE c.contype = 'f' "
    "AND nl.nspname NOT IN ('pg_catalog', 'information_schema') ORDER BY nl.nspname, cl.relname, c.conname";

// The snapshot's columns and foreign-key statements give the plain statements'
// rows exactly, on every kind of object and of default: the faster forms show a
// default without its table unless it names a column, and gather key columns in
// one pass.
TEST_F(PgCatalogue, SnapshotStatementsGiveThePlainStatementsRows) {
  for (const char* sql : kEveryKind) exec(sql);
  // Runs after kEveryKind because it uses the schema w2, the enum mood and the function w2.f from
  // there. The defaults cover constants, casts, function calls, sequences, a domain and generated
  // columns that name other columns. UNIQUE (n, t) is what allows public.refs to refer to that
  // pair.
  for (const char* sql : {
           "CREATE SEQUENCE w2.counter",
           "CREATE DOMAIN public.positive AS int CHECK (VALUE > 0) DEFAULT 1",
           "CREATE TABLE w2.defaults (id serial, big bigserial, n int DEFAULT nextval('w2.counter'), "
           "t text DEFAULT 'it''s' || 'x', c text COLLATE \"C\" DEFAULT 'c', at timestamptz DEFAULT "
           "CURRENT_TIMESTAMP, d date DEFAULT (now() + interval '1 day')::date, arr int[] DEFAULT ARRAY[1, 2], "
           "m public.mood DEFAULT 'ok', j jsonb DEFAULT '{\"a\": [1]}', e numeric DEFAULT -1.5e3, "
           "k text DEFAULT CASE WHEN random() > 2 THEN 'never' ELSE NULL END, f text DEFAULT w2.f(), "
           "p public.positive, u uuid DEFAULT gen_random_uuid(), "
           "g text GENERATED ALWAYS AS (t || c) STORED, gg numeric GENERATED ALWAYS AS (e * n + 1) STORED, "
           "UNIQUE (n, t))",
           "CREATE TABLE public.refs (a int, b text, self int, PRIMARY KEY (a), "
           "FOREIGN KEY (a, b) REFERENCES w2.defaults (n, t), FOREIGN KEY (self) REFERENCES public.refs (a))",
       }) {
    exec(sql);
  }
  const auto statements = postgres_schema::snapshot_statements();
  // Puts the database name in place of each $1, since rows takes finished SQL text without
  // parameters. The name goes between quotes unescaped, so it must not contain a single quote.
  auto bound = [&](std::string sql) {
    const std::string quoted = "'" + database() + "'";
    // The search goes on behind the inserted text; starting again at the same place would loop
    // without end if the database name itself contained $1.
    for (auto at = sql.find("$1"); at != std::string::npos; at = sql.find("$1", at + quoted.size())) {
      sql.replace(at, 2, quoted);
    }
    return sql;
  };
  // at_least guards against two empty results being equal. For the foreign keys the five are a_id,
  // two and back on w2.b and the two of public.refs.
  struct Case {
    const char* what;
    std::string statement;
    const char* plain;
    std::size_t at_least;
  };
  const Case cases[] = {{"columns", statements.columns, kPlainColumns, 40},
                        {"foreign keys", statements.foreign_keys, kPlainForeignKeys, 5}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto plain = rows(bound(c.plain));
    ASSERT_GE(plain.size(), c.at_least);
    // Compares whole rows in sequence, so a difference in order fails as well as one in a value.
    EXPECT_EQ(rows(bound(c.statement)), plain);
  }
  // The defaults are there to compare: the generated columns' expressions name
  // their columns, and a default of another schema's sequence is written whole.
  const auto defaults = rows(bound(statements.columns));
  std::set<std::string> shown;
  for (const auto& r : defaults) {
    // Index 5 is the printed default, the sixth column of both statements; it is NULL for a column
    // that has none. Reading it from this result relies on the two statements sharing one column
    // layout, which the comparison above checks.
    if (r[5]) shown.insert(*r[5]);
  }
  EXPECT_TRUE(shown.contains("(t || c)")) << ::testing::PrintToString(shown);
  EXPECT_TRUE(shown.contains("nextval('w2.counter'::regclass)")) << ::testing::PrintToString(shown);
}

TEST_F(PgCatalogue, SnapshotKeyFlagsAgreeWithInformationSchemaKeys) {
  // Every kind of key column: single and composite, primary, unique and foreign,
  // across schemas with the same table name, a partitioned table and its part,
  // odd names, a view and a materialized view (which have none), a dropped column.
  for (const char* sql : {
           "CREATE SCHEMA k2",
           "CREATE TABLE public.pair (a int, b int, c text, PRIMARY KEY (a, b), UNIQUE (c))",
           "CREATE TABLE k2.pair (x int PRIMARY KEY, a int, b int, u1 int, u2 int, UNIQUE (u1, u2),"
           " FOREIGN KEY (a, b) REFERENCES public.pair (a, b))",
           "CREATE TABLE public.\"Odd \"\"Name\"\"\" (\"Key Col\" int PRIMARY KEY, \"ref\" int REFERENCES k2.pair (x),"
           " gone int, kept int UNIQUE)",
           "ALTER TABLE public.\"Odd \"\"Name\"\"\" DROP COLUMN gone",
           "CREATE TABLE public.parted (id int, at date, PRIMARY KEY (id, at)) PARTITION BY RANGE (at)",
           "CREATE TABLE public.parted_2026 PARTITION OF public.parted FOR VALUES FROM ('2026-01-01') TO ('2027-01-01')",
           "CREATE TABLE public.plain (n int, m int)",
           "CREATE VIEW public.pv AS SELECT a, b FROM public.pair",
           "CREATE MATERIALIZED VIEW public.pmv AS SELECT a FROM public.pair",
       }) {
    exec(sql);
  }
  // The key columns as information_schema gives them.
  std::set<std::string> primary, foreign, unique;
  // The join uses schema and table besides the constraint name, because PostgreSQL allows the same
  // constraint name on different tables; joining on the name alone could credit one table with
  // another's key columns.
  for (const auto& r : rows("SELECT tc.table_schema || '.' || tc.table_name || '.' || kcu.column_name, tc.constraint_type "
                            "FROM information_schema.table_constraints tc JOIN information_schema.key_column_usage kcu "
                            "ON tc.constraint_name = kcu.constraint_name AND tc.table_schema = kcu.table_schema "
                            "AND tc.table_name = kcu.table_name WHERE tc.table_catalog = current_database() "
                            "AND tc.table_schema NOT IN ('pg_catalog', 'information_schema') "
                            "AND tc.constraint_type IN ('PRIMARY KEY', 'FOREIGN KEY', 'UNIQUE')")) {
    // The query lets through three constraint types, so what is neither primary nor foreign here
    // is UNIQUE. Being sets, they count a column once even if two keys of the same type use it.
    auto& set = *r[1] == "PRIMARY KEY" ? primary : *r[1] == "FOREIGN KEY" ? foreign : unique;
    set.insert(*r[0]);
  }
  ASSERT_FALSE(primary.empty());
  ASSERT_FALSE(foreign.empty());
  auto snapshot = provider_->get_schema_objects(database()).value;
  std::size_t flagged = 0;
  std::size_t seen = 0;
  for (const auto& t : snapshot["tables"]) {
    for (const auto& c : t["columns"]) {
      // Must be put together exactly as the query above does it, with dots and without quotes.
      // That is unambiguous here because none of these names contains a dot.
      const std::string key = t.value("schema", "public") + "." + t["name"].get<std::string>() + "." +
                              c["name"].get<std::string>();
      ++seen;
      SCOPED_TRACE(key);
      EXPECT_EQ(c["isPrimaryKey"], primary.contains(key));
      EXPECT_EQ(c["isForeignKey"], foreign.contains(key));
      // information_schema lists a primary key column under PRIMARY KEY alone, while the snapshot
      // also flags it as unique, so both sets have to be asked.
      EXPECT_EQ(c["isUnique"], unique.contains(key) || primary.contains(key));
      // Adds one for each set that holds the column, to match the sum of the set sizes below; a
      // column that is both a primary and a foreign key would count twice on both sides.
      flagged += primary.contains(key) + foreign.contains(key) + unique.contains(key);
    }
  }
  // The loop checks the columns the snapshot has and would not notice a key column it left out.
  // Equal totals close that gap.
  EXPECT_EQ(flagged, primary.size() + foreign.size() + unique.size()) << "every key column is in the snapshot";
  // Some columns must carry no key, or a flag wrongly set to true could go unnoticed. Here 19
  // columns are seen and 15 flagged; the other four are those of plain and of the view pv.
  EXPECT_GT(seen, flagged);
}

// Tables whose rows the snapshot's statements give in different runs: schemas
// whose byte order is not their letters' order, a table without columns, a
// materialized view (columns but no table row) between tables, a table with a
// dozen foreign keys and one with a composite and a self reference, names that
// need quotes, the same table name in three schemas, a column in a primary and a
// foreign key, a partitioned table.
std::vector<std::string> merge_schema() {
  // The byte order of the schemas is B, a, "a b", "Ünï", while by letters a would precede B.
  // Within a, the materialized view T2 falls between T and t, so its column rows arrive between
  // those of two tables and belong to neither. Referenced tables are created before the tables
  // that point at them.
  std::vector<std::string> sql = {
      "CREATE SCHEMA \"B\"",
      "CREATE SCHEMA a",
      "CREATE SCHEMA \"a b\"",
      "CREATE SCHEMA \"Ünï\"",
      "CREATE TABLE \"B\".t (id int PRIMARY KEY, \"Z\" text UNIQUE)",
      "CREATE TABLE a.\"T\" (id int PRIMARY KEY, u int UNIQUE, \"x\"\"y\" int)",
      "CREATE MATERIALIZED VIEW a.\"T2\" AS SELECT 1 AS one, 2 AS two",
      "CREATE TABLE a.t (id int PRIMARY KEY REFERENCES \"B\".t (id), ref int REFERENCES \"B\".t (id))",
      "CREATE TABLE a.\"t \" ()",
      "CREATE TABLE \"a b\".hub (id int PRIMARY KEY, k1 int, k2 int, UNIQUE (k1, k2))",
      "CREATE TABLE \"a b\".t (k2 int, k1 int, self int, id int PRIMARY KEY, "
      "CONSTRAINT \"z pair\" FOREIGN KEY (k2, k1) REFERENCES \"a b\".hub (k1, k2), "
      "CONSTRAINT a_self FOREIGN KEY (self) REFERENCES \"a b\".t (id))",
      "CREATE TABLE \"Ünï\".p (id int, at date, PRIMARY KEY (id, at)) PARTITION BY RANGE (at)",
      "CREATE TABLE \"Ünï\".p_2026 PARTITION OF \"Ünï\".p FOR VALUES FROM ('2026-01-01') TO ('2027-01-01')",
      "CREATE TABLE \"Ünï\".\"zero\" ()",
  };
  std::string many = "CREATE TABLE \"a b\".many (id int PRIMARY KEY";
  for (int i = 0; i < 12; ++i) {
    // The constraint numbers run against the column order: i = 0 gives r0 with fk_11 pointing at
    // "B".t, and i = 11 gives r11 with fk_00 pointing at "a b".hub. A list in column order thus
    // differs from one sorted by name. The two-digit padding makes text order equal to number
    // order.
    many += fmt::format(", r{} int CONSTRAINT fk_{:02} REFERENCES {} ", i, 11 - i,
                        i % 3 == 0 ? "\"B\".t (id)" : i % 3 == 1 ? "a.\"T\" (u)" : "\"a b\".hub (id)");
  }
  // Added last because the table refers to "B".t, a."T" and "a b".hub, which have to exist by
  // then.
  sql.push_back(many + ")");
  return sql;
}

// What the catalogue says of each table, written as the comparison shows it.
struct TableFacts {
  std::vector<std::string> columns;  ///< "name flags", flags of "p", "f", "u"
  std::vector<std::string> foreign_keys;  ///< "name: columns -> table(columns)", by name
  bool operator==(const TableFacts&) const = default;
};
using Facts = std::vector<std::pair<std::string, TableFacts>>;  // "schema.table", in the snapshot's order

// Turns the snapshot's JSON into plain strings that can be compared with those built from the
// server's catalogue. The table order is kept as it is found, since the order is part of what the
// test checks.
Facts facts_of_snapshot(const JsonValue& snapshot) {
  Facts out;
  for (const auto& t : snapshot["tables"]) {
    TableFacts facts;
    for (const auto& c : t["columns"]) {
      std::string flags;
      if (c["isPrimaryKey"].get<bool>()) flags += 'p';
      if (c["isForeignKey"].get<bool>()) flags += 'f';
      if (c["isUnique"].get<bool>()) flags += 'u';
      // The blank is written even without flags, so a plain column named ref would read "ref "
      // with a trailing space. The expected side builds its strings the same way, and both must
      // change together.
      facts.columns.push_back(c["name"].get<std::string>() + " " + flags);
    }
    // The foreignKeys member may be absent; such a table keeps an empty list, which is also what
    // the expected side has for it.
    if (t.contains("foreignKeys")) {
      for (const auto& k : t["foreignKeys"]) {
        // Joins the names with commas in the order of the key. The two-column key of "a b".t
        // becomes "z pair: k2,k1 -> hub(k1,k2)", so a swapped pair on either side shows as a
        // difference.
        auto joined = [](const JsonValue& list) {
          std::string s;
          for (const auto& v : list) s += (s.empty() ? "" : ",") + v.get<std::string>();
          return s;
        };
        facts.foreign_keys.push_back(k["name"].get<std::string>() + ": " + joined(k["columns"]) + " -> " +
                                     k["referencedTable"].get<std::string>() + "(" + joined(k["referencedColumns"]) +
                                     ")");
      }
    }
    out.emplace_back(t.value("schema", "?") + "." + t["name"].get<std::string>(), std::move(facts));
  }
  return out;
}

// The snapshot's text path reads every statement row by row into its own
// holders and joins them per table when it writes: on tables whose rows the
// statements give in different runs, each table still gets exactly its own
// columns, key flags and foreign keys, as information_schema and pg_constraint
// read through another connection give them, whatever the pool lends.
TEST_F(PgCatalogue, SnapshotTextJoinsEachTablesOwnRows) {
  for (const auto& sql : merge_schema()) exec(sql);
  Facts expected;
  // Enters each table first, with empty facts, in the server's order. A table without columns,
  // such as a."t ", would not turn up in the column query below and gets its place from here.
  for (const auto& r : rows("SELECT table_schema || '.' || table_name FROM information_schema.tables WHERE "
                            "table_schema NOT IN ('pg_catalog', 'information_schema') ORDER BY table_schema, "
                            "table_name")) {
    expected.emplace_back(*r[0], TableFacts{});
  }
  // Finds a table's entry by its joined name and returns a reference into the vector. These
  // references hold because nothing is added to expected after the loop above.
  auto facts = [&](const std::string& name) -> TableFacts& {
    auto it = std::find_if(expected.begin(), expected.end(), [&](const auto& e) { return e.first == name; });
    EXPECT_NE(it, expected.end()) << name;
    return it->second;
  };
  std::map<std::string, std::string> flags;  // "schema.table.column" -> "p", "f", "u" letters
  for (const auto& r : rows("SELECT tc.table_schema || '.' || tc.table_name || '.' || kcu.column_name, "
                            "string_agg(DISTINCT lower(left(tc.constraint_type, 1)), '') "
                            "FROM information_schema.table_constraints tc JOIN information_schema.key_column_usage kcu "
                            "ON tc.constraint_name = kcu.constraint_name AND tc.table_schema = kcu.table_schema "
                            "AND tc.table_name = kcu.table_name WHERE tc.table_schema NOT IN ('pg_catalog', "
                            "'information_schema') AND tc.constraint_type IN ('PRIMARY KEY', 'FOREIGN KEY', 'UNIQUE') "
                            "GROUP BY 1")) {
    std::string letters = *r[1];
    // The snapshot's order of the letters, and a primary key's column is unique too.
    std::string ordered;
    // Rebuilds the letters in the order p, f, u that facts_of_snapshot uses, and adds u wherever
    // there is a p. The column a.t.id is both a primary and a foreign key: letters sorted as "fp"
    // become "pfu".
    for (char c : {'p', 'f', 'u'}) {
      if (letters.find(c) != std::string::npos || (c == 'u' && letters.find('p') != std::string::npos)) ordered += c;
    }
    flags[*r[0]] = ordered;
  }
  for (const auto& r : rows("SELECT table_schema || '.' || table_name, column_name FROM information_schema.columns "
                            "WHERE table_schema NOT IN ('pg_catalog', 'information_schema') "
                            "AND (table_schema, table_name) IN (SELECT table_schema, table_name FROM "
                            "information_schema.tables) ORDER BY table_schema, table_name, ordinal_position")) {
    // A column without a key is not in the map, and the subscript then yields an empty string,
    // which leaves the same trailing blank as on the snapshot's side.
    facts(*r[0]).columns.push_back(*r[1] + " " + flags[*r[0] + "." + *r[1]]);
  }
  // Builds the same "name: columns -> table(columns)" text on the server. Sorting by name with the
  // "C" collation gives byte order whatever the database's own collation is, and the snapshot's
  // keys are expected in that order.
  for (const auto& r : rows("SELECT n.nspname || '.' || cl.relname, c.conname || ': ' || "
                            "(SELECT string_agg(a.attname, ',' ORDER BY array_position(c.conkey, a.attnum)) FROM "
                            "pg_attribute a WHERE a.attrelid = c.conrelid AND a.attnum = ANY (c.conkey)) || ' -> ' || "
                            "cr.relname || '(' || (SELECT string_agg(a.attname, ',' ORDER BY array_position(c.confkey, "
                            "a.attnum)) FROM pg_attribute a WHERE a.attrelid = c.confrelid AND a.attnum = ANY "
                            "(c.confkey)) || ')' FROM pg_constraint c JOIN pg_class cl ON cl.oid = c.conrelid "
                            "JOIN pg_namespace n ON n.oid = cl.relnamespace JOIN pg_class cr ON cr.oid = c.confrelid "
                            "WHERE c.contype = 'f' ORDER BY n.nspname, cl.relname, c.conname COLLATE \"C\"")) {
    facts(*r[0]).foreign_keys.push_back(*r[1]);
  }
  // Checks the expected side before it is used: the dozen keys of many, the pair on "a b".t, the
  // table without columns, and ten tables in all, which leaves out the materialized view. If one
  // of the queries above found too little, the test stops here and does not compare against
  // incomplete facts.
  ASSERT_EQ(facts("a b.many").foreign_keys.size(), 12u);
  ASSERT_EQ(facts("a b.t").foreign_keys.size(), 2u);
  ASSERT_TRUE(facts("a.t ").columns.empty());
  ASSERT_EQ(expected.size(), 10u);

  for (std::uint32_t sessions : {10u, 2u, 1u}) {
    SCOPED_TRACE(sessions);
    auto settings = domain::ProviderSettings::defaults();
    settings.max_connections = sessions;
    PostgresProvider provider(settings, PostgresVariant::PostgreSQL);
    provider.connect_with_config(url(database()), settings);
    // Goes through the text path and parses its output, so the join made while writing is tested
    // and not the tree's.
    const Facts got = facts_of_snapshot(JsonValue::parse(snapshot_text(provider, database())));
    // Fatal, because the loop below indexes both lists by the same i.
    ASSERT_EQ(got.size(), expected.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      SCOPED_TRACE(expected[i].first);
      EXPECT_EQ(got[i].first, expected[i].first);
      EXPECT_EQ(got[i].second.columns, expected[i].second.columns);
      EXPECT_EQ(got[i].second.foreign_keys, expected[i].second.foreign_keys);
    }
  }
}

// ---- Column descriptors and primary keys ----

TEST_F(PgCatalogue, PrimaryKeysInAttributeOrder) {
  exec("CREATE TABLE keyed (a int, b int, c int, PRIMARY KEY (b, a))");
  exec("CREATE TABLE loose (a int)");
  auto keyed = provider_->get_primary_key(database(), "keyed");
  ASSERT_EQ(keyed.status, domain::PrimaryKeyLookup::Status::Found);
  // The key was declared as (b, a) and comes back as a, b: the names follow the order of the
  // table's columns. A caller that needs the order of the key itself cannot take it from here.
  EXPECT_EQ(keyed.items, (std::vector<std::string>{"a", "b"}));
  auto loose = provider_->get_primary_key(database(), "public.loose");
  // A table without a primary key is still Found, with an empty list; a table that does not exist
  // throws RES_001 instead. An empty list thus means that the catalogue was read and no key is
  // there.
  ASSERT_EQ(loose.status, domain::PrimaryKeyLookup::Status::Found);
  EXPECT_TRUE(loose.items.empty());
  auto missing = error_of([&] { provider_->get_primary_key(database(), "nope"); });
  EXPECT_TRUE(missing.is(ErrorCode::RES_001));
  EXPECT_EQ(missing.message(), fmt::format("primary-key lookup: no relation nope in database {}", database()));
  // The table exists in the connected database but is asked for under "postgres". The provider
  // does not answer from its own database in that case, and the error names the database that was
  // asked for.
  auto elsewhere = error_of([&] { provider_->get_column_metadata("postgres", "keyed"); });
  EXPECT_EQ(elsewhere.message(), "column descriptor load: no relation keyed in database postgres");
}

TEST_F(PgCatalogue, DescriptorsByTypeStructure) {
  // The labels are declared in falling order and l00 is then added in front of l12. Creation order
  // would put l00 last and alphabetical order would put l12 last, so l00 at the front and l01 at
  // the back can come from the enum's own sort order alone.
  exec("CREATE TYPE many AS ENUM ('l12', 'l11', 'l10', 'l09', 'l08', 'l07', 'l06', 'l05', 'l04', 'l03', 'l02', 'l01')");
  exec("ALTER TYPE many ADD VALUE 'l00' BEFORE 'l12'");
  exec("CREATE DOMAIN positive AS int CHECK (VALUE > 0)");
  exec("CREATE DOMAIN address AS inet");
  exec("CREATE TYPE pair AS (x int, y int)");
  exec("CREATE TABLE typed (e many NOT NULL, p positive, a address, j json, i inet, iv interval, arr int[], "
       "c pair, r int4range, u uuid, ts timestamptz, n numeric(10, 2), g int GENERATED ALWAYS AS (p * 2) STORED, "
       "ia int GENERATED ALWAYS AS IDENTITY, ib int GENERATED BY DEFAULT AS IDENTITY)");
  auto lookup = provider_->get_column_metadata(database(), "typed");
  ASSERT_EQ(lookup.status, domain::ColumnMetadataLookup::Status::Found);
  ASSERT_EQ(lookup.items.size(), 15u);
  using domain::Editability;
  using domain::ParamKind;
  using domain::TypeStructure;
  // The rows stand in the table's column order, because the loop pairs them with the descriptors
  // by index; a column added to typed needs a row at the same place and a new count above. Two
  // domains differ on purpose: positive over int is Native, while address over inet is Degraded
  // although a plain inet column is Native.
  struct Want {
    const char* name;
    TypeStructure structure;
    ParamKind kind;
    Editability editability;
  } want[] = {
      {"e", TypeStructure::Enum, ParamKind::String, Editability::Native},
      {"p", TypeStructure::Domain, ParamKind::Int32, Editability::Native},
      {"a", TypeStructure::Domain, ParamKind::String, Editability::Degraded},
      // Their text reads back as the same value.
      {"j", TypeStructure::Base, ParamKind::String, Editability::Native},
      {"i", TypeStructure::Base, ParamKind::String, Editability::Native},
      {"iv", TypeStructure::Base, ParamKind::String, Editability::Native},
      {"arr", TypeStructure::Base, ParamKind::String, Editability::Native},
      {"c", TypeStructure::Composite, ParamKind::String, Editability::Degraded},
      {"r", TypeStructure::Range, ParamKind::String, Editability::Degraded},
      {"u", TypeStructure::Base, ParamKind::Uuid, Editability::Native},
      {"ts", TypeStructure::Base, ParamKind::Datetime, Editability::Native},
      {"n", TypeStructure::Base, ParamKind::Decimal, Editability::Native},
      // The server refuses a written value.
      {"g", TypeStructure::Base, ParamKind::Int32, Editability::ReadOnly},
      {"ia", TypeStructure::Base, ParamKind::Int32, Editability::ReadOnly},
      {"ib", TypeStructure::Base, ParamKind::Int32, Editability::Native},
  };
  for (std::size_t i = 0; i < std::size(want); ++i) {
    const auto& d = lookup.items[i];
    SCOPED_TRACE(want[i].name);
    EXPECT_EQ(d.name, want[i].name);
    EXPECT_EQ(d.type_structure, want[i].structure);
    EXPECT_EQ(d.param_kind, want[i].kind);
    EXPECT_EQ(d.editability, want[i].editability);
    // The descriptors of one load share a single time, so it can stand for the load as a whole.
    EXPECT_EQ(d.loaded_at, lookup.items[0].loaded_at);
  }
  const auto& e = lookup.items[0];
  EXPECT_FALSE(e.nullable);
  EXPECT_EQ(e.type_name, "many");
  EXPECT_EQ(std::to_string(e.type_oid), one("SELECT 'many'::regtype::oid"));
  ASSERT_TRUE(e.enum_labels);
  EXPECT_EQ(e.enum_labels->size(), 13u);
  EXPECT_EQ(e.enum_labels->front(), "l00");  // sort order, not creation order
  EXPECT_EQ(e.enum_labels->back(), "l01");
  // Column p has the domain positive as its type, and 23 is the oid of int, the type underneath
  // it.
  EXPECT_EQ(lookup.items[1].base_type_oid, 23u);
  // Index 11 is column n. The modifier is passed on as the server stores it, without being split
  // into precision 10 and scale 2, so the expected number is read from pg_attribute.
  EXPECT_EQ(lookup.items[11].type_modifier, std::stoi(one("SELECT atttypmod FROM pg_attribute WHERE attrelid = 'typed'::regclass AND attname = 'n'")));
}

TEST_F(PgCatalogue, DescriptorsSeeTheOpenTransactionListingDoesNot) {
  exec("CREATE TABLE growing (a int)");
  provider_->begin_transaction();
  // Goes through the provider and not through exec, so that the new column belongs to the
  // provider's open transaction and is not yet visible to other sessions.
  provider_->execute_write("ALTER TABLE growing ADD COLUMN b text", {});
  auto inside = provider_->get_column_metadata(database(), "growing");
  ASSERT_EQ(inside.status, domain::ColumnMetadataLookup::Status::Found);
  EXPECT_EQ(inside.items.size(), 2u);
  // The column listing runs on the pool and sees committed columns only.
  EXPECT_EQ(provider_->get_columns("", "growing").size(), 1u);
  // After the rollback column b no longer exists, and the descriptors must be read anew: an answer
  // kept from inside the transaction would still show two columns.
  provider_->rollback_transaction();
  auto after = provider_->get_column_metadata(database(), "growing");
  EXPECT_EQ(after.items.size(), 1u);
}

TEST_F(PgCatalogue, RefusedCatalogueReadsAreNotDeterminable) {
  exec("CREATE TABLE guarded (id int PRIMARY KEY)");
  // Roles belong to the whole server and not to one database, so the name is derived from the
  // test's database to keep it apart from roles of other tests.
  const std::string role = database() + "_reader";
  exec(fmt::format("CREATE ROLE \"{}\" LOGIN PASSWORD 'reader-pw'", role));
  exec(fmt::format("GRANT CONNECT ON DATABASE \"{}\" TO \"{}\"", database(), role));
  // Takes the right to read column facts from ordinary roles in this database. The reader can
  // still connect, and both lookups below need that catalogue.
  exec("REVOKE SELECT ON pg_catalog.pg_attribute FROM PUBLIC");
  {
    auto& s = server();
    auto settings = domain::ProviderSettings::defaults();
    PostgresProvider reader(settings);
    reader.connect_with_config(fmt::format("postgresql://{}:reader-pw@{}:{}/{}", role, s.host(), s.port(), database()),
                               settings);
    // A refused read comes back as a status and not as an exception, which keeps it distinct from
    // a table that does not exist and from one that has no key.
    EXPECT_EQ(reader.get_primary_key(database(), "guarded").status, domain::PrimaryKeyLookup::Status::NotPermitted);
    EXPECT_EQ(reader.get_column_metadata(database(), "guarded").status,
              domain::ColumnMetadataLookup::Status::NotPermitted);
    reader.disconnect();
  }
  // Cleans up in this order because the server refuses to drop a role that still holds privileges:
  // DROP OWNED removes the CONNECT right granted above, and DROP ROLE can then succeed.
  exec("GRANT SELECT ON pg_catalog.pg_attribute TO PUBLIC");
  exec(fmt::format("DROP OWNED BY \"{}\"", role));
  exec(fmt::format("DROP ROLE \"{}\"", role));
}

// ---- Drops ----

TEST_F(PgCatalogue, RoutineDropsNameExactlyOneOverload) {
  // The names one, three and both_kinds stand for one overload, several overloads, and a function
  // and a procedure that share a name. The last function has quotes in both its schema and its own
  // name.
  exec("CREATE SCHEMA \"it's\"");
  exec("CREATE FUNCTION public.one() RETURNS int LANGUAGE sql AS 'SELECT 1'");
  exec("CREATE FUNCTION public.three(a int) RETURNS int LANGUAGE sql AS 'SELECT 1'");
  exec("CREATE FUNCTION public.three(a text) RETURNS int LANGUAGE sql AS 'SELECT 1'");
  exec("CREATE FUNCTION public.three(a int, b numeric) RETURNS int LANGUAGE sql AS 'SELECT 1'");
  exec("CREATE FUNCTION public.both_kinds(a int) RETURNS int LANGUAGE sql AS 'SELECT 1'");
  exec("CREATE PROCEDURE public.both_kinds(a text) LANGUAGE sql AS 'SELECT 1'");
  exec("CREATE FUNCTION \"it's\".\"q\"\"uote\"() RETURNS int LANGUAGE sql AS 'SELECT 1'");
  using domain::ObjectKind;
  auto drop = [&](ObjectKind kind, std::string name, std::optional<std::string> signature = std::nullopt) {
    domain::DropRequest r;
    r.kind = kind;
    r.name = std::move(name);
    r.signature = std::move(signature);
    // The request's schema is filled with a value that must not show up in a statement: the schema
    // is taken from the name, "sales.orders" giving sales, and is public when the name has no dot.
    r.schema = "ignored";
    return provider_->build_drop_statement(r);
  };
  // No flag tells statements from errors. If the wrong one comes back, its text differs from
  // statement_or_error and the row fails in either branch.
  struct Case {
    const char* name;
    ObjectKind kind;
    std::string routine;
    std::optional<std::string> signature;
    std::string statement_or_error;
  } cases[] = {
      {"no arguments", ObjectKind::Function, "one", std::nullopt, "DROP FUNCTION IF EXISTS \"public\".\"one\"()"},
      {"name with its argument list", ObjectKind::Function, "public.one(integer)", std::nullopt,
       "DROP FUNCTION IF EXISTS \"public\".\"one\"()"},
      {"three without a signature", ObjectKind::Function, "three", std::nullopt,
       "Routine 'three' has 3 overloads: "},
      {"three with one", ObjectKind::Function, "three", "a integer, b numeric",
       "DROP FUNCTION IF EXISTS \"public\".\"three\"(a integer, b numeric)"},
      {"spacing differs", ObjectKind::Function, "three", "a integer,b numeric",
       "Routine overload 'three(a integer,b numeric)' not found in schema 'public'"},
      {"missing routine with a signature", ObjectKind::Function, "absent", "integer",
       "Routine 'absent' not found in schema 'public'"},
      {"function beside a procedure", ObjectKind::Function, "both_kinds", std::nullopt,
       "DROP FUNCTION IF EXISTS \"public\".\"both_kinds\"(a integer)"},
      {"procedure beside a function", ObjectKind::Procedure, "both_kinds", std::nullopt,
       "DROP PROCEDURE IF EXISTS \"public\".\"both_kinds\"(IN a text)"},
      {"quotes in names", ObjectKind::Function, "it's.q\"uote", std::nullopt,
       "DROP FUNCTION IF EXISTS \"it's\".\"q\"\"uote\"()"},
      {"a table", ObjectKind::Table, "sales.orders", std::nullopt, "DROP TABLE \"sales\".\"orders\""},
  };
  // Some rows are easy to misread. "public.one(integer)" still drops one(), so the list in the
  // name is cut off and does not serve as a signature. A given signature must match the server's
  // text to the character: without the blank after the comma the overload is not found. The table
  // row needs no sales.orders to exist, since its statement is built without a lookup.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      auto statements = drop(c.kind, c.routine, c.signature);
      ASSERT_EQ(statements.size(), 1u);
      EXPECT_EQ(statements[0], c.statement_or_error);
    } catch (const AppError& e) {
      EXPECT_TRUE(e.is(ErrorCode::QUERY_001)) << e.code();
      // Compares the beginning of the message only, because the message for several overloads goes
      // on to list them; the listed labels are checked one by one after the loop, without relying
      // on their order.
      EXPECT_EQ(e.message().substr(0, c.statement_or_error.size()), c.statement_or_error) << e.message();
    }
  }
  auto three = error_of([&] { drop(ObjectKind::Function, "three"); });
  for (const char* label : {"three(a integer)", "three(a text)", "three(a integer, b numeric)"}) {
    EXPECT_NE(three.message().find(label), std::string::npos) << three.message();
  }
  EXPECT_NE(three.message().find("Drop the specific overload using the query editor."), std::string::npos);
  auto collection = error_of([&] { drop(ObjectKind::Collection, "x"); });
  EXPECT_EQ(collection.message(), "PostgreSQL cannot drop object of type 'collection'");
  // The statement built drops exactly the named overload.
  exec(drop(ObjectKind::Function, "three", "a text")[0]);
  EXPECT_EQ(one("SELECT count(*) FROM pg_proc WHERE proname = 'three'"), "2");
}

TEST_F(PgCatalogue, RoutineLookupIsBoundWithoutStandardConformingStrings) {
  // Gives the lookup a row to find, so a condition that turned true for every routine would
  // produce a drop statement and not an error.
  exec("CREATE FUNCTION public.victim() RETURNS int LANGUAGE sql AS 'SELECT 1'");
  // A setting made with ALTER DATABASE applies to sessions opened afterwards. That is why the test
  // makes a new provider below instead of using provider_, whose session began under the old
  // value.
  exec(fmt::format("ALTER DATABASE \"{}\" SET standard_conforming_strings = off", database()));
  exec(fmt::format("ALTER DATABASE \"{}\" SET escape_string_warning = off", database()));
  auto p = make();
  domain::DropRequest r;
  r.kind = domain::ObjectKind::Function;
  // The name is x\' OR true --. With this setting off, a backslash escapes in ordinary literals,
  // so doubling the quote would give 'x\'' OR true --': the first quote is escaped, the second
  // ends the literal, and OR true becomes part of the condition. The not-found error with the name
  // unchanged shows that it was compared as a value.
  r.name = "x\\' OR true --";
  auto e = error_of([&] { p->build_drop_statement(r); });
  EXPECT_TRUE(e.is(ErrorCode::QUERY_001));
  EXPECT_EQ(e.message(), "Routine 'x\\' OR true --' not found in schema 'public'");
}

}  // namespace
}  // namespace quorvelin::providers::postgres
