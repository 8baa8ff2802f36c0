// The statement layer over the fake client library, loaded by the real loader
// from a temporary directory. The fake checks what the layer asks of it (handle
// pairing, bind and define types, unread errors); every test ends with nothing
// left allocated and nothing misused.
#include "providers/database/oracle/client/oci_session.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <thread>
#include <utility>

#include "providers/database/oracle/client/library_loader.h"
#include "support/oracle/fake_oci/fake_client.h"
#include "support/oracle/scripted_client.h"

namespace quorvelin::providers::oracle_client {
namespace {

namespace so = testsupport::oracle;
using namespace std::chrono_literals;

// Runs `f` and returns the text of the ClientError it throws. Without an error the result is "(no
// error)", so a comparison with an expected message fails readably; an exception of another type
// is not caught and fails the test itself.
std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const ClientError& e) {
    return e.what();
  }
  return "(no error)";
}

// The first byte counts the bytes after it. In 123.456 the exponent byte 0xC2 puts the first
// base-100 digit at 100^1, and each digit is stored plus one: 2, 24, 46, 61 are 1, 23, 45, 60,
// giving 100 + 23 + 0.45 + 0.0060 with the last zero dropped. Negative values invert the exponent
// byte, store 101 minus the digit and end in 102, so 100 stands for 1 in "-1".
TEST(OracleOciNumber, VarnumDecodesToPlainDecimalText) {
  // Encodings worked out by hand from the documented NUMBER format.
  struct Case {
    std::vector<unsigned char> bytes;
    const char* text;
  } cases[] = {
      {{1, 0x80}, "0"},
      {{2, 0xC1, 2}, "1"},
      {{3, 0x3E, 100, 102}, "-1"},
      {{2, 0xC2, 2}, "100"},
      {{2, 0xC4, 2}, "1000000"},
      {{2, 0xC0, 51}, "0.5"},
      {{2, 0xBF, 11}, "0.001"},
      {{5, 0xC2, 2, 24, 46, 61}, "123.456"},
      {{6, 0x3D, 100, 78, 56, 41, 102}, "-123.456"},
      {{5, 0xCA, 2, 24, 46, 61}, "1234560000000000000"},
  };
  for (const auto& c : cases) {
    // `number_text` gets a bare pointer and no size, so the short encodings are copied into a
    // zero-filled buffer of the full 22 bytes.
    std::array<unsigned char, 22> buf{};
    std::copy(c.bytes.begin(), c.bytes.end(), buf.begin());
    EXPECT_EQ(oci::number_text(buf.data()), c.text);
  }
}

// The replacement goes byte by byte: a three-byte character cut after two bytes yields two U+FFFD,
// and an encoded surrogate yields three. Valid multi-byte text has to come through unchanged.
TEST(OracleOciText, InvalidUtf8IsReplacedNotPassedOn) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"ORA-00942: table or view does not exist", "ORA-00942: table or view does not exist"},
      {"caf\xC3\xA9 \xE2\x82\xAC", "caf\xC3\xA9 \xE2\x82\xAC"},
      {"bad \xFF byte", "bad \xEF\xBF\xBD byte"},
      {"cut \xE2\x82", "cut \xEF\xBF\xBD\xEF\xBF\xBD"},
      {"overlong \xC0\xAF", "overlong \xEF\xBF\xBD\xEF\xBF\xBD"},
      {"surrogate \xED\xA0\x80", "surrogate \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) EXPECT_EQ(oci::valid_utf8(c.in), c.out);
}

// Each test gets a freshly reset fake, a scripted server behind it and a context loaded from the
// fake's directory. Connections and statements are locals of the test body, so they are gone
// before TearDown counts what is left.
class OracleOci : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_.reset();
    fake_.serve(server_->session_factory());
    context_ = load_client_library({fake_.dir(), std::nullopt});
  }
  void TearDown() override {
    // The context goes before the count is taken, because it owns the environment and the count
    // must be zero with everything released.
    context_.reset();
    fake_.serve({});
    EXPECT_EQ(fake_.live(), 0) << "handles or descriptors left allocated";
    auto [count, first] = fake_.faults();
    EXPECT_EQ(count, 0) << first;
  }
  std::unique_ptr<Connection> connect() { return context_->connect({"scott", "tiger", "//127.0.0.1/FREEPDB1"}); }

  // One fake serves the whole process, hence the reference and the reset in SetUp; call counts and
  // faults would otherwise carry over from one test to the next.
  so::FakeOci& fake_ = so::FakeOci::instance();
  std::shared_ptr<so::ScriptedServer> server_ = so::ScriptedServer::create();
  std::unique_ptr<Context> context_;
};

