// A PostgreSQL connection asked about a database other than its own: every call
// must run on a session in that database (a session cannot cross databases), as
// the page makes them through the headless driver. Effects are read back with
// libpq connections to each database.
#include <chrono>
#include <thread>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "support/driver_connections.h"
#include "support/headless_client.h"
#include "support/postgres_server.h"
#include "support/test_env.h"

namespace quorvelin::testing {
namespace {

class PgOtherDatabase : public PostgresTest {
 protected:
  void SetUp() override {
    PostgresTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    other_ = server().create_database();
    other_conn_ = server().connect(other_);
    exec("CREATE TABLE t (id int PRIMARY KEY, name text)");
    exec("INSERT INTO t VALUES (1, 'home')");
    other("CREATE TABLE t (id int PRIMARY KEY, name text)");
    other("INSERT INTO t SELECT g, 'other ' || g FROM generate_series(1, 7) g");
    other("CREATE TABLE only_there (id int PRIMARY KEY)");
    driver_ = std::make_unique<HeadlessClient>(home_.path());
    id_ = save_and_connect(*driver_,
                           {{"name", "pg"}, {"type", "postgresql"}, {"config", postgres_config(server(), database())}});
  }
  void TearDown() override {
    if (driver_) call("connections_disconnect", Json::object(), "id");
    driver_.reset();
    other_conn_ = PgConn{};
    if (!other_.empty()) server().drop_database(other_);
    PostgresTest::TearDown();
  }

  DriverAnswer call(const std::string& cmd, Json args, const char* id_key = "connectionId") {
    args[id_key] = id_;
    return driver_->call(cmd, args);
  }
  void other(const std::string& sql) { pg_exec(other_conn_.get(), sql); }
  std::vector<std::vector<std::optional<std::string>>> other_rows(const std::string& sql) {
    return pg_rows(other_conn_.get(), sql);
  }
  static std::vector<std::string> names(const Json& rows, std::size_t column) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r[column].is_string() ? r[column].get<std::string>() : r[column].dump());
    return out;
  }

  TempDir home_;
  std::unique_ptr<HeadlessClient> driver_;
  std::string id_;
  std::string other_;
  PgConn other_conn_;
};

TEST_F(PgOtherDatabase, ListsReadsPagesAndDescribesTheNamedDatabase) {
  auto listed = call("tables_list", Json{{"database", other_}});
  ASSERT_TRUE(listed.ok) << listed.value.dump();
  std::vector<std::string> tables;
  for (const auto& t : listed.value) tables.push_back(t["name"].get<std::string>());
  EXPECT_EQ(tables, (std::vector<std::string>{"only_there", "t"}));
  auto home = call("tables_list", Json{{"database", database()}});
  ASSERT_TRUE(home.ok) << home.value.dump();
  EXPECT_EQ(home.value.size(), 1u) << home.value.dump();

  // Pages of a sorted read count from 1: the third holds the one row left.
  Json page{{"databaseName", other_}, {"table", "public.t"}, {"pageSize", 3},
            {"sorts", Json::array({{{"column", "id"}, {"direction", "DESC"}}})}};
  page["page"] = 1;
  auto first = call("rows_list", page);
  ASSERT_TRUE(first.ok) << first.value.dump();
  EXPECT_EQ(names(first.value["rows"], 1), (std::vector<std::string>{"other 7", "other 6", "other 5"}));
  page["page"] = 3;
  auto last = call("rows_list", page);
  ASSERT_TRUE(last.ok) << last.value.dump();
  EXPECT_EQ(names(last.value["rows"], 1), (std::vector<std::string>{"other 1"}));

  auto structure = call("structures_get_table", Json{{"databaseName", other_}, {"table", "public.only_there"}});
  ASSERT_TRUE(structure.ok) << structure.value.dump();
  EXPECT_EQ(structure.value["data"]["columns"].size(), 1u) << structure.value.dump();

  auto snapshot = call("schemas_get", Json{{"database", other_}});
  ASSERT_TRUE(snapshot.ok) << snapshot.value.dump();
  EXPECT_NE(snapshot.value.dump().find("only_there"), std::string::npos) << snapshot.value.dump();

  auto where = call("db_queries_execute",
                    Json{{"query", "SELECT current_database()"}, {"options", {{"database", other_}}}});
  ASSERT_TRUE(where.ok) << where.value.dump();
  EXPECT_EQ(where.value["rows"][0][0], other_);
}

