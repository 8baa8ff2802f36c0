// Redis key-level backups and restores through the headless driver against a
// real redis-server (TLS, a password, DEBUG enabled), every restore checked with
// the server's own DEBUG DIGEST / DEBUG DIGEST-VALUE and PTTL.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/crypto/base64.h"
#include "resp/connection.h"
#include "base/crypto/base64.h"
#include "providers/backup_restore/clients/redis/redis_backup_client.h"
#include "support/backup_files.h"
#include "support/headless_client.h"
#include "support/redis_server.h"
#include "support/server_process.h"
#include "support/test_env.h"

namespace quorvelin::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kPassword = "s3cr:et";

std::string slurp(const fs::path& p) { return file_bytes(p); }

void write_text(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}

class RedisJobs : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!redis_available()) return;
    server_ = new RedisServer({{std::string("requirepass ") + kPassword}, true, kPassword});
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    if (!server_) {
      if (running_in_ci()) FAIL() << "redis-server is required";
      GTEST_SKIP() << "redis-server not installed";
    }
    cli({"FLUSHALL"});
    const auto& f = server_->tls();
    id_ = create("cache", {{"mode", "verify-full"},
                           {"caCert", f.ca_cert.string()},
                           {"clientCert", f.client_cert.string()},
                           {"clientKey", f.client_key.string()}});
  }

  std::string create(const std::string& name, const Json& ssl, int port = 0, bool password = true) {
    Json config = {{"type", "redis"}, {"host", "127.0.0.1"}, {"port", port ? port : server_->port()}};
    if (password) config["auth"] = {{"type", "password"}, {"password", kPassword}};
    if (!ssl.is_null()) config["ssl"] = ssl;
    auto created = driver_.call("connections_create", {{"data", {{"name", name}, {"type", "redis"}, {"config", config}}}});
    EXPECT_TRUE(created.ok) << created.value.dump();
    return created.value.value("id", "");
  }
  static std::string cli(const std::vector<std::string>& args, const std::string& input = {}) {
    return server_->cli(args, input);
  }
  static std::string in_db(int db, std::vector<std::string> args) {
    args.insert(args.begin(), {"-n", std::to_string(db)});
    return cli(args);
  }
  DriverAnswer backup(const fs::path& out, Json redis, const std::string& id = {}, bool overwrite = false) {
    Json config = {{"connectionId", id.empty() ? id_ : id}, {"outputPath", out.string()}, {"overwrite", overwrite}};
    if (!redis.is_null()) config["redis"] = redis;
    return driver_.call("backups_start", {{"config", config}});
  }
  DriverAnswer restore(const fs::path& in, Json redis, const std::string& id = {}) {
    Json config = {{"connectionId", id.empty() ? id_ : id}, {"inputPath", in.string()}};
    if (!redis.is_null()) config["redis"] = redis;
    return driver_.call("restores_start", {{"config", config}});
  }
  static Json ok(const DriverAnswer& a) {
    EXPECT_TRUE(a.ok) << a.value.dump();
    return a.value;
  }
  static std::string error(const DriverAnswer& a) {
    EXPECT_FALSE(a.ok) << a.value.dump();
    return a.value.value("code", "") + " " + a.value.value("message", "");
  }
  // Every type, binary and odd names, some with an expiry.
  static void fill(int db) {
    const std::string n = std::to_string(db);
    cli({"-n", n, "SET", "str", "plain"});
    cli({"-n", n, "SET", "num", "12345"});
    cli({"-n", n, "-x", "SET", "bin"}, std::string("\x00\xff\r\n\"\\ bytes", 13));
    cli({"-n", n, "SET", "name with \"quotes\"\tand\\ é", "odd"});
    cli({"-n", n, "RPUSH", "list", "a", "b", "c"});
    cli({"-n", n, "SADD", "set", "x", "y"});
    cli({"-n", n, "ZADD", "zset", "1.5", "m", "-2", "n"});
    cli({"-n", n, "HSET", "hash", "f1", "v1", "f2", "v2"});
    cli({"-n", n, "XADD", "stream", "1-1", "f", "v"});
    cli({"-n", n, "SET", "expiring", "soon", "PX", "500000"});
    cli({"-n", n, "HSET", "hash_ttl", "f", "v"});
    cli({"-n", n, "PEXPIRE", "hash_ttl", "400000"});
  }
  static std::vector<std::string> keys_of(int db) {
    std::vector<std::string> keys;
    std::istringstream lines(in_db(db, {"--scan"}));
    for (std::string line; std::getline(lines, line);) keys.push_back(line);
    std::sort(keys.begin(), keys.end());
    return keys;
  }

  static RedisServer* server_;
  TempDir home_;
  HeadlessClient driver_{home_ / "xdg"};
  std::string id_;
};

RedisServer* RedisJobs::server_ = nullptr;

