// The export writers: cell rendering per format, the streamed ExportWriter that
// is filled chunk by chunk while a read runs, and the whole-result writers for
// a result held at once (the callers use them for results without rows).
//
// A writer belongs to one export on one task. Each failure is EXPORT_001 with
// the system's, the CSV writer's or the XLSX writer's text. A writer that sees
// the cancellation flag stops and returns; turning that into an error is the
// caller's part. Dropping a writer that was not finished leaves no file.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/database/query_result.h"
#include "domain/database/row_page.h"
#include "services/export/export_types.h"

namespace quorvelin::services::exports {

/// The text of a cell in a CSV field: empty for null, "true"/"false", number
/// text, the text's own bytes, Base64 of bytes, compact JSON of documents.
/// `scratch` holds the text when it is not the cell's own.
std::string_view csv_field_text(const domain::CellView& cell, std::string& scratch);

/// The SQL literal of a cell or a JSON value under `style`.
void append_sql_literal(std::string& out, const domain::CellView& cell, const SqlStyle& style);
/// The PostgreSQL array literal ("{…}") of an array read as JSON; other text unchanged.
std::string postgres_array_literal(std::string_view json_array);
std::string sql_literal(const domain::JsonValue& value, const SqlStyle& style);
/// A quoted string literal of `text`: quotes doubled, backslashes too when the
/// engine reads them as escapes.
void append_sql_string(std::string& out, std::string_view text, const SqlStyle& style);

/// `text` with every byte of invalid UTF-8 replaced by U+FFFD.
std::string valid_utf8(std::string_view text);

/// One CSV record, minimally quoted; throws EXPORT_001 for a record whose
/// field count differs from the first record's.
class CsvRecordWriter {
 public:
  explicit CsvRecordWriter(CsvDialect dialect) : dialect_(std::move(dialect)) {}
  /// `values`, when given, marks the fields that hold a value: an empty one is
  /// then written quoted, so that it reads back as an empty text and not NULL.
  void write(std::string& out, const std::vector<std::string_view>& fields,
             const std::vector<bool>* values = nullptr);
  const CsvDialect& dialect() const { return dialect_; }

 private:
  CsvDialect dialect_;
  std::optional<std::size_t> width_;
};

struct WriterSpec {
  ExportFormat format = ExportFormat::Csv;
  std::string path;
  std::optional<CsvExportOptions> csv_options;
  std::string table_name;
  SqlStyle style;
  std::optional<std::string> ddl;
  /// SQL: text written first.
  std::optional<std::string> prologue = std::nullopt;
  /// SQL: columns that hold BIT values read as numbers.
  std::vector<std::string> bit_names = {};
  /// SQL written after the rows (PostgreSQL's sequence positions).
  std::optional<std::string> epilogue = std::nullopt;
};

class ExportWriter {
 public:
  /// Opens the writer on the first chunk's column names.
  static std::unique_ptr<ExportWriter> open(const WriterSpec& spec, const std::vector<std::string>& columns);
  virtual ~ExportWriter() = default;

