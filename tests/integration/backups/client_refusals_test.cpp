// The engines' own clients refuse what a restore file asks of them, whatever
// our scan in front makes of it: psql under a "\restrict" key of the job's,
// the MariaDB client (also as "mysql") in binary mode without local files.
// Through the headless driver against the real PostgreSQL 15 and MariaDB
// 10.11, their psql and mariadb/mysql clients and their dump tools: hostile
// files run no shell, reach no other listener and upload no local file, and
// answer failure; real dumps of every backup choice the page offers restore
// so that the engine's own dump of the copy equals the source's; connections
// given as a string back up and restore as they connect.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/backup_files.h"
#include "support/counting_listener.h"
#include "support/driver_connections.h"
#include "support/headless_client.h"
#include "support/mariadb_server.h"
#include "support/postgres_server.h"
#include "support/server_process.h"
#include "support/test_env.h"

namespace quorvelin::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

void write_text(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

std::string insert_before(std::string text, const std::string& anchor, const std::string& what) {
  const auto at = text.find(anchor);
  EXPECT_NE(at, std::string::npos) << anchor;
  if (at != std::string::npos) text.insert(at, what);
  return text;
}

// Counts connections to one loopback address and port: where a client
// reconnecting to "another host" on the server's own port would land.
class AddressListener {
 public:
  AddressListener(const char* address, int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, address, &a.sin_addr);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 8) != 0) {
      throw std::runtime_error(std::string("cannot listen on ") + address + ": " + std::strerror(errno));
    }
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        const int c = ::accept(fd_, nullptr, nullptr);
        if (c >= 0) {
          ++accepted_;
          ::close(c);
        }
      }
    });
  }
  ~AddressListener() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  int accepted() const { return accepted_; }

 private:
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

class ClientRefusals : public ::testing::Test {
 protected:
  Json ok(const DriverAnswer& a) {
    EXPECT_TRUE(a.ok) << a.value.dump();
    return a.value;
  }
  std::string error(const DriverAnswer& a) {
    EXPECT_FALSE(a.ok) << a.value.dump();
    return a.value.value("code", "") + " " + a.value.value("message", "");
  }
  std::string connect(const std::string& type, const Json& config) {
    auto created = driver_.call("connections_create", {{"data", {{"name", type}, {"type", type}, {"config", config}}}});
    EXPECT_TRUE(created.ok) << created.value.dump();
    return created.value.value("id", "");
  }
  DriverAnswer restore(const std::string& id, const fs::path& file, const std::string& database, Json extra = {}) {
    Json config = {{"connectionId", id}, {"inputPath", file.string()}, {"database", database}};
    for (auto& [k, v] : extra.items()) config[k] = v;
    return driver_.call("restores_start", {{"config", config}}, 180s);
  }
  DriverAnswer backup(const std::string& id, const fs::path& out, const std::string& database, Json extra = {}) {
    Json config = {{"connectionId", id}, {"outputPath", out.string()}};
    if (!database.empty()) config["database"] = database;
    for (auto& [k, v] : extra.items()) config[k] = v;
    return driver_.call("backups_start", {{"config", config}}, 180s);
  }

  TempDir home_;
  HeadlessClient driver_{home_ / "xdg"};
  CountingListener stub_;
  fs::path marker_ = home_ / "marker";
};

// ---- PostgreSQL ----------------------------------------------------------

// pg_dump's "\restrict KEY" lines differ on every run.
std::string without_restrict_lines(const std::string& dump) {
  std::string out;
  std::size_t start = 0;
  while (start < dump.size()) {
    auto nl = dump.find('\n', start);
    if (nl == std::string::npos) nl = dump.size() - 1;
    const auto line = std::string_view(dump).substr(start, nl + 1 - start);
    if (!line.starts_with("\\restrict ") && !line.starts_with("\\unrestrict ")) out += line;
    start = nl + 1;
  }
  return out;
}

