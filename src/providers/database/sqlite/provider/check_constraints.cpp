/*
 * Finds each CHECK and its opening parenthesis with a regular expression, then scans by hand to
 * the matching one, since a body may nest parentheses or hold them inside quotes. The match ends
 * just past the opening parenthesis, and check_body relies on starting there.
 */
#include "providers/database/sqlite/provider/check_constraints.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <fmt/format.h>
#include <pcre2.h>

#include <memory>
#include <optional>

#include "providers/database/utils/sql/sql_text.h"

namespace quorvelin::providers::sqlite::sqlite_helpers {

namespace {

// Compiled on the first call and kept for the life of the process; null when compilation fails,
// which the parser answers with an empty list.
pcre2_code* check_pattern() {
  static pcre2_code* const pattern = [] {
    int error = 0;
    PCRE2_SIZE offset = 0;
    return pcre2_compile(reinterpret_cast<PCRE2_SPTR>(R"((?i)(?:CONSTRAINT\s+(\w+)\s+)?CHECK\s*\()"),
                         PCRE2_ZERO_TERMINATED, PCRE2_UTF | PCRE2_UCP, &error, &offset, nullptr);
  }();
  return pattern;
}

// The body of a CHECK after its opening parenthesis, up to the matching one; nothing
// when the text ends first.
std::optional<std::string_view> check_body(std::string_view text, std::size_t start) {
  // Starts at 1 for the parenthesis already passed: in "b < (2 + 3) )" it rises to 2, falls back
  // to 1, and the last parenthesis ends the body.
  int depth = 1;
  for (std::size_t i = start; i < text.size(); ++i) {
    char c = text[i];
    if (c == '"') {
      std::size_t close = text.find('"', i + 1);
      if (close == std::string_view::npos) return std::nullopt;
      i = close;
    } else if (c == '\'') {
      std::size_t j = i + 1;
      for (;; ++j) {
        if (j >= text.size()) return std::nullopt;
        if (text[j] == '\'') {
          // A doubled quote belongs to the literal, so 'it''s)' is skipped as one.
          if (j + 1 < text.size() && text[j + 1] == '\'') {
            ++j;
            continue;
          }
          break;
        }
      }
      i = j;
    } else if (c == '(') {
      ++depth;
    } else if (c == ')') {
      if (depth == 1) return text.substr(start, i - start);
      --depth;
    }
  }
  return std::nullopt;
}

}  // namespace

std::vector<CheckConstraint> parse_check_constraints(std::string_view create_sql) {
  std::vector<CheckConstraint> out;
  pcre2_code* pattern = check_pattern();
  if (pattern == nullptr) return out;
  std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> match(
      pcre2_match_data_create_from_pattern(pattern, nullptr), &pcre2_match_data_free);
  const auto* subject = reinterpret_cast<PCRE2_SPTR>(create_sql.data());
  std::size_t offset = 0;
  int unnamed = 0;
  while (offset <= create_sql.size()) {
    int rc = pcre2_match(pattern, subject, create_sql.size(), offset, 0, match.get(), nullptr);
    if (rc < 0) break;
    PCRE2_SIZE* ov = pcre2_get_ovector_pointer(match.get());
    std::size_t end = ov[1];
    // Moves on before the continues below, so a skipped match is not found again.
    offset = end > ov[0] ? end : end + 1;
    if (end >= create_sql.size()) continue;
    auto body = check_body(create_sql, end);
    if (!body) continue;
    CheckConstraint constraint;
    // rc is one above the highest group set: 2 with a CONSTRAINT name, 1 without.
    if (rc >= 2 && ov[2] != PCRE2_UNSET) {
      constraint.name = std::string(create_sql.substr(ov[2], ov[3] - ov[2]));
    } else {
      // Named constraints take no number, so the first unnamed one is check_1 wherever it stands.
      constraint.name = fmt::format("check_{}", ++unnamed);
    }
    constraint.expression = std::string(sql_text::trim(*body));
    out.push_back(std::move(constraint));
  }
  return out;
}

}  // namespace quorvelin::providers::sqlite::sqlite_helpers
