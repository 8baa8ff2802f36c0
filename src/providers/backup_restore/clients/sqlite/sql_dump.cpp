/*
 * Turns a SQLite database into a SQL script, handing the text to a sink as it goes. write_sql_dump
 * opens a read transaction, sorts the schema into tables and other objects, and then emits the
 * CREATE TABLE texts, the rows, the AUTOINCREMENT counters and finally the other objects. That
 * order matters to the restore: triggers created last cannot fire on the restored rows. Values
 * pass through append_sql_literal, which picks a spelling that reads back with the same storage
 * class, except NaN. Failures and cancels leave as AppError, and the destructors finalize
 * statements and end the transaction.
 */
#include "providers/backup_restore/clients/sqlite/sql_dump.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <optional>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "base/error/app_error.h"
#include "providers/database/utils/sql/sql_quoting.h"

namespace quorvelin::providers::backup_restore {
namespace {

using lib::AppError;
using lib::ErrorCode;

// Cancellation is also looked at inside a table every this many rows, so a
// large table does not hold a cancel until its end.
constexpr std::uint64_t kRowsBetweenCancelChecks = 4096;

// Owns one prepared statement; finalizing a null handle is harmless, so a failed prepare needs no
// special care. Pass it by reference, since a copy would finalize the same handle twice.
struct Statement {
  sqlite3_stmt* raw = nullptr;
  ~Statement() { sqlite3_finalize(raw); }
};

// Call it straight after the failing call: the connection keeps only the text of its latest error.
[[noreturn]] void fail_library(sqlite3* db) { throw AppError(ErrorCode::BACKUP_001, sqlite3_errmsg(db)); }

void check_cancel(const domain::backup_restore::CancelFlag& cancel) {
  // A null flag means the dump cannot be cancelled.
  if (cancel && cancel->load()) throw AppError::from_code(ErrorCode::BACKUP_005);
}

void prepare(sqlite3* db, const std::string& sql, Statement& st) {
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st.raw, nullptr) != SQLITE_OK) fail_library(db);
}

// Steps once: true for a row, false when done; the library's error otherwise.
bool step(sqlite3* db, Statement& st) {
  const int rc = sqlite3_step(st.raw);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  fail_library(db);
}

std::string column_text(sqlite3* db, sqlite3_stmt* st, int i) {
  // The type is tested before the text is fetched, because sqlite3_column_text would silently
  // convert a number. A null pointer after this test is therefore a library failure, not a NULL
  // value.
  if (sqlite3_column_type(st, i) != SQLITE_TEXT) {
    throw AppError(ErrorCode::BACKUP_001, fmt::format("column {} is not text", sqlite3_column_name(st, i)));
  }
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
  if (p == nullptr) fail_library(db);
  return std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(st, i)));
}

// Text that fails this test cannot stand in a quoted literal: a zero byte would end the statement
// early, and bad bytes would break the script's UTF-8.
bool valid_utf8_without_nul(std::string_view s) {
  return s.find('\0') == std::string_view::npos && domain::backup_restore::is_valid_utf8(s);
}

// Hex digits of the bytes appended to `out`, written in place.
void append_hex(std::string& out, const unsigned char* p, std::size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  // The string grows once and the digits are stored by index; bytes 0A FF append "0aff".
  const std::size_t at = out.size();
  out.resize(at + n * 2);
  char* dst = out.data() + at;
  for (std::size_t i = 0; i < n; ++i) {
    dst[2 * i] = kDigits[p[i] >> 4];
    dst[2 * i + 1] = kDigits[p[i] & 0xF];
  }
}

std::string join_quoted(const std::vector<std::string>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += sql_quoting::quote_identifier(SqlFlavor::Sqlite, names[i]);
  }
  return out;
}

// Tables the library keeps a virtual table's contents in; a dump that made them
// again beside the virtual table's own CREATE could not be restored.
std::set<std::string> shadow_tables(sqlite3* db) {
  std::set<std::string> out;
  Statement st;
  prepare(db, "SELECT name FROM pragma_table_list WHERE schema = 'main' AND type = 'shadow'", st);
  while (step(db, st)) out.insert(column_text(db, st.raw, 0));
  return out;
}

// Must run after the table rows. Restoring rows into AUTOINCREMENT tables already fills
// sqlite_sequence, so the script deletes those entries before inserting the saved ones. If the
// saved counter is 10 but the highest remaining row is 7, the inserts alone would leave 7 and ids
// 8 to 10 would be given out again.
void write_sequence_rows(sqlite3* db, const domain::backup_restore::CancelFlag& cancel, const DumpSink& out) {
  Statement st;
  prepare(db, "SELECT name, seq FROM sqlite_sequence", st);
  std::string rows;
  while (step(db, st)) {
    check_cancel(cancel);
    rows += fmt::format("INSERT INTO sqlite_sequence(name,seq) VALUES({},{});\n", sql_literal(st.raw, 0),
                        sql_literal(st.raw, 1));
  }
  if (!rows.empty()) {
    out("DELETE FROM sqlite_sequence;\n");
    out(rows);
  }
}

}  // namespace

