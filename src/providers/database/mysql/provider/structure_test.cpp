// Catalogue rows to structures, fed with rows as MySQL 8, MySQL 5.7 and MariaDB
// 10.11 return them.
#include "providers/database/mysql/provider/structure.h"

#include <gtest/gtest.h>

#include "base/error/app_error.h"

namespace quorvelin::providers::mysql::schema {
namespace {

using helpers::RawCell;

/// A cell: text, NULL (nullopt) or a number.
struct V {
  // The constructors are implicit so that one brace list can mix strings, nullptr and numbers and
  // still become a row of cells.
  V(const char* t) : text(t) {}  // NOLINT: recorded rows read best as plain literals
  // nullptr matches this overload exactly. Without it the const char* constructor would be chosen,
  // and a std::string would be built from a null pointer.
  V(std::nullptr_t) {}           // NOLINT
  V(std::int64_t n) : number(n) {}  // NOLINT
  // The literal 0 is an int, so this overload is the exact match. With only the other three, a
  // plain 0, as in the NON_UNIQUE cells, would be ambiguous between the pointer, nullptr and
  // 64-bit constructors.
  V(int n) : number(n) {}        // NOLINT
  // Takes a std::string, so the bytes need not be valid UTF-8 and may hold a zero byte if the
  // caller's string does. It starts from a NULL cell and fills in only the text.
  static V bytes(std::string b) {
    V v(nullptr);
    v.text = std::move(b);
    return v;
  }
  // At most one of the two members is set. When both are absent the cell stands for NULL, which
  // differs from an empty text.
  std::optional<std::string> text;
  std::optional<std::int64_t> number;
};

// Builds the rows as a fetch would deliver them. Values are matched to names by position alone and
// the widths are not compared, so each inner list must follow the order of `names`.
CatalogueRows rows(std::vector<std::string> names, std::vector<std::vector<V>> values) {
  CatalogueRows out;
  for (auto& n : names) {
    helpers::ColumnMeta meta;
    meta.name = n;
    out.fetched.columns.push_back(std::move(meta));
  }
  for (auto& r : values) {
    helpers::RawRow row;
    for (auto& v : r) {
      RawCell cell;
      // Tests the optional, not the string, so "" still becomes a Bytes cell. A value with neither
      // member set leaves the cell as constructed, which is how these tests write NULL.
      if (v.text) {
        cell.form = RawCell::Form::Bytes;
        cell.bytes = *v.text;
      } else if (v.number) {
        cell.form = RawCell::Form::Int;
        cell.i = *v.number;
      }
      row.push_back(std::move(cell));
    }
    out.fetched.rows.push_back(std::move(row));
  }
  return out;
}

// The same columns in the same order as kStructureColumnsSql selects them. The rows under these
// names depend on that order.
const std::vector<std::string> kColumnNames{"COLUMN_NAME",    "COLUMN_TYPE",    "IS_NULLABLE",
                                            "COLUMN_DEFAULT", "COLUMN_COMMENT", "COLLATION_NAME",
                                            "CHARACTER_SET_NAME", "EXTRA",     "ORDINAL_POSITION"};

TEST(MysqlCatalogueRows, ReadingRulesTakeTheirFallbacks) {
  // One name is lower case and one upper, and both are looked up in the opposite case below. Row 0
  // holds a text and a NULL; row 1 holds bytes that are not UTF-8 and the number 7.
  CatalogueRows r = rows({"a", "B"}, {{"text", nullptr}, {V::bytes("\xff\xfe"), 7}});
  const auto& first = r.fetched.rows[0];
  const auto& second = r.fetched.rows[1];
  EXPECT_EQ(read_text(r, first, "A"), "text");  // any letter case
  EXPECT_EQ(read_text(r, first, "b"), "");
  EXPECT_EQ(read_optional_text(r, first, "b"), std::nullopt);
  EXPECT_EQ(read_optional_text(r, second, "a"), std::nullopt) << "not UTF-8";
  EXPECT_EQ(read_optional_text(r, second, "b"), std::nullopt) << "a number is not text";
  EXPECT_EQ(read_optional_text(r, first, "missing"), std::nullopt);
  EXPECT_EQ(read_int64(r, second, "b"), 7);
  EXPECT_EQ(read_int64(r, first, "a"), std::nullopt);
  // Only "42" is a whole number in range. "4x" has a trailing letter, "" has no digits, and the
  // last value is above the signed 64-bit maximum of 9223372036854775807.
  CatalogueRows text_numbers = rows({"n"}, {{"42"}, {"4x"}, {""}, {"99999999999999999999"}});
  EXPECT_EQ(read_int64(text_numbers, text_numbers.fetched.rows[0], "n"), 42);
  // Starts at 1 because row 0, the one that parses, was checked just above.
  for (std::size_t i = 1; i < 4; ++i) EXPECT_EQ(read_int64(text_numbers, text_numbers.fetched.rows[i], "n"), std::nullopt);
}

TEST(MysqlCatalogueRows, ExpressionDefaultsOnlyFromMysql8) {
  // Only the major number counts, and blanks around it or a leading plus are accepted: " +8 .0"
  // reads as 8. MariaDB must be ruled out by its name, in any letter case, since the majors 10 and
  // 11 would pass a plain "at least 8" test. An absent version and an empty one both give false.
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {"8.0.36", true},     {"9.1.0", true},           {"8", true},
      {" +8 .0", true},     {"5.7.44", false},         {"10.11.19-MariaDB", false},
      {"11.4.2-MariaDB-log", false}, {"8.0.36-mariadb", false}, {"", false},
      {"x8.0", false},      {"-8.0", false},           {std::nullopt, false},
  };
  for (const auto& [version, expected] : cases) {
    EXPECT_EQ(expression_default_flag(version), expected) << version.value_or("(none)");
  }
}

TEST(MysqlCatalogueRows, StructureFromMysql8Rows) {
  StructureRows r;
  // u_ab spans two columns, and each of them is expected to be marked unique below. Column b also
  // has FOREIGN KEY and CHECK rows, so the flags of one column must be gathered over several rows.
  r.constraints = rows({"COLUMN_NAME", "CONSTRAINT_TYPE", "CONSTRAINT_NAME"},
                       {{"id", "PRIMARY KEY", "PRIMARY"},
                        {"a", "UNIQUE", "u_ab"},
                        {"b", "UNIQUE", "u_ab"},
                        {"cust", "FOREIGN KEY", "fk_c"},
                        {"b", "FOREIGN KEY", "fk_c"},
                        {"b", "CHECK", "chk"}});
  // Each row brings its own edge: id has a NULL default and an empty comment, b has the default
  // "0", made carries DEFAULT_GENERATED in EXTRA, and cust has no position.
  r.columns = rows(kColumnNames,
                   {{"id", "int unsigned", "NO", nullptr, "", nullptr, nullptr, "auto_increment", 1},
                    {"a", "varchar(10)", "YES", "abc", "the a", "utf8mb4_0900_ai_ci", "utf8mb4", "", 2},
                    {"b", "int", "NO", "0", "", nullptr, nullptr, "", 3},
                    {"made", "timestamp", "YES", "CURRENT_TIMESTAMP", "", nullptr, nullptr,
                     "DEFAULT_GENERATED on update CURRENT_TIMESTAMP", 4},
                    {"cust", "int", "YES", nullptr, "", nullptr, nullptr, "", nullptr}});
  // Five rows make three indexes, grouped by INDEX_NAME. NON_UNIQUE is inverted on the way, so 0
  // becomes is_unique = true.
  r.indexes = rows({"INDEX_NAME", "COLUMN_NAME", "NON_UNIQUE", "INDEX_TYPE", "SEQ_IN_INDEX", "CARDINALITY"},
                   {{"PRIMARY", "id", 0, "BTREE", 1, 3},
                    {"fn_idx", nullptr, 1, "BTREE", 1, nullptr},  // functional part: no column
                    {"fn_idx", "b", 1, "BTREE", 2, nullptr},
                    {"u_ab", "a", 0, "BTREE", 1, 2},
                    {"u_ab", "b", 0, "BTREE", 2, 2}});
  // Two rows form one key. The row order pairs the columns, cust with cid and b with region, so
  // both column lists must keep it.
  r.foreign_keys = rows({"CONSTRAINT_NAME", "COLUMN_NAME", "REFERENCED_TABLE_NAME", "REFERENCED_COLUMN_NAME",
                         "ORDINAL_POSITION", "DELETE_RULE", "UPDATE_RULE"},
                        {{"fk_c", "cust", "customers", "cid", 1, "CASCADE", ""},
                         {"fk_c", "b", "customers", "region", 2, "CASCADE", ""}});
  r.triggers = rows({"TRIGGER_NAME", "EVENT_MANIPULATION", "ACTION_TIMING", "ACTION_STATEMENT"},
                    {{"t_ins", "INSERT", "BEFORE", "SET NEW.b = 1"}});
  r.checks = rows({"CONSTRAINT_NAME", "CHECK_CLAUSE"}, {{"chk", "(`b` < 100)"}});

  // The flag comes from the version text as it would for a live server, so this also ties
  // expression_default_flag to its use in the builder.
  domain::RelationalStructure s = build_structure(r, expression_default_flag("8.0.36"), std::nullopt);
  // ASSERT rather than EXPECT: a wrong size ends the test here instead of letting the indexing
  // below run past the vector.
  ASSERT_EQ(s.columns.size(), 5u);
  const auto& id = s.columns[0];
  EXPECT_TRUE(id.is_primary_key);
  EXPECT_TRUE(id.is_indexed);
  EXPECT_TRUE(id.auto_increment);
  EXPECT_EQ(id.extra, "auto_increment");
  EXPECT_EQ(id.default_kind, std::nullopt) << "no default, no kind";
  // The row holds "", which is reported as absent, just like the empty EXTRA of column a further
  // down.
  EXPECT_EQ(id.comment, std::nullopt);
  EXPECT_EQ(id.data_type, "int unsigned");
  const auto& a = s.columns[1];
  EXPECT_TRUE(a.is_unique);
  EXPECT_TRUE(a.nullable);
  EXPECT_EQ(a.default_value, "abc");
  EXPECT_EQ(a.default_kind, domain::DefaultKind::Literal);
  EXPECT_EQ(a.comment, "the a");
  EXPECT_EQ(a.collation, "utf8mb4_0900_ai_ci");
  EXPECT_EQ(a.charset, "utf8mb4");
  EXPECT_EQ(a.extra, std::nullopt);
  EXPECT_FALSE(a.auto_increment);
  EXPECT_EQ(a.ordinal_position, 2);
  const auto& b = s.columns[2];
  // b is unique through u_ab, indexed through fn_idx and u_ab, and a foreign-key column through
  // the second row of fk_c.
  EXPECT_TRUE(b.is_unique && b.is_indexed && b.is_foreign_key);
  EXPECT_EQ(b.default_kind, domain::DefaultKind::Literal) << "DEFAULT 0";
  // The default text alone could be a literal; DEFAULT_GENERATED in EXTRA is how MySQL 8 marks a
  // default that is an expression.
  EXPECT_EQ(s.columns[3].default_kind, domain::DefaultKind::Expression);
  EXPECT_EQ(s.columns[4].ordinal_position, 0) << "NULL position";
  EXPECT_TRUE(s.columns[4].is_foreign_key);

  ASSERT_EQ(s.indexes.size(), 3u);
  EXPECT_EQ(s.indexes[0].name, "PRIMARY");
  EXPECT_TRUE(s.indexes[0].is_primary && s.indexes[0].is_unique);
  EXPECT_EQ(s.indexes[0].cardinality, 3);
  EXPECT_EQ(s.indexes[1].columns, std::vector<std::string>{"b"}) << "functional part left out";
  EXPECT_FALSE(s.indexes[1].is_unique);
  EXPECT_EQ(s.indexes[1].cardinality, std::nullopt);
  EXPECT_EQ(s.indexes[2].columns, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(s.indexes[2].is_unique);
  EXPECT_FALSE(s.indexes[2].is_primary);
  EXPECT_TRUE(s.indexes[2].plainly_inlineable);

  ASSERT_EQ(s.foreign_keys.size(), 1u);
  EXPECT_EQ(s.foreign_keys[0].columns, (std::vector<std::string>{"cust", "b"}));
  EXPECT_EQ(s.foreign_keys[0].referenced_columns, (std::vector<std::string>{"cid", "region"}));
  EXPECT_EQ(s.foreign_keys[0].on_delete, "CASCADE");
  EXPECT_EQ(s.foreign_keys[0].on_update, "RESTRICT") << "empty rule";
  ASSERT_EQ(s.triggers.size(), 1u);
  EXPECT_EQ(s.triggers[0].definition, "SET NEW.b = 1");
  ASSERT_EQ(s.check_constraints.size(), 1u);
  EXPECT_EQ(s.check_constraints[0].expression, "(`b` < 100)");
  // The check statement returns only a name and a clause, so the column list stays empty even
  // though the clause mentions `b`.
  EXPECT_TRUE(s.check_constraints[0].columns.empty());

  // The same rows from MySQL 5.7 or MariaDB carry no default kinds at all.
  for (const char* version : {"5.7.44", "10.11.19-MariaDB"}) {
    // Reuses the same rows and changes only the flag, so even the row marked DEFAULT_GENERATED
    // must come back without a kind.
    domain::RelationalStructure other = build_structure(r, expression_default_flag(version), std::nullopt);
    for (const auto& c : other.columns) EXPECT_EQ(c.default_kind, std::nullopt) << version << " " << c.name;
  }
}

TEST(MysqlCatalogueRows, ColumnListAndSnapshot) {
  const std::vector<std::string> names{"table_name",     "column_name",    "column_type",
                                       "is_nullable",    "column_default", "column_comment",
                                       "column_key",     "ordinal_position"};
  // Rows of two tables in one result, as the schema-wide statement returns them. The default of
  // code is "" while that of id is NULL, and the two must stay apart. The key of region is NULL
  // rather than empty.
  CatalogueRows columns =
      rows(names, {{"orders", "id", "int unsigned", "NO", nullptr, "", "PRI", 1},
                   {"orders", "code", "varchar(255)", "YES", "", "the code", "UNI", 2},
                   {"orders", "cust", "int", "YES", nullptr, nullptr, "MUL", 3},
                   {"orders", "region", "enum('n','s')", "YES", nullptr, "", nullptr, 4},
                   {"v_orders", "id", "int unsigned", "NO", "0", "", "", 1}});
  // The last row has no table name and must not disturb the others.
  CatalogueRows key_columns = rows({"table_name", "column_name"}, {{"orders", "cust"}, {"orders", "region"}, {nullptr, "x"}});
  // fk_z is put before fk_a, against the ORDER BY of kBatchForeignKeysSql, yet fk_a is expected
  // first below. The builder therefore has to order keys by name itself. region belongs to both
  // keys.
  CatalogueRows keys = rows({"table_name", "constraint_name", "column_name", "referenced_table", "referenced_column",
                             "ordinal_position"},
                            {{"orders", "fk_z", "region", "regions", "code", 1},
                             {"orders", "fk_a", "cust", "customers", "id", 1},
                             {"orders", "fk_a", "region", "customers", "region", 2}});
  std::vector<std::pair<std::string, std::string>> listing{
      {"orders", "TABLE"}, {"v_orders", "VIEW"}, {"hidden", "TABLE"}, {"add_one", "FUNCTION"}, {"p", "PROCEDURE"}};
  // Five entries go in and three come out, in listing order; the function and the procedure are
  // dropped.
  auto tables = build_snapshot_tables(listing, columns, key_columns, keys);
  ASSERT_EQ(tables.size(), 3u) << "routines are not in the snapshot";
  EXPECT_EQ(tables[0].type, "table");
  EXPECT_EQ(tables[1].type, "view");
  EXPECT_TRUE(tables[2].columns.empty()) << "a table whose columns the user cannot see";
  ASSERT_EQ(tables[0].columns.size(), 4u);
  const auto& id = tables[0].columns[0];
  EXPECT_EQ(id.type, "INT UNSIGNED");
  EXPECT_EQ(id.is_primary_key, true);
  // PRI sets both flags, whereas UNI on the next column sets only the unique one.
  EXPECT_EQ(id.is_unique, true);
  EXPECT_EQ(id.is_foreign_key, false);
  const auto& code = tables[0].columns[1];
  EXPECT_EQ(code.type, "VARCHAR(255)");
  EXPECT_EQ(code.is_primary_key, false);
  EXPECT_EQ(code.is_unique, true);
  EXPECT_EQ(code.default_value, "") << "an empty default stays";
  const auto& cust = tables[0].columns[2];
  EXPECT_EQ(cust.is_unique, false) << "MUL sets no flag";
  EXPECT_EQ(cust.is_foreign_key, true);
  EXPECT_EQ(cust.comment, std::nullopt);
  // The whole type text is put in upper case, quoted enum values included.
  EXPECT_EQ(tables[0].columns[3].type, "ENUM('N','S')");
  ASSERT_EQ(tables[0].foreign_keys.size(), 2u);
  EXPECT_EQ(tables[0].foreign_keys[0].name, "fk_a");
  // Both lists follow ordinal_position, so cust pairs with id and region with region.
  EXPECT_EQ(tables[0].foreign_keys[0].columns, (std::vector<std::string>{"cust", "region"}));
  EXPECT_EQ(tables[0].foreign_keys[0].referenced_columns, (std::vector<std::string>{"id", "region"}));
  EXPECT_EQ(tables[0].foreign_keys[1].referenced_table, "regions");
  EXPECT_TRUE(tables[1].foreign_keys.empty());

  // The single-table list answers the same flags.
  CatalogueRows one = rows({"column_name", "column_type", "is_nullable", "column_default", "column_comment",
                            "column_key", "ordinal_position"},
                           {{"id", "int", "NO", nullptr, "", "PRI", 1}, {"cust", "int", "YES", nullptr, "c", "MUL", 2}});
  // The NULL name is skipped, which leaves a set holding just "cust". The flag of each column is
  // then a lookup of its name in that set.
  auto infos = build_column_infos(one, foreign_key_column_set(rows({"COLUMN_NAME"}, {{"cust"}, {nullptr}})));
  ASSERT_EQ(infos.size(), 2u);
  EXPECT_TRUE(infos[0].is_primary_key && infos[0].is_unique && !infos[0].is_foreign_key);
  EXPECT_TRUE(infos[1].is_foreign_key && !infos[1].is_unique);
  EXPECT_EQ(infos[1].comment, "c");
  EXPECT_EQ(infos[1].ordinal_position, 2);
}

TEST(MysqlCatalogueRows, TablePropertiesOfTableAndView) {
  CatalogueRows r = rows({"ENGINE", "TABLE_COLLATION", "TABLE_COMMENT", "TABLE_ROWS", "DATA_LENGTH"},
                         {{"InnoDB", "utf8mb4_general_ci", "", 12, 16384}, {nullptr, nullptr, "VIEW", nullptr, nullptr}});
  // Goes through both steps, row to properties and properties to JSON, and then reads the JSON by
  // its camel-case keys.
  auto table = table_properties_json(table_properties_from_row(r, r.fetched.rows[0])).value;
  EXPECT_EQ(table["engine"], "InnoDB");
  EXPECT_TRUE(table["comment"].is_null()) << "empty comment";
  EXPECT_EQ(table["rowCount"], 12);
  EXPECT_EQ(table["dataSize"], 16384);
  EXPECT_TRUE(table["owner"].is_null() && table["tablespace"].is_null());
  // A view has no storage of its own, so its engine, row count and size are NULL in the catalogue
  // and must stay null in the JSON instead of turning into 0 or "".
  auto view = table_properties_json(table_properties_from_row(r, r.fetched.rows[1])).value;
  EXPECT_TRUE(view["engine"].is_null() && view["rowCount"].is_null() && view["dataSize"].is_null());
}

TEST(MysqlCatalogueRows, CreateDatabaseWritesOnlyTheClausesGiven) {
  using Options = std::map<std::string, std::string>;
  // An option map with no known key acts like no options and gets both defaults. Once either
  // option is given, the other clause is left out and the server picks the match: adding the
  // default COLLATE utf8mb4_unicode_ci to latin1 would be refused.
  const std::pair<domain::CreateDatabaseOptions, const char*> cases[] = {
      {std::nullopt, "CREATE DATABASE IF NOT EXISTS `sa``les` CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci"},
      {Options{{"other", "x"}}, "CREATE DATABASE IF NOT EXISTS `sa``les` CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci"},
      {Options{{"charset", "latin1"}}, "CREATE DATABASE IF NOT EXISTS `sa``les` CHARACTER SET latin1"},
      {Options{{"collation", "latin1_german1_ci"}}, "CREATE DATABASE IF NOT EXISTS `sa``les` COLLATE latin1_german1_ci"},
      {Options{{"charset", "utf8mb4"}, {"collation", "utf8mb4_bin"}},
       "CREATE DATABASE IF NOT EXISTS `sa``les` CHARACTER SET utf8mb4 COLLATE utf8mb4_bin"},
  };
  // The backtick in the name must come out doubled, or it would end the quoted identifier early.
  for (const auto& [options, expected] : cases) EXPECT_EQ(create_database_sql("sa`les", options), expected);

  // Covers no characters at all, a trailing blank, a quote, a semicolon, a hyphen and a letter
  // outside ASCII.
  for (const char* bad : {"", "latin1 ", "lat'in1", "latin1;DROP", "utf8mb4-x", "é"}) {
    // Each bad value is tried under both keys, because the two options must be checked separately.
    for (const char* key : {"charset", "collation"}) {
      try {
        create_database_sql("db", Options{{key, bad}});
        // Reached only when nothing was thrown. It records the failure and lets the remaining
        // values run.
        ADD_FAILURE() << key << "=" << bad << " was accepted";
      } catch (const lib::AppError& e) {
        EXPECT_EQ(e.code(), "VALID_001");
        EXPECT_EQ(e.message(), std::string("Invalid charset/collation value: '") + bad + "'");
      }
    }
  }
}

TEST(MysqlCatalogueRows, RenamePhraseAndRoutineKeyword) {
  // Zero counts leave no gap or stray comma, and the order is that of the parameters.
  EXPECT_EQ(unmovable_objects_phrase(1, 0, 0, 2), "1 view(s), 2 trigger(s)");
  EXPECT_EQ(unmovable_objects_phrase(0, 3, 1, 0), "3 routine(s), 1 event(s)");
  EXPECT_EQ(unmovable_objects_phrase(0, 0, 0, 0), "");
  for (const char* f : {"FUNCTION", "Function", "function"}) EXPECT_EQ(routine_keyword(f), "FUNCTION");
  // "functions" and "func" show that the whole word must match; anything else, the empty text
  // included, falls back to PROCEDURE.
  for (const char* p : {"procedure", "PROCEDURE", "", "functions", "func"}) EXPECT_EQ(routine_keyword(p), "PROCEDURE");
}

}  // namespace
}  // namespace quorvelin::providers::mysql::schema
