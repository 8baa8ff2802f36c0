// The catalogue of MySqlProvider against a real MariaDB, for both connection
// types: table structure, column lists and the snapshot, DDL texts and table
// properties, database administration and the statement builders. Keys and
// indexes are cross-checked with SHOW CREATE TABLE and SHOW INDEX run through the
// mariadb command.
#include <algorithm>
#include <chrono>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "mysql_fixture.h"
#include "support/child_process.h"

namespace quorvelin::providers::mysql::test {
namespace {

using namespace std::chrono_literals;
using domain::JsonValue;

// This is the plain name, as the provider takes it. Inside backticks in SQL text the backtick is
// doubled, which is why the statements below spell it with two.
const char* const kWeird = "we`ird na me \xc3\xa9";  // backtick, space, é

// Each test runs for both flavours of the provider. exec() and rows() prepare and check the
// server's state, while error_of() turns a thrown error into its code and message, or into "no
// error".
class MysqlCatalogue : public ProviderTest {
 protected:
  void make_fixture_schema() {
    // Has to come first, since fk_c of the next table refers to it. The two-column primary key
    // makes that foreign key composite, so the order of its columns can be checked too.
    exec("CREATE TABLE customers (region CHAR(2), cid INT, name VARCHAR(20), PRIMARY KEY (region, cid))");
    exec(
        "CREATE TABLE `we``ird na me \xc3\xa9` ("
        " id INT AUTO_INCREMENT PRIMARY KEY,"
        " a VARCHAR(10) DEFAULT 'abc' COMMENT 'the a',"
        " b INT NOT NULL DEFAULT 0 COMMENT '',"
        " region CHAR(2), cid INT, nothing INT,"
        " payload JSON,"
        " made TIMESTAMP NULL DEFAULT CURRENT_TIMESTAMP,"
        " secret INT INVISIBLE,"
        " total INT AS (b * 2) VIRTUAL,"
        " UNIQUE KEY u_ab (a, b),"
        " CONSTRAINT fk_c FOREIGN KEY (region, cid) REFERENCES customers (region, cid)"
        "   ON DELETE CASCADE ON UPDATE SET NULL,"
        " CONSTRAINT chk_b CHECK (b < 100)"
        ") COMMENT 'weird table'");
    // A second table whose JSON column carries a check of the same name.
    exec("CREATE TABLE events (id INT PRIMARY KEY, payload JSON, n INT CHECK (n > 5))");
    // The two triggers differ in both timing and event, so a mix-up of either shows.
    exec("CREATE TRIGGER tr_ins BEFORE INSERT ON `we``ird na me \xc3\xa9` FOR EACH ROW SET NEW.b = NEW.b + 1");
    exec("CREATE TRIGGER tr_upd AFTER UPDATE ON `we``ird na me \xc3\xa9` FOR EACH ROW SET @x = 1");
    exec("CREATE SEQUENCE seq1");
    exec("CREATE VIEW v_customers AS SELECT region, cid FROM customers");
    exec("CREATE FUNCTION add_one(x INT) RETURNS INT DETERMINISTIC RETURN x + 1");
    exec("CREATE PROCEDURE touch() SELECT 1");
  }

  JsonValue structure(const std::string& table) {
    // The provider wraps the structure in an object with a type and the data; only the data is
    // handed on, after the type has been checked.
    JsonValue s = provider().get_table_structure(database(), table).value;
    EXPECT_EQ(s["type"], "Relational") << s.dump();
    return s["data"];
  }

  // Returns a reference into `list`, which must therefore outlive the result. A missing name is
  // recorded as a failure and yields a null value; that one is static, so the reference stays
  // valid after the return.
  static const JsonValue& by_name(const JsonValue& list, const std::string& name) {
    for (const auto& e : list) {
      if (e["name"] == name) return e;
    }
    static const JsonValue none;
    ADD_FAILURE() << "no " << name << " in " << list.dump();
    return none;
  }

