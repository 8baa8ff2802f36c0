// Plug-ins of the window shell: page calls named "plugin:<name>|<command>".
//
// Handlers run on the GTK main thread and answer through the responder, at once
// or later from a worker (the responder posts back to the GTK thread itself).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "base/dispatcher/transport.h"

namespace quorvelin::app {

using PluginHandler =
    std::function<void(const std::string& command, const lib::Json& args, std::shared_ptr<lib::CallResponder>)>;

class PluginHost {
 public:
  void add(std::string name, PluginHandler handler);
  /// False when the call does not name a plug-in.
  bool dispatch(const std::string& call_name, const lib::Json& args, const std::shared_ptr<lib::CallResponder>& reply);

 private:
  std::map<std::string, PluginHandler> plugins_;
};

/// Helpers for handlers: argument access with the dispatcher's texts, answers.
std::string plugin_string(const lib::Json& args, const char* key);
void answer(const std::shared_ptr<lib::CallResponder>& reply, const lib::Json& value);
void fail(const std::shared_ptr<lib::CallResponder>& reply, const std::string& text);

}  // namespace quorvelin::app
