// Feedback: the page's feedback form posted as JSON to the maker's service.
//
// Nothing is stored or retried. Failures are AppError FBK_001 with one context
// entry (`status` or `detail`). Safe for concurrent use.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/dispatcher/arg_decode.h"
#include "services/updates/maker_endpoints.h"
#include "support/http_client.h"

namespace quorvelin::services::feedback {

enum class FeedbackKind { Bug, Idea, Other };

struct FeedbackDiagnostics {
  std::string app_version;
  std::string os;
  std::string arch;
  std::optional<std::string> db_type;
};

struct FeedbackPayload {
  FeedbackKind kind = FeedbackKind::Other;
  std::string message;
  std::optional<std::string> email;
  std::optional<FeedbackDiagnostics> diagnostics;
};

/// The request body: absent optional members are left out, never null.
nlohmann::ordered_json feedback_request_body(const FeedbackPayload& payload);

class FeedbackSender {
 public:
  virtual ~FeedbackSender() = default;
  /// Throws AppError FBK_001.
  virtual void submit(const FeedbackPayload& payload) const = 0;
};

class FeedbackHttpClient : public FeedbackSender {
 public:
  explicit FeedbackHttpClient(std::string api_base);
  explicit FeedbackHttpClient(updates::AddressSource api_base);
  void submit(const FeedbackPayload& payload) const override;

 private:
  updates::AddressSource api_base_;
  support::HttpClient http_;
};

}  // namespace quorvelin::services::feedback

namespace quorvelin::lib {

template <>
struct ArgDecode<services::feedback::FeedbackKind> {
  static services::feedback::FeedbackKind decode(const nlohmann::ordered_json& v);
};
template <>
struct ArgDecode<services::feedback::FeedbackDiagnostics> {
  static services::feedback::FeedbackDiagnostics decode(const nlohmann::ordered_json& v);
};
template <>
struct ArgDecode<services::feedback::FeedbackPayload> {
  static services::feedback::FeedbackPayload decode(const nlohmann::ordered_json& v);
};

}  // namespace quorvelin::lib
