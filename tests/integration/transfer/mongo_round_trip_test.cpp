// A MongoDB collection holding one value of every BSON kind our files carry,
// edge values included, exported as JSON and imported by our own import into
// an empty twin: the wire peer holds the same documents, compared in canonical
// Extended JSON (which names each value's type) read through libmongoc.
#include <mongoc/mongoc.h>

#include <gtest/gtest.h>

#include "integration/transfer/transfer_support.h"
#include "support/headless_client.h"
#include "support/mongo_fixture.h"
#include "support/test_env.h"

namespace quorvelin::testing {
namespace {

// The collection's documents in _id order, each as canonical Extended JSON.
std::vector<std::string> documents(const MongoFixture& fixture, const std::string& collection) {
  const std::string url = fixture.url();
  // libmongoc connects lazily: a null client means that the URL did not parse, while a server that
  // does not answer shows only when the cursor is read below.
  mongoc_client_t* client = mongoc_client_new(url.c_str());
  if (client == nullptr) throw std::runtime_error("bad fixture url");
  mongoc_collection_t* coll = mongoc_client_get_collection(client, "shop", collection.c_str());
  bson_t* filter = bson_new();
  // Without a sort the server promises no order; with it two collections compare element by
  // element with a plain vector ==. A collection that does not exist gives no rows and no error,
  // hence an empty vector.
  bson_t* opts = BCON_NEW("sort", "{", "_id", BCON_INT32(1), "}");
  mongoc_cursor_t* cursor = mongoc_collection_find_with_opts(coll, filter, opts, nullptr);
  std::vector<std::string> out;
  const bson_t* doc = nullptr;
  while (mongoc_cursor_next(cursor, &doc)) {
    // The cursor owns doc and may reuse it on the next step, so the text is made inside the loop.
    // That text is libbson's allocation and is released with bson_free once out holds a copy.
    char* json = bson_as_canonical_extended_json(doc, nullptr);
    out.emplace_back(json);
    bson_free(json);
  }
  bson_error_t error{};
  // mongoc_cursor_next answers false both at the end and on a failure; this check tells them
  // apart, so that a broken read does not pass for a short collection. It has to run before the
  // cursor is destroyed. The message is copied into error, so the throw can wait until the handles
  // are released, the client last because the others depend on it.
  const bool failed = mongoc_cursor_error(cursor, &error);
  mongoc_cursor_destroy(cursor);
  bson_destroy(opts);
  bson_destroy(filter);
  mongoc_collection_destroy(coll);
  mongoc_client_destroy(client);
  if (failed) throw std::runtime_error(error.message);
  return out;
}

// Inserts documents given as canonical Extended JSON, each value of the type it names.
void insert(const MongoFixture& fixture, const std::string& collection, const std::vector<std::string>& docs) {
  // ASSERT returns from this helper alone: the calling test goes on, and the document count it
  // reads back next is what stops it.
  mongoc_client_t* client = mongoc_client_new(fixture.url().c_str());
  ASSERT_NE(client, nullptr);
  mongoc_collection_t* coll = mongoc_client_get_collection(client, "shop", collection.c_str());
  for (const auto& text : docs) {
    bson_error_t error{};
    // The parser takes bytes and a length and maps each wrapper to its type: {"$numberLong": "5"}
    // becomes an Int64, {"$numberInt": "5"} an Int32. Malformed text gives null, with the reason
    // in error.
    bson_t* doc = bson_new_from_json(reinterpret_cast<const std::uint8_t*>(text.data()),
                                     static_cast<ssize_t>(text.size()), &error);
    ASSERT_NE(doc, nullptr) << error.message;
    // The insert does not take ownership of doc, so it is freed whatever the result. EXPECT keeps
    // the loop going, so each refused document is reported.
    const bool ok = mongoc_collection_insert_one(coll, doc, nullptr, nullptr, &error);
    bson_destroy(doc);
    EXPECT_TRUE(ok) << error.message;
  }
  mongoc_collection_destroy(coll);
  mongoc_client_destroy(client);
}

// A connection to the fixture's "shop" database.
std::string connect(HeadlessClient& driver, const MongoFixture& fixture) {
  auto created = driver.call(
      "connections_create",
      Json{{"data",
            {{"name", "mongo"},
             {"type", "mongodb"},
             {"config", {{"type", "mongodb"}, {"host", "127.0.0.1"}, {"port", fixture.port()}, {"database", "shop"}}}}}});
  // ASSERT does not compile in a function that returns a value, so failures are only recorded
  // here. An answer without an id yields an empty string, and both tests stop on that before they
  // use the connection.
  EXPECT_TRUE(created.ok) << created.value.dump();
  const auto id = created.value.value("id", std::string());
  EXPECT_TRUE(driver.call("connections_connect", Json{{"id", id}}).ok);
  return id;
}

TEST(MongoRoundTrip, JsonExportImportsBackIntoAnEmptyTwin) {
  if (auto missing = mongo_fixture_missing()) {
    if (running_in_ci()) FAIL() << *missing;
    GTEST_SKIP() << *missing;
  }
  MongoFixture fixture;
  TempDir home;
  // Locals are destroyed in reverse order, so the client ends before the directory it was given
  // and before the fixture it is connected to. Keep the three in this order.
  HeadlessClient driver(home.path());
  const auto id = connect(driver, fixture);
  ASSERT_FALSE(id.empty());

  // Doubles with and without a fraction, the negative zero, the extremes and a
  // subnormal beside integers of both widths, texts of digits, documents without
  // some fields, and nesting.
  insert(fixture, "src",
         {R"({"_id": {"$numberInt": "1"}, "price": {"$numberDouble": "9.99"}, "whole": {"$numberDouble": "5.0"},
              "zero": {"$numberDouble": "-0.0"}, "tiny": {"$numberDouble": "5e-324"},
              "big": {"$numberDouble": "1.7976931348623157e+308"}})",
          R"({"_id": {"$numberInt": "2"}, "i": {"$numberInt": "7"}, "l": {"$numberLong": "9007199254740993"},
              "s": "9.99", "t": true, "n": null})",
          R"({"_id": {"$numberInt": "3"}, "nested": {"d": {"$numberDouble": "2.5"}, "a": [{"$numberInt": "1"}, "x"]}})"});
  // The source is read back from the server, so both sides of the comparison are spelled by
  // libbson and not by the literals above. 9007199254740993 is 2^53 + 1: passed through a double
  // it would come back as 9007199254740992.
  const auto source = documents(fixture, "src");
  ASSERT_EQ(source.size(), 3u);
  // Guards the comparison itself: had 5.0 been stored as an integer, source and twin could agree
  // and prove nothing about doubles.
  ASSERT_NE(source[0].find(R"("whole" : { "$numberDouble" : "5.0" })"), std::string::npos) << source[0];

  const auto file = home.path() / "src.json";
  auto exported = driver.call("exports_table", Json{{"connectionId", id},
                                                    {"databaseName", "shop"},
                                                    {"table", "src"},
                                                    {"format", "json"},
                                                    {"options", {{"filePath", file.string()}}}});
  ASSERT_TRUE(exported.ok) << exported.value.dump();
  Json config{{"connectionId", id}, {"tableName", "twin"}, {"filePath", file.string()},
              {"format", "json"},   {"database", "shop"},  {"options", Json::object()}};
  auto imported = driver.call("imports_from_json", Json{{"config", config}});
  ASSERT_TRUE(imported.ok) << imported.value.dump();
  EXPECT_EQ(imported.value["rowsImported"], 3) << imported.value.dump();
  // The texts are compared whole, so a changed type, a lost field or another field order fails.
  EXPECT_EQ(documents(fixture, "twin"), source) << slurp(file);
}

