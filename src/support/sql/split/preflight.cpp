#include "support/sql/split/preflight.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "base/error/app_error.h"

namespace quorvelin::support::preflight {
namespace {

using lib::AppError;
using lib::ErrorCode;
using splitter::LexProfile;
using splitter::SplitDialect;

bool is_word(char c) {
  const auto u = static_cast<unsigned char>(c);
  return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '_';
}
char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return upper(x) == upper(y);
         });
}
std::string to_upper(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), upper);
  return out;
}

[[noreturn]] void refuse_transaction(std::string_view phrase) {
  throw AppError(ErrorCode::IMPORT_003,
                 fmt::format("transaction-control statement '{}' is not allowed in a SQL Dump import - the import "
                             "owns the transaction",
                             phrase));
}
[[noreturn]] void refuse_mode(std::string_view mode) {
  throw AppError(ErrorCode::IMPORT_003,
                 fmt::format("session mode '{}' changes SQL string lexing and cannot be honored in a SQL Dump "
                             "import - the file was already split under the default mode; re-export or import it "
                             "with a matching client",
                             mode));
}
[[noreturn]] void refuse_go() {
  throw AppError(ErrorCode::IMPORT_003,
                 "the SQL Server 'GO' batch separator is not supported in a SQL Dump import - it is a client-only "
                 "batch delimiter, not a T-SQL statement; re-export the script with statement terminators (;) or "
                 "split it into separate batches");
}

std::vector<std::string_view> transaction_phrases(SplitDialect dialect) {
  switch (dialect) {
    case SplitDialect::MySql:
      return {"XA", "BEGIN", "START", "COMMIT", "ROLLBACK", "SAVEPOINT", "RELEASE", "SET TRANSACTION"};
    case SplitDialect::Postgres:
      return {"COMMIT PREPARED", "ROLLBACK PREPARED", "PREPARE TRANSACTION", "END", "BEGIN", "START",
              "COMMIT", "ROLLBACK", "SAVEPOINT", "RELEASE", "SET TRANSACTION"};
    case SplitDialect::Sqlite:
      return {"END", "BEGIN", "START", "COMMIT", "ROLLBACK", "SAVEPOINT", "RELEASE", "SET TRANSACTION"};
    case SplitDialect::MsSql:
      return {"SAVE TRANSACTION", "SAVE TRAN", "BEGIN", "COMMIT", "ROLLBACK"};
    case SplitDialect::Generic:
      break;
  }
  return {"BEGIN", "START", "COMMIT", "ROLLBACK", "SAVEPOINT", "RELEASE", "SET TRANSACTION"};
}

void check_sql_mode(std::string_view statement, const LexProfile& profile) {
  static constexpr std::array<std::string_view, 6> kQuoting = {"ANSI", "DB2", "MAXDB", "MSSQL", "ORACLE",
                                                               "POSTGRESQL"};
  for (auto value : find_keyword(statement, "SQL_MODE", profile)) {
    const std::string upper_value = to_upper(value);
    if (upper_value.find("NO_BACKSLASH_ESCAPES") != std::string::npos) refuse_mode("NO_BACKSLASH_ESCAPES");
    for (auto name : kQuoting) {
      if (upper_value.find(name) != std::string::npos) refuse_mode("ANSI_QUOTES");
    }
  }
}

