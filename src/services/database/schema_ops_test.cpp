// The catalogue operations over a scripted engine: what each logs, what reaches
// the engine, the connection-loss check, the column registry after database
// changes, the overview, the server version and the estimate's session.
#include "services/database/schema_ops.h"

#include <functional>

#include <gtest/gtest.h>

#include "providers/database/utils/metadata_source.h"
#include "services/database/schema_fixture.h"

namespace quorvelin::services::database {
namespace {

using domain::JsonValue;
using lib::AppError;
using lib::ErrorCode;

// Names the columns by position, so one_row({"8.0.36", "log"}) has columns c0 and c1. An empty
// list still appends a row and sets total_rows to 1, unlike a default QueryResult, which has no
// row at all; the overview cases use both to cover the two kinds of empty answer.
domain::QueryResult one_row(std::vector<JsonValue> cells) {
  domain::QueryResult r;
  for (std::size_t i = 0; i < cells.size(); ++i) {
    domain::ResultColumn column;
    column.name = "c" + std::to_string(i);
    r.columns.push_back(std::move(column));
  }
  r.rows.append_json_row(cells);
  r.total_rows = 1;
  return r;
}

// Adds a table of catalogue operations, so that the logging test and the unknown-connection test
// run the same list, and a helper that fills the column registry for the tests that check whether
// it was emptied.
class SchemaOps : public SchemaFixture {
 protected:
  // One row of the table: how to call an operation, and the log entry that the call must leave
  // behind.
  struct Op {
    const char* name;
    const char* engine_op;  ///< the provider operation the script can fail
    std::function<void(DatabaseService&, const std::string&)> run;
    // Compared with the logged statement as a whole, so a trailing blank or a backtick counts.
    const char* statement;
    // JSON null when the entry names no database, which is a different expectation from an empty
    // string.
    JsonValue database;
    const char* type;
  };

  // Two of the listings differ in the database argument alone: nullopt logs "-- LIST TABLES" with
  // a null database, while an empty string logs "-- LIST TABLES FROM " with "". The drop case
  // passes a name holding a backtick and a semicolon, and the logged text repeats it unquoted. The
  // estimate's text has the table name alone; its database appears just in the database field.
  static std::vector<Op> ops() {
    return {
        {"list databases", "list_databases",
         [](DatabaseService& s, const std::string& id) { schema_ops::list_databases(s, id); }, "-- LIST DATABASES",
         nullptr, "OTHER"},
        {"database info", "get_database_info",
         [](DatabaseService& s, const std::string& id) { schema_ops::get_database_info(s, id, "shop"); },
         "-- DATABASE INFO: shop", "shop", "OTHER"},
        {"list tables", "list_tables",
         [](DatabaseService& s, const std::string& id) { schema_ops::list_tables(s, id, std::nullopt, false); },
         "-- LIST TABLES", nullptr, "OTHER"},
        {"list tables of an empty name", "list_tables",
         [](DatabaseService& s, const std::string& id) { schema_ops::list_tables(s, id, std::string(), false); },
         "-- LIST TABLES FROM ", "", "OTHER"},
        {"list tables of a database", "list_tables",
         [](DatabaseService& s, const std::string& id) { schema_ops::list_tables(s, id, "shop", true); },
         "-- LIST TABLES FROM shop", "shop", "OTHER"},
        {"table info", "get_table_info",
         [](DatabaseService& s, const std::string& id) { schema_ops::table_info(s, id, "orders", "sales"); },
         "-- FACTS OF sales.orders", "sales", "OTHER"},
        {"estimated count", "get_estimated_row_count",
         [](DatabaseService& s, const std::string& id) { schema_ops::estimated_count(s, id, "orders", "sales"); },
         "-- ESTIMATED COUNT: orders", "sales", "OTHER"},
        {"create database", "create_database",
         [](DatabaseService& s, const std::string& id) { schema_ops::create_database(s, id, "new db", std::nullopt); },
         "CREATE DATABASE new db", nullptr, "DDL"},
        {"drop database", "drop_database",
         [](DatabaseService& s, const std::string& id) { schema_ops::drop_database(s, id, "old`; x"); },
         "DROP DATABASE old`; x", nullptr, "DDL"},
        {"rename database", "rename_database",
         [](DatabaseService& s, const std::string& id) { schema_ops::rename_database(s, id, "a", "b"); },
         "ALTER DATABASE a RENAME TO b", nullptr, "DDL"},
    };
  }

