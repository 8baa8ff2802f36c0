// Provider behaviour that needs no server: statement builders, refusals, the
// client-side transaction queue while disconnected, and the checks made before
// anything is sent.
#include "providers/database/redis/provider/redis_provider.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "providers/database/redis/provider/text.h"
#include "support/test_env.h"

namespace quorvelin::providers::redis {
namespace {

using domain::JsonValue;

// Both the code and the whole message must match exactly. Only lib::AppError is caught, so an
// exception of another type leaves the helper and fails the test that called it. ADD_FAILURE does
// not return, so the checks after a failed one still run.
template <typename F>
void expect_error(F&& f, const std::string& code, const std::string& message) {
  try {
    f();
    ADD_FAILURE() << "no error";
  } catch (const lib::AppError& e) {
    EXPECT_EQ(e.code(), code);
    EXPECT_EQ(e.message(), message);
  }
}

// A round trip: the built statement is split again by the console's tokeniser and must give the
// intended arguments. The key "k y" holds a space, so quoting is exercised in every case, even
// where the value is a single word.
TEST(RedisProvider, UpdateCellStatementsTokeniseBackToTheSameArguments) {
  RedisProvider p(domain::ProviderSettings::defaults());
  struct Case {
    const char* name;
    JsonValue row_id;
    JsonValue value;
    std::vector<std::string> args;
  };
  // The row id chooses the command: a string such as "f1" names a hash field and gives HSET, while
  // null or the number 7 gives SET on the key itself. "x EX 1" has to stay one argument, since as
  // three words Redis would read it as a value with an expiry option.
  const std::vector<Case> cases = {
      {"hash field", "f1", "v", {"HSET", "k y", "f1", "v"}},
      {"value with options", nullptr, "x EX 1", {"SET", "k y", "x EX 1"}},
      {"value with spaces", "a b", "c d", {"HSET", "k y", "a b", "c d"}},
      {"double quote", 7, "say \"hi\"", {"SET", "k y", "say \"hi\""}},
      {"single quote", 7, "it's", {"SET", "k y", "it's"}},
      {"line breaks", 7, "a\r\nb", {"SET", "k y", "a\r\nb"}},
      {"null value", 7, nullptr, {"SET", "k y"}},  // the server's arity error refuses it
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    domain::UpdateCellRequest r;
    r.table.name = "k y";
    r.row_id = c.row_id;
    r.new_value = c.value;
    const auto stmt = p.build_update_cell_statement(r);
    // No value is passed as a bound parameter, so the quoting inside the text alone keeps the
    // arguments apart.
    EXPECT_TRUE(stmt.params.empty());
    EXPECT_EQ(redis_query::tokenize(stmt.sql), c.args) << stmt.sql;
  }
}

// The provider is never connected, so an error other than CONN_008 shows that the check behind it
// runs without needing a connection.
TEST(RedisProvider, RefusalsAndChecksBeforeAnyServerCall) {
  RedisProvider p(domain::ProviderSettings::defaults());
  expect_error([&] { p.build_browse_query({}); }, "SCHEMA_011", "Export is not supported for Redis");
  expect_error([&] { p.build_truncate_statement({}, {}); }, "SCHEMA_011", "Truncate is not supported for Redis");
  expect_error([&] { p.build_insert_statement({}); }, "SCHEMA_011", "Import is not supported for Redis");
  expect_error([&] { p.build_drop_statement({}); }, "SCHEMA_011", "Drop table is not supported for Redis");
  expect_error([&] { p.get_table_ddl("", "k"); }, "RES_003", "Redis: table DDL generation not supported");
  expect_error([&] { p.execute_read("GET k", {}); }, "CONN_008", "Not connected to Redis");
  // Blank text is no shortcut: the missing connection is reported for it as well.
  expect_error([&] { p.execute_read("", {}); }, "CONN_008", "Not connected to Redis");
  // The empty field list is refused first; if the connection were looked up before it, this would
  // be CONN_008.
  expect_error([&] { p.xadd("db0", "s", {}); }, "QUERY_001", "XADD requires at least one field");
  expect_error([&] { p.switch_database("dbx"); }, "SCHEMA_003", "Redis database must be a number (0-15)");
  // 256 is the first number that does not fit the std::uint8_t holding the selected database.
  expect_error([&] { p.switch_database("256"); }, "SCHEMA_003", "Redis database must be a number (0-15)");
  expect_error([&] { p.list_databases(); }, "CONN_008", "Not connected to Redis");
  // The optional must hold an empty string here; std::nullopt would not compare equal to "".
  EXPECT_EQ(p.current_database(), "");
  EXPECT_FALSE(p.ping());
  // Disconnecting must be harmless without a connection, and when repeated.
  p.disconnect();
  p.disconnect();
  EXPECT_FALSE(p.is_connected());
  const auto labels = p.metadata_statement_labels("ignored", "user:1");
  EXPECT_EQ(labels.structure, "-- KEY STRUCTURE: user:1 (TYPE, TTL, MEMORY, VALUE)");
  EXPECT_EQ(labels.info, "-- KEY INFO: user:1 (TYPE, TTL, MEMORY)");
}

TEST(RedisProvider, TransactionQueueWorksWhileDisconnected) {
  RedisProvider p(domain::ProviderSettings::defaults());
  expect_error([&] { p.commit_transaction(); }, "TX_003", "No transaction in progress");
  expect_error([&] { p.rollback_transaction(); }, "TX_004", "No transaction in progress");
  p.begin_transaction();
  expect_error([&] { p.begin_transaction(); }, "TX_002", "Transaction already in progress");
  // While a transaction is open a write is only queued and answers 1, which is why no connection
  // is needed. Blank text answers 1 too.
  EXPECT_EQ(p.execute_write("SET k v", {}), 1u);
  EXPECT_EQ(p.execute_write("   ", {}), 1u);
  // A queued command is kept as text alone, with no place for parameters, so they are refused when
  // queuing and not at commit.
  expect_error([&] { p.execute_write("SET k", {domain::ParamValue{std::string("v")}}); }, "RES_002",
               "Redis MULTI/EXEC transactions do not yet accept typed params; inline values into the query string "
               "instead");
  // "SET k v" is waiting in the queue, so this commit needs the server. Its failure must leave the
  // transaction open, so that the caller can still roll back.
  expect_error([&] { p.commit_transaction(); }, "CONN_008", "Not connected to Redis");
  EXPECT_TRUE(p.is_in_transaction());  // nothing reached a server: still open
  p.rollback_transaction();
  EXPECT_FALSE(p.is_in_transaction());
  // This second transaction also shows that the rollback left nothing behind: a surviving "SET k
  // v" would make the commit below fail with CONN_008.
  p.begin_transaction();
  EXPECT_EQ(p.execute_write("", {}), 1u);
  p.commit_transaction();  // only blank texts: nothing to send, even disconnected
  EXPECT_FALSE(p.is_in_transaction());
}

TEST(RedisProvider, ConnectChecksTheTlsBlockBeforeReadingFiles) {
  testing::TempDir dir;
  // Opening a FIFO for reading normally blocks until a writer appears, and none ever does here. A
  // provider that opened the path without checking its file type would hang the test instead of
  // failing it.
  const std::string fifo = (dir / "ca.pem").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // An existing regular file, so that the plain-URL case is refused for its scheme and not for a
  // missing file.
  const std::string regular = std::string(QV_SOURCE_DIR) + "/README.md";
  struct Case {
    const char* name;
    domain::ProviderSettings settings;
    std::string url;
    std::string code;
    std::string message_prefix;
  };
  // Builds settings that differ from the default-constructed ones only in what the case sets,
  // which keeps each row to its own point.
  auto with = [](auto f) {
    domain::ProviderSettings s;
    f(s);
    return s;
  };
  // The first two rows name files that do not exist. VALID_007 instead of SYS_001 therefore proves
  // that the pairing of key and certificate is checked before either file is read.
  const std::vector<Case> cases = {
      {"key without certificate", with([](auto& s) { s.client_key = "/nonexistent/k"; }), "rediss://127.0.0.1:1",
       "VALID_007", "Redis client key requires a client certificate"},
      {"certificate without key", with([](auto& s) { s.client_cert = "/nonexistent/c"; }), "rediss://127.0.0.1:1",
       "VALID_007", "Redis client certificate requires a client key"},
      {"missing CA file", with([](auto& s) { s.ca_cert = "/nonexistent/ca.pem"; }), "rediss://127.0.0.1:1",
       "SYS_001", "Failed to read TLS CA certificate '/nonexistent/ca.pem': No such file or directory"},
      {"a FIFO as the CA, answered at once", with([&](auto& s) { s.ca_cert = fifo; }), "rediss://127.0.0.1:1",
       "SYS_001", "Failed to read TLS CA certificate '" + fifo + "': not a regular file"},
      {"plain URL with a TLS block", with([&](auto& s) { s.ca_cert = regular; }), "redis://127.0.0.1:1",
       "CONN_001", "Failed to create Redis TLS client: Constructing a TLS client requires a URL with the `rediss://` scheme"},
      {"refused URL", {}, "http://x", "CONN_001", "Failed to create Redis client: Redis URL must begin with"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RedisProvider p(domain::ProviderSettings::defaults());
    try {
      p.connect_with_config(c.url, c.settings);
      ADD_FAILURE() << "connected";
    } catch (const lib::AppError& e) {
      EXPECT_EQ(e.code(), c.code);
      EXPECT_TRUE(e.message().starts_with(c.message_prefix)) << e.message();
    }
  }
  // The CA path is not read at all when certificates are not checked.
  RedisProvider p(domain::ProviderSettings::defaults());
  // Same missing CA path as in the table above, where it gave SYS_001; only accept_invalid_certs
  // differs.
  auto insecure = with([](auto& s) {
    s.ca_cert = "/nonexistent/ca.pem";
    s.accept_invalid_certs = true;
  });
  try {
    p.connect_with_config("rediss://127.0.0.1:1#insecure", insecure);
    ADD_FAILURE() << "connected";
  } catch (const lib::AppError& e) {
    // This prefix belongs to the connection attempt, so the TLS set-up was passed. Had the CA been
    // read, the message would start with "Failed to read TLS CA certificate".
    EXPECT_TRUE(e.message().starts_with("Failed to connect to Redis: ")) << e.message();
  }
}

}  // namespace
}  // namespace quorvelin::providers::redis
