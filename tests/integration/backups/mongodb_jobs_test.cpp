// MongoDB backups and restores through the headless driver against fake
// mongodump, mongorestore and mongosh scripts in the tools folder. The fakes log
// their arguments, environment and standard input, copy the --config file they
// were given (and its mode), write a hand-made archive and print the lines the
// real tools print. They prove what the client hands the tools and how it reads
// their answers; they cannot prove the real tools' options, archive format,
// texts or namespace mapping.
#include <signal.h>
#include <sys/stat.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "support/backup_files.h"
#include "support/headless_client.h"
#include "services/backup_restore/backup_service.h"
#include "support/test_env.h"

namespace quorvelin::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kPassword = "p'w@rd";

std::string slurp(const fs::path& p) { return file_bytes(p); }

std::vector<std::string> lines_of(const fs::path& p) {
  std::vector<std::string> out;
  std::istringstream in(slurp(p));
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Shared by the three fakes: the log of the call, then what the tool does.
constexpr const char* kLog = R"SH(d="$QV_FAKE_DIR"
: > "$d/$t.args"
for a in "$@"; do printf '%s\n' "$a" >> "$d/$t.args"; done
env > "$d/$t.env"
cat > "$d/$t.stdin"
if [ "$1" = "--config" ]; then
  stat -c %a "$2" > "$d/$t.config.mode"; cat "$2" > "$d/$t.config"; printf '%s' "$2" > "$d/$t.config.path"
fi
[ -f "$d/$t.sleep" ] && sleep "$(cat "$d/$t.sleep")"
code=$(cat "$d/$t.exit" 2>/dev/null || echo 0)
)SH";

class MongoJobs : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(fakes_);
    fs::create_directories(tmp_);
    archive_ = std::string("\x6d\xe2\x99\x81", 4) + bson_strings({{"version", "0.1"}}) +
               bson_strings({{"db", "shop"}, {"collection", "c"}, {"metadata", "{}"}});
    std::ofstream(fakes_ / "archive.bin", std::ios::binary) << archive_;
    const fs::path tools = home_ / "xdg" / "io.quorvelin.app" / "tools";
    write_script(tools / "mongodump", std::string("t=mongodump\n") + kLog + R"SH(
gz=""; out=""; dir=""; prev=""
for a in "$@"; do
  case "$a" in --archive=*) out="${a#--archive=}";; --gzip) gz=1;; esac
  [ "$prev" = "--out" ] && dir="$a"; prev="$a"
done
echo "2026-01-01T00:00:00.000+0000	writing shop.c to archive" >&2
if [ -n "$out" ]; then
  if [ -n "$gz" ]; then gzip -c "$d/archive.bin" > "$out"; else cp "$d/archive.bin" "$out"; fi
elif [ -n "$dir" ]; then
  mkdir -p "$dir/shop"; cp "$d/archive.bin" "$dir/shop/c.bson"; [ -n "$gz" ] && gzip "$dir/shop/c.bson"
fi
# Held, once its output is whole, until the test lets go.
if [ -f "$d/$t.hold" ]; then
  echo $$ > "$d/$t.pid.tmp"; mv "$d/$t.pid.tmp" "$d/$t.pid"
  while [ ! -e "$d/$t.release" ]; do sleep 0.05; done
