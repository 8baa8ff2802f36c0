/*
 * Checks how client error texts become application errors, how a major version is read from a
 * path, and what the one-time initialisation does on first and later calls. The text and path
 * tests call the helpers directly. The initialisation tests share a fixture that installs a
 * scripted client and a temporary directory, and several call ensure_client_initialized more than
 * once, because its answer depends on what an earlier call in the same test loaded. The last group
 * looks at the sqlnet.ora file left in the configuration directory.
 */
#include "providers/database/oracle/provider/client_init.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "providers/database/oracle/client/process_context.h"
#include "support/oracle/scripted_client.h"
#include "support/test_env.h"

namespace quorvelin::providers::oracle {
namespace {

namespace fs = std::filesystem;
namespace so = testsupport::oracle;
using lib::ErrorCode;

TEST(OracleErrorText, CodeExtraction) {
  struct Case {
    const char* text;
    std::optional<std::string> code;
  };
  // An ORA code wins over a DPI code even when it comes later in the text. Only the first "ORA-"
  // is tried: with no digits after it, a later ORA-12345 is not picked up, but a DPI code still
  // serves as the fallback.
  for (const auto& c : std::vector<Case>{{"ORA-28040: No matching authentication protocol", "ORA-28040"},
                                         {"ORA-: oops then ORA-12345", std::nullopt},
                                         {"ORA-: oops DPI-1047: cannot load", "DPI-1047"},
                                         {"nothing here", std::nullopt},
                                         {"x DPI-1047 y ORA-00001", "ORA-00001"}}) {
    EXPECT_EQ(blocking_conn::oracle_error_code(c.text), c.code) << c.text;
  }
}

TEST(OracleErrorText, MappingAndHints) {
  // ORA-28040 takes precedence wherever it stands in the text: it sets the error code and
  // ora_code, although ORA-28041 comes first.
  auto both = blocking_conn::map_oracle_error(ErrorCode::CONN_001, "Failed to connect to Oracle",
                                              "ORA-28041: x ORA-28040: y");
  EXPECT_TRUE(both.is(ErrorCode::CONN_015));
  EXPECT_EQ(both.context_value("ora_code"), "28040");
  // rfind with position 0 can match only at the start, so a result of 0 means "starts with" and
  // leaves the rest of the long text unchecked.
  EXPECT_EQ(both.message().rfind("This Oracle Instant Client version can't authenticate to this server version (a "
                                 "client↔server auth-protocol mismatch). This is decided",
                                 0),
            0u);
  EXPECT_NE(both.message().find("(ORA-28041)"), std::string::npos) << "the first ORA code in the text";

  // ORA-28041 alone gets the softer wording ("usually"), since it does not prove a version
  // mismatch the way ORA-28040 does.
  auto e41 = blocking_conn::map_oracle_error(ErrorCode::CONN_001, "Failed to connect to Oracle", "ORA-28041: z");
  EXPECT_EQ(e41.context_value("ora_code"), "28041");
  EXPECT_NE(e41.message().find("(usually a client↔server auth-protocol/version mismatch)."), std::string::npos);

  // A DPI-1047 text that mentions libaio becomes an install hint ending in the bare code. The
  // loader's full text then survives only in the oracle_error context value.
  auto aio = blocking_conn::map_oracle_error(ErrorCode::CONN_001, "Failed to connect to Oracle",
                                             "DPI-1047: Cannot locate: libaio.so.1: cannot open shared object file");
  EXPECT_TRUE(aio.is(ErrorCode::CONN_001));
  EXPECT_EQ(aio.message(),
            "Couldn't load the Oracle Instant Client library: on Linux the Instant Client needs libaio. Install the "
            "system package (libaio1 on older Debian/Ubuntu, libaio1t64 on Ubuntu 24.04+, libaio on RHEL/Fedora). "
            "(DPI-1047)");
  EXPECT_EQ(aio.context_value("oracle_error"), "DPI-1047: Cannot locate: libaio.so.1: cannot open shared object file");

  auto other = blocking_conn::map_oracle_error(ErrorCode::CONN_001, "Failed to connect to Oracle", "DPI-1047: gone");
  EXPECT_EQ(other.message(),
            "Couldn't load the Oracle Client library (DPI-1047: gone). On Windows this is often a missing Visual C++ "
            "redistributable or a wrong-architecture (32- vs 64-bit) client.");

  // The guidance belongs to connection failures. Under TX_003 the same ORA-28040 keeps its code
  // and is just joined to the prefix with a colon.
  auto commit = blocking_conn::map_oracle_error(ErrorCode::TX_003, "Commit failed", "ORA-28040: hint not for commit");
  EXPECT_TRUE(commit.is(ErrorCode::TX_003));
  EXPECT_EQ(commit.message(), "Commit failed: ORA-28040: hint not for commit");
}

TEST(OracleClientPaths, MajorFromPathAndNetworkConfig) {
  EXPECT_EQ(blocking_conn::client_major_from_path("/opt/oracle-instantclient-19/lib"), 19u);
  // A component whose suffix is not a number is passed over and the search goes on, and a leading
  // plus sign is accepted, so this gives 23.
  EXPECT_EQ(blocking_conn::client_major_from_path("/a/oracle-instantclient-x/oracle-instantclient-+23"), 23u);
  // 99999999999 does not fit in 32 bits (the largest value is 4294967295), so the result is empty
  // and not a wrapped number.
  EXPECT_EQ(blocking_conn::client_major_from_path("/a/oracle-instantclient-99999999999"), std::nullopt);
  EXPECT_EQ(blocking_conn::client_major_from_path("/a/instantclient_23_6"), std::nullopt);
  testing::TempDir dir;
  EXPECT_FALSE(blocking_conn::has_network_config(dir.path()));
  fs::create_directories(dir / "network/admin/cwallet.sso");  // an entry of any kind counts
  EXPECT_TRUE(blocking_conn::has_network_config(dir.path()));
}

// Gives each test its own scripted server, client and temporary root. Members are destroyed in
// reverse order, so the scripted client goes before the server it was built on, and the
// directories go last.
class OracleClientInit : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = so::ScriptedServer::create();
    client_ = std::make_unique<so::ScopedScriptedClient>(server_);
    // A TNS_ADMIN inherited from the shell would suppress the sqlnet.ora file that some tests
    // expect, so the environment is cleared before each test.
    unsetenv("TNS_ADMIN");
    unsetenv("ORACLE_HOME");
  }
  // Creates the client directory, because initialisation refuses one it cannot resolve. The
  // configuration directory is only named here; it is the same for each client directory within a
  // test, and no major is requested.
  OracleConnectParams at(const fs::path& dir) {
    fs::create_directories(dir);
    OracleConnectParams p;
    p.client_lib_dir = dir.string();
    p.client_config_dir = (root_ / "data/oracle/network/admin").string();
    return p;
  }
  // Returns the AppError for inspection. When nothing is thrown, the test is marked failed and a
  // SYS_001 placeholder lets the caller's checks run on; an exception of another type passes
  // through and fails the test.
  lib::AppError failure(const OracleConnectParams& p) {
    try {
      blocking_conn::ensure_client_initialized(p);
    } catch (const lib::AppError& e) {
      return e;
    }
    ADD_FAILURE() << "no error";
    return lib::AppError(ErrorCode::SYS_001, "");
  }
  testing::TempDir root_;
  std::shared_ptr<so::ScriptedServer> server_;
  std::unique_ptr<so::ScopedScriptedClient> client_;
};

