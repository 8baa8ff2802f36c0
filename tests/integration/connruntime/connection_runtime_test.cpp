// The connection runtime over a real pool and store, with a scripted provider as
// the engine, and a real sshd for tunnelled connections and the trust prompt.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <future>
#include <thread>

#include "domain/connections/connection_group.h"
#include "integration/connruntime/sshd_fixture.h"
#include "base/error/app_error.h"
#include "providers/database/factory/builtin_engines.h"
#include "providers/database/utils/connection_pool.h"
#include "services/connections/connection_runtime.h"
#include "support/catalogue_fixture.h"
#include "support/command_harness.h"
#include "support/fake_provider.h"
#include "support/postgres_server.h"
#include "state/services.h"

namespace quorvelin::api {
// Declared by hand because the command test further down passes its address to the harness, which
// calls it to fill the command table.
void register_connections_runtime_commands(lib::CommandTable& table);
}

namespace quorvelin::services::connections {
namespace {

namespace t = quorvelin::testing;
using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// Keeps emitted events in arrival order. Connects in these tests may run on a std::async thread
// while the test thread reads, so both sides go through the mutex.
class RecordingSink : public domain::AppEventSink {
 public:
  // The inner scope drops the lock before the notify, so a waiter that wakes in wait_for can take
  // the mutex at once. Returning true tells the emitter that the event was delivered.
  bool emit(std::string_view name, const Json& payload) override {
    {
      std::scoped_lock lock(mutex_);
      events_.emplace_back(std::string(name), payload);
    }
    cv_.notify_all();
    return true;
  }
  // The target is ignored: an event aimed at one receiver is recorded under its name just like a
  // broadcast.
  bool emit_to(std::string_view, std::string_view name, const Json& payload) override { return emit(name, payload); }

  // Returns copies, so the caller can walk them while other threads go on emitting. It does not
  // wait: a name not yet emitted gives an empty vector.
  std::vector<Json> named(const std::string& name) {
    std::scoped_lock lock(mutex_);
    std::vector<Json> out;
    for (const auto& [n, p] : events_) {
      if (n == name) out.push_back(p);
    }
    return out;
  }
  // Gives the payload of the count-th event of that name, or a null Json after 30 s, which is why
  // callers check is_object(). Each wake rescans from the first event, so events emitted before
  // the call count too: with count 2 and one already recorded, it waits for one more and returns
  // that second payload.
  Json wait_for(const std::string& name, std::size_t count = 1) {
    std::unique_lock lock(mutex_);
    Json found;
    cv_.wait_for(lock, 30s, [&] {
      std::size_t seen = 0;
      for (const auto& [n, p] : events_) {
        if (n == name && ++seen == count) found = p;
      }
      return seen >= count;
    });
    return found;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, Json>> events_;
};

// Flattens a call's outcome to one comparable string, such as "CONN_001 refused by server". Only
// AppError is turned into text; another exception type escapes and fails the test.
std::string code_of(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const lib::AppError& e) {
    return e.code() + " " + e.message();
  }
  return "no error";
}

class ConnectionRuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override { build({}); }

  // Can be called again in the middle of a test for other options. The database, the catalogue,
  // the script and the sink are kept, so ids stay valid and earlier events still count; the pool,
  // the event handle and the runtime are new. The runtime is dropped first because it was given a
  // share of the pool.
  void build(RuntimeOptions options) {
    runtime_.reset();
    pool_.reset();
    if (!catalogue_) {
      cipher_ = std::make_shared<t::TestCipher>();
      catalogue_ = std::make_shared<ConnectionService>(db_.store(), cipher_);
    }
    auto factory = std::make_shared<providers::ProviderFactory>();
    // The flag is read only here, so a fixture that wants the real engines must set it before it
    // calls build.
    if (real_engines_) {
      providers::register_builtin_engines(*factory);
    } else {
      // The lambda holds a share of the one script, so a test can change *script_ after build and
      // the providers made from it see the change.
      factory->register_engine(domain::DatabaseType::Postgresql, [script = script_](const providers::EngineBuildContext& c) {
        return std::make_unique<t::FakeProvider>(script, c.settings);
      });
    }
    pool_ = std::make_shared<providers::ConnectionPool>(factory, providers::AppPaths{});
    events_ = std::make_shared<domain::EventHandle>(sink_);
    pool_->set_event_sink(events_);
    // The deleter does nothing because db_ owns the store. This relies on db_ being the first
    // member, and so destroyed after the runtime that uses the pointer.
    auto store = std::shared_ptr<repositories::CatalogueStore>(&db_.store(), [](auto*) {});
    // Replaces whatever version hook the caller put in the options. Each read is logged with the
    // pool's state at that moment, such as "<id>:live", so a test can tell that the connection was
    // open during the read and not just before or after it.
    options.server_version = [this](const std::string& id) -> std::optional<std::string> {
      version_reads_.push_back(id + (pool_->is_connected(id) ? ":live" : ":closed"));
      return "15.4";
    };
    runtime_ = std::make_shared<ConnectionRuntime>(catalogue_, store, pool_, events_, std::move(options));
  }

