// The tools over recording ports: argument tables, the texts a model gets, and
// that refused input never reaches a port.
#include <fstream>
#include <mutex>
#include <sstream>

#include <gtest/gtest.h>

#include "base/error/app_error.h"
#include "services/assistant/tools/registry.h"
#include "support/json/reader.h"

namespace quorvelin::services::assistant::tools {
namespace {

using lib::AppError;
using lib::ErrorCode;

// Every port in one object: each call is logged; answers are set per test.
struct Ports final : StatementRunner, SchemaReaderPort, ApprovedWritePort, RedisToolPort, MongoToolPort {
  // Guards the call log. Both are mutable because the port methods are const and still have to
  // record.
  mutable std::mutex mu;
  mutable std::vector<std::string> calls;
  // While set, every port method that goes through note throws this after logging. It stays set
  // until the test ends or resets it, so tests set it after their successful calls.
  std::optional<AppError> failure;
  std::vector<TableEntry> tables;
  std::vector<TableDescription> descriptions;
  std::vector<ColumnMatch> matches;
  std::vector<Json> values;
  StatementRows rows;
  std::vector<std::string> collections;
  std::vector<Json> documents;
  RedisKeyPage page;

  // The call is logged before the throw, so a failing port still leaves a trace that it was
  // reached.
  void note(std::string call) const {
    std::scoped_lock lock(mu);
    calls.push_back(std::move(call));
    if (failure) throw *failure;
  }
  static std::string db(const std::optional<std::string>& d) { return d ? *d : "<none>"; }

