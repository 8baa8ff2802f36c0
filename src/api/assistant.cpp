// The assistant's chat commands: the chat itself, conversations (list, messages,
// delete), the schema context of a chat, and the cancel of a running chat stream.
#include "api/list_text.h"
#include "base/dispatcher/command_table.h"
#include "base/error/app_error.h"
#include "services/assistant/chat_pipeline.h"
#include "services/assistant/chat_request.h"
#include "services/assistant/configurations.h"
#include "services/assistant/provider_factory.h"
#include "services/database/database_service.h"
#include "services/assistant/conversations.h"
#include "services/assistant/stream_registry.h"
#include "state/services.h"
#include "support/log/span.h"

namespace quorvelin::api {

namespace sa = services::assistant;

namespace {
// Each command decodes its arguments by name, calls an assistant service with what the shared
// Services object holds, and turns the result into JSON. A chat takes a longer path: it gets the
// services, the stream registry, the event channel and a resolver that finds the provider once the
// request is known. Chat and cancel use the same registry, so a stream id given to cancel is
// looked up where the chat was told to work. The conversation commands also open a log span under
// the target named here.
constexpr const char* kTarget = "quorvelin::services::assistant";

// An absent filter is logged as "None", while an empty string stays empty, so the two can be told
// apart in a span.
std::string or_none(const std::optional<std::string>& v) { return v ? *v : std::string("None"); }

// The saved configuration a chat names (by id, else the first of its kind), with
// its key deciphered, built into a provider for this one request.
sa::ProviderResolver saved_provider(const std::shared_ptr<lib::Services>& services) {
  // The lambda holds the services by shared pointer and the endpoints by value, so it can be
  // called after the command that made it has returned. The endpoints are read once, here; the
  // configuration is read from storage on each call.
  return [services, endpoints = sa::provider_endpoints(services->settings)](const sa::ChatRequest& request) {
    // With an id, the provider type plays no part in the look-up and only names the provider in
    // the error below. An id that is not found does not fall back to the type.
    auto config = request.provider_config_id
                      ? sa::find_provider_config_by_id(*services->storage, *request.provider_config_id)
                      : sa::find_provider_config_by_type(*services->storage, request.provider_type);
    if (!config) {
      throw lib::AppError(lib::ErrorCode::AI_001, "No config found for provider: " +
                                                      std::string(domain::assistant::as_str(request.provider_type)));
    }
    return sa::create_provider(sa::with_decrypted_key(*config, services->storage->cipher()), endpoints);
  };
}
}  // namespace

void register_assistant_commands(lib::CommandTable& table) {
  table.add("assistant_chat_send", [](lib::Invocation& call) {
    auto services = call.services_shared();
    auto request = call.required<sa::ChatRequest>("request");
    // saved_provider only builds the resolver here. No configuration is read yet, so AI_001 can
    // only come once the chat calls it.
    auto deps = sa::chat_deps_of(services, services->assistant_streams, call.events_shared(), saved_provider(services));
    return sa::to_json(sa::chat_stream(deps, request));
  });
  table.add("assistant_conversations_list", [](lib::Invocation& call) {
    auto& services = call.services();
    auto connection_id = call.optional<std::string>("connectionId");
    auto database = call.optional<std::string>("database");
    support::log::Span span("list_conversations", kTarget,
                            {{"connection_id", or_none(connection_id)}, {"database", or_none(database)}});
    // Starting from an array makes an empty result [] and not null.
    lib::Json out = lib::Json::array();
    for (const auto& c : sa::list_conversations(*services.storage, connection_id, database)) {
      out.push_back(domain::assistant::to_json(c));
    }
    return out;
  });
  table.add_text("assistant_conversations_messages_list", [](lib::Invocation& call) {
    auto& services = call.services();
    auto id = call.required<std::string>("conversationId");
    support::log::Span span("list_messages_by_conversation", kTarget, {{"conversation_id", id}});
    // A long conversation is large: its text is written once, never held beside a tree.
    return list_text([&](std::string& out) { out = sa::messages_json(*services.storage, id); });
  });
  table.add("assistant_conversations_delete", [](lib::Invocation& call) {
    auto& services = call.services();
    auto id = call.required<std::string>("conversationId");
    support::log::Span span("delete_conversation", kTarget, {{"conversation_id", id}});
    sa::delete_conversation(*services.storage, id);
    return lib::Json(nullptr);
  });
  table.add("assistant_schema_context_get", [](lib::Invocation& call) {
    auto& services = call.services();
    auto connection_id = call.required<std::string>("connectionId");
    auto database = call.required<std::string>("databaseName");
    auto names = call.required<std::vector<std::string>>("tableNames");
    return sa::to_json(sa::get_schema_context(*services.schema, connection_id, database, names));
  });
  table.add("assistant_streams_cancel", [](lib::Invocation& call) {
    auto& services = call.services();
    auto id = call.required<std::string>("streamId");
    return lib::Json(services.assistant_streams->cancel(id));
  });
}

}  // namespace quorvelin::api
