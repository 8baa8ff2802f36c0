// SSH password logins against a real OpenSSH server run as root, so that it
// checks the password of a throw-away account: the tunnel itself (including a
// server that hangs up mid-login or goes away later), the connection runtime
// taking the SSH password from the store (connect, and tests with stored secrets
// merged) while a typed database password goes to the engine, and the same
// through the headless driver.
#include <fstream>

#include <gtest/gtest.h>

#include <iostream>
#include <mutex>
#include <set>

#include "integration/connruntime/sshd_fixture.h"
#include "base/error/app_error.h"
#include "providers/database/utils/connection_pool.h"
#include "providers/database/utils/ssh_tunnel/ssh_tunnel.h"
#include "services/connections/connection_runtime.h"
#include "support/catalogue_fixture.h"
#include "support/fake_provider.h"
#include "support/headless_client.h"

namespace quorvelin::services::connections {
namespace {

namespace t = quorvelin::testing;
namespace ssh = providers::ssh_tunnel;
using Json = nlohmann::ordered_json;

// A refusal names the methods the server would still take, as it listed them.
const std::string kRejected =
    "SSH authentication rejected (check username and credentials); the server offers: publickey, password";
// The list is shorter here because this server does not offer password logins, so comparing whole
// messages shows that the methods come from the server and are not fixed text.
const std::string kRejectedKeysOnly =
    "SSH authentication rejected (check username and credentials); the server offers: publickey";

// Members are destroyed in reverse order of declaration: the echo server and the sshd servers go
// first, then the account they admit, and the directory holding their files last. Keep `dir` and
// `account` ahead of the servers.
struct PasswordWorld {
  t::TempDir dir;
  std::unique_ptr<t::PasswordAccount> account;
  std::unique_ptr<t::SshdServer> sshd;       // password logins allowed
  std::unique_ptr<t::SshdServer> keys_only;  // the same account, password logins off
  std::unique_ptr<t::SshdServer> one_try;    // hangs up on a failed login
  std::unique_ptr<t::EchoServer> echo;
};
// Null means that this machine cannot run the tests, and every fixture here tests it before using
// anything else. All suites in this file share the pointer, including the driver suite in the
// other namespace.
PasswordWorld* world = nullptr;

// Returns nothing because FAIL() may only be used in a void function, which it leaves at once.
// Whether the requirements are missing in CI (a failure) or on a developer's machine (a silent
// return), `world` stays null.
void start_world() {
  if (!std::filesystem::exists("/usr/sbin/sshd") || t::find_program("ssh-keygen").empty() ||
      !t::PasswordAccount::possible()) {
    if (t::running_in_ci()) FAIL() << "SSH password logins need root, openssh-server and the account tools in CI";
    return;
  }
  world = new PasswordWorld();
  auto& w = *world;
  w.account = std::make_unique<t::PasswordAccount>(w.dir / "account.log");
  // The three servers admit the same account and differ only in the last two settings: the fourth
  // is false where password logins are off, and the fifth falls from 6 to 1 for the server that
  // hangs up on a failed login.
  w.sshd = std::make_unique<t::SshdServer>(w.dir / "sshd", t::SshdSettings{"", true, w.account->name(), true, 6});
  w.keys_only =
      std::make_unique<t::SshdServer>(w.dir / "sshd-keys", t::SshdSettings{"", true, w.account->name(), false, 6});
  w.one_try = std::make_unique<t::SshdServer>(w.dir / "sshd-one-try", t::SshdSettings{"", true, w.account->name(), true, 1});
  w.echo = std::make_unique<t::EchoServer>();
}

// Works on a null world too, since deleting a null pointer does nothing. Resetting the pointer
// matters as much as the delete: the next suite starts a new world only when it finds null.
void stop_world() {
  // The log has to be printed before the delete, which ends the server and removes the directory
  // it works in.
  if (getenv("QV_KEEP_SSHD_LOG") && world && world->sshd) std::cerr << world->sshd->log();
  delete world;
  world = nullptr;
}

std::string known_line(const t::SshdServer& server) {
  return "[127.0.0.1]:" + std::to_string(server.port()) + " " + server.host_public_key() + "\n";
}

// This process's TCP sockets: listening ones, or ones connected to `remote_port`.
std::size_t own_sockets(bool listening, std::uint16_t remote_port = 0) {
  // Socket descriptors show up in /proc/self/fd as links such as "socket:[48213]". Dropping the 8
  // leading characters and the closing bracket leaves "48213", the inode that the kernel's socket
  // table also lists.
  std::set<std::string> own;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
    // A descriptor can be closed between the listing and the read of its link. The error code
    // turns that into a skipped entry instead of an exception.
    std::error_code ec;
    const std::string target = std::filesystem::read_symlink(fd.path(), ec).string();
    if (!ec && target.starts_with("socket:[")) own.insert(target.substr(8, target.size() - 9));
  }
  // The table covers the IPv4 sockets of the whole network namespace, including those of the sshd
  // processes, so rows are kept only when their inode is among this process's own.
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // header
  std::size_t count = 0;
  while (std::getline(table, line)) {
    // The inode is the tenth column. The queue sizes and the timer are pairs joined by a colon, so
    // each pair reads as one word; the columns before the inode must all be read to reach it.
    std::istringstream in(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    in >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
    if (!own.contains(inode)) continue;
    const auto port = static_cast<std::uint16_t>(std::stoul(remote.substr(remote.find(':') + 1), nullptr, 16));
    // State 0A is LISTEN. When listeners are counted the remote port plays no part; otherwise
    // every state but LISTEN counts, so a session that is still closing is seen as long as this
    // process holds its descriptor.
    if (listening ? state == "0A" : (state != "0A" && port == remote_port)) ++count;
  }
  return count;
}

// A dropped tunnel ends its SSH session on its own thread; waits until this
// process holds no session with the server on `port`.
bool no_session_left(std::uint16_t port) {
  // A steady clock keeps the ten-second limit independent of changes to the system time. A session
  // that never ends gives false here rather than a hanging test.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (own_sockets(false, port) != 0) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // polling the socket table
  }
  return true;
}

// Turns an outcome into one comparable string: "SSH_001 <message>" for an AppError, "no error"
// when nothing is thrown. Any other exception type passes through and fails the test on its own.
std::string failure_of(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const lib::AppError& e) {
    return e.code() + " " + e.message();
  }
  return "no error";
}

