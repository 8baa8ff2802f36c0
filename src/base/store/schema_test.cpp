// The migrated store against the table of the resulting schema, and the behaviours the
// schema promises (cascades, triggers, uniqueness) with foreign keys on.
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/error/app_error.h"
#include "base/store/migrations.h"

namespace quorvelin::lib {
namespace {

// Each TEST_F gets a new fixture object, so SetUp builds an empty, fully migrated store per test
// and no row leaks from one test into another. Tests reach the database through the helpers below,
// which take the store lock themselves; a test therefore must not hold that lock while calling
// them.
class SchemaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // SQLite gives each connection opened on ":memory:" a database of its own, so migrations and
    // checks have to go through this same store_.
    store_ = open_store(":memory:");
    // Takes the text run_migrations is given a stream for, and is dropped when SetUp ends.
    std::ostringstream quiet;
    run_migrations(*store_, quiet);
  }

  // Returns one string per result row, with columns joined by "|" and SQL NULL written as NULL, so
  // (s1, NULL) becomes "s1|NULL". No rows gives an empty vector. A failing prepare or step throws
  // out of the Statement and fails the test.
  std::vector<std::string> rows(const std::string& sql) {
    // Declared before the statement so that it is destroyed after it: the query is finalized while
    // the lock is still held.
    auto guard = store_->lock();
    Statement query(guard.db(), sql);
    std::vector<std::string> out;
    // The column count is fixed once the statement is prepared, so it can be read before the first
    // step.
    const int columns = sqlite3_column_count(query.get());
    while (query.step()) {
      std::string row;
      for (int i = 0; i < columns; ++i) {
        if (i > 0) row += "|";
        row += query.column_optional_text(i).value_or("NULL");
      }
      out.push_back(row);
    }
    return out;
  }

  // ASSERT_EQ needs a void function, and on failure it leaves only this helper; the calling test
  // goes on. In a batch SQLite stops at the first failing statement, while earlier ones keep their
  // effect unless the batch opened a transaction.
  void exec(const std::string& sql) {
    auto guard = store_->lock();
    std::string error;
    ASSERT_EQ(exec_batch(guard.db(), sql.c_str(), error), SQLITE_OK) << error;
  }

  // Returns the error text of a statement expected to fail. exec_batch writes the text only on
  // failure, so an empty result means the SQL succeeded.
  std::string exec_error(const std::string& sql) {
    auto guard = store_->lock();
    std::string error;
    exec_batch(guard.db(), sql.c_str(), error);
    return error;
  }

  // "name TYPE [nn] [pk] [=default]" per column, in table order.
  std::vector<std::string> columns_of(const std::string& table) {
    std::vector<std::string> out;
    // The word notnull is an SQLite keyword and has to be quoted to be read as a column.
    // dflt_value holds the default as SQL source, so a text default keeps its quotes: "status TEXT
    // nn ='inactive'". Without a default, ' =' || NULL is NULL and COALESCE turns it into nothing.
    for (const std::string& row : rows("SELECT name || ' ' || type || "
                                       "CASE WHEN \"notnull\" THEN ' nn' ELSE '' END || "
                                       "CASE WHEN pk THEN ' pk' ELSE '' END || "
                                       "COALESCE(' =' || dflt_value, '') "
                                       "FROM pragma_table_info('" + table + "')")) {
      out.push_back(row);
    }
    return out;
  }

  std::shared_ptr<StoreConnection> store_;
};

