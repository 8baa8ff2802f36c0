// ImportService: CSV and JSON files loaded into a table in batches, SQL
// scripts run into a database as one atomic unit, and the previews of the
// import dialog. Only one import runs at a time in the whole application.
//
// One instance for the process. The gate, the cancel flag and the
// current-operation slot are shared with imports_cancel, which reaches a
// statement in flight through the query tracker. Errors: lib::AppError.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error/app_error.h"
#include "domain/database/cancel_outcome.h"
#include "domain/database/schema_types.h"
#include "domain/database/sql_dialect.h"
#include "domain/database/ports/database_provider.h"
#include "domain/database/ports/query_port.h"
#include "providers/database/utils/provider_handle.h"
#include "providers/database/utils/query_tracker.h"
#include "providers/database/utils/sql/import_param_value.h"

namespace quorvelin::services::database {
class DatabaseService;
}
namespace quorvelin::services::sessions {
class SessionService;
}

namespace quorvelin::services::imports {

using Json = nlohmann::ordered_json;

enum class ImportFormat : std::uint8_t { Csv, Json, Sql, Excel };
enum class ImportConflictMode : std::uint8_t { Ignore, Replace, Update, Error };

struct ImportOptions {
  bool has_header = true;
  std::optional<std::string> delimiter;
  std::optional<std::string> quote_char;
  std::optional<std::string> escape_char;
  std::optional<std::string> null_string;
  std::optional<std::string> encoding;
  std::optional<std::uint64_t> batch_size;
  std::optional<ImportConflictMode> on_conflict;
  bool skip_errors = false;
};

struct ImportConfig {
  std::string connection_id;
  std::string table_name;
  std::string file_path;
  ImportFormat format = ImportFormat::Csv;
  ImportOptions options;
  std::optional<std::string> database;
  std::optional<std::map<std::string, std::string>> column_mapping;
};

struct ImportError {
  std::uint64_t row = 0;
  std::optional<std::string> column;
  std::string error;
};

struct ImportResult {
  bool success = false;
  std::uint64_t rows_imported = 0;
  std::uint64_t rows_skipped = 0;
  std::vector<ImportError> errors;
  std::uint64_t duration = 0;
  bool was_cancelled = false;
  /// What the caller should know of how the rows went in (a script run without a transaction).
  std::optional<std::string> note;
  Json to_json() const;
};

struct ImportProgress {
  std::uint64_t rows_imported = 0;
  std::uint64_t rows_failed = 0;
  std::optional<std::uint64_t> total_rows;
  std::optional<std::uint64_t> statements_executed;
  Json to_json() const;
};
using ImportProgressSink = std::function<void(const ImportProgress&)>;

inline constexpr std::string_view kProgressEvent = "import://progress";

/// Bind parameters one statement may carry, by dialect; absent: no budget.
std::optional<std::size_t> bind_budget(std::optional<domain::SqlDialect> dialect);
/// Rows per statement under a budget for rows of `columns` distinct columns;
/// IMPORT_005 when one row alone is over it.
std::size_t rows_per_statement(std::size_t columns, std::optional<std::size_t> budget);

/// The value a CSV field takes for a column of `declared_type` (absent: the
/// column is unknown): null for empty or the null text; numbers only for
/// integer, floating-point and JSON columns; the field as written otherwise.
Json csv_value(const std::string& field, const std::optional<std::string>& null_string,
               const std::optional<std::string>& declared_type);

/// What csv_value makes of a column's fields, read once from its declared type.
/// PgArray: a PostgreSQL array column, whose cells our exports write as JSON arrays.
/// Float: a floating-point column, whose every number is read as a double.
enum class CsvCellKind : std::uint8_t { Text, Number, Document, PgArray, Float };
CsvCellKind csv_cell_kind(const std::optional<std::string>& declared_type);
/// `quoted`: the field was written in quotes, so an empty one is an empty text
/// in a text column (a bare empty field is always null).
Json csv_value(std::string_view field, const std::optional<std::string>& null_string, CsvCellKind kind,
               bool quoted = false);

/// The kind of the cells a CSV file gives column `target` (declared types by
/// name): a SQLite column without affinity keeps each value's class, so a field
/// that reads as a number goes in as one there.
CsvCellKind csv_column_kind(const std::map<std::string, domain::ColumnInfo>& columns, const std::string& target,
                            bool sqlite);

/// A CSV field as read, which goes straight to its statement parameter.
struct CsvField {
  std::string text;
  bool quoted = false;
};

/// What a CSV field takes as its column's parameter (absent: NULL): exactly
/// import_param_value of its csv_value, with no JSON value made for a text or a
/// number. `sqlite`: the target is a SQLite file, where a field holding the
/// JSON export's Base64 mark is those bytes.
std::optional<domain::ParamValue> csv_param_value(CsvField&& field, const std::optional<std::string>& null_string,
                                                  CsvCellKind kind, const providers::sql_helpers::ImportColumnType& type,
                                                  bool sqlite);

/// The column type an import's cells are converted by, for the target's dialect.
providers::sql_helpers::ImportColumnType import_column_type(std::optional<domain::SqlDialect> dialect,
                                                            std::optional<std::string_view> declared);

/// The rows of one batch by column position: the columns in first-seen order and
/// each row's values at those positions (a row shorter than the list has no
/// value, which is written as NULL, in the rest).
struct ImportBatch {
  std::vector<std::string> columns;
  std::vector<std::vector<Json>> rows;
  /// A CSV file's rows as read, for an engine they go to straight (then `rows`
  /// stays empty): each field by column position, converted when it is bound.
  std::vector<std::vector<CsvField>> fields;
  std::uint64_t first_row = 0;
  /// A value a row does not set is left discarded rather than null (a document
  /// store's rows, whose missing fields stay missing).
  bool keep_absent = false;

