/*
 * Turns one imported cell, given as JSON, text or a bare number, into a bind parameter that suits
 * the declared type of its column. The type name is first reduced to flags in an ImportColumnType;
 * convert then deals with null, marks and documents before it hands strings to from_string and
 * numbers to from_number. No value stands for SQL NULL, and a value that does not fit throws an
 * AppError. For ClickHouse composite columns the result is an SQL expression instead, built by
 * render_clickhouse as it descends through the type and the JSON together. Flags overlap, as
 * integer and numeric do for bigint, so the order in which they are tested decides the outcome.
 */
#include "providers/database/utils/sql/import_param_value.h"

#include <algorithm>
#include <charconv>
#include <clocale>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <locale.h>

#include <fmt/format.h>

#include "base/crypto/base64.h"
#include "providers/database/utils/sql/filtered_select.h"
#include "providers/database/utils/sql/sql_text.h"
#include "support/json/decode.h"
#include "support/json/reader.h"
#include "support/json/writer.h"

namespace quorvelin::providers::sql_helpers {
namespace {

using domain::JsonValue;
using domain::ParamValue;
using lib::AppError;
using lib::ErrorCode;

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

AppError import_error(std::string message) { return AppError(ErrorCode::IMPORT_001, std::move(message)); }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The whole text must be one number within the int64 range; an empty text, "12a" and
// 9223372036854775808 all give nothing. Spaces are not skipped, so callers trim first where they
// want that.
std::optional<std::int64_t> parse_int64(std::string_view text) {
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    // from_chars knows no leading plus, so it was cut off above. A digit must follow it, or "+-5"
    // would be read as -5.
    if (text.empty() || !is_digit(text.front())) return std::nullopt;
  }
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The error code catches overflow and texts without digits; the end position catches anything
  // left over after the number.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// An optional sign and at least one digit, nothing else.
bool is_integer_text(std::string_view t) {
  if (!t.empty() && (t.front() == '+' || t.front() == '-')) t.remove_prefix(1);
  return !t.empty() && std::all_of(t.begin(), t.end(), is_digit);
}

// Decimal floating-point syntax: sign, digits with an optional fraction (or a
// fraction alone), optional exponent; or inf, infinity, nan in any case.
bool is_float_syntax(std::string_view t) {
  std::size_t i = 0;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
  std::string word = sql_text::ascii_lower(t.substr(i));
  if (word == "inf" || word == "infinity" || word == "nan") return true;
  std::size_t int_digits = 0, frac_digits = 0;
  while (i < t.size() && is_digit(t[i])) ++i, ++int_digits;
  if (i < t.size() && t[i] == '.') {
    ++i;
    while (i < t.size() && is_digit(t[i])) ++i, ++frac_digits;
  }
  // A lone sign or a lone point has no digits and is refused, while "3." and ".5" both pass.
  if (int_digits + frac_digits == 0) return false;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < t.size() && is_digit(t[i])) ++i, ++exp_digits;
    // An exponent sign without digits, as in "1e" or "1e+", is not a number.
    if (exp_digits == 0) return false;
  }
  // Anything left over fails the text: "0x1F" stops at the x and "1,5" at the comma.
  return i == t.size();
}

// The value of a decimal number (an infinity or NaN included), read
// independently of the process locale.
std::optional<double> parse_double(std::string_view text) {
  // Checked first because strtod is laxer: it skips leading spaces, reads hexadecimal and stops
  // quietly at the first character it cannot use.
  if (!is_float_syntax(text)) return std::nullopt;
  // Made once on first use and kept for the life of the process. With the process locale a decimal
  // comma could make strtod stop at the point of 1.5.
  static locale_t c_locale = ::newlocale(LC_ALL_MASK, "C", nullptr);
  // strtod needs a terminating zero, which a string_view does not promise.
  std::string copy(text);
  // A number too large for a double comes back as an infinity, so 1e999 gives one; callers that
  // need a finite value test for it.
  return ::strtod_l(copy.c_str(), nullptr, c_locale);
}

// Worded to follow "cannot convert ... to" in the error messages.
constexpr std::string_view kNoInfinity = "a finite number (this engine stores no infinity or NaN)";