fi
echo "2026-01-01T00:00:00.000+0000	done dumping shop.c (3 documents)" >&2
[ "$code" = 0 ] || echo "Failed: connection refused" >&2
exit "$code")SH");
    write_script(tools / "mongorestore", std::string("t=mongorestore\n") + kLog + R"SH(
for i in 1 2; do echo "2026-01-01T00:00:00.000+0000	finished restoring shop.c$i (3 documents, 0 failures)" >&2; done
echo "6 document(s) restored successfully. 0 document(s) failed to restore." >&2
exit "$code")SH");
    write_script(tools / "mongosh", std::string("t=mongosh\n") + kLog + R"SH(
case "$*" in *listDatabases*) printf 'admin\nshop\n\n  local  \n';; *) printf 'c\t123\nnoise\n';; esac
exit "$code")SH");
    id_ = create("shop", "shop", true);
  }

  std::string create(const std::string& name, const std::string& database, bool password) {
    Json config{{"type", "mongodb"}, {"host", "127.0.0.1"}, {"port", 27017}};
    if (!database.empty()) config["database"] = database;
    if (password) config["auth"] = {{"type", "password"}, {"username", "app"}, {"password", kPassword}};
    return create_with(name, config);
  }
  std::string create_with(const std::string& name, const Json& config) {
    auto created = driver_.call("connections_create", {{"data", {{"name", name}, {"type", "mongodb"}, {"config", config}}}});
    EXPECT_TRUE(created.ok) << created.value.dump();
    return created.value.value("id", "");
  }
  DriverAnswer backup(const std::string& id, Json extra) {
    // Each run here writes the same archive, replacing the one before as told.
    Json config{{"connectionId", id}, {"outputPath", (home_ / "out.archive").string()}, {"overwrite", true}};
    for (auto& [k, v] : extra.items()) config[k] = v;
    return driver_.call("backups_start", {{"config", config}});
  }
  DriverAnswer restore(const std::string& id, const fs::path& in, Json extra = Json::object()) {
    Json config{{"connectionId", id}, {"inputPath", in.string()}};
    for (auto& [k, v] : extra.items()) config[k] = v;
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
  std::vector<std::string> args(const char* tool) { return lines_of(fakes_ / (std::string(tool) + ".args")); }
  void forget(const char* tool) { fs::remove(fakes_ / (std::string(tool) + ".args")); }
  // No credentials file is left in the temporary directory.
  void expect_no_credentials_left() {
    for (const auto& e : fs::directory_iterator(tmp_)) ADD_FAILURE() << "left behind: " << e.path();
  }
  // The password never reaches an argument or the environment of any tool.
  void expect_password_hidden() {
    for (const char* tool : {"mongodump", "mongorestore", "mongosh"}) {
      for (const char* kind : {".args", ".env"}) {
        const auto p = fakes_ / (std::string(tool) + kind);
        if (fs::exists(p)) {
          EXPECT_EQ(slurp(p).find("w@rd"), std::string::npos) << p;
        }
      }
    }
  }

  TempDir home_;
  fs::path fakes_ = home_ / "fakes";
  fs::path tmp_ = home_ / "tmp";
  HeadlessClient driver_{home_ / "xdg", {"QV_FAKE_DIR=" + fakes_.string(), "TMPDIR=" + tmp_.string()}};
  std::string archive_;
  std::string id_;
};

TEST_F(MongoJobs, BackupHandsThePasswordOnlyThroughTheConfigFile) {
  const auto out = (home_ / "out.archive").string();
  auto r = ok(backup(id_, Json::object()));
  EXPECT_TRUE(r["success"]);
  EXPECT_EQ(r["outputPath"], out);
  EXPECT_EQ(r["fileSize"], archive_.size());
  EXPECT_EQ(slurp(out), archive_);
  const auto a = args("mongodump");
  ASSERT_EQ(a.size(), 5u);
  EXPECT_EQ(a[0], "--config");
  const std::string uri = a[3];
  EXPECT_EQ(std::vector<std::string>(a.begin() + 2, a.end() - 1), (std::vector<std::string>{"--uri", uri}));
  // mongodump writes a staged file beside the target, which then takes its place.
  EXPECT_EQ(a[4].rfind("--archive=" + (home_ / ".out.archive.qv-").string(), 0), 0u) << a[4];
  EXPECT_FALSE(fs::exists(a[4].substr(10)));
  EXPECT_EQ(uri.rfind("mongodb://app@127.0.0.1:27017/shop", 0), 0u) << uri;
  EXPECT_EQ(slurp(fakes_ / "mongodump.config"), "password: 'p''w@rd'\n");
  EXPECT_EQ(slurp(fakes_ / "mongodump.config.mode"), "600\n");
  EXPECT_EQ(a[1], slurp(fakes_ / "mongodump.config.path"));
  EXPECT_FALSE(fs::exists(a[1]));
  expect_no_credentials_left();
  // The size estimate went through the shell, its password on standard input.
  const auto sh = args("mongosh");
  ASSERT_EQ(sh.size(), 5u);
  EXPECT_EQ(sh[0], uri);
  EXPECT_EQ(std::vector<std::string>(sh.begin() + 1, sh.begin() + 4), (std::vector<std::string>{"--password", "--quiet", "--eval"}));
  EXPECT_EQ(sh[4].rfind("db.getCollectionNames().forEach(function(c) { var s = db.getCollection(c).stats(); print(c + '\\t'", 0), 0u) << sh[4];
  EXPECT_EQ(slurp(fakes_ / "mongosh.stdin"), kPassword);
  expect_password_hidden();
  auto events = driver_.wait_events("backup://progress", 4);
  EXPECT_EQ(events.front()["currentObject"], "Starting mongodump...");
  EXPECT_EQ(events.front()["objectsTotal"], 1);
  EXPECT_EQ(events.back()["currentObject"], "Backup completed");
  EXPECT_EQ(events.back()["bytesProcessed"], archive_.size());
}

