// Connecting, reading and writing through MySqlProvider against a real MariaDB,
// for both connection types.
#include <gtest/gtest.h>

#include "mysql_fixture.h"
#include "support/child_process.h"

namespace quorvelin::providers::mysql::test {
namespace {

using domain::JsonValue;
using domain::ParamValue;

class MysqlConnect : public ProviderTest {};

TEST_P(MysqlConnect, SessionSetupFollowsTheUrl) {
  struct Case {
    const char* options;
    const char* charset;
    const char* collation;
    const char* timezone;
  };
  const Case cases[] = {
      {"", "utf8mb4", "utf8mb4_general_ci", "+00:00"},
      {"charset=latin1", "latin1", "latin1_swedish_ci", "+00:00"},
      {"charset=utf8mb4&collation=utf8mb4_bin&timezone=%2B05:30", "utf8mb4", "utf8mb4_bin", "+05:30"},
      {"time-zone=-02:00&unknown-option=1&ssl-mode=Disabled", "utf8mb4", "utf8mb4_general_ci", "-02:00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    auto p = make_provider();
    p->connect(url(c.options));
    auto r = p->execute_read(
        "SELECT @@character_set_connection, @@collation_connection, @@time_zone, "
        "FIND_IN_SET('PIPES_AS_CONCAT', @@sql_mode) > 0, FIND_IN_SET('NO_ENGINE_SUBSTITUTION', @@sql_mode) > 0",
        {});
    ASSERT_EQ(r.rows.size(), 1u);
    EXPECT_EQ(r.rows[0][0], c.charset);
    EXPECT_EQ(r.rows[0][1], c.collation);
    EXPECT_EQ(r.rows[0][2], c.timezone);
    EXPECT_EQ(r.rows[0][3], 1);
    EXPECT_EQ(r.rows[0][4], 1);
    p->disconnect();
  }
}

TEST_P(MysqlConnect, FailuresAreClassifiedAndCarryNoPassword) {
  auto p = make_provider();
  std::string wrong = error_of([&] { p->connect(url(server_ptr()->user(), "not-the-pw-x9")); });
  EXPECT_EQ(wrong.rfind("CONN_012 Failed to create connection pool: ", 0), 0u) << wrong;
  EXPECT_EQ(wrong.find("not-the-pw-x9"), std::string::npos);
  EXPECT_FALSE(p->is_connected());

  std::string refused = error_of([&] { p->connect("mysql://u:pw-y7@127.0.0.1:" + std::to_string(testing::free_loopback_port()) + "/x"); });
  EXPECT_EQ(refused.rfind("CONN_001 Failed to create connection pool: ", 0), 0u) << refused;
  EXPECT_EQ(refused.find("pw-y7"), std::string::npos);

  // A failed connect keeps the provider as it was.
  EXPECT_TRUE(provider().is_connected());
  std::string bad_url = error_of([&] { provider().connect("mysql://a:b@h/db?ssl-mode=strict"); });
  EXPECT_EQ(bad_url.rfind("CONN_001 Invalid connection string: ", 0), 0u) << bad_url;
  EXPECT_TRUE(provider().ping());
}

TEST_P(MysqlConnect, LifecycleAndDatabaseSwitch) {
  auto p = make_provider();
  EXPECT_FALSE(p->ping());
  EXPECT_NO_THROW(p->disconnect());
  EXPECT_EQ(error_of([&] { p->execute_read("SELECT 1", {}); }), "CONN_008 Not connected to database");
  EXPECT_EQ(error_of([&] { p->switch_database("x"); }), "CONN_008 Not connected to database");
  EXPECT_FALSE(p->fork_session());

  std::string other = server().create_database();
  exec("CREATE TABLE t (a INT)");
  EXPECT_EQ(provider().current_database(), database());
  provider().switch_database(other);
  EXPECT_EQ(provider().current_database(), other);
  provider().switch_database(database());
  EXPECT_EQ(provider().current_database(), database());
  EXPECT_TRUE(provider().ping());
  auto no_database = make_provider();
  no_database->connect("mysql://" + server().user() + ":" + server().password() + "@127.0.0.1:" +
                       std::to_string(server().port()));
  EXPECT_EQ(no_database->current_database(), std::nullopt);
  no_database->disconnect();

  // Unknown database: the provider is left unconnected.
  std::string missing = error_of([&] { provider().switch_database("no_such_db_qv"); });
  EXPECT_EQ(missing.rfind("CONN_001 Failed to create connection pool: ", 0), 0u) << missing;
  EXPECT_FALSE(provider().is_connected());
  EXPECT_EQ(error_of([&] { provider().switch_database(database()); }), "CONN_008 Not connected to database");
  server().drop_database(other);
}

TEST_P(MysqlConnect, EngineName) {
  EXPECT_EQ(provider().engine_name(), GetParam() == Flavour::MariaDb ? "MariaDB" : "MySQL");
}

INSTANTIATE_TEST_SUITE_P(Both, MysqlConnect, ::testing::Values(Flavour::MySql, Flavour::MariaDb), flavour_name);

class MysqlExecute : public ProviderTest {};

TEST_P(MysqlExecute, ReadsWritesAndPages) {
  EXPECT_EQ(provider().execute_write("CREATE TABLE t (id INT PRIMARY KEY, name VARCHAR(20))", {}), 0u);
  EXPECT_EQ(provider().execute_write("INSERT INTO t VALUES (?, ?), (?, ?)",
                                     {ParamValue(1), ParamValue(std::string("a")), ParamValue(2), ParamValue()}),
            2u);
  EXPECT_EQ(provider().execute_write("UPDATE t SET name = 'z' WHERE id = 99", {}), 0u);
  auto r = provider().execute_read("SELECT id, name FROM t WHERE id >= ? ORDER BY id", {ParamValue(1)});
  ASSERT_EQ(r.rows.size(), 2u);
  EXPECT_EQ(r.rows[0][0], 1);
  EXPECT_EQ(r.rows[0][1], "a");
  EXPECT_TRUE(r.rows[1][1].is_null());
  EXPECT_EQ(r.columns[0].name, "id");
  EXPECT_TRUE(r.columns[0].primary_key);
  EXPECT_EQ(r.row_keys, (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(r.page, 0u);
  EXPECT_EQ(r.total_rows, 2u);

  auto page = provider().execute_read_with_pagination("SELECT id FROM t ORDER BY id;", {}, 1, 1);
  ASSERT_EQ(page.rows.size(), 1u);
  EXPECT_EQ(page.rows[0][0], 2);
  EXPECT_TRUE(provider().execute_read_with_pagination("SELECT id FROM t", {}, 0, 0).rows.empty());

  auto empty = provider().execute_read("SELECT id FROM t WHERE id < 0", {});
  EXPECT_TRUE(empty.rows.empty());
  EXPECT_TRUE(empty.columns.empty());

  // Two statements go to the server as one prepared statement, which refuses them.
  std::string two = error_of([&] { provider().execute_read("SELECT 1; SELECT 2", {}); });
  EXPECT_EQ(two.rfind("QUERY_001 Query execution failed: ", 0), 0u) << two;
  std::string bad_write = error_of([&] { provider().execute_write("INSERT INTO nowhere VALUES (1)", {}); });
  EXPECT_EQ(bad_write.rfind("QUERY_004 Update execution failed: ", 0), 0u) << bad_write;
}

TEST_P(MysqlExecute, EveryTypeThroughBothProtocols) {
  exec(
      "CREATE TABLE v (id INT PRIMARY KEY, ti TINYINT, b BOOLEAN, u BIGINT UNSIGNED, s BIGINT, iu INT UNSIGNED, "
      "f FLOAT, d DOUBLE, dec_ DECIMAL(10,2), c CHAR(3), vc VARCHAR(10), tx TEXT, tt TINYTEXT, bin VARBINARY(4), "
      "bl BLOB, dt DATE, dtm DATETIME(1), ts TIMESTAMP NULL, tm TIME, y YEAR, bit_ BIT(1), e ENUM('x','y'), "
      "st SET('p','q'), j JSON, g GEOMETRY NULL)");
  exec("SET SESSION sql_mode = ''");
  exec(
      "INSERT INTO v VALUES (1, -5, 1, 18446744073709551615, -9007199254740992, 4000000000, 1.1, 2.5, 12.50, 'ab', "
      "'héllo', 'long', 'tiny', X'00FF', X'616263', '0000-00-00', '2024-01-01 10:00:00.5', '2024-02-03 04:05:06', "
      "'25:00:00', 2024, b'1', 'y', 'p,q', '{\"a\": 1}', ST_GeomFromText('POINT(1 1)'))");
  exec(
      "INSERT INTO v (id, u, dt, tm, d) VALUES (2, 9007199254740991, '2024-02-29', '07:08:09', -0.0)");
  struct Expected {
    const char* column;
    JsonValue row1;
    JsonValue row1_text;  // the text protocol where it differs
  };
  const Expected expected[] = {
      {"ti", -5, nullptr},
      {"b", true, nullptr},
      {"u", "18446744073709551615", nullptr},
      {"s", "-9007199254740992", nullptr},
      {"iu", 4000000000LL, nullptr},
      {"f", 1.100000023841858, 1.1},
      {"d", 2.5, nullptr},
      {"dec_", "12.50", nullptr},
      {"c", "ab", nullptr},
      {"vc", "h\u00e9llo", nullptr},
      {"tx", "long", nullptr},
      {"tt", "tiny", nullptr},
      {"bin", "AP8=", nullptr},
      {"bl", "YWJj", nullptr},
      {"dt", "0000-00-00", nullptr},
      {"dtm", "2024-01-01 10:00:00.5", nullptr},
      {"ts", "2024-02-03 04:05:06", nullptr},
      {"tm", "25:00:00", nullptr},
      {"y", "2024", nullptr},
      {"bit_", true, nullptr},
      {"e", "y", nullptr},
      {"st", "p,q", nullptr},
      {"j", "{\"a\": 1}", nullptr},
      {"g", "POINT(1 1)", nullptr},
  };
  auto check = [&](const domain::QueryResult& r, bool text_protocol) {
    ASSERT_EQ(r.rows.size(), 2u);
    for (const Expected& e : expected) {
      SCOPED_TRACE(std::string(e.column) + (text_protocol ? " (text)" : " (binary)"));
      std::size_t i = 0;
      while (i < r.columns.size() && r.columns[i].name != e.column) ++i;
      ASSERT_LT(i, r.columns.size());
      const JsonValue& want = text_protocol && !e.row1_text.is_null() ? e.row1_text : e.row1;
      EXPECT_EQ(r.rows[0][i], want) << r.columns[i].type;
    }
    EXPECT_EQ(r.rows[1][3], 9007199254740991LL);
    EXPECT_EQ(r.rows[1][15], "2024-02-29");
    EXPECT_EQ(r.rows[1][18], "07:08:09");
  };
  check(provider().execute_read("SELECT * FROM v ORDER BY id", {}), false);

  // The mariadb command, another client, reads the same text for the columns whose
  // JSON is their text.
  std::string client = testing::find_program("mariadb");
  ASSERT_FALSE(client.empty());
  testing::ChildOptions cli;
  const char* same[] = {"ti", "u", "s", "iu", "d", "dec_", "c", "vc", "tx", "tt", "dt", "dtm", "ts", "tm", "y", "e", "st", "j"};
  std::string list;
  for (const char* c : same) list += std::string(list.empty() ? "" : ", ") + c;
  cli.argv = {client, "-h127.0.0.1", "-P" + std::to_string(server().port()), "-u" + server().user(), "--batch",
              "-N", "--default-character-set=utf8mb4", database(), "-e", "SELECT " + list + " FROM v WHERE id = 1"};
  cli.env["MYSQL_PWD"] = server().password();
  testing::TempDir scratch;
  auto printed = testing::run_child(cli, scratch.path(), std::chrono::seconds(20));
  ASSERT_EQ(printed.status, 0) << printed.err;
  auto ours = provider().execute_read("SELECT " + list + " FROM v WHERE id = 1", {});
  std::string mine;
  const domain::RowView row = ours.rows.at(0);
  for (std::size_t i = 0; i < row.size(); ++i) {
    JsonValue cell = row[i].to_json();
    mine += (mine.empty() ? "" : "\t") + (cell.is_string() ? cell.get<std::string>() : cell.dump());
  }
  EXPECT_EQ(mine + "\n", printed.out);
  provider().begin_transaction();
  check(provider().execute_read("SELECT * FROM v ORDER BY id", {}), true);
  provider().rollback_transaction();

  auto r = provider().execute_read("SELECT * FROM v WHERE id = 1", {});
  auto type_of = [&](const char* name) {
    for (const auto& c : r.columns) {
      if (c.name == name) return c;
    }
    return domain::ResultColumn{};
  };
  struct TypeCase {
    const char* column;
    const char* type;
    const char* kind;
    domain::Editability editability;
  };
  const TypeCase types[] = {
      {"id", "INT", "int32", domain::Editability::Native},
      {"b", "BOOLEAN", "bool", domain::Editability::Native},
      {"u", "BIGINT UNSIGNED", "string", domain::Editability::Native},
      {"iu", "INT UNSIGNED", "string", domain::Editability::Native},
      {"j", "JSON", "string", domain::Editability::Native},
      {"tt", "TINYTEXT", "string", domain::Editability::Native},
      {"tx", "TEXT", "string", domain::Editability::Native},
      {"bl", "BLOB", "bytes", domain::Editability::Native},
      {"bin", "VARBINARY", "bytes", domain::Editability::Native},
      {"e", "ENUM", "string", domain::Editability::Native},
      {"y", "YEAR", "string", domain::Editability::Native},
      {"dtm", "DATETIME", "datetime", domain::Editability::Native},
  };
  for (const TypeCase& t : types) {
    SCOPED_TRACE(t.column);
    domain::ResultColumn c = type_of(t.column);
    EXPECT_EQ(c.type, t.type);
    ASSERT_TRUE(c.kind.primitive);
    EXPECT_EQ(domain::param_kind_json_text(*c.kind.primitive), t.kind);
    EXPECT_EQ(c.editability, t.editability);
  }
}

TEST_P(MysqlExecute, BindingAgainstRealColumns) {
  exec("CREATE TABLE b (d DATE, dt DATETIME(3), t TIME, u BINARY(16))");
  auto meta = provider().get_column_metadata(database(), "b");
  ASSERT_EQ(meta.status, domain::ColumnMetadataLookup::Status::Found);
  domain::ParamHints hints(meta.items.begin(), meta.items.end());
  domain::UuidValue uuid{{0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf0, 0, 1, 2, 3, 4, 5, 6, 7}};
  EXPECT_EQ(provider().execute_write_with_params(
                "INSERT INTO b VALUES (?, ?, ?, ?)",
                {ParamValue(std::string(" 2024-02-29 ")), ParamValue(std::string("2024-01-02T03:04")),
                 ParamValue(std::string("10:11")), ParamValue(uuid)},
                hints),
            1u);
  EXPECT_EQ(provider().execute_write_with_params(
                "INSERT INTO b VALUES (?, ?, ?, ?)",
                {ParamValue(), ParamValue(std::string("2024-01-02 03:04:05.250")), ParamValue(), ParamValue()}, hints),
            1u);
  auto rows = this->rows("SELECT d, dt, t, HEX(u) FROM b ORDER BY dt");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0][0], "2024-02-29");
  EXPECT_EQ(rows[0][1], "2024-01-02 03:04:00.000");
  EXPECT_EQ(rows[0][2], "10:11:00");
  EXPECT_EQ(rows[0][3], "123456789ABCDEF00001020304050607");
  EXPECT_FALSE(rows[1][0]);
  EXPECT_EQ(rows[1][1], "2024-01-02 03:04:05.250");
  std::string bad = error_of([&] {
    provider().execute_write_with_params("INSERT INTO b VALUES (?, NULL, NULL, NULL)",
                                         {ParamValue(std::string("2024-01"))}, {hints[0]});
  });
  EXPECT_EQ(bad, "VALID_001 Invalid date value (byte length: 7): premature end of input");
  EXPECT_EQ(this->rows("SELECT COUNT(*) FROM b")[0][0], "2");
}

TEST_P(MysqlExecute, TransactionEdges) {
  exec("CREATE TABLE t (a INT) ENGINE=InnoDB");
  EXPECT_FALSE(provider().is_in_transaction());
  EXPECT_EQ(error_of([&] { provider().commit_transaction(); }), "TX_005 No active transaction");
  EXPECT_EQ(error_of([&] { provider().rollback_transaction(); }), "TX_005 No active transaction");

  provider().begin_transaction();
  EXPECT_EQ(error_of([&] { provider().begin_transaction(); }), "TX_002 A transaction is already active");
  EXPECT_TRUE(provider().is_in_transaction());
  EXPECT_EQ(provider().execute_write("INSERT INTO t VALUES (1)", {}), 1u);
  EXPECT_EQ(this->rows("SELECT COUNT(*) FROM t")[0][0], "0");  // not visible before commit
  EXPECT_EQ(error_of([&] { provider().execute_write("INSERT INTO t VALUES (2); INSERT INTO t VALUES (3)", {}); }),
            "QUERY_001 Multi-statement queries are not allowed on the text protocol inside a transaction");
  // With a parameter the same text goes prepared, and the server refuses it.
  std::string prepared = error_of([&] { provider().execute_read("SELECT ?; SELECT 2", {ParamValue(1)}); });
  EXPECT_EQ(prepared.rfind("QUERY_001 Query execution failed: ", 0), 0u) << prepared;
  auto fork = provider().fork_session();
  ASSERT_TRUE(fork);
  EXPECT_FALSE(fork->is_in_transaction());
  EXPECT_EQ(fork->execute_read("SELECT COUNT(*) FROM t", {}).rows[0][0], 0);
  provider().commit_transaction();
  EXPECT_FALSE(provider().is_in_transaction());
  EXPECT_EQ(this->rows("SELECT COUNT(*) FROM t")[0][0], "1");

  provider().begin_transaction();
  provider().execute_write("INSERT INTO t VALUES (5)", {});
  provider().rollback_transaction();
  EXPECT_EQ(this->rows("SELECT COUNT(*) FROM t")[0][0], "1");

  // Disconnect ends an open transaction without committing it.
  provider().begin_transaction();
  provider().execute_write("INSERT INTO t VALUES (6)", {});
  provider().disconnect();
  EXPECT_FALSE(provider().is_in_transaction());
  EXPECT_EQ(this->rows("SELECT COUNT(*) FROM t")[0][0], "1");
  EXPECT_EQ(error_of([&] { provider().begin_transaction(); }), "CONN_008 Not connected to database");
}

TEST_P(MysqlExecute, FailedBeginLeavesNoAutocommitOffConnection) {
  exec("CREATE TABLE t (a INT) ENGINE=InnoDB");
  provider().set_fault_injector([](std::string_view sql) -> std::optional<MysqlError> {
    if (sql == "START TRANSACTION") return MysqlError{MysqlError::Kind::Server, 1205, "HY000", "injected"};
    return std::nullopt;
  });
  EXPECT_EQ(error_of([&] { provider().begin_transaction(); }), "TX_002 Failed to start transaction: injected");
  EXPECT_FALSE(provider().is_in_transaction());
  provider().set_fault_injector(nullptr);
  // Every later write lands for good.
  for (int i = 0; i < 3; ++i) provider().execute_write("INSERT INTO t VALUES (1)", {});
  provider().disconnect();
  EXPECT_EQ(this->rows("SELECT COUNT(*) FROM t")[0][0], "3");

  provider().connect(url());
  provider().set_fault_injector([](std::string_view sql) -> std::optional<MysqlError> {
    if (sql == "COMMIT") return MysqlError{MysqlError::Kind::Server, 1180, "HY000", "commit refused"};
    return std::nullopt;
  });
  provider().begin_transaction();
  provider().execute_write("INSERT INTO t VALUES (2)", {});
  EXPECT_EQ(error_of([&] { provider().commit_transaction(); }), "TX_003 Failed to commit transaction: commit refused");
  EXPECT_EQ(error_of([&] { provider().rollback_transaction(); }), "TX_005 No active transaction");
  EXPECT_FALSE(provider().is_in_transaction());
  EXPECT_EQ(this->rows("SELECT COUNT(*) FROM t WHERE a = 2")[0][0], "0");
}

INSTANTIATE_TEST_SUITE_P(Both, MysqlExecute, ::testing::Values(Flavour::MySql, Flavour::MariaDb), flavour_name);

}  // namespace
}  // namespace quorvelin::providers::mysql::test
