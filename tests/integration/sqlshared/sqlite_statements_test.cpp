// Insert, cell update, drop, truncate and column introspection statements run on SQLite.
#include <sqlite3.h>

#include <memory>
#include <stdexcept>

#include <gtest/gtest.h>

#include "providers/database/utils/sql/schema_introspection.h"
#include "providers/database/utils/sql/statement_builders.h"

namespace quorvelin::providers::sqlshared_test {
namespace {

using domain::JsonValue;
using domain::ParamValue;

// Takes one SQLite table through introspection, insert, cell update, truncate and drop, using the
// builders' own statements. prepare compiles the SQL, run binds values and executes it, and query
// gathers typed cells into the QueryResult that the schema parser and the checks read. The steps
// share one in-memory database and depend on their order: the introspected types steer the insert,
// and later steps work on the rows it stored. Failed statements throw with SQLite's message.
struct DbCloser {
  void operator()(sqlite3* db) const { sqlite3_close(db); }
};
struct StmtFinalizer {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Stmt = std::unique_ptr<sqlite3_stmt, StmtFinalizer>;

class SqliteStatements : public ::testing::Test {
 protected:
  void SetUp() override {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(":memory:", &raw), SQLITE_OK);
    db_.reset(raw);
  }

  Stmt prepare(const std::string& sql) {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db_.get(), sql.c_str(), -1, &raw, nullptr) != SQLITE_OK) {
      throw std::runtime_error(std::string(sqlite3_errmsg(db_.get())) + ": " + sql);
    }
    return Stmt(raw);
  }

  // The index i counts from 1, as SQLite numbers its parameters, so run passes i + 1.
  void bind(sqlite3_stmt* s, int i, const ParamValue& p) {
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, std::monostate>) {
            sqlite3_bind_null(s, i);
          } else if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, std::int64_t>) {
            // SQLite has no boolean storage, so true and false are bound as 1 and 0.
            sqlite3_bind_int64(s, i, static_cast<sqlite3_int64>(v));
          } else if constexpr (std::is_same_v<T, double>) {
            sqlite3_bind_double(s, i, v);
          } else if constexpr (std::is_same_v<T, std::string>) {
            // SQLITE_TRANSIENT makes SQLite take its own copy, so the binding does not depend on
            // how long the parameter lives.
            sqlite3_bind_text(s, i, v.c_str(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
          } else if constexpr (std::is_same_v<T, domain::DecimalValue>) {
            sqlite3_bind_text(s, i, v.text.c_str(), static_cast<int>(v.text.size()), SQLITE_TRANSIENT);
          } else {
            throw std::runtime_error("kind not used here");
          }
        },
        p.value);
  }

  void run(const std::string& sql, const domain::ParamList& params = {}) {
    Stmt s = prepare(sql);
    // SQLite treats an unbound parameter as NULL, so without this count a missing value would pass
    // unnoticed.
    ASSERT_EQ(sqlite3_bind_parameter_count(s.get()), static_cast<int>(params.size()));
    for (std::size_t i = 0; i < params.size(); ++i) bind(s.get(), static_cast<int>(i + 1), params[i]);
    // A single step completes a statement that returns no rows. prepare compiles just the first
    // statement in the text, so callers pass one at a time.
    int rc = sqlite3_step(s.get());
    if (rc != SQLITE_DONE && rc != SQLITE_ROW) throw std::runtime_error(sqlite3_errmsg(db_.get()));
  }

  // Cells with SQLite's own types: integers as numbers, texts as strings.
  domain::QueryResult query(const std::string& sql) {
    Stmt s = prepare(sql);
    domain::QueryResult result;
    while (sqlite3_step(s.get()) == SQLITE_ROW) {
      auto& row = result.rows;
      for (int i = 0; i < sqlite3_column_count(s.get()); ++i) {
        // The type is read before the value, because fetching a cell as text can convert it and
        // make its reported type meaningless.
        switch (sqlite3_column_type(s.get(), i)) {
          case SQLITE_INTEGER: row.append_int64(sqlite3_column_int64(s.get(), i)); break;
          case SQLITE_FLOAT: row.append_double(sqlite3_column_double(s.get(), i)); break;
          case SQLITE_NULL: row.append_null(); break;
          default: row.append_text(reinterpret_cast<const char*>(sqlite3_column_text(s.get(), i)));
        }
      }
      row.end_row();
    }
    return result;
  }

  std::unique_ptr<sqlite3, DbCloser> db_;
};

