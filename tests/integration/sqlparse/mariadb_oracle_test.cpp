// A real MariaDB server decides which statements its parser accepts: each text is
// sent with COM_STMT_PREPARE, which parses without running anything. Error 1064
// (ER_PARSE_ERROR) is a refusal; any other answer (unknown table, "not supported in
// the prepared statement protocol") means the syntax was accepted. Our MySQL
// grammars must agree, with and without backslash escapes.
#include <gtest/gtest.h>
#include <mysql.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "sqlparse/sqlparse.h"
#include "support/test_env.h"

extern char** environ;

namespace {

using quorvelin::testing::TempDir;

std::string program(const std::string& name) {
  std::string found = quorvelin::testing::find_program(name);
  if (found.empty() && ::access(("/usr/sbin/" + name).c_str(), X_OK) == 0) found = "/usr/sbin/" + name;
  return found;
}

pid_t spawn(const std::vector<std::string>& args, const std::string& log) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

class MariaDbServer {
 public:
  bool start() {
    std::string install = program("mariadb-install-db");
    std::string server = program("mariadbd");
    if (install.empty() || server.empty()) return false;
    std::string data = (dir_ / "data").string();
    log_ = (dir_ / "server.log").string();
    std::vector<std::string> user;
    if (::geteuid() == 0) user.push_back("--user=root");
    std::vector<std::string> init = {install, "--no-defaults", "--datadir=" + data, "--skip-test-db",
                                     "--auth-root-authentication-method=normal"};
    init.insert(init.end(), user.begin(), user.end());
    pid_t p = spawn(init, log_);
    int status = 0;
    if (p < 0 || ::waitpid(p, &status, 0) != p || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return false;
    port_ = quorvelin::testing::free_loopback_port();
    std::vector<std::string> run = {server,
                                    "--no-defaults",
                                    "--datadir=" + data,
                                    "--port=" + std::to_string(port_),
                                    "--bind-address=127.0.0.1",
                                    "--socket=" + (dir_ / "sock").string(),
                                    "--pid-file=" + (dir_ / "pid").string(),
                                    "--skip-grant-tables",
                                    "--innodb-buffer-pool-size=16M",
                                    "--skip-log-bin"};
    run.insert(run.end(), user.begin(), user.end());
    pid_ = spawn(run, log_);
    if (pid_ < 0) return false;
    // The server gives no readiness signal other than accepting connections.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while (std::chrono::steady_clock::now() < deadline) {
      if (connect()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return false;
  }

  ~MariaDbServer() {
    if (db_) mysql_close(db_);
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }

  MYSQL* db() { return db_; }
  std::string log() const {
    std::ifstream in(log_);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  bool connect() {
    MYSQL* db = mysql_init(nullptr);
    if (mysql_real_connect(db, "127.0.0.1", "root", "", nullptr, static_cast<unsigned>(port_), nullptr, 0) == nullptr) {
      mysql_close(db);
      return false;
    }
    db_ = db;
    return true;
  }

  TempDir dir_;
  std::string log_;
  int port_ = 0;
  pid_t pid_ = -1;
  MYSQL* db_ = nullptr;
};

// True when MariaDB's parser accepts the text (error 1064 is the only refusal).
bool server_accepts(MYSQL* db, const std::string& text, unsigned* error_code, std::string* message) {
  MYSQL_STMT* st = mysql_stmt_init(db);
  int rc = mysql_stmt_prepare(st, text.c_str(), text.size());
  *error_code = rc == 0 ? 0 : mysql_stmt_errno(st);
  *message = rc == 0 ? "" : mysql_stmt_error(st);
  mysql_stmt_close(st);
  return *error_code != 1064;
}

TEST(MariaDbOracle, AcceptsWhatMariaDbAccepts) {
  MariaDbServer server;
  if (!server.start()) {
    if (quorvelin::testing::running_in_ci()) FAIL() << "MariaDB could not be started:\n" << server.log();
    GTEST_SKIP() << "MariaDB is not available";
  }
  ASSERT_EQ(mysql_query(server.db(), "CREATE DATABASE d"), 0);
  ASSERT_EQ(mysql_select_db(server.db(), "d"), 0);
  ASSERT_EQ(mysql_query(server.db(), "CREATE TABLE t (a INT, b TEXT, id INT PRIMARY KEY)"), 0);

  struct Case {
    const char* text;
    bool backslash_sensitive;  // read differently with NO_BACKSLASH_ESCAPES
  };
  const Case cases[] = {
      {"SELECT `a` FROM `t` WHERE b = \"str\" # comment", false},
      {"SELECT 'it\\'s'", true},
      {"SELECT 'a\\' FROM t", true},
      {"SELECT 'a\\'b', 'c'", true},
      {"SELECT 'it''s'", false},
      {"SELECT 1 LIMIT 5, 10", false},
      {"SELECT a FROM t LOCK IN SHARE MODE", false},
      {"SELECT a FROM t FOR UPDATE", false},
      {"SELECT a FROM t INTO OUTFILE '/tmp/x'", false},
      {"SELECT a INTO @x FROM t", false},
      {"SELECT @a := 1, @@global.max_connections", false},
      {"SELECT GROUP_CONCAT(a ORDER BY b SEPARATOR ',') FROM t", false},
      {"SELECT a FROM t FORCE INDEX (PRIMARY) WHERE 1", false},
      {"SELECT 1abc FROM t", false},
      {"SELECT DATE_ADD(now(), INTERVAL 1 DAY), a + INTERVAL 2 HOUR FROM t", false},
      {"SELECT a || b, a && b, a XOR b, 5 DIV 2, 5 MOD 2, !a, a <=> b FROM t", false},
      {"SELECT * FROM t WHERE MATCH (b) AGAINST ('x' IN BOOLEAN MODE)", false},
      {"SELECT CONVERT(a, CHAR), CONVERT(b USING utf8mb4), CAST(a AS UNSIGNED) FROM t", false},
      {"SELECT _utf8mb4'abc', N'x', x'41', 0x41, b'01'", false},
      {"SELECT json_extract(b, '$.c') FROM t", false},
      {"SELECT SQL_CALC_FOUND_ROWS a FROM t", false},
      {"SELECT 1 --1", false},
      {"SELECT /*!50000 1 + */ 1", false},
      {"SELECT /*!50000 DROP */ 1", false},
      {"SELECT \"a\" \"b\" \"c\"", false},
      {"SELEC 1", false},
      {"SELECT * FROM", false},
      {"SELECT a FROM t WHERE", false},
      {"SHOW TABLES", false},
      {"SHOW FULL TABLES FROM d LIKE 'x%'", false},
      {"SHOW DATABASES", false},
      {"SHOW CREATE TABLE t", false},
      {"SHOW COLUMNS FROM t", false},
      {"SHOW GLOBAL VARIABLES LIKE 'x%'", false},
      {"DESCRIBE t", false},
      {"EXPLAIN SELECT 1", false},
      {"REPLACE INTO t VALUES (1, 'x', 1)", false},
      {"INSERT INTO t SET a = 1 ON DUPLICATE KEY UPDATE a = VALUES(a)", false},
      {"INSERT IGNORE INTO t (a) VALUES (1), (2)", false},
      {"UPDATE t SET a = a + 1 ORDER BY id LIMIT 1", false},
      {"DELETE FROM t WHERE a = 1 ORDER BY id LIMIT 3", false},
      {"DELETE t FROM t JOIN t AS u ON t.id = u.id", false},
      {"SET @a = 1", false},
      {"SET SESSION sql_mode = 'ANSI'", false},
      {"SET NAMES utf8mb4", false},
      {"SET TRANSACTION ISOLATION LEVEL READ COMMITTED", false},
      {"USE d", false},
      {"CALL p(1)", false},
      {"CREATE TABLE t2 SELECT * FROM t", false},
      {"CREATE TABLE t3 (a INT)", false},
      {"LOCK TABLES t WRITE", false},
      {"UNLOCK TABLES", false},
      {"ANALYZE TABLE t", false},
      {"START TRANSACTION", false},
      {"SELECT TOP 1 * FROM t", false},
      {"SELECT a FROM t WITH (NOLOCK)", false},
      {"SELECT a::int FROM t", false},
      {"SELECT $$x$$", false},
      {"PRAGMA x", false},
  };
  for (sqlparse::Dialect dialect : {sqlparse::Dialect::MySql, sqlparse::Dialect::MySqlNoBackslashEscapes}) {
    const char* mode = dialect == sqlparse::Dialect::MySql ? "SET SESSION sql_mode = ''"
                                                           : "SET SESSION sql_mode = 'NO_BACKSLASH_ESCAPES'";
    ASSERT_EQ(mysql_query(server.db(), mode), 0);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(sqlparse::dialect_name(dialect)) + ": " + c.text);
      unsigned code = 0;
      std::string message;
      bool theirs = server_accepts(server.db(), c.text, &code, &message);
      auto ours = sqlparse::parse(c.text, dialect);
      EXPECT_EQ(ours.ok(), theirs) << "mariadb: " << code << " " << message
                                   << "\nours: " << (ours ? "accepted" : ours.error().message);
      // No fragment we accept may be one the server refuses (header-only statements aside).
      auto tokens = sqlparse::tokenize(c.text, dialect);
      if (!tokens) continue;
      for (const sqlparse::Token& t : tokens.value()) {
        std::string prefix(c.text, t.span.begin);
        auto cut = sqlparse::parse(prefix, dialect);
        if (!cut || cut.value().empty()) continue;
        if (dynamic_cast<const sqlparse::UtilityStatement*>(cut.value().front().get())) continue;
        SCOPED_TRACE(prefix);
        EXPECT_TRUE(server_accepts(server.db(), prefix, &code, &message)) << "mariadb: " << code << " " << message;
      }
    }
  }
}

}  // namespace
