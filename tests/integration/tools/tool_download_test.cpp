// The command-line tool download against a loopback service: a manifest signed
// with a test key, tgz and zip bundles, MongoDB's fixed release served from the
// same place with the digest the test gives it, and a server that can also answer
// slowly, without a length, short of its length or not at all. What it cannot
// prove: the maker's real manifest and key, and the vendor's real archive.
#include "services/tools/tool_download.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "support/download_service.h"
#include "support/test_env.h"

namespace quorvelin::testing {
namespace {

namespace fs = std::filesystem;
namespace td = services::tool_downloader;
namespace br = providers::backup_restore;
using lib::AppError;
using lib::ErrorCode;
using Json = nlohmann::ordered_json;

// Reads in binary, so the bytes come back unchanged. A file that can't be opened gives an empty
// string rather than an error, so a missing tool shows up as a failed comparison with the expected
// text.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Builds one platform's entry for the manifest. `file` may be a bare name, which publish() turns
// into a full URL. The binaries are fixed, and the tests lean on that: "Installed 2 tool(s)"
// counts these two names, and an archive with only one of them has to fail.
Json release(const std::string& file, const std::string& sha, const std::string& format = "tgz",
             double size = 12.5) {
  return {{"url", file}, {"sha256", sha}, {"sizeMb", size}, {"format", format},
          {"binaries", {"pg_dump", "pg_restore"}}};
}

// The marker goes into both the version pg_dump prints and the library's content, so a test can
// tell which bundle ended up installed. The files sit under a top folder that the install drops:
// pgtools/lib/libpq.so.5 is expected at postgresql-16/lib/libpq.so.5.
Json bundle(const std::string& marker) {
  return Json::array({{{"name", "pgtools/"}, {"dir", true}},
                      {{"name", "pgtools/pg_dump"}, {"data", "#!/bin/sh\necho 'pg_dump (PostgreSQL) " + marker + "'\n"}},
                      {{"name", "pgtools/pg_restore"}, {"data", "#!/bin/sh\necho restore\n"}},
                      {{"name", "pgtools/lib/libpq.so.5"}, {"data", "lib " + marker}}});
}

// The order of calls matters: archive() writes a bundle and returns its digest, publish() puts
// that digest in a signed manifest and sets key_, and only then does downloader() copy the key. A
// downloader built earlier keeps the values of that moment.
class ToolDownload : public ::testing::Test {
 protected:
  void SetUp() override {
    // temp_empty() needs this folder, because fs::is_empty throws on a path that doesn't exist.
    // data/tools is deliberately not made here: one test checks that a refused manifest doesn't
    // create it.
    fs::create_directories(dir_ / "tmp");
    fs::create_directories(dir_ / "data");
    service_ = std::make_unique<DownloadService>(dir_ / "service");
    www_ = service_->www();
    fs::create_directories(www_ / "cli-tools");
    base_ = service_->base();
    br::CliManagerOptions cli;
    cli.base_dir = (dir_ / "data").string();
    // The lookup program and the PostgreSQL root don't exist and the system folders are empty, to
    // keep a pg_dump installed on the test machine out of the answers. The tests compare
    // resolve_tool's result with exact paths below dir_.
    cli.which_program = "/nonexistent/which";
    cli.system_dirs = {};
    cli.postgres_root = (dir_ / "no-postgres").string();
    cli_ = std::make_unique<br::CliManager>(cli);
  }

