// The catalogue and the driver under hostile input: group trees of any depth,
// passwords inside connection strings the masking cannot read, and calls on
// ids that do not exist, all through the headless driver.
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include "integration/transfer/transfer_support.h"
#include "support/headless_client.h"
#include "support/test_env.h"

namespace quorvelin::testing {
namespace {

namespace fs = std::filesystem;

// Takes the answer over: a deep tree is moved, never copied.
Json ok(DriverAnswer a) {
  // A failed answer is recorded but the test goes on, because the ASSERT macros need a function
  // returning void. The caller then gets the error value, so a key missing from it shows up as a
  // second failure later. The message is built only on failure and is cut at 2000 characters when
  // it is not a plain string.
  EXPECT_TRUE(a.ok) << (a.value.is_string() ? a.value.get<std::string>() : a.value.dump().substr(0, 2000));
  // The move has to be spelled out: a member of a local object is not moved by itself on return,
  // and a copy of a tree 100000 levels deep is what this avoids.
  return std::move(a.value);
}

// Runs SQL straight on the store file, past the driver and its checks. The file and its schema
// must already exist, so a driver has to have run on this home first. A failed open ends this
// function only, not the calling test.
void store_exec(const fs::path& home, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((home / "io.quorvelin.app" / "quorvelin.db").c_str(), &db), SQLITE_OK);
  // If another connection still holds a lock, SQLite retries for up to 5000 ms before it gives up
  // with a busy error.
  sqlite3_busy_timeout(db, 5000);
  char* error = nullptr;
  const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error);
  EXPECT_EQ(rc, SQLITE_OK) << (error ? error : "");
  // On success the pointer is still null, and sqlite3_free does nothing with a null pointer, so
  // both outcomes can share this line.
  sqlite3_free(error);
  sqlite3_close(db);
}

// Follows the first child down; the number of groups on the way.
std::size_t depth_of(const Json& tree) {
  // Walks with a pointer in a loop, so the depth of the tree costs no stack. A tree of top, g1 and
  // g2 counts 3: the loop steps once for each of them and stops at the empty children of g2.
  // Siblings after the first are not looked at.
  std::size_t depth = 0;
  const Json* level = &tree["groups"];
  while (level->is_array() && !level->empty()) {
    ++depth;
    level = &(*level)[0]["children"];
  }
  return depth;
}

// The total number of groups in the chain, the one named "top" included. It is also the number
// that the tree depth, the flat list and the import summary are compared with.
constexpr std::size_t kLevels = 100000;

// A store holding a chain of `levels` groups, however it was made.
void plant_chain(const fs::path& home, std::size_t levels) {
  {
    // The driver makes the store, its tables and the root group. It is closed at the end of this
    // block, before the SQL below opens the same file, so the two do not write side by side.
    HeadlessClient driver(home);
    ok(driver.call("connections_groups_create", {{"data", {{"name", "top"}}}}));
    EXPECT_EQ(driver.close_and_wait(), 0);
  }
  // The counter starts at 1 and grows while it is below levels - 1, so the statement adds levels -
  // 1 rows under "top". With levels = 3 it adds g1 under top and g2 under g1, three groups
  // together. The first row comes out whatever the limit is, so levels must be at least 2.
  // Timestamps are copied from "top" to keep the form the driver wrote.
  store_exec(home, R"SQL(
    WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < )SQL" + std::to_string(levels - 1) + R"SQL()
    INSERT INTO connection_groups (id, name, parent_id, expanded, order_index, created_at, updated_at)
    SELECT 'g' || i, 'level ' || i,
           CASE WHEN i = 1 THEN (SELECT id FROM connection_groups WHERE name = 'top') ELSE 'g' || (i - 1) END,
           0, 0, (SELECT created_at FROM connection_groups WHERE name = 'top'),
           (SELECT created_at FROM connection_groups WHERE name = 'top')
    FROM n;)SQL");
}