// ---- the tunnel ----

class SshPasswordTunnelTest : public ::testing::Test {
 protected:
  // The servers are started once for the suite. Tests therefore share them and their logs, while
  // `options_` and the scratch directory are new for each test.
  static void SetUpTestSuite() { start_world(); }
  static void TearDownTestSuite() { stop_world(); }
  void SetUp() override {
    if (world == nullptr) GTEST_SKIP() << "SSH password logins need root and openssh-server";
    options_.known_hosts = scratch_ / "known_hosts";
    // All three host keys are recorded beforehand, because the tests pass a null prompt and an
    // unknown key would end the opening before any password was tried.
    std::ofstream(*options_.known_hosts) << known_line(*world->sshd) << known_line(*world->keys_only)
                                         << known_line(*world->one_try);
  }
  // Builds a login that should succeed. Failure cases start from their own copy and change only
  // the part they are about, so one case cannot affect the next.
  domain::SSHTunnelConfig config(const t::SshdServer& server) const {
    domain::SSHTunnelConfig c;
    c.enabled = true;
    c.host = "127.0.0.1";
    c.port = server.port();
    c.username = world->account->name();
    c.auth_method = domain::SshAuthMethod::Password;
    c.password = domain::SecretString(world->account->password());
    return c;
  }
  ssh::TunnelTarget echo_target() const { return {"127.0.0.1", world->echo->port(), false}; }

