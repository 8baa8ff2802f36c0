/*
 * Runs the provider's structure, primary-key, properties and DDL calls against a scripted server
 * in place of a database. A test registers a result under the full text of a statement, calls the
 * provider, then checks the returned value or error and often the values that were bound. The
 * statement texts are repeated here, so a change to the provider's SQL needs the same change in
 * this file. The fixture connects before each test with HR as the current schema, which is why
 * names without an owner resolve to HR.
 */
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

// The columns are named C0, C1 and so on, and these names appear in some expected error texts.
// Width is given apart from the rows, so a row may be shorter than the described columns, as the
// "short" case needs.
so::ScriptedResult text_rows(std::size_t width, std::vector<std::vector<so::ScriptValue>> rows) {
  so::ScriptedResult r;
  for (std::size_t i = 0; i < width; ++i) r.columns.push_back(so::column("C" + std::to_string(i), NativeType::VarChar));
  r.rows = std::move(rows);
  return r;
}
so::ScriptValue t(const char* s) { return std::string(s); }
// Stands for SQL NULL, as distinct from t(""), which is a text cell with nothing in it.
const so::ScriptValue kNull = std::monostate{};

// Has to equal the provider's own constant once the pieces are joined; where the literals are
// split makes no difference. That constant has internal linkage, so it cannot be used from here.
constexpr const char* kPk =
    "SELECT cc.column_name, tc.hidden_column FROM all_objects o LEFT JOIN all_constraints c ON c.owner = o.owner AND "
    "c.table_name = o.object_name AND c.constraint_type = 'P' LEFT JOIN all_cons_columns cc ON cc.owner = c.owner "
    "AND cc.constraint_name = c.constraint_name LEFT JOIN all_tab_cols tc ON tc.owner = cc.owner AND tc.table_name = "
    "cc.table_name AND tc.column_name = cc.column_name WHERE o.owner = NVL(:1, SYS_CONTEXT('USERENV', "
    "'CURRENT_SCHEMA')) AND o.object_name = :2 AND o.object_type IN ('TABLE', 'VIEW') ORDER BY cc.position";
constexpr const char* kConstraints =
    "SELECT c.constraint_type, c.constraint_name, cc.column_name, c.search_condition_vc FROM all_constraints c LEFT "
    "JOIN all_cons_columns cc ON cc.owner = c.owner AND cc.constraint_name = c.constraint_name WHERE c.owner = :1 AND "
    "c.table_name = :2 AND c.constraint_type IN ('P', 'R', 'U', 'C') ORDER BY c.constraint_type, c.constraint_name, "
    "cc.position";
constexpr const char* kIndexed = "SELECT column_name FROM all_ind_columns WHERE table_owner = :1 AND table_name = :2";
constexpr const char* kColumns =
    "SELECT column_name, data_type, nullable, data_default, column_id FROM all_tab_columns WHERE owner = :1 AND "
    "table_name = :2 ORDER BY column_id";
// The provider formats the 'P' into this statement, so the text here shows it already filled in.
constexpr const char* kPkIndex =
    "SELECT index_name FROM all_constraints WHERE owner = :1 AND table_name = :2 AND constraint_type = 'P' AND "
    "index_name IS NOT NULL";
constexpr const char* kIndexes =
    "SELECT i.index_name, i.uniqueness, i.index_type, ic.column_name FROM all_indexes i JOIN all_ind_columns ic ON "
    "ic.index_owner = i.owner AND ic.index_name = i.index_name WHERE i.table_owner = :1 AND i.table_name = :2 ORDER "
    "BY i.index_name, ic.column_position";
constexpr const char* kFks =
    "SELECT c.constraint_name, cc.column_name, rc.table_name, rcc.column_name, c.delete_rule, rc.owner FROM "
    "all_constraints c JOIN all_cons_columns cc ON cc.owner = c.owner AND cc.constraint_name = c.constraint_name JOIN "
    "all_constraints rc ON rc.owner = c.r_owner AND rc.constraint_name = c.r_constraint_name JOIN all_cons_columns rcc "
    "ON rcc.owner = rc.owner AND rcc.constraint_name = rc.constraint_name AND rcc.position = cc.position WHERE "
    "c.owner = :1 AND c.table_name = :2 AND c.constraint_type = 'R' ORDER BY c.constraint_name, cc.position";