// The driver that reads the chain is started after the chain was planted, so opening such a store
// is part of what is tested. The nested answer is checked by its depth and the flat one by its
// size; both must come to the same number.
TEST(DeepGroups, AStoreWithAHundredThousandLevelsOpensListsAndExports) {
  TempDir home;
  plant_chain(home.path(), kLevels);
  HeadlessClient driver(home.path());
  const Json tree = ok(driver.call("connections_get_tree", Json::object(), std::chrono::minutes(5)));
  EXPECT_EQ(depth_of(tree), kLevels);
  // The list is flat, one entry per group, so its size is the number of groups and not a depth.
  EXPECT_EQ(ok(driver.call("connections_groups_list", Json::object(), std::chrono::minutes(5))).size(), kLevels);
  EXPECT_TRUE(ok(driver.call("connections_export", {{"password", "pass phrase"}, {"scope", {{"type", "all"}}}},
                             std::chrono::minutes(5)))
                  .is_string());
  // Closing gets two minutes here instead of the default wait, and the exit code must still be 0:
  // a crash while the deep data is torn down would show up here.
  EXPECT_EQ(driver.close_and_wait(std::chrono::minutes(2)), 0);
}

// The chain goes out of one home as an encrypted envelope and into a second, empty one. The depth
// is measured in the second home, so parent links lost on either side would make the count too
// small.
TEST(DeepGroups, ADeepChainImportsWithItsDepth) {
  TempDir home;
  plant_chain(home.path(), kLevels);
  std::string file;
  {
    // The envelope is kept in a string outside this block, so the first driver is gone before the
    // second one starts.
    HeadlessClient driver(home.path());
    file = ok(driver.call("connections_export", {{"password", "pass phrase"}, {"scope", {{"type", "all"}}}},
                          std::chrono::minutes(5)))
               .get<std::string>();
    EXPECT_EQ(driver.close_and_wait(), 0);
  }
  TempDir other;
  HeadlessClient driver(other.path());
  const Json summary = ok(driver.call("connections_import",
                                      {{"envelopeJson", file}, {"password", "pass phrase"}, {"strategy", "skip"}},
                                      std::chrono::minutes(3)));
  // A summary without the key reads as 0 and fails the comparison instead of throwing. The target
  // home is new, so "skip" finds no earlier groups to skip and the full chain must be created.
  EXPECT_EQ(summary.value("groupsCreated", 0u), kLevels) << summary.dump();
  EXPECT_EQ(depth_of(ok(driver.call("connections_get_tree", Json::object(), std::chrono::minutes(5)))), kLevels);
  EXPECT_EQ(driver.close_and_wait(std::chrono::minutes(2)), 0);
}

// The text that must not turn up anywhere. It stands in the malformed strings below and in the
// separate password fields, so one search covers both. The entry that has a slash inside its
// password needs a search text of its own, which leaks() adds.
constexpr const char* kSecret = "Qv5ecretPW7";

// Connection strings whose password the masking could not find before, and how
// the saved string is shown: whole as "***" where no password can be told apart.
const struct {
  const char* string;
  const char* shown;
} kMalformed[] = {
    {"u:Qv5ecretPW7@127.0.0.1/db", "***"},
    {"redis//:Qv5ecretPW7@127.0.0.1:6379", "***"},
    {"mongodb:/u:Qv5ecretPW7@127.0.0.1", "***"},
    {"::::Qv5ecretPW7::::", "***"},
    {"postgres://u:Qv5e/cretPW7@127.0.0.1/db", "***"},
    {"host=127.0.0.1 password='Qv5ecretPW7 x'", "***"},
    // libpq takes blanks around "=", and quotes with escaped quotes inside.
    {"host = 127.0.0.1 password = 'Qv5ecretPW7' dbname = db", "***"},
    {"host=127.0.0.1 password\t=\tQv5ecretPW7", "***"},
    {"host=127.0.0.1 password = 'it\\'s Qv5ecretPW7'", "***"},
    // SQL Server's forms.
    {"Server=127.0.0.1,1;UID=u;PWD=Qv5ecretPW7;Encrypt=no", "Server=127.0.0.1,1;UID=u;PWD=***;Encrypt=no"},
    {"Data Source=127.0.0.1;User ID=u;Password = {Qv5ecretPW7;}}x}", "***"},
};