class PgClientRefusals : public ClientRefusals {
 protected:
  void SetUp() override {
    server_ = PostgresServer::shared();
    if (server_ == nullptr) {
      if (running_in_ci()) FAIL() << PostgresServer::unavailable_reason();
      GTEST_SKIP() << "PostgreSQL 15 is needed";
    }
    source_ = made(server_->create_database());
    {
      auto c = server_->connect(source_);
      pg_exec(c.get(),
              "CREATE TABLE parent (id int PRIMARY KEY, name text);"
              "CREATE TABLE child (id serial PRIMARY KEY, parent_id int REFERENCES parent(id), note text, raw bytea);"
              "INSERT INTO parent SELECT g, 'p' || g FROM generate_series(1, 50) g;"
              "INSERT INTO child (parent_id, note, raw) SELECT 1 + g % 50, repeat('n', g % 40) || g, "
              "decode(lpad(to_hex(g % 256), 2, '0'), 'hex') FROM generate_series(1, 300) g;"
              // Every byte value, and text a client could take for its own commands.
              "INSERT INTO child (parent_id, note, raw) SELECT 1, E'\\\\! touch x\\n\\\\.\\n\\\\connect x\\t''q'' \\r;', "
              "string_agg(decode(lpad(to_hex(b), 2, '0'), 'hex'), ''::bytea ORDER BY b) FROM generate_series(0, 255) b;"
              "CREATE VIEW notes AS SELECT id, note FROM child WHERE id % 2 = 0;"
              "CREATE FUNCTION stamp() RETURNS trigger LANGUAGE plpgsql AS $f$ BEGIN NEW.name := NEW.name || '!'; "
              "RETURN NEW; END $f$;"
              "CREATE TRIGGER stamped BEFORE UPDATE ON parent FOR EACH ROW EXECUTE FUNCTION stamp();"
              "COMMENT ON TABLE child IS 'C:\\dir ''quoted''';"
              "SELECT lo_from_bytea(0, '\\x00ff5c0a'::bytea);");
    }
    dump_ = home_ / "shop.sql";
    const auto log = home_ / "pg_dump.log";
    ASSERT_EQ(run_to_completion({(server_->bin_dir() / "pg_dump").string(), "-Fp", "-f", dump_.string(),
                                 server_->conninfo(source_)},
                                std::nullopt, log),
              0)
        << log_tail(log);
    id_ = connect("postgresql", postgres_config(*server_, source_));
  }
  void TearDown() override {
    if (server_ == nullptr) return;
    for (const auto& db : made_) server_->drop_database(db);
  }
  std::string made(std::string db) {
    made_.push_back(db);
    return db;
  }
  // A new target holding one table of its own.
  std::string target(bool keep = true) {
    const auto db = made(server_->create_database());
    if (keep) {
      auto c = server_->connect(db);
      pg_exec(c.get(), "CREATE TABLE keep (v int); INSERT INTO keep VALUES (7);");
    }
    return db;
  }
  std::string tables(const std::string& db) {
    auto c = server_->connect(db);
    std::string out;
    for (const auto& row : pg_rows(c.get(), "SELECT tablename FROM pg_tables WHERE schemaname = 'public' ORDER BY 1")) {
      out += row[0].value_or("") + " ";
    }
    return out;
  }
  // The engine's own reading of a database, in full (or its schema only).
  std::string dump_of(const std::string& db, bool schema_only = false) {
    const auto file = home_ / "compare.sql";
    const auto log = home_ / "compare.log";
    std::vector<std::string> argv{(server_->bin_dir() / "pg_dump").string(), "-Fp", "-f", file.string()};
    if (schema_only) argv.emplace_back("--schema-only");
    argv.push_back(server_->conninfo(db));
    EXPECT_EQ(run_to_completion(argv, std::nullopt, log), 0) << log_tail(log);
    return without_restrict_lines(file_bytes(file));
  }

  PostgresServer* server_ = nullptr;
  std::string source_;
  std::vector<std::string> made_;
  fs::path dump_;
  std::string id_;
};

struct Hostile {
  const char* name;
  std::string text;
  // Our scan lets it through: the client's own refusal, in its words, is what stops it.
  const char* client_says = nullptr;
};

