// Database and table names that a tool could read as something else (a
// connection string, an option, a pattern), through the headless driver against
// real PostgreSQL 15 and MariaDB 10.11. A listener on another loopback port
// stands for the server a hostile name would point the tools (and the saved
// password) at: it must never see a connection.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "support/backup_files.h"
#include "support/counting_listener.h"
#include "support/driver_connections.h"
#include "support/headless_client.h"
#include "support/mariadb_server.h"
#include "support/postgres_server.h"
#include "support/test_env.h"

namespace quorvelin::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string read_text(const fs::path& p) { return file_bytes(p); }

// Both servers are shared, while the listener, home directory and driver are new for each test, so
// a connection counted on the listener comes from the running test. Tests make their databases
// directly on the servers, send jobs through the driver, then read the files and the servers
// themselves to see what the job did.
class HostileNames : public ::testing::Test {
 protected:
  // The tests use pg_ and maria_ without a null check, so this must stop them when either server
  // is absent. FAIL returns at once, so a CI run turns red where a developer's machine reports a
  // skip.
  void SetUp() override {
    pg_ = PostgresServer::shared();
    maria_ = MariadbServer::shared();
    if (pg_ == nullptr || maria_ == nullptr) {
      if (running_in_ci()) FAIL() << "PostgreSQL and MariaDB are needed";
      GTEST_SKIP() << "PostgreSQL and MariaDB are needed";
    }
  }
  // Saves a connection in the driver and answers its id for later jobs. The counter keeps names
  // apart within a test, as in "postgresql1" then "mariadb2". A refused call is recorded without
  // stopping the test.
  std::string create(const std::string& type, const Json& config) {
    auto created = driver_.call("connections_create",
                                Json{{"data", {{"name", type + std::to_string(++made_)}, {"type", type}, {"config", config}}}});
    EXPECT_TRUE(created.ok) << created.value.dump();
    return created.value.value("id", "");
  }
  // Hands back the answer unchecked, because many callers expect the job to be refused.
  DriverAnswer start(const char* command, const Json& config) {
    return driver_.call(command, {{"config", config}}, 60s);
  }
  // Runs one statement on a connection of its own. The ASSERT leaves this helper alone: the
  // calling test is marked failed but carries on. An empty database name serves statements such as
  // CREATE DATABASE that need no current one.
  void maria_sql(const std::string& database, const std::string& statement) {
    auto conn = maria_->connect(database);
    ASSERT_EQ(mysql_query(conn.get(), statement.c_str()), 0) << mysql_error(conn.get());
  }
  // The name goes in as a LIKE pattern, where an underscore stands for any one character, so a
  // match is at least as wide as the exact name.
  bool maria_has_database(const std::string& name) {
    auto conn = maria_->connect("");
    const std::string q = "SHOW DATABASES LIKE '" + name + "'";
    if (mysql_query(conn.get(), q.c_str()) != 0) return false;
    // The whole result is fetched to the client here, which makes the row count below valid
    // without reading the rows first.
    MYSQL_RES* res = mysql_store_result(conn.get());
    const bool found = mysql_num_rows(res) > 0;
    mysql_free_result(res);
    return found;
  }

  PostgresServer* pg_ = nullptr;
  MariadbServer* maria_ = nullptr;
  CountingListener elsewhere_;
  TempDir home_;
  // Declared after home_ because its initializer uses that path. Members are destroyed in reverse,
  // so the driver also goes before its directory does.
  HeadlessClient driver_{home_ / "xdg"};
  int made_ = 0;
};

