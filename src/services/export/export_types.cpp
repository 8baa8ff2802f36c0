/*
 * Turns the texts and JSON of an export request into typed settings, and progress back into JSON.
 * CSV options take two steps: parse_csv_export_options checks JSON types alone, then
 * csv_dialect_of picks the characters, so a wrong type rejects the whole object while an empty
 * text keeps the default. No state is kept between calls.
 */
#include "services/export/export_types.h"

#include <algorithm>
#include <cctype>

#include "base/error/app_error.h"

namespace quorvelin::services::exports {

using lib::AppError;
using lib::ErrorCode;

namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  // The parameter is unsigned char because std::tolower is undefined for a negative char, which a
  // byte above 127 can be.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

}  // namespace

std::optional<ExportFormat> parse_export_format(std::string_view text) {
  const auto name = lower(text);
  if (name == "csv") return ExportFormat::Csv;
  if (name == "json") return ExportFormat::Json;
  if (name == "sql") return ExportFormat::Sql;
  if (name == "excel") return ExportFormat::Excel;
  return std::nullopt;
}

ExportFormat require_export_format(std::string_view text) {
  auto format = parse_export_format(text);
  if (!format) throw AppError(ErrorCode::VALID_008, "Unsupported export format");
  return *format;
}

std::string_view file_extension(ExportFormat format) {
  switch (format) {
    case ExportFormat::Csv: return "csv";
    case ExportFormat::Json: return "json";
    case ExportFormat::Sql: return "sql";
    case ExportFormat::Excel: return "xlsx";
  }
  return "csv";
}

std::optional<CsvExportOptions> parse_csv_export_options(const nlohmann::ordered_json& value) {
  if (!value.is_object()) return std::nullopt;
  CsvExportOptions out;
  auto text = [&](const char* key, std::optional<std::string>& into) {
    auto it = value.find(key);
    // A missing key and an explicit null both succeed and leave the member absent; false is kept
    // for a value of the wrong type.
    if (it == value.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    into = it->get<std::string>();
    return true;
  };
  if (!text("delimiter", out.delimiter) || !text("quoteChar", out.quote_char) || !text("lineBreak", out.line_break)) {
    return std::nullopt;
  }
  if (auto it = value.find("includeHeaders"); it != value.end() && !it->is_null()) {
    if (!it->is_boolean()) return std::nullopt;
    out.include_headers = it->get<bool>();
  }
  return out;
}

CsvDialect csv_dialect_of(const std::optional<CsvExportOptions>& options) {
  CsvDialect d;
  if (!options) return d;
  if (options->delimiter && !options->delimiter->empty()) {
    const auto& v = *options->delimiter;
    // A tab may come as the character itself or as the two characters backslash and t. Other texts
    // give their first byte, so ";;" means ';'.
    d.delimiter = (v == "\\t" || v == "\t") ? '\t' : v[0];
  }
  if (options->quote_char && !options->quote_char->empty()) d.quote = (*options->quote_char)[0];
  if (options->line_break) {
    // These are the two-character spellings, a backslash and a letter; "\\r" in the source is the
    // text \r in the request.
    if (*options->line_break == "\\n") d.terminator = "\n";
    else if (*options->line_break == "\\r") d.terminator = "\r";
  }
  if (options->include_headers && !*options->include_headers) d.headers = false;
  return d;
}

SqlStyle sql_style_of_engine_name(std::optional<std::string_view> engine_name) {
  if (!engine_name) return {};
  const auto name = *engine_name;
  if (name == "MySQL" || name == "MariaDB") return {QuoteStyle::Mysql, true, false};
  if (name == "PostgreSQL" || name == "CockroachDB" || name == "Redshift") return {QuoteStyle::Postgres, false, true};
  if (name == "SQLite") return {QuoteStyle::Sqlite, false, false};
  if (name == "MSSQL") return {QuoteStyle::Mssql, false, false};
  // ClickHouse shares QuoteStyle::Other with unknown engines, so the backslash flag is what tells
  // them apart: the writers test for exactly this pair.
  if (lower(name) == "clickhouse") return {QuoteStyle::Other, true, false};
  return {};
}

nlohmann::ordered_json ExportProgress::to_json() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["rowsExported"] = rows_exported;
  // An unknown total stays in the payload as null, so the key is present in each event.
  out["totalRows"] = total_rows ? nlohmann::ordered_json(*total_rows) : nlohmann::ordered_json(nullptr);
  out["tableName"] = table_name;
  if (total_is_estimate) out["totalIsEstimate"] = true;
  return out;
}

}  // namespace quorvelin::services::exports
