// One user turn of an assistant conversation: find or create the conversation,
// store the user's message, let the model answer (the agent loop when the chat
// has a connection and the provider takes tools, else one plain streamed turn),
// store the answer as one message, and send the run's events to the page.
//
// The store lock is held only for single statements and the two short
// transactions, never while the provider or a tool is awaited.
// Errors: AppError; a failure of the run itself is also sent as one `error` event.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/store/storage.h"
#include "domain/connections/database_type.h"
#include "services/assistant/chat_request.h"
#include "services/assistant/provider_streamer.h"
#include "services/assistant/stream_registry.h"
#include "services/assistant/tool_context.h"
#include "services/assistant/tools/registry.h"

namespace quorvelin::services::assistant {

/// The provider for a request's configuration (by provider_config_id, else by
/// provider_type), key deciphered. Throws AI_001 "No config found for provider: {}",
/// or the store's or the cipher's error.
using ProviderResolver = std::function<SharedAiProvider(const ChatRequest&)>;
/// The tools of an engine's family (tests add scripted ones here).
using ToolSource = std::function<tools::ToolRegistry(ToolFamily)>;

struct ChatDeps {
  std::shared_ptr<lib::Storage> storage;
  std::shared_ptr<StreamRegistry> streams;
  std::shared_ptr<lib::EventEmitter> emitter;
  ProviderResolver provider;
  ToolSource tools = tools::tools_for_family;
  /// The live engine's name (connecting when needed); throws the pool's error.
  std::function<std::string(const std::string& connection_id)> engine_name;
  /// The stored connection's default database.
  std::function<std::optional<std::string>(const std::string& connection_id)> configured_database;
  std::function<tools::ToolContext(const std::string& connection_id, domain::DatabaseType type,
                                   const std::optional<std::string>& database)>
      tool_context;
};

/// The dependencies over the shared application state (anything with its
/// members' names), with the given provider resolver.
template <class AppServices, class Streams>
ChatDeps chat_deps_of(const std::shared_ptr<AppServices>& app, std::shared_ptr<Streams> streams,
                      std::shared_ptr<lib::EventEmitter> emitter, ProviderResolver provider) {
  ChatDeps deps;
  deps.storage = app->storage;
  deps.streams = std::move(streams);
  deps.emitter = std::move(emitter);
  deps.provider = std::move(provider);
  deps.engine_name = [app](const std::string& id) { return app->database->engine_name(id); };
  deps.configured_database = [app](const std::string& id) { return connection_configured_database(*app, id); };
  deps.tool_context = [app](const std::string& id, domain::DatabaseType type,
                            const std::optional<std::string>& database) {
    return build_tool_context(*app, app->schema, id, type, database);
  };
  return deps;
}

struct ChatResponse {
  std::string conversation_id;
  std::string message_id;
  std::string content;
  std::string model;
};
/// {"conversation_id","message_id","content","model","usage":null}.
Json to_json(const ChatResponse& response);

ChatResponse chat_stream(const ChatDeps& deps, const ChatRequest& request);

/// The message trimmed of Unicode white space; past 50 bytes cut at the last
/// character boundary at or before byte 50 and followed by "...".
std::string conversation_title(std::string_view message);

}  // namespace quorvelin::services::assistant
