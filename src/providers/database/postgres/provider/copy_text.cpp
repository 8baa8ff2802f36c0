#include "providers/database/postgres/provider/copy_text.h"

#include <fmt/format.h>

#include <bit>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <limits>

#include "providers/database/postgres/provider/cell_codec.h"
#include "providers/database/postgres/provider/pg_types.h"

namespace quorvelin::providers::postgres::copy_text {
namespace {

namespace t = pg_types;

template <typename T>
std::optional<T> read_be(std::string_view bytes) {
  if (bytes.size() != sizeof(T)) return std::nullopt;
  std::make_unsigned_t<T> v = 0;
  for (char c : bytes) v = static_cast<std::make_unsigned_t<T>>((v << 8) | static_cast<unsigned char>(c));
  return static_cast<T>(v);
}

bool is_integer_type(Oid type) { return type == t::kInt2 || type == t::kInt4 || type == t::kInt8; }
bool is_text_type(Oid type) {
  return type == t::kText || type == t::kVarchar || type == t::kBpchar || type == t::kName;
}

std::optional<std::int64_t> integer_of(const PgParam& arg) {
  const std::string_view bytes = *arg.bytes;
  switch (arg.type) {
    case t::kInt2: return read_be<std::int16_t>(bytes);
    case t::kInt4: return read_be<std::int32_t>(bytes);
    case t::kInt8: return read_be<std::int64_t>(bytes);
    default: return std::nullopt;
  }
}

constexpr std::int64_t kDayMicros = 86400000000LL;

// Only years 1 to 9999 are written: their ISO text reads back the same under
// every DateStyle; the rest (BC, far years) go by the INSERT.
bool plain_year(std::string_view text) {
  return text.size() >= 10 && text[0] != '-' && text[0] != '+' && text.substr(0, 4) != "0000" && text[4] == '-';
}

void two_digits(std::string& out, std::int64_t v) {
  out += static_cast<char>('0' + v / 10);
  out += static_cast<char>('0' + v % 10);
}

// "HH:MM:SS.ffffff" of microseconds into a day (0 to one whole day).
void append_clock(std::string& out, std::int64_t micros) {
  const std::int64_t seconds = micros / 1000000;
  two_digits(out, seconds / 3600);
  out += ':';
  two_digits(out, seconds / 60 % 60);
  out += ':';
  two_digits(out, seconds % 60);
  out += '.';
  char digits[6];
  std::int64_t fraction = micros % 1000000;
  for (int i = 5; i >= 0; --i) {
    digits[i] = static_cast<char>('0' + fraction % 10);
    fraction /= 10;
  }
  out.append(digits, sizeof digits);
}

bool append_date(std::string& out, std::int32_t days) {
  const auto text = codec::date_text(days);
  if (!plain_year(text)) return false;
  out += text;
  return true;
}

bool append_timestamp(std::string& out, std::int64_t micros) {
  const std::int64_t day = micros / kDayMicros - (micros % kDayMicros < 0 ? 1 : 0);
  if (day < std::numeric_limits<std::int32_t>::min() || day > std::numeric_limits<std::int32_t>::max()) return false;
  if (!append_date(out, static_cast<std::int32_t>(day))) return false;
  out += ' ';
  append_clock(out, micros - day * kDayMicros);
  return true;
}

bool append_numeric(std::string& out, std::string_view bytes) {
  // NaN and the infinities: no digits, a sign word of their own.
  if (bytes.size() == 8 && bytes[0] == 0 && bytes[1] == 0 && bytes[2] == 0 && bytes[3] == 0 && bytes[5] == 0 &&
      bytes[6] == 0 && bytes[7] == 0) {
    switch (static_cast<unsigned char>(bytes[4])) {
      case 0xC0: out += "NaN"; return true;
      case 0xD0: out += "Infinity"; return true;
      case 0xF0: out += "-Infinity"; return true;
      default: break;
    }
  }
  // numeric_text writes its own string; a numeric(12,2)'s text fits its inline room.
  std::string digits;
  if (!codec::numeric_text(bytes, digits)) return false;
  out += digits;
  return true;
}

void append_uuid(std::string& out, std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    const auto b = static_cast<unsigned char>(bytes[i]);
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
}

template <typename T>
void append_float(std::string& out, T value) {
  // The shortest text that reads back as the same float.
  fmt::format_to(std::back_inserter(out), "{}", value);
}

// Appends the argument's text for the column, escaped as COPY reads it; false
// (`out` may hold part of it then) when there is no faithful text.
bool append_value(std::string& out, const PgParam& arg, const CopyColumn& column) {
  if (!arg.bytes) return false;
  const std::string& bytes = *arg.bytes;
  // Text the server would parse as the column's type is the same text here.
  if (arg.text) {
    if (arg.type != column.type) return false;
    append_escaped(out, bytes);
    return true;
  }
  if (arg.type == t::kText && is_text_type(column.type)) {
    append_escaped(out, bytes);
    return true;
  }
  // An integer into another integer type is the same number or, for both, an error.
  if (is_integer_type(arg.type) && is_integer_type(column.type)) {
    auto value = integer_of(arg);
    if (!value) return false;
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, *value).ptr;
    out.append(digits, static_cast<std::size_t>(end - digits));
    return true;
  }
  if (arg.type != column.type) return false;
  if (column.enumeration) {
    append_escaped(out, bytes);
    return true;
  }
  switch (arg.type) {
    case t::kBool:
      if (bytes.size() != 1) return false;
      out += bytes[0] != 0 ? 't' : 'f';
      return true;
    case t::kFloat4: {
      auto bits = read_be<std::uint32_t>(bytes);
      if (!bits) return false;
      append_float(out, std::bit_cast<float>(*bits));
      return true;
    }
    case t::kFloat8: {
      auto bits = read_be<std::uint64_t>(bytes);
      if (!bits) return false;
      append_float(out, std::bit_cast<double>(*bits));
      return true;
    }
    case t::kNumeric: return append_numeric(out, bytes);
    case t::kUuid:
      if (bytes.size() != 16) return false;
      append_uuid(out, bytes);
      return true;
    case t::kDate: {
      auto days = read_be<std::int32_t>(bytes);
      return days && append_date(out, *days);
    }
    case t::kTime: {
      auto micros = read_be<std::int64_t>(bytes);
      if (!micros || *micros < 0 || *micros > kDayMicros) return false;
      append_clock(out, *micros);
      return true;
    }
    case t::kTimestamp:
    case t::kTimestamptz: {
      auto micros = read_be<std::int64_t>(bytes);
      if (!micros) return false;
      const auto size = out.size();
      if (!append_timestamp(out, *micros)) {
        out.resize(size);
        return false;
      }
      if (arg.type == t::kTimestamptz) out += "+00";
      return true;
    }
    case t::kJsonb:
      // Version 1 of the binary form is the document's text after one byte.
      if (bytes.empty() || bytes[0] != '\x01') return false;
      append_escaped(out, std::string_view(bytes).substr(1));
      return true;
    default: return false;
  }
}

}  // namespace