constexpr const char* kTriggers =
    "SELECT trigger_name, triggering_event, trigger_type, status FROM all_triggers WHERE table_owner = :1 AND "
    "table_name = :2";
constexpr const char* kRowCount = "SELECT num_rows FROM all_tables WHERE owner = :1 AND table_name = :2";

// Member order matters. The client is built from server_, so server_ comes first, and members are
// destroyed in reverse, so the provider goes away while the client, the directories and the server
// still exist.
class OracleStructure : public ::testing::Test {
 protected:
  // The schema answer is registered before connect, so it is in place whenever the provider asks
  // for it. It supplies the HR that the tests expect for names without an owner.
  void SetUp() override {
    server_->on("SELECT SYS_CONTEXT('USERENV', 'CURRENT_SCHEMA') FROM DUAL", text_rows(1, {{t("HR")}}));
    provider_ = std::make_unique<OracleProvider>(domain::ProviderSettings{}, lib_.path(), data_.path());
    provider_->connect("oracle://u:p@127.0.0.1/FREEPDB1");
  }
  // Returns the AppError that f throws so the caller can check its message or code. If f throws
  // nothing, the test is marked as failed but goes on with a placeholder error; an exception of
  // another type is not caught.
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
  so::ScopedScriptedClient client_{server_};
  testing::TempDir lib_;
  testing::TempDir data_;
  std::unique_ptr<OracleProvider> provider_;
};

