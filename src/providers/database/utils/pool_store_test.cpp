/*
 * Checks the store functions against a real database file in a temporary directory, with the
 * schema and seeded settings put there by the migrations. Rows are inserted and read back with
 * plain SQL where the functions under test offer no way to do it.
 */
#include "providers/database/utils/pool_store.h"

#include <gtest/gtest.h>

#include "base/error/app_error.h"
#include "base/store/migrations.h"
#include "base/store/sqlite_statement.h"
#include "base/store/store_connection.h"
#include "support/test_env.h"

namespace quorvelin::providers {
namespace {

class PoolStore : public ::testing::Test {
 protected:
  PoolStore() : storage_(lib::open_store((dir_ / "quorvelin.db").string()), nullptr) {
    lib::run_migrations(*storage_.connection());
  }
  std::string last_connected(const std::string& id) {
    auto guard = storage_.lock();
    lib::Statement stmt(guard.db(), "SELECT last_connected FROM connections WHERE id = ?1");
    stmt.bind(1, id);
    EXPECT_TRUE(stmt.step());
    // The marker keeps a NULL column apart from an empty string.
    return stmt.column_optional_text(0).value_or("<null>");
  }
  // Declared before the storage, so the directory exists when the database is opened and is
  // destroyed only after the storage.
  testing::TempDir dir_;
  lib::Storage storage_;
};

TEST_F(PoolStore, ReadsOneSeededSettingAndNothingForUnknownKeys) {
  auto row = pool_store::read_user_setting(storage_, "pool.lease_duration_ms");
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->value, "3600000");
  EXPECT_FALSE(row->updated_at.empty());
  EXPECT_FALSE(pool_store::read_user_setting(storage_, "no.such.key").has_value());
}

TEST_F(PoolStore, LastConnectedIsWrittenWithAUtcOffset) {
  {
    // The block ends the guard before the calls below take the store's lock themselves.
    auto guard = storage_.lock();
    lib::Statement(guard.db(),
                   "INSERT INTO connections (id, name, database_type, config, created_at, updated_at) "
                   "VALUES ('c1', 'n', 'sqlite', '{}', 'x', 'x')")
        .run();
  }
  // 1714558830120 ms after the epoch is 10:20:30.120 UTC on 1 May 2024; the milliseconds must
  // survive.
  const domain::UtcTime at{std::chrono::milliseconds(1714558830120)};
  pool_store::update_last_connected(storage_, "c1", at);
  EXPECT_EQ(last_connected("c1"), "2024-05-01T10:20:30.120+00:00");

  auto row = pool_store::load_connection_row(storage_, "c1");
  EXPECT_EQ(row.database_type, "sqlite");
  EXPECT_EQ(row.last_connected, "2024-05-01T10:20:30.120+00:00");
  // The insert named neither column, so NULL and the default must come through.
  EXPECT_FALSE(row.group_id.has_value());
  EXPECT_FALSE(row.favorite);
  try {
    pool_store::load_connection_row(storage_, "ghost");
    ADD_FAILURE();
  } catch (const lib::AppError& e) {
    EXPECT_TRUE(e.is(lib::ErrorCode::RES_001));
    EXPECT_EQ(e.message(), "Resource not found");
  }
}

}  // namespace
}  // namespace quorvelin::providers
