// SSH tunnels against a real OpenSSH server: logins, host-key trust, forwarding
// through direct-tcpip channels to a TCP echo server, and teardown.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <future>
#include <iostream>
#include <latch>

#include "integration/connruntime/sshd_fixture.h"
#include "support/child_process.h"
#include "base/error/app_error.h"
#include "providers/database/utils/ssh_tunnel/known_hosts.h"
#include "providers/database/utils/ssh_tunnel/ssh_tunnel.h"
#include "support/headless_client.h"

namespace quorvelin::providers::ssh_tunnel {
namespace {

namespace t = quorvelin::testing;
using domain::SshAuthMethod;

// `dir` is declared first and so removed last, after the servers and the agent that keep their
// files in it have ended.
struct World {
  t::TempDir dir;
  std::unique_ptr<t::SshdServer> sshd;
  std::unique_ptr<t::SshdServer> no_forwarding;
  std::unique_ptr<t::SshAgent> agent;
  std::unique_ptr<t::EchoServer> echo;
  std::filesystem::path plain_key, phrase_key, agent_key;
};
// Stays null when OpenSSH is not installed, which SetUp turns into a skip. It is shared by all
// tests, so counts and settings that outlast one test need a baseline or a reset.
World* world = nullptr;

class SshTunnelTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (t::find_program("ssh-keygen").empty() || !std::filesystem::exists("/usr/sbin/sshd")) {
      // Only in CI does a missing server count as a failure. Elsewhere the suite returns early,
      // and its tests are reported as skipped.
      if (t::running_in_ci()) FAIL() << "openssh-server is required in CI";
      return;
    }
    world = new World();
    auto& w = *world;
    t::hand_over(w.dir.path(), t::unprivileged_user());  // sshd runs as that user
    w.plain_key = w.dir / "id_plain";
    w.phrase_key = w.dir / "id_phrase";
    w.agent_key = w.dir / "id_agent";
    // Three key types, one for each way of logging in: a plain file, a file with a passphrase, and
    // a key held by the agent. The RSA one also serves later as a recorded host key of another
    // type.
    t::keygen(w.plain_key, "ed25519", "", w.dir / "keygen.log");
    t::keygen(w.phrase_key, "rsa", "secret phrase", w.dir / "keygen.log");
    t::keygen(w.agent_key, "ecdsa", "", w.dir / "keygen.log");
    // ssh-keygen ends each public key file with a newline, so joining the three texts gives a
    // valid list with one key on each line.
    const std::string authorized = t::read_text(w.plain_key.string() + ".pub") +
                                   t::read_text(w.phrase_key.string() + ".pub") +
                                   t::read_text(w.agent_key.string() + ".pub");
    w.sshd = std::make_unique<t::SshdServer>(w.dir / "sshd", authorized, true);
    // Accepts the same keys but has forwarding turned off, so a login succeeds and only the
    // opening of a channel is refused.
    w.no_forwarding = std::make_unique<t::SshdServer>(w.dir / "sshd-nofwd", authorized, false);
    w.agent = std::make_unique<t::SshAgent>(w.dir.path());
    w.echo = std::make_unique<t::EchoServer>();
  }
  static void TearDownTestSuite() {
    if (getenv("QV_KEEP_SSHD_LOG") && world && world->sshd) std::cerr << world->sshd->log();
    delete world;
    world = nullptr;
  }
  void SetUp() override {
    if (world == nullptr) GTEST_SKIP() << "no openssh-server here";
    known_hosts_ = scratch_ / "known_hosts";
    options_.known_hosts = known_hosts_;
    // The key exchange with the real sshd can outlast the library's 10 s on a
    // loaded machine; a server that never answers still fails, later.
    options_.connect_limit = std::chrono::seconds(120);
  }

  // The key path is filled in whatever the method is. Cases without a key have to reset it
  // themselves, and the password and agent cases simply leave it there.
  domain::SSHTunnelConfig config(const t::SshdServer& server, SshAuthMethod method) const {
    domain::SSHTunnelConfig c;
    c.enabled = true;
    c.host = "127.0.0.1";
    c.port = server.port();
    c.username = server.login();
    c.auth_method = method;
    c.private_key_path = world->plain_key.string();
    return c;
  }
  // Adds the server's key in the "[host]:port" form that OpenSSH uses for ports other than 22. It
  // appends, so several servers can be trusted in one test, and it creates the file if there is
  // none.
  void trust(const t::SshdServer& server) const {
    std::ofstream(known_hosts_, std::ios::app) << "[127.0.0.1]:" << server.port() << " " << server.host_public_key()
                                               << "\n";
  }
  TunnelTarget echo_target() const { return TunnelTarget{"127.0.0.1", world->echo->port(), false}; }

