/*
 * Checks the options decoder on JSON text and the event builders by their dumped text. Accepted
 * input is judged by the resulting fields, refused input by a fragment of the error message. The
 * event checks compare whole dumps, so they also fix the key order.
 */
#include "domain/queries/execute_options.h"

#include <gtest/gtest.h>

#include "support/json/json_error.h"
#include "support/json/reader.h"

namespace quorvelin::domain {
namespace {

using Json = nlohmann::ordered_json;

// Starts from text because a repeated key, as in the last refused case, could not survive in an
// already parsed object.
ExecuteOptions decode_options(const std::string& text) {
  return support::json::decode_text<ExecuteOptions>(text);
}

TEST(ExecuteOptionsDecode, DefaultsAndAcceptedForms) {
  const auto empty = decode_options("{}");
  EXPECT_FALSE(empty.save_to_history);
  EXPECT_FALSE(empty.user_authored);
  EXPECT_FALSE(empty.query_id);
  EXPECT_FALSE(empty.session_id);
  EXPECT_FALSE(empty.limit);
  EXPECT_EQ(empty.auto_limit, AutoLimitPolicy::from_preference());
  EXPECT_TRUE(empty.params.empty());

  // "value" comes before "mode" to show that key order is free. The lower-case "autolimit" is an
  // unknown key and is skipped; were it read as the policy, its mode "bogus" would be refused.
  const auto full = decode_options(
      R"({"limit": 100, "offset": null, "tabId": null, "queryId": "q", "sessionId": "s",
          "autoLimit": {"value": 25, "mode": "explicit"}, "params": [{"name": "a", "value": null}],
          "tableContext": {"database": "main", "table": "t"}, "autolimit": {"mode": "bogus"}})");
  EXPECT_EQ(full.limit, 100u);
  EXPECT_FALSE(full.offset);
  EXPECT_FALSE(full.tab_id);
  EXPECT_EQ(*full.query_id, "q");
  EXPECT_EQ(*full.session_id, "s");
  EXPECT_EQ(full.auto_limit, AutoLimitPolicy::explicit_limit(25));
  ASSERT_EQ(full.params.size(), 1u);
  // The null here was given explicitly, which is accepted; the refused cases include the same
  // parameter without the key.
  EXPECT_TRUE(full.params[0].value.is_null());
  EXPECT_EQ(full.table_context, (TableContext{"main", "t"}));

  EXPECT_EQ(decode_options(R"({"autoLimit": {"mode": "disabled"}})").auto_limit, AutoLimitPolicy::disabled());
  EXPECT_EQ(decode_options(R"({"autoLimit": ["explicit", 7]})").auto_limit, AutoLimitPolicy::explicit_limit(7));
}

TEST(ExecuteOptionsDecode, RefusesBadValuesWithTheReadersMessages) {
  struct Case {
    std::string text;
    std::string message_part;
  };
  // The fragments separate two kinds of number error: -1 is an integer outside the unsigned range
  // and gives "invalid value", while 1.5 is no integer and gives "invalid type".
  const std::vector<Case> cases = {
      {R"({"limit": -1})", "invalid value"},
      {R"({"limit": 1.5})", "invalid type"},
      {R"({"saveToHistory": null})", "invalid type: null"},
      {R"({"params": null})", "invalid type: null"},
      {R"({"autoLimit": null})", "invalid type: null"},
      {R"({"autoLimit": {"mode": "explicit"}})", "missing field `value`"},
      {R"({"autoLimit": {"value": 3}})", "missing field `mode`"},
      {R"({"autoLimit": {"mode": "Explicit", "value": 3}})", "unknown variant `Explicit`"},
      {R"({"autoLimit": {"mode": "explicit", "value": -3}})", "invalid value"},
      {R"({"tableContext": {"database": "main"}})", "missing field `table`"},
      {R"({"params": [{"name": "a"}]})", "missing field `value`"},
      {R"({"limit": 1, "limit": 2})", "duplicate field `limit`"},
  };
  for (const auto& c : cases) {
    // Adds the input text to any failure below, since all cases share the same assertion lines.
    SCOPED_TRACE(c.text);
    try {
      decode_options(c.text);
      // Reached only if decoding succeeded. An exception of a type other than JsonError passes the
      // handler and fails the test as well.
      ADD_FAILURE() << "decoded";
    } catch (const support::json::JsonError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message_part), std::string::npos) << e.what();
    }
  }
}

TEST(QueryStreamEvent, MetaWritesUnsetCountsAsNull) {
  // An empty column list still writes "columns":[], and the page numbers are null rather than left
  // out.
  const auto meta = query_stream_event::meta({}, std::nullopt, std::nullopt, std::nullopt, std::nullopt);
  EXPECT_EQ(meta.dump(),
            R"({"type":"meta","data":{"columns":[],"page":null,"pageSize":null,"estimatedCount":null,)"
            R"("autoLimitApplied":null}})");
  EXPECT_EQ(query_stream_event::done(1120, 5).dump(), R"({"type":"done","data":{"totalStreamed":1120,"elapsedMs":5}})");
  EXPECT_EQ(query_stream_event::error("QUERY_002", "[QUERY_002] Query was cancelled").dump(),
            R"({"type":"error","data":{"code":"QUERY_002","message":"[QUERY_002] Query was cancelled"}})");
}

}  // namespace
}  // namespace quorvelin::domain
