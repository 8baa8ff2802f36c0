/*
 * Decodes column metadata and row values from a TDS connection into TypeInfo and ColumnData.
 * Metadata comes first: decode_base_column calls decode_type_info, and the TypeInfo it yields
 * later steers decode_value, which dispatches by kind to fixed_value, var_value, decimal or
 * byte_stream. The shared state is the read position of the connection, so fields must be read in
 * wire order and even unwanted bytes have to be consumed, or what follows is misread. Malformed
 * input ends in fail, which the code relies on not to return. SQL NULL becomes a ColumnData null
 * that still carries a kind.
 */
#include <cstring>

#include "detail/codepage.h"
#include "detail/decode.h"
#include "tds/error.h"

namespace quorvelin::tds::detail {

using K = ColumnData::Kind;

// Reads the type byte and then just the fields that type carries: Udt and Xml return early with
// their own layouts, and the others follow the order length, collation, precision and scale.
TypeInfo decode_type_info(TdsConnection& conn) {
  const std::uint8_t byte = conn.read_u8();
  if (auto fixed = fixed_len_type_from(byte)) return TypeInfo::fixed_len(*fixed);
  auto var = var_len_type_from(byte);
  // The dereference of var below depends on fail not returning.
  if (!var) fail(TdsError::protocol("invalid or unsupported column type: " + std::to_string(byte)));
  switch (*var) {
    case VarLenType::Udt: {
      auto udt = std::make_shared<UdtInfo>();
      udt->max_byte_size = conn.read_u16_le();
      udt->db_name = conn.read_b_varchar();
      udt->schema_name = conn.read_b_varchar();
      udt->type_name = conn.read_b_varchar();
      udt->assembly_qualified_name = conn.read_us_varchar();
      TypeInfo ti;
      ti.kind = TypeInfo::Kind::Udt;
      ti.var = VarLenType::Udt;
      ti.udt = std::move(udt);
      return ti;
    }
    case VarLenType::Xml: {
      std::shared_ptr<const XmlSchema> schema;
      // A schema is present only when this byte is 1. With any other value no names are read and
      // the pointer stays null.
      if (conn.read_u8() == 1) {
        auto s = std::make_shared<XmlSchema>();
        s->db_name = conn.read_b_varchar();
        s->owner = conn.read_b_varchar();
        s->collection = conn.read_us_varchar();
        schema = std::move(s);
      }
      return TypeInfo::xml(std::move(schema));
    }
    default: break;
  }
  // The width of the length field varies by type: one, two or four bytes. Reading the wrong width
  // would put the collation or the next column out of step.
  std::size_t len = 0;
  switch (*var) {
    case VarLenType::Guid: case VarLenType::Intn: case VarLenType::Bitn: case VarLenType::Decimaln:
    case VarLenType::Numericn: case VarLenType::Floatn: case VarLenType::Money: case VarLenType::Datetimen:
    // For these three time types the byte is the fractional-second scale, not a length. var_value
    // later passes ty.len to read_time as its scale.
    case VarLenType::Timen: case VarLenType::Datetime2: case VarLenType::DatetimeOffsetn:
      len = conn.read_u8();
      break;
    // Daten sends no length byte in its metadata, so the width is supplied here and nothing is
    // read.
    case VarLenType::Daten: len = 3; break;
    case VarLenType::BigVarBin: case VarLenType::BigVarChar: case VarLenType::BigBinary: case VarLenType::BigChar:
    case VarLenType::NVarchar: case VarLenType::NChar:
      len = conn.read_u16_le();
      break;
    default: len = conn.read_u32_le(); break;  // Image, Text, NText, SSVariant
  }
  // Only character types carry these five bytes. Binary, Image and SSVariant columns leave the
  // collation empty.
  std::optional<Collation> collation;
  switch (*var) {
    case VarLenType::BigVarChar: case VarLenType::BigChar: case VarLenType::NVarchar: case VarLenType::NChar:
    case VarLenType::Text: case VarLenType::NText: {
      Collation c;
      c.info = conn.read_u32_le();
      c.sort_id = conn.read_u8();
      collation = c;
      break;
    }
    default: break;
  }
  if (*var == VarLenType::Decimaln || *var == VarLenType::Numericn) {
    const std::uint8_t precision = conn.read_u8();
    const std::uint8_t scale = conn.read_u8();
    // Precision may be at most 38 and scale may not exceed it. Precision 10 with scale 2 passes;
    // precision 2 with scale 10 fails.
    if (precision > 38 || precision < scale) {
      fail(TdsError::protocol("decimal/numeric: invalid precision " + std::to_string(precision) + " / scale " +
                              std::to_string(scale)));
    }
    return TypeInfo::with_precision(*var, len, precision, scale);
  }
  return TypeInfo::var_len(*var, len, collation);
}

// Reads one column's metadata in wire order: user type, flags, type information, then the table
// name for the three types that have one. Flag bits outside kMask are dropped.
BaseMetaDataColumn decode_base_column(TdsConnection& conn) {
  conn.read_u32_le();  // user type, not kept
  BaseMetaDataColumn col;
  col.flags = conn.read_u16_le() & column_flag::kMask;
  col.ty = decode_type_info(conn);
  if (col.ty.kind == TypeInfo::Kind::VarLenSized &&
      (col.ty.var == VarLenType::Image || col.ty.var == VarLenType::Text || col.ty.var == VarLenType::NText)) {
    // These types are followed by a table name in several parts. The parts are read and discarded
    // so that the stream ends up at the next item.
    const std::uint8_t parts = conn.read_u8();
    for (std::uint8_t i = 0; i < parts; ++i) conn.read_us_varchar();
  }
  return col;
}

// Assembles a three-byte little-endian day count. Bytes 01 02 00 give 0x000201, which is 513.
Date read_date(TdsConnection& conn) {
  std::uint8_t b[3];
  conn.read_exact(b, 3);
  return Date{static_cast<std::uint32_t>(b[0] | b[1] << 8 | b[2] << 16)};
}

// Reads a count of time increments whose size depends on the scale: 3 bytes for scales 0 to 2, 4
// for 3 and 4, 5 for 5 to 7. Scale and length must agree, so scale 7 with n of 4 is refused before
// anything is read.
Time read_time(TdsConnection& conn, std::uint8_t scale, std::size_t n) {
  std::uint64_t inc;
  if (scale <= 2 && n == 3) {
    // The low part is read in its own statement because the operands of | have no fixed evaluation
    // order, and two reads in one expression could be swapped.
    const std::uint64_t lo = conn.read_u16_le();
    inc = lo | static_cast<std::uint64_t>(conn.read_u8()) << 16;
  } else if (scale >= 3 && scale <= 4 && n == 4) {
    inc = conn.read_u32_le();
  } else if (scale >= 5 && scale <= 7 && n == 5) {
    const std::uint64_t lo = conn.read_u32_le();
    inc = lo | static_cast<std::uint64_t>(conn.read_u8()) << 32;
  } else {
    fail(TdsError::protocol("timen: invalid length " + std::to_string(scale)));
  }
  return Time{inc, scale};
}

namespace {

// These casts keep the bits and reinterpret them as signed, so 0xFFFF becomes -1.
std::int16_t as_i16(std::uint16_t v) { return static_cast<std::int16_t>(v); }
std::int32_t as_i32(std::uint32_t v) { return static_cast<std::int32_t>(v); }

// Money arrives as a Numeric at scale 4: a double cannot hold every amount.
ColumnData money(TdsConnection& conn, std::size_t len) {
  switch (len) {
    case 0: return ColumnData::null(K::Numeric);
    // The integer counts ten-thousandths, so 12345 stands for 1.2345.
    case 4: return ColumnData::numeric(Numeric(as_i32(conn.read_u32_le()), 4));
    case 8: {
      // The eight-byte form sends its high half first, unlike a plain little-endian 64-bit
      // integer, so read_u64_le would swap the halves. With hi 0 and lo 10000 the amount is
      // 1.0000; with hi -1 and lo 0xFFFFFFFF it is -0.0001.
      const std::int64_t hi = as_i32(conn.read_u32_le());
      const std::uint64_t lo = conn.read_u32_le();
      // The shift is done on an unsigned value so that a negative high half is not shifted as a
      // signed number.
      const std::int64_t v = static_cast<std::int64_t>(static_cast<std::uint64_t>(hi) << 32 | lo);
      return ColumnData::numeric(Numeric(v, 4));
    }
    default: fail(TdsError::protocol("money: length of " + std::to_string(len) + " is invalid"));
  }
}

// The received length picks the layout, while declared only matters for a zero length, where it
// picks the kind of null. Days are signed in the eight-byte form and unsigned in the four-byte
// one.
ColumnData datetime_family(TdsConnection& conn, std::size_t received, std::size_t declared) {
  if (received == 8) {
    DateTime v;
    v.days = as_i32(conn.read_u32_le());
    v.seconds_fragments = conn.read_u32_le();
    return ColumnData::datetime(v);
  }
  if (received == 4) {
    SmallDateTime v;
    v.days = conn.read_u16_le();
    v.seconds_fragments = conn.read_u16_le();
    return ColumnData::small_datetime(v);
  }
  if (received == 0 && declared == 4) return ColumnData::null(K::SmallDateTime);
  if (received == 0 && declared == 8) return ColumnData::null(K::DateTime);
  fail(TdsError::protocol("datetimen: length of " + std::to_string(declared) + " is invalid"));
}

// The length byte counts the sign byte plus the magnitude, hence 5, 9, 13 and 17 for magnitudes of
// 4, 8, 12 and 16 bytes. Zero means NULL, and then no sign byte follows.
ColumnData decimal(TdsConnection& conn, std::uint8_t scale) {
  const std::uint8_t len = conn.read_u8();
  if (len == 0) return ColumnData::null(K::Numeric);
  const std::uint8_t sign = conn.read_u8();
  if (sign > 1) fail(TdsError::protocol("decimal: invalid sign"));
  unsigned __int128 mag = 0;
  switch (len) {
    case 5: mag = conn.read_u32_le(); break;
    case 9: mag = conn.read_u64_le(); break;
    case 13: {
      const unsigned __int128 lo = conn.read_u64_le();
      const unsigned __int128 hi = conn.read_u32_le();
      mag = hi << 64 | lo;
      break;
    }
    case 17: {
      const unsigned __int128 lo = conn.read_u64_le();
      const unsigned __int128 hi = conn.read_u64_le();
      mag = hi << 64 | lo;
      // Keeping the top bit clear ensures that the magnitude fits a signed 128-bit integer and can
      // be negated without overflow.
      if (mag >> 127) fail(TdsError::protocol("decimal/numeric: magnitude exceeds the representable range"));
      break;
    }
    default: fail(TdsError::protocol("decimal/numeric: invalid length of " + std::to_string(len) + " received"));
  }
  Int128 v = static_cast<Int128>(mag);
  // A sign byte of 0 means negative and 1 positive. Magnitude 12345 at scale 2 is 123.45 with sign
  // 1 and -123.45 with sign 0.
  return ColumnData::numeric(Numeric(sign == 0 ? -v : v, scale));
}

// A length-prefixed or PLP byte stream; nothing for NULL.
std::optional<Bytes> byte_stream(TdsConnection& conn, std::size_t declared) {
  Bytes out;
  if (declared < 0xFFFF) {
    const std::uint16_t n = conn.read_u16_le();
    if (n == 0xFFFF) return std::nullopt;
    conn.read_exact_chunked(out, n);
    return out;
  }
  const std::uint64_t total = conn.read_u64_le();
  if (total == 0xFFFFFFFFFFFFFFFFULL) return std::nullopt;
  // The announced total serves only as a reservation hint, capped at 8192 so that a huge figure
  // cannot force a huge allocation. The value ending in FE means the total is unknown. The end of
  // the data is decided by the zero chunk below.
  if (total != 0xFFFFFFFFFFFFFFFEULL) out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(total, 8192)));
  for (;;) {
    const std::uint32_t chunk = conn.read_u32_le();
    if (chunk == 0) break;
    // The sum is made in 64 bits so it cannot wrap, and it is checked before the chunk is read. A
    // result of 2147483647 bytes is accepted and one byte more is refused.
    if (static_cast<std::uint64_t>(out.size()) + chunk >= (1ULL << 31)) {
      fail(TdsError::protocol("PLP value exceeds the maximum supported size of 2147483647 bytes"));
    }
    conn.read_exact_chunked(out, chunk);
  }
  return out;
}