TEST_F(PgOtherDatabase, EditsAndStructureChangesReachOnlyTheNamedDatabase) {
  auto updated = call("rows_update", Json{{"databaseName", other_}, {"table", "public.t"},
                                          {"primaryKey", {{"id", 1}}}, {"data", {{"name", "edited"}}}});
  ASSERT_TRUE(updated.ok) << updated.value.dump();
  EXPECT_EQ(updated.value, 1);
  auto inserted = call("rows_insert", Json{{"databaseName", other_}, {"table", "public.t"},
                                          {"data", {{"id", 100}, {"name", "added"}}}});
  ASSERT_TRUE(inserted.ok) << inserted.value.dump();
  auto deleted = call("rows_delete", Json{{"databaseName", other_}, {"table", "public.t"}, {"primaryKey", {{"id", 2}}}});
  ASSERT_TRUE(deleted.ok) << deleted.value.dump();
  auto altered = call("structures_apply_changes",
                      Json{{"databaseName", other_}, {"table", "public.only_there"},
                           {"statements", Json::array({"ALTER TABLE public.only_there ADD COLUMN note text"})}});
  ASSERT_TRUE(altered.ok && altered.value["success"] == true) << altered.value.dump();

  // A write that answers rows gives them back, in the database it ran in.
  auto returned = call("db_queries_execute", Json{{"query", "UPDATE t SET name = name || '!' WHERE id = 3 RETURNING id, name"},
                                                  {"options", {{"database", other_}}}});
  ASSERT_TRUE(returned.ok) << returned.value.dump();
  EXPECT_EQ(returned.value["rows"], Json::parse(R"([[3, "other 3!"]])")) << returned.value.dump();
  EXPECT_EQ(returned.value["columns"].size(), 2u);
  EXPECT_EQ(other_rows("SELECT name FROM t WHERE id = 1")[0][0], "edited");
  EXPECT_EQ(other_rows("SELECT name FROM t WHERE id = 3")[0][0], "other 3!");
  EXPECT_EQ(other_rows("SELECT name FROM t WHERE id = 100")[0][0], "added");
  EXPECT_TRUE(other_rows("SELECT 1 FROM t WHERE id = 2").empty());
  EXPECT_EQ(other_rows("SELECT count(*) FROM information_schema.columns WHERE table_name = 'only_there'")[0][0], "2");
  // The connection's own database is untouched.
  EXPECT_EQ(rows("SELECT id, name FROM t"), (std::vector<std::vector<std::optional<std::string>>>{{"1", "home"}}));
}

// The catalogue statements match schema and table only, so a three-part name of
// the other database must not answer with the connected database's same-named table.
TEST_F(PgOtherDatabase, ThreePartNameOfAnotherDatabaseIsRefusedNotReadFromThisOne) {
  exec("CREATE TABLE pair (home_only int)");
  other("CREATE TABLE pair (id int PRIMARY KEY, other_only text)");
  other("CREATE INDEX pair_other_only ON pair (other_only)");
  const std::string in_other = fmt::format(R"("{}"."public"."pair")", other_);
  const std::string in_home = fmt::format(R"("{}"."public"."pair")", database());
  auto column_names = [](const Json& structure) {
    std::vector<std::string> out;
    for (const auto& c : structure["data"]["columns"]) out.push_back(c["name"].get<std::string>());
    return out;
  };

  for (const char* command : {"structures_get_table", "structures_get_ddl"}) {
    SCOPED_TRACE(command);
    auto refused = call(command, Json{{"databaseName", database()}, {"table", in_other}});
    ASSERT_FALSE(refused.ok) << refused.value.dump();
    EXPECT_EQ(refused.value["code"], "VALID_001") << refused.value.dump();
    const auto message = refused.value["message"].get<std::string>();
    EXPECT_NE(message.find("'" + other_ + "'"), std::string::npos) << message;
    EXPECT_NE(message.find("'" + database() + "'"), std::string::npos) << message;
    EXPECT_NE(message.find("cross-database references are not implemented"), std::string::npos) << message;
  }

  // The name of the database the session is on reads that database's table.
  auto home = call("structures_get_table", Json{{"databaseName", database()}, {"table", in_home}});
  ASSERT_TRUE(home.ok) << home.value.dump();
  EXPECT_EQ(column_names(home.value), (std::vector<std::string>{"home_only"}));
  auto there = call("structures_get_table", Json{{"databaseName", other_}, {"table", in_other}});
  ASSERT_TRUE(there.ok) << there.value.dump();
  EXPECT_EQ(column_names(there.value), (std::vector<std::string>{"id", "other_only"}));
  EXPECT_NE(there.value["data"].dump().find("pair_other_only"), std::string::npos) << there.value.dump();
}

TEST_F(PgOtherDatabase, MissingDatabaseIsRefusedAndSessionsEndWithTheConnection) {
  auto missing = call("tables_list", Json{{"database", other_ + "_absent"}});
  ASSERT_FALSE(missing.ok);
  EXPECT_EQ(missing.value["code"], "SCHEMA_004") << missing.value.dump();
  EXPECT_NE(missing.value["message"].get<std::string>().find(other_ + "_absent"), std::string::npos);

  const auto sessions = fmt::format(
      "SELECT count(*) FROM pg_stat_activity WHERE datname = '{}' AND backend_type = 'client backend'", other_);
  const auto before = rows(sessions)[0][0];  // the test's own connection there
  ASSERT_TRUE(call("tables_list", Json{{"database", other_}}).ok);
  EXPECT_NE(rows(sessions)[0][0], before);
  auto gone = call("connections_disconnect", Json::object(), "id");
  ASSERT_TRUE(gone.ok) << gone.value.dump();
  std::optional<std::string> left;
  for (int i = 0; i < 50; ++i) {
    left = rows(sessions)[0][0];
    if (left == before) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(left, before);
}

}  // namespace
}  // namespace quorvelin::testing
