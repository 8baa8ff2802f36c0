/*
 * Runs the Oracle provider against a scripted server and checks what it makes of dictionary rows.
 * A test registers a result under the full statement text, calls the provider, then looks at the
 * returned values, the bind values or how often a statement ran. The SQL constants are therefore
 * part of the expectations: a provider statement worded differently would not meet its scripted
 * result. The fixture connects a new provider before each test, with HR as the current schema. The
 * last test needs no server and hands a page of cells straight to the readers.
 */
#include "providers/database/oracle/provider/schema.h"

#include <gtest/gtest.h>

#include "providers/database/oracle/provider/oracle_provider.h"
#include "support/oracle/scripted_client.h"
#include "support/test_env.h"

namespace quorvelin::providers::oracle {
namespace {

namespace so = testsupport::oracle;
namespace oc = oracle_client;
using lib::ErrorCode;
using oc::NativeType;

// Cells are declared VarChar, numbers included, so a position scripted as "2" has to be parsed
// from decimal text. Column names are just C0, C1 and so on, which means the provider must read
// cells by index.
so::ScriptedResult text_rows(std::size_t width, std::vector<std::vector<so::ScriptValue>> rows) {
  so::ScriptedResult r;
  for (std::size_t i = 0; i < width; ++i) r.columns.push_back(so::column("C" + std::to_string(i), NativeType::VarChar));
  r.rows = std::move(rows);
  return r;
}
so::ScriptValue t(const char* s) { return std::string(s); }
// Not the same as t(""): a NULL column default is expected back as absent, a blank one as present
// but empty.
const so::ScriptValue kNull = std::monostate{};

constexpr const char* kSchemaSql = "SELECT SYS_CONTEXT('USERENV', 'CURRENT_SCHEMA') FROM DUAL";
constexpr const char* kConName = "SELECT SYS_CONTEXT('USERENV', 'CON_NAME') FROM DUAL";
constexpr const char* kDbName = "SELECT SYS_CONTEXT('USERENV', 'DB_NAME') FROM DUAL";
// The User and All variants differ only in the oracle_maintained filter. The third column is the
// flag that ends up in is_system.
constexpr const char* kTablesUser =
    "SELECT t.owner, t.table_name, u.oracle_maintained FROM all_tables t JOIN all_users u ON u.username = t.owner "
    "WHERE 1 = 1 AND u.oracle_maintained = 'N' ORDER BY t.owner, t.table_name";
constexpr const char* kTablesAll =
    "SELECT t.owner, t.table_name, u.oracle_maintained FROM all_tables t JOIN all_users u ON u.username = t.owner "
    "WHERE 1 = 1 ORDER BY t.owner, t.table_name";
constexpr const char* kViewsUser =
    "SELECT v.owner, v.view_name, u.oracle_maintained FROM all_views v JOIN all_users u ON u.username = v.owner "
    "WHERE 1 = 1 AND u.oracle_maintained = 'N' ORDER BY v.owner, v.view_name";
constexpr const char* kViewsAll =
    "SELECT v.owner, v.view_name, u.oracle_maintained FROM all_views v JOIN all_users u ON u.username = v.owner "
    "WHERE 1 = 1 ORDER BY v.owner, v.view_name";
// Bind :1 is the owner and :2 the table. There is one row per constrained column, so a column in
// two constraints appears twice.
constexpr const char* kConstraints =
    "SELECT c.constraint_type, cc.column_name FROM all_cons_columns cc JOIN all_constraints c ON c.owner = cc.owner "
    "AND c.constraint_name = cc.constraint_name WHERE c.owner = :1 AND c.table_name = :2 AND c.constraint_type IN "
    "('P', 'R', 'U') ORDER BY cc.position";
constexpr const char* kColumns =
    "SELECT column_name, data_type, nullable, data_default, column_id FROM all_tab_columns WHERE owner = :1 AND "
    "table_name = :2 ORDER BY column_id";
constexpr const char* kBulkColumns =
    "SELECT owner, table_name, column_name, data_type, nullable, data_default, column_id FROM all_tab_columns WHERE "
    "owner IN (SELECT username FROM all_users WHERE oracle_maintained = 'N') ORDER BY owner, table_name, column_id";
// Has no ORDER BY, so rows must be matched to columns by owner, table and column name, not by
// their place in the result.
constexpr const char* kBulkKeys =
    "SELECT c.constraint_type, cc.owner, cc.table_name, cc.column_name FROM all_constraints c JOIN all_cons_columns "
    "cc ON cc.owner = c.owner AND cc.constraint_name = c.constraint_name WHERE c.constraint_type IN ('P', 'U', 'R') "
    "AND c.owner IN (SELECT username FROM all_users WHERE oracle_maintained = 'N')";
// Equal positions pair the first local column with the first referenced one, and so on. Without
// that condition a two-column key would give four rows instead of two. The ORDER BY keeps the rows
// of one constraint together.
constexpr const char* kBulkFks =
    "SELECT c.owner, c.table_name, c.constraint_name, cc.column_name, rc.table_name, rcc.column_name, rc.owner FROM "
    "all_constraints c JOIN all_cons_columns cc ON cc.owner = c.owner AND cc.constraint_name = c.constraint_name JOIN "
    "all_constraints rc ON rc.owner = c.r_owner AND rc.constraint_name = c.r_constraint_name JOIN all_cons_columns "
    "rcc ON rcc.owner = rc.owner AND rcc.constraint_name = rc.constraint_name AND rcc.position = cc.position WHERE "
    "c.constraint_type = 'R' AND c.owner IN (SELECT username FROM all_users WHERE oracle_maintained = 'N') ORDER BY "
    "c.owner, c.table_name, c.constraint_name, cc.position";

class OracleCatalogue : public ::testing::Test {
 protected:
  void SetUp() override {
    // Blank owners and bare table names in the tests resolve to this HR.
    server_->on(kSchemaSql, text_rows(1, {{t("HR")}}));
    provider_ = std::make_unique<OracleProvider>(domain::ProviderSettings{}, lib_.path(), data_.path());
    provider_->connect("oracle://u:p@127.0.0.1/FREEPDB1");
  }
  // Returns a copy of the AppError so that a test can check code and message. If f returns
  // normally, the test is marked as failed but runs on with a placeholder error. Exceptions of
  // other types are not caught here.
  template <class F>
  lib::AppError error_of(F&& f) {
    try {
      f();
    } catch (const lib::AppError& e) {
      return e;
    }
    ADD_FAILURE() << "no error";
    return lib::AppError(ErrorCode::SYS_001, "");
  }
  std::shared_ptr<so::ScriptedServer> server_ = so::ScriptedServer::create();
  // Initialized from server_, so it must stay declared after it. Destruction runs in reverse
  // order: provider_, declared last, goes first, while the client, the server and both directories
  // still exist.
  so::ScopedScriptedClient client_{server_};
  testing::TempDir lib_;
  testing::TempDir data_;
  std::unique_ptr<OracleProvider> provider_;
};

// CON_NAME reads as NULL here, so the name has to come from DB_NAME. Three calls that need the
// name then share one CON_NAME statement.
TEST_F(OracleCatalogue, ContainerFallsBackToTheDatabaseNameAndIsCached) {
  server_->on(kConName, text_rows(1, {{kNull}}));
  server_->on(kDbName, text_rows(1, {{t("ORCL")}}));
  EXPECT_EQ(provider_->list_databases(), (std::vector<std::string>{"ORCL"}));
  EXPECT_EQ(provider_->current_database(), "ORCL");
  // Differs from ORCL only in case and must not throw: switching to the database already in use is
  // accepted.
  provider_->switch_database("orcl");
  EXPECT_EQ(server_->executions(kConName), 1u) << "answered from the cache";
  auto e = error_of([&] { provider_->switch_database("OTHER"); });
  EXPECT_EQ(e.message(), "Oracle: cannot switch to database 'OTHER' - reconnect to that PDB/service instead");
  provider_->connect("oracle://u:p@127.0.0.1/FREEPDB1");
  provider_->current_database();
  EXPECT_EQ(server_->executions(kConName), 2u) << "a reconnect forgets the cache";
}

// Covers two ways of having no name: an empty text for CON_NAME and no row at all for DB_NAME.
// Switching to "" then matches the empty current name and passes, while "x" is refused.
TEST_F(OracleCatalogue, NoContainerNameGivesNoDatabases) {
  server_->on(kConName, text_rows(1, {{t("")}}));
  server_->on(kDbName, text_rows(1, {}));
  EXPECT_TRUE(provider_->list_databases().empty());
  provider_->switch_database("");
  EXPECT_TRUE(error_of([&] { provider_->switch_database("x"); }).is(ErrorCode::RES_003));
}

TEST_F(OracleCatalogue, DatabaseOperationsAreRefusedWithoutStatements) {
  // Taken after SetUp has connected, so the final comparison counts only statements run by the
  // three calls below.
  auto before = server_->calls_of("execute").size();
  EXPECT_EQ(error_of([&] { provider_->create_database("x", {}); }).message(),
            "Oracle: a database (PDB) cannot be created from a PDB session");
  EXPECT_EQ(error_of([&] { provider_->drop_database("x"); }).message(),
            "Oracle: a database (PDB) cannot be dropped from a PDB session");
  auto info = provider_->get_database_info("PDB1");
  EXPECT_EQ(info.name, "PDB1");
  EXPECT_EQ(info.size, "0");
  EXPECT_EQ(server_->calls_of("execute").size(), before);
}

// Views are appended after all tables, not merged by owner: APP.A, HR.EMP, then HR.EMP_V. The
// second argument selects the statement pair, so with true only the SYS row comes back.
TEST_F(OracleCatalogue, TablesThenViewsWithOwnersAndTheSystemFlag) {
  server_->on(kTablesUser, text_rows(3, {{t("APP"), t("A"), t("N")}, {t("HR"), t("EMP"), t("N")}}));
  server_->on(kViewsUser, text_rows(3, {{t("HR"), t("EMP_V"), t("N")}}));
  server_->on(kTablesAll, text_rows(3, {{t("SYS"), t("OBJ$"), t("Y")}}));
  server_->on(kViewsAll, text_rows(3, {}));
  auto user = provider_->list_tables("", false);
  ASSERT_EQ(user.size(), 3u);
  EXPECT_EQ(user[0].schema, "APP");
  EXPECT_EQ(user[2].name, "EMP_V");
  EXPECT_EQ(user[2].kind, "VIEW");
  EXPECT_FALSE(user[1].is_system);
  auto all = provider_->list_tables("", true);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_TRUE(all[0].is_system);
}

TEST_F(OracleCatalogue, DictionaryErrorsComeBackUnchanged) {
  for (const char* err : {"ORA-00942: table or view does not exist", "ORA-01031: insufficient privileges"}) {
    so::ScriptedResult bad;
    bad.execute_error = err;
    // Registering the same text again replaces the earlier result, which lets the second pass see
    // its own error.
    server_->on(kTablesUser, bad);
    auto e = error_of([&] { provider_->list_tables("", false); });
    EXPECT_TRUE(e.is(ErrorCode::QUERY_001));
    EXPECT_EQ(e.message(), std::string("Query execution failed: ") + err);
    EXPECT_EQ(server_->executions(kViewsUser), 0u) << "nothing partial";
  }
}

// Key flags come from the constraint rows, joined to the columns by name: P sets primary key and
// unique, U sets unique, and R leaves unique unset.
TEST_F(OracleCatalogue, ColumnsCarryKeysTrimmedDefaultsAndPositions) {
  server_->on(kConstraints, text_rows(2, {{t("P"), t("ID")}, {t("R"), t("DEPT_ID")}, {t("U"), t("EMAIL")}}));
  // Covers three kinds of default: NULL stays absent, "0 \n" loses its trailing white space and
  // becomes "0", and two blanks shrink to an empty text that still counts as a default.
  so::ScriptedResult cols = text_rows(5, {{t("ID"), t("NUMBER"), t("N"), kNull, t("1")},
                                          {t("DEPT_ID"), t("NUMBER"), t("Y"), t("0 \n"), t("2")},
                                          {t("EMAIL"), t("VARCHAR2"), t("Y"), t("  "), t("3")}});
  server_->on(kColumns, cols);
  auto columns = provider_->get_columns("", "hr.emp");
  // The name is split at the dot. The owner is folded to upper case, but the table part is bound
  // as typed, so "emp" stays lower case.
  EXPECT_EQ(server_->last_binds(kColumns), (std::vector<oc::BindValue>{std::string("HR"), std::string("emp")}));
  ASSERT_EQ(columns.size(), 3u);
  EXPECT_TRUE(columns[0].is_primary_key);
  EXPECT_TRUE(columns[0].is_unique) << "a primary key is unique";
  EXPECT_FALSE(columns[0].nullable);
  EXPECT_EQ(columns[0].default_value, std::nullopt);
  EXPECT_EQ(columns[1].default_value, "0");
  EXPECT_EQ(columns[1].ordinal_position, 2);
  EXPECT_FALSE(columns[1].is_unique);
  EXPECT_EQ(columns[2].default_value, "") << "a present default stays present";
  EXPECT_TRUE(columns[2].is_unique);

  // A bare name belongs to the current schema.
  provider_->get_columns("", "EMP");
  EXPECT_EQ(server_->last_binds(kColumns), (std::vector<oc::BindValue>{std::string("HR"), std::string("EMP")}));
}

// An explicit owner is folded to upper case, and a blank one means the current schema.
TEST_F(OracleCatalogue, OwnerResolution) {
  so::ScriptedResult count = text_rows(1, {{t("42")}});
  const char* sql = "SELECT num_rows FROM all_tables WHERE owner = :1 AND table_name = :2";
  server_->on(sql, count);
  EXPECT_EQ(provider_->get_estimated_row_count("scott", "T"), 42);
  EXPECT_EQ(server_->last_binds(sql), (std::vector<oc::BindValue>{std::string("SCOTT"), std::string("T")}));
  // White space alone counts as no owner, so HR is bound.
  EXPECT_EQ(provider_->get_estimated_row_count("   ", "T"), 42);
  EXPECT_EQ(server_->last_binds(sql), (std::vector<oc::BindValue>{std::string("HR"), std::string("T")}));
  server_->on(sql, text_rows(1, {{kNull}}));
  EXPECT_EQ(provider_->get_estimated_row_count("HR", "T"), std::nullopt) << "never analysed";
  // HR was resolved a few lines up, yet the new empty answer takes effect, so the current schema
  // is asked for again and not remembered from before.
  server_->on(kSchemaSql, text_rows(1, {{t("")}}));
  auto e = error_of([&] { provider_->get_table_info("", "T"); });
  EXPECT_TRUE(e.is(ErrorCode::CONN_008));
  EXPECT_EQ(e.message(), "No current Oracle schema");
  // A named owner needs no current schema, so this succeeds while that lookup still gives an empty
  // text.
  EXPECT_EQ(provider_->get_table_info("app", "T").value["schema"], "APP");
}

// The snapshot is put together from five results: tables, views, columns, keys and foreign keys.
// Entries keep the listing order, so index 0 is DEPT, 1 is EMP and 2 is the view, whose column
// list is empty because no column row names it.
TEST_F(OracleCatalogue, SnapshotGroupsForeignKeysAndMarksKeys) {
  server_->on(kTablesUser, text_rows(3, {{t("HR"), t("DEPT"), t("N")}, {t("HR"), t("EMP"), t("N")}}));
  server_->on(kViewsUser, text_rows(3, {{t("HR"), t("EMP_V"), t("N")}}));
  server_->on(kBulkColumns, text_rows(7, {{t("HR"), t("DEPT"), t("ID"), t("NUMBER"), t("N"), kNull, t("1")},
                                          {t("HR"), t("EMP"), t("ID"), t("NUMBER"), t("N"), kNull, t("1")},
                                          {t("HR"), t("EMP"), t("DEPT_ID"), t("NUMBER"), t("Y"), kNull, t("2")},
                                          {t("HR"), t("EMP"), t("ORG"), t("NUMBER"), t("Y"), t("1\n"), t("3")}}));
  // The last two rows must leave no trace: "PU" is not one of the single-letter types, and NOPE is
  // not a listed table.
  server_->on(kBulkKeys, text_rows(4, {{t("P"), t("HR"), t("DEPT"), t("ID")},
                                       {t("P"), t("HR"), t("EMP"), t("ID")},
                                       {t("R"), t("HR"), t("EMP"), t("DEPT_ID")},
                                       {t("PU"), t("HR"), t("EMP"), t("ORG")},
                                       {t("U"), t("HR"), t("NOPE"), t("X")}}));
  // The two FK_ORG rows fold into one foreign key. The empty local column in the second is left
  // out of "columns", while its referenced column B is kept, giving ["ORG"] against ["A", "B"].
  // ORGS belongs to another owner and so is reported as CORP.ORGS, whereas DEPT stays bare.
  server_->on(kBulkFks, text_rows(7, {{t("HR"), t("EMP"), t("FK_DEPT"), t("DEPT_ID"), t("DEPT"), t("ID"), t("HR")},
                                      {t("HR"), t("EMP"), t("FK_ORG"), t("ORG"), t("ORGS"), t("A"), t("CORP")},
                                      {t("HR"), t("EMP"), t("FK_ORG"), t(""), t("ORGS"), t("B"), t("CORP")}}));
  auto tables = provider_->get_database_schema("").value;
  ASSERT_EQ(tables.size(), 3u);
  EXPECT_EQ(tables[0]["name"], "DEPT");
  EXPECT_EQ(tables[2]["type"], "view");
  EXPECT_EQ(tables[2]["columns"], domain::JsonValue::array());
  const auto& emp = tables[1];
  EXPECT_EQ(emp["columns"][0]["isPrimaryKey"], true);
  EXPECT_EQ(emp["columns"][0]["isUnique"], true);
  EXPECT_EQ(emp["columns"][1]["isForeignKey"], true);
  EXPECT_EQ(emp["columns"][2]["isUnique"], false) << "a two-letter type changes nothing";
  EXPECT_EQ(emp["columns"][2]["defaultValue"], "1");
  ASSERT_EQ(emp["foreignKeys"].size(), 2u);
  EXPECT_EQ(emp["foreignKeys"][0]["referencedTable"], "DEPT");
  EXPECT_EQ(emp["foreignKeys"][1]["referencedTable"], "CORP.ORGS");
  EXPECT_EQ(emp["foreignKeys"][1]["columns"], domain::JsonValue::array({"ORG"}));
  EXPECT_EQ(emp["foreignKeys"][1]["referencedColumns"], domain::JsonValue::array({"A", "B"}));

  auto objects = provider_->get_schema_objects("FREEPDB1").value;
  EXPECT_EQ(objects["databaseName"], "FREEPDB1");
  std::string updated = objects["lastUpdated"];
  // The time is given with an explicit UTC offset. A text shorter than six characters would make
  // substr throw.
  EXPECT_EQ(updated.substr(updated.size() - 6), "+00:00");
}

// With neither tables nor views there is nothing to fill in, so the column statement is skipped
// and the result is an empty array, not null.
TEST_F(OracleCatalogue, AnEmptyListingRunsNoBulkStatement) {
  server_->on(kTablesUser, text_rows(3, {}));
  server_->on(kViewsUser, text_rows(3, {}));
  EXPECT_EQ(provider_->get_database_schema("").value, domain::JsonValue::array());
  EXPECT_EQ(server_->executions(kBulkColumns), 0u);
}

// One row holds thirteen cells, and expected has fourteen entries: index 13 lies past the end and
// must read as no number. The text 9223372036854775808 is one above the signed maximum, and the
// unsigned cell is also too large. The double 2.0 is refused although it is whole, because only
// integer cells and integer texts count.
TEST(OracleCells, IntegerReader) {
  domain::RowPage page;
  for (const char* s : {"42", " -7 ", "+3", "-9223372036854775808", "9223372036854775808", "+", "1.5", "", "x1"})
    page.append_text(s);
  page.append_int64(5);
  page.append_uint64(18446744073709551615ull);
  page.append_double(2.0);
  page.append_null();
  page.end_row();
  std::vector<std::optional<std::int64_t>> expected = {42,           -7,           3,           INT64_MIN,
                                                       std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                                       std::nullopt, 5,            std::nullopt, std::nullopt,
                                                       std::nullopt, std::nullopt};
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(schema::cell_integer(page[0], i), expected[i]) << i;
  EXPECT_EQ(schema::cell_text(page[0], 12), "");
  EXPECT_EQ(schema::cell_optional_text(page[0], 12), std::nullopt);
  EXPECT_EQ(schema::cell_optional_text(page[0], 0), "42");
}

}  // namespace
}  // namespace quorvelin::providers::oracle
