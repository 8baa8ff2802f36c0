// The key-value and document ports over the database service: one service
// operation per call, nothing kept between calls.
#pragma once

#include <cstdint>
#include <optional>

#include "services/assistant/tools/sql_ports.h"

namespace quorvelin::services::assistant::tools {

class RedisToolAdapter final : public RedisToolPort {
 public:
  explicit RedisToolAdapter(ToolServices services) : services_(std::move(services)) {}
  /// A cursor that is not wholly an unsigned decimal (one leading "+" allowed)
  /// restarts the scan.
  RedisKeyPage list_keys(const std::string& connection_id, const std::optional<std::string>& database,
                         const std::string& pattern, const std::optional<std::string>& cursor,
                         std::uint32_t limit) const override;
  RedisKeyProbe get_key(const std::string& connection_id, const std::optional<std::string>& database,
                        const std::string& key) const override;
  RedisKeyPage list_keys_until_dropped(const std::string& connection_id, const std::optional<std::string>& database,
                                       const std::string& pattern, const std::optional<std::string>& cursor,
                                       std::uint32_t limit,
                                       const std::optional<runtime::CancellationToken>& dropped) const override;
  RedisKeyProbe get_key_until_dropped(const std::string& connection_id, const std::optional<std::string>& database,
                                      const std::string& key,
                                      const std::optional<runtime::CancellationToken>& dropped) const override;

 private:
  ToolServices services_;
};

/// Each request is one shell statement against the connection's current
/// database; the `database` argument is not used.
class MongoToolAdapter final : public MongoToolPort {
 public:
  MongoToolAdapter(ToolServices services, std::optional<std::uint64_t> max_time_ms)
      : services_(std::move(services)), max_time_ms_(max_time_ms) {}
  std::vector<std::string> list_collections(const std::string& connection_id,
                                            const std::optional<std::string>& database) const override;
  std::vector<Json> sample_documents(const std::string& connection_id, const std::optional<std::string>& database,
                                     const std::string& collection, std::uint32_t size) const override;
  std::vector<Json> find_documents(const std::string& connection_id, const std::optional<std::string>& database,
                                   const std::string& collection, const Json& filter,
                                   const std::optional<Json>& projection, std::uint32_t limit) const override;

  /// The statement texts, as sent.
  std::string sample_statement(const std::string& collection, std::uint32_t size) const;
  std::string find_statement(const std::string& collection, const Json& filter, const std::optional<Json>& projection,
                             std::uint32_t limit) const;

 private:
  domain::QueryResult run_shell(const std::string& connection_id, const std::string& statement) const;

  ToolServices services_;
  std::optional<std::uint64_t> max_time_ms_;
};

/// The cursor text as a SCAN cursor, or none.
std::optional<std::uint64_t> parse_scan_cursor(const std::string& text);
/// Documents of a result page: the one cell of a one-column page, else an
/// object of column name to cell for as many cells as the row has.
std::vector<Json> documents_of(const domain::QueryResult& page);
/// Collection names of a "show collections" page, system.* dropped.
std::vector<std::string> collection_names_of(const domain::QueryResult& page);

}  // namespace quorvelin::services::assistant::tools