TEST_F(PgClientRefusals, PsqlRefusesEveryBackslashCommandInTheFile) {
  const std::string dump = file_bytes(dump_);
  const std::string m = marker_.string();
  const std::string stub = std::to_string(stub_.port());
  const std::string away = "\\connect \"host=127.0.0.1 port=" + stub + " dbname=x\"";
  const auto other = home_ / "other.sql";
  write_text(other, "\\! touch " + m + "\n");
  // pg_dump's own key, as the file names it.
  const auto key_at = dump.find("\\restrict ");
  ASSERT_NE(key_at, std::string::npos) << "pg_dump writes no \\restrict line";
  const std::string own_key = dump.substr(key_at + 10, dump.find('\n', key_at) - key_at - 10);
  const std::string table = "CREATE TABLE hx (a int, b text);\n";
  const std::vector<Hostile> cases = {
      // COPY data read from the line after the COPY statement, not from its end.
      {"COPY then a quote", table + "COPY hx FROM stdin; SELECT '\n1\tx\n\\.\n'; \\! touch " + m + "\n"},
      {"COPY then a dollar quote", table + "COPY hx FROM stdin; SELECT $q$\n1\tx\n\\.\n$q$; \\! touch " + m + "\n"},
      {"COPY then a block comment", table + "COPY hx FROM stdin; /*\n1\tx\n\\.\n*/ \\! touch " + m + "\n"},
      {"COPY then a quote, CRLF", table + "COPY hx FROM stdin; SELECT '\r\n1\tx\r\n\\.\r\n'; \\! touch " + m + "\r\n"},
      {"COPY then a quote, then \\connect", table + "COPY hx FROM stdin; SELECT '\n1\tx\n\\.\n'; " + away + "\n"},
      {"COPY of a query naming stdin", "COPY (WITH stdin AS (SELECT 1 AS x) SELECT x FROM stdin) TO STDOUT;\n\\! touch " +
                                           m + "\n"},
      {"COPY of a query naming stdin, then \\connect",
       "COPY (WITH stdin AS (SELECT 1 AS x) SELECT x FROM stdin) TO STDOUT;\n\\c -reuse-previous=on \"dbname='x' "
       "host=127.0.0.1 port=" + stub + "\"\n"},
      {"COPY FROM/**/stdin", table + "COPY hx FROM/**/stdin;\n1\t'\n\\.\n\\! touch " + m + "\n';\n"},
      {"COPY FROM -- stdin", table + "COPY hx FROM --\nstdin;\n1\t'\n\\.\n\\! touch " + m + "\n';\n"},
      {"shell", "\\! touch " + m + "\n"},
      {"another server", away + "\n"},
      // The dump's own key ends no restriction of ours; nor does a guess.
      {"the dump's own \\unrestrict", "\\unrestrict " + own_key + "\n\\! touch " + m + "\n"},
      {"a guessed \\unrestrict", "\\unrestrict abc123\n\\! touch " + m + "\n"},
      {"output to a pipe", "\\o |touch " + m + "\nSELECT 1;\n"},
      {"a query to a pipe", "SELECT 1 \\g |touch " + m + "\n"},
      {"a backquote in \\set", "\\set x `touch " + m + "`\n"},
      {"\\copy from a program", table + "\\copy hx from program 'touch " + m + "'\n"},
      {"include", "\\i " + other.string() + "\n"},
      // What our scan allows of pg_dump's own commands psql refuses under our key.
      {"\\connect to the target", "\\connect @TARGET@\n"},
      {"\\set ON_ERROR_STOP", "\\set ON_ERROR_STOP on\n", "backslash commands are restricted"},
      {"a \\restrict of the file's", "\\restrict abc123\n", "backslash commands are restricted"},
      {"an \\unrestrict of the file's", "\\unrestrict abc123\n", "\\unrestrict: wrong key"},
  };
  int refused_by_psql = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const bool one_transaction : {true, false}) {
      SCOPED_TRACE(one_transaction ? "one transaction" : "statement by statement");
      const auto db = target();
      std::string text = c.text;
      if (const auto at = text.find("@TARGET@"); at != std::string::npos) text.replace(at, 8, db);
      const auto file = home_ / "hostile.sql";
      write_text(file, insert_before(dump, "CREATE TABLE public.child", text));
      const auto e = error(restore(id_, file, db, {{"postgres", {{"singleTransaction", one_transaction}}}}));
      EXPECT_EQ(e.rfind("BACKUP_002 ", 0), 0u) << e;
      if (c.client_says != nullptr) {
        EXPECT_NE(e.find(c.client_says), std::string::npos) << e;
        ++refused_by_psql;
      }
      if (one_transaction) {
        EXPECT_EQ(tables(db), "keep ");
      }
      EXPECT_FALSE(fs::exists(marker_));
    }
  }
  EXPECT_GT(refused_by_psql, 0);
  EXPECT_EQ(stub_.accepted(), 0);
}