TEST_F(RedisJobs, EveryTypeRoundTripsToTheSameDigest) {
  fill(0);
  const auto out = home_ / "out" / "cache.json";
  auto r = ok(backup(out, {{"databaseNumber", 0}}));
  EXPECT_TRUE(r["success"]) << r.dump();
  EXPECT_EQ(r["fileSize"].get<std::uint64_t>(), fs::file_size(out));
  struct stat st {};
  ASSERT_EQ(::stat(out.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  for (const auto& e : fs::directory_iterator(out.parent_path())) EXPECT_EQ(e.path(), out) << "left behind";
  const std::string text = slurp(out);
  EXPECT_EQ(text.front(), '[');
  EXPECT_EQ(text.back(), ']');
  EXPECT_NE(text.find("\"key\": \"name with \\\"quotes\\\"\\tand\\\\ é\""), std::string::npos) << text;

  // Into another database: every value digest equal, the expiries kept within bounds.
  auto restored = ok(restore(out, {{"targetDatabase", 3}}));
  EXPECT_TRUE(restored["success"]) << restored.dump();
  EXPECT_EQ(restored["objectsCount"], 11);
  EXPECT_EQ(restored["restoredCount"], 11);
  EXPECT_EQ(restored["failedCount"], 0);
  EXPECT_EQ(restored["warning"],
            "Restore is not transactional: on failure the target database may be left partially modified. Redis "
            "restore is not atomic: the target DB was modified in place; 0 of 11 keys failed to restore.");
  const auto keys = keys_of(0);
  ASSERT_EQ(keys.size(), 11u);
  EXPECT_EQ(keys_of(3), keys);
  for (const auto& k : keys) {
    SCOPED_TRACE(k);
    EXPECT_EQ(in_db(3, {"DEBUG", "DIGEST-VALUE", k}), in_db(0, {"DEBUG", "DIGEST-VALUE", k}));
  }
  const long pttl = std::stol(in_db(3, {"PTTL", "expiring"}));
  EXPECT_GT(pttl, 400000);
  EXPECT_LE(pttl, 500000);
  EXPECT_EQ(in_db(3, {"PTTL", "str"}), "-1\n");

  // Back into the emptied source with a flush: the whole dataset digest is as before.
  cli({"-n", "0", "PERSIST", "expiring"});
  cli({"-n", "0", "PERSIST", "hash_ttl"});
  const std::string before = cli({"DEBUG", "DIGEST"});
  const auto persisted = home_ / "persisted.json";
  ok(backup(persisted, {{"databaseNumber", 0}}));
  cli({"-n", "0", "SET", "stray", "x"});
  cli({"-n", "0", "DEL", "list"});
  auto flushed = ok(restore(persisted, {{"targetDatabase", 0}, {"flushBeforeRestore", true}}));
  EXPECT_NE(flushed["warning"].get<std::string>().find("swapped with the target, whose earlier keys were then removed; 0 of 11"),
            std::string::npos)
      << flushed.dump();
  EXPECT_EQ(cli({"DEBUG", "DIGEST"}), before);
}

// Values of a MiB between many small keys: batches cut by size and a window
// bounded in bytes still restore every key, in order, to the same digest.
TEST_F(RedisJobs, LargeValuesAmongSmallKeysRestoreWhole) {
  cli({"-n", "0", "DEBUG", "POPULATE", "3000", "small", "16"});
  for (int i = 0; i < 20; ++i) {
    std::string value(1024 * 1024, static_cast<char>('a' + i));
    value[static_cast<std::size_t>(i) * 977] = '!';
    cli({"-n", "0", "-x", "SET", "large:" + std::to_string(i)}, value);
  }
  const auto out = home_ / "large.json";
  ok(backup(out, {{"databaseNumber", 0}}));
  const auto restored = ok(restore(out, {{"targetDatabase", 4}}));
  EXPECT_EQ(restored["restoredCount"], 3020) << restored.dump();
  EXPECT_EQ(restored["failedCount"], 0);
  EXPECT_EQ(in_db(4, {"DBSIZE"}), "3020\n");
  for (int i = 0; i < 20; ++i) {
    const std::string k = "large:" + std::to_string(i);
    EXPECT_EQ(in_db(4, {"DEBUG", "DIGEST-VALUE", k}), in_db(0, {"DEBUG", "DIGEST-VALUE", k})) << k;
  }
  EXPECT_EQ(in_db(4, {"DEBUG", "DIGEST-VALUE", "small:2999"}), in_db(0, {"DEBUG", "DIGEST-VALUE", "small:2999"}));
}

TEST_F(RedisJobs, FiltersTtlsAndTheFileMatchesTheServersDump) {
  fill(1);
  const auto out = home_ / "hashes.json";
  auto r = ok(backup(out, {{"databaseNumber", 1}, {"keyTypes", {"hash"}}, {"includeTtl", false}}));
  EXPECT_TRUE(r["success"]);
  // Built here from the server's own DUMP payloads, in the layout of the file.
  resp::ConnectionInfo info = resp::parse_url("rediss://:" + std::string("s3cr%3Aet") + "@127.0.0.1:" +
                                              std::to_string(server_->port()) + "/1");
  const auto& f = server_->tls();
  info = resp::with_tls_material(info, {slurp(f.client_cert), slurp(f.client_key), slurp(f.ca_cert)});
  auto conn = resp::Connection::open(info, resp::Clock::now() + 5s);
  auto b64 = [&](const std::string& key) {
    const std::string payload = conn->checked({"DUMP", key}).str;
    return lib::base64::encode(std::span(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()));
  };
  const std::string text = slurp(out);
  auto entry = [&](const std::string& key) {
    return "  {\n    \"key\": \"" + key + "\",\n    \"data\": \"" + b64(key) + "\",\n    \"ttl\": -1\n  }";
  };
  const std::string a = "[\n" + entry("hash") + ",\n" + entry("hash_ttl") + "\n]";
  const std::string b = "[\n" + entry("hash_ttl") + ",\n" + entry("hash") + "\n]";
  EXPECT_TRUE(text == a || text == b) << text;

  // Without restoreTtl, and from a file without TTLs, keys get no expiry.
  ok(restore(out, {{"targetDatabase", 2}, {"restoreTtl", true}}));
  EXPECT_EQ(in_db(2, {"PTTL", "hash_ttl"}), "-1\n");
  ok(backup(out, {{"databaseNumber", 1}, {"keyPattern", "exp*"}}, {}, true));
  ok(restore(out, {{"targetDatabase", 4}, {"restoreTtl", false}}));
  EXPECT_EQ(keys_of(4), std::vector<std::string>{"expiring"});
  EXPECT_EQ(in_db(4, {"PTTL", "expiring"}), "-1\n");

  // An empty database writes exactly "[]".
  auto empty = ok(backup(home_ / "empty.json", {{"databaseNumber", 9}}));
  EXPECT_TRUE(empty["success"]);
  EXPECT_EQ(slurp(home_ / "empty.json"), "[]");
}

TEST_F(RedisJobs, ConflictStrategiesAndRestoreCadence) {
  // 250 keys: reports at 0, 100, 200, then the end.
  std::string script;
  for (int i = 0; i < 250; ++i) script += "SET k" + std::to_string(i) + " v" + std::to_string(i) + "\n";
  cli({"-n", "0"}, script);
  const auto out = home_ / "many.json";
  ok(backup(out, {{"databaseNumber", 0}}));
  const std::size_t before = driver_.events("backup://progress").size();
  ok(restore(out, {{"targetDatabase", 6}}));
  auto events = driver_.wait_events("backup://progress", before + 5);
  events.erase(events.begin(), events.begin() + static_cast<std::ptrdiff_t>(before));
  ASSERT_EQ(events.size(), 5u);
  EXPECT_EQ(events[0]["currentObject"], "Reading backup file...");
  const char* texts[] = {"Restored 0/250 keys", "Restored 100/250 keys", "Restored 200/250 keys"};
  const double percents[] = {0, 40, 80};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(events[i + 1]["currentObject"], texts[i]);
    EXPECT_EQ(events[i + 1]["percent"], percents[i]);
    EXPECT_EQ(events[i + 1]["objectsTotal"], 250);
  }
  EXPECT_EQ(events[4]["currentObject"], "Restored 250 keys");
  EXPECT_EQ(events[4]["status"], "success");
  EXPECT_EQ(events[4]["percent"], 100.0);

  // Onto existing keys: replace overwrites, skip keeps and counts, error stops.
  in_db(6, {"SET", "k7", "changed"});
  auto skipped = ok(restore(out, {{"targetDatabase", 6}, {"conflictStrategy", "skip"}}));
  EXPECT_EQ(skipped["failedCount"], 250);
  EXPECT_EQ(skipped["restoredCount"], 0);
  EXPECT_EQ(in_db(6, {"GET", "k7"}), "changed\n");
  auto replaced = ok(restore(out, {{"targetDatabase", 6}, {"conflictStrategy", "replace"}}));
  EXPECT_EQ(replaced["restoredCount"], 250);
  EXPECT_EQ(in_db(6, {"GET", "k7"}), "v7\n");

  // "error" on a database holding only the file's second key: one key restored, then the stop.
  const auto two = home_ / "two.json";
  cli({"-n", "7", "SET", "a", "1"});
  cli({"-n", "7", "SET", "b", "2"});
  ok(backup(two, {{"databaseNumber", 7}}));
  const std::string first_key = Json::parse(slurp(two))[0]["key"];
  cli({"-n", "8", "SET", first_key == "a" ? "b" : "a", "other"});
  const std::string second_key = first_key == "a" ? "b" : "a";
  EXPECT_EQ(error(restore(two, {{"targetDatabase", 8}, {"conflictStrategy", "error"}})),
            "BACKUP_002 Failed to RESTORE key '" + second_key +
                "': BUSYKEY Target key name already exists. WARNING: the target database may be partially modified - "
                "Redis restore is not atomic and was interrupted after mutation began; 1 of the file's 2 keys had been "
                "restored into database 8 when it stopped; the target was partly changed");
  cli({"-n", "9", "SET", first_key, "other"});
  EXPECT_EQ(error(restore(two, {{"targetDatabase", 9}, {"conflictStrategy", "error"}})),
            "BACKUP_002 Failed to RESTORE key '" + first_key +
                "': BUSYKEY Target key name already exists; the target was not changed");
}

TEST_F(RedisJobs, BadFilesChangeNothingBeforeTheFlush) {
  in_db(5, {"SET", "keep", "me"});
  const std::string valid = "[{\"key\": \"x\", \"data\": \"AAE=\", \"ttl\": -1}]";
  struct Case {
    const char* name;
    std::string text;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"not JSON", "hello", "Failed to parse backup file: expected value at line 1 column 1"},
      {"truncated", valid.substr(0, 20), "Failed to parse backup file: EOF while parsing a value at line 1 column 20"},
      {"missing field", "[{\"key\": \"x\", \"ttl\": 1}]", "Failed to parse backup file: missing field `data`"},
      {"duplicate field", "[{\"key\": \"x\", \"key\": \"y\", \"data\": \"\", \"ttl\": 1}]",
       "Failed to parse backup file: duplicate field `key`"},
      {"wrong type", "[{\"key\": \"x\", \"data\": 5, \"ttl\": 1}]", "Failed to parse backup file: invalid type"},
      {"trailing bytes", valid + " ]", "Failed to parse backup file: trailing characters"},
      {"not UTF-8", "[\"\xff\"]", "Failed to read backup file: stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto file = home_ / "bad.json";
    write_text(file, c.text);
    const std::string e = error(restore(file, {{"targetDatabase", 5}, {"flushBeforeRestore", true}}));
    EXPECT_EQ(e.rfind(std::string("BACKUP_002 ") + c.message, 0), 0u) << e;
    EXPECT_EQ(in_db(5, {"GET", "keep"}), "me\n");
  }
  // Entries that parse but cannot be restored are found before the flush too:
  // bad base64, and a payload whose checksum is not the one RESTORE checks.
  const auto good = home_ / "good.json";
  in_db(4, {"SET", "a", "1"});
  in_db(4, {"SET", "b", "2"});
  ok(backup(good, {{"databaseNumber", 4}}));
  auto entries = Json::parse(slurp(good));
  ASSERT_EQ(entries.size(), 2u);
  std::string data = entries[1]["data"];
  data[2] = data[2] == 'A' ? 'B' : 'A';
  auto corrupt = entries;
  corrupt[1]["data"] = data;
  auto undecodable = entries;
  undecodable[1]["data"] = "A===";
  const std::string second = entries[1]["key"];
  const std::vector<std::pair<Json, std::string>> entry_cases = {
      {undecodable, "BACKUP_002 Base64 decode failed: "},
      {corrupt, "BACKUP_002 Entry 2 (key '" + second + "') cannot be restored: the DUMP payload's checksum does not match"},
  };
  for (const auto& [content, message] : entry_cases) {
    const auto file = home_ / "entry.json";
    write_text(file, content.dump());
    for (const bool flush : {true, false}) {
      const std::string e = error(restore(file, {{"targetDatabase", 5}, {"flushBeforeRestore", flush}}));
      EXPECT_EQ(e.rfind(message, 0), 0u) << e;
      EXPECT_NE(e.find("the target was not changed"), std::string::npos) << e;
      EXPECT_EQ(e.find("WARNING"), std::string::npos) << e;
      EXPECT_EQ(in_db(5, {"DBSIZE"}), "1\n");
      EXPECT_EQ(in_db(5, {"GET", "keep"}), "me\n");
    }
  }
}

// Files long enough to be checked in several runs of entries: the first bad
// entry is the one named, a fault in the file's text still comes first, and the
// newest format is found wherever it sits; nothing changes in any case.
TEST_F(RedisJobs, LongFilesAreCheckedWholeInOrderBeforeAnythingChanges) {
  in_db(4, {"SET", "a", "1"});
  const auto one = home_ / "one.json";
  ok(backup(one, {{"databaseNumber", 4}}));
  const std::string data = Json::parse(slurp(one))[0]["data"];
  std::vector<std::uint8_t> payload;
  std::string why;
  ASSERT_TRUE(lib::base64::decode(data, payload, why)) << why;
  const std::size_t n = payload.size();
  payload[n - 10] = 0xFF;
  payload[n - 9] = 0x7F;
  const auto crc = providers::backup_restore::RedisBackupClient::dump_checksum(std::span(payload).first(n - 8));
  for (int i = 0; i < 8; ++i) payload[n - 8 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(crc >> (8 * i));
  const std::string newer = lib::base64::encode(payload);
  std::string corrupt = data;
  corrupt[2] = corrupt[2] == 'A' ? 'B' : 'A';
  // Both layouts: one line (read on one thread), and the backup's own, read in
  // pieces of 1 MiB at once (20,000 entries make two).
  constexpr int kEntries = 20000;
  auto file_of = [&](const std::map<int, std::string>& changed, const std::string& tail, bool own_form) {
    std::vector<providers::backup_restore::KeyBackupEntry> entries;
    Json json = Json::array();
    for (int i = 0; i < kEntries; ++i) {
      const auto c = changed.find(i);
      entries.push_back({"k" + std::to_string(i), c == changed.end() ? data : c->second, -1});
      json.push_back({{"key", entries.back().key}, {"data", entries.back().data}, {"ttl", -1}});
    }
    const auto file = home_ / "long.json";
    write_text(file, (own_form ? providers::backup_restore::RedisBackupClient::write_key_file_text(entries)
                               : json.dump()) +
                         tail);
    return file;
  };
  for (int i = 0; i < 25; ++i) in_db(5, {"SET", "old" + std::to_string(i), "v"});
  struct Case {
    const char* name;
    std::map<int, std::string> changed;
    std::string tail;
    bool flush;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"two bad entries", {{18000, "A==="}, {16000, corrupt}}, "", false,
       "BACKUP_002 Entry 16001 (key 'k16000') cannot be restored: the DUMP payload's checksum does not match"},
      {"bad entries, then bad text", {{100, corrupt}, {17000, "A==="}}, " x", true,
       "BACKUP_002 Failed to parse backup file: trailing characters"},
      {"a newer format late in the file", {{18500, newer}}, "", true,
       "BACKUP_002 The server refuses the file's entries (key 'k18500', format version 32767: "},
  };
  for (const bool own_form : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(::testing::Message() << c.name << (own_form ? ", the backup's own layout" : ", one line"));
      const std::string e =
          error(restore(file_of(c.changed, c.tail, own_form), {{"targetDatabase", 5}, {"flushBeforeRestore", c.flush}}));
      EXPECT_EQ(e.rfind(c.message, 0), 0u) << e;
      EXPECT_NE(e.find("the target was not changed"), std::string::npos) << e;
      EXPECT_EQ(in_db(5, {"DBSIZE"}), "25\n");
    }
  }
  for (const bool own_form : {false, true}) {
    const auto whole = ok(restore(file_of({}, "", own_form), {{"targetDatabase", 5}, {"flushBeforeRestore", true}}));
    EXPECT_EQ(whole["restoredCount"], kEntries) << whole.dump();
    EXPECT_EQ(in_db(5, {"DBSIZE"}), "20000\n");
    EXPECT_EQ(in_db(5, {"GET", "k19999"}), "1\n");
  }
}

