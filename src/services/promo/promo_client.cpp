/*
 * Fetches the current promotion over HTTP and lets it through only when the whole body passes
 * validation. fetch gets the lazily built client, requests the body and gives it to
 * validate_promo_body, which checks the JSON members, the link's scheme and host, the texts and
 * the end time in turn. A failed request or a rejected body ends as an empty result, so a caller
 * cannot tell a network error from an inactive promotion. The client is built once and shared by
 * all fetches of one PromoClient.
 */
#include "services/promo/promo_client.h"

#include <boost/url/parse.hpp>

#include <vector>

#include "services/updates/service_json.h"

namespace quorvelin::services::promo {

using Json = nlohmann::ordered_json;

Json ActivePromo::to_json() const {
  Json j = Json::object();
  j["campaignId"] = campaign_id;
  j["headline"] = headline;
  j["ctaLabel"] = cta_label;
  j["url"] = url;
  // Leaves as a number of seconds since 1970, while the service sends endsAt as text.
  j["endsAt"] = ends_at;
  return j;
}

namespace {

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

/// Decodes UTF-8 (already validated by the JSON reader); nothing on a bad sequence.
std::optional<std::vector<std::pair<char32_t, std::size_t>>> decode_utf8(std::string_view s) {
  std::vector<std::pair<char32_t, std::size_t>> out;  // scalar and its byte offset
  for (std::size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    // The lead byte gives the length: 0xC3 shifted right by 5 is 6, so two bytes. A stray
    // continuation byte gives 0 and ends the decoding.
    int len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    if (len == 0 || i + len > s.size()) return std::nullopt;
    char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    for (int k = 1; k < len; ++k) {
      auto cont = static_cast<unsigned char>(s[i + k]);
      if ((cont >> 6) != 2) return std::nullopt;
      // Each continuation byte adds six bits: for 0xC3 0xA9 the start is 3, and 3 * 64 + 0x29 is
      // 0xE9.
      c = (c << 6) | (cont & 0x3F);
    }
    out.emplace_back(c, i);
    i += len;
  }
  return out;
}

std::string_view trim_unicode(std::string_view s) {
  auto scalars = decode_utf8(s);
  // Text that does not decode is returned untrimmed; clean_promo_text decodes it again and turns
  // it down there.
  if (!scalars || scalars->empty()) return s;
  std::size_t first = 0, last = scalars->size();
  while (first < last && is_unicode_space((*scalars)[first].first)) ++first;
  while (last > first && is_unicode_space((*scalars)[last - 1].first)) --last;
  if (first == last) return {};
  std::size_t begin = (*scalars)[first].second;
  // The end is the byte offset of the first scalar cut off. In " hé " the last blank starts at
  // byte 4, so bytes 1 to 3 are kept, two of them for the é.
  std::size_t end = last == scalars->size() ? s.size() : (*scalars)[last].second;
  return s.substr(begin, end - begin);
}

/// A text member: absent is "", present with any non-text value spoils the body.
std::string text_member(const Json& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end()) return {};
  if (!it->is_string()) throw updates::ServiceJsonError(std::string("invalid type for `") + key + "`");
  return it->get<std::string>();
}

bool digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  // Checks the range itself, so callers may ask past the end and get false.
  if (pos + n > s.size()) return false;
  out = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

// Days since 1970-01-01 in the Gregorian calendar. The year is counted from March so that a leap
// day falls at its end: 1970-01-01 belongs to year 1969, giving era 4, year of era 369 and day of
// year 306, thus 584388 + 135080 - 719468 = 0.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

}  // namespace

// The limit counts Unicode scalars after trimming, not bytes, so 48 letters é fit a limit of 48
// with 96 bytes. A control character inside the text, a tab or line break included, rejects the
// text and is not removed.
std::optional<std::string> clean_promo_text(std::string_view text, std::size_t limit) {
  auto trimmed = trim_unicode(text);
  auto scalars = decode_utf8(trimmed);
  if (!scalars || scalars->empty() || scalars->size() > limit) return std::nullopt;
  for (auto [c, _] : *scalars) {
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return std::nullopt;
  }
  return std::string(trimmed);
}