std::string utf16_text(const std::uint8_t* data, std::size_t n) {
  // UTF-16 code units take two bytes, so an odd count means a truncated unit and is refused before
  // conversion.
  if (n % 2) fail(TdsError::protocol("nvarchar: invalid plp length"));
  auto text = utf16le_to_utf8(data, n);
  if (!text) fail(TdsError::protocol("nvarchar: invalid UTF-16 sequence"));
  return std::move(*text);
}
std::string utf16_text(const Bytes& b) { return utf16_text(b.data(), b.size()); }

// A text of at most 64 KiB converted where it lies in the payload, without a copy.
ColumnData short_text(TdsConnection& conn, const TypeInfo& ty) {
  const std::uint16_t n = conn.read_u16_le();
  if (n == 0xFFFF) return ColumnData::null(K::String);
  // The text is only looked at here; consume_payload advances past it after the conversion, once
  // the pointer is no longer needed. NULL has already returned, since its marker has no bytes
  // behind it.
  const std::uint8_t* at = conn.peek_payload(n);
  ColumnData value = ColumnData::null(K::String);
  if (ty.var == VarLenType::NVarchar || ty.var == VarLenType::NChar) {
    value = ColumnData::string(utf16_text(at, n));
  } else {
    if (!ty.collation) fail(TdsError::protocol("string column missing collation"));
    value = ColumnData::string(decode_code_page(collation_encoding(*ty.collation), at, n));
  }
  conn.consume_payload(n);
  return value;
}

