/*
 * Turns BSON values into compact Extended JSON by walking libbson iterators. The public functions
 * choose a Form and hand over to write_form, which switches on the value's type. For nested values
 * it goes through write_children, or write_doc for a code scope, and both call it back with the
 * same Form, so the choice holds at every depth. Text is appended to the caller's string, and no
 * state is kept between calls.
 */
#include "providers/database/mongodb/provider/ejson.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

namespace quorvelin::providers::mongodb {

namespace ejson {

namespace {
// Typed is relaxed except where the relaxed form reads back as another type: a
// whole Double keeps its ".0", an Int64 that fits 32 bits its $numberLong.
enum class Form { Canonical, Relaxed, Typed };
void write_form(const bson_iter_t& it, std::string& out, Form form);
}  // namespace

void write_string(std::string_view s, std::string& out) {
  static const char* hex = "0123456789abcdef";
  out.push_back('"');
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    // Multi-byte: copy a well-formed sequence, replace anything else.
    std::size_t n = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c < 0xE0 ? 2 : 0;
    // The length test comes first so that the loop never reads past the end. A final E2 82 fails
    // here and gives one replacement for each of its two bytes.
    bool ok = n != 0 && i + n <= s.size();
    for (std::size_t k = 1; ok && k < n; ++k) ok = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
    if (ok && n == 3) {
      const auto c1 = static_cast<unsigned char>(s[i + 1]);
      // E0 followed by less than A0 would be an overlong form, and ED followed by A0 or more a
      // surrogate half. The four-byte test below likewise refuses overlong F0 forms and F4 forms
      // beyond U+10FFFF.
      ok = !(c == 0xE0 && c1 < 0xA0) && !(c == 0xED && c1 >= 0xA0);
    }
    if (ok && n == 4) {
      const auto c1 = static_cast<unsigned char>(s[i + 1]);
      ok = !(c == 0xF0 && c1 < 0x90) && !(c == 0xF4 && c1 >= 0x90);
    }
    if (ok) {
      out.append(s.substr(i, n));
      i += n;
    } else {
      out += "\\ufffd";
      ++i;
    }
  }
  out.push_back('"');
}

// Written in place with no temporaries: every double cell of a streamed page comes
// through here.
void append_js_number(double v, std::string& out) {
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v < 0 ? "-Infinity" : "Infinity";
    return;
  }
  // Also true for -0.0, whose sign is dropped as JavaScript does. Callers that must keep the sign
  // test for it before coming here.
  if (v == 0) {
    out.push_back('0');
    return;
  }
  // The shortest round-trip digits, as d[.ddd]e±XX.
  char buf[40];
  // Gives digits and exponent apart: 123.45 becomes 1.2345e+02, so digits holds 12345, k is 5 and
  // exp is 2. Shortest round-trip output has at most 17 digits, which fits digits[24].
  const char* end = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific).ptr;
  const char* p = buf;
  if (*p == '-') {
    out.push_back('-');
    ++p;
  }
  const char* e = std::find(p, end, 'e');
  char digits[24];
  int k = 0;
  for (const char* q = p; q < e; ++q)
    if (*q != '.') digits[k++] = *q;
  int exp = 0;
  // from_chars accepts a minus but not a plus, so a plus is stepped over first.
  std::from_chars(e + 1 + (e[1] == '+' ? 1 : 0), end, exp);
  // n is where the decimal point falls, counted from the first digit. The branches choose the
  // layout from it: 1500 has digits 15 and n = 4, so two zeros are added; 12345 with n = 3 gives
  // 123.45.
  const int n = exp + 1;
  if (k <= n && n <= 21) {
    out.append(digits, k);
    out.append(static_cast<std::size_t>(n - k), '0');
  } else if (0 < n && n <= 21) {
    out.append(digits, n);
    out.push_back('.');
    out.append(digits + n, k - n);
  } else if (-6 < n && n <= 0) {
    // 0.00015 has digits 15 and n = -3, so three zeros come after the point. The last power of ten
    // written this way is 0.000001; 1e-7 has n = -6 and takes the exponent form.
    out += "0.";
    out.append(static_cast<std::size_t>(-n), '0');
    out.append(digits, k);
  } else {
    out.push_back(digits[0]);
    if (k > 1) {
      out.push_back('.');
      out.append(digits + 1, k - 1);
    }
    out.push_back('e');
    out.push_back(n - 1 >= 0 ? '+' : '-');
    char eb[8];
    out.append(eb, std::to_chars(eb, eb + sizeof eb, std::abs(n - 1)).ptr);
  }
}

