// AssistantTool: one database tool a model may call, shared by the in-app
// assistant and the agent server. Tools are stateless and shared; `execute`
// blocks (run it as a runtime task) and never throws: every failure comes back
// as an error text for the model.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "domain/assistant/assistant_types.h"
#include "domain/connections/database_type.h"
#include "runtime/cancellation_token.h"
#include "services/assistant/tools/ports.h"

namespace quorvelin::services::assistant::tools {

using domain::assistant::ToolDefinition;

/// JSON content on success, text content flagged as an error on any failure.
struct ToolOutput {
  std::variant<Json, std::string> content;
  bool is_error = false;

  static ToolOutput json(Json value) { return {std::move(value), false}; }
  static ToolOutput error(std::string text) { return {std::move(text), true}; }
  const Json* as_json() const { return std::get_if<Json>(&content); }
  const std::string* as_text() const { return std::get_if<std::string>(&content); }
};

/// The per-call view of one connection and its ports; borrowed for one call.
struct ToolContext {
  std::string connection_id;
  std::optional<std::string> database;
  std::shared_ptr<const StatementRunner> runner;
  std::shared_ptr<const SchemaReaderPort> schema;
  std::shared_ptr<const MongoToolPort> mongo;
  std::shared_ptr<const RedisToolPort> redis;
  std::shared_ptr<const ApprovedWritePort> approved_writer;
  domain::DatabaseType database_type = domain::DatabaseType::Sqlite;
  /// Cancelled when the caller drops the pending call.
  std::optional<runtime::CancellationToken> dropped;
};

class AssistantTool {
 public:
  virtual ~AssistantTool() = default;
  virtual std::string_view name() const = 0;
  virtual ToolDefinition definition() const = 0;
  /// What agents see instead of the definition's description.
  virtual std::optional<std::string_view> mcp_description() const { return std::nullopt; }
  /// An error message for arguments the tool refuses outright.
  virtual std::optional<std::string> validate_arguments(const Json& /*arguments*/) const { return std::nullopt; }
  /// True for tools that return stored data rather than catalogue facts.
  virtual bool reads_data() const { return false; }
  virtual bool may_write() const { return false; }
  virtual ToolOutput execute(Json arguments, const ToolContext& context) const = 0;
};

}  // namespace quorvelin::services::assistant::tools
