/*
 * Asks the update service how far a version lags behind and returns a typed record. A request goes
 * from the address source through transport and status check to the decoder, which knows nothing
 * of HTTP and so works on plain strings. Transport and decoding exceptions are translated at the
 * step where they arise.
 */
#include "services/updates/updates_http_client.h"

#include "base/error/app_error.h"
#include "services/updates/service_json.h"

namespace quorvelin::services::updates {

// An ordered_json keeps insertion order, so the order of these assignments is the order of the
// output.
nlohmann::ordered_json UpdatesBehind::to_json() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["latest_version"] = latest_version;
  j["latest_pub_date"] = latest_pub_date;
  j["versions_behind"] = versions_behind;
  return j;
}

support::HttpClientOptions maker_http_options() {
  support::HttpClientOptions options;
  options.connect_timeout_ms = 5000;
  options.timeout_ms = 15000;
  options.user_agent = std::string("Quorvelin/") + QV_VERSION;
  return options;
}

// Wraps the string in a source that returns it on every call, so both constructors share one
// request path.
UpdatesHttpClient::UpdatesHttpClient(std::string api_base) : UpdatesHttpClient(fixed_address(std::move(api_base))) {}

UpdatesHttpClient::UpdatesHttpClient(AddressSource api_base)
    : api_base_(std::move(api_base)), http_(maker_http_options()) {}

UpdatesBehind decode_updates_behind(std::string_view body) {
  // Unknown members are ignored. The first bad field in reading order is the one reported: {}
  // names `latest_version`.
  auto json = parse_service_json(body);
  UpdatesBehind out;
  out.latest_version = required_string(json, "latest_version");
  out.latest_pub_date = required_string(json, "latest_pub_date");
  out.versions_behind = required_i64(json, "versions_behind");
  return out;
}

UpdatesBehind UpdatesHttpClient::get_behind(const std::string& current) const {
  // Encoding keeps '+' or '&' in a version from altering the query.
  auto url = api_base_() + "/v1/updates/behind?current=" + support::form_encode(current);
  support::HttpResponse response;
  try {
    response = http_.get(url);
  } catch (const support::HttpTransportError& e) {
    throw lib::AppError::from_code(lib::ErrorCode::UPD_001).with_context("detail", e.what());
  }
  // Checked before decoding, so the body of an error answer is never parsed.
  if (response.status != 200) {
    throw lib::AppError::from_code(lib::ErrorCode::UPD_001).with_context("status", std::to_string(response.status));
  }
  try {
    return decode_updates_behind(response.body);
  } catch (const ServiceJsonError& e) {
    throw lib::AppError::from_code(lib::ErrorCode::UPD_001).with_context("detail", e.what());
  }
}

}  // namespace quorvelin::services::updates
