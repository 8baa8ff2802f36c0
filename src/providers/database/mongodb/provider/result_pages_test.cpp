// Documents turned into a result page: the columns follow the documents' own field
// order, and a stored null stays a null cell.
#include <gtest/gtest.h>

#include <bson/bson.h>

#include <optional>
#include <string>
#include <vector>

#include "providers/database/mongodb/provider/result_pages.h"

namespace quorvelin::providers::mongodb {
namespace {

BsonDocument doc(const char* json) {
  bson_error_t error;
  bson_t* b = bson_new_from_json(reinterpret_cast<const std::uint8_t*>(json), -1, &error);
  EXPECT_NE(b, nullptr) << error.message;
  BsonDocument out = BsonDocument::from_bson(b);
  bson_destroy(b);
  return out;
}

std::vector<std::string> names(const domain::QueryResult& r) {
  std::vector<std::string> out;
  for (const auto& c : r.columns) out.push_back(c.name);
  return out;
}

TEST(MongoDocumentsResult, ColumnsFollowTheDocumentsFieldOrder) {
  const struct {
    const char* what;
    std::vector<const char*> docs;
    std::vector<std::string> columns;
  } cases[] = {
      {"one document, not alphabetical", {R"({"_id": 1, "zeta": 1, "alpha": null, "mid": "m"})"}, {"_id", "zeta", "alpha", "mid"}},
      {"_id stored later still comes first", {R"({"b": 1, "_id": 2, "a": 3})"}, {"_id", "b", "a"}},
      {"fields only later documents have go after", {R"({"_id": 1, "z": 1})", R"({"_id": 2, "a": 1, "z": 2})"}, {"_id", "z", "a"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<BsonDocument> docs;
    for (const char* json : c.docs) docs.push_back(doc(json));
    const auto result = mongo_helpers::documents_to_result(docs, true);
    EXPECT_EQ(names(result), c.columns);
  }
  const auto one = mongo_helpers::documents_to_result({doc(R"({"_id": 1, "zeta": 1, "alpha": null})")}, true);
  ASSERT_EQ(one.rows.size(), 1u);
  EXPECT_TRUE(one.rows.to_json()[0][2].is_null());
}

TEST(MongoDocumentsResult, AFieldUnionTakesTheOrderOfTheFirstDocuments) {
  const std::vector<BsonDocument> first = {doc(R"({"_id": 1, "zeta": 1, "mid": 2})"), doc(R"({"_id": 2, "alpha": null})")};
  // As the server's $addToSet gives them, then the page's order: fields no document
  // of the first batch has come last, in the order they were given.
  EXPECT_EQ(mongo_helpers::in_document_order(first, {"_id", "alpha", "late", "mid", "zeta"}),
            (std::vector<std::string>{"_id", "zeta", "mid", "alpha", "late"}));
  EXPECT_EQ(mongo_helpers::in_document_order({}, {"_id", "a"}), (std::vector<std::string>{"_id", "a"}));
}

using Fields = std::vector<std::optional<std::vector<std::uint32_t>>>;

// A stored null and a missing field are both null cells; the page says which columns
// each document holds, in its own order, and says nothing when every row is whole.
TEST(MongoDocumentsResult, EachRowSaysWhichFieldsItHoldsInItsOwnOrder) {
  const struct {
    const char* what;
    std::vector<const char*> docs;
    std::optional<std::vector<std::string>> columns;  // a streamed page's discovered columns
    Fields want;
  } cases[] = {
      {"every document whole and in column order", {R"({"_id": 1, "a": null})", R"({"_id": 2, "a": 3})"}, std::nullopt, {}},
      {"stored null beside a missing field",
       {R"({"_id": 1, "a": null, "b": 1})", R"({"_id": 2, "b": 2})"},
       std::nullopt,
       {std::nullopt, std::vector<std::uint32_t>{0, 2}}},
      {"a later document in another order", {R"({"_id": 1, "z": 1, "a": 2})", R"({"_id": 2, "a": 3, "z": 4})"}, std::nullopt,
       {std::nullopt, std::vector<std::uint32_t>{0, 2, 1}}},
      {"_id stored last", {R"({"x": 1, "_id": 2})"}, std::nullopt, {std::vector<std::uint32_t>{1, 0}}},
      {"listed columns, one the page lacks", {R"({"_id": 1, "a": null})"},
       std::vector<std::string>{"_id", "a", "late"}, {std::vector<std::uint32_t>{0, 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<BsonDocument> docs;
    for (const char* json : c.docs) docs.push_back(doc(json));
    const auto page = mongo_helpers::batch_to_page(docs, c.columns, 5, false);
    EXPECT_EQ(page.row_fields, c.want);
    // A missing field is still a null cell for readers that do not look.
    for (const auto& row : page.rows.to_json()) EXPECT_EQ(row.size(), page.columns.size());
    const auto json = page.to_json();
    EXPECT_EQ(json.contains("rowFields"), !c.want.empty());
    EXPECT_EQ(domain::JsonValue::parse(page.to_json_text()), json);
  }
  const auto two = mongo_helpers::documents_to_result({doc(R"({"_id": 1, "a": null, "b": 1})"), doc(R"({"_id": 2, "b": 2})")});
  EXPECT_EQ(two.to_json()["rowFields"].dump(), "[null,[0,2]]");
  EXPECT_EQ(domain::QueryResult::truncate_rows(two, 1).row_fields, (Fields{std::nullopt}));
}

}  // namespace
}  // namespace quorvelin::providers::mongodb