  /// Caches a (not provided) column answer for m1's orders table.
  providers::CacheKey cache_orders() {
    // The last part is the connection id, the same one the source is registered under in the next
    // statement.
    providers::CacheKey key{"shop", "orders", "m1"};
    // The source has to be registered before the load below, which passes no loader of its own.
    columns->ensure_source("m1", [&] { return std::make_shared<providers::PoolMetadataSource>(pool, "m1"); });
    // The returned value is not needed. What matters to the callers is that lookup_cached finds an
    // entry under this key from now on.
    columns->get_or_load(key, providers::MetadataKind::Descriptors);
    return key;
  }
};

// Runs each operation twice, once with the engine answering and once with it throwing
// engine_error, and expects the same log text both times. The error has no probe_liveness context,
// and the caller receives its code and message unchanged.
TEST_F(SchemaOps, EachOperationLogsOneEntryWithItsFixedTextOnSuccessAndFailure) {
  const AppError engine_error(ErrorCode::SCHEMA_005, "Failed to create database: access denied");
  for (const auto& op : ops()) {
    for (bool fails : {false, true}) {
      SCOPED_TRACE(std::string(op.name) + (fails ? " failing" : ""));
      // The sink and the scripted failures carry over between rounds. A leftover entry would break
      // the count of one, and a leftover failure would break the next succeeding round.
      sink->clear();
      schema->failures.clear();
      // Failures are looked up by the name of the provider operation, which several cases share:
      // the listing cases all fail through "list_tables".
      if (fails) schema->failures.emplace(op.engine_op, engine_error);
      // The error is kept instead of being checked in the handler, so the log entry is examined on
      // both paths by the same code.
      std::optional<AppError> thrown;
      try {
        op.run(*service, "m1");
      } catch (const AppError& e) {
        thrown = e;
      }
      auto entries = log_entries();
      // Must stop the test here, since the next statement takes the first entry.
      ASSERT_EQ(entries.size(), 1u);
      const auto& entry = entries[0];
      EXPECT_EQ(entry["statement"], op.statement);
      // Compares JSON values, so the null of a listing without a database does not match the "" of
      // the listing with an empty name.
      EXPECT_EQ(entry["database"], op.database);
      EXPECT_EQ(entry["statementType"], op.type);
      EXPECT_EQ(entry["connectionId"], "m1");
      EXPECT_TRUE(entry["executionTimeMs"].is_number_integer());
      EXPECT_EQ(entry["isError"], fails);
      if (fails) {
        ASSERT_TRUE(thrown);
        EXPECT_EQ(thrown->code(), "SCHEMA_005");
        EXPECT_EQ(thrown->message(), engine_error.message());
        // The log holds the full to_string() form of the engine error, whereas the caller's error
        // is compared by code and by message.
        EXPECT_EQ(entry["errorMessage"], engine_error.to_string());
      } else {
        // The streamed text is evaluated only when the check fails, so the empty optional is not
        // dereferenced on the passing path.
        EXPECT_FALSE(thrown) << thrown->to_string();
        EXPECT_TRUE(entry["errorMessage"].is_null());
      }
    }
  }
}

// Uses a filled registry for m1 and a snapshot of the engine trace as the state that must survive.
// The list includes create, drop and rename, which do empty the registry when they run on a known
// connection.
TEST_F(SchemaOps, UnknownConnectionFailsBeforeAnythingIsLoggedOrForgotten) {
  const auto key = cache_orders();
  // Taken after the cache is filled, so calls made by that step cannot be mistaken for calls of
  // the operations.
  const auto engine_calls = schema->trace();
  for (const auto& op : ops()) {
    SCOPED_TRACE(op.name);
    sink->clear();
    try {
      op.run(*service, "nope");
      // Reached only if the operation returned normally. ADD_FAILURE lets the loop go on to the
      // remaining operations, where FAIL would end the test.
      ADD_FAILURE() << "no error";
    } catch (const AppError& e) {
      EXPECT_EQ(e.code(), "CONN_002");
    }
    EXPECT_TRUE(log_entries().empty());
  }
  EXPECT_EQ(schema->trace(), engine_calls) << "nothing reached the engine";
  EXPECT_TRUE(columns->lookup_cached(key, providers::MetadataKind::Descriptors).has_value());
}

// Create, drop and rename must leave no cached columns for m1 even when the engine refuses them.
// Listing databases is the counter-case: it keeps the cache on both paths, which shows that the
// emptying belongs to the changes and not to every call.
TEST_F(SchemaOps, DatabaseChangesEmptyTheColumnRegistryWhetherOrNotTheyFail) {
  struct Case {
    const char* name;
    const char* engine_op;
    std::function<void()> run;
    bool forgets;
  };
  const std::vector<Case> cases = {
      {"create", "create_database", [&] { schema_ops::create_database(*service, "m1", "x", std::nullopt); }, true},
      {"drop", "drop_database", [&] { schema_ops::drop_database(*service, "m1", "x"); }, true},
      {"rename", "rename_database", [&] { schema_ops::rename_database(*service, "m1", "x", "y"); }, true},
      {"list databases", "list_databases", [&] { schema_ops::list_databases(*service, "m1"); }, false},
  };
  for (const auto& c : cases) {
    for (bool fails : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (fails ? " failing" : ""));
      schema->failures.clear();
      if (fails) schema->failures.emplace(c.engine_op, AppError(ErrorCode::RES_003, "refused"));
      // Filled again in each round, because the round before may have emptied it.
      const auto key = cache_orders();
      // Without this check an entry that was never cached would look like one that had been
      // forgotten.
      ASSERT_TRUE(columns->lookup_cached(key, providers::MetadataKind::Descriptors).has_value());
      // Failing rounds are expected to throw. The error itself does not matter here, just the
      // state of the registry after it.
      try {
        c.run();
      } catch (const AppError&) {
      }
      EXPECT_EQ(!columns->lookup_cached(key, providers::MetadataKind::Descriptors).has_value(), c.forgets);
    }
  }
}

// Scripts one and the same marked error for a listing and for a database change, so the different
// outcomes come from the operations: the listing turns QUERY_001 into CONN_011, and the change
// passes QUERY_001 on.
TEST_F(SchemaOps, MarkedListingFailureOnAnUnreachableServerBecomesConnectionLost) {
  // The probe_liveness context is the mark. The engine errors of the other tests lack it and reach
  // the caller with their own code.
  auto marked = AppError(ErrorCode::QUERY_001, "Failed to get tables: broken pipe").with_context("probe_liveness", "1");
  schema->failures.emplace("list_tables", marked);
  schema->failures.emplace("drop_database", marked);
  try {
    schema_ops::list_tables(*service, "m1", "shop", false);
    FAIL() << "no error";
  } catch (const AppError& e) {
    EXPECT_EQ(e.code(), "CONN_011");
    EXPECT_EQ(e.message(), "Connection lost - the database server is unreachable");
  }
  // Checked before the drop below, which would otherwise be counted too.
  ASSERT_EQ(log_entries().size(), 1u);
  EXPECT_EQ(log_entries()[0]["errorMessage"], marked.to_string()) << "the log keeps the engine's own error";

  // A database change reports its error as the engine gave it.
  try {
    schema_ops::drop_database(*service, "m1", "shop");
    FAIL() << "no error";
  } catch (const AppError& e) {
    EXPECT_EQ(e.code(), "QUERY_001");
  }
}

// The query id as fifth argument selects the tracked call of the engine; without it the plain
// listing is used. The trace shows both, with nothing between the colon and the bar when no
// database was given.
TEST_F(SchemaOps, TrackedListingHandsTheQueryIdToTheEngineAndLeavesNoTrackerEntry) {
  schema->tables = {domain::TableEntry{"orders", std::nullopt, "BASE TABLE", std::nullopt, false}};
  auto tracked = schema_ops::list_tables(*service, "m1", "shop", true, "q-7");
  ASSERT_EQ(tracked.size(), 1u);
  auto plain = schema_ops::list_tables(*service, "m1", std::nullopt, false);
  EXPECT_EQ(schema->trace(),
            (std::vector<std::string>{"list_tables_tracked:q-7|shop|true", "list_tables:|false"}));
  // Looked up after the call has returned, so an entry left behind by the finished listing would
  // be found here.
  EXPECT_FALSE(tracker->entry("q-7").has_value());
}

// Each field takes the first cell of its own query's answer and keeps its JSON type: a size of
// "16384" stays text and a count of 7 stays a number. A field without a usable answer is null,
// except the encoding, which falls back to "UTF-8".
TEST_F(SchemaOps, OverviewTakesTheFirstCellOfEachQueryAndNeverFailsOnAQuery) {
  const std::string size = "SELECT SUM(data_length) AS size FROM information_schema.tables";
  const std::string count = "SELECT COUNT(*) AS count FROM information_schema.tables";
  const std::string version = "SELECT version()";
  const std::string name = "SELECT DATABASE()";
  const std::string encoding = "SELECT DEFAULT_CHARACTER_SET_NAME FROM information_schema.SCHEMATA";
  struct Case {
    const char* name;
    // Filled by position: size, table count, version, database name, encoding. A nullopt means
    // that the engine has no such query.
    domain::DatabaseInfoQueries queries;
    // Keyed by the exact query text, like the failures below.
    std::map<std::string, domain::QueryResult> answers;
    std::vector<std::string> failing;
    JsonValue expected;
  };
  // The third case covers four ways of having no value: size gets a result without rows, version
  // throws, name gets a row without cells and encoding has a query but no scripted answer. The
  // table count between them still arrives, so one bad answer does not stop the rest.
  const std::vector<Case> cases = {
      {"two queries",
       {std::nullopt, count, version, std::nullopt, std::nullopt},
       {{count, one_row({3})}, {version, one_row({"3.40.1"})}},
       {},
       JsonValue::parse(R"({"database_size":null,"table_count":3,"version":"3.40.1","database_name":null,
                            "encoding":"UTF-8"})")},
      {"five queries",
       {size, count, version, name, encoding},
       {{size, one_row({"16384"})}, {count, one_row({7})}, {version, one_row({"10.11.6-MariaDB", "x"})},
        {name, one_row({"shop"})}, {encoding, one_row({"utf8mb4"})}},
       {},
       JsonValue::parse(R"({"database_size":"16384","table_count":7,"version":"10.11.6-MariaDB",
                            "database_name":"shop","encoding":"utf8mb4"})")},
      {"failing version, empty answers",
       {size, count, version, name, encoding},
       {{size, domain::QueryResult{}}, {count, one_row({7})}, {name, one_row({})}},
       {version},
       JsonValue::parse(R"({"database_size":null,"table_count":7,"version":null,"database_name":null,
                            "encoding":"UTF-8"})")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sink->clear();
    schema->info_queries = c.queries;
    schema->answers = c.answers;
    schema->failures.clear();
    for (const auto& f : c.failing) schema->failures.emplace(f, AppError(ErrorCode::QUERY_001, "no such function"));
    // The statement list grows over all cases, so its length is noted here and that prefix is cut
    // off below, leaving just what this case ran.
    const auto before = schema->statements().size();
    EXPECT_EQ(schema_ops::database_overview(*service, "m1"), c.expected);
    auto ran = schema->statements();
    ran.erase(ran.begin(), ran.begin() + static_cast<std::ptrdiff_t>(before));
    // Both sides are in order, so this also requires that a failing query is logged and that the
    // operation adds no entry of its own.
    EXPECT_EQ(logged_statements(), ran) << "only the queries themselves are logged";
  }
  // Failing queries are tolerated, but a connection that cannot be found still throws.
  try {
    schema_ops::database_overview(*service, "nope");
    FAIL() << "no error";
  } catch (const AppError& e) {
    EXPECT_EQ(e.code(), "CONN_002");
  }
}

// Scans for text from the end of the row: "8.0.36", "log", 80036 gives "log", because the number
// is passed over and "log" is the last text. A row of 15 and null has no text and gives nothing.
TEST_F(SchemaOps, ServerVersionIsTheLastTextCellOrNothing) {
  const std::string version = "SELECT version()";
  struct Case {
    const char* name;
    std::optional<std::string> query;
    // Left empty when no answer is scripted, as opposed to an empty QueryResult, which is an
    // answer without rows.
    std::optional<domain::QueryResult> answer;
    bool fails;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"text then number", version, one_row({"8.0.36", "log", 80036}), false, "log"},
      {"one text", version, one_row({"PostgreSQL 15.5"}), false, "PostgreSQL 15.5"},
      {"no text cell", version, one_row({15, nullptr}), false, std::nullopt},
      {"no row", version, domain::QueryResult{}, false, std::nullopt},
      {"query fails", version, std::nullopt, true, std::nullopt},
      {"no version query", std::nullopt, std::nullopt, false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    schema->info_queries.version = c.query;
    schema->answers.clear();
    // Stored under the query text even if the case has no version query; the cases without an
    // answer leave the map empty.
    if (c.answer) schema->answers[version] = *c.answer;
    schema->failures.clear();
    if (c.fails) schema->failures.emplace(version, AppError(ErrorCode::QUERY_001, "denied"));
    EXPECT_EQ(schema_ops::server_version(*service, "m1"), c.expected);
  }
  // Here an unknown connection gives nullopt, where the overview throws CONN_002.
  EXPECT_EQ(schema_ops::server_version(*service, "nope"), std::nullopt);
}

// A fork is used when the engine offers one and no transaction is open. In the other cases the
// count goes to the pooled provider, and the result and the log entry look the same.
TEST_F(SchemaOps, EstimateRunsOnAForkOutsideATransactionAndOnTheProviderInsideOne) {
  struct Case {
    const char* name;
    bool can_fork;
    bool in_transaction;
    // nullopt stands for an engine that has no estimate. The call is still made and logged, with a
    // null rowCount.
    std::optional<std::int64_t> estimate;
    bool on_fork;
  };
  const std::vector<Case> cases = {
      {"fork outside a transaction", true, false, 42, true},
      {"provider inside a transaction", true, true, 42, false},
      {"engine without forks", false, false, 42, false},
      {"engine without estimate", true, false, std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sink->clear();
    schema->can_fork = c.can_fork;
    schema->in_transaction = c.in_transaction;
    schema->estimate = c.estimate;
    const auto before = schema->calls().size();
    EXPECT_EQ(schema_ops::estimated_count(*service, "m1", "orders", std::nullopt), c.estimate);
    auto calls = schema->calls();
    // Makes sure this case added a call, since back() below would otherwise pick up one from an
    // earlier case.
    ASSERT_GT(calls.size(), before);
    const auto& counted = calls.back();
    EXPECT_EQ(counted.op, "get_estimated_row_count");
    // The part before the bar is the database, empty because nullopt was passed.
    EXPECT_EQ(counted.detail, "|orders");
    EXPECT_EQ(counted.instance != 0, c.on_fork) << "instance 0 is the pooled provider";
    ASSERT_EQ(log_entries().size(), 1u);
    EXPECT_EQ(log_entries()[0]["rowCount"], c.estimate ? JsonValue(*c.estimate) : JsonValue(nullptr));
    EXPECT_TRUE(log_entries()[0]["database"].is_null());
  }
}

// Goes through three states on one fixture: no column query, a query with an answer, and the same
// query failing.
TEST_F(SchemaOps, TableSchemaRunsTheEngineColumnQueryOnlyWhenThereIsOne) {
  // Without a column query the result still has all four keys, with empty lists and a null primary
  // key, so a reader need not test for their presence.
  const auto empty = schema_ops::table_schema(*service, "m1", "shop", "orders");
  EXPECT_EQ(empty, JsonValue::parse(R"({"columns":[],"indexes":[],"primaryKey":null,"foreignKeys":[]})"));
  EXPECT_TRUE(schema->statements().empty());

  schema->column_query = "SHOW COLUMNS FROM `shop`.`orders`";
  // The rows have no column headers, so the names "id" and "total" have to come from the cells
  // themselves.
  domain::QueryResult rows;
  rows.rows.append_json_row(std::vector<JsonValue>{JsonValue("id")});
  rows.rows.append_json_row(std::vector<JsonValue>{JsonValue("total")});
  schema->answers[schema->column_query] = rows;
  const auto listed = schema_ops::table_schema(*service, "m1", "shop", "orders");
  ASSERT_EQ(listed["columns"].size(), 2u);
  EXPECT_EQ(listed["columns"][1]["name"], "total");
  EXPECT_EQ(listed["primaryKey"], nullptr);
  // The first call ran nothing, so the one statement in the list belongs to the second call.
  EXPECT_EQ(schema->statements(), std::vector<std::string>{schema->column_query});

  // The answer for this text is still scripted; the failure takes precedence over it.
  schema->failures.emplace(schema->column_query, AppError(ErrorCode::QUERY_001, "Table 'orders' doesn't exist"));
  try {
    schema_ops::table_schema(*service, "m1", "shop", "orders");
    FAIL() << "no error";
  } catch (const AppError& e) {
    EXPECT_EQ(e.message(), "Table 'orders' doesn't exist");
  }
}

}  // namespace
}  // namespace quorvelin::services::database