// Looks for both spellings of the secret and returns one entry for each spelling found, so an
// empty result means neither is there. The second spelling is the one split by a slash, which the
// first would miss. The label in front says which answer, log or file it came from.
std::vector<std::string> leaks(const std::string& where, const std::string& text) {
  std::vector<std::string> out;
  for (const std::string& probe : {std::string(kSecret), std::string("Qv5e/cretPW7")}) {
    if (text.find(probe) != std::string::npos) out.push_back(where + ": " + text.substr(0, 400));
  }
  return out;
}

// Hits are gathered in one list over the whole run and judged at the end, so a single run names
// each place that leaks. The answers are searched while the driver runs, its log after it has
// exited, and the files once the block has ended.
TEST(ConnectionSecrets, NoAnswerEventLogOrStoredColumnEchoesAnUnreadableConnectionString) {
  TempDir home;
  std::vector<std::string> found;
  {
    HeadlessClient driver(home.path());
    // Trace is the most talkative level, so the search of the log at the end covers the most text.
    ok(driver.call("settings_set", {{"key", "logging.level"}, {"value", "trace"}}));
    const char* engines[] = {"postgresql", "cockroachdb", "redshift", "mysql", "mariadb", "redis", "mongodb",
                             "mssql", "clickhouse", "oracle"};
    for (const char* engine : engines) {
      // Each string is tried with each engine, whether or not it is in that engine's own form: a
      // Redis-like string is also saved for MySQL. The masking must not depend on the two
      // matching.
      for (const auto& [cs, shown] : kMalformed) {
        SCOPED_TRACE(std::string(engine) + " " + cs);
        // A secret in every field that holds one, as well.
        Json config{{"type", engine},
                    {"host", "127.0.0.1"},
                    {"port", 1},
                    {"database", "db"},
                    {"connectionString", cs},
                    {"auth", {{"type", "password"}, {"username", "u"}, {"password", kSecret}}},
                    {"ssl", {{"mode", "disable"}, {"clientKeyPassword", kSecret}}},
                    {"sshTunnel", {{"enabled", false}, {"host", "127.0.0.1"}, {"port", 1}, {"username", "u"},
                                   {"authMethod", "password"}, {"password", kSecret}, {"passphrase", kSecret}}}};
        const Json data{{"name", "c"}, {"type", engine}, {"config", config}};
        auto created = driver.call("connections_create", {{"data", data}});
        ASSERT_TRUE(created.ok) << created.value.dump();
        const std::string id = created.value["id"];
        // The answers are kept with a label because they are searched together below. The create
        // answer counts too, since it can echo the configuration it was given.
        std::vector<std::pair<std::string, DriverAnswer>> answers{
            {"create", created},
            {"get", driver.call("connections_get", {{"id", id}})},
            {"list", driver.call("connections_list")},
            {"tree", driver.call("connections_get_tree")},
        };
        // Two engines also go through connecting and testing, where error messages may quote the
        // string. Whether these calls succeed is not checked; their answers are only searched for
        // the secret.
        if (std::string(engine) == "postgresql" || std::string(engine) == "mariadb") {
          answers.emplace_back("connect", driver.call("connections_connect", {{"id", id}}));
          answers.emplace_back("test", driver.call("connections_test", {{"request", data}}));
          answers.emplace_back("test stored", driver.call("connections_test_config", {{"data", data}, {"connectionId", id}}));
        }
        for (const auto& [what, answer] : answers) {
          auto more = leaks(what, answer.value.dump());
          found.insert(found.end(), more.begin(), more.end());
        }
        // Not leaking is not enough: the string must be shown exactly as the table says. For the
        // PWD form, for instance, the server and user stay readable and only the password becomes
        // "***".
        EXPECT_EQ(driver.call("connections_get", {{"id", id}}).value["config"]["connectionString"], shown);
        // Saving back the masked form keeps the stored string.
        Json update = data;
        update["config"]["connectionString"] = "***";
        // What is asked here is that the update is accepted. What it left on disk is searched
        // together with the other files of the home after the driver has closed.
        ok(driver.call("connections_update", {{"id", id}, {"data", update}}));
      }
    }
    // The events gathered over all engines and strings are read once, while the driver object
    // still exists.
    for (const auto& e : driver.events("conn://status")) {
      auto more = leaks("conn://status", e.dump());
      found.insert(found.end(), more.begin(), more.end());
    }
    EXPECT_EQ(driver.close_and_wait(), 0);
    // Read after the exit, so lines written during shutdown are searched as well.
    auto more = leaks("log", driver.stderr_text());
    found.insert(found.end(), more.begin(), more.end());
  }
  // Searches the raw bytes of every regular file under the home, database files included, so a
  // secret stored as plain text is found without knowing its table or column.
  for (const auto& entry : fs::recursive_directory_iterator(home.path())) {
    if (!entry.is_regular_file()) continue;
    auto more = leaks(entry.path().string(), slurp(entry.path()));
    found.insert(found.end(), more.begin(), more.end());
  }
  EXPECT_TRUE(found.empty()) << ::testing::PrintToString(found);
}

