#include "providers/database/clickhouse/provider/result.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <exception>
#include <optional>
#include <set>
#include <span>
#include <thread>
#include <type_traits>

#include <fmt/format.h>

#include "base/crypto/base64.h"
#include "providers/database/clickhouse/provider/utf8_text.h"
#include "providers/database/utils/sql/import_param_value.h"
#include "providers/database/utils/sql/sql_text.h"
#include "runtime/mpsc.h"
#include "support/json/byte_scan.h"
#include "support/json/reader.h"
#include "support/json/writer.h"

namespace quorvelin::providers::clickhouse {

using domain::JsonValue;
using domain::ParamKind;

namespace {
domain::ResultColumn describe(const std::string& name, const std::string& type, const TypeInfo& info, bool key) {
  domain::ResultColumn c;
  c.name = name;
  c.type = type;
  c.kind = info.kind ? domain::ColumnKind::of(*info.kind) : domain::ColumnKind::variant();
  c.nullable = info.nullable;
  c.primary_key = key;
  c.editability = key ? domain::Editability::ReadOnly
                      : (info.degraded ? domain::Editability::Degraded : domain::Editability::Native);
  c.native_type_name = type;
  return c;
}
}  // namespace

ResultShape build_columns(const std::vector<std::pair<std::string, std::string>>& columns) {
  ResultShape shape;
  for (const auto& [name, type] : columns) {
    TypeInfo info = normalize_type(type);
    // A name says nothing of a key: a table read gets its sorting key from the
    // catalogue, a query result none.
    shape.columns.push_back(describe(name, type, info, false));
    shape.kinds.push_back(std::move(info));
  }
  return shape;
}

// The marked object of bytes that are not UTF-8: {"$text": shown with U+FFFD,
// "$bytes": Base64 of the bytes} (as SQLite's), which an edit writes back as them.
static JsonValue marked_bytes(std::string_view bytes) {
  JsonValue marked = JsonValue::object();
  marked["$text"] = lossy_utf8(bytes);
  marked["$bytes"] =
      lib::base64::encode(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  return marked;
}

// Whether the text is a JSON number (a float's text from the server is one unless
// it is inf or nan).
static bool is_json_number(std::string_view t) {
  std::size_t i = 0;
  auto digits = [&] {
    const std::size_t from = i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
    return i > from;
  };
  if (i < t.size() && t[i] == '-') ++i;
  if (i < t.size() && t[i] == '0') {
    ++i;
  } else if (!digits()) {
    return false;
  }
  if (i < t.size() && t[i] == '.') {
    ++i;
    if (!digits()) return false;
  }
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == t.size();
}

// One node of a nested value, written by its type's shape: a float read as the
// server's text (see float_text_read) is that number again, or stays the text
// "inf", "-inf" or "nan" (as the server quotes them); a negative zero is the
// number the other reads give; a string that is not UTF-8 is the marked object of
// its bytes. A map with a key that is not UTF-8 (which a JSON key cannot carry) is
// the marked list of its pairs (see map_pairs), that key marked with its bytes.
// Other keys (a named tuple's, those of a value whose type is not known here) that
// are not UTF-8 are shown with U+FFFD.
static void write_nested(std::string& out, const support::json::Document* document, const JsonValue& node,
                         const TypeShape* shape);

static bool needs_map_pairs(const JsonValue& node, bool repeats) {
  if (node.size() == 1 && node.begin().key() == sql_helpers::kMapPairsKey) return true;
  std::set<std::string_view> keys;
  for (auto it = node.begin(); it != node.end(); ++it) {
    if (holds_raw_bytes(it.key()) && !is_utf8(raw_bytes_of(it.key()))) return true;
    // A key held twice (ParseOptions::keep_repeated_keys) has no object form.
    if (repeats && !keys.insert(it.key()).second) return true;
  }
  return false;
}

static void write_map_pairs(std::string& out, const support::json::Document* document, const JsonValue& node,
                            const TypeShape& shape) {
  const TypeShape* value_shape = shape.items.size() == 2 ? &shape.items[1] : nullptr;
  out += "{";
  out += support::json::write(JsonValue(sql_helpers::kMapPairsKey));
  out += ":[";
  std::size_t i = 0;
  for (auto it = node.begin(); it != node.end(); ++it, ++i) {
    if (i > 0) out += ',';
    out += '[';
    write_nested(out, document, JsonValue(it.key()), nullptr);
    out += ',';
    write_nested(out, document, it.value(), value_shape);
    out += ']';
  }
  out += "]}";
}

static void write_nested(std::string& out, const support::json::Document* document, const JsonValue& node,
                         const TypeShape* shape) {
  using Kind = TypeShape::Kind;
  auto item = [&](std::size_t i) -> const TypeShape* {
    if (shape == nullptr || shape->items.empty()) return nullptr;
    if (shape->kind == Kind::Array) return &shape->items[0];
    if (shape->kind == Kind::Map) return &shape->items[1];
    if (shape->kind == Kind::Tuple && i < shape->items.size()) return &shape->items[i];
    return nullptr;
  };
  if (node.is_string()) {
    const std::string& text = node.get_ref<const std::string&>();
    if (shape != nullptr && shape->kind == Kind::Float && is_json_number(text)) {
      out += text == "-0" ? kNegativeZeroMark : std::string_view(text);
      return;
    }
    if (!holds_raw_bytes(text)) {
      out += support::json::write(node);
      return;
    }
    const std::string bytes = raw_bytes_of(text);
    out += is_utf8(bytes) ? support::json::write(JsonValue(bytes)) : marked_bytes(bytes).dump();
    return;
  }
  if (node.is_array()) {
    out += '[';
    for (std::size_t i = 0; i < node.size(); ++i) {
      if (i > 0) out += ',';
      write_nested(out, document, node[i], item(i));
    }
    out += ']';
    return;
  }
  if (node.is_object()) {
    if (shape != nullptr && shape->kind == Kind::Map &&
        needs_map_pairs(node, document != nullptr && document->repeated_keys())) {
      write_map_pairs(out, document, node, *shape);
      return;
    }
    out += '{';
    std::size_t i = 0;
    for (auto it = node.begin(); it != node.end(); ++it, ++i) {
      if (i > 0) out += ',';
      const std::string& key = it.key();
      out += support::json::write(JsonValue(holds_raw_bytes(key) ? lossy_utf8(raw_bytes_of(key)) : key));
      out += ':';
      write_nested(out, document, it.value(), item(i));
    }
    out += '}';
    return;
  }
  out += document != nullptr ? support::json::write(*document, node) : support::json::write(node);
}

// Arrays, tuples and maps keep every digit of the numbers inside them (Int128,
// UInt256 and Decimal read as doubles otherwise), and their floats and strings as
// write_nested writes them.
static std::string nested_text(const support::json::Document* document, const JsonValue& cell,
                               std::string_view type_text) {
  std::string text = document != nullptr ? support::json::write(*document, cell) : support::json::write(cell);
  // Floats read as text are strings, so a value without any string is written as it is.
  const bool floats = type_text.find("Float") != std::string_view::npos && text.find('"') != std::string::npos;
  const bool raw = holds_raw_bytes(text);
  const bool pairs_key = text.find("\"$map\"") != std::string::npos;
  const bool repeats = document != nullptr && document->repeated_keys();
  if (!floats && !raw && !pairs_key && !repeats) return text;
  // Where a map is matters for its keys, where a float is for its text.
  const bool maps = (raw || pairs_key || repeats) && type_text.find("Map") != std::string_view::npos;
  const TypeShape shape = floats || maps ? type_shape(type_text) : TypeShape{};
  std::string out;
  out.reserve(text.size());
  write_nested(out, document, cell, &shape);
  return out;
}

// A string cell of an escaped answer: its text, or, when its bytes are not UTF-8,
// the marked object {"$text": shown with U+FFFD, "$bytes": Base64 of the bytes}
// (as SQLite's), which an edit writes back as those bytes.
static void append_string(domain::RowPage& page, std::string_view text) {
  if (!holds_raw_bytes(text)) {
    page.append_text(text);
    return;
  }
  std::string bytes = raw_bytes_of(text);
  if (is_utf8(bytes)) {
    page.append_text(bytes);
    return;
  }
  page.append_raw_json(marked_bytes(bytes).dump());
}

// A float cell written as a string: "inf", "-inf" and "nan" (how the server quotes
// them) stay that text, a number read as a float text is that number again, and a
// negative zero is the text "-0", as every float read shows them.
static void append_float_text(domain::RowPage& page, std::string_view text) {
  double v = 0;
  const auto [at, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || at != text.data() + text.size() || !std::isfinite(v)) {
    append_string(page, text);
  } else if (v == 0 && std::signbit(v)) {
    page.append_plain_text("-0");
  } else {
    page.append_double(v);
  }
}

static void convert_cell(domain::RowPage& page, const support::json::Document* document, const JsonValue& given,
                         const TypeInfo& info);

// A Variant or Dynamic cell read as [active type, value, elements…] (see
// TypeInfo::float_alternatives): the element of the active type where it has one,
// as a read that may send settings shows that value (the column is textual: a float
// is its text, a nested value its JSON text); otherwise the value itself.
static void append_alternative(domain::RowPage& page, const support::json::Document* document, const JsonValue& cell,
                               const TypeInfo& info) {
  const auto& entries = info.float_alternatives;
  const std::string& active = cell[0].get_ref<const std::string&>();
  for (std::size_t j = 0; j < entries.size(); ++j) {
    const bool any_float = entries[j].empty() && active.find("Float") != std::string::npos;
    if (!any_float && entries[j] != active) continue;
    const JsonValue& element = cell[2 + j];
    if (element.is_string()) {
      page.append_text(element.get_ref<const std::string&>());
      return;
    }
    if (element.is_array() || element.is_object()) {
      page.append_text(nested_text(document, element, entries[j]));
      return;
    }
  }
  convert_cell(page, document, cell[1], info);
}

// The text of a Variant's cell is read back by parsing it, which may pick another
// alternative ('inf' a String or the float); a Dynamic's is always a String. Such a
// cell carries its active type, which the write-back casts to.
static void convert_alternatives(domain::RowPage& page, const support::json::Document* document,
                                 const JsonValue& cell, const TypeInfo& info) {
  if (!cell.is_array() || cell.size() != info.float_alternatives.size() + 2 || !cell[0].is_string()) {
    convert_cell(page, document, cell, info);
    return;
  }
  const std::string& active = cell[0].get_ref<const std::string&>();
  const bool dynamic = sql_text::ascii_lower(base_type_name(info.type_text)) == "dynamic";
  // A level-1 read has null for a float's ±inf and nan: NULL is the type None. A
  // Dynamic's String is written back as its text, unless that text is itself a mark.
  const bool plain_string = dynamic && active == "String" && !sql_helpers::active_type_mark(cell[1]);
  if (!info.mark_active_type || active == "None" || plain_string) {
    append_alternative(page, document, cell, info);
    return;
  }
  domain::RowPage one;
  append_alternative(one, document, cell, info);
  one.end_row();
  JsonValue marked = JsonValue::object();
  marked[std::string(sql_helpers::kActiveTypeKey)] = active;
  marked[std::string(sql_helpers::kActiveValueKey)] = one.to_json()[0][0];
  page.append_raw_json(support::json::write(marked));
}

void convert_row(domain::RowPage& page, const support::json::Document* document, const JsonValue* row,
                 const std::vector<TypeInfo>& kinds) {
  static const JsonValue kNull;
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    const JsonValue& given = (row != nullptr && i < row->size()) ? (*row)[i] : kNull;
    if (!kinds[i].active_type_read && kinds[i].float_alternatives.empty()) {
      convert_cell(page, document, given, kinds[i]);
    } else {
      convert_alternatives(page, document, given, kinds[i]);
    }
  }
  page.end_row();
}

static void convert_cell(domain::RowPage& page, const support::json::Document* document, const JsonValue& given,
                         const TypeInfo& info) {
  {
    std::optional<ParamKind> kind = info.kind;
    const bool is_float = kind == ParamKind::Float32 || kind == ParamKind::Float64;
    bool textual = kind == ParamKind::String || kind == ParamKind::Date || kind == ParamKind::Time ||
                   kind == ParamKind::Datetime || kind == ParamKind::Uuid;
    // A -0 outside a float column reads as the 0 it was written as, but in a textual
    // one (a Variant's or Dynamic's float) as the server's text of it.
    static const JsonValue kZero = 0;
    const bool marked_zero = !is_float && given.is_number_float() && document != nullptr &&
                             document->number_lexeme(given) == std::optional<std::string_view>(kNegativeZeroMark);
    const JsonValue& cell = marked_zero ? kZero : given;
    bool exact = kind == ParamKind::Int64 || kind == ParamKind::Decimal;
    if (marked_zero && textual) {
      page.append_text("-0");
    } else if (cell.is_null()) {
      page.append_null();
    } else if (cell.is_string() && is_float) {
      append_float_text(page, cell.get_ref<const std::string&>());
    } else if (cell.is_string()) {
      append_string(page, cell.get_ref<const std::string&>());
    } else if (cell.is_number() && (textual || exact)) {
      page.append_text(number_text(document, cell));
    } else if (textual) {
      page.append_text(nested_text(document, cell, info.type_text));
    } else if (cell.is_boolean()) {
      page.append_bool(cell.get<bool>());
    } else if (cell.is_number_unsigned()) {
      page.append_uint64(cell.get<std::uint64_t>());
    } else if (cell.is_number_integer()) {
      page.append_int64(cell.get<std::int64_t>());
    } else if (cell.is_number_float()) {
      const double v = cell.get<double>();
      if (v == 0 && std::signbit(v) && is_float) {
        page.append_plain_text("-0");
      } else {
        page.append_double(v);
      }
    } else {
      page.append_raw_json(nested_text(document, cell, info.type_text));
    }
  }
}

namespace {

// How convert_row treats a column's cells: textual kinds take every scalar as text,
// exact numeric kinds take numbers as their digits, the others keep JSON types.
// Float columns are Other, except that a negative zero is the text "-0" (a JSON -0
// reads as the integer 0).
enum class Form : std::uint8_t { Textual, Exact, Other, Float };

Form form_of(const TypeInfo& info) {
  std::optional<ParamKind> kind = info.kind;
  if (kind == ParamKind::String || kind == ParamKind::Date || kind == ParamKind::Time ||
      kind == ParamKind::Datetime || kind == ParamKind::Uuid) {
    return Form::Textual;
  }
  if (kind == ParamKind::Int64 || kind == ParamKind::Decimal) return Form::Exact;
  if (kind == ParamKind::Float32 || kind == ParamKind::Float64) return Form::Float;
  return Form::Other;
}

template <class Integer>
void append_decimal(domain::RowPage& page, Integer v) {
  char buffer[24];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, v);
  (void)ec;  // 24 bytes hold every 64-bit integer
  page.append_plain_text(std::string_view(buffer, static_cast<std::size_t>(end - buffer)));
}

// Reads a row of scalars straight into the page, without a value tree. It gives up
// on the first nested array or object (those rows take the tree path, whose
// compact text they need) and on anything that is not an array at the top.
class FlatRowReader {
 public:
  using number_integer_t = JsonValue::number_integer_t;
  using number_unsigned_t = JsonValue::number_unsigned_t;
  using number_float_t = JsonValue::number_float_t;
  using string_t = JsonValue::string_t;
  using binary_t = JsonValue::binary_t;

