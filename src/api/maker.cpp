// Commands of the maker's services: update check, feedback, promotion.
#include "base/dispatcher/command_table.h"
#include "state/services.h"
#include "services/feedback/feedback_http_client.h"
#include "services/promo/promo_client.h"
#include "services/updates/updates_http_client.h"

namespace quorvelin::api {

void register_maker_commands(lib::CommandTable& table) {
  table.add("updates_get_behind", [](lib::Invocation& call) {
    // The handle stays in a local for the whole handler, so the services remain reachable until
    // the answer is built.
    auto services = call.services_shared();
    auto current = call.required<std::string>("current");
    return services->updates->get_behind(current).to_json();
  });
  table.add("feedback_submit", [](lib::Invocation& call) {
    auto services = call.services_shared();
    // The payload is converted before submit() runs, so a malformed one fails the call with
    // nothing submitted.
    auto payload = call.required<services::feedback::FeedbackPayload>("payload");
    services->feedback->submit(payload);
    return lib::Json(nullptr);
  });
  table.add("promo_get", [](lib::Invocation& call) {
    auto services = call.services_shared();
    auto promo = services->promo->fetch();
    // An empty result is answered as JSON null, an ordinary success that the caller has to expect.
    return promo ? promo->to_json() : lib::Json(nullptr);
  });
}

}  // namespace quorvelin::api
