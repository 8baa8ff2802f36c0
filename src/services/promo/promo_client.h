// Promotion: the one time-limited announcement of the maker's promotion service.
//
// Every problem (transport, status, format, content) yields no announcement;
// nothing here throws. The HTTP client is built on first use, once; when that
// fails every later fetch answers nothing. Safe for concurrent use.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "services/updates/maker_endpoints.h"
#include "support/http_client.h"

namespace quorvelin::services::promo {

struct ActivePromo {
  std::string campaign_id;
  std::string headline;
  std::string cta_label;
  std::string url;
  std::int64_t ends_at = 0;

  /// {"campaignId", "headline", "ctaLabel", "url", "endsAt"} in that order.
  nlohmann::ordered_json to_json() const;
};

class PromoSource {
 public:
  virtual ~PromoSource() = default;
  virtual std::optional<ActivePromo> fetch() const = 0;
};

class PromoClient : public PromoSource {
 public:
  /// `site_host`: the only host announcement links may point to.
  PromoClient(std::string api_base, std::string site_host);
  /// Both read at every fetch.
  PromoClient(updates::AddressSource api_base, updates::AddressSource site_host);
  std::optional<ActivePromo> fetch() const override;

 private:
  const support::HttpClient* client() const;

  updates::AddressSource api_base_;
  updates::AddressSource site_host_;
  mutable std::once_flag built_;
  mutable std::unique_ptr<support::HttpClient> http_;
};

/// The checks of a 200 body; nothing when any of them fails.
std::optional<ActivePromo> validate_promo_body(std::string_view body, std::string_view site_host);

/// Trims Unicode white space; nothing when the result is empty, longer than
/// `limit` scalar values, or holds a control character (below U+0020, U+007F-U+009F).
std::optional<std::string> clean_promo_text(std::string_view text, std::size_t limit);

/// RFC 3339 date-time with a zero offset, as whole seconds since the epoch
/// (fraction dropped); nothing for any other text.
std::optional<std::int64_t> parse_utc_timestamp(std::string_view text);

}  // namespace quorvelin::services::promo
