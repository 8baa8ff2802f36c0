// Dispatcher: matches a page call to its command and answers it exactly once.
//
// Asynchronous commands are handed to the spawner and run detached; the
// dispatcher itself never blocks. Synchronous commands answer before `invoke`
// returns. Thread safety: `invoke` may be called from any thread.
#pragma once

#include <functional>
#include <memory>

#include "base/dispatcher/command_table.h"

namespace quorvelin::lib {

/// Runs a task on the worker pool without waiting for it.
using Spawner = std::function<void(std::function<void()>)>;

class Dispatcher {
 public:
  Dispatcher(CommandTable table, ManagedState state, Spawner spawner);

  /// False when no command has this exact name (the caller answers "Command {} not found").
  /// `window_label` names the window whose page sent the call.
  bool invoke(std::string_view name, CallArgs args, std::shared_ptr<CallResponder> responder,
              std::string window_label = "main");

  static std::string not_found_text(std::string_view name);

  const CommandTable& table() const { return table_; }
  const ManagedState& state() const { return state_; }

 private:
  void run(const Command& command, CallArgs args, const std::shared_ptr<CallResponder>& responder,
           std::string window_label) const;

  CommandTable table_;
  ManagedState state_;
  Spawner spawner_;
};

}  // namespace quorvelin::lib
