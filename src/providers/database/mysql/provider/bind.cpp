/*
 * Turns parameter values into MySQL bind entries, appended to a BoundParams in list order so that
 * they line up with the placeholders. bind_params pairs each value with its hint; when the hint
 * carries column details, bind_for_column first tries a conversion suited to that column, and when
 * it declines, bind_value binds by the value's own kind. Text for date and time columns goes
 * through the reader for server-shown forms before the stricter parsers. Text that does not fit
 * its column or kind throws before its entry is added. A separate check refuses multi-statement
 * text inside a transaction.
 */
#include "providers/database/mysql/provider/bind.h"

#include <cstdio>
#include <string>

#include "base/crypto/base64.h"
#include "base/error/app_error.h"
#include "providers/database/mysql/provider/schema_loader.h"
#include "providers/database/utils/sql/sql_text.h"
#include "support/sql/split/splitter.h"

namespace quorvelin::providers::mysql::query {
namespace {

using domain::ParamKind;
using schema_loader::NativeType;

// Writes the bytes in stored order as lowercase hex, high nibble first. Dashes before bytes 4, 6,
// 8 and 10 give the usual 8-4-4-4-12 groups, 36 characters in total.
std::string uuid_text(const domain::UuidValue& u) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[u.bytes[i] >> 4];
    out += kHex[u.bytes[i] & 15];
  }
  return out;
}

/// The reason a decimal text does not parse, or empty when it does.
std::string decimal_problem(std::string_view t) {
  if (t.empty()) return "empty text is not a number";
  std::size_t i = 0;
  if (t[i] == '+' || t[i] == '-') ++i;
  std::size_t digits = 0;
  while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i, ++digits;
  // Digits on both sides of the point share one counter, so "5." and ".5" pass while "." alone
  // ends as "no digits".
  if (i < t.size() && t[i] == '.') {
    ++i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i, ++digits;
  }
  if (digits == 0) return "no digits";
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    std::size_t exp = 0;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i, ++exp;
    // "1e" and "1e+" fail here; "1e5" passes.
    if (exp == 0) return "exponent without digits";
  }
  // The position counts from zero: "12a" stops at position 2. Blanks are not skipped, so a leading
  // or trailing space is refused too.
  if (i != t.size()) return "invalid character at position " + std::to_string(i);
  return {};
}

// A strict reader of fixed-width numeric fields with strptime-style reasons.
class FieldReader {
 public:
  explicit FieldReader(std::string_view text) : text_(text) {}
  // Reads 1..max digits; false with a reason on failure.
  bool number(int max_digits, int& out) {
    std::size_t start = pos_;
    out = 0;
    // Stops after max_digits and leaves the rest for the next step. "20245-01-01" yields 2024, and
    // the literal '-' then fails on the '5'.
    while (pos_ < text_.size() && pos_ - start < static_cast<std::size_t>(max_digits) && text_[pos_] >= '0' &&
           text_[pos_] <= '9') {
      out = out * 10 + (text_[pos_] - '0');
      ++pos_;
    }
    if (pos_ == start) return fail(pos_ >= text_.size() ? "premature end of input" : "input contains invalid characters");
    return true;
  }
  bool literal(char c) {
    if (pos_ >= text_.size()) return fail("premature end of input");
    if (text_[pos_] != c) return fail("input contains invalid characters");
    ++pos_;
    return true;
  }
  bool at_end() const { return pos_ == text_.size(); }
  bool peek(char c) const { return pos_ < text_.size() && text_[pos_] == c; }
  // Scales to microseconds: "5" is padded to 500000, and "1234567" is cut to 123456 without
  // rounding. Digits past the sixth are consumed, so that finish() does not see them as trailing
  // input.
  bool fraction(unsigned long& micros) {
    int digits = 0;
    micros = 0;
    while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') {
      if (digits < 6) micros = micros * 10 + static_cast<unsigned long>(text_[pos_] - '0');
      ++digits;
      ++pos_;
    }
    if (digits == 0) return fail("premature end of input");
    for (int d = digits; d < 6; ++d) micros *= 10;
    return true;
  }
  bool finish() {
    if (!at_end()) return fail("trailing input");
    return true;
  }
  // Returns false so that a check can record its reason and leave in one statement. A later
  // failure replaces the earlier reason.
  bool fail(const char* why) {
    reason = why;
    return false;
  }
  std::string reason;

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