  FlatRowReader(domain::RowPage& page, const std::vector<TypeInfo>& kinds) : page_(page), kinds_(kinds) {}

  bool null() {
    if (!take()) return false;
    if (column_) page_.append_null();
    return true;
  }
  bool boolean(bool v) {
    if (!take()) return false;
    if (!column_) return true;
    if (form_ == Form::Textual) {
      page_.append_text(v ? "true" : "false");
    } else {
      page_.append_bool(v);
    }
    return true;
  }
  bool number_integer(number_integer_t v) {
    if (!take()) return false;
    if (!column_) return true;
    if (form_ == Form::Other || form_ == Form::Float) {
      page_.append_int64(v);
    } else {
      append_decimal(page_, v);
    }
    return true;
  }
  bool number_unsigned(number_unsigned_t v) {
    if (!take()) return false;
    if (!column_) return true;
    if (form_ == Form::Other || form_ == Form::Float) {
      page_.append_uint64(v);
    } else {
      append_decimal(page_, v);
    }
    return true;
  }
  bool number_float(number_float_t v, const string_t& lexeme) {
    if (lexeme == kNegativeZeroMark && form_of_next() == Form::Textual) {
      if (!take()) return false;
      if (column_) page_.append_text("-0");
      return true;
    }
    if (lexeme == kNegativeZeroMark && form_of_next() != Form::Float) return number_integer(0);
    if (!take()) return false;
    if (!column_) return true;
    if (form_ == Form::Float && v == 0 && std::signbit(v)) {
      page_.append_plain_text("-0");
    } else if (form_ == Form::Other || form_ == Form::Float) {
      page_.append_double(v);
    } else {
      page_.append_text(support::json::number_as_written(lexeme));  // every digit as the server wrote it
    }
    return true;
  }
  bool string(string_t& v) {
    if (!take()) return false;
    if (column_ && form_ == Form::Float) {
      append_float_text(page_, v);
    } else if (column_) {
      append_string(page_, v);
    }
    return true;
  }
  bool binary(binary_t&) { return false; }
  bool start_array(std::size_t) {
    if (depth_ == 0) {
      depth_ = 1;
      return true;
    }
    nested = true;
    return false;
  }
  bool start_object(std::size_t) {
    if (depth_ != 0) nested = true;
    return false;
  }
  bool end_array() {
    depth_ = 0;
    return true;
  }
  // Objects are never entered (start_object refuses them).
  bool end_object() { return false; }
  bool key(string_t&) { return false; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

  std::size_t cells() const { return index_; }
  bool nested = false;

  // The form of the cell about to be taken.
  Form form_of_next() const { return index_ < kinds_.size() ? form_of(kinds_[index_]) : Form::Other; }

 private:
  // Positions a scalar: false at the top level (not a row). Cells past the last
  // column are read and dropped.
  bool take() {
    if (depth_ == 0) return false;
    column_ = index_ < kinds_.size();
    if (column_) form_ = form_of(kinds_[index_]);
    ++index_;
    return true;
  }

  domain::RowPage& page_;
  const std::vector<TypeInfo>& kinds_;
  std::size_t depth_ = 0;
  std::size_t index_ = 0;
  bool column_ = false;
  Form form_ = Form::Other;
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The common data line (scalars only, strings of plain ASCII without escapes,
// integers of at most 18 digits, other numbers that read back within range)
// scanned by hand, exactly as the JSON library reads it. scan() is false on
// anything else; the library then reads the line, after the caller has dropped
// the open row.
class PlainRowScanner {
 public:
  PlainRowScanner(domain::RowPage& page, std::string_view line, const std::vector<TypeInfo>& kinds)
      : page_(page), kinds_(kinds), p_(line.data()), end_(line.data() + line.size()) {}

  bool scan() {
    skip_space();
    if (!eat('[')) return false;
    skip_space();
    std::size_t index = 0;
    if (!eat(']')) {
      for (;; ++index) {
        const bool column = index < kinds_.size();
        if (!cell(column, column ? form_of(kinds_[index]) : Form::Other)) return false;
        skip_space();
        if (eat(']')) break;
        if (!eat(',')) return false;
        skip_space();
      }
      ++index;
    }
    skip_space();
    if (p_ != end_) return false;
    for (std::size_t i = index; i < kinds_.size(); ++i) page_.append_null();
    page_.end_row();
    return true;
  }

 private:
  bool cell(bool column, Form form) {
    if (p_ == end_) return false;
    if (*p_ == '"') return string_cell(column, form);
    if (*p_ == '-' || is_digit(*p_)) return number_cell(column, form);
    return literal_cell(column, form);
  }

  bool string_cell(bool column, Form form) {
    const char* start = ++p_;
    p_ += support::json::byte_scan::plain_prefix(p_, static_cast<std::size_t>(end_ - p_));
    if (p_ == end_ || *p_ != '"') return false;
    const std::string_view text(start, static_cast<std::size_t>(p_ - start));
    if (column && form == Form::Float) {
      append_float_text(page_, text);
    } else if (column) {
      page_.append_plain_text(text);
    }
    ++p_;
    return true;
  }

  bool number_cell(bool column, Form form) {
    const char* start = p_;
    const bool negative = eat('-');
    if (p_ == end_ || !is_digit(*p_)) return false;
    const char* digits = p_;
    std::uint64_t magnitude = 0;
    if (!eat('0')) {
      for (; p_ < end_ && is_digit(*p_); ++p_) magnitude = magnitude * 10 + static_cast<std::uint64_t>(*p_ - '0');
    }
    bool integral = true;
    if (eat('.')) {
      integral = false;
      if (p_ == end_ || !is_digit(*p_)) return false;
      skip_digits();
    }
    if (eat('e') || eat('E')) {
      integral = false;
      if (!eat('+')) eat('-');
      if (p_ == end_ || !is_digit(*p_)) return false;
      skip_digits();
    }
    const std::string_view lexeme(start, static_cast<std::size_t>(p_ - start));
    if (integral) {
      // Up to 18 digits always fit (and were summed without overflow); longer ones
      // may not, and the library decides.
      if (p_ - digits > 18) return false;
      if (column && negative && magnitude == 0 && (form == Form::Float || form == Form::Textual)) {
        page_.append_plain_text("-0");
        return true;
      }
      if (column && negative) append_integer(-static_cast<std::int64_t>(magnitude), form);
      if (column && !negative) append_integer(magnitude, form);
      return true;
    }
    // An overflow the library refuses, an underflow it reads as it likes: it decides.
    double v = 0;
    auto [at, ec] = std::from_chars(start, p_, v);
    if (ec != std::errc() || at != p_) return false;
    if (!column) return true;
    if ((form == Form::Float || form == Form::Textual) && lexeme == kNegativeZeroMark) {
      page_.append_plain_text("-0");
    } else if (form == Form::Float && v == 0 && std::signbit(v)) {
      page_.append_plain_text("-0");
    } else if (form == Form::Other || form == Form::Float) {
      page_.append_double(v);
    } else {
      page_.append_text(lexeme);
    }
    return true;
  }

  template <class Integer>
  void append_integer(Integer v, Form form) {
    if (form == Form::Textual || form == Form::Exact) {
      append_decimal(page_, v);
    } else if constexpr (std::is_signed_v<Integer>) {
      page_.append_int64(v);
    } else {
      page_.append_uint64(v);
    }
  }

  bool literal_cell(bool column, Form form) {
    const std::string_view rest(p_, static_cast<std::size_t>(end_ - p_));
    if (rest.starts_with("null")) {
      p_ += 4;
      if (column) page_.append_null();
      return true;
    }
    const bool v = rest.starts_with("true");
    if (!v && !rest.starts_with("false")) return false;
    p_ += v ? 4 : 5;
    if (!column) return true;
    if (form == Form::Textual) {
      page_.append_plain_text(v ? "true" : "false");
    } else {
      page_.append_bool(v);
    }
    return true;
  }

  bool eat(char c) {
    if (p_ == end_ || *p_ != c) return false;
    ++p_;
    return true;
  }
  void skip_space() {
    while (p_ < end_ && is_json_space(*p_)) ++p_;
  }
  void skip_digits() {
    while (p_ < end_ && is_digit(*p_)) ++p_;
  }

  domain::RowPage& page_;
  const std::vector<TypeInfo>& kinds_;
  const char* p_;
  const char* const end_;
};

}  // namespace

bool append_row_line(domain::RowPage& page, std::string_view line, const std::vector<TypeInfo>& kinds) {
  if (PlainRowScanner(page, line, kinds).scan()) return true;
  page.discard_open_row();
  std::optional<std::string> escaped = escape_raw_bytes(line);
  if (escaped) line = *escaped;
  if (auto zeros = negative_zeros_as_floats(line)) {
    escaped = std::move(zeros);
    line = *escaped;
  }
  FlatRowReader reader(page, kinds);
  if (JsonValue::sax_parse(line.data(), line.data() + line.size(), &reader, JsonValue::input_format_t::json, true,
                           false)) {
    for (std::size_t i = reader.cells(); i < kinds.size(); ++i) page.append_null();
    page.end_row();
    return true;
  }
  page.discard_open_row();
  if (!reader.nested) return false;
  std::optional<support::json::Document> row;
  try {
    row.emplace(support::json::parse_document(line, {.keep_number_lexemes = true, .keep_repeated_keys = true}));
  } catch (const std::exception&) {
    return false;
  }
  if (!row->root().is_array()) return false;
  convert_row(page, &*row, &row->root(), kinds);
  return true;
}

domain::QueryResult build_page(const std::vector<domain::ResultColumn>& columns, domain::RowPage rows,
                               std::uint64_t first_row_index) {
  domain::QueryResult page;
  page.columns = columns;
  page.row_keys = domain::row_keys::build_row_keys(rows, {}, first_row_index);
  page.total_rows = page.rows_in_page = page.page_size = rows.size();
  page.page = 0;
  page.rows = std::move(rows);
  return page;
}

domain::QueryResult to_query_result(const JsonCompactAnswer& answer) {
  ResultShape shape = build_columns(answer.columns);
  domain::RowPage rows;
  rows.reserve(answer.rows.size(), shape.kinds.size());
  for (const JsonValue* row : answer.rows) convert_row(rows, answer.document.get(), row, shape.kinds);
  return build_page(shape.columns, std::move(rows), 0);
}

ResultShape header_shape(std::vector<std::pair<std::string, std::string>> header, const ColumnReading& reading) {
  for (std::size_t i = 0; i < header.size() && i < reading.types.size(); ++i) {
    if (!reading.types[i].empty()) header[i].second = reading.types[i];
  }
  for (std::size_t i = 0; i < header.size() && i < reading.names.size(); ++i) header[i].first = reading.names[i];
  ResultShape shape = build_columns(header);
  for (std::size_t i = 0; i < shape.kinds.size() && i < reading.alternatives.size(); ++i) {
    if (!reading.alternatives[i]) continue;
    shape.kinds[i].float_alternatives = *reading.alternatives[i];
    shape.kinds[i].active_type_read = true;
    shape.kinds[i].mark_active_type = reading.mark;
  }
  return shape;
}

domain::QueryResult each_row_result(std::string_view body, const std::vector<std::string>& types,
                                    const std::vector<std::string>& names,
                                    const std::vector<std::optional<std::vector<std::string>>>& alternatives,
                                    bool mark) {
  ResultShape shape;
  domain::RowPage rows;
  const ColumnReading reading{types, names, alternatives, mark};
  StreamReader reader({[&](auto header) { shape = header_shape(std::move(header), reading); },
                       [&](std::string_view line) { return append_row_line(rows, line, shape.kinds); }});
  reader.feed(body);
  if (reader.finish()) return build_page({}, {}, 0);
  return build_page(shape.columns, std::move(rows), 0);
}

std::size_t PageBatcher::threshold() const {
  std::size_t t = page_ == 0 ? std::min<std::size_t>(25, chunk_size_)
                  : page_ == 1 ? std::min<std::size_t>(100, chunk_size_)
                               : chunk_size_;
  return std::max<std::size_t>(t, 1);
}

PageAssembler::PageAssembler(std::size_t chunk_size, std::function<void(domain::QueryResult&)> sink,
                             ColumnReading reading, HeaderVeto veto)
    : batcher_(chunk_size), sink_(std::move(sink)), reading_(std::move(reading)), veto_(std::move(veto)),
      reader_({[this](auto header) {
                 shape_ = header_shape(std::move(header), reading_);
                 if (veto_ && veto_(shape_)) throw HeaderVetoed{};
               },
               [this](std::string_view line) { return on_row(line); }}) {}

void PageAssembler::head(long, const HeaderMap& headers) {
  auto it = headers.find("content-encoding");
  if (it == headers.end()) return;
  const std::string& value = it->second;
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c > 0x7E) return;  // not readable text: read the body
  }
  if (sql_text::ascii_lower(value) != "identity") {
    throw lib::AppError(lib::ErrorCode::QUERY_001,
                        fmt::format("ClickHouse sent a compressed stream body ({}); the stream reader needs it "
                                    "uncompressed",
                                    value));
  }
}

namespace {
domain::QueryResult stream_page(const std::vector<domain::ResultColumn>& columns, domain::RowPage rows) {
  domain::QueryResult page;
  page.columns = columns;
  page.total_rows = page.rows_in_page = page.page_size = rows.size();
  page.page = 0;
  page.rows = std::move(rows);
  return page;
}
}  // namespace

void PageAssembler::finish() {
  if (reader_.finish()) {
    domain::QueryResult empty = stream_page({}, {});
    sink_(empty);
    return;
  }
  deliver();
}

bool PageAssembler::on_row(std::string_view line) {
  if (!append_row_line(rows_, line, shape_.kinds)) return false;
  if (rows_.size() >= batcher_.threshold()) {
    deliver();
    batcher_.advance();
  }
  return true;
}

void PageAssembler::deliver() {
  const std::size_t n = rows_.size();
  const std::size_t cells = rows_.cell_count();
  const std::size_t text = rows_.text_bytes();
  domain::QueryResult page = stream_page(shape_.columns, std::move(rows_));
  delivered_ += n;
  sink_(page);
  if (page.rows.size() == n) {
    // The sink only read the page: its buffers are refilled for the next one
    // instead of being grown again from nothing.
    rows_ = std::move(page.rows);
    rows_.clear();
  } else {
    rows_ = domain::RowPage();
    if (n > 0) rows_.reserve(n, cells / n, text);
  }
}

namespace {
// The sink went away: the reading thread stops its transfer.
struct SinkGone {};

// At most this many whole pages wait for the sink; one more is being filled.
constexpr std::size_t kPagesAhead = 2;
}  // namespace

std::optional<Response> stream_pages(const HttpClient& client, Request request, std::size_t chunk_size,
                                     const std::function<void(const domain::QueryResult&)>& sink,
                                     const ColumnReading& columns, const HeaderVeto& veto, bool* vetoed) {
  if (!request.abort) request.abort = std::make_shared<std::atomic<bool>>(false);
  auto [sender, receiver] = runtime::channel<domain::QueryResult>(kPagesAhead);
  std::optional<Response> answer;
  std::exception_ptr read_failure;
  bool refused_header = false;
  std::thread reading([&client, &request, &answer, &read_failure, &columns, &veto, &refused_header, chunk_size,
                       tx = std::move(sender)]() mutable {
    try {
      PageAssembler pages(
          chunk_size,
          [&tx](domain::QueryResult& page) {
            if (!tx.send(std::move(page))) throw SinkGone{};
          },
          columns, veto);
      Response response = client.perform_streamed(request, pages);
      if (response.status >= 200 && response.status <= 299) {
        pages.finish();
      } else {
        answer = std::move(response);
      }
    } catch (const SinkGone&) {
      // The sink's own error is the one reported.
    } catch (const HeaderVetoed&) {
      refused_header = true;
    } catch (...) {
      read_failure = std::current_exception();
    }
    // Dropping the sender ends the receiver's loop once the queued pages are read.
    runtime::Sender<domain::QueryResult> done = std::move(tx);
  });
  std::exception_ptr sink_failure;
  while (std::optional<domain::QueryResult> page = receiver.recv()) {
    try {
      sink(*page);
    } catch (...) {
      sink_failure = std::current_exception();
      break;
    }
  }
  if (sink_failure) {
    // Wakes a reader waiting for room, and one waiting on the server within curl's
    // progress interval.
    request.abort->store(true);
    receiver.close();
  }
  reading.join();
  if (sink_failure) std::rethrow_exception(sink_failure);
  if (read_failure) std::rethrow_exception(read_failure);
  if (vetoed != nullptr) *vetoed = refused_header;
  return answer;
}

}  // namespace quorvelin::providers::clickhouse
