/*
 * Pins the snapshot's JSON down to the byte. The first two tests compare the text of
 * snapshot_to_json with literals, once for a sparse record and once for a fuller one. The third
 * needs no literals: it takes the tree's dump() as the truth and holds the hand-written table text
 * to it, for good strings and for strings that are not UTF-8.
 */
#include "domain/database/schema_snapshot.h"

#include <gtest/gtest.h>

#include <functional>

#include "domain/database/snapshot_text.h"
#include "support/json/writer.h"

namespace quorvelin::domain {
namespace {

// The table leaves its type unset and still shows "table", the record's default; the empty
// connectionId is written as well, since it is a plain string and not an optional.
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

// The functions entry sets parameters and return type but neither schema nor comment, so gaps in
// the middle and at the end of an object are both covered.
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
  // Set but empty, so the expected text holds "procedures":[] and not a missing key.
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

// The table text written straight from the record is the tree's dump() byte for
// byte, whichever members are present, whatever the strings hold; text that is
// not UTF-8 fails as dump() fails.
TEST(SchemaSnapshot, TableTextIsTheTreesDump) {
  auto column = [](std::string name, std::string type) {
    SnapshotColumn c;
    c.name = std::move(name);
    c.type = std::move(type);
    return c;
  };
  // Sets each optional member of a column. The foreign key flag is set to false on purpose: it
  // must still be written, unlike an unset one.
  SnapshotColumn every = column("all \"of\" it", "numeric(10,2)");
  every.nullable = false;
  every.is_primary_key = true;
  every.is_foreign_key = false;
  every.is_unique = true;
  every.default_value = "nextval('a\\b_seq'::regclass)";
  // JSON demands escapes for control characters below 0x20 but not for 0x7f, so the text has
  // characters on both sides of that edge.
  every.comment = "line\none\ttab \x01 \x1f \x7f";
  every.position = -32768;
  SnapshotColumn some = column("Ünï 名", "text[]");
  some.default_value = "";
  some.position = 32767;
  SnapshotForeignKey named{{"a", "b"}, "ref \"t\"", {"x", "y"}, "fk/1"};
  // Empty column lists must come out as [] and the missing name must leave no key behind.
  SnapshotForeignKey unnamed{{}, "", {}, std::nullopt};

  struct Case {
    const char* what;
    SnapshotTable table;
  };
  SnapshotTable bare;
  bare.name = "";
  SnapshotTable full;
  full.name = "orders";
  full.schema = "s\\2";
  full.type = "view";
  full.columns = {every, some, column("plain", "integer")};
  full.foreign_keys = {named, unnamed};
  full.comment = "it's \"quoted\"";
  // The only case with indexes, which sends append_snapshot_table_text to its tree fallback; the
  // other two are written straight from the record.
  SnapshotTable indexed = full;
  indexed.indexes = std::vector<std::string>{"idx"};
  const Case cases[] = {{"no members", bare}, {"every member", full}, {"with indexes", indexed}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Text already in the buffer shows that the function appends and keeps what was there, also
    // when it falls back and cuts the buffer to its starting length.
    std::string out = "[1,";
    append_snapshot_table_text(out, c.table);
    EXPECT_EQ(out, "[1," + snapshot_table_json(c.table).dump());
  }

  // Neither 0xff nor 0xfe can occur anywhere in UTF-8.
  const char* bad = "\xff\xfe";
  struct Bad {
    const char* what;
    std::function<void(SnapshotTable&)> spoil;
  };
  // The places lie at different depths, so writing stops after different amounts of output. The
  // bad type in columns[1], for one, is met when the whole first column is already in the buffer.
  const Bad spoiled[] = {
      {"table name", [&](SnapshotTable& t) { t.name = bad; }},
      {"column type", [&](SnapshotTable& t) { t.columns[1].type = bad; }},
      {"column default", [&](SnapshotTable& t) { t.columns[0].default_value = bad; }},
      {"key column", [&](SnapshotTable& t) { t.foreign_keys[0].referenced_columns[1] = bad; }},
      {"table comment", [&](SnapshotTable& t) { t.comment = std::string("ok ") + bad; }},
  };
  for (const auto& b : spoiled) {
    SCOPED_TRACE(b.what);
    // A fresh copy for each case, so that one spoiled member does not carry over into the next.
    SnapshotTable t = full;
    b.spoil(t);
    std::string expected;
    try {
      (void)snapshot_table_json(t).dump();
      ADD_FAILURE() << "dump() took the text";
    } catch (const nlohmann::json::type_error& e) {
      // The expected message comes from dump() itself. It names the byte's position within the
      // string, so the table comment, spoiled after "ok ", reports index 3 where the others report
      // 0.
      expected = e.what();
    }
    std::string out;
    try {
      append_snapshot_table_text(out, t);
      ADD_FAILURE() << "the text was written";
    } catch (const nlohmann::json::type_error& e) {
      EXPECT_EQ(std::string(e.what()), expected);
    }
  }
}

}  // namespace
}  // namespace quorvelin::domain
