#include "services/database/read_only_functions.h"

#include <gtest/gtest.h>

namespace quorvelin::services::database::read_only {
namespace {

using domain::SqlDialect;
using Why = FunctionRefusal::Why;

// What the check answers: "" when the text passes, "parse" or "quotes" for an
// unreadable text, else the refused name as written.
std::string verdict(std::string_view sql, SqlDialect dialect) {
  auto refused = refused_function(sql, dialect);
  if (!refused) return "";
  switch (refused->why) {
    case Why::NotParsed: return "parse";
    case Why::QuotesAmbiguous: return "quotes";
    case Why::NotKnownHarmless: return refused->name;
  }
  return "?";
}

// Functions that a read-only transaction lets write, reach files, other servers
// or sessions, or run a text of their own: each is named wherever the text hides it.
TEST(ReadOnlyFunctions, RefusesWhatIsNotKnownHarmlessWhereverItHides) {
  struct Case {
    SqlDialect dialect;
    const char* sql;
    const char* expected;
  };
  const auto pg = SqlDialect::Postgres;
  const std::vector<Case> cases{
      {pg, "SELECT query_to_xml('SELECT lo_create(4301)', true, false, '')", "query_to_xml"},
      {pg, "SELECT pg_catalog.QUERY_TO_XML('SELECT 1', true, false, '')", "pg_catalog.QUERY_TO_XML"},
      {pg, "SELECT * FROM ts_stat('SELECT to_tsvector(lo_create(1)::text)')", "ts_stat"},
      // xpath only computes; the query text handed to query_to_xml is what is refused.
      {pg, "SELECT xpath('/a', query_to_xml('SELECT 1', true, false, ''))", "query_to_xml"},
      {pg, "SELECT dblink_exec('dbname=x', 'INSERT INTO t VALUES (1)')", "dblink_exec"},
      {pg, "SELECT dblink('dbname=x', 'SELECT 1')", "dblink"},
      // A form our grammar cannot read is refused too, for want of its names.
      {pg, "SELECT * FROM dblink('dbname=x', 'SELECT 1') AS t(a int)", "parse"},
      {pg, "SELECT pg_file_write('f', 'x', false)", "pg_file_write"},
      {pg, "SELECT pg_create_physical_replication_slot('s')", "pg_create_physical_replication_slot"},
      {pg, "SELECT pg_replication_origin_create('o')", "pg_replication_origin_create"},
      {pg, "SELECT pg_import_system_collations('pg_catalog')", "pg_import_system_collations"},
      {pg, "SELECT pg_stat_reset()", "pg_stat_reset"},
      {pg, "SELECT pg_terminate_backend(pid) FROM pg_stat_activity", "pg_terminate_backend"},
      {pg, "SELECT pg_reload_conf()", "pg_reload_conf"},
      {pg, "SELECT mk_lo()", "mk_lo"},
      {pg, "SELECT \"now\"()", "\"now\""},
      {pg, "WITH x AS (SELECT lo_create(0) AS o) SELECT * FROM x", "lo_create"},
      {pg, "SELECT a FROM (SELECT pg_reload_conf() AS a) d WHERE a", "pg_reload_conf"},
      {pg, "SELECT 1 WHERE EXISTS (SELECT pg_stat_reset())", "pg_stat_reset"},
      {pg, "EXPLAIN ANALYZE SELECT pg_stat_reset()", "pg_stat_reset"},
      {pg, "SELECT count(*), now(), upper(name) FROM items WHERE id > 0", ""},
      {pg, "SELECT name FROM items ORDER BY id", ""},
      {SqlDialect::MySql, "SELECT LOAD_FILE('/etc/passwd')", "LOAD_FILE"},
      {SqlDialect::MySql, "SELECT IFNULL(a, 1) FROM t", ""},
      {SqlDialect::MySql, "SELECT 'it\\'s'", "quotes"},
      {SqlDialect::Sqlite, "SELECT load_extension('x')", "load_extension"},
      {SqlDialect::ClickHouse, "SELECT * FROM url('http://x/', CSV, 'a String')", "url"},
      {pg, "SELECT FROM WHERE (", "parse"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    EXPECT_EQ(verdict(c.sql, c.dialect), c.expected);
  }
}

TEST(ReadOnlyFunctions, TheSentenceNamesTheFunction) {
  EXPECT_EQ(refusal_sentence({Why::NotKnownHarmless, "dblink_exec"}),
            "'dblink_exec' is not a built-in function known to be free of side effects.");
  EXPECT_NE(refusal_sentence({Why::NotParsed, ""}).find("could not be parsed"), std::string::npos);
}

}  // namespace
}  // namespace quorvelin::services::database::read_only
