/*
 * Checks how the provider describes a database: table lists, columns, keys, row counts, DDL, the
 * structure of one table and the snapshot of a whole schema. Tests on SqliteSchemaTest start with
 * the objects of kSchema and two rows in users, while those on SqliteFileTest start with an empty
 * file and write what they need. The snapshot exists as a tree and as directly written text; both
 * are held against a reference built from list_tables() and get_columns(), so a change to one path
 * has to be matched in the others.
 */
#include <algorithm>
#include <filesystem>

#include "sqlite_fixture.h"

namespace quorvelin::providers::sqlite {
namespace {

using domain::JsonValue;
using lib::ErrorCode;

// Later expectations rest on details here: AUTOINCREMENT makes SQLite create sqlite_sequence,
// WITHOUT ROWID gives kv a real primary key index, and the ')' inside a string must not end its
// CHECK. The whole script goes through one write() call, which therefore has to run every
// statement, unlike read().
constexpr const char* kSchema = R"sql(
CREATE TABLE users (id INTEGER PRIMARY KEY AUTOINCREMENT, email TEXT UNIQUE NOT NULL, note TEXT DEFAULT 'x',
  qty INTEGER CONSTRAINT positive CHECK (qty > 0), tag TEXT CHECK (tag <> ')'), CHECK (length(email) > 3));
CREATE TABLE parent (x INTEGER, y INTEGER, PRIMARY KEY (x, y));
CREATE TABLE child (a INTEGER, b INTEGER, c TEXT, d INTEGER,
  FOREIGN KEY (a, b) REFERENCES parent (x, y) ON DELETE CASCADE, FOREIGN KEY (d) REFERENCES parent,
  UNIQUE (a, b));
CREATE INDEX child_c ON child (c);
CREATE INDEX child_partial ON child (d) WHERE d > 10;
CREATE INDEX child_partial_newline ON child (c)
WHERE c IS NOT NULL;
CREATE TABLE kv (k TEXT PRIMARY KEY, v BLOB) WITHOUT ROWID;
CREATE TABLE sized (w REAL, h REAL, area REAL GENERATED ALWAYS AS (w * h) VIRTUAL,
  label TEXT AS ('s' || w) STORED);
CREATE VIEW active_users AS SELECT id, email FROM users WHERE qty > 0;
CREATE TRIGGER users_audit AFTER UPDATE ON users BEGIN INSERT INTO child (c) VALUES (new.email); END;
CREATE TRIGGER view_insert INSTEAD OF INSERT ON active_users BEGIN INSERT INTO users (email) VALUES (new.email); END;
CREATE VIRTUAL TABLE docs USING fts5(title, body);
CREATE VIRTUAL TABLE boxes USING rtree(id, minx, maxx, miny, maxy);
CREATE TABLE "it's ""odd""" (v INTEGER);
)sql";

// Adds the shared schema to the fixture's file, so each test may change it without affecting the
// next.
class SqliteSchemaTest : public SqliteFileTest {
 protected:
  SqliteSchemaTest() {
    write(kSchema);
    // Both rows satisfy the CHECKs on qty and email. The users_audit trigger fires on UPDATE only,
    // so child stays empty.
    write("INSERT INTO users (email, qty) VALUES ('a@b.c', 1), ('d@e.f', 2)");
  }
  // Unwraps the tagged result to its data part. A wrong type is recorded by EXPECT without
  // stopping the test.
  JsonValue structure(const std::string& table) {
    auto value = provider_->get_table_structure("", table).value;
    EXPECT_EQ(value["type"], "Relational");
    return value["data"];
  }
  // Returns a reference into the list, so the caller must keep that list alive in a local. A miss
  // records a failure and returns a static null, which keeps the reference valid after the return.
  static const JsonValue& named(const JsonValue& list, const std::string& name) {
    for (const auto& item : list) {
      if (item["name"] == name) return item;
    }
    static const JsonValue none;
    ADD_FAILURE() << "no entry " << name << " in " << list.dump();
    return none;
  }
};

TEST_F(SqliteSchemaTest, ListsTablesAndViewsWithSystemTablesOnRequest) {
  auto without = provider_->list_tables("", false);
  auto with = provider_->list_tables("", true);
  // The pointer leads into the searched list and is null when the name is absent, hence the ASSERT
  // before the first use for a name.
  auto find = [](const auto& list, const std::string& name) -> const domain::TableEntry* {
    for (const auto& e : list) {
      if (e.name == name) return &e;
    }
    return nullptr;
  };
  ASSERT_TRUE(find(without, "active_users"));
  EXPECT_EQ(find(without, "active_users")->kind, "VIEW");
  EXPECT_EQ(find(without, "kv")->kind, "TABLE");
  EXPECT_TRUE(find(without, "docs"));
  EXPECT_TRUE(find(without, "boxes"));
  // This table exists because users is declared AUTOINCREMENT; it is listed only when system
  // tables are asked for.
  EXPECT_FALSE(find(without, "sqlite_sequence"));
  ASSERT_TRUE(find(with, "sqlite_sequence"));
  EXPECT_TRUE(find(with, "sqlite_sequence")->is_system);
  EXPECT_FALSE(find(with, "users")->is_system);
  // get_table_info() answers TABLE even for a view, while list_tables() tells the two apart.
  EXPECT_EQ(provider_->get_table_info("", "active_users").value["type"], "TABLE");
}

TEST_F(SqliteSchemaTest, ColumnsResolveQualifiedAndQuotedNames) {
  // Three tables compete for similar names: "x.y" in main, y in the attached schema x, and c in
  // the attached schema "a.b". Their column names differ, so the columns returned tell which table
  // was chosen.
  write("CREATE TABLE \"x.y\" (only_col TEXT)");
  write("ATTACH DATABASE '" + (dir_ / "x.db").string() + "' AS x");
  write("CREATE TABLE x.y (other TEXT)");
  write("ATTACH DATABASE '" + (dir_ / "ab.db").string() + "' AS \"a.b\"");
  write("CREATE TABLE \"a.b\".c (only_c TEXT)");
  struct Case {
    std::string name;
    std::vector<std::string> columns;
  };
  // Unquoted x.y finds the main table with that literal name before table y of schema x. Names
  // that resolve to nothing, such as a.b.c, give an empty list instead of an error.
  std::vector<Case> cases = {
      {"users", {"id", "email", "note", "qty", "tag"}},
      {"main.users", {"id", "email", "note", "qty", "tag"}},
      {"MAIN.users", {"id", "email", "note", "qty", "tag"}},
      {"x.y", {"only_col"}},
      // Quoted names read by their quotes: an attached schema whose name holds a dot.
      {"\"x.y\"", {"only_col"}},
      {"\"x\".\"y\"", {"other"}},
      {"\"a.b\".\"c\"", {"only_c"}},
      {"\"a.b\".c", {"only_c"}},
      {"a.b.c", {}},
      {"nosuch.users", {}},
      {"it's \"odd\"", {"v"}},
      // Generated columns are columns too; hidden columns of virtual tables are not.
      {"sized", {"w", "h", "area", "label"}},
      {"docs", {"title", "body"}},
      {"boxes", {"id", "minx", "maxx", "miny", "maxy"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> names;
    for (const auto& col : provider_->get_columns("", c.name)) names.push_back(col.name);
    EXPECT_EQ(names, c.columns);
  }
  auto users = provider_->get_columns("", "users");
  EXPECT_TRUE(users[0].is_primary_key);
  // Positions count from zero.
  EXPECT_EQ(users[0].ordinal_position, 0);
  EXPECT_FALSE(users[1].nullable);
  EXPECT_EQ(users[1].data_type, "TEXT");
  // The default is the SQL expression as written, quotes included, not the value it yields.
  EXPECT_EQ(users[2].default_value, "'x'");
  EXPECT_EQ(provider_->get_primary_key("", "kv").items, std::vector<std::string>{"k"});
  // Unlike get_columns(), which returns an empty list for an unknown table, get_primary_key()
  // throws.
  EXPECT_TRUE(error_of([&] { provider_->get_primary_key("", "nosuch"); }).is(ErrorCode::RES_001));
}

TEST_F(SqliteSchemaTest, RowCountsAreExact) {
  EXPECT_EQ(provider_->get_estimated_row_count("", "users"), 2);
  // SQL needs the inner quotes doubled, while the provider takes the plain name it's "odd" and
  // must do the quoting itself.
  write("INSERT INTO \"it's \"\"odd\"\"\" VALUES (1)");
  EXPECT_EQ(provider_->get_estimated_row_count("", "it's \"odd\""), 1);
  auto e = error_of([&] { provider_->get_estimated_row_count("", "missing"); });
  EXPECT_TRUE(e.is(ErrorCode::QUERY_001));
  EXPECT_EQ(e.message(), "Failed to get estimated count: no such table: missing");
}

TEST_F(SqliteSchemaTest, SnapshotListsEveryTableWithItsColumnsByName) {
  auto snapshot = provider_->get_schema_objects("main").value;
  EXPECT_EQ(snapshot["connectionId"], "");
  EXPECT_EQ(snapshot["databaseName"], "main");
  // Both spellings of UTC are accepted.
  EXPECT_TRUE(snapshot["lastUpdated"].get<std::string>().ends_with("Z") ||
              snapshot["lastUpdated"].get<std::string>().ends_with("+00:00"));
  std::vector<std::string> names;
  for (const auto& t : snapshot["tables"]) names.push_back(t["name"].get<std::string>());
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  const auto& view = named(snapshot["tables"], "active_users");
  EXPECT_EQ(view["type"], "view");
  EXPECT_EQ(view["columns"].size(), 2u);
  const auto& users = named(snapshot["tables"], "users");
  // The whole object is compared, so an extra key would fail too. id has no default and therefore
  // no defaultValue key, and it is nullable because the declaration has no NOT NULL.
  EXPECT_EQ(users["columns"][0], JsonValue::parse(R"({"name":"id","type":"INTEGER","nullable":true,"isPrimaryKey":true,"position":0})"));
}

// The snapshot as reading every table's columns one by one gives it: names in
// byte order, each column as the snapshot writes it.
JsonValue tables_one_by_one(SqliteProvider& provider) {
  std::vector<domain::TableEntry> entries = provider.list_tables("", false);
  // Comparing std::string sorts by bytes, so "Mixed Case" comes before "mixed_case".
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  JsonValue tables = JsonValue::array();
  for (const auto& entry : entries) {
    JsonValue columns = JsonValue::array();
    for (const auto& c : provider.get_columns("", entry.name)) {
      JsonValue column = {{"name", c.name}, {"type", c.data_type}, {"nullable", c.nullable}};
      // These three keys are left out when they do not apply, not written as false or null. The
      // position test asks whether the optional holds a value, so position 0 is still written.
      if (c.is_primary_key) column["isPrimaryKey"] = true;
      if (c.default_value) column["defaultValue"] = *c.default_value;
      if (c.ordinal_position) column["position"] = *c.ordinal_position;
      columns.push_back(std::move(column));
    }
    tables.push_back({{"name", entry.name}, {"type", entry.kind == "VIEW" ? "view" : "table"}, {"columns", columns}});
  }
  return tables;
}

// The snapshot as the schema commands answer it: the text written table by table
// as the rows are read, after the id the service puts first.
std::string snapshot_text(SqliteProvider& provider) {
  // The object is left open after its first key: append_schema_objects_text() has to supply the
  // comma, the other keys and the closing brace for the result to parse.
  std::string out = "{\"connectionId\":\"\"";
  provider.append_schema_objects_text("main", out);
  return out;
}

// The tree's compact text with the text's own time stamp.
std::string tree_text_stamped_as(JsonValue tree, const std::string& text) {
  // Tree and text come from two calls made at different moments, so their stamps may differ.
  // Copying the text's stamp leaves every other byte to be compared; the tree is taken by value,
  // so the caller's stays as it was.
  tree["lastUpdated"] = JsonValue::parse(text)["lastUpdated"];
  return tree.dump();
}

// Each step's snapshot is checked three ways: the one read's tree against the
// table-by-table read, and the text written from the rows against the tree's
// text, byte for byte.
TEST_F(SqliteFileTest, SnapshotInOneReadEqualsTheTableByTableRead) {
  struct Step {
    const char* name;
    std::string ddl;
  };
  // The steps build on one another in a single database, so their order matters: the temporary
  // users table in the last step shadows the one kSchema made in the second.
  const std::vector<Step> steps = {
      {"empty file", ""},
      {"every kind of object", kSchema},
      {"names with dots, quotes, spaces and case", R"sql(
        CREATE TABLE "a.b" (x INTEGER NOT NULL DEFAULT (1 + 2), "y.z" TEXT);
        CREATE TABLE "main.t" (v);
        CREATE TABLE "Mixed Case" ("Ünï" VARCHAR(10) PRIMARY KEY, b);
        CREATE TABLE mixed_case (b);
        CREATE VIEW "v.w" AS SELECT x AS "first", "y.z" FROM "a.b";)sql"},
      {"a table shadowed by a temporary one", "CREATE TEMP TABLE users (only_here INTEGER)"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    // The first step has no DDL and checks the snapshot of a database without tables.
    if (!step.ddl.empty()) write(step.ddl);
    const JsonValue expected = tables_one_by_one(*provider_);
    const JsonValue tree = provider_->get_schema_objects("main").value;
    EXPECT_EQ(tree["tables"], expected);
    const std::string text = snapshot_text(*provider_);
    EXPECT_EQ(text, tree_text_stamped_as(tree, text));
  }
  // A view over a dropped table cannot be read in one statement: the snapshot
  // fails as the table-by-table read does, with its error.
  write("CREATE TABLE gone (x); CREATE VIEW stale AS SELECT x FROM gone; DROP TABLE gone");
  // The error of the single-table read is the reference; the tree and the text must both fail with
  // its code and message.
  const auto by_table = error_of([&] { provider_->get_columns("", "stale"); });
  const auto whole = error_of([&] { provider_->get_schema_objects("main"); });
  EXPECT_EQ(whole.code(), by_table.code());
  EXPECT_EQ(whole.message(), by_table.message());
  const auto written = error_of([&] { snapshot_text(*provider_); });
  EXPECT_EQ(written.code(), by_table.code());
  EXPECT_EQ(written.message(), by_table.message());
}

// A name that is not UTF-8 fails the text as dump() fails the tree, with its words.
TEST_F(SqliteFileTest, SnapshotTextRefusesWhatTheTreesDumpRefuses) {
  // The byte ff is invalid anywhere in UTF-8. The escaped quote after it also ends the \xff
  // escape, which would otherwise take in any hex digits that followed.
  write(std::string("CREATE TABLE ok (a INTEGER); CREATE TABLE \"bad\xff\" (b INTEGER)"));
  // Building the tree succeeds with the bad name in it, since the JSON library checks UTF-8 only
  // when it dumps a string.
  const JsonValue tree = provider_->get_schema_objects("main").value;
  std::string dumped, written;
  try {
    (void)tree.dump();
  } catch (const nlohmann::json::type_error& e) {
    dumped = e.what();
  }
  try {
    snapshot_text(*provider_);
  } catch (const nlohmann::json::type_error& e) {
    written = e.what();
  }
  // Without this check, two empty messages would pass the comparison below although nothing had
  // thrown.
  EXPECT_NE(dumped, "");
  EXPECT_EQ(written, dumped);
}

TEST_F(SqliteSchemaTest, StructureColumnsAndIndexes) {
  auto users = structure("users");
  const auto& id = named(users["columns"], "id");
  EXPECT_EQ(id["isPrimaryKey"], true);
  // An INTEGER PRIMARY KEY is the rowid itself and has no index, so the key column counts as
  // neither indexed nor unique.
  EXPECT_EQ(id["isIndexed"], false);
  EXPECT_EQ(id["isUnique"], false);
  const auto& email = named(users["columns"], "email");
  EXPECT_EQ(email["isUnique"], true);
  EXPECT_EQ(email["isIndexed"], true);
  EXPECT_EQ(email["nullable"], false);
  EXPECT_EQ(named(users["columns"], "note")["defaultValue"], "'x'");
  // The one index is the automatic one behind UNIQUE on email.
  ASSERT_EQ(users["indexes"].size(), 1u);
  EXPECT_EQ(users["indexes"][0]["isUnique"], true);
  EXPECT_EQ(users["indexes"][0]["isPrimary"], false);
  EXPECT_EQ(users["indexes"][0]["indexType"], "BTREE");
  EXPECT_TRUE(users["indexes"][0]["condition"].is_null());
  EXPECT_TRUE(users["tableProperties"].is_null());
  EXPECT_EQ(users["isEditable"], true);

  auto child = structure("child");
  // UNIQUE (a, b) constrains only the pair, yet both columns are flagged: the flag means
  // membership in a unique index, not that the column's values are unique alone.
  EXPECT_EQ(named(child["columns"], "a")["isUnique"], true);
  EXPECT_EQ(named(child["columns"], "b")["isUnique"], true);
  EXPECT_EQ(named(child["columns"], "c")["isIndexed"], true);
  EXPECT_EQ(named(child["columns"], "c")["isUnique"], false);
  EXPECT_EQ(named(child["indexes"], "child_partial")["condition"], "d > 10");
  EXPECT_TRUE(named(child["indexes"], "child_partial_newline")["condition"].is_null());

  auto kv = structure("kv");
  // A text key on a WITHOUT ROWID table does have an index, in contrast to the id of users.
  ASSERT_EQ(kv["indexes"].size(), 1u);
  EXPECT_EQ(kv["indexes"][0]["isPrimary"], true);
  EXPECT_EQ(kv["indexes"][0]["indexType"], "PRIMARY");

  auto sized = structure("sized");
  EXPECT_EQ(named(sized["columns"], "w")["isGenerated"], false);
  EXPECT_EQ(named(sized["columns"], "area")["isGenerated"], true);
  EXPECT_EQ(named(sized["columns"], "area")["generatedKind"], "VIRTUAL");
  // label uses the short AS (...) form without GENERATED ALWAYS and must be recognised all the
  // same.
  EXPECT_EQ(named(sized["columns"], "label")["generatedKind"], "STORED");
  EXPECT_EQ(structure("it's \"odd\"")["columns"].size(), 1u);
  // Every key is written, absent values as null.
  EXPECT_EQ(named(sized["columns"], "w").size(), 21u);
}

TEST_F(SqliteSchemaTest, StructureForeignKeysTriggersAndChecks) {
  auto child = structure("child");
  ASSERT_EQ(child["foreignKeys"].size(), 1u) << "a reference without parent columns is not reported";
  const auto& fk = child["foreignKeys"][0];
  // The DDL gives this constraint no name, so one is made up; only its prefix is checked.
  EXPECT_TRUE(fk["name"].get<std::string>().starts_with("fk_child_"));
  EXPECT_EQ(fk["columns"], JsonValue::parse(R"(["a","b"])"));
  EXPECT_EQ(fk["referencedTable"], "parent");
  EXPECT_EQ(fk["referencedColumns"], JsonValue::parse(R"(["x","y"])"));
  EXPECT_EQ(fk["onDelete"], "CASCADE");
  // SQLite's default when the DDL has no ON UPDATE clause.
  EXPECT_EQ(fk["onUpdate"], "NO ACTION");
  EXPECT_EQ(named(child["columns"], "a")["isForeignKey"], true);

  auto users = structure("users");
  const auto& audit = named(users["triggers"], "users_audit");
  EXPECT_EQ(audit["timing"], "AFTER");
  EXPECT_EQ(audit["event"], "INSERT");  // found by containment: its body inserts
  EXPECT_EQ(audit["enabled"], true);
  // Only unnamed checks use up a number: positive keeps its name, the check on tag becomes check_1
  // and the table-level one check_2. Array comparison also fixes their order, which follows the
  // DDL.
  EXPECT_EQ(users["checkConstraints"], JsonValue::parse(R"([
      {"name":"positive","expression":"qty > 0","columns":[]},
      {"name":"check_1","expression":"tag <> ')'","columns":[]},
      {"name":"check_2","expression":"length(email) > 3","columns":[]}])"));

  auto view = structure("active_users");
  EXPECT_EQ(view["columns"].size(), 2u);
  // A view has the same keys as a table, with empty lists where it can have no entries.
  EXPECT_TRUE(view["indexes"].empty());
  EXPECT_TRUE(view["checkConstraints"].empty());
  ASSERT_EQ(view["triggers"].size(), 1u);
  EXPECT_EQ(view["triggers"][0]["timing"], "INSTEAD OF");

  // An unknown table gives an empty structure, not an error.
  auto missing = structure("missing");
  EXPECT_TRUE(missing["columns"].empty());
  EXPECT_TRUE(missing["triggers"].empty());
}

TEST_F(SqliteSchemaTest, DdlOfTablesOnly) {
  // The closing semicolon is added by the provider, as SQLite stores the statement without it.
  EXPECT_EQ(provider_->get_table_ddl("", "kv"), "CREATE TABLE kv (k TEXT PRIMARY KEY, v BLOB) WITHOUT ROWID;");
  auto e = error_of([&] { provider_->get_table_ddl("", "active_users"); });
  EXPECT_TRUE(e.is(ErrorCode::QUERY_001));
  EXPECT_EQ(e.message(), "Failed to get DDL for table 'active_users': Query returned no rows");
  EXPECT_TRUE(error_of([&] { provider_->get_routine_ddl({}); }).is(ErrorCode::RES_003));
  EXPECT_FALSE(provider_->get_table_properties("", "kv"));
}

TEST_F(SqliteFileTest, CreateSwitchAndDropDatabase) {
  // Without a path, the database file is created in the working directory, so the test moves into
  // its temporary directory first. The directory belongs to the whole process and is put back for
  // the tests that follow.
  auto previous = std::filesystem::current_path();
  std::filesystem::current_path(dir_.path());
  provider_->create_database("sales", std::nullopt);
  // Creating the same database again must not fail.
  provider_->create_database("sales", std::nullopt);
  EXPECT_TRUE(std::filesystem::exists(dir_ / "sales.db"));
  // Apostrophes in both the path and the name would end an SQL string early if they were not
  // escaped.
  std::string named_path = (dir_ / "it's.db").string();
  provider_->create_database("o'neil", std::map<std::string, std::string>{{"path", named_path}});
  EXPECT_TRUE(std::filesystem::exists(named_path));
  std::filesystem::current_path(previous);
  // Created files are left detached.
  EXPECT_EQ(read("PRAGMA database_list").rows.size(), 1u);

  provider_->switch_database(named_path);
  auto e = error_of([&] { provider_->switch_database((dir_ / "sales.db").string()); });
  EXPECT_TRUE(e.is(ErrorCode::SCHEMA_004));
  EXPECT_TRUE(e.message().starts_with("Failed to attach database '")) << e.message();
  // Neither the successful switch nor the failed one changes the current database, which stays the
  // file first connected to.
  EXPECT_EQ(provider_->current_database(), path());
  EXPECT_TRUE(error_of([&] { provider_->drop_database("main"); }).is(ErrorCode::RES_003));
}

}  // namespace
}  // namespace quorvelin::providers::sqlite
