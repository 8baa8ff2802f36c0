#include "providers/database/mongodb/command/detail/direct_bson.h"

#include <charconv>
#include <cstring>
#include <string_view>
#include <unordered_set>


namespace quorvelin::providers::mongodb::detail {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// -?(0|[1-9][0-9]*) in range; the reader also takes "+5", " 5" or "007", which go
// the general way.
template <class Int>
bool plain_integer(std::string_view s, Int& out) {
  std::string_view digits = s.substr(!s.empty() && s[0] == '-' ? 1 : 0);
  if (digits.empty() || (digits[0] == '0' && digits.size() > 1)) return false;
  auto r = std::from_chars(s.data(), s.data() + s.size(), out);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

int two(std::string_view s, std::size_t at) {
  if (!is_digit(s[at]) || !is_digit(s[at + 1])) return -1;
  return (s[at] - '0') * 10 + (s[at + 1] - '0');
}

// Days from 1970-01-01 to a proleptic Gregorian date.
std::int64_t days_from_civil(int y, int m, int d) {
  y -= m <= 2;
  const int era = (y >= 0 ? y : y - 399) / 400;
  const int yoe = y - era * 400;
  const int doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return static_cast<std::int64_t>(era) * 146097 + doe - 719468;
}

// YYYY-MM-DDTHH:MM:SS[.mmm]Z of a real calendar day, 1900 to 9999. The reader takes
// more (offsets, missing seconds, other fractions) and rolls impossible days over;
// those go the general way.
bool plain_date(std::string_view s, std::int64_t& ms) {
  if (s.size() != 20 && s.size() != 24) return false;
  if (s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':' || s.back() != 'Z') return false;
  int year = 0;
  for (int i = 0; i < 4; ++i) {
    if (!is_digit(s[i])) return false;
    year = year * 10 + (s[i] - '0');
  }
  const int month = two(s, 5), day = two(s, 8), hour = two(s, 11), minute = two(s, 14), second = two(s, 17);
  if (year < 1900 || month < 1 || month > 12 || day < 1 || hour < 0 || hour > 23 || minute < 0 ||
      minute > 59 || second < 0 || second > 59)
    return false;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (day > kDays[month - 1] + (month == 2 && leap)) return false;
  int millis = 0;
  if (s.size() == 24) {
    if (s[19] != '.' || !is_digit(s[20]) || !is_digit(s[21]) || !is_digit(s[22])) return false;
    millis = (s[20] - '0') * 100 + (s[21] - '0') * 10 + (s[22] - '0');
  }
  ms = ((days_from_civil(year, month, day) * 24 + hour) * 60 + minute) * 60000 + second * 1000 + millis;
  return true;
}

bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

const std::string* only_string(const ShellCall& call) {
  if (call.args.size() != 1) return nullptr;
  const auto* s = call.args[0].as<ShellString>();
  return s ? &s->text : nullptr;
}

bool append_call(bson_t* out, const std::string& key, const ShellCall& call) {
  const int klen = static_cast<int>(key.size());
  if (call.name == "ObjectId") {
    const std::string* hex = only_string(call);
    if (!hex || hex->size() != 24) return false;
    for (char c : *hex)
      if (!is_hex(c)) return false;
    bson_oid_t oid;
    bson_oid_init_from_string(&oid, hex->c_str());
    return bson_append_oid(out, key.data(), klen, &oid);
  }
  if (call.name == "ISODate" || call.name == "Date") {
    const std::string* text = only_string(call);
    std::int64_t ms = 0;
    return text && plain_date(*text, ms) && bson_append_date_time(out, key.data(), klen, ms);
  }
  if ((call.name == "NumberLong" || call.name == "NumberInt") && call.args.size() == 1) {
    const bool wide = call.name == "NumberLong";
    std::int64_t v = 0;
    if (const auto* s = call.args[0].as<ShellString>()) {
      std::int32_t narrow = 0;
      const bool ok = wide ? plain_integer(std::string_view(s->text), v) : plain_integer(std::string_view(s->text), narrow);
      if (!ok) return false;
      if (!wide) v = narrow;
    } else if (const auto* n = call.args[0].as<ShellNumber>(); n && n->is_integer()) {
      v = n->integer;
      if (!wide && (v < INT32_MIN || v > INT32_MAX)) return false;
    } else {
      return false;
    }
    return wide ? bson_append_int64(out, key.data(), klen, v)
                : bson_append_int32(out, key.data(), klen, static_cast<std::int32_t>(v));
  }
  return false;
}

bool append_value(bson_t* out, const std::string& key, const ShellValue& value, int depth);

// The reader refuses about a hundred levels with its own error; deep documents go
// its way well before that.
constexpr int kDirectDepth = 64;

bool plain_key(const std::string& key) {
  return (key.empty() || key[0] != '$') && std::memchr(key.data(), 0, key.size()) == nullptr;
}

// Duplicate keys merge in the general route; they are left to it.
bool distinct_keys(const ShellObject& object) {
  const auto& e = object.entries;
  if (e.size() <= 16) {
    for (std::size_t i = 0; i < e.size(); ++i)
      for (std::size_t j = i + 1; j < e.size(); ++j)
        if (e[i].key == e[j].key) return false;
    return true;
  }
  std::unordered_set<std::string_view> seen;
  seen.reserve(e.size());
  for (const ShellEntry& entry : e)
    if (!seen.insert(entry.key).second) return false;
  return true;
}

bool append_entries(bson_t* out, const ShellObject& object, int depth) {
  if (!distinct_keys(object)) return false;
  for (const ShellEntry& e : object.entries)
    if (!plain_key(e.key) || !append_value(out, e.key, e.value, depth)) return false;
  return true;
}

bool append_value(bson_t* out, const std::string& key, const ShellValue& value, int depth) {
  if (depth > kDirectDepth) return false;
  const int klen = static_cast<int>(key.size());
  switch (value.v.index()) {
    case 0: {  // object
      bson_t child;
      if (!bson_append_document_begin(out, key.data(), klen, &child)) return false;
      const bool ok = append_entries(&child, *value.as<ShellObject>(), depth + 1);
      return bson_append_document_end(out, &child) && ok;
    }
    case 1: {  // array
      bson_t child;
      if (!bson_append_array_begin(out, key.data(), klen, &child)) return false;
      bool ok = true;
      std::uint32_t i = 0;
      char buf[16];
      const char* index_key;
      for (const ShellValue& item : value.as<ShellArray>()->items) {
        std::size_t len = bson_uint32_to_string(i++, &index_key, buf, sizeof buf);
        if (!append_value(&child, std::string(index_key, len), item, depth + 1)) {
          ok = false;
          break;
        }
      }
      return bson_append_array_end(out, &child) && ok;
    }
    case 2: {  // string
      const std::string& s = value.as<ShellString>()->text;
      if (std::memchr(s.data(), 0, s.size())) return false;
      return bson_append_utf8(out, key.data(), klen, s.data(), static_cast<int>(s.size()));
    }
    case 3: {  // number
      const ShellNumber& n = *value.as<ShellNumber>();
      if (!n.is_integer()) return bson_append_double(out, key.data(), klen, n.real);
      if (n.integer >= INT32_MIN && n.integer <= INT32_MAX)
        return bson_append_int32(out, key.data(), klen, static_cast<std::int32_t>(n.integer));
      return bson_append_int64(out, key.data(), klen, n.integer);
    }
    case 4:
      return bson_append_bool(out, key.data(), klen, value.as<ShellBool>()->value);
    case 5:
      return bson_append_null(out, key.data(), klen);
    case 6:
      return append_call(out, key, *value.as<ShellCall>());
    default:  // regular expressions and identifiers
      return false;
  }
}

}  // namespace

bool append_object_directly(const ShellObject& object, bson_t* out) { return append_entries(out, object, 2); }

}  // namespace quorvelin::providers::mongodb::detail
