/*
 * Checks how JSON is decoded into typed records, mainly by comparing the exact text of each
 * failure. Sample JSON is parsed into a Value, wrapped in a Node and read by a Record that fills a
 * local struct through references; a nested record goes through its own reader function. A failure
 * at any depth leaves as a JsonError. Decoding a parsed Value gives the bare message, while
 * decode_text adds line and column, so the two routes are tested separately. The later tests cover
 * integer limits, enumerators read from a name list chosen by the caller, and the quoting used
 * inside messages.
 */
#include "support/json/decode.h"

#include <gtest/gtest.h>

#include <string>

#include "support/json/writer.h"

namespace quorvelin::support::json {
namespace {

// Enumerator order is part of the mapping: decoding casts the index of the matched name to the
// enumeration, so these must stay in step with kNames below. For example "sqlite" is found at
// index 2 and becomes Sqlite.
enum class Engine { Postgresql, Mysql, Sqlite };
enum class AuthKind { Password, None };

}  // namespace

// The unnamed namespace is closed around these specialisations because a template can only be
// specialised in a namespace that encloses it. They must also come before the first use of the
// enumerations as record fields, or WireEnum would not hold for them there.
template <>
struct EnumWireNames<Engine> {
  static constexpr std::array<std::string_view, 3> kNames{"postgresql", "mysql", "sqlite"};
};
template <>
struct EnumWireNames<AuthKind> {
  static constexpr std::array<std::string_view, 2> kNames{"password", "none"};
};

namespace {

struct Auth {
  // This default never survives a successful decode, since "type" is required and overwrites it.
  AuthKind kind = AuthKind::None;
  std::optional<std::string> user;
};

Auth decode_auth(const Node& node) {
  Auth auth;
  // The Record binds references to the local auth, so decode must finish before the return. The
  // order of the calls also sets the order of the names in the unknown field message: `type` or
  // `user`.
  Record("Auth").required("type", auth.kind).optional("user", auth.user).deny_unknown_fields().decode(node);
  return auth;
}

// Shaped like the stored settings of a connection: every kind of field the toolkit offers.
struct Settings {
  Engine type = Engine::Postgresql;
  std::optional<std::string> host;
  std::optional<std::uint16_t> port;
  std::optional<std::uint32_t> query_timeout;
  std::optional<bool> readonly;
  std::optional<Auth> auth;
  // Although a Value could hold null itself, a null member becomes std::nullopt here, because the
  // optional field tests for null before reading.
  std::optional<Value> options;
  // A defaulted field, unlike the optionals above: an absent key leaves the empty list, but null
  // fails because it is not a sequence.
  std::vector<std::string> tags;
  bool mcp_exposed = false;
};

Settings decode_settings(const Node& node) {
  Settings s;
  // Declaration order doubles as the positional order of the array form, and the nine fields give
  // the "9 elements" in its length message. Adding or moving a field changes those expectations.
  // Unknown keys are allowed here, unlike in decode_auth.
  Record("Settings")
      .required("type", s.type)
      .optional("host", s.host)
      .optional("port", s.port)
      .optional("queryTimeout", s.query_timeout)
      .optional("readonly", s.readonly)
      .optional("auth", s.auth, decode_auth)
      .optional("options", s.options)
      .defaulted("tags", s.tags)
      .defaulted("mcpExposed", s.mcp_exposed)
      .decode(node);
  return s;
}

// Returns the failure message without a position, or an empty string when the text decodes. A
// parse failure would be returned the same way, since parsing happens inside the try.
std::string value_failure(std::string_view text) {
  try {
    // The parsed temporary lives until the end of this full expression, which keeps the Value
    // behind the Node valid for the whole decode.
    decode(parse(text), decode_settings);
  } catch (const JsonError& error) {
    return error.what();
  }
  return "";
}

TEST(JsonRecord, ReportsTheReadersMessages) {
  struct Case {
    const char* text;
    const char* message;  // "" = decodes
  };
  // Number rows separate two failures: 65536 is an integer outside u16, so it is an invalid value,
  // while 3306.0 and 1e3 are floating point and so an invalid type, even though they are whole
  // numbers. An enumeration in object form needs exactly one key, with null as its value.
  const Case cases[] = {
      {R"({"type":"postgresql"})", ""},
      {R"({})", "missing field `type`"},
      {R"({"host":"h"})", "missing field `type`"},
      {R"(null)", "invalid type: null, expected struct Settings"},
      {R"("sqlite")", "invalid type: string \"sqlite\", expected struct Settings"},
      {R"({"type":"Postgresql"})", "unknown variant `Postgresql`, expected one of `postgresql`, `mysql`, `sqlite`"},
      {R"({"type":"pg"})", "unknown variant `pg`, expected one of `postgresql`, `mysql`, `sqlite`"},
      {R"({"type":" mysql"})", "unknown variant ` mysql`, expected one of `postgresql`, `mysql`, `sqlite`"},
      {R"({"type":{"mysql":null}})", ""},
      {R"({"type":{"mysql":1}})", "invalid type: integer `1`, expected unit"},
      {R"({"type":{"mysql":null,"sqlite":null}})", "invalid value: map, expected map with a single key"},
      {R"({"type":{}})", "invalid value: map, expected map with a single key"},
      {R"({"type":{"oracle":null}})", "unknown variant `oracle`, expected one of `postgresql`, `mysql`, `sqlite`"},
      {R"({"type":3})", "invalid type: integer `3`, expected string or map"},
      {R"({"type":null})", "invalid type: null, expected string or map"},
      {R"({"type":"mysql","port":0})", ""},
      {R"({"type":"mysql","port":65535})", ""},
      {R"({"type":"mysql","port":null})", ""},
      {R"({"type":"mysql","port":65536})", "invalid value: integer `65536`, expected u16"},
      {R"({"type":"mysql","port":-1})", "invalid value: integer `-1`, expected u16"},
      {R"({"type":"mysql","port":3306.0})", "invalid type: floating point `3306.0`, expected u16"},
      {R"({"type":"mysql","port":"3306"})", "invalid type: string \"3306\", expected u16"},
      {R"({"type":"mysql","queryTimeout":4294967295})", ""},
      {R"({"type":"mysql","queryTimeout":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"type":"mysql","queryTimeout":1e3})", "invalid type: floating point `1000.0`, expected u32"},
      {R"({"type":"mysql","readonly":null})", ""},
      {R"({"type":"mysql","readonly":"yes"})", "invalid type: string \"yes\", expected a boolean"},
      {R"({"type":"mysql","mcpExposed":null})", "invalid type: null, expected a boolean"},
      {R"({"type":"mysql","host":5})", "invalid type: integer `5`, expected a string"},
      // Fields are read in the order of the text, missing ones checked at the end.
      {R"({"host":true})", "invalid type: boolean `true`, expected a string"},
      {R"({"type":"mysql","auth":{"user":"u"}})", "missing field `type`"},
      {R"({"type":"mysql","auth":{"type":"password","pass":"x"}})",
       "unknown field `pass`, expected `type` or `user`"},
      {R"({"type":"mysql","auth":null})", ""},
      {R"({"type":"mysql","tags":["a",1]})", "invalid type: integer `1`, expected a string"},
      {R"({"type":"mysql","tags":{}})", "invalid type: map, expected a sequence"},
      {R"({"type":"sqlite","mode":[1,{"x":null}],"foreignKeys":true})", ""},
      // The positional form gives the fields in declaration order.
      {R"(["sqlite","h",5432])", ""},
      {R"([])", "invalid length 0, expected struct Settings with 9 elements"},
      {R"(["sqlite",null,null,null,null,null,null,[],false,1])", "invalid length 10, expected fewer elements in array"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(value_failure(c.text), c.message);
  }
}

TEST(JsonRecord, ReadsEveryFieldKind) {
  const Settings s = decode_text(
      R"({"mcpExposed":true,"type":{"sqlite":null},"host":"","port":5432,"readonly":false,
          "auth":{"type":"password","user":"ann"},"options":{"b":1,"a":[2]},"tags":["x","y"]})",
      decode_settings);
  EXPECT_EQ(s.type, Engine::Sqlite);
  // Comparing an optional with a plain value also requires it to be present, so this tells an
  // empty host from an absent one; the same goes for the false below.
  EXPECT_EQ(s.host, "");
  EXPECT_EQ(s.port, 5432);
  EXPECT_EQ(s.readonly, false);
  // ASSERT stops the test here if auth is absent, before the lines below dereference it.
  ASSERT_TRUE(s.auth.has_value());
  EXPECT_EQ(s.auth->kind, AuthKind::Password);
  EXPECT_EQ(s.auth->user, "ann");
  ASSERT_TRUE(s.options.has_value());
  // Expecting b before a shows that a Value keeps members in the order of the text rather than
  // sorted.
  EXPECT_EQ(write(*s.options), R"({"b":1,"a":[2]})");
  EXPECT_EQ(s.tags, (std::vector<std::string>{"x", "y"}));
  EXPECT_TRUE(s.mcp_exposed);
  EXPECT_EQ(wire_name_of(s.type), "sqlite");