  t::TempDir scratch_;
  std::filesystem::path known_hosts_;
  TunnelOptions options_;
};

// Returns only the message, having checked the code. If nothing is thrown it records a failure and
// returns an empty string, so the test goes on and the caller's comparison reports the case as
// well.
std::string expect_ssh_error(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const lib::AppError& e) {
    EXPECT_EQ(e.code(), "SSH_001");
    return e.message();
  }
  ADD_FAILURE() << "expected SSH_001";
  return {};
}

TEST_F(SshTunnelTest, LoginsThatSucceedForward) {
  // The agent holds a key that no config here names by path, so the agent case can succeed only
  // with an identity taken from the agent.
  world->agent->add(world->agent_key, world->dir / "ssh-add.log");
  struct Case {
    const char* name;
    std::function<void(domain::SSHTunnelConfig&)> set;
  };
  // In the "key text" case the path is empty rather than unset. It has to count as no path at all,
  // or the text in the config would never be used.
  const Case cases[] = {
      {"key file", [](auto&) {}},
      {"key file with passphrase",
       [](auto& c) {
         c.private_key_path = world->phrase_key.string();
         c.passphrase = domain::SecretString("secret phrase");
       }},
      {"key text with empty path",
       [](auto& c) {
         c.private_key_path = "";
         c.private_key = domain::SecretString(t::read_text(world->plain_key));
       }},
      {"agent", [](auto& c) { c.auth_method = SshAuthMethod::Agent; }},
  };
  trust(*world->sshd);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = config(*world->sshd, SshAuthMethod::PrivateKey);
    c.set(cfg);
    // The tunnel lives for one pass of the loop, so each case logs in on a session of its own.
    auto tunnel = open_tunnel(cfg, echo_target(), nullptr, options_);
    EXPECT_EQ(t::round_trip(tunnel->local_port(), "hello through the tunnel"), "hello through the tunnel");
  }
}

TEST_F(SshTunnelTest, LoginFailuresNameTheirCause) {
  trust(*world->sshd);
  const std::string missing = (scratch_ / "missing_key").string();
  // The accepted key, but readable by others; and a FIFO, which must not hang.
  const std::filesystem::path open_key = scratch_ / "id_open";
  // Copied from a key the server accepts, so the open permissions set next are the only reason
  // left for it to be refused.
  std::filesystem::copy_file(world->plain_key, open_key, std::filesystem::copy_options::overwrite_existing);
  ::chmod(open_key.c_str(), 0644);
  const std::filesystem::path fifo_key = scratch_ / "id_fifo";
  // Opening a FIFO for reading normally blocks until someone writes to it. With no writer here,
  // the case would hang unless the file type is checked first.
  ASSERT_EQ(::mkfifo(fifo_key.c_str(), 0600), 0);
  struct Case {
    const char* name;
    std::function<void(domain::SSHTunnelConfig&)> set;
    std::string starts_with;
  };
  // Only the start of each message is compared: in several cases the text after the last colon
  // comes from a library or the system and can differ between machines.
  const Case cases[] = {
      {"wrong passphrase",
       [](auto& c) {
         c.private_key_path = world->phrase_key.string();
         c.passphrase = domain::SecretString("wrong");
       },
       "Failed to load SSH private key from " + world->phrase_key.string() + ": "},
      {"missing key file", [&](auto& c) { c.private_key_path = missing; },
       "Failed to load SSH private key from " + missing + ": No such file or directory"},
      {"key readable by others", [&](auto& c) { c.private_key_path = open_key.string(); },
       "Failed to load SSH private key from " + open_key.string() +
           ": permissions 0644 are too open; the key must be readable by its owner only (chmod 600)"},
      {"key path is a FIFO", [&](auto& c) { c.private_key_path = fifo_key.string(); },
       "Failed to load SSH private key from " + fifo_key.string() + ": not a regular file"},
      {"no key at all", [](auto& c) { c.private_key_path.reset(); }, "SSH key auth selected but no private key was provided"},
      {"garbage key text",
       [](auto& c) {
         c.private_key_path.reset();
         c.private_key = domain::SecretString("not a key");
       },
       "Failed to parse SSH private key: "},
      {"key not authorised", [&](auto& c) { c.private_key_path = (world->dir / "id_other").string(); },
       "SSH authentication rejected (check username and credentials)"},
      {"wrong password",
       [](auto& c) {
         c.auth_method = SshAuthMethod::Password;
         c.password = domain::SecretString("not the password");
       },
       "SSH authentication rejected (check username and credentials)"},
      {"password missing", [](auto& c) { c.auth_method = SshAuthMethod::Password; },
       "SSH password auth selected but no password was provided"},
      {"agent socket missing",
       [](auto& c) {
         c.auth_method = SshAuthMethod::Agent;
         setenv("SSH_AUTH_SOCK", "/nonexistent/agent.sock", 1);
       },
       "No SSH agent available (is SSH_AUTH_SOCK set?): "},
  };
  // The table above merely names this path, so creating the key now is early enough, as the loop
  // is the first to use it. The key is valid but was never given to the server.
  t::keygen(world->dir / "id_other", "ed25519", "", world->dir / "keygen.log");
  // One case points SSH_AUTH_SOCK at a socket that does not exist. The variable belongs to the
  // whole process, so the loop puts this value back after every case for the tests that follow.
  const std::string agent_sock = world->agent->socket().string();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = config(*world->sshd, SshAuthMethod::PrivateKey);
    c.set(cfg);
    const std::string message = expect_ssh_error([&] { open_tunnel(cfg, echo_target(), nullptr, options_); });
    EXPECT_TRUE(message.starts_with(c.starts_with)) << message;
    setenv("SSH_AUTH_SOCK", agent_sock.c_str(), 1);
  }
}

