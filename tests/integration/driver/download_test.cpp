// The driver download against a loopback service: a manifest signed with a test
// key, zip and tgz archives holding the stand-in client library, and a server
// that can also answer slowly, without a length, short of its length or not at all.
#include "services/driver/driver_download.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "providers/database/oracle/client/library_loader.h"
#include "providers/database/oracle/client/process_context.h"
#include "providers/database/oracle/provider/blocking_conn.h"
#include "state/run_events.h"
#include "state/services.h"
#include "support/child_process.h"
#include "support/headless_client.h"
#include "support/oracle/scripted_client.h"
#include "support/test_env.h"

namespace quorvelin::testing {
namespace {

namespace fs = std::filesystem;
namespace dd = services::driver;
namespace dm = providers::driver_manager;
using domain::DatabaseType;
using domain::DriverDownloadProgress;
using lib::AppError;
using lib::ErrorCode;
using Json = nlohmann::ordered_json;

// The fake client library stands in for Instant Client: the real loader opens it and
// the statement layer connects through it.
fs::path stand_in_library() { return fs::path(QV_BINARY_DIR) / "oracle_fake/libclntsh.so"; }

ChildResult run(std::vector<std::string> argv, const fs::path& scratch) {
  ChildOptions options;
  options.argv = std::move(argv);
  return run_child(options, scratch);
}

// Reads in binary so that two files compare byte for byte. A file that cannot be opened comes back
// as an empty string, so a comparison with expected content then fails instead of throwing.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Serves a folder of the test's own over loopback and runs the download against it, either in this
// process through setup() or in a headless driver. The order matters: archive() gives the digest
// that manifest() needs, publish() signs that manifest and learns the key, and only then does
// setup() or a driver's environment carry the right key.
class DriverDownload : public ::testing::Test {
 protected:
  void SetUp() override {
    www_ = dir_ / "www";
    fs::create_directories(www_ / "oracle-instantclient");
    fs::create_directories(dir_ / "tmp");
    control_ = dir_ / "control.json";
    // The control file exists before the server starts, with no path given a special mode. Tests
    // rewrite it later while the server runs.
    serve({});
    auto port_file = dir_ / "port";
    ChildOptions options;
    options.argv = {find_program("python3"), std::string(QV_SOURCE_DIR) + "/tests/integration/driver/dl_server.py",
                    port_file.string(), www_.string(), control_.string(), (dir_ / "requests.log").string()};
    // A failed assertion here ends SetUp alone: GoogleTest then skips the test body but still
    // calls TearDown, with server_ unset.
    ASSERT_FALSE(options.argv[0].empty()) << "python3 is needed for the download service";
    server_ = std::make_unique<ChildProcess>(options, dir_.path());
    int port = 0;
    // Waits up to 20 seconds for the server to write its port. If the file never comes, port stays
    // 0 and the assertion below prints what the server wrote to stderr.
    for (const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
         !fs::exists(port_file) && std::chrono::steady_clock::now() < end;)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::ifstream(port_file) >> port;
    ASSERT_GT(port, 0) << server_->stderr_text();
    base_ = "http://127.0.0.1:" + std::to_string(port);
  }
  void TearDown() override {
    // The pointer is null when SetUp stopped before starting the server. A plain kill will do,
    // because what the server was given to work with lies under dir_.
    if (server_) server_->signal(SIGKILL);
  }

  // Replaces the whole control file, so a mode set earlier for a path is gone unless it is given
  // again, and serve({}) ends them all. The temporary stream closes within the statement, so the
  // text is on disk before the next request.
  void serve(const Json& control) { std::ofstream(control_) << control.dump(); }