  t::TempDir scratch_;
  ssh::TunnelOptions options_;
};

TEST_F(SshPasswordTunnelTest, CorrectPasswordLogsInAndForwards) {
  // An earlier test's session may still be closing on its own thread. Without this wait it could
  // be counted along with the new one, and the check for exactly one session below would fail.
  ASSERT_TRUE(no_session_left(world->sshd->port()));
  // Other parts of the process may be listening as well, so the checks compare against this
  // starting count instead of an absolute number.
  const std::size_t listeners = own_sockets(true);
  auto tunnel = ssh::open_tunnel(config(*world->sshd), echo_target(), nullptr, options_);
  EXPECT_EQ(t::round_trip(tunnel->local_port(), "over a password login"), "over a password login");
  // Far more than one SSH packet carries, so the payload has to be split on the way out and
  // gathered again on the way back.
  const std::string big(300000, 'p');
  EXPECT_EQ(t::round_trip(tunnel->local_port(), big), big);
  // Both forwardings went over the one session.
  EXPECT_EQ(own_sockets(false, world->sshd->port()), 1u);
  // The tunnel adds exactly one listening socket, however many connections have gone through it.
  EXPECT_EQ(own_sockets(true), listeners + 1);
  // The server's own account of the login: a password, for this account.
  EXPECT_TRUE(world->sshd->logged("Accepted password for " + world->account->name())) << world->sshd->log();
}

TEST_F(SshPasswordTunnelTest, RefusedPasswordLoginsLeaveNothingOpen) {
  // `set` changes a working config, and `message` is the expected text without its "SSH_001 "
  // prefix. An empty `server_log` means that the server's log is not checked for that case.
  struct Case {
    const char* name;
    std::function<void(domain::SSHTunnelConfig&)> set;
    bool keys_only_server;
    std::string message;
    std::string server_log;  ///< what the server says it did, when it says anything
  };
  // The empty password and the absent one look alike but take different paths: the first is sent
  // and the server rejects it, while the second is refused with a message of its own that names no
  // server methods.
  const Case cases[] = {
      {"wrong password", [](auto& c) { c.password = domain::SecretString(world->account->password() + "x"); },
       false, kRejected, "Failed password for " + world->account->name() + " from 127.0.0.1"},
      {"empty password is sent and refused", [](auto& c) { c.password = domain::SecretString(""); }, false,
       kRejected, ""},
      {"password of another letter case",
       [](auto& c) {
         // This is a wrong password only if the account's password has at least one lower-case
         // letter; otherwise upper-casing would leave it unchanged and the login would succeed.
         std::string upper = world->account->password();
         // The cast to unsigned char is needed because std::toupper is undefined for negative
         // values other than EOF, and plain char may be signed.
         for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
         c.password = domain::SecretString(upper);
       },
       false, kRejected, ""},
      {"right password, account not admitted", [](auto& c) { c.username = "nobody"; }, false, kRejected,
       "User nobody from 127.0.0.1 not allowed because not listed in AllowUsers"},
      {"right password, server takes keys only", [](auto&) {}, true, kRejectedKeysOnly, ""},
      {"no password at all", [](auto& c) { c.password.reset(); }, false,
       "SSH password auth selected but no password was provided", ""},
  };
  // The cases below expect zero sessions, so what is left of earlier tests has to be gone first.
  ASSERT_TRUE(no_session_left(world->sshd->port()));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto& server = c.keys_only_server ? *world->keys_only : *world->sshd;
    auto cfg = config(server);
    c.set(cfg);
    // Taken anew for each case, so a listener left by one case is reported under that case's name
    // only.
    const std::size_t listeners = own_sockets(true);
    // Should the login succeed after all, the returned tunnel is a temporary that is dropped at
    // once, and the comparison fails with "no error".
    EXPECT_EQ(failure_of([&] { ssh::open_tunnel(cfg, echo_target(), nullptr, options_); }), "SSH_001 " + c.message);
    // No SSH session socket or local listener left behind.
    EXPECT_EQ(own_sockets(false, server.port()), 0u);
    EXPECT_EQ(own_sockets(true), listeners);
    // The log read here is that of `sshd`, not of the server chosen above, so a case aimed at the
    // keys-only server has to leave `server_log` empty.
    if (!c.server_log.empty()) {
      EXPECT_TRUE(world->sshd->logged(c.server_log)) << world->sshd->log();
    }
  }
  // A server that hangs up on a failed login instead of answering is an error,
  // not a rejection, and the call returns.
  t::keygen(scratch_ / "id_unknown", "ed25519", "", scratch_ / "keygen.log");
  // Both kinds of credential are tried, as each fails by its own route in the protocol. The key is
  // well formed but unknown to the server, so it loads and is refused only at the login.
  const struct {
    const char* name;
    std::function<void(domain::SSHTunnelConfig&)> set;
  } hang_ups[] = {
      {"password", [](auto& c) { c.password = domain::SecretString("wrong"); }},
      {"key",
       [&](auto& c) {
         c.auth_method = domain::SshAuthMethod::PrivateKey;
         c.private_key_path = (scratch_ / "id_unknown").string();
       }},
  };
  for (const auto& c : hang_ups) {
    SCOPED_TRACE(c.name);
    auto cfg = config(*world->one_try);
    c.set(cfg);
    // What follows the prefix depends on how the connection broke off, so the check asks only that
    // some detail is there. The wording "authentication error" also keeps this apart from the
    // "rejected" messages above.
    const std::string prefix = "SSH_001 SSH authentication error: ";
    const std::string hung_up = failure_of([&] { ssh::open_tunnel(cfg, echo_target(), nullptr, options_); });
    EXPECT_TRUE(hung_up.starts_with(prefix) && hung_up.size() > prefix.size()) << hung_up;
    EXPECT_EQ(own_sockets(false, world->one_try->port()), 0u);
  }

  // And the right password still works after them.
  auto tunnel = ssh::open_tunnel(config(*world->sshd), echo_target(), nullptr, options_);
  EXPECT_EQ(t::round_trip(tunnel->local_port(), "still fine"), "still fine");
}