// The month must already be 1 to 12, because it indexes the table; read_date checks that first.
// February has 29 days in 2000 and 2024 but 28 in 1900.
bool days_ok(int y, int m, int d) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  int max = m == 2 && leap ? 29 : kDays[m - 1];
  return d <= max;
}

// Fields may be shorter than their maximum, so "2024-1-5" is accepted. The target is filled only
// after all checks have passed.
bool read_date(FieldReader& r, MYSQL_TIME& t) {
  int y = 0, m = 0, d = 0;
  if (!r.number(4, y) || !r.literal('-') || !r.number(2, m) || !r.literal('-') || !r.number(2, d)) return false;
  if (m < 1 || m > 12 || d < 1 || d > 31) return r.fail("input is out of range");
  // Separates a day that is in range but missing from that month, such as 2023-02-29, from one
  // like 2024-01-32, which fails the range check above.
  if (!days_ok(y, m, d)) return r.fail("no possible date and time matching input");
  t.year = static_cast<unsigned>(y);
  t.month = static_cast<unsigned>(m);
  t.day = static_cast<unsigned>(d);
  return true;
}

// The two flags say which parts must be present, not which may be; optional parts are handled by
// callers trying several combinations.
bool read_clock(FieldReader& r, MYSQL_TIME& t, bool seconds, bool fraction) {
  int h = 0, mi = 0, s = 0;
  if (!r.number(2, h) || !r.literal(':') || !r.number(2, mi)) return false;
  if (seconds && (!r.literal(':') || !r.number(2, s))) return false;
  unsigned long micros = 0;
  if (fraction && (!r.literal('.') || !r.fraction(micros))) return false;
  if (h > 23 || mi > 59 || s > 60) return r.fail("input is out of range");
  t.hour = static_cast<unsigned>(h);
  t.minute = static_cast<unsigned>(mi);
  t.second = static_cast<unsigned>(s);
  t.second_part = micros;
  return true;
}

bool parse_datetime(std::string_view text, MYSQL_TIME& out) {
  struct Pattern {
    char sep;
    bool seconds;
    bool fraction;
  };
  // Each pattern has to match the whole text, since finish() refuses leftovers. "2024-01-05T10:30"
  // fails the first three and matches the last, with zero seconds.
  for (Pattern p : {Pattern{' ', true, true}, Pattern{' ', true, false}, Pattern{'T', true, false},
                    Pattern{'T', false, false}}) {
    // A new time and reader for each pattern, so a half-read attempt leaves nothing behind for the
    // next.
    MYSQL_TIME t{};
    FieldReader r(text);
    if (read_date(r, t) && r.literal(p.sep) && read_clock(r, t, p.seconds, p.fraction) && r.finish()) {
      t.time_type = MYSQL_TIMESTAMP_DATETIME;
      out = t;
      return true;
    }
  }
  return false;
}

bool parse_time(std::string_view text, MYSQL_TIME& out) {
  // Tried from the longest form to the shortest. "9:05" fails the first two for lack of seconds
  // and matches the last as 09:05:00.
  for (auto [seconds, fraction] : {std::pair{true, true}, std::pair{true, false}, std::pair{false, false}}) {
    MYSQL_TIME t{};
    FieldReader r(text);
    if (read_clock(r, t, seconds, fraction) && r.finish()) {
      t.time_type = MYSQL_TIMESTAMP_TIME;
      out = t;
      return true;
    }
  }
  return false;
}