  /// The position of `name`, added when new.
  std::size_t column(const std::string& name);
  void clear();

 private:
  std::map<std::string, std::size_t, std::less<>> positions_;
};

/// One row being read: its values go straight into the batch's positions.
class ImportRow {
 public:
  explicit ImportRow(ImportBatch& batch) : batch_(batch) {}
  void set(const std::string& name, Json value);
  /// The field for a column, kept as read.
  void set_field(const std::string& name, std::string&& text, bool quoted);
  bool empty() const { return values_.empty() && fields_.empty() && !any_; }
  void reset() {
    values_.clear();
    fields_.clear();
    any_ = false;
  }
  std::vector<Json>& values() { return values_; }
  std::vector<CsvField>& fields() { return fields_; }
  bool has_fields() const { return !fields_.empty(); }

 private:
  std::size_t position(const std::string& name, std::size_t next);
  ImportBatch& batch_;
  std::vector<Json> values_;
  std::vector<CsvField> fields_;
  bool any_ = false;
};

struct CsvPreviewOptions {
  std::optional<std::string> delimiter;
  std::optional<std::string> quote_char;
  std::optional<std::string> encoding;
};

class ImportService {
 public:
  ImportService(std::shared_ptr<database::DatabaseService> database,
                std::shared_ptr<sessions::SessionService> sessions, std::shared_ptr<providers::QueryTracker> tracker);

  ImportResult import(const ImportConfig& config, const ImportProgressSink& progress);
  ImportResult import_csv(const ImportConfig& config, const ImportProgressSink& progress);
  ImportResult import_json(const ImportConfig& config, const ImportProgressSink& progress);
  ImportResult import_sql(const ImportConfig& config, const ImportProgressSink& progress);

  /// Sets the flag and cancels the statement in flight; absent when none.
  std::optional<domain::CancelOutcome> cancel();

  Json preview(const std::string& path, ImportFormat format, const CsvPreviewOptions& options,
               std::uint64_t limit) const;
  static Json preview_sql(const std::string& path, std::optional<std::uint64_t> max_bytes);

  bool running() const { return running_.load(); }

  /// Off: a CSV file's fields go through JSON values as the other formats' do
  /// (the two ways compared); on by default.
  void set_direct_csv(bool on) { direct_csv_.store(on); }

