// The GitHub sign-in commands of the assistant: start the device login, then poll
// until the user has decided; the page stores the returned token itself.
#include "base/dispatcher/command_table.h"
#include "providers/ai/copilot/copilot_oauth.h"
#include "services/assistant/ai_endpoints.h"
#include "state/services.h"

namespace quorvelin::api {

namespace {
providers::ai::copilot::DeviceLoginOptions login_options(const std::shared_ptr<lib::Services>& services) {
  namespace sa = services::assistant;
  providers::ai::copilot::DeviceLoginOptions options;
  options.web_base = sa::ai_endpoint(sa::AiEndpoint::GithubWeb, services->settings);
  options.client_id = sa::ai_endpoint(sa::AiEndpoint::GithubClientId, services->settings);
  return options;
}
}  // namespace

void register_assistant_copilot_commands(lib::CommandTable& table) {
  table.add("assistant_copilot_start_device_flow", [](lib::Invocation& call) {
    auto options = login_options(call.services_shared());
    return lib::Json(providers::ai::copilot::to_json(
        providers::ai::copilot::start_device_flow(options, runtime::CancellationToken())));
  });
  table.add("assistant_copilot_poll_authorization", [](lib::Invocation& call) {
    auto device_code = call.required<std::string>("deviceCode");
    auto interval = call.required<std::uint64_t>("intervalSecs");
    auto options = login_options(call.services_shared());
    return lib::Json(
        providers::ai::copilot::poll_for_token(options, device_code, interval, runtime::CancellationToken()));
  });
}

}  // namespace quorvelin::api
