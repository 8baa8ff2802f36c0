// Insert, cell update, drop, truncate and column introspection statements run on a
// real MariaDB server through server-side prepared statements.
#include <cstring>

#include <gtest/gtest.h>

#include "providers/database/utils/sql/schema_introspection.h"
#include "providers/database/utils/sql/statement_builders.h"
#include "support/mariadb_server.h"

namespace quorvelin::providers::sqlshared_test {
namespace {

using domain::JsonValue;
using domain::ParamValue;
using testing::MariadbTest;

// Binds the parameter kinds used here as text, integers or doubles (test only).
class Binder {
 public:
  // Copies the value into a slot of its own and records the matching MySQL type. No address is
  // taken yet, because slots_ may move its elements when it grows.
  void add(const ParamValue& p) {
    Slot& s = slots_.emplace_back();
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, std::monostate>) {
            s.type = MYSQL_TYPE_NULL;
          } else if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, std::int64_t>) {
            // A bool travels as the integer 0 or 1.
            s.type = MYSQL_TYPE_LONGLONG;
            s.integer = static_cast<long long>(v);
          } else if constexpr (std::is_same_v<T, double>) {
            s.type = MYSQL_TYPE_DOUBLE;
            s.real = v;
          } else if constexpr (std::is_same_v<T, std::string>) {
            s.type = MYSQL_TYPE_STRING;
            s.text = v;
          } else if constexpr (std::is_same_v<T, domain::DecimalValue>) {
            // The decimal is sent as its text, so it does not pass through a double and lose
            // digits.
            s.type = MYSQL_TYPE_NEWDECIMAL;
            s.text = v.text;
          } else if constexpr (std::is_same_v<T, domain::JsonParam>) {
            s.type = MYSQL_TYPE_STRING;
            s.text = v.value.dump();
          } else {
            // An unexpected kind stops the test instead of being bound as something else.
            throw std::runtime_error("kind not used here");
          }
        },
        p.value);
  }
  // JSON null becomes SQL NULL. A string is bound without its JSON quotes, and other values as
  // their JSON text, so the number 2 is sent as "2" and left to the server to convert.
  void add_json(const JsonValue& v) {
    if (v.is_null()) return add(ParamValue{});
    add(ParamValue(v.is_string() ? v.get<std::string>() : v.dump()));
  }

  // Prepares the text, points one bind at each slot and runs the statement. Values have to be
  // added beforehand, in the order of the markers.
  void execute(MYSQL* conn, const std::string& sql) {
    // The owner closes the statement on the throwing paths as well.
    std::unique_ptr<MYSQL_STMT, decltype(&mysql_stmt_close)> stmt(mysql_stmt_init(conn), &mysql_stmt_close);
    if (mysql_stmt_prepare(stmt.get(), sql.data(), sql.size()) != 0) {
      throw std::runtime_error(std::string(mysql_stmt_error(stmt.get())) + ": " + sql);
    }
    // The client library reads as many binds as the statement has markers, so a shorter array
    // would be read past its end.
    if (mysql_stmt_param_count(stmt.get()) != slots_.size()) throw std::runtime_error("marker count differs");
    std::vector<MYSQL_BIND> binds(slots_.size());
    for (std::size_t i = 0; i < slots_.size(); ++i) {
      Slot& s = slots_[i];
      // The library also looks at members not set here, such as the length and null pointers, so
      // they must be zero.
      std::memset(&binds[i], 0, sizeof(MYSQL_BIND));
      binds[i].buffer_type = s.type;
      // The binds point into slots_ and copy nothing, so the slots must stay unchanged until the
      // statement has been executed.
      if (s.type == MYSQL_TYPE_LONGLONG) binds[i].buffer = &s.integer;
      if (s.type == MYSQL_TYPE_DOUBLE) binds[i].buffer = &s.real;
      if (s.type == MYSQL_TYPE_STRING || s.type == MYSQL_TYPE_NEWDECIMAL) {
        binds[i].buffer = s.text.data();
        binds[i].buffer_length = s.text.size();
      }
    }
    // A failed bind short-circuits, so the statement is not executed with incomplete parameters.
    if (mysql_stmt_bind_param(stmt.get(), binds.data()) != 0 || mysql_stmt_execute(stmt.get()) != 0) {
      throw std::runtime_error(std::string(mysql_stmt_error(stmt.get())) + ": " + sql);
    }
  }

 private:
  // The type decides which member is read: integer, real or text. The NULL type reads none of
  // them.
  struct Slot {
    enum_field_types type = MYSQL_TYPE_NULL;
    long long integer = 0;
    double real = 0;
    std::string text;
  };
  std::vector<Slot> slots_;
};