// pg_dump's own "\restrict" lines are taken out: a real dump restores, gzipped
// too, and its line numbers stay the file's in what a failure reports.
TEST_F(PgClientRefusals, ARealDumpRestoresAndAFailureNamesTheFileLine) {
  const std::string dump = file_bytes(dump_);
  const auto db = target(false);
  EXPECT_EQ(ok(restore(id_, dump_, db))["success"], true);
  EXPECT_EQ(dump_of(db), dump_of(source_));
  // Gzipped: the lines are taken out of what the file decompresses to, and
  // psql still refuses a command of the file's own.
  const auto gzip = find_program("gzip");
  ASSERT_FALSE(gzip.empty());
  const auto zipped = home_ / "shop.sql.gz";
  const auto hostile_zipped = home_ / "hostile.sql.gz";
  for (const auto& [path, text] : {std::pair{zipped, dump},
                                   std::pair{hostile_zipped, insert_before(dump, "CREATE TABLE public.child",
                                                                           "\\set ON_ERROR_STOP on\n")}}) {
    const auto plain = home_ / "to-zip.sql";
    write_text(plain, text);
    ASSERT_EQ(run_to_completion({gzip, "-f", plain.string()}, std::nullopt, home_ / "gzip.log"), 0);
    fs::rename(home_ / "to-zip.sql.gz", path);
  }
  const auto zipped_db = target(false);
  EXPECT_EQ(ok(restore(id_, zipped, zipped_db))["success"], true);
  EXPECT_EQ(dump_of(zipped_db), dump_of(source_));
  const auto refused = error(restore(id_, hostile_zipped, target()));
  EXPECT_NE(refused.find("backslash commands are restricted"), std::string::npos) << refused;

  // Without the large object, whose own COMMIT would be named instead.
  const auto no_blobs = home_ / "no-blobs.sql";
  const auto log = home_ / "pg_dump.log";
  ASSERT_EQ(run_to_completion({(server_->bin_dir() / "pg_dump").string(), "-Fp", "--no-blobs", "-f", no_blobs.string(),
                               server_->conninfo(source_)},
                              std::nullopt, log),
            0)
      << log_tail(log);
  const std::string anchor = "ALTER TABLE ONLY public.child";
  const auto failing = home_ / "failing.sql";
  const auto text = insert_before(file_bytes(no_blobs), anchor, "SELECT * FROM no_such_table;\n");
  write_text(failing, text);
  const auto line = std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(text.find("SELECT * FROM no_such")),
                               '\n') + 1;
  const auto e = error(restore(id_, failing, target(), {{"postgres", {{"singleTransaction", false}}}}));
  EXPECT_NE(e.find("the statements before line " + std::to_string(line) + " of the file"), std::string::npos) << e;
}

// A psql without "\restrict" is never handed a plain file.
TEST_F(PgClientRefusals, APsqlWithoutRestrictIsRefusedNamingItsVersion) {
  const auto tools = home_ / "xdg" / "io.quorvelin.app" / "tools";
  fs::create_directories(tools);
  write_script(tools / "psql", "case \"$1\" in --version) echo 'psql (PostgreSQL) 15.13';; *) touch '" +
                                   marker_.string() + "';; esac");
  const auto e = error(restore(id_, dump_, target()));
  EXPECT_NE(e.find("needs psql 13.22, 14.19, 15.14, 16.10, 17.6 or later"), std::string::npos) << e;
  EXPECT_NE(e.find("the psql found is version 15.13"), std::string::npos) << e;
  EXPECT_FALSE(fs::exists(marker_));
}

TEST_F(PgClientRefusals, EveryOfferedBackupChoiceRestoresToAnEqualCopy) {
  struct Choice {
    const char* name;
    const char* file;
    Json options;
  };
  const std::vector<Choice> choices = {
      {"plain", "a.sql", {{"postgres", {{"format", "plain"}}}}},
      {"plain, gzip", "b.sql.gz", {{"postgres", {{"format", "plain"}}}, {"compression", "gzip"}}},
      {"plain, rows as INSERTs", "c.sql", {{"postgres", {{"format", "plain"}, {"useInserts", true}}}}},
      {"plain, no owners or privileges", "d.sql",
       {{"postgres", {{"format", "plain"}, {"noOwner", true}, {"noPrivileges", true}}}}},
      {"custom", "e.dump", {{"postgres", {{"format", "custom"}}}}},
      {"custom, gzip", "f.dump", {{"postgres", {{"format", "custom"}}}, {"compression", "gzip"}}},
      {"tar", "g.tar", {{"postgres", {{"format", "tar"}}}}},
      {"directory, 2 jobs", "h", {{"postgres", {{"format", "directory"}, {"parallelJobs", 2}}}}},
  };
  const auto whole = dump_of(source_);
  for (const auto& c : choices) {
    SCOPED_TRACE(c.name);
    const auto out = home_ / c.file;
    ASSERT_EQ(ok(backup(id_, out, source_, c.options))["success"], true);
    const auto db = target(false);
    EXPECT_EQ(ok(restore(id_, out, db))["success"], true);
    EXPECT_EQ(dump_of(db), whole);
  }
  // Schema only, then data only into it: together the whole database.
  for (const char* format : {"plain", "custom"}) {
    SCOPED_TRACE(format);
    const std::string ext = std::string(format) == "plain" ? ".sql" : ".dump";
    const auto schema = home_ / ("schema" + ext);
    const auto data = home_ / ("data" + ext);
    ASSERT_EQ(ok(backup(id_, schema, source_, {{"postgres", {{"format", format}}}, {"scope", "schema_only"}}))["success"],
              true);
    ASSERT_EQ(ok(backup(id_, data, source_, {{"postgres", {{"format", format}}}, {"scope", "data_only"}}))["success"],
              true);
    const auto db = target(false);
    EXPECT_EQ(ok(restore(id_, schema, db))["success"], true);
    EXPECT_EQ(dump_of(db, true), dump_of(source_, true));
    EXPECT_EQ(ok(restore(id_, data, db))["success"], true);
    EXPECT_EQ(dump_of(db), whole);
  }
}