  // Stores a connection through the catalogue and returns its id. Keys in config_extra replace
  // whole top-level values and are not merged: passing "auth" drops the default username and
  // password together.
  std::string create(const std::string& type, Json config_extra = Json::object()) {
    Json config = {{"type", type}, {"host", "db.example"}, {"port", 5432}, {"database", "app"},
                   {"auth", {{"type", "password"}, {"username", "app"}, {"password", "stored-pw"}}}};
    if (type == "sqlite") config = {{"type", "sqlite"}, {"filePath", "/tmp/x.db"}};
    for (const auto& [k, v] : config_extra.items()) config[k] = v;
    const Json form = {{"name", "c-" + std::to_string(++created_)}, {"type", type}, {"config", config}};
    return catalogue_->create(domain::ConnectionFormData::from_json(form)).id;
  }

  // Gives an empty string when nothing has been opened yet, so a search for a password in it
  // simply finds nothing.
  std::string last_url() {
    const auto urls = script_->connected_urls();
    return urls.empty() ? "" : urls.back();
  }

  // Members are destroyed in reverse order, so the database outlives the catalogue, the pool and
  // the runtime built on it. Keep it first.
  t::CatalogueDb db_;
  std::shared_ptr<t::TestCipher> cipher_;
  std::shared_ptr<ConnectionService> catalogue_;
  std::shared_ptr<t::FakeScript> script_ = std::make_shared<t::FakeScript>();
  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
  std::shared_ptr<domain::EventHandle> events_;
  std::shared_ptr<providers::ConnectionPool> pool_;
  std::shared_ptr<ConnectionRuntime> runtime_;
  std::vector<std::string> version_reads_;
  int created_ = 0;
  bool real_engines_ = false;  // the engines' own providers instead of the scripted one
};

// Checks the events, the stored timestamp and the active list after a first connect, then that a
// second connect on the open entry changes only the remembered password.
TEST_F(ConnectionRuntimeTest, ConnectReportsStatusAndWritesLastConnected) {
  const std::string id = create("postgresql");
  runtime_->connect(id, std::nullopt);
  const auto status = sink_->named("conn://status");
  ASSERT_EQ(status.size(), 2u);
  EXPECT_EQ(status[0]["state"], "connecting");
  EXPECT_EQ(status[1]["state"], "connected");
  for (const auto& s : status) {
    EXPECT_EQ(s["connectionId"], id);
    EXPECT_EQ(s["origin"], "user");
  }
  const std::string written = db_.scalar("SELECT last_connected FROM connections WHERE id = '" + id + "'");
  EXPECT_TRUE(written.ends_with("+00:00")) << written;
  EXPECT_NE(last_url().find("stored-pw"), std::string::npos);
  EXPECT_EQ(catalogue_->active_connections(), std::vector<std::string>{id});
  EXPECT_TRUE(pool_->is_healthy(id));

  // Already connected: nothing is read or opened again, but a given password is kept.
  db_.exec("UPDATE connections SET last_connected = '2000-01-01T00:00:00+00:00' WHERE id = '" + id + "'");
  runtime_->connect(id, domain::SecretString("typed"));
  EXPECT_EQ(script_->connected_urls().size(), 1u);
  // The year 2000 value is a marker: had the second connect written last_connected, the current
  // time would stand here instead.
  EXPECT_EQ(db_.scalar("SELECT last_connected FROM connections WHERE id = '" + id + "'"), "2000-01-01T00:00:00+00:00");
  EXPECT_EQ(catalogue_->active_connections().size(), 1u);
  ASSERT_TRUE(catalogue_->runtime_password(id));
  EXPECT_EQ(catalogue_->runtime_password(id)->str(), "typed");
}

// A typed password wins over the stored one, whether it comes with connect or is set beforehand,
// and it lasts until a disconnect or until it is set to nullopt.
TEST_F(ConnectionRuntimeTest, RuntimePasswordsReplaceTheStoredOne) {
  const std::string id = create("postgresql");
  runtime_->connect(id, domain::SecretString("typed-1"));
  EXPECT_NE(last_url().find("typed-1"), std::string::npos);
  runtime_->disconnect(id);
  EXPECT_FALSE(catalogue_->runtime_password(id));
  runtime_->connect(id, std::nullopt);
  EXPECT_NE(last_url().find("stored-pw"), std::string::npos);  // disconnect forgot the typed one
  runtime_->disconnect(id);
  runtime_->set_runtime_password(id, domain::SecretString("typed-2"));
  runtime_->connect(id, std::nullopt);
  EXPECT_NE(last_url().find("typed-2"), std::string::npos);
  runtime_->set_runtime_password(id, std::nullopt);
  EXPECT_FALSE(catalogue_->runtime_password(id));
  runtime_->set_runtime_password(id, domain::SecretString(""));
  ASSERT_TRUE(catalogue_->runtime_password(id));
  EXPECT_EQ(catalogue_->runtime_password(id)->str(), "");
}

TEST_F(ConnectionRuntimeTest, FailuresOfConnectAndReads) {
  EXPECT_EQ(code_of([&] { runtime_->connect("missing", std::nullopt); }), "RES_001 Resource not found");
  EXPECT_EQ(code_of([&] { runtime_->reconnect("missing"); }), "RES_001 Resource not found");
  EXPECT_EQ(code_of([&] { runtime_->connection_url("missing"); }), "RES_001 Resource not found");
  const std::string id = create("postgresql");
  EXPECT_EQ(code_of([&] { runtime_->current_database(id); }), "CONN_008 Not connected to database");
  EXPECT_EQ(code_of([&] { runtime_->switch_database(id, "other"); }), "CONN_008 Not connected to database");
  // From here the scripted provider refuses to open. The failed connect must pass the provider's
  // error on unchanged and leave neither an active entry nor a last_connected time.
  script_->connect_error = lib::AppError(lib::ErrorCode::CONN_001, "refused by server");
  EXPECT_EQ(code_of([&] { runtime_->connect(id, std::nullopt); }), "CONN_001 refused by server");
  EXPECT_TRUE(catalogue_->active_connections().empty());
  EXPECT_EQ(db_.scalar("SELECT last_connected FROM connections WHERE id = '" + id + "'"), "NULL");
}

TEST_F(ConnectionRuntimeTest, SwitchAndCurrentDatabase) {
  const std::string id = create("postgresql");
  runtime_->connect(id, std::nullopt);
  // The answer comes from the provider, not from the stored config, whose database is "app".
  EXPECT_EQ(runtime_->current_database(id), "main");
  runtime_->switch_database(id, "reports");
  EXPECT_EQ(runtime_->current_database(id), "reports");
  EXPECT_EQ(runtime_->current_schema(id), std::nullopt);
}

// Keeps "the engine reports no database" (JSON null) apart from a name the engine gives, through
// the command table rather than a direct call.
TEST_F(ConnectionRuntimeTest, CurrentDatabaseCommandAnswersNullWhereTheEngineHasNone) {
  auto services = std::make_shared<lib::Services>();
  services->connection_runtime = runtime_;
  t::CommandHarness harness(services, {&api::register_connections_runtime_commands});
  const std::string id = create("postgresql");
  runtime_->connect(id, std::nullopt);
  struct Case {
    std::optional<std::string> engine;
    Json answer;
  };
  for (const Case& c : {Case{"reports", "reports"}, Case{std::nullopt, nullptr}, Case{"", ""}}) {
    SCOPED_TRACE(c.answer.dump());
    {
      // The connection is already open here, so the script is changed under its own mutex.
      std::scoped_lock lock(script_->mutex);
      script_->current_database = c.engine;
    }
    auto a = harness.call("connections_current_database", {{"connectionId", id}});
    EXPECT_EQ(a.kind, t::CommandAnswer::Ok) << a.text;
    EXPECT_EQ(a.body, c.answer);
  }
}

// A version read on a closed connection opens it, reads and closes it again; on an open one it
// must leave it open. The typed password has to survive that temporary close, although an ordinary
// disconnect forgets it.
TEST_F(ConnectionRuntimeTest, ServerVersionClosesOnlyWhatItOpened) {
  const std::string pg = create("postgresql");
  runtime_->set_runtime_password(pg, domain::SecretString("typed"));
  EXPECT_EQ(runtime_->server_version(pg), "15.4");
  EXPECT_EQ(version_reads_, std::vector<std::string>{pg + ":live"});
  EXPECT_FALSE(pool_->is_connected(pg));  // closed again
  ASSERT_TRUE(catalogue_->runtime_password(pg));
  EXPECT_EQ(catalogue_->runtime_password(pg)->str(), "typed");  // and the typed password kept
  EXPECT_NE(last_url().find("typed"), std::string::npos);

  runtime_->connect(pg, std::nullopt);
  EXPECT_EQ(runtime_->server_version(pg), "15.4");
  EXPECT_TRUE(pool_->is_connected(pg));  // it was open before: stays open

  const std::string lite = create("sqlite");
  EXPECT_EQ(runtime_->server_version(lite), std::nullopt);
  EXPECT_EQ(runtime_->server_version("missing"), std::nullopt);
  // Still the two reads made for the PostgreSQL connection: the sqlite and the unknown id were
  // answered without calling the hook.
  EXPECT_EQ(version_reads_.size(), 2u);
}

// If server_version closed the connection merely because it had opened it, a user's connect made
// during the read would be lost. The entry must stay open once someone else has asked for it.
TEST_F(ConnectionRuntimeTest, ServerVersionLeavesAConnectMadeMeanwhileOpen) {
  const std::string pg = create("postgresql");
  RuntimeOptions options;
  build(options);
  // The version read happens while the user connects the same connection.
  runtime_ = std::make_shared<ConnectionRuntime>(
      catalogue_, std::shared_ptr<repositories::CatalogueStore>(&db_.store(), [](auto*) {}), pool_, events_,
      RuntimeOptions{90s, {}, [this, pg](const std::string&) -> std::optional<std::string> {
                       // Runs on the same thread, inside server_version, so a lock that the
                       // runtime held across the hook and that connect also needs would hang the
                       // test here.
                       runtime_->connect(pg, std::nullopt);
                       return "15.4";
                     }});
  EXPECT_EQ(runtime_->server_version(pg), "15.4");
  EXPECT_TRUE(pool_->is_connected(pg));
}

// Reconnecting an entry that is already connected must take the short path: recreate it in place,
// write last_connected and clear the failure counters.
TEST_F(ConnectionRuntimeTest, ReconnectRecreatesWithoutFullConnect) {
  const std::string id = create("postgresql");
  runtime_->connect(id, std::nullopt);
  {
    std::scoped_lock lock(script_->mutex);
    // One failed ping is queued so that the health check below leaves a non-zero failure count for
    // the reconnect to clear.
    script_->pings.push_back(t::PingStep::no());
  }
  pool_->health_check_connection({id, *pool_->try_get(id), domain::ConnectionState::Connected}, 5s);
  ASSERT_GT(pool_->runtime_info(id)->consecutive_failures, 0u);
  // The fast path writes last_connected; a full connect of a connected entry would not.
  db_.exec("UPDATE connections SET last_connected = '2000-01-01T00:00:00+00:00' WHERE id = '" + id + "'");
  runtime_->reconnect(id);
  EXPECT_NE(db_.scalar("SELECT last_connected FROM connections WHERE id = '" + id + "'"), "2000-01-01T00:00:00+00:00");
  // The count stays at one, the URL of the first connect, so the reconnect did not go through a
  // second full open.
  EXPECT_EQ(script_->connected_urls().size(), 1u);
  const auto info = pool_->runtime_info(id);
  EXPECT_EQ(info->retry_count, 0u);
  EXPECT_EQ(info->consecutive_failures, 0u);
  EXPECT_FALSE(info->next_retry_at);
  EXPECT_EQ(info->state, domain::ConnectionState::Connected);
}

// A test runs under its own pool key, so it neither opens the saved connection nor remains in the
// pool itself. The request carries no password; the id passed beside it says whose stored secrets
// to fill in.
TEST_F(ConnectionRuntimeTest, TestsUseTheirOwnKeyAndStoredSecrets) {
  const std::string id = create("postgresql");
  domain::TestConnectionRequest request = domain::TestConnectionRequest::from_json(
      Json{{"name", "t"}, {"type", "postgresql"},
           {"config", {{"type", "postgresql"}, {"host", "db.example"}, {"port", 5432}, {"database", "app"},
                       {"auth", {{"type", "password"}, {"username", "app"}}}}}});
  EXPECT_TRUE(runtime_->test_with_stored_secrets(request, "test_a", id));
  EXPECT_NE(last_url().find("stored-pw"), std::string::npos);
  EXPECT_FALSE(pool_->is_connected("test_a"));
  EXPECT_FALSE(pool_->is_connected(id));

  EXPECT_TRUE(runtime_->test_with_stored_secrets(request, "test_b", std::string("gone")));  // unknown id: as sent
  EXPECT_EQ(last_url().find("stored-pw"), std::string::npos);

  script_->connect_error = lib::AppError(lib::ErrorCode::CONN_001, "bad password");
  EXPECT_EQ(code_of([&] { runtime_->test(request, std::nullopt); }), "CONN_001 bad password");
  request.config.host = "   ";
  // The provider would still answer CONN_001, so a validation code shows that the blank host was
  // turned down before any open. Only the first eight characters are compared, which leaves the
  // exact validation number free.
  EXPECT_EQ(code_of([&] { runtime_->test(request, std::nullopt); }).substr(0, 8), "VALID_00");
  // A cancel of an id no test ran under is the caller's mistake; of a test that
  // ended, no error.
  EXPECT_EQ(code_of([&] { runtime_->cancel_test("never-started"); }),
            "RES_001 No connection test with id 'never-started' was started");
  EXPECT_NO_THROW(runtime_->cancel_test("test_b"));
}

// ---- through a real SSH server ----

struct SshWorld {
  t::TempDir dir;
  std::unique_ptr<t::SshdServer> sshd;
  std::unique_ptr<t::EchoServer> echo;
  std::filesystem::path key;
  // A connection's tunnel through this server, logging in with `key`.
  Json tunnel() const {
    return {{"enabled", true},
            {"host", "127.0.0.1"},
            {"port", sshd->port()},
            {"username", sshd->login()},
            {"authMethod", "privateKey"},
            {"privateKeyPath", key.string()}};
  }
};
// Null means that no SSH server could be set up, and the fixtures' SetUp skips on it. Each suite
// makes its own world and clears the pointer again, so the suite derived from this one starts
// afresh.
SshWorld* ssh_world = nullptr;

class TunnelledRuntimeTest : public ConnectionRuntimeTest {
 protected:
  // Without sshd or ssh-keygen a local run returns early and its tests are skipped, while CI
  // reports a failure so that the coverage cannot vanish unnoticed. The key pair must be made
  // before the server starts, because its public half is handed to the server.
  static void SetUpTestSuite() {
    if (!std::filesystem::exists("/usr/sbin/sshd") || t::find_program("ssh-keygen").empty()) {
      if (t::running_in_ci()) FAIL() << "openssh-server is required in CI";
      return;
    }
    ssh_world = new SshWorld();
    t::hand_over(ssh_world->dir.path(), t::unprivileged_user());
    ssh_world->key = ssh_world->dir / "id";
    t::keygen(ssh_world->key, "ed25519", "", ssh_world->dir / "keygen.log");
    ssh_world->sshd = std::make_unique<t::SshdServer>(ssh_world->dir / "sshd",
                                                      t::read_text(ssh_world->key.string() + ".pub"), true);
    ssh_world->echo = std::make_unique<t::EchoServer>();
  }
  static void TearDownTestSuite() {
    delete ssh_world;
    ssh_world = nullptr;
  }
  // Does not call the base SetUp, which would build with default options. known_hosts points into
  // a directory made for each test, so a test starts with no host trusted and the user's own file
  // is not used. The 20 s answer limit is shorter than the sink's 30 s wait.
  void SetUp() override {
    if (ssh_world == nullptr) GTEST_SKIP() << "no openssh-server here";
    RuntimeOptions options;
    options.host_key_answer_limit = 20s;
    options.tunnel.known_hosts = known_hosts_.path() / "known_hosts";
    build(options);
  }
  // The engine is still the scripted one, so the port at the far end belongs to an echo server;
  // that lets a test send bytes through the tunnel and compare what returns.
  std::string create_tunnelled() {
    return create("postgresql", Json{{"host", "127.0.0.1"},
                                     {"port", ssh_world->echo->port()},
                                     {"sshTunnel", ssh_world->tunnel()}});
  }
  static std::uint16_t port_in(const std::string& url) {
    const auto at = url.find("@127.0.0.1:");
    return static_cast<std::uint16_t>(std::stoi(url.substr(at + 11)));
  }
  t::TempDir known_hosts_;
};

TEST_F(TunnelledRuntimeTest, TrustPromptThenForwardingThenTeardown) {
  const std::string id = create_tunnelled();
  // connect blocks until the prompt is answered, and the answer comes from this thread, so it has
  // to run on another one.
  auto connecting = std::async(std::launch::async, [&] { runtime_->connect(id, std::nullopt); });
  const Json prompt = sink_->wait_for("ssh-host-key-prompt");
  ASSERT_TRUE(prompt.is_object());
  EXPECT_EQ(prompt["host"], "127.0.0.1");
  EXPECT_EQ(prompt["port"], ssh_world->sshd->port());
  EXPECT_EQ(prompt["requestId"].get<std::string>().size(), 36u);
  EXPECT_TRUE(prompt["fingerprint"].get<std::string>().starts_with("SHA256:"));
  EXPECT_EQ(sink_->named("conn://status").size(), 0u);  // the pool is not reached before the answer
  runtime_->respond_host_key(prompt["requestId"], true);
  runtime_->respond_host_key(prompt["requestId"], false);  // a second answer does nothing
  // Waits for the connect to finish and rethrows what it threw, so the events and the URL read
  // below are complete.
  connecting.get();

  const auto status = sink_->named("conn://status");
  ASSERT_EQ(status.size(), 2u);
  EXPECT_EQ(status[0]["state"], "connecting");
  EXPECT_EQ(status[1]["state"], "connected");
  const std::uint16_t local = port_in(last_url());
  // The URL must name the tunnel's local end, not the database's own port, or the round trip would
  // bypass the tunnel.
  EXPECT_NE(local, ssh_world->echo->port());
  EXPECT_EQ(t::round_trip(local, "through the pool's tunnel"), "through the pool's tunnel");

  runtime_->disconnect(id);
  // Nothing listens on the local port any more, so the disconnect closed the tunnel together with
  // the connection.
  EXPECT_EQ(t::connect_loopback(local), -1);
  // Trusted once: the next connect asks nothing.
  runtime_->connect(id, std::nullopt);
  EXPECT_EQ(sink_->named("ssh-host-key-prompt").size(), 1u);
}

// A refusal, a prompt left unanswered and a missing event channel all end in the same error, and
// none of them may record the host as trusted.
TEST_F(TunnelledRuntimeTest, RefusedOrUnansweredPromptFailsTheConnect) {
  const std::string id = create_tunnelled();
  const std::string refused = "SSH_001 host key for 127.0.0.1:" + std::to_string(ssh_world->sshd->port()) +
                              " was not trusted";
  auto connecting = std::async(std::launch::async, [&] { return code_of([&] { runtime_->connect(id, std::nullopt); }); });
  const Json prompt = sink_->wait_for("ssh-host-key-prompt");
  runtime_->respond_host_key(prompt["requestId"], false);
  EXPECT_EQ(connecting.get(), refused);
  EXPECT_FALSE(pool_->is_connected(id));

  RuntimeOptions quick;
  quick.host_key_answer_limit = 300ms;
  quick.tunnel.known_hosts = known_hosts_.path() / "known_hosts";
  // The same id works after the rebuild because the catalogue is kept. The connect below runs on
  // this thread, so nobody answers and it ends at the 300 ms limit.
  build(quick);
  EXPECT_EQ(code_of([&] { runtime_->connect(id, std::nullopt); }), refused);
  // The sink also survives the rebuild and still holds the refused prompt, so the unanswered one
  // is the second.
  const Json late = sink_->wait_for("ssh-host-key-prompt", 2);
  EXPECT_NO_THROW(runtime_->respond_host_key(late["requestId"], true));  // too late: nothing happens
  EXPECT_FALSE(std::filesystem::exists(known_hosts_.path() / "known_hosts"));

  events_->close();  // no way to ask: refused at once
  EXPECT_EQ(code_of([&] { runtime_->connect(id, std::nullopt); }), refused);
}

// The host is written to known_hosts beforehand, so no prompt is needed and the test can run on
// this thread. Once it returns, both the pool entry and the tunnel's local port must be gone.
TEST_F(TunnelledRuntimeTest, TestThroughATunnelLeavesNothingOpen) {
  std::ofstream(known_hosts_.path() / "known_hosts")
      << "[127.0.0.1]:" << ssh_world->sshd->port() << " " << ssh_world->sshd->host_public_key() << "\n";
  const std::string id = create_tunnelled();
  const auto stored = catalogue_->get_for_secret_use(id);
  domain::TestConnectionRequest request{"t", domain::DatabaseType::Postgresql, stored->config};
  EXPECT_TRUE(runtime_->test(request, "test_tunnel"));
  EXPECT_FALSE(pool_->is_connected("test_tunnel"));
  EXPECT_EQ(t::connect_loopback(port_in(last_url())), -1);
}

TEST_F(TunnelledRuntimeTest, PoolReopenOpensAFreshTunnelWithoutAsking) {
  const auto known = known_hosts_.path() / "known_hosts";
  std::ofstream(known) << "[127.0.0.1]:" << ssh_world->sshd->port() << " " << ssh_world->sshd->host_public_key() << "\n";
  const std::string id = create_tunnelled();
  runtime_->connect(id, domain::SecretString("typed"));
  const auto spec = pool_->spec(id);
  ASSERT_TRUE(spec && spec->reopener);
  // Calls the reopener stored in the pool's spec directly. It returns a new tunnel together with a
  // URL that points at it; the first tunnel is still open, so the two local ports must differ.
  const providers::ReopenedRoute route = (*spec->reopener)();
  ASSERT_TRUE(route.tunnel);
  EXPECT_NE(route.url.find(":typed@"), std::string::npos);  // the refresher carries the typed password
  const std::uint16_t fresh = port_in(route.url);
  EXPECT_NE(fresh, port_in(last_url()));
  EXPECT_EQ(t::round_trip(fresh, "reopened"), "reopened");

  // With the host no longer known, a reopen has to fail with its own message. It must not raise a
  // prompt, since no user action stands behind it.
  std::filesystem::remove(known);
  EXPECT_EQ(code_of([&] { (*spec->reopener)(); }),
            "SSH_001 host key for 127.0.0.1:" + std::to_string(ssh_world->sshd->port()) +
                " is not in known_hosts and no trust prompt is available");
  EXPECT_EQ(sink_->named("ssh-host-key-prompt").size(), 0u);
}

// The token must be made out for the address the database is known by, while the client dials the
// tunnel, so one URL carries two different ports.
TEST_F(TunnelledRuntimeTest, IamTokenNamesTheDatabaseWhileTheUrlUsesTheTunnel) {
  std::ofstream(known_hosts_.path() / "known_hosts")
      << "[127.0.0.1]:" << ssh_world->sshd->port() << " " << ssh_world->sshd->host_public_key() << "\n";
  const std::string id = create_tunnelled();
  auto config = catalogue_->get_for_secret_use(id)->config;
  config.auth->type = domain::AuthType::Iam;
  config.auth->region = "us-east-1";
  config.auth->access_key_id = "AKIDEXAMPLE";
  config.auth->secret_access_key = domain::SecretString("secret");
  const ResolvedRoute route = runtime_->resolve_without_prompt(config);
  const std::string url = route.url.str();
  EXPECT_EQ(port_in(url), route.tunnel->local_port());
  EXPECT_NE(url.find("127.0.0.1%3A" + std::to_string(ssh_world->echo->port()) + "%2F%3FAction%3Dconnect"),
            std::string::npos)
      << url;
  EXPECT_NE(url.find("X-Amz-Signature"), std::string::npos);
  EXPECT_NE(url.find("sslmode=require"), std::string::npos);
}

// Holds a call at the seam until the test lets it go.
class Pause {
 public:
  void hold() {
    std::unique_lock lock(mutex_);
    reached_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return released_; });
  }
  // Returns false if the other thread has not arrived within 60 s, so a connect that fails early
  // shows up as a failed assertion and not as a hang.
  bool wait_reached() {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, 60s, [&] { return reached_; });
  }
  void release() {
    {
      std::scoped_lock lock(mutex_);
      released_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool reached_ = false, released_ = false;
};

// A real PostgreSQL behind the real sshd, with the engine's own provider.
class TunnelledPostgresRuntimeTest : public TunnelledRuntimeTest {
 protected:
  // The database, the known_hosts entry and real_engines_ all have to be in place before build.
  // The route_ready hook looks at pause_ on each call, so a test can set or replace it later, and
  // with none set the connect runs straight through.
  void SetUp() override {
    if (ssh_world == nullptr) GTEST_SKIP() << "no openssh-server here";
    pg_ = t::PostgresServer::shared();
    if (pg_ == nullptr) {
      if (t::running_in_ci()) FAIL() << t::PostgresServer::unavailable_reason();
      GTEST_SKIP() << "PostgreSQL 15 is needed";
    }
    database_ = pg_->create_database();
    std::ofstream(known_hosts_.path() / "known_hosts")
        << "[127.0.0.1]:" << ssh_world->sshd->port() << " " << ssh_world->sshd->host_public_key() << "\n";
    real_engines_ = true;
    RuntimeOptions options;
    options.tunnel.known_hosts = known_hosts_.path() / "known_hosts";
    options.tunnel.connect_limit = 120s;
    options.route_ready = [this](const std::string&) {
      if (pause_) pause_->hold();
    };
    build(options);
  }
  // Also runs after a skipped SetUp, when there may be no server or no database to drop.
  void TearDown() override {
    if (pg_ != nullptr && !database_.empty()) pg_->drop_database(database_);
  }
  domain::ConnectionConfig config_of(const std::string& id) { return catalogue_->get_for_secret_use(id)->config; }
  std::string create_tunnelled_postgres() {
    // The auth object is given whole because create replaces top-level keys and does not merge
    // them.
    return create("postgresql", Json{{"host", "127.0.0.1"},
                                     {"port", pg_->port()},
                                     {"database", database_},
                                     {"auth", {{"type", "password"}, {"username", pg_->user()}, {"password", pg_->password()}}},
                                     {"sshTunnel", ssh_world->tunnel()}});
  }
  // The server's own count of sessions on the test's database, once it settles
  // at `want` (a closed client's backend ends a moment later) or after 10 s.
  int sessions(int want) {
    int count = -1;
    for (int i = 0; i < 200; ++i) {
      t::PgConn c = pg_->connect("postgres");
      const std::string sql = "SELECT count(*) FROM pg_stat_activity WHERE datname = '" + database_ + "'";
      t::PgResult r(PQexec(c.get(), sql.c_str()));
      count = PQresultStatus(r.get()) == PGRES_TUPLES_OK ? std::atoi(PQgetvalue(r.get(), 0, 0)) : -1;
      if (count == want) break;
      std::this_thread::sleep_for(50ms);
    }
    return count;
  }

  t::PostgresServer* pg_ = nullptr;
  std::string database_;
  std::shared_ptr<Pause> pause_;
};

// Called off once the tunnel stands and before the pool has its own cancel, the
// connect or test still ends as cancelled and leaves no session on the server;
// one let through from the same point connects.
TEST_F(TunnelledPostgresRuntimeTest, ACancelBeforeThePoolTakesTheConnectIsNotMissed) {
  const std::string id = create_tunnelled_postgres();
  enum class Call { Test, Connect };
  struct Case {
    const char* name;
    Call call;
    bool called_off;
  } cases[] = {{"a test, cancelled", Call::Test, true},
               {"a connect, disconnected", Call::Connect, true},
               {"a connect, let through", Call::Connect, false}};
  int n = 0;
  // The connect that is let through comes last and reuses the id whose connect was just cancelled,
  // so it also shows that a cancel does not stick to the id.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Set before the thread starts, because the hook reads pause_ on that thread.
    pause_ = std::make_shared<Pause>();
    const std::string test_id = "t-" + std::to_string(++n);
    // The key under which the pool would hold the entry: a test's own id, or the connection's id
    // for a connect.
    const std::string key = c.call == Call::Test ? test_id : id;
    auto answer = std::async(std::launch::async, [&] {
      return code_of([&] {
        if (c.call == Call::Test) {
          runtime_->test(domain::TestConnectionRequest{"t", domain::DatabaseType::Postgresql, config_of(id)}, test_id);
        } else {
          runtime_->connect(id, std::nullopt);
        }
      });
    });
    // From here the tunnel stands and the call is held just before the pool. The cancel must be
    // made before the release, or it would no longer fall in that gap.
    ASSERT_TRUE(pause_->wait_reached());
    if (c.called_off && c.call == Call::Test) runtime_->cancel_test(test_id);
    if (c.called_off && c.call == Call::Connect) runtime_->disconnect(id);
    pause_->release();
    const std::string said = answer.get();
    if (c.called_off) {
      EXPECT_EQ(said, "CONN_001 The connect was cancelled");
      EXPECT_FALSE(pool_->is_connected(key));
      // A spec left behind would still carry what is needed to reopen the connection, so it must
      // be gone as well as the connection.
      EXPECT_FALSE(pool_->spec(key).has_value());
      // Asks the server itself, because a session could outlive an entry that the pool has already
      // forgotten.
      EXPECT_EQ(sessions(0), 0);
    } else {
      EXPECT_EQ(said, "no error");
      EXPECT_TRUE(pool_->is_connected(key));
      EXPECT_GE(sessions(1), 1);
      runtime_->disconnect(id);
      EXPECT_EQ(sessions(0), 0);
    }
  }
}

}  // namespace
}  // namespace quorvelin::services::connections