// NULL is settled before the collation is examined, so a null value does not need one. A present
// value does, because the code page is derived from it.
ColumnData single_byte_text(const TypeInfo& ty, const std::optional<Bytes>& b) {
  if (!b) return ColumnData::null(K::String);
  if (!ty.collation) fail(TdsError::protocol("string column missing collation"));
  const CodePage page = collation_encoding(*ty.collation);
  return ColumnData::string(decode_code_page(page, b->data(), b->size()));
}

// Handles the older large-object layout: a pointer length, the pointer, 8 further bytes, then a
// four-byte data length and the data. A pointer length of zero is NULL, and nothing else follows
// it.
ColumnData text_pointer(TdsConnection& conn, const TypeInfo& ty) {
  const std::uint8_t ptr_len = conn.read_u8();
  const K kind = ty.var == VarLenType::Image ? K::Binary : K::String;
  if (ptr_len == 0) return ColumnData::null(kind);
  conn.skip(ptr_len);
  conn.skip(8);
  if (ty.var == VarLenType::Text) {
    if (!ty.collation) fail(TdsError::protocol("string column missing collation"));
    const CodePage page = collation_encoding(*ty.collation);
    const std::uint32_t n = conn.read_u32_le();
    Bytes b;
    conn.read_exact_chunked(b, n);
    return ColumnData::string(decode_code_page(page, b.data(), b.size()));
  }
  const std::uint32_t n = conn.read_u32_le();
  if (ty.var == VarLenType::NText) {
    if (n % 2) fail(TdsError::protocol("ntext: odd byte length " + std::to_string(n) + " is invalid"));
    Bytes b;
    conn.read_exact_chunked(b, n);
    auto text = utf16le_to_utf8(b.data(), b.size());
    // Bad UTF-16 raises the dedicated utf16 error here, whereas utf16_text reports a protocol
    // error.
    if (!text) fail(TdsError::utf16());
    return ColumnData::string(*text);
  }
  Bytes b;
  conn.read_exact_chunked(b, n);
  return ColumnData::binary(std::move(b));
}

