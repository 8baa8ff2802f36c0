/*
 * Gives a command body its managed states and decoded arguments, turning whatever is missing or
 * malformed into a CallFailure that names the command. Every argument read passes through
 * `member`, which finds the JSON value; the header's templates then decode it, and decoding errors
 * come back through `fail_decode`. The managed states are held by reference, so the ManagedState
 * given to the constructor must outlive the invocation.
 */
#include "base/dispatcher/invocation.h"

#include <fmt/format.h>

namespace quorvelin::lib {

// Static so that `member` can return a reference to it for an absent key without the reference
// dangling.
const Json Invocation::kNull = nullptr;

Invocation::Invocation(std::string command, CallArgs args, const ManagedState& state, std::string window_label)
    : command_(std::move(command)), window_label_(std::move(window_label)), args_(std::move(args)), state_(state) {}

namespace {
[[noreturn]] void state_missing(std::string_view field, const std::string& command) {
  throw CallFailure(fmt::format(
      "state not managed for field `{}` on command `{}`. You must call `.manage()` before using this command",
      field, command));
}
}  // namespace

// The temporary shared_ptr ends with this statement; the reference stays valid because the managed
// state keeps its own owner.
Services& Invocation::services() const { return *services_shared(); }

std::shared_ptr<Services> Invocation::services_shared() const {
  if (!state_.services) state_missing("services", command_);
  return state_.services;
}

services::mcp::McpLifecycle& Invocation::lifecycle() const { return *lifecycle_shared(); }

std::shared_ptr<services::mcp::McpLifecycle> Invocation::lifecycle_shared() const {
  if (!state_.lifecycle) state_missing("lifecycle", command_);
  return state_.lifecycle;
}

EventEmitter& Invocation::events() const { return *state_.events; }

// A byte payload fails even for an optional key, whereas JSON that is not an object merely counts
// as lacking the key. A key present with null is returned as it is, even when required, and left
// to the decoder.
const Json& Invocation::member(std::string_view key, bool required) const {
  if (std::holds_alternative<std::vector<std::uint8_t>>(args_)) {
    throw CallFailure(fmt::format(
        "invalid args `{}` for command `{}`: command {} expected a value for key {} but the IPC call used a bytes payload",
        key, command_, command_, key));
  }
  const Json& args = std::get<Json>(args_);
  if (args.is_object()) {
    auto it = args.find(std::string(key));
    if (it != args.end()) return *it;
  }
  if (required) {
    throw CallFailure(fmt::format("invalid args `{}` for command `{}`: command {} missing required key {}", key,
                                  command_, command_, key));
  }
  return kNull;
}

void Invocation::fail_decode(std::string_view key, const std::string& text) const {
  throw CallFailure(fmt::format("invalid args `{}` for command `{}`: {}", key, command_, text));
}

// "__CHANNEL__:7" opens id "7". The prefix must stand at position 0, and a missing channel factory
// gives the same error as a wrong prefix.
std::shared_ptr<Channel> Invocation::channel(std::string_view key) const {
  auto text = required<std::string>(key);
  if (text.rfind(kChannelPrefix, 0) != 0 || !state_.channels) {
    fail_decode(key, fmt::format("invalid value: string \"{}\", expected a string representing a Channel", text));
  }
  return state_.channels->open(text.substr(kChannelPrefix.size()));
}

}  // namespace quorvelin::lib