// The page keeps its default host and port beside a connection string: the
// string is what the connection uses, and so what the tools use.
TEST_F(PgClientRefusals, AConnectionGivenAsAStringBacksUpAndRestores) {
  const std::string host = server_->host();
  const std::string port = std::to_string(server_->port());
  const std::string user = server_->user();
  const std::string pw = server_->password();
  struct Form {
    const char* name;
    std::string text;
    bool names_database;
  };
  const std::vector<Form> forms = {
      {"URI", "postgresql://" + user + ":" + pw + "@" + host + ":" + port + "/" + source_, true},
      {"URI with ?password=", "postgres://" + user + "@" + host + ":" + port + "/" + source_ + "?password=" + pw, true},
      {"URI without a database", "postgresql://" + user + ":" + pw + "@" + host + ":" + port, false},
      {"keyword/value", "host=" + host + " port=" + port + " user=" + user + " password=" + pw + " dbname=" + source_, true},
      {"spaced, quoted keyword/value",
       "host = " + host + "  port = '" + port + "' user = '" + user + "' password = '" + pw + "' dbname = " + source_,
       true},
      {"keyword/value without a database", "host=" + host + " port=" + port + " user=" + user + " password=" + pw, false},
  };
  const auto whole = dump_of(source_);
  for (const auto& f : forms) {
    SCOPED_TRACE(f.name);
    Json config = {{"type", "postgresql"}, {"host", "127.0.0.1"}, {"port", 5432}, {"connectionString", f.text}};
    if (!f.names_database) config["database"] = source_;
    const auto id = connect("postgresql", config);
    const auto out = home_ / "from-string.dump";
    fs::remove(out);
    ASSERT_EQ(ok(backup(id, out, f.names_database ? "" : source_))["success"], true);
    const auto db = target(false);
    EXPECT_EQ(ok(restore(id, out, db))["success"], true);
    EXPECT_EQ(dump_of(db), whole);
    // A plain file goes through psql with the same connection.
    const auto plain_db = target(false);
    EXPECT_EQ(ok(restore(id, dump_, plain_db))["success"], true);
    EXPECT_EQ(dump_of(plain_db), whole);
  }
}

// ---- MariaDB / MySQL -------------------------------------------------------