// Fixed types have no length byte on the wire, so the type alone decides how much is read. Null
// reads nothing and yields a null of kind I32.
ColumnData fixed_value(TdsConnection& conn, FixedLenType t) {
  switch (t) {
    case FixedLenType::Null: return ColumnData::null(K::I32);
    case FixedLenType::Int1: return ColumnData::u8(conn.read_u8());
    case FixedLenType::Bit: return ColumnData::bit(conn.read_u8() != 0);
    case FixedLenType::Int2: return ColumnData::i16(as_i16(conn.read_u16_le()));
    case FixedLenType::Int4: return ColumnData::i32(as_i32(conn.read_u32_le()));
    case FixedLenType::Int8: return ColumnData::i64(static_cast<std::int64_t>(conn.read_u64_le()));
    case FixedLenType::Float4: {
      const std::uint32_t bits = conn.read_u32_le();
      float f;
      // Copying the bits avoids the aliasing rules that a pointer cast would break. Bits
      // 0x3F800000 become 1.0.
      std::memcpy(&f, &bits, 4);
      return ColumnData::f32(f);
    }
    case FixedLenType::Float8: {
      const std::uint64_t bits = conn.read_u64_le();
      double d;
      std::memcpy(&d, &bits, 8);
      return ColumnData::f64(d);
    }
    // The width is passed as the received length. The last argument matters only for zero or
    // invalid lengths, which cannot occur from here.
    case FixedLenType::Datetime4: return datetime_family(conn, 4, 8);
    case FixedLenType::Datetime: return datetime_family(conn, 8, 8);
    case FixedLenType::Money4: return money(conn, 4);
    case FixedLenType::Money: return money(conn, 8);
  }
  fail(TdsError::protocol("invalid fixed-length type"));
}