// One value of each BSON type, the ones whose relaxed form reads as another type
// (a whole Double, an Int64 that fits 32 bits, a negative zero) beside the others,
// at the top of a document, inside a nested document and inside an array.
TEST(MongoRoundTrip, EveryBsonTypeKeepsItsTypeAtEveryDepth) {
  if (auto missing = mongo_fixture_missing()) {
    if (running_in_ci()) FAIL() << *missing;
    GTEST_SKIP() << *missing;
  }
  // Each name becomes a field name and must be unique; each value is JSON text, pasted in
  // unquoted. Several sit on a boundary: -2147483648 still fits 32 bits but is stored as Int64,
  // 2147483648 is the first that does not fit, and 1.10 differs from 1.1 because Decimal128 keeps
  // the trailing zero.
  const std::vector<std::pair<std::string, std::string>> values = {
      {"dWhole", R"({"$numberDouble": "5.0"})"},
      {"dFrac", R"({"$numberDouble": "9.99"})"},
      {"dNegZero", R"({"$numberDouble": "-0.0"})"},
      {"dBig", R"({"$numberDouble": "1e+300"})"},
      {"dTiny", R"({"$numberDouble": "5e-324"})"},
      {"dInf", R"({"$numberDouble": "-Infinity"})"},
      {"dNaN", R"({"$numberDouble": "NaN"})"},
      {"i32", R"({"$numberInt": "-7"})"},
      {"i32Max", R"({"$numberInt": "2147483647"})"},
      {"i64Small", R"({"$numberLong": "5"})"},
      {"i64Neg", R"({"$numberLong": "-2147483648"})"},
      {"i64Wide", R"({"$numberLong": "2147483648"})"},
      {"i64Max", R"({"$numberLong": "9223372036854775807"})"},
      {"dec", R"({"$numberDecimal": "1.10"})"},
      {"s", R"("5")"},
      {"b", "false"},
      {"n", "null"},
      {"oid", R"({"$oid": "0123456789abcdef01234567"})"},
      {"date", R"({"$date": {"$numberLong": "1700000000123"}})"},
      {"dateOld", R"({"$date": {"$numberLong": "-62135596800001"}})"},
      {"bin", R"({"$binary": {"base64": "AP8=", "subType": "00"}})"},
      {"uuid", R"({"$binary": {"base64": "o47sNx3WRYqXqkmNRfWw3g==", "subType": "04"}})"},
      {"re", R"({"$regularExpression": {"pattern": "a.c", "options": "i"}})"},
      {"ts", R"({"$timestamp": {"t": 1700000000, "i": 3}})"},
      {"code", R"({"$code": "x => x"})"},
      {"min", R"({"$minKey": 1})"},
      {"max", R"({"$maxKey": 1})"},
  };
  std::string fields;
  std::string items;
  for (const auto& [name, value] : values) {
    // The separator goes before each entry but the first, so neither list starts or ends with a
    // comma.
    fields += (fields.empty() ? "" : ", ") + ("\"" + name + "\": " + value);
    items += (items.empty() ? "" : ", ") + value;
  }
  // The 27 values appear in six places: the top level, obj, obj.deeper, arr itself, an array
  // inside arr and a document inside arr. That makes 162 typed values in one document, and arr has
  // 29 elements.
  const std::string doc = R"({"_id": {"$numberInt": "1"}, )" + fields + R"(, "obj": {)" + fields +
                          R"(, "deeper": {)" + fields + R"(}}, "arr": [)" + items + R"(, [)" + items +
                          R"(], {)" + fields + "}]}";

  MongoFixture fixture;
  TempDir home;
  HeadlessClient driver(home.path());
  const auto id = connect(driver, fixture);
  ASSERT_FALSE(id.empty());
  insert(fixture, "every", {doc});
  const auto source = documents(fixture, "every");
  ASSERT_EQ(source.size(), 1u);
  ASSERT_NE(source[0].find(R"("i64Small" : { "$numberLong" : "5" })"), std::string::npos) << source[0];

  const auto file = home.path() / "every.json";
  auto exported = driver.call("exports_table", Json{{"connectionId", id},
                                                    {"databaseName", "shop"},
                                                    {"table", "every"},
                                                    {"format", "json"},
                                                    {"options", {{"filePath", file.string()}}}});
  ASSERT_TRUE(exported.ok) << exported.value.dump();
  // A null answer means the export had nothing to remark on, in contrast to the object with notes
  // that the flat formats give below.
  EXPECT_TRUE(exported.value.is_null()) << "the file holds every type: " << exported.value.dump();
  // Values whose relaxed form is their type stay relaxed, for other readers.
  const auto written = slurp(file);
  // A wrapped value would put a brace after the colon, so these finds fail if the exporter wraps
  // what needs no wrapper.
  EXPECT_NE(written.find(R"("dFrac": 9.99)"), std::string::npos) << written;
  EXPECT_NE(written.find(R"("i32": -7)"), std::string::npos) << written;
  Json config{{"connectionId", id}, {"tableName", "twin"}, {"filePath", file.string()},
              {"format", "json"},   {"database", "shop"},  {"options", Json::object()}};
  auto imported = driver.call("imports_from_json", Json{{"config", config}});
  ASSERT_TRUE(imported.ok) << imported.value.dump();
  EXPECT_EQ(imported.value["rowsImported"], 1) << imported.value.dump();
  EXPECT_EQ(documents(fixture, "twin"), source) << written;

  // CSV and a spreadsheet name no type: the answer says so.
  for (const std::string format : {"csv", "excel"}) {
    SCOPED_TRACE(format);
    const auto flat = home.path() / ("every." + format);
    auto answer = driver.call("exports_table", Json{{"connectionId", id},
                                                  {"databaseName", "shop"},
                                                  {"table", "every"},
                                                  {"format", format},
                                                  {"options", {{"filePath", flat.string()}}}});
    ASSERT_TRUE(answer.ok) << answer.value.dump();
    ASSERT_TRUE(answer.value.is_object()) << answer.value.dump();
    // The fallback array turns a missing key into a failed assertion. The emptiness check has to
    // be fatal, because back() on an empty array is undefined.
    const auto notes = answer.value.value("notes", Json::array());
    ASSERT_FALSE(notes.empty()) << answer.value.dump();
    EXPECT_NE(notes.back().get<std::string>().find("names no BSON type"), std::string::npos) << notes.dump();
  }
}

}  // namespace
}  // namespace quorvelin::testing