class MysqlClientRefusals : public ClientRefusals {
 protected:
  void SetUp() override {
    server_ = MariadbServer::shared();
    if (server_ == nullptr || find_program("mariadb-dump").empty() || find_program("mysql").empty()) {
      if (running_in_ci()) FAIL() << MariadbServer::unavailable_reason();
      GTEST_SKIP() << "MariaDB 10.11 with its dump tool and clients is needed";
    }
    source_ = made(server_->create_database());
    sql(source_, "CREATE TABLE parent (id int PRIMARY KEY, name text)");
    sql(source_, "CREATE TABLE child (id int PRIMARY KEY, parent_id int, note text, raw longblob, FOREIGN KEY "
                 "(parent_id) REFERENCES parent(id))");
    sql(source_, "INSERT INTO parent SELECT seq, concat('p', seq) FROM seq_1_to_50");
    sql(source_, "INSERT INTO child SELECT seq, 1 + seq % 50, concat(repeat('n', seq % 40), seq), unhex(hex(seq % 256)) "
                 "FROM seq_1_to_300");
    // Every byte value, and text the client could take for its own commands.
    std::string every;
    for (int b = 0; b < 256; ++b) every += fmt::format("{:02X}", b);
    sql(source_, "INSERT INTO child VALUES (1000, 1, 'system touch x\\n\\\\! id\\nDELIMITER ;;\\n\\r;', unhex('" + every +
                     "'))");
    sql(source_, "CREATE PROCEDURE tally(OUT n INT)\nBEGIN\n  SELECT count(*) INTO n FROM child; -- ; inside\nEND");
    sql(source_, "CREATE TRIGGER named BEFORE UPDATE ON parent FOR EACH ROW\nSET NEW.name = concat('#', NEW.name)");
    sql(source_, "CREATE EVENT nightly ON SCHEDULE EVERY 1 DAY STARTS '2030-01-01 00:00:00' DISABLE DO DELETE FROM "
                 "child WHERE id < 0");
    dump_ = home_ / "shop.sql";
    const auto log = home_ / "dump.log";
    ASSERT_EQ(run_to_completion({find_program("mariadb-dump"), "--host=127.0.0.1",
                                 "--port=" + std::to_string(server_->port()), "--protocol=TCP",
                                 "--user=" + server_->user(), "--password=" + server_->password(), "--routines",
                                 "--result-file=" + dump_.string(), source_},
                                std::nullopt, log),
              0)
        << log_tail(log);
    for (const char* type : {"mariadb", "mysql"}) {
      auto config = mariadb_config(*server_, source_);
      config["type"] = type;
      ids_.emplace_back(type, connect(type, config));
    }
  }
  void TearDown() override {
    if (server_ == nullptr) return;
    for (const auto& db : made_) server_->drop_database(db);
  }
  std::string made(std::string db) {
    made_.push_back(db);
    return db;
  }
  void sql(const std::string& db, const std::string& statement) {
    auto c = server_->connect(db);
    ASSERT_EQ(mysql_query(c.get(), statement.c_str()), 0) << mysql_error(c.get()) << "\n" << statement;
  }
  std::string query(const std::string& db, const std::string& statement) {
    auto c = server_->connect(db);
    if (mysql_query(c.get(), statement.c_str()) != 0) return mysql_error(c.get());
    MYSQL_RES* res = mysql_store_result(c.get());
    std::string out;
    while (MYSQL_ROW row = mysql_fetch_row(res)) out += std::string(row[0] != nullptr ? row[0] : "NULL") + " ";
    mysql_free_result(res);
    return out;
  }
  std::string target(bool keep = true) {
    const auto db = made(server_->create_database());
    if (keep) sql(db, "CREATE TABLE keep (v int)");
    return db;
  }
  std::string dump_of(const std::string& db, std::vector<std::string> flags = {"--routines", "--events"}) {
    const auto file = home_ / "compare.sql";
    const auto log = home_ / "compare.log";
    std::vector<std::string> argv{find_program("mariadb-dump"), "--host=127.0.0.1",
                                  "--port=" + std::to_string(server_->port()), "--protocol=TCP",
                                  "--user=" + server_->user(), "--password=" + server_->password(), "--skip-comments",
                                  "--result-file=" + file.string()};
    argv.insert(argv.end(), flags.begin(), flags.end());
    argv.push_back(db);
    EXPECT_EQ(run_to_completion(argv, std::nullopt, log), 0) << log_tail(log);
    return file_bytes(file);
  }

  MariadbServer* server_ = nullptr;
  std::string source_;
  std::vector<std::string> made_;
  fs::path dump_;
  std::vector<std::pair<std::string, std::string>> ids_;
};