  // The limit is logged but not applied; the prepared rows come back whatever the tool asked for.
  StatementRows run(const std::string& c, const std::string& s, std::uint32_t limit) const override {
    note("run:" + c + ":" + s + ":" + std::to_string(limit));
    return rows;
  }
  std::vector<std::string> list_databases(const std::string& c) const override {
    note("list_databases:" + c);
    return {"a", "b"};
  }
  std::vector<TableEntry> list_tables(const std::string& c, const std::optional<std::string>& d) const override {
    note("list_tables:" + c + ":" + db(d));
    return tables;
  }
  std::vector<TableDescription> describe_tables(const std::string&, const std::optional<std::string>& d,
                                                const std::vector<std::string>& names) const override {
    // Each name is followed by a comma, including the last, so expected entries end in one:
    // "USERS,plain,nope,".
    std::string joined;
    for (const auto& n : names) joined += n + ",";
    note("describe:" + db(d) + ":" + joined);
    return descriptions;
  }
  ExplainPlan explain(const std::string&, const std::string& s) const override {
    note("explain:" + s);
    return {"Seq Scan", {}};
  }
  std::vector<ColumnMatch> search_columns(const std::string&, const std::optional<std::string>& d,
                                          const std::string& p) const override {
    note("search:" + db(d) + ":" + p);
    return matches;
  }
  std::vector<Json> sample_values(const std::string&, const std::optional<std::string>& d, const std::string& t,
                                  const std::string& col, std::uint32_t limit) const override {
    note("sample:" + db(d) + ":" + t + ":" + col + ":" + std::to_string(limit));
    return values;
  }
  // Logs with "write:" where run logs "run:", which lets a test tell which of the two ports
  // received a statement. The affected count is fixed at 3, independent of the rows.
  WriteResult execute(const std::string&, const std::string& s, std::uint32_t limit) const override {
    note("write:" + s + ":" + std::to_string(limit));
    return {rows, 3};
  }
  RedisKeyPage list_keys(const std::string&, const std::optional<std::string>& d, const std::string& p,
                         const std::optional<std::string>& cursor, std::uint32_t limit) const override {
    note("list_keys:" + db(d) + ":" + p + ":" + (cursor ? *cursor : "<none>") + ":" + std::to_string(limit));
    return page;
  }
  RedisKeyProbe get_key(const std::string&, const std::optional<std::string>& d, const std::string& k) const override {
    note("get_key:" + db(d) + ":" + k);
    return {k, "string", "v"};
  }
  // Neither the connection nor the database is logged here, so tests of this call do not pin them.
  std::vector<std::string> list_collections(const std::string&, const std::optional<std::string>&) const override {
    note("list_collections");
    return collections;
  }
  std::vector<Json> sample_documents(const std::string&, const std::optional<std::string>&, const std::string& coll,
                                     std::uint32_t size) const override {
    note("sample_documents:" + coll + ":" + std::to_string(size));
    return documents;
  }
  std::vector<Json> find_documents(const std::string&, const std::optional<std::string>&, const std::string& coll,
                                   const Json& filter, const std::optional<Json>& projection,
                                   std::uint32_t limit) const override {
    note("find:" + coll + ":" + filter.dump() + ":" + (projection ? projection->dump() : "<none>") + ":" +
         std::to_string(limit));
    return documents;
  }
};

// One Ports object stands behind several context pointers, so calls to different ports land in a
// single log in the order they were made.
class Tools : public ::testing::Test {
 protected:
  std::shared_ptr<Ports> ports = std::make_shared<Ports>();
  // `approved_writer` and `dropped` are left unset, so by default writes are only proposed and no
  // call is cancelled. A test that needs either sets it on its own copy.
  ToolContext context() const {
    ToolContext c;
    c.connection_id = "c1";
    c.database = "shop";
    c.runner = ports;
    c.schema = ports;
    c.mongo = ports;
    c.redis = ports;
    c.database_type = domain::DatabaseType::Postgresql;
    return c;
  }
  // The arguments are JSON text, not tool input: "\"SELECT 1\"" here means a bare JSON string,
  // which a tool expecting an object must refuse.
  ToolOutput call(const std::string& tool, const std::string& arguments_text, const ToolContext& ctx) {
    auto t = all_tools().find(tool);
    EXPECT_NE(t, nullptr) << tool;
    return t->execute(support::json::parse(arguments_text), ctx);
  }
  ToolOutput call(const std::string& tool, const std::string& arguments_text) {
    return call(tool, arguments_text, context());
  }
  std::string text(const ToolOutput& out) {
    EXPECT_TRUE(out.is_error);
    return out.as_text() ? *out.as_text() : "<json>";
  }
  // The counterpart for successes. Results are compared as dumped text, so the order of members is
  // part of what the tests fix, not just their values.
  std::string json(const ToolOutput& out) {
    EXPECT_FALSE(out.is_error) << (out.as_text() ? *out.as_text() : "");
    return out.as_json() ? out.as_json()->dump() : "<text>";
  }
  // Empties the log as it reads it, so each check sees only the calls made since the previous one.
  // Reading it twice in a row gives an empty second result.
  std::vector<std::string> calls() {
    std::scoped_lock lock(ports->mu);
    auto out = ports->calls;
    ports->calls.clear();
    return out;
  }
};

// The one integer rule, as every limit-taking tool applies it.
TEST_F(Tools, IntegerArgumentsClampOrTakeTheDefault) {
  // The five numbers are the limits expected at the port for each tool, in the order in which the
  // loop below calls them.
  struct Case {
    const char* limit;
    std::uint32_t statement, sample, keys, documents, find;
  };
  // The maxima are 1000, 50, 500, 20 and 100, the defaults 100, 10, 50, 5 and 20. A whole number
  // above the maximum is cut to it, even one too long for 64 bits, and 0 becomes 1. A negative
  // number takes the default instead of 1, and so do 10.0 and 1e2, which are whole in value but
  // not written as integers.
  const Case cases[] = {
      {"5000", 1000, 50, 500, 20, 100},  {"-1", 100, 10, 50, 5, 20},       {"2.5", 100, 10, 50, 5, 20},
      {"\"10\"", 100, 10, 50, 5, 20},     {"null", 100, 10, 50, 5, 20},     {"0", 1, 1, 1, 1, 1},
      {"10.0", 100, 10, 50, 5, 20},       {"1e2", 100, 10, 50, 5, 20},      {"7", 7, 7, 7, 7, 7},
      {"123456789012345678901234567890", 1000, 50, 500, 20, 100},
      {"18446744073709551615", 1000, 50, 500, 20, 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit);
    const std::string l = c.limit;
    // The limit is spliced in as raw JSON text, so spellings such as 1e2 or 10.0 reach the parser
    // exactly as listed.
    call("execute_statement", R"({"statement":"SELECT 1","limit":)" + l + "}");
    call("get_sample_values", R"({"table":"t","column":"c","limit":)" + l + "}");
    call("list_keys", R"({"limit":)" + l + "}");
    call("sample_documents", R"({"collection":"c","sample_size":)" + l + "}");
    call("find_documents", R"({"collection":"c","filter":{},"limit":)" + l + "}");
    // Comparing the whole log also shows that each tool made exactly one port call, with no retry
    // or extra lookup.
    EXPECT_EQ(calls(), (std::vector<std::string>{
                           "run:c1:SELECT 1:" + std::to_string(c.statement),
                           "sample:shop:t:c:" + std::to_string(c.sample),
                           "list_keys:shop:*:<none>:" + std::to_string(c.keys),
                           "sample_documents:c:" + std::to_string(c.documents),
                           "find:c:{}:<none>:" + std::to_string(c.find),
                       }));
  }
}

// Arguments no tool can use: the tool's own text, and no port is asked.
TEST_F(Tools, RefusedArgumentsNeverReachAPort) {
  struct Case {
    const char* tool;
    const char* arguments;
    const char* text;
  };
  const Case cases[] = {
      {"execute_statement", "[]", "Missing or non-string 'statement' field. Expected: { statement: string, limit?: integer }"},
      {"execute_statement", R"({"statement":5})", "Missing or non-string 'statement' field. Expected: { statement: string, limit?: integer }"},
      {"execute_statement", "{\"statement\":\" \\u00a0\\t\"}", "'statement' is empty."},
      {"explain_statement", "\"SELECT 1\"", "Missing or non-string 'statement' field. Expected: { statement: string }"},
      {"explain_statement", R"({"statement":"  "})", "'statement' is empty."},
      {"get_table_schema", R"({"tables":[]})", "Missing or empty 'tables' array. Expected: { tables: [string], database?: string }"},
      {"get_table_schema", R"({"tables":"users"})", "Missing or empty 'tables' array. Expected: { tables: [string], database?: string }"},
      {"get_table_schema", R"({"tables":["a",3]})", "All 'tables' entries must be strings. tables[1] is number \u2014 pass an array of table-name strings."},
      {"get_table_schema", R"({"tables":["a",{"x":1},null]})", "All 'tables' entries must be strings. tables[1] is object \u2014 pass an array of table-name strings."},
      {"get_table_schema", R"({"tables":[null]})", "All 'tables' entries must be strings. tables[0] is null \u2014 pass an array of table-name strings."},
      {"search_columns", R"({"pattern":7})", "search_columns requires `pattern` (string)."},
      {"search_columns", R"({"pattern":"   "})", "search_columns `pattern` must not be empty."},
      {"get_sample_values", R"({"column":"c"})", "get_sample_values requires `table` (string)."},
      {"get_sample_values", R"({"table":"t"})", "get_sample_values requires `column` (string)."},
      {"get_sample_values", R"({"table":"t; DROP TABLE t","column":"c"})", "table must match ^[A-Za-z0-9_.]+$ (got \"t; DROP TABLE t\")"},
      {"get_sample_values", R"({"table":"a\"b","column":"c"})", "table must match ^[A-Za-z0-9_.]+$ (got \"a\\\"b\")"},
      {"get_sample_values", R"({"table":"t","column":""})", "column must not be empty"},
      {"list_keys", R"({"pattern":""})", "pattern must not be empty"},
      {"list_keys", R"({"pattern":"a b\tc\n"})", "pattern must not contain whitespace or control characters (got \"a b\\tc\\n\")"},
      {"get_key", R"({"key":"x\u0000y\r\\"})", "key must not contain whitespace or control characters (got \"x\\0y\\r\\\\\")"},
      {"get_key", R"({"key":"a\u00a0b\u0085"})", "key must not contain whitespace or control characters (got \"a\\u{a0}b\\u{85}\")"},
      {"get_key", R"({"key":5})", "get_key requires `key` (string)."},
      {"get_key", "[]", "get_key requires `key` (string)."},
      {"get_key", R"({"key":""})", "key must not be empty"},
      {"sample_documents", R"({})", "sample_documents requires `collection` (string)."},
      {"sample_documents", R"({"collection":"system.users"})", "collection must not target a system.* namespace"},
      {"sample_documents", R"({"collection":"a b"})", "collection must match ^[A-Za-z0-9_.\\-]+$ (got \"a b\")"},
      {"find_documents", R"({"collection":"c$"})", "collection must match ^[A-Za-z0-9_.\\-]+$ (got \"c$\")"},
      {"find_documents", R"({"collection":"c"})", "find_documents requires `filter` (object). Use {} for no filter."},
      {"find_documents", R"({"collection":"c","filter":[]})", "find_documents `filter` must be an object."},
      {"find_documents", R"({"collection":"c","filter":{},"projection":null})", "find_documents `projection` must be an object."},
      {"find_documents", R"({"collection":"c","filter":{"a":[{"b":{"$WHERE":"1"}}]}})", "filter must not run server-side JavaScript ('$WHERE' is refused)"},
      {"find_documents", R"({"collection":"c","filter":{"$function":1},"projection":{"MapReduce":1}})", "filter must not run server-side JavaScript ('$function' is refused)"},
      {"find_documents", R"({"collection":"c","filter":{},"projection":{"x":{"MapReduce":1}}})", "projection must not run server-side JavaScript ('MapReduce' is refused)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + " " + c.arguments);
    EXPECT_EQ(text(call(c.tool, c.arguments)), c.text);
    // Checked inside the loop so that a leaked call is blamed on its own case; the log is also
    // emptied for the next one.
    EXPECT_TRUE(calls().empty());
  }
  // A string value that merely names a refused operator is data.
  json(call("find_documents", R"({"collection":"system","filter":{"a":"$where"}})"));
  // The collection name "system" passes as well, since only the "system." prefix is refused. The
  // trailing 20 is the default limit.
  EXPECT_EQ(calls(), (std::vector<std::string>{R"(find:system:{"a":"$where"}:<none>:20)"}));
}

// The three tools go through three different ports (statement runner, Redis and schema reader), so
// the cancellation check is shown for each kind.
TEST_F(Tools, ADroppedCallNeverReachesItsPort) {
  auto dropped = context();
  dropped.dropped = runtime::CancellationToken();
  // Cancelled before the first call, so the outcome does not depend on timing and no second thread
  // is needed.
  dropped.dropped->cancel();
  EXPECT_EQ(text(call("execute_statement", R"({"statement":"SELECT 1"})", dropped)),
            "Execution failed [QUERY_002]: Query was cancelled");
  // Most failures start with the tool's own name; execute_statement above uses "Execution failed"
  // instead.
  EXPECT_EQ(text(call("list_keys", "{}", dropped)), "list_keys failed [QUERY_002]: Query was cancelled");
  EXPECT_EQ(text(call("get_table_schema", R"({"tables":["t"]})", dropped)),
            "get_table_schema failed [QUERY_002]: Query was cancelled");
  EXPECT_TRUE(calls().empty());
}

TEST_F(Tools, JavaScriptRefusalWalksDeepNestingWithoutRecursion) {
  std::string deep;
  // Each round opens an array and an object, so 5000 rounds give 10,000 containers around the
  // innermost object. The closing loop must run equally often and close in reverse order.
  for (int i = 0; i < 5000; ++i) deep += "[{\"k\":";
  deep += R"({"$where":1})";
  for (int i = 0; i < 5000; ++i) deep += "}]";
  // The arguments are assembled by hand and given straight to validate_arguments, because the
  // fixture's call would send them through the strict reader first.
  Json arguments = Json::object();
  arguments["collection"] = "c";
  arguments["filter"] = Json::parse(deep);  // deeper than the strict reader's own limit
  auto tool = all_tools().find("find_documents");
  // The refused name sits at the very bottom, so this passes only if the walk gets through every
  // level. An empty result would not compare equal to the text.
  EXPECT_EQ(tool->validate_arguments(arguments), "filter must not run server-side JavaScript ('$where' is refused)");
}

TEST_F(Tools, StatementToolRunsReadsProposesWritesAndRefusesTheRest) {
  ports->rows = StatementRows{{"a"}, {{1}, {2}}, 2, 2};
  EXPECT_EQ(json(call("execute_statement", R"({"statement":" SELECT a FROM t ","limit":2})")),
            R"({"columns":["a"],"rows":[[1],[2]],"row_count":2,"effective_limit":2})");
  // The blanks around the statement are still there: they are ignored when deciding whether it is
  // empty, but not removed from what is sent.
  EXPECT_EQ(calls(), (std::vector<std::string>{"run:c1: SELECT a FROM t :2"})) << "passed on as received";

  const std::string write = text(call("execute_statement", R"({"statement":"DELETE FROM users"})"));
  // rfind with position 0 can match only at the start, so this is a prefix test. The reason that
  // follows the prefix is left open.
  EXPECT_EQ(write.rfind("Statement requires user confirmation and cannot be auto-executed: ", 0), 0u) << write;
  EXPECT_NE(write.find("\nPropose the statement as text in your reply; the user will run it via the UI."),
            std::string::npos);
  // The raw string needs the delimiter j because the statement contains )\" , which would end a
  // plain raw literal early. This SELECT is rejected outright rather than offered to the user for
  // confirmation.
  EXPECT_EQ(text(call("execute_statement", R"j({"statement":"SELECT pg_sleep(10)"})j"))
                .rfind("Statement rejected by safety classifier: ", 0),
            0u);
  // Covers both the proposed write and the rejected statement: neither reached the runner.
  EXPECT_TRUE(calls().empty());

  // Only a context with an approved writer runs the write.
  auto with_writer = context();
  with_writer.approved_writer = ports;
  // The limit of 0 also shows that clamping applies on the write path: the log below ends in 1.
  EXPECT_EQ(json(call("execute_statement", R"({"statement":"DELETE FROM users","limit":0})", with_writer)),
            R"({"rows_affected":3,"columns":["a"],"rows":[[1],[2]]})");
  EXPECT_EQ(calls(), (std::vector<std::string>{"write:DELETE FROM users:1"}));

  // Built from the code alone, so the text after the bracket is that code's default message.
  ports->failure = AppError::from_code(ErrorCode::QUERY_006);
  EXPECT_EQ(text(call("execute_statement", R"({"statement":"SELECT 1"})")),
            "Execution failed [QUERY_006]: Query execution timed out");
}

TEST_F(Tools, OversizedStatementResultIsCappedWithItsReportLast) {
  StatementRows big;
  big.columns = {"id", "text"};
  // Each row carries 40 characters of text, so 2000 rows hold at least 80,000, well over the 32768
  // checked at the end.
  for (int i = 0; i < 2000; ++i) big.rows.push_back({i, std::string(40, 'x')});
  big.row_count = big.rows.size();
  ports->rows = big;
  const auto out = call("execute_statement", R"({"statement":"SELECT * FROM t","limit":1000})");
  ASSERT_FALSE(out.is_error);
  const Json& j = *out.as_json();
  std::vector<std::string> keys;
  // Collected by iteration so that their order is checked too: the truncation report has to come
  // after the data it describes.
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"columns", "rows", "row_count", "effective_limit", "size_truncation"}));
  // Trimming shortens the rows array but leaves this number alone, so the answer still tells how
  // many rows the runner returned.
  EXPECT_EQ(j["row_count"], 2000) << "the runner's count stays";
  EXPECT_LT(j["rows"].size(), 2000u);
  EXPECT_EQ(j["size_truncation"]["trimmed_array"]["key"], "rows");
  // The report must agree with the array actually sent, whatever number of rows fits.
  EXPECT_EQ(j["size_truncation"]["trimmed_array"]["kept"], j["rows"].size());
  // The report is taken out before measuring, so the bound is checked on the result without it.
  Json without = j;
  without.erase("size_truncation");
  EXPECT_LE(without.dump().size(), 32768u);
}

