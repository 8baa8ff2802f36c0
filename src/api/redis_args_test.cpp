/*
 * Checks the payload decoder by running JSON texts through it and comparing one string per case.
 * decode_payload parses and decodes, then returns either the summary of the result or the error
 * text with a prefix, so accepted and refused inputs share one table. The exact messages are
 * compared, which makes their wording and the order of the decoder's checks part of the test. The
 * field pair decoder is called directly at the end.
 */
#include "api/redis_args.h"

#include <gtest/gtest.h>

namespace quorvelin::lib {
namespace {

using Json = nlohmann::ordered_json;
using domain::CreateRedisKeyPayload;

// A short rendering of a decoded payload, to compare in one table.
std::string summary(const CreateRedisKeyPayload& p) {
  // The last branch takes whatever is not named before it, which today is the stream. A new
  // variant needs its own branch, or it would be rendered as a stream or fail to compile.
  return std::visit(
      [](const auto& c) -> std::string {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, CreateRedisKeyPayload::String>) return "string:" + c.value;
        else if constexpr (std::is_same_v<T, CreateRedisKeyPayload::List>) return "list:" + std::to_string(c.values.size());
        else if constexpr (std::is_same_v<T, CreateRedisKeyPayload::Set>) return "set:" + std::to_string(c.members.size());
        else if constexpr (std::is_same_v<T, CreateRedisKeyPayload::Zset>) {
          // std::to_string prints a double with six decimals, so a score of 3 appears as 3.000000
          // in the table.
          std::string out = "zset:";
          for (const auto& e : c.entries) out += e.member + "=" + std::to_string(e.score) + ";";
          return out;
        } else if constexpr (std::is_same_v<T, CreateRedisKeyPayload::Hash>) {
          std::string out = "hash:";
          for (const auto& f : c.fields) out += f.field + "=" + f.value + ";";
          return out;
        } else {
          return "stream:" + std::to_string(c.fields.size());
        }
      },
      p.content);
}

// Only ArgDecodeError becomes text. A case that is not valid JSON throws from the parser and fails
// the test.
std::string decode_payload(const std::string& json) {
  try {
    return summary(ArgDecode<CreateRedisKeyPayload>::decode(Json::parse(json)));
  } catch (const ArgDecodeError& e) {
    return std::string("error: ") + e.what();
  }
}

TEST(RedisPayloadArgs, DecodesBothFormsAndNamesTheFirstFault) {
  struct Case {
    const char* json;
    std::string expected;
  };
  // The accepted inputs put kind last, add an unknown ttl key, and mix both record forms in one
  // list. In the refused ones the first fault decides: an empty pair object lacks both keys, but
  // only field is named.
  const std::vector<Case> cases = {
      {R"({"kind":"string","value":""})", "string:"},
      {R"({"value":"v","kind":"string"})", "string:v"},
      {R"({"kind":"list","values":[]})", "list:0"},
      {R"({"kind":"set","members":["a"],"ttl":5})", "set:1"},
      {R"(["string","v"])", "string:v"},
      {R"({"kind":"hash","fields":[["f","v"],{"value":"2","field":"g"}]})", "hash:f=v;g=2;"},
      {R"({"kind":"zset","entries":[{"score":3,"member":"m"},[1.5,"n"]]})", "zset:m=3.000000;n=1.500000;"},
      {R"(5)", "error: invalid type: integer `5`, expected internally tagged enum CreateRedisKeyPayload"},
      {R"({"value":"v"})", "error: missing field `kind`"},
      {R"([])", "error: missing field `kind`"},
      {R"({"kind":3})", "error: invalid type: integer `3`, expected variant identifier"},
      {R"({"kind":"List","values":[]})",
       "error: unknown variant `List`, expected one of `string`, `hash`, `list`, `set`, `zset`, `stream`"},
      {R"({"kind":"list","members":["a"]})", "error: missing field `values`"},
      {R"(["string"])", "error: invalid length 0, expected struct variant CreateRedisKeyPayload::String with 1 element"},
      {R"(["string","v","w"])", "error: invalid length 2, expected 1 element in sequence"},
      {R"({"kind":"list","values":"a"})", "error: invalid type: string \"a\", expected a sequence"},
      {R"({"kind":"list","values":["a",1]})", "error: invalid type: integer `1`, expected a string"},
      {R"({"kind":"hash","fields":[{"field":"f"}]})", "error: missing field `value`"},
      {R"({"kind":"hash","fields":[{}]})", "error: missing field `field`"},
      {R"({"kind":"hash","fields":["f"]})", "error: invalid type: string \"f\", expected struct RedisFieldPair"},
      {R"({"kind":"hash","fields":[["f"]]})", "error: invalid length 1, expected struct RedisFieldPair with 2 elements"},
      {R"({"kind":"hash","fields":[["f","v","w"]]})", "error: invalid length 3, expected 2 elements in sequence"},
      {R"({"kind":"zset","entries":[{"member":"m"}]})", "error: missing field `score`"},
      {R"({"kind":"zset","entries":[{"score":"3","member":"m"}]})", "error: invalid type: string \"3\", expected f64"},
      {R"({"kind":"zset","entries":[{"score":null,"member":"m"}]})", "error: invalid type: null, expected f64"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(decode_payload(c.json), c.expected);
  }
  // As redis_xadd's own fields argument a long record is worded differently.
  try {
    ArgDecode<domain::RedisFieldPair>::decode(Json::parse(R"(["f","v","w"])"));
    // Without this line a decoder that accepted three elements would pass unnoticed, as the check
    // below runs only after a throw.
    ADD_FAILURE() << "accepted";
  } catch (const ArgDecodeError& e) {
    EXPECT_STREQ(e.what(), "invalid length 3, expected fewer elements in array");
  }
}

}  // namespace
}  // namespace quorvelin::lib
