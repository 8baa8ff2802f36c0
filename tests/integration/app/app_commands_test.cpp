// The application, window and file commands through the headless driver, as the
// page calls them.
#include <sys/stat.h>
#include <sys/wait.h>

#include <fstream>
#include <optional>
#include <thread>

#include "headless_session.h"
#include "services/files/file_service.h"

namespace quorvelin::testing {
namespace {

// Drives the headless program in a child process with batches of commands and checks each reply by
// its request id. The plain fixture needs only a temporary directory, while the derived one also
// fills a private PATH directory with small shell scripts in place of the desktop programs. Those
// scripts append their name and arguments to a shared log, which the tests compare with the calls
// they expect. A script has to be written before the driver runs, and a log that was never created
// means that no script was started.
std::string services_uri(const std::filesystem::path& p) { return services::files::file_uri(p.string()); }

class AppCommandsTest : public ::testing::Test {
 protected:
  TempDir dir_;
};

TEST_F(AppCommandsTest, AnswersAppInformationAndRevealWithoutWindow) {
  // The three reveal requests differ only in their theme argument: an accepted value, the same
  // word with a capital, and none at all. The last request is one letter away from a real command,
  // so names have to match exactly.
  auto run = run_headless(dir_, {request(1, "app_get_version"), request(2, "app_get_info"),
                                 request(3, "app_get_install_location"), request(4, "window_reveal", {{"theme", "dark"}}),
                                 request(5, "window_reveal", {{"theme", "Dark"}}), request(6, "window_reveal"),
                                 request(7, "app_get_versions")});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.answers[1]["ok"], "0.14.1");
  // Comparing the dumped text also pins the order of the keys, which the ordered JSON type keeps
  // as received.
  EXPECT_EQ(run.answers[2]["ok"].dump(),
            R"({"version":"0.14.1","name":"app","description":"Quorvelin - A flexible database management desktop application","author":"support@quorvelin.io"})");
  auto exe = run.answers[3]["ok"]["exePath"].get<std::string>();
  // The directory depends on where the driver was built, so only the end of the path is fixed.
  EXPECT_TRUE(exe.ends_with("/quorvelin-headless")) << exe;
  EXPECT_EQ(run.answers[3]["ok"]["isTranslocated"], false);
  EXPECT_TRUE(run.answers[4]["ok"].is_null());
  EXPECT_EQ(run.answers[5]["err"],
            "invalid args `theme` for command `window_reveal`: unknown variant `Dark`, expected `light` or `dark`");
  EXPECT_EQ(run.answers[6]["err"],
            "invalid args `theme` for command `window_reveal`: command window_reveal missing required key theme");
  EXPECT_EQ(run.answers[7]["err"], "Command app_get_versions not found");
}

TEST_F(AppCommandsTest, FileQueriesAnswerAsThePageExpects) {
  auto file = dir_ / "dump.sql";
  // The stream is a temporary, so it is closed and flushed at the end of this statement. All 9
  // bytes are on disk before the driver asks for the size.
  std::ofstream(file) << "select 1;";
  auto run = run_headless(
      dir_, {request(1, "files_get_size", {{"filePath", file.string()}}),
             request(2, "files_get_size", {{"filePath", (dir_ / "missing").string()}}),
             request(3, "files_exist", {{"paths", {"/tmp", (dir_ / "missing").string(), "/tmp"}}}),
             request(4, "files_detect_format", {{"databaseType", "pg"}, {"filePath", file.string()}}),
             request(5, "files_detect_format", {{"databaseType", "db2"}, {"filePath", "/nope"}}),
             request(6, "files_exist", {{"paths", "/tmp"}})});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.answers[1]["ok"], 9);
  // The message contains a closing parenthesis followed by a quote, which would end a plain raw
  // string early; the x delimiter prevents that.
  EXPECT_EQ(run.answers[2]["err"].dump(),
            R"x({"code":"IMPORT_002","message":"Failed to get file size: No such file or directory (os error 2)","category":"IMPORT"})x");
  // Existing paths come back in the order asked and duplicates stay: of /tmp, missing, /tmp both
  // /tmp entries remain.
  EXPECT_EQ(run.answers[3]["ok"], Json({"/tmp", "/tmp"}));
  EXPECT_EQ(run.answers[4]["ok"].dump(), R"({"format":"plain","size":9,"extension":"sql"})");
  // Both arguments of this request are bad, and the answer has to be about the database type, not
  // the absent file.
  EXPECT_EQ(run.answers[5]["err"]["code"], "VALID_001");
  EXPECT_EQ(run.answers[5]["err"]["message"], "Unknown database type: db2");
  // A lone string is refused rather than taken as a list of one.
  EXPECT_EQ(run.answers[6]["err"],
            "invalid args `paths` for command `files_exist`: invalid type: string \"/tmp\", expected a sequence");
}

