#include "base/dispatcher/dispatcher.h"

#include <fmt/format.h>

#include <optional>

#include "base/error/app_error.h"
#include "base/memory/allocator.h"
#include "support/json/writer.h"

namespace quorvelin::lib {
namespace {

// Past this size an answer's pages are handed back once it was written: the
// allocator would otherwise keep a large list's peak for the rest of the process.
constexpr std::size_t kReturnMemoryAfter = std::size_t{1} << 20;
// Freed memory the allocator may keep across calls. A call with a small answer can
// still have freed a lot (a filter over every saved connection), each worker
// thread into its own arena; past this the pages go back too.
constexpr std::size_t kHeldFreeLimit = std::size_t{8} << 20;

void return_memory(std::size_t answer_size) {
  if (answer_size >= kReturnMemoryAfter || allocator::held_free_bytes() >= kHeldFreeLimit) {
    allocator::give_back();
  }
}

// Gives memory back when a call ends, whichever way it answered.
class ReturnMemoryOnExit {
 public:
  ReturnMemoryOnExit() = default;
  ReturnMemoryOnExit(const ReturnMemoryOnExit&) = delete;
  ReturnMemoryOnExit& operator=(const ReturnMemoryOnExit&) = delete;
  ~ReturnMemoryOnExit() { return_memory(answer_size); }
  std::size_t answer_size = 0;
};

}  // namespace

Dispatcher::Dispatcher(CommandTable table, ManagedState state, Spawner spawner)
    : table_(std::move(table)), state_(std::move(state)), spawner_(std::move(spawner)) {
  allocator::fix_thresholds();
}

std::string Dispatcher::not_found_text(std::string_view name) { return fmt::format("Command {} not found", name); }

bool Dispatcher::invoke(std::string_view name, CallArgs args, std::shared_ptr<CallResponder> responder,
                        std::string window_label) {
  const Command* command = table_.find(name);
  if (command == nullptr) return false;
  if (command->mode == CommandMode::Sync) {
    run(*command, std::move(args), responder, std::move(window_label));
    return true;
  }
  // The table outlives every task: it is built once and lives with the process.
  spawner_([this, command, args = std::move(args), responder = std::move(responder),
            window_label = std::move(window_label)]() mutable {
    run(*command, std::move(args), responder, std::move(window_label));
  });
  return true;
}

void Dispatcher::run(const Command& command, CallArgs args, const std::shared_ptr<CallResponder>& responder,
                     std::string window_label) const {
  ReturnMemoryOnExit give_back;  // declared first: runs after every other local is freed
  Json result;
  std::optional<TextAnswer> text_result;
  try {
    Invocation call(command.name, std::move(args), state_, std::move(window_label));
    if (command.text_body) {
      text_result = command.text_body(call);
    } else {
      result = command.body(call);
    }
  } catch (const CallFailure& failure) {
    responder->reject_text(failure.what());
    return;
  } catch (const AppError& error) {
    responder->reject(error.to_json_text());
    return;
  } catch (const std::exception& e) {
    // A fault in a body, not a user error: still one answer, in the error form the page reads.
    responder->reject(AppError(ErrorCode::SYS_010, e.what()).to_json_text());
    return;
  } catch (...) {
    responder->reject(AppError::from_code(ErrorCode::SYS_010).to_json_text());
    return;
  }
  if (text_result) {
    responder->resolve(text_result->text());
    give_back.answer_size = text_result->text().size();
    return;
  }
  std::string text;
  try {
    // Large answers (a conversation's messages, a schema) are mostly long strings.
    text = support::json::dump_strict(result);
  } catch (const nlohmann::json::exception& e) {
    responder->reject_text(e.what());
    return;
  }
  result = Json();
  responder->resolve(text);
  give_back.answer_size = text.size();
}

}  // namespace quorvelin::lib