std::size_t skip_unicode_space(std::string_view text) {
  std::int32_t i = 0;
  const auto n = static_cast<std::int32_t>(text.size());
  while (i < n) {
    std::int32_t next = i;
    UChar32 c;
    U8_NEXT(text.data(), next, n, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    i = next;
  }
  return static_cast<std::size_t>(i);
}

void check_standard_conforming_strings(std::string_view statement, const LexProfile& profile) {
  for (auto value : find_keyword(statement, "STANDARD_CONFORMING_STRINGS", profile)) {
    value.remove_prefix(skip_unicode_space(value));
    while (!value.empty() && (value.front() == '\'' || value.front() == '"')) value.remove_prefix(1);
    std::size_t end = 0;
    while (end < value.size() && is_word(value[end]) && value[end] != '_') ++end;
    const std::string word = to_upper(value.substr(0, end));
    if (word == "0" || word == "NO" || word == "OFF" || word == "FALSE") {
      refuse_mode("standard_conforming_strings = off");
    }
  }
}

void check_go_lines(std::string_view s, const LexProfile& profile) {
  bool line_start = true;
  std::size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (c == '\t' || c == '\f' || c == '\r' || c == ' ') {
      ++i;
      continue;
    }
    if (c == '\n') {
      line_start = true;
      ++i;
      continue;
    }
    const std::size_t end = splitter::skip_token(s, i, profile);
    if (end > i + 1 || !line_start) {
      line_start = false;
      i = std::max(end, i + 1);
      continue;
    }
    line_start = false;
    if (s.size() - i < 2 || upper(s[i]) != 'G' || upper(s[i + 1]) != 'O') {
      ++i;
      continue;
    }
    std::size_t k = i + 2;
    if (k == s.size()) refuse_go();
    if (!is_word(s[k])) {
      while (k < s.size() && (s[k] == ' ' || s[k] == '\t')) ++k;
      while (k < s.size() && s[k] >= '0' && s[k] <= '9') ++k;
      while (k < s.size() && (s[k] == ' ' || s[k] == '\t' || s[k] == '\r')) ++k;
      if (k == s.size() || s[k] == '\n') refuse_go();
    }
    ++i;
  }
}

void check_statement(std::string_view statement, SplitDialect dialect, const LexProfile& profile) {
  const std::size_t start = splitter::skip_blank(statement, 0, profile);
  for (auto phrase : transaction_phrases(dialect)) {
    if (splitter::matches_phrase(statement, start, phrase, profile)) refuse_transaction(phrase);
  }
  if (splitter::matches_phrase(statement, start, "SET", profile)) {
    switch (dialect) {
      case SplitDialect::MySql:
      case SplitDialect::Generic:
        check_sql_mode(statement, profile);
        break;
      case SplitDialect::Postgres:
        check_standard_conforming_strings(statement, profile);
        break;
      case SplitDialect::MsSql:
        if (splitter::matches_phrase(statement, start, "SET QUOTED_IDENTIFIER OFF", profile)) {
          refuse_mode("QUOTED_IDENTIFIER OFF");
        }
        break;
      case SplitDialect::Sqlite:
        break;
    }
  }
  if (dialect == SplitDialect::MsSql) check_go_lines(statement, profile);
}

}  // namespace

std::vector<std::string_view> find_keyword(std::string_view s, std::string_view keyword, const LexProfile& profile) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    if (!is_word(s[i])) {
      i = std::max(splitter::skip_token(s, i, profile), i + 1);
      continue;
    }
    std::size_t j = i;
    while (j < s.size() && is_word(s[j])) ++j;
    if (!iequals(s.substr(i, j - i), keyword)) {
      i = j;
      continue;
    }
    const std::size_t k = splitter::skip_blank(s, j, profile);
    std::size_t start;
    if (k < s.size() && s[k] == '=') {
      start = k + 1;
    } else if (k + 1 < s.size() && s[k] == ':' && s[k + 1] == '=') {
      start = k + 2;
    } else {
      i = j;
      continue;
    }
    std::size_t depth = 0;
    std::size_t e = start;
    while (e < s.size()) {
      const char c = s[e];
      if (c == ',' && depth == 0) break;
      if (c == '(') {
        ++depth;
        ++e;
      } else if (c == ')') {
        if (depth > 0) --depth;
        ++e;
      } else {
        e = std::max(splitter::skip_token(s, e, profile), e + 1);
      }
    }
    out.push_back(s.substr(start, e - start));
    i = e;
  }
  return out;
}

void check_dump_script(const std::vector<std::string>& statements, SplitDialect dialect) {
  const LexProfile profile = splitter::profile_for(dialect);
  for (const auto& statement : statements) check_statement(statement, dialect, profile);
}

}  // namespace quorvelin::support::preflight