  /// The mariadb command's output of `sql` in this test's database (--batch, no headers),
  /// in UTF-8 whatever the locale: without one the client would talk latin1.
  std::string mariadb_command(const std::string& sql) {
    std::string client = quorvelin::testing::find_program("mariadb");
    // Without the client a marker text comes back, which matches none of the expected outputs, so
    // the comparisons fail with a readable reason.
    if (client.empty()) return "(no mariadb command)";
    quorvelin::testing::ChildOptions options;
    // Batch mode prints one row per line with tabs between the columns, and --raw switches off the
    // escaping of special characters. The tests build their own side in exactly this form.
    options.argv = {client,  "-h127.0.0.1", "-P" + std::to_string(server().port()), "-u" + server().user(),
                    "--batch", "--skip-column-names", "--raw", "--default-character-set=utf8mb4", database(), "-e", sql};
    // The client reads its password from this variable, which keeps it off the command line.
    options.env["MYSQL_PWD"] = server().password();
    auto result = quorvelin::testing::run_child(options, server().directory(), 30s);
    EXPECT_EQ(result.status, 0) << result.err;
    return result.out;
  }
};

TEST_P(MysqlCatalogue, StructureOfATableWithOneCasePerRule) {
  make_fixture_schema();
  JsonValue s = structure(kWeird);
  const JsonValue& cols = s["columns"];
  std::vector<std::string> names;
  for (const auto& c : cols) names.push_back(c["name"]);
  // The order of definition is expected, with the invisible and the generated column included.
  EXPECT_EQ(names, (std::vector<std::string>{"id", "a", "b", "region", "cid", "nothing", "payload", "made", "secret",
                                             "total"}));
  const JsonValue& id = by_name(cols, "id");
  EXPECT_EQ(id["isPrimaryKey"], true);
  EXPECT_EQ(id["autoIncrement"], true);
  EXPECT_EQ(id["extra"], "auto_increment");
  EXPECT_EQ(id["defaultKind"], nullptr) << "MariaDB gives no default kinds";
  const JsonValue& a = by_name(cols, "a");
  // The default arrives as an SQL expression, so a string literal keeps its quotes and can be told
  // from a function call such as the one expected for `made`.
  EXPECT_EQ(a["defaultValue"], "'abc'") << "MariaDB's quoted literal";
  EXPECT_EQ(a["comment"], "the a");
  EXPECT_EQ(a["isUnique"], true);
  EXPECT_EQ(a["isIndexed"], true);
  EXPECT_EQ(a["charset"], "utf8mb4");
  EXPECT_EQ(by_name(cols, "b")["comment"], nullptr) << "empty comment";
  EXPECT_EQ(by_name(cols, "b")["nullable"], false);
  EXPECT_EQ(by_name(cols, "b")["isUnique"], true) << "part of the composite UNIQUE";
  // A nullable column defined without a default reports the word NULL as text, not a JSON null.
  EXPECT_EQ(by_name(cols, "nothing")["defaultValue"], "NULL");
  EXPECT_EQ(by_name(cols, "made")["defaultValue"], "current_timestamp()");
  EXPECT_EQ(by_name(cols, "region")["isForeignKey"], true);
  EXPECT_EQ(by_name(cols, "cid")["isForeignKey"], true);
  EXPECT_EQ(by_name(cols, "secret")["extra"], "INVISIBLE");
  EXPECT_EQ(by_name(cols, "total")["extra"], "VIRTUAL GENERATED");
  // The structure gives the stored type for both flavours. get_columns() differs: there the
  // MariaDb flavour lists such a column as JSON, as ColumnsAndSnapshot checks.
  EXPECT_EQ(by_name(cols, "payload")["dataType"], "longtext");
  EXPECT_EQ(by_name(cols, "a")["ordinalPosition"], 2);

  // Indexes, in the server's name order, against SHOW INDEX.
  std::vector<std::string> index_rows;
  for (const auto& i : s["indexes"]) {
    std::string cols_text;
    for (const auto& c : i["columns"]) cols_text += (cols_text.empty() ? "" : ",") + c.get<std::string>();
    // Packs one index as name, columns and flag with spaces between, for instance "u_ab a,b 0".
    // The flag is turned round to match the server's NON_UNIQUE, where 0 means unique.
    index_rows.push_back(i["name"].get<std::string>() + " " + cols_text + " " + (i["isUnique"] == true ? "0" : "1"));
  }
  // STATISTICS has one row for each column of an index. Grouping by name folds them into one line,
  // and SEQ_IN_INDEX keeps the columns in key order.
  std::string shown = mariadb_command(
      "SELECT INDEX_NAME, GROUP_CONCAT(COLUMN_NAME ORDER BY SEQ_IN_INDEX), MIN(NON_UNIQUE) FROM "
      "information_schema.STATISTICS WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = 'we`ird na me \xc3\xa9' "
      "GROUP BY INDEX_NAME ORDER BY INDEX_NAME");
  std::string ours;
  // Cuts at the first and the last space and joins with tabs: "u_ab a,b 0" becomes u_ab, a,b and 0
  // as three tab-separated fields, as the client prints them. This works because no index or
  // indexed column here has a space in its name.
  for (const auto& r : index_rows) ours += r.substr(0, r.find(' ')) + "\t" + r.substr(r.find(' ') + 1, r.rfind(' ') - r.find(' ') - 1) + "\t" + r.substr(r.rfind(' ') + 1) + "\n";
  // Compared as one text, so the order of the indexes counts as well as their content.
  EXPECT_EQ(ours, shown);
  EXPECT_NE(mariadb_command("SHOW INDEX FROM `we``ird na me \xc3\xa9`").find("u_ab"), std::string::npos);
  EXPECT_EQ(by_name(s["indexes"], "PRIMARY")["isPrimary"], true);
  EXPECT_EQ(by_name(s["indexes"], "u_ab")["isPrimary"], false);

  // ASSERT, because the next line reads element 0.
  ASSERT_EQ(s["foreignKeys"].size(), 1u) << s["foreignKeys"].dump();
  const JsonValue& fk = s["foreignKeys"][0];
  EXPECT_EQ(fk["name"], "fk_c");
  // Both column lists must be in the same order, since the pairs are matched by position.
  EXPECT_EQ(fk["columns"], JsonValue({"region", "cid"}));
  EXPECT_EQ(fk["referencedColumns"], JsonValue({"region", "cid"}));
  EXPECT_EQ(fk["referencedTable"], "customers");
  EXPECT_EQ(fk["onDelete"], "CASCADE");
  EXPECT_EQ(fk["onUpdate"], "SET NULL");
  // The server's own DDL confirms the columns and both actions independently of the catalogue
  // queries.
  std::string create = mariadb_command("SHOW CREATE TABLE `we``ird na me \xc3\xa9`");
  EXPECT_NE(create.find("FOREIGN KEY (`region`, `cid`) REFERENCES `customers` (`region`, `cid`) ON DELETE CASCADE ON "
                        "UPDATE SET NULL"),
            std::string::npos)
      << create;

  std::set<std::string> triggers;
  // Collected in a set, so the order in which the triggers are listed does not matter.
  for (const auto& t : s["triggers"]) triggers.insert(t["name"].get<std::string>() + " " + t["timing"].get<std::string>() + " " + t["event"].get<std::string>());
  EXPECT_EQ(triggers, (std::set<std::string>{"tr_ins BEFORE INSERT", "tr_upd AFTER UPDATE"}));

  // Only this table's checks: its own and its JSON column's, none of events'.
  std::set<std::string> checks;
  // MariaDB names the check of a JSON column after the column, so both tables own one called
  // payload. A check is therefore identified only by its table and name together.
  for (const auto& c : s["checkConstraints"]) checks.insert(c["name"].get<std::string>() + ": " + c["expression"].get<std::string>());
  EXPECT_EQ(checks, (std::set<std::string>{"chk_b: `b` < 100", "payload: json_valid(`payload`)"}));

  const JsonValue& props = s["tableProperties"];
  EXPECT_EQ(props["engine"], "InnoDB");
  EXPECT_EQ(props["comment"], "weird table");
  EXPECT_TRUE(props["owner"].is_null());

  JsonValue events = structure("events");
  std::set<std::string> event_checks;
  for (const auto& c : events["checkConstraints"]) event_checks.insert(c["name"].get<std::string>() + ": " + c["expression"].get<std::string>());
  EXPECT_EQ(event_checks, (std::set<std::string>{"n: `n` > 5", "payload: json_valid(`payload`)"}));

  // An unknown table is no error here: the lists come back empty and the properties null.
  JsonValue missing = structure("no_such_table");
  EXPECT_TRUE(missing["columns"].empty() && missing["indexes"].empty() && missing["checkConstraints"].empty());
  EXPECT_TRUE(missing["tableProperties"].is_null());
}

TEST_P(MysqlCatalogue, StructureFailuresAndTheirScope) {
  exec("CREATE TABLE t (id INT PRIMARY KEY)");
  struct Case {
    const char* statement_part;
    const char* expected;  // nullptr: the call succeeds
  };
  // Each entry makes the statements that contain the given text fail. Triggers, indexes and table
  // properties take the whole call down with them, while the structure is still delivered without
  // the check constraints or the server version.
  const Case cases[] = {
      {"FROM information_schema.TRIGGERS", "QUERY_001 Failed to fetch triggers: "},
      {"FROM information_schema.STATISTICS", "QUERY_001 Failed to fetch indexes: "},
      {"FROM information_schema.CHECK_CONSTRAINTS", nullptr},
      {"SELECT VERSION()", nullptr},
      {"CAST(DATA_LENGTH AS SIGNED)", "QUERY_001 Failed to fetch table properties: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.statement_part);
    // Reads abandoned by a failure may still run after this iteration: own the text.
    provider().set_fault_injector([part = std::string(c.statement_part)](std::string_view sql) -> std::optional<MysqlError> {
      // An empty optional lets the statement run as usual, so only the chosen part of the
      // structure is disturbed.
      if (sql.find(part) == std::string_view::npos) return std::nullopt;
      MysqlError e;
      e.kind = MysqlError::Kind::Server;
      e.number = 1146;
      e.message = "Table 'information_schema.X' doesn't exist";
      return e;
    });
    std::string outcome = error_of([&] { provider().get_table_structure(database(), "t"); });
    if (c.expected == nullptr) {
      EXPECT_EQ(outcome, "no error");
    } else {
      // The provider's prefix must be followed by the server's message unchanged. For the first
      // case that gives "QUERY_001 Failed to fetch triggers: Table 'information_schema.X' doesn't
      // exist".
      EXPECT_EQ(outcome, std::string(c.expected) + "Table 'information_schema.X' doesn't exist");
    }
  }
  // A connection lost under the call is a lost connection, with nothing partial.
  provider().set_fault_injector([](std::string_view sql) -> std::optional<MysqlError> {
    // The pattern spans a line break of the query's text. If that query is laid out differently,
    // the fault no longer strikes and the expected error does not appear.
    if (sql.find("KEY_COLUMN_USAGE kcu\nJOIN information_schema.TABLE_CONSTRAINTS") == std::string_view::npos) return std::nullopt;
    MysqlError e;
    // The Io kind, with the client library's number for a connection lost during a query, must
    // give a CONN_ code and not the QUERY_001 of a refused statement.
    e.kind = MysqlError::Kind::Io;
    e.number = 2013;
    e.sqlstate = "HY000";
    e.message = "Lost connection to server during query";
    return e;
  });
  std::string lost = error_of([&] { provider().get_table_structure(database(), "t"); });
  EXPECT_EQ(lost.rfind("CONN_011 ", 0), 0u) << lost;
  // The injector stays in force until it is replaced, so it is cleared once the last fault has
  // been checked.
  provider().set_fault_injector({});
  // This provider is new and has never been connected; the call must be refused for that reason
  // before anything else.
  EXPECT_EQ(error_of([&] { make_provider()->get_table_structure(database(), "t"); }),
            "CONN_008 Not connected to database");
}

TEST_P(MysqlCatalogue, ColumnsAndSnapshot) {
  // k_ba is needed by the child below: InnoDB accepts a reference to (b, a) only if an index of
  // the parent starts with these columns in this order.
  exec("CREATE TABLE parent (a INT, b INT, code VARCHAR(255) UNIQUE, PRIMARY KEY (a, b), KEY k_ba (b, a))");
  exec("CREATE TABLE child (id INT UNSIGNED PRIMARY KEY, pa INT, pb INT, note VARCHAR(20) DEFAULT '' COMMENT '',"
       " KEY k_note (note), CONSTRAINT fk_p FOREIGN KEY (pb, pa) REFERENCES parent (b, a))");
  exec("CREATE VIEW v AS SELECT id FROM child");
  exec("CREATE FUNCTION f1() RETURNS INT RETURN 1");

  auto columns = provider().get_columns(database(), "child");
  ASSERT_EQ(columns.size(), 4u);
  // Column types are listed in upper case, with the display width and the sign attribute that the
  // server reports.
  EXPECT_EQ(columns[0].data_type, "INT(10) UNSIGNED");
  // A single-column primary key is flagged unique too, without a UNIQUE key of its own.
  EXPECT_TRUE(columns[0].is_primary_key && columns[0].is_unique && !columns[0].is_foreign_key);
  EXPECT_TRUE(columns[1].is_foreign_key && !columns[1].is_unique);
  // DEFAULT '' arrives as two quote characters, which keeps an empty string apart from no default.
  // The equally empty comment, in contrast, becomes no value at all.
  EXPECT_EQ(columns[3].default_value, "''");
  EXPECT_EQ(columns[3].comment, std::nullopt);
  EXPECT_FALSE(columns[3].is_unique) << "MUL sets no flag";
  // Unknown tables give an empty list, not an error.
  EXPECT_TRUE(provider().get_columns(database(), "nope").empty());

  JsonValue tables = provider().get_database_schema(database()).value;
  ASSERT_TRUE(tables.is_array()) << tables.dump();
  std::map<std::string, JsonValue> by;
  // Keyed by name, so the checks below do not depend on the order of the listing.
  for (const auto& t : tables) by[t["name"]] = t;
  // The three entries are parent, child and the view v; the function f1 must not add a fourth.
  EXPECT_EQ(by.size(), 3u) << "routines are not in the snapshot: " << tables.dump();
  EXPECT_EQ(by["v"]["type"], "view");
  EXPECT_EQ(by["child"]["type"], "table");
  const JsonValue& fk = by["child"]["foreignKeys"][0];
  EXPECT_EQ(fk["name"], "fk_p");
  // The order is that of the constraint, pb before pa, although the table defines pa first.
  // Position by position it reads pb to b and pa to a.
  EXPECT_EQ(fk["columns"], JsonValue({"pb", "pa"}));
  EXPECT_EQ(fk["referencedColumns"], JsonValue({"b", "a"}));
  EXPECT_EQ(by["parent"]["columns"][2]["isUnique"], true);
  EXPECT_EQ(by["parent"]["columns"][2]["type"], "VARCHAR(255)");

  JsonValue objects = provider().get_schema_objects(database()).value;
  EXPECT_EQ(objects["databaseName"], database());
  // Both calls must give the same tables in the same order, because JSON arrays compare element by
  // element.
  EXPECT_EQ(objects["tables"], tables);
  EXPECT_TRUE(objects.contains("lastUpdated"));

  // MariaDB's JSON is LONGTEXT with a json_valid check: listed as JSON under that
  // flavour, once where the check is written twice, and only for the text column
  // the check names (a backtick in its name included).
  exec("CREATE TABLE docs (`j``x` JSON, k LONGTEXT, v VARCHAR(10) CHECK (json_valid(v)), "
       "CONSTRAINT again CHECK (json_valid(`j``x`)))");
  auto docs = provider().get_columns(database(), "docs");
  ASSERT_EQ(docs.size(), 3u);
  EXPECT_EQ(docs[0].name, "j`x");
  // The same column, on the same server, is reported according to the flavour the provider was
  // made for.
  EXPECT_EQ(docs[0].data_type, GetParam() == Flavour::MariaDb ? "JSON" : "LONGTEXT");
  EXPECT_EQ(docs[1].data_type, "LONGTEXT");
  EXPECT_EQ(docs[2].data_type, "VARCHAR(10)");
}

TEST_P(MysqlCatalogue, DdlTextsAndProperties) {
  make_fixture_schema();
  std::string ddl = provider().get_table_ddl(database(), kWeird);
  EXPECT_EQ(ddl.rfind("CREATE TABLE `we``ird na me \xc3\xa9` (", 0), 0u) << ddl;
  // Views go through the same method, though the server answers with a CREATE VIEW text.
  EXPECT_NE(provider().get_table_ddl(database(), "v_customers").find("VIEW `v_customers` AS select"), std::string::npos);
  std::string missing = error_of([&] { provider().get_table_ddl(database(), "gone"); });
  EXPECT_EQ(missing.rfind("QUERY_001 Failed to get DDL for table " + database() + ".gone: ", 0), 0u) << missing;

  // The routine's type is recognised in any of these spellings.
  for (const char* type : {"FUNCTION", "Function", "function"}) {
    std::string f = provider().get_routine_ddl(domain::RoutineRef{database(), "add_one", type, std::nullopt});
    EXPECT_NE(f.find("FUNCTION `add_one`"), std::string::npos) << f;
  }
  // Whatever is not a function is looked up as a procedure, hence the entry "other".
  for (const char* type : {"procedure", "PROCEDURE", "other"}) {
    std::string p = provider().get_routine_ddl(domain::RoutineRef{database(), "touch", type, std::nullopt});
    EXPECT_NE(p.find("PROCEDURE `touch`"), std::string::npos) << p;
  }
  // add_one exists, but only as a function, so asking for a procedure must fail. The message names
  // the kind in upper case although it was passed in lower case.
  std::string wrong_kind = error_of([&] { provider().get_routine_ddl(domain::RoutineRef{database(), "add_one", "procedure", std::nullopt}); });
  EXPECT_EQ(wrong_kind.rfind("QUERY_001 Failed to get DDL for PROCEDURE " + database() + ".add_one: ", 0), 0u) << wrong_kind;

  auto props = provider().get_table_properties(database(), "customers");
  ASSERT_TRUE(props);
  EXPECT_EQ(props->value["engine"], "InnoDB");
  // customers was created without a comment, which is reported as null and not as an empty string.
  EXPECT_TRUE(props->value["comment"].is_null());
  EXPECT_TRUE(props->value["dataSize"].is_number());
  // A view is found, so there is a result, but it has no engine, row count or size. A name that
  // does not exist gives no result at all.
  auto view = provider().get_table_properties(database(), "v_customers");
  ASSERT_TRUE(view);
  EXPECT_TRUE(view->value["engine"].is_null() && view->value["rowCount"].is_null() && view->value["dataSize"].is_null());
  EXPECT_FALSE(provider().get_table_properties(database(), "gone"));
}

TEST_P(MysqlCatalogue, PrivilegeRefusalsCarryTheServersText) {
  exec("CREATE TABLE t (id INT)");
  exec("CREATE FUNCTION f() RETURNS INT RETURN 1");
  // Accounts belong to the whole server and not to this test's database, so the process id and a
  // letter for the flavour keep the name from clashing with another run.
  std::string user = "exec_only_" + std::to_string(::getpid()) + (GetParam() == Flavour::MariaDb ? "m" : "y");
  exec("CREATE USER '" + user + "'@'%' IDENTIFIED BY 'pw-exec-1'");
  // EXECUTE allows calling the function but not reading its body, and it grants nothing on table
  // t.
  exec("GRANT EXECUTE ON FUNCTION `" + database() + "`.f TO '" + user + "'@'%'");
  auto p = make_provider();
  // Cuts the URL after its last slash, which drops the database name: the session starts without a
  // current database.
  p->connect(url(user, "pw-exec-1").substr(0, url(user, "pw-exec-1").rfind('/') + 1));
  std::string routine = error_of([&] { p->get_routine_ddl(domain::RoutineRef{database(), "f", "FUNCTION", std::nullopt}); });
  // The server does not refuse the request outright; it returns a row with NULL in place of the
  // text. The error therefore comes from extracting the DDL and not from the query.
  EXPECT_EQ(routine.rfind("QUERY_001 Failed to extract routine DDL from result: ", 0), 0u) << routine;
  std::string table = error_of([&] { p->get_table_ddl(database(), "t"); });
  EXPECT_EQ(table.rfind("QUERY_001 Failed to get DDL for table " + database() + ".t: ", 0), 0u) << table;
  EXPECT_NE(table.find("command denied"), std::string::npos) << table;
  // The unprivileged user sees no rows at all rather than an error.
  EXPECT_TRUE(p->get_columns(database(), "t").empty());
  p->disconnect();
  // The account would outlive the test's database, so it is removed by hand.
  exec("DROP USER '" + user + "'@'%'");
}

TEST_P(MysqlCatalogue, FactsAndEstimates) {
  exec("CREATE TABLE t (id INT PRIMARY KEY)");
  exec("INSERT INTO t SELECT seq FROM seq_1_to_100");
  // Refreshes InnoDB's statistics, on which the estimates below rest.
  exec("ANALYZE TABLE t");
  exec("CREATE VIEW v AS SELECT id FROM t");
  struct Case {
    std::string container;
    std::string table;
    bool has_estimate;
    bool has_size;
  };
  // An empty container stands for the current database. The view exists but has neither an
  // estimate nor a size, and the last name does not exist.
  const Case cases[] = {{database(), "t", true, true}, {"", "t", true, true}, {database(), "v", false, false},
                        {database(), "gone", false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.container + "." + c.table);
    auto estimate = provider().get_estimated_row_count(c.container, c.table);
    EXPECT_EQ(estimate.has_value(), c.has_estimate);
    if (estimate) {
      // Compared with the server's statistic and not with 100, since InnoDB's row count is
      // approximate.
      EXPECT_EQ(std::to_string(*estimate),
                rows("SELECT TABLE_ROWS FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = 't'")[0][0]);
    }
    if (c.table == "gone") {
      EXPECT_THROW(provider().get_table_info(c.container, c.table), lib::AppError);  // never an invented record
      continue;
    }
    JsonValue info = provider().get_table_info(c.container, c.table).value;
    // With an empty container too, the record names the real database.
    EXPECT_EQ(info["schema"], database());
    EXPECT_EQ(info["type"], "TABLE");
    EXPECT_EQ(info["size"].is_number(), c.has_size) << info.dump();
  }
  const std::uint64_t statistic = std::stoull(
      rows("SELECT TABLE_ROWS FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = 't'")[0][0].value_or("0"));
  // Rules out a zero, with which the equalities below would prove little.
  EXPECT_GT(statistic, 0u);
  // The WHERE clause is not taken into account: the estimate is the statistic of the whole table.
  EXPECT_EQ(provider().estimate_read_row_count("SELECT * FROM t WHERE id > 3"), statistic);
  EXPECT_EQ(provider().estimate_read_row_count("SELECT * FROM `" + database() + "`.t"), statistic);

  // Joins and writes get no estimate and the server is not asked.
  exec("SET GLOBAL general_log = 0");
  // The log is emptied while logging is off, so it will hold only what runs from here on.
  exec("TRUNCATE TABLE mysql.general_log");
  exec("SET GLOBAL log_output = 'TABLE'");
  exec("SET GLOBAL general_log = 1");
  EXPECT_EQ(provider().estimate_read_row_count("SELECT * FROM t a JOIN t b ON a.id = b.id"), std::nullopt);
  EXPECT_EQ(provider().estimate_read_row_count("UPDATE t SET id = id"), std::nullopt);
  // Logging has to stop before the count: the counting query contains the searched text itself and
  // would otherwise find its own entry.
  exec("SET GLOBAL general_log = 0");
  EXPECT_EQ(rows("SELECT COUNT(*) FROM mysql.general_log WHERE argument LIKE '%information_schema.TABLES%'")[0][0], "0");

  // A session without a current database.
  auto bare = make_provider();
  // Without a database in the URL, an empty container has nothing to fall back on, so the next
  // call must fail while the one that names its database works.
  bare->connect(url().substr(0, url().rfind('/') + 1));
  std::string none = error_of([&] { bare->get_estimated_row_count("", "t"); });
  EXPECT_EQ(none.rfind("QUERY_001 Failed to get current database: ", 0), 0u) << none;
  EXPECT_EQ(bare->get_estimated_row_count(database(), "t"), static_cast<std::int64_t>(statistic));
  bare->disconnect();
}

TEST_P(MysqlCatalogue, BuildersAndTruncateWithoutForeignKeyChecks) {
  domain::DropRequest drop;
  drop.database = database();
  // The backtick in the name shows whether the builder quotes it: x`y has to come out with the
  // backtick doubled.
  drop.name = "x`y";
  // These two kinds are turned down by the provider itself, with a validation error that names the
  // kind.
  for (auto kind : {domain::ObjectKind::MaterializedView, domain::ObjectKind::Collection}) {
    drop.kind = kind;
    EXPECT_EQ(error_of([&] { provider().build_drop_statement(drop); }),
              std::string("VALID_001 MySQL cannot drop object of type '") + std::string(domain::object_kind_name(kind)) + "'");
  }
  drop.kind = domain::ObjectKind::Table;
  auto statements = provider().build_drop_statement(drop);
  ASSERT_EQ(statements.size(), 1u);
  EXPECT_NE(statements[0].find("`" + database() + "`.`x``y`"), std::string::npos) << statements[0];

  exec("CREATE TABLE p (id INT PRIMARY KEY)");
  exec("CREATE TABLE c (id INT PRIMARY KEY, pid INT, FOREIGN KEY (pid) REFERENCES p (id))");
  exec("INSERT INTO p VALUES (1), (2)");
  exec("INSERT INTO c VALUES (1, 1)");
  domain::TruncateOptions options;
  options.disable_fk_checks = true;
  auto truncate = provider().build_truncate_statement(domain::TableRef{database(), "p"}, options);
  // The builder only returns texts. Switching the checks off and on affects a single session, so
  // whoever runs the three statements must send them in order over one connection.
  ASSERT_EQ(truncate.size(), 3u);
  EXPECT_EQ(truncate.front(), "SET FOREIGN_KEY_CHECKS=0");
  EXPECT_EQ(truncate.back(), "SET FOREIGN_KEY_CHECKS=1");

  domain::BrowseRequest browse;
  browse.table = domain::TableRef{database(), "p"};
  // The flag asks for descending order. The rows 1 and 2 are read as 2, 1, the offset of one skips
  // the 2, and the single row left is 1.
  browse.sort.push_back({"id", true});
  browse.offset = 1;
  auto page = provider().execute_read(provider().build_browse_query(browse), {});
  ASSERT_EQ(page.rows.size(), 1u);
  EXPECT_EQ(page.rows[0][0], 1);
}

TEST_P(MysqlCatalogue, CreateDropAndListDatabases) {
  const std::string base = database() + "_x";
  struct Case {
    std::optional<std::map<std::string, std::string>> options;
    const char* charset;
    const char* collation;
  };
  // Without options the provider's utf8mb4 and utf8mb4_unicode_ci apply. With only a character
  // set, the server adds that set's default collation; with only a collation, the character set
  // follows from it.
  const Case cases[] = {
      {std::nullopt, "utf8mb4", "utf8mb4_unicode_ci"},
      {std::map<std::string, std::string>{{"charset", "latin1"}}, "latin1", "latin1_swedish_ci"},
      {std::map<std::string, std::string>{{"collation", "latin1_german1_ci"}}, "latin1", "latin1_german1_ci"},
      {std::map<std::string, std::string>{{"charset", "utf8mb4"}, {"collation", "utf8mb4_bin"}}, "utf8mb4", "utf8mb4_bin"},
  };
  int n = 0;
  for (const Case& c : cases) {
    // The space and the backtick test the quoting in create and drop alike. In the lookup below
    // the name stands in a string literal, where the backtick is not doubled.
    std::string name = base + std::to_string(n++) + " `q";
    SCOPED_TRACE(name);
    provider().create_database(name, c.options);
    auto r = rows("SELECT DEFAULT_CHARACTER_SET_NAME, DEFAULT_COLLATION_NAME FROM information_schema.SCHEMATA "
                  "WHERE SCHEMA_NAME = '" + base + std::to_string(n - 1) + " `q'");
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0][0], c.charset);
    EXPECT_EQ(r[0][1], c.collation);
    auto listed = provider().list_databases();
    EXPECT_NE(std::find(listed.begin(), listed.end(), name), listed.end());
    provider().drop_database(name);
    EXPECT_TRUE(rows("SELECT 1 FROM information_schema.SCHEMATA WHERE SCHEMA_NAME = '" + base + std::to_string(n - 1) + " `q'").empty());
  }
  EXPECT_THROW(provider().drop_database(base + "never-was"), lib::AppError);  // the engine's own error

