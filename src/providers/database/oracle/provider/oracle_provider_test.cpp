#include "providers/database/oracle/provider/oracle_provider.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "providers/support/driver_manager.h"
#include "support/oracle/scripted_client.h"
#include "support/test_env.h"

namespace quorvelin::providers::oracle {
namespace {

namespace so = testsupport::oracle;
namespace oc = oracle_client;
using namespace std::chrono_literals;
using lib::ErrorCode;

constexpr const char* kUrl = "oracle://scott:tiger@127.0.0.1:1521/FREEPDB1";

class OracleProviderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    so::ScriptedResult one;
    one.columns = {so::column("1", oc::NativeType::Number)};
    one.rows = {{std::string("1")}};
    server_->on("SELECT 1 FROM DUAL", one);
    so::ScriptedResult rows;
    rows.columns = {so::column("ID", oc::NativeType::Number, "NUMBER", 10, 0),
                    so::column("NAME", oc::NativeType::VarChar, "VARCHAR2")};
    for (int i = 0; i < 300; ++i) rows.rows.push_back({std::to_string(i), std::string("n") + std::to_string(i)});
    server_->on("SELECT id, name FROM emp", rows);
    so::ScriptedResult upd;
    upd.row_count = 2;
    server_->on("UPDATE emp SET name = :1", upd);
  }
  std::unique_ptr<OracleProvider> provider(bool with_client = true) {
    return std::make_unique<OracleProvider>(domain::ProviderSettings{},
                                            with_client ? std::optional<std::filesystem::path>(lib_.path())
                                                        : std::nullopt,
                                            data_.path());
  }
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
};

TEST_F(OracleProviderTest, NotConnectedOperationsFailBeforeSendingAndPingIsFalse) {
  auto p = provider();
  EXPECT_FALSE(p->is_connected());
  EXPECT_FALSE(p->ping());
  EXPECT_EQ(error_of([&] { p->execute_read("SELECT id, name FROM emp", {}); }).message(), "Not connected to database");
  EXPECT_EQ(error_of([&] { p->begin_transaction(); }).message(), "Not connected to database");
  EXPECT_FALSE(p->is_in_transaction());
  auto refused = error_of([&] { p->execute_read("x", {domain::ParamValue{domain::ParamArray{}}}); });
  EXPECT_TRUE(refused.is(ErrorCode::RES_002));
  auto read_only = error_of([&] { p->execute_read_only("SELECT 1 FROM DUAL", 10, 1s); });
  EXPECT_EQ(read_only.message(), "This database has no read-only execution mode");
  EXPECT_TRUE(server_->calls().empty());
}

TEST_F(OracleProviderTest, ConnectsWithTheParsedDescriptorAndRunsStatements) {
  auto p = provider();
  p->connect(kUrl);
  EXPECT_TRUE(p->is_connected());
  EXPECT_TRUE(p->ping());
  auto page = p->execute_read("SELECT id, name FROM emp", {});
  EXPECT_EQ(page.rows.size(), 300u);
  EXPECT_EQ(page.rows[5][1], domain::JsonValue("n5"));
  EXPECT_EQ(p->execute_write("UPDATE emp SET name = :1", {domain::ParamValue{true}}), 2u);
  EXPECT_EQ(server_->last_binds("UPDATE emp SET name = :1"), (std::vector<oc::BindValue>{std::int64_t{1}}));
  p->disconnect();
  EXPECT_FALSE(p->is_connected());
  EXPECT_EQ(server_->open_connections(), 0u);
}

TEST_F(OracleProviderTest, WithoutALocatedClientConnectingSaysSo) {
  auto p = provider(false);
  auto e = error_of([&] { p->connect(kUrl); });
  EXPECT_EQ(e.message(),
            "Oracle Instant Client is not installed - download the driver on the connection form before connecting");
  EXPECT_FALSE(p->is_connected());
}

TEST_F(OracleProviderTest, AFailedReconnectKeepsTheOldSessionAndTheNewConfig) {
  auto p = provider();
  p->connect(kUrl);
  domain::ProviderSettings changed;
  changed.connect_timeout = 5s;
  auto e = error_of([&] { p->connect_with_config("oracle://h", changed); });
  EXPECT_EQ(e.message(), "Oracle connection string is missing a service name");
  EXPECT_TRUE(p->ping());
  EXPECT_EQ(p->config().connect_timeout, 5s);
}

TEST_F(OracleProviderTest, TransactionsFollowTheFlag) {
  auto p = provider();
  p->connect(kUrl);
  EXPECT_TRUE(error_of([&] { p->commit_transaction(); }).is(ErrorCode::TX_005));
  EXPECT_TRUE(error_of([&] { p->rollback_transaction(); }).is(ErrorCode::TX_005));
  p->begin_transaction();
  auto twice = error_of([&] { p->begin_transaction(); });
  EXPECT_TRUE(twice.is(ErrorCode::TX_002));
  EXPECT_EQ(twice.message(), "A transaction is already active");
  EXPECT_TRUE(p->is_in_transaction());
  p->execute_write("UPDATE emp SET name = :1", {domain::ParamValue{std::string("a")}});
  EXPECT_TRUE(server_->calls_of("commit").empty());
  p->rollback_transaction();
  EXPECT_FALSE(p->is_in_transaction());
  EXPECT_EQ(server_->calls_of("rollback").size(), 1u);

  p->begin_transaction();
  server_->fail_commit("ORA-03113: end-of-file on communication channel");
  EXPECT_TRUE(error_of([&] { p->commit_transaction(); }).is(ErrorCode::TX_003));
  EXPECT_TRUE(p->is_in_transaction());
  EXPECT_TRUE(error_of([&] { p->execute_read("SELECT id, name FROM emp", {}); }).is(ErrorCode::CONN_006));
  EXPECT_FALSE(p->ping());
  server_->fail_commit(std::nullopt);
  p->connect(kUrl);
  EXPECT_FALSE(p->is_in_transaction());
  EXPECT_TRUE(p->ping());
  p->begin_transaction();
  p->disconnect();
  EXPECT_FALSE(p->is_in_transaction());
}