  void serve(const Json& control) { service_->control(control); }
  std::string archive(const std::string& name, const std::string& kind, const Json& entries) {
    return service_->archive(www_ / "cli-tools" / name, kind, entries);
  }
  // Publishes manifest.json with the given engine map and signs it.
  void publish(Json tools, bool tamper = false) {
    // The map is nested as engine, major, platform, release. `tools` is taken by value because the
    // URLs are rewritten in place, so a caller can publish the same Json again.
    for (auto& [engine, majors] : tools.items()) {
      for (auto& [major, platforms] : majors.items()) {
        for (auto& [platform, r] : platforms.items()) {
          // Only a name without a scheme is completed: "pg.tgz" becomes base_ +
          // "/cli-tools/pg.tgz", while a full URL stays as given.
          if (r["url"].get<std::string>().find("://") == std::string::npos) {
            r["url"] = base_ + "/cli-tools/" + r["url"].get<std::string>();
          }
        }
      }
    }
    auto file = www_ / "cli-tools/manifest.json";
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before sign() is given its path.
    std::ofstream(file, std::ios::binary) << Json({{"schemaVersion", 1}, {"tools", tools}}).dump();
    const auto hex = service_->sign(file);
    // A trailing space leaves the manifest valid JSON with the same content, so only the check of
    // the signature over the exact bytes can refuse it.
    if (tamper) std::ofstream(file, std::ios::binary | std::ios::app) << " ";
    // Two hex digits make one key byte, so "0a" gives 10, and 64 digits fill the 32 bytes. With a
    // result of another length the loop doesn't run and key_ keeps its earlier value.
    for (std::size_t i = 0; i < 32 && hex.size() == 64; ++i) {
      key_[i] = static_cast<std::uint8_t>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
    }
  }
  // Builds a new downloader from the fixture's current state on each call. A test that changes
  // mongo_sha_ or key_ afterwards has to call this again or set the field on its own copy.
  td::ToolDownloader downloader() {
    td::ToolDownloader d;
    d.manifest_base_url = base_ + "/cli-tools/";
    d.public_key = key_;
    d.cli_manager = cli_.get();
    d.mongo = {base_ + "/vendor/mongodb-database-tools-debian12-x86_64-100.9.5.tgz", mongo_sha_};
    d.temp_root = dir_ / "tmp";
    // The cancel test calls cancel_.cancel() after this copy is made and expects the download to
    // stop, so the copy has to share its state with cancel_.
    d.cancel = cancel_;
    // The lambda holds `this`, so the downloader must not outlive the fixture. on_event_ runs
    // while mu_ is held: a callback that called events() would lock the same mutex twice and hang.
    d.emit = [this](const td::ToolDownloadProgress& p) {
      std::scoped_lock lock(mu_);
      events_.push_back(p);
      if (on_event_) on_event_(p);
    };
    return d;
  }
  std::vector<td::ToolDownloadProgress> events() {
    std::scoped_lock lock(mu_);
    return events_;
  }
  // Runs a download that has to fail and hands back its error. If it succeeds, the test is marked
  // failed and a stand-by SYS_010 error is returned so the caller's checks can go on. Exceptions
  // other than AppError pass through.
  AppError failure(const std::string& engine, std::optional<std::uint32_t> major) {
    try {
      td::download_tools(downloader(), engine, major);
    } catch (const AppError& e) {
      return e;
    }
    ADD_FAILURE() << "the download of " << engine << " succeeded";
    return AppError::from_code(ErrorCode::SYS_010);
  }
  fs::path tools() const { return dir_ / "data/tools"; }
  bool temp_empty() const { return fs::is_empty(dir_ / "tmp"); }
  // Nothing but the finished install folders: no staging, backup or partial files.
  std::vector<std::string> tools_listing() const {
    // A tools folder that was never created counts as an empty list. The names are sorted because
    // directory_iterator promises no order and the tests compare whole vectors.
    std::vector<std::string> names;
    if (!fs::exists(tools())) return names;
    for (const auto& e : fs::directory_iterator(tools())) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  // Declared first and therefore destroyed last, after service_ and cli_, which were both given
  // paths below it.
  TempDir dir_;
  std::unique_ptr<DownloadService> service_;
  fs::path www_;
  std::string base_, mongo_sha_;
  services::tool_manifest::PublicKey key_{};
  std::unique_ptr<br::CliManager> cli_;
  runtime::CancellationToken cancel_;
  std::mutex mu_;
  std::vector<td::ToolDownloadProgress> events_;
  std::function<void(const td::ToolDownloadProgress&)> on_event_;
};

// The newest major is chosen by number among those usable here. 17 has only a macos-arm64 release,
// "x1" is no number and 99999999999 is above the 32-bit limit of 4294967295. That leaves 14, 15
// and 16, listed out of order so that neither the first nor the last entry is the right answer.
TEST_F(ToolDownload, StatusNamesTheNewestMajorForThisPlatformOrFallsBack) {
  const auto sha = archive("pg.tgz", "tgz", bundle("16.4"));
  publish({{"postgresql",
            {{"14", {{"linux-x86_64", release("pg.tgz", sha, "tgz", 10)}}},
             {"16", {{"linux-x86_64", release("pg.tgz", sha, "tgz", 12.5)}}},
             {"15", {{"linux-x86_64", release("pg.tgz", sha, "tgz", 11)}}},
             {"17", {{"macos-arm64", release("pg.tgz", sha)}}},
             {"x1", {{"linux-x86_64", release("pg.tgz", sha)}}},
             {"99999999999", {{"linux-x86_64", release("pg.tgz", sha)}}}}}});
  const auto d = downloader();
  EXPECT_EQ(td::download_status(d, "postgresql", std::nullopt).to_json(),
            (Json{{"downloadable", true}, {"databaseType", "postgresql"}, {"toolName", "pg_dump"},
                  {"version", "16"}, {"downloadSizeMb", 12.5}, {"serverMajor", 16}}));
  // A major that is asked for wins over the newest one: 15 brings its own size of 11, not the 12.5
  // of 16.
  EXPECT_EQ(td::download_status(d, "postgresql", 15).to_json()["serverMajor"], 15);
  EXPECT_EQ(td::download_status(d, "postgresql", 15).to_json()["downloadSizeMb"], 11.0);
  // 17 exists only for another platform; 13 not at all: the manual way.
  for (std::uint32_t major : {13u, 17u}) {
    const auto manual = td::download_status(d, "postgresql", major).to_json();
    EXPECT_EQ(manual["downloadable"], false);
    EXPECT_EQ(manual["version"], "");
    EXPECT_FALSE(manual.contains("serverMajor"));
    EXPECT_NE(manual["installInstructions"].get<std::string>().find("apt install postgresql-client"),
              std::string::npos);
  }
  const auto latest = td::latest_release(d, "postgresql");
  ASSERT_TRUE(latest);
  EXPECT_EQ(latest->first, 16u);
  // The manifest has no mysql entry at all, which gives no value rather than an error.
  EXPECT_EQ(td::latest_release(d, "mysql"), std::nullopt);
}

TEST_F(ToolDownload, StatusWithoutAServiceIsTheEngineTable) {
  auto d = downloader();
  // Nothing is expected to listen on port 1, so no manifest can be fetched. Status must still
  // answer from what it knows of the engines instead of throwing.
  d.manifest_base_url = "http://127.0.0.1:1/cli-tools";
  struct Case {
    std::string engine;
    bool downloadable;
    std::string tool, version, instruction;
  };
  // `d` copied mongo_sha_ while it was still empty, so the digest has to be set on `d` as well. It
  // matches no archive, and none is served at the vendor URL: status offers the download without
  // fetching it.
  mongo_sha_ = std::string(64, 'a');
  d.mongo.sha256 = mongo_sha_;
  // Engine names are matched with their case: "PostgreSQL" gets the same "native" answer as redis,
  // not that of "postgresql".
  for (const auto& c : std::vector<Case>{
           {"postgresql", false, "pg_dump", "", "sudo apt install postgresql-client"},
           {"mysql", false, "mysqldump", "", "Debian's mysqldump is MariaDB's"},
           {"mariadb", false, "mariadb-dump", "", "sudo apt install mariadb-client"},
           {"mongodb", true, "mongodump", "100.9.5", ""},
           {"redis", false, "native", "", ""},
           {"PostgreSQL", false, "native", "", ""},
       }) {
    for (std::optional<std::uint32_t> major : {std::optional<std::uint32_t>(), std::optional<std::uint32_t>(16)}) {
      const auto s = td::download_status(d, c.engine, major).to_json();
      EXPECT_EQ(s["downloadable"], c.downloadable) << c.engine;
      EXPECT_EQ(s["databaseType"], c.engine);
      EXPECT_EQ(s["toolName"], c.tool) << c.engine;
      EXPECT_EQ(s["version"], c.version) << c.engine;
      EXPECT_EQ(s.contains("downloadSizeMb"), c.engine == "mongodb") << s.dump();
      EXPECT_FALSE(s.contains("serverMajor"));
      if (c.instruction.empty()) {
        EXPECT_FALSE(s.contains("installInstructions")) << s.dump();
      } else {
        // The default "" turns a missing key into a failed expectation that prints the whole
        // answer, where operator[] and get would throw.
        EXPECT_NE(s.value("installInstructions", "").find(c.instruction), std::string::npos) << s.dump();
      }
    }
  }
  // A build that knows no digest for MongoDB's archive offers only the manual way.
  d.mongo.sha256.clear();
  const auto unknown = td::download_status(d, "mongodb", std::nullopt).to_json();
  EXPECT_EQ(unknown["downloadable"], false);
  EXPECT_NE(unknown["installInstructions"].get<std::string>().find("mongodb-database-tools"), std::string::npos);
}

TEST_F(ToolDownload, InstallsABundleWithEventsAndTheLookupFindsItAtOnce) {
  // Both rounds install into the same postgresql-16 folder. The zip round, with 16.5, therefore
  // also tests replacing the 16.4 install of the tgz round.
  for (std::string kind : {"tgz", "zip"}) {
    SCOPED_TRACE(kind);
    events_.clear();
    const auto sha = archive("pg." + kind, kind, bundle(kind == "tgz" ? "16.4" : "16.5"));
    publish({{"postgresql", {{"16", {{"linux-x86_64", release("pg." + kind, sha, kind)}}}}}});
    // A tool in the folder itself is found (and kept) first; the install must
    // clear that answer for its own bundle to win.
    fs::create_directories(tools());
    std::ofstream(tools() / "pg_dump") << "#!/bin/sh\necho 'pg_dump (PostgreSQL) 9.6'\n";
    fs::permissions(tools() / "pg_dump", fs::perms::owner_all);
    // This holds only in the first round. In the zip round postgresql-16 is already there from the
    // tgz round and is what the lookup answers.
    if (kind == "tgz") {
      EXPECT_EQ(cli_->resolve_tool("postgresql", "pg_dump", 16), (tools() / "pg_dump").string());
    }
    td::download_tools(downloader(), "postgresql", 16);
    const auto installed = tools() / "postgresql-16";
    EXPECT_EQ(cli_->resolve_tool("postgresql", "pg_dump", 16), (installed / "pg_dump").string());
    EXPECT_EQ(cli_->probe_version((installed / "pg_dump").string(), "pg_dump"), kind == "tgz" ? "16.4" : "16.5");
    EXPECT_EQ(read_file(installed / "lib/libpq.so.5"), "lib " + std::string(kind == "tgz" ? "16.4" : "16.5"));
    struct stat st {};
    ASSERT_EQ(::stat((installed / "pg_restore").c_str(), &st), 0);
    EXPECT_NE(st.st_mode & S_IXUSR, 0u);

    const auto all = events();
    // The least possible is the start event, one chunk and the three closing phases. This must be
    // an ASSERT, because the indexes below subtract from an unsigned size: the last three events
    // are the tail, and the one before them is the last chunk.
    ASSERT_GE(all.size(), 5u);
    EXPECT_EQ(all.front().to_json(), (Json{{"phase", "downloading"}, {"percent", 0.0}, {"bytesDownloaded", 0},
                                           {"message", "Starting download..."}}));
    const auto size = fs::file_size(www_ / "cli-tools" / ("pg." + kind));
    const auto& last_chunk = all[all.size() - 4];
    EXPECT_EQ(last_chunk.phase, "downloading");
    // The download itself fills the scale only up to 70; extracting, installing and done then
    // report the fixed values 75, 90 and 100.
    EXPECT_FLOAT_EQ(last_chunk.percent, 70.0f);
    EXPECT_EQ(last_chunk.bytes_total, size);
    EXPECT_EQ(last_chunk.message.rfind("Downloading... ", 0), 0u);
    std::vector<Json> tail;
    for (std::size_t i = all.size() - 3; i < all.size(); ++i) tail.push_back(all[i].to_json());
    EXPECT_EQ(tail, (std::vector<Json>{
                        {{"phase", "extracting"}, {"percent", 75.0}, {"bytesDownloaded", size}, {"bytesTotal", size},
                         {"message", "Extracting archive..."}},
                        {{"phase", "installing"}, {"percent", 90.0}, {"bytesDownloaded", size}, {"bytesTotal", size},
                         {"message", "Installing tools..."}},
                        {{"phase", "done"}, {"percent", 100.0}, {"bytesDownloaded", size}, {"bytesTotal", size},
                         {"message", "Installed 2 tool(s) successfully"}}}));
    EXPECT_TRUE(temp_empty());
    // The loose pg_dump outside the install folder is left alone, and replacing the older bundle
    // leaves no second folder behind.
    EXPECT_EQ(tools_listing(), (std::vector<std::string>{"pg_dump", "postgresql-16"}));
  }
}

TEST_F(ToolDownload, AFailedDownloadKeepsTheOldInstallAndLeavesNoWorkspace) {
  const auto good = archive("pg.tgz", "tgz", bundle("16.4"));
  publish({{"postgresql", {{"16", {{"linux-x86_64", release("pg.tgz", good)}}}}}});
  td::download_tools(downloader(), "postgresql", 16);
  const auto old_tool = read_file(tools() / "postgresql-16/pg_dump");
  ASSERT_NE(old_tool.find("16.4"), std::string::npos);
  const auto resolved = cli_->resolve_tool("postgresql", "pg_dump", 16);
  events_.clear();

  // The entry name climbs out of the folder it is extracted to.
  const auto unsafe = archive("bad.tgz", "tgz", Json::array({{{"name", "../escape"}, {"data", "x"}}}));
  // Holds pg_dump alone, while release() names pg_restore too.
  const auto missing_tool = archive("short.tgz", "tgz",
                                    Json::array({{{"name", "pgtools/pg_dump"}, {"data", "#!/bin/sh\n"}}}));
  struct Case {
    std::string what;
    Json tools;
    Json control;
    std::uint32_t major;
    ErrorCode code;
    std::string message;
  };
  // The release is always listed under major 16, so the "no release" case misses it by asking for
  // 99.
  const auto at = [](const std::string& file, const std::string& sha) {
    return Json{{"postgresql", {{"16", {{"linux-x86_64", release(file, sha)}}}}}};
  };
  // bad.tgz and short.tgz are listed with their true digests, so they pass that check and fail in
  // a later step. The truncated case also has the right digest, so its error has to come from the
  // broken stream.
  const std::vector<Case> cases = {
      {"404", at("gone.tgz", good), {}, 16, ErrorCode::BACKUP_010, "Download failed with status: 404 Not Found"},
      {"truncated", at("pg.tgz", good), {{"/cli-tools/pg.tgz", {{"mode", "truncate"}}}}, 16, ErrorCode::BACKUP_010,
       "Download stream error: "},
      {"wrong digest", at("pg.tgz", std::string(64, '0')), {}, 16, ErrorCode::BACKUP_010,
       "Downloaded postgresql 16 archive failed sha256 verification (expected " + std::string(64, '0') +
           ", got " + good + "); refusing to install"},
      {"escaping entry", at("bad.tgz", unsafe), {}, 16, ErrorCode::BACKUP_001, "Failed to extract tgz archive: "},
      {"binary missing", at("short.tgz", missing_tool), {}, 16, ErrorCode::BACKUP_010, "pg_restore"},
      {"no release", at("pg.tgz", good), {}, 99, ErrorCode::BACKUP_010,
       "No downloadable postgresql 99 toolset for this platform (linux x86_64)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    publish(c.tools);
    // Sent in each round, even when empty: the digest case follows the truncated one and needs
    // pg.tgz served whole, since its message must name the digest of the complete file.
    serve(c.control);
    const auto e = failure("postgresql", c.major);
    EXPECT_TRUE(e.is(c.code)) << e.to_string();
    EXPECT_NE(e.message().find(c.message), std::string::npos) << e.message();
    EXPECT_EQ(read_file(tools() / "postgresql-16/pg_dump"), old_tool);
    EXPECT_EQ(cli_->resolve_tool("postgresql", "pg_dump", 16), resolved);
    EXPECT_TRUE(temp_empty());
    EXPECT_EQ(tools_listing(), (std::vector<std::string>{"postgresql-16"}));
    for (const auto& event : events()) EXPECT_NE(event.phase, "done") << "a failure reports no completion";
    events_.clear();
  }
  // Extracted directly in tmp, "../escape" would land in dir_; extracted in a folder one level
  // below tmp, it would land in tmp itself. Both places are checked.
  EXPECT_FALSE(fs::exists(dir_ / "escape"));
  EXPECT_FALSE(fs::exists(dir_ / "tmp/escape"));
}

TEST_F(ToolDownload, ManifestTroubleDependsOnWhetherAMajorWasGiven) {
  const auto sha = archive("pg.tgz", "tgz", bundle("16.4"));
  publish({{"postgresql", {{"16", {{"linux-x86_64", release("pg.tgz", sha)}}}}}}, /*tamper=*/true);
  // With a major the caller gets the precise cause. Without one, the same broken manifest only
  // leads to the general answer that no automatic download is available, under another code.
  const auto with_major = failure("postgresql", 16);
  EXPECT_TRUE(with_major.is(ErrorCode::BACKUP_010));
  EXPECT_EQ(with_major.message(), "Manifest signature verification failed");
  const auto without = failure("postgresql", std::nullopt);
  EXPECT_TRUE(without.is(ErrorCode::BACKUP_001));
  EXPECT_EQ(without.message(), "Automatic download is not available for postgresql");
  auto d = downloader();
  // The manifest is still the tampered one, so the different message shows that the key is refused
  // before the signature is checked.
  d.public_key = {};
  d.public_key[0] = 2;
  try {
    td::download_tools(d, "postgresql", 16);
    ADD_FAILURE() << "downloaded with a key that is no point";
  } catch (const AppError& e) {
    EXPECT_EQ(e.message(), "Invalid CLI-tools public key");
  }
  // Even "Starting download..." must not be sent before the manifest is accepted, and the tools
  // folder must not be created.
  EXPECT_TRUE(events().empty());
  EXPECT_FALSE(fs::exists(tools()));
}

// Without a length there is no total to compute a share from, so the percent stays 0 and
// bytesTotal is left out of the event instead of being sent as 0.
TEST_F(ToolDownload, WithoutALengthThePercentStaysZeroUntilTheLaterPhases) {
  const auto sha = archive("pg.tgz", "tgz", bundle("16.4"));
  publish({{"postgresql", {{"16", {{"linux-x86_64", release("pg.tgz", sha)}}}}}});
  serve({{"/cli-tools/pg.tgz", {{"mode", "nolength"}}}});
  td::download_tools(downloader(), "postgresql", 16);
  std::vector<float> later;
  for (const auto& e : events()) {
    if (e.phase == "downloading") {
      EXPECT_EQ(e.percent, 0.0f);
      EXPECT_FALSE(e.to_json().contains("bytesTotal")) << e.to_json().dump();
    } else {
      later.push_back(e.percent);
    }
  }
  EXPECT_EQ(later, (std::vector<float>{75, 90, 100}));
}

TEST_F(ToolDownload, ACancelledDownloadStopsAndRemovesItsWorkspace) {
  {
    // Random bytes hardly compress, which keeps the archive near 400000 bytes. The inner block
    // closes the file, and so flushes it, before archive() reads it.
    std::ofstream noise(dir_ / "noise", std::ios::binary);
    std::ifstream random("/dev/urandom", std::ios::binary);
    std::string bytes(400000, '\0');
    random.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    noise << bytes;
  }
  auto entries = bundle("16.4");
  entries.push_back({{"name", "pgtools/lib/noise"}, {"file", (dir_ / "noise").string()}});
  const auto sha = archive("pg.tgz", "tgz", entries);
  publish({{"postgresql", {{"16", {{"linux-x86_64", release("pg.tgz", sha)}}}}}});
  serve({{"/cli-tools/pg.tgz", {{"mode", "slow"}, {"chunk", 512}, {"delay", 0.2}}}});
  on_event_ = [this](const td::ToolDownloadProgress& p) {
    // The start event reports 0 bytes, so the cancel comes with the first data received, in the
    // middle of the body.
    if (p.bytes_downloaded.value_or(0) > 0) cancel_.cancel();
  };
  const auto started = std::chrono::steady_clock::now();
  const auto e = failure("postgresql", 16);
  // At 512 bytes every 0.2 seconds, 400000 bytes would take about 156 seconds. Ending within 20
  // shows that the cancel cut the transfer short.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
  EXPECT_EQ(e.message(), "Download cancelled");
  EXPECT_TRUE(temp_empty());
  EXPECT_FALSE(fs::exists(tools() / "postgresql-16"));
}

TEST_F(ToolDownload, MongoToolsComeFromTheFixedReleaseCheckedByItsDigest) {
  fs::create_directories(www_ / "vendor");
  // Writes to the same path that downloader() uses as the MongoDB URL, replacing the previous
  // archive. The returned digest must be put in mongo_sha_ before the next downloader() call, or
  // the check fails.
  const auto make = [&](const Json& entries) {
    return service_->archive(www_ / "vendor/mongodb-database-tools-debian12-x86_64-100.9.5.tgz", "tgz", entries);
  };
  // Only mongodump, deep in the tree: one tool, counted once; the major is ignored.
  mongo_sha_ = make(Json::array({{{"name", "mongodb-database-tools-100.9.5/bin/mongodump"},
                                  {"data", "#!/bin/sh\necho 'mongodump version: 100.9.5'\n"}},
                                 {{"name", "mongodb-database-tools-100.9.5/LICENSE"}, {"data", "text"}}}));
  EXPECT_EQ(td::download_mongodb_tools(downloader(), "mongodb"), 1u);
  EXPECT_EQ(events().back().message, "Installed 1 tool(s) successfully");
  struct stat st {};
  ASSERT_EQ(::stat((tools() / "mongodump").c_str(), &st), 0);
  // The mask removes the file type bits, leaving the permissions, which must be exactly 0755.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_EQ(cli_->resolve_tool("mongodb", "mongodump", std::nullopt), (tools() / "mongodump").string());

  mongo_sha_ = make(Json::array({{{"name", "t/bin/mongodump"}, {"data", "new dump"}},
                                 {{"name", "t/bin/mongorestore"}, {"data", "new restore"}}}));
  // Goes through the general entry point this time. Major 42 creates no versioned folder: the
  // tools land directly in tools/ and the older mongodump is overwritten.
  td::download_tools(downloader(), "mongodb", 42);
  EXPECT_EQ(read_file(tools() / "mongodump"), "new dump");
  EXPECT_EQ(read_file(tools() / "mongorestore"), "new restore");
  EXPECT_EQ(tools_listing(), (std::vector<std::string>{"mongodump", "mongorestore"}));

  struct Case {
    std::string what;
    std::string engine;
    std::string sha;
    std::string message;
  };
  // This archive is what the vendor URL serves for all the cases below. The redis case is given
  // its correct digest, so only the engine name can be the reason for the refusal.
  const auto served = make(Json::array({{{"name", "README"}, {"data", "no tools here"}}}));
  for (const auto& c : std::vector<Case>{
           {"no tools in the archive", "mongodb", served, "No MongoDB tools binaries found in the downloaded archive"},
           {"wrong digest", "mongodb", std::string(64, 'f'),
            "MongoDB tools failed sha256 verification (expected " + std::string(64, 'f') + ", got " + served +
                "); refusing to install"},
           {"no digest known", "mongodb", "",
            "Automatic download of the MongoDB tools is not available in this build (no known digest)"},
           {"another engine", "redis", served, "Automatic download is not available for redis"},
       }) {
    SCOPED_TRACE(c.what);
    mongo_sha_ = c.sha;
    try {
      td::download_mongodb_tools(downloader(), c.engine);
      ADD_FAILURE() << "installed";
    } catch (const AppError& e) {
      EXPECT_TRUE(e.is(ErrorCode::BACKUP_001)) << e.to_string();
      EXPECT_EQ(e.message(), c.message);
    }
    EXPECT_EQ(read_file(tools() / "mongodump"), "new dump");
    EXPECT_TRUE(temp_empty());
    EXPECT_EQ(tools_listing(), (std::vector<std::string>{"mongodump", "mongorestore"}));
  }
}

TEST(ToolDownloadFiles, FindFileGoesDepthFirstAndInstallDirIsVersioned) {
  TempDir dir;
  fs::create_directories(dir / "a/b");
  std::ofstream(dir / "a/b/tool") << "deep";
  std::ofstream(dir / "a/other") << "x";
  EXPECT_EQ(td::find_file(dir.path(), "tool"), dir / "a/b/tool");
  // Names are compared with their case, and a start folder that doesn't exist gives no result
  // rather than an exception.
  EXPECT_EQ(td::find_file(dir.path(), "Tool"), std::nullopt);
  EXPECT_EQ(td::find_file(dir / "missing", "tool"), std::nullopt);
  fs::create_directory_symlink(dir / "a/b", dir / "link");
  fs::remove(dir / "a/b/tool");
  std::ofstream(dir / "a/b/found") << "via link";
  // The file can be reached as a/b/found and as link/found, so the check asks only for a result,
  // not for a particular path.
  EXPECT_TRUE(td::find_file(dir.path(), "found").has_value());
  EXPECT_EQ(td::install_dir("/data", "postgresql", 16), fs::path("/data/tools/postgresql-16"));
}

}  // namespace
}  // namespace quorvelin::testing