// The file is written to between the check and the restore's own sending.
// The server is paused for writes, so the job waits at its first write (the
// probe of the newest entry before a flush, or its first RESTOREs) with the
// check done; a late key is then renamed in place, every checksum still valid.
// What is restored is the file as it was checked, whole: the renamed key never.
TEST_F(RedisJobs, AFileChangedAfterItsCheckRestoresTheCheckedFileWhole) {
  in_db(4, {"SET", "a", "1"});
  const auto one = home_ / "one.json";
  ok(backup(one, {{"databaseNumber", 4}}));
  const std::string data = Json::parse(slurp(one))[0]["data"];
  Json entries = Json::array();
  for (int i = 0; i < 9000; ++i) entries.push_back({{"key", "k" + std::to_string(i)}, {"data", data}, {"ttl", -1}});
  const std::string text = entries.dump();
  const auto late = text.find("\"k8999\"");
  ASSERT_NE(late, std::string::npos);
  struct Unpause {
    ~Unpause() { cli({"CLIENT", "UNPAUSE"}); }
  };
  for (const bool flush : {true, false}) {
    SCOPED_TRACE(flush ? "with a flush" : "without a flush");
    cli({"-n", "5", "FLUSHDB"});
    in_db(5, {"SET", "keep", "me"});
    const auto file = home_ / "changing.json";
    write_text(file, text);
    Json answer;
    {
      Unpause unpause;
      ASSERT_EQ(cli({"CLIENT", "PAUSE", "60000", "WRITE"}), "OK\n");
      const int call = driver_.send(
          "restores_start",
          {{"config", {{"connectionId", id_}, {"inputPath", file.string()},
                       {"redis", {{"targetDatabase", 5}, {"flushBeforeRestore", flush}}}}}});
      bool waiting = false;
      for (int i = 0; i < 1000 && !waiting; ++i) {
        waiting = cli({"INFO", "clients"}).find("blocked_clients:1") != std::string::npos;
        if (!waiting) std::this_thread::sleep_for(20ms);
      }
      ASSERT_TRUE(waiting);
      {
        std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(static_cast<std::streamoff>(late) + 1);
        f.write("z", 1);
      }
      cli({"CLIENT", "UNPAUSE"});
      answer = ok(driver_.wait_answer(call, 60s));
    }
    EXPECT_TRUE(answer["success"]) << answer.dump();
    EXPECT_EQ(answer["restoredCount"], 9000) << answer.dump();
    EXPECT_EQ(in_db(5, {"EXISTS", "z8999"}), "0\n");
    EXPECT_EQ(in_db(5, {"EXISTS", "k8999"}), "1\n");
    EXPECT_EQ(in_db(5, {"EXISTS", "keep"}), flush ? "0\n" : "1\n");
    EXPECT_EQ(in_db(5, {"DBSIZE"}), flush ? "9000\n" : "9001\n");
  }
}

