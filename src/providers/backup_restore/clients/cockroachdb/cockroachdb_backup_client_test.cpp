// The CockroachDB backup client against the scripted wire server: every
// statement it sends is recorded and compared whole, SHOW JOB answers come in
// sequences, and the job's clock is a ManualClock moved by the test whenever the
// client sleeps between polls. `docker` is a script first on the PATH that logs
// its arguments and copies from a folder per container. None of this proves
// what a real cluster's jobs or SHOW BACKUP do, only what the client asks and
// how it reads the answers.
#include "providers/backup_restore/clients/cockroachdb/cockroachdb_backup_client.h"

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <regex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/error/app_error.h"
#include "providers/backup_restore/clients/cockroachdb/crdb_session.h"
#include "support/pgwire_peer.h"
#include "support/test_env.h"

namespace quorvelin::providers::backup_restore {
namespace {

namespace fs = std::filesystem;
using cockroachdb::CrdbSession;
using lib::AppError;
using lib::ErrorCode;
using nlohmann::json;
using testing::PgWirePeer;
using namespace std::chrono_literals;
using Outcome = CockroachdbBackupClient::JobOutcome;

// Turns the outcome of a call into one string, "CODE message" or "(no error)", so tests can
// compare success and failure alike. Only AppError is caught; any other exception passes through,
// and on the worker thread of `play` that would end the process.
std::string error_of(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const AppError& e) {
    return e.code() + " " + e.message();
  }
  return "(no error)";
}

// The default type 25 is PostgreSQL's OID for text; the tests also use 20 (int8), 23 (int4) and
// 1043 (varchar). The type matters to job_id_of, which is given the OIDs along with the text of
// the row.
json col(const char* name, int type = 25) { return {{"name", name}, {"type", type}}; }
// A SHOW JOB answer: one row with this status (null for none) and error, or no row.
json job_row(const json& status, const json& error = nullptr) {
  // json::array is spelled out because nlohmann reads a bare brace list of pairs that start with a
  // string as an object. The outer braces rely on that rule to build the object with "columns" and
  // "rows"; the inner lists must stay arrays.
  return {{"columns", json::array({col("job_id", 20), col("status"), col("error")})},
          {"rows", json::array({json::array({"42", status, error})})}};
}
// The columns are kept and the rows are empty: the server answered, but does not know the job.
// That is a miss to be counted, unlike a row with a null status, which ends the wait as an unknown
// status.
json no_job() { return {{"columns", json::array({col("job_id", 20), col("status"), col("error")})}, {"rows", json::array()}}; }
// Scripts a statement that gets no answer, so the client's own deadline or the user's cancel has
// to end it.
json hold() { return {{"hold", true}}; }
// The answer to a detached BACKUP or RESTORE: one row with the job's id. The default 42 has to
// agree with the "SHOW JOB 42" and "CANCEL JOB 42" entries in the scripts, since the client builds
// those statements from the id it reads here.
json started(const std::string& id = "42") {
  return {{"columns", json::array({col("job_id", 20)})}, {"rows", json::array({json::array({id})})}};
}
// Makes one row per value. The values are json rather than strings so that a test can put nullptr
// among the names and get a row without a value.
json names(const std::vector<json>& values) {
  json rows = json::array();
  for (const auto& v : values) rows.push_back(json::array({v}));
  return {{"columns", json::array({col("database_name")})}, {"rows", rows}};
}
// The default code says nothing about rights. Tests that send "permission denied" with it still
// expect the privilege text, because map_statement_error judges by the message.
json failure(const std::string& message, const char* code = "XXUUU") {
  return {{"error", {{"code", code}, {"message", message}}}};
}

// Compared whole, so the client must send exactly this text. The query leaves out the three
// built-in databases, which is why a restore to "defaultdb" has to be refused as existing even
// when this list comes back empty.
constexpr const char* kShowDatabases =
    "SELECT database_name FROM [SHOW DATABASES] WHERE database_name NOT IN ('system', 'defaultdb', 'postgres') "
    "ORDER BY 1";

// Logs each call; `cp` copies a folder of FAKE_ROOT/containers/<name>; FAKE_HANG
// makes `cp` or `exec` hang; `ps` finds nothing.
constexpr const char* kFakeDocker = R"(#!/bin/sh
{ printf '%s|' "$@"; echo; } >> "$FAKE_ROOT/calls"
case "$1" in
  ps) exit 0 ;;
  cp)
    [ "$FAKE_HANG" = cp ] && exec sleep 30
    src="$FAKE_ROOT/containers/${2%%:*}${2#*:}"
    [ -d "$src" ] || { echo "Error: No such container:path: $2" >&2; exit 1; }
    cp -r "$src" "$3" ;;
  exec)
    [ "$FAKE_HANG" = exec ] && exec sleep 30
    exit 0 ;;
esac
)";

// Runs client calls on a thread of their own while the test plays the clock:
// each time the client sleeps, the time moves by `step`.
class Crdb : public ::testing::Test {
 protected:
  // Runs before each test, and every fixture here derives from Crdb, so no test can reach a real
  // `docker` through env_.
  void SetUp() override {
    fs::create_directories(dir_ / "bin");
    // The stream is a temporary and closes at the end of this statement. The script is therefore
    // fully written before it is made executable and run.
    std::ofstream(dir_ / "bin/docker") << kFakeDocker;
    ::chmod((dir_ / "bin/docker").c_str(), 0755);
    // The fake's folder comes first so that it wins the look-up of `docker`; the system folders
    // stay on the PATH because the script itself calls `cp` and `sleep`. FAKE_ROOT tells the
    // script where its log and its container folders are.
    env_ = {{"PATH", (dir_ / "bin").string() + ":/usr/bin:/bin"}, {"FAKE_ROOT", dir_.path().string()}};
  }
  // Replaces the peer, so the recorded statements start from nothing and the URL has to be read
  // again. A session opened before this call belongs to the old peer and cannot be used
  // afterwards.
  void start(json statements) {
    peer_ = std::make_unique<PgWirePeer>(json{{"statements", std::move(statements)}});
  }
  // The client refers to the fixture's clock but takes its own copy of env_. A test that changes
  // env_, such as FAKE_HANG, must do so before the client is made.
  CockroachdbBackupClient client() { return CockroachdbBackupClient(clock_, env_); }

  // Runs `body` and moves the clock by `step` whenever the client waits; `each`
  // may move it too, or act, while the body runs.
  std::string play(const std::function<void()>& body, std::chrono::nanoseconds step = 750ms,
                   const std::function<void()>& each = {}) {
    // `error` is a plain string shared by two threads. It is written before `done` is set and read
    // after the join, so the two threads do not touch it at once.
    std::atomic<bool> done{false};
    std::string error;
    std::thread worker([&] {
      error = error_of(body);
      done = true;
    });
    // This limit is on the real clock. The manual clock moves only when the test moves it, so it
    // cannot show that a call is stuck.
    const auto limit = std::chrono::steady_clock::now() + 60s;
    while (!done && std::chrono::steady_clock::now() < limit) {
      // Called on each pass before the clock is moved, so a callback can raise the cancel flag
      // while the client is still asleep, ahead of its next poll.
      if (each) each();
      // The clock moves only when somebody sleeps on it, which keeps time still while the client
      // talks to the peer. With the default step of 750 ms, equal to the client's poll interval,
      // one advance ends one sleep, so elapsed times come out exact.
      if (clock_.sleepers() > 0) {
        clock_.advance(step);
      } else {
        // A short real pause: the socket traffic and the docker children run in real time and need
        // the processor, not the manual clock.
        std::this_thread::sleep_for(1ms);
      }
    }
    if (!done) {
      // Push every deadline past; a call that still does not end would hold the test for ever.
      ADD_FAILURE() << "the call did not end within a minute";
      for (int i = 0; i < 300 && !done; ++i) {
        clock_.advance(24h);
        std::this_thread::sleep_for(100ms);
      }
      // There is no orderly way out here. A join would block for ever, and leaving the function
      // would destroy a joinable thread, which terminates anyway, while the worker still refers to
      // these locals.
      if (!done) std::abort();
    }
    // The worker holds references to `done`, `error` and `body`, so it must have ended before they
    // go out of scope.
    worker.join();
    return error;
  }