  const Settings bare = decode_text(R"({"type":"mysql","options":null})", decode_settings);
  EXPECT_FALSE(bare.host || bare.port || bare.readonly || bare.auth || bare.options);
  EXPECT_FALSE(bare.mcp_exposed);
}

TEST(JsonRecord, TextFailuresCarryLineAndColumn) {
  struct Case {
    const char* text;
    const char* message;
    // The path leads to the failing value, with list indexes in brackets. A missing field is
    // reported at the record that lacks it ("auth"), an unknown one at the key itself ("auth.x").
    const char* path;
  };
  // Columns count from 1 and point at the last character of what failed: in {"port":"x"} the
  // closing quote of the value is column 11. For an unknown or duplicate key it is the key's
  // closing quote, and for a missing field the record's closing brace.
  const Case cases[] = {
      {R"({})", "missing field `type` at line 1 column 2", ""},
      {R"({"port":"x"})", "invalid type: string \"x\", expected u16 at line 1 column 11", "port"},
      {"{\n  \"type\": \"pg\"\n}", "unknown variant `pg`, expected one of `postgresql`, `mysql`, `sqlite` at line 2 column 14",
       "type"},
      {R"({"type":"mysql","port":70000})", "invalid value: integer `70000`, expected u16 at line 1 column 28", "port"},
      {R"({"type":"mysql","auth":{}})", "missing field `type` at line 1 column 25", "auth"},
      {R"({"type":"mysql","auth":{"type":"none","x":1}})",
       "unknown field `x`, expected `type` or `user` at line 1 column 41", "auth.x"},
      {R"({"type":"mysql","tags":["a", 7 ,"b"]})", "invalid type: integer `7`, expected a string at line 1 column 30",
       "tags[1]"},
      {R"({"type":"mysql","host":"a","host":"b"})", "duplicate field `host` at line 1 column 33", "host"},
      {R"({"type":"mysql"} x)", "trailing characters at line 1 column 18", ""},
      {R"([])", "invalid length 0, expected struct Settings with 9 elements at line 1 column 2", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      decode_text(c.text, decode_settings);
      // Reached only when nothing was thrown; it records a failure and lets the remaining rows
      // run.
      ADD_FAILURE() << "decoded";
    } catch (const JsonError& error) {
      EXPECT_EQ(std::string(error.what()), c.message);
      EXPECT_EQ(path_to_string(error.path()), c.path);
    }
  }
}

TEST(JsonDecode, ChecksIntegerRanges) {
  struct Case {
    const char* text;
    // A plain function pointer is enough because the lambdas capture nothing; each row picks its
    // own target type this way.
    std::string (*read)(const Value&);
    const char* expected;  // decoded value, or the failure
  };
  // Rows sit on a limit or one step past it, such as -128 and -129 for i8. The value
  // 9223372036854775808 is one too many for i64, yet larger ones still fit u64, so unsigned values
  // must survive parsing intact.
  const Case cases[] = {
      {"-128", [](const Value& v) { return std::to_string(decode<std::int8_t>(v)); }, "-128"},
      {"-129", [](const Value& v) { return std::to_string(decode<std::int8_t>(v)); },
       "invalid value: integer `-129`, expected i8"},
      {"9223372036854775807", [](const Value& v) { return std::to_string(decode<std::int64_t>(v)); },
       "9223372036854775807"},
      {"9223372036854775808", [](const Value& v) { return std::to_string(decode<std::int64_t>(v)); },
       "invalid value: integer `9223372036854775808`, expected i64"},
      {"-9223372036854775808", [](const Value& v) { return std::to_string(decode<std::int64_t>(v)); },
       "-9223372036854775808"},
      {"18446744073709551615", [](const Value& v) { return std::to_string(decode<std::uint64_t>(v)); },
       "18446744073709551615"},
      {"-1", [](const Value& v) { return std::to_string(decode<std::uint64_t>(v)); },
       "invalid value: integer `-1`, expected u64"},
      {"2147483648", [](const Value& v) { return std::to_string(decode<std::int32_t>(v)); },
       "invalid value: integer `2147483648`, expected i32"},
      {"true", [](const Value& v) { return std::to_string(decode<std::int32_t>(v)); },
       "invalid type: boolean `true`, expected i32"},
      {"7", [](const Value& v) { return std::to_string(decode<double>(v)); }, "7.000000"},
      {"\"7\"", [](const Value& v) { return std::to_string(decode<double>(v)); },
       "invalid type: string \"7\", expected f64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string got;
    try {
      got = c.read(parse(c.text));
    } catch (const JsonError& error) {
      got = error.what();
    }
    EXPECT_EQ(got, c.expected);
  }
}

TEST(JsonDecode, ReadsEnumeratorsFromAnyNameTable) {
  // Listed in the opposite order to the enumeration, so a result cast straight from the index
  // would be wrong: "pw" is index 1 here, while Password has the value 0.
  const std::array<AuthKind, 2> kinds{AuthKind::None, AuthKind::Password};
  auto name_of = [](AuthKind k) { return k == AuthKind::None ? std::string_view("off") : std::string_view("pw"); };
  auto read = [&](const Node& n) { return n.variant_of(kinds, name_of); };
  EXPECT_EQ(decode(parse(R"("pw")"), read), AuthKind::Password);
  EXPECT_EQ(decode(parse(R"({"off":null})"), read), AuthKind::None);
  try {
    // "none" is a wire name in EnumWireNames<AuthKind>, but variant_of knows only the names it is
    // given, so it must be refused.
    decode(parse(R"("none")"), read);
    ADD_FAILURE() << "decoded";
  } catch (const JsonError& error) {
    EXPECT_STREQ(error.what(), "unknown variant `none`, expected `off` or `pw`");
  }
}

TEST(JsonDecode, QuotesStringsLikeADebugPrint) {
  EXPECT_EQ(quote_debug("a\"b\\c\n\t\x1b"), R"("a\"b\\c\n\t\u{1b}")");
  // The explicit length keeps the text after the NUL; built from the pointer alone, the string
  // would end at "x".
  const std::string nul("x\0y", 3);
  EXPECT_EQ(quote_debug(nul), R"("x\0y")");
  EXPECT_EQ(quote_debug(nul, NulEscape::Unicode), R"("x\u{0}y")");
  EXPECT_EQ(describe_unexpected(parse(R"("it's")")), R"(string "it's")");
}

}  // namespace
}  // namespace quorvelin::support::json