TEST_F(SshTunnelTest, AgentWithoutIdentities) {
  t::TempDir agent_dir;
  // A second agent, separate from the shared one, which may already hold a key from another test.
  t::SshAgent empty(agent_dir.path());
  setenv("SSH_AUTH_SOCK", empty.socket().c_str(), 1);
  trust(*world->sshd);
  const auto message = expect_ssh_error(
      [&] { open_tunnel(config(*world->sshd, SshAuthMethod::Agent), echo_target(), nullptr, options_); });
  EXPECT_EQ(message, "SSH agent has no identities loaded");
  // The checks above do not end the test when they fail, so this line still runs and later tests
  // find the shared agent again.
  setenv("SSH_AUTH_SOCK", world->agent->socket().c_str(), 1);
}

TEST_F(SshTunnelTest, UnknownHostIsAskedAndRecordedWhenTrusted) {
  // The steps build on one another: no prompt, a prompt that refuses, one that accepts, and
  // finally a known key. Each relies on what the step before left in known_hosts.
  const auto cfg = config(*world->sshd, SshAuthMethod::PrivateKey);
  const std::string pattern = "[127.0.0.1]:" + std::to_string(world->sshd->port());

  // With no prompt to ask, an unknown key is refused, and the message differs from the one given
  // when somebody was asked and said no.
  EXPECT_EQ(expect_ssh_error([&] { open_tunnel(cfg, echo_target(), nullptr, options_); }),
            "host key for 127.0.0.1:" + std::to_string(cfg.port) +
                " is not in known_hosts and no trust prompt is available");

  std::vector<std::string> asked;
  HostKeyPrompt refuse = [&](const std::string& host, std::uint16_t port, const std::string& fp, const HostKeyFacts&) {
    asked.push_back(host + ":" + std::to_string(port) + " " + fp);
    return false;
  };
  EXPECT_EQ(expect_ssh_error([&] { open_tunnel(cfg, echo_target(), &refuse, options_); }),
            "host key for 127.0.0.1:" + std::to_string(cfg.port) + " was not trusted");
  // A refusal must not even create the file. This also proves that the accepting step below starts
  // without a recorded key.
  EXPECT_FALSE(std::filesystem::exists(known_hosts_));

  // The fingerprint shown is the one ssh-keygen prints for the host key.
  const auto lf = t::run_child({{t::find_program("ssh-keygen"), "-l", "-E", "sha256", "-f",
                                 world->sshd->host_public_key_file().string()}},
                               scratch_.path());
  // Exactly one question for one attempt. The check has to stop the test on failure, because the
  // first element is read right after it.
  ASSERT_EQ(asked.size(), 1u);
  const std::string fp = asked[0].substr(asked[0].find(' ') + 1);
  // "SHA256:" has 7 characters, and the 32-byte digest takes 43 in base64 without padding: 256
  // bits at 6 bits a character, rounded up.
  EXPECT_EQ(fp.size(), 7u + 43u);
  EXPECT_NE(lf.out.find(fp), std::string::npos) << lf.out;

  // The last line is left unfinished on purpose. An entry appended without a newline in front
  // would become part of this comment and be lost.
  std::ofstream(known_hosts_) << "# no newline at the end";
  HostKeyPrompt accept = [&](const std::string&, std::uint16_t, const std::string&, const HostKeyFacts&) { return true; };
  {
    auto tunnel = open_tunnel(cfg, echo_target(), &accept, options_);
    EXPECT_EQ(t::round_trip(tunnel->local_port(), "x"), "x");
  }
  // The whole file is compared, so the existing text must be kept, with one newline added before
  // the new entry and one after it.
  EXPECT_EQ(t::read_text(known_hosts_),
            "# no newline at the end\n" + pattern + " " + world->sshd->host_public_key() + "\n");
  // Known now: no prompt needed.
  EXPECT_NO_THROW(open_tunnel(cfg, echo_target(), nullptr, options_));
}