  // What one wait_for_job call did. `outcome` stays empty when the call threw; `error` is then the
  // "CODE message" text, and otherwise "(no error)".
  struct Waited {
    std::optional<Outcome> outcome;
    std::string error;
    std::vector<std::string> events;
    std::chrono::milliseconds elapsed{};
  };
  // Runs wait_for_job alone for job 42, without the BACKUP that would start it. The script given
  // to `start` must therefore hold an entry for "SHOW JOB 42", and one for "CANCEL JOB 42" where
  // the test cancels.
  Waited wait(const br::CancelFlag& cancel = br::make_cancel_flag(), std::chrono::nanoseconds step = 750ms,
              const std::function<void()>& each = {}) {
    Waited w;
    auto c = client();
    // Opened on the test's thread, before `play` starts to move the clock, so the connection does
    // not count towards `elapsed`.
    auto session = CrdbSession::open(peer_->url(), {}, clock_, ErrorCode::BACKUP_001);
    // The clock is not reset between calls in one test, so the elapsed time is taken as a
    // difference and not read from the clock directly.
    const auto t0 = clock_.steady_now();
    std::mutex mu;
    br::ProgressSink sink = [&](const br::BackupProgress& p) {
      std::lock_guard lock(mu);
      w.events.push_back(p.current_object.value_or(""));
      // wait_for_job does not know how far the operation is or when it began: its events carry
      // zero for both the percentage and the time.
      EXPECT_EQ(p.percent, 0);
      EXPECT_EQ(p.elapsed_ms, 0u);
    };
    w.error = play([&] { w.outcome = c.wait_for_job(*session, 42, sink, cancel, ErrorCode::BACKUP_001); }, step, each);
    w.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(clock_.steady_now() - t0);
    return w;
  }
  // Counts whole matches. It takes a copy of the record first, and the `each` callbacks call it
  // while the client is still at work to learn that a statement has reached the peer.
  std::size_t count(const std::string& sql) const {
    const auto all = peer_->statements();
    return static_cast<std::size_t>(std::count(all.begin(), all.end(), sql));
  }
  // One line per call, with every argument followed by a bar, so `docker ps --format X` reads
  // "ps|--format|X|". When docker was not called the log does not exist, the stream fails to open
  // and the list is empty.
  std::vector<std::string> docker_calls() const {
    std::ifstream in(dir_ / "calls");
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  // The calls other than the container look-up.
  std::vector<std::string> docker_changes() const {
    std::vector<std::string> out;
    for (auto& c : docker_calls()) {
      // rfind with position 0 tests for a prefix. The look-up changes nothing, so tests that ask
      // what was done to a container drop it.
      if (c.rfind("ps|", 0) != 0) out.push_back(c);
    }
    return out;
  }

  // One clock for a whole test. A second `wait` begins at the time the first one left, so
  // deadlines have to count from the start of their own operation for these tests to hold.
  runtime::ManualClock clock_;
  testing::TempDir dir_;
  docker::Environment env_;
  std::unique_ptr<PgWirePeer> peer_;
};

TEST(CrdbCollections, AcceptOnlyRelativeNodeLocalPaths) {
  struct Case {
    std::string text;
    std::string relative;  // empty: refused with `reason`
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"nodelocal://1/backups/2024", "backups/2024", ""},
      {"backups/2024", "backups/2024", ""},
      {"  /a/b/  ", "a/b", ""},
      {"nodelocal://1///deep//", "deep", ""},
      {"x#1%2+3,4=5/été", "x#1%2+3,4=5/été", ""},
      {"nodelocal://1/", "", "the collection sub-path is empty"},
      {"   ", "", "the collection sub-path is empty"},
      {"///", "", "the collection sub-path is empty"},
      {"nodelocal://2/x", "", "only the nodelocal://1/ scheme + node is supported"},
      {"s3://bucket/x", "", "only the nodelocal://1/ scheme + node is supported"},
      {"a/nodelocal://1/b", "", "only the nodelocal://1/ scheme + node is supported"},
      {"a//b", "", "an empty path segment (`//`) is not allowed"},
      {"a/../b", "", "`.`/`..` path traversal is not allowed"},
      {"..", "", "`.`/`..` path traversal is not allowed"},
      {"a/./b", "", "`.`/`..` path traversal is not allowed"},
      // The first failing segment decides.
      {"a b/../c", "", "a path segment contains a whitespace or shell-unsafe character"},
      {"ok/..//x", "", "`.`/`..` path traversal is not allowed"},
      {"my backup", "", "a path segment contains a whitespace or shell-unsafe character"},
      {"a\u00a0b", "", "a path segment contains a whitespace or shell-unsafe character"},
      {"a\u2003b", "", "a path segment contains a whitespace or shell-unsafe character"},
      {"a\u0085b", "", "a path segment contains a whitespace or shell-unsafe character"},
      {"a\x7f" "b", "", "a path segment contains a whitespace or shell-unsafe character"},
      {"a\xff" "b", "", "a path segment contains a whitespace or shell-unsafe character"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    if (!c.relative.empty()) {
      const auto got = CockroachdbBackupClient::validate_collection_path(c.text, ErrorCode::BACKUP_001);
      EXPECT_EQ(got.relative_path, c.relative);
      // The URI is put together from the cleaned path, so a bare "backups/2024" and its full
      // nodelocal form give the same collection.
      EXPECT_EQ(got.uri, "nodelocal://1/" + c.relative);
    } else {
      // The message quotes the text as it was typed, blanks included, and carries the code of the
      // caller: BACKUP_002 here although the accepted cases pass BACKUP_001.
      EXPECT_EQ(error_of([&] { CockroachdbBackupClient::validate_collection_path(c.text, ErrorCode::BACKUP_002); }),
                "BACKUP_002 Invalid CockroachDB collection '" + c.text + "': " + c.reason +
                    ". v1 accepts only a nodelocal://1/<relative-path> collection.");
    }
  }
  // One character per round, so that a character dropped from the refused set shows up by itself.
  // The single and double quotes and the backslash matter twice, since the path ends up inside a
  // quoted SQL literal as well as in docker arguments.
  for (char unsafe : std::string("\"$&'()*;<>?\\`|~\t")) {
    const std::string text = std::string("a") + unsafe + "b";
    EXPECT_NE(error_of([&] { CockroachdbBackupClient::validate_collection_path(text, ErrorCode::BACKUP_001); })
                  .find("shell-unsafe"),
              std::string::npos)
        << text;
  }
}

TEST(CrdbClient, ErrorsTargetsAndJobIds) {
  const std::string privilege =
      "CockroachDB backup/restore requires the BACKUP/RESTORE privilege (or admin). Grant it to the connecting user "
      "and retry. ({})";
  // Four different phrases in mixed case: the match must ignore case and look for the words
  // anywhere in the server's text.
  for (const char* text : {"user bob does not have BACKUP privilege on database shop", "Permission denied",
                           "this operation REQUIRES admin", "Not Authorized to restore"}) {
    // to_string puts the code in brackets, "[BACKUP_002] ...", unlike error_of, which joins code
    // and message with a blank.
    EXPECT_EQ(CockroachdbBackupClient::map_statement_error(ErrorCode::BACKUP_002, text).to_string(),
              "[BACKUP_002] " + fmt::format(fmt::runtime(privilege), text));
  }
  EXPECT_EQ(CockroachdbBackupClient::map_statement_error(ErrorCode::BACKUP_001, "relation \"x\" does not exist").to_string(),
            "[BACKUP_001] CockroachDB statement failed: relation \"x\" does not exist");

  domain::ConnectionConfig shop;
  shop.database = "shop";
  EXPECT_EQ(CockroachdbBackupClient::target_database("sales", shop, ErrorCode::BACKUP_001), "sales");
  EXPECT_EQ(CockroachdbBackupClient::target_database(std::nullopt, shop, ErrorCode::BACKUP_001), "shop");
  const std::string none = " CockroachDB backup/restore requires a target database; none was selected";
  // An empty name that was asked for is refused, even though the connection has "shop". Only a
  // name that was not given at all falls back to the connection's database; otherwise an empty
  // choice would quietly act on another database.
  EXPECT_EQ(error_of([&] { CockroachdbBackupClient::target_database("", shop, ErrorCode::BACKUP_002); }), "BACKUP_002" + none);
  EXPECT_EQ(error_of([] { CockroachdbBackupClient::target_database(std::nullopt, {}, ErrorCode::BACKUP_001); }),
            "BACKUP_001" + none);

  struct Id {
    std::vector<std::string> columns;
    std::vector<unsigned> types;
    std::vector<std::optional<std::string>> row;
    std::optional<std::int64_t> want;
  };
  // A column called job_id is found wherever it stands; without one, the first column serves. Text
  // is trimmed and may carry one plus sign, so " +42 " is 42 but "+-1" is nothing. A NULL job_id
  // does not fall back to the "3" beside it, which could be any number. 9223372036854775808 is one
  // more than a signed 64-bit integer holds and is refused rather than wrapped.
  const std::vector<Id> ids = {
      {{"job_id"}, {20}, {"42"}, 42},
      {{"status", "job_id"}, {25, 20}, {"running", "9"}, 9},
      {{"id"}, {23}, {"7"}, 7},
      {{"job_id"}, {25}, {" +42 "}, 42},
      {{"x"}, {1043}, {"-5"}, -5},
      {{"job_id", "n"}, {20, 20}, {std::nullopt, "3"}, std::nullopt},
      {{"x"}, {25}, {"4 2"}, std::nullopt},
      {{"x"}, {25}, {"+-1"}, std::nullopt},
      {{"x"}, {25}, {"9223372036854775808"}, std::nullopt},
      {{"x"}, {25}, {"abc"}, std::nullopt},
      {{}, {}, {}, std::nullopt},
  };
  for (const auto& c : ids) {
    // The label printed on failure guards against an empty row and a NULL first value, since both
    // occur in the table.
    EXPECT_EQ(CockroachdbBackupClient::job_id_of(c.columns, c.types, c.row), c.want)
        << (c.row.empty() || !c.row[0] ? "(null)" : *c.row[0]);
  }
}

TEST(CrdbClient, FixedAnswersAndTheSupportCheck) {
  CockroachdbBackupClient c;
  EXPECT_EQ(c.capabilities().to_json().dump(),
            R"({"requiresCliTools":false,"supportsParallel":false,"supportsSchemaOnly":false,"supportsDataOnly":false,)"
            R"("supportsDatabaseListing":true,"supportedFormats":["crdb"]})");
  // The answer does not depend on the path or its ending, because a restore reads a collection on
  // the node and not a local file.
  EXPECT_EQ(c.detect_format("/any/thing.bak"), "crdb");
  EXPECT_EQ(c.restore_extensions(), std::vector<std::string>{"crdb"});
  EXPECT_FALSE(c.needs_local_input());
  EXPECT_TRUE(c.check_support("postgresql://root@db.example.com:26257/shop?sslmode=verify-full").supported);
  // A bad connection string is reported in the same words by check_support and list_databases, and
  // before any connection is tried.
  EXPECT_EQ(error_of([&] { c.check_support("postgresql://h/db?bogus_option=1"); }),
            "BACKUP_001 Invalid CockroachDB connection string: invalid URI query parameter: \"bogus_option\"");
  EXPECT_EQ(error_of([&] { c.list_databases("postgresql://h/db?bogus_option=1", {}); }),
            "BACKUP_001 Invalid CockroachDB connection string: invalid URI query parameter: \"bogus_option\"");
  // A port with no listener makes the connection fail at once instead of waiting for a timeout.
  const int closed = testing::free_loopback_port();
  const std::string refused =
      error_of([&] { c.list_databases("postgresql://root@127.0.0.1:" + std::to_string(closed) + "/x", {}); });
  // Only the beginning is compared, since the rest is the connection library's own wording and may
  // differ between systems.
  EXPECT_EQ(refused.rfind("BACKUP_001 Failed to connect to CockroachDB: ", 0), 0u) << refused;
}

TEST_F(Crdb, AJobIsPolledUntilItEnds) {
  QV_REQUIRE_PGWIRE_PEER();
  struct Case {
    const char* name;
    json answers;
    std::optional<Outcome> outcome;
    std::string error;
    std::size_t events;
  };
  // Status words are trimmed and compared without case, so " Succeeded " ends the wait, and both
  // spellings of cancelled count. Pending and paused jobs are followed like running ones. An empty
  // error text is treated like none, and the status then stands in the message as the server
  // spelled it: "Failed", not "failed". A status that is not known ends the wait with an error
  // instead of being polled on.
  const std::vector<Case> cases = {
      {"three polls then succeeded",
       json::array({job_row("running"), job_row("pending"), job_row("paused"), job_row(" Succeeded ")}),
       Outcome::Succeeded, "", 3},
      {"cancelled by someone else", json::array({job_row("running"), job_row("CANCELLED")}), Outcome::Cancelled, "", 1},
      {"canceled", json::array({job_row("canceled")}), Outcome::Cancelled, "", 0},
      {"failed with its error", json::array({job_row("running"), job_row("failed", "boom: disk full")}), std::nullopt,
       "BACKUP_001 CockroachDB job 42 failed: boom: disk full", 1},
      {"failed without an error", json::array({job_row("Failed", "")}), std::nullopt,
       "BACKUP_001 CockroachDB job 42 failed: Failed", 0},
      {"revert-failed", json::array({job_row("revert-failed", nullptr)}), std::nullopt,
       "BACKUP_001 CockroachDB job 42 failed: revert-failed", 0},
      {"an unknown status", json::array({job_row("running"), job_row("exploded")}), std::nullopt,
       "BACKUP_001 CockroachDB job 42 reports an unknown status 'exploded'; it may still be running on the server - "
       "check `SHOW JOB 42`.",
       1},
      {"no status at all", json::array({job_row(nullptr)}), std::nullopt,
       "BACKUP_001 CockroachDB job 42 reports an unknown status ''; it may still be running on the server - check "
       "`SHOW JOB 42`.",
       0},
      {"a refused SHOW JOB", json::array({failure("user bob does not have VIEWJOB privilege")}), std::nullopt,
       "BACKUP_001 CockroachDB backup/restore requires the BACKUP/RESTORE privilege (or admin). Grant it to the "
       "connecting user and retry. (user bob does not have VIEWJOB privilege)",
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start(json::array({{{"sql", "SHOW JOB 42"}, {"sequence", c.answers}}}));
    const auto w = wait();
    EXPECT_EQ(w.outcome, c.outcome);
    // When an outcome is expected the error must be the success text, so a case cannot pass by
    // throwing.
    EXPECT_EQ(w.error, c.outcome ? "(no error)" : c.error);
    EXPECT_EQ(w.events, std::vector<std::string>(c.events, "CockroachDB job running..."));
    // One event and one sleep per unfinished answer: three of them give 3 * 750 = 2250 ms. The
    // final answer adds neither, so a job already ended at the first poll takes no time.
    EXPECT_EQ(w.elapsed, 750ms * c.events) << "one poll every 750 ms, the first at once";
  }
}

TEST_F(Crdb, AJobNotReportedEightTimesInARowIsIndeterminate) {
  QV_REQUIRE_PGWIRE_PEER();
  // A sequence goes on giving its last answer once it is used up, so a single entry serves all the
  // polls.
  start(json::array({{{"sql", "SHOW JOB 42"}, {"sequence", json::array({no_job()})}}}));
  auto w = wait();
  EXPECT_EQ(w.error,
            "BACKUP_001 CockroachDB job 42 is not reported by `SHOW JOB` after 8 polls; its outcome is indeterminate.");
  // Eight polls have seven sleeps between them, 7 * 750 ms = 5250 ms. The eighth miss ends the
  // wait at once.
  EXPECT_EQ(w.elapsed, 5250ms);
  // A miss raises no progress event, since the client has not seen that the job is running.
  EXPECT_TRUE(w.events.empty());
  EXPECT_EQ(count("SHOW JOB 42"), 8u);

  // A row between the misses starts the count again.
  json answers = json::array();
  // Seven misses, one row, seven misses and the final row: 16 polls with 14 misses in total, but
  // no run of eight. A counter that was not set back by the row would give up at the ninth poll.
  for (int i = 0; i < 7; ++i) answers.push_back(no_job());
  answers.push_back(job_row("running"));
  for (int i = 0; i < 7; ++i) answers.push_back(no_job());
  answers.push_back(job_row("succeeded"));
  start(json::array({{{"sql", "SHOW JOB 42"}, {"sequence", answers}}}));
  w = wait();
  EXPECT_EQ(w.outcome, Outcome::Succeeded) << w.error;
  EXPECT_EQ(w.events, std::vector<std::string>{"CockroachDB job running..."});
  EXPECT_EQ(count("SHOW JOB 42"), 16u);
}

TEST_F(Crdb, TheOperationDeadlineEndsAJobThatRunsOnOrAPollThatHangs) {
  QV_REQUIRE_PGWIRE_PEER();
  const std::string text =
      "BACKUP_001 CockroachDB job 42 did not reach a terminal state within the operation deadline; it may still be "
      "running on the server - check `SHOW JOB 42`.";
  start(json::array({{{"sql", "SHOW JOB 42"}, {"sequence", json::array({job_row("running")})}}}));
  // With steps of four hours the polls fall at 0 h and 4 h. The next pass is at 8 h, past the
  // six-hour deadline, so it ends without a third poll.
  auto w = wait(br::make_cancel_flag(), 4h);
  EXPECT_EQ(w.error, text);
  EXPECT_EQ(count("SHOW JOB 42"), 2u) << "the pass after six hours stops before polling";
  EXPECT_EQ(w.events.size(), 2u);

  // A poll that never answers is given up when the deadline passes, and the
  // server is asked to cancel it.
  start(json::array({{{"sql", "SHOW JOB 42"}, {"sequence", json::array({job_row("running"), hold()})}}}));
  bool moved = false;
  w = wait(br::make_cancel_flag(), 750ms, [&] {
    // A count of two means the peer has received the poll that it will hold, so the clock jumps
    // while the client is waiting for that answer. `moved` limits this to one jump, as the
    // callback runs on every pass.
    if (!moved && count("SHOW JOB 42") == 2) {
      clock_.advance(6h);
      moved = true;
    }
  });
  EXPECT_EQ(w.error, text);
  // Giving up on the answer is not enough: without a cancel request the statement would go on at
  // the server after the client had left it.
  EXPECT_EQ(peer_->records("cancel").size(), 1u);
}

TEST_F(Crdb, ACancelSendsCancelJobOnceAndWaitsForTheJobToEnd) {
  QV_REQUIRE_PGWIRE_PEER();
  // "cancel-requested" is not an end: the job still runs and must be polled until it says
  // canceled. Three unfinished answers therefore give three events.
  const json statements = json::array({
      {{"sql", "SHOW JOB 42"},
       {"sequence", json::array({job_row("running"), job_row("running"), job_row("cancel-requested"), job_row("canceled")})}},
      {{"sql", "CANCEL JOB 42"}, {"tag", "CANCEL JOBS 1"}},
  });
  start(statements);
  auto cancel = br::make_cancel_flag();
  // Raised before the wait starts. The job is still asked for its state first, and CANCEL JOB
  // follows as the second statement.
  cancel->store(true);
  auto w = wait(cancel);
  EXPECT_EQ(w.outcome, Outcome::Cancelled) << w.error;
  EXPECT_EQ(count("CANCEL JOB 42"), 1u);
  EXPECT_EQ(w.events, std::vector<std::string>(3, "Cancelling CockroachDB job..."));
  EXPECT_EQ(peer_->statements()[1], "CANCEL JOB 42") << "sent after the first row that shows the job running";

  // A cancel asked between polls: the events change from then on.
  start(statements);
  cancel = br::make_cancel_flag();
  int sleeps = 0;
  w = wait(cancel, 750ms, [&] {
    // Raises the flag during the first sleep. The first poll has already reported a running job by
    // then, and the two unfinished answers that follow are reported as cancelling.
    if (clock_.sleepers() > 0 && ++sleeps == 1) cancel->store(true);
  });
  EXPECT_EQ(w.outcome, Outcome::Cancelled) << w.error;
  EXPECT_EQ(w.events, (std::vector<std::string>{"CockroachDB job running...", "Cancelling CockroachDB job...",
                                                "Cancelling CockroachDB job..."}));
  EXPECT_EQ(count("CANCEL JOB 42"), 1u);
}

TEST_F(Crdb, ACancelTheServerDoesNotConfirmEndsAtTheCancelDeadline) {
  QV_REQUIRE_PGWIRE_PEER();
  const std::string text =
      "BACKUP_001 Cancellation of CockroachDB job 42 was requested but the server did not confirm it within the "
      "cancel deadline; the job may still be running - check `SHOW JOB 42`.";
  start(json::array({{{"sql", "SHOW JOB 42"}, {"sequence", json::array({job_row("running")})}},
                     {{"sql", "CANCEL JOB 42"}, {"error", {{"code", "XX000"}, {"message", "ignored"}}}}}));
  auto cancel = br::make_cancel_flag();
  cancel->store(true);
  // Steps of 110 s put the polls at 0, 110 and 220 s. The pass at 330 s is past the cancel
  // deadline and ends the wait before a fourth poll, hence three polls and 330 s. The error tells
  // the user to look at the server, as the job's real state is not known.
  auto w = wait(cancel, 110s);
  EXPECT_EQ(w.error, text);
  EXPECT_EQ(count("CANCEL JOB 42"), 1u) << "its failure is ignored, and it is not repeated";
  EXPECT_EQ(w.elapsed, 330s);
  EXPECT_EQ(count("SHOW JOB 42"), 3u);

  // A SHOW JOB that hangs after the cancel: bounded by the same deadline.
  start(json::array({{{"sql", "SHOW JOB 42"}, {"sequence", json::array({job_row("running"), hold()})}},
                     {{"sql", "CANCEL JOB 42"}}}));
  bool moved = false;
  w = wait(cancel, 750ms, [&] {
    if (!moved && count("SHOW JOB 42") == 2) {
      // The jump comes while the second poll is held. The cancel deadline is what ends it here;
      // the six-hour deadline of the operation is still far away.
      clock_.advance(301s);
      moved = true;
    }
  });
  EXPECT_EQ(w.error, text);

  // A SHOW JOB that hangs when the user cancels is given up after a second, and
  // the cancel goes to the cluster at once.
  start(json::array({{{"sql", "SHOW JOB 42"}, {"sequence", json::array({job_row("running"), hold(), job_row("canceled")})}},
                     {{"sql", "CANCEL JOB 42"}}}));
  cancel = br::make_cancel_flag();
  moved = false;
  w = wait(cancel, 750ms, [&] {
    if (!moved && count("SHOW JOB 42") == 2) {
      cancel->store(true);
      // The clock is moved by hand because the client is waiting for an answer and not between
      // polls. The second is the time the client still allows a held statement once the user has
      // cancelled.
      clock_.advance(1s);
      moved = true;
    }
  });
  EXPECT_EQ(w.outcome, Outcome::Cancelled) << w.error;
  // The session has to survive the abandoned poll: CANCEL JOB and the last SHOW JOB go out on the
  // same connection after it. The job is then followed to its real end instead of being taken as
  // cancelled.
  EXPECT_EQ(peer_->statements(), (std::vector<std::string>{"SHOW JOB 42", "SHOW JOB 42", "CANCEL JOB 42", "SHOW JOB 42"}));
  EXPECT_EQ(w.events, (std::vector<std::string>{"CockroachDB job running...", "Cancelling CockroachDB job..."}));
}

TEST_F(Crdb, StartingADetachedJobReadsItsId) {
  QV_REQUIRE_PGWIRE_PEER();
  // start_detached_job sends the text it is given unchanged, so short strings are enough to pick
  // one answer each: a good id, a text that is no number, no row, a refusal and no answer.
  start(json::array({
      {{"sql", "BACKUP 1"}, {"columns", json::array({col("job_id", 20)})}, {"rows", json::array({json::array({"77"})})}},
      {{"sql", "BACKUP 2"}, {"columns", json::array({col("job_id")})}, {"rows", json::array({json::array({"soon"})})}},
      {{"sql", "BACKUP 3"}, {"columns", json::array({col("job_id", 20)})}, {"rows", json::array()}},
      {{"sql", "BACKUP 4"}, {"error", {{"code", "42501"}, {"message", "only users with the admin role are allowed"}}}},
      {{"sql", "BACKUP 5"}, {"hold", true}},
  }));
  auto c = client();
  // One session serves all five statements. A refused statement or a bad answer must leave it
  // usable for the next one.
  auto session = CrdbSession::open(peer_->url(), {}, clock_, ErrorCode::BACKUP_001);
  const auto cancel = br::make_cancel_flag();
  EXPECT_EQ(c.start_detached_job(*session, "BACKUP 1", cancel, ErrorCode::BACKUP_001), 77);
  // A row without an integer and an answer without a row are told apart. In the first case the
  // statement ran and gave something unreadable, so a job may exist whose id is not known.
  EXPECT_EQ(error_of([&] { c.start_detached_job(*session, "BACKUP 2", cancel, ErrorCode::BACKUP_002); }),
            "BACKUP_002 CockroachDB DETACHED job did not return a job id");
  EXPECT_EQ(error_of([&] { c.start_detached_job(*session, "BACKUP 3", cancel, ErrorCode::BACKUP_001); }),
            "BACKUP_001 CockroachDB statement failed: the statement returned no row");
  EXPECT_EQ(error_of([&] { c.start_detached_job(*session, "BACKUP 4", cancel, ErrorCode::BACKUP_001); }),
            "BACKUP_001 CockroachDB statement failed: only users with the admin role are allowed");
  // A start that hangs ends with the user's cancel.
  const std::string held = play(
      [&] { c.start_detached_job(*session, "BACKUP 5", cancel, ErrorCode::BACKUP_001); }, 750ms, [&] {
        // Cancels once the peer has the statement; checking the flag makes this happen a single
        // time. The second added to the clock lets the client's wait for the held answer run out.
        if (count("BACKUP 5") == 1 && !cancel->load()) {
          cancel->store(true);
          clock_.advance(1s);
        }
      });
  // A cancel has its own code, BACKUP_005, whatever code the caller passed in for failures.
  EXPECT_EQ(held, "BACKUP_005 Backup cancelled");
  EXPECT_EQ(peer_->records("cancel").size(), 1u);
}

// --- backups ---

constexpr const char* kNodeWarning =
    "Backup succeeded, but the SST directory is on the CockroachDB node at '{}', not on this machine. For a local "
    "single-node Docker cluster, enable \"Copy backup from the container to this host\" (and set the container name) "
    "to pull the collection here. Otherwise the backup stays on the node - retrieve it there.";

// Fills in the collection's URI. Tests use it alone for a collection left on the node, and joined
// to a longer text when a copy was asked for but could not be made.
std::string node_warning(const std::string& uri) { return fmt::format(fmt::runtime(kNodeWarning), uri); }

// Adds what a whole backup needs: the scripted BACKUP, a configuration, the recorded events and
// folders that pass for a container's file system.
class CrdbBackup : public Crdb {
 protected:
  // BACKUP is matched by a pattern, since a made-up collection has a random name; tests read the
  // statement back from the record to check it. Its answer is job 42, which the next two entries
  // then follow and cancel.
  void start_with(const json& show_job, const std::string& backup_pattern = "BACKUP DATABASE .*") {
    start(json::array({{{"pattern", backup_pattern}, {"sequence", json::array({started()})}},
                       {{"sql", "SHOW JOB 42"}, {"sequence", show_job}},
                       {{"sql", "CANCEL JOB 42"}}}));
  }
  br::BackupConfig config(const std::string& out, std::optional<br::CockroachdbBackupOptions> options = std::nullopt) {
    br::BackupConfig c;
    // The quote in the name is there to test the quoting: sa"les must be sent as "sa""les", or the
    // statement would end its identifier early.
    c.database = "sa\"les";
    c.output_path = out;
    c.cockroachdb = std::move(options);
    return c;
  }
  // An empty `url` means the peer's own address. `result` is assigned only when the backup
  // returns; after an error it still holds what an earlier run put there.
  std::string run(const br::BackupConfig& c, br::BackupResult& result, const br::CancelFlag& cancel = br::make_cancel_flag(),
                  const std::string& url = "", const std::function<void()>& each = {}) {
    auto cl = client();
    events_.clear();
    br::ProgressSink sink = [this](const br::BackupProgress& p) {
      std::lock_guard lock(mu_);
      events_.push_back(p);
    };
    // The connection is passed empty, so the database name has to come from the configuration.
    return play([&] { result = cl.backup(c, url.empty() ? peer_->url() : url, {}, sink, cancel); }, 750ms, each);
  }
  std::string backup_statement() const {
    for (const auto& s : peer_->statements()) {
      if (s.rfind("BACKUP DATABASE", 0) == 0) return s;
    }
    return {};
  }
  // The fake turns "name:/path" into "containers/name/path", so the files must lie at the node's
  // storage path below the container's name. The sizes count: 1000 bytes of data and 8 of manifest
  // give the 1008 bytes that the copy test expects.
  void put_in_container(const std::string& relative, bool manifest = true) {
    const fs::path d = dir_ / "containers/qz-cockroach/cockroach/cockroach-data/extern" / relative;
    fs::create_directories(d / "data");
    std::ofstream(d / "data" / "1.sst") << std::string(1000, 's');
    if (manifest) std::ofstream(d / "BACKUP_MANIFEST") << "manifest";
  }

  // Guards events_ while the backup runs on the worker thread. Tests read the list after `play`
  // has joined that thread and need no lock.
  std::mutex mu_;
  std::vector<br::BackupProgress> events_;
};

TEST_F(CrdbBackup, ABackupStaysOnTheNodeUnlessCopied) {
  QV_REQUIRE_PGWIRE_PEER();
  start_with(json::array({job_row("running"), job_row("succeeded")}));
  br::BackupResult r;
  ASSERT_EQ(run(config((dir_ / "out").string()), r), "(no error)");
  // The made-up name ends in a random version 4 UUID: the 4 marks the version and [89ab] the
  // variant. Each backup gets its own collection, which is what allows a failed one to be removed
  // without touching others.
  const std::regex generated(
      R"(BACKUP DATABASE "sa""les" INTO 'nodelocal://1/quorvelin-backup-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}' AS OF SYSTEM TIME '-10s' WITH DETACHED)");
  const std::string sql = backup_statement();
  EXPECT_TRUE(std::regex_match(sql, generated)) << sql;
  // Takes the text between the first single quote and "' AS OF". This holds because the quoted
  // database name before it contains no single quote.
  const std::string uri = sql.substr(sql.find('\'') + 1, sql.find("' AS OF") - sql.find('\'') - 1);
  EXPECT_TRUE(r.success);
  EXPECT_EQ(r.remote_location, uri);
  EXPECT_EQ(r.warning, node_warning(uri));
  EXPECT_FALSE(r.output_path || r.file_size || r.objects_count || r.cli_output);
  // One unfinished answer means one sleep of 750 ms, and the last event carries the same time. The
  // duration is read from the given clock, so it is exact here.
  EXPECT_EQ(r.duration_ms, 750u);
  ASSERT_EQ(events_.size(), 3u);
  EXPECT_EQ(events_[0].current_object, "Starting CockroachDB backup...");
  EXPECT_EQ(events_[1].current_object, "CockroachDB job running...");
  EXPECT_EQ(events_[2].current_object, "Backup completed");
  EXPECT_EQ(events_[2].status, br::BackupRunStatus::Success);
  EXPECT_EQ(events_[2].percent, 100);
  EXPECT_EQ(events_[2].elapsed_ms, 750u);
  // The size is known only for files that were copied to this machine; a collection on the node
  // leaves it unset in the event and in the result.
  EXPECT_FALSE(events_[2].bytes_processed);
  EXPECT_EQ(docker_calls(), std::vector<std::string>{"ps|--format|{{.Names}}\t{{.Ports}}|"})
      << "a local node is looked for, but nothing is copied";

  // A named collection; copy asked of a node that is not on this machine.
  start_with(json::array({job_row("succeeded")}));
  br::CockroachdbBackupOptions copy;
  copy.copy_to_host = true;
  copy.docker_container_name = "qz-cockroach";
  // Blanks and the closing slash are given on purpose. Both the statement and remote_location must
  // show the cleaned form, since a restore is later pointed at that text.
  copy.collection = " nodelocal://1/backups/sales/ ";
  // hostaddr decides where the connection goes and host is just the name, so the session reaches
  // the local peer while the client sees a node on another machine.
  const std::string remote = "postgresql://root@db.example.com:" + std::to_string(peer_->port()) + "/defaultdb?hostaddr=127.0.0.1";
  ASSERT_EQ(run(config((dir_ / "out").string(), copy), r, br::make_cancel_flag(), remote), "(no error)");
  EXPECT_EQ(backup_statement(),
            "BACKUP DATABASE \"sa\"\"les\" INTO 'nodelocal://1/backups/sales' AS OF SYSTEM TIME '-10s' WITH DETACHED");
  EXPECT_EQ(r.remote_location, "nodelocal://1/backups/sales");
  // A copy that cannot be made is a warning and not an error, because the backup itself is
  // complete on the node. The reason comes first, then the usual note on where the files are.
  EXPECT_EQ(r.warning,
            "Copy-to-host was requested, but this CockroachDB node is not a local / Docker node Quorvelin can pull files "
            "from (docker cp is local-only). The backup ran server-side and the SST collection stays on the node; it "
            "was not copied to this machine. " +
                node_warning("nodelocal://1/backups/sales"));
  EXPECT_TRUE(docker_changes().empty());
  EXPECT_FALSE(fs::exists(dir_ / "out"));
}

TEST_F(CrdbBackup, RefusalsComeBeforeAnyStatement) {
  QV_REQUIRE_PGWIRE_PEER();
  start_with(json::array({job_row("succeeded")}));
  struct Case {
    std::function<void(br::BackupConfig&)> change;
    std::string error;
  };
  // The options are listed in the order copy_to_host, container name, collection. The "x';DROP"
  // case would break out of the SQL literal if it were let through.
  const std::vector<Case> cases = {
      {[](br::BackupConfig& c) { c.scope = br::BackupScope::SchemaOnly; },
       "BACKUP_001 CockroachDB backup supports the full-database scope only; scope SchemaOnly is not supported (BACKUP "
       "DATABASE has no schema-only / data-only mode)."},
      {[](br::BackupConfig& c) { c.scope = br::BackupScope::KeyPattern; },
       "BACKUP_001 CockroachDB backup supports the full-database scope only; scope KeyPattern is not supported (BACKUP "
       "DATABASE has no schema-only / data-only mode)."},
      {[](br::BackupConfig& c) { c.database = ""; },
       "BACKUP_001 CockroachDB backup/restore requires a target database; none was selected"},
      {[](br::BackupConfig& c) { c.cockroachdb = br::CockroachdbBackupOptions{false, std::nullopt, "a/../../etc"}; },
       "BACKUP_001 Invalid CockroachDB collection 'a/../../etc': `.`/`..` path traversal is not allowed. v1 accepts "
       "only a nodelocal://1/<relative-path> collection."},
      {[](br::BackupConfig& c) { c.cockroachdb = br::CockroachdbBackupOptions{false, std::nullopt, "x';DROP"}; },
       "BACKUP_001 Invalid CockroachDB collection 'x';DROP': a path segment contains a whitespace or shell-unsafe "
       "character. v1 accepts only a nodelocal://1/<relative-path> collection."},
  };
  for (const auto& c : cases) {
    auto cfg = config((dir_ / "out").string());
    c.change(cfg);
    br::BackupResult r;
    EXPECT_EQ(run(cfg, r), c.error);
  }
  // The peer is not restarted between the cases, so this one check covers them all: none of the
  // refused configurations sent anything.
  EXPECT_TRUE(peer_->statements().empty());
  // A collection of blanks is none: the job makes one up.
  br::BackupResult r;
  ASSERT_EQ(run(config((dir_ / "out").string(), br::CockroachdbBackupOptions{false, std::nullopt, "  "}), r), "(no error)");
  EXPECT_EQ(r.remote_location.value_or("").rfind("nodelocal://1/quorvelin-backup-", 0), 0u);
}

TEST_F(CrdbBackup, CopiesACollectionHoldingAManifestIntoANewDirectory) {
  QV_REQUIRE_PGWIRE_PEER();
  put_in_container("backups/sales");
  // The same tree without its manifest, as a copy would find an unfinished collection. The fake
  // copies it without complaint, so the client has to notice by itself.
  put_in_container("backups/empty", false);
  br::CockroachdbBackupOptions copy{true, "qz-cockroach", "backups/sales"};
  struct Case {
    const char* name;
    br::CockroachdbBackupOptions options;
    std::function<void()> before;
    bool copied;
    std::string warning;
  };
  // The destination gets a parent of its own, so that listing the parent shows whatever a copy
  // leaves beside it.
  const std::string out = (dir_ / "pulled" / "sales").string();
  // The parent must exist for the cases that copy nothing: directory_iterator throws on a path
  // that is not there.
  fs::create_directories(dir_ / "pulled");
  fs::create_directories(dir_ / "taken");
  // The order matters: the copy that works comes last because it creates the destination, which
  // the others need to be free and the check after the loop needs to be taken. In the third case
  // the fake's error output must reach the user as part of the warning.
  const std::vector<Case> cases = {
      {"another container name", {true, "crdb-1", "backups/sales"}, {}, false, node_warning("nodelocal://1/backups/sales")},
      {"no manifest", {true, "qz-cockroach", "backups/empty"}, {}, false, node_warning("nodelocal://1/backups/empty")},
      {"missing on the node", {true, "qz-cockroach", "backups/none"}, {}, false,
       "Copy-to-host failed while pulling the collection from container 'qz-cockroach': `docker cp` failed: Error: No "
       "such container:path: qz-cockroach:/cockroach/cockroach-data/extern/backups/none. The backup ran server-side and "
       "the SST collection stays on the node at 'nodelocal://1/backups/none'; retrieve it there."},
      {"copied", copy, {}, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start_with(json::array({job_row("succeeded")}));
    br::BackupResult r;
    // Each of these runs ends without an error, including those whose copy failed. The backup was
    // already finished on the node when the copy began.
    ASSERT_EQ(run(config(out, c.options), r), "(no error)");
    EXPECT_TRUE(r.success);
    EXPECT_EQ(r.warning.value_or(""), c.warning);
    EXPECT_EQ(r.output_path.has_value(), c.copied);
    // Nothing is left beside the destination but what was asked for.
    std::vector<std::string> left;
    // The files are first pulled to a staging place. It has to be gone afterwards in all cases, or
    // a half copy could be taken for a backup.
    for (const auto& e : fs::directory_iterator(dir_ / "pulled")) left.push_back(e.path().filename().string());
    EXPECT_EQ(left, c.copied ? std::vector<std::string>{"sales"} : std::vector<std::string>{});
    if (c.copied) {
      EXPECT_EQ(r.output_path, out);
      // 1000 bytes of data plus 8 of manifest: the size is summed over the tree, subfolders
      // included.
      EXPECT_EQ(r.file_size, 1008u);
      EXPECT_EQ(events_.back().bytes_processed, 1008u);
      EXPECT_TRUE(fs::exists(fs::path(out) / "BACKUP_MANIFEST"));
      EXPECT_EQ(r.remote_location, "nodelocal://1/backups/sales");
    }
  }
  // The destination now exists: it is left alone.
  start_with(json::array({job_row("succeeded")}));
  br::BackupResult r;
  ASSERT_EQ(run(config(out, copy), r), "(no error)");
  EXPECT_EQ(r.warning, "Copy-to-host was skipped: the output path '" + out +
                           "' already exists. Quorvelin will not delete or overwrite it. Choose a new, empty "
                           "destination to pull the collection here; the backup stayed server-side at "
                           "'nodelocal://1/backups/sales'.");
  EXPECT_FALSE(r.output_path);
  // The existing copy is still the only entry: the skipped run has neither replaced it nor left a
  // staging folder beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "pulled"), fs::directory_iterator()), 1);
}

TEST_F(CrdbBackup, AFailedOrCancelledJobRemovesOnlyACollectionItMadeUp) {
  QV_REQUIRE_PGWIRE_PEER();
  struct Case {
    const char* name;
    json show_job;
    bool cancel;
    std::optional<std::string> collection;
    bool removed;
    std::string error;
  };
  // Two causes crossed with two kinds of collection. The cause decides the error, and who chose
  // the collection's name decides the removal.
  const std::vector<Case> cases = {
      {"failed, made up", json::array({job_row("running"), job_row("failed", "disk full")}), false, std::nullopt, true,
       "BACKUP_001 CockroachDB job 42 failed: disk full"},
      {"cancelled, made up", json::array({job_row("running"), job_row("canceled")}), true, std::nullopt, true,
       "BACKUP_005 Backup cancelled"},
      {"failed, named", json::array({job_row("failed", "disk full")}), false, "backups/sales", false,
       "BACKUP_001 CockroachDB job 42 failed: disk full"},
      {"cancelled, named", json::array({job_row("running"), job_row("canceled")}), true, "backups/sales", false,
       "BACKUP_005 Backup cancelled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts the log afresh for each case; otherwise the `rm` of one case would be read as a call
    // of the next. Removing a file that does not exist is no error here.
    fs::remove(dir_ / "calls");
    start_with(c.show_job);
    auto cancel = br::make_cancel_flag();
    // For the cancelled cases the flag is up before the backup starts. The BACKUP is still sent
    // and the job then cancelled, and the clean-up is made although the flag is still up.
    cancel->store(c.cancel);
    br::BackupResult r;
    EXPECT_EQ(run(config((dir_ / "out").string(), br::CockroachdbBackupOptions{true, "qz-cockroach", c.collection}), r,
                  cancel),
              c.error);
    const std::string sql = backup_statement();
    const std::string relative = sql.substr(sql.find("nodelocal://1/") + 14, sql.find("' AS OF") - sql.find("nodelocal://1/") - 14);
    // User 0 is root inside the container, so the removal does not depend on who owns the files.
    // For a collection the user named, not one changing call is allowed.
    EXPECT_EQ(docker_changes(),
              c.removed ? std::vector<std::string>{"exec|-u|0|qz-cockroach|rm|-rf|/cockroach/cockroach-data/extern/" +
                                                   relative + "|"}
                        : std::vector<std::string>{});
  }
}

TEST_F(CrdbBackup, AHungDockerIsKilledOnCancel) {
  QV_REQUIRE_PGWIRE_PEER();
  put_in_container("backups/sales");
  const std::string out = (dir_ / "pulled").string();
  // Must be set before `run`, which makes the client and so copies env_. The script uses `exec` to
  // turn itself into the sleep, so killing the child leaves no sleep behind.
  env_["FAKE_HANG"] = "cp";
  start_with(json::array({job_row("succeeded")}));
  auto cancel = br::make_cancel_flag();
  br::BackupResult r;
  // Builds a callback that raises the flag once the log shows a call of the given kind. The script
  // writes its log line before it hangs, so docker is certain to be running by then. `verb` is
  // captured by value because the parameter is gone when the callback runs.
  auto cancel_when = [&](const char* verb) {
    return [&, verb] {
      for (const auto& call : docker_calls()) {
        if (call.rfind(verb, 0) == 0) cancel->store(true);
      }
    };
  };
  // Measured in real time, since the child process is a real one and the manual clock has no hold
  // on it.
  const auto t0 = std::chrono::steady_clock::now();
  // Unlike a failed copy, a cancel during the copy is an error. Its text says that the backup
  // finished on the node, so the user does not take it for lost.
  EXPECT_EQ(run(config(out, br::CockroachdbBackupOptions{true, "qz-cockroach", "backups/sales"}), r, cancel, "",
                cancel_when("cp|")),
            "BACKUP_005 Backup cancelled while copying the collection from container 'qz-cockroach'; the backup itself "
            "finished on the node at 'nodelocal://1/backups/sales'.");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 20s) << "ended on the cancel, not the 30 s hang";
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_.path()), fs::directory_iterator()), 3)
      << "bin, containers and calls: no staging directory is left";

