/*
 * Reads the arguments of a tool call, words the complaints about them and builds the JSON schemas
 * that describe them. Readers do not throw on a missing or mistyped member: they return a fallback
 * or none and leave the decision to the tool. The two text checks return a message when the value
 * is bad and none when it is good, and they pass the value through quoted first, so that control
 * characters cannot break up the message.
 */
#include "services/assistant/tools/arguments.h"

#include <cmath>
#include <cstdio>

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "services/assistant/dialects/keyword_scan.h"

namespace quorvelin::services::assistant::tools::args {

namespace ks = dialects::keyword_scan;

// With low 1, high 100 and fallback 20, 500 gives 100, 0 gives 1, and both -3 and the string "50"
// give 20. The fallback is returned as it is, without clamping.
std::uint32_t clamped_integer(const Json& arguments, std::string_view key, std::uint32_t low, std::uint32_t high,
                              std::uint32_t fallback) {
  if (!arguments.is_object()) return fallback;
  auto it = arguments.find(key);
  if (it == arguments.end()) return fallback;
  const Json& v = *it;
  auto clamp = [&](std::uint64_t n) -> std::uint32_t {
    if (n < low) return low;
    if (n > high) return high;
    return static_cast<std::uint32_t>(n);
  };
  // The unsigned test has to come first, because is_number_integer is true for unsigned values as
  // well and reading a large one as int64 would turn it negative.
  if (v.is_number_unsigned()) return clamp(v.get<std::uint64_t>());
  if (v.is_number_integer()) {
    const auto n = v.get<std::int64_t>();
    return n < 0 ? fallback : clamp(static_cast<std::uint64_t>(n));
  }
  // Only an integer too long for 64 bits reaches here as an integral double;
  // "10.0" or "1e2" are below that and keep the default.
  if (v.is_number_float()) {
    // The constant is 2 to the power 64, the first value that no longer fits in 64 bits. Such a
    // number is above any high, so it counts as too large; a long negative one gets the fallback.
    const double d = v.get<double>();
    if (std::isfinite(d) && d >= 18446744073709551616.0 && std::floor(d) == d) return high;
  }
  return fallback;
}

std::optional<std::string> string_member(const Json& arguments, std::string_view key) {
  if (!arguments.is_object()) return std::nullopt;
  auto it = arguments.find(key);
  if (it == arguments.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::string_view json_type_name(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "boolean";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return "number";
    case Json::value_t::string: return "string";
    case Json::value_t::array: return "array";
    case Json::value_t::object: return "object";
    // The remaining kinds, binary and discarded, have no JSON name of their own.
    default: return "null";
  }
}

namespace {

bool printable(char32_t c) {
  // The plain space is let through first, since its category is among those refused below. Other
  // spaces, such as U+00A0, are escaped.
  if (c == U' ') return true;
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SPACE_SEPARATOR:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_UNASSIGNED:
    case U_PRIVATE_USE_CHAR:
    case U_SURROGATE: return false;
    default: return true;
  }
}

// Covers both control ranges and DEL, which is 0x7F.
bool control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

}  // namespace

std::string quoted(std::string_view value) {
  std::string out = "\"";
  const auto chars = ks::decode_utf8(value);
  for (std::size_t i = 0; i < chars.size(); ++i) {
    const char32_t c = chars[i].cp;
    switch (c) {
      case U'\0': out += "\\0"; continue;
      case U'\t': out += "\\t"; continue;
      case U'\r': out += "\\r"; continue;
      case U'\n': out += "\\n"; continue;
      case U'\\': out += "\\\\"; continue;
      case U'"': out += "\\\""; continue;
      default: break;
    }
    const std::size_t begin = chars[i].offset;
    // A character ends where the next one starts, or at the end of the text for the last. The
    // original bytes in that span are copied, not encoded again.
    const std::size_t end = i + 1 < chars.size() ? chars[i + 1].offset : value.size();
    if (printable(c) && c != 0xFFFD) {
      out.append(value.substr(begin, end - begin));
    } else if (c == 0xFFFD && end - begin == 3) {
      out.append(value.substr(begin, end - begin));
    } else {
      char buf[16];
      std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
      out += buf;
    }
  }
  out += '"';
  return out;
}

std::optional<std::string> plain_text_error(std::string_view name, std::string_view value) {
  if (value.empty()) return std::string(name) + " must not be empty";
  // Walks code points, not bytes, so that white space outside ASCII is found too.
  for (const auto& ch : ks::decode_utf8(value)) {
    if (ks::is_white_space(ch.cp) || control(ch.cp)) {
      return std::string(name) + " must not contain whitespace or control characters (got " + quoted(value) + ")";
    }
  }
  return std::nullopt;
}

std::optional<std::string> identifier_error(std::string_view name, std::string_view value) {
  if (value.empty()) return std::string(name) + " must not be empty";
  // Checks bytes, which is enough because every byte of a non-ASCII character lies outside the
  // allowed set. "app.users_2" passes, "a-b" does not.
  for (unsigned char c : value) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.';
    if (!ok) return std::string(name) + " must match ^[A-Za-z0-9_.]+$ (got " + quoted(value) + ")";
  }
  return std::nullopt;
}

bool blank(std::string_view text) { return ks::trim_unicode(text).empty(); }

std::string unicode_lower(std::string_view text) {
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

std::string port_failure(std::string_view tool, const lib::AppError& error) {
  return std::string(tool) + " failed [" + error.code() + "]: " + error.message();
}

// Without a required list the member is left out altogether, not written as an empty array. The
// last member makes names outside the listed properties invalid.
Json object_schema(Json properties, std::optional<Json> required) {
  Json schema = Json::object();
  schema["type"] = "object";
  schema["properties"] = std::move(properties);
  if (required) schema["required"] = std::move(*required);
  schema["additionalProperties"] = false;
  return schema;
}

Json typed_property(const char* type, const char* description) {
  return Json{{"type", type}, {"description", description}};
}

// The limits here just describe the argument to the caller; clamped_integer applies its own, so
// the two pairs have to be kept equal by hand.
Json integer_property(int minimum, int maximum, const char* description) {
  return Json{{"type", "integer"}, {"minimum", minimum}, {"maximum", maximum}, {"description", description}};
}

}  // namespace quorvelin::services::assistant::tools::args