// Compares columns exactly, including their order, then compares the full list of table names, so
// a table that is added, dropped or renamed fails here as well as a changed column.
TEST_F(SchemaTest, TablesAndColumnsAreThoseOfTheLastVersion) {
  struct Table {
    const char* name;
    std::vector<std::string> columns;
  };
  // Each entry must use the format of columns_of. The tables themselves may stand in any order,
  // because the names are sorted before they are compared.
  const Table tables[] = {
      {"connection_groups",
       {"id TEXT pk", "name TEXT nn", "description TEXT", "color TEXT", "icon TEXT",
        "expanded INTEGER nn =0", "parent_id TEXT", "order_index INTEGER nn =0", "created_at TEXT nn",
        "updated_at TEXT nn"}},
      {"connections",
       {"id TEXT pk", "name TEXT nn", "database_type TEXT nn", "config TEXT nn", "group_id TEXT",
        "color TEXT", "icon TEXT", "favorite INTEGER nn =0", "last_connected TEXT", "notes TEXT",
        "status TEXT nn ='inactive'", "order_index INTEGER nn =0", "created_at TEXT nn",
        "updated_at TEXT nn", "tags TEXT", "read_only INTEGER nn =0"}},
      {"query_folders",
       {"id TEXT pk", "name TEXT nn", "parent_id TEXT", "connection_id TEXT", "position INTEGER =0",
        "expanded INTEGER =0", "description TEXT", "color TEXT", "icon TEXT", "created_at TEXT nn",
        "updated_at TEXT nn"}},
      {"saved_queries",
       {"id TEXT pk", "name TEXT nn", "database TEXT", "query TEXT nn", "description TEXT",
        "folder_id TEXT", "position INTEGER", "tags TEXT", "last_executed_at TEXT",
        "execution_count INTEGER", "average_execution_time INTEGER", "created_at TEXT nn",
        "updated_at TEXT nn", "query_language TEXT nn ='sql'"}},
      {"history",
       {"id INTEGER pk", "connection_id TEXT nn", "sql TEXT nn", "status TEXT nn",
        "duration_ms INTEGER nn", "error_message TEXT", "rows_affected INTEGER", "executed_at TEXT nn",
        "origin_channel TEXT", "origin_client TEXT", "origin_tool TEXT", "origin_approval TEXT",
        "database TEXT"}},
      {"history_counts",
       {"connection_id TEXT nn pk", "total INTEGER nn", "success INTEGER nn", "error INTEGER nn",
        "duration_sum INTEGER nn", "unusual INTEGER nn"}},
      {"table_filter_states",
       {"id TEXT nn pk", "connection_id TEXT nn", "database_name TEXT nn", "table_name TEXT nn",
        "filters TEXT nn", "show_filters BOOLEAN nn =0", "created_at TIMESTAMP nn =CURRENT_TIMESTAMP",
        "updated_at TIMESTAMP nn =CURRENT_TIMESTAMP"}},
      {"ai_provider_configs",
       {"id TEXT pk", "provider_type TEXT nn", "display_name TEXT nn =''", "api_key TEXT nn =''",
        "base_url TEXT nn =''", "default_model TEXT nn =''", "custom_headers TEXT nn ='{}'",
        "models TEXT nn ='[]'", "is_connected INTEGER nn =0", "created_at TEXT nn", "updated_at TEXT nn"}},
      {"ai_conversations",
       {"id TEXT pk", "provider_type TEXT nn", "model TEXT nn", "title TEXT nn =''", "created_at TEXT nn",
        "updated_at TEXT nn", "connection_id TEXT", "database TEXT"}},
      {"ai_messages",
       {"id TEXT pk", "conversation_id TEXT nn", "role TEXT nn", "content TEXT nn", "created_at TEXT nn",
        "content_blocks TEXT"}},
      {"backup_history",
       {"id TEXT pk", "connection_id TEXT nn", "connection_name TEXT nn", "database_type TEXT nn",
        "operation TEXT nn", "file_path TEXT nn", "file_size INTEGER", "duration_ms INTEGER nn =0",
        "status TEXT nn", "error_message TEXT", "created_at TEXT nn =datetime('now')"}},
      {"connection_tags",
       {"id TEXT pk", "label TEXT nn", "color TEXT nn", "created_at TEXT nn", "updated_at TEXT nn"}},
      {"encryption_meta",
       {"key TEXT pk", "value TEXT nn", "created_at TEXT nn =datetime('now')",
        "updated_at TEXT nn =datetime('now')"}},
      {"user_settings", {"key TEXT pk", "value TEXT nn", "updated_at TEXT nn =datetime('now')"}},
      {"app_secrets", {"key TEXT pk", "value TEXT nn", "updated_at TEXT nn =datetime('now')"}},
      {"schema_migrations", {"version INTEGER pk", "name TEXT nn", "applied_at TEXT nn"}},
  };
  std::vector<std::string> expected_names;
  for (const Table& t : tables) {
    // Adds the table name to a failure message, since the assertion is the same for every pass of
    // the loop.
    SCOPED_TRACE(t.name);
    EXPECT_EQ(columns_of(t.name), t.columns);
    expected_names.push_back(t.name);
  }
  // SQLite creates this table itself once a table uses AUTOINCREMENT, so it is expected by name
  // but its columns are not checked.
  expected_names.push_back("sqlite_sequence");
  // std::sort compares bytes, as does SQLite's default ORDER BY on text, so both lists end up in
  // the same order.
  std::sort(expected_names.begin(), expected_names.end());
  EXPECT_EQ(rows("SELECT name FROM sqlite_schema WHERE type = 'table' ORDER BY name"), expected_names);
}

