// The ports of an agent's tool call, wrapped so the call path learns which
// application error made a shared tool fail: the tools flatten port failures
// into their own text, and the agent's error code needs the structured error.
//
// Each wrapper forwards every operation to its inner port with the same
// arguments and hands back the answer or the exception unchanged; an AppError
// is also copied into the call's recorder, replacing any earlier one. Other
// exceptions pass without being recorded. Thread safety: as the inner port; the
// recorder takes its own lock.
#pragma once

#include <memory>
#include <stdexcept>
#include <utility>

#include "services/assistant/tools/ports.h"
#include "services/assistant/tools/tool.h"
#include "services/mcp/tool_errors.h"

namespace quorvelin::services::mcp {

namespace tools = assistant::tools;

/// What every wrapper shares: the inner port and the call's recorder, both
/// required (std::invalid_argument when either is null, not at the first call).
template <class Port>
class RecordingPort : public Port {
 public:
  RecordingPort(std::shared_ptr<const Port> inner, std::shared_ptr<PortErrorRecorder> recorder)
      : inner_(std::move(inner)), recorder_(std::move(recorder)) {
    if (!inner_) throw std::invalid_argument("a recording port needs the port it wraps");
    if (!recorder_) throw std::invalid_argument("a recording port needs the call's error recorder");
  }

 protected:
  template <class Operation>
  decltype(auto) forward(Operation&& operation) const {
    return record_port_errors(*recorder_, [&]() -> decltype(auto) { return operation(*inner_); });
  }

 private:
  std::shared_ptr<const Port> inner_;
  std::shared_ptr<PortErrorRecorder> recorder_;
};

class RecordingStatementRunner final : public RecordingPort<tools::StatementRunner> {
 public:
  using RecordingPort::RecordingPort;
  tools::StatementRows run(const std::string& connection_id, const std::string& statement,
                           std::uint32_t limit) const override;
  tools::StatementRows run_until_dropped(const std::string& connection_id, const std::string& statement,
                                         std::uint32_t limit,
                                         const std::optional<runtime::CancellationToken>& dropped) const override;

};

class RecordingSchemaReader final : public RecordingPort<tools::SchemaReaderPort> {
 public:
  using RecordingPort::RecordingPort;
  std::vector<std::string> list_databases(const std::string& connection_id) const override;
  std::vector<tools::TableEntry> list_tables(const std::string& connection_id,
                                             const std::optional<std::string>& database) const override;
  std::vector<tools::TableDescription> describe_tables(const std::string& connection_id,
                                                       const std::optional<std::string>& database,
                                                       const std::vector<std::string>& names) const override;
  tools::ExplainPlan explain(const std::string& connection_id, const std::string& statement) const override;
  std::vector<tools::ColumnMatch> search_columns(const std::string& connection_id,
                                                 const std::optional<std::string>& database,
                                                 const std::string& pattern) const override;
  std::vector<tools::Json> sample_values(const std::string& connection_id, const std::optional<std::string>& database,
                                         const std::string& table, const std::string& column,
                                         std::uint32_t limit) const override;

};

class RecordingApprovedWriter final : public RecordingPort<tools::ApprovedWritePort> {
 public:
  using RecordingPort::RecordingPort;
  tools::WriteResult execute(const std::string& connection_id, const std::string& statement,
                             std::uint32_t limit) const override;
  tools::WriteResult execute_until_dropped(const std::string& connection_id, const std::string& statement,
                                           std::uint32_t limit,
                                           const std::optional<runtime::CancellationToken>& dropped) const override;

};

class RecordingRedisPort final : public RecordingPort<tools::RedisToolPort> {
 public:
  using RecordingPort::RecordingPort;
  tools::RedisKeyPage list_keys(const std::string& connection_id, const std::optional<std::string>& database,
                                const std::string& pattern, const std::optional<std::string>& cursor,
                                std::uint32_t limit) const override;
  tools::RedisKeyProbe get_key(const std::string& connection_id, const std::optional<std::string>& database,
                               const std::string& key) const override;
  tools::RedisKeyPage list_keys_until_dropped(const std::string& connection_id,
                                              const std::optional<std::string>& database, const std::string& pattern,
                                              const std::optional<std::string>& cursor, std::uint32_t limit,
                                              const std::optional<runtime::CancellationToken>& dropped) const override;
  tools::RedisKeyProbe get_key_until_dropped(const std::string& connection_id,
                                             const std::optional<std::string>& database, const std::string& key,
                                             const std::optional<runtime::CancellationToken>& dropped) const override;

};

class RecordingMongoPort final : public RecordingPort<tools::MongoToolPort> {
 public:
  using RecordingPort::RecordingPort;
  std::vector<std::string> list_collections(const std::string& connection_id,
                                            const std::optional<std::string>& database) const override;
  std::vector<tools::Json> sample_documents(const std::string& connection_id,
                                            const std::optional<std::string>& database,
                                            const std::string& collection, std::uint32_t size) const override;
  std::vector<tools::Json> find_documents(const std::string& connection_id, const std::optional<std::string>& database,
                                          const std::string& collection, const tools::Json& filter,
                                          const std::optional<tools::Json>& projection,
                                          std::uint32_t limit) const override;

};

/// The context with every present port replaced by its recording wrapper, all
/// sharing `recorder`; absent ports stay absent and every other field is kept.
/// Throws std::invalid_argument when `recorder` is null.
tools::ToolContext with_recording_ports(tools::ToolContext context, std::shared_ptr<PortErrorRecorder> recorder);

}  // namespace quorvelin::services::mcp