std::string js_number(double v) {
  std::string out;
  append_js_number(v, out);
  return out;
}

namespace {
// Keeps whole numbers recognisable as doubles: 5 becomes 5.0, and negative zero keeps its sign.
// From 1e21 up the exponent does that job, and append_js_number already writes one there.
void append_canonical_double(double v, std::string& out) {
  if (v == 0 && !std::isnan(v)) {
    out += std::signbit(v) ? "-0.0" : "0.0";
  } else if (std::isfinite(v) && std::trunc(v) == v && std::fabs(v) < 1e21) {
    // Integral values below 1e21 are written with every digit, as toFixed(1) does.
    char buf[40];
    out.append(buf, std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 1).ptr);
  } else {
    append_js_number(v, out);
  }
}

// Three bytes become four characters of six bits each, and a shorter tail is padded: the single
// byte 4D gives TQ==. Empty input appends nothing.
void base64(const std::uint8_t* data, std::size_t len, std::string& out) {
  static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::size_t i = 0;
  for (; i + 2 < len; i += 3) {
    const std::uint32_t n = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
    out.push_back(t[(n >> 18) & 63]);
    out.push_back(t[(n >> 12) & 63]);
    out.push_back(t[(n >> 6) & 63]);
    out.push_back(t[n & 63]);
  }
  if (i + 1 == len) {
    const std::uint32_t n = data[i] << 16;
    out.push_back(t[(n >> 18) & 63]);
    out.push_back(t[(n >> 12) & 63]);
    out += "==";
  } else if (i + 2 == len) {
    const std::uint32_t n = (data[i] << 16) | (data[i + 1] << 8);
    out.push_back(t[(n >> 18) & 63]);
    out.push_back(t[(n >> 12) & 63]);
    out.push_back(t[(n >> 6) & 63]);
    out.push_back('=');
  }
}

// Array elements have keys in BSON too ("0", "1"), which are left out here. If the iterator cannot
// be entered, the brackets are still written, so the output stays balanced.
void write_children(const bson_iter_t& it, std::string& out, Form form, bool array) {
  bson_iter_t child;
  bson_iter_t copy = it;
  out.push_back(array ? '[' : '{');
  bool first = true;
  if (bson_iter_recurse(&copy, &child)) {
    while (bson_iter_next(&child)) {
      if (!first) out.push_back(',');
      first = false;
      if (!array) {
        write_string(bson_iter_key(&child), out);
        out.push_back(':');
      }
      write_form(child, out, form);
    }
  }
  out.push_back(array ? ']' : '}');
}

void write_doc(const bson_t* doc, std::string& out, Form form) {
  bson_iter_t child;
  out.push_back('{');
  bool first = true;
  if (bson_iter_init(&child, doc)) {
    while (bson_iter_next(&child)) {
      if (!first) out.push_back(',');
      first = false;
      write_string(bson_iter_key(&child), out);
      out.push_back(':');
      write_form(child, out, form);
    }
  }
  out.push_back('}');
}

// The number is written as a string, so readers that hold numbers as doubles lose no digits. The
// key is copied unescaped and must be a plain literal.
void wrap_long(const char* key, std::int64_t v, std::string& out) {
  out += "{\"";
  out += key;
  out += "\":\"";
  char buf[24];
  out.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
  out += "\"}";
}

