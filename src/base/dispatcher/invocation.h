// Invocation: what a command body sees of one call from the page.
//
// Bodies take their managed state first and then their arguments, in declaration
// order, through `required`/`optional`/`channel`; the first failure ends the call
// with the dispatcher's text and the body goes no further.
//
// Thread safety: one invocation belongs to one command task.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/dispatcher/arg_decode.h"
#include "base/dispatcher/transport.h"

namespace quorvelin::services::mcp {
class McpLifecycle;
}

namespace quorvelin::lib {

struct Services;
class WindowHost;

/// The arguments of a call: a JSON value, or a raw byte body.
using CallArgs = std::variant<Json, std::vector<std::uint8_t>>;

/// A failure before the body ran: answered as plain text.
class CallFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// The states registered before any call can arrive.
struct ManagedState {
  std::shared_ptr<Services> services;
  std::shared_ptr<services::mcp::McpLifecycle> lifecycle;
  std::shared_ptr<EventEmitter> events;
  std::shared_ptr<ChannelFactory> channels;
  /// The window operations of the shell; absent without a window (headless).
  std::shared_ptr<WindowHost> window;
};

class Invocation {
 public:
  Invocation(std::string command, CallArgs args, const ManagedState& state, std::string window_label = "main");

  const std::string& command() const { return command_; }
  /// The label of the window whose page sent the call ("main" for the main window).
  const std::string& window_label() const { return window_label_; }

  /// The "services" state; CallFailure when it was never registered.
  Services& services() const;
  std::shared_ptr<Services> services_shared() const;
  /// The "lifecycle" state of the MCP commands.
  services::mcp::McpLifecycle& lifecycle() const;
  std::shared_ptr<services::mcp::McpLifecycle> lifecycle_shared() const;
  /// Where events to the page go; always present.
  EventEmitter& events() const;
  std::shared_ptr<EventEmitter> events_shared() const { return state_.events; }
  /// The application's window operations, or null when there is no window.
  WindowHost* window() const { return state_.window.get(); }

  template <class T>
  T required(std::string_view key) const {
    const Json& v = member(key, /*required=*/true);
    return decode<T>(key, v);
  }

  /// Absent and null are the same: no value.
  template <class T>
  std::optional<T> optional(std::string_view key) const {
    const Json& v = member(key, /*required=*/false);
    if (v.is_null()) return std::nullopt;
    return decode<T>(key, v);
  }

  /// A channel argument ("__CHANNEL__:<id>").
  std::shared_ptr<Channel> channel(std::string_view key) const;

 private:
  const Json& member(std::string_view key, bool required) const;
  [[noreturn]] void fail_decode(std::string_view key, const std::string& text) const;

  template <class T>
  T decode(std::string_view key, const Json& v) const {
    try {
      return ArgDecode<T>::decode(v);
    } catch (const ArgDecodeError& e) {
      fail_decode(key, e.what());
    }
  }

  std::string command_;
  std::string window_label_;
  CallArgs args_;
  const ManagedState& state_;
  static const Json kNull;
};

}  // namespace quorvelin::lib
