// Shell literals to MongoDB Extended JSON (version 2).
//
// Constructors (ObjectId('...'), NumberLong(5), BinData(0, '...')), regular
// expression literals and the identifiers NaN, Infinity, MinKey and MaxKey become
// the Extended JSON wrapper objects of their BSON types. Argument texts are copied
// as written: the Extended JSON reader checks them later.
//
// Thread safety: pure functions.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "providers/database/mongodb/command/error.h"
#include "providers/database/mongodb/command/shell_value.h"

namespace quorvelin::providers::mongodb::mongo_literals {

/// Objects keep insertion order; a replaced key keeps its first position.
using Json = nlohmann::ordered_json;

/// Throws ShellError ("unknown constructor: Foo()", "unsupported identifier: x", ...)
/// at the first failing value, depth first in source order.
Json shell_value_to_json(const ShellValue& value);
Json convert_constructor(std::string_view name, const std::vector<ShellValue>& args);
Json convert_identifier(std::string_view text);

/// The shortest text that reads back to the same double; an integral value keeps
/// ".0" when `keep_fraction` (5.0 gives "5.0", else "5").
std::string shortest_double(double value, bool keep_fraction);

}  // namespace quorvelin::providers::mongodb::mongo_literals