int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Hyphenated, simple (32 digits), braced or urn:uuid: forms.
std::optional<domain::UuidValue> parse_uuid(std::string_view text) {
  if (text.starts_with("urn:uuid:")) {
    text.remove_prefix(9);
  } else if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
    // 38 characters are the 36 of the hyphenated form plus two braces, so braces around 32 bare
    // digits are not accepted.
    text = text.substr(1, 36);
  }
  bool hyphenated = text.size() == 36;
  if (!hyphenated && text.size() != 32) return std::nullopt;
  domain::UuidValue out;
  std::size_t byte = 0;
  for (std::size_t i = 0; i < text.size();) {
    // The groups of 8, 4, 4, 4 and 12 digits are all of even length, so a pair of digits never
    // straddles a hyphen. Both accepted lengths leave 32 digits, which fill sixteen bytes.
    if (hyphenated && (i == 8 || i == 13 || i == 18 || i == 23)) {
      if (text[i++] != '-') return std::nullopt;
      continue;
    }
    // The bounds test gives -1 when no second digit is left, which the next line refuses like any
    // character that is not hexadecimal.
    int hi = hex_value(text[i]), lo = i + 1 < text.size() ? hex_value(text[i + 1]) : -1;
    if (hi < 0 || lo < 0) return std::nullopt;
    out.bytes[byte++] = static_cast<std::uint8_t>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

// A text for an engine that stores any class anywhere: in a column of numeric
// affinity a number's text goes as that number, read exactly here (the engine's
// own reading of a real's text may round differently); anything else goes as the
// text, which the engine converts by its affinity or keeps.
template <class Raw>
ParamValue any_class_text(Raw&& raw, const ImportColumnType& type) {
  // Only a view for the number tests; raw itself is given up in the last line, when no number was
  // found.
  const std::string_view text(raw);
  if (type.integer || type.floating || type.numeric) {
    // Integers are tried before reals, so that 9007199254740993 keeps all its digits instead of
    // being rounded to a double.
    if (auto v = parse_int64(text)) return *v;
    // SQLite reads no "inf" or "nan" text as a number: those stay texts.
    const bool named = text.find_first_of("iInN") != std::string_view::npos;
    if (!named && is_float_syntax(text)) {
      if (auto v = parse_double(text)) return *v;
    }
  }
  return std::string(std::forward<Raw>(raw));
}

// A failed conversion names the value as written; the quoting is only paid for then.
template <class Raw>
ParamValue from_string(Raw&& raw, const ImportColumnType& type) {
  // Reads raw when called, so it must not be used after raw has been forwarded. The branches that
  // forward raw return at once.
  auto fail = [&](std::string_view what) {
    return import_error(fmt::format("cannot convert {} to {}", support::json::quote_debug(raw), what));
  };
  // Comes before the strict conversions because such an engine keeps a text that does not fit its
  // column, where the code below would throw.
  if (type.any_class) return any_class_text(std::forward<Raw>(raw), type);
  // Only the two words are translated; any other text goes on to the column's remaining flags.
  if (type.flag_number) {
    const std::string lower = sql_text::ascii_lower(sql_text::trim(raw));
    if (lower == "true" || lower == "false") return std::int64_t{lower == "true" ? 1 : 0};
  }
  // With none of these flags the text goes through unchanged, spaces included. Past this point a
  // value is either converted or refused.
  if (!type.boolean && !type.integer && !type.floating && !type.numeric && !type.uuid) {
    return std::string(std::forward<Raw>(raw));
  }
  std::string_view trimmed = sql_text::trim(raw);
  // These eight spellings, in any case, are the whole list; others such as "on" throw.
  if (type.boolean) {
    std::string lower = sql_text::ascii_lower(trimmed);
    if (lower == "1" || lower == "t" || lower == "true" || lower == "yes") return true;
    if (lower == "0" || lower == "f" || lower == "false" || lower == "no") return false;
    throw fail("boolean");
  }
  // Must come before the numeric test: bigint sets both flags, and should become an integer and
  // not a decimal.
  if (type.integer) {
    if (auto v = parse_int64(trimmed)) return *v;
    // Reached when the text is no int64. is_integer_text then tells a number that is merely too
    // long, such as 18446744073709551615, from a malformed one, and its digits go on as a decimal.
    if (type.wide_integer && is_integer_text(trimmed)) {
      return domain::DecimalValue{std::string(trimmed.starts_with('+') ? trimmed.substr(1) : trimmed)};
    }
    throw fail("integer");
  }
  // Tested before numeric because "double precision" sets both flags.
  if (type.floating) {
    // An infinity or NaN (our exports' 1e999, PostgreSQL's Infinity and NaN) goes
    // where the engine stores one; the engine refuses what its column cannot hold.
    if (auto v = parse_double(trimmed)) {
      if (type.finite_only && !std::isfinite(*v)) throw fail(kNoInfinity);
      return *v;
    }
    throw fail("a number");
  }
  if (type.numeric) {
    // The parsed double only proves that the text is a number. The parameter carries the digits as
    // written, so 0.10 keeps its last zero and a long decimal is not rounded.
    if (auto v = parse_double(trimmed); v && (std::isfinite(*v) || !type.finite_only)) {
      return domain::DecimalValue{std::string(trimmed)};
    }
    // Parsed again to choose the message: a text that is a number can only have failed for not
    // being finite.
    throw fail(type.finite_only && parse_double(trimmed) ? kNoInfinity : std::string_view("a number"));
  }
  // Only the uuid flag can be left here, as each of the others has returned or thrown.
  if (auto v = parse_uuid(trimmed)) return *v;
  throw fail("uuid");
}

// Tests the flags in the same order as from_string. A number for a column without a matching flag,
// such as a text column, becomes its JSON text.
ParamValue from_number(const JsonValue& value, const ImportColumnType& type) {
  if (type.any_class) {
    // The engine converts by the column's affinity: 1.5 stays a real in an
    // integer column, 2.0 becomes 2, as it stores them from SQL.
    if (value.is_number_unsigned() && value.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX)) {
      return static_cast<std::int64_t>(value.get<std::uint64_t>());
    }
    // nlohmann's is_number_integer is also true for unsigned values, so they are excluded by name;
    // one above INT64_MAX would turn negative in this conversion.
    if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
    // A column with no numeric flag that is not untyped receives the number as text.
    if (!type.integer && !type.floating && !type.numeric && !type.untyped) return value.dump();
    // Also takes unsigned values above INT64_MAX, which become the nearest double.
    return value.get<double>();
  }
  if (type.integer) {
    if (value.is_number_integer() && value.is_number_unsigned()) {
      if (value.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX)) {
        return static_cast<std::int64_t>(value.get<std::uint64_t>());
      }
      // A wide column, such as an unsigned 64-bit one, takes the value as decimal digits; in a
      // plain integer column it falls through to the error.
      if (type.wide_integer) return domain::DecimalValue{value.dump()};
    } else if (value.is_number_integer()) {
      return value.get<std::int64_t>();
    }
    // A JSON number with a fraction or an exponent ends here even when its value is whole, so 2.0
    // is refused.
    throw import_error(fmt::format("cannot import {} into an integer column", value.dump()));
  }
  if (type.floating || type.numeric) {
    // A JSON file's 1e999 reads as an infinity.
    if (type.finite_only && value.is_number_float() && !std::isfinite(value.get<double>())) {
      // The value is spelled out because dump writes an infinity as null, which would make the
      // message misleading.
      throw import_error(fmt::format("cannot convert {} to {}", value.get<double>() > 0 ? "1e999" : "-1e999",
                                     kNoInfinity));
    }
    if (type.floating) return value.get<double>();
  }
  if (type.numeric) {
    if (value.is_number_float() && !std::isfinite(value.get<double>())) {
      // Given by name for the same reason: dump would send the text null.
      return domain::DecimalValue{value.get<double>() > 0 ? "Infinity" : "-Infinity"};
    }
    return domain::DecimalValue{value.dump()};
  }
  // A column declared without a type (SQLite) keeps each value's own kind.
  if (type.declared && sql_text::trim(type.name).empty()) {
    if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
    if (value.is_number_unsigned() && value.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX)) {
      return static_cast<std::int64_t>(value.get<std::uint64_t>());
    }
    if (value.is_number_float()) return value.get<double>();
  }
  return value.dump();
}