// The log level set in the settings reaches the log at once and at the next
// start; a trace run through every command that carries a secret shows none.
TEST(ConnectionSecrets, TheTraceLevelTakesEffectAndItsLogShowsNoSecret) {
  TempDir home;
  // Each field gets a value of its own around a common start: "ApiKey" becomes "Qv9ApiKeyMark".
  // One search for "Qv9" then finds whichever leaked, and the middle names the field.
  const auto marker = [](const std::string& field) { return "Qv9" + field + "Mark"; };
  // Counts the word " trace " with its blanks, not the lines as such. The next search starts one
  // character after the last hit, so the loop moves on and ends when nothing more is found.
  const auto trace_lines = [](const std::string& log) {
    std::size_t n = 0;
    for (std::size_t at = log.find(" trace "); at != std::string::npos; at = log.find(" trace ", at + 1)) ++n;
    return n;
  };
  std::string log;
  {
    HeadlessClient driver(home.path());
    ok(driver.call("connections_list"));
    ok(driver.call("settings_set", {{"key", "logging.level"}, {"value", "trace"}}));
    for (const char* engine : {"postgresql", "mariadb", "redis", "mongodb", "mssql", "clickhouse"}) {
      SCOPED_TRACE(engine);
      Json config{{"type", engine},
                  {"host", "127.0.0.1"},
                  {"port", 1},
                  {"database", "0"},
                  {"auth", {{"type", "password"}, {"username", "u"}, {"password", marker("Password")}}},
                  {"ssl", {{"mode", "disable"}, {"clientKeyPassword", marker("KeyPassword")}}},
                  {"sshTunnel", {{"enabled", true}, {"host", "127.0.0.1"}, {"port", 1}, {"username", "u"},
                                 {"authMethod", "privateKey"}, {"privateKeyPath", "/nonexistent/key"},
                                 {"password", marker("SshPassword")}, {"passphrase", marker("SshPassphrase")}}}};
      const Json data{{"name", "c"}, {"type", engine}, {"config", config}};
      const std::string id = ok(driver.call("connections_create", {{"data", data}}))["id"];
      // The tunnel names a key file that does not exist and the target is port 1. The result is
      // ignored, here and in the calls below that are not wrapped in ok(): they are made for what
      // they write to the log.
      driver.call("connections_connect", {{"id", id}});
      // The saved data has its own copy of the configuration, so taking the tunnel out here
      // changes only what is put into "direct". The test call then goes to the database address
      // without a tunnel in front of it.
      config.erase("sshTunnel");
      Json direct = data;
      direct["config"] = config;
      driver.call("connections_test", {{"request", direct}});
      driver.call("connections_set_runtime_password", {{"id", id}, {"password", marker("RuntimePassword")}});
      Json with_string = direct;
      with_string["config"]["connectionString"] = std::string(engine) + "://u:" + marker("StringPassword") + "@127.0.0.1:1/db";
      driver.call("connections_update", {{"id", id}, {"data", with_string}});
      driver.call("connections_connect", {{"id", id}});
    }
    driver.call("connections_export", {{"password", marker("ExportPassword")}, {"scope", {{"type", "all"}}}});
    driver.call("assistant_provider_configs_create",
                {{"data", {{"provider_type", "custom"}, {"api_key", marker("ApiKey")}, {"base_url", "http://127.0.0.1:1"},
                           {"custom_headers", {{"Authorization", "Bearer " + marker("HeaderToken")}}}}}});
    driver.call("assistant_provider_test_connection",
                {{"data", {{"provider_type", "openai"}, {"api_key", "sk-proj-" + marker("OpenAiKey")},
                           {"base_url", "http://127.0.0.1:1"}, {"custom_headers", {{"X-Key", marker("Header")}}}}}});
    driver.call("mcp_get_token");
    EXPECT_EQ(driver.close_and_wait(), 0);
    log = driver.stderr_text();
  }
  // Guards the search below: a log without trace lines would hold no secret either, and the test
  // would pass without having looked at anything.
  EXPECT_GT(trace_lines(log), 20u) << log.substr(0, 2000);
  for (std::size_t at = log.find("Qv9"); at != std::string::npos; at = log.find("Qv9", at + 1)) {
    // Goes back to the line feed before the hit so that the report starts at the beginning of the
    // log line. On the first line there is none, and the report starts at 0.
    const std::size_t start = log.rfind('\n', at);
    ADD_FAILURE() << "a secret in the log: " << log.substr(start == std::string::npos ? 0 : start + 1, 400);
  }
  // The stored level holds from the start of the next run; "info" stored ends it.
  for (const char* level : {"info", ""}) {
    // The order of the two rounds matters. The first starts with "trace" still stored, so its list
    // call is logged at that level before "info" is saved. The second changes nothing and starts
    // with "info", so it must show no trace line at all.
    HeadlessClient driver(home.path());
    ok(driver.call("connections_list"));
    if (*level != '\0') ok(driver.call("settings_set", {{"key", "logging.level"}, {"value", level}}));
    EXPECT_EQ(driver.close_and_wait(), 0);
    if (*level != '\0') {
      EXPECT_GT(trace_lines(driver.stderr_text()), 0u);
    } else {
      EXPECT_EQ(trace_lines(driver.stderr_text()), 0u) << driver.stderr_text().substr(0, 2000);
    }
  }
}

