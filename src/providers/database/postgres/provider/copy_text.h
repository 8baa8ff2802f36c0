// The rows of an INSERT's bound arguments as the text lines of COPY FROM STDIN
// (tab-separated, \N for NULL, backslash escapes), for a bulk load that stores
// exactly what the INSERT would have stored.
//
// An argument is written only when its text, read by the column's own input
// function, gives the value the server would make of the argument itself: the
// column's type, text for a text-like column, an integer for an integer column.
// Anything else (a cast the server would apply, an array in binary form, a value
// out of the plain calendar) makes the rows absent, so that the caller writes
// them with the INSERT instead.
//
// Pure functions; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "providers/database/postgres/provider/param_codec.h"

namespace quorvelin::providers::postgres::copy_text {

/// What a target column's values are read as: its type, or a domain's base type.
struct CopyColumn {
  Oid type = 0;
  bool enumeration = false;
};

/// The lines of `args`, a row of `columns.size()` arguments after another;
/// absent when one of them has no faithful text.
std::optional<std::string> rows_text(const postgres_query::Arguments& args, const std::vector<CopyColumn>& columns);

/// The same lines for values and their column descriptors, bound as
/// postgres_query::bind_all binds them (its errors are thrown), without making the
/// arguments of the cells whose text is plain.
std::optional<std::string> bound_rows_text(const domain::ParamList& params, const domain::ParamHints& hints,
                                           const std::vector<CopyColumn>& columns);

/// Appends `text` with COPY's escapes for backslash, tab, line feed and carriage return.
void append_escaped(std::string& out, std::string_view text);

}  // namespace quorvelin::providers::postgres::copy_text
