/*
 * Decodes the arguments of the settings commands and hands them to the settings service, whose
 * JSON results are the answers. The bulk command has its own argument type, decoded by a
 * specialization of the dispatcher's ArgDecode template.
 */
#include "api/settings.h"

#include "state/services.h"
#include "services/settings/settings_service.h"

namespace quorvelin::api {
namespace {

using lib::Invocation;
using lib::Json;

// The `settings` argument of settings_set_many: an object of text to text.
struct SettingsObject {
  services::SettingPairs pairs;
};

services::SettingsService& settings_of(Invocation& call) { return *call.services().settings; }

}  // namespace
}  // namespace quorvelin::api

namespace quorvelin::lib {

// Specialized in the namespace of the primary template, and ahead of the registration below, since
// required<SettingsObject> must find it when it is instantiated.
template <>
struct ArgDecode<api::SettingsObject> {
  static api::SettingsObject decode(const Json& v) {
    if (!v.is_object()) throw_invalid_type(v, "a map");
    api::SettingsObject out;
    for (const auto& [key, value] : v.items()) {
      // A value that is not text fails the whole call during decoding: {"a":"1","b":2} stops at b,
      // before the service is called, so a is not stored either.
      out.pairs.emplace_back(key, ArgDecode<std::string>::decode(value));
    }
    return out;
  }
};

}  // namespace quorvelin::lib

namespace quorvelin::api {

void register_settings_commands(lib::CommandTable& table) {
  table.add("settings_get", [](Invocation& call) {
    auto& settings = settings_of(call);
    return settings.get_json(call.required<std::string>("key"));
  });
  table.add("settings_list", [](Invocation& call) { return settings_of(call).list_json(); });
  table.add("settings_set", [](Invocation& call) {
    auto& settings = settings_of(call);
    auto key = call.required<std::string>("key");
    auto value = call.required<std::string>("value");
    return settings.set_json(key, value);
  });
  table.add("settings_set_many", [](Invocation& call) {
    auto& settings = settings_of(call);
    return settings.set_many_json(call.required<SettingsObject>("settings").pairs);
  });
  table.add("settings_delete", [](Invocation& call) {
    auto& settings = settings_of(call);
    return settings.delete_json(call.required<std::string>("key"));
  });
  table.add("settings_reset", [](Invocation& call) { return settings_of(call).reset_json(); });
}

}  // namespace quorvelin::api