TEST_F(OracleOci, TypedRowsComeAcrossBatchBoundariesWithTheirDefines) {
  so::ScriptedResult r;
  r.columns = {so::column("N", NativeType::Number, "NUMBER", 10, 2),
               so::column("S", NativeType::VarChar),
               so::column("D", NativeType::BinaryDouble),
               so::column("DT", NativeType::Date),
               so::column("TZ", NativeType::TimestampTz),
               so::column("R", NativeType::Raw),
               so::column("B", NativeType::Boolean),
               so::column("I", NativeType::IntervalDs)};
  r.generated_rows = 250;
  r.generate = [](std::size_t i, std::vector<so::ScriptValue>& row) {
    row.clear();
    // Rows 0, 7, 14 and so on are NULL in the first column, so NULL markers have to stay with
    // their own row in all three batches.
    row.emplace_back(i % 7 == 0 ? so::ScriptValue{} : so::ScriptValue{std::to_string(i) + ".25"});
    row.emplace_back(std::string("row ") + std::to_string(i));
    row.emplace_back(i * 0.5);
    row.emplace_back(DateTime{2026, 12, 27, 4, 30, static_cast<std::uint32_t>(i % 60), 0, 0, 0});
    // Both parts of the zone offset carry the sign: -5 and -30 together mean -05:30.
    row.emplace_back(DateTime{2026, 1, 2, 3, 4, 5, 123456789, -5, -30});
    row.emplace_back(Bytes{{0xDE, 0xAD, static_cast<std::uint8_t>(i)}});
    row.emplace_back(i % 2 == 0);
    row.emplace_back(std::string("+01 02:03:04.500000"));
  };
  server_->on("SELECT * FROM T", r);
  auto conn = connect();
  auto st = conn->prepare("SELECT * FROM T");
  st->execute();
  auto cols = st->columns();
  ASSERT_EQ(cols.size(), 8u);
  EXPECT_EQ(cols[0].type, NativeType::Number);
  EXPECT_EQ(cols[0].precision, 10);
  EXPECT_EQ(cols[0].scale, 2);
  EXPECT_EQ(cols[4].type_name, "TIMESTAMP WITH TIME ZONE");
  EXPECT_EQ(cols[7].type, NativeType::IntervalDs);
  // NUMBER as VARNUM, doubles as BINARY_DOUBLE, dates as 7 bytes, zoned
  // timestamps and no other descriptors by pointer, booleans as 4-byte integers.
  EXPECT_EQ(fake_.define_log(), "1:6:22 2:1:16000 3:22:8 4:12:7 5:188:8 6:23:2000 7:3:4 8:1:64");
  std::size_t n = 0;
  while (st->fetch()) {
    if (n % 7 == 0) {
      EXPECT_TRUE(st->is_null(0));
    } else {
      EXPECT_EQ(st->text(0), std::to_string(n) + ".25");
    }
    EXPECT_EQ(st->text(1), "row " + std::to_string(n));
    EXPECT_DOUBLE_EQ(st->float64(2), n * 0.5);
    EXPECT_EQ(st->date_time(3), (DateTime{2026, 12, 27, 4, 30, static_cast<std::uint32_t>(n % 60), 0, 0, 0}));
    EXPECT_EQ(st->date_time(4), (DateTime{2026, 1, 2, 3, 4, 5, 123456789, -5, -30}));
    EXPECT_EQ(st->bytes(5), (std::vector<std::uint8_t>{0xDE, 0xAD, static_cast<std::uint8_t>(n)}));
    EXPECT_EQ(st->boolean(6), n % 2 == 0);
    EXPECT_EQ(st->text(7), "+01 02:03:04.500000");
    ++n;
  }
  EXPECT_EQ(n, 250u);
  // Fetching past the end stays false, and the call count below shows that the repeat is answered
  // without going to the library again.
  EXPECT_FALSE(st->fetch());
  EXPECT_EQ(fake_.calls("OCIStmtFetch2"), 3);  // 100 + 100 + 50, the last one answering no more data
}

