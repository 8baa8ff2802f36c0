// Insert, cell update, drop, truncate and column introspection statements run on a
// real PostgreSQL server, and the connection URL accepted by libpq and psql.
#include <fmt/format.h>

#include <gtest/gtest.h>

#include "providers/database/utils/sql/schema_introspection.h"
#include "providers/database/utils/sql/statement_builders.h"
#include "providers/database/utils/sql/url_builder.h"
#include "support/postgres_server.h"

namespace quorvelin::providers::sqlshared_test {
namespace {

using domain::JsonValue;
using domain::ParamValue;
using testing::PostgresTest;

// Text form of the parameter kinds the import produces (a test-only binder).
std::optional<std::string> pg_text(const ParamValue& p) {
  // An empty optional means SQL NULL, which run passes to libpq as a null pointer; an empty string
  // stays a value.
  return std::visit(
      [](const auto& v) -> std::optional<std::string> {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return std::nullopt;
        } else if constexpr (std::is_same_v<T, bool>) {
          return v ? "true" : "false";
        } else if constexpr (std::is_same_v<T, std::int64_t> || std::is_same_v<T, double>) {
          return fmt::format("{}", v);
        } else if constexpr (std::is_same_v<T, std::string>) {
          return v;
        } else if constexpr (std::is_same_v<T, domain::DecimalValue>) {
          // The decimal travels as its own text, so 12.34 never passes through a binary double.
          return v.text;
        } else if constexpr (std::is_same_v<T, domain::JsonParam>) {
          return v.value.dump();
        } else if constexpr (std::is_same_v<T, domain::UuidValue>) {
          std::string hex;
          for (std::size_t i = 0; i < 16; ++i) {
            // Dashes go before bytes 4, 6, 8 and 10, which gives hex groups of 8, 4, 4, 4 and 12
            // digits.
            if (i == 4 || i == 6 || i == 8 || i == 10) hex += '-';
            hex += fmt::format("{:02x}", v.bytes[i]);
          }
          return hex;
        } else if constexpr (std::is_same_v<T, domain::ParamArray>) {
          std::string out = "{";
          for (const auto& e : v) {
            auto t = pg_text(e);
            // A length above 1 means an element already follows the brace, so a comma is due: 1,
            // null, 3 becomes {1,NULL,3}. Elements are written unquoted, which suits the integers
            // used here.
            out += (out.size() > 1 ? "," : "") + t.value_or("NULL");
          }
          return out + "}";
        } else {
          // An unhandled kind stops the test instead of binding something misleading.
          throw std::runtime_error("kind not used here");
        }
      },
      p.value);
}

std::optional<std::string> json_text(const JsonValue& v) {
  if (v.is_null()) return std::nullopt;
  // dump would wrap a string in JSON quotes, which would then be stored as part of the value;
  // numbers and other kinds have no such quotes, so 2 gives "2".
  return v.is_string() ? v.get<std::string>() : v.dump();
}

// Adds two bridges to the base fixture: run sends a statement with its values bound separately,
// and result_of turns query rows into the QueryResult that parse_table_schema takes.
class PostgresStatements : public PostgresTest {
 protected:
  void run(const std::string& sql, const std::vector<std::optional<std::string>>& params) {
    std::vector<const char*> values;
    // These pointers look into the strings held by params, so params must stay alive and unchanged
    // until PQexecParams returns.
    for (const auto& p : params) values.push_back(p ? p->c_str() : nullptr);
    // No parameter types are given, so the server infers each from where its placeholder stands;
    // the null length and format arrays mean every value is sent as text.
    testing::PgResult r(PQexecParams(conn(), sql.c_str(), static_cast<int>(values.size()), nullptr, values.data(),
                                     nullptr, nullptr, 0));
    auto status = PQresultStatus(r.get());
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
      throw std::runtime_error(std::string(PQerrorMessage(conn())) + sql);
    }
  }

  domain::QueryResult result_of(const std::string& sql) {
    domain::QueryResult result;
    for (const auto& row : rows(sql)) {
      // A missing cell becomes a null and an empty string stays text, so the parser can tell a
      // column with no default from one with an empty value.
      for (const auto& cell : row) cell ? result.rows.append_text(*cell) : result.rows.append_null();
      result.rows.end_row();
    }
    return result;
  }
};