TEST_F(SshPasswordTunnelTest, ServerGoneClosesEachNewLocalConnection) {
  // A server of its own, because this test stops it; the ones in `world` are still needed by other
  // tests.
  auto doomed = std::make_unique<t::SshdServer>(scratch_ / "doomed",
                                                t::SshdSettings{"", true, world->account->name(), true, 6});
  // Appends to the file that SetUp wrote. With a null prompt, the new server's key has to be on
  // record before the tunnel is opened.
  std::ofstream(*options_.known_hosts, std::ios::app) << known_line(*doomed);
  auto tunnel = ssh::open_tunnel(config(*doomed), echo_target(), nullptr, options_);
  // Shows that the tunnel worked, so the empty replies below can only come from the loss of the
  // server.
  EXPECT_EQ(t::round_trip(tunnel->local_port(), "before"), "before");
  // The port must be read while the server object still exists, since it is needed again after the
  // reset.
  const std::uint16_t port = doomed->port();
  doomed.reset();
  t::kill_tcp_servers_on(port);  // the session's own sshd process outlives the server
  // The listener stays; each new local connection fails at the channel open and is closed.
  EXPECT_EQ(t::round_trip(tunnel->local_port(), "after"), "");
  EXPECT_EQ(t::round_trip(tunnel->local_port(), "again"), "");
  // A failed channel concerns one local connection only. The second attempt above and this check
  // show that the accept loop goes on after the first failure.
  EXPECT_FALSE(tunnel->listener_finished());
}

// ---- the connection runtime ----

