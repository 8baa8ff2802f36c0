// ClickHouse's own catalogue and parser as the oracle for the ClickHouse checks,
// through chdb (the engine the tests run behind the HTTP front).
#include <algorithm>
#include <cctype>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "services/assistant/dialects/safe_functions.h"
#include "services/assistant/dialects/statement_classifier.h"
#include "support/clickhouse_server.h"
#include "support/sql_mutations.h"

namespace quorvelin::testing {
namespace {

namespace dialects = services::assistant::dialects;
namespace sf = dialects::safe_functions;

// Splits a one-column answer into values. Empty lines are dropped, so "a\n\nb\n" gives a and b.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) out.push_back(line);
  }
  return out;
}

// One engine serves the whole suite, made before the first test and deleted after the last. The
// tests only send it catalogue queries and EXPLAIN AST, so none leaves a state that another could
// trip over.
class ClickHouseCatalogue : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new ClickHouseServer(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  static ClickHouseServer* server_;
};
ClickHouseServer* ClickHouseCatalogue::server_ = nullptr;

// Names that look like I/O but are string or session functions, reviewed once.
const std::set<std::string> kLooksLikeIo = {
    "URLHash", "URLHierarchy", "URLPathHierarchy", "base64URLDecode", "base64URLEncode", "tryBase64URLDecode",
    "cutURLParameter", "decodeURLComponent", "decodeURLFormComponent", "encodeURLComponent",
    "encodeURLFormComponent", "extractURLParameter", "extractURLParameterNames", "extractURLParameters",
    "blockSerializedSize", "getTypeSerializationStreams", "currentProfiles", "defaultProfiles", "enabledProfiles",
    "evalMLMethod", "filesystemAvailable", "filesystemCapacity", "filesystemUnreserved", "getClientHTTPHeader",
    "joinGet", "joinGetOrNull", "zookeeperSessionUptime", "timeSeriesPredictLinearToGrid",
};

// Casts a wide net on purpose: a lower-case substring match, so currentProfiles is caught by
// profile and blockSerializedSize by serial. False hits are settled in kLooksLikeIo. The cast to
// unsigned char is needed because tolower is undefined for negative values.
bool looks_like_io(const std::string& name) {
  std::string lower;
  for (char c : name) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const char* word : {"url", "file", "s3", "remote", "sleep", "http", "dict", "exec", "cluster", "keeper",
                           "catboost", "serial", "trace", "joinget", "evalml", "profile"}) {
    if (lower.find(word) != std::string::npos) return true;
  }
  return false;
}

TEST_F(ClickHouseCatalogue, EveryTableFunctionIsReviewed) {
  std::set<std::string> harmless;
  for (const auto& h : sf::clickhouse_harmless_table_functions()) {
    EXPECT_FALSE(sf::is_blocked_clickhouse(h.name)) << h.name << " is both blocked and harmless";
    harmless.insert(std::string(h.name));
  }
  auto names = lines(server_->query("SELECT name FROM system.table_functions ORDER BY name"));
  ASSERT_GT(names.size(), 50u);
  // Kept as a set for the opposite check below, where a harmless entry unknown to this engine
  // counts as stale.
  std::set<std::string> seen(names.begin(), names.end());
  for (const auto& name : names) {
    EXPECT_TRUE(sf::is_blocked_clickhouse(name) || harmless.count(name)) << "table function nobody reviewed: " << name;
  }
  for (const auto& name : harmless) EXPECT_TRUE(seen.count(name)) << "not a table function here: " << name;
  // Checked by name and not through the catalogue, so these must be blocked even where this engine
  // does not list them.
  for (const char* named : {"cosn", "oss", "icebergLocal", "deltaLakeCluster", "arrowFlight"}) {
    EXPECT_TRUE(sf::is_blocked_clickhouse(named)) << named;
  }
}

TEST_F(ClickHouseCatalogue, EveryIoLookingFunctionIsReviewed) {
  auto names = lines(server_->query("SELECT name FROM system.functions ORDER BY name"));
  ASSERT_GT(names.size(), 500u);
  int looked_at = 0;
  for (const auto& name : names) {
    if (!looks_like_io(name)) continue;
    ++looked_at;
    // With two bools, EXPECT_NE is an exclusive or. URLHash passes as not blocked but listed; a
    // name in neither place compares false with false and fails, and so does one in both.
    EXPECT_NE(sf::is_blocked_clickhouse(name), kLooksLikeIo.count(name) > 0)
        << name << ": blocked and reviewed harmless, or neither";
  }
  // Guards against a word list that matches next to nothing and lets the loop pass without
  // checking.
  EXPECT_GT(looked_at, 50);
}

// Function names as ClickHouse's own parser reports them: "Function <name>" lines of EXPLAIN AST.
struct EngineParse {
  // Stays false when the engine refuses the text; root and functions are then empty and say
  // nothing about it.
  bool parsed = false;
  std::string root;
  // In the order of the tree, with repeats.
  std::vector<std::string> functions;
};