  // The clean-up after a failed job hangs too: the cancel ends it.
  env_["FAKE_HANG"] = "exec";
  fs::remove(dir_ / "calls");
  start_with(json::array({job_row("failed", "disk full")}));
  cancel = br::make_cancel_flag();
  const auto t1 = std::chrono::steady_clock::now();
  // The cancel ends the clean-up but does not change the answer: the job's own failure is still
  // what the user is told.
  EXPECT_EQ(run(config(out, br::CockroachdbBackupOptions{true, "qz-cockroach", std::nullopt}), r, cancel, "",
                cancel_when("exec|")),
            "BACKUP_001 CockroachDB job 42 failed: disk full");
  EXPECT_LT(std::chrono::steady_clock::now() - t1, 20s) << "ended on the cancel, not the 30 s hang";
}

// --- restores ---

class CrdbRestore : public Crdb {
 protected:
  // Holds the cleaned URI. Tests that pass "backups/sales" or the full form both arrive at this
  // statement, and another collection would find no entry in the script.
  static constexpr const char* kShowBackup =
      "SELECT DISTINCT database_name FROM [SHOW BACKUP FROM LATEST IN 'nodelocal://1/backups/sales']";
  void start_with(const json& show_backup, const json& databases, const json& show_job = json::array({job_row("succeeded")}),
                  const json& drop = json::object()) {
    json s = json::array({
        {{"sql", kShowBackup}, {"sequence", json::array({show_backup})}},
        {{"sql", kShowDatabases}, {"sequence", json::array({databases})}},
        {{"pattern", "RESTORE DATABASE .*"}, {"sequence", json::array({started()})}},
        {{"sql", "SHOW JOB 42"}, {"sequence", show_job}},
        {{"sql", "CANCEL JOB 42"}},
    });
    // The pattern is added to whatever answer was passed in. The default empty object gives a DROP
    // that works, `failure(...)` one that is refused and `hold()` one that gets no answer.
    json d = drop;
    d["pattern"] = "DROP DATABASE .*";
    s.push_back(d);
    start(s);
  }
  std::string run(const std::string& target, const std::string& collection, bool overwrite, br::BackupResult& result,
                  const br::CancelFlag& cancel = br::make_cancel_flag()) {
    br::RestoreConfig c;
    c.database = target;
    c.cockroachdb = br::CockroachdbRestoreOptions{collection, overwrite};
    auto cl = client();
    // No progress sink is given, so a restore has to work without one.
    return play([&] { result = cl.restore(c, peer_->url(), {}, {}, cancel); });
  }
  // Keeps just the statements that alter the cluster, in the order sent, so a test can show that
  // DROP came before RESTORE or that nothing was touched.
  std::vector<std::string> changes() const {
    std::vector<std::string> out;
    for (const auto& s : peer_->statements()) {
      if (s.rfind("DROP", 0) == 0 || s.rfind("RESTORE", 0) == 0) out.push_back(s);
    }
    return out;
  }
};