// Strips one pair of brackets: "integer[]" gives integer, "integer[][]" gives integer[], and a
// type without brackets gives nothing.
std::optional<std::string> array_element_type(const std::string& declared) {
  std::string_view t = sql_text::trim_end(declared);
  if (!t.ends_with("[]")) return std::nullopt;
  return std::string(sql_text::trim_end(t.substr(0, t.size() - 2)));
}

ParamValue from_array(const JsonValue& value, const std::string& element_type) {
  domain::ParamArray out;
  std::size_t index = 0;
  for (const auto& element : value) {
    // A nested array is allowed only when the elements are JSON, where it is a document of its
    // own.
    if (element.is_array() && !is_json_type(element_type)) {
      throw AppError(ErrorCode::RES_003,
                     fmt::format("multidimensional/nested arrays are not supported (element {})", index));
    }
    // Each element goes through the full conversion with the element type, so the scalar rules and
    // errors apply inside arrays too.
    auto converted = import_param_value(element, std::string_view(element_type));
    // A null element is stored as a default ParamValue, so the elements after it keep their
    // positions.
    out.push_back(converted ? std::move(*converted) : ParamValue{});
    ++index;
  }
  return out;
}

// json_text_cell writes this subtype and json_text_of looks for it, which keeps JSON text apart
// from other binary values.
constexpr std::uint8_t kJsonTextSubtype = 0x4a;

// ---- ClickHouse composite values ----

std::string_view trimmed(std::string_view t) {
  while (!t.empty() && std::isspace(static_cast<unsigned char>(t.front()))) t.remove_prefix(1);
  while (!t.empty() && std::isspace(static_cast<unsigned char>(t.back()))) t.remove_suffix(1);
  return t;
}

// A type's name and its arguments at the top level: "Map(String, Array(UInt8))"
// gives Map and {String, Array(UInt8)}; quotes (Enum labels) and nesting are skipped.
struct ChType {
  // The name and the arguments are views into the type text handed to split_type, so that text
  // must outlive this struct.
  std::string_view name;
  std::vector<std::string_view> args;
};

ChType split_type(std::string_view type) {
  type = trimmed(type);
  const auto open = type.find('(');
  // A type without parentheses is all name. An opening one that is not closed at the end is
  // treated the same way, which leaves the arguments empty for callers to notice.
  if (open == std::string_view::npos || type.back() != ')') return {type, {}};
  ChType out{trimmed(type.substr(0, open)), {}};
  // Cuts out what lies between the outer parentheses: for "Array(UInt8)" the size is 12 and the
  // opening one is at 5, so five characters are taken from position 6.
  out.args = sql_text::split_type_arguments(type.substr(open + 1, type.size() - open - 2));
  return out;
}