std::optional<std::int64_t> parse_utc_timestamp(std::string_view text) {
  auto s = trim_unicode(text);
  int year, month, day, hour, minute, second;
  // The length test comes before the first direct index: with at least 19 characters, positions up
  // to 18 exist and the separators can be read without further checks.
  if (!digits(s, 0, 4, year) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, month) || s[7] != '-' ||
      !digits(s, 8, 2, day))
    return std::nullopt;
  if (s[10] != 'T' && s[10] != 't' && s[10] != ' ') return std::nullopt;
  if (!digits(s, 11, 2, hour) || s[13] != ':' || !digits(s, 14, 2, minute) || s[16] != ':' ||
      !digits(s, 17, 2, second))
    return std::nullopt;
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12 || day < 1) return std::nullopt;
  // February gets its 29th day only in leap years: 2000 and 2024 have one, 1900 does not.
  if (day > kDays[month - 1] + (month == 2 && leap(year) ? 1 : 0)) return std::nullopt;
  if (hour > 23 || minute > 59 || second > 60) return std::nullopt;
  std::size_t pos = 19;
  // A fraction is checked and then dropped, so 12:00:00.999 counts as 12:00:00. A dot without a
  // digit after it is refused.
  if (pos < s.size() && s[pos] == '.') {
    std::size_t start = ++pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
    if (pos == start) return std::nullopt;
  }
  auto offset = s.substr(pos);
  // Z needs no further check. Otherwise only a zero offset passes: +00:00 is taken, while +02:00
  // is refused and not converted.
  if (offset == "Z" || offset == "z") {
  } else {
    int oh, om;
    if (offset.size() != 6 || (offset[0] != '+' && offset[0] != '-') || !digits(offset, 1, 2, oh) ||
        offset[3] != ':' || !digits(offset, 4, 2, om) || oh > 23 || om > 59)
      return std::nullopt;
    if (oh != 0 || om != 0) return std::nullopt;
  }
  // A leap second counts as the last second of its minute.
  if (second == 60) second = 59;
  // For example, 1970-01-02T00:01:05Z gives 86400 + 0 + 60 + 5 = 86465.
  return days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
}

std::optional<ActivePromo> validate_promo_body(std::string_view body, std::string_view site_host) {
  try {
    auto json = updates::parse_service_json(body);
    if (!json.is_object()) return std::nullopt;
    auto active = json.find("active");
    if (active == json.end() || !active->is_boolean()) return std::nullopt;
    std::string ends_at = text_member(json, "endsAt");
    std::string campaign = text_member(json, "campaignId");
    std::string url = text_member(json, "url");
    std::string headline = text_member(json, "headline");
    std::string cta = text_member(json, "ctaLabel");
    if (!active->get<bool>()) return std::nullopt;

    auto parsed = boost::urls::parse_absolute_uri(url);
    if (!parsed) return std::nullopt;
    std::string scheme(parsed->scheme());
    std::string host = parsed->host();
    for (auto& ch : scheme) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    // Only the parsed host is lowered, so site_host has to arrive in lower case to match. The
    // comparison is exact: a subdomain does not pass.
    for (auto& ch : host) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (scheme != "https" || host != site_host) return std::nullopt;

    auto clean_headline = clean_promo_text(headline, 140);
    auto clean_cta = clean_promo_text(cta, 48);
    if (!clean_headline || !clean_cta) return std::nullopt;
    auto seconds = parse_utc_timestamp(ends_at);
    if (!seconds) return std::nullopt;
    // The url goes out as received, not in its lowered form. The campaign id is trimmed but may be
    // empty, and an end time already past is not turned away here.
    return ActivePromo{std::string(trim_unicode(campaign)), *clean_headline, *clean_cta, url, *seconds};
  } catch (const updates::ServiceJsonError&) {
    return std::nullopt;
  }
}

PromoClient::PromoClient(std::string api_base, std::string site_host)
    : PromoClient(updates::fixed_address(std::move(api_base)), updates::fixed_address(std::move(site_host))) {}

PromoClient::PromoClient(updates::AddressSource api_base, updates::AddressSource site_host)
    : api_base_(std::move(api_base)), site_host_(std::move(site_host)) {}

const support::HttpClient* PromoClient::client() const {
  // The exception is caught inside the lambda because call_once treats a call that throws as not
  // done and would run it again. As it is, a failed build leaves the pointer null for the life of
  // this object, and later fetches return nothing.
  std::call_once(built_, [this] {
    try {
      support::HttpClientOptions options;
      options.connect_timeout_ms = 3000;
      options.timeout_ms = 5000;
      options.user_agent = std::string("Quorvelin/") + QV_VERSION;
      http_ = std::make_unique<support::HttpClient>(options);
    } catch (const std::exception&) {
      http_.reset();
    }
  });
  return http_.get();
}

std::optional<ActivePromo> PromoClient::fetch() const {
  const auto* http = client();
  if (http == nullptr) return std::nullopt;
  try {
    // The address sources are called on each fetch and their answers are not kept here, so a
    // source may change its answer between fetches. An exception from either one is handled like a
    // failed request.
    auto response = http->get(api_base_() + "/v1/promo");
    if (response.status != 200) return std::nullopt;
    return validate_promo_body(response.body, site_host_());
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace quorvelin::services::promo
