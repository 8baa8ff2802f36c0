// The count of writes to the saved connections' table that callers use to tell
// whether a copy they keep without the lock is still current.
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "base/store/migrations.h"
#include "base/store/store_connection.h"

namespace quorvelin::lib {
namespace {

constexpr const char* kRow =
    "INSERT INTO connections (id, name, database_type, config, created_at, updated_at) "
    "VALUES ('c1', 'Shop', 'sqlite', '{}', 'now', 'now')";

TEST(StoreConnectionWrites, EveryStatementThatTouchesTheTableMovesTheCount) {
  struct Case {
    const char* what;
    const char* sql;
    bool counted;
  };
  const Case cases[] = {
      {"insert", kRow, true},
      {"rename", "UPDATE connections SET name = 'Other' WHERE id = 'c1'", true},
      {"update of no row", "UPDATE connections SET name = 'x' WHERE id = 'none'", false},
      {"replace of the same id",
       "INSERT OR REPLACE INTO connections (id, name, database_type, config, created_at, updated_at) "
       "VALUES ('c1', 'Shop', 'sqlite', '{}', 'now', 'now')",
       true},
      {"delete by id", "DELETE FROM connections WHERE id = 'c1'", true},
      // No WHERE: the shape the engine could take a truncating shortcut for.
      {"delete of every row", "DELETE FROM connections", true},
      {"rolled back", "BEGIN; UPDATE connections SET name = 'y'; ROLLBACK", true},
      {"another table", "INSERT INTO connection_groups (id, name, created_at, updated_at) VALUES ('g', 'G', 'n', 'n')",
       false},
      {"a read", "SELECT count(*) FROM connections", false},
  };
  auto store = open_store(":memory:");
  std::ostringstream quiet;
  run_migrations(*store, quiet);
  for (const auto& c : cases) {
    {
      // Rows for the statements that need one to act on.
      auto guard = store->lock();
      std::string error;
      exec_batch(guard.db(), "DELETE FROM connections WHERE id = 'c1'", error);
      if (std::string(c.what) != "insert") {
        ASSERT_EQ(exec_batch(guard.db(), kRow, error), SQLITE_OK) << error;
      }
    }
    const auto before = store->connection_row_writes();
    {
      auto guard = store->lock();
      std::string error;
      ASSERT_EQ(exec_batch(guard.db(), c.sql, error), SQLITE_OK) << c.what << ": " << error;
    }
    EXPECT_EQ(store->connection_row_writes() > before, c.counted) << c.what;
  }
}

}  // namespace
}  // namespace quorvelin::lib
