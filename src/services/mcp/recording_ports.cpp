#include "services/mcp/recording_ports.h"

#include <stdexcept>
#include <utility>

namespace quorvelin::services::mcp {

tools::StatementRows RecordingStatementRunner::run(const std::string& connection_id, const std::string& statement,
                                                   std::uint32_t limit) const {
  return forward([&](const auto& inner) { return inner.run(connection_id, statement, limit); });
}

tools::StatementRows RecordingStatementRunner::run_until_dropped(
    const std::string& connection_id, const std::string& statement, std::uint32_t limit,
    const std::optional<runtime::CancellationToken>& dropped) const {
  return forward([&](const auto& inner) { return inner.run_until_dropped(connection_id, statement, limit, dropped); });
}

std::vector<std::string> RecordingSchemaReader::list_databases(const std::string& connection_id) const {
  return forward([&](const auto& inner) { return inner.list_databases(connection_id); });
}

std::vector<tools::TableEntry> RecordingSchemaReader::list_tables(const std::string& connection_id,
                                                                  const std::optional<std::string>& database) const {
  return forward([&](const auto& inner) { return inner.list_tables(connection_id, database); });
}

std::vector<tools::TableDescription> RecordingSchemaReader::describe_tables(
    const std::string& connection_id, const std::optional<std::string>& database,
    const std::vector<std::string>& names) const {
  return forward([&](const auto& inner) { return inner.describe_tables(connection_id, database, names); });
}

tools::ExplainPlan RecordingSchemaReader::explain(const std::string& connection_id,
                                                  const std::string& statement) const {
  return forward([&](const auto& inner) { return inner.explain(connection_id, statement); });
}

std::vector<tools::ColumnMatch> RecordingSchemaReader::search_columns(const std::string& connection_id,
                                                                      const std::optional<std::string>& database,
                                                                      const std::string& pattern) const {
  return forward([&](const auto& inner) { return inner.search_columns(connection_id, database, pattern); });
}

std::vector<tools::Json> RecordingSchemaReader::sample_values(const std::string& connection_id,
                                                              const std::optional<std::string>& database,
                                                              const std::string& table, const std::string& column,
                                                              std::uint32_t limit) const {
  return forward([&](const auto& inner) { return inner.sample_values(connection_id, database, table, column, limit); });
}

tools::WriteResult RecordingApprovedWriter::execute(const std::string& connection_id, const std::string& statement,
                                                    std::uint32_t limit) const {
  return forward([&](const auto& inner) { return inner.execute(connection_id, statement, limit); });
}

tools::WriteResult RecordingApprovedWriter::execute_until_dropped(
    const std::string& connection_id, const std::string& statement, std::uint32_t limit,
    const std::optional<runtime::CancellationToken>& dropped) const {
  return forward(
      [&](const auto& inner) { return inner.execute_until_dropped(connection_id, statement, limit, dropped); });
}

tools::RedisKeyPage RecordingRedisPort::list_keys(const std::string& connection_id,
                                                  const std::optional<std::string>& database,
                                                  const std::string& pattern, const std::optional<std::string>& cursor,
                                                  std::uint32_t limit) const {
  return forward([&](const auto& inner) { return inner.list_keys(connection_id, database, pattern, cursor, limit); });
}

tools::RedisKeyProbe RecordingRedisPort::get_key(const std::string& connection_id,
                                                 const std::optional<std::string>& database,
                                                 const std::string& key) const {
  return forward([&](const auto& inner) { return inner.get_key(connection_id, database, key); });
}

tools::RedisKeyPage RecordingRedisPort::list_keys_until_dropped(
    const std::string& connection_id, const std::optional<std::string>& database, const std::string& pattern,
    const std::optional<std::string>& cursor, std::uint32_t limit,
    const std::optional<runtime::CancellationToken>& dropped) const {
  return forward([&](const auto& inner) {
    return inner.list_keys_until_dropped(connection_id, database, pattern, cursor, limit, dropped);
  });
}

tools::RedisKeyProbe RecordingRedisPort::get_key_until_dropped(
    const std::string& connection_id, const std::optional<std::string>& database, const std::string& key,
    const std::optional<runtime::CancellationToken>& dropped) const {
  return forward([&](const auto& inner) { return inner.get_key_until_dropped(connection_id, database, key, dropped); });
}

std::vector<std::string> RecordingMongoPort::list_collections(const std::string& connection_id,
                                                              const std::optional<std::string>& database) const {
  return forward([&](const auto& inner) { return inner.list_collections(connection_id, database); });
}

std::vector<tools::Json> RecordingMongoPort::sample_documents(const std::string& connection_id,
                                                              const std::optional<std::string>& database,
                                                              const std::string& collection,
                                                              std::uint32_t size) const {
  return forward([&](const auto& inner) { return inner.sample_documents(connection_id, database, collection, size); });
}

std::vector<tools::Json> RecordingMongoPort::find_documents(const std::string& connection_id,
                                                            const std::optional<std::string>& database,
                                                            const std::string& collection, const tools::Json& filter,
                                                            const std::optional<tools::Json>& projection,
                                                            std::uint32_t limit) const {
  return forward([&](const auto& inner) { return inner.find_documents(connection_id, database, collection, filter, projection, limit);
  });
}

tools::ToolContext with_recording_ports(tools::ToolContext context, std::shared_ptr<PortErrorRecorder> recorder) {
  if (!recorder) throw std::invalid_argument("recording ports need the call's error recorder");
  if (context.runner) context.runner = std::make_shared<RecordingStatementRunner>(context.runner, recorder);
  if (context.schema) context.schema = std::make_shared<RecordingSchemaReader>(context.schema, recorder);
  if (context.mongo) context.mongo = std::make_shared<RecordingMongoPort>(context.mongo, recorder);
  if (context.redis) context.redis = std::make_shared<RecordingRedisPort>(context.redis, recorder);
  if (context.approved_writer) {
    context.approved_writer = std::make_shared<RecordingApprovedWriter>(context.approved_writer, recorder);
  }
  return context;
}

}  // namespace quorvelin::services::mcp