TEST_F(HostileNames, PostgresDatabaseNamesAreNamesAndTablesAreNotPatterns) {
  const auto source = pg_->create_database();
  {
    auto c = pg_->connect(source);
    // Most of these tables are decoys for a wrong reading: MixedCase folds to mixedcase when
    // unquoted, a* as a pattern also takes ab, and x.y with its dot as any character takes xzy.
    pg_exec(c.get(), R"(CREATE TABLE "MixedCase" (a int); CREATE TABLE mixedcase (b int);
                        CREATE TABLE "a*" (c int); CREATE TABLE ab (d int); CREATE TABLE "q""t" (e int);
                        CREATE TABLE "x.y" (f int); CREATE TABLE xzy (g int);
                        INSERT INTO "MixedCase" VALUES (1); INSERT INTO mixedcase VALUES (2))");
  }
  const auto id = create("postgresql", postgres_config(*pg_, source));
  const std::string aimed = " host=127.0.0.1 port=" + std::to_string(elsewhere_.port());

  // A database "name" that is a connection string to another server.
  const auto dump = home_ / "aimed.dump";
  const auto backup = start("backups_start", {{"connectionId", id}, {"outputPath", dump.string()},
                                              {"database", "dbname=" + source + aimed}});
  EXPECT_FALSE(backup.ok) << backup.value.dump();
  EXPECT_FALSE(fs::exists(dump));
  EXPECT_EQ(elsewhere_.accepted(), 0);

  // Each selected table alone, by its exact name.
  const auto plain = home_ / "selected.sql";
  // Items are written without quotes, the schema ending at the first dot: "public.x.y" is table
  // x.y in public. Plain format lets the dump be searched as text.
  const auto selected = start("backups_start", {{"connectionId", id},
                                                {"outputPath", plain.string()},
                                                {"scope", "selected_tables"},
                                                {"selectedItems", {"public.MixedCase", "public.a*", "public.q\"t", "public.x.y"}},
                                                {"postgres", {{"format", "plain"}}}});
  ASSERT_TRUE(selected.ok) << selected.value.dump();
  const auto text = read_text(plain);
  // The names must come back quoted as SQL identifiers, so the single quote mark inside q"t is
  // doubled in the dump.
  for (const char* wanted : {"CREATE TABLE public.\"MixedCase\"", "CREATE TABLE public.\"a*\"",
                             "CREATE TABLE public.\"q\"\"t\"", "CREATE TABLE public.\"x.y\""}) {
    EXPECT_NE(text.find(wanted), std::string::npos) << wanted;
  }
  // The search is case-sensitive and these names need no quotes in a dump, so the wanted
  // "MixedCase" cannot match the first. The space after ab ends the name there.
  for (const char* unwanted : {"public.mixedcase", "public.ab ", "public.xzy"}) {
    EXPECT_EQ(text.find(unwanted), std::string::npos) << unwanted;
  }

  // Restores: into a listed database whose name holds "=", never into the one it spells.
  const auto full = home_ / "full.dump";
  // No database is given, so this dumps the connection's own one, source. Both restores below read
  // this file.
  ASSERT_TRUE(start("backups_start", {{"connectionId", id}, {"outputPath", full.string()}}).ok);
  // The victim exists and is empty, so a restore that took the literal name for a connection
  // string would find a place to land, and its tables would show in the count below.
  const auto victim = pg_->create_database();
  const std::string literal = "dbname=" + victim;
  {
    auto c = pg_->connect("postgres");
    pg_exec(c.get(), "CREATE DATABASE \"" + literal + "\"");
  }
  const auto into_literal = start("restores_start", {{"connectionId", id}, {"inputPath", full.string()}, {"database", literal}});
  ASSERT_TRUE(into_literal.ok) << into_literal.value.dump();
  EXPECT_EQ(into_literal.value["success"], true) << into_literal.value.dump();
  {
    auto c = pg_->connect(victim);
    EXPECT_EQ(pg_rows(c.get(), "SELECT count(*) FROM pg_tables WHERE schemaname = 'public'")[0][0], "0");
  }
  {
    auto c = pg_->connect(literal);
    EXPECT_EQ(pg_rows(c.get(), "SELECT count(*) FROM \"MixedCase\"")[0][0], "1");
  }
  const auto aimed_restore = start("restores_start", {{"connectionId", id}, {"inputPath", full.string()},
                                                      {"database", "dbname=" + victim + aimed}});
  // A refusal may come as a failed call or as an answer without success. The default of false
  // covers answers that lack the field.
  EXPECT_FALSE(aimed_restore.ok && aimed_restore.value.value("success", false)) << aimed_restore.value.dump();
  EXPECT_EQ(elsewhere_.accepted(), 0);
  {
    auto c = pg_->connect("postgres");
    // PostgreSQL will not drop a database that has sessions, which is why the connection to it
    // above is confined to its own block.
    pg_exec(c.get(), "DROP DATABASE \"" + literal + "\"");
  }
  pg_->drop_database(victim);
  pg_->drop_database(source);
}

