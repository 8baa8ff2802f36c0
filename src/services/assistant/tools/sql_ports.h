// The SQL tools' ports over the database service. Model-written statements
// only ever run through the read-only path: the engine's own read-only mode
// where it has one, else a tracked read cut at its time-out; never on a
// connection that holds the user's open transaction. The assistant's ports take
// the connection's stored query time-out; the agent server's carry their own.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "domain/database/query_result.h"
#include "domain/database/read_bounds.h"
#include "services/assistant/tools/ports.h"

namespace quorvelin::services::database {
class DatabaseService;
}
namespace quorvelin::services::schema {
class SchemaService;
}
namespace quorvelin::services::connections {
class ConnectionService;
}
namespace quorvelin::providers {
class QueryTracker;
}

namespace quorvelin::services::assistant::tools {

/// The application services the ports reach; taken from the shared state.
struct ToolServices {
  std::shared_ptr<database::DatabaseService> database;
  std::shared_ptr<schema::SchemaService> schema;
  std::shared_ptr<connections::ConnectionService> connections;
  std::shared_ptr<providers::QueryTracker> tracker;

  /// From anything holding these members under the shared state's names.
  template <class AppServices>
  static ToolServices of(const AppServices& services) {
    return ToolServices{services.database, services.schema, services.connections, services.query_tracker};
  }
};

/// Used when a connection stores no query time-out, or 0.
inline constexpr std::chrono::seconds kDefaultQueryTimeout{60};

/// The stored connection's query time-out (milliseconds), else the default; a
/// connection that cannot be read counts as storing none.
std::chrono::nanoseconds stored_query_timeout(const ToolServices& services, const std::string& connection_id);

/// Columns by name, every cell as its JSON value; nothing else of the result.
StatementRows to_statement_rows(const domain::QueryResult& result, std::optional<std::uint32_t> effective_limit);

/// The read-only path: the engine's read-only mode, else a deadline read,
/// refused (TX_001) while the connection holds the user's open transaction.
/// `effective_limit` is the limit when at least that many rows came back.
/// A dropped call is refused before it starts; the deadline read is also cut
/// while it runs (the engine's read-only mode is bounded by its time-out alone).
/// `bounds` keep the engine's read-only mode from holding more than its reader shows.
StatementRows run_read_only(const ToolServices& services, const std::string& connection_id,
                            const std::string& statement, std::uint32_t limit, std::chrono::nanoseconds timeout,
                            const std::optional<runtime::CancellationToken>& dropped = std::nullopt,
                            const domain::ReadBounds& bounds = {});

/// The assistant's runner: the read-only path under the stored query time-out.
class DatabaseRunner final : public StatementRunner {
 public:
  explicit DatabaseRunner(ToolServices services) : services_(std::move(services)) {}
  StatementRows run(const std::string& connection_id, const std::string& statement,
                    std::uint32_t limit) const override;
  StatementRows run_until_dropped(const std::string& connection_id, const std::string& statement, std::uint32_t limit,
                                  const std::optional<runtime::CancellationToken>& dropped) const override;

 private:
  ToolServices services_;
};

/// The agents' runner: the read-only path under a fixed time-out, its cells
/// cut to what the agent is shown while they are read.
class ReadOnlyRunner final : public StatementRunner {
 public:
  ReadOnlyRunner(ToolServices services, std::chrono::nanoseconds timeout, domain::ReadBounds bounds = {})
      : services_(std::move(services)), timeout_(timeout), bounds_(bounds) {}
  StatementRows run(const std::string& connection_id, const std::string& statement,
                    std::uint32_t limit) const override;
  StatementRows run_until_dropped(const std::string& connection_id, const std::string& statement, std::uint32_t limit,
                                  const std::optional<runtime::CancellationToken>& dropped) const override;

 private:
  ToolServices services_;
  std::chrono::nanoseconds timeout_;
  domain::ReadBounds bounds_;
};

/// Catalogue facts from the schema cache; plans and sample values. Without a
/// read-only time-out (the assistant) plans come from the workspace's explain;
/// with one (agents) from the engine's read-only explain.
class DatabaseSchemaReader final : public SchemaReaderPort {
 public:
  DatabaseSchemaReader(ToolServices services, std::optional<std::chrono::nanoseconds> read_only_timeout)
      : services_(std::move(services)), read_only_timeout_(read_only_timeout) {}

  std::vector<std::string> list_databases(const std::string& connection_id) const override;
  std::vector<TableEntry> list_tables(const std::string& connection_id,
                                      const std::optional<std::string>& database) const override;
  std::vector<TableDescription> describe_tables(const std::string& connection_id,
                                                const std::optional<std::string>& database,
                                                const std::vector<std::string>& names) const override;
  ExplainPlan explain(const std::string& connection_id, const std::string& statement) const override;
  std::vector<ColumnMatch> search_columns(const std::string& connection_id, const std::optional<std::string>& database,
                                          const std::string& pattern) const override;
  std::vector<Json> sample_values(const std::string& connection_id, const std::optional<std::string>& database,
                                  const std::string& table, const std::string& column,
                                  std::uint32_t limit) const override;

 private:
  bool sqlite_connection(const std::string& connection_id) const;
  Json snapshot(const std::string& connection_id, const std::optional<std::string>& database) const;

  ToolServices services_;
  std::optional<std::chrono::nanoseconds> read_only_timeout_;
};

}  // namespace quorvelin::services::assistant::tools