class MariadbStatements : public MariadbTest {
 protected:
  // Feeds the introspection query's rows through the same parser the builders' callers can use,
  // giving column name to type as the server reports it. NULL cells are kept apart from empty text
  // on the way.
  std::map<std::string, std::string> declared_types(const std::string& table) {
    using schema_introspection::IntrospectionDialect;
    domain::QueryResult result;
    for (const auto& row : rows(schema_introspection::table_schema_query(IntrospectionDialect::MySql, database(), table))) {
      for (const auto& cell : row) cell ? result.rows.append_text(*cell) : result.rows.append_null();
      result.rows.end_row();
    }
    std::map<std::string, std::string> types;
    for (const auto& c : schema_introspection::parse_table_schema(IntrospectionDialect::MySql, result)) {
      types[c.name] = c.type;
    }
    return types;
  }
};

TEST_F(MariadbStatements, IntrospectionReadsDescribe) {
  // The backtick in the name checks that the introspection query quotes it. The three columns
  // cover a key, a required column and a plain one.
  exec("CREATE TABLE `it``s` (id int AUTO_INCREMENT PRIMARY KEY, code varchar(12) NOT NULL, note text, UNIQUE(code))");
  using schema_introspection::IntrospectionDialect;
  domain::QueryResult result;
  for (const auto& row : rows(schema_introspection::table_schema_query(IntrospectionDialect::MySql, database(), "it`s"))) {
    for (const auto& cell : row) cell ? result.rows.append_text(*cell) : result.rows.append_null();
    result.rows.end_row();
  }
  auto columns = schema_introspection::parse_table_schema(IntrospectionDialect::MySql, result);
  ASSERT_EQ(columns.size(), 3u);
  EXPECT_EQ(columns[0].name, "id");
  EXPECT_TRUE(columns[0].primary_key && columns[0].auto_increment && !columns[0].nullable);
  EXPECT_EQ(columns[1].type, "varchar(12)");
  // UNIQUE on code must not be reported as a primary key, though both are keys to the server.
  EXPECT_FALSE(columns[1].primary_key || columns[1].nullable);
  EXPECT_TRUE(columns[2].nullable);
}