TEST_F(Tools, ExplainExplainsOnlyReads) {
  // The statement goes to the port with its blanks, as the log on the next line shows, while the
  // answer carries only the plan and its warnings.
  EXPECT_EQ(json(call("explain_statement", R"({"statement":"  SELECT 1  "})")), R"({"plan":"Seq Scan","warnings":[]})");
  EXPECT_EQ(calls(), (std::vector<std::string>{"explain:  SELECT 1  "}));
  const std::string dml = text(call("explain_statement", R"({"statement":"UPDATE t SET a = 1"})"));
  EXPECT_EQ(dml.rfind("Cannot EXPLAIN write statement (DML): ", 0), 0u) << dml;
  EXPECT_NE(dml.find("\nOnly read-shaped statements (SELECT) are explainable."), std::string::npos);
  // Starting with SELECT is not enough: a call to set_config is rejected, and with a different
  // prefix from the one for plain writes.
  EXPECT_EQ(text(call("explain_statement", R"j({"statement":"SELECT set_config('a','b',false)"})j")).rfind("Statement rejected: ", 0), 0u);
  EXPECT_TRUE(calls().empty());
  // Here the error has its own message, and that is the text shown after the code in place of a
  // default.
  ports->failure = AppError(ErrorCode::CONN_002, "x");
  EXPECT_EQ(text(call("explain_statement", R"({"statement":"SELECT 1"})")), "explain_statement failed [CONN_002]: x");
}