TEST_F(SqliteStatements, IntrospectInsertUpdateTruncateDrop) {
  run("CREATE TABLE \"it's\" (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL, qty integer, ok boolean)");
  using schema_introspection::IntrospectionDialect;
  // The quote in it's must survive inside the introspection query; otherwise the lookup would fail
  // or find no columns.
  auto columns = schema_introspection::parse_table_schema(
      IntrospectionDialect::Sqlite, query(schema_introspection::table_schema_query(IntrospectionDialect::Sqlite, "main", "it's")));
  ASSERT_EQ(columns.size(), 4u);
  EXPECT_TRUE(columns[0].primary_key);
  EXPECT_FALSE(columns[0].auto_increment);  // the keyword is not part of the reported type
  EXPECT_FALSE(columns[1].nullable);
  std::map<std::string, std::string> types;
  for (const auto& c : columns) types[c.name] = c.type;

  // The second row has no qty or ok, while the first holds text that must be converted: " 5 " to 5
  // and "no" to 0.
  auto rows = JsonValue::parse(R"([{"name": "a'); DROP TABLE x; --", "qty": " 5 ", "ok": "no"}, {"name": "b"}])");
  auto insert = sql_helpers::build_insert(SqlFlavor::Sqlite, "main", "it's", std::vector<JsonValue>(rows.begin(), rows.end()),
                                          &types);
  // Absent keys are written as NULL in the SQL rather than bound, so there are four parameters,
  // not six: three for the first row and one for the second.
  EXPECT_EQ(insert.sql, R"(INSERT INTO "it's" ("name", "qty", "ok") VALUES (?, ?, ?), (?, NULL, NULL))");
  run(insert.sql, insert.params);
  auto stored = query("SELECT name, qty, ok FROM \"it's\" ORDER BY id");
  ASSERT_EQ(stored.rows.size(), 2u);
  // If "no" had been bound as text, the boolean column would have kept the string, so the 0 shows
  // it was converted before binding.
  EXPECT_EQ(stored.rows.to_json()[0], (JsonValue::array({"a'); DROP TABLE x; --", 5, 0})));
  EXPECT_EQ(stored.rows.to_json()[1], (JsonValue::array({"b", nullptr, nullptr})));

  auto update = sql_helpers::update_cell_sql(SqlFlavor::Sqlite, "it's", JsonValue(1), "qty", JsonValue(9));
  // The values are given by hand in placeholder order, new value first and key second. Swapped,
  // the statement would look for id 9 and leave row 1 at 5.
  run(update.sql, {std::int64_t{9}, std::int64_t{1}});
  EXPECT_EQ(query("SELECT qty FROM \"it's\" WHERE id = 1").rows[0][0], 9);

  for (const auto& sql : sql_helpers::build_truncate(SqlFlavor::Sqlite, "main", "it's", {})) run(sql);
  EXPECT_EQ(query("SELECT count(*) FROM \"it's\"").rows[0][0], 0);
  for (const auto& sql : sql_helpers::build_drop_object(SqlFlavor::Sqlite, "main", "it's", domain::ObjectKind::Table)) {
    run(sql);
    // The second run throws already in prepare, as the table no longer exists; an IF EXISTS in the
    // statement would make this check fail.
    EXPECT_ANY_THROW(run(sql));  // what is gone cannot be dropped again
  }
  EXPECT_EQ(query("SELECT count(*) FROM sqlite_master WHERE name = 'it''s'").rows[0][0], 0);
}

}  // namespace
}  // namespace quorvelin::providers::sqlshared_test
