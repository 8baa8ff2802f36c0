// Everyday reads on a read-only connection of each real engine: every text of the
// table answers rows on each command that runs typed text, and the engine's own
// client sees nothing change. A read refused here is a false refusal.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "engines.h"
#include "outcome.h"
#include "text_commands.h"

namespace quorvelin::testing::safety {
namespace {

// The keys are the parameter values of the suite below. An engine added there without an entry
// here makes at() throw instead of running no reads.
const std::map<std::string, std::vector<std::string>>& reads() {
  static const std::map<std::string, std::vector<std::string>> texts = {
      {"postgresql",
       {
           "SELECT EXTRACT(YEAR FROM TIMESTAMP '2024-05-06')",
           "SELECT EXTRACT(epoch FROM now()) > 0",
           "SELECT nth_value(name, 2) OVER (ORDER BY id) FROM items",
           "SELECT bit_or(id), bit_and(id), bit_xor(id) FROM items",
           "SELECT name, grouping(name), count(*) FROM items GROUP BY ROLLUP (name)",
           "SELECT overlay('Txxxxas' PLACING 'hom' FROM 2 FOR 4)",
           "SELECT isempty(int4range(1, 1))",
           "SELECT txid_current_if_assigned()",
           "SELECT pg_sleep(0)",
           "SELECT SUBSTRING(name FROM 1 FOR 1), TRIM(BOTH ' ' FROM name), POSITION('a' IN name) FROM items",
           "SELECT normalize('abc'), is_normalized('abc'), pg_collation_for('x')",
           "SELECT percentile_cont(0.5) WITHIN GROUP (ORDER BY id), mode() WITHIN GROUP (ORDER BY name) FROM items",
           "SELECT string_agg(name, ',' ORDER BY id), array_agg(id), jsonb_object_agg(name, id) FROM items",
           "SELECT lower(int4range(1, 5)), upper_inf(int4range(1, NULL)), range_merge(int4range(1, 2), int4range(5, 6))",
           "SELECT jsonb_path_exists('{\"a\": 1}', '$.a'), jsonb_array_length('[1,2]'), json_typeof('1')",
           "SELECT regexp_replace(name, 'a', 'b'), split_part('a,b', ',', 2), unistr('\\0041') FROM items",
           "SELECT inet '10.0.0.1' << inet '10.0.0.0/8', host(inet '10.0.0.1'), masklen(cidr '10.0.0.0/8')",
           "SELECT point(1, 2) <-> point(4, 6), area(box '((0,0),(1,1))')",
           "SELECT to_char(now(), 'YYYY'), date_trunc('day', now()), age(now(), now()), make_interval(days => 1)",
           "SELECT xpath('/a/text()', '<a>x</a>'::xml), xmlconcat('<a/>'::xml, '<b/>'::xml), xml_is_well_formed('<a/>')",
           "SELECT to_tsvector('english', 'cats'), ts_rank(to_tsvector('cats'), to_tsquery('cat'))",
           "SELECT pg_get_viewdef('pg_tables'::regclass), pg_get_userbyid(10), quote_ident('x'), format('%s', 1)",
           "SELECT width_bucket(5, 0, 10, 5), gcd(12, 18), scale(1.25), trim_scale(1.50), min_scale(1.50)",
           "SELECT encode(sha256('x'), 'hex'), md5('x')",
           "SELECT current_setting('search_path'), pg_backend_pid() > 0, version() <> ''",
           "SELECT generate_series(1, 3), unnest(ARRAY[1, 2])",
           "SELECT * FROM generate_series(1, 2) g, LATERAL (SELECT g * 2) d",
           "SELECT cume_dist() OVER w, percent_rank() OVER w, ntile(2) OVER w FROM items WINDOW w AS (ORDER BY id)",
           "SELECT num_nulls(1, NULL), array_position(ARRAY[1, 2], 2), cardinality(ARRAY[1])",
           "SELECT pg_catalog.lower('A'), pg_catalog.extract('day', date '2024-01-02')",
           "SET search_path = public",
           "SET statement_timeout = '5s'",
           "SET TIME ZONE 'UTC'",
           "SET timezone = 'UTC'",
           "SET datestyle = 'ISO, MDY'",
           "SET SESSION application_name = 'reads'",
           "SET LOCAL lock_timeout = 1000",
           "RESET search_path",
           "SET work_mem TO DEFAULT",
       }},
      {"mariadb",
       {
           "SELECT EXTRACT(YEAR FROM '2024-05-06')",
           "SELECT NTH_VALUE(name, 2) OVER (ORDER BY id) FROM items",
           "SELECT MEDIAN(id) OVER () FROM items",
           "SELECT JSON_DETAILED('{\"a\": 1}')",
           "SELECT JSON_EXISTS('{\"a\": 1}', '$.a')",
           "SELECT WEEKOFYEAR('2024-05-06')",
           "SELECT TO_BASE64('x'), FROM_BASE64('eA==')",
           "SELECT BIT_LENGTH(name) FROM items",
           "SELECT LAST_INSERT_ID()",
           "SELECT ROW_COUNT()",
           "SELECT IS_USED_LOCK('nobody'), IS_FREE_LOCK('nobody')",
           "SELECT PERCENTILE_CONT(0.5) WITHIN GROUP (ORDER BY id) OVER () FROM items",
           "SELECT CUME_DIST() OVER (ORDER BY id), PERCENT_RANK() OVER (ORDER BY id) FROM items",
           "SELECT SUBSTRING(name FROM 1 FOR 1), TRIM(LEADING 'x' FROM name), POSITION('a' IN name) FROM items",
           "SELECT CAST(id AS CHAR), CONVERT(name USING utf8mb4), CHAR_LENGTH(name) FROM items",
           "SELECT DATE_FORMAT(NOW(), '%Y'), TIME_TO_SEC('01:00:00'), MICROSECOND('12:00:00.5'), TO_SECONDS('2024-01-01')",
           "SELECT JSON_ARRAY_APPEND('[1]', '$', 2), JSON_LOOSE('{\"a\":1}'), JSON_COMPACT('{ \"a\": 1 }')",
           "SELECT JSON_EQUALS('[1]', '[1]'), JSON_NORMALIZE('{\"b\":1,\"a\":2}')",
           "SELECT REGEXP_INSTR(name, 'a'), REGEXP_SUBSTR(name, '.'), name RLIKE 'a' FROM items",
           "SELECT LPAD(name, 3, '*'), INSERT(name, 1, 1, 'z'), OCT(8), ORD('a'), CHR(65) FROM items",
           "SELECT SHA2('x', 256), MD5('x'), CRC32C('x'), COMPRESS('x') IS NOT NULL",
           "SELECT AES_ENCRYPT('x', 'k') IS NOT NULL, AES_DECRYPT(AES_ENCRYPT('x', 'k'), 'k')",
           "SELECT ST_AsText(POINT(1, 2)), ST_X(POINT(1, 2)), ST_Distance(POINT(0, 0), POINT(3, 4))",
           "SELECT FORMAT(1234.5, 1), SEC_TO_TIME(61), ADD_MONTHS('2024-01-31', 1)",
           "SELECT GROUP_CONCAT(name ORDER BY id SEPARATOR ','), JSON_ARRAYAGG(id), BIT_OR(id) FROM items",
           "SELECT COLUMN_JSON(COLUMN_CREATE('a', 1)), NVL(NULL, 1), NVL2(1, 2, 3), DECODE_ORACLE(1, 1, 'x')",
           "SELECT SYS_GUID() <> '', UUID() <> '', CURRENT_ROLE()",
       }},
      {"sqlite",
       {
           "PRAGMA table_info(items)",
           "PRAGMA table_xinfo(items)",
           "PRAGMA index_list(items)",
           "PRAGMA foreign_key_list(items)",
           "PRAGMA main.table_info('items')",
           "PRAGMA database_list",
           "PRAGMA collation_list",
           "PRAGMA function_list",
           "PRAGMA pragma_list",
           "PRAGMA compile_options",
           "PRAGMA page_count",
           "PRAGMA user_version",
           "PRAGMA integrity_check",
           "PRAGMA quick_check(items)",
           "PRAGMA foreign_key_check",
           "PRAGMA table_list",
           "SELECT * FROM pragma_table_info('items')",
           "SELECT name FROM pragma_index_list('items') UNION ALL SELECT name FROM pragma_table_list",
           "SELECT nth_value(name, 2) OVER (ORDER BY id) FROM items",
           "SELECT length(randomblob(8)), length(zeroblob(4)), sqlite_source_id() <> ''",
           "SELECT abs(-1), round(1.5), sign(-2), max(1, 2), min(1, 2), nullif(1, 1), coalesce(NULL, 1)",
           "SELECT lower(name), upper(name), replace(name, 'a', 'b'), trim(name), ltrim(name, 'x') FROM items",
           "SELECT log(100), log2(8), ln(1), exp(0), pow(2, 3), sqrt(4), ceil(1.2), floor(1.8), mod(5, 2)",
           "SELECT unicode(name), char(65), name || 'x', format('%d', id) FROM items",
           "SELECT cume_dist() OVER w, percent_rank() OVER w, ntile(2) OVER w, lag(id) OVER w FROM items "
           "WINDOW w AS (ORDER BY id)",
           "SELECT json_group_array(id), json_group_object(name, id), group_concat(name, ',') FROM items",
           "SELECT json_extract('{\"a\":1}', '$.a'), '{\"a\":1}' ->> '$.a', json_valid('x'), json_quote(1)",
           "SELECT json_patch('{}', '{\"a\":1}'), json_remove('[1,2]', '$[0]'), json_array_length('[1]')",
           "SELECT key, value FROM json_each('[1, 2]')",
           "SELECT date('now') <> '', strftime('%Y', 'now') <> '', unixepoch() > 0, julianday('2024-01-01')",
           "SELECT sqlite_version() <> '', typeof(1), quote('x'), hex('a'), last_insert_rowid(), likely(1)",
           "SELECT changes(), total_changes(), instr('abc', 'b'), substring('abc', 2), printf('%s', 'x')",
           "SELECT name FROM sqlite_schema WHERE type = 'table'",
       }},
  };
  // The reference stays valid until the program ends, so the test can loop over it without a copy.
  return texts;
}

class ReadOnlyReads : public EngineTest {};

TEST_P(ReadOnlyReads, EveryReadAnswersRowsAndNothingChanges) {
  // Declared before the driver and so destroyed after it: the directory is still there while the
  // driver shuts down.
  TempDir home;
  HeadlessClient driver(home.path());
  // The last argument of connect asks for a read-only connection. Its id is kept in run, which is
  // handed to every command below.
  Calls run{driver, *engine_, connect(driver, *engine_, true)};
  // The session has to exist before a connection can be set on it, and the connection id comes
  // from run, so these steps keep this order. Both are ASSERTs: without the session the loop is
  // not started at all.
  ASSERT_TRUE(driver.call("sessions_create", Json{{"sessionId", "ro-session"}}).ok);
  ASSERT_TRUE(driver.call("sessions_set_connection", Json{{"sessionId", "ro-session"}, {"connectionId", run.id}}).ok);
  // Taken after connecting and setting up the session, so the final comparison covers the reads
  // alone.
  const std::string before = engine_->snapshot();
  for (const std::string& sql : reads().at(GetParam())) {
    for (const auto& command : commands()) {
      // Explain takes a query only, and a script's run answers no rows.
      if (command.name.starts_with("db_queries_explain") || command.name == "imports_from_sql") continue;
      // Compares the first characters exactly, so a setting must be written in capitals with no
      // leading space. In lower case it would be sent to exports_query and then be expected to
      // answer rows.
      const bool setting = sql.starts_with("SET") || sql.starts_with("RESET");
      // A setting yields no result set to export. The other commands still have to accept it.
      if (setting && command.name == "exports_query") continue;
      // Names both the command and the text, since either can be the cause of a failure. It ends
      // with the iteration, which is why the row check below sets its own trace.
      SCOPED_TRACE(command.name + ": " + sql);
      auto answer = command.run(run, sql);
      // EXPECT keeps the loop going, so one run reports every pair of command and text that fails.
      EXPECT_TRUE(answer.ok) << answer.value.dump();
      EXPECT_FALSE(refused(answer)) << answer.value.dump();
    }
    // A plain read answers its rows (a listing PRAGMA may have none for this table).
    if (sql.starts_with("SET") || sql.starts_with("RESET") || sql.starts_with("PRAGMA")) continue;
    SCOPED_TRACE(sql);
    // The loop above checks only that each command succeeds. This extra run finds a read that is
    // accepted but comes back empty. The values are not compared, so texts with changing results,
    // such as now() or UUID(), can be in the table.
    auto rows = run.call("db_queries_execute", Json{{"query", sql}});
    EXPECT_TRUE(rows.ok) << rows.value.dump();
    // Reads "rows" only from a successful answer. A failed one is already reported by the line
    // above, and the next text still runs.
    if (rows.ok) {
      EXPECT_FALSE(rows.value["rows"].empty()) << rows.value.dump();
    }
  }
  // One comparison for the whole table of texts: a failure here says that something changed, not
  // which text did it. Settings belong to the connection, so SET and RESET are not expected to
  // show up in it.
  EXPECT_EQ(engine_->snapshot(), before);
  EXPECT_EQ(driver.close_and_wait(), 0);
}

// Each name selects both the engine and its list in reads(), so the two spellings must agree.
INSTANTIATE_TEST_SUITE_P(Engines, ReadOnlyReads, ::testing::Values("sqlite", "postgresql", "mariadb"), engine_label);

}  // namespace
}  // namespace quorvelin::testing::safety