TEST_F(Tools, CatalogueToolsFallBackToTheCurrentDatabase) {
  // The first entry has no schema and the second has one: the member is left out of the answer
  // rather than written as null.
  ports->tables = {{"users", std::nullopt, "table"}, {"v", std::string("public"), "view"}};
  const std::string listed = R"({"tables":[{"name":"users","kind":"table"},{"name":"v","schema":"public","kind":"view"}],"count":2})";
  // None of these supplies a string for `database`, so each falls back to the context's "shop".
  // Arguments that are not an object at all count as giving none.
  for (const char* arguments : {"{}", R"({"database":5})", R"({"database":null})", "[]", "\"x\""}) {
    SCOPED_TRACE(arguments);
    EXPECT_EQ(json(call("list_tables", arguments)), listed);
    EXPECT_EQ(calls(), (std::vector<std::string>{"list_tables:c1:shop"}));
  }
  json(call("list_tables", R"({"database":""})"));
  EXPECT_EQ(calls(), (std::vector<std::string>{"list_tables:c1:"})) << "an empty name is passed on";

  auto no_db = context();
  // Without a current database the answers say null explicitly, both for the current database and
  // as the default of the list.
  no_db.database.reset();
  EXPECT_EQ(json(call("get_current_database", "{}", no_db)), R"({"database":null})");
  EXPECT_EQ(json(call("list_databases", "[1]", no_db)), R"({"databases":["a","b"],"count":2,"default":null})");
  // This tool takes no arguments, so even a bare number is accepted and ignored.
  EXPECT_EQ(json(call("get_current_database", "5")), R"({"database":"shop"})");

  ports->failure = AppError(ErrorCode::CONN_002, "x");
  EXPECT_EQ(text(call("list_databases", "{}")), "list_databases failed [CONN_002]: x");
  EXPECT_EQ(text(call("list_tables", "{}")), "list_tables failed [CONN_002]: x");
}