TEST_F(HostileNames, MariadbNamesNeverBecomeClientOptions) {
  const auto source = maria_->create_database();
  maria_sql(source, "CREATE TABLE items (id INT PRIMARY KEY)");
  // seq_1_to_50 is a virtual table of MariaDB's SEQUENCE engine, giving the rows 1 to 50.
  maria_sql(source, "INSERT INTO items SELECT seq FROM seq_1_to_50");
  // Read as a dump option, this name would filter out all rows, so the rows found in the dump
  // below show that it was taken as a table.
  maria_sql(source, "CREATE TABLE `--where=0` (id INT PRIMARY KEY)");
  maria_sql(source, "INSERT INTO `--where=0` VALUES (7)");
  const auto id = create("mariadb", mariadb_config(*maria_, source));

  // A table the server lists under an option's name is a table, dumped whole with the other.
  const auto both = home_ / "both.sql";
  const auto listed = start("backups_start", {{"connectionId", id},
                                              {"outputPath", both.string()},
                                              {"scope", "selected_tables"},
                                              {"selectedItems", {"items", "--where=0"}}});
  ASSERT_TRUE(listed.ok) << listed.value.dump();
  EXPECT_EQ(listed.value["success"], true);
  const auto text = read_text(both);
  // The first and last of the 50 rows, with the closing semicolon, stand for the whole table. The
  // layout is part of the check: one row to a line.
  EXPECT_NE(text.find("INSERT INTO `items` VALUES\n(1),\n"), std::string::npos);
  EXPECT_NE(text.find("\n(50);\n"), std::string::npos);
  EXPECT_NE(text.find("INSERT INTO `--where=0` VALUES\n(7);\n"), std::string::npos);

  // Names that would be options: each is refused or fails as a name, and nothing
  // reaches the other port.
  const std::string port_option = "--port=" + std::to_string(elsewhere_.port());
  // An empty items array leaves the scope out of the request, so the case tests the database name
  // alone.
  struct Case {
    Json database;
    Json items;
  };
  // In turn: an option as the database, the short form of --all-databases, two options posing as
  // tables beside a real one, and a name of 65 characters, one over MariaDB's limit of 64.
  const Case cases[] = {
      {port_option, Json::array()},
      {"-A", Json::array()},
      {source, {"items", "--where=1=0"}},
      {source, {"items", port_option}},
      {std::string(65, 'd'), Json::array()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.database.dump() + " " + c.items.dump());
    // The cases share this path and none may create it, so a file left by one would fail the later
    // ones too.
    const auto out = home_ / "refused.sql";
    Json config = {{"connectionId", id}, {"outputPath", out.string()}, {"database", c.database}};
    if (!c.items.empty()) {
      config["scope"] = "selected_tables";
      config["selectedItems"] = c.items;
    }
    const auto answer = start("backups_start", config);
    EXPECT_FALSE(answer.ok && answer.value.value("success", false)) << answer.value.dump();
    EXPECT_FALSE(fs::exists(out));
  }
  // The loop accepts any kind of failure; this repeats the 65-character name to pin the message,
  // which must quote the name in full.
  const auto too_long = start("backups_start", {{"connectionId", id}, {"outputPath", (home_ / "x.sql").string()},
                                                {"database", std::string(65, 'd')}});
  EXPECT_EQ(too_long.value.value("message", ""), "Not a database name the server can hold: '" + std::string(65, 'd') + "'");

  // A restore target named like an option is a database name the server does not have.
  const std::string pwned = "qv_pwned_" + std::to_string(::getpid());
  // As client options, the first would create the pwned database on connecting, the second would
  // go to the listener, and --help would end the client before it read the dump.
  for (const std::string& target : {"--init-command=CREATE DATABASE " + pwned, port_option, std::string("--help")}) {
    SCOPED_TRACE(target);
    // The input is the good dump made above, so a failure here comes from the target's name.
    const auto answer = start("restores_start", {{"connectionId", id}, {"inputPath", both.string()}, {"database", target}});
    EXPECT_FALSE(answer.ok && answer.value.value("success", false)) << answer.value.dump();
  }
  EXPECT_FALSE(maria_has_database(pwned));
  // Cleans up if the check above failed, since EXPECT lets the test go on.
  maria_sql("", "DROP DATABASE IF EXISTS " + pwned);
  // The listener has counted since the test began, so this one check covers the backups and the
  // restores alike.
  EXPECT_EQ(elsewhere_.accepted(), 0);
  maria_->drop_database(source);
}

