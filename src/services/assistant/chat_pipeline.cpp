/*
 * Runs one chat turn in a fixed order: register the stream, get the provider, check the
 * conversation's scope, store the user's message, run the model, store the answer, send Done. The
 * user's message is committed before the model is called, so a failed run leaves it stored without
 * an answer. The tool loop and plain_run both yield a LoopOutcome, so storing and reporting are
 * shared. A failure of the run is sent as an Error event and thrown; failures before or after it
 * are only thrown.
 */
#include "services/assistant/chat_pipeline.h"

#include <fmt/format.h>

#include "base/error/app_error.h"
#include "domain/connections/uuid.h"
#include "repositories/assistant/mapper.h"
#include "services/assistant/conversations.h"
#include "services/assistant/dialects/engine_profile.h"
#include "services/assistant/dialects/keyword_scan.h"
#include "services/assistant/loop_runner.h"
#include "services/assistant/system_prompt.h"
#include "support/log/span.h"

namespace quorvelin::services::assistant {

namespace mapper = repositories::assistant;
using lib::AppError;
using lib::ErrorCode;

Json to_json(const ChatResponse& r) {
  Json out = Json::object();
  out["conversation_id"] = r.conversation_id;
  out["message_id"] = r.message_id;
  out["content"] = r.content;
  out["model"] = r.model;
  out["usage"] = nullptr;
  return out;
}

std::string conversation_title(std::string_view message) {
  const std::string_view trimmed = dialects::keyword_scan::trim_unicode(message);
  if (trimmed.size() <= 50) return std::string(trimmed);
  // The limit counts bytes, not characters. If a three-byte character fills bytes 49 to 51, cut
  // moves from 50 to 49 and the title ends before that character.
  std::size_t cut = 50;
  // Back off continuation bytes so the cut lands between characters.
  while (cut > 0 && (static_cast<unsigned char>(trimmed[cut]) & 0xC0) == 0x80) --cut;
  return std::string(trimmed.substr(0, cut)) + "...";
}

namespace {

domain::UtcTime now() { return std::chrono::system_clock::now(); }

// Refuses a request whose connection or database differs from the one stored with the
// conversation. When either side names none, that check passes, so a conversation without a
// connection can be continued from any.
void check_scope(const AiConversation& row, const ChatRequest& request) {
  if (row.connection_id && request.connection_id && *row.connection_id != *request.connection_id) {
    throw AppError(ErrorCode::AI_010,
                   fmt::format("Conversation '{}' is scoped to connection '{}'. Start a new conversation to chat "
                               "with connection '{}'.",
                               row.id, *row.connection_id, *request.connection_id));
  }
  if (row.database && request.database && *row.database != *request.database) {
    throw AppError(ErrorCode::AI_010,
                   fmt::format("Conversation '{}' is scoped to database '{}'. Start a new conversation to chat with "
                               "database '{}'.",
                               row.id, *row.database, *request.database));
  }
}

// Streams a single turn without tools. The sink gathers text, usage and stop reason in the shared
// reply, which is copied into the outcome once stream has returned or a cancel has ended it.
LoopOutcome plain_run(const ChatDeps& deps, const providers::ai::AiProvider& provider, const ChatRequest& request,
                      std::vector<da::ChatMessage> messages, const std::string& event_name,
                      const runtime::CancellationToken& cancel) {
  auto reply = std::make_shared<PlainReply>();
  bool cancelled = false;
  try {
    provider.stream(std::move(messages), request.model, request.max_tokens,
                    plain_turn_sink(reply, deps.emitter, event_name), cancel);
  } catch (const AppError&) {
    // An AppError after a cancel is taken as the cancel's effect: the text received so far is kept
    // and later stored as the answer. Without a cancel the error goes on to chat_stream.
    if (!cancel.is_cancelled()) throw;
    cancelled = true;
  }
  LoopOutcome out;
  {
    // Text and facts have separate mutexes, taken one after the other and never together, so no
    // lock order arises here.
    std::lock_guard lock(reply->text_mutex);
    out.text = reply->text;
  }
  {
    std::lock_guard lock(reply->facts_mutex);
    out.usage = reply->usage;
    out.stop_reason = cancelled ? std::optional(da::StopReason::Cancelled) : reply->stop_reason;
  }
  return out;
}

}  // namespace

ChatResponse chat_stream(const ChatDeps& deps, const ChatRequest& request) {
  support::log::Span span("chat_stream", "quorvelin::services::assistant",
                          {{"stream_id", request.stream_id}, {"provider_type", da::as_str(request.provider_type)}});
  const auto cancel = deps.streams->register_stream(request.stream_id);
  // The guard needs a name: as an unnamed temporary it would be destroyed at the end of this
  // statement instead of when the turn returns or throws.
  StreamRegistry::Guard registered(*deps.streams, request.stream_id);

  // Resolved before anything is written, so a missing provider configuration leaves no new
  // conversation behind.
  const SharedAiProvider provider = deps.provider(request);

  const bool is_new = !request.conversation_id;
  const std::string conversation_id = is_new ? domain::new_uuid_v4() : *request.conversation_id;
  if (!is_new) {
    std::optional<AiConversation> row;
    {
      auto guard = deps.storage->lock();
      row = mapper::find_conversation(guard.db(), conversation_id);
    }
    if (row) check_scope(*row, request);
  }

  AiMessage user;
  user.id = domain::new_uuid_v4();
  user.conversation_id = conversation_id;
  user.role = da::MessageRole::User;
  user.content = request.message;
  user.created_at = now();
  const std::string title = conversation_title(request.message);
  {
    auto guard = deps.storage->lock();
    // One transaction covers both inserts, so a new conversation never appears in the store
    // without its first message.
    lib::Transaction tx(guard, lib::TransactionMode::Deferred);
    if (is_new) {
      AiConversation c;
      c.id = conversation_id;
      c.provider_type = request.provider_type;
      c.model = request.model;
      c.title = title;
      c.connection_id = request.connection_id;
      c.database = request.database;
      c.created_at = now();
      c.updated_at = now();
      mapper::insert_conversation(guard.db(), c);
    }
    mapper::insert_message(guard.db(), user);
    tx.commit();
  }

  // The new message reaches the model through this reload, as it is not added separately; the load
  // must therefore stay after the commit.
  const auto history = history_for_provider(load_messages(*deps.storage, conversation_id), now());
  const bool tool_mode = request.connection_id.has_value() && provider->supports_tools();

  dialects::EngineProfile profile;
  // Read only in tool mode, where the engine's parsed type replaces it first.
  domain::DatabaseType type = domain::DatabaseType::Sqlite;
  tools::ToolRegistry registry;
  std::vector<da::ToolDefinition> definitions;
  if (tool_mode) {
    // Getting the name may open the connection. This runs before the try block, so an error here
    // is thrown without an Error event.
    const std::string engine = deps.engine_name(*request.connection_id);
    auto parsed = domain::parse_alias(engine);
    if (!parsed) throw AppError(ErrorCode::SYS_003, fmt::format("Unknown database type '{}' for connection", engine));
    type = *parsed;
    profile = dialects::engine_profile(type);
    registry = deps.tools(profile.tool_family);
    definitions = registry.definitions();
  }
  const std::string prompt = build_system_prompt(tool_mode, profile, request.context, request.system_prompt);
  auto messages = provider_messages(prompt, history);
  const std::string event_name = stream_event_name(request.stream_id);

  LoopOutcome outcome;
  try {
    if (tool_mode) {
      std::optional<std::string> database;
      // A name made only of white space counts as none and falls back to the connection's
      // configured database; any other name is passed on untrimmed.
      if (request.database && !dialects::keyword_scan::trim_unicode(*request.database).empty()) {
        database = request.database;
      } else if (deps.configured_database) {
        try {
          database = deps.configured_database(*request.connection_id);
        } catch (const std::exception&) {
          database.reset();  // an unreadable stored connection names no database
        }
      }
      const auto context = deps.tool_context(*request.connection_id, type, database);
      const ProviderStreamer streamer(request.model, request.max_tokens, provider);
      LoopInputs in;
      in.messages = std::move(messages);
      in.tools = std::move(definitions);
      // registry, context and streamer are lent by address and belong to this call, so they have
      // to outlive the loop's run.
      in.registry = &registry;
      in.context = &context;
      in.streamer = &streamer;
      in.sink = ui_forward_sink(deps.emitter, event_name);
      in.cancel = cancel;
      outcome = loop_runner::run(std::move(in));
    } else {
      outcome = plain_run(deps, *provider, request, std::move(messages), event_name, cancel);
    }
  } catch (const AppError& e) {
    send_to_ui(deps.emitter.get(), event_name, da::event::Error{e.to_string()});
    throw;
  } catch (const std::exception& e) {
    // Other exceptions are wrapped as AI_005, so the page and the caller get the same error.
    AppError error(ErrorCode::AI_005, e.what());
    send_to_ui(deps.emitter.get(), event_name, da::event::Error{error.to_string()});
    throw error;
  }

  AiMessage answer;
  // plain_run sets no blocks, so its answer is stored as plain text, as is a tool run that ends
  // without any.
  if (outcome.blocks && !outcome.blocks->empty()) {
    answer = AiMessage::from_blocks(domain::new_uuid_v4(), conversation_id, da::MessageRole::Assistant,
                                    *outcome.blocks, now());
  } else {
    answer.id = domain::new_uuid_v4();
    answer.conversation_id = conversation_id;
    answer.role = da::MessageRole::Assistant;
    answer.content = outcome.text;
    answer.created_at = now();
  }
  {
    auto guard = deps.storage->lock();
    lib::Transaction tx(guard, lib::TransactionMode::Deferred);
    mapper::insert_message(guard.db(), answer);
    mapper::touch_conversation(guard.db(), conversation_id);
    if (is_new) mapper::set_conversation_title(guard.db(), conversation_id, conversation_title(request.message));
    tx.commit();
  }
  // Sent after the commit, so a page that reloads the conversation on Done finds the answer under
  // this id.
  send_to_ui(deps.emitter.get(), event_name, da::event::Done{answer.id, outcome.usage, outcome.stop_reason});
  // The caller gets outcome.text even when the stored answer was built from blocks.
  return ChatResponse{conversation_id, answer.id, outcome.text, request.model};
}

}  // namespace quorvelin::services::assistant
