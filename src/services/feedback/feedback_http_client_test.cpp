/*
 * Checks the feedback decoders and the request body without any network traffic. One test sends
 * arguments through decode and then feedback_request_body, comparing the final text; the other
 * expects decoding to fail with an exact message. Both are tables, so a new rule usually needs
 * just another row.
 */
#include "services/feedback/feedback_http_client.h"

#include <gtest/gtest.h>

namespace quorvelin::services::feedback {
namespace {

using Json = nlohmann::ordered_json;

TEST(FeedbackBody, LeavesAbsentMembersOut) {
  struct Case {
    const char* name;
    Json args;
    const char* body;
  };
  // The third row shuffles the input keys, pads the email and adds an unknown key: the output
  // returns to the fixed key order, keeps the spaces and loses `extra`.
  const Case cases[] = {
      {"minimal", {{"kind", "idea"}, {"message", ""}}, R"({"kind":"idea","message":""})"},
      {"nulls count as absent", {{"kind", "bug"}, {"message", "m"}, {"email", nullptr}, {"diagnostics", nullptr}},
       R"({"kind":"bug","message":"m"})"},
      {"diagnostics without dbType",
       {{"message", "m"}, {"diagnostics", {{"os", "Linux 6"}, {"arch", "x86_64"}, {"appVersion", "0.14.1"}}},
        {"kind", "other"}, {"email", " a@b "}, {"extra", 1}},
       R"({"kind":"other","message":"m","email":" a@b ","diagnostics":{"appVersion":"0.14.1","os":"Linux 6","arch":"x86_64"}})"},
      {"full",
       {{"kind", "bug"}, {"message", "m"},
        {"diagnostics", {{"appVersion", "1"}, {"os", "o"}, {"arch", "a"}, {"dbType", "postgresql"}}}},
       R"({"kind":"bug","message":"m","diagnostics":{"appVersion":"1","os":"o","arch":"a","dbType":"postgresql"}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto payload = lib::ArgDecode<FeedbackPayload>::decode(c.args);
    // Comparing dumped text checks key order as well as which members are absent.
    EXPECT_EQ(feedback_request_body(payload).dump(), c.body);
  }
}

TEST(FeedbackDecode, RejectsBadPayloads) {
  struct Case {
    Json args;
    const char* message;
  };
  // The last row shows an error from the nested diagnostics decoder surfacing unchanged, without
  // naming the outer field.
  const Case cases[] = {
      {{{"kind", "feature"}, {"message", "m"}}, "unknown variant `feature`, expected one of `bug`, `idea`, `other`"},
      {{{"kind", "Bug"}, {"message", "m"}}, "unknown variant `Bug`, expected one of `bug`, `idea`, `other`"},
      {{{"message", "m"}}, "missing field `kind`"},
      {{{"kind", "bug"}}, "missing field `message`"},
      {{{"kind", "bug"}, {"message", 5}}, "invalid type: integer `5`, expected a string"},
      {{{"kind", "bug"}, {"message", "m"}, {"diagnostics", {{"os", "o"}, {"arch", "a"}}}},
       "missing field `appVersion`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    try {
      lib::ArgDecode<FeedbackPayload>::decode(c.args);
      // Non-fatal, so the remaining rows still run after a payload is wrongly accepted.
      ADD_FAILURE() << "decoded";
    } catch (const lib::ArgDecodeError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

}  // namespace
}  // namespace quorvelin::services::feedback