class NullSink : public domain::AppEventSink {
 public:
  // Events may arrive from threads other than the test's, hence the lock. The name is stored as a
  // string of its own, because a string_view need not stay valid after the call.
  bool emit(std::string_view name, const Json&) override {
    std::scoped_lock lock(mutex_);
    names_.emplace_back(name);
    return true;
  }
  // The receiver is ignored, so targeted and broadcast events add up in the same count.
  bool emit_to(std::string_view, std::string_view name, const Json& payload) override { return emit(name, payload); }
  std::size_t count(const std::string& name) {
    std::scoped_lock lock(mutex_);
    return static_cast<std::size_t>(std::count(names_.begin(), names_.end(), name));
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> names_;
};

// Joins a real catalogue, pool and runtime to a fake engine that records the URLs it is given. The
// SSH side stays real, so a test can take the tunnel's local port from the URL and send bytes
// through it.
class SshPasswordRuntimeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Normally the previous suite has already cleared the pointer. The check keeps a world that is
    // still running from being overwritten and lost.
    if (world == nullptr) start_world();
  }
  static void TearDownTestSuite() { stop_world(); }
  void SetUp() override {
    if (world == nullptr) GTEST_SKIP() << "SSH password logins need root and openssh-server";
    std::ofstream(known_hosts_ / "known_hosts") << known_line(*world->sshd);
    catalogue_ = std::make_shared<ConnectionService>(db_.store(), std::make_shared<t::TestCipher>());
    auto factory = std::make_shared<providers::ProviderFactory>();
    // The lambda holds its own copy of the shared pointer instead of `this`, so the factory does
    // not depend on the fixture object for the script.
    factory->register_engine(domain::DatabaseType::Postgresql, [script = script_](const providers::EngineBuildContext& c) {
      return std::make_unique<t::FakeProvider>(script, c.settings);
    });
    pool_ = std::make_shared<providers::ConnectionPool>(factory, providers::AppPaths{});
    // The pool and the runtime get the same handle, so events from either of them end up in the
    // one sink that the tests count.
    events_ = std::make_shared<domain::EventHandle>(sink_);
    pool_->set_event_sink(events_);
    RuntimeOptions options;
    options.tunnel.known_hosts = known_hosts_ / "known_hosts";
    // The store belongs to `db_`, so the shared pointer made for it has a deleter that does
    // nothing; a normal one would free an object it does not own.
    runtime_ = std::make_shared<ConnectionRuntime>(
        catalogue_, std::shared_ptr<repositories::CatalogueStore>(&db_.store(), [](auto*) {}), pool_, events_,
        options);
  }

  // The database address is that of the echo server: the engine is fake, but whatever is sent
  // through the tunnel comes back. The stored database password differs from the typed one, so a
  // URL shows which of the two was used.
  Json tunnelled_config(const std::string& ssh_password) const {
    return Json{{"type", "postgresql"},
                {"host", "127.0.0.1"},
                {"port", world->echo->port()},
                {"database", "app"},
                {"auth", {{"type", "password"}, {"username", "app"}, {"password", "stored-db-pw"}}},
                {"sshTunnel",
                 {{"enabled", true},
                  {"host", "127.0.0.1"},
                  {"port", world->sshd->port()},
                  {"username", world->account->name()},
                  {"authMethod", "password"},
                  {"password", ssh_password}}}};
  }
  // Saves a connection through the catalogue service and returns its id. The counter makes each
  // name unique within a test: "pw-1", then "pw-2".
  std::string create(const std::string& ssh_password) {
    const Json form = {{"name", "pw-" + std::to_string(++created_)},
                       {"type", "postgresql"},
                       {"config", tunnelled_config(ssh_password)}};
    return catalogue_->create(domain::ConnectionFormData::from_json(form)).id;
  }
  // An empty string stands for "the engine was never reached".
  std::string last_url() const {
    const auto urls = script_->connected_urls();
    return urls.empty() ? "" : urls.back();
  }
  static std::uint16_t port_in(const std::string& url) {
    const auto at = url.find("@127.0.0.1:");
    return at == std::string::npos ? 0 : static_cast<std::uint16_t>(std::stoi(url.substr(at + 11)));
  }

  t::TempDir known_hosts_;
  // The order of these members matters: the runtime, pool and catalogue are declared after the
  // database and are therefore destroyed before it, while the store they point to still exists.
  t::CatalogueDb db_;
  std::shared_ptr<ConnectionService> catalogue_;
  std::shared_ptr<t::FakeScript> script_ = std::make_shared<t::FakeScript>();
  std::shared_ptr<NullSink> sink_ = std::make_shared<NullSink>();
  std::shared_ptr<domain::EventHandle> events_;
  std::shared_ptr<providers::ConnectionPool> pool_;
  std::shared_ptr<ConnectionRuntime> runtime_;
  int created_ = 0;
};

