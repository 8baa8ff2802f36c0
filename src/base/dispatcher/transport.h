// The boundary between the core and whatever carries its answers: the desktop
// window shell or the headless driver. Each supplies these three interfaces.
//
// Thread safety: every implementation must accept calls from any thread; the
// core calls them from worker threads and never waits for the page.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace quorvelin::lib {

using Json = nlohmann::ordered_json;

/// Answers one command call. Exactly one of the three is called, once.
class CallResponder {
 public:
  virtual ~CallResponder() = default;
  /// The command's result, already serialised as JSON text.
  virtual void resolve(const std::string& result_json) = 0;
  /// The body failed: the AppError object, serialised as JSON text.
  virtual void reject(const std::string& app_error_json) = 0;
  /// The call failed before or outside the body (arguments, managed state).
  virtual void reject_text(const std::string& text) = 0;
};

/// A per-call channel to the page ("__CHANNEL__:<id>" in the arguments).
class Channel {
 public:
  virtual ~Channel() = default;
  virtual const std::string& id() const = 0;
  /// Sends one message; false once the page side is gone.
  virtual bool send(const Json& message) = 0;
  /// Sends one message already written as compact JSON text (one object), so that
  /// large messages are not parsed and written again. The default parses it and
  /// calls send(); carriers that move text override it.
  virtual bool send_text(std::string message_json) { return send(Json::parse(message_json)); }
};

/// Sends named events to the page ("conn://status", "menu:open-settings", ...).
class EventEmitter {
 public:
  virtual ~EventEmitter() = default;
  virtual void emit(std::string_view event, const Json& payload) = 0;
};

/// Builds the channel for an id taken from the arguments.
class ChannelFactory {
 public:
  virtual ~ChannelFactory() = default;
  virtual std::shared_ptr<Channel> open(const std::string& id) = 0;
};

inline constexpr std::string_view kChannelPrefix = "__CHANNEL__:";

}  // namespace quorvelin::lib
