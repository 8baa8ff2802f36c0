#include "services/mcp/redaction.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <array>
#include <mutex>

namespace quorvelin::services::mcp {

struct RedactionPattern::Code {
  pcre2_code* code = nullptr;
  pcre2_match_context* limits = nullptr;
  ~Code() {
    pcre2_match_context_free(limits);
    pcre2_code_free(code);
  }
};

std::optional<RedactionPattern> RedactionPattern::compile(std::string_view pattern) {
  int error = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                   PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF, &error, &offset, nullptr);
  if (code == nullptr) return std::nullopt;
  auto owned = std::make_shared<Code>();
  owned->code = code;
  // The interpreter is the fallback when the JIT is not available here.
  pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
  // A caller's pattern may be built to backtrack: the limits end such a search
  // instead of letting it run for minutes.
  owned->limits = pcre2_match_context_create(nullptr);
  if (owned->limits != nullptr) {
    pcre2_set_match_limit(owned->limits, 5'000'000);
    pcre2_set_depth_limit(owned->limits, 100'000);
  }
  return RedactionPattern(std::move(owned));
}

namespace {

// The next offset at or after `at` that starts a UTF-8 sequence (or ends the text).
std::size_t next_boundary(std::string_view text, std::size_t at) {
  ++at;
  while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) ++at;
  return at;
}

}  // namespace

std::string RedactionPattern::replace_all(std::string_view text) const {
  pcre2_match_data* match = pcre2_match_data_create_from_pattern(code_->code, nullptr);
  if (match == nullptr) return std::string(text);
  const auto* subject = reinterpret_cast<PCRE2_SPTR>(text.data());
  std::string out;
  std::size_t copied = 0;  // text before this offset is already in `out`
  std::size_t from = 0;
  bool replaced = false;
  while (from <= text.size()) {
    int rc = pcre2_match(code_->code, subject, text.size(), from, 0, match, code_->limits);
    if (rc == PCRE2_ERROR_NOMATCH) break;
    if (rc < 0) {
      // A limit (or any other failure): the rest was not checked, so it does not go out.
      if (!replaced) out.reserve(text.size());
      replaced = true;
      out.append(text.substr(copied, from - copied));
      out.append(kRedactedMarker);
      copied = text.size();
      break;
    }
    const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(match);
    std::size_t start = ovector[0], end = ovector[1];
    if (start > end || end > text.size()) break;  // \K tricks in a caller's pattern
    if (!replaced) out.reserve(text.size());
    replaced = true;
    out.append(text.substr(copied, start - copied));
    out.append(kRedactedMarker);
    copied = end;
    if (end == start) {
      if (end >= text.size()) break;
      std::size_t next = next_boundary(text, end);
      out.append(text.substr(end, next - end));
      copied = next;
      from = next;
    } else {
      from = end;
    }
  }
  pcre2_match_data_free(match);
  if (!replaced) return std::string(text);
  out.append(text.substr(copied));
  return out;
}

namespace {

// The possessive runs with (*SKIP) give the same matches as the plain forms (the
// character after each run is outside its class, so backtracking into it never
// helps) but let a failed attempt resume after the run instead of one character
// later: long runs of letters or digits no longer cost quadratic time.
constexpr std::array<std::string_view, 6> kFixedPatterns = {
    R"([A-Za-z][A-Za-z0-9+.\-]*+(*SKIP)://[^\s'\x22]+)",
    R"([A-Za-z0-9._%+\-]++(*SKIP)@[A-Za-z0-9.\-\[\]:]+)",
    R"((?:^|[\s'\x22(=])(?:/[^\s'\x22/:]+){2,}/?)",
    R"([A-Za-z]:\\[^\s'\x22]+)",
    R"(\b\d{1,3}(?:\.\d{1,3}){3}(?::\d+)?\b)",
    R"(\[[0-9A-Fa-f:]{2,}+\](?::\d+)?)",
};

const std::vector<RedactionPattern>& fixed_patterns() {
  static std::once_flag once;
  static std::vector<RedactionPattern> patterns;
  std::call_once(once, [] {
    for (auto text : kFixedPatterns) {
      if (auto p = RedactionPattern::compile(text)) patterns.push_back(std::move(*p));
    }
  });
  return patterns;
}

bool is_word_code_point(UChar32 c) { return c == '_' || (c >= 0 && u_isalnum(c)); }

bool word_before(const std::string& text, std::size_t at) {
  if (at == 0) return false;
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  std::int32_t i = static_cast<std::int32_t>(at);
  UChar32 c = 0;
  U8_PREV(s, 0, i, c);
  return is_word_code_point(c);
}

bool word_after(const std::string& text, std::size_t at) {
  if (at >= text.size()) return false;
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  std::int32_t i = static_cast<std::int32_t>(at);
  UChar32 c = 0;
  U8_NEXT(s, i, static_cast<std::int32_t>(text.size()), c);
  return is_word_code_point(c);
}

// Every occurrence, left to right without overlap; with `whole_words`, only those
// with no word character on either side (a miss is kept and the search goes on after it).
std::string replace_plain(std::string text, const std::string& needle, bool whole_words) {
  if (needle.empty() || text.find(needle) == std::string::npos) return text;
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  for (std::size_t hit; (hit = text.find(needle, at)) != std::string::npos; at = hit + needle.size()) {
    out.append(text, at, hit - at);
    bool keep = whole_words && (word_before(text, hit) || word_after(text, hit + needle.size()));
    out.append(keep ? std::string_view(needle) : kRedactedMarker);
  }
  out.append(text, at, std::string::npos);
  return out;
}

}  // namespace

namespace errors {

std::string redact(const RedactionContext& context, std::string_view input) {
  // ICU's offsets are 32-bit: a longer text is cut rather than misread. No agent
  // text comes near that size.
  if (input.size() > static_cast<std::size_t>(INT32_MAX) - 16) input = input.substr(0, INT32_MAX - 16);
  std::string text(input);
  try {
    for (const auto& secret : context.secrets) text = replace_plain(std::move(text), secret, false);
    for (const auto& term : context.terms) text = replace_plain(std::move(text), term, true);
    if (context.extra) text = context.extra->replace_all(text);
    for (const auto& pattern : fixed_patterns()) text = pattern.replace_all(text);
  } catch (...) {
    // Only allocation can fail here; a text that cannot be cleaned is not passed on.
    return std::string(kRedactedMarker);
  }
  return text;
}

}  // namespace errors

}  // namespace quorvelin::services::mcp