void append_escaped(std::string& out, std::string_view text) {
  std::size_t from = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const char* escape = c == '\\' ? "\\\\" : c == '\t' ? "\\t" : c == '\n' ? "\\n" : c == '\r' ? "\\r" : nullptr;
    if (escape == nullptr) continue;
    out.append(text, from, i - from);
    out += escape;
    from = i + 1;
  }
  out.append(text, from, text.size() - from);
}

std::optional<std::string> rows_text(const postgres_query::Arguments& args, const std::vector<CopyColumn>& columns) {
  if (columns.empty() || args.size() % columns.size() != 0) return std::nullopt;
  std::string out;
  std::size_t size = 0;
  for (const auto& arg : args) size += arg.bytes ? arg.bytes->size() + 4 : 3;
  out.reserve(size + size / 4);
  std::size_t at = 0;
  for (const auto& arg : args) {
    if (at > 0) out += '\t';
    if (!arg.bytes) {
      out += "\\N";
    } else if (!append_value(out, arg, columns[at])) {
      return std::nullopt;
    }
    if (++at == columns.size()) {
      out += '\n';
      at = 0;
    }
  }
  return out;
}

namespace {

// The column type a cell's descriptor binds it as, where it binds by type.
std::optional<Oid> bound_type(const std::optional<domain::ColumnDescriptor>& hint) {
  if (!hint || !hint->type_structure) return std::nullopt;
  switch (*hint->type_structure) {
    case domain::TypeStructure::Base: return hint->type_oid;
    case domain::TypeStructure::Domain: return hint->base_type_oid.value_or(hint->type_oid);
    default: return std::nullopt;
  }
}

// The cell's text where binding it would give an argument whose text is plain
// (a NULL, a text into a text column, a number or flag into its own type): the
// same text, made without the argument. False when the cell needs the binding.
bool append_plain(std::string& out, const domain::ParamValue& value, Oid type) {
  using domain::ParamKind;
  switch (value.kind()) {
    case ParamKind::Null: out += "\\N"; return true;
    case ParamKind::String:
      if (!is_text_type(type)) return false;
      append_escaped(out, std::get<std::string>(value.value));
      return true;
    case ParamKind::Int32:
    case ParamKind::Int64: {
      if (!is_integer_type(type)) return false;
      const std::int64_t v = value.kind() == ParamKind::Int32 ? std::get<std::int32_t>(value.value)
                                                              : std::get<std::int64_t>(value.value);
      char digits[24];
      const auto end = std::to_chars(digits, digits + sizeof digits, v).ptr;
      out.append(digits, static_cast<std::size_t>(end - digits));
      return true;
    }
    case ParamKind::Float64:
      if (type != t::kFloat8) return false;
      append_float(out, std::get<double>(value.value));
      return true;
    case ParamKind::Bool:
      if (type != t::kBool) return false;
      out += std::get<bool>(value.value) ? 't' : 'f';
      return true;
    default: return false;
  }
}

}  // namespace

std::optional<std::string> bound_rows_text(const domain::ParamList& params, const domain::ParamHints& hints,
                                           const std::vector<CopyColumn>& columns) {
  if (columns.empty() || params.size() % columns.size() != 0 || hints.size() != params.size()) return std::nullopt;
  std::string out;
  out.reserve(params.size() * 12);
  postgres_query::Arguments scratch;
  std::size_t at = 0;
  for (std::size_t i = 0; i < params.size(); ++i) {
    if (at > 0) out += '\t';
    const auto& column = columns[at];
    const auto type = column.enumeration ? std::nullopt : bound_type(hints[i]);
    if (!type || *type != column.type || !append_plain(out, params[i], *type)) {
      scratch.clear();
      postgres_query::bind_one(scratch, params[i], hints[i]);
      if (!scratch[0].bytes) {
        out += "\\N";
      } else if (!append_value(out, scratch[0], column)) {
        return std::nullopt;
      }
    }
    if (++at == columns.size()) {
      out += '\n';
      at = 0;
    }
  }
  return out;
}

}  // namespace quorvelin::providers::postgres::copy_text
