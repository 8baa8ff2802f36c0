/*
 * Turns SQL batches, procedure calls, typed values and the login record into bytes appended to a
 * caller's Buffer. A value takes one of two paths: encode_param writes a type description ahead of
 * it, while encode_column follows the layout of a given column type and fails on a mismatch.
 * encode_rpc writes the shared headers, the procedure and the parameters, sending tables through
 * encode_tvp, which can use both paths. A failure may come after some bytes were appended, leaving
 * a partial message in the Buffer. LoginMessage stands apart: it needs an empty Buffer and
 * computes its exact size first.
 */
#include <openssl/crypto.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "detail/codepage.h"
#include "detail/connection.h"
#include "detail/encode.h"
#include "tds/error.h"

namespace quorvelin::tds::detail {

using K = ColumnData::Kind;

namespace {
void put_u16(Buffer& b, std::uint16_t v) {
  b.push_back(static_cast<std::uint8_t>(v));
  b.push_back(static_cast<std::uint8_t>(v >> 8));
}
// Lowest byte first: 8000 is 0x1F40 and goes out as 40 1F 00 00.
void put_u32(Buffer& b, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void put_u64(Buffer& b, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
// Writes the low n bytes of v, lowest first. n must not exceed 16, because shifting by 128 bits or
// more is undefined. Higher bytes are dropped without notice, so callers check the range or derive
// n from the value.
void put_le(Buffer& b, unsigned __int128 v, int n) {
  for (int i = 0; i < n; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
// Repeated multiplication, valid up to n = 38: 10^38 fits the signed 128-bit range of about 1.7 *
// 10^38, and 10^39 does not. Zero or a negative n gives 1.
Int128 pow10(int n) {
  Int128 v = 1;
  for (int i = 0; i < n; ++i) v *= 10;
  return v;
}
// The largest signed 128-bit value, 2^127 - 1: all ones shifted right by one bit.
constexpr Int128 kInt128Max = static_cast<Int128>(~static_cast<unsigned __int128>(0) >> 1);

// Gives the shortest text that reads back as the same double, such as 0.1, for use in error
// messages. to_chars adds no terminator, so the string is built from the end pointer.
std::string float_shown(double v) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}
}  // namespace

// One length byte, then UTF-16LE text. The length counts code units, not bytes or characters, so a
// character outside the basic plane counts as two. "abc" becomes 03 61 00 62 00 63 00. The check
// runs before any write, so a failure here leaves `out` as it was.
void write_b_varchar(Buffer& out, std::string_view text) {
  const std::size_t units = utf16_units(text);
  if (units > 255) {
    fail(TdsError::protocol("string is too long for a B_VARCHAR (" + std::to_string(units) + " UTF-16 code units, max 255)"));
  }
  out.push_back(static_cast<std::uint8_t>(units));
  append_utf16le(out, text);
}

// As write_b_varchar, but with a two-byte length in front, which moves the limit to 65535 code
// units.
void write_us_varchar(Buffer& out, std::string_view text) {
  const std::size_t units = utf16_units(text);
  if (units > 65535) {
    fail(TdsError::protocol("string is too long for a US_VARCHAR (" + std::to_string(units) + " UTF-16 code units, max 65535)"));
  }
  put_u16(out, static_cast<std::uint16_t>(units));
  append_utf16le(out, text);
}

// The sizes include themselves: 18 is 4 for the inner size, 2 for the type, 8 for the descriptor
// and 4 for the last field, and 22 adds the 4 bytes of the outer size. A change to any field must
// change both numbers.
void write_all_headers(Buffer& out, const std::array<std::uint8_t, 8>& descriptor) {
  put_u32(out, 22);
  put_u32(out, 18);
  put_u16(out, 2);
  out.insert(out.end(), descriptor.begin(), descriptor.end());
  put_u32(out, 1);
}

void encode_sql_batch(Buffer& out, std::string_view sql, const std::array<std::uint8_t, 8>& descriptor) {
  write_all_headers(out, descriptor);
  append_utf16le(out, sql);
}

// `scaled` is the amount in ten-thousandths, so 1.5 arrives as 15000. Any width other than 4 is
// written as 8 bytes. The range check comes before the narrowing casts, which would otherwise
// wrap, and before the length byte is written.
void write_money(Buffer& out, int width, Int128 scaled, const std::string& shown, bool with_length) {
  if (width == 4) {
    if (scaled < INT32_MIN || scaled > INT32_MAX) {
      fail(TdsError::bulk_input("money: value " + shown + " is out of range for smallmoney (-214_748.3648 ..= 214_748.3647)"));
    }
    if (with_length) out.push_back(4);
    put_u32(out, static_cast<std::uint32_t>(static_cast<std::int32_t>(scaled)));
    return;
  }
  if (scaled < INT64_MIN || scaled > INT64_MAX) {
    fail(TdsError::bulk_input("money: value " + shown +
                              " is out of range for money (-922_337_203_685_477.5808 ..= 922_337_203_685_477.5807)"));
  }
  if (with_length) out.push_back(8);
  const auto v = static_cast<std::uint64_t>(static_cast<std::int64_t>(scaled));
  // The eight-byte form sends the high half first, with each half little-endian. An amount of 1 is
  // scaled to 10000, or 0x2710, and goes out as 00 00 00 00 10 27 00 00.
  put_u32(out, static_cast<std::uint32_t>(v >> 32));
  put_u32(out, static_cast<std::uint32_t>(v));
}

// Each width is enough for a full day of 86,400 seconds at the highest scale of its group:
// 8,640,000 increments at scale 2 fit 3 bytes, 864,000,000 at scale 4 fit 4 bytes, and
// 864,000,000,000 at scale 7 fit 5 bytes. Scales above 7 throw.
std::size_t time_byte_length(std::uint8_t scale) {
  if (scale <= 2) return 3;
  if (scale <= 4) return 4;
  if (scale <= 7) return 5;
  fail(TdsError::protocol("timen: invalid scale " + std::to_string(scale)));
}

void encode_time(Buffer& out, const Time& t) {
  const std::size_t w = time_byte_length(t.scale);
  // Any bit left above the field would be cut off by put_le, so it is refused here. At scale 0 the
  // field has 3 bytes and the largest accepted count is 16,777,215.
  if (t.increments >> (8 * w)) {
    fail(TdsError::protocol("time increments " + std::to_string(t.increments) + " do not fit the " + std::to_string(w) +
                            "-byte field for scale " + std::to_string(t.scale)));
  }
  put_le(out, t.increments, static_cast<int>(w));
}

void encode_date(Buffer& out, const Date& d) {
  if (d.days >= (1u << 24)) fail(TdsError::protocol("date day count " + std::to_string(d.days) + " is out of the 3-byte range"));
  put_le(out, d.days, 3);
}

// Converts a day count that starts at year 1 and a decimal fraction of a second into days since
// 1900-01-01 and ticks of 1/300 second. Earlier dates are refused, so the resulting day number is
// never negative.
DateTime datetime_from_datetime2(const DateTime2& v) {
  if (v.date.days < 693595) {
    fail(TdsError::conversion("invalid datetime, expecting a date not earlier than 1900-01-01 but got " +
                              std::to_string(v.date.days) + " days after year 1"));
  }
  // A scale above 9 would make the exponent in pow10(9 - scale) negative, and pow10 would then
  // return 1 and give a wrong time.
  if (v.time.scale > 9) fail(TdsError::protocol("invalid datetime2 scale " + std::to_string(v.time.scale) + ", expected 0..=9"));
  DateTime dt;
  dt.days = static_cast<std::int32_t>(v.date.days - 693595);
  const unsigned __int128 ns = static_cast<unsigned __int128>(v.time.increments) * static_cast<unsigned __int128>(pow10(9 - v.time.scale));
  // The remainder below one tick is cut off. One second at scale 7 is 10,000,000 increments, which
  // become 1,000,000,000 ns and then 300 ticks. The 128-bit type holds the product for any 64-bit
  // increment count.
  dt.seconds_fragments = static_cast<std::uint32_t>(ns * 300 / 1'000'000'000);
  return dt;
}

// Reducing places adds half the divisor, away from zero, before a division that truncates. From 2
// places to 1, 12345 gives 12350 / 10 = 1235, and -12345 gives -1235. The places may differ by at
// most 38, the limit of pow10.
std::optional<Int128> rescale(Int128 value, int from, int to) {
  if (from == to) return value;
  if (from < to) {
    const Int128 f = pow10(to - from);
    // The bound is divided instead of multiplying the value, because signed overflow in the
    // product would already be undefined behaviour.
    if (value > kInt128Max / f || value < -kInt128Max / f) return std::nullopt;
    return value * f;
  }
  const Int128 d = pow10(from - to);
  const Int128 half = d / 2;
  if (value >= 0) {
    if (value > kInt128Max - half) return std::nullopt;
    return (value + half) / d;
  }
  if (value < -kInt128Max + half) return std::nullopt;
  return (value - half) / d;
}

namespace {

// One sign byte plus a magnitude of 4, 8, 12 or 16 bytes. Each step fits its digits: nine digits
// stay below 2^32, 19 below 2^64, 28 below 2^96 and 38 below 2^128.
std::uint8_t decimal_wire_len(std::uint8_t precision) {
  if (precision <= 9) return 5;
  if (precision <= 19) return 9;
  if (precision <= 28) return 13;
  return 17;
}

// Length byte, sign, magnitude.
void write_decimal(Buffer& out, Int128 value, std::uint8_t scale, bool with_length = true) {
  // The width follows the precision of the value being written, not that of a target column. A
  // value of 15 at scale 1 takes 5 bytes: sign 1, then 0F 00 00 00.
  const std::uint8_t len = decimal_wire_len(Numeric(value, scale).precision());
  if (with_length) out.push_back(len);
  out.push_back(value < 0 ? 0 : 1);
  // Negating the most negative 128-bit value would overflow, so one is added before the negation
  // and again afterwards in unsigned arithmetic.
  const unsigned __int128 mag = value < 0 ? static_cast<unsigned __int128>(-(value + 1)) + 1 : static_cast<unsigned __int128>(value);
  put_le(out, mag, len - 1);
}

void write_guid(Buffer& out, const Guid& g) {
  // The first group of four bytes and the next two groups of two are reversed, and the last eight
  // bytes keep their order. Stored bytes 00 01 02 03 therefore go out as 03 02 01 00.
  const int order[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
  for (int i = 0; i < 16; ++i) out.push_back(g.bytes[order[i]]);
}

// Sends the value as a marker in place of a total length, one chunk with a 32-bit size, and a zero
// size that ends the chunks. An empty value must skip the chunk, since its zero size would itself
// be the end mark and the second zero would be read as something else.
void write_plp(Buffer& out, const std::uint8_t* data, std::size_t n) {
  if (n >= 0xFFFFFFFFULL) fail(TdsError::protocol("PLP value of " + std::to_string(n) + " bytes is too large to send"));
  put_u64(out, 0xFFFFFFFFFFFFFFFEULL);
  if (n) {
    put_u32(out, static_cast<std::uint32_t>(n));
    out.insert(out.end(), data, data + n);
  }
  put_u32(out, 0);
}

// The time comes before the date, and the date takes 3 bytes; the length bytes written by callers
// count on both.
void write_dt2(Buffer& out, const DateTime2& v) {
  encode_time(out, v.time);
  encode_date(out, v.date);
}

// Scales to ten-thousandths and rounds half away from zero, so 1.23456 becomes 12346. NaN and
// infinities are refused first, as they have no integer form.
Int128 money_from_f64(double x) {
  if (!std::isfinite(x)) fail(TdsError::bulk_input("money: value " + float_shown(x) + " is not finite (NaN/Inf cannot be encoded)"));
  const long double scaled = std::round(static_cast<long double>(x) * 10000.0L);
  // Converting a floating value outside the integer's range is undefined, so huge amounts are
  // pinned to the 128-bit limits. write_money then rejects them with its range message, which
  // shows the original number.
  if (scaled >= 1.7e38L) return kInt128Max;
  if (scaled <= -1.7e38L) return -kInt128Max;
  return static_cast<Int128>(scaled);
}

Int128 money_from_numeric(const Numeric& n) {
  auto v = rescale(n.value(), n.scale(), 4);
  if (!v) fail(TdsError::bulk_input("money: value " + n.to_string() + " overflows while rescaling to money"));
  return *v;
}

[[noreturn]] void mismatch(const TypeInfo& target, const ColumnData& value) {
  fail(TdsError::bulk_input("invalid data type, expecting " + target.debug() + " but found " + value.debug()));
}

// Writes a type description followed by the value, both chosen from the kind of the value alone.
// Kinds handled by the first switch keep their type when null; the other kinds share one form for
// null.
void encode_param(Buffer& out, const ColumnData& v) {
  const bool null = v.is_null();
  // Writes the type, the maximum width, the actual length and the data. An I32 of 7 gives 26 04 04
  // 07 00 00 00, and a null I32 gives 26 04 00, with length 0 standing for null.
  auto intn = [&](std::uint8_t t, std::uint8_t w, auto write) {
    out.push_back(t);
    out.push_back(w);
    if (null) { out.push_back(0); return; }
    out.push_back(w);
    write();
  };
  switch (v.kind()) {
    case K::U8: return intn(0x26, 1, [&] { out.push_back(v.get<std::uint8_t>()); });
    case K::I16: return intn(0x26, 2, [&] { put_u16(out, static_cast<std::uint16_t>(v.get<std::int16_t>())); });
    case K::I32: return intn(0x26, 4, [&] { put_u32(out, static_cast<std::uint32_t>(v.get<std::int32_t>())); });
    case K::I64: return intn(0x26, 8, [&] { put_u64(out, static_cast<std::uint64_t>(v.get<std::int64_t>())); });
    case K::F32: return intn(0x6D, 4, [&] { std::uint32_t b; float f = v.get<float>(); std::memcpy(&b, &f, 4); put_u32(out, b); });
    case K::F64: return intn(0x6D, 8, [&] { std::uint64_t b; double d = v.get<double>(); std::memcpy(&b, &d, 8); put_u64(out, b); });
    case K::Bit: return intn(0x68, 1, [&] { out.push_back(v.get<bool>() ? 1 : 0); });
    case K::Guid: return intn(0x24, 16, [&] { write_guid(out, v.get<Guid>()); });
    default: break;
  }
  // This must come before the second switch, whose cases read the value without checking for null.
  if (null) {
    out.push_back(0x1F);
    return;
  }
  switch (v.kind()) {
    case K::String: {
      const auto& s = v.get<std::string>();
      out.push_back(0xE7);
      // The test uses the UTF-8 size, which is never smaller than the number of UTF-16 units. Up
      // to 4000 bytes of input therefore give at most 8000 bytes of output, which fits the
      // declared maximum; some longer inputs would fit too but are still sent in chunks.
      const bool plp = s.size() > 4000;
      put_u16(out, plp ? 0xFFFF : 8000);
      // Five zero bytes take the place of the collation, the same width that write_type_info gives
      // to info and sort_id.
      for (int i = 0; i < 5; ++i) out.push_back(0);
      Buffer units;
      append_utf16le(units, s);
      if (plp) {
        write_plp(out, units.data(), units.size());
      } else {
        put_u16(out, static_cast<std::uint16_t>(units.size()));
        out.insert(out.end(), units.begin(), units.end());
      }
      return;
    }
    case K::Binary: {
      const auto& b = v.get<Bytes>();
      out.push_back(0xA5);
      // Binary data is not widened, so the limit here is the full 8000 bytes. An empty value stays
      // in the short form with length 0.
      const bool plp = b.size() > 8000;
      put_u16(out, plp ? 0xFFFF : 8000);
      if (plp) {
        write_plp(out, b.data(), b.size());
      } else {
        put_u16(out, static_cast<std::uint16_t>(b.size()));
        out.insert(out.end(), b.begin(), b.end());
      }
      return;
    }
    case K::Numeric: {
      const auto& n = v.get<Numeric>();
      out.push_back(0x6C);
      // The maximum length in the type description comes from the same precision rule that
      // write_decimal applies to the value, so the two agree.
      out.push_back(decimal_wire_len(n.precision()));
      out.push_back(n.precision());
      out.push_back(n.scale());
      write_decimal(out, n.value(), n.scale());
      return;
    }
    case K::Xml: {
      out.push_back(0xF1);
      // Zero says that no schema follows, as in write_type_info.
      out.push_back(0);
      Buffer units;
      const auto& x = v.get<XmlData>();
      // Each code unit takes two bytes, so 2^31 units would reach 2^32 bytes, more than a 32-bit
      // chunk size can state. Testing the count first avoids building the converted copy.
      if (utf16_units(x.data) >= (1ULL << 31)) fail(TdsError::protocol("xml payload byte length overflows u32"));
      append_utf16le(units, x.data);
      write_plp(out, units.data(), units.size());
      return;
    }
    case K::DateTime: {
      const auto& d = v.get<DateTime>();
      // Type, maximum width and actual length; the two 4-byte fields below make up the 8.
      out.insert(out.end(), {0x6F, 8, 8});
      put_u32(out, static_cast<std::uint32_t>(d.days));
      put_u32(out, d.seconds_fragments);
      return;
    }
    case K::SmallDateTime: {
      const auto& d = v.get<SmallDateTime>();
      out.insert(out.end(), {0x6F, 4, 4});
      put_u16(out, d.days);
      put_u16(out, d.seconds_fragments);
      return;
    }
    case K::Date:
      out.insert(out.end(), {0x28, 3});
      encode_date(out, v.get<Date>());
      return;
    case K::Time: {
      const auto& t = v.get<Time>();
      const std::size_t n = time_byte_length(t.scale);
      out.insert(out.end(), {0x29, t.scale, static_cast<std::uint8_t>(n)});
      encode_time(out, t);
      return;
    }
    case K::DateTime2: {
      const auto& t = v.get<DateTime2>();
      const std::size_t n = time_byte_length(t.time.scale);
      // The length is the time bytes plus 3 for the date: at scale 7 it is 5 + 3 = 8.
      out.insert(out.end(), {0x2A, t.time.scale, static_cast<std::uint8_t>(n + 3)});
      write_dt2(out, t);
      return;
    }
    case K::DateTimeOffset: {
      const auto& t = v.get<DateTimeOffset>();
      const std::size_t n = time_byte_length(t.datetime2.time.scale);
      // The length adds 3 bytes for the date and 2 for the offset to the time bytes, so scale 7
      // gives 10.
      out.insert(out.end(), {0x2B, t.datetime2.time.scale, static_cast<std::uint8_t>(n + 5)});
      write_dt2(out, t.datetime2);
      put_u16(out, static_cast<std::uint16_t>(t.offset));
      return;
    }
    default: break;
  }
  fail(TdsError::protocol(std::string("cannot encode a ") + kind_name(v.kind()) + " parameter"));
}

// The declared length picks the form. Above 0xFFFE the value goes out in chunks, with null as
// eight 0xFF bytes; otherwise a 16-bit length is used, with null as 0xFFFF. Callers have already
// checked n against t.len, so in the short form a real length fits 16 bits and cannot be mistaken
// for null.
void write_sized_bytes(Buffer& out, const TypeInfo& t, const std::uint8_t* data, std::size_t n, bool null) {
  if (t.len > 0xFFFE) {
    if (null) put_u64(out, 0xFFFFFFFFFFFFFFFFULL);
    else write_plp(out, data, n);
    return;
  }
  if (null) {
    put_u16(out, 0xFFFF);
    return;
  }
  put_u16(out, static_cast<std::uint16_t>(n));
  out.insert(out.end(), data, data + n);
}

// A non-zero first byte sets a value apart from null, which encode_column writes as a single zero
// byte. Empty text still gets the full prefix and a length of 0.
void write_text_pointer(Buffer& out, const Buffer& bytes) {
  out.push_back(0x10);
  out.insert(out.end(), 24, 0);
  put_u32(out, static_cast<std::uint32_t>(bytes.size()));
  out.insert(out.end(), bytes.begin(), bytes.end());
}

// Writes a value for a column whose type was already described, so kind and target must match. A
// case that finds no fitting target breaks out of the switch and ends in mismatch. Integers are
// not converted between widths: an I32 is refused by an Int8 column.
void encode_column(Buffer& out, const ColumnData& v, const TypeInfo& t) {
  // A variant target takes any kind that encode_variant supports, and handles null itself, so it
  // is settled before the matching below.
  if (t.kind == TypeInfo::Kind::VarLenSized && t.var == VarLenType::SSVariant) return encode_variant(out, v);
  const bool fixed = t.kind == TypeInfo::Kind::FixedLen;
  const bool var = t.kind == TypeInfo::Kind::VarLenSized;
  const bool null = v.is_null();
  auto is_fixed = [&](FixedLenType f) { return fixed && t.fixed == f; };
  auto is_var = [&](VarLenType vt) { return var && t.var == vt; };
  // Writes a fixed-width value: bare for fixed targets, with a length byte for nullable ones.
  auto sized = [&](std::uint8_t width, auto write) {
    if (null) {
      // A fixed target has no length byte in which a null could be expressed, so null is an error
      // there.
      if (fixed) mismatch(t, v);
      out.push_back(0);
      return;
    }
    if (!fixed) out.push_back(width);
    write();
  };
  switch (v.kind()) {
    case K::U8:
      // For the nullable Intn target, the length byte gives the width of the value itself, not the
      // declared t.len.
      if (is_fixed(FixedLenType::Int1) || is_var(VarLenType::Intn)) return sized(1, [&] { out.push_back(v.get<std::uint8_t>()); });
      break;
    case K::I16:
      if (is_fixed(FixedLenType::Int2) || is_var(VarLenType::Intn))
        return sized(2, [&] { put_u16(out, static_cast<std::uint16_t>(v.get<std::int16_t>())); });
      break;
    case K::I32:
      if (is_fixed(FixedLenType::Int4) || is_var(VarLenType::Intn))
        return sized(4, [&] { put_u32(out, static_cast<std::uint32_t>(v.get<std::int32_t>())); });
      break;
    case K::I64:
      if (is_fixed(FixedLenType::Int8) || is_var(VarLenType::Intn))
        return sized(8, [&] { put_u64(out, static_cast<std::uint64_t>(v.get<std::int64_t>())); });
      break;
    case K::F32:
      if (is_fixed(FixedLenType::Float4) || is_var(VarLenType::Floatn))
        return sized(4, [&] { std::uint32_t b; float f = v.get<float>(); std::memcpy(&b, &f, 4); put_u32(out, b); });
      break;
    case K::F64:
      if (is_fixed(FixedLenType::Float8) || is_var(VarLenType::Floatn))
        return sized(8, [&] { std::uint64_t b; double d = v.get<double>(); std::memcpy(&b, &d, 8); put_u64(out, b); });
      if (is_fixed(FixedLenType::Money4) || is_fixed(FixedLenType::Money) || is_var(VarLenType::Money)) {
        // Four bytes for Money4 or for a nullable money column of length 4, and eight otherwise.
        // The last argument of write_money adds the length byte for nullable targets only.
        const int width = is_fixed(FixedLenType::Money4) || (var && t.len == 4) ? 4 : 8;
        if (null) {
          if (fixed) mismatch(t, v);
          out.push_back(0);
          return;
        }
        return write_money(out, width, money_from_f64(v.get<double>()), float_shown(v.get<double>()), var);
      }
      break;
    case K::Bit:
      if (is_fixed(FixedLenType::Bit) || is_var(VarLenType::Bitn)) return sized(1, [&] { out.push_back(v.get<bool>() ? 1 : 0); });
      break;
    case K::Guid:
      if (is_var(VarLenType::Guid)) return sized(16, [&] { write_guid(out, v.get<Guid>()); });
      break;
    case K::String: {
      if (is_var(VarLenType::Text) || is_var(VarLenType::BigVarChar) || is_var(VarLenType::BigChar)) {
        // Null text is one zero byte, while the other string types use the null forms of
        // write_sized_bytes. Both leave before the collation check, so a null needs no collation.
        if (null && is_var(VarLenType::Text)) { out.push_back(0); return; }
        if (null) return write_sized_bytes(out, t, nullptr, 0, true);
        if (!t.collation) fail(TdsError::protocol("string column missing collation"));
        // The collation decides the code page, and so how many bytes each character takes. That is
        // why the limit can be checked only after the conversion.
        const Buffer bytes = encode_code_page(collation_encoding(*t.collation), v.get<std::string>());
        if (is_var(VarLenType::Text)) return write_text_pointer(out, bytes);
        if (bytes.size() > t.len) {
          fail(TdsError::bulk_input("Encoded string length " + std::to_string(bytes.size()) + " exceed column limit " + std::to_string(t.len)));
        }
        return write_sized_bytes(out, t, bytes.data(), bytes.size(), false);
      }
      if (is_var(VarLenType::NText) || is_var(VarLenType::NVarchar) || is_var(VarLenType::NChar)) {
        if (null && is_var(VarLenType::NText)) { out.push_back(0); return; }
        if (null) return write_sized_bytes(out, t, nullptr, 0, true);
        Buffer units;
        append_utf16le(units, v.get<std::string>());
        if (is_var(VarLenType::NText)) return write_text_pointer(out, units);
        // Both sides are byte counts: six letters make 12 bytes and do not fit a column with t.len
        // of 10.
        if (units.size() > t.len) {
          fail(TdsError::bulk_input("Encoded string length " + std::to_string(units.size()) + " exceed column limit " + std::to_string(t.len)));
        }
        return write_sized_bytes(out, t, units.data(), units.size(), false);
      }
      break;
    }
    case K::Binary:
      if (is_var(VarLenType::BigVarBin) || is_var(VarLenType::BigBinary)) {
        if (null) return write_sized_bytes(out, t, nullptr, 0, true);
        const auto& b = v.get<Bytes>();
        if (b.size() > t.len) fail(TdsError::bulk_input("Binary length " + std::to_string(b.size()) + " exceed column limit " + std::to_string(t.len)));
        return write_sized_bytes(out, t, b.data(), b.size(), false);
      }
      break;
    case K::Numeric:
      if (is_fixed(FixedLenType::Money4) || is_fixed(FixedLenType::Money) || is_var(VarLenType::Money)) {
        const int width = is_fixed(FixedLenType::Money4) || (var && t.len == 4) ? 4 : 8;
        if (null) {
          if (fixed) mismatch(t, v);
          out.push_back(0);
          return;
        }
        const auto& n = v.get<Numeric>();
        return write_money(out, width, money_from_numeric(n), n.to_string(), var);
      }
      // Decimal columns have their own TypeInfo kind, so is_var would not match them and both
      // fields are tested directly.
      if (t.kind == TypeInfo::Kind::VarLenSizedPrecision && (t.var == VarLenType::Decimaln || t.var == VarLenType::Numericn)) {
        if (null) { out.push_back(0); return; }
        const auto& n = v.get<Numeric>();
        // The value takes the scale of the column before it is written, because the wire form
        // carries no scale. With t.scale 2, 1.255 is 1255 at scale 3 and becomes 126, or 1.26.
        auto scaled = rescale(n.value(), n.scale(), t.scale);
        if (!scaled) fail(TdsError::protocol("numeric rescale overflow"));
        return write_decimal(out, *scaled, t.scale);
      }
      break;
    case K::Xml:
      if (t.kind == TypeInfo::Kind::Xml) {
        // The same eight 0xFF bytes that write_sized_bytes uses for a null in chunked form.
        if (null) { put_u64(out, 0xFFFFFFFFFFFFFFFFULL); return; }
        Buffer units;
        append_utf16le(units, v.get<XmlData>().data);
        return write_plp(out, units.data(), units.size());
      }
      break;
    case K::DateTime:
      if (is_fixed(FixedLenType::Datetime) || is_var(VarLenType::Datetimen))
        return sized(8, [&] { const auto& d = v.get<DateTime>(); put_u32(out, static_cast<std::uint32_t>(d.days)); put_u32(out, d.seconds_fragments); });
      break;
    case K::SmallDateTime:
      if (is_fixed(FixedLenType::Datetime4) || is_var(VarLenType::Datetimen))
        return sized(4, [&] { const auto& d = v.get<SmallDateTime>(); put_u16(out, d.days); put_u16(out, d.seconds_fragments); });
      break;
    case K::Date:
      if (is_var(VarLenType::Daten)) return sized(3, [&] { encode_date(out, v.get<Date>()); });
      break;
    case K::Time:
      if (is_var(VarLenType::Timen)) {
        if (null) { out.push_back(0); return; }
        const auto& tm = v.get<Time>();
        out.push_back(static_cast<std::uint8_t>(time_byte_length(tm.scale)));
        return encode_time(out, tm);
      }
      break;
    case K::DateTime2:
      if (is_var(VarLenType::Datetime2)) {
        if (null) { out.push_back(0); return; }
        DateTime2 d = v.get<DateTime2>();
        // For this type t.len holds the scale, not a byte length. write_type_info sends the same
        // field as the scale byte.
        const auto target_scale = static_cast<std::uint8_t>(t.len);
        const double factor = std::pow(10.0, static_cast<double>(target_scale) - d.time.scale);
        d.time.increments = static_cast<std::uint64_t>(std::trunc(static_cast<double>(d.time.increments) * factor));
        d.time.scale = target_scale;
        out.push_back(static_cast<std::uint8_t>(time_byte_length(target_scale) + 3));
        return write_dt2(out, d);
      }
      // An older Datetimen column also accepts this kind through datetime_from_datetime2, which
      // throws for dates before 1900 and cuts the time to 1/300 second.
      if (is_var(VarLenType::Datetimen)) {
        if (null) { out.push_back(0); return; }
        const DateTime dt = datetime_from_datetime2(v.get<DateTime2>());
        out.push_back(8);
        put_u32(out, static_cast<std::uint32_t>(dt.days));
        put_u32(out, dt.seconds_fragments);
        return;
      }
      break;
    case K::DateTimeOffset:
      if (is_var(VarLenType::DatetimeOffsetn)) {
        if (null) { out.push_back(0); return; }
        const auto& d = v.get<DateTimeOffset>();
        out.push_back(static_cast<std::uint8_t>(time_byte_length(d.datetime2.time.scale) + 5));
        write_dt2(out, d.datetime2);
        put_u16(out, static_cast<std::uint16_t>(d.offset));
        return;
      }
      break;
  }
  mismatch(t, v);
}

// Describes a column type ahead of its values. Most kinds finish inside the first switch;
// VarLenSized goes on to a type byte, a length whose width depends on the type, a collation for
// text, and a table name for the Text, NText and Image types.
void write_type_info(Buffer& out, const TypeInfo& t, const std::optional<std::string>& table_name) {
  switch (t.kind) {
    case TypeInfo::Kind::FixedLen: out.push_back(static_cast<std::uint8_t>(t.fixed)); return;
    case TypeInfo::Kind::VarLenSizedPrecision:
      out.insert(out.end(), {static_cast<std::uint8_t>(t.var), static_cast<std::uint8_t>(t.len), t.precision, t.scale});
      return;
    case TypeInfo::Kind::Xml:
      out.push_back(0xF1);
      if (t.xml_schema) {
        out.push_back(1);
        write_b_varchar(out, t.xml_schema->db_name);
        write_b_varchar(out, t.xml_schema->owner);
        write_us_varchar(out, t.xml_schema->collection);
      } else {
        out.push_back(0);
      }
      return;
    case TypeInfo::Kind::Udt:
      out.push_back(0xF0);
      // When no details are known, zero and empty names still fill every field, so the fields that
      // follow keep their places.
      put_u16(out, t.udt ? t.udt->max_byte_size : 0);
      write_b_varchar(out, t.udt ? t.udt->db_name : "");
      write_b_varchar(out, t.udt ? t.udt->schema_name : "");
      write_b_varchar(out, t.udt ? t.udt->type_name : "");
      write_us_varchar(out, t.udt ? t.udt->assembly_qualified_name : "");
      return;
    case TypeInfo::Kind::VarLenSized: break;
  }
  const auto b = static_cast<std::uint8_t>(t.var);
  out.push_back(b);
  switch (t.var) {
    case VarLenType::Xml: return;
    case VarLenType::Udt: fail(TdsError::protocol("encoding a Udt var-len context is not supported"));
    case VarLenType::Daten: return;
    // These types state a single byte here, taken from t.len, and return before the collation
    // step; Daten above states nothing beyond its type byte.
    case VarLenType::Timen: case VarLenType::Datetime2: case VarLenType::DatetimeOffsetn:
      out.push_back(static_cast<std::uint8_t>(t.len));
      return;
    case VarLenType::BigVarBin: case VarLenType::BigVarChar: case VarLenType::BigBinary: case VarLenType::BigChar:
    case VarLenType::NVarchar: case VarLenType::NChar:
      put_u16(out, static_cast<std::uint16_t>(t.len));
      break;
    case VarLenType::Image: case VarLenType::Text: case VarLenType::SSVariant: case VarLenType::NText:
      put_u32(out, static_cast<std::uint32_t>(t.len));
      break;
    default: out.push_back(static_cast<std::uint8_t>(t.len)); break;
  }
  // The collation is 4 bytes of info and 1 of sort_id. Character types without one get five zero
  // bytes, since leaving them out would shift all that follows.
  if (t.collation) {
    put_u32(out, t.collation->info);
    out.push_back(t.collation->sort_id);
  } else if (t.var == VarLenType::BigVarChar || t.var == VarLenType::BigChar || t.var == VarLenType::NVarchar ||
             t.var == VarLenType::NChar || t.var == VarLenType::Text || t.var == VarLenType::NText) {
    out.insert(out.end(), 5, 0);
  }
  // The table name is written even when absent, as a length of 0.
  if (t.var == VarLenType::Text || t.var == VarLenType::NText || t.var == VarLenType::Image) {
    const std::string name = table_name.value_or("");
    const std::size_t units = utf16_units(name);
    if (units > 65535) fail(TdsError::bulk_input("table name is too long (" + std::to_string(units) + " UTF-16 code units, max 65535)"));
    put_u16(out, static_cast<std::uint16_t>(units));
    append_utf16le(out, name);
  }
}

// Writes the type names, the column list, a zero that ends the description, then each row behind a
// byte of 1, and a last zero after the rows. With no rows, the two zeros follow each other.
void encode_tvp(Buffer& out, const TableValuedParam& tvp) {
  out.push_back(0xF3);
  out.push_back(0);
  write_b_varchar(out, tvp.schema_name);
  write_b_varchar(out, tvp.type_name);
  if (!tvp.columns) {
    put_u16(out, 0xFFFF);
  } else {
    put_u16(out, static_cast<std::uint16_t>(tvp.columns->size()));
    for (const auto& c : *tvp.columns) {
      put_u32(out, 0);
      put_u16(out, c.flags);
      write_type_info(out, c.type_info, c.table_name);
      out.push_back(0);
    }
  }
  out.push_back(0);
  for (const auto& row : tvp.rows) {
    // A longer row would index past the end of the column list in the loop below.
    if (tvp.columns && row.size() > tvp.columns->size()) {
      fail(TdsError::bulk_input("table-valued parameter row has " + std::to_string(row.size()) + " values for " +
                                std::to_string(tvp.columns->size()) + " columns"));
    }
    out.push_back(1);
    for (std::size_t i = 0; i < row.size(); ++i) {
      if (tvp.columns) encode_column(out, row[i], (*tvp.columns)[i].type_info);
      else encode_param(out, row[i]);
    }
  }
  out.push_back(0);
}

}  // namespace

void encode_value(Buffer& out, const ColumnData& value, const TypeInfo* target) {
  if (target) encode_column(out, value, *target);
  else encode_param(out, value);
}

// The layout is a 32-bit length, the type, the number of property bytes, the properties and the
// data. An I32 of 5 gives 06 00 00 00 38 00 05 00 00 00. The body is built apart because its
// length comes first.
void encode_variant(Buffer& out, const ColumnData& v) {
  // A length of 0 means null. An empty string stays distinct from it, since its type and
  // properties alone make 9 bytes.
  if (v.is_null()) {
    put_u32(out, 0);
    return;
  }
  Buffer body;
  // For types without properties, so the count after the type byte is 0.
  auto fixed = [&](std::uint8_t type, auto write) {
    body.push_back(type);
    body.push_back(0);
    write();
  };
  switch (v.kind()) {
    case K::U8: fixed(0x30, [&] { body.push_back(v.get<std::uint8_t>()); }); break;
    case K::I16: fixed(0x34, [&] { put_u16(body, static_cast<std::uint16_t>(v.get<std::int16_t>())); }); break;
    case K::I32: fixed(0x38, [&] { put_u32(body, static_cast<std::uint32_t>(v.get<std::int32_t>())); }); break;
    case K::I64: fixed(0x7F, [&] { put_u64(body, static_cast<std::uint64_t>(v.get<std::int64_t>())); }); break;
    case K::F32: fixed(0x3B, [&] { std::uint32_t b; float f = v.get<float>(); std::memcpy(&b, &f, 4); put_u32(body, b); }); break;
    case K::F64: fixed(0x3E, [&] { std::uint64_t b; double d = v.get<double>(); std::memcpy(&b, &d, 8); put_u64(body, b); }); break;
    case K::Bit: fixed(0x32, [&] { body.push_back(v.get<bool>() ? 1 : 0); }); break;
    case K::Guid: fixed(0x24, [&] { write_guid(body, v.get<Guid>()); }); break;
    case K::String: {
      Buffer units;
      append_utf16le(units, v.get<std::string>());
      // The size is in bytes after conversion, so the limit is 4000 UTF-16 code units. Unlike
      // encode_param, this path has no chunked form for longer values.
      if (units.size() > 8000) {
        fail(TdsError::conversion("sql_variant: string of " + std::to_string(units.size()) + " bytes exceeds the 8000 byte limit"));
      }
      // The 7 counts the property bytes: five zeros for the collation and the two-byte maximum
      // written next. The binary case has only the maximum, hence 2.
      body.insert(body.end(), {0xE7, 7, 0, 0, 0, 0, 0});
      put_u16(body, 8000);
      body.insert(body.end(), units.begin(), units.end());
      break;
    }
    case K::Binary: {
      const auto& b = v.get<Bytes>();
      if (b.size() > 8000) {
        fail(TdsError::conversion("sql_variant: binary of " + std::to_string(b.size()) + " bytes exceeds the 8000 byte limit"));
      }
      body.insert(body.end(), {0xA5, 2});
      put_u16(body, 8000);
      body.insert(body.end(), b.begin(), b.end());
      break;
    }
    case K::Numeric: {
      const auto& n = v.get<Numeric>();
      body.insert(body.end(), {0x6C, 2, n.precision(), n.scale()});
      // The length byte is left out because the total length of the body already fixes the size of
      // the magnitude.
      write_decimal(body, n.value(), n.scale(), false);
      break;
    }
    case K::Xml: fail(TdsError::conversion("sql_variant: xml is not a valid sql_variant base type"));
    case K::DateTime: {
      const auto& d = v.get<DateTime>();
      fixed(0x3D, [&] { put_u32(body, static_cast<std::uint32_t>(d.days)); put_u32(body, d.seconds_fragments); });
      break;
    }
    case K::SmallDateTime: {
      const auto& d = v.get<SmallDateTime>();
      fixed(0x3A, [&] { put_u16(body, d.days); put_u16(body, d.seconds_fragments); });
      break;
    }
    case K::Time: {
      const auto& t = v.get<Time>();
      // One property byte, the scale. No length byte follows, as the scale determines the width of
      // the time.
      body.insert(body.end(), {0x29, 1, t.scale});
      encode_time(body, t);
      break;
    }
    case K::Date: fixed(0x28, [&] { encode_date(body, v.get<Date>()); }); break;
    case K::DateTime2: {
      const auto& t = v.get<DateTime2>();
      body.insert(body.end(), {0x2A, 1, t.time.scale});
      write_dt2(body, t);
      break;
    }
    case K::DateTimeOffset: {
      const auto& t = v.get<DateTimeOffset>();
      body.insert(body.end(), {0x2B, 1, t.datetime2.time.scale});
      write_dt2(body, t.datetime2);
      put_u16(body, static_cast<std::uint16_t>(t.offset));
      break;
    }
  }
  put_u32(out, static_cast<std::uint32_t>(body.size()));
  out.insert(out.end(), body.begin(), body.end());
}

// Writes the headers, the procedure, the option flags and then the parameters in request order.
// Each parameter has its name, its status byte, its type and its value; encode_param and
// encode_tvp write the type themselves, so nothing may come between.
void encode_rpc(Buffer& out, const RpcRequest& request, const std::array<std::uint8_t, 8>& descriptor) {
  write_all_headers(out, descriptor);
  // A numeric procedure id is announced by 0xFFFF where the name length would stand.
  if (const auto* id = std::get_if<std::uint16_t>(&request.procedure)) {
    put_u16(out, 0xFFFF);
    put_u16(out, *id);
  } else {
    const auto& name = std::get<std::string>(request.procedure);
    const std::size_t units = utf16_units(name);
    if (units > 65535) {
      fail(TdsError::protocol("RPC procedure name is too long (" + std::to_string(units) + " UTF-16 code units, max 65535)"));
    }
    put_u16(out, static_cast<std::uint16_t>(units));
    append_utf16le(out, name);
  }
  put_u16(out, request.option_flags);
  for (const auto& p : request.params) {
    write_b_varchar(out, p.name);
    out.push_back(p.status_flags);
    if (const auto* v = std::get_if<ColumnData>(&p.value)) encode_param(out, *v);
    else encode_tvp(out, std::get<TableValuedParam>(p.value));
  }
}

// ---------------- LOGIN7 ----------------

std::size_t LoginMessage::encoded_len() const {
  // Must count exactly the text that encode writes: a new text field there has to be added here
  // too, or encode aborts.
  std::size_t units = utf16_units(host_name) + utf16_units(user_name) + utf16_units(password.view()) +
                      utf16_units(app_name) + utf16_units(server_name) + utf16_units(database);
  std::size_t len = 94 + 2 * units;
  // The 15 bytes are a 4-byte offset, an id byte, a 4-byte data length, an option byte, a 4-byte
  // token length and a closing byte. A token of 10 code units with a nonce adds 15 + 20 + 32 = 67.
  if (fed_auth_token) len += 15 + 2 * utf16_units(fed_auth_token->view()) + (nonce ? 32 : 0);
  return len;
}

// Fills a fixed part of 94 bytes and appends the texts behind it, recording each position in the
// fixed part. Positions count from the start of `out`, which is why it must be empty.
void LoginMessage::encode(Buffer& out) const {
  const std::size_t total = encoded_len();
  // Reserving the full size before the first write keeps the buffer in one place; growth would
  // leave an old copy of its contents in freed memory. `start` is kept to check this at the end.
  out.reserve(total);
  const std::uint8_t* const start = out.data();
  // Zero filling gives every field not set below a value of 0, including the lengths of entries
  // that carry no text.
  out.resize(94, 0);
  auto set_u16 = [&](std::size_t at, std::size_t v) {
    out[at] = static_cast<std::uint8_t>(v);
    out[at + 1] = static_cast<std::uint8_t>(v >> 8);
  };
  auto set_u32 = [&](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
  };
  set_u32(4, tds_version);
  set_u32(8, packet_size);
  out[24] = option_flags1;
  out[25] = option_flags2;
  out[26] = type_flags;
  // The added bit announces the token block appended after the texts.
  out[27] = fed_auth_token ? static_cast<std::uint8_t>(option_flags3 | 0x10) : option_flags3;
  auto text = [&](std::size_t entry, std::string_view value, bool scramble) {
    const std::size_t at = out.size();
    const std::size_t units = append_utf16le(out, value);
    if (scramble) {
      // Only the bytes just appended are changed: the two halves of each byte are swapped, then
      // combined with 0xA5. The letter a is 0x61, becomes 0x16 and then 0xB3. Anyone can reverse
      // this, so the result needs the same care as the password itself.
      for (std::size_t i = at; i < out.size(); ++i) {
        const std::uint8_t b = out[i];
        out[i] = static_cast<std::uint8_t>(((b << 4) | (b >> 4)) ^ 0xA5);
      }
    }
    // An entry is a 16-bit position and a 16-bit count of code units, not bytes. With host name
    // "ab", entry 36 holds 94 and 2, and the user name starts at 98.
    set_u16(entry, at);
    set_u16(entry + 2, units);
  };
  text(36, host_name, false);
  text(40, user_name, false);
  text(44, password.view(), true);
  text(48, app_name, false);
  text(52, server_name, false);
  text(68, database, false);
  const std::size_t tail = out.size();
  // Entries without data point to the end of the texts and keep the length 0 from the zero fill.
  for (std::size_t entry : {60u, 64u, 78u, 82u, 86u}) set_u16(entry, tail);
  set_u16(56, tail);
  if (fed_auth_token) {
    // The entry at 56 covers only a 4-byte offset, hence the length 4. That offset leads to the
    // token block right behind it: with the texts ending at 200, the field at 200 holds 204.
    set_u16(58, 4);
    const std::size_t ptr = out.size();
    out.resize(ptr + 4);
    set_u32(ptr, static_cast<std::uint32_t>(ptr + 4));
    const std::size_t token_bytes = 2 * utf16_units(fed_auth_token->view());
    out.push_back(0x02);
    // The length covers what follows it except the closing byte: 1 option byte, 4 bytes of token
    // length, the token and the optional nonce.
    const std::uint32_t data_len = static_cast<std::uint32_t>(token_bytes + 5 + (nonce ? 32 : 0));
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(data_len >> (8 * i)));
    out.push_back(static_cast<std::uint8_t>((1 << 1) | (fed_auth_echo ? 1 : 0)));
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(token_bytes >> (8 * i)));
    append_utf16le(out, fed_auth_token->view());
    if (nonce) out.insert(out.end(), nonce->begin(), nonce->end());
    out.push_back(0xFF);
  }
  out[72] = 0; out[73] = 0; out[74] = 0; out[75] = 0; out[76] = 0x2A; out[77] = 0;
  // The total length opens the record but is known only once everything has been appended.
  set_u32(0, static_cast<std::uint32_t>(out.size()));
  // A moved buffer has already left the password in freed memory, which an exception could not
  // undo, so the process stops. A differing size means encode and encoded_len no longer agree.
  if (out.data() != start || out.size() != total) {
    std::fputs("LOGIN7 encode buffer reallocated during encoding: a plaintext-equivalent password copy may have been "
               "left in freed heap. `encoded_len()` under-reserved.\n", stderr);
    std::abort();
  }
}

}  // namespace quorvelin::tds::detail
