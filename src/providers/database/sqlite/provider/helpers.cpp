/*
 * Moves data between the provider's own types and SQLite's C API, in both directions. On the way
 * in, parameters become BindValue variants, prepare compiles the first statement of a text, and
 * bind_range attaches the values without copying them, so they have to stay alive while the
 * statement runs. On the way out, build_columns describes the result columns and read_row appends
 * each stepped row cell by cell according to its storage class. The remaining functions quote
 * names, change case and pull CHECK constraints out of CREATE TABLE text. SQLite errors leave as
 * SqliteFailure, with the message copied from the connection.
 */
#include "providers/database/sqlite/provider/helpers.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <fmt/format.h>
#include <pcre2.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <array>
#include <charconv>
#include <cmath>
#include <map>
#include <set>

#include "providers/database/utils/sql/auto_limit_wrap.h"
#include "providers/database/utils/sql/sql_text.h"

namespace quorvelin::providers::sqlite::sqlite_helpers {

using domain::Editability;
using domain::JsonValue;
using domain::ParamKind;
using domain::ParamValue;

namespace {

// ICU's U8_NEXT moves i past one sequence and sets c negative when that sequence is ill-formed or
// cut off by length. A length of 0 returns true without touching text, so a null pointer is fine
// in that case.
bool valid_utf8(const unsigned char* text, std::int32_t length) {
  std::int32_t i = 0;
  while (i < length) {
    UChar32 c;
    U8_NEXT(text, i, length, c);
    if (c < 0) return false;
  }
  return true;
}

// For names SQLite returns as C strings: null becomes an empty string, and bad UTF-8 is thrown as
// SQLITE_MISMATCH, with `what` as the subject of the message.
std::string checked_text(const char* text, std::string_view what) {
  if (text == nullptr) return {};
  std::string_view view(text);
  if (!valid_utf8(reinterpret_cast<const unsigned char*>(view.data()), static_cast<std::int32_t>(view.size()))) {
    throw SqliteFailure(SQLITE_MISMATCH, fmt::format("{} is not valid UTF-8", what));
  }
  return std::string(view);
}

std::string uuid_text(const domain::UuidValue& uuid) {
  std::string out;
  for (std::size_t i = 0; i < uuid.bytes.size(); ++i) {
    // A dash goes in before bytes 4, 6, 8 and 10, which gives the usual 8-4-4-4-12 grouping of
    // lower-case hex digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out += fmt::format("{:02x}", uuid.bytes[i]);
  }
  return out;
}

// Map key for a source table. The database name is part of it so that tables of the same name in
// main and in an attached database are counted apart; the defaulted comparison supplies the
// ordering std::map needs.
struct TableKey {
  std::string database;
  std::string table;
  auto operator<=>(const TableKey&) const = default;
};

// Number of declared primary-key columns of one table (0 for a rowid table
// without one).
std::int64_t primary_key_width(sqlite3* db, const TableKey& key) {
  StatementPtr stmt = prepare(db, "SELECT COUNT(*) FROM pragma_table_info(?1, ?2) WHERE pk > 0");
  sqlite3_bind_text(stmt.get(), 1, key.table.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(stmt.get(), 2, key.database.c_str(), -1, SQLITE_TRANSIENT);
  // COUNT(*) yields a row even for an empty set, so having no row means the step failed. The -1
  // tells mark_primary_keys to leave this table's columns unmarked instead of failing the whole
  // query.
  if (sqlite3_step(stmt.get()) != SQLITE_ROW) return -1;
  return sqlite3_column_int64(stmt.get(), 0);
}

// Works in two passes, because whether a column may be marked depends on the other columns. The
// first groups key columns by source table; the second marks a group once it covers the table's
// whole key. With a key of (a, b), selecting a alone gives 1 origin against a width of 2 and marks
// nothing, while selecting a and b marks both.
void mark_primary_keys(sqlite3* db, sqlite3_stmt* stmt, std::vector<domain::ResultColumn>& columns) {
  std::map<TableKey, std::vector<std::size_t>> candidates;
  std::map<TableKey, std::set<std::string>> origins;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    int c = static_cast<int>(i);
    const char* database = sqlite3_column_database_name(stmt, c);
    const char* table = sqlite3_column_table_name(stmt, c);
    const char* origin = sqlite3_column_origin_name(stmt, c);
    // Expressions, literals and other computed columns have no origin, so SQLite returns null
    // names for them and they can't be key columns.
    if (database == nullptr || table == nullptr || origin == nullptr) continue;
    int primary = 0;
    if (sqlite3_table_column_metadata(db, database, table, origin, nullptr, nullptr, nullptr, &primary, nullptr) !=
            SQLITE_OK ||
        primary == 0) {
      continue;
    }
    TableKey key{database, table};
    candidates[key].push_back(i);
    // A set of origin names, not a count of result columns: selecting the same key column twice
    // must not pass for two parts of a composite key. Lower-casing makes differently cased
    // spellings equal.
    origins[key].insert(sql_text::ascii_lower(origin));
  }
  for (const auto& [key, indexes] : candidates) {
    // The width is 0 for a table with no declared key, yet SQLite reports its rowid as a primary
    // key when that is selected. Raising the width to at least 1 below lets that single column
    // qualify.
    std::int64_t width = primary_key_width(db, key);
    if (width < 0) continue;
    // A part of a composite key does not identify a row; the rowid does.
    if (static_cast<std::int64_t>(origins[key].size()) < std::max<std::int64_t>(width, 1)) continue;
    for (std::size_t i : indexes) columns[i].primary_key = true;
  }
}

// Compiled once, on first use, and kept for the life of the process. Group 1 is the optional
// constraint name, and the match ends just after the opening parenthesis, which is where
// check_body has to start. A failed compile leaves null, which the caller must test for.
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
  // Starts at 1 because the opening parenthesis was already consumed by the pattern. For "b < (2 +
  // 3) )" the depth goes 1, 2, 1, and the last parenthesis ends the body.
  int depth = 1;
  for (std::size_t i = start; i < text.size(); ++i) {
    char c = text[i];
    if (c == '"') {
      // Parentheses inside a quoted identifier must not change the depth. A doubled quote needs no
      // special case here: it closes one span and the next character opens another.
      std::size_t close = text.find('"', i + 1);
      if (close == std::string_view::npos) return std::nullopt;
      i = close;
    } else if (c == '\'') {
      std::size_t j = i + 1;
      for (;; ++j) {
        if (j >= text.size()) return std::nullopt;
        if (text[j] == '\'') {
          // Two single quotes in a row are an escaped quote inside the literal, so both are
          // skipped and the literal goes on. In 'it''s)' the parenthesis is therefore still text.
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

// Reads the connection's latest message, so it has to run before another call on the same
// connection replaces it.
SqliteFailure failure_of(sqlite3* db, int code) { return SqliteFailure(code, sqlite3_errmsg(db)); }

namespace {

template <class Params>
std::vector<BindValue> bind_values_of(Params&& params) {
  // True when the caller passed an rvalue list. The String and Bytes cases then move their buffers
  // out; with an lvalue they copy and leave the list intact.
  constexpr bool kMove = std::is_rvalue_reference_v<Params&&>;
  std::vector<BindValue> out;
  out.reserve(params.size());
  for (auto& p : params) {
    auto& v = p.value;
    switch (p.kind()) {
      case ParamKind::Null: out.emplace_back(std::monostate{}); break;
      // SQLite has no boolean storage class, so true and false are stored as the integers 1 and 0.
      case ParamKind::Bool: out.emplace_back(std::int64_t{std::get<bool>(v) ? 1 : 0}); break;
      case ParamKind::Int32: out.emplace_back(std::int64_t{std::get<std::int32_t>(v)}); break;
      case ParamKind::Int64: out.emplace_back(std::get<std::int64_t>(v)); break;
      // Widening is exact, but it exposes the float's own rounding: 0.1f is bound as about
      // 0.10000000149.
      case ParamKind::Float32: out.emplace_back(static_cast<double>(std::get<float>(v))); break;
      case ParamKind::Float64: out.emplace_back(std::get<double>(v)); break;
      // Bound as text so the digits reach SQLite as written instead of being rounded to a double
      // here.
      case ParamKind::Decimal: out.emplace_back(std::get<domain::DecimalValue>(v).text); break;
      case ParamKind::String:
        if constexpr (kMove) {
          out.emplace_back(std::move(std::get<std::string>(v)));
        } else {
          out.emplace_back(std::get<std::string>(v));
        }
        break;
      case ParamKind::Bytes:
        if constexpr (kMove) {
          out.emplace_back(Blob{std::move(std::get<std::vector<std::uint8_t>>(v))});
        } else {
          out.emplace_back(Blob{std::get<std::vector<std::uint8_t>>(v)});
        }
        break;
      case ParamKind::Uuid: out.emplace_back(uuid_text(std::get<domain::UuidValue>(v))); break;
      case ParamKind::Json: out.emplace_back(std::get<domain::JsonParam>(v).value.dump()); break;
      // Thrown in the middle of the loop, so with a moved-in list the texts and bytes ahead of the
      // refused parameter have already been taken out of it.
      default: throw domain::param_kind::unsupported_error("SQLite", p.kind());
    }
  }
  return out;
}

}  // namespace

std::vector<BindValue> bind_values(const domain::ParamList& params) { return bind_values_of(params); }
// A named rvalue reference is itself an lvalue, so std::move is needed for bind_values_of to pick
// its moving branch.
std::vector<BindValue> bind_values(domain::ParamList&& params) { return bind_values_of(std::move(params)); }

StatementPtr prepare(sqlite3* db, std::string_view sql, std::size_t* tail) {
  sqlite3_stmt* raw = nullptr;
  const char* end = nullptr;
  // The length is passed explicitly, so the view doesn't have to be null-terminated. Text holding
  // just blanks or comments succeeds with a null statement.
  int rc = sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()), 0, &raw, &end);
  StatementPtr stmt(raw);
  if (rc != SQLITE_OK) throw failure_of(db, rc);
  // The offset counts from the start of sql: for "SELECT 1; SELECT 2" it is 9, just past the
  // semicolon. It is not written when preparation fails.
  if (tail != nullptr) *tail = end != nullptr ? static_cast<std::size_t>(end - sql.data()) : sql.size();
  return stmt;
}

void bind_all(sqlite3* db, sqlite3_stmt* stmt, const std::vector<BindValue>& values) {
  bind_range(db, stmt, values.data(), values.size());
}

void bind_range(sqlite3* db, sqlite3_stmt* stmt, const BindValue* first, std::size_t count) {
  int needed = sqlite3_bind_parameter_count(stmt);
  // Checked up front because SQLite treats an unbound parameter as NULL, so a short list would
  // otherwise run with missing values instead of failing.
  if (count != static_cast<std::size_t>(needed)) {
    // Any surplus is reported as one too many: 5 values for 2 parameters read "Got 3, needed 2".
    std::size_t got = count > static_cast<std::size_t>(needed) ? needed + 1 : count;
    throw SqliteFailure(SQLITE_MISUSE,
                        fmt::format("Wrong number of parameters passed to query. Got {}, needed {}", got, needed));
  }
  for (int i = 0; i < needed; ++i) {
    const BindValue& value = first[static_cast<std::size_t>(i)];
    // SQLite numbers parameters from 1, while the values are indexed from 0.
    int n = i + 1;
    int rc = std::visit(
        [&](const auto& v) -> int {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, std::monostate>) {
            return sqlite3_bind_null(stmt, n);
          } else if constexpr (std::is_same_v<T, std::int64_t>) {
            return sqlite3_bind_int64(stmt, n, v);
          } else if constexpr (std::is_same_v<T, double>) {
            return sqlite3_bind_double(stmt, n, v);
          } else if constexpr (std::is_same_v<T, std::string>) {
            // SQLITE_STATIC makes SQLite keep this pointer instead of copying the text, which is
            // why the values must outlive the run. The explicit size carries embedded zero bytes
            // through.
            return sqlite3_bind_text64(stmt, n, v.data(), v.size(), SQLITE_STATIC, SQLITE_UTF8);
          } else {
            // An empty vector may have no storage, and a null pointer would bind NULL.
            if (v.bytes.empty()) return sqlite3_bind_zeroblob(stmt, n, 0);
            return sqlite3_bind_blob64(stmt, n, v.bytes.data(), v.bytes.size(), SQLITE_STATIC);
          }
        },
        value);
    if (rc != SQLITE_OK) throw failure_of(db, rc);
  }
}

void value_to_json(sqlite3_stmt* stmt, int column, domain::RowPage& out, bool native_integers) {
  // The type is read before any accessor, because an accessor that converts the value can make a
  // later type query undefined. The switch goes by the cell's own storage class, not by the
  // column's declared type.
  switch (sqlite3_column_type(stmt, column)) {
    case SQLITE_INTEGER: {
      if (native_integers) {
        out.append_int64(sqlite3_column_int64(stmt, column));
        return;
      }
      // Shown as text: a JSON number would lose digits past 2^53 in the page.
      std::array<char, 24> digits{};
      // The longest value, -9223372036854775808, takes 20 characters, so 24 are enough and ec
      // needs no check.
      auto [end, ec] = std::to_chars(digits.data(), digits.data() + digits.size(), sqlite3_column_int64(stmt, column));
      out.append_text(std::string_view(digits.data(), static_cast<std::size_t>(end - digits.data())));
      return;
    }
    case SQLITE_FLOAT: out.append_double(sqlite3_column_double(stmt, column)); return;
    case SQLITE_TEXT: {
      const auto* text = sqlite3_column_text(stmt, column);
      // Asked for after the text call, so the count is the byte length of the UTF-8 form that call
      // produced.
      int length = sqlite3_column_bytes(stmt, column);
      if (!valid_utf8(text, length)) {
        throw SqliteFailure(SQLITE_MISMATCH, fmt::format("Invalid UTF-8 text in column {}", column));
      }
      out.append_text(std::string_view(reinterpret_cast<const char*>(text), static_cast<std::size_t>(length)));
      return;
    }
    case SQLITE_BLOB: {
      // A zero-length blob comes back as a null pointer with length 0, which still forms a valid
      // empty span.
      const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt, column));
      std::size_t length = static_cast<std::size_t>(sqlite3_column_bytes(stmt, column));
      out.append_bytes(std::span<const std::uint8_t>(data, length));
      return;
    }
    default: out.append_null(); return;
  }
}

void read_row(sqlite3_stmt* stmt, int column_count, domain::RowPage& out, bool native_integers) {
  for (int c = 0; c < column_count; ++c) value_to_json(stmt, c, out, native_integers);
  out.end_row();
}

std::optional<std::pair<ParamKind, Editability>> declared_type_class(std::string_view declared) {
  static constexpr std::pair<std::string_view, ParamKind> kClasses[] = {
      {"integer", ParamKind::Int64}, {"real", ParamKind::Float64},   {"text", ParamKind::String},
      {"blob", ParamKind::Bytes},    {"int", ParamKind::Int32},      {"bigint", ParamKind::Int64},
      {"smallint", ParamKind::Int32}, {"double", ParamKind::Float64}, {"float", ParamKind::Float32},
      {"boolean", ParamKind::Bool},  {"decimal", ParamKind::Decimal}, {"numeric", ParamKind::Decimal},
      {"varchar", ParamKind::String}, {"char", ParamKind::String},
  };
  // With no parenthesis, find returns npos and substr keeps the whole text. "numeric(10, 2)" is
  // cut to "numeric" and becomes Decimal; the comparison is exact, so "double precision" matches
  // nothing.
  std::string word = sql_text::ascii_lower(sql_text::trim(declared.substr(0, declared.find('('))));
  for (const auto& [name, kind] : kClasses) {
    if (word == name) return std::pair{kind, Editability::Native};
  }
  return std::nullopt;
}

std::vector<domain::ResultColumn> build_columns(sqlite3* db, sqlite3_stmt* stmt) {
  int count = sqlite3_column_count(stmt);
  std::vector<domain::ResultColumn> columns;
  columns.reserve(static_cast<std::size_t>(count));
  for (int c = 0; c < count; ++c) {
    domain::ResultColumn column;
    column.name = checked_text(sqlite3_column_name(stmt, c), "A column name");
    const char* declared = sqlite3_column_decltype(stmt, c);
    // SQLite gives no declared type for an expression or subquery column, so it is labelled
    // VARIANT. Both that and an unrecognized declared type fall back to the String kind.
    column.type = declared != nullptr ? checked_text(declared, "A declared column type") : "VARIANT";
    auto cls = declared != nullptr ? declared_type_class(column.type) : std::nullopt;
    column.kind = domain::ColumnKind::of(cls ? cls->first : ParamKind::String);
    column.editability = Editability::Native;
    columns.push_back(std::move(column));
  }
  // Runs after the loop, because marking a key needs the complete column list.
  if (has_column_metadata()) mark_primary_keys(db, stmt, columns);
  return columns;
}

bool has_column_metadata() {
  // SQLite accepts the option name without its SQLITE_ prefix. The answer is fixed for the loaded
  // library, so it is looked up once.
  static const bool available = sqlite3_compileoption_used("ENABLE_COLUMN_METADATA") != 0;
  return available;
}

bool is_hidden_column(sqlite3_stmt* table_xinfo_row) {
  // Field 6 is `hidden`, the seventh column of table_xinfo. The count test makes a shorter row,
  // such as one from table_info, count as not hidden.
  return sqlite3_column_count(table_xinfo_row) > 6 && sqlite3_column_int(table_xinfo_row, 6) == 1;
}

std::string string_literal(std::string_view text) {
  return "'" + auto_limit_wrap::escape_quoted(text, '\'', "''") + "'";
}

std::string quoted_identifier(std::string_view name) {
  return "\"" + auto_limit_wrap::escape_quoted(name, '"', "\"\"") + "\"";
}

std::string unicode_upper(std::string_view text) {
  // ICU works in UTF-16, hence the round trip. The root locale keeps the result independent of the
  // machine's language settings, and the text may grow: "straße" becomes "STRASSE".
  icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
  std::string out;
  unicode.toUpper(icu::Locale::getRoot()).toUTF8String(out);
  return out;
}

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
    // Covers both no further match and a matching error such as invalid UTF-8; either way the
    // constraints found so far are returned.
    if (rc < 0) break;
    PCRE2_SIZE* ov = pcre2_get_ovector_pointer(match.get());
    std::size_t end = ov[1];
    // The search resumes after the opening parenthesis. The end + 1 branch would step over an
    // empty match, so the loop moves forward in either case.
    offset = end > ov[0] ? end : end + 1;
    if (end >= create_sql.size()) continue;
    auto body = check_body(create_sql, end);
    // A body that is never closed is dropped without using up a check_N number.
    if (!body) continue;
    CheckConstraint constraint;
    // rc is one more than the highest group that matched, so it is 1 when the CONSTRAINT part is
    // absent and 2 when a name was captured.
    if (rc >= 2 && ov[2] != PCRE2_UNSET) {
      constraint.name = std::string(create_sql.substr(ov[2], ov[3] - ov[2]));
    } else {
      // The counter moves just for unnamed constraints: unnamed, named, unnamed gives check_1, the
      // given name, check_2.
      constraint.name = fmt::format("check_{}", ++unnamed);
    }
    constraint.expression = std::string(sql_text::trim(*body));
    out.push_back(std::move(constraint));
  }
  return out;
}

}  // namespace quorvelin::providers::sqlite::sqlite_helpers