TEST_F(OracleStructure, PrimaryKeyLookupCases) {
  struct Case {
    const char* name;
    std::vector<std::vector<so::ScriptValue>> rows;
    std::optional<std::vector<std::string>> keys;  // absent: an error
    std::string error;
  };
  // Each case is one answer to the same lookup. The first three give a result: two plain columns
  // return both, a single NULL row returns no key, and one hidden column empties the whole list.
  // The others must raise an error, since an incomplete key must not be returned as if it were
  // whole.
  std::vector<Case> cases = {
      {"two", {{t("A"), t("NO")}, {t("B"), t("NO")}}, std::vector<std::string>{"A", "B"}, ""},
      {"no key", {{kNull, kNull}}, std::vector<std::string>{}, ""},
      {"hidden", {{t("A"), t("NO")}, {t("SYS_NC1$"), t("YES")}}, std::vector<std::string>{}, ""},
      {"missing", {}, std::nullopt, "primary-key lookup: no table or view HR.T"},
      {"null among keys", {{t("A"), t("NO")}, {kNull, kNull}}, std::nullopt,
       "primary-key lookup failed for HR.T: undecodable key column name: None"},
      {"bad flag", {{t("A"), t("MAYBE")}}, std::nullopt,
       "primary-key lookup failed for HR.T: undecodable hidden flag: MAYBE"},
      {"unreadable", {{so::ReadError{"DPI-1014: x"}, t("NO")}}, std::nullopt,
       so::on_path<std::string>(
           "primary-key lookup failed for HR.T: undecodable key column name: DPI-1014: x",
           "primary-key lookup failed for HR.T: undecodable key column name: ORA-01722: the value of column \"C0\" "
           "could not be fetched")},
      // The worker reads every described column; the client's refusal names the gap.
      {"short", {{t("A")}}, std::nullopt,
       so::on_path<std::string>(
           "primary-key lookup failed for HR.T: undecodable hidden flag: DPI-1007: no value at that column",
           "primary-key lookup failed for HR.T: undecodable hidden flag: ORA-01722: the value of column \"C1\" "
           "could not be fetched")},
  };
  for (const auto& c : cases) {
    // The width stays 2 for all cases, so in "short" the second column is described but its row
    // has no value for it.
    server_->on(kPk, text_rows(2, c.rows));
    if (c.keys) {
      auto lookup = provider_->get_primary_key("", "hr.T");
      EXPECT_EQ(lookup.status, domain::PrimaryKeyLookup::Status::Found) << c.name;
      EXPECT_EQ(lookup.items, *c.keys) << c.name;
    } else {
      // The whole message is compared, so the owner and table it names are checked too: "hr.T"
      // must be reported as HR.T.
      EXPECT_EQ(error_of([&] { provider_->get_primary_key("", "hr.T"); }).message(), c.error) << c.name;
    }
  }
  EXPECT_EQ(server_->last_binds(kPk), (std::vector<oc::BindValue>{std::string("HR"), std::string("T")}));
  // The last case left an answer that makes the lookup throw, so a good one is registered before
  // the checks on bound values.
  server_->on(kPk, text_rows(2, {{t("A"), t("NO")}}));
  provider_->get_primary_key("", "T");
  EXPECT_EQ(server_->last_binds(kPk), (std::vector<oc::BindValue>{oc::Null{}, std::string("T")}))
      << "the server substitutes the current schema";
  // The owner may come in the database's place; the session's own container there
  // is no owner.
  server_->on("SELECT SYS_CONTEXT('USERENV', 'CON_NAME') FROM DUAL", text_rows(1, {{t("FREEPDB1")}}));
  struct Place {
    const char* container;
    oc::BindValue owner;
  };
  // Four containers with a table name that has no dot. SCOTT and Mixed are bound as written, which
  // shows that the container's case is kept. "freepdb1" equals the session's container apart from
  // case, and the blank one counts as absent, so both bind NULL.
  for (const auto& p : {Place{"SCOTT", std::string("SCOTT")}, Place{"Mixed", std::string("Mixed")},
                        Place{"freepdb1", oc::Null{}}, Place{"  ", oc::Null{}}}) {
    provider_->get_primary_key(p.container, "T");
    EXPECT_EQ(server_->last_binds(kPk), (std::vector<oc::BindValue>{p.owner, std::string("T")})) << p.container;
  }
  provider_->get_primary_key("SCOTT", "hr.T");
  EXPECT_EQ(server_->last_binds(kPk), (std::vector<oc::BindValue>{std::string("HR"), std::string("T")}))
      << "a dotted name's owner wins";
  // Both codes are reported as a status and not thrown, so the call is made without error_of.
  for (const char* err : {"ORA-01031: insufficient privileges", "ORA-00942: table or view does not exist"}) {
    so::ScriptedResult bad;
    bad.execute_error = err;
    server_->on(kPk, bad);
    EXPECT_EQ(provider_->get_primary_key("", "T").status, domain::PrimaryKeyLookup::Status::NotPermitted);
  }
  // Any other server error has to stay an exception. Were it turned into NotPermitted, a lost
  // connection would look like a missing privilege.
  so::ScriptedResult other;
  other.execute_error = "ORA-03113: end-of-file on communication channel";
  server_->on(kPk, other);
  EXPECT_TRUE(error_of([&] { provider_->get_primary_key("", "T"); }).is(ErrorCode::QUERY_001));
}

