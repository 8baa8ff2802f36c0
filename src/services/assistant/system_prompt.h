// The system message of every chat turn: a short plain form (with the schema the
// page sent, if any) for chats without tools, and the tool form that teaches the
// model the database tools and forbids running queries for the user. The request's
// own instructions follow either form.
//
// Pure: the same inputs always give the same text. Never fails.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "services/assistant/chat_request.h"
#include "services/assistant/dialects/engine_profile.h"

namespace quorvelin::services::assistant {

/// `profile` is read only in tool mode, `context` only in the plain form.
std::string build_system_prompt(bool tool_mode, const dialects::EngineProfile& profile,
                                const std::optional<SchemaContext>& context,
                                const std::optional<std::string>& system_prompt);

/// The fixed pieces, for the tests that hold them to their sizes.
namespace prompt_text {
extern const std::string_view kPlain;
extern const std::string_view kWorkflow;
extern const std::string_view kExample;
extern const std::string_view kHardConstraints;
extern const std::string_view kResponseStyle;
extern const std::string_view kKeyValueNotes;
extern const std::string_view kDocumentNotes;
}  // namespace prompt_text

}  // namespace quorvelin::services::assistant