TEST_F(Tools, SchemaToolsShapeTheirAnswers) {
  // The second table has no schema, primary key or foreign keys, which shows that all three
  // members are dropped when they are empty.
  ports->descriptions = {{"users", std::string("public"), {{"id", "integer", false}, {"email", "text", true}}, {"id"},
                          {{{"org_id"}, "orgs", {"id"}}}},
                         {"plain", std::nullopt, {{"a", "int", true}}, {}, {}}};
  // An unknown table is not an error: "nope" only makes `found` 2 against `requested` 3. The
  // answer uses the port's spelling, "users", although "USERS" was requested and passed on as it
  // was.
  EXPECT_EQ(json(call("get_table_schema", R"({"tables":["USERS","plain","nope"],"database":"other"})")),
            R"({"tables":[{"name":"users","schema":"public","columns":[{"name":"id","data_type":"integer","nullable":false},)"
            R"({"name":"email","data_type":"text","nullable":true}],"primary_key":["id"],"foreign_keys":[{"columns":["org_id"],)"
            R"("references_table":"orgs","references_columns":["id"]}]},{"name":"plain","columns":[{"name":"a","data_type":"int","nullable":true}]}],)"
            R"("found":2,"requested":3})");
  EXPECT_EQ(calls(), (std::vector<std::string>{"describe:other:USERS,plain,nope,"}));

  std::string twenty = "[";
  // The list is left without its closing bracket so that the same text serves twice: closed as it
  // is for 20 names, and extended by five more for the 25 that are refused.
  for (int i = 0; i < 20; ++i) twenty += std::string(i ? "," : "") + "\"t" + std::to_string(i) + "\"";
  json(call("get_table_schema", R"({"tables":)" + twenty + "]}"));
  EXPECT_EQ(calls().size(), 1u) << "twenty names proceed";
  EXPECT_EQ(text(call("get_table_schema", R"({"tables":)" + twenty + R"(,"a","b","c","d","e"]})")),
            "Too many tables in one call (25). Max 20 per call \u2014 split into multiple calls.");

  // 50 is the boundary: exactly 50 matches are all returned and not marked as truncated, 51 is the
  // first count that is, and 120 still returns 50.
  for (std::size_t n : {50u, 51u, 120u}) {
    ports->matches.assign(n, ColumnMatch{"t", std::nullopt, "id", "int"});
    const auto out = call("search_columns", R"({"pattern":" id"})");
    ASSERT_FALSE(out.is_error);
    EXPECT_EQ((*out.as_json())["returned"], 50);
    EXPECT_EQ((*out.as_json())["truncated"], n > 50);
    EXPECT_EQ((*out.as_json())["pattern"], " id");
  }
  // The three entries come from the three rounds of the loop. As the log was last emptied before
  // the call with 25 names, this also shows that the refused call reached no port.
  EXPECT_EQ(calls(), (std::vector<std::string>(3, "search:shop: id"))) << "searched with its leading blank";

  // A null among the values is kept and counted, so `returned` is 3. The limit of 10 in the answer
  // is the default, as none was given.
  ports->values = {"new", nullptr, 3};
  EXPECT_EQ(json(call("get_sample_values", R"({"table":"public.orders","column":"status"})")),
            R"({"table":"public.orders","column":"status","limit":10,"returned":3,"values":["new",null,3]})");
}