TEST_F(OracleStructure, TableStructureFromTheDictionary) {
  // CK_AGE appears twice because it mentions two columns, and must come out as one check. UQ_NAME
  // covers FIRST and LAST, so both should be marked unique, while ID is only in the primary key.
  server_->on(kConstraints, text_rows(4, {{t("C"), t("CK_AGE"), t("AGE"), t("AGE > 0")},
                                          {t("C"), t("CK_AGE"), t("ID"), t("AGE > 0")},
                                          {t("P"), t("PK_EMP"), t("ID"), kNull},
                                          {t("R"), t("FK_D"), t("DEPT_ID"), kNull},
                                          {t("U"), t("UQ_NAME"), t("FIRST"), kNull},
                                          {t("U"), t("UQ_NAME"), t("LAST"), kNull}}));
  server_->on(kIndexed, text_rows(1, {{t("ID")}, {t("FIRST")}}));
  // The default of FIRST carries trailing blanks and a newline to exercise the trimming. DEPT_ID
  // has a NULL column_id, which must become position 0.
  server_->on(kColumns, text_rows(5, {{t("ID"), t("NUMBER"), t("N"), kNull, t("1")},
                                      {t("FIRST"), t("VARCHAR2"), t("Y"), t("'x'  \n"), t("2")},
                                      {t("LAST"), t("VARCHAR2"), t("Y"), kNull, t("3")},
                                      {t("DEPT_ID"), t("NUMBER"), t("Y"), kNull, kNull}}));
  // This name links the next answer to the primary key. IX_NAME is unique as well but is not
  // listed here, so it must not be marked primary.
  server_->on(kPkIndex, text_rows(1, {{t("PK_EMP")}}));
  // Rows are given in the order the statement asks for, by index and then column position, because
  // the provider appends the columns as they arrive.
  server_->on(kIndexes, text_rows(4, {{t("IX_NAME"), t("UNIQUE"), t("NORMAL"), t("FIRST")},
                                      {t("IX_NAME"), t("UNIQUE"), t("NORMAL"), t("LAST")},
                                      {t("PK_EMP"), t("UNIQUE"), t("NORMAL"), t("ID")}}));
  // FK_D refers to a table of the same owner, so its name stays bare. FK_X has another owner, an
  // empty delete rule and two rows, which test the prefix, the NO ACTION fallback and the grouping
  // into one key with paired columns.
  server_->on(kFks, text_rows(6, {{t("FK_D"), t("DEPT_ID"), t("DEPT"), t("ID"), t("NO ACTION"), t("HR")},
                                  {t("FK_X"), t("A"), t("ORGS"), t("K1"), t(""), t("CORP")},
                                  {t("FK_X"), t("B"), t("ORGS"), t("K2"), t(""), t("CORP")}}));
  server_->on(kTriggers, text_rows(4, {{t("TRG"), t("INSERT"), t("BEFORE EACH ROW"), t("DISABLED")}}));
  // The count is scripted as text, but the structure must give it as the number 12.
  server_->on(kRowCount, text_rows(1, {{t("12")}}));

  auto json = provider_->get_table_structure("", "emp").value;
  // The owner comes from the session's schema, and the table name is bound in the case it was
  // given, "emp" and not "EMP".
  EXPECT_EQ(server_->last_binds(kColumns), (std::vector<oc::BindValue>{std::string("HR"), std::string("emp")}));
  ASSERT_EQ(json["type"], "Relational");
  const auto& d = json["data"];
  EXPECT_EQ(d["isEditable"], true);
  ASSERT_EQ(d["columns"].size(), 4u);
  EXPECT_EQ(d["columns"][0]["isPrimaryKey"], true);
  EXPECT_EQ(d["columns"][0]["isUnique"], false) << "a primary key alone is not marked unique here";
  EXPECT_EQ(d["columns"][0]["isIndexed"], true);
  EXPECT_EQ(d["columns"][1]["isUnique"], true);
  EXPECT_EQ(d["columns"][2]["isUnique"], true);
  EXPECT_EQ(d["columns"][1]["defaultValue"], "'x'");
  EXPECT_EQ(d["columns"][3]["isForeignKey"], true);
  EXPECT_EQ(d["columns"][3]["ordinalPosition"], 0);
  ASSERT_EQ(d["checkConstraints"].size(), 1u);
  EXPECT_EQ(d["checkConstraints"][0]["expression"], "AGE > 0");
  ASSERT_EQ(d["indexes"].size(), 2u);
  EXPECT_EQ(d["indexes"][0]["columns"], domain::JsonValue::array({"FIRST", "LAST"}));
  EXPECT_EQ(d["indexes"][0]["isPrimary"], false);
  EXPECT_EQ(d["indexes"][1]["isPrimary"], true);
  ASSERT_EQ(d["foreignKeys"].size(), 2u);
  EXPECT_EQ(d["foreignKeys"][0]["referencedTable"], "DEPT");
  EXPECT_EQ(d["foreignKeys"][0]["onDelete"], "NO ACTION");
  EXPECT_EQ(d["foreignKeys"][1]["referencedTable"], "CORP.ORGS");
  EXPECT_EQ(d["foreignKeys"][1]["onDelete"], "NO ACTION");
  EXPECT_EQ(d["foreignKeys"][1]["columns"], domain::JsonValue::array({"A", "B"}));
  EXPECT_EQ(d["foreignKeys"][1]["referencedColumns"], domain::JsonValue::array({"K1", "K2"}));
  EXPECT_EQ(d["triggers"][0]["enabled"], false);
  EXPECT_EQ(d["tableProperties"]["owner"], "HR");
  EXPECT_EQ(d["tableProperties"]["rowCount"], 12);
}