  // Writes an archive under the service and answers its SHA-256 as sha256sum sees it.
  std::string archive(const std::string& name, const std::string& kind, const Json& entries) {
    // The archive lands in the folder the server publishes, under the same path that publish()
    // puts in front of a bare file name.
    auto out = www_ / "oracle-instantclient" / name;
    run({find_program("python3"), std::string(QV_SOURCE_DIR) + "/tests/integration/tools/make_archive.py", kind,
         out.string(), entries.dump()},
        dir_.path());
    auto sum = run({find_program("sha256sum"), out.string()}, dir_.path());
    // sha256sum prints the 64 hex digits first and the file name after them, so the cut keeps the
    // digest alone. The value is taken from outside the code under test.
    return sum.out.substr(0, 64);
  }
  // The files sit in a versioned top folder, which the install has to drop:
  // instantclient_23_5/libclntsh.so is later expected at libclntsh.so directly in the slot. The
  // companion file shows that the library's neighbours are installed with it.
  static Json bundle() {
    return Json::array({{{"name", "instantclient_23_5/"}, {"dir", true}},
                        {{"name", "instantclient_23_5/libclntsh.so"}, {"file", stand_in_library().string()}},
                        {{"name", "instantclient_23_5/libnnz.so"}, {"data", "companion"}}});
  }
  // Builds the nesting tools, tool name, major version, platform, release. `file` may be a bare
  // name, which publish() completes, or a full address, which it leaves alone. Passing another
  // platform key gives a manifest with nothing for this machine.
  static Json manifest(const std::string& file, const std::string& sha, const std::string& format = "zip",
                       const std::string& platform = services::tool_manifest::kPlatformKey) {
    // No archive in these tests holds an entry named x, yet the installs are expected to succeed,
    // and the missing-library case names libclntsh.so. The required file is therefore not expected
    // to come from this list.
    Json release = {{"url", ""}, {"sha256", sha}, {"sizeMb", 0.1}, {"format", format}, {"binaries", {"x"}}};
    release["url"] = file;
    return {{"schemaVersion", 1}, {"tools", {{"oracle-instantclient", {{"23", {{platform, release}}}}}}}};
  }
  // Publishes manifest.json and its signature; `tamper` changes the bytes after signing.
  void publish(Json m, bool tamper = false, const std::string& raw = "") {
    // When `raw` is given, m is null. Indexing turns it into nested objects and the loop below
    // then has no entries to visit.
    auto& release = m["tools"]["oracle-instantclient"]["23"];
    for (auto& [platform, r] : release.items()) {
      if (r["url"].get<std::string>().find("://") == std::string::npos) {
        r["url"] = base_ + "/oracle-instantclient/" + r["url"].get<std::string>();
      }
    }
    auto file = www_ / "oracle-instantclient/manifest.json";
    std::ofstream(file, std::ios::binary) << (raw.empty() ? m.dump() : raw);
    // Signing comes after the addresses are completed, since the signature covers the file's exact
    // bytes. Malformed `raw` text is signed too, so that the case gets past the signature check
    // and reaches the parser.
    run({find_program("python3"), std::string(QV_SOURCE_DIR) + "/tests/integration/tools/sign.py", file.string(),
         (www_ / "oracle-instantclient/manifest.json.sig").string(), (dir_ / "key.hex").string()},
        dir_.path());
    // One trailing space leaves the JSON valid, so the signature check is the only thing that can
    // refuse this manifest.
    if (tamper) std::ofstream(file, std::ios::binary | std::ios::app) << " ";
    // Kept for both routes: setup() decodes it into bytes, and the headless drivers get the hex
    // text in their environment.
    key_hex_ = read_file(dir_ / "key.hex");
  }
  // Call this after publish() when the manifest has to verify, as the key is copied at this
  // moment. The emit callback holds `this`, so the setup must not outlive the fixture.
  dd::DownloadSetup setup() {
    dd::DownloadSetup s;
    s.app_data_dir = dir_ / "data";
    // The address ends in a slash here, while the headless tests pass base_ without one through
    // the environment. Both forms have to lead to the same manifest.
    s.base_url = base_ + "/";
    // Two hex digits make one byte, so 64 digits fill 32 bytes: for i = 1 the digits at 2 and 3
    // are read, and "1f" gives 31. With a text of another length, such as before publish(), the
    // loop does not run.
    for (std::size_t i = 0; i < 32 && key_hex_.size() == 64; ++i) {
      s.manifest_key[i] = static_cast<std::uint8_t>(std::stoi(key_hex_.substr(2 * i, 2), nullptr, 16));
    }
    s.temp_root = dir_ / "tmp";
    // Hides the machine's environment from the library search, so a client installed there cannot
    // be found in place of the slot.
    s.search.getenv = [](const std::string&) { return std::nullopt; };
    // Records the event first and then calls the test's listener, both under mu_. A listener must
    // not call events() or phases(), because std::mutex cannot be locked twice by one thread.
    s.emit = [this](const DriverDownloadProgress& p) {
      std::scoped_lock lock(mu_);
      events_.push_back(p);
      if (on_event_) on_event_(p);
    };
    return s;
  }
  fs::path slot() const { return dir_ / "data/tools/oracle-instantclient-23"; }
  // Puts a three-byte file where the library belongs, so a test can tell a kept client from a
  // replaced one by its content.
  void install_old_client() {
    fs::create_directories(slot());
    std::ofstream(slot() / "libclntsh.so") << "old";
  }
  // Answers a copy taken under the lock, as a download on another thread may still be adding
  // events.
  std::vector<DriverDownloadProgress> events() {
    std::scoped_lock lock(mu_);
    return events_;
  }
  // Joins neighbouring events of one phase: downloading, downloading, extracting gives
  // downloading, extracting. A phase that came back later would show up a second time, so the
  // result also checks the order.
  std::vector<std::string> phases() {
    std::vector<std::string> out;
    for (const auto& e : events()) {
      if (out.empty() || out.back() != e.phase) out.push_back(e.phase);
    }
    return out;
  }
  // Runs a download that is expected to fail and hands back its error. If it succeeds, the test is
  // marked failed and the caller gets an unrelated code, so that its own checks can still run.
  AppError failure(std::optional<std::int64_t> variant = std::nullopt, DatabaseType type = DatabaseType::Oracle) {
    try {
      dd::download_driver(setup(), active_, type, variant);
    } catch (const AppError& e) {
      return e;
    }
    ADD_FAILURE() << "the download succeeded";
    return AppError::from_code(ErrorCode::SYS_010);
  }
  // Starts a download on its own thread and returns once its first bytes have
  // arrived (an invalid future if none arrive); the future holds its error.
  std::future<std::optional<AppError>> start_download(dd::ActiveDownloads& active) {
    // The listener stays in on_event_ after this function returns and later chunks still call it,
    // so it must share ownership of the promise and the flag.
    auto chunk_seen = std::make_shared<std::promise<void>>();
    auto seen = chunk_seen->get_future();
    // Many chunks arrive, but a promise can be fulfilled once; a second set_value would throw.
    auto once = std::make_shared<std::once_flag>();
    on_event_ = [chunk_seen, once](const DriverDownloadProgress& p) {
      // The opening event reports 0 bytes and does not count. A positive number means the body is
      // really being received, so a cancel from here on comes mid-download.
      if (p.bytes_downloaded.value_or(0) > 0) std::call_once(*once, [&] { chunk_seen->set_value(); });
    };
    // `active` is held by reference and must outlive the future. The listener is installed before
    // this thread starts, so no event is missed.
    auto running = std::async(std::launch::async, [this, &active]() -> std::optional<AppError> {
      try {
        dd::download_driver(setup(), active, DatabaseType::Oracle, std::nullopt);
      } catch (const AppError& e) {
        return e;
      }
      return std::nullopt;
    });
    // A future from std::async waits in its destructor. On this path the function therefore
    // returns only once the download has ended.
    if (seen.wait_for(std::chrono::seconds(30)) != std::future_status::ready) return {};
    return running;
  }
  // The folder looked at is the temp root of setup() and the TMPDIR of the headless drivers, so
  // one check serves both.
  bool temp_empty() const { return fs::is_empty(dir_ / "tmp"); }

