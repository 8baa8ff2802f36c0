// Update check: how many releases lie between the running version and the
// newest one, asked of the maker's update service.
//
// Every failure is AppError UPD_001 with one context entry: `status` for an
// answer other than 200, `detail` for anything else. Safe for concurrent use.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "services/updates/maker_endpoints.h"
#include "support/http_client.h"

namespace quorvelin::services::updates {

struct UpdatesBehind {
  std::string latest_version;
  std::string latest_pub_date;
  std::int64_t versions_behind = 0;

  /// {"latest_version", "latest_pub_date", "versions_behind"} in that order.
  nlohmann::ordered_json to_json() const;
};

/// What `Services` holds for the update check.
class UpdateChecker {
 public:
  virtual ~UpdateChecker() = default;
  /// Throws AppError UPD_001.
  virtual UpdatesBehind get_behind(const std::string& current) const = 0;
};

class UpdatesHttpClient : public UpdateChecker {
 public:
  /// `api_base`: scheme, host and optional path prefix, without a trailing "/".
  explicit UpdatesHttpClient(std::string api_base);
  /// The base address read at every request.
  explicit UpdatesHttpClient(AddressSource api_base);
  UpdatesBehind get_behind(const std::string& current) const override;

 private:
  AddressSource api_base_;
  support::HttpClient http_;
};

/// Decodes a 200 body; throws ServiceJsonError.
UpdatesBehind decode_updates_behind(std::string_view body);

/// HTTP client settings shared by the update and feedback clients.
support::HttpClientOptions maker_http_options();

}  // namespace quorvelin::services::updates