// The forms a cell shows that the strict parsers above refuse: zero dates
// ("0000-00-00", "2024-00-15 10:00:00") and TIME beyond one day or below zero
// ("-838:59:59.5"). A value written back or sent as a row key is then the value
// it was read as.
bool parse_server_temporal(std::string_view text, NativeType t, MYSQL_TIME& out) {
  MYSQL_TIME v{};
  std::size_t i = 0;
  auto number = [&](std::size_t min_digits, std::size_t max_digits, unsigned& n) {
    const std::size_t start = i;
    n = 0;
    while (i < text.size() && i - start < max_digits && text[i] >= '0' && text[i] <= '9') n = n * 10 + (text[i++] - '0');
    // Unlike FieldReader, this enforces a minimum width, so "2024-1-5" is refused here and left to
    // the strict parser.
    return i - start >= min_digits;
  };
  // Advances even on a mismatch, which does no harm because a mismatch ends the whole parse.
  auto literal = [&](char c) { return i < text.size() && text[i++] == c; };
  auto fraction = [&]() {
    // The fraction is optional, but once the text goes on it must be a point with at least one
    // digit, reaching to the end.
    if (i == text.size()) return true;
    if (!literal('.')) return false;
    unsigned long micros = 0;
    int digits = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, ++digits) {
      if (digits < 6) micros = micros * 10 + static_cast<unsigned long>(text[i] - '0');
    }
    for (int d = digits; d < 6; ++d) micros *= 10;
    v.second_part = micros;
    return digits > 0 && i == text.size();
  };
  // Everyday times such as "10:30:00" are accepted here as well, because bind_for_column calls
  // this function first. Shorter forms such as "10:30" or "9:05:00" fail and go on to parse_time.
  if (t == NativeType::Time) {
    if (i < text.size() && text[i] == '-') {
      v.neg = 1;
      ++i;
    }
    if (!number(2, 3, v.hour) || v.hour > 838 || !literal(':') || !number(2, 2, v.minute) || v.minute > 59 ||
        !literal(':') || !number(2, 2, v.second) || v.second > 59 || !fraction()) {
      return false;
    }
    v.time_type = MYSQL_TIMESTAMP_TIME;
    // The binary protocol carries a TIME as days and hours below 24.
    v.day = v.hour / 24;
    // Must follow the division, which needs the full hour count: 838 hours become day 34 and hour
    // 22, as 34 * 24 + 22 = 838.
    v.hour %= 24;
    out = v;
    return true;
  }
  // Zero is let through for each part, while the widths are fixed at four, two and two digits.
  if (!number(4, 4, v.year) || !literal('-') || !number(2, 2, v.month) || v.month > 12 || !literal('-') ||
      !number(2, 2, v.day) || v.day > 31) {
    return false;
  }
  // Only dates with a zero part get here: the strict parser takes the rest.
  if (v.month != 0 && v.day != 0 && v.year != 0) return false;
  if (t == NativeType::Date) {
    v.time_type = MYSQL_TIMESTAMP_DATE;
  } else {
    if (!literal(' ') || !number(2, 2, v.hour) || v.hour > 23 || !literal(':') || !number(2, 2, v.minute) ||
        v.minute > 59 || !literal(':') || !number(2, 2, v.second) || v.second > 59 || !fraction()) {
      return false;
    }
    v.time_type = MYSQL_TIMESTAMP_DATETIME;
  }
  // Matters for DATE, whose branch reads nothing after the day: "0000-00-00 10:00:00" is refused
  // for such a column. In the other branch the fraction step has already required the end.
  if (i != text.size()) return false;
  out = v;
  return true;
}

bool holds_binary(NativeType t) {
  return t == NativeType::Binary || t == NativeType::VarBinary || t == NativeType::Blob || t == NativeType::TinyBlob ||
         t == NativeType::MediumBlob || t == NativeType::LongBlob;
}