// Most types here start with their own length byte, where zero means NULL; the text and binary
// types use the prefixes handled by their helpers. Branches ending in fail do not run on into the
// next case.
ColumnData var_value(TdsConnection& conn, const TypeInfo& ty) {
  const std::size_t declared = ty.len;
  switch (ty.var) {
    case VarLenType::Intn: {
      const std::uint8_t n = conn.read_u8();
      switch (n) {
        // A null carries no width of its own, so the column's declared length picks the kind: 2
        // gives I16, and anything other than 1, 2 or 4 gives I64.
        case 0: return ColumnData::null(declared == 1 ? K::U8 : declared == 2 ? K::I16 : declared == 4 ? K::I32 : K::I64);
        case 1: return ColumnData::u8(conn.read_u8());
        case 2: return ColumnData::i16(as_i16(conn.read_u16_le()));
        case 4: return ColumnData::i32(as_i32(conn.read_u32_le()));
        case 8: return ColumnData::i64(static_cast<std::int64_t>(conn.read_u64_le()));
        default: fail(TdsError::protocol("intn: length of " + std::to_string(n) + " is invalid"));
      }
    }
    case VarLenType::Bitn: {
      const std::uint8_t n = conn.read_u8();
      if (n == 0) return ColumnData::null(K::Bit);
      if (n == 1) return ColumnData::bit(conn.read_u8() != 0);
      fail(TdsError::protocol("bitn: length of " + std::to_string(n) + " is invalid"));
    }
    case VarLenType::Floatn: {
      const std::uint8_t n = conn.read_u8();
      if (n == 0) return ColumnData::null(declared == 4 ? K::F32 : K::F64);
      if (n == 4) return fixed_value(conn, FixedLenType::Float4);
      if (n == 8) return fixed_value(conn, FixedLenType::Float8);
      fail(TdsError::protocol("floatn: length of " + std::to_string(n) + " is invalid"));
    }
    case VarLenType::Money: return money(conn, conn.read_u8());
    case VarLenType::Datetimen: return datetime_family(conn, conn.read_u8(), declared);
    case VarLenType::Guid: {
      const std::uint8_t n = conn.read_u8();
      if (n == 0) return ColumnData::null(K::Guid);
      if (n != 16) fail(TdsError::protocol("guid: length of " + std::to_string(n) + " is invalid"));
      std::uint8_t w[16];
      conn.read_exact(w, 16);
      Guid g;
      // The first three GUID fields arrive little-endian and are reversed within themselves, while
      // the last eight bytes keep their order. Wire bytes 33 22 11 00 at the start become 00 11 22
      // 33.
      const int order[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
      for (int i = 0; i < 16; ++i) g.bytes[i] = w[order[i]];
      return ColumnData::guid(g);
    }
    case VarLenType::Daten: {
      const std::uint8_t n = conn.read_u8();
      if (n == 0) return ColumnData::null(K::Date);
      if (n != 3) fail(TdsError::protocol("daten: length of " + std::to_string(n) + " is invalid"));
      return ColumnData::date(read_date(conn));
    }
    case VarLenType::Timen: {
      const std::uint8_t n = conn.read_u8();
      if (n == 0) return ColumnData::null(K::Time);
      if (n < 3 || n > 5) fail(TdsError::protocol("timen: invalid value length " + std::to_string(n)));
      return ColumnData::time(read_time(conn, static_cast<std::uint8_t>(ty.len), n));
    }
    case VarLenType::Datetime2: {
      const std::uint8_t n = conn.read_u8();
      if (n == 0) return ColumnData::null(K::DateTime2);
      // Three bytes belong to the date, so this check keeps the subtraction below from going
      // negative. A length of 8 leaves 5 for the time, which matches scales 5 to 7.
      if (n < 3) fail(TdsError::protocol("datetime2: invalid value length " + std::to_string(n)));
      DateTime2 v;
      v.time = read_time(conn, static_cast<std::uint8_t>(ty.len), n - 3);
      v.date = read_date(conn);
      return ColumnData::datetime2(v);
    }
    case VarLenType::DatetimeOffsetn: {
      const std::uint8_t n = conn.read_u8();
      if (n == 0) return ColumnData::null(K::DateTimeOffset);
      if (n < 5) fail(TdsError::protocol("datetimeoffset: invalid value length " + std::to_string(n)));
      DateTimeOffset v;
      // The time comes first, then 3 bytes of date and 2 of signed offset. A length of 10
      // therefore leaves 5 for the time.
      v.datetime2.time = read_time(conn, static_cast<std::uint8_t>(ty.len), n - 5);
      v.datetime2.date = read_date(conn);
      v.offset = as_i16(conn.read_u16_le());
      return ColumnData::datetime_offset(v);
    }
    case VarLenType::BigVarBin: case VarLenType::BigBinary: {
      auto b = byte_stream(conn, declared);
      if (!b) return ColumnData::null(K::Binary);
      return ColumnData::binary(std::move(*b));
    }
    case VarLenType::BigVarChar: case VarLenType::BigChar:
      // Short values lie in one piece and can be converted in place. Chunked ones are gathered
      // first, because a multi-byte character may be split between two chunks.
      if (declared < 0xFFFF) return short_text(conn, ty);
      return single_byte_text(ty, byte_stream(conn, declared));
    case VarLenType::NVarchar: case VarLenType::NChar: {
      if (declared < 0xFFFF) return short_text(conn, ty);
      auto b = byte_stream(conn, declared);
      if (!b) return ColumnData::null(K::String);
      return ColumnData::string(utf16_text(*b));
    }
    case VarLenType::Text: case VarLenType::NText: case VarLenType::Image: return text_pointer(conn, ty);
    case VarLenType::SSVariant: {
      const std::uint32_t len = conn.read_u32_le();
      return decode_variant(conn, len);
    }
    default: break;
  }
  fail(TdsError::protocol(std::string("unsupported column type: ") + type_name(ty.var)));
}

}  // namespace