TEST_F(SshTunnelTest, TrustedKeyThatCannotBeRecordedStillConnects) {
  // A regular file stands where a directory would be needed, so known_hosts cannot be created
  // below it. This fails for root as well, which a permission bit would not ensure.
  std::ofstream(scratch_ / "not-a-dir") << "x";
  options_.known_hosts = scratch_ / "not-a-dir" / ".ssh" / "known_hosts";
  int asked = 0;
  // Counts and accepts in one expression: the incremented value is above zero, so the answer is
  // always true.
  HostKeyPrompt accept = [&](const std::string&, std::uint16_t, const std::string&, const HostKeyFacts&) { return ++asked > 0; };
  const auto cfg = config(*world->sshd, SshAuthMethod::PrivateKey);
  auto tunnel = open_tunnel(cfg, echo_target(), &accept, options_);
  EXPECT_EQ(t::round_trip(tunnel->local_port(), "ok"), "ok");
  EXPECT_NO_THROW(open_tunnel(cfg, echo_target(), &accept, options_));
  EXPECT_EQ(asked, 2);  // nothing was recorded, so the next connect asks again
}

TEST_F(SshTunnelTest, RecordedKeysDecideWithoutAsking) {
  const auto cfg = config(*world->sshd, SshAuthMethod::PrivateKey);
  const std::string pattern = "[127.0.0.1]:" + std::to_string(cfg.port);
  const std::string mismatch = "host key for 127.0.0.1:" + std::to_string(cfg.port) +
                               " does not match the one recorded in known_hosts (possible man-in-the-middle or key "
                               "rotation)";
  struct Case {
    const char* name;
    std::string file;
    bool accepted;
  };
  const Case cases[] = {
      {"other server's key of the same type", pattern + " " + world->no_forwarding->host_public_key() + "\n", false},
      {"undecodable key for this host", pattern + " ssh-ed25519 @@not-base64@@\n", false},
      {"damaged and foreign lines are skipped",
       "garbage\n\n[127.0.0.1]:1 ssh-ed25519 @@\n" + pattern + " " + world->sshd->host_public_key() + "\n", true},
      {"plain name does not match a bracketed port", "127.0.0.1 " + world->no_forwarding->host_public_key() + "\n",
       false},
  };
  int prompts = 0;
  // Refuses every question. A case that is expected to connect can therefore do so only through
  // the recorded key.
  HostKeyPrompt count = [&](const std::string&, std::uint16_t, const std::string&, const HostKeyFacts&) {
    ++prompts;
    return false;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Truncating replaces the lines of the case before, so each case is decided by its own text
    // alone.
    std::ofstream(known_hosts_, std::ios::trunc) << c.file;
    prompts = 0;
    if (c.accepted) {
      EXPECT_NO_THROW(open_tunnel(cfg, echo_target(), &count, options_));
      // A recorded key that matches settles the matter, so the user is not asked.
      EXPECT_EQ(prompts, 0);
    } else if (std::string(c.name).starts_with("plain")) {
      EXPECT_EQ(expect_ssh_error([&] { open_tunnel(cfg, echo_target(), &count, options_); }),
                "host key for 127.0.0.1:" + std::to_string(cfg.port) + " was not trusted");
      EXPECT_EQ(prompts, 1);
    } else {
      EXPECT_EQ(expect_ssh_error([&] { open_tunnel(cfg, echo_target(), &count, options_); }), mismatch);
      // A mismatch is final: it is reported without a question, so no prompt can talk its way past
      // a changed key.
      EXPECT_EQ(prompts, 0);
    }
  }
}