// The constraint query runs first, so its failure must stop the method before the column query.
// The same ORA-00942 that the primary-key lookup turns into a status is an ordinary error here.
TEST_F(OracleStructure, AFailingStatementGivesNoPartialStructure) {
  so::ScriptedResult bad;
  bad.execute_error = "ORA-00942: table or view does not exist";
  server_->on(kConstraints, bad);
  auto e = error_of([&] { provider_->get_table_structure("", "hr.T"); });
  EXPECT_EQ(e.message(), "Query execution failed: ORA-00942: table or view does not exist");
  EXPECT_EQ(server_->executions(kColumns), 0u);
}

// The row count is optional: when its query is refused, the rest of the properties still come
// back, with rowCount present as null. The owner is HR only by default; here "app" is folded to
// APP.
TEST_F(OracleStructure, PropertiesIgnoreAMissingRowCount) {
  so::ScriptedResult bad;
  bad.execute_error = "ORA-01031: insufficient privileges";
  server_->on(kRowCount, bad);
  auto props = provider_->get_table_properties("", "app.V");
  ASSERT_TRUE(props);
  EXPECT_EQ(props->value["owner"], "APP");
  EXPECT_TRUE(props->value["rowCount"].is_null());
}

TEST_F(OracleStructure, Ddl) {
  const char* table_sql = "SELECT DBMS_METADATA.GET_DDL('TABLE', :1, :2) FROM DUAL";
  server_->on(table_sql, text_rows(1, {{t("CREATE TABLE \"HR\".\"EMP\" (...)")}}));
  EXPECT_EQ(provider_->get_table_ddl("", "hr.EMP"), "CREATE TABLE \"HR\".\"EMP\" (...)");
  // The object name is bound first and the owner second, the order GET_DDL expects. Swapped binds
  // would ask for an object called HR in a schema called EMP.
  EXPECT_EQ(server_->last_binds(table_sql), (std::vector<oc::BindValue>{std::string("EMP"), std::string("HR")}));
  // A row with a NULL cell must fail like an empty result. The message repeats the name as the
  // caller wrote it, "hr.EMP", and not the folded owner.
  server_->on(table_sql, text_rows(1, {{kNull}}));
  EXPECT_EQ(error_of([&] { provider_->get_table_ddl("", "hr.EMP"); }).message(), "No DDL returned for hr.EMP");

  const char* body_sql = "SELECT DBMS_METADATA.GET_DDL('PACKAGE BODY', :1, :2) FROM DUAL";
  server_->on(body_sql, text_rows(1, {{t("CREATE PACKAGE BODY p AS ...")}}));
  EXPECT_EQ(provider_->get_routine_ddl(domain::RoutineRef{std::nullopt, "P", "package body", std::nullopt}),
            "CREATE PACKAGE BODY p AS ...");
  // Taken after the successful calls, so an equal count at the end shows that the two refused
  // types sent nothing to the server.
  auto before = server_->calls_of("execute").size();
  // The lower-case "sequence" shows that the error quotes the caller's spelling and not the
  // upper-cased form used for the check.
  for (const char* type : {"VIEW", "sequence"}) {
    auto e = error_of([&] { provider_->get_routine_ddl(domain::RoutineRef{std::nullopt, "hr.X", type, std::nullopt}); });
    EXPECT_EQ(e.message(), std::string("Unsupported Oracle routine type for DDL: ") + type);
  }
  EXPECT_EQ(server_->calls_of("execute").size(), before) << "no DDL statement for an unsupported type";
}

}  // namespace
}  // namespace quorvelin::providers::oracle
