// Conversion of one imported JSON value to the typed parameter its column's declared
// type asks for. The type tests look for words in the lower-cased type name, the way
// engines spell their types ("integer", "bigint", "numeric(10,2)", "integer[]").
//
// Pure functions, safe from any thread. import_param_value throws lib::AppError
// (IMPORT_001 for a text or number that does not fit the type, RES_003 for arrays
// and objects the import cannot carry).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "domain/database/param_value.h"
#include "domain/database/query_result.h"

namespace quorvelin::providers::sql_helpers {

/// A declared column type read once, so that a column's cells are converted
/// without looking at its name again.
struct ImportColumnType {
  ImportColumnType() = default;
  explicit ImportColumnType(std::optional<std::string_view> declared_type);
  bool declared = false;
  std::string name;
  bool json = false, boolean = false, integer = false, floating = false, numeric = false, uuid = false;
  /// An integer column whose range goes beyond 64 signed bits (BIGINT UNSIGNED,
  /// UInt64, Int128, UInt256): digits past int64 go to it as a decimal, which the
  /// engine checks against the column.
  bool wide_integer = false;
  /// A ClickHouse Array, Map, Tuple or Nested column: its cells (JSON text or
  /// values, as our exports write them) become a SQL expression of literals that
  /// the statement casts to the type (clickhouse_cell_expression).
  bool clickhouse_composite = false;
  /// A ClickHouse Variant or Dynamic column: a cell marked with its active type
  /// ({"$type", "$value"}, as our exports write one) becomes the expression of
  /// clickhouse_marked_expression; other cells go as before.
  bool clickhouse_alternatives = false;
  /// The engine's float and decimal columns hold no infinity or NaN (the MySQL
  /// family): such a value is refused before it is sent, naming it.
  bool finite_only = false;
  /// A MySQL-family column our exports show as a flag (BOOLEAN is TINYINT(1),
  /// and BIT(1)): true and false, as a JSON value or a text, are 1 and 0.
  bool flag_number = false;
  /// A MySQL-family geometry column: its cell is the well-known text our exports
  /// write, which the statement reads through ST_GeomFromText.
  bool geometry_text = false;
  /// The engine stores a value of any class in any column and converts by the
  /// column's affinity itself (SQLite): a value the type does not read goes as it
  /// is, numbers as numbers, and the engine stores what it stores for it.
  bool any_class = false;
  /// With any_class: a column without affinity (no type, or BLOB), which keeps
  /// each value's own class.
  bool untyped = false;
};

/// The column type for a SQLite table, by the column's affinity.
ImportColumnType sqlite_column_type(std::optional<std::string_view> declared_type);

/// The column type for a ClickHouse table: as ImportColumnType, marked composite
/// where it is one.
ImportColumnType clickhouse_column_type(std::optional<std::string_view> declared_type);
/// Array(…), Map(…), Tuple(…) or Nested(…), bare or inside LowCardinality/Nullable.
bool is_clickhouse_composite(std::string_view type_name);
/// A ClickHouse expression for `json` (a JSON text) as a value of `type`, for
/// CAST(… AS type): arrays as [..], maps as map(k, v, …), tuples as tuple(..) from an
/// array or, for named elements, an object; scalars as quoted texts (escaped), NULL
/// and booleans bare, a string marked with its bytes ({"$text", "$bytes"}, as a
/// ClickHouse read shows one that is not UTF-8) as unhex of them. Throws
/// IMPORT_001 naming what does not fit the type.
std::string clickhouse_cell_expression(std::string_view json, std::string_view type);

/// A ClickHouse map whose keys a JSON object cannot carry (bytes that are not UTF-8)
/// is the object {"$map": [[key, value], …]}, its pairs in the stored order, each
/// such key marked with its bytes; a map whose only key is "$map" takes that form
/// too, so the form never stands for anything else.
inline constexpr std::string_view kMapPairsKey = "$map";
/// A ClickHouse Variant's or Dynamic's cell whose text alone could be read back as
/// another type is {"$type": its active type, "$value": the cell}.
inline constexpr std::string_view kActiveTypeKey = "$type";
inline constexpr std::string_view kActiveValueKey = "$value";
/// The pairs of a map in that form, or null when `value` is not in it.
const domain::JsonValue* map_pairs(const domain::JsonValue& value);
/// A Variant or Dynamic column (the whole type, after Nullable and LowCardinality).
bool is_clickhouse_alternatives(std::string_view type_name);
/// The mark {"$type", "$value"} that `value` is, or that a text holds as its whole
/// JSON (as a CSV field or a kept member carries it); nothing for another value.
std::optional<domain::JsonValue> active_type_mark(const domain::JsonValue& value);
/// The expression of a marked cell as the column's type: its value cast to its
/// active type (into a Variant through the Variant of that type alone, since the
/// server parses a String cast into a Variant holding more), then to the column's.
/// A value of an array, map or tuple type is its JSON text, or the server's own
/// text of it; a scalar its text. Nothing when `mark` is not a mark; VALID_001 for
/// a "$type" that names nothing, IMPORT_001 for a value its type cannot take.
std::optional<std::string> clickhouse_marked_expression(const domain::JsonValue& mark, std::string_view column_type);
/// NULL cast to the column's type. A bare NULL in a Variant or Dynamic column that
/// follows a row of expressions in the same VALUES is stored by the server as the
/// Int64 0 (ClickHouse 26.7), so beside marked cells a NULL goes cast.
std::string clickhouse_typed_null(std::string_view column_type);

/// The typed parameter for `value`, or nullopt for SQL NULL.
std::optional<domain::ParamValue> import_param_value(const domain::JsonValue& value,
                                                     std::optional<std::string_view> declared_type);
std::optional<domain::ParamValue> import_param_value(const domain::JsonValue& value, const ImportColumnType& type);
/// The same for a value the caller gives up: a text moves into the parameter.
std::optional<domain::ParamValue> import_param_value(domain::JsonValue&& value, const ImportColumnType& type);
/// What import_param_value gives for a JSON string of `text`, and for a JSON
/// integer or double, with no JSON value made: a CSV field read as written.
/// Only for a type that is neither JSON nor a ClickHouse composite or marked value.
domain::ParamValue import_text_param(std::string&& text, const ImportColumnType& type);
domain::ParamValue import_number_param(std::int64_t number, const ImportColumnType& type);
domain::ParamValue import_number_param(double number, const ImportColumnType& type);

/// A cell that holds JSON text exactly as a file wrote it: it goes to its column
/// as that text (a document column parses it itself), never parsed and written
/// again, which would reorder keys, drop repeated ones and round long numbers.
/// Marked as a binary value, which no parsed file produces.
domain::JsonValue json_text_cell(std::string_view text);
/// The text of a json_text_cell, or nullopt for any other value.
std::optional<std::string_view> json_text_of(const domain::JsonValue& value);

/// Bytes that are not UTF-8 in a text value, as our JSON exports and ClickHouse
/// reads mark them: {"$text": shown with U+FFFD, "$bytes": Base64 of the bytes}.
/// The bytes, or nullopt for any other value; IMPORT_001 for unreadable Base64.
std::optional<std::vector<std::uint8_t>> marked_text_bytes(const domain::JsonValue& value);
/// Binary as our exports mark it, {"$base64": "…"}: its bytes, or nullopt for
/// any other value; IMPORT_001 for unreadable Base64.
std::optional<std::vector<std::uint8_t>> marked_base64(const domain::JsonValue& value);

/// A document written in our JSON files as {"$json": "<its text>"}: the
/// document null, which would read back as NULL, and an object of that very
/// shape. The marked text, or nullopt for any other value.
std::optional<std::string_view> marked_document_text(const domain::JsonValue& value);

/// Whether a document column's text that our parser refuses still has a
/// document's shape (an object, an array or a number, such as `{"e": 1e400}`,
/// which PostgreSQL's json keeps): it goes as the document's text, for the
/// engine to read, not as a string.
bool document_shaped(std::string_view text);

/// The whole lower-cased name is json or jsonb.
bool is_json_type(std::string_view type_name);
/// Contains int or serial, and not interval.
bool is_integer_type(std::string_view type_name);
/// Contains real, float or double.
bool is_float_type(std::string_view type_name);
/// Contains uuid.
bool is_uuid_type(std::string_view type_name);
/// Contains text or char (varchar, longtext, character varying…).
bool is_text_type(std::string_view type_name);

}  // namespace quorvelin::providers::sql_helpers
