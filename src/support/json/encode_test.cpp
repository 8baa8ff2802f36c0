/*
 * Defines a small record with its wire names and field list, then compares the written JSON as
 * exact text, so member order and spacing count too.
 */
#include "support/json/encode.h"

#include <gtest/gtest.h>

#include "support/json/decode.h"
#include "support/json/writer.h"

namespace quorvelin::support::json {
namespace {

enum class Mode { Disable, Require };

}  // namespace

// A specialization must sit in a namespace enclosing its primary template, so the unnamed
// namespace is closed around it.
template <>
struct EnumWireNames<Mode> {
  static constexpr std::array<std::string_view, 2> kNames{"disable", "require"};
};

namespace {

struct Block {
  Mode mode = Mode::Disable;
  std::optional<std::string> ca;
  std::vector<std::optional<int>> ports;
  bool has_key = false;
};

}  // namespace

template <>
struct Encode<Block> {
  static Value encode(const Block& b) {
    // An unset ca and a false has_key leave no member behind, whereas empty ports are still
    // written as [].
    return ObjectBuilder().field("mode", b.mode).optional("ca", b.ca).field("ports", b.ports).flag("hasKey", b.has_key).build();
  }
};

namespace {

TEST(JsonEncode, FollowsTheWritingRules) {
  struct Case {
    const char* name;
    Block block;
    const char* json;
  };
  // A ca that is set but empty stays as "", and a nullopt port becomes null, keeping its place in
  // the array.
  const Case cases[] = {
      {"bare", Block{}, R"({"mode":"disable","ports":[]})"},
      {"everything", Block{Mode::Require, std::string(""), {5432, std::nullopt}, true},
       R"({"mode":"require","ca":"","ports":[5432,null],"hasKey":true})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(write(to_value(c.block)), c.json);
  }
  // Nested records keep the field order of their builder.
  const Value outer = ObjectBuilder().optional("ssl", std::optional<Block>(Block{})).field("n", 1).build();
  EXPECT_EQ(write(outer), R"({"ssl":{"mode":"disable","ports":[]},"n":1})");
}

}  // namespace
}  // namespace quorvelin::support::json
