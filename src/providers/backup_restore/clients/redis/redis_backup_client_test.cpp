/*
 * Pins down the parts of the client that need no server: the connection URL round trip, the key
 * file's text form, the format facts and the payload checksum. Apart from the facts test, which
 * builds a client, the tests call its static helpers directly. The key file tests write entries,
 * compare the exact text and feed it back to the reader, so both sides must change together. The
 * checksum is tested against one known value and then against a slow bit-by-bit version written
 * here.
 */
#include "providers/backup_restore/clients/redis/redis_backup_client.h"

#include <gtest/gtest.h>

#include "support/json/json_error.h"

namespace quorvelin::providers::backup_restore {
namespace {

TEST(RedisBackupUrl, ReadsTheConnectionUrlAndRebuildsItForOneDatabase) {
  struct Case {
    const char* url;
    const char* rebuilt;  // for database 3
  };
  // Rebuilding replaces the database number and drops the query, so "/2" becomes "/3" and "?x=1"
  // disappears. A port that is empty, not a number or too big for 16 bits, such as 99999, gives
  // 6379 instead of an error.
  const Case cases[] = {
      {"redis://127.0.0.1:6379", "redis://127.0.0.1:6379/3"},
      {"rediss://user:p%40ss@h:6380/2#insecure", "rediss://user:p%40ss@h:6380/3#insecure"},
      {"redis://secret@h", "redis://:secret@h:6379/3"},          // no colon: all of it is the password
      {"redis://user:@h:+7000", "redis://h:7000/3"},              // empty password, "+" port
      {"redis://a@b:c@h:1/0?x=1", "redis://a@b:c@h:1/3"},        // the last "@" ends the user information
      {"redis://h:99999", "redis://h:6379/3"},
      {"redis://h:", "redis://h:6379/3"},
      {"redis://h:+", "redis://h:6379/3"},
      {"redis://h:12a", "redis://h:6379/3"},
      {"redis://h#", "redis://h:6379/3#"},                        // an empty fragment is kept
      {"h:1234/0", "redis://h:1234/3"},                           // no scheme: plain
      {"redis://[::1]:6390", "redis://[::1]:6390/3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(RedisBackupClient::database_url(RedisBackupClient::parse_url(c.url), 3), c.rebuilt);
  }
  // The fields are checked one by one as well, because a parser and a rebuilder that misplace a
  // part in the same way would still pass the round trip.
  const auto parts = RedisBackupClient::parse_url("rediss://u:pw@host:6390/1#insecure");
  EXPECT_TRUE(parts.tls);
  EXPECT_EQ(parts.host, "host");
  EXPECT_EQ(parts.port, 6390);
  EXPECT_EQ(parts.username, "u");
  EXPECT_EQ(parts.password, "pw");
  EXPECT_EQ(parts.fragment, "insecure");
}

TEST(RedisKeyFile, WritesTheLayoutByteForByte) {
  EXPECT_EQ(RedisBackupClient::write_key_file_text({}), "[]");
  // The first key mixes the escape classes: quote, backslash and control bytes are escaped, while
  // "/", 0x7f and the UTF-8 letter stay raw. A ttl of -2 is what PTTL answers for a key that no
  // longer exists, and it must survive unchanged.
  const std::vector<KeyBackupEntry> entries = {
      {"q\"b\\s/\b\f\n\r\t\x01\x1f\x7f é", "AAE=", -1},
      {"k", "", 5000},
      {"gone", "", -2},
  };
  EXPECT_EQ(RedisBackupClient::write_key_file_text(entries),
            "[\n"
            "  {\n"
            "    \"key\": \"q\\\"b\\\\s/\\b\\f\\n\\r\\t\\u0001\\u001f\x7f é\",\n"
            "    \"data\": \"AAE=\",\n"
            "    \"ttl\": -1\n"
            "  },\n"
            "  {\n"
            "    \"key\": \"k\",\n"
            "    \"data\": \"\",\n"
            "    \"ttl\": 5000\n"
            "  },\n"
            "  {\n"
            "    \"key\": \"gone\",\n"
            "    \"data\": \"\",\n"
            "    \"ttl\": -2\n"
            "  }\n"
            "]");
  // What is written reads back as it was.
  EXPECT_EQ(RedisBackupClient::read_key_file_text(RedisBackupClient::write_key_file_text(entries)), entries);
}

TEST(RedisKeyFile, ReadsBothEntryFormsAndRefusesMalformedFiles) {
  // The object form takes its fields in any order and ignores an unknown one; the array form is
  // positional: key, data, ttl.
  const auto read = RedisBackupClient::read_key_file_text(
      " [ {\"ttl\": 7, \"extra\": [1], \"data\": \"AA==\", \"key\": \"a\"}, [\"b\", \"\", -1] ] \n");
  ASSERT_EQ(read.size(), 2u);
  EXPECT_EQ(read[0], (KeyBackupEntry{"a", "AA==", 7}));
  EXPECT_EQ(read[1], (KeyBackupEntry{"b", "", -1}));

  struct Case {
    const char* text;
    const char* message;
  };
  // 9223372036854775808 is one more than an int64 can hold, so it must be refused, not wrapped.
  const Case refused[] = {
      {"[{\"key\": \"a\", \"data\": \"\"}]", "missing field `ttl` at line 1 column"},
      {"[{\"key\": \"a\", \"key\": \"b\", \"data\": \"\", \"ttl\": 1}]", "duplicate field `key` at line 1"},
      {"[{\"key\": 1, \"data\": \"\", \"ttl\": 1}]", "invalid type: integer `1`, expected a string at line 1"},
      {"[{\"key\": \"a\", \"data\": \"\", \"ttl\": 1.5}]", "invalid type: floating point `1.5`, expected i64"},
      {"[{\"key\": \"a\", \"data\": \"\", \"ttl\": 9223372036854775808}]", "expected i64"},
      {"[\"a\"]", "invalid type: string \"a\", expected struct KeyBackupEntry"},
      {"[[\"a\", \"\"]]", "invalid length 2, expected struct KeyBackupEntry with 3 elements"},
      {"{\"key\": \"a\"}", "invalid type: map, expected a sequence"},
      {"[] x", "trailing characters at line 1 column"},
      {"[{\"key\": \"a\", \"da", "EOF while parsing"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.text);
    try {
      RedisBackupClient::read_key_file_text(c.text);
      ADD_FAILURE() << "accepted";
    } catch (const support::json::JsonError& e) {
      // Only a part of the message is compared, so the expected texts can stop before the column
      // number.
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
}

TEST(RedisBackupClientFacts, FormatsByExtensionOnly) {
  RedisBackupClient client;
  EXPECT_EQ(client.detect_format("/x/a.json"), "json");
  EXPECT_EQ(client.detect_format("/x/a.rdb"), "rdb");
  // The extension match is case-sensitive, and a file merely called "json" has no extension.
  EXPECT_EQ(client.detect_format("/x/a.JSON"), std::nullopt);
  EXPECT_EQ(client.detect_format("/x/json"), std::nullopt);
  EXPECT_EQ(client.restore_extensions(), (std::vector<std::string>{"json", "rdb"}));
  EXPECT_EQ(client.capabilities().supported_formats, (std::vector<std::string>{"rdb_snapshot", "key_level"}));
  EXPECT_FALSE(client.capabilities().requires_cli_tools);
}

}  // namespace
}  // namespace quorvelin::providers::backup_restore

namespace quorvelin::providers::backup_restore {
namespace {

// The restore refuses a payload whose checksum differs before it changes
// anything, so the checksum has to be Redis's own: the CRC-64 check value.
TEST(RedisDumpChecksum, IsRedisCrc64) {
  const std::string check = "123456789";
  const std::span bytes(reinterpret_cast<const std::uint8_t*>(check.data()), check.size());
  EXPECT_EQ(RedisBackupClient::dump_checksum(bytes), 0xe9c6d914c4b8d9caULL);
  // Empty input gives 0 because the sum starts at 0 and is not inverted at the end.
  EXPECT_EQ(RedisBackupClient::dump_checksum({}), 0u);
}

// The table-driven form against the polynomial taken one bit at a time, for
// every length around the eight-byte steps and at every start within a word.
TEST(RedisDumpChecksum, AgreesWithTheBitwiseDefinitionAtEveryLengthAndOffset) {
  // Reflected form: the low bit goes first and the constant is the bit-reversed polynomial. The
  // single byte 0x80 shifts down to 1 in seven rounds, and the eighth leaves the constant itself.
  // It sums every byte it is given, so the agreement below shows that dump_checksum does too: a
  // caller must leave a payload's stored checksum out of the span.
  auto bitwise = [](std::span<const std::uint8_t> bytes) {
    std::uint64_t crc = 0;
    for (const auto b : bytes) {
      crc ^= b;
      for (int k = 0; k < 8; ++k) crc = (crc & 1) != 0 ? (crc >> 1) ^ 0x95AC9329AC4BC9B5ULL : crc >> 1;
    }
    return crc;
  };
  std::vector<std::uint8_t> data(300);
  // A fixed seed makes each run use the same bytes. It must not be zero, since xorshift would then
  // yield only zeros.
  std::uint32_t x = 2463534242u;
  for (auto& b : data) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<std::uint8_t>(x);
  }
  for (std::size_t offset = 0; offset < 8; ++offset) {
    // Lengths go one by one up to 40, then 77, 114 and so on in steps of 37; 299 is reached only
    // at offsets 0 and 1.
    for (std::size_t length = 0; length + offset <= data.size(); length += length < 40 ? 1 : 37) {
      const std::span<const std::uint8_t> piece(data.data() + offset, length);
      ASSERT_EQ(RedisBackupClient::dump_checksum(piece), bitwise(piece)) << "offset " << offset << " length " << length;
    }
  }
}

}  // namespace
}  // namespace quorvelin::providers::backup_restore
