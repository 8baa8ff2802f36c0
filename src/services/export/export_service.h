// ExportService: query results, tables and whole databases written to files.
// Reads stream through DatabaseService::export_query_rows one chunk at a time
// into the writers; the database dump writes its own SQL file.
//
// One instance for the process. The cancellation flag and the current-export
// slot are shared by every export: exports_cancel sets the flag and cancels
// the statement in the slot through the query tracker, never through the
// provider's lock (which the running export holds). Errors: lib::AppError.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "domain/database/cancel_outcome.h"
#include "domain/database/query_result.h"
#include "providers/database/utils/query_tracker.h"
#include "services/export/export_types.h"

namespace quorvelin::services::database {
class DatabaseService;
}

namespace quorvelin::services::exports {

struct QueryExportRequest {
  std::string connection_id;
  std::string query;
  std::string database_name;
  ExportFormat format = ExportFormat::Csv;
  std::string file_path;
  std::optional<CsvExportOptions> csv_options;
  std::optional<std::string> sql_table_name;
};

struct TableExportRequest {
  std::string connection_id;
  std::string database_name;
  std::string table;
  ExportFormat format = ExportFormat::Csv;
  std::string file_path;
  std::optional<domain::JsonValue> filters;
  std::optional<CsvExportOptions> csv_options;
  bool include_schema = false;
  std::optional<std::vector<std::string>> selected_columns;
};

struct DatabaseExportRequest {
  std::string connection_id;
  std::string database_name;
  std::string file_path;
  std::optional<std::vector<std::string>> include_tables;
  std::vector<std::string> exclude_tables;
  bool include_data = true;
  bool include_schema = true;
};

/// VALID_008 for an unknown format; members of `options` of the wrong shape
/// count as absent.
TableExportRequest build_table_export_request(const std::string& connection_id, const std::string& database_name,
                                              const std::string& table, const std::string& format,
                                              const std::optional<domain::JsonValue>& options);
QueryExportRequest build_query_export_request(const std::string& connection_id, const std::string& query,
                                              const std::string& database_name, const std::string& format,
                                              const std::optional<domain::JsonValue>& options);
DatabaseExportRequest build_database_export_request(const std::string& connection_id,
                                                    const std::string& database_name,
                                                    const std::optional<domain::JsonValue>& options);

/// `name` with CR and LF written as \r and \n, for a name inside a "-- " line.
std::string comment_safe(std::string_view name);

class ExportService {
 public:
  ExportService(std::shared_ptr<database::DatabaseService> database, std::shared_ptr<providers::QueryTracker> tracker);

  /// A directory at the target, or a parent that cannot be created, is EXPORT_001.
  static void prepare_output_path(const std::string& target);

  /// The answers are what the file could not carry, in words (see ExportWriter::notes).
  std::vector<std::string> export_query(const QueryExportRequest& request, const ExportProgressSink& progress);
  /// One table; the caller clears the cancellation flag.
  std::vector<std::string> export_table_inner(const TableExportRequest& request, const ExportProgressSink& progress);
  /// Each request in order, stopping at the first failure or a cancel request;
  /// each note names its table.
  std::vector<std::string> export_tables(const std::vector<TableExportRequest>& requests,
                                         const ExportProgressSink& progress);
  /// One SQL file that recreates the tables (with include_schema) and their rows;
  /// progress after each chunk, counting the rows of the whole file.
  void export_database(const DatabaseExportRequest& request, const ExportProgressSink& progress = {});

  /// Sets the flag and cancels the statement in the slot; absent when none.
  std::optional<domain::CancelOutcome> cancel();
  void clear_cancel() { cancel_requested_.store(false); }
  bool cancel_requested() const { return cancel_requested_.load(); }

 private:
  struct Stream;
  void stream_into(Stream& stream, const std::string& connection_id, const std::string& database,
                   const std::string& statement);
  SqlStyle style_of(const std::string& connection_id) const;
  /// PostgreSQL: one "SELECT pg_catalog.setval(…);" line for each sequence a
  /// column of the table owns, at its present position; empty elsewhere or when
  /// the catalogue cannot say.
  std::string sequence_positions(const std::string& connection_id, const std::string& database,
                                 const std::string& qualified_table, const SqlStyle& style);

  /// What a table's CREATE statement needs around it in an empty database.
  struct TableScript {
    std::vector<std::string> before;
    std::vector<std::string> after;
  };
  TableScript table_script(const std::string& connection_id, const std::string& database, const std::string& qualified,
                           const std::optional<std::string>& schema, const SqlStyle& style);
  /// `statement` reading each column as the engine stores it, or `statement`
  /// itself: the MySQL family's BIT columns as numbers, their names added to
  /// `bits`; PostgreSQL's xml columns as their stored text, whose output would
  /// drop a declaration that names only the version.
  std::string stored_reads(const std::string& connection_id, const std::string& database, const std::string& table,
                           const std::optional<std::vector<std::string>>& selected, const SqlStyle& style,
                           const std::string& statement, std::vector<std::string>& bits);
  /// MySQL family: "SET time_zone = '…';" naming the zone the rows are read in.
  std::string session_zone(const std::string& connection_id, const std::string& database, const SqlStyle& style);
  /// The table's column names in table order; empty when the engine cannot say.
  std::vector<std::string> table_column_names(const std::string& connection_id, const std::string& database,
                                              const std::string& table);
  /// The cells of a catalogue read as texts (non-text cells give "").
  std::vector<std::vector<std::string>> catalogue_rows(const std::string& connection_id, const std::string& database,
                                                       const std::string& statement);
  /// The first column's non-empty texts.
  std::vector<std::string> catalogue_texts(const std::string& connection_id, const std::string& database,
                                           const std::string& statement);
  /// SQLite: a view's CREATE text, and a table's index and trigger texts.
  std::string sqlite_view_ddl(const DatabaseExportRequest& request, const std::string& name);
  std::vector<std::pair<std::string, std::string>> sqlite_companions(const DatabaseExportRequest& request,
                                                                     const std::string& table);

  std::shared_ptr<database::DatabaseService> database_;
  std::shared_ptr<providers::QueryTracker> tracker_;
  std::atomic<bool> cancel_requested_{false};
  providers::CurrentOperationSlot current_export_;
};

}  // namespace quorvelin::services::exports