TEST_F(SshTunnelTest, HashedEntryMatches) {
  trust(*world->sshd);
  ASSERT_EQ(t::run_to_completion({t::find_program("ssh-keygen"), "-H", "-f", known_hosts_.string()}, std::nullopt,
                                 scratch_ / "hash.log"),
            0);
  // Makes sure that ssh-keygen really replaced the host name with its hashed form, which begins
  // with "|1|". Otherwise the opening below would only match a plain entry again.
  ASSERT_EQ(t::read_text(known_hosts_).rfind("|1|", 0), 0u);
  EXPECT_NO_THROW(open_tunnel(config(*world->sshd, SshAuthMethod::PrivateKey), echo_target(), nullptr, options_));
}

TEST_F(SshTunnelTest, ServerWithoutForwardingClosesEachLocalConnection) {
  trust(*world->no_forwarding);
  auto tunnel = open_tunnel(config(*world->no_forwarding, SshAuthMethod::PrivateKey), echo_target(), nullptr, options_);
  // The login succeeds, since forwarding is refused only when a channel is requested. The local
  // client sees its connection close without data, and the second try shows that the listener
  // survived.
  EXPECT_EQ(t::round_trip(tunnel->local_port(), "data"), "");
  EXPECT_EQ(t::round_trip(tunnel->local_port(), "again"), "");
  EXPECT_FALSE(tunnel->listener_finished());
}

TEST_F(SshTunnelTest, ManyParallelConnectionsThroughOneTunnel) {
  trust(*world->sshd);
  auto tunnel = open_tunnel(config(*world->sshd, SshAuthMethod::PrivateKey), echo_target(), nullptr, options_);
  // The echo server is shared and has already taken connections from other tests, so only the
  // difference is meaningful.
  const int before = world->echo->accepted();
  constexpr int kClients = 16;
  // Holds every client back until all 16 are ready, so that their transfers overlap instead of
  // running one after the other.
  std::latch start(kClients);
  std::vector<std::future<bool>> results;
  for (int i = 0; i < kClients; ++i) {
    // The async policy is required. A deferred task would run only when its result is fetched, and
    // the first one would then wait at the latch for clients that never start.
    results.push_back(std::async(std::launch::async, [&, i] {
      // Each client sends its own length and pattern: client 0 sends 200000 bytes starting 0, 31,
      // 62, and client 1 sends 201000 starting 1, 32, 63. Bytes that strayed into another
      // connection would not match.
      std::string payload(200000 + i * 1000, '\0');
      for (std::size_t j = 0; j < payload.size(); ++j) payload[j] = static_cast<char>((j * 31 + i) & 0xff);
      start.arrive_and_wait();
      return t::round_trip(tunnel->local_port(), payload) == payload;
    }));
  }
  // Fetching the results also waits for every client, so the count taken next is complete.
  for (int i = 0; i < kClients; ++i) EXPECT_TRUE(results[i].get()) << "client " << i;
  EXPECT_EQ(world->echo->accepted() - before, kClients);  // one channel, one target connection each
}

TEST_F(SshTunnelTest, DroppingTheTunnelClosesTheListenerButNotOpenForwardings) {
  trust(*world->sshd);
  auto tunnel = open_tunnel(config(*world->sshd, SshAuthMethod::PrivateKey), echo_target(), nullptr, options_);
  // Kept in a variable because the tunnel object is gone when the port is tried again.
  const std::uint16_t port = tunnel->local_port();
  const int open_fd = t::connect_loopback(port);
  ASSERT_GE(open_fd, 0);
  ASSERT_EQ(::send(open_fd, "ping", 4, 0), 4);
  char buf[4];
  // The four bytes coming back prove that the channel is open end to end before the tunnel is
  // dropped. MSG_WAITALL waits for all four, even if they arrive in pieces.
  ASSERT_EQ(::recv(open_fd, buf, 4, MSG_WAITALL), 4);

  tunnel.reset();
  // New connections are refused as soon as the reset returns, while the socket opened earlier
  // still carries data both ways below.
  EXPECT_EQ(t::connect_loopback(port), -1);
  ASSERT_EQ(::send(open_fd, "pong", 4, 0), 4);
  ASSERT_EQ(::recv(open_fd, buf, 4, MSG_WAITALL), 4);
  EXPECT_EQ(std::string(buf, 4), "pong");
  ::close(open_fd);
}