TEST_F(Tools, KeyValueToolsEchoTheirScanAndPassCursors) {
  // Key a has no ttl and b has one of 0; the expected text shows the member missing for the first
  // and written as 0 for the second.
  ports->page.keys = {{"a", "string", std::nullopt}, {"b", "hash", 0}};
  ports->page.next_cursor = "17";
  EXPECT_EQ(json(call("list_keys", "{}")),
            R"({"pattern":"*","limit":50,"returned":2,"keys":[{"name":"a","key_type":"string"},)"
            R"({"name":"b","key_type":"hash","ttl_seconds":0}],"nextCursor":"17"})");
  ports->page.next_cursor.reset();
  EXPECT_EQ((*call("list_keys", R"({"cursor":"","pattern":"user:*"})").as_json())["nextCursor"], nullptr);
  // The cursor is passed on as opaque text: "+17" keeps its sign and is not read as a number. The
  // numeric pattern is replaced by the default `*`.
  call("list_keys", R"({"cursor":"+17","pattern":5})");
  EXPECT_EQ(calls(), (std::vector<std::string>{"list_keys:shop:*:<none>:50", "list_keys:shop:user:*:<none>:50",
                                               "list_keys:shop:*:+17:50"}));

  // With both store ports removed, each tool must answer with its own name and the engine it lacks
  // instead of using a null pointer.
  auto bare = context();
  bare.redis.reset();
  bare.mongo.reset();
  EXPECT_EQ(text(call("list_keys", "{}", bare)), "list_keys is not available \u2014 Redis tool port missing from context.");
  EXPECT_EQ(text(call("get_key", R"({"key":"a"})", bare)), "get_key is not available \u2014 Redis tool port missing from context.");
  EXPECT_EQ(text(call("list_collections", "{}", bare)), "list_collections is not available \u2014 MongoDB tool port missing from context.");
  // This call has three problems, a refused name, no collection and no port, and so it fixes which
  // one is reported.
  EXPECT_EQ(text(call("find_documents", R"({"filter":{"$where":1}})", bare)),
            "filter must not run server-side JavaScript ('$where' is refused)") << "the refusal comes first";
  // An error raised by the port itself keeps its code and message, and only the tool's name is put
  // in front.
  ports->failure = AppError(ErrorCode::SCHEMA_011, "read_key is only available for Redis connections");
  EXPECT_EQ(text(call("get_key", R"({"key":"a"})")),
            "get_key failed [SCHEMA_011]: read_key is only available for Redis connections");
}