  // Bad values are refused before anything reaches the server.
  exec("SET GLOBAL log_output = 'TABLE'");
  exec("TRUNCATE TABLE mysql.general_log");
  exec("SET GLOBAL general_log = 1");
  // A trailing space, a quote, a second statement and an empty value: none of them may pass, and
  // the empty one must not silently fall back to the default.
  for (const char* bad : {"latin1 ", "lat'in1", "latin1;DROP DATABASE x", ""}) {
    std::string e = error_of([&] { provider().create_database(base + "bad", std::map<std::string, std::string>{{"charset", bad}}); });
    EXPECT_EQ(e, std::string("VALID_001 Invalid charset/collation value: '") + bad + "'");
  }
  // Switched off first, because the counting query holds the searched name and would be logged and
  // counted itself.
  exec("SET GLOBAL general_log = 0");
  EXPECT_EQ(rows("SELECT COUNT(*) FROM mysql.general_log WHERE argument LIKE '%" + base + "bad%'")[0][0], "0");
}

TEST_P(MysqlCatalogue, RenameMovesEverythingOrKeepsBoth) {
  const std::string from = database() + "_from";
  const std::string to = database() + "_to";
  auto exists = [&](const std::string& db) {
    return !rows("SELECT 1 FROM information_schema.SCHEMATA WHERE SCHEMA_NAME = '" + db + "'").empty();
  };
  auto tables_in = [&](const std::string& db) {
    return rows("SELECT COUNT(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA = '" + db + "'")[0][0].value_or("?");
  };
  // Both databases are cleared, since each scenario leaves its own remains. The collation is not
  // latin1's default, so the first rename can show that it is carried over; the target is not
  // created, as that is the rename's own task.
  auto reset = [&] {
    exec("DROP DATABASE IF EXISTS `" + from + "`");
    exec("DROP DATABASE IF EXISTS `" + to + "`");
    exec("CREATE DATABASE `" + from + "` CHARACTER SET latin1 COLLATE latin1_german1_ci");
  };

  // An empty database: created with the old defaults, old one gone.
  reset();
  provider().rename_database(from, to);
  EXPECT_FALSE(exists(from));
  auto defaults = rows("SELECT DEFAULT_CHARACTER_SET_NAME, DEFAULT_COLLATION_NAME FROM information_schema.SCHEMATA WHERE SCHEMA_NAME = '" + to + "'");
  ASSERT_EQ(defaults.size(), 1u);
  EXPECT_EQ(defaults[0][1], "latin1_german1_ci");

  // Into an existing name or into itself: refused before anything moves.
  reset();
  exec("CREATE TABLE `" + from + "`.t1 (id INT)");
  exec("CREATE DATABASE `" + to + "`");
  // Both targets exist already, the second being the source itself, so creating the target fails
  // as the first step and t1 stays where it was.
  for (const std::string& target : {to, from}) {
    std::string e = error_of([&] { provider().rename_database(from, target); });
    EXPECT_EQ(e.rfind("SCHEMA_005 Failed to create database '" + target + "': ", 0), 0u) << e;
    EXPECT_EQ(tables_in(from), "1");
  }
  EXPECT_EQ(error_of([&] { provider().rename_database(from + "_nope", to + "_nope"); }),
            "QUERY_001 Database '" + from + "_nope' not found");

  // A view and two triggers cannot be moved.
  reset();
  exec("CREATE TABLE `" + from + "`.t1 (id INT)");
  exec("CREATE VIEW `" + from + "`.v1 AS SELECT id FROM `" + from + "`.t1");
  exec("CREATE TRIGGER `" + from + "`.a BEFORE INSERT ON `" + from + "`.t1 FOR EACH ROW SET @a = 1");
  exec("CREATE TRIGGER `" + from + "`.b AFTER INSERT ON `" + from + "`.t1 FOR EACH ROW SET @b = 1");
  exec("DROP DATABASE IF EXISTS `" + to + "`");
  // The message counts the obstacles by kind, one view and two triggers. They are looked for
  // before the target is created, which is why it must not exist afterwards.
  EXPECT_EQ(error_of([&] { provider().rename_database(from, to); }),
            "QUERY_001 Cannot rename database '" + from + "': contains 1 view(s), 2 trigger(s). These objects cannot "
            "be moved with RENAME TABLE. Please migrate manually.");
  EXPECT_FALSE(exists(to));

  // The third of five moves fails (another session holds it): two moved, three stay.
  reset();
  for (int i = 1; i <= 5; ++i) exec("CREATE TABLE `" + from + "`.t" + std::to_string(i) + " (id INT)");
  const std::string lock_wait = rows("SELECT @@GLOBAL.lock_wait_timeout")[0][0].value_or("86400");
  // A new global value reaches only sessions opened later, so the provider that renames is made
  // after this line. It then gives up on the lock after about a second instead of the server's
  // long default.
  exec("SET GLOBAL lock_wait_timeout = 1");
  {
    auto locker = server().connect(from);
    // The write lock belongs to the locker's session and holds up the rename of t3 in any other
    // session until it is released.
    quorvelin::testing::mysql_exec(locker.get(), "LOCK TABLES t3 WRITE");
    auto p = make_provider();
    p->connect(url());
    std::string e = error_of([&] { p->rename_database(from, to); });
    // The tables move one at a time in name order: t1 and t2 have gone, t3 runs into the lock, and
    // t4 and t5 are not tried. There is no rollback, so 2 and 3 add up to the original five.
    EXPECT_EQ(e.rfind("QUERY_001 Failed to move table 't3' from '" + from + "' to '" + to + "': ", 0), 0u) << e;
    EXPECT_EQ(tables_in(to), "2");
    EXPECT_EQ(tables_in(from), "3");
    p->disconnect();
    quorvelin::testing::mysql_exec(locker.get(), "UNLOCK TABLES");
  }
  // The setting is server-wide, so the value read at the start is put back for later sessions.
  exec("SET GLOBAL lock_wait_timeout = " + lock_wait);

  // A table that appears while the moves run is never dropped with the old database.
  reset();
  exec("CREATE TABLE `" + from + "`.t1 (id INT)");
  exec("CREATE TABLE `" + from + "`.t2 (id INT)");
  {
    auto locker = server().connect(from);
    // Stops the rename between its two moves, which leaves a window for another table to appear.
    quorvelin::testing::mysql_exec(locker.get(), "LOCK TABLES t2 WRITE");
    auto p = make_provider();
    p->connect(url());
    std::string outcome;
    // The rename blocks on the lock, so it needs a thread of its own. outcome and p are left alone
    // here until join() has returned.
    std::thread rename([&] { outcome = error_of([&] { p->rename_database(from, to); }); });
    // Once t1 has moved the rename waits on t2; a new table arrives meanwhile.
    for (const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
         tables_in(to) != "1" && std::chrono::steady_clock::now() < end;)
      std::this_thread::sleep_for(10ms);
    // As t1 has already moved, the rename has its list of tables and does not know this one. It
    // must be created before the unlock, or the rename might finish first.
    exec("CREATE TABLE `" + from + "`.late (id INT)");
    exec("INSERT INTO `" + from + "`.late VALUES (42)");
    quorvelin::testing::mysql_exec(locker.get(), "UNLOCK TABLES");
    rename.join();
    // The remaining tables are counted again before the old database is dropped. The late one
    // makes that count 1, so the drop is given up.
    EXPECT_EQ(outcome, "QUERY_001 Failed to drop old database '" + from + "': it still holds 1 table(s); both databases are kept");
    EXPECT_EQ(rows("SELECT id FROM `" + from + "`.late")[0][0], "42");
    // Both listed tables, t1 and t2, did arrive, so only the final drop was left out.
    EXPECT_EQ(tables_in(to), "2");
    p->disconnect();
  }
  // These databases are extra to the one the test was given, so they are removed explicitly.
  exec("DROP DATABASE IF EXISTS `" + from + "`");
  exec("DROP DATABASE IF EXISTS `" + to + "`");
}


TEST_P(MysqlCatalogue, SnapshotOfFiftyTablesMatchesTheCatalogueReadByTheMariadbCommand) {
  for (int i = 1; i <= 50; ++i) {
    exec("CREATE TABLE sbtest" + std::to_string(i) +
         " (id INT NOT NULL AUTO_INCREMENT, k INT NOT NULL DEFAULT '0', c CHAR(120) NOT NULL DEFAULT '', "
         "pad CHAR(60) NOT NULL DEFAULT '', PRIMARY KEY (id), KEY k_1 (k))");
  }
  // Adds a foreign key, so the FK column of the comparison is not empty throughout.
  exec("CREATE TABLE owners (id INT PRIMARY KEY, sb INT, CONSTRAINT fk_sb FOREIGN KEY (sb) REFERENCES sbtest7 (id))");
  exec("CREATE VIEW v_owners AS SELECT id FROM owners");
  std::string ours;
  for (const auto& t : provider().get_database_schema(database()).value) {
    for (const auto& c : t["columns"]) {
      // The two flags are folded into the server's key notation, with the primary key taking
      // precedence. A plain index shows as "-", and the server's query below maps its MUL to the
      // same sign.
      std::string key = c["isPrimaryKey"] == true ? "PRI" : (c["isUnique"] == true ? "UNI" : "-");
      // One line for each column, in the field order of the query below: table, column, type,
      // nullability, key, foreign key and kind of table.
      ours += t["name"].get<std::string>() + "\t" + c["name"].get<std::string>() + "\t" + c["type"].get<std::string>() +
              "\t" + (c["nullable"] == true ? "YES" : "NO") + "\t" + key + "\t" +
              (c["isForeignKey"] == true ? "FK" : "-") + "\t" + t["type"].get<std::string>() + "\n";
    }
  }
  std::string theirs = mariadb_command(
      "SELECT c.TABLE_NAME, c.COLUMN_NAME, UPPER(c.COLUMN_TYPE), c.IS_NULLABLE, "
      "IF(c.COLUMN_KEY IN ('PRI', 'UNI'), c.COLUMN_KEY, '-'), "
      "IF(EXISTS (SELECT 1 FROM information_schema.KEY_COLUMN_USAGE k WHERE k.TABLE_SCHEMA = c.TABLE_SCHEMA AND "
      "k.TABLE_NAME = c.TABLE_NAME AND k.COLUMN_NAME = c.COLUMN_NAME AND k.REFERENCED_TABLE_NAME IS NOT NULL), 'FK', '-'), "
      "IF(t.TABLE_TYPE = 'VIEW', 'view', 'table') "
      "FROM information_schema.COLUMNS c JOIN information_schema.TABLES t ON t.TABLE_SCHEMA = c.TABLE_SCHEMA AND "
      "t.TABLE_NAME = c.TABLE_NAME WHERE c.TABLE_SCHEMA = DATABASE() "
      "ORDER BY c.TABLE_NAME, c.ORDINAL_POSITION");
  // Our listing order is the server's SHOW FULL TABLES order; compare as sets of lines.
  auto lines = [](const std::string& text) {
    // A multiset and not a set, so a line that appears twice on one side only still makes a
    // difference.
    std::multiset<std::string> out;
    std::size_t start = 0;
    // Takes the text up to each newline; both sides end every line with one, so no last line is
    // lost.
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
      out.insert(text.substr(start, end - start));
    }
    return out;
  };
  // Fifty tables of four columns, two columns of owners and one of the view make 203 lines. The
  // fixed number also rules out that two empty outputs count as equal.
  EXPECT_EQ(lines(ours).size(), 50u * 4 + 2 + 1);
  EXPECT_EQ(lines(ours), lines(theirs));
}

INSTANTIATE_TEST_SUITE_P(Both, MysqlCatalogue, ::testing::Values(Flavour::MySql, Flavour::MariaDb), flavour_name);

}  // namespace
}  // namespace quorvelin::providers::mysql::test