// A helper thread rewrites the file in place (another version, its entries at
// other offsets) while the restore runs: once the driver holds the file open
// (its check under way), or once the target has begun to change. Whatever the moment, the flushed target ends
// holding what it held, or exactly one whole version of the file: never a mix
// of versions, never nothing.
TEST_F(RedisJobs, AFileRewrittenWhileItIsRestoredNeverMixesOrEmptiesTheTarget) {
  in_db(4, {"SET", "a", "1"});
  in_db(4, {"SET", "b", "2"});
  const auto one = home_ / "one.json";
  ok(backup(one, {{"databaseNumber", 4}}));
  std::map<std::string, std::string> data;
  for (const auto& e : Json::parse(slurp(one))) data[e["key"]] = e["data"];
  constexpr int kKeys = 20000;
  auto version = [&](const std::string& prefix, const std::string& payload, std::vector<std::string>& names) {
    Json entries = Json::array();
    for (int i = 0; i < kKeys; ++i) {
      names.push_back(prefix + std::to_string(i));
      entries.push_back({{"key", names.back()}, {"data", payload}, {"ttl", -1}});
    }
    std::sort(names.begin(), names.end());
    return entries.dump();
  };
  std::vector<std::string> first_keys, second_keys;
  const std::string first = version("a", data["a"], first_keys);
  const std::string second = version("bb", data["b"], second_keys);
  const std::vector<std::string> old_keys = {"old0", "old1", "old2"};
  const auto file = home_ / "rewritten.json";
  enum class When { FileOpen, TargetChanged };
  // Whether the driver holds `file` open: its check has begun.
  auto open_in_driver = [&] {
    std::error_code ec;
    for (const auto& fd : fs::directory_iterator(fs::path("/proc") / std::to_string(driver_.pid()) / "fd", ec)) {
      if (fs::read_symlink(fd.path(), ec) == file) return true;
    }
    return false;
  };
  std::map<std::string, int> outcomes;
  for (const When when : {When::FileOpen, When::TargetChanged}) {
    for (int run = 0; run < 6; ++run) {
      SCOPED_TRACE(::testing::Message() << (when == When::FileOpen ? "once the file is open" : "once the target changed") << ", run "
                                        << run);
      cli({"-n", "5", "FLUSHDB"});
      for (const auto& k : old_keys) in_db(5, {"SET", k, "old"});
      write_text(file, first);
      const int call = driver_.send(
          "restores_start", {{"config", {{"connectionId", id_}, {"inputPath", file.string()},
                                         {"redis", {{"targetDatabase", 5}, {"flushBeforeRestore", true}}}}}});
      std::thread helper([&] {
        if (when == When::FileOpen) {
          for (int i = 0; i < 100000 && !open_in_driver(); ++i) std::this_thread::yield();
        } else {
          for (int i = 0; i < 2000 && in_db(5, {"EXISTS", "old0"}) == "1\n"; ++i) std::this_thread::sleep_for(1ms);
        }
        const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        for (std::size_t at = 0; at < second.size(); at += 4096) {
          const std::size_t n = std::min<std::size_t>(4096, second.size() - at);
          ASSERT_EQ(::pwrite(fd, second.data() + at, n, static_cast<off_t>(at)), static_cast<ssize_t>(n));
        }
        ::close(fd);
      });
      const DriverAnswer answer = driver_.wait_answer(call, 120s);
      helper.join();
      const auto keys = keys_of(5);
      if (answer.ok) {
        EXPECT_TRUE(answer.value["success"]) << answer.value.dump();
        EXPECT_TRUE(keys == first_keys || keys == second_keys) << keys.size() << " keys, from " << keys.front();
        ++outcomes[keys == first_keys ? "the first version" : "the second version"];
      } else {
        const std::string message = answer.value.value("message", "");
        EXPECT_NE(message.find("the target was not changed"), std::string::npos) << message;
        EXPECT_EQ(keys, old_keys);
        ++outcomes["refused: " + message.substr(0, 60)];
      }
    }
  }
  for (const auto& [what, count] : outcomes) std::cout << "  " << count << " x " << what << "\n";
}

