// One fetched cell (text or binary protocol) to its JSON value.
//
// Conversion never fails: a cell that no read for its type can decode is null.
// Pure functions, safe from any thread.
#pragma once

#include <mysql.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "domain/database/query_result.h"
#include "providers/database/mysql/provider/column_meta.h"
#include "support/json/utf8.h"

namespace quorvelin::providers::mysql::helpers {

/// One fetched cell. Text-protocol cells and binary-protocol strings hold bytes;
/// binary-protocol numbers and temporals hold their typed value.
struct RawCell {
  enum class Form : std::uint8_t { Null, Bytes, Int, UInt, Double, Temporal };
  Form form = Form::Null;
  std::string bytes;
  std::int64_t i = 0;
  std::uint64_t u = 0;
  double d = 0;
  MYSQL_TIME time{};
  /// Set when `bytes` holds only the start of a longer value: its length in
  /// bytes and in UTF-8 characters.
  std::uint64_t full_length = 0;
  std::uint64_t full_chars = 0;
};
using RawRow = std::vector<RawCell>;

/// The JSON value of one cell.
domain::JsonValue cell_to_json(const ColumnMeta& column, const RawCell& cell);

/// True when `bytes` is well-formed UTF-8.
using support::json::is_valid_utf8;
/// Standard Base64, padded: the text of a binary cell.
std::string base64(std::string_view bytes);

}  // namespace quorvelin::providers::mysql::helpers