TEST_F(SchemaTest, ForeignKeysIndexesAndTriggersAreInPlace) {
  // Joins each table with its own foreign key list and sorts on the built string. The names from,
  // table and to are keywords, hence the quotes. The delete action is part of the string, so
  // changing CASCADE to SET NULL fails the test.
  EXPECT_EQ(rows("SELECT m.name || '.' || f.\"from\" || '->' || f.\"table\" || '.' || f.\"to\" || ' ' || f.on_delete "
                 "FROM sqlite_schema m, pragma_foreign_key_list(m.name) f WHERE m.type = 'table' "
                 "ORDER BY 1"),
            (std::vector<std::string>{
                "ai_messages.conversation_id->ai_conversations.id CASCADE",
                "backup_history.connection_id->connections.id CASCADE",
                "connection_groups.parent_id->connection_groups.id CASCADE",
                "connections.group_id->connection_groups.id SET NULL",
                "history.connection_id->connections.id CASCADE",
                "query_folders.connection_id->connections.id CASCADE",
                "query_folders.parent_id->query_folders.id CASCADE",
                "saved_queries.folder_id->query_folders.id SET NULL",
                "table_filter_states.connection_id->connections.id CASCADE",
            }));
  // Indexes that SQLite creates for PRIMARY KEY and UNIQUE constraints have a NULL sql column and
  // are left out. Only name and table are compared, not the indexed columns.
  EXPECT_EQ(rows("SELECT name || ' ' || tbl_name FROM sqlite_schema WHERE type = 'index' AND sql IS NOT NULL "
                 "ORDER BY name"),
            (std::vector<std::string>{
                "idx_ai_conversations_updated_at ai_conversations",
                "idx_ai_messages_conversation_id ai_messages",
                "idx_backup_history_connection backup_history",
                "idx_backup_history_created backup_history",
                "idx_connection_groups_parent_id connection_groups",
                "idx_connection_groups_parent_order connection_groups",
                "idx_connections_database_type connections",
                "idx_connections_favorite connections",
                "idx_connections_group_id connections",
                "idx_connections_group_order connections",
                "idx_history_connection_executed history",
                "idx_history_connection_id history",
                "idx_history_executed_at history",
                "idx_history_status history",
                "idx_query_folders_connection_id query_folders",
                "idx_query_folders_parent_id query_folders",
                "idx_saved_queries_folder_id saved_queries",
                "idx_saved_queries_folder_order saved_queries",
                "idx_saved_queries_position saved_queries",
                "idx_saved_queries_updated_at saved_queries",
                "idx_table_filter_states_connection table_filter_states",
                "idx_table_filter_states_unique table_filter_states",
            }));
  // This checks that the triggers exist on the right tables; it does not look at their bodies.
  EXPECT_EQ(rows("SELECT name || ' ' || tbl_name FROM sqlite_schema WHERE type = 'trigger' ORDER BY name"),
            (std::vector<std::string>{"cleanup_old_history history", "history_counts_delete history",
                                      "history_counts_insert history", "history_counts_update history",
                                      "update_table_filter_states_timestamp table_filter_states"}));
}