// A tuple element "name Type" or "Type": the name, when it has one, and the type.
std::pair<std::string, std::string_view> tuple_element(std::string_view arg) {
  // A back-quoted name is read up to its closing quote, so it may contain spaces.
  if (arg.starts_with('`')) {
    const auto close = arg.find('`', 1);
    if (close != std::string_view::npos) return {std::string(arg.substr(1, close - 1)), trimmed(arg.substr(close + 1))};
  }
  for (std::size_t i = 0; i < arg.size(); ++i) {
    const char c = arg[i];
    // A parenthesis or quote before the first space means there is no name: in "Map(String,
    // UInt8)" the space belongs to the type's arguments.
    if (c == '(' || c == '\'') break;
    if (std::isspace(static_cast<unsigned char>(c))) {
      std::string name(arg.substr(0, i));
      if (name.size() >= 2 && name.front() == '`' && name.back() == '`') name = name.substr(1, name.size() - 2);
      return {name, trimmed(arg.substr(i))};
    }
  }
  return {std::string(), arg};
}

// Appends a ClickHouse string literal. Quotes and backslashes get a backslash in front, so it's
// becomes 'it\'s', and a zero byte is written as \0.
void quote_into(std::string& out, std::string_view text) {
  out += '\'';
  for (char c : text) {
    if (c == '\\' || c == '\'') {
      out += '\\';
      out += c;
    } else if (c == '\0') {
      out += "\\0";
    } else {
      out += c;
    }
  }
  out += '\'';
}

// Declared ahead because render_tuple and render_clickhouse call each other for nested types.
void render_clickhouse(std::string& out, const support::json::Document& doc, const JsonValue& value,
                       std::string_view type, std::string_view path);

std::optional<std::vector<std::uint8_t>> marked_bytes(const JsonValue& value) { return marked_text_bytes(value); }

// Takes the elements by position from an array or by name from an object. Output follows the order
// of the type, whatever the order of the object's members.
void render_tuple(std::string& out, const support::json::Document& doc, const JsonValue& value,
                  const std::vector<std::string_view>& args, std::string_view path) {
  std::vector<std::pair<std::string, std::string_view>> elements;
  for (auto arg : args) elements.push_back(tuple_element(arg));
  // The function form also works for a single element, where plain parentheses would only group
  // the value.
  out += "tuple(";
  if (value.is_array()) {
    if (value.size() != elements.size()) {
      throw import_error(fmt::format("{}: a tuple of {} elements cannot take {} values", path, elements.size(),
                                     value.size()));
    }
    for (std::size_t i = 0; i < elements.size(); ++i) {
      if (i > 0) out += ", ";
      render_clickhouse(out, doc, value[i], elements[i].second, path);
    }
  } else if (value.is_object()) {
    std::size_t found = 0;
    for (std::size_t i = 0; i < elements.size(); ++i) {
      const auto& [name, element_type] = elements[i];
      // An element without a name cannot be looked up in an object, so it is reported as missing
      // by its position, counted from one.
      auto it = name.empty() ? value.end() : value.find(name);
      if (it == value.end()) {
        throw import_error(fmt::format("{}: the tuple's element {} is missing", path,
                                       name.empty() ? std::to_string(i + 1) : "'" + name + "'"));
      }
      ++found;
      if (i > 0) out += ", ";
      render_clickhouse(out, doc, *it, element_type, path);
    }
    // Every element has been found by now, so a different count means that the object holds extra
    // members, which would otherwise be lost silently.
    if (found != value.size()) throw import_error(fmt::format("{}: the object has members the tuple lacks", path));
  } else {
    throw import_error(fmt::format("{}: a tuple needs an array or an object, not {}", path, value.dump()));
  }
  out += ')';
}

