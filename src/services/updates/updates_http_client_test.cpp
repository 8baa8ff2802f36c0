/*
 * Tests the parts of the update check that need no network: the decoder, the member order of its
 * output, and the form encoding used for the query.
 */
#include "services/updates/updates_http_client.h"

#include <gtest/gtest.h>

#include "services/updates/service_json.h"
#include "support/http_client.h"

namespace quorvelin::services::updates {
namespace {

TEST(UpdatesDecode, KeepsTheThreeMembersInOrder) {
  // The input lists the members in reverse with an unknown one added, so the expected order can
  // only come from to_json.
  auto v = decode_updates_behind(
      R"({"extra":1,"versions_behind":2,"latest_pub_date":"2026-12-01","latest_version":"1.5.0"})");
  EXPECT_EQ(v.to_json().dump(), R"({"latest_version":"1.5.0","latest_pub_date":"2026-12-01","versions_behind":2})");
  // A negative count is accepted: the decoder checks type and range, not meaning.
  EXPECT_EQ(decode_updates_behind(R"({"latest_version":"a","latest_pub_date":"b","versions_behind":-3})")
                .versions_behind,
            -3);
  EXPECT_EQ(decode_updates_behind(
                R"({"latest_version":"a","latest_pub_date":"b","versions_behind":9223372036854775807})")
                .versions_behind,
            INT64_MAX);
}

TEST(UpdatesDecode, RefusesBadBodies) {
  // The first four spoil the count: a fraction, an exponent, one above INT64_MAX, a quoted number.
  // The repeated key is refused even though both values agree.
  const char* bodies[] = {
      R"({"latest_version":"a","latest_pub_date":"b","versions_behind":2.0})",
      R"({"latest_version":"a","latest_pub_date":"b","versions_behind":2e0})",
      R"({"latest_version":"a","latest_pub_date":"b","versions_behind":9223372036854775808})",
      R"({"latest_version":"a","latest_pub_date":"b","versions_behind":"2"})",
      R"({"latest_version":"a","latest_pub_date":"b"})",
      R"({"latest_version":1,"latest_pub_date":"b","versions_behind":2})",
      R"({"latest_version":"a","latest_version":"a","latest_pub_date":"b","versions_behind":2})",
      R"([1,2])",
      "not json",
      "",
  };
  for (const char* body : bodies) {
    SCOPED_TRACE(body);
    EXPECT_THROW(decode_updates_behind(body), ServiceJsonError);
  }
}

TEST(FormEncode, MatchesTheFormRules) {
  // A space becomes '+', so a real '+' must go out as %2B to stay distinct.
  EXPECT_EQ(support::form_encode("1.4.2 beta+1"), "1.4.2+beta%2B1");
  // '~' is escaped while '*' is not, and é becomes its two UTF-8 bytes.
  EXPECT_EQ(support::form_encode("a*b-c_d~e/é"), "a*b-c_d%7Ee%2F%C3%A9");
}

}  // namespace
}  // namespace quorvelin::services::updates
