/*
 * Calls the free functions of the promo client directly, so no HTTP client is built here. The body
 * tests begin with one announcement that passes, then replace or drop members and hand the dumped
 * text to validate_promo_body. The text and time tests feed their parsers single strings around
 * the accepted limits.
 */
#include "services/promo/promo_client.h"

#include <gtest/gtest.h>

namespace quorvelin::services::promo {
namespace {

using Json = nlohmann::ordered_json;

// Headline and label sit exactly on their limits of 140 and 48, so one more character must fail.
// The campaign id carries spaces to show trimming, and the members stand in another order than
// to_json writes them.
Json good_body() {
  return Json{{"active", true},
              {"endsAt", "2027-01-01T00:00:00Z"},
              {"campaignId", " spring "},
              {"url", "https://quorvelin.io/pricing?x=1"},
              {"headline", std::string(140, 'h')},
              {"ctaLabel", std::string(48, 'c')}};
}

TEST(PromoValidation, AcceptsTheLimitsAndConvertsTheEndTime) {
  auto promo = validate_promo_body(good_body().dump(), "quorvelin.io");
  ASSERT_TRUE(promo);
  // 2027-01-01 is 20819 days after the epoch, and 20819 * 86400 = 1798761600.
  EXPECT_EQ(promo->ends_at, 1798761600);
  EXPECT_EQ(promo->campaign_id, "spring");
  EXPECT_EQ(promo->url, "https://quorvelin.io/pricing?x=1");
  // Compared as dumped text because ordered_json keeps insertion order, so this pins the member
  // order as well as the values.
  EXPECT_EQ(promo->to_json().dump(),
            Json({{"campaignId", "spring"}, {"headline", std::string(140, 'h')}, {"ctaLabel", std::string(48, 'c')},
                  {"url", "https://quorvelin.io/pricing?x=1"}, {"endsAt", 1798761600}})
                .dump());
}

TEST(PromoValidation, RejectsEveryBrokenRule) {
  struct Case {
    const char* name;
    const char* key;
    Json value;
  };
  // The C1 literal is split before "b" because a hex escape swallows every hex digit that follows,
  // and b is one. The lookalike host starts with the permitted name, so a prefix comparison would
  // let it through.
  const Case cases[] = {
      {"headline too long", "headline", std::string(141, 'h')},
      {"label too long", "ctaLabel", std::string(49, 'c')},
      {"tab in headline", "headline", "a\tb"},
      {"C1 control", "headline", "a\xC2\x85" "b"},
      {"DEL", "ctaLabel", "a\x7f"},
      {"blank headline", "headline", "   "},
      {"http link", "url", "http://quorvelin.io/"},
      {"other host", "url", "https://evil.example/"},
      {"lookalike host", "url", "https://quorvelin.io.evil.example/"},
      {"not a url", "url", "quorvelin.io"},
      {"offset", "endsAt", "2027-01-01T01:00:00+01:00"},
      {"no offset", "endsAt", "2027-01-01T00:00:00"},
      {"bad day", "endsAt", "2027-02-30T00:00:00Z"},
      {"inactive", "active", false},
      {"active as text", "active", "true"},
      {"null member", "campaignId", nullptr},
      {"number member", "headline", 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto body = good_body();
    body[c.key] = c.value;
    EXPECT_FALSE(validate_promo_body(body.dump(), "quorvelin.io"));
  }
}

TEST(PromoValidation, MalformedBodiesGiveNothing) {
  auto missing_active = good_body();
  missing_active.erase("active");
  for (std::string body : {std::string("{"), std::string("[]"), std::string("null"), missing_active.dump(),
                           std::string(R"({"active":true,"active":true})")}) {
    SCOPED_TRACE(body);
    EXPECT_FALSE(validate_promo_body(body, "quorvelin.io"));
  }
}

TEST(PromoValidation, MissingCampaignIsEmptyAndHeadlineIsTrimmed) {
  auto body = good_body();
  body.erase("campaignId");
  // E3 80 80 is U+3000, a white space outside ASCII. The trailing newline is a control character,
  // yet it passes because trimming comes before that check.
  body["headline"] = "\xE3\x80\x80  Big news \n";
  body["url"] = "HTTPS://QuorVelin.IO/x";
  auto promo = validate_promo_body(body.dump(), "quorvelin.io");
  ASSERT_TRUE(promo);
  EXPECT_EQ(promo->campaign_id, "");
  EXPECT_EQ(promo->headline, "Big news");
  // Scheme and host match without regard to case, but the link is returned as it was written.
  EXPECT_EQ(promo->url, "HTTPS://QuorVelin.IO/x");
}

TEST(PromoText, CountsScalarValuesNotBytes) {
  std::string e_acute = "\xC3\xA9";
  std::string text;
  // 48 two-byte characters make 96 bytes and still fit a limit of 48; the 49th breaks it.
  for (int i = 0; i < 48; ++i) text += e_acute;
  EXPECT_TRUE(clean_promo_text(text, 48));
  EXPECT_FALSE(clean_promo_text(text + e_acute, 48));
}

TEST(PromoTime, ParsesRfc3339Forms) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> seconds;
  };
  // A time before the epoch gives a negative count rather than nothing, and .999 is dropped, not
  // rounded up.
  const Case cases[] = {
      {"2027-01-01T00:00:00Z", 1798761600},   {"2027-01-01t00:00:00z", 1798761600},
      {"2027-01-01 00:00:00+00:00", 1798761600}, {"2027-01-01T00:00:00-00:00", 1798761600},
      {"2027-01-01T00:00:00.999Z", 1798761600}, {"  2027-01-01T00:00:01Z ", 1798761601},
      {"1969-12-31T23:59:59Z", -1},           {"2024-02-29T12:00:00Z", 1709208000},
      {"2023-02-29T12:00:00Z", std::nullopt}, {"2027-01-01T24:00:00Z", std::nullopt},
      {"2027-01-01T00:00:00.Z", std::nullopt}, {"2027-01-01", std::nullopt},
      {"2027-01-01T00:00:00+0000", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_utc_timestamp(c.text), c.seconds);
  }
}

}  // namespace
}  // namespace quorvelin::services::promo