// Returns true after adding exactly one entry, and false with nothing added when the column calls
// for no special treatment. The caller depends on this: a false return after an add would shift
// all later placeholders.
bool bind_for_column(BoundParams& bound, const domain::ParamValue& value,
                     const schema_loader::MySqlColumnDetails& column) {
  if (const auto* text = std::get_if<std::string>(&value.value)) {
    NativeType t = column.native_type;
    // The grid shows binary cells as base64 and BOOLEAN cells as true/false; the
    // same text typed back means those bytes and that flag.
    if (holds_binary(t)) {
      std::vector<std::uint8_t> bytes;
      std::string why;
      // Text that is not base64 is an error rather than being stored as it stands. The message
      // carries the text's length and the decoder's reason, not the text.
      if (!lib::base64::decode(*text, bytes, why)) {
        throw domain::invalid_value_error("binary", text->size(), "expected base64 (" + why + ")");
      }
      bound.add_bytes(std::string(bytes.begin(), bytes.end()), MYSQL_TYPE_BLOB);
      return true;
    }
    // Only a signed TINYINT(1) is treated as a flag. The comparison is case-sensitive, so "TRUE"
    // or "1" falls through and is bound as ordinary text.
    if (t == NativeType::TinyInt && column.display_width == 1u && !column.is_unsigned) {
      std::string_view trimmed = sql_text::trim(*text);
      if (trimmed == "true" || trimmed == "false") {
        bound.add_int(trimmed == "true" ? 1 : 0, MYSQL_TYPE_TINY);
        return true;
      }
    }
    if (t == NativeType::Geometry || t == NativeType::Point || t == NativeType::LineString ||
        t == NativeType::Polygon) {
      // The grid shows a geometry's text; stored, that text would not be the
      // geometry (and its SRID is not in it).
      throw lib::AppError(lib::ErrorCode::VALID_001,
                          "A geometry cannot be written from its text here; use ST_GeomFromText in a query");
    }
    if (t == NativeType::Bit) {
      // A BIT(n) shows its n binary digits; those digits mean that number.
      std::string_view trimmed = sql_text::trim(*text);
      // Empty text, more than 64 digits or any character besides 0 and 1 falls through to plain
      // text binding.
      if (!trimmed.empty() && trimmed.size() <= 64 && trimmed.find_first_not_of("01") == std::string_view::npos) {
        std::uint64_t v = 0;
        // Shifts in one digit at a time: "101" goes 1, 2, 5.
        for (char c : trimmed) v = (v << 1) | static_cast<std::uint64_t>(c - '0');
        // The cast keeps the bit pattern, so 64 ones travel as -1 in the signed argument with all
        // bits set.
        bound.add_int(static_cast<std::int64_t>(v), MYSQL_TYPE_LONGLONG, true);
        return true;
      }
    }
    if (t == NativeType::Date || t == NativeType::Datetime || t == NativeType::Timestamp || t == NativeType::Time) {
      MYSQL_TIME server{};
      // Tried before the strict parsers because they would throw on "0000-00-00": read_date
      // refuses month 0. A false result here is no error yet, just a hand-over to the blocks
      // below.
      if (parse_server_temporal(sql_text::trim(*text), t, server)) {
        bound.add_time(server, t == NativeType::Date   ? MYSQL_TYPE_DATE
                               : t == NativeType::Time ? MYSQL_TYPE_TIME
                                                       : MYSQL_TYPE_DATETIME);
        return true;
      }
    }
    if (t == NativeType::Date) {
      std::string_view trimmed = sql_text::trim(*text);
      MYSQL_TIME date{};
      FieldReader r(trimmed);
      // The reader's own reason goes into the error: "2024-13-01" reports "input is out of range",
      // while "2024-01-05x" reports "trailing input".
      if (!read_date(r, date) || !r.finish()) throw domain::invalid_value_error("date", text->size(), r.reason);
      date.time_type = MYSQL_TIMESTAMP_DATE;
      bound.add_time(date, MYSQL_TYPE_DATE);
      return true;
    }
    if (t == NativeType::Datetime || t == NativeType::Timestamp) {
      std::string_view trimmed = sql_text::trim(*text);
      MYSQL_TIME datetime{};
      // Several patterns were tried, so no single reader's reason fits; the error lists the
      // accepted forms instead.
      if (!parse_datetime(trimmed, datetime)) {
        throw domain::invalid_value_error("datetime", trimmed.size(),
                                          "expected `YYYY-MM-DD HH:MM:SS` or `YYYY-MM-DDTHH:MM[:SS]`");
      }
      bound.add_time(datetime, MYSQL_TYPE_DATETIME);
      return true;
    }
    if (t == NativeType::Time) {
      std::string_view trimmed = sql_text::trim(*text);
      MYSQL_TIME time{};
      if (!parse_time(trimmed, time)) throw domain::invalid_value_error("time", trimmed.size(), "expected `HH:MM[:SS]`");
      bound.add_time(time, MYSQL_TYPE_TIME);
      return true;
    }
  }
  if (const auto* uuid = std::get_if<domain::UuidValue>(&value.value)) {
    // BINARY(16) takes the 16 raw bytes, since the 36-character text would not fit. For other
    // columns bind_value sends the text form.
    if (column.native_type == NativeType::Binary && column.length == 16u) {
      bound.add_bytes(std::string(uuid->bytes.begin(), uuid->bytes.end()), MYSQL_TYPE_BLOB);
      return true;
    }
  }
  return false;
}

}  // namespace

