// The shapes every export shares: the file format, the CSV options and the
// dialect derived from them, the identifier and literal style of the SQL
// format, and the progress payload.
//
// Plain values and pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "providers/database/utils/sql/sql_flavor.h"

namespace quorvelin::services::exports {

enum class ExportFormat : std::uint8_t { Csv, Json, Sql, Excel };

/// Lower-cases first; "csv", "json", "sql", "excel". Absent for any other text.
std::optional<ExportFormat> parse_export_format(std::string_view text);
/// VALID_008 "Unsupported export format" for a text that names no format.
ExportFormat require_export_format(std::string_view text);
/// "csv", "json", "sql", "xlsx".
std::string_view file_extension(ExportFormat format);

/// The "csvOptions" object; every member optional.
struct CsvExportOptions {
  std::optional<std::string> delimiter{};
  std::optional<std::string> quote_char{};
  std::optional<std::string> line_break{};
  std::optional<bool> include_headers{};
};

/// Absent when the value is not an object or a known key has the wrong type
/// (a key given twice never gets this far: the request reader refuses it);
/// unknown keys are ignored.
std::optional<CsvExportOptions> parse_csv_export_options(const nlohmann::ordered_json& value);

struct CsvDialect {
  char delimiter = ',';
  char quote = '"';
  std::string terminator = "\r\n";
  bool headers = true;
};
CsvDialect csv_dialect_of(const std::optional<CsvExportOptions>& options);

/// Identifier quoting of the SQL format, chosen from the engine name.
enum class QuoteStyle : std::uint8_t { Mysql = 0, Postgres = 1, Sqlite = 2, Mssql = 3, Other = 4 };

/// How identifiers and literals of the SQL format are written for one engine.
struct SqlStyle {
  QuoteStyle quote = QuoteStyle::Other;
  /// The engine reads a backslash in a string literal as an escape, so every
  /// backslash is doubled (MySQL family and ClickHouse).
  bool backslash_escapes = false;
  /// TRUE/FALSE instead of 1/0: PostgreSQL refuses an integer for a boolean.
  bool boolean_keywords = false;

  providers::SqlFlavor flavor() const { return static_cast<providers::SqlFlavor>(quote); }
};
/// "MySQL"/"MariaDB" 0, "PostgreSQL"/"CockroachDB"/"Redshift" 1, "SQLite" 2,
/// "MSSQL" 3, anything else 4 (ClickHouse with backslash escapes).
SqlStyle sql_style_of_engine_name(std::optional<std::string_view> engine_name);

/// Payload of "export://progress".
/// `total_rows` is what the export will write: a count, the engine's estimate
/// (`total_is_estimate`), or absent when nothing says before the read ends (a
/// query, a database, a filtered table); the last event of a finished export
/// holds the count written.
struct ExportProgress {
  std::uint64_t rows_exported = 0;
  std::optional<std::uint64_t> total_rows = 0;
  std::string table_name;
  bool total_is_estimate = false;
  /// {"rowsExported", "totalRows" (null when unknown), "tableName"}, and
  /// "totalIsEstimate": true for an estimate.
  nlohmann::ordered_json to_json() const;
};
using ExportProgressSink = std::function<void(const ExportProgress&)>;

inline constexpr std::string_view kProgressEvent = "export://progress";

}  // namespace quorvelin::services::exports