TEST_F(SshPasswordRuntimeTest, StoredSshPasswordOpensTheTunnelWhileTheTypedOneGoesToTheEngine) {
  const std::string id = create(world->account->password());
  // Kept enciphered in the store.
  EXPECT_EQ(db_.scalar("SELECT config FROM connections WHERE id = '" + id + "'").find(world->account->password()),
            std::string::npos);

  runtime_->connect(id, domain::SecretString("typed-db-pw"));
  const std::string url = last_url();
  EXPECT_NE(url.find(":typed-db-pw@127.0.0.1:"), std::string::npos) << url;
  EXPECT_EQ(url.find(world->account->password()), std::string::npos);  // the SSH secret is not the engine's
  const std::uint16_t local = port_in(url);
  // Stops here if the URL held no port, as the bytes below would otherwise be sent to port 0.
  ASSERT_NE(local, 0);
  EXPECT_EQ(t::round_trip(local, "engine bytes"), "engine bytes");

  runtime_->disconnect(id);
  // The listener is already closed when disconnect returns, so this needs no polling.
  EXPECT_EQ(t::connect_loopback(local), -1);
}

TEST_F(SshPasswordRuntimeTest, WrongStoredSshPasswordFailsBeforeThePool) {
  const std::string id = create("not-" + world->account->password());
  EXPECT_EQ(failure_of([&] { runtime_->connect(id, domain::SecretString("typed-db-pw")); }), "SSH_001 " + kRejected);
  // The tunnel comes first, so a failed login must leave no trace further on: no pooled
  // connection, no status event and no URL handed to the engine.
  EXPECT_FALSE(pool_->is_connected(id));
  EXPECT_EQ(sink_->count("conn://status"), 0u);
  EXPECT_TRUE(script_->connected_urls().empty());
}

TEST_F(SshPasswordRuntimeTest, TestsTakeTheSshPasswordFromTheStoreWhenTheFormLeavesItOut) {
  const std::string id = create(world->account->password());
  struct Case {
    const char* name;
    std::function<void(Json&)> form_password;
    std::string outcome;
  };
  // A missing key and an empty string mean different things in a form. Only the missing one is
  // filled from the store; the empty one replaces the stored password and then counts as none.
  const Case cases[] = {
      {"left out: the stored one", [](Json& ssh) { ssh.erase("password"); }, "no error"},
      {"typed in the form: that one", [](Json& ssh) { ssh["password"] = "typed-wrong"; }, "SSH_001 " + kRejected},
      {"emptied in the form: none",
       [](Json& ssh) { ssh["password"] = ""; }, "SSH_001 SSH password auth selected but no password was provided"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json config = tunnelled_config("");
    c.form_password(config["sshTunnel"]);
    const auto request = domain::TestConnectionRequest::from_json(
        Json{{"name", "t"}, {"type", "postgresql"}, {"config", config}});
    // The stored connection is named by `id`, while the test runs under its own name "test_pw".
    // That name must not be left in the pool, whatever the outcome.
    EXPECT_EQ(failure_of([&] { runtime_->test_with_stored_secrets(request, "test_pw", id); }), c.outcome);
    EXPECT_FALSE(pool_->is_connected("test_pw"));
  }
}

}  // namespace
}  // namespace quorvelin::services::connections