TEST(ConnectionSecrets, AMaskedWholeStringSavedBackKeepsTheStoredOne) {
  // The stored string still reaches libpq: its parse error, masked, proves it.
  TempDir home;
  HeadlessClient driver(home.path());
  Json data{{"name", "c"}, {"type", "postgresql"},
            {"config", {{"type", "postgresql"}, {"host", "127.0.0.1"}, {"port", 1}, {"database", "db"},
                        {"connectionString", "::::Qv5ecretPW7::::"}}}};
  const std::string id = ok(driver.call("connections_create", {{"data", data}}))["id"];
  data["config"]["connectionString"] = "***";
  ok(driver.call("connections_update", {{"id", id}, {"data", data}}));
  // The string has no "=" and no URI scheme, so libpq fails while parsing it, before an address is
  // used. The message quotes what it could not parse, and that quoted part must come out as "***".
  auto connect = driver.call("connections_connect", {{"id", id}});
  ASSERT_FALSE(connect.ok);
  EXPECT_EQ(connect.value["message"], "Invalid connection string: missing \"=\" after \"***\" in connection info string")
      << connect.value.dump();
  EXPECT_EQ(driver.close_and_wait(), 0);
}

TEST(WrongSuccesses, UnknownIdsAndIllTypedSettingsAreRefused) {
  TempDir home;
  HeadlessClient driver(home.path());
  const struct {
    const char* cmd;
    Json args;
  } cases[] = {
      {"connections_delete", {{"id", "nope"}}},
      {"connections_activate", {{"id", "nope"}}},
      {"connections_deactivate", {{"id", "nope"}}},
      {"connections_set_runtime_password", {{"id", "nope"}, {"password", "x"}}},
      {"ssh_host_key_respond", {{"requestId", "nope"}, {"trusted", true}}},
      {"connections_groups_toggle_expanded", {{"id", "nope"}, {"expanded", true}}},
  };
  // The same code is expected from all six commands, so one that reports success for an id it did
  // not find fails here under its own name.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cmd);
    auto answer = driver.call(c.cmd, c.args);
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.value.value("code", ""), "RES_001") << answer.value.dump();
  }
  const struct {
    const char* key;
    const char* value;
  } settings[] = {{"auto_limit.limit", "abc"}, {"auto_limit.limit", "-5"}, {"export.chunk_size", "1e3"},
                  {"auto_limit.enabled", "yes"}, {"reconnect.backoff_multiplier", "fast"}, {"logging.level", "loud"}};
  for (const auto& s : settings) {
    SCOPED_TRACE(std::string(s.key) + "=" + s.value);
    // Read before the two refused writes and compared after them, so a value that was stored first
    // and refused afterwards would be noticed.
    const Json before = ok(driver.call("settings_get", {{"key", s.key}}));
    auto set = driver.call("settings_set", {{"key", s.key}, {"value", s.value}});
    EXPECT_FALSE(set.ok);
    EXPECT_EQ(set.value.value("code", ""), "VALID_001") << set.value.dump();
    // One good pair travels with the bad one, and the whole batch must be refused. "a.free" comes
    // first both as written and by key order, so a handler that stores while it checks would leave
    // it behind; the last check of the loop expects null for it.
    auto many = driver.call("settings_set_many", {{"settings", {{"a.free", "1"}, {s.key, s.value}}}});
    EXPECT_EQ(many.value.value("code", ""), "VALID_001") << many.value.dump();
    EXPECT_EQ(ok(driver.call("settings_get", {{"key", s.key}})), before);
    EXPECT_TRUE(ok(driver.call("settings_get", {{"key", "a.free"}})).is_null());
  }
  // The other side of the refusals: a whole number, a fraction where one is allowed, and free text
  // under a key with no known type are accepted. A command that refused everything would fail
  // here.
  ok(driver.call("settings_set", {{"key", "auto_limit.limit"}, {"value", "250"}}));
  ok(driver.call("settings_set", {{"key", "reconnect.backoff_multiplier"}, {"value", "1.5"}}));
  ok(driver.call("settings_set", {{"key", "any.text"}, {"value", "abc"}}));

  // The JSON parser stops at a NUL byte; what follows it is refused, not ignored.
  driver.send_raw(std::string(R"({"id": 900, "cmd": "connections_delete", "args": {"id": "x"}})") + '\0' + "tail");
  // Answered under its id, which was read before the NUL.
  const auto refused = driver.wait_answer(900);
  EXPECT_FALSE(refused.ok);
  // The refusal has to be a plain string, not an object with a code: get<std::string>() throws on
  // anything else.
  EXPECT_NE(refused.value.get<std::string>().find("trailing characters"), std::string::npos) << refused.value.dump();
  // The driver still answers the next request after the bad line, so one malformed request does
  // not end the session.
  EXPECT_TRUE(ok(driver.call("connections_list")).empty());
  EXPECT_EQ(driver.close_and_wait(), 0);
}