// A key the server refuses (here a payload of a format version it does not
// know, with a checksum that matches) fails the restore and is named with the
// server's reason; with "skip" refusals were asked for and are listed.
TEST_F(RedisJobs, KeysTheServerRefusesAreNamedAndFailTheRestore) {
  for (int i = 0; i < 3; ++i) in_db(4, {"SET", "k" + std::to_string(i), "v"});
  const auto good = home_ / "good.json";
  ok(backup(good, {{"databaseNumber", 4}}));
  auto entries = Json::parse(slurp(good));
  ASSERT_EQ(entries.size(), 3u);
  std::vector<std::uint8_t> payload;
  std::string why;
  ASSERT_TRUE(lib::base64::decode(entries[1]["data"].get<std::string>(), payload, why)) << why;
  const std::size_t n = payload.size();
  payload[n - 10] = 0xFF;
  payload[n - 9] = 0x7F;
  const auto crc = providers::backup_restore::RedisBackupClient::dump_checksum(std::span(payload).first(n - 8));
  for (int i = 0; i < 8; ++i) payload[n - 8 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(crc >> (8 * i));
  entries[1]["data"] = lib::base64::encode(payload);
  const std::string refused = entries[1]["key"];
  const auto file = home_ / "newer.json";
  write_text(file, entries.dump());

  const auto failed = ok(restore(file, {{"targetDatabase", 5}}));
  EXPECT_EQ(failed["success"], false) << failed.dump();
  EXPECT_EQ(failed["restoredCount"], 2);
  EXPECT_EQ(failed["failedCount"], 1);
  const std::string message = failed.value("errorMessage", "");
  EXPECT_NE(message.find("1 of 3 keys were not restored: '" + refused + "' (ERR DUMP payload version or checksum are wrong)"),
            std::string::npos)
      << message;
  EXPECT_NE(message.find("the target was partly changed"), std::string::npos) << message;
  const auto history = ok(driver_.call("backups_history_list", {{"connectionId", id_}}));
  EXPECT_EQ(history[0]["status"], "failed");

  const auto skipped = ok(restore(file, {{"targetDatabase", 6}, {"conflictStrategy", "skip"}}));
  EXPECT_EQ(skipped["success"], true) << skipped.dump();
  EXPECT_EQ(skipped["failedCount"], 1);
  EXPECT_NE(skipped.value("warning", "").find("'" + refused + "' (ERR DUMP payload version or checksum are wrong)"),
            std::string::npos)
      << skipped.dump();

  // With the flush asked for, the server judges the file's newest entry first:
  // a file of a newer server flushes nothing.
  for (int i = 0; i < 25; ++i) in_db(7, {"SET", "old" + std::to_string(i), "v"});
  const std::string e = error(restore(file, {{"targetDatabase", 7}, {"flushBeforeRestore", true}}));
  EXPECT_EQ(e.rfind("BACKUP_002 The server refuses the file's entries (key '" + refused + "', format version 32767: ", 0),
            0u)
      << e;
  EXPECT_NE(e.find("nothing was flushed or restored"), std::string::npos) << e;
  EXPECT_NE(e.find("the target was not changed"), std::string::npos) << e;
  EXPECT_EQ(in_db(7, {"DBSIZE"}), "25\n");
  // A file the server takes is flushed and restored as before, the check's key gone.
  const auto flushed = ok(restore(good, {{"targetDatabase", 7}, {"flushBeforeRestore", true}}));
  EXPECT_EQ(flushed["success"], true) << flushed.dump();
  EXPECT_EQ(in_db(7, {"DBSIZE"}), "3\n");
}

// A flush-restore that ends in failure leaves the target's keys as they were,
// and nothing of the file in any other database: a last entry whose checksum
// and format version are right but whose body does not decode, a cancel once
// keys are going in, and a server with no empty database to restore into.
TEST_F(RedisJobs, AFlushRestoreThatFailsLeavesTheTargetAsItWas) {
  constexpr int kKeys = 30000;
  for (int i = 0; i < kKeys; i += 1000) {
    std::string batch;
    for (int j = i; j < i + 1000; ++j) batch += "SET k" + std::to_string(j) + " v" + std::to_string(j) + "\n";
    server_->cli({"-n", "4"}, batch);
  }
  const auto good = home_ / "good.json";
  ok(backup(good, {{"databaseNumber", 4}}));
  auto entries = Json::parse(slurp(good));
  ASSERT_EQ(entries.size(), static_cast<std::size_t>(kKeys));
  // The last entry's string claims more bytes than it holds; its checksum is made to match.
  std::vector<std::uint8_t> payload;
  std::string why;
  ASSERT_TRUE(lib::base64::decode(entries.back()["data"].get<std::string>(), payload, why)) << why;
  ASSERT_EQ(payload[0], 0);  // a plain string
  payload[1] = 0x3F;
  const std::size_t n = payload.size();
  const auto crc = providers::backup_restore::RedisBackupClient::dump_checksum(std::span(payload).first(n - 8));
  for (int i = 0; i < 8; ++i) payload[n - 8 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(crc >> (8 * i));
  entries.back()["data"] = lib::base64::encode(payload);
  const auto bad = home_ / "bad-last.json";
  write_text(bad, entries.dump());
  cli({"-n", "4", "FLUSHDB"});

  auto fill_target = [] {
    cli({"-n", "5", "FLUSHDB"});
    for (int i = 0; i < 20; ++i) in_db(5, {"SET", "own" + std::to_string(i), "mine"});
  };
  auto others_empty = [] {
    for (int db = 0; db < 16; ++db) {
      if (db != 5 && in_db(db, {"DBSIZE"}) != "0\n") return "database " + std::to_string(db) + " holds keys";
    }
    return std::string("every other database is empty");
  };
  // The target's keys and each one's value digest (DEBUG DIGEST covers every database).
  auto target_state = [] {
    std::string state;
    for (const auto& key : keys_of(5)) state += key + "=" + in_db(5, {"DEBUG", "DIGEST-VALUE", key});
    return state;
  };
  fill_target();
  const std::string before = target_state();
  {
    SCOPED_TRACE("a last entry that does not decode");
    const std::string e = error(restore(bad, {{"targetDatabase", 5}, {"flushBeforeRestore", true}}));
    EXPECT_NE(e.find("nothing was flushed"), std::string::npos) << e;
    EXPECT_NE(e.find("the target was not changed"), std::string::npos) << e;
    EXPECT_EQ(target_state(), before);
    EXPECT_EQ(others_empty(), "every other database is empty");
  }
  {
    SCOPED_TRACE("a cancel while keys go in");
    const int call = driver_.send("restores_start", {{"config", {{"connectionId", id_}, {"inputPath", good.string()},
                                                                 {"redis", {{"targetDatabase", 5}, {"flushBeforeRestore", true}}}}}});
    for (std::size_t seen = driver_.events("backup://progress").size() + 1;; ++seen) {
      const auto events = driver_.wait_events("backup://progress", seen);
      if (events.back().value("currentObject", "").starts_with("Restored ")) break;
    }
    ok(driver_.call("backups_cancel"));
    const auto r = ok(driver_.wait_answer(call, 60s));
    if (r["cancelled"] == true) {
      EXPECT_NE(r.value("errorMessage", "").find("the target was not changed"), std::string::npos) << r.dump();
      EXPECT_EQ(target_state(), before);
    } else {
      // Finished before the cancel reached it: the file's keys alone.
      EXPECT_EQ(r["success"], true) << r.dump();
      EXPECT_EQ(in_db(5, {"DBSIZE"}), std::to_string(kKeys) + "\n");
      fill_target();
    }
    EXPECT_EQ(others_empty(), "every other database is empty");
  }
  {
    SCOPED_TRACE("no empty database to fill");
    for (int db = 0; db < 16; ++db) {
      if (db != 5) in_db(db, {"SET", "taken", "1"});
    }
    const std::string e = error(restore(good, {{"targetDatabase", 5}, {"flushBeforeRestore", true}}));
    EXPECT_NE(e.find("none of the server's other 15 database(s) is empty; nothing was flushed or restored"),
              std::string::npos)
        << e;
    EXPECT_EQ(target_state(), before);
    for (int db = 0; db < 16; ++db) {
      if (db != 5) in_db(db, {"DEL", "taken"});
    }
  }
  // The good file replaces the target's keys whole; the database it filled is empty again.
  const auto done = ok(restore(good, {{"targetDatabase", 5}, {"flushBeforeRestore", true}}));
  EXPECT_EQ(done["success"], true) << done.dump();
  EXPECT_EQ(in_db(5, {"DBSIZE"}), std::to_string(kKeys) + "\n");
  EXPECT_EQ(in_db(5, {"EXISTS", "own0"}), "0\n");
  EXPECT_EQ(in_db(5, {"GET", "k123"}), "v123\n");
  EXPECT_EQ(others_empty(), "every other database is empty");
}

TEST_F(RedisJobs, RefusalsAndTlsModes) {
  const auto out = home_ / "r.json";
  const std::string all =
      "RES_003 Backing up or restoring all Redis databases at once is not supported; select a specific DB (0-15).";
  EXPECT_EQ(error(backup(out, nullptr)), all);
  EXPECT_EQ(error(backup(out, {{"method", "key_level"}})), all);
  auto scoped = driver_.call("backups_start", {{"config", {{"connectionId", id_}, {"outputPath", out.string()},
                                                          {"scope", "selected_tables"},
                                                          {"redis", {{"databaseNumber", 0}}}}}});
  EXPECT_EQ(error(scoped), "BACKUP_001 No tables/collections selected for a 'Selected' backup scope.");
  write_text(out, "[]");
  EXPECT_EQ(error(restore(out, nullptr)), all);
  EXPECT_EQ(error(restore(out, {{"flushBeforeRestore", true}})), all);

  // "require" reaches the server as "#insecure": TLS without verification.
  in_db(0, {"SET", "t", "1"});
  const auto& f = server_->tls();
  const auto insecure = create("insecure", {{"mode", "require"},
                                            {"clientCert", f.client_cert.string()},
                                            {"clientKey", f.client_key.string()}});
  auto r = ok(backup(home_ / "i.json", {{"databaseNumber", 0}}, insecure));
  EXPECT_TRUE(r["success"]);
  // Verified against a CA that did not sign the server: refused, the password never shown.
  const auto wrong_ca = create("wrong", {{"mode", "verify-full"},
                                         {"caCert", f.other_ca_cert.string()},
                                         {"clientCert", f.client_cert.string()},
                                         {"clientKey", f.client_key.string()}});
  const std::string refused = error(backup(home_ / "w.json", {{"databaseNumber", 0}}, wrong_ca));
  EXPECT_EQ(refused.rfind("BACKUP_001 Failed to get Redis connection: ", 0), 0u) << refused;
  EXPECT_NE(refused.find("certificate verify failed"), std::string::npos) << refused;
  EXPECT_EQ(refused.find("s3cr"), std::string::npos) << refused;
  EXPECT_FALSE(fs::exists(home_ / "w.json"));
  // A wrong password.
  Json bad = {{"type", "redis"}, {"host", "127.0.0.1"}, {"port", server_->port()},
              {"auth", {{"type", "password"}, {"password", "nope"}}},
              {"ssl", {{"mode", "require"}, {"clientCert", f.client_cert.string()}, {"clientKey", f.client_key.string()}}}};
  auto created = ok(driver_.call("connections_create", {{"data", {{"name", "bad"}, {"type", "redis"}, {"config", bad}}}}));
  const std::string denied = error(restore(out, {{"targetDatabase", 0}}, created["id"]));
  EXPECT_EQ(denied.rfind("BACKUP_002 Failed to get Redis connection: WRONGPASS", 0), 0u) << denied;
}

// A user of the server's ACL logs in with its own name, on connect and in a
// backup, and the connection's database number is the one its console uses.
TEST_F(RedisJobs, AnAclUserWorksInItsConfiguredDatabaseAndBacksItUp) {
  cli({"ACL", "SETUSER", "qv_app", "reset", "on", ">app:pw", "~*", "&*", "+@all"});
  in_db(4, {"SET", "owner", "app"});
  const auto& f = server_->tls();
  Json config = {{"type", "redis"}, {"host", "127.0.0.1"}, {"port", server_->port()}, {"database", "4"},
                 {"auth", {{"type", "password"}, {"username", "qv_app"}, {"password", "app:pw"}}},
                 {"ssl", {{"mode", "verify-full"}, {"caCert", f.ca_cert.string()},
                          {"clientCert", f.client_cert.string()}, {"clientKey", f.client_key.string()}}}};
  const std::string id =
      ok(driver_.call("connections_create", {{"data", {{"name", "acl"}, {"type", "redis"}, {"config", config}}}}))["id"];
  const auto connected = driver_.call("connections_connect", {{"id", id}});
  ASSERT_TRUE(connected.ok) << connected.value.dump();
  Json got = ok(driver_.call("db_queries_execute", {{"connectionId", id}, {"query", "GET owner"}}));
  EXPECT_EQ(got["rows"], Json::parse(R"([["app"]])")) << got.dump();
  ok(driver_.call("db_queries_execute", {{"connectionId", id}, {"query", "SET written here"}}));
  EXPECT_EQ(in_db(4, {"GET", "written"}), "here\n");
  EXPECT_EQ(in_db(0, {"EXISTS", "written"}), "0\n");
  EXPECT_EQ(ok(driver_.call("connections_current_database", {{"connectionId", id}})), "4");

  const auto out = home_ / "acl.json";
  auto r = ok(backup(out, {{"databaseNumber", 4}}, id));
  ASSERT_EQ(r.value("success", false), true) << r.dump();
  const auto entries = Json::parse(slurp(out));
  ASSERT_EQ(entries.size(), 2u) << entries.dump();
  in_db(4, {"FLUSHDB"});
  auto restored = ok(restore(out, {{"targetDatabase", 4}}, id));
  EXPECT_EQ(restored["restoredCount"], 2) << restored.dump();
  EXPECT_EQ(in_db(4, {"GET", "owner"}), "app\n");

  // A wrong password for the same user is refused by name.
  config["auth"]["password"] = "wrong";
  const std::string bad =
      ok(driver_.call("connections_create", {{"data", {{"name", "acl bad"}, {"type", "redis"}, {"config", config}}}}))["id"];
  const auto refused = driver_.call("connections_connect", {{"id", bad}});
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.value.dump().find("wrong"), std::string::npos) << refused.value.dump();
  cli({"ACL", "DELUSER", "qv_app"});
}

// A backup that could not capture every key fails, and its file never replaces
// the good backup already at the path.
TEST_F(RedisJobs, KeysThatCannotBeReadAreCountedAndReported) {
  in_db(0, {"SET", "a", "1"});
  in_db(0, {"SET", "b", "2", "PX", "900000"});
  in_db(0, {"HSET", "h", "f", "v"});
  struct Case {
    const char* denied;
    Json options;
    int failed;
  };
  const Case cases[] = {
      {"-pttl", {{"databaseNumber", 0}}, 3},
      {"-dump", {{"databaseNumber", 0}}, 3},
      {"-type", {{"databaseNumber", 0}, {"keyTypes", {"string"}}}, 3},  // the filter cannot be applied
      {"-type", {{"databaseNumber", 0}}, 0},                            // without a filter TYPE is not needed
  };
  const auto out = home_ / "partial.json";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.denied);
    fs::remove(out);
    ASSERT_EQ(ok(backup(out, c.options))["success"], true);
    const std::string good = slurp(out);
    cli({"ACL", "SETUSER", "default", c.denied});
    auto r = ok(backup(out, c.options, {}, true));
    cli({"ACL", "SETUSER", "default", "+@all"});
    if (c.failed == 0) {
      EXPECT_TRUE(r["success"]) << r.dump();
      EXPECT_EQ(Json::parse(slurp(out)).size(), 3u);
      continue;
    }
    EXPECT_FALSE(r["success"]) << r.dump();
    EXPECT_EQ(r["failedCount"], c.failed);
    EXPECT_EQ(r["warning"], std::to_string(c.failed) +
                                " key(s) could not be captured (TYPE/PTTL/DUMP failed). keys are read one by one; "
                                "writes during the backup may be partly included");
    EXPECT_NE(r.value("errorMessage", "").find("nothing was written to " + out.string() + "; a file already there is kept"),
              std::string::npos)
        << r.dump();
    EXPECT_TRUE(slurp(out) == good) << "the earlier backup was replaced";
    for (const auto& e : fs::directory_iterator(home_.path())) {
      EXPECT_EQ(e.path().filename().string().find(".qv-"), std::string::npos) << e.path() << " left behind";
    }
  }
  const auto history = ok(driver_.call("backups_history_list"));
  EXPECT_EQ(history[0]["status"], "success");
  EXPECT_EQ(history[2]["status"], "failed");
}

