// The assistant's provider settings commands: list, save (with its connection
// test), delete, test unsaved settings, and list a saved provider's models.
#include "base/dispatcher/command_table.h"
#include "domain/assistant/provider_config.h"
#include "services/assistant/configurations.h"
#include "services/assistant/provider_factory.h"
#include "state/services.h"

namespace quorvelin::api {

namespace {

namespace sa = services::assistant;
using domain::assistant::AiProviderConfigFormData;
using domain::assistant::AiProviderType;

/// The providerType argument: exactly one of the eight wire names.
struct ProviderKindArg {
  // Wrapping the enum gives this argument its own ArgDecode specialisation below, without changing
  // how a plain AiProviderType is decoded elsewhere.
  AiProviderType kind;
};

// Built afresh for each command, so the endpoints follow the settings as they are at that call.
// The build function keeps its own copy of them, because the local variable is gone by the time a
// service calls it.
sa::ProviderConfigContext context_of(const lib::Services& services) {
  auto endpoints = sa::provider_endpoints(services.settings);
  return sa::ProviderConfigContext{
      .storage = *services.storage,
      .build = [endpoints](const sa::AiProviderConfig& c) { return sa::create_provider(c, endpoints); },
  };
}

}  // namespace
}  // namespace quorvelin::api

namespace quorvelin::lib {
// This must stand before the first required<ProviderKindArg> below, since a template has to be
// specialised before its first use. That is why the api namespace is closed and opened again
// around it.
template <>
struct ArgDecode<api::ProviderKindArg> {
  static api::ProviderKindArg decode(const nlohmann::ordered_json& v) {
    try {
      return {domain::assistant::read_provider_kind(support::json::Node(v))};
    } catch (const support::json::JsonError& e) {
      // The JSON error becomes the dispatcher's argument error, with only its detail text carried
      // over.
      throw ArgDecodeError(e.detail());
    }
  }
};
}  // namespace quorvelin::lib

namespace quorvelin::api {

void register_assistant_config_commands(lib::CommandTable& table) {
  table.add("assistant_provider_configs_list", [](lib::Invocation& call) {
    lib::Json out = lib::Json::array();
    for (const auto& c : sa::list_provider_configs(context_of(call.services()))) out.push_back(to_json(c));
    return out;
  });
  table.add("assistant_provider_configs_create", [](lib::Invocation& call) {
    auto form = call.required<AiProviderConfigFormData>("data");
    return lib::Json(sa::to_json(sa::upsert_provider_config(context_of(call.services()), form)));
  });
  table.add("assistant_provider_configs_delete", [](lib::Invocation& call) {
    auto id = call.required<std::string>("configId");
    sa::delete_provider_config(context_of(call.services()), id);
    return lib::Json(nullptr);
  });
  table.add("assistant_provider_test_connection", [](lib::Invocation& call) {
    // Takes the same form as the create command, but hands it to the test alone and answers with
    // the test's result.
    auto form = call.required<AiProviderConfigFormData>("data");
    return lib::Json(domain::assistant::to_json(sa::test_provider_connection(context_of(call.services()), form)));
  });
  table.add("assistant_provider_models_list", [](lib::Invocation& call) {
    // The kind is decoded before the context is built, so an unknown name fails before storage or
    // settings are used.
    auto kind = call.required<ProviderKindArg>("providerType");
    auto id = call.optional<std::string>("providerConfigId");
    return lib::Json(sa::list_provider_models(context_of(call.services()), kind.kind, id));
  });
}

}  // namespace quorvelin::api