// Every command that names a stored thing by id, given an id that names nothing:
// a change answers a not-found error and changes nothing; a lookup answers null
// (its documented empty answer) or the same error.
TEST(WrongSuccesses, EveryCommandOnAnUnknownIdAnswersNotFound) {
  TempDir home;
  HeadlessClient driver(home.path());
  // Something of each kind exists, so a command that ignores its id would show.
  const std::string connection = ok(driver.call(
      "connections_create", {{"data", {{"name", "c"}, {"type", "sqlite"},
                                       {"config", {{"type", "sqlite"}, {"filePath", (home.path() / "c.db").string()}}}}}}))["id"];
  ok(driver.call("connections_groups_create", {{"data", {{"name", "g"}}}}));
  ok(driver.call("connections_tags_create", {{"data", {{"label", "t"}, {"color", "#123456"}}}}));
  ok(driver.call("queries_folders_create", {{"data", {{"name", "f"}}}}));
  ok(driver.call("queries_create", {{"data", {{"name", "q"}, {"query", "SELECT 1"}}}}));
  // Joins the connection tree, the tags and the query tree into one text, so a single comparison
  // covers them. History, conversations, provider configurations and sessions are not in it; those
  // commands are judged by their answers alone.
  const auto snapshot = [&] {
    return ok(driver.call("connections_get_tree")).dump() + ok(driver.call("connections_tags_list")).dump() +
           ok(driver.call("queries_get_tree")).dump();
  };
  const std::string before = snapshot();

  // It has the form of a UUID, so the commands get an id that is well formed and simply belongs to
  // nothing.
  const std::string nope = "7f1c2d3e-4b5a-4c6d-8e9f-0a1b2c3d4e5f";
  const Json connection_data = {{"name", "x"}, {"type", "sqlite"},
                                {"config", {{"type", "sqlite"}, {"filePath", (home.path() / "x.db").string()}}}};
  const struct {
    const char* cmd;
    Json args;
    bool null_is_the_answer;
  } cases[] = {
      {"connections_get", {{"id", nope}}, true},
      {"connections_update", {{"id", nope}, {"data", connection_data}}, false},
      {"connections_patch", {{"id", nope}, {"data", {{"name", "x"}}}}, false},
      {"connections_duplicate", {{"id", nope}}, false},
      {"connections_toggle_favorite", {{"id", nope}}, false},
      {"connections_delete", {{"id", nope}}, false},
      {"connections_move_to_group", {{"connectionId", nope}, {"targetGroupId", nullptr}}, false},
      {"connections_groups_get", {{"id", nope}}, true},
      {"connections_groups_update", {{"id", nope}, {"data", {{"name", "x"}}}}, false},
      {"connections_groups_delete", {{"id", nope}}, false},
      {"connections_groups_move", {{"groupId", nope}, {"targetParentId", nullptr}}, false},
      {"connections_groups_toggle_expanded", {{"id", nope}, {"expanded", true}}, false},
      {"connections_tags_get", {{"id", nope}}, true},
      {"connections_tags_update", {{"id", nope}, {"data", {{"label", "x"}, {"color", "#000000"}}}}, false},
      {"connections_tags_delete", {{"id", nope}}, false},
      {"queries_get", {{"id", nope}}, true},
      {"queries_update", {{"id", nope}, {"data", {{"name", "x"}}}}, false},
      {"queries_duplicate", {{"id", nope}}, false},
      {"queries_move", {{"queryId", nope}, {"targetFolderId", nullptr}}, false},
      {"queries_toggle_favorite", {{"id", nope}}, false},
      {"queries_delete", {{"id", nope}}, false},
      {"queries_folders_get", {{"id", nope}}, true},
      {"queries_folders_update", {{"id", nope}, {"data", {{"name", "x"}}}}, false},
      {"queries_folders_move", {{"folderId", nope}, {"targetParentId", nullptr}}, false},
      {"queries_folders_toggle_expanded", {{"id", nope}, {"expanded", true}}, false},
      {"queries_folders_delete", {{"id", nope}}, false},
      {"history_delete", {{"id", "987654321"}}, false},
      {"assistant_conversations_delete", {{"conversationId", nope}}, false},
      {"assistant_provider_configs_delete", {{"configId", nope}}, false},
      {"sessions_get", {{"sessionId", nope}}, true},
      {"sessions_close", {{"sessionId", nope}}, false},
  };
  // Several codes count because the commands belong to different areas. An error with a code
  // outside this set, such as a complaint about the arguments, is listed as wrong: it would mean
  // the command failed before it looked the id up.
  const std::set<std::string> not_found = {"RES_001", "RES_005", "QUERY_007", "QUERY_008", "SESSION_002", "AI_006",
                                           "CONN_002"};
  std::vector<std::string> wrong;
  for (const auto& c : cases) {
    auto answer = driver.call(c.cmd, c.args);
    // Null is let through for lookups only. A change that answers ok with null goes on to the
    // check below and is listed, because answer.ok is true there.
    if (answer.ok && c.null_is_the_answer && answer.value.is_null()) continue;
    // value() throws when it is called on something other than an object, so a plain string error
    // is turned into an empty code, which is not in the set and is therefore listed.
    const std::string code = answer.value.is_object() ? answer.value.value("code", "") : "";
    if (answer.ok || !not_found.count(code)) wrong.push_back(std::string(c.cmd) + " -> " + answer.value.dump());
  }
  EXPECT_TRUE(wrong.empty()) << ::testing::PrintToString(wrong);
  EXPECT_EQ(snapshot(), before);
  // The saved connection can still be fetched by its real id, so the refusals above did not come
  // at its expense.
  ok(driver.call("connections_get", {{"id", connection}}));
  EXPECT_EQ(driver.close_and_wait(), 0);
}