std::string real_literal(double value) {
  if (std::isnan(value)) return "NULL";
  // SQL has no infinity literal; 9e999 overflows to infinity when it is parsed.
  if (std::isinf(value)) return value > 0 ? "9e999" : "-9e999";
  const double magnitude = std::fabs(value);
  char buf[64];
  // Zero is named separately because it lies below the lower bound. Within this range to_chars
  // gives the shortest digits that read back exactly, and they fit the buffer easily.
  if (value == 0 || (magnitude >= 1e-4 && magnitude < 1e16)) {
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
    std::string text(buf, end);
    // Without a point the value would read back as an integer: 3 becomes "3.0".
    if (text.find('.') == std::string::npos) text += ".0";
    return text;
  }
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string text(buf, end);
  // to_chars writes "1e+16" and "1.5e-07"; the dump writes "1e16" and "1.5e-7".
  const auto e = text.find('e');
  std::string mantissa = text.substr(0, e);
  // For 1.5e-7 the exponent text is "-07"; the sign is taken off, the leading zero dropped, and
  // the parts join as "1.5e-7".
  std::string exponent = text.substr(e + 1);
  bool negative = false;
  if (!exponent.empty() && (exponent[0] == '+' || exponent[0] == '-')) {
    negative = exponent[0] == '-';
    exponent.erase(0, 1);
  }
  const auto digit = exponent.find_first_not_of('0');
  exponent = digit == std::string::npos ? "0" : exponent.substr(digit);
  return mantissa + "e" + (negative ? "-" : "") + exponent;
}

void append_sql_literal(std::string& out, sqlite3_stmt* st, int i) {
  switch (sqlite3_column_type(st, i)) {
    case SQLITE_NULL: out += "NULL"; return;
    case SQLITE_INTEGER: {
      char buf[24];
      auto [end, ec] = std::to_chars(buf, buf + sizeof buf, sqlite3_column_int64(st, i));
      out.append(buf, end);
      return;
    }
    case SQLITE_FLOAT: out += real_literal(sqlite3_column_double(st, i)); return;
    case SQLITE_TEXT: {
      // The text is fetched before its byte count, since fetching may convert the value and change
      // its length.
      const auto* p = sqlite3_column_text(st, i);
      const auto n = static_cast<std::size_t>(sqlite3_column_bytes(st, i));
      std::string_view text(reinterpret_cast<const char*>(p), n);
      if (!valid_utf8_without_nul(text)) {
        // The bytes 61 00 62 become CAST(X'610062' AS TEXT), which keeps both the zero byte and
        // the text type.
        out += "CAST(X'";
        append_hex(out, p, n);
        out += "' AS TEXT)";
        return;
      }
      // Runs between quotes are copied whole; each quote is doubled.
      out += '\'';
      // For it's, the first round copies "it'" and adds a second quote; the remaining "s" is
      // appended after the loop.
      for (std::size_t quote; (quote = text.find('\'')) != std::string_view::npos;) {
        out.append(text.data(), quote + 1);
        out += '\'';
        text.remove_prefix(quote + 1);
      }
      out.append(text);
      out += '\'';
      return;
    }
    default: {
      const auto* p = static_cast<const unsigned char*>(sqlite3_column_blob(st, i));
      const auto n = static_cast<std::size_t>(sqlite3_column_bytes(st, i));
      out += "X'";
      // An empty blob comes back as a null pointer and is written as X'', which stays distinct
      // from NULL.
      if (p != nullptr) append_hex(out, p, n);
      out += '\'';
      return;
    }
  }
}

std::string sql_literal(sqlite3_stmt* st, int i) {
  std::string out;
  append_sql_literal(out, st, i);
  return out;
}

