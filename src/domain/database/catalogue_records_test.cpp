/*
 * Pins down how engine kinds are normalised and how a provider's partial table record is
 * completed.
 */
#include "domain/database/catalogue_records.h"

#include <gtest/gtest.h>

namespace quorvelin::domain {
namespace {

TEST(TableKindName, FixedKindsAndTheGeneralRule) {
  // The double blank shows that each one becomes its own underscore, and the empty kind stays
  // empty.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"TABLE", "table"},
      {"VIEW", "view"},
      {"MATERIALIZED VIEW", "materialized_view"},
      {"FUNCTION", "function"},
      {"PROCEDURE", "procedure"},
      {"BASE TABLE", "base_table"},
      {"view", "view"},
      {"Materialized View", "materialized_view"},
      {"collection", "collection"},
      {"FOREIGN  TABLE", "foreign__table"},
      {"", ""},
  };
  for (const auto& [kind, expected] : cases) {
    SCOPED_TRACE(kind);
    EXPECT_EQ(table_kind_name(kind), expected);
  }
}

TEST(TableInfoJson, KeepsWhatTheProviderGaveAndFillsTheRestInOrder) {
  TableInfo given;
  // The keys are given out of order, with one unknown key: the output must reorder them, drop
  // "extra" and fill the gaps with null.
  given.value = JsonValue::parse(R"({"isSystem":true,"comment":"c","name":"t","extra":1})");
  EXPECT_EQ(table_info_json(given).dump(),
            R"({"name":"t","schema":null,"type":null,"rowCount":null,"size":null,"createdAt":null,)"
            R"("updatedAt":null,"comment":"c","isSystem":true,"signature":null})");
  // An array holds no keys to copy, so the default false must appear.
  EXPECT_EQ(table_info_json(TableInfo{JsonValue::array()})["isSystem"], false);
}

}  // namespace
}  // namespace quorvelin::domain