TEST_F(RedisJobs, KeyNamesThatAreNotUtf8RoundTripByteForByte) {
  struct Case {
    const char* label;
    std::string name;
  };
  const Case cases[] = {
      {"latin-1 byte", std::string("caf\xe9", 4)},
      {"lone continuation", std::string("\x80", 1)},
      {"cut sequence", std::string("a\xe2\x82z", 4)},
      {"UTF-8 that looks like the marker", "{\"base64\": \"AA==\"}"},
  };
  for (const auto& c : cases) cli({"-x", "SET", c.name}, std::string("value of ") + c.label);
  cli({"SET", "plain", "p"});
  const auto out = home_ / "odd.json";
  auto r = ok(backup(out, {{"databaseNumber", 0}}));
  ASSERT_TRUE(r["success"]) << r.dump();
  // The file stays JSON text; the bytes sit in base64 only where they must.
  const auto entries = Json::parse(slurp(out));
  ASSERT_EQ(entries.size(), 5u);
  std::size_t encoded = 0;
  for (const auto& e : entries) encoded += e["key"].is_object() ? 1 : 0;
  EXPECT_EQ(encoded, 3u) << entries.dump();

  cli({"FLUSHALL"});
  auto restored = ok(restore(out, {{"targetDatabase", 0}}));
  EXPECT_TRUE(restored["success"]) << restored.dump();
  EXPECT_EQ(restored["restoredCount"], 5);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The engine's own client reads the key under its exact bytes.
    EXPECT_EQ(server_->cli({"-x", "GET"}, c.name), std::string("value of ") + c.label + "\n");
  }
  EXPECT_EQ(cli({"DBSIZE"}), "5\n");
}

