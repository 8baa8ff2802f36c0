/*
 * Builds a SQLite provider from a URL through a factory filled by register_builtin_engines, then
 * writes and reads through the locked handle to show that the provider arrives already connected.
 */
#include "providers/database/factory/builtin_engines.h"

#include "sqlite_fixture.h"

namespace quorvelin::providers::sqlite {
namespace {

TEST_F(SqliteFileTest, FactoryBuildsAConnectedSqliteProvider) {
  ProviderFactory factory;
  register_builtin_engines(factory);
  std::string other = (dir_ / "through-factory.db").string();
  ProviderHandle handle = factory.create_provider(std::nullopt, AppPaths{}, "sqlite://" + other, {},
                                                  domain::DatabaseType::Sqlite);
  auto guard = handle.lock();
  EXPECT_EQ(guard->engine_name(), "SQLite");
  EXPECT_EQ(guard->current_database(), other);
  // The count is 1 for the whole text: CREATE TABLE changes no rows, the INSERT adds one.
  EXPECT_EQ(guard->execute_write("CREATE TABLE t (a); INSERT INTO t VALUES (1)", {}), 1u);
  // A column without a type keeps the integer as a number, apart from the text "1".
  EXPECT_EQ(guard->execute_read("SELECT a FROM t", {}).rows.at(0).at(0), domain::JsonValue(1));
  EXPECT_EQ(guard->config().fetch_size, domain::ProviderSettings{}.fetch_size);
}

}  // namespace
}  // namespace quorvelin::providers::sqlite
