/*
 * Turns text rows about a table's columns and key into column descriptors and a primary-key list.
 * A column's data type is looked up twice, in lower case for the parameter kind and in upper case
 * for the native type, and the full column type then supplies signedness and the number in
 * parentheses. These details travel inside the descriptor as JSON, written by to_json and read by
 * from_json, so both must agree on keys and numeric type codes. Nothing here queries the server or
 * keeps state between calls.
 */
#include "providers/database/mysql/provider/schema_loader.h"

#include <array>
#include <charconv>
#include <utility>

#include "providers/database/utils/sql/sql_text.h"

namespace quorvelin::providers::mysql::schema_loader {
namespace {

using domain::ParamKind;

// Keys must stay lower case, because lookup_param_kind lowers its input before comparing. A type
// left out, such as json or enum, is treated as a string by descriptor_from_row.
constexpr std::array<KindRow, 26> kKindTable{{
    {"boolean", ParamKind::Bool},       {"tinyint", ParamKind::Int32},    {"smallint", ParamKind::Int32},
    {"mediumint", ParamKind::Int32},    {"int", ParamKind::Int32},        {"bigint", ParamKind::Int64},
    {"float", ParamKind::Float32},      {"double", ParamKind::Float64},   {"decimal", ParamKind::Decimal},
    {"numeric", ParamKind::Decimal},    {"char", ParamKind::String},      {"varchar", ParamKind::String},
    {"text", ParamKind::String},        {"tinytext", ParamKind::String},  {"mediumtext", ParamKind::String},
    {"longtext", ParamKind::String},    {"binary", ParamKind::Bytes},     {"varbinary", ParamKind::Bytes},
    {"blob", ParamKind::Bytes},         {"tinyblob", ParamKind::Bytes},   {"mediumblob", ParamKind::Bytes},
    {"longblob", ParamKind::Bytes},     {"timestamp", ParamKind::Datetime}, {"datetime", ParamKind::Datetime},
    {"date", ParamKind::Date},          {"time", ParamKind::Time},
}};

// Keys are upper case and compared exactly. Two names may share one type, as INT and INTEGER do.
constexpr std::array<std::pair<std::string_view, NativeType>, 35> kNativeTable{{
    {"TINYINT", NativeType::TinyInt},     {"SMALLINT", NativeType::SmallInt},   {"MEDIUMINT", NativeType::MediumInt},
    {"INT", NativeType::Int},             {"INTEGER", NativeType::Int},         {"BIGINT", NativeType::BigInt},
    {"FLOAT", NativeType::Float},         {"DOUBLE", NativeType::Double},       {"DECIMAL", NativeType::Decimal},
    {"NUMERIC", NativeType::Decimal},     {"CHAR", NativeType::Char},           {"VARCHAR", NativeType::Varchar},
    {"TEXT", NativeType::Text},           {"TINYTEXT", NativeType::TinyText},   {"MEDIUMTEXT", NativeType::MediumText},
    {"LONGTEXT", NativeType::LongText},   {"BINARY", NativeType::Binary},       {"VARBINARY", NativeType::VarBinary},
    {"BLOB", NativeType::Blob},           {"TINYBLOB", NativeType::TinyBlob},   {"MEDIUMBLOB", NativeType::MediumBlob},
    {"LONGBLOB", NativeType::LongBlob},   {"DATE", NativeType::Date},           {"DATETIME", NativeType::Datetime},
    {"TIMESTAMP", NativeType::Timestamp}, {"TIME", NativeType::Time},           {"YEAR", NativeType::Year},
    {"ENUM", NativeType::Enum},           {"SET", NativeType::Set},             {"JSON", NativeType::Json},
    {"BIT", NativeType::Bit},             {"GEOMETRY", NativeType::Geometry},   {"POINT", NativeType::Point},
    {"LINESTRING", NativeType::LineString}, {"POLYGON", NativeType::Polygon},
}};

// Relies on the enum order: the five integer types come first, with codes 0 to 4, so a new type
// placed among them would change the answer.
bool is_integer(NativeType t) { return static_cast<std::uint8_t>(t) <= static_cast<std::uint8_t>(NativeType::BigInt); }

// Returns the first number that directly follows an opening parenthesis, allowing for whitespace:
// "decimal(10,2)" gives 10 and "longtext" gives nothing.
std::optional<std::uint32_t> first_parenthesised_number(std::string_view text) {
  for (std::size_t open = text.find('('); open != std::string_view::npos; open = text.find('(', open + 1)) {
    std::size_t i = open + 1;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r' ||
                               text[i] == '\f' || text[i] == '\v')) {
      ++i;
    }
    std::size_t start = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    // No digit after this parenthesis, as in "enum('a')", so the search moves on to the next one.
    if (i == start) continue;
    std::uint32_t value = 0;
    auto [end, ec] = std::from_chars(text.data() + start, text.data() + i, value);
    // A number too large for 32 bits, such as 4294967296, ends the search with no value instead of
    // a wrapped one.
    if (ec != std::errc() || end != text.data() + i) return std::nullopt;
    return value;
  }
  return std::nullopt;
}

// Narrows to one byte only when the value fits: 65 is kept, while 256 becomes absent, since a bare
// cast would turn it into 0.
std::optional<std::uint8_t> small(std::optional<std::int64_t> v) {
  if (!v || *v < 0 || *v >= 256) return std::nullopt;
  return static_cast<std::uint8_t>(*v);
}

}  // namespace