TEST_F(MongoJobs, DirectoryGzipCollectionsAndRefusals) {
  const auto plain = create("plain", "shop", false);
  const auto dir = (home_ / "dump").string();
  auto r = ok(backup(plain, {{"outputPath", dir}, {"compression", "gzip"}, {"scope", "selected_collections"},
                             {"selectedItems", {"c"}}, {"mongodb", {{"format", "directory"}, {"readPreference", ""},
                                                                    {"queryFilter", ""}, {"parallelCollections", 2}}}}));
  EXPECT_TRUE(r["success"]);
  const auto a = args("mongodump");
  ASSERT_GE(a.size(), 2u);
  ASSERT_GE(a.size(), 4u);
  EXPECT_EQ(a, (std::vector<std::string>{"--uri", a[1], "--out", a[3], "--readPreference", "", "--numParallelCollections=2",
                                         "--gzip", "--collection", "c"}));
  EXPECT_EQ(a[3].rfind((home_ / ".dump.qv-").string(), 0), 0u) << a[3];
  EXPECT_FALSE(fs::exists(a[3]));
  EXPECT_EQ(args("mongosh").back().rfind("[\"c\"].forEach(", 0), 0u);
  EXPECT_TRUE(fs::exists(home_ / "dump" / "shop" / "c.bson.gz"));

  // mongodump keeps only the last --collection: two are refused before it runs.
  forget("mongodump");
  EXPECT_EQ(error(backup(id_, {{"scope", "selected_collections"}, {"selectedItems", {"a", "b"}}})),
            "BACKUP_001 mongodump backs up one collection at a time; select a single collection or the whole database.");
  EXPECT_EQ(error(backup(id_, {{"scope", "selected_tables"}, {"selectedItems", Json::array()}})),
            "BACKUP_001 No tables/collections selected for a 'Selected' backup scope.");
  EXPECT_FALSE(fs::exists(fakes_ / "mongodump.args"));
  expect_no_credentials_left();

  // A failing tool: its exit code and standard error, the credentials removed,
  // and the previous backup as it was although the tool wrote before it failed.
  std::ofstream(fakes_ / "mongodump.exit") << "3";
  std::ofstream(home_ / "out.archive") << "previous backup";
  const std::string failed = error(backup(id_, Json::object()));
  EXPECT_EQ(failed.rfind("BACKUP_001 mongodump failed (exit code 3): ", 0), 0u) << failed;
  EXPECT_NE(failed.find("Failed: connection refused"), std::string::npos);
  EXPECT_EQ(slurp(home_ / "out.archive"), "previous backup");
  expect_no_credentials_left();
  expect_password_hidden();
}

