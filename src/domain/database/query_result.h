// QueryResult: one page of a statement's result as it travels from a provider
// through the services to the page, with its column descriptors, the statement
// class, and the shared helpers that cut a page and key its rows.
//
// Plain values, moved from producer to consumer; no internal synchronisation.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "domain/database/param_value.h"
#include "domain/database/row_page.h"

namespace quorvelin::domain {

using JsonValue = nlohmann::ordered_json;

enum class StatementKind : std::uint8_t { Read, Write, Ddl, Tcl, Utility, Unknown };
/// "read", "write", "ddl", "tcl", "utility", "unknown".
std::string_view statement_kind_name(StatementKind kind);

enum class Editability : std::uint8_t { Native, Degraded, ReadOnly };
std::string_view editability_name(Editability e);

enum class TypeStructure : std::uint8_t { Base, Enum, Domain, Composite, Range, Pseudo };
std::string_view type_structure_name(TypeStructure t);

/// A column's value typing: one primitive ParamKind, or values that carry their own
/// types (no kind).
struct ColumnKind {
  std::optional<ParamKind> primitive;
  static ColumnKind of(ParamKind k) { return ColumnKind{k}; }
  static ColumnKind variant() { return ColumnKind{}; }
  bool operator==(const ColumnKind&) const = default;
};

/// The stored column a result column shows, as the engine names it: set only on a
/// result whose rows are one table's, each identified by that table's whole key.
struct ColumnSource {
  std::string schema{};  ///< the schema (PostgreSQL), database (MySQL family) or attached database (SQLite)
  std::string table{};
  std::string column{};
  bool operator==(const ColumnSource&) const = default;
};

struct ResultColumn {
  std::string name{};
  std::string type{};
  ColumnKind kind = ColumnKind::of(ParamKind::String);
  Editability editability = Editability::Native;
  bool nullable = true;
  bool primary_key = false;
  bool unique = false;
  bool auto_increment = false;
  std::optional<std::vector<std::string>> enum_values{};
  std::optional<TypeStructure> type_structure{};
  std::optional<std::string> native_type_name{};
  std::optional<ColumnSource> source{};

  JsonValue to_json() const;
  bool operator==(const ResultColumn&) const = default;
};

/// Per row, the columns it holds in its own order, or nothing for a row holding every
/// column in column order (see `QueryResult::row_fields`).
using RowFields = std::vector<std::optional<std::vector<std::uint32_t>>>;
/// Appends the JSON array of `fields`: null for a whole row, else its column indexes.
void append_row_fields(std::string& out, const RowFields& fields);

struct QueryResult {
  std::uint32_t contract_version = 1;
  std::vector<ResultColumn> columns;
  RowPage rows;
  std::vector<std::string> row_keys;
  std::uint64_t total_rows = 0;
  std::uint64_t rows_in_page = 0;
  std::uint64_t page = 1;
  std::uint64_t page_size = 0;
  std::optional<std::int64_t> estimated_count;
  std::optional<std::uint64_t> auto_limit_applied;
  std::optional<std::int64_t> execution_time;
  std::optional<std::string> query_plan;
  std::vector<std::string> warnings;
  std::optional<std::string> error;
  StatementKind kind = StatementKind::Unknown;
  bool is_read_only = false;
  /// Rows that do not hold every column: per row, the columns it has, in the row's own
  /// order (a document's fields), or nothing when it holds every column in column
  /// order. Empty when every row does; then it is left out of the JSON ("rowFields").
  RowFields row_fields;

  /// Keys in declaration order; the five optional keys only when set.
  JsonValue to_json() const;
  /// The same object as compact JSON text, written directly from the rows; texts
  /// that are not valid UTF-8 get U+FFFD in place of the bad bytes.
  std::string to_json_text() const;
  /// The result with at most n rows (and row keys); both counts become the rows kept.
  static QueryResult truncate_rows(QueryResult result, std::size_t n);
};

/// {"columns": [...]}: the column list as the result and the stream's meta message
/// write it.
JsonValue columns_to_json(const std::vector<ResultColumn>& columns);

namespace row_keys {
/// One key per row: the primary-key cells, each as its JSON text, joined by ":"
/// (plus ":" and the absolute index when a key cell is null), or the absolute
/// index when no key cell exists. Two rows with different key values always get
/// two different keys.
std::vector<std::string> build_row_keys(const RowPage& rows, const std::vector<ResultColumn>& columns,
                                        std::uint64_t page_offset);
}  // namespace row_keys

}  // namespace quorvelin::domain