  /// Writes the chunk's rows; stops early (without error) once `cancel` is set.
  /// `on_row`, when given, is told the rows written so far after each row.
  virtual void append(const std::vector<domain::ResultColumn>& columns, const domain::RowPage& rows,
                      const std::atomic<bool>& cancel) = 0;
  /// The fields each row of the next chunk holds (a document store's rows, which
  /// need not hold every column); null or empty when every row holds them all.
  virtual void set_row_fields(const domain::RowFields* /*fields*/) {}
  /// Completes the file and moves it onto the target.
  virtual void finish() = 0;
  virtual std::uint64_t rows_written() const = 0;
  /// What the file could not carry of what was written, in words (empty when
  /// it holds every value as the engine does).
  virtual std::vector<std::string> notes() const { return {}; }
};

std::vector<std::string> column_names(const std::vector<domain::ResultColumn>& columns);
/// Per column: a JSON document column (json, jsonb).
std::vector<bool> document_columns(const std::vector<domain::ResultColumn>& columns);
/// The binary columns of a PostgreSQL or MySQL-family result (by position).
std::vector<bool> byte_columns(const std::vector<domain::ResultColumn>& columns);
/// The PostgreSQL timestamptz columns (by position).
std::vector<bool> zoned_columns(const std::vector<domain::ResultColumn>& columns);
/// A timestamptz cell's text with "+00" added when it names no zone (its
/// instant is in UTC); other texts unchanged. `scratch` holds the new text.
std::string_view zoned_text(std::string_view text, std::string& scratch);
/// The MySQL-family geometry columns (by position), whose cells are their well-known text.
std::vector<bool> geometry_columns(const std::vector<domain::ResultColumn>& columns);
/// The MySQL-family BIT columns (by position): of type BIT or named in `names`.
std::vector<bool> bit_columns(const std::vector<domain::ResultColumn>& columns,
                              const std::vector<std::string>& names = {});

/// The whole-result writers. CSV and JSON report progress after every 100th
/// and the last row, SQL once at the end.
void export_csv(const std::string& path, const std::optional<CsvExportOptions>& options,
                const domain::QueryResult& result, const std::string& table_name, const ExportProgressSink& progress,
                const std::atomic<bool>& cancel);
void export_json(const std::string& path, const domain::QueryResult& result, const std::string& table_name,
                 const ExportProgressSink& progress, const std::atomic<bool>& cancel);
void write_sql(const std::string& path, const std::string& table_name, const SqlStyle& style,
               const std::optional<std::string>& ddl, const domain::QueryResult& result,
               const ExportProgressSink& progress, const std::atomic<bool>& cancel);

/// "DROP TABLE IF EXISTS {};\n{ddl without trailing ';'};\n\n".
std::string ddl_preamble(const std::string& qualified_table, const std::string& ddl);
/// The quoted, qualified table name of the INSERT statements.
std::string sql_table_reference(const SqlStyle& style, const std::optional<std::string>& qualifier,
                                std::string_view table);

/// INSERT statements of at most 1000 rows each, written as rows arrive; a
/// group may span several appends. The head is built from the first columns.
class InsertGroupWriter {
 public:
  static constexpr std::size_t kGroupRows = 1000;
  InsertGroupWriter(std::string qualified_table, SqlStyle style)
      : table_(std::move(qualified_table)), style_(style) {}
  /// Starts a new head for `columns` (the next row opens a new statement).
  void set_columns(const std::vector<std::string>& columns);
  /// Starts a new head for the result's columns and marks each kind below from
  /// their types (`bit_names`: BIT columns read as numbers).
  void describe(const std::vector<domain::ResultColumn>& columns, const std::vector<std::string>& bit_names);
  /// Marks the JSON document columns (by position): their cells are written as
  /// the document's JSON text in a string literal, whatever scalar they hold.
  void set_documents(std::vector<bool> documents) { documents_ = std::move(documents); }
  /// Marks the PostgreSQL bytea columns (by position), whose cells arrive as base64
  /// text: they are written as bytea literals.
  void set_byte_columns(std::vector<bool> bytes) { bytes_ = std::move(bytes); }
  /// Marks the BIT columns, written as b'…' literals.
  void set_bit_columns(std::vector<bool> bits) { bits_ = std::move(bits); }
  /// Marks the timestamptz columns, whose UTC texts gain their offset.
  void set_zoned_columns(std::vector<bool> zoned) { zoned_ = std::move(zoned); }
  /// Marks the MySQL-family geometry columns, written as ST_GeomFromText of their text.
  void set_geometry_columns(std::vector<bool> shapes) { shapes_ = std::move(shapes); }
  /// The types of the ClickHouse Variant and Dynamic columns (empty for others): a
  /// cell marked with its active type is written cast to it and to the column's type.
  void set_alternative_columns(std::vector<std::string> types) { alternatives_ = std::move(types); }
  void row(std::string& out, const domain::RowView& row);
  /// Closes an open statement with ";\n".
  void close(std::string& out);

 private:
  /// A ClickHouse cell written in the engine's literal form; false when the
  /// ordinary literal serves.
  bool clickhouse_cell(std::string& out, const domain::CellView& cell, const domain::ResultColumn& column) const;

  std::string table_;
  SqlStyle style_;
  std::vector<bool> documents_;
  std::vector<bool> bytes_;
  std::vector<bool> bits_;
  std::vector<bool> zoned_;
  std::vector<bool> shapes_;
  std::vector<std::string> alternatives_;
  /// ClickHouse: the result's columns, whose strings and composites are written
  /// in the engine's own literals.
  std::vector<domain::ResultColumn> clickhouse_columns_;
  std::string head_;
  std::size_t in_group_ = 0;
};

}  // namespace quorvelin::services::exports