// A schema (PostgreSQL) or database (MariaDB) whose name holds a dot, beside a
// decoy the name would spell if it were split at that dot: exactly the named
// table is dumped and, restored, comes back alone.
TEST_F(HostileNames, NamesHoldingADotDumpAndRestoreExactlyTheirTable) {
  const auto source = pg_->create_database();
  // Answers the first column of the first row, on a new connection each time. An aggregate over no
  // rows gives SQL NULL, which becomes "NULL" and so fails a comparison readably.
  auto one = [&](const std::string& sql) {
    auto c = pg_->connect(source);
    return pg_rows(c.get(), sql)[0][0].value_or("NULL");
  };
  {
    auto c = pg_->connect(source);
    pg_exec(c.get(), R"(CREATE SCHEMA "my.schema"; CREATE SCHEMA my;
                        CREATE TABLE "my.schema".t (id int PRIMARY KEY, v text);
                        CREATE TABLE "my.schema".u (id int);
                        CREATE TABLE my."schema.t" (id int);
                        INSERT INTO "my.schema".t VALUES (1, 'one'), (2, 'two'), (3, 'three');
                        INSERT INTO "my.schema".u VALUES (10); INSERT INTO my."schema.t" VALUES (20))");
  }
  const auto id = create("postgresql", postgres_config(*pg_, source));
  // Quotes mark where each part ends. Without them my.schema.t would split at its first dot into
  // schema my and table schema.t, which is the decoy.
  const std::string selected = R"("my.schema"."t")";

  const auto plain = home_ / "dotted.sql";
  const auto as_text = start("backups_start", {{"connectionId", id}, {"outputPath", plain.string()},
                                               {"scope", "selected_tables"}, {"selectedItems", {selected}},
                                               {"postgres", {{"format", "plain"}}}});
  ASSERT_TRUE(as_text.ok && as_text.value.value("success", false)) << as_text.value.dump();
  const auto text = read_text(plain);
  EXPECT_NE(text.find("CREATE TABLE \"my.schema\".t ("), std::string::npos) << text;
  // Table u shares the schema and must stay out too: choosing the right schema is not enough.
  EXPECT_EQ(text.find("\"my.schema\".u"), std::string::npos);
  EXPECT_EQ(text.find("\"schema.t\""), std::string::npos);

  const auto archive = home_ / "dotted.dump";
  const auto backup = start("backups_start", {{"connectionId", id}, {"outputPath", archive.string()},
                                              {"scope", "selected_tables"}, {"selectedItems", {selected}}});
  ASSERT_TRUE(backup.ok && backup.value.value("success", false)) << backup.value.dump();
  {
    auto c = pg_->connect(source);
    // The dumped table is dropped and the other two are changed from 10 to 11 and 20 to 21, so a
    // restore that reached them would bring the old values back.
    pg_exec(c.get(), R"(DROP TABLE "my.schema".t; UPDATE "my.schema".u SET id = 11; UPDATE my."schema.t" SET id = 21)");
  }
  const auto restore = start("restores_start", {{"connectionId", id}, {"inputPath", archive.string()}, {"database", source}});
  ASSERT_TRUE(restore.ok && restore.value.value("success", false)) << restore.value.dump();
  EXPECT_EQ(one(R"(SELECT string_agg(id || ':' || v, ',' ORDER BY id) FROM "my.schema".t)"), "1:one,2:two,3:three");
  EXPECT_EQ(one(R"(SELECT id FROM "my.schema".u)"), "11");
  EXPECT_EQ(one(R"(SELECT id FROM my."schema.t")"), "21");
  // The three are t, u and schema.t, so the restore made no extra table under either schema.
  EXPECT_EQ(one("SELECT count(*) FROM pg_tables WHERE schemaname IN ('my.schema', 'my')"), "3");

  // A quoted name that does not close is refused before pg_dump runs.
  const auto broken = home_ / "broken.dump";
  const auto refused = start("backups_start", {{"connectionId", id}, {"outputPath", broken.string()},
                                               {"scope", "selected_tables"}, {"selectedItems", {"\"my.schema.t"}}});
  EXPECT_FALSE(refused.ok && refused.value.value("success", false)) << refused.value.dump();
  EXPECT_NE(refused.value.dump().find("Not a table name"), std::string::npos) << refused.value.dump();
  EXPECT_FALSE(fs::exists(broken));
  pg_->drop_database(source);

  // MariaDB: a dotted database, and a restore into another dotted one.
  const std::string dotted = "qv.dot" + std::to_string(::getpid());
  const std::string into = "qv.into" + std::to_string(::getpid());
  // Process ids are reused, so an earlier run that stopped halfway may have left these names
  // behind.
  maria_sql("", "DROP DATABASE IF EXISTS `" + dotted + "`");
  maria_sql("", "DROP DATABASE IF EXISTS `" + into + "`");
  maria_sql("", "CREATE DATABASE `" + dotted + "`");
  maria_sql("", "CREATE DATABASE `" + into + "`");
  maria_sql(dotted, "CREATE TABLE items (id INT PRIMARY KEY, v VARCHAR(10))");
  maria_sql(dotted, "INSERT INTO items VALUES (1, 'a'), (2, 'b')");
  maria_sql(dotted, "CREATE TABLE other (id INT)");
  maria_sql(dotted, "INSERT INTO other VALUES (9)");
  const auto mid = create("mariadb", mariadb_config(*maria_, dotted));
  const auto sql = home_ / "dotted-maria.sql";
  const auto mbackup = start("backups_start", {{"connectionId", mid}, {"outputPath", sql.string()}, {"database", dotted},
                                               {"scope", "selected_tables"}, {"selectedItems", {"items"}}});
  ASSERT_TRUE(mbackup.ok && mbackup.value.value("success", false)) << mbackup.value.dump();
  // The connection is configured for the dotted source, so the rows reach the other database only
  // if the request's name wins and the dump does not lead back to its origin.
  const auto mrestore = start("restores_start", {{"connectionId", mid}, {"inputPath", sql.string()}, {"database", into}});
  ASSERT_TRUE(mrestore.ok && mrestore.value.value("success", false)) << mrestore.value.dump();
  {
    auto c = maria_->connect(into);
    EXPECT_EQ(mysql_rows(c.get(), "SELECT GROUP_CONCAT(id, ':', v ORDER BY id) FROM items")[0][0], "1:a,2:b");
    // One table in the restored database means that other, which lay beside items in the source,
    // was not dumped along with it.
    EXPECT_EQ(mysql_rows(c.get(), "SELECT COUNT(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE()")[0][0], "1");
  }
  maria_sql("", "DROP DATABASE `" + dotted + "`");
  maria_sql("", "DROP DATABASE `" + into + "`");
}

}  // namespace
}  // namespace quorvelin::testing
