/*
 * Routes page calls to handlers registered by name and offers helpers for reading arguments and
 * answering. Once a handler is found the call counts as taken, even if the handler throws.
 */
#include "app/plugin_host.h"

#include <stdexcept>

namespace quorvelin::app {

// Adding a name again replaces its earlier handler.
void PluginHost::add(std::string name, PluginHandler handler) { plugins_[std::move(name)] = std::move(handler); }

bool PluginHost::dispatch(const std::string& call_name, const lib::Json& args,
                          const std::shared_ptr<lib::CallResponder>& reply) {
  constexpr std::string_view kPrefix = "plugin:";
  if (call_name.rfind(kPrefix, 0) != 0) return false;
  auto bar = call_name.find('|');
  if (bar == std::string::npos) return false;
  // "plugin:clipboard-manager|read_text" gives the name "clipboard-manager" and the command
  // "read_text".
  auto name = call_name.substr(kPrefix.size(), bar - kPrefix.size());
  auto it = plugins_.find(name);
  if (it == plugins_.end()) return false;
  try {
    it->second(call_name.substr(bar + 1), args, reply);
  } catch (const std::exception& e) {
    // This also turns plugin_string's exception into a rejection.
    fail(reply, e.what());
  }
  return true;
}

std::string plugin_string(const lib::Json& args, const char* key) {
  auto it = args.is_object() ? args.find(key) : args.end();
  if (it == args.end() || !it->is_string()) throw std::invalid_argument(std::string("missing text argument ") + key);
  return it->get<std::string>();
}

void answer(const std::shared_ptr<lib::CallResponder>& reply, const lib::Json& value) {
  // Invalid UTF-8 is replaced, since the default error mode would throw here.
  reply->resolve(value.dump(-1, ' ', false, lib::Json::error_handler_t::replace));
}

void fail(const std::shared_ptr<lib::CallResponder>& reply, const std::string& text) { reply->reject_text(text); }

}  // namespace quorvelin::app