TEST_F(MariadbStatements, InsertAndUpdateBindEveryValue) {
  exec("CREATE TABLE items (id int AUTO_INCREMENT PRIMARY KEY, name varchar(200), qty int, price decimal(10,2),"
       " ok boolean, doc json, ratio double)");
  auto types = declared_types("items");
  ASSERT_EQ(types["ok"], "tinyint(1)");
  ASSERT_EQ(types["doc"], "longtext");  // MariaDB's JSON is an alias; the column registry knows better
  types["doc"] = "json";
  // The second row lists other columns in another order, so values must be matched by name. Text
  // is converted by declared type: "+42" is stored as 42 and "1.5e3" as 1500. The name would end
  // its literal if it were pasted into the SQL.
  auto rows = JsonValue::parse(R"([
    {"name": "x\\'); DROP TABLE items; --", "qty": "+42", "price": "12.34", "ok": 1, "doc": {"b": [1, 2]},
     "ratio": "1.5e3"},
    {"qty": 7, "name": null, "ok": false}])");
  auto insert = sql_helpers::build_insert(SqlFlavor::Mysql, database(), "items",
                                          std::vector<JsonValue>(rows.begin(), rows.end()), &types);
  Binder binder;
  for (const auto& p : insert.params) binder.add(p);
  binder.execute(conn(), insert.sql);
  // The local JSON variable rows hides the fixture's method, hence this->.
  EXPECT_EQ(this->rows("SELECT name, qty, price, ok, doc, ratio FROM items ORDER BY id"),
            (std::vector<std::vector<std::optional<std::string>>>{
                {"x\\'); DROP TABLE items; --", "42", "12.34", "1", R"({"b":[1,2]})", "1500"},
                {std::nullopt, "7", std::nullopt, "0", std::nullopt, std::nullopt}}));  // a missing value is NULL in json too

  // tinyint(1) is an integer type: a yes/no text does not convert.
  auto bad = JsonValue::parse(R"([{"ok": "Yes"}])");
  try {
    // The conversion fails while the statement is being built, so nothing reaches the server. The
    // message counts rows from 1.
    sql_helpers::build_insert(SqlFlavor::Mysql, database(), "items", {bad[0]}, &types);
    ADD_FAILURE() << "converted";
  } catch (const lib::AppError& e) {
    EXPECT_EQ(e.message(), R"(row 1, column 'ok': cannot convert "Yes" to integer)");
  }

  // Id 2 is the second row inserted above, whose name was NULL. The quote, question mark and
  // backslash must arrive unchanged, and the question mark must not count as a marker.
  auto update = sql_helpers::update_cell_sql(SqlFlavor::Mysql, "items", JsonValue(2), "name", JsonValue("it's ? \\"));
  Binder update_binder;
  update_binder.add_json(update.params[0].second);
  update_binder.add_json(update.params[1].second);
  update_binder.execute(conn(), update.sql);
  EXPECT_EQ(this->rows("SELECT name FROM items WHERE id = 2")[0][0], "it's ? \\");
}

TEST_F(MariadbStatements, TruncateSwitchesForeignKeyChecksAroundIt) {
  // The engine is named because the test depends on foreign keys being enforced.
  exec("CREATE TABLE parent (id int PRIMARY KEY) ENGINE=InnoDB");
  exec("CREATE TABLE child (pid int, FOREIGN KEY (pid) REFERENCES parent(id)) ENGINE=InnoDB");
  exec("INSERT INTO parent VALUES (1)");
  domain::TruncateOptions plain;
  // MariaDB refuses to truncate a table that a foreign key refers to, even though child holds no
  // rows.
  EXPECT_THROW(
      for (const auto& sql : sql_helpers::build_truncate(SqlFlavor::Mysql, database(), "parent", plain)) exec(sql),
      std::runtime_error);
  domain::TruncateOptions off;
  off.disable_fk_checks = true;
  auto statements = sql_helpers::build_truncate(SqlFlavor::Mysql, database(), "parent", off);
  ASSERT_EQ(statements.size(), 3u);
  // The statements must run in order on one connection, since foreign_key_checks is switched for
  // the session. The checks below confirm that parent was emptied and the setting is back to 1.
  for (const auto& sql : statements) exec(sql);
  EXPECT_EQ(rows("SELECT count(*) FROM parent")[0][0], "0");
  EXPECT_EQ(rows("SELECT @@foreign_key_checks")[0][0], "1");
  for (const auto& sql : sql_helpers::build_drop_object(SqlFlavor::Mysql, database(), "child", domain::ObjectKind::Table)) {
    exec(sql);
    // Running the drop twice shows that the statement reports a missing table instead of passing
    // over it.
    EXPECT_ANY_THROW(exec(sql));  // what is gone cannot be dropped again
  }
  EXPECT_EQ(rows("SELECT count(*) FROM information_schema.tables WHERE table_schema = DATABASE() AND table_name = 'child'")[0][0],
            "0");
}

}  // namespace
}  // namespace quorvelin::providers::sqlshared_test
