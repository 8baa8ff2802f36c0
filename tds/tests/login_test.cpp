// PRELOGIN and LOGIN7 encoding, decoding and their error cases; the error texts.
#include <gtest/gtest.h>

#include "detail/connection.h"
#include "detail/debug.h"
#include "detail/encode.h"
#include "test_util.h"

namespace quorvelin::tds {
namespace {

using namespace testing;
using detail::PreloginMessage;

TEST(Prelogin, DecodesTheDocumentedExamplePayload) {
  // Each option entry is a token, a two-byte offset and a two-byte length, both big-endian, with
  // FF closing the table. Offsets count from the start of the payload: five entries and FF take 26
  // bytes, so the first is 1A.
  auto msg = PreloginMessage::decode(hex(
      "00 00 1A 00 06 01 00 20 00 01 02 00 21 00 01 03 00 22 00 04 04 00 26 00 01 FF "
      "09 00 00 00 00 00 01 00 B8 0D 00 00 01"));
  EXPECT_EQ(msg.version, 0x09000000u);
  EXPECT_EQ(msg.encryption, EncryptionLevel::On);
  // The instance option is present but holds a lone 00, which reads as no name.
  EXPECT_FALSE(msg.instance_name.has_value());
  EXPECT_EQ(msg.thread_id, 0xB80D0000u);
  EXPECT_TRUE(msg.mars);
}

TEST(Prelogin, OurRequestHasFiveOptionsAndThirtyNineBytes) {
  PreloginMessage m;
  m.encryption = EncryptionLevel::Strict;
  // 39 is 26 bytes of table plus 6 for version, 1 for encryption, 1 for the empty instance, 4 for
  // the thread id and 1 for MARS.
  EXPECT_EQ(to_hex(m.encode()),
            "00 00 1A 00 06 01 00 20 00 01 02 00 21 00 01 03 00 22 00 04 04 00 26 00 01 FF "
            "00 00 0D 00 00 00 03 00 00 00 00 00 00");
  m.instance_name = "SQLEXPRESS";
  m.fed_auth_required = true;
  const auto withInstance = m.encode();
  EXPECT_EQ(withInstance[25], 0x06) << "a sixth entry shifts the data";
  // Six entries and FF take 31 bytes; version and encryption add 7, so the instance name starts at
  // 38 and its terminator sits at 48.
  EXPECT_EQ(std::string(withInstance.begin() + 38, withInstance.begin() + 48), "SQLEXPRESS");
  EXPECT_EQ(withInstance[48], 0);
}

TEST(Prelogin, RefusesMalformedAnswers) {
  // In the one-entry cases the data belongs at offset 6. A missing FF and missing data both end as
  // a short read, as does an empty payload.
  struct Case {
    std::string bytes, text;
  } cases[] = {
      {"01 00 06 00 01 FF 05", "Protocol error: invalid encryption value: 5"},
      {"03 00 06 00 02 FF 00 00", "Protocol error: prelogin: invalid threadid length: 2"},
      {"09 00 06 00 01 FF 00", "Protocol error: unsupported prelogin token: 9"},
      {"01 00 06 00 01", "An error occurred during the attempt of performing I/O: failed to fill whole buffer"},
      {"01 00 06 00 01 FF", "An error occurred during the attempt of performing I/O: failed to fill whole buffer"},
      {"", "An error occurred during the attempt of performing I/O: failed to fill whole buffer"},
  };
  for (const auto& c : cases) {
    auto e = error_of([&] { PreloginMessage::decode(hex(c.bytes)); });
    EXPECT_EQ(e.text(), c.text) << c.bytes;
  }
  EXPECT_EQ(error_of([] { PreloginMessage::decode(hex("01 00 06 00 01")); }).io_kind(), IoKind::UnexpectedEof);
}

TEST(Prelogin, InstanceDataDecodesUpToItsTerminator) {
  // The declared length is 4, but decoding stops at the 00, so the trailing 43 is dropped.
  auto msg = PreloginMessage::decode(hex("02 00 06 00 04 FF 41 42 00 43"));
  ASSERT_TRUE(msg.instance_name.has_value());
  EXPECT_EQ(*msg.instance_name, "AB");
  // A name of the single character 01 must stay a name and not be taken for a flag byte.
  EXPECT_EQ(*PreloginMessage::decode(hex("02 00 06 00 02 FF 01 00")).instance_name, "\x01");
  EXPECT_FALSE(PreloginMessage::decode(hex("02 00 06 00 01 FF 00")).instance_name.has_value());
}

TEST(Login7, ScramblesThePasswordAndLaysOutTheRecord) {
  detail::LoginMessage m;
  m.host_name = "h";
  m.user_name = "sa";
  m.password = SecretString("password");
  m.server_name = "srv";
  m.database = "db";
  std::vector<std::uint8_t> out;
  m.encode(out);
  // The computed length and the bytes written must agree, since the record states its own size up
  // front.
  ASSERT_EQ(out.size(), m.encoded_len());
  // 94 fixed bytes, then two per UTF-16 unit of host, user, password, the default application
  // name, server and database: 142 in all.
  EXPECT_EQ(out.size(), 94u + 2 * (1 + 2 + 8 + 8 + 3 + 2));
  // Reads one little-endian entry of the offset table: the offset is in bytes from the start of
  // the record, the length in UTF-16 units, hence 16 bytes for a password length of 8.
  auto entry = [&](std::size_t at) {
    return std::pair<std::size_t, std::size_t>(out[at] | out[at + 1] << 8, out[at + 2] | out[at + 3] << 8);
  };
  auto [pw_off, pw_len] = entry(44);
  EXPECT_EQ(pw_len, 8u);
  // Each byte has its halves swapped and is then XORed with A5: 'p' is 70, becomes 07, then A2,
  // and the zero high byte of each unit becomes A5.
  EXPECT_EQ(to_hex({out.begin() + static_cast<long>(pw_off), out.begin() + static_cast<long>(pw_off + 16)}),
            "A2 A5 B3 A5 92 A5 92 A5 D2 A5 53 A5 82 A5 E3 A5");
  EXPECT_EQ(to_hex({out.begin() + 4, out.begin() + 8}), "04 00 00 74");
  EXPECT_EQ(to_hex({out.begin() + 24, out.begin() + 28}), "60 03 00 08");
  EXPECT_EQ(to_hex({out.begin() + 72, out.begin() + 78}), "00 00 00 00 2A 00");
  EXPECT_EQ(entry(48).second, 8u) << "korwaldi";
  // Two bytes of the length field are enough to compare here because the record is far below 65536
  // bytes.
  EXPECT_EQ(out[0] | out[1] << 8, static_cast<int>(out.size()));
}

TEST(Login7, EmptyPasswordTakesNoBytesAndCountsSurrogatePairsTwice) {
  detail::LoginMessage m;
  m.host_name = "box";
  m.user_name = "sa";
  std::vector<std::uint8_t> out;
  m.encode(out);
  // Host, user and the default application name are the only text; the unset fields add nothing.
  EXPECT_EQ(out.size(), 94u + 2 * (3 + 2 + 8));
  EXPECT_EQ((out[44] | out[45] << 8), (out[48] | out[49] << 8)) << "the empty password's offset equals AppName's";
  EXPECT_EQ(out[46], 0);

  detail::LoginMessage wide;
  wide.host_name = "h";
  wide.database = "\xF0\x9F\x98\x80x";  // one character beyond U+FFFF, then x
  std::vector<std::uint8_t> w;
  wide.encode(w);
  // The wide character is a surrogate pair, so the database name counts 2 + 1 = 3 units.
  EXPECT_EQ(w.size(), 94u + 2 * (1 + 8 + 3));
}

TEST(Errors, TextFormsAreFixed) {
  // The procedure name is empty, which leaves two spaces after "executing" in the expected text.
  TokenError t{18456, 1, 14, "Login failed for user 'sa'.", "srv", "", 1};
  EXPECT_EQ(TdsError::server(t).text(),
            "Token error: 'Login failed for user 'sa'.' on server srv executing  on line 1 (code: 18456, state: 1, class: 14)");
  EXPECT_EQ(TdsError::routing("db2", 1433).text(), "Server requested a connection to an alternative address: `db2:1433`");
  EXPECT_EQ(TdsError::io(IoKind::UnexpectedEof, "failed to fill whole buffer").text(),
            "An error occurred during the attempt of performing I/O: failed to fill whole buffer");
  EXPECT_EQ(TdsError::utf16().text(), "UTF-16 error");
  EXPECT_EQ(TdsError::utf8().text(), "UTF-8 error");
  EXPECT_EQ(TdsError::bulk_input("x").text(), "BULK UPLOAD input failure: x");
  EXPECT_EQ(TdsError::io(IoKind::TimedOut, "m").debug(), "Io { kind: TimedOut, message: \"m\" }");
  EXPECT_EQ(TdsError::routing("db2", 1433).debug(), "Routing { host: \"db2\", port: 1433 }");
}

TEST(Errors, DurationsPrintInTheirShortForm) {
  using namespace std::chrono;
  // The largest unit that gives at least one is chosen, with a fraction if needed: 1500 ms prints
  // as 1.5s, 250 ms stays in ms. The micro sign is two UTF-8 bytes.
  EXPECT_EQ(detail::duration_text(seconds(10)), "10s");
  EXPECT_EQ(detail::duration_text(milliseconds(1500)), "1.5s");
  EXPECT_EQ(detail::duration_text(milliseconds(250)), "250ms");
  EXPECT_EQ(detail::duration_text(microseconds(10)), "10\xC2\xB5s");
  EXPECT_EQ(detail::duration_text(nanoseconds(5)), "5ns");
}

TEST(Config, HostAndPortDefaults) {
  Config c;
  EXPECT_EQ(c.connect_host(), "localhost");
  EXPECT_EQ(c.connect_port(), 1433);
  // Only a single dot stands for the local machine; any other text, such as "..", is passed
  // through.
  c.host(".");
  EXPECT_EQ(c.connect_host(), "localhost");
  c.host("..");
  EXPECT_EQ(c.connect_host(), "..");
  c.instance_name("SQLEXPRESS");
  // An instance name moves the default port to 1434, and a port set explicitly wins over both
  // defaults.
  EXPECT_EQ(c.connect_port(), 1434);
  c.port(1500);
  EXPECT_EQ(c.connect_port(), 1500);
  c.trust_cert();
  // The two trust settings exclude each other, and the second call itself throws a logic_error
  // rather than a TdsException.
  EXPECT_THROW(c.trust_cert_ca("/x"), std::logic_error);
}

}  // namespace
}  // namespace quorvelin::tds
