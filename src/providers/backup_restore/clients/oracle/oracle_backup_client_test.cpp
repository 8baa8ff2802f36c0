// The Oracle backup client over the scripted Oracle client: the catalogue and
// DDL statements are answered by exact text and binds, so a statement that drifts
// from what a dump needs fails here. The rows pass through the real worker
// thread and its literal rules.
#include "providers/backup_restore/clients/oracle/oracle_backup_client.h"

#include <gtest/gtest.h>

#include "domain/backup_restore/target_change.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <limits>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "support/oracle/backup_statements.h"
#include "support/oracle/scripted_client.h"
#include "support/test_env.h"

namespace quorvelin::providers::backup_restore {
namespace {

namespace fs = std::filesystem;
namespace so = testsupport::oracle;
namespace oc = oracle_client;
using oc::NativeType;
using so::ScriptValue;
using testing::TempDir;

constexpr const char* kUrl = "oracle://scott:tiger@127.0.0.1:1521/FREEPDB1";
using namespace testsupport::oracle::backup_sql;
const std::vector<std::string> kTransformList(std::begin(kTransforms), std::end(kTransforms));
constexpr const char* kPartial =
    "WARNING: the target schema may be partially restored - Oracle DDL auto-commits, so the restore is not atomic "
    "and was interrupted after it began.";

so::ScriptedResult texts(std::vector<std::string> names, std::vector<std::vector<ScriptValue>> rows) {
  so::ScriptedResult r;
  for (auto& n : names) r.columns.push_back(so::column(n, NativeType::VarChar, "VARCHAR2"));
  r.rows = std::move(rows);
  return r;
}

so::ScriptedResult failing(std::string error) {
  so::ScriptedResult r;
  r.execute_error = std::move(error);
  return r;
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string frame(std::string_view s) { return fmt::format("--@@ORA-STMT bytes={}\n{}\n", s.size(), s); }

std::size_t entries(const fs::path& dir) {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

struct Recorded {
  std::mutex mutex;
  std::vector<br::BackupProgress> reports;
  br::ProgressSink sink() {
    return [this](const br::BackupProgress& p) {
      std::scoped_lock lock(mutex);
      reports.push_back(p);
    };
  }
  std::vector<std::string> objects() {
    std::scoped_lock lock(mutex);
    std::vector<std::string> out;
    for (auto& r : reports) out.push_back(r.current_object.value_or(""));
    return out;
  }
};

class OracleBackup : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = so::ScriptedServer::create();
    client_ = std::make_unique<so::ScopedScriptedClient>(server_);
    fs::create_directories(data_ / "tools" / "oracle-instantclient-23");
    std::ofstream(data_ / "tools" / "oracle-instantclient-23" / "libclntsh.so") << "stand-in";
    so::ScriptedResult one;
    one.columns = {so::column("1", NativeType::Number, "NUMBER")};
    one.rows = {{std::string("1")}};
    server_->on("SELECT 1 FROM DUAL", one);
    for (const char* t : kTransforms) server_->on(t, {});
    // Tables without their own answer have no foreign keys and no sequences.
    server_->on(kForeignKeys, texts({"CONSTRAINT_NAME", "R_OWNER", "TABLE_NAME"}, {}));
    server_->on(kSequences, texts({"SEQUENCE_NAME"}, {}));
    server_->on(kColumnTypes, texts({"TABLE_NAME", "COLUMN_NAME", "DATA_TYPE", "DATA_TYPE_OWNER"}, {}));
  }
  void TearDown() override { client_.reset(); }

  void tables(const std::string& owner, std::vector<std::string> names) {
    std::vector<std::vector<ScriptValue>> rows;
    for (auto& n : names) rows.push_back({n});
    server_->on_bound(kTables, {owner}, texts({"TABLE_NAME"}, rows));
  }
  void ddl(const char* sql, const std::string& name, const std::string& owner, std::string text) {
    so::ScriptedResult r;
    r.columns = {so::column("DDL", NativeType::Clob, "CLOB")};
    r.rows = {{std::move(text)}};
    server_->on_bound(sql, {name, owner}, r);
  }
  // A table with text columns and its rows, as the catalogue and the data query answer.
  void table(const std::string& owner, const std::string& name, std::vector<std::string> columns,
             so::ScriptedResult data) {
    std::vector<std::vector<ScriptValue>> rows;
    std::string list;
    for (auto& c : columns) {
      rows.push_back({c});
      list += (list.empty() ? "\"" : ", \"") + c + "\"";
    }
    server_->on_bound(kTableColumns, {owner, name}, texts({"COLUMN_NAME"}, rows));
    ddl(kTableDdl, name, owner, "\n  CREATE TABLE \"" + owner + "\".\"" + name + "\" (...);\n");
    server_->on("SELECT " + list + " FROM \"" + owner + "\".\"" + name + "\"", std::move(data));
    server_->on("SELECT " + list + " FROM \"" + owner + "\".\"" + name + "\" WHERE 1 = 0", texts(columns, {}));
  }
  void one_column_rows(const std::string& owner, const std::string& name, std::size_t n) {
    so::ScriptedResult r;
    r.columns = {so::column("ID", NativeType::Number, "NUMBER")};
    for (std::size_t i = 0; i < n; ++i) r.rows.push_back({std::to_string(i + 1)});
    table(owner, name, {"ID"}, r);
  }

  br::BackupConfig config(std::optional<std::string> schema = std::string("HR")) {
    br::BackupConfig c;
    c.connection_id = "c1";
    c.output_path = (out_ / "hr.sql").string();
    if (schema) {
      c.oracle = br::OracleBackupOptions{};
      c.oracle->schema = schema;
    }
    return c;
  }
  domain::ConnectionConfig connection() {
    domain::ConnectionConfig c;
    c.type = domain::DatabaseType::Oracle;
    return c;
  }
  br::BackupResult backup(const br::BackupConfig& c, const br::ProgressSink& sink = {},
                          br::CancelFlag cancel = br::make_cancel_flag()) {
    return OracleBackupClient(data_.path()).backup(c, kUrl, connection(), sink, cancel);
  }
  br::BackupResult restore(const fs::path& input, const br::ProgressSink& sink = {},
                           br::CancelFlag cancel = br::make_cancel_flag()) {
    br::RestoreConfig c;
    c.connection_id = "c1";
    c.input_path = input.string();
    return OracleBackupClient(data_.path()).restore(c, kUrl, connection(), sink, cancel);
  }
  template <class F>
  lib::AppError error_of(F&& f) {
    try {
      f();
    } catch (const lib::AppError& e) {
      return e;
    }
    ADD_FAILURE() << "no error";
    return lib::AppError(lib::ErrorCode::SYS_001, "none");
  }
  std::vector<std::string> executed() {
    std::vector<std::string> out;
    for (auto& c : server_->calls_of("execute")) out.push_back(c.sql);
    return out;
  }

  TempDir data_;
  TempDir out_;
  std::shared_ptr<so::ScriptedServer> server_;
  std::unique_ptr<so::ScopedScriptedClient> client_;
};

TEST_F(OracleBackup, OneSchemaGivesSequencesTablesRowsThenForeignKeysWithEveryLiteral) {
  tables("HR", {"DEPT", "EMP"});
  server_->on_bound(kSequences, {"HR"}, texts({"SEQUENCE_NAME"}, {{"EMP_SEQ"}}));
  ddl(kSequenceDdl, "EMP_SEQ", "HR", "CREATE SEQUENCE \"HR\".\"EMP_SEQ\" START WITH 1;;  ");
  so::ScriptedResult dept;
  dept.columns = {so::column("ID", NativeType::Number, "NUMBER"),       so::column("NAME", NativeType::VarChar, "VARCHAR2"),
                  so::column("LOCAL", NativeType::NVarChar, "NVARCHAR2"), so::column("OPENED", NativeType::Date, "DATE"),
                  so::column("SEEN", NativeType::Timestamp, "TIMESTAMP"), so::column("TAG", NativeType::Raw, "RAW"),
                  so::column("RATIO", NativeType::BinaryDouble, "BINARY_DOUBLE")};
  dept.rows = {{std::string("10"), std::string("O'Brien\nline"), std::string("Zürich"),
                oc::DateTime{2024, 3, 5, 7, 8, 9, 0}, oc::DateTime{2024, 3, 5, 7, 8, 9, 120000000},
                oc::Bytes{{0x0A, 0xFF}}, std::numeric_limits<double>::quiet_NaN()},
               {std::string("20"), std::monostate{}, std::monostate{}, std::monostate{}, std::monostate{},
                oc::Bytes{}, -std::numeric_limits<double>::infinity()},
               {std::string("-1.5"), std::string("--@@ORA-STMT bytes=3\n"), std::string(""), std::monostate{},
                std::monostate{}, std::monostate{}, 3.0}};
  table("HR", "DEPT", {"ID", "NAME", "LOCAL", "OPENED", "SEEN", "TAG", "RATIO"}, dept);
  one_column_rows("HR", "EMP", 0);
  server_->on_bound(kForeignKeys, {"HR", "EMP"},
                    texts({"CONSTRAINT_NAME", "R_OWNER", "TABLE_NAME"},
                          {{"EMP_DEPT_FK", "HR", "DEPT"}, {"EMP_PAY_FK", "PAY", "GRADES"}, {"", "HR", "DEPT"}}));
  ddl(kForeignKeyDdl, "EMP_DEPT_FK", "HR",
      "  ALTER TABLE \"HR\".\"EMP\" ADD CONSTRAINT \"EMP_DEPT_FK\" FOREIGN KEY (\"DEPT_ID\") REFERENCES \"HR\".\"DEPT\" "
      "(\"ID\") ENABLE;");

  Recorded progress;
  auto result = backup(config("  HR  "), progress.sink());

  const std::string cols = "\"HR\".\"DEPT\" (\"ID\", \"NAME\", \"LOCAL\", \"OPENED\", \"SEEN\", \"TAG\", \"RATIO\")";
  const std::string expected =
      std::string(oracle_dump::kHeader) + frame("CREATE SEQUENCE \"HR\".\"EMP_SEQ\" START WITH 1") +
      frame("CREATE TABLE \"HR\".\"DEPT\" (...)") + frame("CREATE TABLE \"HR\".\"EMP\" (...)") +
      frame("INSERT INTO " + cols +
            " VALUES (10, 'O''Brien\nline', N'Zürich', TO_DATE('2024-03-05 07:08:09', 'YYYY-MM-DD HH24:MI:SS'), "
            "TO_TIMESTAMP('2024-03-05 07:08:09.120000000', 'YYYY-MM-DD HH24:MI:SS.FF9'), HEXTORAW('0AFF'), "
            "binary_double_nan)") +
      frame("INSERT INTO " + cols + " VALUES (20, NULL, NULL, NULL, NULL, HEXTORAW(''), -binary_double_infinity)") +
      frame("INSERT INTO " + cols + " VALUES (-1.5, '--@@ORA-STMT bytes=3\n', N'', NULL, NULL, NULL, 3)") +
      frame("COMMIT") + frame("COMMIT") +
      frame("ALTER TABLE \"HR\".\"EMP\" ADD CONSTRAINT \"EMP_DEPT_FK\" FOREIGN KEY (\"DEPT_ID\") REFERENCES "
            "\"HR\".\"DEPT\" (\"ID\") ENABLE");
  EXPECT_EQ(slurp(out_ / "hr.sql"), expected);

  EXPECT_TRUE(result.success);
  EXPECT_EQ(result.objects_count, 6u);
  EXPECT_EQ(result.file_size, expected.size());
  EXPECT_EQ(result.warning,
            "Best-effort logical export: per-table SELECTs are not a consistent snapshot under concurrent writes. "
            "NOTE: 1 foreign key(s) referencing tables outside this backup were omitted (partial dump).");
  // The schema is bound trimmed, its letter case as given.
  EXPECT_EQ(server_->last_binds(kTables), (std::vector<oc::BindValue>{std::string("HR")}));
  struct stat st {};
  ASSERT_EQ(::stat((out_ / "hr.sql").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(entries(out_.path()), 1u) << "no temporary file is left beside the output";

  // The sequence DDL is read before the session transforms, the tables after them, in their order.
  auto calls = executed();
  auto at = [&](const std::string& sql) { return std::find(calls.begin(), calls.end(), sql) - calls.begin(); };
  EXPECT_LT(at(kSequenceDdl), at(kTransformList[0]));
  for (std::size_t i = 1; i < kTransformList.size(); ++i) EXPECT_LT(at(kTransformList[i - 1]), at(kTransformList[i]));
  EXPECT_LT(at(kTransformList[4]), at(kTableDdl));

  EXPECT_EQ(progress.objects(),
            (std::vector<std::string>{"Connecting to Oracle...", "Checking column types...", "Schema: HR.DEPT",
                                      "Schema: HR.EMP", "Data: HR.DEPT", "Data: HR.EMP", "Backup completed"}));
  EXPECT_EQ(progress.reports.back().status, br::BackupRunStatus::Success);
  EXPECT_EQ(progress.reports.back().objects_total, 6u);
  EXPECT_EQ(progress.reports[3].objects_completed, 2u) << "the sequence and the first table are done";
  EXPECT_EQ(server_->open_connections(), 0u);
}

TEST_F(OracleBackup, SectionsFollowTheScopeAndTheOptions) {
  tables("HR", {"DOCS"});
  one_column_rows("HR", "DOCS", 1);
  server_->on_bound(kSequences, {"HR"}, texts({"SEQUENCE_NAME"}, {{"S"}}));
  ddl(kSequenceDdl, "S", "HR", "CREATE SEQUENCE \"HR\".\"S\"");
  // A CLOB column only stops a backup that writes rows.
  server_->on_bound(kColumnTypes, {"HR"},
                    texts({"TABLE_NAME", "COLUMN_NAME", "DATA_TYPE", "DATA_TYPE_OWNER"},
                          {{"DOCS", "ID", "NUMBER", std::monostate{}}, {"DOCS", "BODY", "CLOB", std::monostate{}}}));
  const std::string sequence = frame("CREATE SEQUENCE \"HR\".\"S\"");
  const std::string create = frame("CREATE TABLE \"HR\".\"DOCS\" (...)");
  const std::string rows = frame("INSERT INTO \"HR\".\"DOCS\" (\"ID\") VALUES (1)") + frame("COMMIT");

  struct Case {
    const char* what;
    br::BackupScope scope;
    bool schema_only, data_only, sequences;
    std::string file;  // empty: refused by the column check
  };
  const std::vector<Case> cases{
      {"schema scope", br::BackupScope::SchemaOnly, false, false, true, sequence + create},
      {"schema option", br::BackupScope::FullDatabase, true, false, true, sequence + create},
      {"schema without sequences", br::BackupScope::FullDatabase, true, false, false, create},
      {"a selected-collections scope backs up everything", br::BackupScope::SelectedCollections, true, false, true,
       sequence + create},
  };
  for (const auto& c : cases) {
    auto cfg = config();
    cfg.scope = c.scope;
    cfg.selected_items = {"ignored"};
    cfg.oracle->schema_only = c.schema_only;
    cfg.oracle->data_only = c.data_only;
    cfg.oracle->include_sequences = c.sequences;
    backup(cfg);
    EXPECT_EQ(slurp(out_ / "hr.sql"), std::string(oracle_dump::kHeader) + c.file) << c.what;
  }

  server_->on_bound(kColumnTypes, {"HR"},
                    texts({"TABLE_NAME", "COLUMN_NAME", "DATA_TYPE", "DATA_TYPE_OWNER"},
                          {{"DOCS", "ID", "NUMBER", std::monostate{}}}));
  for (auto [scope, data_only] : {std::pair{br::BackupScope::DataOnly, false}, std::pair{br::BackupScope::FullDatabase, true}}) {
    auto cfg = config();
    cfg.scope = scope;
    cfg.oracle->data_only = data_only;
    const auto before = server_->executions(kTransforms[0]);
    auto result = backup(cfg);
    EXPECT_EQ(slurp(out_ / "hr.sql"), std::string(oracle_dump::kHeader) + rows);
    EXPECT_EQ(result.objects_count, 1u);
    EXPECT_EQ(server_->executions(kTransforms[0]), before) << "no session transforms without DDL";
  }

  auto both = config();
  both.oracle->schema_only = both.oracle->data_only = true;
  auto e = error_of([&] { backup(both); });
  EXPECT_EQ(e.to_string(), "[BACKUP_001] Oracle backup: schema_only and data_only cannot both be set");
}

TEST_F(OracleBackup, UnsupportedColumnTypesStopTheBackupBeforeAnythingIsWritten) {
  std::vector<std::string> names;
  std::vector<std::vector<ScriptValue>> rows;
  for (int i = 0; i < 12; ++i) {
    names.push_back(fmt::format("T{:02}", i));
    rows.push_back({names.back(), "ID", "NUMBER", std::monostate{}});
    rows.push_back({names.back(), "AT", i == 0 ? "TIMESTAMP(6) WITH TIME ZONE" : "TIMESTAMP(9)", std::monostate{}});
    if (i == 1) rows.push_back({names.back(), "ADDR", "ADDRESS_T", "HR"});
    if (i >= 2) rows.push_back({names.back(), "DOC", i == 2 ? "XMLTYPE" : "CLOB", std::monostate{}});
  }
  rows.push_back({"NOT_IN_PLAN", "BLOB_COL", "BLOB", std::monostate{}});
  tables("HR", names);
  server_->on_bound(kColumnTypes, {"HR"}, texts({"TABLE_NAME", "COLUMN_NAME", "DATA_TYPE", "DATA_TYPE_OWNER"}, rows));
  std::ofstream(out_ / "hr.sql") << "an older backup";
  auto e = error_of([&] { backup(config()); });
  EXPECT_TRUE(e.is(lib::ErrorCode::RES_003));
  EXPECT_EQ(e.message(),
            "Oracle backup cannot export the data of these column types yet: ADDRESS_T, CLOB, TIMESTAMP(6) WITH TIME "
            "ZONE, XMLTYPE. Affected: HR.T00 (AT); HR.T01 (ADDR); HR.T02 (DOC); HR.T03 (DOC); HR.T04 (DOC); HR.T05 "
            "(DOC); HR.T06 (DOC); HR.T07 (DOC); HR.T08 (DOC); HR.T09 (DOC); and 2 more table(s). Nothing was "
            "written. Leave these tables out, or back up schema only. Full support for these types is planned.");
  EXPECT_EQ(slurp(out_ / "hr.sql"), "an older backup");
  EXPECT_EQ(entries(out_.path()), 1u);

  for (auto [type, ok] : std::vector<std::pair<std::string, bool>>{
           {"TIMESTAMP", true}, {"TIMESTAMP(0)", true}, {"TIMESTAMP(255)", true}, {"TIMESTAMP(256)", false},
           {"TIMESTAMP()", false}, {"TIMESTAMP(+6)", false}, {"FLOAT", true},
           {"varchar2", false}, {"LONG", false}, {"ROWID", false}}) {
    EXPECT_EQ(oracle_backup::is_exportable_type(type), ok) << type;
  }
}

TEST_F(OracleBackup, EverySchemaSkipsWhatTheUserCannotReadAndCountsIt) {
  server_->on(kAllUsers, texts({"USERNAME"}, {{"APP"}, {"SALES"}, {std::monostate{}}}));
  tables("APP", {"LOCKED", "PRIVATE", "USERS"});
  tables("SALES", {"ORDERS"});
  one_column_rows("APP", "LOCKED", 1);
  server_->on_bound(kTableDdl, {"LOCKED", "APP"},
                    failing("ORA-31603: object \"LOCKED\" of type TABLE not found in schema \"APP\""));
  one_column_rows("APP", "PRIVATE", 1);
  server_->on("SELECT \"ID\" FROM \"APP\".\"PRIVATE\" WHERE 1 = 0",
              failing("ORA-00942: table or view does not exist"));
  one_column_rows("APP", "USERS", 2);
  one_column_rows("SALES", "ORDERS", 1);
  server_->on_bound(kForeignKeys, {"SALES", "ORDERS"},
                    texts({"CONSTRAINT_NAME", "R_OWNER", "TABLE_NAME"},
                          {{"ORD_LOCKED_FK", "APP", "LOCKED"}, {"ORD_PRIVATE_FK", "APP", "PRIVATE"},
                           {"ORD_USERS_FK", "APP", "USERS"}}));
  ddl(kForeignKeyDdl, "ORD_USERS_FK", "SALES", "ALTER TABLE \"SALES\".\"ORDERS\" ADD CONSTRAINT \"ORD_USERS_FK\"");
  server_->on_bound(kSequences, {"APP"}, texts({"SEQUENCE_NAME"}, {{"HIDDEN_SEQ"}}));
  server_->on_bound(kSequenceDdl, {"HIDDEN_SEQ", "APP"}, failing("ORA-01031: insufficient privileges"));

  auto result = backup(config(std::nullopt));
  EXPECT_EQ(slurp(out_ / "hr.sql"),
            std::string(oracle_dump::kHeader) + frame("CREATE TABLE \"APP\".\"PRIVATE\" (...)") +
                frame("CREATE TABLE \"APP\".\"USERS\" (...)") + frame("CREATE TABLE \"SALES\".\"ORDERS\" (...)") +
                frame("INSERT INTO \"APP\".\"USERS\" (\"ID\") VALUES (1)") +
                frame("INSERT INTO \"APP\".\"USERS\" (\"ID\") VALUES (2)") + frame("COMMIT") +
                frame("INSERT INTO \"SALES\".\"ORDERS\" (\"ID\") VALUES (1)") + frame("COMMIT") +
                frame("ALTER TABLE \"SALES\".\"ORDERS\" ADD CONSTRAINT \"ORD_USERS_FK\""));
  EXPECT_EQ(result.warning,
            "Best-effort logical export: per-table SELECTs are not a consistent snapshot under concurrent writes. "
            "NOTE: 2 foreign key(s) referencing tables outside this backup were omitted (partial dump). NOTE: 3 "
            "object(s) were skipped because the current user cannot read them (grant SELECT / SELECT_CATALOG_ROLE to "
            "include them).");
  EXPECT_EQ(server_->executions(kForeignKeys), 2u) << "the skipped tables' own keys are not read";

  // Naming the schema makes the same failure the backup's, and nothing is left behind.
  auto e = error_of([&] { backup(config("APP")); });
  EXPECT_EQ(e.to_string(), "[BACKUP_001] Query execution failed: ORA-01031: insufficient privileges");
  EXPECT_EQ(entries(out_.path()), 1u);
  // Another failure is never passed over.
  server_->on_bound(kTableDdl, {"LOCKED", "APP"}, failing("ORA-03113: end-of-file on communication channel"));
  e = error_of([&] { backup(config(std::nullopt)); });
  EXPECT_EQ(e.to_string(), "[BACKUP_001] Query execution failed: ORA-03113: end-of-file on communication channel");
}

TEST_F(OracleBackup, SelectedTablesResolveAgainstTheCatalogue) {
  server_->on(kSessionUser, texts({"USER"}, {{"HR"}}));
  tables("HR", {"EMPLOYEES", "JOBS", "jobs"});
  tables("hr", {});
  one_column_rows("HR", "EMPLOYEES", 1);
  one_column_rows("HR", "jobs", 0);
  auto cfg = config(std::string("IGNORED"));
  cfg.scope = br::BackupScope::SelectedTables;
  cfg.selected_items = {"employees", "HR.jobs", "Employees"};
  cfg.oracle->data_only = true;
  backup(cfg);
  EXPECT_EQ(slurp(out_ / "hr.sql"), std::string(oracle_dump::kHeader) +
                                        frame("INSERT INTO \"HR\".\"EMPLOYEES\" (\"ID\") VALUES (1)") +
                                        frame("COMMIT") + frame("COMMIT"));
  EXPECT_EQ(server_->executions(kSequences), 0u);

  cfg.selected_items = {"hr.departments"};
  EXPECT_EQ(error_of([&] { backup(cfg); }).to_string(),
            "[BACKUP_001] Selected table 'departments' does not exist in Oracle schema hr");
  cfg.selected_items = {};
  EXPECT_EQ(error_of([&] { backup(cfg); }).to_string(),
            "[BACKUP_001] No tables/collections selected for a 'Selected' backup scope.");
  server_->on(kSessionUser, texts({"USER"}, {{std::monostate{}}}));
  cfg.selected_items = {"x"};
  EXPECT_EQ(error_of([&] { backup(cfg); }).to_string(), "[BACKUP_001] Could not resolve the current Oracle schema");
  // A schema whose case does not match the catalogue finds nothing.
  EXPECT_EQ(error_of([&] { backup(config("hr")); }).to_string(),
            "[BACKUP_001] No objects to back up - the selected database/schema is empty or not readable with the "
            "current privileges.");
  EXPECT_EQ(entries(out_.path()), 1u);
}

// Counts what reaches the file and holds the first frame until the worker has
// had every chance to run ahead.
struct SlowOutput final : oracle_dump::DumpOutput {
  std::atomic<std::size_t> inserts{0};
  std::atomic<std::size_t> fetched{0};
  std::atomic<std::size_t> most_ahead{0};
  std::size_t bytes = 0;
  void write(std::string_view b) override {
    bytes += b.size();
    if (b.rfind("INSERT", 0) != 0) return;
    if (inserts == 0) {
      // Until the worker has filled the queue, then a while longer for it to run on if it could.
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (fetched < 2999 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    ++inserts;
  }
};

TEST_F(OracleBackup, ALargeTableTravelsInAtMostFourBatchesAhead) {
  constexpr std::size_t kRows = 100000;
  SlowOutput out;
  so::ScriptedResult big;
  big.columns = {so::column("ID", NativeType::Number, "NUMBER"), so::column("NAME", NativeType::VarChar, "VARCHAR2")};
  big.generated_rows = kRows;
  big.generate = [](std::size_t i, std::vector<ScriptValue>& row) {
    row = {std::to_string(i + 1), "row " + std::to_string(i + 1)};
  };
  big.on_fetch = [&out](std::size_t i) {
    out.fetched = i;
    const std::size_t ahead = i - std::min(i, out.inserts.load());
    if (ahead > out.most_ahead) out.most_ahead = ahead;
  };
  table("HR", "BIG", {"ID", "NAME"}, big);
  OracleBackupClient client(data_.path());
  auto conn = client.open_connection(kUrl, connection(), lib::ErrorCode::BACKUP_001);
  OracleDumpFlags flags;
  flags.include_schema = false;
  auto counts = OracleBackupClient::write_dump(std::chrono::steady_clock::now(), *conn, {{"HR", {"BIG"}, false}},
                                               flags, br::make_cancel_flag(), out, {});
  EXPECT_EQ(out.inserts.load(), kRows);
  EXPECT_EQ(counts.objects, 1u);
  // Rows not yet in the file: the batch being filled, four queued, one being written.
  EXPECT_LE(out.most_ahead.load(), 6u * 500u);
  EXPECT_GE(out.most_ahead.load(), 4u * 500u) << "the worker fills the queue while the writer is held";
}

// A file that stops taking bytes part-way through a table.
struct FullDisk final : oracle_dump::DumpOutput {
  std::size_t frames = 0;
  void write(std::string_view b) override {
    if (b.rfind("--@@", 0) == 0 && ++frames > 700) {
      throw lib::AppError(lib::ErrorCode::BACKUP_001, "Failed to write backup file: No space left on device");
    }
  }
};

TEST_F(OracleBackup, AWriteFailureEndsTheExportAndTheSessionStaysUsable) {
  so::ScriptedResult big;
  big.columns = {so::column("ID", NativeType::Number, "NUMBER")};
  big.generated_rows = 100000;
  big.generate = [](std::size_t i, std::vector<ScriptValue>& row) { row = {std::to_string(i)}; };
  auto last = std::make_shared<std::atomic<std::size_t>>(0);
  big.on_fetch = [last](std::size_t i) { *last = i; };
  table("HR", "BIG", {"ID"}, big);
  OracleBackupClient client(data_.path());
  auto conn = client.open_connection(kUrl, connection(), lib::ErrorCode::BACKUP_001);
  OracleDumpFlags flags;
  flags.include_schema = false;
  FullDisk out;
  auto e = error_of([&] {
    OracleBackupClient::write_dump(std::chrono::steady_clock::now(), *conn, {{"HR", {"BIG"}, false}}, flags,
                                   br::make_cancel_flag(), out, {});
  });
  EXPECT_EQ(e.message(), "Failed to write backup file: No space left on device");
  EXPECT_LT(last->load(), 10000u) << "the worker stopped once nobody took its batches";
  EXPECT_EQ(conn->query_text("SELECT 1 FROM DUAL", {}).size(), 1u);
}

TEST_F(OracleBackup, ACancelBreaksTheRunningCallAndLeavesNoFile) {
  tables("HR", {"SLOW"});
  one_column_rows("HR", "SLOW", 1);
  so::ScriptedResult held;
  held.block_until_break = true;
  server_->on_bound(kTableDdl, {"SLOW", "HR"}, held);
  std::ofstream(out_ / "hr.sql") << "an older backup";
  auto cancel = br::make_cancel_flag();
  std::optional<lib::AppError> failure;
  std::thread job([&] { failure = error_of([&] { backup(config(), {}, cancel); }); });
  ASSERT_TRUE(server_->wait_for_blocked(std::chrono::seconds(20)));
  EXPECT_TRUE(server_->calls_of("break").empty());
  cancel->store(true);
  job.join();
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->to_string(), "[BACKUP_005] Backup cancelled");
  EXPECT_FALSE(server_->calls_of("break").empty());
  EXPECT_EQ(slurp(out_ / "hr.sql"), "an older backup");
  EXPECT_EQ(entries(out_.path()), 1u) << "the temporary file is removed";
  EXPECT_EQ(server_->open_connections(), 0u);
}

TEST_F(OracleBackup, ACancelStopsTheWaitForASessionThatDoesNotComeUp) {
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  std::atomic<bool> connecting{false};
  server_->on_connect([&] {
    connecting = true;
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return release; });
  });
  auto cancel = br::make_cancel_flag();
  std::optional<lib::AppError> failure;
  std::thread job([&] { failure = error_of([&] { backup(config(), {}, cancel); }); });
  for (const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
       !connecting && std::chrono::steady_clock::now() < end;)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(connecting);
  cancel->store(true);
  job.join();
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->to_string(), "[BACKUP_005] Backup cancelled");
  {
    std::scoped_lock lock(m);
    release = true;
  }
  cv.notify_all();
  // The worker finishes connecting on its own and releases the session.
  for (const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
       (server_->calls_of("release").empty() || server_->open_connections() != 0) &&
       std::chrono::steady_clock::now() < end;)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_FALSE(server_->calls_of("release").empty());
  EXPECT_EQ(server_->open_connections(), 0u);
  EXPECT_EQ(entries(out_.path()), 0u);
}

TEST_F(OracleBackup, ACancelDuringTheRowsEndsTheExportAtOnce) {
  tables("HR", {"BIG"});
  auto cancel = br::make_cancel_flag();
  so::ScriptedResult big;
  big.columns = {so::column("ID", NativeType::Number, "NUMBER")};
  big.generated_rows = 1000000;
  big.generate = [](std::size_t i, std::vector<ScriptValue>& row) { row = {std::to_string(i)}; };
  auto last = std::make_shared<std::atomic<std::size_t>>(0);
  big.on_fetch = [cancel, last](std::size_t i) {
    *last = i;
    if (i == 1200) cancel->store(true);
  };
  table("HR", "BIG", {"ID"}, big);
  auto e = error_of([&] { backup(config(), {}, cancel); });
  EXPECT_EQ(e.to_string(), "[BACKUP_005] Backup cancelled");
  // Through the statement layer rows arrive 100 at a time: it stops at the end of that array.
  EXPECT_EQ(last->load(), so::on_path<std::size_t>(1200, 1299))
      << "the worker stops at the first row fetched after the cancel";
  EXPECT_EQ(entries(out_.path()), 0u);
}

void write_dump_file(const fs::path& path, const std::vector<std::string>& statements) {
  std::ofstream out(path, std::ios::binary);
  out << oracle_dump::kHeader;
  for (const auto& s : statements) out << frame(s);
}

TEST_F(OracleBackup, ARestoreRunsEveryStatementInOrderAndReportsEveryFifty) {
  std::vector<std::string> statements;
  for (int i = 0; i < 120; ++i) {
    statements.push_back(fmt::format("INSERT INTO \"HR\".\"T\" (\"ID\") VALUES ({})", i));
    server_->on(statements.back(), {});
  }
  write_dump_file(out_ / "in.sql", statements);
  Recorded progress;
  auto result = restore(out_ / "in.sql", progress.sink());
  EXPECT_EQ(executed(), statements);
  EXPECT_EQ(progress.objects(), (std::vector<std::string>{"Reading backup file...", "Restoring 0/120",
                                                          "Restoring 50/120", "Restoring 100/120",
                                                          "Restored 120 statements"}));
  EXPECT_EQ(progress.reports[2].objects_completed, 51u);
  EXPECT_FLOAT_EQ(progress.reports[2].percent, 50.0f / 120.0f * 100.0f);
  EXPECT_EQ(progress.reports.back().bytes_processed, fs::file_size(out_ / "in.sql"));
  EXPECT_EQ(result.restored_count, 120u);
  EXPECT_EQ(result.objects_count, 120u);
  EXPECT_EQ(result.warning,
            "Restore is not transactional: on failure the target database may be left partially modified. Oracle DDL "
            "auto-commits, so a mid-restore failure leaves a partial schema.");
  EXPECT_EQ(server_->calls_of("commit").size(), 120u) << "each statement commits on its own";
}

TEST_F(OracleBackup, AFailedOrCancelledRestoreWarnsOnceSomethingRan) {
  server_->on("CREATE TABLE a (x NUMBER)", {});
  server_->on("BAD", failing("ORA-00942: table or view does not exist"));
  so::ScriptedResult held;
  held.block_until_break = true;
  server_->on("HELD", held);

  // The text, and the mark the service words the answer from.
  auto marked = [](lib::AppError e) {
    const auto mark = br::take_target_mark(e);
    return std::pair(e.to_string(), mark);
  };
  write_dump_file(out_ / "first.sql", {"BAD", "CREATE TABLE a (x NUMBER)"});
  EXPECT_EQ(marked(error_of([&] { restore(out_ / "first.sql"); })),
            std::pair(std::string("[BACKUP_002] Restore failed at statement 1/2: Statement execution failed: ORA-00942: "
                                  "table or view does not exist"),
                      std::optional(br::TargetChange::Unchanged)));
  write_dump_file(out_ / "second.sql", {"CREATE TABLE a (x NUMBER)", "BAD"});
  EXPECT_EQ(marked(error_of([&] { restore(out_ / "second.sql"); })),
            std::pair(std::string("[BACKUP_002] Restore failed at statement 2/2: Statement execution failed: ORA-00942: "
                                  "table or view does not exist ") +
                          kPartial,
                      std::optional(br::TargetChange::PartlyChanged)));

  write_dump_file(out_ / "held.sql", {"CREATE TABLE a (x NUMBER)", "HELD", "BAD"});
  auto cancel = br::make_cancel_flag();
  std::optional<lib::AppError> failure;
  std::thread job([&] { failure = error_of([&] { restore(out_ / "held.sql", {}, cancel); }); });
  ASSERT_TRUE(server_->wait_for_blocked(std::chrono::seconds(20)));
  cancel->store(true);
  job.join();
  ASSERT_TRUE(failure);
  EXPECT_EQ(marked(*failure), std::pair(std::string("[BACKUP_005] Backup cancelled ") + kPartial,
                                        std::optional(br::TargetChange::PartlyChanged)));
  EXPECT_EQ(server_->executions("BAD"), 2u) << "nothing runs after the cancel";
}

TEST_F(OracleBackup, ADamagedDumpRunsNothing) {
  const std::string good = std::string(oracle_dump::kHeader) + frame("CREATE TABLE a (x NUMBER)");
  struct Case {
    const char* what;
    std::string file;
    std::string error;
  };
  const std::vector<Case> cases{
      {"cut in its last frame", good + "--@@ORA-STMT bytes=40\nINSERT INTO a",
       "Malformed dump: dump: truncated statement body"},
      {"CRLF", std::string(oracle_dump::kHeader) + "--@@ORA-STMT bytes=5\r\nCOMMIT\r\n",
       "Malformed dump: dump: statement header missing newline"},
      {"a count past 64 bits", good + "--@@ORA-STMT bytes=99999999999999999999\nx\n",
       "Malformed dump: dump: unparseable statement length"},
      {"not UTF-8", good + "--@@ORA-STMT bytes=2\n\xc3\x28\n", "Malformed dump: dump: non-utf8 statement body"},
      {"extra bytes", good + "\n",
       "Malformed dump: dump: unexpected bytes between framed statements (not a Quorvelin Oracle dump, or it is "
       "corrupt)"},
      {"a plain script", "CREATE TABLE a (x NUMBER);\n",
       "Not a Quorvelin Oracle dump: the file contains no framed statements (expected a `.sql` produced by an "
       "Oracle backup)"},
  };
  for (const auto& c : cases) {
    std::ofstream(out_ / "bad.sql", std::ios::binary | std::ios::trunc) << c.file;
    auto e = error_of([&] { restore(out_ / "bad.sql"); });
    EXPECT_TRUE(e.is(lib::ErrorCode::BACKUP_002)) << c.what;
    EXPECT_EQ(e.message(), c.error) << c.what;
  }
  EXPECT_TRUE(server_->calls_of("connect").empty()) << "no session is opened for a damaged file";
  EXPECT_TRUE(error_of([&] { restore(out_ / "missing.sql"); }).message().rfind("Failed to read backup file: ", 0) == 0);
  EXPECT_EQ(error_of([&] { restore(out_.path()); }).message(), "Failed to read backup file: Is a directory");
}

TEST_F(OracleBackup, ListingNamesThePluggableDatabaseOrElseTheDatabase) {
  OracleBackupClient client(data_.path());
  server_->on(kConName, texts({"NAME"}, {{"FREEPDB1"}}));
  EXPECT_EQ(client.list_databases(kUrl, connection()), std::vector<std::string>{"FREEPDB1"});
  EXPECT_EQ(server_->executions(kDbName), 0u);
  for (ScriptValue empty : {ScriptValue(std::string()), ScriptValue(std::monostate{})}) {
    server_->on(kConName, texts({"NAME"}, {{empty}}));
    server_->on(kDbName, texts({"NAME"}, {{"FREE"}}));
    EXPECT_EQ(client.list_databases(kUrl, connection()), std::vector<std::string>{"FREE"});
  }
  server_->on(kDbName, texts({"NAME"}, {}));
  EXPECT_TRUE(client.list_databases(kUrl, connection()).empty());
  const auto asked = server_->executions(kDbName);
  server_->on(kConName, failing("ORA-00904: invalid identifier"));
  EXPECT_EQ(error_of([&] { client.list_databases(kUrl, connection()); }).to_string(),
            "[BACKUP_001] Query execution failed: ORA-00904: invalid identifier");
  EXPECT_EQ(server_->executions(kDbName), asked);
  EXPECT_EQ(server_->open_connections(), 0u);
}

TEST_F(OracleBackup, RefusalsBeforeAnySession) {
  OracleBackupClient client(data_.path());
  EXPECT_EQ(client.detect_format("/x/a.sql"), "sql");
  EXPECT_EQ(client.detect_format("/x/a.SQL"), std::nullopt);
  EXPECT_EQ(client.capabilities().to_json(),
            (br::BackupCapabilities{false, false, true, true, false, {"sql"}}.to_json()));
  EXPECT_EQ(error_of([&] { client.create_database(kUrl, "X"); }).to_string(),
            "[RES_003] Oracle: a database (PDB) cannot be created for restore - restore into the existing connection");
  auto tunnelled = connection();
  tunnelled.ssh_tunnel = domain::SSHTunnelConfig{};
  tunnelled.ssh_tunnel->enabled = true;
  const std::string refused =
      "[RES_003] Oracle backup/restore over an SSH tunnel is not yet supported. Connect to Oracle directly (or via a "
      "local port-forward outside Quorvelin) to back it up.";
  EXPECT_EQ(error_of([&] { client.backup(config(), kUrl, tunnelled, {}, br::make_cancel_flag()); }).to_string(),
            refused);
  br::RestoreConfig r;
  r.input_path = (out_ / "x.sql").string();
  EXPECT_EQ(error_of([&] { client.restore(r, kUrl, tunnelled, {}, br::make_cancel_flag()); }).to_string(), refused);
  EXPECT_EQ(error_of([&] { client.backup(config(), "postgres://h/db", connection(), {}, br::make_cancel_flag()); })
                .message(),
            "Oracle connection string must start with oracle://");
  server_->fail_connect("ORA-12541: TNS:no listener");
  auto e = error_of([&] { client.backup(config(), kUrl, connection(), {}, br::make_cancel_flag()); });
  EXPECT_TRUE(e.is(lib::ErrorCode::BACKUP_001));
  EXPECT_EQ(e.message().rfind("Failed to open Oracle connection: [CONN_001] ", 0), 0u) << e.message();
  EXPECT_TRUE(server_->calls_of("execute").empty());
}

}  // namespace
}  // namespace quorvelin::providers::backup_restore
