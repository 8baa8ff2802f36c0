// The property both the fuzz target and the seed-corpus test check on any text:
// parsing ends in a command or a ShellError, every document of an accepted command
// is valid BSON, and every object argument the direct BSON writer takes gives the
// bytes the Extended JSON reader gives. Returns an empty string when it holds.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "providers/database/mongodb/command/detail/direct_bson.h"
#include "providers/database/mongodb/command/detail/utf8.h"
#include "providers/database/mongodb/command/parser.h"

namespace quorvelin::providers::mongodb::fuzz {

inline std::string check_document(const BsonDocument& d) {
  bson_t b = d.view();
  std::size_t offset = 0;
  // A NUL inside a string value is data (BSON strings carry their length); only
  // keys cannot hold one, and the structure check covers those.
  if (!bson_validate(&b, static_cast<bson_validate_flags_t>(BSON_VALIDATE_UTF8 |
                                                            BSON_VALIDATE_UTF8_ALLOW_NULL),
                     &offset))
    return "invalid BSON at offset " + std::to_string(offset);
  return {};
}

// Object arguments of every method of a text the grammar takes, written both ways.
inline std::string check_direct_route(std::string_view text) {
  std::unique_ptr<ShellTree> tree;
  try {
    tree = parse_query_tree(detail::trim_unicode_space(text));
  } catch (const ShellError&) {
    return {};
  } catch (const ShellSyntaxError&) {
    return {};
  }
  std::string problem;
  auto compare = [&](const ShellValue& v) {
    const auto* object = v.as<ShellObject>();
    if (!object || !problem.empty()) return;
    bson_t b = BSON_INITIALIZER;
    if (detail::append_object_directly(*object, &b)) {
      BsonDocument direct = BsonDocument::from_bson(&b);
      try {
        std::optional<BsonDocument> read = mongo_command::to_bson(v).as_document();
        if (!read || !(*read == direct)) problem = "direct BSON differs from the reader's: " + direct.canonical_json();
      } catch (const ShellError& e) {
        problem = std::string("direct BSON written where the reader fails: ") + e.what();
      }
    }
    bson_destroy(&b);
  };
  std::function<void(ShellNode)> walk = [&](ShellNode n) {
    if (n.rule() == ShellRule::method_call) {
      try {
        for (const ShellValue& v : mongo_command::parse_method_call(n).args) {
          compare(v);
          if (const auto* a = v.as<ShellArray>())
            for (const ShellValue& item : a->items) compare(item);
        }
      } catch (const ShellError&) {
      }
      return;
    }
    for (ShellNode c : n.children()) walk(c);
  };
  walk(tree->root());
  return problem;
}

inline std::string check_text(std::string_view text) {
  if (std::string direct = check_direct_route(text); !direct.empty()) return direct;
  ShellCommand command;
  try {
    command = mongo_command::parse(text);
  } catch (const ShellError& e) {
    if (std::string_view(e.what()).empty()) return "empty error message";
    return {};
  }
  std::string problem;
  auto one = [&](const BsonDocument& d) {
    if (problem.empty()) problem = check_document(d);
  };
  auto maybe = [&](const std::optional<BsonDocument>& d) {
    if (d) one(*d);
  };
  std::visit(
      [&](const auto& k) {
        if constexpr (requires { k.filter; }) one(k.filter);
        if constexpr (requires { k.projection; }) maybe(k.projection);
        if constexpr (requires { k.sort; }) maybe(k.sort);
        if constexpr (requires { k.documents; })
          for (const auto& d : k.documents) one(d);
        if constexpr (requires { k.pipeline; })
          for (const auto& d : k.pipeline) one(d);
        if constexpr (requires { k.options; }) one(k.options);
        if constexpr (requires { k.keys; }) one(k.keys);
        if constexpr (requires { k.replacement; }) one(k.replacement);
        if constexpr (requires { k.command; }) one(k.command);
        if constexpr (requires { k.query; }) one(k.query);
        if constexpr (requires { k.fields; }) maybe(k.fields);
        if constexpr (requires { k.index; })
          if (const auto* d = std::get_if<BsonDocument>(&k.index)) one(*d);
      },
      command.v);
  if constexpr (true) {
    if (const auto* u = command.as<ShellCommand::Update>()) one(u->update);
    if (const auto* f = command.as<ShellCommand::FindAndModify>()) maybe(f->update);
  }
  return problem;
}

}  // namespace quorvelin::providers::mongodb::fuzz
