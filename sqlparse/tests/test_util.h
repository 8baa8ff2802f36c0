// Helpers shared by the parser tests.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "sqlparse/sqlparse.h"

namespace sqlparse::testing {

/// Statement kinds joined by commas ("Query,Insert"), or "error: <message>".
inline std::string kinds_of(std::string_view text, Dialect dialect) {
  auto result = parse(text, dialect);
  if (!result) return "error: " + result.error().message;
  std::string out;
  for (const auto& st : result.value()) {
    if (!out.empty()) out += ",";
    out += statement_kind_name(st->kind);
  }
  return out;
}

/// The single statement of a text that must parse into exactly one.
inline StatementPtr parse_one(std::string_view text, Dialect dialect) {
  auto result = parse(text, dialect);
  if (!result) {
    ADD_FAILURE() << "parse failed: " << result.error().message << " in: " << text;
    return nullptr;
  }
  if (result.value().size() != 1) {
    ADD_FAILURE() << "expected one statement in: " << text;
    return nullptr;
  }
  return std::move(result.value().front());
}

inline std::string_view dialect_label(Dialect d) { return dialect_name(d); }

}  // namespace sqlparse::testing