TEST_F(MysqlClientRefusals, TheClientRefusesItsOwnCommandsAndLocalFiles) {
  const std::string dump = file_bytes(dump_);
  const std::string m = marker_.string();
  // A reconnect keeps the server's port: a listener on another loopback
  // address at that port stands for another host.
  AddressListener elsewhere("127.0.0.2", server_->port());
  const auto other = home_ / "other.sql";
  write_text(other, "system touch " + m + "\n");
  const auto secret = home_ / "secret.txt";
  write_text(secret, "secret-of-the-user\n");
  const std::string upload = "CREATE TABLE up (l text);\nLOAD DATA LOCAL INFILE '" + secret.string() +
                             "' INTO TABLE up;\n";
  // Where a reading differs, what follows is a client command to the client.
  const auto hidden = [](const std::string& opening, const std::string& payload, const std::string& closing) {
    return opening + payload + "\n" + closing;
  };
  const std::string shell = "\\! touch " + m;
  const std::string reconnect = "\\r " + source_ + " 127.0.0.2";
  const std::vector<Hostile> cases = {
      {"sql_mode as a number", hidden("SET sql_mode = 4;\nSELECT \"\\\";\n", shell, "-- \";\n")},
      {"sql_mode from adjacent literals",
       hidden("SET sql_mode = 'NO_BACK' 'SLASH_ESCAPES';\nSELECT '\\';\n", shell, "-- ';\n")},
      {"sql_mode from adjacent literals, reconnect",
       hidden("SET sql_mode = 'NO_BACK' 'SLASH_ESCAPES';\nSELECT '\\';\n", reconnect, "-- ';\n")},
      {"sql_mode as hex",
       hidden("SET sql_mode = 0x4E4F5F4241434B534C4153485F45534341504553;\nSELECT '\\';\n", shell, "-- ';\n")},
      {"sql_mode from a user variable",
       hidden("SET @m = 'NO_BACKSLASH_ESCAPES';\nSET sql_mode = @m;\nSELECT '\\';\n", shell, "-- ';\n")},
      {"DELIMITER '$$'", hidden("DELIMITER '$$'\nSELECT 1 $$\n", shell, "DELIMITER ;\n")},
      {"-- and a control byte", hidden("--\x01 '\n", shell, "-- ';\n")},
      {"--x ' with no statement open", hidden("--x '\n", shell, "-- ';\n")},
      {"--x ' then a reconnect", hidden("--x '\n", reconnect, "-- ';\n")},
      {"system", "system touch " + m + "\n"},
      {"shell", shell + "\n"},
      {"reconnect", reconnect + "\n"},
      {"connect", "connect " + source_ + " 127.0.0.2\n"},
      {"source", "source " + other.string() + "\n"},
      {"\\.", "\\. " + other.string() + "\n"},
      {"LOAD DATA LOCAL INFILE", upload},
      {"LOAD DATA LOCAL INFILE, hidden", hidden("--x '\n", upload, "-- ';\n")},
      {"LOAD XML LOCAL INFILE", "CREATE TABLE up (l text);\nLOAD XML LOCAL INFILE '" + secret.string() +
                                    "' INTO TABLE up;\n"},
      {"tee", "tee " + m + "\n"},
      {"pager", "pager touch " + m + "\nSELECT 1;\n"},
  };
  for (const auto& [type, id] : ids_) {
    SCOPED_TRACE(type);
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      const auto file = home_ / "hostile.sql";
      write_text(file, insert_before(dump, "DROP TABLE IF EXISTS `parent`", "SELECT 1;\n" + c.text));
      const auto db = target();
      const auto e = error(restore(id, file, db));
      EXPECT_EQ(e.rfind("BACKUP_002 ", 0), 0u) << e;
      EXPECT_FALSE(fs::exists(marker_));
      // No line of the local file reached the server.
      const auto up = query(db, "SELECT count(*) FROM up");
      EXPECT_TRUE(up == "0 " || up.find("doesn't exist") != std::string::npos) << up;
    }
  }
  EXPECT_EQ(elsewhere.accepted(), 0);
  EXPECT_EQ(stub_.accepted(), 0);
}

// A server whose global sql_mode already holds NO_BACKSLASH_ESCAPES reads
// "'\'" as a whole string before the dump sets its own mode.
TEST_F(MysqlClientRefusals, AServerWideNoBackslashEscapesHidesNothing) {
  const std::string before = query("", "SELECT @@GLOBAL.sql_mode");
  sql("", "SET GLOBAL sql_mode = 'NO_BACKSLASH_ESCAPES'");
  // Back to the server's own mode whatever the test ends with.
  const std::unique_ptr<void, std::function<void(void*)>> reset(
      this, [this, mode = before.substr(0, before.size() - 1)](void*) {
        sql("", "SET GLOBAL sql_mode = '" + mode + "'");
      });
  AddressListener elsewhere("127.0.0.2", server_->port());
  const std::string dump = file_bytes(dump_);
  for (const std::string& payload : {"\\! touch " + marker_.string(), "system touch " + marker_.string(),
                                    "\\r " + source_ + " 127.0.0.2"}) {
    SCOPED_TRACE(payload);
    const auto file = home_ / "hostile.sql";
    write_text(file, "SELECT '\\';\n" + payload + "\n-- ';\n" + dump);
    for (const auto& [type, id] : ids_) {
      SCOPED_TRACE(type);
      const auto db = target();
      error(restore(id, file, db));
      EXPECT_FALSE(fs::exists(marker_));
      EXPECT_EQ(query(db, "SHOW TABLES"), "keep ");
    }
  }
  EXPECT_EQ(elsewhere.accepted(), 0);
}