TEST_F(Tools, DocumentToolsAnswerTheirShapes) {
  ports->collections = {"orders", "users"};
  EXPECT_EQ(json(call("list_collections", "{}")), R"({"collections":["orders","users"],"count":2})");
  ports->documents = {Json{{"_id", 1}}, Json{{"name", "x"}}};
  // The answer echoes the limit after clamping, 100 instead of 1000, so the model learns what was
  // really applied.
  EXPECT_EQ(json(call("find_documents", R"({"collection":"orders","filter":{"a":1},"projection":{"name":1},"limit":1000})")),
            R"({"collection":"orders","limit":100,"returned":2,"documents":[{"_id":1},{"name":"x"}]})");
  // `sample_size` shows the clamped 20, while `returned` is 2 because the port had only two
  // documents to give.
  EXPECT_EQ(json(call("sample_documents", R"({"collection":"orders","sample_size":50})")),
            R"({"collection":"orders","sample_size":20,"returned":2,"documents":[{"_id":1},{"name":"x"}]})");
  // The port receives the same clamped numbers that the answers report, and the filter and
  // projection arrive as they were sent.
  EXPECT_EQ(calls(), (std::vector<std::string>{"list_collections", R"(find:orders:{"a":1}:{"name":1}:100)",
                                               "sample_documents:orders:20"}));
}

}  // namespace
}  // namespace quorvelin::services::assistant::tools