TEST_F(OracleOci, EveryBindValueGoesWithItsDocumentedTypeAndLength) {
  // The 64-bit value is 2^53 + 1, which a double cannot hold, so a detour through floating point
  // would show up. "naïve" has five characters but six bytes, and the log below expects the six.
  std::vector<BindValue> binds = {Null{},
                                  std::int32_t{-7},
                                  std::int64_t{9'007'199'254'740'993},
                                  1.5f,
                                  2.25,
                                  std::string("naïve"),
                                  Bytes{{1, 2, 3}},
                                  DateBind{{2024, 2, 29, 23, 59, 58, 0, 0, 0}},
                                  TimestampBind{{1999, 12, 31, 1, 2, 3, 456000000, 0, 0}}};
  so::ScriptedResult done;
  done.row_count = 1;
  server_->on("INSERT INTO T VALUES (:1,:2,:3,:4,:5,:6,:7,:8,:9)", done);
  auto conn = connect();
  auto st = conn->prepare("INSERT INTO T VALUES (:1,:2,:3,:4,:5,:6,:7,:8,:9)");
  // Bind positions start at 1 while the vector starts at 0; position 0 is refused further down.
  for (std::uint32_t i = 0; i < binds.size(); ++i) st->bind(i + 1, binds[i]);
  st->execute();
  EXPECT_EQ(st->row_count(), 1u);
  // NULL as VARCHAR2(1); integers by their width; text and bytes by their length;
  // DATE in 7 bytes; a TIMESTAMP by its descriptor.
  EXPECT_EQ(fake_.bind_log(), "1:1:1 2:3:4 3:3:8 4:21:4 5:22:8 6:1:6 7:23:3 8:12:7 9:187:8");
  EXPECT_EQ(server_->last_binds("INSERT INTO T VALUES (:1,:2,:3,:4,:5,:6,:7,:8,:9)"), binds);
  EXPECT_NE(error_of([&] { st->bind(0, std::int32_t{1}); }).find("DPI-1009"), std::string::npos);
  // Values the library would refuse fail before it sees them, or with its own
  // record; either way the descriptor made for the bind is released (teardown).
  EXPECT_EQ(error_of([&] { st->bind(1, DateBind{{2024, 13, 1, 0, 0, 0, 0, 0, 0}}); }),
            "invalid DATE bind value 2024-13-01 00:00:00");
  // `rfind(text, 0) == 0` means "starts with". This error carries an ORA number, as the library's
  // own refusal of the descriptor's fields.
  EXPECT_EQ(error_of([&] { st->bind(1, TimestampBind{{2024, 2, 30, 25, 0, 0, 0, 0, 0}}); }).rfind("ORA-01858", 0), 0u);
  EXPECT_NE(error_of([&] { st->bind(1, TimestampBind{{12000, 1, 1, 0, 0, 0, 0, 0, 0}}); }).find("out of range"),
            std::string::npos);
}

// CLOB pieces are counted in characters and BLOB pieces in bytes, so the CLOB mixes characters of
// two, three and one bytes: a layer that confused the two units would lose or repeat text at a
// piece boundary.
TEST_F(OracleOci, LobsAreReadWholeInPieces) {
  std::string text;
  for (int i = 0; i < 30000; ++i) text += "é€x";  // 90,000 characters, 180,000 bytes
  std::string blob(100000, '\0');
  // 31 is odd, so the pattern runs through all 256 byte values, zero and invalid UTF-8 included,
  // and any treatment of the BLOB as text would alter it.
  for (std::size_t i = 0; i < blob.size(); ++i) blob[i] = static_cast<char>(i * 31);
  so::ScriptedResult r;
  r.columns = {so::column("C", NativeType::Clob), so::column("B", NativeType::Blob),
               so::column("NC", NativeType::NClob)};
  r.rows = {{text, Bytes{{blob.begin(), blob.end()}}, std::string("ñ")},
            {so::ScriptValue{}, so::ScriptValue{}, so::ScriptValue{}}};
  server_->on("SELECT C, B FROM L", r);
  so::ScriptedResult block;
  block.out_clob = text;
  server_->on("BEGIN :1 := describe(:2); END;", block);

  auto conn = connect();
  auto st = conn->prepare("SELECT C, B FROM L");
  st->execute();
  ASSERT_TRUE(st->fetch());
  EXPECT_EQ(st->text(0), text);
  auto b = st->bytes(1);
  EXPECT_EQ(std::string(b.begin(), b.end()), blob);
  // 90,000 / 32,768 needs three reads and 100,000 / 32,768 needs four, which makes seven the least
  // possible.
  EXPECT_GE(fake_.calls("OCILobRead2"), 3 + 4);  // 90,000 chars and 100,000 bytes in 32 Ki pieces
  EXPECT_EQ(st->text(2), "ñ");                      // read in the national character set form
  EXPECT_EQ(st->columns()[2].type, NativeType::NClob);
  ASSERT_TRUE(st->fetch());
  EXPECT_TRUE(st->is_null(0));
  EXPECT_TRUE(st->is_null(1));
  EXPECT_TRUE(st->is_null(2));
  EXPECT_FALSE(st->fetch());

  auto out = conn->prepare("BEGIN :1 := describe(:2); END;");
  out->bind(1, std::string("SELECT 1 FROM DUAL"));
  out->bind(2, OutClob{});
  out->execute();
  // `out_clob` takes the bind position, counted from 1, unlike the column readers, which count
  // from 0. Position 1 is an input bind and is refused below.
  EXPECT_EQ(out->out_clob(2), text);
  EXPECT_NE(error_of([&] { out->out_clob(1); }).find("DPI-1010"), std::string::npos);
  block.out_clob.reset();
  server_->on("BEGIN :1 := describe(:2); END;", block);
  // The same statement runs again with the binds it already has; the CLOB of the first run must
  // not show through when the second returns NULL.
  out->execute();
  EXPECT_EQ(out->out_clob(2), std::nullopt);
}

TEST_F(OracleOci, ALobLongerThanAllowedFailsClearly) {
  so::ScriptedResult r;
  r.columns = {so::column("C", NativeType::Clob)};
  r.rows = {{std::string("short")}};
  server_->on("SELECT C FROM L", r);
  auto conn = connect();
  auto st = conn->prepare("SELECT C FROM L");
  st->execute();
  ASSERT_TRUE(st->fetch());
  // Only the reported length is changed, to one more than 2^30; the column still holds "short".
  // The refusal therefore has to come from the length alone, and the zero read count shows that it
  // comes before any data is read.
  fake_.lob_length(oci::kMaxLobBytes + 1);
  auto e = error_of([&] { st->text(0); });
  EXPECT_NE(e.find("more than the 1073741824 bytes read whole"), std::string::npos) << e;
  EXPECT_EQ(fake_.calls("OCILobRead2"), 0);
}

TEST_F(OracleOci, ErrorsCarryTheLibrarysRecordAsValidUtf8) {
  auto conn = connect();
  struct Case {
    std::string script_error;
    std::string expected;
  } cases[] = {
      {"ORA-00942: table or view does not exist", "ORA-00942: table or view does not exist"},
      {"ORA-00904: \"N\xFF\": invalid identifier", "ORA-00904: \"N\xEF\xBF\xBD\": invalid identifier"},
  };
  // The second case has a lone 0xFF byte inside the identifier, which must reach the caller as
  // U+FFFD with the rest of the message intact.
  for (const auto& c : cases) {
    so::ScriptedResult r;
    r.execute_error = c.script_error;
    server_->on("SELECT X FROM Y", r);
    auto st = conn->prepare("SELECT X FROM Y");
    EXPECT_EQ(error_of([&] { st->execute(); }), c.expected);
  }
  // A failure injected into the library itself, at each kind of call.
  fake_.fail("OCIStmtPrepare2", 0, 12345, "ORA-12345: injected");
  // `prepare` goes to the library at once, so its failure shows here and not at the execute.
  EXPECT_EQ(error_of([&] { conn->prepare("SELECT X FROM Y"); }), "ORA-12345: injected");
  fake_.fail("OCITransCommit", 0, 2091, "ORA-02091: transaction rolled back");
  EXPECT_EQ(error_of([&] { conn->commit(); }), "ORA-02091: transaction rolled back");
  server_->fail_rollback("ORA-03113: end-of-file on communication channel");
  EXPECT_EQ(error_of([&] { conn->rollback(); }), "ORA-03113: end-of-file on communication channel");
}

// A connect first attaches to the server and then begins the session, and a failure must undo only
// the steps that succeeded. The call counts add up over the whole test.
TEST_F(OracleOci, AFailedConnectReleasesWhatItAllocated) {
  server_->fail_connect("ORA-01017: invalid username/password; logon denied");
  EXPECT_EQ(error_of([&] { connect(); }), "ORA-01017: invalid username/password; logon denied");
  EXPECT_EQ(fake_.calls("OCIServerDetach"), 1);  // attached, so detached again
  EXPECT_EQ(fake_.calls("OCISessionEnd"), 0);    // never begun, so never ended
  server_->fail_connect(std::nullopt);
  fake_.fail("OCIServerAttach", 0, 12154, "ORA-12154: TNS:could not resolve the connect identifier specified");
  EXPECT_EQ(error_of([&] { connect(); }), "ORA-12154: TNS:could not resolve the connect identifier specified");
  // The attach itself failed this time, so there is nothing to detach and the count stays at 1.
  EXPECT_EQ(fake_.calls("OCIServerDetach"), 1);
  // The injected attach failure was used up by the connect before, so this one succeeds; its
  // release then adds one session end and the second detach.
  auto conn = connect();
  conn.reset();
  EXPECT_EQ(fake_.calls("OCISessionEnd"), 1);
  EXPECT_EQ(fake_.calls("OCIServerDetach"), 2);
  EXPECT_EQ(server_->open_connections(), 0u);
}

TEST_F(OracleOci, CommitAndRollbackReachTheSessionAndNothingCommitsOnItsOwn) {
  so::ScriptedResult done;
  done.row_count = 3;
  server_->on("UPDATE T SET A = 1", done);
  auto conn = connect();
  auto st = conn->prepare("UPDATE T SET A = 1");
  st->execute();  // the fake counts an execute in any mode but OCI_DEFAULT as misuse
  EXPECT_EQ(st->row_count(), 3u);
  conn->commit();
  conn->rollback();
  EXPECT_EQ(server_->calls_of("commit").size(), 1u);
  EXPECT_EQ(server_->calls_of("rollback").size(), 1u);
  // A statement that returns no rows answers false to a fetch instead of throwing.
  EXPECT_FALSE(st->fetch());
}

TEST_F(OracleOci, OnlyTheBreakMayComeFromAnotherThread) {
  auto conn = connect();
  // The thread is joined at once, so nothing runs concurrently here: the fake judges only which
  // thread makes the call.
  std::thread([&] { conn->break_execution(); }).join();
  EXPECT_EQ(fake_.faults().first, 0);
  std::thread([&] { conn->commit(); }).join();
  EXPECT_EQ(fake_.faults().second, "OCITransCommit from a thread that does not own the session");
  fake_.reset();  // the misuse was the point
}

TEST_F(OracleOci, ABreakFromAnotherThreadEndsALongExecute) {
  so::ScriptedResult slow;
  slow.block_until_break = true;
  server_->on("BEGIN DBMS_SESSION.SLEEP(600); END;", slow);
  // The session lives on a thread of its own, as on the provider's worker.
  // The owner keeps the connection until the break has returned, as the
  // provider's registry does by holding the handle while it breaks.
  std::promise<Connection*> opened;
  std::promise<void> break_returned;
  auto running = std::async(std::launch::async, [&] {
    auto conn = connect();
    auto st = conn->prepare("BEGIN DBMS_SESSION.SLEEP(600); END;");
    // The pointer is handed over before the execute blocks, as afterwards this thread can do
    // nothing until the break arrives.
    opened.set_value(conn.get());
    auto error = error_of([&] { st->execute(); });
    // `conn` dies when this lambda returns, so the wait keeps it alive while the main thread may
    // still be inside `break_execution`.
    break_returned.get_future().wait();
    return error;
  });
  Connection* conn = opened.get_future().get();
  bool released = false;
  auto release = [&] {
    // A promise can be set only once and the guard calls this again at the end, hence the flag.
    if (!std::exchange(released, true)) break_returned.set_value();
  };
  // A failing ASSERT returns early, and the destructor of `running` waits for its task. The guard
  // is declared later and so destroyed first, which releases a task waiting for `break_returned`.
  struct Guard {
    std::function<void()> f;
    ~Guard() { f(); }
  } guard{release};
  // The break must meet an execute that is already blocked; sent earlier, it would not test the
  // interruption of a running call.
  ASSERT_TRUE(server_->wait_for_blocked(20s));
  conn->break_execution();
  release();
  ASSERT_EQ(running.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(running.get(), "ORA-01013: user requested cancel of current operation");
  EXPECT_EQ(fake_.calls("OCIBreak"), 1);
  EXPECT_EQ(fake_.calls("OCIReset"), 1);
}

TEST_F(OracleOci, AFetchErrorComesAfterTheRowsBeforeIt) {
  so::ScriptedResult r;
  r.columns = {so::column("N", NativeType::Number)};
  r.generated_rows = 1000;
  r.generate = [](std::size_t i, std::vector<so::ScriptValue>& row) { row = {std::to_string(i)}; };
  r.fetch_error_after = 150;
  server_->on("SELECT N FROM BIG", r);
  auto conn = connect();
  auto st = conn->prepare("SELECT N FROM BIG");
  st->execute();
  std::size_t n = 0;
  // With batches of 100 the error falls in the middle of the second one: its first 50 rows must
  // still be delivered, and only the fetch after row 149 throws.
  auto e = error_of([&] {
    while (st->fetch()) EXPECT_EQ(st->text(0), std::to_string(n++));
  });
  EXPECT_EQ(n, 150u);
  EXPECT_EQ(e, "ORA-03113: end-of-file on communication channel");
}

TEST_F(OracleOci, CellsThatCannotBeReadFailAloneAndUnfetchableTypesSaySo) {
  so::ScriptedResult r;
  r.columns = {so::column("N", NativeType::Number), so::column("S", NativeType::VarChar),
               so::column("O", NativeType::Object), so::column("T", NativeType::Timestamp)};
  // Text that is no number is scripted into a NUMBER column, so the fetch succeeds and only
  // reading that cell fails.
  r.rows = {{std::string("not a number"), std::string("fine"), so::ScriptValue{},
             DateTime{2020, 5, 6, 7, 8, 9, 0, 0, 0}}};
  server_->on("SELECT N, S, O, T FROM C", r);
  auto conn = connect();
  auto st = conn->prepare("SELECT N, S, O, T FROM C");
  st->execute();
  ASSERT_TRUE(st->fetch());
  EXPECT_FALSE(st->is_null(0));
  EXPECT_EQ(error_of([&] { st->text(0); }).rfind("ORA-01722: ", 0), 0u);
  EXPECT_EQ(st->text(1), "fine");
  // The object cell is scripted as NULL yet does not report it, so a reader runs into the "not
  // fetched" error instead of taking the value for a NULL.
  EXPECT_FALSE(st->is_null(2));
  EXPECT_NE(error_of([&] { st->text(2); }).find("not fetched"), std::string::npos);
  EXPECT_NE(error_of([&] { st->float64(1); }).find("DPI-1014"), std::string::npos);
  // A plain timestamp has no zone to ask for.
  EXPECT_EQ(st->date_time(3), (DateTime{2020, 5, 6, 7, 8, 9, 0, 0, 0}));
  EXPECT_NE(error_of([&] { st->text(9); }).find("DPI-1007"), std::string::npos);
}

TEST_F(OracleOci, JsonAndUnknownColumnTypesFailTheExecute) {
  struct Case {
    NativeType type;
    std::string expected;
  } cases[] = {
      {NativeType::Json, "unsupported Oracle type JSON"},
      {NativeType::Other, "unsupported Oracle type code 127 in column \"V\""},
  };
  auto conn = connect();
  for (const auto& c : cases) {
    so::ScriptedResult r;
    r.columns = {so::column("ID", NativeType::Number), so::column("V", c.type)};
    server_->on("SELECT ID, V FROM J", r);
    auto st = conn->prepare("SELECT ID, V FROM J");
    EXPECT_EQ(error_of([&] { st->execute(); }), c.expected);
    // A failed execute leaves no result behind, so fetching from it is an error and not an empty
    // result.
    EXPECT_NE(error_of([&] { st->fetch(); }).find("DPI-1004"), std::string::npos);
  }
}

TEST_F(OracleOci, ALibraryOfTooOldAVersionIsRefusedAtLoad) {
  auto& fake = fake_;
  fake.reset(11, 2);
  auto e = error_of([&] { load_client_library({fake.dir(), std::nullopt}); });
  EXPECT_EQ(e.rfind("DPI-1047: ", 0), 0u) << e;
  EXPECT_NE(e.find("is version 11.2; version 12 or later is needed"), std::string::npos) << e;
  fake.reset();
  // The environment comes up in threaded mode with AL32UTF8 (checked by the fake).
  EXPECT_EQ(context_->client_version().version, 23);
}

TEST_F(OracleOci, AFailingEnvironmentIsALoadError) {
  // The failure carries neither code nor text, so the loader has to supply a message of its own.
  fake_.fail("OCIEnvNlsCreate", 0, 0, "");
  auto e = error_of([&] { load_client_library({fake_.dir(), std::nullopt}); });
  EXPECT_EQ(e.rfind("DPI-1047: the Oracle Client library could not create its environment", 0), 0u) << e;
}

}  // namespace
}  // namespace quorvelin::providers::oracle_client