TEST_F(RedisJobs, AnRdbSnapshotOfALoopbackServerIsTheServersOwnFile) {
  cli({"-n", "0", "SET", "a", "1"});
  cli({"-n", "2", "HSET", "h", "f", "v"});
  const auto out = home_ / "snap.rdb";
  auto r = ok(backup(out, {{"databaseNumber", 0}, {"method", "rdb_snapshot"}}));
  ASSERT_TRUE(r["success"]) << r.dump();
  EXPECT_EQ(r["warning"], "The snapshot holds every database of the server, not only the one chosen.");
  const auto bytes = slurp(out);
  EXPECT_EQ(bytes.substr(0, 5), "REDIS");
  struct stat st {};
  ASSERT_EQ(::stat(out.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The engine's own checker reads it whole, both databases' keys in it.
  const auto log = home_ / "check.log";
  EXPECT_EQ(run_to_completion({find_program("redis-check-rdb"), out.string()}, std::nullopt, log), 0) << log_tail(log);
  EXPECT_NE(file_bytes(log).find("[info] 2 keys read"), std::string::npos) << file_bytes(log);
  EXPECT_NE(file_bytes(log).find("Selecting DB ID 2"), std::string::npos) << file_bytes(log);

  // Any name for this machine is local; another machine's server is refused before any connection.
  struct Case {
    const char* host;
    bool local;
  };
  const Case cases[] = {{"localhost", true}, {"127.0.0.1", true}, {"10.255.255.1", false}, {"192.0.2.7", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    Json config = {{"type", "redis"}, {"host", c.host}, {"port", server_->port()}, {"auth", {{"type", "password"}, {"password", kPassword}}}};
    const auto& f = server_->tls();
    config["ssl"] = {{"mode", "verify-ca"}, {"caCert", f.ca_cert.string()}, {"clientCert", f.client_cert.string()},
                     {"clientKey", f.client_key.string()}};
    auto created = driver_.call("connections_create", {{"data", {{"name", c.host}, {"type", "redis"}, {"config", config}}}});
    ASSERT_TRUE(created.ok) << created.value.dump();
    // Each host's snapshot goes to the same file, replacing the one before.
    const auto answer =
        backup(home_ / "other.rdb", {{"databaseNumber", 0}, {"method", "rdb_snapshot"}}, created.value["id"], true);
    if (c.local) {
      EXPECT_TRUE(ok(answer)["success"]) << answer.value.dump();
    } else {
      EXPECT_EQ(error(answer), "RES_003 RDB snapshot backup is only supported for local Redis instances. Use key-level "
                               "backup for remote connections.");
    }
  }
}

TEST_F(RedisJobs, AKeyLevelBackupSaysItIsNotASnapshot) {
  cli({"SET", "a", "1"});
  auto r = ok(backup(home_ / "a.json", {{"databaseNumber", 0}}));
  EXPECT_TRUE(r["success"]) << r.dump();
  EXPECT_EQ(r["warning"], "keys are read one by one; writes during the backup may be partly included");
  const auto history = ok(driver_.call("backups_history_list"));
  EXPECT_EQ(history[0]["errorMessage"], "keys are read one by one; writes during the backup may be partly included");
}

// A peer that answers each request it reads with the next scripted reply, then
// closes; or, with `hold`, keeps the connection open and silent until it goes.
class ScriptedRedis {
 public:
  explicit ScriptedRedis(std::vector<std::string> replies, bool hold = false) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    ::listen(fd_, 4);
    thread_ = std::thread([this, hold, replies = std::move(replies)] {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      char buf[65536];
      for (const auto& r : replies) {
        if (::recv(c, buf, sizeof buf, 0) <= 0) break;
        ::send(c, r.data(), r.size(), MSG_NOSIGNAL);
      }
      while (hold && !done_) std::this_thread::sleep_for(10ms);
      ::recv(c, buf, sizeof buf, MSG_DONTWAIT);
      ::close(c);
    });
  }
  ~ScriptedRedis() {
    done_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

TEST_F(RedisJobs, ASilentServerIsEndedByCancel) {
  ScriptedRedis silent({}, true);
  const auto id = create("silent", nullptr, silent.port(), false);
  const auto out = home_ / "silent.json";
  const int call = driver_.send("backups_start", {{"config", {{"connectionId", id}, {"outputPath", out.string()},
                                                               {"redis", {{"databaseNumber", 0}}}}}});
  driver_.wait_events("backup://progress", 1);
  std::this_thread::sleep_for(500ms);
  ok(driver_.call("backups_cancel"));
  auto answer = driver_.wait_answer(call, 10s);
  ASSERT_TRUE(answer.ok) << answer.value.dump();
  EXPECT_EQ(answer.value["cancelled"], true);
  EXPECT_FALSE(fs::exists(out));
  for (const auto& e : fs::directory_iterator(home_.path())) {
    EXPECT_EQ(e.path().filename().string().find(".qv-"), std::string::npos) << e.path();
  }
  // The slot is free again.
  in_db(0, {"SET", "after", "1"});
  EXPECT_TRUE(ok(backup(home_ / "after.json", {{"databaseNumber", 0}}))["success"]);
}

TEST_F(RedisJobs, CutRepliesAndALostServerFailWithoutAFile) {
  // A SCAN reply cut short, then the connection closed.
  {
    ScriptedRedis peer({"*2\r\n$1\r\n0\r\n*1\r\n$3\r\nab"});
    const auto id = create("cut", nullptr, peer.port(), false);
    const std::string e = error(backup(home_ / "cut.json", {{"databaseNumber", 0}}, id));
    EXPECT_EQ(e.rfind("BACKUP_001 SCAN failed: Connection closed by server", 0), 0u) << e;
    EXPECT_FALSE(fs::exists(home_ / "cut.json"));
  }
  // The server goes away after the first RESTORE: the restore stops there and
  // says the database changed, rather than count every later key as failed.
  {
    ScriptedRedis peer({"+OK\r\n"});
    const auto id = create("lost", nullptr, peer.port(), false);
    const auto file = home_ / "two.json";
    // A string payload as DUMP writes it: type, value, format version, checksum.
    std::vector<std::uint8_t> payload{0x00, 0x01, 'x', 0x0b, 0x00};
    const auto crc = providers::backup_restore::RedisBackupClient::dump_checksum(payload);
    for (int i = 0; i < 8; ++i) payload.push_back(static_cast<std::uint8_t>(crc >> (8 * i)));
    const auto data = lib::base64::encode(payload);
    write_text(file, "[[\"a\", \"" + data + "\", -1], [\"b\", \"" + data + "\", -1]]");
    const std::string e = error(restore(file, {{"targetDatabase", 0}}, id));
    EXPECT_EQ(e.rfind("BACKUP_002 Failed to RESTORE key 'b': ", 0), 0u) << e;
    EXPECT_NE(e.find("WARNING: the target database may be partially modified"), std::string::npos) << e;
  }
  // A directory standing at the output path.
  fs::create_directories(home_ / "adir.json");
  const std::string dir = error(backup(home_ / "adir.json", {{"databaseNumber", 0}}));
  EXPECT_EQ(dir, "BACKUP_001 The backup output is a directory: " + (home_ / "adir.json").string());
}

}  // namespace
}  // namespace quorvelin::testing