namespace quorvelin::testing {
namespace {

// Files under `dir` whose bytes contain `secret`.
std::vector<std::string> files_holding(const std::filesystem::path& dir, const std::string& secret) {
  // Each file is read whole and searched byte by byte, so the check finds the secret only where it
  // is written out as it is, not in an encoded form.
  std::vector<std::string> out;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    if (entry.is_regular_file() && read_text(entry.path()).find(secret) != std::string::npos) {
      out.push_back(entry.path().string());
    }
  }
  return out;
}

class SshPasswordCommandsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The name is visible from this namespace because both unnamed namespaces belong to the same
    // translation unit.
    if (services::connections::world == nullptr) services::connections::start_world();
  }
  static void TearDownTestSuite() { services::connections::stop_world(); }
  void SetUp() override {
    if (services::connections::world == nullptr) GTEST_SKIP() << "SSH password logins need root and openssh-server";
  }
};

// SQLite ignores the host, but the tunnel is opened all the same, so the whole
// command path of a password tunnel runs in the real driver process.
TEST_F(SshPasswordCommandsTest, PasswordTunnelThroughTheDriver) {
  const auto& w = *services::connections::world;
  TempDir home;
  // HOME points at the temporary directory, so the driver reads and writes its known_hosts there,
  // starts without any trusted key and leaves the real user's file alone.
  HeadlessClient driver(home.path(), {"HOME=" + home.path().string()});
  Json ssh = {{"enabled", true},          {"host", "127.0.0.1"},        {"port", w.sshd->port()},
              {"username", w.account->name()}, {"authMethod", "password"}, {"password", w.account->password()}};
  auto form = [&](const Json& tunnel) {
    return Json{{"name", "Tunnelled"},
                {"type", "sqlite"},
                {"config",
                 {{"type", "sqlite"},
                  {"filePath", (home / "app.db").string()},
                  {"host", "127.0.0.1"},
                  {"port", w.echo->port()},
                  {"sshTunnel", tunnel}}}};
  };
  const DriverAnswer created = driver.call("connections_create", {{"data", form(ssh)}});
  ASSERT_TRUE(created.ok) << created.value;
  const std::string id = created.value["id"];
  std::ofstream{home / "app.db"};  // a connection test opens an existing file only

  // The form leaves the password out: the stored one logs in, once the host key is trusted.
  Json without = ssh;
  without.erase("password");
  // Sent without waiting for the answer: the test cannot finish until the host-key question is
  // answered, so a blocking call here would never reach the reply below.
  const int test = driver.send("connections_test_config", {{"data", form(without)}, {"connectionId", id}});
  const Json prompt = driver.wait_events("ssh-host-key-prompt", 1).at(0);
  EXPECT_EQ(prompt["host"], "127.0.0.1");
  EXPECT_EQ(prompt["port"], w.sshd->port());
  // The request id ties the reply to the question that is open. Only after it can the answer to
  // the test arrive.
  EXPECT_TRUE(driver.call("ssh_host_key_respond", {{"requestId", prompt["requestId"]}, {"trusted", true}}).ok);
  const DriverAnswer tested = driver.wait_answer(test);
  EXPECT_TRUE(tested.ok && tested.value == true) << tested.value;
  EXPECT_NE(read_text(home / ".ssh" / "known_hosts").find(w.sshd->host_public_key()), std::string::npos);

  // Trusted now: the connect asks nothing and logs in with the stored password.
  const DriverAnswer connected = driver.call("connections_connect", {{"id", id}, {"password", "typed-db-pw"}});
  EXPECT_TRUE(connected.ok) << connected.value;
  EXPECT_EQ(driver.call("connections_runtime_state", {{"connectionId", id}}).value, "connected");
  // The client's list still holds the earlier prompt, so a size of one means that the connect
  // added none.
  EXPECT_EQ(driver.events("ssh-host-key-prompt").size(), 1u);
  EXPECT_TRUE(driver.call("connections_disconnect", {{"id", id}}).ok);

  Json wrong = ssh;
  wrong["password"] = "not-" + w.account->password();
  // No connection id is passed this time, so the wrong password in the form is the one used. The
  // host key is already known, which lets a plain blocking call do.
  const DriverAnswer refused = driver.call("connections_test", {{"request", form(wrong)}});
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.value["code"], "SSH_001");
  EXPECT_EQ(refused.value["message"], services::connections::kRejected);

  // The driver has to end before the next two checks, so that its error output and its files are
  // complete when they are searched for the password.
  EXPECT_EQ(driver.close_and_wait(), 0);
  EXPECT_EQ(driver.stderr_text().find(w.account->password()), std::string::npos);
  EXPECT_EQ(files_holding(home.path(), w.account->password()), std::vector<std::string>{});
}

