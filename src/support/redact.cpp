#include "support/redact.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cstddef>
#include <memory>
#include <optional>

#include "support/json/utf8.h"

namespace quorvelin::support::redact {

// Groups: 1 lead, 2 scheme, 3 user information. The user information runs to the
// last "@" before any "/" or white space, the way URL parsers split it, so a password
// holding a raw "@" is masked whole.
constexpr std::string_view kUrlUserinfo =
    R"((^|[^A-Za-z0-9+.\-])([A-Za-z0-9+.\-]+)://([^/\p{White_Space}]*)@)";
// Groups: 1 key, 2 value. A quoted value (libpq's form for values with blanks) and a
// braced one (ODBC's PWD={...}, "}}" inside) are taken whole; "_" before the key counts
// as a word start (DB_PASSWORD=...). libpq allows blanks around "=", so the pair may
// have them; SQL Server strings spell the key PWD.
constexpr std::string_view kKeyValue =
    R"((?i)(tlsCertificateKeyFilePassword|(?:\b|(?<=_))(?:(?:pg)?password|pwd))[^\S\n]*=[^\S\n]*)"
    R"(('(?:[^'\\]|\\.)*'|"(?:[^"\\]|\\.)*"|\{(?:[^}]|\}\})*\}|[^&#\p{White_Space}]*))";

namespace {

class Regex {
 public:
  explicit Regex(std::string_view source) {
    int error = 0;
    PCRE2_SIZE offset = 0;
    code_.reset(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(source.data()), source.size(),
                              PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF, &error, &offset, nullptr));
    if (code_) pcre2_jit_compile(code_.get(), PCRE2_JIT_COMPLETE);
  }
  // A pattern that failed to compile matches nothing.
  bool usable() const { return code_ != nullptr; }
  const pcre2_code* code() const { return code_.get(); }

 private:
  struct Free {
    void operator()(pcre2_code* code) const { pcre2_code_free(code); }
  };
  std::unique_ptr<pcre2_code, Free> code_;
};

struct MatchDataFree {
  void operator()(pcre2_match_data* data) const { pcre2_match_data_free(data); }
};

const Regex& url_userinfo_regex() {
  static const Regex regex(kUrlUserinfo);
  return regex;
}

const Regex& key_value_regex() {
  static const Regex regex(kKeyValue);
  return regex;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

class Groups {
 public:
  Groups(std::string_view text, const PCRE2_SIZE* ovector) : text_(text), ovector_(ovector) {}
  std::string_view operator[](int group) const {
    const PCRE2_SIZE begin = ovector_[2 * group];
    if (begin == PCRE2_UNSET) return {};
    return text_.substr(begin, ovector_[2 * group + 1] - begin);
  }

 private:
  std::string_view text_;
  const PCRE2_SIZE* ovector_;
};

// The text to match against: each byte that is not part of valid UTF-8 (a Latin-1
// letter in an engine's message, say) becomes one ASCII control byte, so a secret
// holding such bytes still matches whole instead of stopping the match there.
// Offsets stay those of the original text. Absent when the text is valid already.
std::optional<std::string> matchable_copy(std::string_view text) {
  std::optional<std::string> copy;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t length = json::utf8_sequence(text, at);
    if (length != 0) {
      at += length;
      continue;
    }
    if (!copy) copy.emplace(text);
    (*copy)[at] = '\x1a';
    ++at;
  }
  return copy;
}

// Replaces every non-overlapping match, left to right; `replace` returns the new
// text of a match or nothing to keep it. Absent when nothing was replaced. Groups
// hold the original bytes; matching runs on the matchable copy.
template <class Replace>
std::optional<std::string> replace_all(const Regex& regex, std::string_view original, Replace replace) {
  if (!regex.usable()) return std::nullopt;
  const std::optional<std::string> copy = matchable_copy(original);
  const std::string_view text = copy ? std::string_view(*copy) : original;
  std::unique_ptr<pcre2_match_data, MatchDataFree> data(pcre2_match_data_create_from_pattern(regex.code(), nullptr));
  if (!data) return std::nullopt;
  std::optional<std::string> out;
  PCRE2_SIZE copied = 0;
  PCRE2_SIZE start = 0;
  while (start <= text.size()) {
    const int rc = pcre2_match(regex.code(), reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), start, 0,
                               data.get(), nullptr);
    if (rc < 0) break;
    const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data.get());
    const PCRE2_SIZE begin = ovector[0];
    const PCRE2_SIZE end = ovector[1];
    if (std::optional<std::string> replacement = replace(Groups(original, ovector))) {
      if (!out) out.emplace().reserve(original.size());
      out->append(original.substr(copied, begin - copied));
      out->append(*replacement);
      copied = end;
    }
    start = end > begin ? end : end + 1;
  }
  if (out) out->append(original.substr(copied));
  return out;
}

std::optional<std::string> mask_userinfo(const Groups& g) {
  const std::string_view lead = g[1];
  const std::string_view scheme = g[2];
  const std::string_view userinfo = g[3];
  const auto colon = userinfo.find(':');
  std::string out;
  out.append(lead).append(scheme).append("://");
  if (colon != std::string_view::npos && colon > 0) {
    out.append(userinfo.substr(0, colon)).append(":***@");
    return out;
  }
  const std::string lower = ascii_lower(scheme);
  const bool redis = lower == "redis" || lower == "rediss";
  if (colon == 0 || (redis && !userinfo.empty())) {
    out.append("***@");
    return out;
  }
  return std::nullopt;  // a bare user name is not a secret
}

std::optional<std::string> mask_value(const Groups& g) {
  // The blanks around "=" are part of the match: keep the key and drop them.
  std::string out(g[1]);
  out.append("=***");
  return out;
}

}  // namespace

std::string redact_secrets(std::string_view text) {
  std::optional<std::string> first = replace_all(url_userinfo_regex(), text, mask_userinfo);
  const std::string_view middle = first ? std::string_view(*first) : text;
  if (std::optional<std::string> second = replace_all(key_value_regex(), middle, mask_value)) return std::move(*second);
  if (first) return std::move(*first);
  return std::string(text);
}

std::string_view url_userinfo_pattern() { return kUrlUserinfo; }
std::string_view key_value_pattern() { return kKeyValue; }

}  // namespace quorvelin::support::redact
