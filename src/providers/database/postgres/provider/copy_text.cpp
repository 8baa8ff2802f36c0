#include "providers/database/postgres/provider/copy_text.h"

#include <fmt/format.h>

#include <bit>
#include <cstdint>
#include <cstring>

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

std::string fraction_text(std::int64_t micros) { return fmt::format(".{:06}", (micros % 1000000 + 1000000) % 1000000); }

std::optional<std::string> date_text(std::int32_t days) {
  auto text = codec::date_text(days);
  if (!plain_year(text)) return std::nullopt;
  return text;
}

std::optional<std::string> timestamp_text(std::int64_t micros) {
  auto text = codec::timestamp_text(micros);
  if (!plain_year(text)) return std::nullopt;
  return text + fraction_text(micros);
}

std::optional<std::string> numeric_text(std::string_view bytes) {
  // NaN and the infinities: no digits, a sign word of their own.
  if (bytes.size() == 8 && bytes[0] == 0 && bytes[1] == 0 && bytes[2] == 0 && bytes[3] == 0 && bytes[5] == 0 &&
      bytes[6] == 0 && bytes[7] == 0) {
    switch (static_cast<unsigned char>(bytes[4])) {
      case 0xC0: return "NaN";
      case 0xD0: return "Infinity";
      case 0xF0: return "-Infinity";
      default: break;
    }
  }
  std::string out;
  if (!codec::numeric_text(bytes, out)) return std::nullopt;
  return out;
}

std::string uuid_text(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    const auto b = static_cast<unsigned char>(bytes[i]);
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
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

std::optional<std::string> value_text(const PgParam& arg, const CopyColumn& column) {
  if (!arg.bytes) return std::nullopt;
  const std::string& bytes = *arg.bytes;
  // Text the server would parse as the column's type is the same text here.
  if (arg.text) {
    if (arg.type != column.type) return std::nullopt;
    return bytes;
  }
  if (arg.type == t::kText && is_text_type(column.type)) return bytes;
  // An integer into another integer type is the same number or, for both, an error.
  if (is_integer_type(arg.type) && is_integer_type(column.type)) {
    auto value = integer_of(arg);
    if (!value) return std::nullopt;
    return std::to_string(*value);
  }
  if (arg.type != column.type) return std::nullopt;
  if (column.enumeration) return bytes;
  switch (arg.type) {
    case t::kBool:
      if (bytes.size() != 1) return std::nullopt;
      return std::string(bytes[0] != 0 ? "t" : "f");
    case t::kFloat4: {
      auto bits = read_be<std::uint32_t>(bytes);
      if (!bits) return std::nullopt;
      return fmt::format("{}", std::bit_cast<float>(*bits));
    }
    case t::kFloat8: {
      auto bits = read_be<std::uint64_t>(bytes);
      if (!bits) return std::nullopt;
      return fmt::format("{}", std::bit_cast<double>(*bits));
    }
    case t::kNumeric: return numeric_text(bytes);
    case t::kUuid:
      if (bytes.size() != 16) return std::nullopt;
      return uuid_text(bytes);
    case t::kDate: {
      auto days = read_be<std::int32_t>(bytes);
      if (!days) return std::nullopt;
      return date_text(*days);
    }
    case t::kTime: {
      auto micros = read_be<std::int64_t>(bytes);
      if (!micros || *micros < 0 || *micros > kDayMicros) return std::nullopt;
      return codec::time_text(*micros) + fraction_text(*micros);
    }
    case t::kTimestamp:
    case t::kTimestamptz: {
      auto micros = read_be<std::int64_t>(bytes);
      if (!micros) return std::nullopt;
      auto text = timestamp_text(*micros);
      if (text && arg.type == t::kTimestamptz) *text += "+00";
      return text;
    }
    case t::kJsonb:
      // Version 1 of the binary form is the document's text after one byte.
      if (bytes.empty() || bytes[0] != '\x01') return std::nullopt;
      return bytes.substr(1);
    default: return std::nullopt;
  }
}

std::optional<std::string> rows_text(const postgres_query::Arguments& args, const std::vector<CopyColumn>& columns) {
  if (columns.empty() || args.size() % columns.size() != 0) return std::nullopt;
  std::string out;
  out.reserve(args.size() * 8);
  for (std::size_t i = 0; i < args.size(); ++i) {
    const auto at = i % columns.size();
    if (at > 0) out += '\t';
    if (!args[i].bytes) {
      out += "\\N";
    } else {
      auto text = value_text(args[i], columns[at]);
      if (!text) return std::nullopt;
      append_escaped(out, *text);
    }
    if (at + 1 == columns.size()) out += '\n';
  }
  return out;
}

}  // namespace quorvelin::providers::postgres::copy_text