// Entry point for one value; ty must be the description decoded from that column's metadata, since
// the bytes do not identify their own type.
ColumnData decode_value(TdsConnection& conn, const TypeInfo& ty) {
  switch (ty.kind) {
    case TypeInfo::Kind::FixedLen: return fixed_value(conn, ty.fixed);
    case TypeInfo::Kind::VarLenSized: return var_value(conn, ty);
    case TypeInfo::Kind::VarLenSizedPrecision:
      if (ty.var != VarLenType::Decimaln && ty.var != VarLenType::Numericn) {
        fail(TdsError::protocol(std::string("unexpected type ") + type_name(ty.var) +
                                " for a precision/scale-typed column"));
      }
      return decimal(conn, ty.scale);
    case TypeInfo::Kind::Xml: {
      // Passing 0xFFFF forces the chunked form, because the TypeInfo of an Xml or Udt column has
      // no len set.
      auto b = byte_stream(conn, 0xFFFF);
      if (!b) return ColumnData::null(K::Xml);
      return ColumnData::xml(XmlData{utf16_text(*b), ty.xml_schema});
    }
    case TypeInfo::Kind::Udt: {
      auto b = byte_stream(conn, 0xFFFF);
      if (!b) return ColumnData::null(K::Binary);
      return ColumnData::binary(std::move(*b));
    }
  }
  fail(TdsError::protocol("invalid type information"));
}

