/*
 * Turns typed values into the plain strings a Redis command carries and narrows a full-range read
 * to one page. append_params visits each parameter and hands dates, times and UUIDs to the small
 * formatters above it. rewrite_range works on the text of the line alone and returns nothing when
 * the line does not fit its pattern. No state is kept between calls.
 */
#include "providers/database/redis/provider/command_line.h"

#include <cstdio>

#include "providers/database/redis/provider/text.h"

namespace quorvelin::providers::redis {

namespace {

// Picks the shortest of 3, 6 or 9 digits that loses nothing: 120'000'000 gives .120, 1'500'000
// gives .001500, and zero gives no fraction at all.
std::string fraction(std::uint32_t ns) {
  if (ns == 0) return {};
  char buf[16];
  if (ns % 1'000'000 == 0) std::snprintf(buf, sizeof buf, ".%03u", ns / 1'000'000);
  else if (ns % 1'000 == 0) std::snprintf(buf, sizeof buf, ".%06u", ns / 1'000);
  else std::snprintf(buf, sizeof buf, ".%09u", ns);
  return buf;
}

std::string date_text(const domain::CalendarDate& d) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", d.year, unsigned{d.month}, unsigned{d.day});
  return buf;
}

std::string time_text(const domain::TimeOfDay& t) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02u:%02u:%02u", unsigned{t.hour}, unsigned{t.minute}, unsigned{t.second});
  return buf + fraction(t.nanosecond);
}

std::string uuid_text(const domain::UuidValue& u) {
  static const char* const kHex = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < 16; ++i) {
    // Hyphens go in before bytes 4, 6, 8 and 10, which makes the usual 8-4-4-4-12 grouping of hex
    // digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[u.bytes[i] >> 4];
    out += kHex[u.bytes[i] & 15];
  }
  return out;
}

}  // namespace

// Arguments are appended as the parameters are visited, so when an unsupported kind throws, those
// before it are already in args.
void redis_query::append_params(std::vector<std::string>& args, const domain::ParamList& params) {
  for (const domain::ParamValue& p : params) {
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          // A null still takes up one argument, an empty string, so the parameters after it keep
          // their positions.
          if constexpr (std::is_same_v<T, std::monostate>) args.emplace_back();
          else if constexpr (std::is_same_v<T, bool>) args.emplace_back(v ? "1" : "0");
          else if constexpr (std::is_same_v<T, std::int32_t> || std::is_same_v<T, std::int64_t>)
            args.push_back(std::to_string(v));
          else if constexpr (std::is_same_v<T, float> || std::is_same_v<T, double>)
            args.push_back(text::plain_double(static_cast<double>(v)));
          else if constexpr (std::is_same_v<T, domain::DecimalValue>) args.push_back(v.text);
          else if constexpr (std::is_same_v<T, std::string>) args.push_back(v);
          else if constexpr (std::is_same_v<T, std::vector<std::uint8_t>>) args.emplace_back(v.begin(), v.end());
          else if constexpr (std::is_same_v<T, domain::CalendarDate>) args.push_back(date_text(v));
          else if constexpr (std::is_same_v<T, domain::TimeOfDay>) args.push_back(time_text(v));
          else if constexpr (std::is_same_v<T, domain::DateTimeValue>)
            args.push_back(date_text(v.date) + "T" + time_text(v.time) + "+00:00");
          else if constexpr (std::is_same_v<T, domain::UuidValue>) args.push_back(uuid_text(v));
          else throw domain::param_kind::unsupported_error("Redis", p.kind());
        },
        p.value);
  }
}

std::optional<std::string> redis_query::rewrite_range(std::string_view line, std::uint64_t limit,
                                                      std::uint64_t offset) {
  const std::vector<std::string> words = text::split_whitespace(line);
  // The size test comes first because words[2] and words[3] are read right after it. The bounds
  // are compared as text, so an explicit range such as 0 99 is left alone.
  if (words.size() <= 3 || words[2] != "0" || words[3] != "-1") return std::nullopt;
  const std::string command = text::upper(words[0]);
  if (command != "LRANGE" && command != "ZRANGE" && command != "ZREVRANGE") return std::nullopt;
  // The stop index is inclusive, hence the minus one. Limit 0 has its own branch because with
  // offset 0 the unsigned subtraction would wrap around.
  const std::uint64_t stop = limit == 0 ? offset : offset + limit - 1;
  std::string out = command + " " + words[1] + " " + std::to_string(offset) + " " + std::to_string(stop);
  for (std::size_t i = 4; i < words.size(); ++i) out += (i == 4 ? " " : " ") + words[i];
  return out;
}

}  // namespace quorvelin::providers::redis