TEST_F(PostgresStatements, InsertAndUpdateBindEveryValue) {
  exec("CREATE TABLE items (id serial PRIMARY KEY, name text, qty integer, price numeric(10,2), ok boolean,"
       " tags integer[], doc jsonb, uid uuid, ratio double precision)");
  std::map<std::string, std::string> types;
  // The column types come from the server's own catalogue and feed build_insert, so introspection
  // and insertion are tested as one chain.
  for (const auto& c : schema_introspection::parse_table_schema(
           schema_introspection::IntrospectionDialect::Postgres,
           result_of(schema_introspection::table_schema_query(schema_introspection::IntrospectionDialect::Postgres,
                                                              database(), "items")))) {
    types[c.name] = c.type;
  }
  types["tags"] = "integer[]";  // the catalogue says ARRAY; the column registry knows the element type
  // The second row has its keys in another order and leaves out price, tags, uid and ratio. Values
  // must therefore be matched to columns by name, and the absent ones must end up NULL.
  auto rows = JsonValue::parse(R"([
    {"name": "x'); DROP TABLE items; --", "qty": "+42", "price": "12.34", "ok": "Yes", "tags": [1, null, 3],
     "doc": {"b": [1, 2]}, "uid": "67E55044-10B1-426F-9247-BB680E5FE0C8", "ratio": "1.5e3"},
    {"qty": 7, "name": null, "ok": false, "doc": null}])");
  auto insert = sql_helpers::build_insert(SqlFlavor::Postgresql, std::nullopt, "items",
                                          std::vector<JsonValue>(rows.begin(), rows.end()), &types);
  std::vector<std::optional<std::string>> params;
  for (const auto& p : insert.params) params.push_back(pg_text(p));
  run(insert.sql, params);
  // The local JSON array named rows hides the fixture's method, hence this->. The stored values
  // show the conversions: "+42" is 42, "Yes" is t and "1.5e3" is 1500.
  EXPECT_EQ(this->rows("SELECT name, qty, price, ok, tags, doc, uid, ratio FROM items ORDER BY id"),
            (std::vector<std::vector<std::optional<std::string>>>{
                {"x'); DROP TABLE items; --", "42", "12.34", "t", "{1,NULL,3}", R"({"b": [1, 2]})",
                 "67e55044-10b1-426f-9247-bb680e5fe0c8", "1500"},
                // A null is NULL in a jsonb column as anywhere else, not the document null.
                {std::nullopt, "7", std::nullopt, "f", std::nullopt, std::nullopt, std::nullopt, std::nullopt}}));

  // Key 2 is the second inserted row, whose name was NULL. The new text holds a quote, a $1 and a
  // comment mark, which stay plain data because the value is bound.
  auto update = sql_helpers::update_cell_sql(SqlFlavor::Postgresql, "items", JsonValue(2), "name",
                                             JsonValue("it's $1 -- new"));
  // The parameters are bound in the order the builder lists them, matching $1 and $2; only the
  // second half of each pair is the value.
  run(update.sql, {json_text(update.params[0].second), json_text(update.params[1].second)});
  EXPECT_EQ(this->rows("SELECT name FROM items WHERE id = 2")[0][0], "it's $1 -- new");
}

TEST_F(PostgresStatements, IntrospectionReportsKeysDefaultsAndNullability) {
  exec("CREATE SCHEMA sales");
  exec("CREATE TABLE sales.\"it's\" (id serial PRIMARY KEY, code varchar(12) NOT NULL, note text)");
  using schema_introspection::IntrospectionDialect;
  // The name carries both a schema and a quote, so the query must split it at the dot and escape
  // the quote for the catalogue lookup.
  auto columns = schema_introspection::parse_table_schema(
      IntrospectionDialect::Postgres,
      result_of(schema_introspection::table_schema_query(IntrospectionDialect::Postgres, database(), "sales.it's")));
  ASSERT_EQ(columns.size(), 3u);
  EXPECT_EQ(columns[0].name, "id");
  EXPECT_EQ(columns[0].type, "integer");
  // A serial column is an integer whose default draws from a sequence, so the type reads integer
  // while auto_increment is still reported.
  EXPECT_TRUE(columns[0].auto_increment);
  EXPECT_FALSE(columns[0].nullable);
  EXPECT_FALSE(columns[0].primary_key);  // keys come from other provider operations
  // The type comes back without its length: varchar(12) is reported as plain character varying.
  EXPECT_EQ(columns[1].type, "character varying");
  EXPECT_FALSE(columns[1].nullable);
  EXPECT_TRUE(columns[2].nullable);
  EXPECT_FALSE(columns[2].auto_increment);
}