TEST_F(SchemaTest, DeletingAConnectionCascadesToItsRows) {
  // Rows are inserted parents first, because foreign keys are enforced: g1 before g2, connections
  // before history, q1 before q2. History rows use the current time so that the age-based cleanup
  // leaves them alone.
  exec(R"sql(
    INSERT INTO connection_groups (id, name, created_at, updated_at) VALUES ('g1', 'G', 't', 't');
    INSERT INTO connection_groups (id, name, parent_id, created_at, updated_at) VALUES ('g2', 'Sub', 'g1', 't', 't');
    INSERT INTO connections (id, name, database_type, config, group_id, created_at, updated_at)
      VALUES ('c1', 'one', 'sqlite', '{}', 'g2', 't', 't'), ('c2', 'two', 'sqlite', '{}', NULL, 't', 't');
    INSERT INTO history (connection_id, sql, status, duration_ms, executed_at)
      VALUES ('c1', 'select 1', 'ok', 1, datetime('now')), ('c2', 'select 2', 'ok', 1, datetime('now'));
    INSERT INTO table_filter_states (id, connection_id, database_name, table_name, filters)
      VALUES ('f1', 'c1', 'main', 't', '[]');
    INSERT INTO backup_history (id, connection_id, connection_name, database_type, operation, file_path, status)
      VALUES ('b1', 'c1', 'one', 'sqlite', 'backup', '/x', 'success');
    INSERT INTO query_folders (id, name, connection_id, created_at, updated_at) VALUES ('q1', 'F', 'c1', 't', 't');
    INSERT INTO query_folders (id, name, parent_id, created_at, updated_at) VALUES ('q2', 'Sub', 'q1', 't', 't');
    INSERT INTO saved_queries (id, name, query, folder_id, created_at, updated_at) VALUES ('s1', 'S', 'select 1', 'q2', 't', 't');
  )sql");
  // One delete sets off a chain: q1 goes through its connection_id, q2, which has no connection,
  // goes through its parent q1, and s1 then loses its folder_id because q2 is gone.
  exec("DELETE FROM connections WHERE id = 'c1'");
  // The row of c2 must survive, which shows that the cascade is limited to the deleted connection.
  EXPECT_EQ(rows("SELECT connection_id FROM history"), std::vector<std::string>{"c2"});
  EXPECT_TRUE(rows("SELECT id FROM table_filter_states").empty());
  EXPECT_TRUE(rows("SELECT id FROM backup_history").empty());
  EXPECT_TRUE(rows("SELECT id FROM query_folders").empty());
  // A saved query outlives its folder. COALESCE is needed because joining text with NULL would
  // make the whole value NULL and hide the id.
  EXPECT_EQ(rows("SELECT id || '|' || COALESCE(folder_id, 'NULL') FROM saved_queries"),
            std::vector<std::string>{"s1|NULL"});

  // Puts c2 in the nested group, so that deleting g1 has to remove g2 by cascade first and then
  // clear group_id on c2. The connection itself must remain.
  exec("UPDATE connections SET group_id = 'g2' WHERE id = 'c2'");
  exec("DELETE FROM connection_groups WHERE id = 'g1'");
  EXPECT_TRUE(rows("SELECT id FROM connection_groups").empty());
  EXPECT_EQ(rows("SELECT id || '|' || COALESCE(group_id, 'NULL') FROM connections"),
            std::vector<std::string>{"c2|NULL"});
}

TEST_F(SchemaTest, TriggersKeepHistoryShortAndFilterTimestampsFresh) {
  // The ages of 31 and 29 days bracket the retention limit from both sides. The filter state
  // starts with a timestamp in 2000, so a refresh to the current time is easy to tell apart.
  exec(R"sql(
    INSERT INTO connections (id, name, database_type, config, created_at, updated_at)
      VALUES ('c1', 'one', 'sqlite', '{}', 't', 't');
    INSERT INTO history (connection_id, sql, status, duration_ms, executed_at)
      VALUES ('c1', 'old', 'ok', 1, datetime('now', '-31 days'));
    INSERT INTO history (connection_id, sql, status, duration_ms, executed_at)
      VALUES ('c1', 'recent', 'ok', 1, datetime('now', '-29 days'));
    INSERT INTO history (connection_id, sql, status, duration_ms, executed_at)
      VALUES ('c1', 'new', 'ok', 1, datetime('now'));
    INSERT INTO table_filter_states (id, connection_id, database_name, table_name, filters, updated_at)
      VALUES ('f1', 'c1', 'main', 't', '[]', '2000-01-01 00:00:00');
  )sql");
  // No statement here deletes history, so the missing 'old' row can only have been removed while
  // the inserts ran.
  EXPECT_EQ(rows("SELECT sql FROM history ORDER BY id"), (std::vector<std::string>{"recent", "new"}));

  // The update leaves updated_at out, so a new value can only come from the trigger. Timestamps in
  // this fixed format sort as text in time order, and the SQL comparison yields 1 when true.
  exec("UPDATE table_filter_states SET filters = '[1]' WHERE id = 'f1'");
  EXPECT_EQ(rows("SELECT updated_at > '2000-01-01 00:00:00' FROM table_filter_states"),
            std::vector<std::string>{"1"});
  // A timestamp set explicitly must be kept; a trigger that refreshed after each update without a
  // condition would replace 2001 with the current time.
  exec("UPDATE table_filter_states SET updated_at = '2001-01-01 00:00:00' WHERE id = 'f1'");
  EXPECT_EQ(rows("SELECT updated_at FROM table_filter_states"), std::vector<std::string>{"2001-01-01 00:00:00"});
}