// Builds a typed null from the column description alone, without touching a connection. Intn and
// Floatn use the declared length as var_value does, so Floatn with len 4 gives F32 and otherwise
// F64.
ColumnData null_value_of(const TypeInfo& ty) {
  switch (ty.kind) {
    case TypeInfo::Kind::FixedLen:
      switch (ty.fixed) {
        case FixedLenType::Null: case FixedLenType::Int4: return ColumnData::null(K::I32);
        case FixedLenType::Int1: return ColumnData::null(K::U8);
        case FixedLenType::Int2: return ColumnData::null(K::I16);
        case FixedLenType::Int8: return ColumnData::null(K::I64);
        case FixedLenType::Bit: return ColumnData::null(K::Bit);
        case FixedLenType::Float4: return ColumnData::null(K::F32);
        case FixedLenType::Float8: return ColumnData::null(K::F64);
        case FixedLenType::Money4: case FixedLenType::Money: return ColumnData::null(K::Numeric);
        case FixedLenType::Datetime4: return ColumnData::null(K::SmallDateTime);
        case FixedLenType::Datetime: return ColumnData::null(K::DateTime);
      }
      break;
    case TypeInfo::Kind::VarLenSizedPrecision: return ColumnData::null(K::Numeric);
    case TypeInfo::Kind::Xml: return ColumnData::null(K::Xml);
    case TypeInfo::Kind::Udt: return ColumnData::null(K::Binary);
    case TypeInfo::Kind::VarLenSized:
      switch (ty.var) {
        case VarLenType::Intn:
          return ColumnData::null(ty.len == 1 ? K::U8 : ty.len == 2 ? K::I16 : ty.len == 4 ? K::I32 : K::I64);
        case VarLenType::Floatn: return ColumnData::null(ty.len == 4 ? K::F32 : K::F64);
        case VarLenType::Money: return ColumnData::null(K::Numeric);
        case VarLenType::Bitn: return ColumnData::null(K::Bit);
        case VarLenType::Guid: return ColumnData::null(K::Guid);
        case VarLenType::Decimaln: case VarLenType::Numericn: return ColumnData::null(K::Numeric);
        case VarLenType::Datetimen: return ColumnData::null(K::DateTime);
        case VarLenType::Daten: return ColumnData::null(K::Date);
        case VarLenType::Timen: return ColumnData::null(K::Time);
        case VarLenType::Datetime2: return ColumnData::null(K::DateTime2);
        case VarLenType::DatetimeOffsetn: return ColumnData::null(K::DateTimeOffset);
        case VarLenType::BigVarBin: case VarLenType::BigBinary: case VarLenType::Image: case VarLenType::Udt:
          return ColumnData::null(K::Binary);
        case VarLenType::Xml: return ColumnData::null(K::Xml);
        // Covers the character types, and SSVariant as well, whose null is therefore of kind
        // String.
        default: return ColumnData::null(K::String);
      }
  }
  return ColumnData::null(K::I32);
}

}  // namespace quorvelin::tds::detail