  // Declared first and so destroyed last, after the server process object that works in this
  // folder.
  TempDir dir_;
  fs::path www_, control_;
  std::unique_ptr<ChildProcess> server_;
  std::string base_, key_hex_;
  // Holds the keys of running downloads, written as engine and major version, such as "oracle:23".
  // A key still present after a download ended would block the next one.
  dd::ActiveDownloads active_;
  // Guards events_ and is held while on_event_ runs. The listener itself is replaced only while no
  // download is running.
  std::mutex mu_;
  std::vector<DriverDownloadProgress> events_;
  std::function<void(const DriverDownloadProgress&)> on_event_;
};

// The cast to unsigned char is needed because toupper is undefined for negative values.
std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

TEST_F(DriverDownload, InstallsZipAndTgzIntoTheSlotWithEventsInOrderAndTheClientLoadsFromIt) {
  // The second round installs over the client the first one left, so replacing a filled slot is
  // covered as well.
  for (std::string kind : {"tgz", "zip"}) {
    SCOPED_TRACE(kind);
    events_.clear();
    auto sha = archive("ic." + kind, kind, bundle());
    // A digest differing only in letter case is the same digest.
    publish(manifest("ic." + kind, kind == "zip" ? upper(sha) : sha, kind));
    auto status = dd::download_driver(setup(), active_, DatabaseType::Oracle, std::nullopt);
    // Comparing the dumped text of ordered JSON checks the order of the keys along with their
    // values.
    EXPECT_EQ(status.to_json().dump(),
              Json({{"required", true}, {"present", true}, {"source", "managedSlot"}, {"dir", slot().string()},
                    {"distributable", true}})
                  .dump());
    EXPECT_EQ(read_file(slot() / "libclntsh.so"), read_file(stand_in_library()));
    EXPECT_EQ(read_file(slot() / "libnnz.so"), "companion");

    auto seen = events();
    auto size = fs::file_size(www_ / "oracle-instantclient" / ("ic." + kind));
    // Five is the least a full run can give: the start, one chunk, extracting, installing and
    // done.
    ASSERT_GE(seen.size(), 5u);
    EXPECT_EQ(seen.front().to_json().dump(),
              R"({"engine":"oracle","major":23,"phase":"downloading","percent":0.0,"bytesDownloaded":0,)"
              R"("message":"Starting download..."})");
    EXPECT_EQ(phases(), (std::vector<std::string>{"downloading", "extracting", "installing", "done"}));
    float last = 0;
    // Visits the chunk events alone. With 8 events, i runs from 1 to 4; index 0 is the start and 5
    // to 7 are the three closing phases.
    for (std::size_t i = 1; i + 3 < seen.size(); ++i) {
      EXPECT_EQ(seen[i].bytes_total, size);
      EXPECT_GT(*seen[i].bytes_downloaded, *seen[i - 1].bytes_downloaded) << "one event per chunk";
      EXPECT_GE(seen[i].percent, last);
      last = seen[i].percent;
    }
    auto final_chunk = seen[seen.size() - 4];
    // The body fills the scale up to 70 percent, and extracting, installing and done then stand at
    // 75, 90 and 100.
    EXPECT_EQ(final_chunk.percent, 70.0f);
    EXPECT_EQ(final_chunk.bytes_downloaded, size);
    EXPECT_EQ(final_chunk.message.rfind("Downloading... ", 0), 0u);
    EXPECT_NE(final_chunk.message.find(" / "), std::string::npos);
    // Counts from the end, with 1 for the last event, since the number of chunks before it varies.
    auto tail = [&](std::size_t from_end) { return seen[seen.size() - from_end]; };
    EXPECT_EQ(tail(3).to_json().dump(), Json({{"engine", "oracle"}, {"major", 23}, {"phase", "extracting"},
                                              {"percent", 75.0f}, {"bytesDownloaded", size}, {"bytesTotal", size},
                                              {"message", "Extracting driver..."}})
                                            .dump());
    EXPECT_EQ(tail(2).percent, 90.0f);
    EXPECT_EQ(tail(2).message, "Installing driver...");
    EXPECT_EQ(tail(1).percent, 100.0f);
    // The bundle holds two files, but the count is 1: the companion library is installed without
    // being counted.
    EXPECT_EQ(tail(1).message, "Installed 1 driver file(s) successfully");
    EXPECT_TRUE(temp_empty());
    EXPECT_FALSE(active_.contains("oracle:23"));
  }
  // Asks again without a download, so the answer must come from what lies in the data folder.
  auto status = dd::driver_status(dir_ / "data", DatabaseType::Oracle, std::nullopt, std::nullopt, setup().search);
  EXPECT_TRUE(status.present);

  // The next client load takes the library from the slot: the only load in this process.
  namespace oc = providers::oracle;
  const fs::path script = dir_ / "probe.tsv";
  std::ofstream(script) << "statement\tSELECT 1 FROM DUAL\ncolumn\t1\t2\t22\nrow\t1\n";
  ASSERT_EQ(::setenv("QVFAKE_SCRIPT", script.c_str(), 1), 0);
  providers::oracle_client::testing::set_context_factory({});
  auto located = dm::locate_driver_library(dir_ / "data", dm::oracle_requirement(23), std::nullopt, setup().search);
  ASSERT_TRUE(located);
  oc::OracleConnectParams params;
  params.client_lib_dir = located->dir.string();
  params.client_major = 23;
  {
    auto conn = oc::BlockingConn::spawn(params, oc::StatementRegistry::create());
    EXPECT_TRUE(conn->ping());
    EXPECT_EQ(providers::oracle_client::context()->client_version().version, 23);
    // Resolves both paths, so the folders are compared and not their spelling.
    EXPECT_EQ(fs::canonical(located->dir), fs::canonical(slot()));
  }
}

// Without a length there is nothing to reckon a share from, so the percentage stays 0 and the
// total is left out of the event and of its message.
TEST_F(DriverDownload, NoLengthGivesPercentZeroUntilExtracting) {
  auto sha = archive("ic.zip", "zip", bundle());
  publish(manifest("ic.zip", sha));
  serve({{"/oracle-instantclient/ic.zip", {{"mode", "nolength"}}}});
  EXPECT_TRUE(dd::download_driver(setup(), active_, DatabaseType::Oracle, 23).present);
  auto seen = events();
  std::size_t chunks = 0;
  for (const auto& e : seen) {
    if (e.phase != "downloading") break;
    ++chunks;
    EXPECT_EQ(e.percent, 0.0f);
    EXPECT_FALSE(e.bytes_total);
    EXPECT_FALSE(e.to_json().contains("bytesTotal"));
  }
  // The count includes the opening event, so 2 means that at least one chunk followed it.
  EXPECT_GE(chunks, 2u);
  EXPECT_EQ(seen[chunks - 1].message.find(" / "), std::string::npos) << seen[chunks - 1].message;
  EXPECT_EQ(seen[chunks].phase, "extracting");
  // The total is known at last, because the whole body has been received.
  EXPECT_EQ(seen[chunks].bytes_total, fs::file_size(www_ / "oracle-instantclient/ic.zip"));
}

// Every failure leaves the previous client in the slot, no temporary files, no
// "done" event and the key free.
TEST_F(DriverDownload, FailuresLeaveTheSlotAsItWas) {
  // `arrange` runs inside the loop and not when the table is built, so each case publishes its own
  // manifest over the one before.
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string message;
  };
  auto good = [&](const std::string& file = "ic.zip") { return archive(file, "zip", bundle()); };
  std::vector<Case> cases = {
      {"bad digest",
       [&] {
         // The digest is well formed but belongs to no archive here. The expected text stops at
         // "got " because the real digest follows it.
         good();
         publish(manifest("ic.zip", std::string(64, 'a')));
       },
       "Downloaded oracle-instantclient 23 driver failed sha256 verification (expected " + std::string(64, 'a') +
           ", got "},
      {"404",
       [&] { publish(manifest("missing.zip", std::string(64, 'a'))); },
       "Download failed with status: 404 Not Found"},
      {"false length",
       [&] {
         publish(manifest("ic.zip", good()));
         serve({{"/oracle-instantclient/ic.zip", {{"mode", "truncate"}}}});
       },
       "Download stream error: "},
      {"server gone",
       [&] { publish(manifest("http://127.0.0.1:" + std::to_string(free_loopback_port()) + "/x.zip", good())); },
       "Download failed: "},
      {"not http",
       [&] { publish(manifest("file:///etc/passwd", good())); },
       "Download failed: "},
      {"bad signature",
       [&] { publish(manifest("ic.zip", good()), /*tamper=*/true); },
       "Manifest signature verification failed"},
      {"bad json",
       [&] { publish({}, false, "{\"schemaVersion\": 1, \"tools\": "); },
       "Malformed manifest JSON: "},
      {"unknown format",
       [&] { publish(manifest("ic.zip", good(), "rar")); },
       "Malformed manifest JSON: unknown variant `rar`, expected `zip` or `tgz`"},
      {"other platform only",
       [&] { publish(manifest("ic.zip", good(), "zip", "macos-arm64")); },
       "No downloadable oracle-instantclient 23 driver for this platform (linux x86_64)"},
      {"dot-dot entry",
       [&] {
         publish(manifest("bad.zip", archive("bad.zip", "zip",
                                             Json::array({{{"name", "../libclntsh.so"}, {"data", "x"}}}))));
       },
       "unsafe entry name '../libclntsh.so'"},
      {"symbolic link entry",
       [&] {
         publish(manifest("link.tgz",
                          archive("link.tgz", "tgz",
                                  Json::array({{{"name", "ic/"}, {"dir", true}},
                                               {{"name", "ic/libclntsh.so"}, {"symlink", "/etc/passwd"}}})),
                          "tgz"));
       },
       "symlink"},
      {"no library",
       [&] {
         publish(manifest("empty.zip",
                          archive("empty.zip", "zip", Json::array({{{"name", "ic/readme"}, {"data", "x"}}}))));
       },
       "Binary 'libclntsh.so' missing from the top level of the downloaded bundle"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    install_old_client();
    // Must come before arrange(), as the false-length case sets a mode of its own that this call
    // would wipe out. It also clears that mode for the cases after it.
    serve({});
    c.arrange();
    events_.clear();
    auto e = failure();
    EXPECT_TRUE(e.is(ErrorCode::DRIVER_002)) << e.to_string();
    EXPECT_NE(e.message().find(c.message), std::string::npos) << e.message();
    EXPECT_EQ(read_file(slot() / "libclntsh.so"), "old");
    // One entry beside the slot's place means the slot alone: no staging or set-aside folder
    // remains next to it.
    EXPECT_EQ(std::distance(fs::directory_iterator(slot().parent_path()), fs::directory_iterator()), 1);
    // Looks one level above the temp root for the file of the dot-dot entry; temp_empty() covers
    // the root itself.
    EXPECT_FALSE(fs::exists(dir_ / "libclntsh.so"));
    EXPECT_TRUE(temp_empty());
    for (const auto& ev : events()) EXPECT_NE(ev.phase, "done");
    EXPECT_FALSE(active_.contains("oracle:23"));
  }
}

// The first three calls run with no manifest published, so their answers can come only from the
// engine and version asked for.
TEST_F(DriverDownload, RequirementsDecideBeforeAnythingIsFetched) {
  auto e = failure(std::nullopt, DatabaseType::Postgresql);
  EXPECT_TRUE(e.is(ErrorCode::DRIVER_001));
  EXPECT_EQ(e.message(), "postgresql needs no runtime-downloaded driver");
  e = failure(18);
  EXPECT_TRUE(e.is(ErrorCode::DRIVER_001));
  EXPECT_EQ(e.message(), "oracle does not support runtime driver version 18");
  // 2^40 does not fit in 32 bits and would become 0 if cut down, so the refusal has to hold for
  // the full 64-bit number.
  e = failure(std::int64_t{1} << 40);
  EXPECT_TRUE(e.is(ErrorCode::DRIVER_001));
  publish(manifest("ic.zip", archive("ic.zip", "zip", bundle())));
  // Version 19 is accepted as a version, unlike 18, but the manifest offers 23 alone. That is why
  // the code changes from DRIVER_001 to DRIVER_002.
  e = failure(19);
  EXPECT_TRUE(e.is(ErrorCode::DRIVER_002));
  EXPECT_EQ(e.message(), "No downloadable oracle-instantclient 19 driver for this platform (linux x86_64)");
  // The last call did read a manifest, so this also shows that the "Starting download..." event
  // waits until a release has been found.
  EXPECT_TRUE(events().empty());
  // Nothing running: a cancel changes nothing.
  dd::cancel_driver_download(active_, DatabaseType::Oracle, std::nullopt);
  dd::cancel_driver_download(active_, DatabaseType::Postgresql, std::nullopt);
  EXPECT_FALSE(active_.contains("oracle:23"));
}

TEST_F(DriverDownload, ASlowBodyIsCancelledAndASecondDownloadOfTheSameKeyRefused) {
  install_old_client();
  auto sha = archive("ic.zip", "zip", bundle());
  publish(manifest("ic.zip", sha));
  // The slow body keeps the first download open while the second call and the cancel are made.
  serve({{"/oracle-instantclient/ic.zip", {{"mode", "slow"}, {"chunk", 512}, {"delay", 0.2}}}});
  auto running = start_download(active_);
  ASSERT_TRUE(running.valid()) << "no bytes arrived";
  EXPECT_TRUE(active_.contains("oracle:23"));

  // Variant 23 and no variant share the key.
  auto second = failure(23);
  EXPECT_TRUE(second.is(ErrorCode::DRIVER_002));
  EXPECT_EQ(second.message(), "A oracle driver download is already in progress");
  EXPECT_TRUE(active_.contains("oracle:23")) << "the refused call must not remove the running one's key";

  // The download was started without a variant and is cancelled as 23, which works because both
  // give the key "oracle:23".
  dd::cancel_driver_download(active_, DatabaseType::Oracle, 23);
  ASSERT_EQ(running.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "the cancel was not noticed";
  auto e = running.get();
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->is(ErrorCode::DRIVER_003));
  EXPECT_EQ(e->message(), "oracle driver download was cancelled");
  EXPECT_EQ(phases(), std::vector<std::string>{"downloading"});
  // Fewer bytes than the archive holds: the download stopped midway and did not run to its end
  // first.
  EXPECT_LT(*events().back().bytes_downloaded, fs::file_size(www_ / "oracle-instantclient/ic.zip"));
  EXPECT_EQ(read_file(slot() / "libclntsh.so"), "old");
  EXPECT_TRUE(temp_empty());
  EXPECT_FALSE(active_.contains("oracle:23"));
}

// A cancel up to the "installing" event stops the download with the old client
// kept; from that event on the new client is installed and the answer says so.
TEST_F(DriverDownload, ACancelIsHonouredUntilInstallingAndNotAfter) {
  auto sha = archive("ic.zip", "zip", bundle());
  publish(manifest("ic.zip", sha));
  struct Case {
    const char* cancel_at;
    bool installed;
  };
  for (const auto& c : {Case{"downloading", false}, Case{"extracting", false}, Case{"installing", true}}) {
    SCOPED_TRACE(c.cancel_at);
    install_old_client();
    events_.clear();
    // The listener runs on the downloading thread, inside the event, so the cancel falls exactly
    // at that phase without any timing. It touches active_ and leaves the recorded events alone,
    // since mu_ is held.
    on_event_ = [&](const DriverDownloadProgress& p) {
      if (p.phase == c.cancel_at) dd::cancel_driver_download(active_, DatabaseType::Oracle, std::nullopt);
    };
    if (c.installed) {
      auto status = dd::download_driver(setup(), active_, DatabaseType::Oracle, std::nullopt);
      EXPECT_TRUE(status.present);
      EXPECT_EQ(read_file(slot() / "libclntsh.so"), read_file(stand_in_library()));
      ASSERT_FALSE(events().empty());
      EXPECT_EQ(phases().back(), "done");
    } else {
      auto e = failure();
      EXPECT_TRUE(e.is(ErrorCode::DRIVER_003)) << e.to_string();
      EXPECT_EQ(read_file(slot() / "libclntsh.so"), "old");
      ASSERT_FALSE(events().empty());
      // The phase at which the cancel came is the last one reported, so the next phase never
      // began.
      EXPECT_EQ(phases().back(), c.cancel_at);
    }
    EXPECT_EQ(std::distance(fs::directory_iterator(slot().parent_path()), fs::directory_iterator()), 1);
    EXPECT_TRUE(temp_empty());
    EXPECT_FALSE(active_.contains("oracle:23"));
  }
}

TEST_F(DriverDownload, AThrowingListenerNeverFailsTheDownload) {
  publish(manifest("ic.zip", archive("ic.zip", "zip", bundle())));
  auto s = setup();
  // Replaces the recording callback, so every event throws, from the opening one on, and the
  // download has to carry on past each.
  s.emit = [](const DriverDownloadProgress&) { throw std::runtime_error("window gone"); };
  EXPECT_TRUE(dd::download_driver(s, active_, DatabaseType::Oracle, std::nullopt).present);
}

// The three commands and their events through the headless driver, as the
// connection form calls them, with the service's address from the environment
// and the test's key through the test build's seam.
TEST_F(DriverDownload, TheCommandsThroughTheHeadlessDriver) {
  // Publishing comes before the driver is built, because key_hex_ is copied into its environment
  // at that point.
  publish(manifest("ic.zip", archive("ic.zip", "zip", bundle())));
  TempDir xdg;
  HeadlessClient driver(xdg.path(), {"QUORVELIN_DRIVER_DOWNLOAD_BASE=" + base_, "QUORVELIN_TEST_DRIVER_KEY=" + key_hex_,
                                     "TMPDIR=" + (dir_ / "tmp").string()});
  auto installed = xdg.path() / "io.quorvelin.app/tools/oracle-instantclient-23";
  const std::string kEvent = "driver://download-progress";

  auto before = driver.call("driver_status", {{"databaseType", "oracle"}});
  ASSERT_TRUE(before.ok) << before.value.dump();
  EXPECT_EQ(before.value["present"], false);

  auto done = driver.call("download_driver", {{"databaseType", "oracle"}, {"variant", nullptr}});
  ASSERT_TRUE(done.ok) << done.value.dump();
  EXPECT_EQ(done.value["present"], true);
  EXPECT_EQ(done.value["source"], "managedSlot");
  // The driver has its own data folder under xdg, apart from the slot() that the in-process tests
  // use.
  EXPECT_EQ(fs::canonical(done.value["dir"].get<std::string>()), fs::canonical(installed));
  auto events = driver.events(kEvent);
  ASSERT_GE(events.size(), 5u);
  EXPECT_EQ(events.front()["message"], "Starting download...");
  EXPECT_EQ(events.front()["engine"], "oracle");
  EXPECT_EQ(events.front()["major"], 23);
  EXPECT_EQ(events.back()["phase"], "done");
  EXPECT_EQ(events.back()["message"], "Installed 1 driver file(s) successfully");
  EXPECT_EQ(read_file(installed / "libclntsh.so"), read_file(stand_in_library()));

  auto after = driver.call("driver_status", {{"databaseType", "oracle"}, {"variant", 23}});
  ASSERT_TRUE(after.ok);
  EXPECT_EQ(after.value["present"], true);

  // A slow second download: the same key refused, then cancelled.
  serve({{"/oracle-instantclient/ic.zip", {{"mode", "slow"}, {"chunk", 512}, {"delay", 0.2}}}});
  auto seen = events.size();
  int id = driver.send("download_driver", {{"databaseType", "oracle"}});
  // Events are counted from the driver's start, so two more than `seen` are the new download's
  // opening and its first chunk. By then it holds its key and the next call must be refused.
  driver.wait_events(kEvent, seen + 2);
  auto twice = driver.call("download_driver", {{"databaseType", "oracle"}, {"variant", 23}});
  EXPECT_FALSE(twice.ok);
  EXPECT_EQ(twice.value["code"], "DRIVER_002");
  EXPECT_EQ(twice.value["message"], "A oracle driver download is already in progress");
  auto cancel = driver.call("cancel_driver_download", {{"databaseType", "oracle"}, {"variant", 23}});
  ASSERT_TRUE(cancel.ok);
  EXPECT_TRUE(cancel.value.is_null());
  // The first request was sent without waiting, so its answer is collected by its id after the
  // other calls have been answered.
  auto cancelled = driver.wait_answer(id, std::chrono::seconds(20));
  EXPECT_FALSE(cancelled.ok);
  EXPECT_EQ(cancelled.value["code"], "DRIVER_003");
  EXPECT_EQ(cancelled.value["message"], "oracle driver download was cancelled");
  EXPECT_EQ(read_file(installed / "libclntsh.so"), read_file(stand_in_library())) << "the installed client is kept";
  EXPECT_TRUE(temp_empty());

  // Cancelling for an engine that needs no driver succeeds quietly, while downloading for it is an
  // error.
  auto none = driver.call("cancel_driver_download", {{"databaseType", "postgresql"}});
  ASSERT_TRUE(none.ok);
  auto pg = driver.call("download_driver", {{"databaseType", "postgresql"}});
  EXPECT_FALSE(pg.ok);
  EXPECT_EQ(pg.value["code"], "DRIVER_001");
  // The variant must be a number; the text "23" is refused, not converted.
  auto bad = driver.call("download_driver", {{"databaseType", "oracle"}, {"variant", "23"}});
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(driver.close_and_wait(), 0);
}

// The window's exit hook cancels a running download rather than leaving the
// process's end to cut it off, so the old client and no temporary files remain.
TEST_F(DriverDownload, TheExitHookCancelsARunningDownload) {
  install_old_client();
  publish(manifest("ic.zip", archive("ic.zip", "zip", bundle())));
  serve({{"/oracle-instantclient/ic.zip", {{"mode", "slow"}, {"chunk", 512}, {"delay", 0.2}}}});
  // The services hold nothing but the register of downloads, which is what the exit hook needs to
  // reach the running one. They are declared before the future and so outlive the thread that uses
  // the register.
  auto services = std::make_shared<lib::Services>();
  services->active_driver_downloads = std::make_shared<dd::ActiveDownloads>();
  auto running = start_download(*services->active_driver_downloads);
  ASSERT_TRUE(running.valid()) << "no bytes arrived";
  lib::on_exit_requested(services, nullptr);
  ASSERT_EQ(running.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "the exit did not cancel";
  auto e = running.get();
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->is(ErrorCode::DRIVER_003));
  EXPECT_EQ(read_file(slot() / "libclntsh.so"), "old");
  EXPECT_TRUE(temp_empty());
}

// A driver stopped by a signal mid-download cancels it as the window's exit does:
// the answer says so, the process ends soon with the signal's status, and no
// temporary folder is left behind.
TEST_F(DriverDownload, AStopSignalCancelsTheDriversDownloadBeforeItExits) {
  publish(manifest("ic.zip", archive("ic.zip", "zip", bundle())));
  serve({{"/oracle-instantclient/ic.zip", {{"mode", "slow"}, {"chunk", 512}, {"delay", 0.2}}}});
  // Each signal gets a fresh driver and data folder, so the second round does not depend on what
  // the first left.
  for (int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal);
    TempDir xdg;
    HeadlessClient driver(xdg.path(), {"QUORVELIN_DRIVER_DOWNLOAD_BASE=" + base_, "QUORVELIN_TEST_DRIVER_KEY=" + key_hex_,
                                       "TMPDIR=" + (dir_ / "tmp").string()});
    int id = driver.send("download_driver", {{"databaseType", "oracle"}});
    // Three events mean the opening and two chunks, so the temporary folder must exist when the
    // signal is sent.
    driver.wait_events("driver://download-progress", 3);
    ASSERT_FALSE(temp_empty()) << "the download has its temporary folder";
    const auto sent = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(driver.pid(), signal), 0);
    auto answer = driver.wait_answer(id, std::chrono::seconds(10));
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.value["code"], "DRIVER_003") << answer.value.dump();
    // The exit status follows the shell's custom: 128 + 15 = 143 for SIGTERM and 128 + 2 = 130 for
    // SIGINT.
    EXPECT_EQ(driver.close_and_wait(std::chrono::seconds(8)), 128 + signal);
    EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::seconds(8));
    EXPECT_TRUE(temp_empty());
    EXPECT_FALSE(fs::exists(xdg.path() / "io.quorvelin.app/tools/oracle-instantclient-23/libclntsh.so"));
  }
}

