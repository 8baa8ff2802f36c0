// The property both the fuzz target and the seed-corpus test check on any text:
// parsing ends in a command or a ShellError, and every document of an accepted
// command is valid BSON. Returns an empty string when the property holds.
#pragma once

#include <string>
#include <string_view>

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

inline std::string check_text(std::string_view text) {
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
