// The ports through which the assistant tools reach a database, and the records
// they return. A tool never touches a provider: each port goes to the database
// service. Every operation blocks until its answer and throws lib::AppError,
// which passes unchanged; the caller runs a tool call as a runtime task.
//
// Ports are immutable after construction and shared between calls; wrappers
// (the agent server's recording ports) implement the same interfaces.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "runtime/cancellation_token.h"

namespace quorvelin::services::assistant::tools {

using Json = nlohmann::ordered_json;

/// The rows of one statement as the tools see them.
struct StatementRows {
  std::vector<std::string> columns;
  std::vector<std::vector<Json>> rows;
  /// The row limit that cut or could have cut the result.
  std::optional<std::uint32_t> effective_limit;
  std::uint64_t row_count = 0;
};

struct TableEntry {
  std::string name;
  std::optional<std::string> schema;
  std::string kind;  ///< "table" or "view"
};

struct ColumnDescription {
  std::string name;
  std::string data_type;
  bool nullable = true;
};

struct ForeignKeyDescription {
  std::vector<std::string> columns;
  std::string referenced_table;
  std::vector<std::string> referenced_columns;
};

struct TableDescription {
  std::string name;
  std::optional<std::string> schema;
  std::vector<ColumnDescription> columns;
  std::vector<std::string> primary_key;
  std::vector<ForeignKeyDescription> foreign_keys;
};

struct ColumnMatch {
  std::string table;
  std::optional<std::string> schema;
  std::string column;
  std::string data_type;
};

struct ExplainPlan {
  std::string plan;
  std::vector<std::string> warnings;
};

/// Runs one statement the caller has already classified as a read.
class StatementRunner {
 public:
  virtual ~StatementRunner() = default;
  virtual StatementRows run(const std::string& connection_id, const std::string& statement,
                            std::uint32_t limit) const = 0;
  /// run, cut short once `dropped` fires (QUERY_002). Default: run, which a
  /// dropped call does not cut.
  virtual StatementRows run_until_dropped(const std::string& connection_id, const std::string& statement,
                                          std::uint32_t limit,
                                          const std::optional<runtime::CancellationToken>& /*dropped*/) const {
    return run(connection_id, statement, limit);
  }
};

/// Catalogue facts, table descriptions, column search, plans and sample values.
class SchemaReaderPort {
 public:
  virtual ~SchemaReaderPort() = default;
  virtual std::vector<std::string> list_databases(const std::string& connection_id) const = 0;
  virtual std::vector<TableEntry> list_tables(const std::string& connection_id,
                                              const std::optional<std::string>& database) const = 0;
  virtual std::vector<TableDescription> describe_tables(const std::string& connection_id,
                                                        const std::optional<std::string>& database,
                                                        const std::vector<std::string>& names) const = 0;
  virtual ExplainPlan explain(const std::string& connection_id, const std::string& statement) const = 0;
  virtual std::vector<ColumnMatch> search_columns(const std::string& connection_id,
                                                  const std::optional<std::string>& database,
                                                  const std::string& pattern) const = 0;
  virtual std::vector<Json> sample_values(const std::string& connection_id, const std::optional<std::string>& database,
                                          const std::string& table, const std::string& column,
                                          std::uint32_t limit) const = 0;
};

/// What an approved write answers.
struct WriteResult {
  StatementRows rows;
  std::uint64_t rows_affected = 0;
};

/// Runs exactly the one write the user approved.
class ApprovedWritePort {
 public:
  virtual ~ApprovedWritePort() = default;
  virtual WriteResult execute(const std::string& connection_id, const std::string& statement,
                              std::uint32_t limit) const = 0;
  /// execute, whose run is cancelled once `dropped` fires. Default: execute.
  virtual WriteResult execute_until_dropped(const std::string& connection_id, const std::string& statement,
                                            std::uint32_t limit,
                                            const std::optional<runtime::CancellationToken>& /*dropped*/) const {
    return execute(connection_id, statement, limit);
  }
};

struct RedisKeyEntry {
  std::string name;
  std::string key_type;
  std::optional<std::int64_t> ttl_seconds;
};

struct RedisKeyPage {
  std::vector<RedisKeyEntry> keys;
  /// Absent once the scan is complete.
  std::optional<std::string> next_cursor;
};

struct RedisKeyProbe {
  std::string key;
  std::string key_type;
  Json value;
};

class RedisToolPort {
 public:
  virtual ~RedisToolPort() = default;
  virtual RedisKeyPage list_keys(const std::string& connection_id, const std::optional<std::string>& database,
                                 const std::string& pattern, const std::optional<std::string>& cursor,
                                 std::uint32_t limit) const = 0;
  virtual RedisKeyProbe get_key(const std::string& connection_id, const std::optional<std::string>& database,
                                const std::string& key) const = 0;
  /// list_keys and get_key that send nothing once `dropped` fired. Defaults:
  /// the plain calls.
  virtual RedisKeyPage list_keys_until_dropped(const std::string& connection_id,
                                               const std::optional<std::string>& database, const std::string& pattern,
                                               const std::optional<std::string>& cursor, std::uint32_t limit,
                                               const std::optional<runtime::CancellationToken>& /*dropped*/) const {
    return list_keys(connection_id, database, pattern, cursor, limit);
  }
  virtual RedisKeyProbe get_key_until_dropped(const std::string& connection_id,
                                              const std::optional<std::string>& database, const std::string& key,
                                              const std::optional<runtime::CancellationToken>& /*dropped*/) const {
    return get_key(connection_id, database, key);
  }
};

class MongoToolPort {
 public:
  virtual ~MongoToolPort() = default;
  virtual std::vector<std::string> list_collections(const std::string& connection_id,
                                                    const std::optional<std::string>& database) const = 0;
  virtual std::vector<Json> sample_documents(const std::string& connection_id,
                                             const std::optional<std::string>& database,
                                             const std::string& collection, std::uint32_t size) const = 0;
  virtual std::vector<Json> find_documents(const std::string& connection_id, const std::optional<std::string>& database,
                                           const std::string& collection, const Json& filter,
                                           const std::optional<Json>& projection, std::uint32_t limit) const = 0;
};

}  // namespace quorvelin::services::assistant::tools