TEST_F(DriverDownload, TheServiceAddressComesFromTheEnvironmentBeforeTheSetting) {
  publish(manifest("ic.zip", archive("ic.zip", "zip", bundle())));
  // Shared by both drivers below, so the setting stored by the first is still in force for the
  // second.
  TempDir xdg;
  {
    // An empty variable counts as not set, which lets the stored setting decide.
    HeadlessClient driver(xdg.path(), {"QUORVELIN_DRIVER_DOWNLOAD_BASE=", "QUORVELIN_TEST_DRIVER_KEY=" + key_hex_,
                                       "TMPDIR=" + (dir_ / "tmp").string()});
    auto set = driver.call("settings_set", {{"key", "maker.driver_download_base"}, {"value", base_ + "/"}});
    ASSERT_TRUE(set.ok) << set.value.dump();
    auto done = driver.call("download_driver", {{"databaseType", "oracle"}});
    ASSERT_TRUE(done.ok) << done.value.dump();
    EXPECT_EQ(done.value["present"], true);
    EXPECT_EQ(driver.close_and_wait(), 0);
  }
  // Nothing listens at this address, while the stored setting still names the working service. The
  // failed manifest fetch therefore shows that the environment was preferred; had the setting won,
  // the download would have succeeded.
  auto dead = "http://127.0.0.1:" + std::to_string(free_loopback_port());
  HeadlessClient driver(xdg.path(), {"QUORVELIN_DRIVER_DOWNLOAD_BASE=" + dead, "QUORVELIN_TEST_DRIVER_KEY=" + key_hex_,
                                     "TMPDIR=" + (dir_ / "tmp").string()});
  auto failed = driver.call("download_driver", {{"databaseType", "oracle"}});
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.value["code"], "DRIVER_002");
  EXPECT_EQ(failed.value["message"].get<std::string>().rfind("Manifest fetch failed: ", 0), 0u) << failed.value.dump();
  EXPECT_TRUE(driver.events("driver://download-progress").empty());
  EXPECT_EQ(driver.close_and_wait(), 0);
}

}  // namespace
}  // namespace quorvelin::testing