void write_sql_dump(sqlite3* db, const domain::backup_restore::CancelFlag& cancel, const DumpSink& out) {
  // The connection must not already be in a transaction, or this fails. A deferred BEGIN takes no
  // lock; the snapshot starts at the first read below, and all later reads see that same state.
  if (sqlite3_exec(db, "BEGIN DEFERRED", nullptr, nullptr, nullptr) != SQLITE_OK) {
    throw AppError(ErrorCode::BACKUP_001, fmt::format("Failed to begin read snapshot: {}", sqlite3_errmsg(db)));
  }
  // Whatever fails below, the snapshot ends here rather than with the connection.
  struct Snapshot {
    sqlite3* db;
    bool open = true;
    ~Snapshot() {
      if (open) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    }
  } snapshot{db};

  out("-- SQLite dump generated by Quorvelin\nPRAGMA foreign_keys=OFF;\nBEGIN TRANSACTION;\n\n");

  struct Table {
    std::string name;
    std::string sql;
  };
  std::vector<Table> tables;
  std::vector<std::string> others;
  bool has_sequence = false;
  {
    const auto shadows = shadow_tables(db);
    Statement st;
    // Rows without SQL are the automatic indexes of UNIQUE and PRIMARY KEY constraints, which
    // CREATE TABLE makes again.
    if (sqlite3_prepare_v2(db, "SELECT type, name, sql FROM sqlite_master WHERE sql IS NOT NULL ORDER BY rowid", -1,
                           &st.raw, nullptr) != SQLITE_OK) {
      throw AppError(ErrorCode::BACKUP_001, fmt::format("Schema query failed: {}", sqlite3_errmsg(db)));
    }
    while (step(db, st)) {
      check_cancel(cancel);
      std::string type = column_text(db, st.raw, 0);
      std::string name = column_text(db, st.raw, 1);
      std::string sql = column_text(db, st.raw, 2);
      // Noted before the next line skips the name. Names starting with "sqlite_" are reserved, so
      // a script could not create them.
      if (name == "sqlite_sequence") has_sequence = true;
      if (name.rfind("sqlite_", 0) == 0) continue;
      if (type == "table") {
        if (shadows.count(name) == 0) tables.push_back({std::move(name), std::move(sql)});
      } else {
        others.push_back(std::move(sql));
      }
    }
  }

  for (const auto& t : tables) out(t.sql + ";\n");
  out("\n");

  for (const auto& t : tables) {
    check_cancel(cancel);
    std::vector<std::string> columns;
    {
      Statement st;
      // table_xinfo also lists hidden and generated columns, which plain table_info leaves out, so
      // they can be recognised and skipped.
      prepare(db, fmt::format("PRAGMA table_xinfo({})", sql_quoting::quote_identifier(SqlFlavor::Sqlite, t.name)), st);
      int name_col = -1;
      int hidden_col = -1;
      for (int i = 0; i < sqlite3_column_count(st.raw); ++i) {
        const std::string_view col = sqlite3_column_name(st.raw, i);
        if (col == "name") name_col = i;
        if (col == "hidden") hidden_col = i;
      }
      if (name_col < 0 || hidden_col < 0) throw AppError(ErrorCode::BACKUP_001, "table_xinfo lacks name or hidden");
      while (step(db, st)) {
        if (sqlite3_column_type(st.raw, hidden_col) != SQLITE_INTEGER) {
          throw AppError(ErrorCode::BACKUP_001, "table_xinfo hidden is not an integer");
        }
        // 1: a virtual table's hidden column (an insert into it fails); 2 and 3:
        // generated columns, which the restore computes again.
        if (sqlite3_column_int64(st.raw, hidden_col) != 0) continue;
        columns.push_back(column_text(db, st.raw, name_col));
      }
    }
    // With no column left, the SELECT below would not be valid SQL.
    if (columns.empty()) continue;
    const std::string column_list = join_quoted(columns);
    const std::string table = sql_quoting::quote_identifier(SqlFlavor::Sqlite, t.name);
    Statement st;
    // The same list serves the SELECT and the INSERT, so value i always belongs to column i.
    prepare(db, fmt::format("SELECT {} FROM {}", column_list, table), st);
    const std::string prefix = fmt::format("INSERT INTO {} ({}) VALUES (", table, column_list);
    std::string line;
    std::uint64_t rows = 0;
    while (step(db, st)) {
      // The first check inside a table comes at row 4096; the one at the top of the loop covers
      // the start.
      if (++rows % kRowsBetweenCancelChecks == 0) check_cancel(cancel);
      line = prefix;
      for (int i = 0; i < static_cast<int>(columns.size()); ++i) {
        if (i > 0) line += ", ";
        append_sql_literal(line, st.raw, i);
      }
      line += ");\n";
      out(line);
    }
  }

  if (has_sequence) write_sequence_rows(db, cancel, out);
  if (!others.empty()) {
    out("\n");
    for (const auto& sql : others) out(sql + ";\n");
  }
  // Written only when everything was read. A script cut off earlier lacks it, and execute_sql_file
  // then refuses it as ending inside an open transaction.
  out("\nCOMMIT;\n");
  // Cleared first, so the destructor does not send a ROLLBACK after the COMMIT.
  snapshot.open = false;
  if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
    throw AppError(ErrorCode::BACKUP_001, fmt::format("Failed to close read snapshot: {}", sqlite3_errmsg(db)));
  }
}

}  // namespace quorvelin::providers::backup_restore