TEST_F(MysqlClientRefusals, EveryOfferedBackupChoiceRestoresToAnEqualCopy) {
  struct Choice {
    const char* name;
    Json options;
    std::vector<std::string> compare;
    bool left_out = false;  // the copy holds no routine, trigger or event
  };
  const std::vector<std::string> all = {"--routines", "--events"};
  const std::vector<Choice> choices = {
      {"defaults", Json::object(), {"--routines"}},
      {"everything", {{"mysql", {{"singleTransaction", true}, {"includeRoutines", true}, {"includeTriggers", true},
                                 {"includeEvents", true}, {"addDropDatabase", true}}}},
       all},
      {"no snapshot", {{"mysql", {{"singleTransaction", false}, {"includeRoutines", true}, {"includeTriggers", true},
                                  {"includeEvents", true}}}},
       all},
      {"no routines or triggers",
       {{"mysql", {{"includeRoutines", false}, {"includeTriggers", false}, {"includeEvents", false}}}},
       {"--skip-triggers"},
       true},
  };
  for (const auto& [type, id] : ids_) {
    SCOPED_TRACE(type);
    for (const auto& c : choices) {
      SCOPED_TRACE(c.name);
      const auto out = home_ / "choice.sql";
      fs::remove(out);
      ASSERT_EQ(ok(backup(id, out, source_, c.options))["success"], true);
      const auto db = target(false);
      EXPECT_EQ(ok(restore(id, out, db))["success"], true);
      EXPECT_EQ(dump_of(db, c.compare), dump_of(source_, c.compare));
      if (c.left_out) {
        EXPECT_EQ(query("", "SELECT (SELECT count(*) FROM information_schema.routines WHERE routine_schema = '" + db +
                                "') + (SELECT count(*) FROM information_schema.triggers WHERE trigger_schema = '" + db +
                                "') + (SELECT count(*) FROM information_schema.events WHERE event_schema = '" + db +
                                "')"),
                  "0 ");
      }
    }
    // Schema only, then data only into it.
    const auto schema = home_ / "schema.sql";
    const auto data = home_ / "data.sql";
    fs::remove(schema);
    fs::remove(data);
    ASSERT_EQ(ok(backup(id, schema, source_, {{"scope", "schema_only"}}))["success"], true);
    // The data alone, without the routines and triggers the schema brought.
    ASSERT_EQ(ok(backup(id, data, source_, {{"scope", "data_only"}, {"mysql", {{"includeRoutines", false},
                                                                                {"includeTriggers", false}}}}))["success"],
              true);
    const auto db = target(false);
    EXPECT_EQ(ok(restore(id, schema, db))["success"], true);
    EXPECT_EQ(ok(restore(id, data, db))["success"], true);
    EXPECT_EQ(dump_of(db, {"--routines"}), dump_of(source_, {"--routines"}));
  }
}

TEST_F(MysqlClientRefusals, AConnectionGivenAsAStringBacksUpAndRestores) {
  const std::string base = "mysql://" + server_->user() + ":" + server_->password() + "@127.0.0.1:" +
                           std::to_string(server_->port());
  struct Form {
    const char* name;
    std::string text;
    bool names_database;
  };
  const std::vector<Form> forms = {{"URL", base + "/" + source_, true}, {"URL without a database", base, false}};
  for (const auto& f : forms) {
    SCOPED_TRACE(f.name);
    // The page's default host and port stay beside the string.
    Json config = {{"type", "mariadb"}, {"host", "127.0.0.1"}, {"port", 3306}, {"connectionString", f.text}};
    if (!f.names_database) config["database"] = source_;
    const auto id = connect("mariadb", config);
    const auto out = home_ / "from-string.sql";
    fs::remove(out);
    ASSERT_EQ(ok(backup(id, out, f.names_database ? "" : source_))["success"], true);
    const auto db = target(false);
    EXPECT_EQ(ok(restore(id, out, db))["success"], true);
    EXPECT_EQ(dump_of(db, {"--routines"}), dump_of(source_, {"--routines"}));
  }
}

}  // namespace
}  // namespace quorvelin::testing
