// The Oracle provider end to end over the fake client library, with no seam in
// between: the provider locates the library in its client directory, the real
// loader opens it, and every call goes through the statement layer.
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>

#include "providers/database/oracle/client/process_context.h"
#include "providers/database/oracle/provider/blocking_conn.h"
#include "providers/database/oracle/provider/oracle_provider.h"
#include "support/oracle/fake_oci/fake_client.h"
#include "support/oracle/scripted_client.h"
#include "support/test_env.h"

namespace quorvelin::providers::oracle {
namespace {

namespace so = testsupport::oracle;
namespace oc = oracle_client;
using namespace std::chrono_literals;

TEST(OracleOciJourney, ConnectQueryStreamCancelAndCommitThroughTheRealLoader) {
  blocking_conn::testing::reset_client_state();
  oc::testing::set_context_factory({});
  auto& fake = so::FakeOci::instance();
  fake.reset();
  auto server = so::ScriptedServer::create();
  std::mutex m;
  std::vector<oc::ConnectParams> seen;
  fake.serve([&, sessions = server->session_factory()](const oc::ConnectParams& p) {
    {
      std::scoped_lock lock(m);
      seen.push_back(p);
    }
    return sessions(p);
  });

  so::ScriptedResult one;
  one.columns = {so::column("1", oc::NativeType::Number)};
  one.rows = {{std::string("1")}};
  server->on("SELECT 1 FROM DUAL", one);
  so::ScriptedResult rows;
  rows.columns = {so::column("ID", oc::NativeType::Number, "NUMBER", 10, 0),
                  so::column("NAME", oc::NativeType::VarChar, "VARCHAR2")};
  for (int i = 0; i < 300; ++i) rows.rows.push_back({std::to_string(i), std::string("n") + std::to_string(i)});
  server->on("SELECT id, name FROM emp", rows);
  so::ScriptedResult upd;
  upd.row_count = 2;
  server->on("UPDATE emp SET name = :1", upd);
  so::ScriptedResult slow;
  slow.block_until_break = true;
  server->on("SELECT slow FROM dual", slow);

  testing::TempDir data;
  {
    OracleProvider p(domain::ProviderSettings{}, std::filesystem::path(fake.dir()), data.path());
    p.connect("oracle://scott:tiger@127.0.0.1:1521/FREEPDB1");
    ASSERT_TRUE(p.ping());
    {
      std::scoped_lock lock(m);
      ASSERT_FALSE(seen.empty());
      EXPECT_EQ(seen[0].user, "scott");
      EXPECT_EQ(seen[0].password, "tiger");
      EXPECT_NE(seen[0].connect_descriptor.value_or("").find("127.0.0.1"), std::string::npos);
      EXPECT_NE(seen[0].connect_descriptor.value_or("").find("FREEPDB1"), std::string::npos);
    }

    auto page = p.execute_read("SELECT id, name FROM emp", {});
    ASSERT_EQ(page.rows.size(), 300u);
    EXPECT_EQ(page.rows[299][1], domain::JsonValue("n299"));

    std::vector<std::size_t> sizes;
    p.execute_read_streaming("SELECT id, name FROM emp", {}, 100, [&](const domain::QueryResult& r) {
      sizes.push_back(r.rows.size());
    }, std::string("s1"));
    EXPECT_EQ(sizes, (std::vector<std::size_t>{25, 100, 100, 75}));

    auto run = std::async(std::launch::async, [&] {
      try {
        p.execute_read_tracked("q1", "SELECT slow FROM dual", {});
        return std::string("rows");
      } catch (const lib::AppError& e) {
        return e.code();
      }
    });
    ASSERT_TRUE(server->wait_for_blocked(20s));
    EXPECT_EQ(p.detached_canceller()->cancel("q1").outcome, domain::CancelOutcomeKind::Confirmed);
    EXPECT_EQ(run.get(), "QUERY_002");
    EXPECT_GE(fake.calls("OCIBreak"), 1);

    p.begin_transaction();
    EXPECT_EQ(p.execute_write("UPDATE emp SET name = :1", {domain::ParamValue{std::string("a")}}), 2u);
    EXPECT_EQ(fake.calls("OCITransCommit"), 0) << "nothing commits inside a transaction";
    p.commit_transaction();
    EXPECT_EQ(fake.calls("OCITransCommit"), 1);
    EXPECT_EQ(server->last_binds("UPDATE emp SET name = :1"), (std::vector<oc::BindValue>{std::string("a")}));
    p.disconnect();
  }
  EXPECT_EQ(server->open_connections(), 0u);
  EXPECT_EQ(fake.calls("OCISessionEnd"), fake.calls("OCISessionBegin"));
  blocking_conn::testing::reset_client_state();  // the process's environment goes too
  fake.serve({});
  EXPECT_EQ(fake.live(), 0) << "handles or descriptors left allocated";
  auto [count, first] = fake.faults();
  EXPECT_EQ(count, 0) << first;
}

}  // namespace
}  // namespace quorvelin::providers::oracle
