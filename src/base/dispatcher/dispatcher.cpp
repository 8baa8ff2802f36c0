#include "base/dispatcher/dispatcher.h"

#include <fmt/format.h>

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <optional>

#include "base/error/app_error.h"

namespace quorvelin::lib {
namespace {

// Past this size an answer's pages are handed back once it was written: the
// allocator would otherwise keep a large list's peak for the rest of the process.
constexpr std::size_t kReturnMemoryAfter = std::size_t{1} << 20;

void return_memory(std::size_t answer_size) {
#ifdef __GLIBC__
  if (answer_size >= kReturnMemoryAfter) malloc_trim(0);
#else
  (void)answer_size;
#endif
}

}  // namespace

Dispatcher::Dispatcher(CommandTable table, ManagedState state, Spawner spawner)
    : table_(std::move(table)), state_(std::move(state)), spawner_(std::move(spawner)) {}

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
  Json result;
  std::optional<std::string> text_result;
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
    responder->resolve(*text_result);
    const std::size_t size = text_result->size();
    text_result.reset();
    return_memory(size);
    return;
  }
  std::string text;
  try {
    text = result.dump();
  } catch (const nlohmann::json::exception& e) {
    responder->reject_text(e.what());
    return;
  }
  result = Json();
  responder->resolve(text);
  const std::size_t size = text.size();
  text = std::string();
  return_memory(size);
}

}  // namespace quorvelin::lib