// Appends the expression for one value and calls itself for the types inside. Path is the column's
// type and serves only to name it in errors. On a throw, out is left half written, so the caller
// must discard it.
void render_clickhouse(std::string& out, const support::json::Document& doc, const JsonValue& value,
                       std::string_view type, std::string_view path) {
  const auto t = split_type(type);
  if (t.name == "Nullable" || t.name == "LowCardinality") {
    if (t.args.size() != 1) throw import_error(fmt::format("{}: cannot read the type {}", path, type));
    if (t.name == "Nullable" && !value.is_null()) {
      // The cast to a Nullable type makes NULL of what its type cannot hold (128
      // in a Nullable(Int8)); cast to the type inside, it is refused instead.
      out += "accurateCast(";
      render_clickhouse(out, doc, value, t.args[0], path);
      out += ", ";
      quote_into(out, t.args[0]);
      out += ')';
      return;
    }
    // Reached for LowCardinality and for a null in a Nullable type. The wrapper adds nothing to
    // the expression, and a null is then written by the branch below.
    render_clickhouse(out, doc, value, t.args[0], path);
    return;
  }
  if (value.is_null()) {
    // The engine's cast refuses it where the type holds no NULL.
    out += "NULL";
    return;
  }
  if (t.name == "Array" || t.name == "Nested") {
    if (!value.is_array()) throw import_error(fmt::format("{}: {} needs a JSON array, not {}", path, type, value.dump()));
    // Array has exactly one element type. Nested is exempt because its arguments are a list of
    // named columns.
    if (t.name == "Array" && t.args.size() != 1) throw import_error(fmt::format("{}: cannot read the type {}", path, type));
    out += '[';
    bool first = true;
    for (const auto& element : value) {
      if (!first) out += ", ";
      first = false;
      // Each element of a Nested is a row: [{"a":1,"b":"x"}] for Nested(a Int8, b String) becomes
      // [tuple('1', 'x')].
      if (t.name == "Nested") {
        render_tuple(out, doc, element, t.args, path);
      } else {
        render_clickhouse(out, doc, element, t.args[0], path);
      }
    }
    out += ']';
    return;
  }
  if (t.name == "Map") {
    if (!value.is_object()) throw import_error(fmt::format("{}: {} needs a JSON object, not {}", path, type, value.dump()));
    if (t.args.size() != 2) throw import_error(fmt::format("{}: cannot read the type {}", path, type));
    out += "map(";
    bool first = true;
    // A key of an array, map or tuple type is the server's text of it (a JSON key
    // is a text), which the outer cast reads back as that key.
    const std::string_view key_type = is_clickhouse_composite(t.args[0]) ? std::string_view("String") : t.args[0];
    // A map can come as a list of pairs, whose keys may be any JSON value, or as a plain object,
    // whose keys are always texts. Both end up as alternating keys and values.
    if (const JsonValue* pairs = map_pairs(value)) {
      for (const JsonValue& pair : *pairs) {
        if (!pair.is_array() || pair.size() != 2) {
          throw import_error(fmt::format("{}: each pair of a \"$map\" is [key, value], not {}", path, pair.dump()));
        }
        if (!first) out += ", ";
        first = false;
        render_clickhouse(out, doc, pair[0], key_type, path);
        out += ", ";
        render_clickhouse(out, doc, pair[1], t.args[1], path);
      }
      out += ')';
      return;
    }
    for (const auto& [key, item] : value.items()) {
      if (!first) out += ", ";
      first = false;
      // The key is wrapped as a JSON string so that it takes the same path as values do: {"a":1}
      // for Map(String, UInt8) gives map('a', '1').
      render_clickhouse(out, doc, JsonValue(key), key_type, path);
      out += ", ";
      render_clickhouse(out, doc, item, t.args[1], path);
    }
    out += ')';
    return;
  }
  if (t.name == "Tuple") {
    render_tuple(out, doc, value, t.args, path);
    return;
  }
  // A scalar goes as a text the outer cast reads as its type: a number keeps its
  // digits (SQL would read a long one as a double), and every element of an array
  // has the one kind.
  if (t.name == "Bool" && value.is_boolean()) {
    out += value.get<bool>() ? "true" : "false";
  } else if (auto bytes = marked_bytes(value)) {
    // Hexadecimal digits carry bytes that are not valid UTF-8 through the statement unharmed; byte
    // 0xFF becomes FF.
    out += "unhex('";
    static constexpr char kDigits[] = "0123456789ABCDEF";
    for (std::uint8_t b : *bytes) {
      out += kDigits[b >> 4];
      out += kDigits[b & 15];
    }
    out += "')";
  } else if (value.is_string()) {
    quote_into(out, value.get_ref<const std::string&>());
  } else if (value.is_number()) {
    // Asks the document for the number's text, which is why clickhouse_cell_expression parses with
    // keep_number_lexemes.
    quote_into(out, doc.number_text(value));
  } else if (value.is_boolean()) {
    // Numeric types cannot read the word true, so they get 1 or 0 instead.
    const bool numeric = t.name.starts_with("Int") || t.name.starts_with("UInt") || t.name.starts_with("Float") ||
                         t.name.starts_with("Decimal");
    quote_into(out, numeric ? (value.get<bool>() ? "1" : "0") : (value.get<bool>() ? "true" : "false"));
  } else {
    // An object or array in a scalar column goes in as its JSON text.
    quote_into(out, value.dump());
  }
}

