// EmitterEventSink: the AppEventSink over the window shell's (or the headless
// driver's) event emitter. Sending never blocks on the page and never fails the
// sender.
#pragma once

#include <memory>

#include "domain/events/app_event.h"
#include "base/dispatcher/transport.h"

namespace quorvelin::domain {

class EmitterEventSink final : public AppEventSink {
 public:
  explicit EmitterEventSink(std::weak_ptr<lib::EventEmitter> emitter) : emitter_(std::move(emitter)) {}

  /// False once the emitter is gone or when it throws; the error is dropped.
  bool emit(std::string_view name, const nlohmann::ordered_json& payload) override;
  /// The application has one window; an event for it goes to every window.
  bool emit_to(std::string_view target, std::string_view name, const nlohmann::ordered_json& payload) override;

 private:
  std::weak_ptr<lib::EventEmitter> emitter_;
};

}  // namespace quorvelin::domain
