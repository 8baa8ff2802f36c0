#include "domain/database/schema_snapshot.h"

#include <gtest/gtest.h>

#include "support/json/writer.h"

namespace quorvelin::domain {
namespace {

TEST(SchemaSnapshot, AbsentPartsAreLeftOut) {
  SchemaSnapshot s;
  s.database_name = "main";
  s.last_updated = "2026-01-01T00:00:00Z";
  SnapshotTable t;
  t.name = "users";
  SnapshotColumn c;
  c.name = "id";
  c.type = "INTEGER";
  c.nullable = false;
  t.columns = {c};
  s.tables = {t};
  EXPECT_EQ(support::json::write(snapshot_to_json(s)),
            R"({"connectionId":"","databaseName":"main","tables":[{"name":"users","type":"table",)"
            R"("columns":[{"name":"id","type":"INTEGER","nullable":false}]}],"lastUpdated":"2026-01-01T00:00:00Z"})");
}

TEST(SchemaSnapshot, PresentPartsKeepTheirOrder) {
  SchemaSnapshot s;
  s.connection_id = "c1";
  s.database_name = "main";
  SnapshotTable t;
  t.name = "orders";
  t.schema = "main";
  SnapshotColumn c;
  c.name = "user_id";
  c.type = "INTEGER";
  c.is_foreign_key = true;
  c.position = 2;
  t.columns = {c};
  t.indexes = std::vector<std::string>{"idx_orders_user"};
  t.foreign_keys = {SnapshotForeignKey{{"user_id"}, "users", {"id"}, std::nullopt}};
  s.tables = {t};
  SnapshotTable v;
  v.name = "big_orders";
  v.type = "view";
  s.views = std::vector<SnapshotTable>{v};
  s.functions = std::vector<SnapshotFunction>{{"f", std::nullopt, std::vector<std::string>{"a int"}, "int", std::nullopt}};
  s.procedures = std::vector<SnapshotProcedure>{};
  s.last_updated = "t";
  s.version = "3.40.1";
  EXPECT_EQ(support::json::write(snapshot_to_json(s)),
            R"({"connectionId":"c1","databaseName":"main","tables":[{"name":"orders","schema":"main","type":"table",)"
            R"("columns":[{"name":"user_id","type":"INTEGER","nullable":true,"isForeignKey":true,"position":2}],)"
            R"("indexes":["idx_orders_user"],"foreignKeys":[{"columns":["user_id"],"referencedTable":"users",)"
            R"("referencedColumns":["id"]}]}],"views":[{"name":"big_orders","type":"view","columns":[]}],)"
            R"("functions":[{"name":"f","parameters":["a int"],"returnType":"int"}],"procedures":[],)"
            R"("lastUpdated":"t","version":"3.40.1"})");
}

}  // namespace
}  // namespace quorvelin::domain