// Instantiated for both const and movable values. The special forms must be tested before the
// plain kinds: a mark is an ordinary JSON object and would otherwise be refused near the end as a
// composite value.
template <class Value>
std::optional<ParamValue> convert(Value&& value, const ImportColumnType& type) {
  // Null first, document columns included: the NULL a table exported must come
  // back as NULL, not as the JSON document null.
  if (value.is_null()) return std::nullopt;
  if (type.clickhouse_composite) {
    // JSON text as a file wrote it (a CSV cell, a kept member) or a value parsed.
    std::string text;
    // Text kept from the file is preferred over dump because it still has the original digits of
    // long numbers.
    if (auto kept = json_text_of(value)) {
      text = std::string(*kept);
    } else if (value.is_string()) {
      text = value.template get_ref<const std::string&>();
    } else {
      text = value.dump();
    }
    return clickhouse_cell_expression(text, type.name);
  }
  if (auto text = json_text_of(value)) {
    // A text column keeps an object's JSON text, unless it is the mark of a
    // text's bytes, which stands for that text.
    if (!type.json && text->starts_with("{\"$text\"")) {
      // Parses without exceptions; text that is not valid JSON comes back discarded and is then
      // kept as plain text.
      const auto parsed = JsonValue::parse(*text, nullptr, false);
      if (auto bytes = parsed.is_discarded() ? std::nullopt : marked_text_bytes(parsed)) {
        return std::string(bytes->begin(), bytes->end());
      }
    }
    return std::string(*text);
  }
  if (type.json) {
    // The text inside the mark is passed on without being parsed.
    if (auto marked = marked_document_text(value)) return std::string(*marked);
    // JsonParam is built from a plain nlohmann::json, so the ordered value crosses over by way of
    // its text.
    return domain::JsonParam{nlohmann::json::parse(value.dump())};
  }
  // A text that is not UTF-8, marked with its bytes: those bytes, as a text.
  if (auto bytes = marked_text_bytes(value)) return std::string(bytes->begin(), bytes->end());
  if (value.is_string()) {
    // An rvalue gives up its string buffer here, which saves a copy for long texts; the caller's
    // value is spent afterwards.
    if constexpr (std::is_rvalue_reference_v<Value&&>) {
      return from_string(std::move(value.template get_ref<std::string&>()), type);
    } else {
      return from_string(value.template get_ref<const std::string&>(), type);
    }
  }
  if (value.is_boolean()) {
    bool b = value.template get<bool>();
    if (type.flag_number) return std::int64_t{b ? 1 : 0};
    // The 1 or 0 for flag_number above and for any_class below takes the place of a true boolean
    // parameter.
    if (type.boolean && !type.any_class) return b;
    // bigint sets the numeric flag too, so a boolean for such a column becomes 1 or 0 here.
    if (type.numeric || type.any_class) return std::int64_t{b ? 1 : 0};
    return std::string(b ? "true" : "false");
  }
  if (value.is_number()) return from_number(value, type);
  // Binary as our JSON exports mark it.
  if (auto bytes = marked_base64(value)) return ParamValue(std::move(*bytes));
  if (value.is_array()) {
    // Only a column declared with brackets takes a JSON array as a native one; elsewhere it
    // reaches the error below.
    if (auto element_type = array_element_type(type.name)) return from_array(value, *element_type);
  }
  if (value.is_array() || value.is_object()) {
    throw AppError(ErrorCode::RES_003,
                   fmt::format("cannot import a JSON {} into a non-JSON column (native array/composite import is "
                               "not supported yet)",
                               value.is_array() ? "array" : "object"));
  }
  // Binary values cannot come from JSON text; treat like any other non-JSON value.
  throw AppError(ErrorCode::RES_003, "cannot import a binary value");
}

}  // namespace

// Derives the flags from the type name alone. Several can be set at once, and the conversions
// depend on testing them in a fixed order.
ImportColumnType::ImportColumnType(std::optional<std::string_view> declared_type)
    : declared(declared_type.has_value()), name(declared_type.value_or("")) {
  // An array column ("integer[]") takes the engine's array text as it is, not
  // the element type's scalar.
  if (sql_text::trim_end(name).ends_with("[]")) return;
  json = declared && is_json_type(name);
  boolean = is_bool_type(name);
  integer = is_integer_type(name);
  floating = is_float_type(name);
  {
    // A point or a range holds numbers but is written as its own text.
    const std::string lower = sql_text::ascii_lower(name);
    numeric = is_numeric_type(name) && !contains(lower, "point") && !contains(lower, "range");
  }
  uuid = is_uuid_type(name);
  if (integer) {
    const std::string lower = sql_text::ascii_lower(name);
    // Types whose values can exceed int64; the flag lets longer integers through as decimal
    // digits.
    wide_integer = contains(lower, "unsigned") || contains(lower, "uint64") || contains(lower, "int128") ||
                   contains(lower, "int256");
  }
}

std::optional<std::vector<std::uint8_t>> marked_text_bytes(const JsonValue& value) {
  // Requires exactly the members $text and $bytes, so an ordinary object that merely has a $text
  // member is left alone. Only $bytes is decoded.
  if (!value.is_object() || value.size() != 2 || !value.contains("$text")) return std::nullopt;
  auto it = value.find("$bytes");
  if (it == value.end() || !it->is_string()) return std::nullopt;
  std::vector<std::uint8_t> bytes;
  std::string why;
  if (!lib::base64::decode(it->get_ref<const std::string&>(), bytes, why)) {
    // Once the shape matches, broken base64 is an error and not a sign that the object was
    // something else.
    throw import_error("cannot read the $bytes of a marked string: " + why);
  }
  return bytes;
}

std::optional<std::vector<std::uint8_t>> marked_base64(const JsonValue& value) {
  // A $base64 member beside others does not count as the mark; the object is then treated as plain
  // data.
  if (!value.is_object() || value.size() != 1) return std::nullopt;
  auto it = value.find("$base64");
  if (it == value.end() || !it->is_string()) return std::nullopt;
  std::vector<std::uint8_t> bytes;
  std::string why;
  if (!lib::base64::decode(it->get_ref<const std::string&>(), bytes, why)) {
    throw import_error("cannot read the $base64 value: " + why);
  }
  return bytes;
}