// Fake desktop programs on PATH record how they were called.
class OpenerTest : public AppCommandsTest {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(bin_);
    log_ = dir_ / "calls.log";
  }
  // `then` runs after the call is logged: "exit N", or a program that never answers.
  void fake(const std::string& name, int exit_code, const std::string& then = "") {
    // Writing the same name again replaces the earlier script, so a test can change a program's
    // behaviour between runs. When `then` is given, exit_code is not used.
    auto path = bin_ / name;
    // In the script, $* joins the arguments with single spaces and adds no quotes. A call with the
    // folder "out dir" is therefore logged with a bare space in it.
    std::ofstream(path) << "#!/bin/sh\necho \"" << name << " $*\" >> " << log_.string() << "\n"
                        << (then.empty() ? "exit " + std::to_string(exit_code) : then) << "\n";
    ::chmod(path.c_str(), 0755);
  }
  // PATH holds nothing but the fake directory, so a lookup through it cannot find the desktop's
  // real programs. Scripts need full paths such as /bin/sleep for the same reason.
  std::map<std::string, std::string> env() const { return {{"PATH", bin_.string()}}; }
  // Polls up to 250 times with 20 ms between, about 5 seconds, and returns once enough complete
  // lines are there. After that it returns whatever was written, so the caller's comparison shows
  // the actual text.
  std::string calls(std::size_t expected_lines) const {
    // The children run detached; give them a bounded moment to write.
    for (int i = 0; i < 250; ++i) {
      // The file is opened anew each time because it may not exist yet; a failed open just reads
      // as empty text.
      std::ifstream in(log_);
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) >= expected_lines) return text;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::ifstream in(log_);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  // dir_ belongs to the base class, so it is already constructed when this initialiser uses it.
  std::filesystem::path bin_ = dir_ / "bin";
  std::filesystem::path log_;
};

TEST_F(OpenerTest, OpenFolderStartsXdgOpenWithThePath) {
  fake("xdg-open", 0);
  auto folder = dir_ / "out dir";
  std::filesystem::create_directories(folder);
  auto run = run_headless(dir_, {request(1, "files_open_folder", {{"path", folder.string()}}),
                                 request(2, "files_open_folder", {{"path", (dir_ / "gone").string()}})},
                          env());
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(run.answers[1]["ok"].is_null()) << run.answers[1].dump();
  EXPECT_EQ(run.answers[2]["err"]["code"], "EXPORT_001");
  EXPECT_EQ(run.answers[2]["err"]["message"], "Path does not exist: " + (dir_ / "gone").string());
  // Full equality, not a search, also rules out a logged call for the folder that is gone.
  EXPECT_EQ(calls(1), "xdg-open " + folder.string() + "\n");
}