TEST_F(PostgresStatements, DropAndTruncateRun) {
  exec("CREATE SCHEMA sales");
  exec("CREATE TABLE sales.parent (id serial PRIMARY KEY)");
  exec("CREATE TABLE sales.child (pid integer REFERENCES sales.parent(id))");
  exec("INSERT INTO sales.parent DEFAULT VALUES; INSERT INTO sales.parent DEFAULT VALUES");
  exec("INSERT INTO sales.child VALUES (2)");
  exec("CREATE VIEW sales.v AS SELECT 1 AS one");
  domain::TruncateOptions options;
  // PostgreSQL refuses to truncate a table that a foreign key refers to unless CASCADE is given,
  // and cascading also empties sales.child. Two parents used ids 1 and 2, so the next id is 1 only
  // if the sequence restarted; otherwise it would be 3.
  options.restart_identity = options.cascade = true;
  for (const auto& sql : sql_helpers::build_truncate(SqlFlavor::Postgresql, database(), "sales.parent", options)) {
    exec(sql);
  }
  EXPECT_EQ(rows("SELECT count(*) FROM sales.child")[0][0], "0");
  EXPECT_EQ(rows("INSERT INTO sales.parent DEFAULT VALUES RETURNING id")[0][0], "1");
  for (const auto& sql :
       sql_helpers::build_drop_object(SqlFlavor::Postgresql, database(), "sales.v", domain::ObjectKind::View)) {
    exec(sql);
    EXPECT_ANY_THROW(exec(sql));  // what is gone cannot be dropped again
  }
  EXPECT_EQ(rows("SELECT count(*) FROM pg_views WHERE viewname = 'v'")[0][0], "0");
}

TEST_F(PostgresStatements, ConnectionUrlReachesTheServer) {
  // These names hold characters that delimit parts of a URL, such as @ : / ? # and &, so each part
  // must be percent-encoded to come back whole. None holds the quote character that wraps it in
  // the CREATE statements below, so plain concatenation is enough there.
  const std::string user = "us@r:x/y?#z";
  const std::string password = "p@ss:w/rd?#%&= ";
  const std::string db = "d b/c?&=";
  exec("CREATE ROLE \"" + user + "\" LOGIN PASSWORD '" + password + "'");
  exec("CREATE DATABASE \"" + db + "\" OWNER \"" + user + "\"");
  domain::ConnectionConfig config;
  config.type = domain::DatabaseType::Postgresql;
  config.host = server().host();
  config.port = static_cast<std::uint16_t>(server().port());
  config.database = db;
  config.auth = domain::AuthConfig{};
  config.auth->username = user;
  config.auth->password = password;
  config.ssl = domain::SslConfig{};
  config.ssl->mode = domain::SslMode::Disable;
  auto url = url_builder::build_connection_url(config);
  {
    // libpq parses the URL itself here, and the server's answer shows which user and database it
    // understood.
    testing::PgConn conn(PQconnectdb(url.str().c_str()));
    ASSERT_EQ(PQstatus(conn.get()), CONNECTION_OK) << PQerrorMessage(conn.get());
    auto who = testing::pg_rows(conn.get(), "SELECT current_user, current_database()");
    EXPECT_EQ(who[0][0], user);
    EXPECT_EQ(who[0][1], db);
  }
  std::string psql = (server().bin_dir() / "psql").string();
  // The psql check runs only where the server's bin directory has an executable psql; without one,
  // the libpq check stands alone.
  if (::access(psql.c_str(), X_OK) == 0) {
    testing::TempDir out;
    // -X skips the user's startup file, while -A and -t drop padding and headers, so the log holds
    // just the one line compared below.
    int rc = testing::run_to_completion({psql, "-X", "-A", "-t", "-c", "SELECT current_user || '|' || current_database()",
                                         url.str()},
                                        std::nullopt, out / "psql.log");
    EXPECT_EQ(rc, 0) << testing::log_tail(out / "psql.log");
    EXPECT_EQ(testing::log_tail(out / "psql.log"), user + "|" + db + "\n");
  }
  // The database goes first, because a role cannot be dropped while it owns one. FORCE ends
  // sessions still connected to it.
  exec("DROP DATABASE \"" + db + "\" WITH (FORCE)");
  exec("DROP ROLE \"" + user + "\"");
}

}  // namespace
}  // namespace quorvelin::providers::sqlshared_test