ImportColumnType sqlite_column_type(std::optional<std::string_view> declared_type) {
  // SQLite's affinity rules, in their order: INT, then CHAR/CLOB/TEXT, then BLOB
  // or no type, then REAL/FLOA/DOUB, else NUMERIC.
  ImportColumnType type;
  type.declared = declared_type.has_value();
  type.name = std::string(declared_type.value_or(""));
  // Sends texts and numbers down the lenient paths, which offer a number where the affinity wants
  // one and keep the text otherwise.
  type.any_class = true;
  if (!declared_type) return type;
  const auto lower = sql_text::ascii_lower(type.name);
  type.json = is_json_type(type.name);
  // The order shows in names that match twice: "FLOATING POINT" contains "int" and so gets integer
  // affinity.
  if (contains(lower, "int")) {
    type.integer = true;
  } else if (contains(lower, "char") || contains(lower, "clob") || contains(lower, "text")) {
  } else if (contains(lower, "blob") || sql_text::trim(lower).empty()) {
    type.untyped = true;
  } else if (contains(lower, "real") || contains(lower, "floa") || contains(lower, "doub")) {
    type.floating = true;
  } else if (!type.json) {
    // Everything unmatched ends up here, DATE and DECIMAL(10,2) included; a JSON column is kept
    // out so that it stays a document.
    type.numeric = true;
  }
  return type;
}

ImportColumnType clickhouse_column_type(std::optional<std::string_view> declared_type) {
  ImportColumnType type(declared_type);
  if (declared_type && is_clickhouse_composite(*declared_type)) {
    type.clickhouse_composite = true;
    // The scalar flags were derived by searching the whole name, so the "int" inside Array(UInt8)
    // had set integer. They are cleared to keep the composite from being read as a scalar.
    type.json = type.boolean = type.integer = type.floating = type.numeric = type.uuid = type.wide_integer = false;
  }
  type.clickhouse_alternatives = declared_type && is_clickhouse_alternatives(*declared_type);
  return type;
}

// Looks through Nullable and LowCardinality at any depth, so LowCardinality(Nullable(String)) is
// seen as String and is not composite. A bare "Array" without arguments does not count either.
bool is_clickhouse_composite(std::string_view type_name) {
  auto t = split_type(type_name);
  while ((t.name == "Nullable" || t.name == "LowCardinality") && t.args.size() == 1) t = split_type(t.args[0]);
  return !t.args.empty() && (t.name == "Array" || t.name == "Map" || t.name == "Tuple" || t.name == "Nested");
}

std::string clickhouse_cell_expression(std::string_view json, std::string_view type) {
  support::json::ParseOptions options;
  // Keeps each number as it was written, so a long one reaches the engine with all its digits and
  // not rounded to a double.
  options.keep_number_lexemes = true;
  std::optional<support::json::Document> doc;
  try {
    doc.emplace(support::json::parse_document(json, options));
  } catch (const std::exception& e) {
    // Whatever the parser throws is turned into an import error that names the column type.
    throw import_error(fmt::format("a {} value must be JSON as our exports write it: {}", type, e.what()));
  }
  std::string out;
  // The type also serves as the path, so errors at any depth begin with the column's full type.
  render_clickhouse(out, *doc, doc->root(), type, type);
  return out;
}

// Unlike the composite test this asks for no arguments, because Dynamic is normally written
// without them.
bool is_clickhouse_alternatives(std::string_view type_name) {
  auto t = split_type(type_name);
  while ((t.name == "Nullable" || t.name == "LowCardinality") && t.args.size() == 1) t = split_type(t.args[0]);
  return t.name == "Variant" || t.name == "Dynamic";
}

// Accepts the mark as an object, as kept JSON text or as a string holding JSON, and returns it
// parsed. Everything else, invalid JSON included, gives nothing and does not throw.
std::optional<JsonValue> active_type_mark(const JsonValue& value) {
  auto is_mark = [](const JsonValue& v) {
    return v.is_object() && v.size() == 2 && v.contains(kActiveTypeKey) && v.contains(kActiveValueKey);
  };
  if (is_mark(value)) return value;
  std::string_view text;
  if (auto kept = json_text_of(value)) {
    text = *kept;
  } else if (value.is_string()) {
    text = value.get_ref<const std::string&>();
  } else {
    return std::nullopt;
  }
  text = trimmed(text);
  // Two cheap tests spare ordinary texts a JSON parse, since this may be asked of any cell.
  if (!text.starts_with('{') || text.find("\"$type\"") == std::string_view::npos) return std::nullopt;
  JsonValue parsed = JsonValue::parse(text, nullptr, false);
  if (parsed.is_discarded() || !is_mark(parsed)) return std::nullopt;
  return parsed;
}

std::optional<std::string> clickhouse_marked_expression(const JsonValue& mark, std::string_view column_type) {
  if (!mark.is_object() || mark.size() != 2) return std::nullopt;
  const auto type = mark.find(kActiveTypeKey);
  const auto value = mark.find(kActiveValueKey);
  if (type == mark.end() || value == mark.end()) return std::nullopt;
  // The shape already says this is a mark, so a bad type is an error here and not a reason to
  // treat the object as plain data.
  if (!type->is_string() || type->get_ref<const std::string&>().empty()) {
    throw AppError(ErrorCode::VALID_001, "The \"$type\" of a marked value must name a ClickHouse type");
  }
  const std::string& active = type->get_ref<const std::string&>();
  std::string expression;
  // A string for a composite type that is not JSON is taken as the engine's own text of the value,
  // quoted for the cast to read.
  if (value->is_string() && is_clickhouse_composite(active) && !JsonValue::accept(value->get_ref<const std::string&>())) {
    quote_into(expression, value->get_ref<const std::string&>());
  } else if (value->is_string() && is_clickhouse_composite(active)) {
    // A string that does hold JSON is read as the composite value itself, not as a text.
    expression = clickhouse_cell_expression(value->get_ref<const std::string&>(), active);
  } else {
    expression = clickhouse_cell_expression(support::json::write(*value), active);
  }
  // The callers pass one string as both out and inner, so the result is built in a separate text
  // and assigned last.
  auto cast = [](std::string& out, const std::string& inner, std::string_view to) {
    std::string text = "CAST(" + inner + ", ";
    quote_into(text, to);
    out = text + ")";
  };
  // Casting to the active type first fixes which alternative is meant. For 5 marked UInt8 in a
  // Variant(String, UInt8) column this gives CAST('5', 'UInt8').
  cast(expression, expression, active);
  // Wraps the value in a Variant of that one type, so the last cast goes from Variant to Variant
  // and keeps the alternative; a Dynamic column skips this step.
  if (split_type(column_type).name == "Variant") cast(expression, expression, "Variant(" + active + ")");
  cast(expression, expression, column_type);
  return expression;
}