// An id that names nothing is the caller's mistake: a not-found error, never ok.
// A copy refused for its target leaves nothing behind. The catalogue stays as it was.
TEST(UnknownTargets, UnknownIdsAreNotFoundAndARefusedCopyLeavesNothing) {
  TempDir home;
  HeadlessClient driver(home.path());
  const std::string nope = "6e0d1c2b-3a49-4b58-9c67-d8e9f0a1b2c3";
  const Json connection_data = {{"name", "x"}, {"type", "sqlite"},
                                {"config", {{"type", "sqlite"}, {"filePath", (home.path() / "x.db").string()}}}};
  const std::string connection = ok(driver.call("connections_create", {{"data", connection_data}}))["id"];
  const std::string folder = ok(driver.call("queries_folders_create", {{"data", {{"name", "f"}}}}))["id"];
  const std::string query =
      ok(driver.call("queries_create", {{"data", {{"name", "q"}, {"query", "SELECT 1"}, {"folderId", folder}}}}))["id"];
  // The flat query list is taken along with the tree, so a copy left without a valid folder would
  // be seen even if the tree had no place to show it.
  const auto snapshot = [&] {
    return ok(driver.call("connections_get_tree")).dump() + ok(driver.call("queries_get_tree")).dump() +
           ok(driver.call("queries_list")).dump();
  };
  const std::string before = snapshot();
  const struct {
    const char* cmd;
    Json args;
  } cases[] = {
      {"connections_disconnect", {{"id", nope}}},
      {"connections_cancel_test", {{"testId", nope}}},
      {"table_filters_clear", {{"connectionId", nope}, {"databaseName", "main"}, {"tableName", "t"}}},
      {"table_filters_clear_by_connection", {{"connectionId", nope}}},
      {"schemas_clear_cache", {{"connectionId", nope}}},
  };
  std::vector<std::string> wrong;
  for (const auto& c : cases) {
    auto answer = driver.call(c.cmd, c.args);
    const std::string code = answer.value.is_object() ? answer.value.value("code", "") : "";
    // Narrower than the set in the test before: two codes are accepted, and success is wrong for
    // each of these commands, with no null answer allowed.
    if (answer.ok || (code != "RES_001" && code != "CONN_002")) {
      wrong.push_back(std::string(c.cmd) + " -> " + answer.value.dump());
    }
  }
  EXPECT_TRUE(wrong.empty()) << ::testing::PrintToString(wrong);
  // The query exists and the target folder does not. Any error will do for the answer; the
  // snapshot that follows is what shows that no half-made copy stayed.
  EXPECT_FALSE(driver.call("queries_duplicate", {{"id", query}, {"targetFolderId", nope}}).ok);
  EXPECT_EQ(snapshot(), before);
  // The known forms still answer ok: a disconnect of a saved connection that is not
  // open, clearing the filters and cache of a saved one.
  ok(driver.call("connections_disconnect", {{"id", connection}}));
  ok(driver.call("table_filters_clear", {{"connectionId", connection}, {"databaseName", "main"}, {"tableName", "t"}}));
  ok(driver.call("table_filters_clear_by_connection", {{"connectionId", connection}}));
  ok(driver.call("schemas_clear_cache", {{"connectionId", connection}}));
  // Runs after the snapshot was compared, since this copy does change the catalogue. It is the
  // same command as the refused one, with a folder that exists, so the refusal was due to the
  // target.
  const Json copy = ok(driver.call("queries_duplicate", {{"id", query}, {"targetFolderId", folder}}));
  EXPECT_EQ(copy["folderId"], folder);
  EXPECT_EQ(driver.close_and_wait(), 0);
}

}  // namespace
}  // namespace quorvelin::testing
