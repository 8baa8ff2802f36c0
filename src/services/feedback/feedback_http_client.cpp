/*
 * Carries feedback from the page's JSON arguments to an HTTP post. The ArgDecode specialisations
 * at the end turn the arguments into a FeedbackPayload, submit hands that payload to
 * feedback_request_body, and the dumped text is posted. Decoder and body builder spell the same
 * camelCase keys and kind words separately, so a renamed key or new kind has to change in both.
 */
#include "services/feedback/feedback_http_client.h"

#include "base/error/app_error.h"
#include "services/updates/updates_http_client.h"

namespace quorvelin::services::feedback {

using Json = nlohmann::ordered_json;

namespace {
// The final return covers a value outside the enumerators, such as one cast from an integer.
const char* kind_text(FeedbackKind kind) {
  switch (kind) {
    case FeedbackKind::Bug: return "bug";
    case FeedbackKind::Idea: return "idea";
    case FeedbackKind::Other: return "other";
  }
  return "other";
}
}  // namespace

// ordered_json keeps insertion order, so the order of these assignments is the key order in the
// posted text.
Json feedback_request_body(const FeedbackPayload& payload) {
  Json body = Json::object();
  body["kind"] = kind_text(payload.kind);
  body["message"] = payload.message;
  // Tests presence, not content: an empty email string is still sent.
  if (payload.email) body["email"] = *payload.email;
  if (payload.diagnostics) {
    const auto& d = *payload.diagnostics;
    Json diag = Json::object();
    diag["appVersion"] = d.app_version;
    diag["os"] = d.os;
    diag["arch"] = d.arch;
    if (d.db_type) diag["dbType"] = *d.db_type;
    body["diagnostics"] = std::move(diag);
  }
  return body;
}

FeedbackHttpClient::FeedbackHttpClient(std::string api_base)
    : FeedbackHttpClient(updates::fixed_address(std::move(api_base))) {}

FeedbackHttpClient::FeedbackHttpClient(updates::AddressSource api_base)
    : api_base_(std::move(api_base)), http_(updates::maker_http_options()) {}

void FeedbackHttpClient::submit(const FeedbackPayload& payload) const {
  support::HttpResponse response;
  try {
    // The address source is called on each submission, so a changed answer applies to the next
    // post. The path is simply appended; a base ending in a slash would give a double slash.
    response = http_.post_json(api_base_() + "/v1/feedback/app", feedback_request_body(payload).dump());
  } catch (const support::HttpTransportError& e) {
    throw lib::AppError::from_code(lib::ErrorCode::FBK_001).with_context("detail", e.what());
  }
  // Other 2xx codes, such as 203, are failures too.
  switch (response.status) {
    case 200:
    case 201:
    case 202:
    case 204: return;
    default:
      throw lib::AppError::from_code(lib::ErrorCode::FBK_001).with_context("status", std::to_string(response.status));
  }
}

}  // namespace quorvelin::services::feedback

namespace quorvelin::lib {

using Json = nlohmann::ordered_json;
using services::feedback::FeedbackDiagnostics;
using services::feedback::FeedbackKind;
using services::feedback::FeedbackPayload;

namespace {
// Returns a reference into `object`, or to the static null that outlives the call, so `object`
// must outlive the result. `required` checks presence alone: a null value passes here and is left
// to the type's decoder.
const Json& field(const Json& object, const char* key, bool required) {
  static const Json kNull = nullptr;
  auto it = object.find(key);
  if (it == object.end()) {
    if (required) throw ArgDecodeError(std::string("missing field `") + key + "`");
    return kNull;
  }
  return *it;
}

// A missing key becomes null, so missing and null both decode to an empty optional.
template <class T>
std::optional<T> optional_field(const Json& object, const char* key) {
  return ArgDecode<std::optional<T>>::decode(field(object, key, false));
}
}  // namespace

// Matching is exact and case-sensitive: "Bug" is rejected.
FeedbackKind ArgDecode<FeedbackKind>::decode(const Json& v) {
  if (!v.is_string()) throw_invalid_type(v, "enum FeedbackKind");
  auto text = v.get<std::string>();
  if (text == "bug") return FeedbackKind::Bug;
  if (text == "idea") return FeedbackKind::Idea;
  if (text == "other") return FeedbackKind::Other;
  throw ArgDecodeError("unknown variant `" + text + "`, expected one of `bug`, `idea`, `other`");
}

FeedbackDiagnostics ArgDecode<FeedbackDiagnostics>::decode(const Json& v) {
  if (!v.is_object()) throw_invalid_type(v, "struct FeedbackDiagnostics");
  FeedbackDiagnostics d;
  d.app_version = ArgDecode<std::string>::decode(field(v, "appVersion", true));
  d.os = ArgDecode<std::string>::decode(field(v, "os", true));
  d.arch = ArgDecode<std::string>::decode(field(v, "arch", true));
  d.db_type = optional_field<std::string>(v, "dbType");
  return d;
}

// Fields decode in this order and the first failure ends it, so an empty object reports `kind`,
// not `message`. Unrequested keys are ignored.
FeedbackPayload ArgDecode<FeedbackPayload>::decode(const Json& v) {
  if (!v.is_object()) throw_invalid_type(v, "struct FeedbackPayload");
  FeedbackPayload p;
  p.kind = ArgDecode<FeedbackKind>::decode(field(v, "kind", true));
  p.message = ArgDecode<std::string>::decode(field(v, "message", true));
  p.email = optional_field<std::string>(v, "email");
  // Malformed diagnostics reject the whole payload rather than being dropped.
  p.diagnostics = optional_field<FeedbackDiagnostics>(v, "diagnostics");
  return p;
}

}  // namespace quorvelin::lib
