/*
 * Drives a chat between a model and its tools: a pass streams one turn, copies what was recorded,
 * appends it as an assistant message, runs the requested tools in order and appends their results
 * as a user message. The message list is the working state, and the index first_own separates the
 * caller's messages from those added here. Reply text and token usage build up across turns, and
 * finish packs them into the outcome.
 */
#include "services/assistant/loop_runner.h"

#include <fmt/format.h>

#include "base/error/app_error.h"
#include "support/log/logger.h"

namespace quorvelin::services::assistant {

namespace {

constexpr support::log::Logger kLog("quorvelin::services::assistant::loop_runner");

// An unknown name or a thrown standard exception becomes an error result under the same use.id, so
// the loop goes on and the model can react to it.
da::ToolResult run_tool(const da::ToolUse& use, const tools::ToolRegistry& registry,
                        const tools::ToolContext& context) {
  auto tool = registry.find(use.name);
  if (!tool) {
    std::string names;
    for (const auto& d : registry.definitions()) {
      if (!names.empty()) names += ", ";
      names += d.name;
    }
    return da::ToolResult{use.id, da::ToolResultText{fmt::format("Unknown tool '{}'. Available: {}.", use.name, names)},
                          true};
  }
  const bool debug = assistant_debug_enabled();
  if (debug) kLog.info("tool call {} {} input={}", use.id, use.name, debug_render(use.input));
  tools::ToolOutput output;
  try {
    output = tool->execute(use.input, context);
  } catch (const lib::AppError& e) {
    output = tools::ToolOutput::error(e.to_string());
  } catch (const std::exception& e) {
    // Tools answer their failures; anything escaping is still only this call's failure.
    output = tools::ToolOutput::error(e.what());
  }
  da::ToolResult result;
  result.tool_use_id = use.id;
  result.is_error = output.is_error;
  // An output is taken to hold either JSON or text: when as_json() is null, as_text() is
  // dereferenced.
  if (const auto* json = output.as_json()) {
    result.content = da::ToolResultJson{*json};
  } else {
    result.content = da::ToolResultText{*output.as_text()};
  }
  if (assistant_debug_enabled()) {
    kLog.info("tool result {} is_error={} {}", use.id, result.is_error,
              output.as_json() ? debug_render(*output.as_json()) : *output.as_text());
  }
  return result;
}

// The message gets this turn's text alone, while reply grows over the run: "Checking. " and then
// "Done." leave "Checking. Done." in reply.
void append_turn(std::vector<da::ChatMessage>& messages, std::string& reply, const std::string& text,
                 const std::vector<da::ToolUse>& uses) {
  reply += text;
  auto blocks = turn_blocks(text, uses);
  da::ChatMessage m;
  m.role = "assistant";
  m.content = text;
  m.content_blocks = std::move(blocks);
  messages.push_back(std::move(m));
}

LoopOutcome finish(const std::vector<da::ChatMessage>& messages, std::size_t first_own, std::string text,
                   std::optional<da::TokenUsage> usage, std::optional<da::StopReason> stop) {
  LoopOutcome out;
  out.text = std::move(text);
  out.usage = usage;
  out.stop_reason = stop;
  std::vector<da::ContentBlock> blocks;
  // With three messages passed in, first_own is 3 and collection starts at index 3. Tool results
  // are gathered too, since their messages also carry blocks.
  for (std::size_t i = first_own; i < messages.size(); ++i) {
    if (!messages[i].content_blocks) continue;
    for (const auto& b : *messages[i].content_blocks) blocks.push_back(b);
  }
  if (!blocks.empty()) out.blocks = std::move(blocks);
  return out;
}

}  // namespace

std::optional<da::TokenUsage> add_usage(const std::optional<da::TokenUsage>& a,
                                        const std::optional<da::TokenUsage>& b) {
  if (a && b) {
    da::TokenUsage sum;
    // 10 and 5 plus 20 and 7 give 30 prompt, 12 completion and 42 total tokens; the inputs' own
    // totals are not read.
    sum.prompt_tokens = a->prompt_tokens + b->prompt_tokens;
    sum.completion_tokens = a->completion_tokens + b->completion_tokens;
    sum.total_tokens = sum.prompt_tokens + sum.completion_tokens;
    return sum;
  }
  return a ? a : b;
}

namespace loop_runner {

LoopOutcome run(LoopInputs in) {
  std::vector<da::ChatMessage> messages = std::move(in.messages);
  // Must be taken before anything is appended.
  const std::size_t first_own = messages.size();
  std::string reply;
  std::optional<da::TokenUsage> usage;
  unsigned turns = 0;

  if (assistant_debug_enabled()) {
    std::string names;
    for (const auto& t : in.tools) names += (names.empty() ? "" : ", ") + t.name;
    kLog.info("tools offered: [{}]", names);
  }

  for (;;) {
    if (in.cancel.is_cancelled()) return finish(messages, first_own, reply, usage, da::StopReason::Cancelled);
    // With a bound of 8, turns 1 to 8 run and the ninth pass throws; a bound of 0 throws before
    // any turn. Cancellation is tested first, so it wins over the bound.
    if (++turns > in.max_turns) {
      throw lib::AppError(lib::ErrorCode::AI_005,
                          fmt::format("Agentic loop exceeded {} iterations without converging.", in.max_turns));
    }
    // A new record per turn keeps one turn's text and tool calls out of the next.
    auto record = std::make_shared<TurnRecord>();
    bool cancelled = false;
    try {
      in.streamer->stream_turn(messages, in.tools, turn_recorder_sink(record, in.sink), in.cancel);
    } catch (const lib::AppError&) {
      if (!in.cancel.is_cancelled()) throw;
      cancelled = true;
    }
    // Providers never call the sink once the call returned, so the record is final.
    std::string text;
    std::vector<da::ToolUse> uses;
    std::optional<da::TokenUsage> turn_usage;
    std::optional<da::StopReason> stop;
    {
      std::lock_guard lock(record->mutex);
      text = record->text;
      uses = record->tool_uses;
      turn_usage = record->usage;
      stop = record->stop_reason;
    }
    // Done before the cancelled branch so that tokens recorded by a cut-off turn still count.
    usage = add_usage(usage, turn_usage);
    if (cancelled) {
      reply += text;
      if (!text.empty() || !uses.empty()) {
        // append_turn adds the text to the string it is given, and reply already has it, so a
        // throwaway takes the second copy. Tool calls of a cancelled turn are kept in the message
        // but not run.
        std::string nothing;
        append_turn(messages, nothing, text, uses);
      }
      return finish(messages, first_own, reply, usage, da::StopReason::Cancelled);
    }
    append_turn(messages, reply, text, uses);
    // A missing stop reason also differs from ToolUse, so such a turn ends the run.
    if (stop != da::StopReason::ToolUse) return finish(messages, first_own, reply, usage, stop);
    if (uses.empty()) {
      throw lib::AppError(lib::ErrorCode::AI_005, "Provider reported stop_reason=tool_use with no tool blocks.");
    }
    std::vector<da::ContentBlock> results;
    // Results keep the order of the calls. Registry and context must be set by the time a tool is
    // requested.
    for (const auto& use : uses) results.emplace_back(run_tool(use, *in.registry, *in.context));
    da::ChatMessage answer;
    answer.role = "user";
    answer.content_blocks = std::move(results);
    messages.push_back(std::move(answer));
  }
}

}  // namespace loop_runner

}  // namespace quorvelin::services::assistant