// Every way of failing to show the folder is said, with the folder, in words.
TEST_F(OpenerTest, OpenFolderSaysWhyNoFileManagerAnswered) {
  const std::string folder = dir_.path().string();
  struct Case {
    const char* name;
    std::optional<int> xdg_exit;  // none: not installed
    std::string message;
  };
  // For xdg-open, status 3 means that a needed program was not found and 4 that the action failed.
  // Each has its own wording, while status 1 shows the message that quotes the number.
  const Case cases[] = {
      {"no xdg-open", std::nullopt,
       "No file manager answered: xdg-open, which opens folders in the desktop's file manager, is not installed. "
       "The folder is " + folder},
      {"no program for folders", 3, "No file manager answered: xdg-open found no file manager to open it with. The folder is " + folder},
      {"the program failed", 4,
       "No file manager answered: the file manager xdg-open started could not open it. The folder is " + folder},
      {"another status", 1, "No file manager answered: xdg-open ended with status 1. The folder is " + folder},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one bin directory, so a script left by the previous case would make xdg-open
    // look installed. Removing a file that is not there is no error.
    std::filesystem::remove(bin_ / "xdg-open");
    if (c.xdg_exit) fake("xdg-open", *c.xdg_exit);
    auto run = run_headless(dir_, {request(1, "files_open_folder", {{"path", folder}})}, env());
    EXPECT_EQ(run.answers[1]["err"]["code"], "EXPORT_001") << run.answers[1].dump();
    EXPECT_EQ(run.answers[1]["err"]["message"], c.message);
  }
}

TEST_F(OpenerTest, RevealAsksTheFileManagerAndFallsBackToTheParent) {
  auto file = dir_ / "backup 1.dump";
  std::ofstream(file) << "x";
  // The log shows arguments without shell quoting, so the quotes expected here are part of the
  // arguments themselves; the last argument is two quote characters.
  const std::string show =
      "gdbus call --session --dest org.freedesktop.FileManager1 --object-path /org/freedesktop/FileManager1 "
      "--method org.freedesktop.FileManager1.ShowItems ['" + services_uri(file) + "'] ''\n";
  const std::string fallback = "xdg-open " + dir_.path().string() + "\n";
  struct Case {
    const char* name;
    int gdbus_exit;
    std::string gdbus_then;
    int xdg_exit;
    std::string expected_calls;
    std::string error;  // empty: shown
  };
  // In the hanging case exec turns the script's own process into the sleeper, so ending that
  // process leaves no child behind. Its call is logged before the sleep, which is why show still
  // precedes fallback.
  const Case cases[] = {
      {"file manager answers", 0, "", 0, show, ""},
      {"no file manager service", 1, "", 0, show + fallback, ""},
      // A bus call that never replies is no answer: it is ended and the folder opened instead.
      {"the bus call hangs", 0, "exec /bin/sleep 60", 0, show + fallback, ""},
      {"nothing answers", 1, "", 3, show + fallback,
       "No file manager answered: xdg-open found no file manager to open it with. The file is " + file.string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Scripts append to the log, so lines from the previous case would otherwise be counted in
    // this one.
    std::filesystem::remove(log_);
    fake("gdbus", c.gdbus_exit, c.gdbus_then);
    fake("xdg-open", c.xdg_exit);
    auto run = run_headless(dir_, {request(1, "files_reveal_in_folder", {{"filePath", file.string()}})}, env());
    if (c.error.empty()) {
      EXPECT_TRUE(run.answers[1]["ok"].is_null()) << run.answers[1].dump();
    } else {
      EXPECT_EQ(run.answers[1]["err"]["code"], "BACKUP_001") << run.answers[1].dump();
      EXPECT_EQ(run.answers[1]["err"]["message"], c.error);
    }
    // The command answers once the openers have: every call is logged by then.
    std::ifstream in(log_);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()), c.expected_calls);
  }
}

TEST_F(OpenerTest, RevealOfMissingFileStartsNothing) {
  // Both programs would succeed if asked, so the error can only come from the path itself.
  fake("gdbus", 0);
  fake("xdg-open", 0);
  auto run = run_headless(dir_, {request(1, "files_reveal_in_folder", {{"filePath", (dir_ / "nope").string()}})}, env());
  EXPECT_EQ(run.answers[1]["err"]["code"], "BACKUP_006");
  EXPECT_EQ(run.answers[1]["err"]["message"], "Path does not exist: " + (dir_ / "nope").string());
  EXPECT_FALSE(std::filesystem::exists(log_));
}

}  // namespace
}  // namespace quorvelin::testing