TEST_F(OracleClientInit, ASecondClientDirectoryIsRefusedNamingMajorsOrPaths) {
  blocking_conn::ensure_client_initialized(at(root_ / "tools/oracle-instantclient-23"));
  // Both directory names carry a major, so the refusal can speak of 23 and 19. "plain" below has
  // none, and the message falls back to the two full paths.
  auto majors = failure(at(root_ / "elsewhere/oracle-instantclient-19"));
  EXPECT_TRUE(majors.is(ErrorCode::CONN_014));
  EXPECT_EQ(majors.message(), "This session already loaded Oracle Instant Client 23. Restart Quorvelin to connect with 19.");
  auto paths = failure(at(root_ / "plain"));
  EXPECT_TRUE(paths.is(ErrorCode::CONN_014));
  // The expected paths are canonical because the message shows resolved paths; a temporary root
  // that lies behind a symlink would otherwise not compare equal.
  auto loaded = fs::canonical(root_ / "tools/oracle-instantclient-23").string();
  EXPECT_EQ(paths.message(), "This session already loaded the Oracle Instant Client at " + loaded +
                                 ". Restart Quorvelin to connect with the client at " +
                                 fs::canonical(root_ / "plain").string() + ".");
  EXPECT_EQ(paths.context_value("loaded_client_dir"), loaded);
}

