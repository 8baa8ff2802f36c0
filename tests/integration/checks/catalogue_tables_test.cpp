// The read-only allow-lists against each engine's own catalogue, so that a
// function the engine adds or drops fails here until the tables are written again
// (scripts/function-tables.py): on PostgreSQL every built-in immutable or stable
// function SQL can call is allowed unless it is kept off for a reason, and no
// allowed name is one the server does not have; on SQLite the same for PRAGMA
// function_list of the linked library; on MariaDB every function topic of the
// server's help tables is allowed unless kept off.
#include <array>
#include <memory>
#include <span>
#include <set>
#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "services/assistant/dialects/safe_functions.h"
#include "services/mcp/builtin_functions.h"
#include "support/mariadb_server.h"
#include "support/postgres_server.h"

namespace quorvelin::testing {
namespace {

#include "services/mcp/catalogue_functions.inc"

namespace fn = services::mcp::sql_functions;
namespace sf = services::assistant::dialects::safe_functions;
using domain::SqlDialect;

bool allowed(SqlDialect dialect, const std::string& name) {
  const fn::NamePart part{name, 0};
  return !fn::is_allowed_function(dialect, std::span<const fn::NamePart>(&part, 1)).has_value();
}

template <std::size_t N>
std::set<std::string> as_set(const std::array<std::string_view, N>& table) {
  return {table.begin(), table.end()};
}

class PostgresCatalogueTables : public PostgresTest {};

TEST_F(PostgresCatalogueTables, EveryComputingBuiltInIsAllowedAndNoNameIsInvented) {
  // Stable or immutable, yet they run a query the statement does not show, or
  // assign a transaction id.
  const std::set<std::string> kept_off = {
      "table_to_xml", "table_to_xmlschema", "table_to_xml_and_xmlschema", "schema_to_xml", "schema_to_xmlschema",
      "schema_to_xml_and_xmlschema", "database_to_xml", "database_to_xmlschema", "database_to_xml_and_xmlschema",
      "txid_current", "pg_current_xact_id"};
  auto rows_of = rows(
      "SELECT DISTINCT proname FROM pg_proc WHERE oid < 16384 AND prokind IN ('f', 'a', 'w') "
      "AND provolatile IN ('i', 's') AND NOT ('internal'::regtype = ANY (proargtypes::regtype[])) "
      "AND NOT ('cstring'::regtype = ANY (proargtypes::regtype[])) "
      "AND prorettype NOT IN ('internal'::regtype, 'cstring'::regtype, 'trigger'::regtype, 'event_trigger'::regtype, "
      "'language_handler'::regtype, 'fdw_handler'::regtype, 'index_am_handler'::regtype, "
      "'table_am_handler'::regtype, 'tsm_handler'::regtype)");
  ASSERT_GT(rows_of.size(), 1000u);
  std::set<std::string> catalogue;
  for (const auto& r : rows_of) catalogue.insert(*r[0]);
  for (const std::string& name : catalogue) {
    SCOPED_TRACE(name);
    const bool refused_on_purpose = kept_off.contains(name) || sf::is_blocked_postgres(name);
    EXPECT_NE(allowed(SqlDialect::Postgres, name), refused_on_purpose);
  }
  for (const std::string& name : as_set(kPostgresCatalogue)) {
    EXPECT_TRUE(catalogue.contains(name)) << name << " is not a computing built-in of this server";
  }
  // What they stand for: the writers stay refused.
  for (const char* writer : {"lo_create", "set_config", "nextval", "pg_terminate_backend", "dblink_exec",
                             "query_to_xml", "pg_read_file", "txid_current", "table_to_xml"}) {
    EXPECT_FALSE(allowed(SqlDialect::Postgres, writer)) << writer;
  }
}

TEST(SqliteCatalogueTables, EveryBuiltInOfTheLinkedLibraryIsAllowedButTheCodeLoaders) {
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &raw), SQLITE_OK);
  std::unique_ptr<sqlite3, decltype(&sqlite3_close)> db(raw, &sqlite3_close);
  sqlite3_stmt* list = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(raw, "SELECT DISTINCT name FROM pragma_function_list WHERE builtin = 1", -1, &list,
                               nullptr),
            SQLITE_OK);
  std::set<std::string> builtins;
  while (sqlite3_step(list) == SQLITE_ROW) builtins.insert(reinterpret_cast<const char*>(sqlite3_column_text(list, 0)));
  sqlite3_finalize(list);
  ASSERT_GT(builtins.size(), 50u);
  // Load code, write to the process's log, or are operators rather than calls.
  const std::set<std::string> kept_off = {"load_extension", "sqlite_log", "fts3_tokenizer", "->", "->>",
                                          "sqlite_compileoption_get", "sqlite_compileoption_used"};
  for (const std::string& name : builtins) {
    SCOPED_TRACE(name);
    EXPECT_NE(allowed(SqlDialect::Sqlite, name), kept_off.contains(name));
  }
  for (const std::string& name : as_set(kSqliteCatalogue)) {
    EXPECT_TRUE(builtins.contains(name)) << name << " is not a built-in of the linked library";
  }
  // The table-valued pragmas of the reading pragmas, never of one that writes.
  for (const char* name : {"pragma_table_info", "pragma_index_list", "pragma_table_list", "pragma_foreign_key_list"}) {
    EXPECT_TRUE(allowed(SqlDialect::Sqlite, name)) << name;
  }
  for (const char* name : {"pragma_optimize", "pragma_wal_checkpoint", "pragma_incremental_vacuum"}) {
    EXPECT_FALSE(allowed(SqlDialect::Sqlite, name)) << name;
  }
}

