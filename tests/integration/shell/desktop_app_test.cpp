// The real desktop application under a virtual X server (Xvfb): first start, the
// page's calls through the bridge, the Preferences accelerator, a screenshot, and
// a clean exit. The test build's trace file and signals drive and observe it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include "base/crypto/base64.h"
#include "support/child_process.h"
#include "support/test_env.h"

namespace quorvelin::testing {
namespace {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// QV_BINARY_DIR is supplied at build time, so the tests start the application from their own build
// tree and not one found on PATH.
std::string app_binary() { return std::string(QV_BINARY_DIR) + "/quorvelin"; }

// Each test gets its own temporary directory, X server and application process. A test normally
// writes its input files, starts the application, waits for trace lines, sends signals to make it
// act, and ends it with SIGTERM to check the exit.
class DesktopAppTest : public ::testing::Test {
 protected:
  // A missing Xvfb or application build fails the test in CI but only skips it elsewhere. Either
  // way the test body does not run, while TearDown still does, so TearDown must cope with
  // processes that were never started.
  void SetUp() override {
    auto xvfb = find_program("Xvfb");
    if (xvfb.empty() || !std::filesystem::exists(app_binary())) {
      if (running_in_ci()) FAIL() << "Xvfb and the desktop application are needed";
      GTEST_SKIP() << "no Xvfb or no desktop application build";
    }
    auto display_file = dir_ / "display";
    ChildOptions options;
    // With -displayfd the server picks a free display number itself and writes it to descriptor 3,
    // which the shell sends to a file. Tests running side by side therefore never have to agree on
    // a number.
    options.argv = {"/bin/sh", "-c",
                    xvfb + " -displayfd 3 -screen 0 1400x900x24 -nolisten tcp 3>" + display_file.string()};
    xvfb_ = std::make_unique<ChildProcess>(options, dir_.path());
    // The number appears only once the server is ready for clients, so the file is polled for up
    // to 20 seconds. An absent or still empty file leaves display_ empty and the loop goes round
    // again.
    for (const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
         display_.empty() && std::chrono::steady_clock::now() < end;) {
      std::ifstream in(display_file);
      in >> display_;
      if (display_.empty()) std::this_thread::sleep_for(10ms);
    }
    ASSERT_FALSE(display_.empty()) << xvfb_->stderr_text();
  }
  void TearDown() override {
    // The application goes before the X server, because a client that loses its display ends with
    // an error of its own. The negative pid then signals the whole process group, reaching Xvfb as
    // well as the shell that launched it.
    app_.reset();
    if (xvfb_) {
      ::kill(-xvfb_->pid(), SIGTERM);
      xvfb_->wait_for(5s);
    }
  }

