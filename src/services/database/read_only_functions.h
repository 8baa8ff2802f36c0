// The function check of statements on a read-only connection and of outside
// agents' statements: the text must parse in the engine's grammar (MySQL both
// with and without backslash escapes) and call only built-in functions known to
// be free of side effects. A read-only transaction does not stop a function that
// writes a file, opens a session elsewhere or runs text of its own, so whatever
// is not known harmless is refused before the text is sent.
//
// Pure functions; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "domain/database/sql_dialect.h"

namespace quorvelin::services::database::read_only {

struct FunctionRefusal {
  enum class Why {
    NotParsed,        ///< the engine's grammar cannot read the text
    QuotesAmbiguous,  ///< MySQL: reads one way with backslash escapes, fails without
    NotKnownHarmless  ///< calls `name`, which is not on the list
  };
  Why why = Why::NotParsed;
  /// The refused name as written (parts joined by dots, quotes kept).
  std::string name;
};

/// Nothing when every reading parses and every called name is allowed.
std::optional<FunctionRefusal> refused_function(std::string_view statement, domain::SqlDialect dialect);

/// The sentence the page shows after "Connection '...' is in read-only mode. ".
std::string refusal_sentence(const FunctionRefusal& refusal);

}  // namespace quorvelin::services::database::read_only