TEST_F(OracleProviderTest, StreamingAndTrackedCancel) {
  auto p = provider();
  p->connect(kUrl);
  std::vector<std::size_t> sizes;
  p->execute_read_streaming("SELECT id, name FROM emp", {}, 100, [&](const domain::QueryResult& r) {
    sizes.push_back(r.rows.size());
  }, std::string("s1"));
  EXPECT_EQ(sizes, (std::vector<std::size_t>{25, 100, 100, 75}));

  so::ScriptedResult slow;
  slow.block_until_break = true;
  server_->on("SELECT slow FROM dual", slow);
  auto run = std::async(std::launch::async, [&] {
    try {
      p->execute_read_tracked("q1", "SELECT slow FROM dual", {});
      return std::string("rows");
    } catch (const lib::AppError& e) {
      return e.code();
    }
  });
  ASSERT_TRUE(server_->wait_for_blocked(20s));
  // The canceller never takes the connection lock, which the running read holds.
  auto outcome = p->detached_canceller()->cancel("q1");
  EXPECT_EQ(outcome.outcome, domain::CancelOutcomeKind::Confirmed);
  EXPECT_EQ(run.get(), "QUERY_002");
  // Once the worker has dropped the finished statement's ticket the id is unknown.
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (p->statements()->knows("q1") && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(p->cancel_query("q1"), domain::CancelOutcome::not_tracked());
}

TEST_F(OracleProviderTest, PagingWrapsTheStatement) {
  auto p = provider();
  p->connect(kUrl);
  so::ScriptedResult paged;
  paged.columns = {so::column("ID", oc::NativeType::Number)};
  server_->on("SELECT * FROM (\nSELECT id FROM emp\n) qv_page OFFSET 100 ROWS FETCH FIRST 50 ROWS ONLY", paged);
  EXPECT_EQ(p->execute_read_with_pagination("SELECT id FROM emp;", {}, 50, 100).rows.size(), 0u);
}

TEST_F(OracleProviderTest, TextOperations) {
  auto p = provider();
  EXPECT_TRUE(p->is_plain_select("  select 1 from dual;;"));
  EXPECT_TRUE(p->is_plain_select("WITH x AS (SELECT 1 FROM dual) SELECT * FROM x"));
  EXPECT_FALSE(p->is_plain_select("WITHOUT"));
  EXPECT_FALSE(p->is_plain_select("-- c\nSELECT 1 FROM dual"));
  EXPECT_EQ(p->table_schema_query("", "emp"),
            "SELECT column_name, data_type, nullable, data_default FROM all_tab_columns WHERE owner = USER AND "
            "table_name = 'emp' ORDER BY column_id");
  EXPECT_EQ(p->table_schema_query("", "scott.Emp'x"),
            "SELECT column_name, data_type, nullable, data_default FROM all_tab_columns WHERE owner = 'SCOTT' AND "
            "table_name = 'Emp''x' ORDER BY column_id");
  EXPECT_EQ(p->table_schema_query("", "user.T"),
            "SELECT column_name, data_type, nullable, data_default FROM all_tab_columns WHERE owner = USER AND "
            "table_name = 'T' ORDER BY column_id");
  domain::QueryResult r;
  for (auto [name, type, nullable] : std::vector<std::tuple<const char*, const char*, const char*>>{
           {"A", "NUMBER", "Y"}, {"B", "VARCHAR2", "N"}, {"C", "DATE", "y"}}) {
    r.rows.append_text(name);
    r.rows.append_text(type);
    r.rows.append_text(nullable);
    r.rows.end_row();
  }
  r.rows.append_text("D");
  r.rows.end_row();
  auto cols = p->parse_table_schema(r);
  ASSERT_EQ(cols.size(), 4u);
  EXPECT_TRUE(cols[0].nullable);
  EXPECT_FALSE(cols[1].nullable);
  EXPECT_FALSE(cols[2].nullable);
  EXPECT_EQ(cols[3].name, "D");
  EXPECT_EQ(cols[3].type, "");
  EXPECT_FALSE(cols[3].nullable);
  auto browse = p->build_browse_query(domain::BrowseRequest{domain::TableRef{std::nullopt, "hr.EMP"}});
  EXPECT_EQ(browse, "SELECT * FROM \"hr\".\"EMP\"");
  EXPECT_EQ(p->metadata_statement_labels("", "T").structure, "-- STRUCTURE: T");
  // The downloadable client, even for a connection that asked for another major.
  p->set_client_major(19);
  EXPECT_EQ(p->client_library_status(), driver_manager::oracle_requirement(23));
  EXPECT_EQ(p->client_library_status()->namespace_name, "oracle-instantclient");
}

}  // namespace
}  // namespace quorvelin::providers::oracle