// The question about an unknown server key is part of the tunnel's opening: a test
// cancelled while it is open ends at once, the key is not recorded, and the late
// answer to the question changes nothing.
TEST_F(SshPasswordCommandsTest, CancellingATestEndsItsOpenHostKeyQuestion) {
  const auto& w = *services::connections::world;
  TempDir home;
  HeadlessClient driver(home.path(), {"HOME=" + home.path().string()});
  std::ofstream{home / "app.db"};
  const Json form = {{"name", "Tunnelled"},
                     {"type", "sqlite"},
                     {"config",
                      {{"type", "sqlite"},
                       {"filePath", (home / "app.db").string()},
                       {"host", "127.0.0.1"},
                       {"port", w.echo->port()},
                       {"sshTunnel",
                        {{"enabled", true},
                         {"host", "127.0.0.1"},
                         {"port", w.sshd->port()},
                         {"username", w.account->name()},
                         {"authMethod", "password"},
                         {"password", w.account->password()}}}}}};
  // The caller picks the test id, which is how the cancel below can name a test that has not
  // answered yet.
  const int test = driver.send("connections_test", {{"request", form}, {"testId", "t-asked"}});
  // Waiting for the prompt makes sure that the question is really open when the cancel is sent;
  // without it, the cancel could arrive before the tunnel had got that far.
  const Json prompt = driver.wait_events("ssh-host-key-prompt", 1).at(0);
  const auto cancelled_at = std::chrono::steady_clock::now();
  EXPECT_TRUE(driver.call("connections_cancel_test", {{"testId", "t-asked"}}).ok);
  const DriverAnswer tested = driver.wait_answer(test);
  // The limit is much shorter than a person would take to answer, so it shows that the cancel
  // itself ended the wait.
  EXPECT_LT(std::chrono::steady_clock::now() - cancelled_at, std::chrono::seconds(2));
  EXPECT_FALSE(tested.ok);
  EXPECT_NE(tested.value.dump().find("was cancelled"), std::string::npos) << tested.value;
  // The command still succeeds although nobody is waiting for the reply any more; the check after
  // it shows that this late "trusted" writes no key.
  EXPECT_TRUE(driver.call("ssh_host_key_respond", {{"requestId", prompt["requestId"]}, {"trusted", true}}).ok);
  // The file may be absent, or present without the key; both are fine. Testing for existence first
  // keeps a missing file from being read.
  EXPECT_FALSE(std::filesystem::exists(home / ".ssh" / "known_hosts") &&
               read_text(home / ".ssh" / "known_hosts").find(w.sshd->host_public_key()) != std::string::npos);
  EXPECT_EQ(driver.close_and_wait(), 0);
}

}  // namespace
}  // namespace quorvelin::testing