  // The data and config homes lie under dir_, so a test starts with no saved state unless it
  // writes some there first. Tests that need another environment take this map and override
  // entries before starting the process themselves. The eval path is fixed, so eval.js must be
  // written before SIGHUP asks for it to be run.
  std::map<std::string, std::string> app_env() const {
    return {{"DISPLAY", ":" + display_},
            {"XDG_DATA_HOME", (dir_ / "data").string()},
            {"XDG_CONFIG_HOME", (dir_ / "config").string()},
            {"QUORVELIN_TEST_TRACE", trace_.string()},
            {"ASAN_OPTIONS", "detect_leaks=0"},
            {"NO_AT_BRIDGE", "1"},
            {"LIBGL_ALWAYS_SOFTWARE", "1"},
            {"WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1"},
            {"GDK_BACKEND", "x11"},
            {"QUORVELIN_TEST_EVAL", (dir_ / "eval.js").string()}};
  }
  // Uses the plain app_env() settings. With close_std the child starts without its standard
  // descriptors, so nothing useful can be expected from stderr_text() in that case.
  void start_app(bool close_std = false) {
    ChildOptions options;
    options.argv = {app_binary()};
    options.env = app_env();
    options.close_std = close_std;
    app_ = std::make_unique<ChildProcess>(options, dir_.path());
  }
  // Reads the file from the start on every call, so the result is the whole history of the run and
  // not just what is new. A file that does not exist yet gives an empty list, which lets callers
  // count zero events for an application that ended early.
  std::vector<Json> trace() const {
    std::vector<Json> out;
    std::ifstream in(trace_);
    for (std::string line; std::getline(in, line);) out.push_back(Json::parse(line, nullptr, false));
    return out;
  }
  /// Waits (bounded) until `pred` holds for the trace so far.
  bool wait_trace(const std::function<bool(const std::vector<Json>&)>& pred, std::chrono::seconds limit = 60s) {
    // The limit is measured on the steady clock, so a change of the system time can neither
    // shorten nor stretch the wait.
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (pred(trace())) return true;
      // Once the process has ended no further lines can come, so waiting out the limit would be
      // pointless. The trace is read one last time because lines may have been written between the
      // check above and the exit.
      if (app_->wait_for(0ms)) return pred(trace());
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  // Counts the lines of one kind; with a key, only those whose member equals the value. For
  // example, count(l, "answer", "cmd", "window_reveal") ignores the answers to other commands. A
  // line without the member is treated as holding an empty string.
  static std::size_t count(const std::vector<Json>& lines, const std::string& kind, const std::string& key = "",
                           const std::string& value = "") {
    std::size_t n = 0;
    for (const auto& l : lines) {
      if (l.value("kind", "") == kind && (key.empty() || l.value(key, "") == value)) ++n;
    }
    return n;
  }
  /// The page's text, from a report asked for now (not an earlier one).
  std::string page_text() {
    // The count is taken before the signal. Taken afterwards, it could already include the new
    // report, and the wait would then hang on for one that nobody asked for.
    const std::size_t before = count(trace(), "page");
    app_->signal(SIGUSR2);
    std::string text;
    wait_trace([&](const auto& lines) {
      if (count(lines, "page") <= before) return false;
      // The loop does not stop at the first match, so the text kept is that of the latest report.
      // If no report arrives in time the function returns an empty string, which callers see as
      // text that lacks what they look for.
      for (const auto& l : lines)
        if (l.value("kind", "") == "page") text = l.value("text", "");
      return true;
    });
    return text;
  }

  // Declared first because trace_ is built from it, and because members are destroyed in reverse
  // order: both processes are gone before the directory they write to is removed.
  TempDir dir_;
  std::filesystem::path trace_ = dir_ / "trace.jsonl";
  // The bare number without the colon, as Xvfb wrote it; users of it add the ":" themselves.
  std::string display_;
  std::unique_ptr<ChildProcess> xvfb_;
  // Null until a test starts the application. wait_trace() and page_text() dereference it, so they
  // may only be called after that.
  std::unique_ptr<ChildProcess> app_;
};

TEST_F(DesktopAppTest, FirstStartShowsThePageAnswersItsCallsAndExitsCleanly) {
  start_app();
  // The predicate asks for exactly one answer, so a page that had already repeated the call would
  // never satisfy it and the wait would run out.
  ASSERT_TRUE(wait_trace([](const auto& l) { return count(l, "answer", "cmd", "app_get_install_location") == 1; }))
      << app_->stderr_text();
  ASSERT_TRUE(wait_trace([](const auto& l) { return count(l, "answer", "cmd", "window_reveal") == 1; }));
  // A single snapshot is taken after both answers are in, so the checks below all judge the same
  // state of the trace.
  auto lines = trace();
  EXPECT_EQ(count(lines, "shown"), 1u);
  for (const char* cmd : {"app_get_version", "app_get_info", "app_get_install_location", "window_reveal"}) {
    SCOPED_TRACE(cmd);
    EXPECT_EQ(count(lines, "call", "cmd", cmd), 1u);
  }
  // Every answer in the snapshot must have succeeded, not just those to the four commands counted
  // above, so a failing call that the page makes on its own is caught too.
  for (const auto& l : lines) {
    if (l.value("kind", "") == "answer") {
      EXPECT_TRUE(l["ok"].get<bool>()) << l.dump();
      if (l["cmd"] == "app_get_version") {
        EXPECT_EQ(l["value"], "0.14.1");
      }
    }
  }

  // The directory did not exist before the start, so everything found in it was created by this
  // run. The mode is masked with 0777 to leave the file type bits out: a regular file with mode
  // 0100600 gives 0600, readable and writable by its owner alone.
  auto data = dir_ / "data" / "io.quorvelin.app";
  struct stat st {};
  ASSERT_EQ(::stat(data.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  for (const char* name : {"credential.key", "quorvelin.db"}) {
    SCOPED_TRACE(name);
    ASSERT_EQ(::stat((data / name).c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  EXPECT_EQ(std::filesystem::file_size(data / "credential.key"), 32u);

  // The accelerator of "Preferences…" sends the event once, and the page opens its settings.
  app_->signal(SIGUSR1);
  ASSERT_TRUE(wait_trace([](const auto& l) { return count(l, "event", "event", "menu:open-settings") >= 1; }));
  // The page redraws after the event is handled; ask again (bounded) until it has.
  std::string text;
  // Each round asks for a fresh report, since a single one could show the page as it was before
  // the redraw. The loop ends early once the settings text appears, and after 50 rounds the checks
  // below fail with the last text seen.
  for (int i = 0; i < 50 && text.find("Check for updates") == std::string::npos; ++i) {
    text = page_text();
  }
  EXPECT_NE(text.find("0.14.1"), std::string::npos) << text;
  EXPECT_NE(text.find("Quorvelin - A flexible database management desktop application"), std::string::npos);
  EXPECT_NE(text.find("Check for updates"), std::string::npos) << text;
  // The wait above accepts one or more events, so that a duplicate does not turn into a timeout;
  // this count is what shows that the accelerator fired only once.
  EXPECT_EQ(count(trace(), "event", "event", "menu:open-settings"), 1u);

  // The screen holds a drawn window, not a blank frame.
  auto import = find_program("import");
  if (!import.empty()) {
    auto shot = dir_ / "shot.png";
    ChildOptions grab;
    grab.argv = {import, "-display", ":" + display_, "-window", "root", shot.string()};
    ASSERT_EQ(run_child(grab, dir_.path()).status, 0);
    ChildOptions colours;
    // The %k format prints the number of distinct colours in the picture. A blank frame has one or
    // very few, while drawn text with its smoothed edges has many, so more than 16 is taken as
    // proof of real content.
    colours.argv = {find_program("convert"), shot.string(), "-format", "%k", "info:"};
    auto counted = run_child(colours, dir_.path());
    EXPECT_GT(std::stoi(counted.out), 16) << "screenshot looks blank";
  } else if (running_in_ci()) {
    FAIL() << "ImageMagick's import is needed for the screenshot";
  }

  app_->signal(SIGTERM);
  // The result is empty on a timeout and otherwise holds the raw wait status. Only a normal exit
  // with code 0 passes, so death by a signal, including an unhandled SIGTERM, counts as a failure.
  auto status = app_->wait_for(30s);
  ASSERT_TRUE(status) << "exit did not finish";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << app_->stderr_text();
  // Checked after the process has ended, when the trace is complete. Exactly one line shows that
  // the clean-up ran to its end and did not run twice.
  EXPECT_EQ(count(trace(), "exit-cleanup-done"), 1u);
  EXPECT_TRUE(std::filesystem::exists(dir_ / "config" / "io.quorvelin.app" / ".window-state.json"));
}

TEST_F(DesktopAppTest, PluginsAnswerWithinTheirLimits) {
  auto data = (dir_ / "data" / "io.quorvelin.app").string();
  // The script uses await and return at its top level, so it is the body of an async function.
  // Each attempt() turns a result into {ok} and a refusal into {err}, so one refused call does not
  // stop the later ones. The data path is inserted as JSON text, which is also a valid JavaScript
  // string literal with its quoting done.
  std::ofstream(dir_ / "eval.js") << R"JS(
    const attempt = async (cmd, args) => {
      try { return { ok: await window.__QV__.invoke(cmd, args) }; } catch (e) { return { err: e instanceof Error ? String(e) : e }; }
    };
    const data = )JS" << Json(data).dump() << R"JS(;
    return {
      os: await attempt('plugin:os|info'),
      outside: await attempt('plugin:fs|read_text_file', { path: '/etc/hostname' }),
      escape: await attempt('plugin:fs|read_text_file', { path: data + '/../../../etc/hostname' }),
      write: await attempt('plugin:fs|write_text_file', { path: data + '/note.txt', contents: 'kept' }),
      read: await attempt('plugin:fs|read_text_file', { path: data + '/note.txt' }),
      fileUrl: await attempt('plugin:opener|open_url', { url: 'file:///etc/hostname' }),
      scriptUrl: await attempt('plugin:opener|open_url', { url: 'javascript:alert(1)' }),
      clipWrite: await attempt('plugin:clipboard-manager|write_text', { text: 'copied ✓' }),
      clipRead: await attempt('plugin:clipboard-manager|read_text'),
      unknown: await attempt('plugin:nope|x'),
      badArgs: await attempt('app_get_install_location', 5),
      channel: await (async () => {
        const got = [];
        const channel = window.__QV__.channel((m) => got.push(m));
        const sent = await window.__QV__.invoke('plugin:test|channel', { onEvent: channel, count: 3 });
        return { sent, got };
      })(),
    };
  )JS";
  start_app();
  ASSERT_TRUE(wait_trace([](const auto& l) { return count(l, "answer", "cmd", "app_get_install_location") == 1; }))
      << app_->stderr_text();
  // SIGHUP makes the application run eval.js in the page. It is sent only after the page's own
  // first calls were answered, when the bridge is known to work.
  app_->signal(SIGHUP);
  Json result;
  // The whole trace line is kept, not only its value, so that a script that failed can be printed
  // with whatever the application reported about it.
  ASSERT_TRUE(wait_trace([&](const auto& lines) {
    for (const auto& l : lines)
      if (l.value("kind", "") == "eval") result = l;
    return !result.is_null();
  }));
  ASSERT_TRUE(result.contains("value")) << result.dump();
  const auto& v = result["value"];
  ASSERT_TRUE(v.is_object()) << result.dump();
  // The key is checked before it is used because operator[] on a const JSON object requires the
  // member to exist. The channel entry is left out, as it holds sent and got instead of ok or err.
  for (const char* key : {"os", "outside", "escape", "write", "read", "fileUrl", "scriptUrl", "clipWrite", "clipRead", "unknown", "badArgs"}) {
    ASSERT_TRUE(v.contains(key) && v[key].is_object()) << key << " in " << v.dump();
  }
  EXPECT_EQ(v["os"]["ok"]["platform"], "linux");
  EXPECT_EQ(v["outside"]["err"], "forbidden path: /etc/hostname");
  // This path begins with the data directory as text but climbs out of it: from
  // /tmp/x/data/io.quorvelin.app the three ".." steps lead to /tmp. A check that compared only the
  // start of the string would let it through. Only the start of the message is compared, so the
  // form in which the path is printed is left open.
  EXPECT_EQ(v["escape"]["err"].get<std::string>().rfind("forbidden path: ", 0), 0u) << v.dump();
  EXPECT_TRUE(v["write"].contains("ok")) << v.dump();
  // Reading back what the previous call wrote shows that the refusals above come from the location
  // and not from the file commands failing in general. The order of the calls in the script
  // matters here, as it does for the clipboard pair.
  EXPECT_EQ(v["read"]["ok"], "kept");
  EXPECT_EQ(v["fileUrl"]["err"], "not allowed to open url: file:///etc/hostname");
  EXPECT_EQ(v["scriptUrl"]["err"], "not allowed to open url: javascript:alert(1)");
  EXPECT_EQ(v["clipRead"]["ok"], "copied ✓");
  EXPECT_EQ(v["unknown"]["err"], "Command plugin:nope|x not found");
  EXPECT_TRUE(v["badArgs"].contains("ok")) << v.dump();
  // Channel messages arrive in order, before the call's answer, with line separators intact.
  // The members are compared, not their order: WebKit decides how it lists an object's keys.
  EXPECT_EQ(v["channel"]["sent"], 3);
  EXPECT_EQ(nlohmann::json::parse(v["channel"]["got"].dump()),
            nlohmann::json::parse(Json::array({{{"n", 1}, {"text", "line \u2028 1"}}, {{"n", 2}, {"text", "line \u2028 2"}},
                                               {{"n", 3}, {"text", "line \u2028 3"}}})
                                      .dump()));
  app_->signal(SIGTERM);
  ASSERT_TRUE(app_->wait_for(30s));
}

// The updater against a loopback release service: the package's Ed25519 signature
// (made by python-cryptography with a key of the test's own) is checked, and a
// verified package is saved but not installed, since a Linux install cannot replace itself.
TEST_F(DesktopAppTest, UpdaterVerifiesThePackageAndDoesNotSelfInstall) {
  auto python = find_program("python3");
  if (python.empty()) {
    if (running_in_ci()) FAIL() << "python3 is needed";
    GTEST_SKIP() << "no python3";
  }
  const std::string package = "quorvelin 0.15.0 package bytes";
  ChildOptions sign;
  // Python makes a new key pair for every run and prints the raw public key in hex, then the
  // signature in base64. Neither contains white space, so the two extractions below split them
  // reliably. The signed bytes are exactly those the stub later serves as the package.
  sign.argv = {python, "-c",
               "import base64,sys\n"
               "from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey\n"
               "from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat\n"
               "k = Ed25519PrivateKey.generate()\n"
               "print(k.public_key().public_bytes(Encoding.Raw, PublicFormat.Raw).hex())\n"
               "print(base64.b64encode(k.sign(sys.argv[1].encode())).decode())\n",
               package};
  auto signed_out = run_child(sign, dir_.path());
  ASSERT_EQ(signed_out.status, 0) << signed_out.err;
  std::istringstream lines(signed_out.out);
  std::string key_hex, signature;
  lines >> key_hex >> signature;

  auto control = dir_ / "control.json";
  // Both architectures carry the same entry, so the test runs alike on x86_64 and aarch64
  // machines. The addresses are relative here because the stub's port is not known yet.
  auto manifest = [&](const std::string& sig) {
    return Json{{"version", "0.15.0"}, {"notes", "Faster start"}, {"pub_date", "2027-01-02T00:00:00Z"},
                {"platforms", {{"linux-x86_64", {{"url", "/pkg/quorvelin-0.15.0.deb"}, {"signature", sig}}},
                               {"linux-aarch64", {{"url", "/pkg/quorvelin-0.15.0.deb"}, {"signature", sig}}}}}};
  };
  auto port_file = dir_ / "port";
  // The stub needs a control file before it starts, but the real content needs the port that the
  // stub picks. It therefore starts with an empty object, and script() fills it in once the port
  // is known.
  std::ofstream(control) << "{}";
  ChildOptions stub_options;
  stub_options.argv = {python, std::string(QV_SOURCE_DIR) + "/tests/integration/maker/maker_stub.py",
                       port_file.string(), control.string(), (dir_ / "requests.log").string()};
  ChildProcess stub(stub_options, dir_.path());
  int port = 0;
  for (const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
       port == 0 && std::chrono::steady_clock::now() < end;) {
    std::ifstream(port_file) >> port;
    if (port == 0) std::this_thread::sleep_for(10ms);
  }
  ASSERT_GT(port, 0);
  auto base = "http://127.0.0.1:" + std::to_string(port);
  // Puts the stub's address in front of each package path and rewrites the control file, so the
  // same running stub can serve first a genuine signature and then a forged one.
  auto script = [&](const std::string& sig) {
    auto m = manifest(sig);
    for (auto& [_, entry] : m["platforms"].items()) entry["url"] = base + entry["url"].get<std::string>();
    std::ofstream(control) << Json{{"/release", {{"status", 200}, {"body", m.dump()}}},
                                   {"/pkg/quorvelin-0.15.0.deb", {{"status", 200}, {"body", package}}}}
                                  .dump();
  };
  script(signature);
  std::ofstream(dir_ / "eval.js") << R"JS(
    const attempt = async (cmd) => {
      try { return { ok: await window.__QV__.invoke(cmd) }; } catch (e) { return { err: e instanceof Error ? String(e) : e }; }
    };
    return { check: await attempt('plugin:updater|check'), install: await attempt('plugin:updater|download_and_install') };
  )JS";

  ChildOptions options;
  options.argv = {app_binary()};
  options.env = app_env();
  options.env["QUORVELIN_TEST_UPDATER_ENDPOINT"] = base + "/release";
  options.env["QUORVELIN_TEST_UPDATER_KEY"] = key_hex;
  // The updater saves the package below the temporary directory, so this puts it inside dir_,
  // where its path can be predicted and it is removed with the rest.
  options.env["TMPDIR"] = dir_.path().string();
  app_ = std::make_unique<ChildProcess>(options, dir_.path());
  ASSERT_TRUE(wait_trace([](const auto& l) { return count(l, "answer", "cmd", "app_get_install_location") == 1; }))
      << app_->stderr_text();

  // Every SIGHUP runs the script again and adds another eval line to the same trace. Counting from
  // 1 up to nth picks the result of this run; without it the second call would at once return the
  // first run's result.
  auto eval = [&](std::size_t nth) {
    app_->signal(SIGHUP);
    Json result;
    EXPECT_TRUE(wait_trace([&](const auto& all) {
      std::size_t seen = 0;
      for (const auto& l : all)
        if (l.value("kind", "") == "eval" && ++seen == nth) result = l["value"];
      return !result.is_null();
    }));
    return result;
  };
  auto good = eval(1);
  ASSERT_TRUE(good.is_object()) << good.dump();
  EXPECT_EQ(good["check"]["ok"]["version"], "0.15.0") << good.dump();
  EXPECT_EQ(good["check"]["ok"]["available"], true);
  auto saved = dir_ / "quorvelin-update" / "quorvelin-0.15.0.deb";
  EXPECT_EQ(good["install"]["err"], "This installation cannot update itself. The verified package was saved to " +
                                        saved.string() + "; install it with your system's package manager.");
  std::ifstream in(saved);
  std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(kept, package);

  // The good run left this file behind. Unless it is removed first, its absence after the forged
  // run could not show that nothing was saved.
  std::filesystem::remove(saved);
  auto forged = signature;
  // Changes one base64 character to a different valid one: a 'Q' becomes 'A', and an 'A' becomes
  // 'B'. The text still decodes to 64 bytes, so the refusal must come from the verification and
  // not from the decoding.
  forged[5] = forged[5] == 'A' ? 'B' : 'A';
  script(forged);
  auto bad = eval(2);
  ASSERT_TRUE(bad.is_object()) << bad.dump();
  EXPECT_EQ(bad["install"]["err"], "the update package's signature does not verify; nothing was installed");
  EXPECT_FALSE(std::filesystem::exists(saved));
  app_->signal(SIGTERM);
  ASSERT_TRUE(app_->wait_for(30s));
  stub.signal(SIGKILL);
}

// With only the maker's API base moved, the update check asks that service, as the
// versions-behind, feedback and promotion calls do. Any other host goes through the
// stand-in as a proxy, which refuses it: a stray address fails here, not out there.
TEST_F(DesktopAppTest, UpdateCheckAsksTheMakersApiBase) {
  auto python = find_program("python3");
  if (python.empty()) {
    if (running_in_ci()) FAIL() << "python3 is needed";
    GTEST_SKIP() << "no python3";
  }
  struct utsname host {};
  ::uname(&host);
  auto control = dir_ / "control.json";
  auto requests = dir_ / "requests.log";
  auto port_file = dir_ / "port";
  // The path names the platform, machine and running version, for example
  // /v1/updates/linux/x86_64/ followed by QV_VERSION. It starts with a slash, so the bases below,
  // which end in one, also check that joining them does not double it.
  const std::string tail = std::string("/v1/updates/linux/") + host.machine + "/" + QV_VERSION;
  const Json manifest{{"version", "9.9.9"},
                      {"notes", "n"},
                      {"pub_date", "2027-01-02T00:00:00Z"},
                      {"platforms", {{std::string("linux-") + host.machine, {{"url", "/p"}, {"signature", "s"}}}}}};
  // Both addresses answer with the same manifest, so the reply alone cannot tell which base was
  // used. The stub's request log decides that further down.
  std::ofstream(control) << Json{{"/staging" + tail, {{"status", 200}, {"body", manifest.dump()}}},
                                 {"/setting" + tail, {{"status", 200}, {"body", manifest.dump()}}}}
                                .dump();
  ChildOptions stub_options;
  stub_options.argv = {python, std::string(QV_SOURCE_DIR) + "/tests/integration/maker/maker_stub.py",
                       port_file.string(), control.string(), requests.string()};
  ChildProcess stub(stub_options, dir_.path());
  int port = 0;
  for (const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
       port == 0 && std::chrono::steady_clock::now() < end;) {
    std::ifstream(port_file) >> port;
    if (port == 0) std::this_thread::sleep_for(10ms);
  }
  ASSERT_GT(port, 0);
  const auto base = "http://127.0.0.1:" + std::to_string(port);

  // The environment first; then, with it unset, the user's setting made in the
  // running window, which the next check reads.
  struct Run {
    std::string env_base;
    std::string before_check;
    std::string asked;
  };
  const Run runs[] = {
      {base + "/staging/", "", "/staging" + tail},
      {"",
       "await window.__QV__.invoke('settings_set', { key: 'maker.api_base', value: '" + base + "/setting/' });",
       "/setting" + tail},
  };
  for (const auto& run : runs) {
    SCOPED_TRACE(run.asked);
    // The request log and the trace are cleared before each start. Old lines would otherwise make
    // the exact count of answers fail, or pass off the first run's result as the second's. The
    // data directory is kept between the runs.
    std::filesystem::remove(requests);
    std::ofstream(dir_ / "eval.js") << "try { " << run.before_check
                                    << " return { ok: await window.__QV__.invoke('plugin:updater|check') }; }\n"
                                       "catch (e) { return { err: e instanceof Error ? String(e) : e }; }\n";
    ChildOptions options;
    options.argv = {app_binary()};
    options.env = app_env();
    options.env["QUORVELIN_API_BASE"] = run.env_base;
    options.env["QUORVELIN_SITE_HOST"] = "";
    options.env["https_proxy"] = base;
    options.env["http_proxy"] = base;
    options.env["no_proxy"] = "127.0.0.1";
    std::filesystem::remove(trace_);
    app_ = std::make_unique<ChildProcess>(options, dir_.path());
    ASSERT_TRUE(wait_trace([](const auto& l) { return count(l, "answer", "cmd", "app_get_install_location") == 1; }))
        << app_->stderr_text();
    app_->signal(SIGHUP);
    Json result;
    EXPECT_TRUE(wait_trace([&](const auto& all) {
      for (const auto& l : all)
        if (l.value("kind", "") == "eval") result = l["value"];
      return !result.is_null();
    }));
    EXPECT_EQ(result["ok"]["version"], "9.9.9") << result.dump();
    EXPECT_EQ(result["ok"]["available"], true) << result.dump();
    std::vector<std::string> asked;
    std::ifstream log(requests);
    for (std::string line; std::getline(log, line);) asked.push_back(Json::parse(line)["path"].get<std::string>());
    // The whole list is compared, so a repeated check or a request to any further logged path
    // fails the test just as a wrong address does.
    EXPECT_EQ(asked, std::vector<std::string>{run.asked});
    app_->signal(SIGTERM);
    ASSERT_TRUE(app_->wait_for(30s));
  }
  stub.signal(SIGKILL);
}

// A table opened in the window: the stream's messages reach the page through the
// bridge as the JSON text written from the row pages, line separators and all, and
// the page reads back exactly the file's rows.
TEST_F(DesktopAppTest, StreamedRowsReachThePageIntact) {
  const auto file = dir_ / "rows.db";
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    // The recursion gives ids 1 to 300. Each text holds U+2028, U+2029, quotes, a backslash and a
    // newline, all of which need care in JSON or JavaScript. Row 1 has the real 1/7 and no blob,
    // row 2 has a null real and the blob 00ff, row 3 has an infinity and no blob, and row 6 has
    // both an infinity and a blob.
    const char* sql =
        "CREATE TABLE t(id INTEGER PRIMARY KEY, s TEXT, r REAL, b BLOB);"
        "WITH RECURSIVE k(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM k WHERE x < 300) "
        "INSERT INTO t SELECT x, 'line' || char(8232) || 'para' || char(8233) || '\"q\" \\ ' || char(10) || x,"
        " CASE x % 3 WHEN 0 THEN 1e999 WHEN 1 THEN x / 7.0 ELSE NULL END,"
        " CASE x % 2 WHEN 0 THEN x'00ff' ELSE NULL END FROM k;";
    ASSERT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
  }
  // The expected rows are read from the file directly through SQLite, without the application. Ids
  // become strings and blobs base64: row 2 ends in null and "AP8=", and row 3 in "1e999" and null.
  Json want = Json::array();
  {
    sqlite3* db = nullptr;
    sqlite3_open(file.c_str(), &db);
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db, "SELECT * FROM t ORDER BY id", -1, &stmt, nullptr);
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      const double r = sqlite3_column_double(stmt, 2);
      // A null pointer stands for SQL NULL here. SQLite also returns one for a blob of length
      // zero, but this table has none.
      const auto* blob = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt, 3));
      want.push_back(Json::array(
          {std::to_string(sqlite3_column_int64(stmt, 0)), reinterpret_cast<const char*>(sqlite3_column_text(stmt, 1)),
           // An infinity is the text SQLite reads back.
           sqlite3_column_type(stmt, 2) == SQLITE_NULL ? Json()
           : std::isfinite(r)                          ? Json(r)
                                                       : Json(r > 0 ? "1e999" : "-1e999"),
           blob == nullptr ? Json()
                           : Json(lib::base64::encode({blob, static_cast<std::size_t>(sqlite3_column_bytes(stmt, 3))}))}));
    }
    sqlite3_finalize(stmt);
    sqlite3_close(db);
  }
  // The script waits for the "done" or "error" message as well as for the call itself, so the
  // result does not depend on which of the two comes first. Ending on "error" too keeps a failed
  // stream from hanging the script; the check of the last type then reports it.
  std::ofstream(dir_ / "eval.js") << R"JS(
    const conn = await window.__QV__.invoke('connections_create',
      { data: { name: 'rows', type: 'sqlite', config: { type: 'sqlite', filePath: )JS"
                                  << Json(file.string()).dump() << R"JS( } } });
    await window.__QV__.invoke('connections_connect', { id: conn.id });
    const rows = [], keys = [], types = [];
    let resolve;
    const ended = new Promise((r) => { resolve = r; });
    const channel = window.__QV__.channel((m) => {
      types.push(m.type);
      if (m.type === 'rows') { rows.push(...m.data.rows); keys.push(...m.data.rowKeys); }
      if (m.type === 'done' || m.type === 'error') resolve();
    });
    await window.__QV__.invoke('db_queries_execute_stream', { connectionId: conn.id,
      query: 'SELECT * FROM t ORDER BY id LIMIT 300', onEvent: channel,
      options: { queryId: 'w1', tableContext: { database: 'main', table: 't' } } });
    await ended;
    return { rows, keys, first: types[0], last: types[types.length - 1] };
  )JS";
  start_app();
  ASSERT_TRUE(wait_trace([](const auto& l) { return count(l, "answer", "cmd", "app_get_install_location") == 1; }))
      << app_->stderr_text();
  app_->signal(SIGHUP);
  Json result;
  ASSERT_TRUE(wait_trace([&](const auto& lines) {
    for (const auto& l : lines)
      if (l.value("kind", "") == "eval") result = l;
    return !result.is_null();
  }));
  ASSERT_TRUE(result.contains("value") && result["value"].is_object()) << result.dump().substr(0, 2000);
  const auto& v = result["value"];
  EXPECT_EQ(v["first"], "meta");
  EXPECT_EQ(v["last"], "done");
  // The sizes must match before the loop indexes the page's rows by the expected ones.
  ASSERT_EQ(v["rows"].size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    // Reals are compared exactly, so values such as 1/7 must survive being written as text and
    // read back in the page without losing a digit.
    ASSERT_EQ(v["rows"][i], want[i]) << "row " << i;
    // A row key is the JSON text of the id, not the id itself: for row 7 the string contains the
    // quotes too, three characters in all.
    ASSERT_EQ(v["keys"][i], want[i][0].dump()) << "row " << i;
  }
  app_->signal(SIGTERM);
  ASSERT_TRUE(app_->wait_for(30s));
}

// A long stream seen from the page: the first rows arrive while the core is still
// producing the rest, not in one burst with the end of the stream. Every message
// is timed as the page receives it; the core's own run time comes with "done".
TEST_F(DesktopAppTest, FirstRowsReachThePageLongBeforeTheStreamEnds) {
  const auto file = dir_ / "big.db";
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    const char* sql =
        "CREATE TABLE big(id INTEGER PRIMARY KEY, label TEXT, v REAL);"
        "WITH RECURSIVE k(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM k WHERE x < 100000) "
        "INSERT INTO big SELECT x, 'row ' || x, x / 3.0 FROM k;";
    ASSERT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
  }
  // Times count from just before the stream is asked for. Each message notes its arrival before
  // its rows are counted, so the page's own handling of that message is not included. The
  // automatic limit is switched off so that all 100000 rows are streamed.
  std::ofstream(dir_ / "eval.js") << R"JS(
    const conn = await window.__QV__.invoke('connections_create',
      { data: { name: 'big', type: 'sqlite', config: { type: 'sqlite', filePath: )JS"
                                  << Json(file.string()).dump() << R"JS( } } });
    await window.__QV__.invoke('connections_connect', { id: conn.id });
    const seen = [];
    let count = 0, elapsed = null, resolve;
    const ended = new Promise((r) => { resolve = r; });
    const t0 = performance.now();
    const channel = window.__QV__.channel((m) => {
      const at = performance.now() - t0;
      if (m.type === 'rows') count += m.data.rows.length;
      if (m.type === 'done') elapsed = m.data.elapsedMs;
      seen.push({ type: m.type, at, rows: m.type === 'rows' ? m.data.rows.length : 0 });
      if (m.type === 'done' || m.type === 'error') resolve();
    });
    await window.__QV__.invoke('db_queries_execute_stream', { connectionId: conn.id,
      query: 'SELECT * FROM "big" LIMIT 100000', onEvent: channel,
      options: { queryId: 'long1', tableContext: { database: 'main', table: 'big' }, autoLimit: { mode: 'disabled' } } });
    await ended;
    const firstRows = seen.find((s) => s.type === 'rows' && s.rows > 0);
    const last = seen[seen.length - 1];
    const pages = seen.filter((s) => s.type === 'rows').length;
    return { count, elapsed, pages, last: last.type, firstRowsAt: firstRows ? firstRows.at : null, endAt: last.at };
  )JS";
  start_app();
  ASSERT_TRUE(wait_trace([](const auto& l) { return count(l, "answer", "cmd", "app_get_install_location") == 1; }))
      << app_->stderr_text();
  app_->signal(SIGHUP);
  Json result;
  ASSERT_TRUE(wait_trace(
      [&](const auto& lines) {
        for (const auto& l : lines)
          if (l.value("kind", "") == "eval") result = l;
        return !result.is_null();
      },
      180s));
  // These checks guard the numbers read below. A stream that ended in "error" has no elapsed time,
  // and one without rows has no first arrival, and reading either null as a double would throw.
  ASSERT_TRUE(result.contains("value") && result["value"].is_object()) << result.dump().substr(0, 2000);
  const auto& v = result["value"];
  ASSERT_EQ(v["last"], "done");
  ASSERT_EQ(v["count"], 100000);
  ASSERT_GT(v["pages"].get<int>(), 10) << "the stream must come in many pages for its timing to say anything";
  const double first = v["firstRowsAt"].get<double>();
  const double end = v["endAt"].get<double>();
  const double core = v["elapsed"].get<double>();
  std::cout << "page: first rows at " << first << " ms, done at " << end << " ms; core run " << core << " ms\n";
  // In one burst the gap is a few milliseconds whatever the stream's length; rows
  // delivered as produced leave most of the core's run between the two.
  EXPECT_GT(end - first, core / 2) << "first rows at " << first << " ms, done at " << end << " ms, core " << core;
  app_->signal(SIGTERM);
  ASSERT_TRUE(app_->wait_for(30s));
}

TEST_F(DesktopAppTest, StartsWithClosedStandardDescriptors) {
  // With descriptors 0 to 2 closed, the next files or sockets the process opens would take those
  // numbers, and ordinary output could then land in them. Start-up and a normal exit must work all
  // the same.
  start_app(/*close_std=*/true);
  ASSERT_TRUE(wait_trace([](const auto& l) { return count(l, "shown") == 1; }));
  app_->signal(SIGTERM);
  auto status = app_->wait_for(30s);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
}

TEST_F(DesktopAppTest, UncreatableDataDirectoryEndsStartUp) {
  // XDG_DATA_HOME names a regular file: the data directory cannot be created below it.
  std::ofstream(dir_ / "data") << "not a directory";
  start_app();
  auto status = app_->wait_for(60s);
  ASSERT_TRUE(status) << "start-up did not end";
  // Accepts any end other than success, be it a non-zero code or a signal; the messages below tell
  // whether it ended for the expected reason.
  EXPECT_FALSE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  auto err = app_->stderr_text();
  EXPECT_NE(err.find("error while building the application"), std::string::npos) << err;
  EXPECT_NE(err.find("Not a directory"), std::string::npos) << err;
  // The trace file may not exist at all here, which counts as no lines. Zero shows that no window
  // appeared before the failure.
  EXPECT_EQ(count(trace(), "shown"), 0u);
}

TEST_F(DesktopAppTest, NoDataDirectoryEndsStartUp) {
  ChildOptions options;
  options.argv = {app_binary()};
  options.env = app_env();
  // Both are blanked because, by the XDG convention, an empty XDG_DATA_HOME counts as unset and
  // the location is then derived from HOME.
  options.env["XDG_DATA_HOME"] = "";
  options.env["HOME"] = "";
  app_ = std::make_unique<ChildProcess>(options, dir_.path());
  auto status = app_->wait_for(60s);
  ASSERT_TRUE(status);
  EXPECT_FALSE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  EXPECT_NE(app_->stderr_text().find("Failed to resolve app data directory: "), std::string::npos)
      << app_->stderr_text();
}

TEST_F(DesktopAppTest, NoDisplayEndsStartUp) {
  ChildOptions options;
  options.argv = {app_binary()};
  options.env = app_env();
  // Wayland is blanked along with X11, so a desktop session on the machine running the test cannot
  // supply a display after all.
  options.env["DISPLAY"] = "";
  options.env["WAYLAND_DISPLAY"] = "";
  app_ = std::make_unique<ChildProcess>(options, dir_.path());
  auto status = app_->wait_for(60s);
  ASSERT_TRUE(status);
  EXPECT_FALSE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  EXPECT_NE(app_->stderr_text().find("error while building the application: cannot open display"), std::string::npos)
      << app_->stderr_text();
}

// A test's own updater key that is not exactly 64 hex digits ends start-up with a
// message naming it; it never falls back to the maker's key nor half-reads it.
TEST_F(DesktopAppTest, MistypedTestUpdaterKeyEndsStartUp) {
  // The first three values are 64 characters long, so a length check alone would accept them. The
  // "0x" prefix and the "+" sign are forms that common number parsers take, which would leave a
  // key read only in part. The others are one digit short and a single blank.
  for (const std::string& bad : {std::string(64, 'z'), "0x" + std::string(62, 'a'), "+f" + std::string(62, 'a'),
                                 std::string(63, 'a'), std::string(" ")}) {
    SCOPED_TRACE(bad);
    ChildOptions options;
    options.argv = {app_binary()};
    options.env = app_env();
    options.env["QUORVELIN_TEST_UPDATER_KEY"] = bad;
    app_ = std::make_unique<ChildProcess>(options, dir_.path());
    auto status = app_->wait_for(60s);
    ASSERT_TRUE(status) << "start-up did not end";
    EXPECT_FALSE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    EXPECT_NE(app_->stderr_text().find("QUORVELIN_TEST_UPDATER_KEY is not a key of 64 hexadecimal digits"),
              std::string::npos)
        << app_->stderr_text();
    EXPECT_EQ(count(trace(), "shown"), 0u);
  }
}

TEST_F(DesktopAppTest, KeyFileOfWrongLengthStillStarts) {
  auto data = dir_ / "data" / "io.quorvelin.app";
  std::filesystem::create_directories(data);
  // The file gets the owner-only mode that the application gives its own key file, which leaves
  // the length of 5 bytes instead of 32 as the only thing wrong with it.
  std::ofstream(data / "credential.key") << "short";
  ::chmod((data / "credential.key").c_str(), 0600);
  start_app();
  ASSERT_TRUE(wait_trace([](const auto& l) { return count(l, "answer", "cmd", "window_reveal") == 1; }))
      << app_->stderr_text();
  EXPECT_TRUE(std::filesystem::exists(data / "quorvelin.db"));
  EXPECT_EQ(std::filesystem::file_size(data / "credential.key"), 5u);  // refused, never replaced
  app_->signal(SIGTERM);
  auto status = app_->wait_for(30s);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
}

TEST_F(DesktopAppTest, StoreThatIsADirectoryEndsStartUp) {
  auto store = dir_ / "data" / "io.quorvelin.app" / "quorvelin.db";
  // Creates a directory at the path of the database file itself, so the data directory is usable
  // and the failure comes only when the store is opened.
  std::filesystem::create_directories(store);
  start_app();
  auto status = app_->wait_for(60s);
  ASSERT_TRUE(status);
  EXPECT_FALSE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  EXPECT_NE(app_->stderr_text().find("error while building the application"), std::string::npos);
  EXPECT_NE(app_->stderr_text().find("Failed to open database"), std::string::npos) << app_->stderr_text();
}

}  // namespace
}  // namespace quorvelin::testing