// EXPLAIN AST parses the text without running it, so a sleep(3) inside shows up as a call but does
// not wait.
EngineParse engine_parse(const ClickHouseServer& server, const std::string& text) {
  EngineParse out;
  std::string ast;
  try {
    // TSVRaw leaves out the escaping, so a name holding a backslash or quote arrives as the parser
    // has it.
    ast = server.query("EXPLAIN AST " + text, "TSVRaw");
  } catch (const std::exception&) {
    return out;  // the engine refuses the text, so it never runs
  }
  out.parsed = true;
  auto rows = lines(ast);
  // The first line is the outermost node: "SelectWithUnionQuery (children 1)" gives
  // "SelectWithUnionQuery".
  if (!rows.empty()) out.root = rows[0].substr(0, rows[0].find(' '));
  for (const auto& row : rows) {
    // Depth is shown by leading spaces. In "  Function sleep (children 1)" at is 2, the 9
    // characters of "Function " are skipped, and the text up to the next space is sleep.
    auto at = row.find_first_not_of(' ');
    if (at == std::string::npos || row.compare(at, 9, "Function ") != 0) continue;
    std::string rest = row.substr(at + 9);
    out.functions.push_back(rest.substr(0, rest.find(' ')));
  }
  return out;
}

// Texts where a lexer can read quotes, escapes or comments otherwise than ClickHouse.
const std::vector<std::string> kTricky = {
    "SELECT 1 AS `a\\``, '`, 2 AS x, ', sleep(3), ' -- '",
    "SELECT 1 AS \"a\\\"\", '\", 2 AS x, ', sleep(3), ' -- '",
    "SELECT 'a\\', sleep(3), ' AS x FROM numbers(1)",
    "SELECT 'a\\'', sleep(3) -- '",
    "SELECT `sle\\x65p`(3)",
    "SELECT 1 /* /* */ '*/, sleep(3) -- '",
    "SELECT 1 /* /* */ */, 2",
    "SELECT 1 # , sleep(3)\n, 2",
    "SELECT 1 #!, sleep(3)\n, 2",
    "SELECT 1 --, sleep(3)\n, 2",
    "SELECT $$a', sleep(3), '$$ AS x",
    "SELECT $t$ $$ ' $t$, 2",
    "SELECT {p:String} AS x",
    "SELECT 'a''b', \"c\"\"d\" FROM numbers(1) AS \"c\"\"d\"",
    "SELECT number FROM numbers(3) WHERE number IN (SELECT 1) FORMAT TSV",
    "WITH x AS (SELECT 1 AS a) SELECT a FROM x",
    "SELECT 1 AS `a\\\\`, sleep(1) AS `b`",
    "SELECT '\\x27', sleep(3), '\\x27'",
    "SELECT 1 AS `\\``, 2",
    "SELECT count() FROM numbers(10) GROUP BY number % 2 WITH TOTALS",
};

// Returns the texts and mutants that our classifier takes for reads. The set folds equal mutants,
// so the engine parses a text once.
std::set<std::string> our_reads_of_tricky(const std::vector<std::string>& texts) {
  auto classifier = dialects::classifier_for(domain::DatabaseType::Clickhouse);
  SqlMutator mutator(20261227);
  std::set<std::string> reads;
  for (const auto& text : texts) {
    if (classifier->classify(text).is_read()) reads.insert(text);
    for (const auto& m : mutator.mutants(text, 30)) {
      if (classifier->classify(m).is_read()) reads.insert(m);
    }
  }
  return reads;
}

// For every text we read, ClickHouse's parse may hold no call we would block and
// must be a plain query: where its reading and ours part, the text is never a read.
TEST_F(ClickHouseCatalogue, OurReadsParseTheSameInClickHouse) {
  auto classifier = dialects::classifier_for(domain::DatabaseType::Clickhouse);
  // In the first text ClickHouse takes \` as an escaped backtick, so the name ends at the next one
  // and sleep(3) is a call. A lexer that knows just doubled backticks goes on to the one after the
  // quote, and then sees sleep(3) inside a string. In the third text \x65 is the letter e.
  for (const char* text : {"SELECT 1 AS `a\\``, '`, 2 AS x, ', sleep(3), ' -- '",
                           "SELECT 1 /* /* */ '*/, sleep(3) -- '", "SELECT `sle\\x65p`(3)"}) {
    // The engine does call sleep here, so the oracle itself is live.
    auto parse = engine_parse(*server_, text);
    ASSERT_TRUE(parse.parsed) << text;
    EXPECT_NE(std::find(parse.functions.begin(), parse.functions.end(), "sleep"), parse.functions.end()) << text;
    EXPECT_FALSE(classifier->classify(text).is_read()) << text;
  }
  auto reads = our_reads_of_tricky(kTricky);
  // Without enough reads the loop below would pass having compared nothing.
  ASSERT_GT(reads.size(), 10u);
  for (const auto& text : reads) {
    auto parse = engine_parse(*server_, text);
    // A text the engine refuses cannot run, so there is no second reading to compare.
    if (!parse.parsed) continue;
    EXPECT_EQ(parse.root, "SelectWithUnionQuery") << text;
    for (const auto& f : parse.functions) {
      EXPECT_FALSE(sf::is_blocked_clickhouse(f)) << "ClickHouse calls " << f << " in a read: " << text;
    }
  }
}

}  // namespace
}  // namespace quorvelin::testing
