// Parameters bound to SQLite statements: each parameter's SQLite value, and the
// positional binding of those values without copies.
// Errors: bind_values throws RES_002; binding throws SqliteFailure.
#pragma once

#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "domain/database/param_value.h"

namespace quorvelin::providers::sqlite::sqlite_helpers {

struct Blob {
  std::vector<std::uint8_t> bytes;
};
using BindValue = std::variant<std::monostate, std::int64_t, double, std::string, Blob>;

/// The SQLite value of each parameter; RES_002 "SQLite does not support param kind
/// {}" for the first kind it cannot bind.
std::vector<BindValue> bind_values(const domain::ParamList& params);
/// The same, moving texts and bytes out of `params`.
std::vector<BindValue> bind_values(domain::ParamList&& params);

/// Binds positionally without copying: `values` must outlive the statement's
/// run (until it is reset, rebound or finalized). "Wrong number of parameters passed to query. Got {}, needed
/// {}" when the counts differ (Got is needed + 1 when there are too many).
void bind_all(sqlite3* db, sqlite3_stmt* stmt, const std::vector<BindValue>& values);
/// The same for `count` values from `first`.
void bind_range(sqlite3* db, sqlite3_stmt* stmt, const BindValue* first, std::size_t count);
/// Binds `count` parameters from `first` as bind_values would convert them, texts
/// without a copy: the parameters must outlive the statement's run.
void bind_params(sqlite3* db, sqlite3_stmt* stmt, const domain::ParamValue* first, std::size_t count);

}  // namespace quorvelin::providers::sqlite::sqlite_helpers