class MariadbCatalogueTables : public MariadbTest {};

TEST_F(MariadbCatalogueTables, EveryFunctionTopicIsAllowedButTheKeptOffAndNoNameIsInvented) {
  // The function categories of the help tables, as the tables were written from.
  auto topics = rows(
      "SELECT DISTINCT LOWER(REGEXP_REPLACE(REPLACE(name, '\\\\_', '_'), ' (Function|FUNCTION)$', '')) AS n "
      "FROM mysql.help_topic WHERE help_category_id IN (4, 7, 12, 14, 16, 17, 19, 31, 34, 37, 38) "
      "HAVING n REGEXP '^[a-z_][a-z0-9_]*$'");
  ASSERT_GT(topics.size(), 100u) << "the server's help tables are empty";
  std::set<std::string> names;
  for (const auto& r : topics) names.insert(*r[0]);
  // Read server files, wait on replication, take or drop named locks, or draw
  // from the server's counters.
  const std::set<std::string> kept_off = {"load_file", "master_gtid_wait", "master_pos_wait", "binlog_gtid_pos",
                                          "get_lock", "release_lock", "release_all_locks", "benchmark",
                                          "uuid_short", "wsrep_sync_wait_upto_gtid"};
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    EXPECT_NE(allowed(SqlDialect::MySql, name), kept_off.contains(name));
  }
  // Every topic of the help, each of its " / " names apart.
  std::set<std::string> every_topic;
  for (const auto& r : rows("SELECT DISTINCT LOWER(REGEXP_REPLACE(REPLACE(name, '\\\\_', '_'), "
                            "' (Function|FUNCTION)$', '')) FROM mysql.help_topic")) {
    std::string_view rest = *r[0];
    for (auto at = rest.find(" / "); ; at = rest.find(" / ")) {
      every_topic.emplace(rest.substr(0, at));
      if (at == std::string_view::npos) break;
      rest.remove_prefix(at + 3);
    }
  }
  for (const std::string& name : as_set(kMariadbCatalogue)) {
    EXPECT_TRUE(every_topic.contains(name)) << name << " is no topic of this server's help";
  }
  for (const char* writer : {"nextval", "setval", "get_lock", "load_file"}) {
    EXPECT_FALSE(allowed(SqlDialect::MySql, writer)) << writer;
  }
}

}  // namespace
}  // namespace quorvelin::testing