TEST_F(OracleClientInit, TheSameDirectorySpelledDifferentlyOnlyChecksTheMajor) {
  auto dir = root_ / "tools/oracle-instantclient-23";
  blocking_conn::ensure_client_initialized(at(dir));
  // A path with ".." and a symlink both resolve to the loaded directory, so neither counts as a
  // second client.
  fs::create_symlink(dir, root_ / "link");
  auto p = at(root_ / "tools/../tools/oracle-instantclient-23");
  blocking_conn::ensure_client_initialized(p);
  p.client_lib_dir = (root_ / "link").string();
  blocking_conn::ensure_client_initialized(p);
  // The directory still matches, so this fails on the version with CONN_001, not on the directory
  // with CONN_014. The comparison uses what the loaded client reports: 23.6.0.0.0 gives major 23,
  // which is not 19.
  p.client_major = 19;
  auto mismatch = failure(p);
  EXPECT_TRUE(mismatch.is(ErrorCode::CONN_001));
  auto canon = fs::canonical(dir).string();
  EXPECT_EQ(mismatch.message(),
            "This connection selected Oracle Instant Client 19, but the client loaded from " + canon +
                " is version 23. Install or select the 19 client for this connection, or set the connection to use "
                "23. The Instant Client loads once per process, so Quorvelin must be restarted before a different "
                "client directory can be loaded.");
  EXPECT_EQ(mismatch.context_value("loaded_client_version"), "23.6.0.0.0");
}

TEST_F(OracleClientInit, AContextCreatedElsewhereIsRefused) {
  // Creating the context directly bypasses ensure_client_initialized, which therefore has no
  // record of a loaded directory and cannot name one in its refusal.
  oracle_client::create_context({"/elsewhere", std::nullopt});
  auto e = failure(at(root_ / "c"));
  EXPECT_TRUE(e.is(ErrorCode::CONN_014));
  EXPECT_EQ(e.message().rfind("Oracle Instant Client was already loaded elsewhere in this process.", 0), 0u);
}

TEST_F(OracleClientInit, AnUnreadableDirectoryIsReported) {
  OracleConnectParams p;
  p.client_lib_dir = (root_ / "missing").string();
  auto e = failure(p);
  EXPECT_EQ(e.message().rfind("Oracle Instant Client directory " + p.client_lib_dir.value() + " is unreadable: ", 0),
            0u);
  // The explicit length of 8 keeps the NUL and the "b" after it; without it the string would end
  // at "/tmp/a".
  p.client_lib_dir = std::string("/tmp/a\0b", 8);
  EXPECT_TRUE(failure(p).is(ErrorCode::CONN_001));
  // Both refusals come before a context exists, so a bad directory does not use up the single
  // initialisation of the process.
  EXPECT_FALSE(oracle_client::context_exists());
}