TEST_F(MongoJobs, RestoresMapTheNamespaceOntoAnotherDatabase) {
  // A gzipped archive of "shop", through a connection that names no database.
  const auto anywhere = create("anywhere", "", true);
  const auto gz = home_ / "shop.archive.gz";
  gzFile f = gzopen(gz.c_str(), "wb");
  gzwrite(f, archive_.data(), static_cast<unsigned>(archive_.size()));
  gzclose(f);
  auto r = ok(restore(anywhere, gz, {{"database", "other"}, {"mongodb", {{"dropCollections", true}}}}));
  EXPECT_TRUE(r["success"]);
  EXPECT_EQ(r["warning"], "Restore is not transactional: on failure the target database may be left partially modified.");
  auto a = args("mongorestore");
  ASSERT_EQ(a.size(), 11u);
  EXPECT_EQ(a[0], "--config");
  EXPECT_EQ(a[3].rfind("mongodb://app@127.0.0.1:27017/", 0), 0u) << a[3];
  EXPECT_EQ(a[3].find("/other"), std::string::npos) << a[3];
  EXPECT_EQ(std::vector<std::string>(a.begin() + 4, a.end()),
            (std::vector<std::string>{"--archive=" + gz.string(), "--gzip", "--drop", "--nsFrom", "shop.*", "--nsTo", "other.*"}));
  EXPECT_FALSE(fs::exists(a[1]));
  auto events = driver_.wait_events("backup://progress", 5);
  EXPECT_NEAR(events[1]["percent"].get<double>(), 22.85, 0.01);
  EXPECT_NEAR(events[2]["percent"].get<double>(), 37.125, 0.01);
  EXPECT_EQ(events.back()["currentObject"], "Restore completed");

  // The same database on both sides: no mapping.
  ok(restore(anywhere, gz, {{"database", "shop"}}));
  for (const auto& arg : args("mongorestore")) EXPECT_EQ(arg.rfind("--ns", 0), std::string::npos) << arg;
  // A dump directory holding gzipped files.
  fs::create_directories(home_ / "dir" / "shop");
  { std::ofstream(home_ / "dir" / "shop" / "c.bson.gz") << "x"; }
  ok(restore(id_, home_ / "dir", {{"mongodb", {{"bypassValidation", true}}}}));
  a = args("mongorestore");
  EXPECT_EQ(std::vector<std::string>(a.begin() + 4, a.end()),
            (std::vector<std::string>{"--dir", (home_ / "dir").string(), "--gzip", "--bypassDocumentValidation"}));

  std::ofstream(fakes_ / "mongorestore.exit") << "2";
  const std::string failed = error(restore(id_, gz));
  EXPECT_EQ(failed.rfind("BACKUP_002 mongorestore failed (exit code 2): ", 0), 0u) << failed;
  expect_no_credentials_left();
  expect_password_hidden();
}

TEST_F(MongoJobs, DatabaseListAndAHeldDumpCancelled) {
  EXPECT_EQ(ok(driver_.call("cli_databases_list", {{"connectionId", id_}})), Json::array({"admin", "shop", "local"}));
  EXPECT_EQ(slurp(fakes_ / "mongosh.stdin"), kPassword);
  const auto locked = create_with("locked", {{"type", "mongodb"},
                                             {"connectionString", "mongodb://app:pw@127.0.0.1:27017/?tlsCertificateKeyFilePassword=k"}});
  EXPECT_EQ(error(driver_.call("cli_databases_list", {{"connectionId", locked}})),
            "RES_003 Cannot list databases: mongosh cannot supply the encrypted TLS client-key passphrase.");

  std::ofstream(fakes_ / "mongodump.sleep") << "30";
  const int call = driver_.send("backups_start", {{"config", {{"connectionId", id_}, {"outputPath", (home_ / "held.archive").string()}}}});
  driver_.wait_events("backup://progress", 1);
  std::this_thread::sleep_for(300ms);
  ok(driver_.call("backups_cancel"));
  const auto started = std::chrono::steady_clock::now();
  auto answer = driver_.wait_answer(call, 20s);
  ASSERT_TRUE(answer.ok) << answer.value.dump();
  EXPECT_EQ(answer.value["cancelled"], true);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_FALSE(fs::exists(home_ / "held.archive"));
  expect_no_credentials_left();
}

