#include "domain/database/table_structure.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "domain/database/structure_capabilities.h"
#include "support/json/writer.h"

namespace quorvelin::domain {
namespace {

std::vector<std::string> keys_of(const JsonValue& o) {
  std::vector<std::string> out;
  for (auto it = o.begin(); it != o.end(); ++it) out.push_back(it.key());
  return out;
}

TEST(TableStructure, BareRelationalTableWritesEveryKeyWithEmptyListsAndNulls) {
  RelationalStructure r;
  StructureColumn id;
  id.name = "id";
  id.data_type = "INTEGER";
  id.nullable = false;
  id.is_primary_key = true;
  id.ordinal_position = 1;
  StructureColumn total;
  total.name = "total";
  total.data_type = "REAL";
  total.is_generated = true;
  total.generation_expression = "price * qty";
  total.generated_kind = "VIRTUAL";
  total.ordinal_position = 2;
  r.columns = {id, total};
  r.is_editable = true;

  const JsonValue j = structure_to_json(r);
  EXPECT_EQ(keys_of(j), (std::vector<std::string>{"type", "data"}));
  EXPECT_EQ(j["type"], "Relational");
  EXPECT_EQ(keys_of(j["data"]), (std::vector<std::string>{"columns", "indexes", "foreignKeys", "triggers",
                                                          "checkConstraints", "tableProperties", "isEditable"}));
  for (const char* k : {"indexes", "foreignKeys", "triggers", "checkConstraints"}) {
    SCOPED_TRACE(k);
    EXPECT_EQ(j["data"][k], JsonValue::array());
  }
  EXPECT_TRUE(j["data"]["tableProperties"].is_null());
  EXPECT_EQ(support::json::write(j["data"]["columns"][0]),
            R"({"name":"id","dataType":"INTEGER","nullable":false,"defaultValue":null,"isPrimaryKey":true,)"
            R"("isUnique":false,"isIndexed":false,"isForeignKey":false,"comment":null,"collation":null,)"
            R"("ordinalPosition":1,"extra":null,"defaultKind":null,"autoIncrement":false,"charset":null,)"
            R"("isGenerated":false,"generationExpression":null,"generatedKind":null,"isIdentity":false,)"
            R"("identityGeneration":null,"identityOptions":null})");
  const auto& generated = j["data"]["columns"][1];
  EXPECT_TRUE(generated["defaultValue"].is_null());
  EXPECT_EQ(generated["isGenerated"], true);
  EXPECT_EQ(generated["generationExpression"], "price * qty");

  r.table_properties.emplace().row_count = 12;
  r.columns[0].default_kind = DefaultKind::Expression;
  const JsonValue with = structure_to_json(r);
  EXPECT_EQ(support::json::write(with["data"]["tableProperties"]),
            R"({"engine":null,"comment":null,"owner":null,"tablespace":null,"collation":null,"rowCount":12,"dataSize":null})");
  EXPECT_EQ(with["data"]["columns"][0]["defaultKind"], "expression");
}

TEST(TableStructure, DocumentIndexDirectionsAndNonFiniteFrequencies) {
  DocumentStructure d;
  d.sample_size = 100;
  InferredField field;
  field.name = "a";
  field.path = "a";
  field.field_types = {"int"};
  field.frequency = std::numeric_limits<double>::quiet_NaN();
  d.fields = {field};
  DocumentIndex idx;
  idx.name = "a_hashed";
  idx.index_type = "hashed";
  idx.keys = {{"a", std::string("hashed")}, {"b", 1}, {"c", -1}};
  idx.status = DocumentIndexStatus::Building;
  d.indexes = {idx};

  const JsonValue j = structure_to_json(d);
  EXPECT_EQ(j["type"], "Document");
  const auto& keys = j["data"]["indexes"][0]["keys"];
  EXPECT_EQ(keys[0]["direction"], "hashed");
  EXPECT_TRUE(keys[1]["direction"].is_number_integer());
  EXPECT_EQ(keys[2]["direction"], -1);
  EXPECT_EQ(j["data"]["indexes"][0]["status"], "Building");
  EXPECT_TRUE(j["data"]["fields"][0]["frequency"].is_null());
  EXPECT_EQ(j["data"]["fields"][0]["children"], JsonValue::array());
  EXPECT_TRUE(j["data"]["totalDocuments"].is_null());
}

TEST(TableStructure, KeyStructureWritesOnlyTheMembersOfItsType) {
  KeyStructure s;
  s.key_info.key_type = "string";
  s.key_info.encoding = "embstr";
  s.key_info.length = 5;
  s.memory.memory_usage = 56;
  s.memory.encoding = "embstr";
  s.string_value = StringValuePreview{"hello", 5, false};
  JsonValue j = structure_to_json(s);
  EXPECT_EQ(j["type"], "KeyValueReadOnly");
  EXPECT_EQ(keys_of(j["data"]), (std::vector<std::string>{"keyInfo", "memory", "stringValue"}));
  EXPECT_TRUE(j["data"]["keyInfo"]["idleTime"].is_null());

  KeyStructure z;
  z.key_info.key_type = "zset";
  z.sorted_set_entries = std::vector<SortedSetEntry>{{"inf", std::numeric_limits<double>::infinity()}, {"one", 1.5}};
  j = structure_to_json(z);
  EXPECT_EQ(keys_of(j["data"]), (std::vector<std::string>{"keyInfo", "memory", "sortedSetEntries"}));
  EXPECT_TRUE(j["data"]["sortedSetEntries"][0]["score"].is_null());
  EXPECT_EQ(j["data"]["sortedSetEntries"][1]["score"], 1.5);
}

TEST(StructureCapabilities, FlagsFollowTheEngine) {
  struct Case {
    DatabaseType type;
    const char* bits;  // the thirteen flags in wire order
  };
  const Case cases[] = {
      {DatabaseType::Postgresql, "1111111011111"}, {DatabaseType::Mysql, "1111111011111"},
      {DatabaseType::Mariadb, "1111111011111"},    {DatabaseType::Mssql, "1111111011111"},
      {DatabaseType::Oracle, "1111111011111"},     {DatabaseType::Cockroachdb, "1111011011101"},
      {DatabaseType::Redshift, "1101001010000"},   {DatabaseType::Sqlite, "1111110011010"},
      {DatabaseType::Redis, "1000000000000"},      {DatabaseType::Mongodb, "1010000101000"},
      {DatabaseType::Clickhouse, "1100001000000"}, {DatabaseType::Cassandra, "0000000000000"},
      {DatabaseType::Elasticsearch, "0000000000000"}, {DatabaseType::Neo4j, "0000000000000"},
      {DatabaseType::Dynamodb, "0000000000000"},   {DatabaseType::Influxdb, "0000000000000"},
  };
  const std::vector<std::string> names{"hasStructure",      "hasColumns",         "hasIndexes",
                                       "hasForeignKeys",    "hasTriggers",        "hasCheckConstraints",
                                       "hasTableProperties", "hasInferredFields", "canEditColumns",
                                       "canEditIndexes",    "canEditForeignKeys", "canEditTriggers",
                                       "canEditChecks"};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(wire_name(c.type)));
    const JsonValue j = to_json(capabilities_for(c.type));
    ASSERT_EQ(keys_of(j), names);
    for (std::size_t i = 0; i < names.size(); ++i) EXPECT_EQ(j[names[i]].get<bool>(), c.bits[i] == '1') << names[i];
  }
}

}  // namespace
}  // namespace quorvelin::domain