std::optional<KindRow> lookup_param_kind(std::string_view data_type) {
  std::string lower = sql_text::ascii_lower(data_type);
  for (const KindRow& row : kKindTable) {
    // The returned row's name views a string literal in the table, not the local lowered copy, so
    // it stays valid after the return.
    if (row.type_name == lower) return row;
  }
  return std::nullopt;
}

NativeType native_type_of(std::string_view upper) {
  for (const auto& [name, type] : kNativeTable) {
    if (name == upper) return type;
  }
  return NativeType::Varchar;
}

domain::JsonValue MySqlColumnDetails::to_json() const {
  domain::JsonValue out = domain::JsonValue::object();
  out["engine"] = "mysql";
  // Stored as a number, so reordering NativeType would change the meaning of JSON already written.
  out["native_type"] = static_cast<int>(native_type);
  out["unsigned"] = is_unsigned;
  out["holds_bytes"] = holds_bytes;
  // Absent values leave their key out rather than writing null.
  if (precision) out["precision"] = *precision;
  if (scale) out["scale"] = *scale;
  if (length) out["length"] = *length;
  if (display_width) out["display_width"] = *display_width;
  if (charset) out["charset"] = *charset;
  if (collation) out["collation"] = *collation;
  return out;
}

std::optional<MySqlColumnDetails> MySqlColumnDetails::from_json(const domain::JsonValue& value) {
  if (!value.is_object() || value.value("engine", std::string()) != "mysql") return std::nullopt;
  MySqlColumnDetails d;
  // A missing code falls back to 9, which is Varchar, the same default as the struct's.
  int code = value.value("native_type", 9);
  // The range check must precede the cast, so that no value outside the enum reaches code that
  // relies on its order.
  if (code < 0 || code > static_cast<int>(NativeType::Polygon)) return std::nullopt;
  d.native_type = static_cast<NativeType>(code);
  d.is_unsigned = value.value("unsigned", false);
  d.holds_bytes = value.value("holds_bytes", false);
  if (value.contains("length") && value["length"].is_number_unsigned()) d.length = value["length"].get<std::uint32_t>();
  if (value.contains("display_width") && value["display_width"].is_number_unsigned()) {
    d.display_width = value["display_width"].get<std::uint32_t>();
  }
  return d;
}

domain::ColumnDescriptor descriptor_from_row(const ColumnRow& row, std::chrono::system_clock::time_point loaded_at) {
  domain::ColumnDescriptor d;
  d.name = row.column_name;
  std::string upper = sql_text::ascii_upper(row.data_type);
  if (auto kind = lookup_param_kind(row.data_type)) {
    d.type_name = std::string(kind->type_name);
    d.param_kind = kind->param_kind;
    d.type_class = 0;
  } else {
    // A type without a parameter kind keeps its own lowered name and is handled as a string. For
    // "json" that means type name "json" and class 2, while native_type_of still finds Json.
    d.type_name = sql_text::ascii_lower(row.data_type);
    d.param_kind = domain::ParamKind::String;
    d.type_class = 2;
  }
  d.nullable = row.is_nullable == "YES";
  // The server computes a generated column and refuses any value written to it.
  if (row.extra && sql_text::ascii_upper(*row.extra).find("GENERATED") != std::string::npos) {
    d.editability = domain::Editability::ReadOnly;
  }
  d.loaded_at = loaded_at;
  MySqlColumnDetails details;
  details.native_type = native_type_of(upper);
  std::string column_type = sql_text::ascii_lower(row.column_type);
  // Signedness is taken from the full column type, such as "int(10) unsigned", because the bare
  // data type does not carry it.
  details.is_unsigned = column_type.find("unsigned") != std::string::npos;
  auto code = static_cast<std::uint8_t>(details.native_type);
  // Codes 14 to 19 run from Binary to LongBlob in the enum; this range must move with them.
  details.holds_bytes = code >= 14 && code <= 19;
  details.precision = small(row.numeric_precision);
  details.scale = small(row.numeric_scale);
  auto number = first_parenthesised_number(column_type);
  // The same number means different things by type: "int(11)" gives display width 11,
  // "varchar(255)" gives length 255. A decimal(10,2) gets length 10 here, while its precision and
  // scale come from the numeric columns.
  if (is_integer(details.native_type)) {
    details.display_width = number;
  } else {
    details.length = number;
  }
  details.charset = row.character_set_name;
  details.collation = row.collation_name;
  d.engine_details = details.to_json();
  return d;
}

std::vector<std::string> primary_key_from_rows(
    const std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>>& rows) {
  std::vector<std::string> names;
  bool invisible = false;
  for (const auto& [name, extra] : rows) {
    // The left joins in kPrimaryKeySql yield a row with a null name for a table without a primary
    // key; skipping it leaves the list empty. Names otherwise keep the order of the rows, which
    // that query sorts by position in the key.
    if (!name) continue;
    if (extra && sql_text::ascii_upper(*extra).find("INVISIBLE") != std::string::npos) invisible = true;
    names.push_back(*name);
  }
  // One invisible column drops the whole key, since the remaining columns alone need not identify
  // a row.
  if (invisible) return {};
  return names;
}

}  // namespace quorvelin::providers::mysql::schema_loader
