/*
 * Forwards events to an emitter held only weakly, so the sink never extends its life; emit_to
 * ignores its target and takes the same path as emit.
 */
#include "domain/events/emitter_event_sink.h"

namespace quorvelin::domain {

bool EmitterEventSink::emit(std::string_view name, const nlohmann::ordered_json& payload) {
  auto emitter = emitter_.lock();
  if (!emitter) return false;
  try {
    emitter->emit(name, payload);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

bool EmitterEventSink::emit_to(std::string_view, std::string_view name, const nlohmann::ordered_json& payload) {
  return emit(name, payload);
}

}  // namespace quorvelin::domain