TEST_F(SshTunnelTest, TwoTunnelsGetTwoPorts) {
  trust(*world->sshd);
  const auto cfg = config(*world->sshd, SshAuthMethod::PrivateKey);
  // Both tunnels are kept alive together; if the first were dropped, its port could be given out
  // again.
  auto a = open_tunnel(cfg, echo_target(), nullptr, options_);
  auto b = open_tunnel(cfg, echo_target(), nullptr, options_);
  EXPECT_NE(a->local_port(), b->local_port());
}

TEST_F(SshTunnelTest, UnreachableServerReportsTheConnect) {
  auto cfg = config(*world->sshd, SshAuthMethod::PrivateKey);
  // A port on which nothing listens, so the failure comes from the TCP connect, before any host
  // key or login is involved.
  cfg.port = static_cast<std::uint16_t>(t::free_loopback_port());
  const auto message = expect_ssh_error([&] { open_tunnel(cfg, echo_target(), nullptr, options_); });
  // The reason after the prefix is the system's own text and is therefore not compared.
  EXPECT_TRUE(message.starts_with("SSH connect to 127.0.0.1:" + std::to_string(cfg.port) + " failed: ")) << message;
}

// known_hosts holding a key of another type for the server (here an RSA key for a
// server whose key is Ed25519) leaves the server unknown, but the question says so,
// at the tunnel and in the driver's event; refusing records nothing.
TEST_F(SshTunnelTest, AnotherKeyTypeOnRecordIsNamedInTheQuestion) {
  const auto cfg = config(*world->sshd, SshAuthMethod::PrivateKey);
  const std::string pattern = "[127.0.0.1]:" + std::to_string(cfg.port);
  // A user's public key file has the same "type base64" form as a host key entry, so the RSA login
  // key can stand in as a recorded host key.
  const std::string rsa_line = pattern + " " + t::read_text(world->phrase_key.string() + ".pub");
  ASSERT_EQ(t::read_text(world->phrase_key.string() + ".pub").rfind("ssh-rsa ", 0), 0u);
  // `recorded` lists the key types expected in the question. In the last case the Ed25519 line
  // belongs to port 1 and must not be listed, which leaves only "ssh-rsa" for this server.
  struct Case {
    const char* name;
    std::string file;
    std::vector<std::string> recorded;
  } cases[] = {
      {"nothing on record", "", {}},
      {"an RSA key on record", rsa_line, {"ssh-rsa"}},
      {"the same type for another port only", "[127.0.0.1]:1 " + world->sshd->host_public_key() + "\n" + rsa_line,
       {"ssh-rsa"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(known_hosts_, std::ios::trunc) << c.file;
    // Declared inside the loop so that it starts empty for each case; an old value cannot hide a
    // prompt that was never called.
    std::optional<HostKeyFacts> asked;
    HostKeyPrompt refuse = [&](const std::string&, std::uint16_t, const std::string&, const HostKeyFacts& facts) {
      asked = facts;
      return false;
    };
    EXPECT_EQ(expect_ssh_error([&] { open_tunnel(cfg, echo_target(), &refuse, options_); }),
              "host key for 127.0.0.1:" + std::to_string(cfg.port) + " was not trusted");
    ASSERT_TRUE(asked.has_value());
    EXPECT_EQ(asked->key_type, "ssh-ed25519");
    EXPECT_EQ(asked->recorded_types, c.recorded);
    // The file must be the same to the byte, since a refused key is neither recorded nor allowed
    // to disturb what is already there.
    EXPECT_EQ(t::read_text(known_hosts_), c.file);
  }

  // The same question again, now through the driver process, which finds its known_hosts under the
  // HOME it is given.
  t::TempDir home;
  std::filesystem::create_directories(home / ".ssh");
  std::ofstream(home / ".ssh" / "known_hosts") << rsa_line;
  t::HeadlessClient driver(home.path(), {"HOME=" + home.path().string()});
  const t::Json form = {{"name", "r"},
                        {"type", "redis"},
                        {"config",
                         {{"type", "redis"},
                          {"host", "127.0.0.1"},
                          {"port", world->echo->port()},
                          {"sshTunnel",
                           {{"enabled", true},
                            {"host", "127.0.0.1"},
                            {"port", cfg.port},
                            {"username", world->sshd->login()},
                            {"authMethod", "privateKey"},
                            {"privateKeyPath", world->plain_key.string()}}}}}};
  // The answer cannot come before the question has been dealt with, so the request is sent without
  // waiting and its answer is collected after the response.
  const int test = driver.send("connections_test", {{"request", form}});
  const t::Json prompt = driver.wait_events("ssh-host-key-prompt", 1).at(0);
  EXPECT_EQ(prompt["keyType"], "ssh-ed25519");
  EXPECT_EQ(prompt["recordedKeyTypes"], t::Json::array({"ssh-rsa"}));
  EXPECT_TRUE(driver.call("ssh_host_key_respond", {{"requestId", prompt["requestId"]}, {"trusted", false}}).ok);
  const t::DriverAnswer answer = driver.wait_answer(test);
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.value["code"], "SSH_001") << answer.value;
  EXPECT_EQ(t::read_text(home / ".ssh" / "known_hosts"), rsa_line);
  EXPECT_EQ(driver.close_and_wait(), 0);
}

// A forward the server refuses is named by what the server said, for the connect's
// error: through the tunnel itself and through the driver, whose provider only sees
// the tunnel's local socket close.
TEST_F(SshTunnelTest, RefusedForwardSaysWhatTheServerRefused) {
  // The port was free a moment ago and nothing is started on it, so the SSH server's own attempt
  // to connect there is refused.
  const auto closed = static_cast<std::uint16_t>(t::free_loopback_port());
  const std::string where = "127.0.0.1:" + std::to_string(closed);
  struct Case {
    const char* name;
    const t::SshdServer* server;
    std::string refusal;
  } cases[] = {
      {"nothing listens there", world->sshd.get(),
       "the SSH server could not open a connection to " + where + ": Connection refused (reason 2)"},
      {"forwarding is off", world->no_forwarding.get(),
       "the SSH server could not open a connection to " + where + ": open failed (reason 1)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    trust(*c.server);
    auto tunnel = open_tunnel(config(*c.server, SshAuthMethod::PrivateKey), TunnelTarget{"127.0.0.1", closed, false},
                              nullptr, options_);
    // Opening the tunnel does not try the target. A refusal can appear only once a local
    // connection asks for a channel.
    EXPECT_FALSE(tunnel->last_refusal().has_value());
    // The round trip returns when the local connection is closed, and the refusal must already be
    // readable at that point.
    EXPECT_EQ(t::round_trip(tunnel->local_port(), "data"), "");
    EXPECT_EQ(tunnel->last_refusal(), c.refusal);
  }

  t::TempDir home;
  std::filesystem::create_directories(home / ".ssh");
  std::ofstream(home / ".ssh" / "known_hosts")
      << "[127.0.0.1]:" << world->sshd->port() << " " << world->sshd->host_public_key() << "\n";
  t::HeadlessClient driver(home.path(), {"HOME=" + home.path().string()});
  const t::Json form = {{"name", "r"},
                        {"type", "redis"},
                        {"config",
                         {{"type", "redis"},
                          {"host", "127.0.0.1"},
                          {"port", closed},
                          {"sshTunnel",
                           {{"enabled", true},
                            {"host", "127.0.0.1"},
                            {"port", world->sshd->port()},
                            {"username", world->sshd->login()},
                            {"authMethod", "privateKey"},
                            {"privateKeyPath", world->plain_key.string()}}}}}};
  // The host key was recorded above, so no question is raised and a blocking call is enough.
  const t::DriverAnswer answer = driver.call("connections_test", {{"request", form}});
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.value["code"], "SSH_001") << answer.value;
  // The driver has to report the server's refusal in place of whatever the redis provider made of
  // its closed socket, with "SSH tunnel: " in front of the same text that the tunnel gave for the
  // first case.
  EXPECT_EQ(answer.value["message"], "SSH tunnel: " + cases[0].refusal) << answer.value;
  EXPECT_EQ(driver.close_and_wait(), 0);
}

}  // namespace
}  // namespace quorvelin::providers::ssh_tunnel