TEST_F(MongoJobs, ADumpKilledMidRunKeepsThePreviousBackupAndItsStagedOutputGoesAtTheNextStart) {
  struct Case {
    const char* what;
    const char* target;
    Json mongodb;
  };
  const Case cases[] = {
      {"archive", "kept.archive", Json::object()},
      {"directory", "kept.dump", {{"format", "directory"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A data folder of its own with the same fake tools, so each start here is the only one.
    const auto xdg = home_ / (std::string(c.what) + "-xdg");
    fs::create_directories(xdg / "io.quorvelin.app");
    fs::copy(home_ / "xdg" / "io.quorvelin.app" / "tools", xdg / "io.quorvelin.app" / "tools",
             fs::copy_options::recursive);
    const std::vector<std::string> env{"QV_FAKE_DIR=" + fakes_.string(), "TMPDIR=" + tmp_.string()};
    const auto out_dir = home_ / c.what;
    fs::create_directories(out_dir);
    const auto target = out_dir / c.target;
    const bool directory = std::string(c.what) == "directory";
    // The previous backup, in the shape this format leaves.
    const auto kept_file = directory ? target / "shop" / "c.bson" : target;
    fs::create_directories(kept_file.parent_path());
    std::ofstream(kept_file, std::ios::binary) << "the previous backup, kept byte for byte\n";
    for (const char* f : {"mongodump.pid", "mongodump.release"}) fs::remove(fakes_ / f);
    std::ofstream(fakes_ / "mongodump.hold") << "";
    const std::regex staged("\\." + std::string(c.target) + "\\.qv-[A-Za-z0-9]{10}\\.part");
    const auto staged_entry = [&]() -> std::optional<fs::path> {
      for (const auto& name : names_in(out_dir)) {
        if (std::regex_match(name, staged)) return out_dir / name;
      }
      return std::nullopt;
    };
    // The tool's credentials file, which holds the password.
    const std::regex credentials("quorvelin-mongo-[A-Za-z0-9]{12}\\.yaml");
    const auto credentials_files = [&] {
      std::set<std::string> found;
      for (const auto& name : names_in(tmp_)) {
        if (std::regex_match(name, credentials)) found.insert(name);
      }
      return found;
    };
    pid_t tool = 0;
    std::string plain;
    Json config;
    {
      HeadlessClient driver(xdg, env);
      auto created = driver.call(
          "connections_create",
          {{"data", {{"name", "plain"}, {"type", "mongodb"},
                     {"config", {{"type", "mongodb"}, {"host", "127.0.0.1"}, {"port", 27017}, {"database", "shop"},
                                 {"auth", {{"type", "password"}, {"username", "app"}, {"password", kPassword}}}}}}}});
      ASSERT_TRUE(created.ok) << created.value.dump();
      plain = created.value.value("id", "");
      config = {{"connectionId", plain}, {"outputPath", target.string()}, {"overwrite", true}};
      if (!c.mongodb.empty()) config["mongodb"] = c.mongodb;
      driver.send("backups_start", {{"config", config}});
      // The tool has written its whole output into the staged entry and waits there.
      ASSERT_TRUE(wait_for([&] { return fs::exists(fakes_ / "mongodump.pid"); })) << driver.stderr_text();
      tool = std::stoi(slurp(fakes_ / "mongodump.pid"));
      const auto entry = staged_entry();
      ASSERT_TRUE(entry.has_value());
      EXPECT_EQ(slurp(directory ? *entry / "shop" / "c.bson" : *entry), archive_);
      ASSERT_EQ(credentials_files().size(), 1u) << "the running tool reads its password from one file";
      ASSERT_EQ(::kill(driver.pid(), SIGKILL), 0);
      EXPECT_EQ(driver.close_and_wait(), 128 + SIGKILL);
      EXPECT_EQ(names_in(out_dir), (std::set<std::string>{c.target, entry->filename().string()}));
      EXPECT_EQ(credentials_files().size(), 1u) << "the killed application could not remove it";
    }
    // The orphaned tool goes before the next start looks, so nothing writes meanwhile.
    std::ofstream(fakes_ / "mongodump.release") << "";
    EXPECT_TRUE(wait_for([&] { return ::kill(tool, 0) != 0 && errno == ESRCH; }));
    EXPECT_EQ(slurp(kept_file), "the previous backup, kept byte for byte\n");

    fs::remove(fakes_ / "mongodump.hold");
    HeadlessClient next(xdg, env);
    const auto history = ok(next.call("backups_history_list", {{"connectionId", plain}}));
    ASSERT_FALSE(history.empty());
    EXPECT_EQ(history[0].value("errorMessage", ""), services::backup_restore::kInterruptedMessage) << history.dump();
    EXPECT_EQ(names_in(out_dir), (std::set<std::string>{c.target}));
    EXPECT_EQ(credentials_files(), std::set<std::string>{}) << "the password stayed on disk after the next start";
    EXPECT_EQ(slurp(kept_file), "the previous backup, kept byte for byte\n");
    if (directory) {
      EXPECT_EQ(names_in(target / "shop"), (std::set<std::string>{"c.bson"}));
    }
    // Nothing of the killed job stands in the way of the next one.
    const auto again = next.call("backups_start", {{"config", config}});
    EXPECT_TRUE(again.ok && again.value.value("success", false)) << again.value.dump();
    EXPECT_EQ(slurp(kept_file), archive_);
    EXPECT_EQ(names_in(out_dir), (std::set<std::string>{c.target}));
    EXPECT_EQ(next.close_and_wait(), 0);
  }
}

}  // namespace
}  // namespace quorvelin::testing
