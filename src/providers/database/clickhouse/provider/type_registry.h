// ClickHouse type texts and quoting: what a server type text means for a result
// column, the truth of the server's 0/1 flag cells, and the quoting of literals,
// identifiers and database.table references. Pure functions; none throws.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "domain/database/query_result.h"

namespace quorvelin::providers::clickhouse {

struct TypeInfo {
  /// The innermost type once Nullable and LowCardinality are taken off, trimmed.
  std::string type_text;
  bool nullable = false;
  /// Not one of the recognised scalar types (composite or unknown).
  bool degraded = false;
  /// Absent for values that carry their own shape (arrays, maps, tuples, JSON).
  std::optional<domain::ParamKind> kind;
  /// Set where a Variant or Dynamic was read with its floats as text: each cell is
  /// [active type, value, one element per entry], an entry's element standing for
  /// the value while that type is active. An empty entry stands for every type that
  /// names a float, its element the server's text of the value.
  std::vector<std::string> float_alternatives;
  /// Set where a Variant or Dynamic was read as [active type, value, elements…],
  /// with or without float entries.
  bool active_type_read = false;
  /// A cell so read is shown {"$type": active type, "$value": the cell} unless its
  /// text alone is written back as the same type (a Dynamic's String) or it is NULL,
  /// so that an unchanged write-back keeps the stored type.
  bool mark_active_type = false;
};

TypeInfo normalize_type(std::string_view type_text);
/// The text inside `wrapper(...)` (name matched ASCII case-insensitively), when the
/// parentheses balance; otherwise absent.
std::optional<std::string> strip_type_wrapper(std::string_view type_text, std::string_view wrapper);
/// The text up to the first "(" or blank.
std::string base_type_name(std::string_view type_text);
bool cell_is_true(const domain::JsonValue& cell);

/// Where the floats of a value are: a float itself, or an array, map or tuple that
/// holds them (through Nullable and LowCardinality). Anything else is Other, floats
/// inside it included (a Variant's are not looked at).
struct TypeShape {
  enum class Kind : std::uint8_t { Float, Array, Map, Tuple, Other };
  Kind kind = Kind::Other;
  /// An array's element; a map's key and value; a tuple's elements in order.
  std::vector<TypeShape> items;
  bool holds_float() const;
};
TypeShape type_shape(std::string_view type_text);
/// The type with every float that type_shape finds spelt String (Nullable and
/// LowCardinality kept, tuple element names kept), for a CAST that reads each
/// float as the server's own text of it.
std::string floats_as_strings(std::string_view type_text);

std::string unquote_identifier(std::string_view name);
/// Splits at the first dot outside quotes: (database part, table part), unquoted.
std::pair<std::optional<std::string>, std::string> split_qualified_name(std::string_view reference);
/// `db`.`table` for DDL texts; a qualifier inside the reference wins over `database`.
std::string qualified_name(std::string_view database, std::string_view reference);

}  // namespace quorvelin::providers::clickhouse