TEST_F(SchemaTest, ConnectionNamesMayRepeatButIdsMayNot) {
  exec("INSERT INTO connections (id, name, database_type, config, created_at, updated_at) VALUES "
       "('c1', 'same', 'sqlite', '{}', 't', 't'), ('c2', 'same', 'sqlite', '{}', 't', 't')");
  EXPECT_EQ(rows("SELECT id FROM connections WHERE name = 'same' ORDER BY id"), (std::vector<std::string>{"c1", "c2"}));
  // The name differs from the stored ones, so the id is the only value that repeats.
  EXPECT_EQ(exec_error("INSERT INTO connections (id, name, database_type, config, created_at, updated_at) "
                       "VALUES ('c1', 'other', 'sqlite', '{}', 't', 't')"),
            "UNIQUE constraint failed: connections.id");
  // In GLOB the underscore is a literal character, whereas in LIKE it would match any one
  // character. The pattern covers tables, indexes and triggers alike, and connection_groups does
  // not match because it lacks the "s".
  EXPECT_EQ(rows("SELECT COUNT(*) FROM sqlite_master WHERE name GLOB 'connections_*'"), std::vector<std::string>{"0"});
  EXPECT_TRUE(rows("PRAGMA foreign_key_check").empty());
}

// Seeds three connections without a group and two in group g, then checks that missing orders are
// filled in per group while an order already set is kept.
TEST_F(SchemaTest, OrderIndexesAreRenumberedWithinTheirGroup) {
  // Re-run the renumbering over rows that lack an order, as an old store would have them.
  exec(R"sql(
    INSERT INTO connection_groups (id, name, created_at, updated_at) VALUES ('g', 'G', '1', '1');
    INSERT INTO connections (id, name, database_type, config, group_id, order_index, created_at, updated_at) VALUES
      ('b', 'b', 'sqlite', '{}', NULL, 0, '2', 't'),
      ('a', 'a', 'sqlite', '{}', NULL, 0, '2', 't'),
      ('c', 'c', 'sqlite', '{}', NULL, 0, '1', 't'),
      ('d', 'd', 'sqlite', '{}', 'g', 0, '5', 't'),
      ('e', 'e', 'sqlite', '{}', 'g', 700, '6', 't');
  )sql");
  std::string sql;
  for (const Migration& m : migration_list()) {
    // Looked up by name, so the position in the list does not matter. If no migration had this
    // name, sql would stay empty, exec would succeed without doing anything, and the comparison
    // below would fail.
    if (m.name == "fix_order_indexes") sql = m.sql;
  }
  // The migration already ran in SetUp, when there were no connections, so its SQL has to work a
  // second time on the final schema.
  exec(sql);
  // Without a group, c was created first and gets 100; a and b share created_at '2' and follow as
  // 200 and 300. Numbering starts again in group g, where d gets 100 and e keeps its 700.
  EXPECT_EQ(rows("SELECT id || '=' || order_index FROM connections ORDER BY id"),
            (std::vector<std::string>{"a=200", "b=300", "c=100", "d=100", "e=700"}));
}

}  // namespace
}  // namespace quorvelin::lib