void iso_date(std::int64_t ms, std::string& out) {
  // Rounds down, not toward zero, so the remainder is never negative: ms = -1 gives secs = -1 and
  // millis = 999. For 1700000000123, secs is 1700000000, millis 123, days 19675 and rem 80000,
  // which is 22:13:20.
  const std::int64_t secs = ms >= 0 ? ms / 1000 : (ms - 999) / 1000;
  const int millis = static_cast<int>(ms - secs * 1000);
  std::int64_t days = secs >= 0 ? secs / 86400 : (secs - 86399) / 86400;
  const std::int64_t rem = secs - days * 86400;
  // Civil date from days since 1970-01-01 (Howard Hinnant's algorithm).
  days += 719468;
  // Eras are 400-year blocks of 146097 days, and years here start on 1 March so that a leap day
  // comes last. Day 19675 is 739143 after the shift: era 5, doe 8658, yoe 23, doy 258, mp 8, which
  // is 14 November 2023.
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const std::int64_t doe = days - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  std::int64_t y = yoe + era * 400;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t m = mp + (mp < 10 ? 3 : -9);
  // January and February close the March-based year, so they belong to the next calendar year.
  if (m <= 2) ++y;
  char buf[128];
  if (millis)
    std::snprintf(buf, sizeof buf, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lld.%03dZ", static_cast<long long>(y),
                  static_cast<long long>(m), static_cast<long long>(d), static_cast<long long>(rem / 3600),
                  static_cast<long long>(rem / 60 % 60), static_cast<long long>(rem % 60), millis);
  else
    std::snprintf(buf, sizeof buf, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lldZ", static_cast<long long>(y),
                  static_cast<long long>(m), static_cast<long long>(d), static_cast<long long>(rem / 3600),
                  static_cast<long long>(rem / 60 % 60), static_cast<long long>(rem % 60));
  out += buf;
}
void write_form(const bson_iter_t& it_in, std::string& out, Form form) {
  const bool relaxed = form != Form::Canonical;
  bson_iter_t it = it_in;
  switch (bson_iter_type(&it)) {
    case BSON_TYPE_DOUBLE: {
      const double v = bson_iter_double(&it);
      // Typed uses the canonical spelling without its wrapper: 5.0 stays 5.0, where Relaxed writes
      // 5.
      if (form == Form::Typed && std::isfinite(v)) {
        append_canonical_double(v, out);
        return;
      }
      if (relaxed && std::isfinite(v)) {
        if (v == 0 && std::signbit(v)) out += "-0.0";
        else append_js_number(v, out);
        return;
      }
      // Canonical comes here for any double, the other forms only for NaN and infinities, which
      // JSON has no literal for.
      out += "{\"$numberDouble\":\"";
      append_canonical_double(v, out);
      out += "\"}";
      return;
    }
    case BSON_TYPE_UTF8: {
      std::uint32_t len = 0;
      const char* s = bson_iter_utf8(&it, &len);
      write_string(std::string_view(s, len), out);
      return;
    }
    case BSON_TYPE_DOCUMENT:
      write_children(it, out, form, false);
      return;
    case BSON_TYPE_ARRAY:
      write_children(it, out, form, true);
      return;
    case BSON_TYPE_BINARY: {
      bson_subtype_t sub;
      std::uint32_t len = 0;
      const std::uint8_t* data = nullptr;
      bson_iter_binary(&it, &sub, &len, &data);
      out += "{\"$binary\":{\"base64\":\"";
      base64(data, len, out);
      char hex[8];
      std::snprintf(hex, sizeof hex, "%02x", static_cast<unsigned>(sub));
      out += "\",\"subType\":\"";
      out += hex;
      out += "\"}}";
      return;
    }
    case BSON_TYPE_UNDEFINED:
      out += "{\"$undefined\":true}";
      return;
    case BSON_TYPE_OID: {
      char hex[25];
      bson_oid_to_string(bson_iter_oid(&it), hex);
      out += "{\"$oid\":\"";
      out += hex;
      out += "\"}";
      return;
    }
    case BSON_TYPE_BOOL:
      out += bson_iter_bool(&it) ? "true" : "false";
      return;
    case BSON_TYPE_DATE_TIME: {
      const std::int64_t ms = bson_iter_date_time(&it);
      out += "{\"$date\":";
      // Dates are readable only from 1970 to the end of year 9999, where the year has four digits.
      // Others keep the millisecond count: -1 gives {"$date":{"$numberLong":"-1"}}.
      if (relaxed && ms >= 0 && ms < 253402300800000LL) {
        out.push_back('"');
        iso_date(ms, out);
        out.push_back('"');
      } else {
        wrap_long("$numberLong", ms, out);
      }
      out.push_back('}');
      return;
    }
    case BSON_TYPE_NULL:
      out += "null";
      return;
    case BSON_TYPE_REGEX: {
      const char* options = nullptr;
      const char* pattern = bson_iter_regex(&it, &options);
      out += "{\"$regularExpression\":{\"pattern\":";
      write_string(pattern ? pattern : "", out);
      out += ",\"options\":";
      write_string(options ? options : "", out);
      out += "}}";
      return;
    }
    case BSON_TYPE_DBPOINTER: {
      std::uint32_t len = 0;
      const char* coll = nullptr;
      const bson_oid_t* oid = nullptr;
      bson_iter_dbpointer(&it, &len, &coll, &oid);
      char hex[25];
      bson_oid_to_string(oid, hex);
      out += "{\"$dbPointer\":{\"$ref\":";
      write_string(std::string_view(coll, len), out);
      out += ",\"$id\":{\"$oid\":\"";
      out += hex;
      out += "\"}}}";
      return;
    }
    case BSON_TYPE_CODE: {
      std::uint32_t len = 0;
      const char* code = bson_iter_code(&it, &len);
      out += "{\"$code\":";
      write_string(std::string_view(code, len), out);
      out += "}";
      return;
    }
    case BSON_TYPE_SYMBOL: {
      std::uint32_t len = 0;
      const char* sym = bson_iter_symbol(&it, &len);
      out += "{\"$symbol\":";
      write_string(std::string_view(sym, len), out);
      out += "}";
      return;
    }
    case BSON_TYPE_CODEWSCOPE: {
      std::uint32_t len = 0, scope_len = 0;
      const std::uint8_t* scope = nullptr;
      const char* code = bson_iter_codewscope(&it, &len, &scope_len, &scope);
      out += "{\"$code\":";
      write_string(std::string_view(code, len), out);
      out += ",\"$scope\":";
      bson_t s;
      // s only borrows the scope bytes, so nothing is destroyed. Bytes that libbson refuses as a
      // document become an empty scope.
      if (bson_init_static(&s, scope, scope_len)) write_doc(&s, out, form);
      else out += "{}";
      out += "}";
      return;
    }
    case BSON_TYPE_INT32:
      // Typed needs no wrapper here, because a bare whole number that fits 32 bits reads back as
      // an Int32.
      if (relaxed) out += std::to_string(bson_iter_int32(&it));
      else wrap_long("$numberInt", bson_iter_int32(&it), out);
      return;
    case BSON_TYPE_TIMESTAMP: {
      std::uint32_t t = 0, i = 0;
      bson_iter_timestamp(&it, &t, &i);
      out += "{\"$timestamp\":{\"t\":" + std::to_string(t) + ",\"i\":" + std::to_string(i) + "}}";
      return;
    }
    case BSON_TYPE_INT64:
      // Typed wraps only the ambiguous range: 5 becomes {"$numberLong":"5"}, while 2147483648 is
      // too large for an Int32 and stays bare.
      if (form == Form::Typed && fits_int32(bson_iter_int64(&it))) wrap_long("$numberLong", bson_iter_int64(&it), out);
      else if (relaxed) out += std::to_string(bson_iter_int64(&it));
      else wrap_long("$numberLong", bson_iter_int64(&it), out);
      return;
    case BSON_TYPE_DECIMAL128: {
      bson_decimal128_t dec;
      bson_iter_decimal128(&it, &dec);
      char buf[BSON_DECIMAL128_STRING];
      bson_decimal128_to_string(&dec, buf);
      out += "{\"$numberDecimal\":\"";
      out += buf;
      out += "\"}";
      return;
    }
    case BSON_TYPE_MAXKEY:
      out += "{\"$maxKey\":1}";
      return;
    case BSON_TYPE_MINKEY:
      out += "{\"$minKey\":1}";
      return;
    default:
      out += "null";
  }
}

}  // namespace

// Both ends are inclusive: 2147483647 fits, 2147483648 does not.
bool fits_int32(std::int64_t v) {
  return v >= std::numeric_limits<std::int32_t>::min() && v <= std::numeric_limits<std::int32_t>::max();
}

void write_value(const bson_iter_t& it, std::string& out, bool relaxed) {
  write_form(it, out, relaxed ? Form::Relaxed : Form::Canonical);
}

void write_typed_value(const bson_iter_t& it, std::string& out) { write_form(it, out, Form::Typed); }

std::string document(const bson_t* doc, bool relaxed) {
  std::string out;
  write_doc(doc, out, relaxed ? Form::Relaxed : Form::Canonical);
  return out;
}

std::string document(const BsonDocument& doc, bool relaxed) {
  bson_t v = doc.view();
  return document(&v, relaxed);
}

}  // namespace ejson

}  // namespace quorvelin::providers::mongodb