TEST_F(CrdbRestore, RestoresUnderItsOwnNameOrANewOne) {
  QV_REQUIRE_PGWIRE_PEER();
  struct Case {
    std::string target;
    json databases;
    bool overwrite;
    std::vector<std::string> changes;
    std::string error;
  };
  const std::string from = "FROM LATEST IN 'nodelocal://1/backups/sales' WITH DETACHED";
  const std::string exists =
      "BACKUP_012 Database '{}' already exists. Restoring will DROP and recreate it; confirm the destructive overwrite "
      "to proceed.";
  // The name after RESTORE DATABASE is the one found in the backup; a different target goes into
  // new_db_name. That is a string literal, so in it's "b" the single quote is doubled and the
  // double quotes stay. Names are compared with case: "Sales" does not exist beside "sales" and
  // counts as a new name. "defaultdb" and "system" exist although the listing leaves them out, so
  // they need the overwrite like the others.
  const std::vector<Case> cases = {
      {"sales", names({"other"}), false, {"RESTORE DATABASE \"sales\" " + from}, ""},
      {"it's \"b\"", names({"other"}), false,
       {"RESTORE DATABASE \"sales\" " + from + ", new_db_name = 'it''s \"b\"'"}, ""},
      {"sales", names({"other", "sales"}), false, {}, fmt::format(fmt::runtime(exists), "sales")},
      {"Sales", names({"sales"}), false, {"RESTORE DATABASE \"sales\" " + from + ", new_db_name = 'Sales'"}, ""},
      {"defaultdb", names({}), false, {}, fmt::format(fmt::runtime(exists), "defaultdb")},
      {"sales", names({"sales"}), true, {"DROP DATABASE \"sales\" CASCADE", "RESTORE DATABASE \"sales\" " + from}, ""},
      {"system", names({}), true,
       {"DROP DATABASE \"system\" CASCADE", "RESTORE DATABASE \"sales\" " + from + ", new_db_name = 'system'"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    // The NULL and the empty name are skipped and the repeated "sales" counts once, so this
    // collection holds one database and can be restored.
    start_with(names({"sales", nullptr, "", "sales"}), c.databases);
    br::BackupResult r;
    EXPECT_EQ(run(c.target, "nodelocal://1/backups/sales", c.overwrite, r), c.error.empty() ? "(no error)" : c.error);
    EXPECT_EQ(changes(), c.changes);
    if (!c.error.empty()) continue;
    EXPECT_TRUE(r.success);
    // The warning is expected only where a DROP was sent; an overwrite that is allowed but not
    // needed would destroy nothing.
    const bool dropped = !c.changes.empty() && c.changes[0].rfind("DROP", 0) == 0;
    EXPECT_EQ(r.warning.value_or(""),
              dropped ? "CockroachDB restore dropped and recreated database '" + c.target +
                            "' from the backup collection. A restore that fails mid-operation leaves the database "
                            "dropped."
                      : "");
    EXPECT_FALSE(r.output_path || r.file_size);
    // The history records where the restore came from.
    EXPECT_EQ(r.remote_location.value_or(""), "nodelocal://1/backups/sales");
  }
}

TEST_F(CrdbRestore, RefusesWhatCannotBeRestored) {
  QV_REQUIRE_PGWIRE_PEER();
  struct Case {
    const char* name;
    std::string collection;
    json show_backup;
    std::string error;
  };
  // In the "several databases" case b, a, b becomes "a, b": sorted and without repeats, so the
  // message does not depend on the order of the rows.
  const std::vector<Case> cases = {
      {"blank collection", "  ", names({"sales"}),
       "BACKUP_002 CockroachDB restore requires the server-side collection to restore from"},
      {"escaping collection", "backups/../../x", names({"sales"}),
       "BACKUP_002 Invalid CockroachDB collection 'backups/../../x': `.`/`..` path traversal is not allowed. v1 accepts "
       "only a nodelocal://1/<relative-path> collection."},
      {"no database", "backups/sales", names({nullptr, ""}),
       "BACKUP_002 The CockroachDB backup collection 'nodelocal://1/backups/sales' contains no database to restore "
       "(SHOW BACKUP returned no database_name)."},
      {"several databases", "backups/sales", names({"b", "a", "b"}),
       "BACKUP_002 The CockroachDB backup collection 'nodelocal://1/backups/sales' contains multiple databases (a, b); "
       "whole-database restore needs exactly one."},
      {"no collection there", "backups/sales", failure("path does not exist: nodelocal://1/backups/sales"),
       "BACKUP_002 CockroachDB statement failed: path does not exist: nodelocal://1/backups/sales"},
      {"no right", "backups/sales", failure("only users with the admin role or the RESTORE privilege may restore"),
       "BACKUP_002 CockroachDB backup/restore requires the BACKUP/RESTORE privilege (or admin). Grant it to the "
       "connecting user and retry. (only users with the admin role or the RESTORE privilege may restore)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start_with(c.show_backup, names({}));
    br::BackupResult r;
    // Overwrite is allowed here, so nothing but the order of the checks protects the existing
    // database: each refusal must come before the DROP.
    EXPECT_EQ(run("sales", c.collection, true, r), c.error);
    EXPECT_TRUE(changes().empty());
  }
  br::RestoreConfig none;
  none.database = "sales";
  auto cl = client();
  // Without any CockroachDB options the text is the same as for a blank collection. `play` is not
  // needed, as the refusal comes before anything that waits on the clock.
  EXPECT_EQ(error_of([&] { cl.restore(none, peer_->url(), {}, {}, br::make_cancel_flag()); }),
            "BACKUP_002 CockroachDB restore requires the server-side collection to restore from");
}

TEST_F(CrdbRestore, AFailureOrCancelAfterTheDropSaysTheDatabaseIsGone) {
  QV_REQUIRE_PGWIRE_PEER();
  const std::string gone = "Database 'sales' had already been dropped for the restore and stays dropped.";
  start_with(names({"sales"}), names({"sales"}), json::array({job_row("failed", "file missing")}));
  br::BackupResult r;
  // The job's failure comes first and the state of the database after it. The user must learn that
  // the old data is gone, since the failed restore does not bring it back.
  EXPECT_EQ(run("sales", "backups/sales", true, r), "BACKUP_002 CockroachDB job 42 failed: file missing. " + gone);

  start_with(names({"sales"}), names({"sales"}), json::array({job_row("running"), job_row("canceled")}));
  auto cancel = br::make_cancel_flag();
  cancel->store(true);
  EXPECT_EQ(run("sales", "backups/sales", true, r, cancel), "BACKUP_005 Backup cancelled " + gone);
  // The server's job is cancelled as well; otherwise it could go on restoring after the user was
  // told that it had stopped.
  EXPECT_EQ(count("CANCEL JOB 42"), 1u);

  // A refused DROP leaves the database where it was, and nothing is restored.
  start_with(names({"sales"}), names({"sales"}), json::array({job_row("succeeded")}), failure("permission denied"));
  // The message does not say that the database was dropped, because the server refused to do so.
  EXPECT_EQ(run("sales", "backups/sales", true, r),
            "BACKUP_002 CockroachDB backup/restore requires the BACKUP/RESTORE privilege (or admin). Grant it to the "
            "connecting user and retry. (permission denied)");
  EXPECT_EQ(changes(), std::vector<std::string>{"DROP DATABASE \"sales\" CASCADE"});

  // A DROP that hangs when the user cancels: it may have happened.
  start_with(names({"sales"}), names({"sales"}), json::array({job_row("succeeded")}), hold());
  cancel = br::make_cancel_flag();
  br::RestoreConfig c;
  c.database = "sales";
  c.cockroachdb = br::CockroachdbRestoreOptions{"backups/sales", true};
  auto cl = client();
  // `play` is called directly because the helper `run` takes no callback, and the cancel has to
  // wait until the DROP is on its way.
  const std::string held = play([&] { cl.restore(c, peer_->url(), {}, {}, cancel); }, 750ms, [&] {
    if (!cancel->load() && !changes().empty()) {
      cancel->store(true);
      clock_.advance(1s);
    }
  });
  // "May have been": the server got the statement but its answer did not arrive, so neither
  // outcome can be claimed. Nothing is restored after it.
  EXPECT_EQ(held, "BACKUP_005 Backup cancelled Database 'sales' may have been dropped before the cancel reached the server.");
  EXPECT_EQ(changes(), std::vector<std::string>{"DROP DATABASE \"sales\" CASCADE"});
}

TEST_F(Crdb, ListsDatabasesInTheServersOrder) {
  QV_REQUIRE_PGWIRE_PEER();
  // Two answers for two calls: names out of alphabetical order with an empty one among them, then
  // a list with a NULL.
  start(json::array({{{"sql", kShowDatabases}, {"sequence", json::array({names({"zeta", "", "alpha"}), names({"a", nullptr})})}}}));
  auto c = client();
  // zeta stays before alpha: the order is left to the query, and the client only drops the empty
  // name.
  EXPECT_EQ(c.list_databases(peer_->url(), {}), (std::vector<std::string>{"zeta", "alpha"}));
  // A NULL is an error here, while a restore skips NULL names in SHOW BACKUP. The valid "a" before
  // it does not save the call: no partial list is returned.
  EXPECT_EQ(error_of([&] { c.list_databases(peer_->url(), {}); }),
            "BACKUP_001 Failed to decode database name from SHOW DATABASES: the value is NULL");
}

}  // namespace
}  // namespace quorvelin::providers::backup_restore
