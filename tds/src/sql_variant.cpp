/*
 * Decodes one sql_variant value from the connection into a ColumnData. The value describes itself:
 * a base type byte, a property count byte, the properties, then the data, whose length is whatever
 * remains of the total. The base type is looked up first among the fixed-length types, which go to
 * the general decoder, and then among the variable-length ones, each with its own branch. Reads
 * are sequential and cannot be undone, so lengths are checked before they drive a read, and
 * skipped properties still have to be consumed.
 */
#include <cstdio>

#include "detail/codepage.h"
#include "detail/decode.h"
#include "tds/error.h"

namespace quorvelin::tds::detail {

using K = ColumnData::Kind;

namespace {
TdsError err(const std::string& text) { return TdsError::protocol("sql_variant: " + text); }

// Called before a branch reads its properties, because each branch consumes a fixed number of them
// and a different count would shift the start of the value.
void expect_props(std::uint8_t expected, std::uint8_t got) {
  if (expected != got) {
    fail(err("expected " + std::to_string(expected) + " property byte(s), got " + std::to_string(got)));
  }
}

Bytes read_bytes(TdsConnection& conn, std::size_t n) {
  Bytes b;
  conn.read_exact_chunked(b, n);
  return b;
}
}  // namespace

ColumnData decode_variant(TdsConnection& conn, std::uint32_t total) {
  // A zero total means null, and nothing is read for it. The null is typed as a string because no
  // base type byte arrives to say otherwise.
  if (total == 0) return ColumnData::null(K::String);
  if (total == 1) fail(err("invalid total length 1"));
  const std::uint8_t base = conn.read_u8();
  const std::uint8_t props = conn.read_u8();
  // Must precede the unsigned subtraction below: total 5 with 7 property bytes would wrap to
  // 4294967292.
  if (total < static_cast<std::uint32_t>(props) + 2) {
    fail(err("total length " + std::to_string(total) + " too small for " + std::to_string(props) + " property bytes"));
  }
  // The 2 covers the type and count bytes. An nvarchar of three UTF-16 units has total 15: 15 - 7
  // - 2 = 6 bytes.
  const std::uint32_t value_len = total - props - 2;
  if (value_len > 8000) fail(err("value length " + std::to_string(value_len) + " exceeds the maximum"));

  if (auto fixed = fixed_len_type_from(base)) {
    if (props != 0) fail(err(std::string("fixed base type ") + type_name(*fixed) + " must not carry property bytes"));
    // A value shorter or longer than the type's width would shift every later column.
    if (fixed_width(*fixed) != value_len) {
      fail(err("expected value length " + std::to_string(fixed_width(*fixed)) + ", got " + std::to_string(value_len)));
    }
    return decode_value(conn, TypeInfo::fixed_len(*fixed));
  }
  auto var = var_len_type_from(base);
  if (!var) {
    char hex[8];
    std::snprintf(hex, sizeof hex, "%02x", base);
    // The code after this depends on fail() not returning, since var is dereferenced next.
    fail(err(std::string("unknown base type 0x") + hex));
  }
  switch (*var) {
    case VarLenType::Guid: {
      expect_props(0, props);
      if (value_len != 16) fail(err("expected value length 16, got " + std::to_string(value_len)));
      std::uint8_t w[16];
      conn.read_exact(w, 16);
      Guid g;
      // The first three GUID groups arrive little-endian and are reversed; the last eight bytes
      // keep their order. Wire bytes 33 22 11 00 become 00 11 22 33.
      const int order[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
      for (int i = 0; i < 16; ++i) g.bytes[i] = w[order[i]];
      return ColumnData::guid(g);
    }
    case VarLenType::Daten: {
      expect_props(0, props);
      if (value_len != 3) fail(err("expected value length 3, got " + std::to_string(value_len)));
      std::uint8_t b[3];
      conn.read_exact(b, 3);
      // Little-endian day number: bytes 01 02 00 give 1 + 512 = 513.
      return ColumnData::date(Date{static_cast<std::uint32_t>(b[0] | b[1] << 8 | b[2] << 16)});
    }
    case VarLenType::Timen: case VarLenType::Datetime2: case VarLenType::DatetimeOffsetn: {
      expect_props(1, props);
      const std::uint8_t scale = conn.read_u8();
      // The time part has no length of its own; it is what remains after 3 date bytes and, for
      // datetimeoffset, 2 offset bytes. A datetimeoffset of 10 bytes leaves 5. The minimum checks
      // keep these subtractions from wrapping.
      std::uint32_t time_len = value_len;
      if (*var == VarLenType::Datetime2) {
        if (value_len < 3) fail(err("datetime2 value too short"));
        time_len = value_len - 3;
      } else if (*var == VarLenType::DatetimeOffsetn) {
        if (value_len < 5) fail(err("datetimeoffset value too short"));
        if (value_len - 5 > 255) fail(err("datetimeoffset time length too large"));
        time_len = value_len - 5;
      }
      Time t = read_time(conn, scale, time_len);
      if (*var == VarLenType::Timen) return ColumnData::time(t);
      // The time precedes the date on the wire although DateTime2 takes the date first, so t has
      // to be read before this line.
      DateTime2 dt{read_date(conn), t};
      if (*var == VarLenType::Datetime2) return ColumnData::datetime2(dt);
      // The cast restores the sign: 0xFFC4 becomes -60.
      DateTimeOffset dto{dt, static_cast<std::int16_t>(conn.read_u16_le())};
      return ColumnData::datetime_offset(dto);
    }
    case VarLenType::Decimaln: case VarLenType::Numericn: {
      expect_props(2, props);
      conn.read_u8();  // precision, not used
      const std::uint8_t scale = conn.read_u8();
      // Without this check the sign read would run past the value and value_len - 1 would wrap.
      if (value_len == 0) fail(err("empty numeric value"));
      if (scale >= 39) fail(err("invalid numeric scale " + std::to_string(scale)));
      const std::uint8_t sign = conn.read_u8();
      if (sign > 1) fail(err("invalid numeric sign"));
      Bytes mag = read_bytes(conn, value_len - 1);
      if (mag.size() != 4 && mag.size() != 8 && mag.size() != 12 && mag.size() != 16) {
        fail(err("invalid numeric magnitude length " + std::to_string(mag.size())));
      }
      unsigned __int128 m = 0;
      // Starts from the last byte, the most significant: 39 30 00 00 gives 0x3039, or 12345.
      for (std::size_t i = mag.size(); i-- > 0;) m = m << 8 | mag[i];
      // Bit 127 must be clear for the magnitude to fit the signed type, which also makes the
      // negation below well defined.
      if (mag.size() == 16 && (m >> 127)) fail(err("numeric magnitude out of range"));
      const Int128 v = static_cast<Int128>(m);
      // Sign 0 means negative and 1 positive.
      return ColumnData::numeric(Numeric(sign == 0 ? -v : v, scale));
    }
    case VarLenType::BigVarBin: case VarLenType::BigBinary:
      expect_props(2, props);
      conn.read_u16_le();
      return ColumnData::binary(read_bytes(conn, value_len));
    case VarLenType::BigVarChar: case VarLenType::BigChar: {
      expect_props(7, props);
      Collation c;
      c.info = conn.read_u32_le();
      c.sort_id = conn.read_u8();
      conn.read_u16_le();
      Bytes b = read_bytes(conn, value_len);
      const CodePage page = collation_encoding(c);
      try {
        return ColumnData::string(decode_code_page(page, b.data(), b.size()));
      } catch (const TdsException& e) {
        // Replaces the decoder's encoding error with one that names sql_variant; other failures
        // pass through unchanged.
        if (e.error().kind() == TdsError::Kind::Encoding) fail(TdsError::encoding("sql_variant: invalid sequence"));
        throw;
      }
    }
    case VarLenType::NVarchar: case VarLenType::NChar: {
      expect_props(7, props);
      // Skips the same 5 collation bytes that the varchar branch reads; UTF-16 text needs no code
      // page.
      conn.skip(5);
      conn.read_u16_le();
      Bytes b = read_bytes(conn, value_len);
      if (b.size() % 2) fail(err("invalid nchar length"));
      auto text = utf16le_to_utf8(b.data(), b.size());
      if (!text) fail(TdsError::utf16());
      return ColumnData::string(*text);
    }
    default: fail(err(std::string("unsupported base type ") + type_name(*var)));
  }
}

}  // namespace quorvelin::tds::detail