// The text is split by MySQL rules before counting. One statement or none passes; two or more
// throw.
void reject_multi_statement_in_transaction(std::string_view sql) {
  auto statements = support::splitter::split_statements(sql, support::splitter::SplitDialect::MySql);
  if (statements.size() >= 2) {
    throw lib::AppError(lib::ErrorCode::QUERY_001,
                        "Multi-statement queries are not allowed on the text protocol inside a transaction");
  }
}

// Binds by the value's kind alone, with no knowledge of the column. Each case adds one entry or
// throws, which keeps entries and placeholders in step.
void bind_value(BoundParams& bound, const domain::ParamValue& value) {
  const auto& v = value.value;
  switch (value.kind()) {
    case ParamKind::Null: bound.add_null(); return;
    case ParamKind::Bool: bound.add_int(std::get<bool>(v) ? 1 : 0, MYSQL_TYPE_TINY, true); return;
    case ParamKind::Int32: bound.add_int(std::get<std::int32_t>(v), MYSQL_TYPE_LONG); return;
    case ParamKind::Int64: bound.add_int(std::get<std::int64_t>(v), MYSQL_TYPE_LONGLONG); return;
    case ParamKind::Float32: bound.add_float(std::get<float>(v)); return;
    case ParamKind::Float64: bound.add_double(std::get<double>(v)); return;
    case ParamKind::String: bound.add_bytes(std::get<std::string>(v), MYSQL_TYPE_VAR_STRING); return;
    case ParamKind::Bytes: {
      const auto& bytes = std::get<std::vector<std::uint8_t>>(v);
      bound.add_bytes(std::string(bytes.begin(), bytes.end()), MYSQL_TYPE_BLOB);
      return;
    }
    case ParamKind::Decimal: {
      const std::string& text = std::get<domain::DecimalValue>(v).text;
      // A decimal travels as text, so its form is checked here, where the error can still name the
      // exact problem.
      std::string problem = decimal_problem(text);
      if (!problem.empty()) throw domain::invalid_value_error("decimal", text.size(), problem);
      bound.add_bytes(text, MYSQL_TYPE_NEWDECIMAL);
      return;
    }
    case ParamKind::Uuid: bound.add_bytes(uuid_text(std::get<domain::UuidValue>(v)), MYSQL_TYPE_VAR_STRING); return;
    case ParamKind::Json:
      // Dumps compactly on one line. The replace handler puts U+FFFD in place of invalid UTF-8,
      // where the default handler would throw.
      bound.add_bytes(std::get<domain::JsonParam>(v).value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                      MYSQL_TYPE_STRING);
      return;
    default: throw domain::param_kind::unsupported_error("MySQL", value.kind());
  }
}

void bind_all_values(BoundParams& bound, const domain::ParamList& values) {
  for (const auto& value : values) bind_value(bound, value);
}

void bind_params(BoundParams& bound, const domain::ParamList& values, const domain::ParamHints& hints) {
  // Checked before anything is bound: values and hints are paired by index, and a shorter hint
  // list would be read past its end.
  if (values.size() != hints.size()) {
    throw lib::AppError(lib::ErrorCode::SYS_009, "mysql bind_all: " + std::to_string(values.size()) + " params vs " +
                                                     std::to_string(hints.size()) + " descriptors");
  }
  for (std::size_t i = 0; i < values.size(); ++i) {
    const auto& hint = hints[i];
    std::optional<schema_loader::MySqlColumnDetails> details;
    // Without a hint, or with one that lacks engine details, the details stay empty and the value
    // is bound by its kind.
    if (hint && hint->engine_details) details = schema_loader::MySqlColumnDetails::from_json(*hint->engine_details);
    // The order matters: the column conversion goes first, since bind_value would send base64 or
    // "true" as literal text.
    if (details && bind_for_column(bound, values[i], *details)) continue;
    bind_value(bound, values[i]);
  }
}

}  // namespace quorvelin::providers::mysql::query