 private:
  struct Run;
  using Body = std::function<void(Run&)>;
  ImportResult frame(const Body& body);
  /// True when the rows went into one bulk load (`one_stream`) that refused them:
  /// nothing of them stayed, and the caller reads them again batch by batch.
  bool read_rows(Run& run, const ImportConfig& config, const ImportProgressSink& progress,
                 const std::map<std::string, domain::ColumnInfo>& columns,
                 const std::function<bool(ImportRow&, std::string&, bool&)>& next_row,
                 const std::function<std::optional<std::uint64_t>()>& total, bool one_stream = false);
  std::map<std::string, domain::ColumnInfo> resolve_import_columns(const ImportConfig& config) const;
  /// One pass of a CSV import over its file (read_rows' answer).
  bool read_csv(Run& run, const ImportConfig& config, const ImportProgressSink& progress,
                const std::map<std::string, domain::ColumnInfo>& types, bool one_stream);
  /// What every batch of one import writes with, asked of the provider once.
  struct Target {
    std::optional<domain::SqlDialect> dialect;
    bool row_by_row = false;
    bool copy_rows = false;
    /// A document store: rows go in as the engine's own insert of documents.
    bool documents = false;
    std::map<std::string, domain::ColumnDescriptor, std::less<>> described;
    /// The hints of the last chunk, by the columns its parameters went to.
    std::vector<std::string> hinted_columns;
    std::vector<std::optional<domain::ColumnDescriptor>> hints;
    /// One bulk load for the whole file, committed at its end.
    bool stream_wanted = false;
    std::optional<providers::ProviderHandle> stream_handle;  // outlives the stream
    std::unique_ptr<domain::QueryPort::CopyStream> stream;
    std::vector<std::string> stream_columns;
    /// The row statement a row-by-row load steps (its text is fixed at the start).
    std::string stream_sql;
    std::string stream_id;
    /// The load could not take a batch: nothing stays, the rows go again batch by batch.
    bool stream_refused = false;
    /// Outside a bulk load, and unless errors are skipped, the batches go in one
    /// transaction on a session of the import's own, committed at the end.
    std::unique_ptr<domain::DatabaseProvider> transaction;
    /// The same for an engine that steps one prepared row statement (a SQLite
    /// file): its batches on a connection of their own, in one transaction.
    std::unique_ptr<domain::QueryPort::RowBatches> batches;
    bool transaction_tried = false;
    /// A batch failed inside it: nothing of the file stays.
    bool transaction_failed = false;
  };
  Target describe_target(const ImportConfig& config) const;
  /// The import writes documents into MongoDB.
  bool document_target(const ImportConfig& config) const;
  /// The dialect of the engine the import writes into; none for a document store.
  std::optional<domain::SqlDialect> target_dialect(const ImportConfig& config) const;
  /// The batch as one insert of documents; the rows written.
  std::uint64_t insert_documents(ImportBatch& batch, const ImportConfig& config);
  /// What one batch's write came to.
  struct BatchOutcome {
    std::uint64_t inserted = 0;
    std::optional<lib::AppError> error;
    /// The place in the batch (from 0) of the row the engine named as refused.
    std::optional<std::size_t> refused;
  };
  /// Rows written and the first failure of one batch; `target` is filled at the first.
  BatchOutcome insert_batch(
      ImportBatch& batch, const ImportConfig& config, const std::map<std::string, domain::ColumnInfo>& columns,
      std::optional<Target>& target, bool one_stream = false);
  /// Ends the import's bulk load: committed when `commit`, else dropped with every row it took.
  std::uint64_t end_stream(Target& target, bool commit);
  /// A session of its own with a transaction open, for an engine that can fork one
  /// and whose connection holds no open transaction; null otherwise.
  static std::unique_ptr<domain::DatabaseProvider> open_transaction(providers::ProviderHandle& handle);
  /// Commits the import's transaction, or rolls it back after a failed batch or a
  /// cancel; then nothing is counted as imported.
  void end_transaction(Run& run, Target& target);

  std::shared_ptr<database::DatabaseService> database_;
  std::shared_ptr<sessions::SessionService> sessions_;
  std::shared_ptr<providers::QueryTracker> tracker_;
  std::atomic<bool> running_{false};
  std::atomic<bool> cancel_requested_{false};
  std::atomic<bool> direct_csv_{true};
  providers::CurrentOperationSlot current_operation_;
  /// Stretches of records read ahead of the batch being written (0: none).
  std::size_t read_ahead_depth_;
};

}  // namespace quorvelin::services::imports