TEST_F(OracleClientInit, LegacyAuthWritesSqlnetOnceAndOnlyWhenNothingElseConfiguresIt) {
  auto p = at(root_ / "ic");
  p.allow_legacy_auth = true;
  setenv("TNS_ADMIN", "   ", 1);  // blanks count as unset
  blocking_conn::ensure_client_initialized(p);
  fs::path file = fs::path(*p.client_config_dir) / "sqlnet.ora";
  std::ifstream in(file, std::ios::binary);
  std::string body((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(body, "SQLNET.ALLOWED_LOGON_VERSION_CLIENT = 8\n");
  // 39 visible characters plus the line feed. The file is read in binary mode so that no
  // line-ending translation can hide a difference.
  EXPECT_EQ(body.size(), 40u);
  unsetenv("TNS_ADMIN");
}

// One row of the sqlnet.ora decision. A null tns_admin leaves the variable unset, and name becomes
// the test's suffix, so it must be unique and made of letters, digits or underscores.
struct SqlnetCase {
  const char* name;
  const char* tns_admin;
  bool client_has_config;
  bool legacy;
  bool written;
};

class OracleSqlnet : public OracleClientInit, public ::testing::WithParamInterface<SqlnetCase> {};

TEST_P(OracleSqlnet, WrittenOnlyWhenNeeded) {
  const auto& c = GetParam();
  auto p = at(root_ / "ic");
  p.allow_legacy_auth = c.legacy;
  if (c.tns_admin) setenv("TNS_ADMIN", c.tns_admin, 1);
  // Creates a directory called tnsnames.ora, which is enough to make the client directory count as
  // configured.
  if (c.client_has_config) fs::create_directories(root_ / "ic/network/admin/tnsnames.ora");
  blocking_conn::ensure_client_initialized(p);
  EXPECT_EQ(fs::exists(fs::path(*p.client_config_dir) / "sqlnet.ora"), c.written);
  unsetenv("TNS_ADMIN");
}

// Only the first row expects a file. Each other row changes a single condition from it, so a
// failure points at that condition; the bytes that are not UTF-8 still count as a set TNS_ADMIN.
INSTANTIATE_TEST_SUITE_P(Cases, OracleSqlnet,
                         ::testing::Values(SqlnetCase{"legacy", nullptr, false, true, true},
                                           SqlnetCase{"not_legacy", nullptr, false, false, false},
                                           SqlnetCase{"tns_admin_set", "/etc/tns", false, true, false},
                                           SqlnetCase{"tns_admin_not_utf8", "\xff\xfe", false, true, false},
                                           SqlnetCase{"client_configured", nullptr, true, true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(OracleClientInit, ARightSqlnetIsNotRewritten) {
  auto p = at(root_ / "ic");
  p.allow_legacy_auth = true;
  fs::path dir(*p.client_config_dir);
  fs::create_directories(dir);
  {
    std::ofstream out(dir / "sqlnet.ora", std::ios::binary);
    out << "SQLNET.ALLOWED_LOGON_VERSION_CLIENT = 8\n";
  }
  // Backdating by a day makes a rewrite visible: it would move the time to now, whereas a fresh
  // file rewritten at once might show the same timestamp.
  auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(24);
  fs::last_write_time(dir / "sqlnet.ora", old_time);
  blocking_conn::ensure_client_initialized(p);
  EXPECT_EQ(fs::last_write_time(dir / "sqlnet.ora"), old_time);
}

TEST_F(OracleClientInit, AWrongSqlnetIsReplaced) {
  auto p = at(root_ / "ic");
  p.allow_legacy_auth = true;
  fs::path dir(*p.client_config_dir);
  fs::create_directories(dir);
  {
    std::ofstream out(dir / "sqlnet.ora", std::ios::binary);
    // The content is compared exactly, so 39 bytes instead of 40 is enough for the file to be
    // replaced.
    out << "SQLNET.ALLOWED_LOGON_VERSION_CLIENT = 8";  // no line feed
  }
  blocking_conn::ensure_client_initialized(p);
  std::ifstream in(dir / "sqlnet.ora", std::ios::binary);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), "SQLNET.ALLOWED_LOGON_VERSION_CLIENT = 8\n");
}

}  // namespace
}  // namespace quorvelin::providers::oracle