std::string clickhouse_typed_null(std::string_view column_type) {
  std::string out = "CAST(NULL, ";
  quote_into(out, column_type);
  return out + ")";
}

// Returns a pointer into value, so it is good only while value lives unchanged. An object with
// further members is an ordinary map that happens to use this key.
const JsonValue* map_pairs(const JsonValue& value) {
  if (!value.is_object() || value.size() != 1) return nullptr;
  const auto it = value.find(kMapPairsKey);
  if (it == value.end() || !it->is_array()) return nullptr;
  return &*it;
}

// Works out the column's flags on every call; for many rows of one column, build the
// ImportColumnType once and use the overloads below.
std::optional<ParamValue> import_param_value(const JsonValue& value, std::optional<std::string_view> declared) {
  return convert(value, ImportColumnType(declared));
}

std::optional<ParamValue> import_param_value(const JsonValue& value, const ImportColumnType& type) {
  return convert(value, type);
}

// May move the string out of value, which the caller should not read afterwards.
std::optional<ParamValue> import_param_value(JsonValue&& value, const ImportColumnType& type) {
  return convert(std::move(value), type);
}

// Takes the text literally: there is no null, no mark and no document handling, so a caller with
// such cells must go through import_param_value.
ParamValue import_text_param(std::string&& text, const ImportColumnType& type) {
  return from_string(std::move(text), type);
}

// A number held by value costs no allocation: the one rule for numbers serves.
ParamValue import_number_param(std::int64_t number, const ImportColumnType& type) {
  return from_number(JsonValue(number), type);
}

ParamValue import_number_param(double number, const ImportColumnType& type) {
  return from_number(JsonValue(number), type);
}

// Wraps raw JSON text in a binary value, so it can travel as a JsonValue without being parsed and
// without losing digits or layout.
domain::JsonValue json_text_cell(std::string_view text) {
  return domain::JsonValue::binary(std::vector<std::uint8_t>(text.begin(), text.end()), kJsonTextSubtype);
}

// The view points into value's bytes and must not outlive it.
std::optional<std::string_view> json_text_of(const domain::JsonValue& value) {
  if (!value.is_binary()) return std::nullopt;
  const auto& bytes = value.get_binary();
  if (!bytes.has_subtype() || bytes.subtype() != kJsonTextSubtype) return std::nullopt;
  return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

std::optional<std::string_view> marked_document_text(const domain::JsonValue& value) {
  if (!value.is_object() || value.size() != 1) return std::nullopt;
  const auto it = value.find("$json");
  if (it == value.end() || !it->is_string()) return std::nullopt;
  return std::string_view(it->get_ref<const std::string&>());
}

// Looks only at the first character that is not blank and does not parse, so "-abc" passes. Quoted
// strings, true, false and null are not counted as documents.
bool document_shaped(std::string_view text) {
  const auto at = text.find_first_not_of(" \t\r\n");
  if (at == std::string_view::npos) return false;
  const char c = text[at];
  return c == '{' || c == '[' || c == '-' || (c >= '0' && c <= '9');
}

bool is_text_type(std::string_view type_name) {
  std::string lower = sql_text::ascii_lower(type_name);
  return contains(lower, "text") || contains(lower, "char");
}

// An exact match, unlike the other type tests: "json[]" or a longer name containing json is not a
// document column.
bool is_json_type(std::string_view type_name) {
  std::string lower = sql_text::ascii_lower(type_name);
  return lower == "json" || lower == "jsonb";
}

bool is_integer_type(std::string_view type_name) {
  std::string lower = sql_text::ascii_lower(type_name);
  // "point", "int4range" and "interval" hold an "int" without being integers.
  return (contains(lower, "int") || contains(lower, "serial")) && !contains(lower, "interval") &&
         !contains(lower, "point") && !contains(lower, "range");
}

bool is_float_type(std::string_view type_name) {
  std::string lower = sql_text::ascii_lower(type_name);
  return contains(lower, "real") || contains(lower, "float") || contains(lower, "double");
}

bool is_uuid_type(std::string_view type_name) { return contains(sql_text::ascii_lower(type_name), "uuid"); }

}  // namespace quorvelin::providers::sql_helpers
