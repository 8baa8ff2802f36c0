/*
 * Pins the exact SQL text and parameter list that the row statement builders give for each style,
 * along with the input they refuse and the decoding of filters and sorts. Most tests walk a table
 * of named cases, build a statement and compare it with literal text; nothing connects to a
 * database. params_of turns bound parameters into JSON for comparison, and entries turns a JSON
 * object into the column-value list that the edit builders take.
 */
#include "services/database/row_statements.h"

#include <gtest/gtest.h>

#include "base/error/app_error.h"

namespace quorvelin::services::database {
namespace {

using domain::JsonValue;
using Json = JsonValue;

// The expected texts follow from the style: backticks and ? for MySQL, double quotes and $1 for
// PostgreSQL, double quotes and ? for SQLite and other engines, brackets and @P1 for SQL Server.
constexpr SqlStyle kMysql = SqlStyle::Mysql;
// This style also puts a table without a schema into "public", so "items" is expected as
// "public"."items".
constexpr SqlStyle kPostgres = SqlStyle::Postgresql;
constexpr SqlStyle kSqlite = SqlStyle::Sqlite;
constexpr SqlStyle kMssql = SqlStyle::Mssql;
constexpr SqlStyle kOther = SqlStyle::Other;

// Leaving out the value gives an empty optional, which is not the same input as Json(nullptr), a
// value that is present but null. The refusal cases below use both.
FilterCondition filter(std::string column, std::string op, std::optional<Json> value = std::nullopt) {
  return FilterCondition{std::move(column), std::move(op), std::move(value)};
}

// The bound values, each as {"name": value}, in order.
Json params_of(const BuiltStatement& s) {
  // Starting from an array matters: a default Json is null and would not equal the Json::array()
  // expected of a statement without parameters.
  Json out = Json::array();
  // Each parameter becomes an object of its own because names repeat: an IN over "1,2" binds "id"
  // twice, and one merged object would keep a single entry and lose the order.
  for (const auto& p : s.params) out.push_back(Json{{p.name, p.value}});
  return out;
}

// The query is filled by position in BrowseQuery's member order, so {"", "items", {}, {}, 3, 25}
// means no database, no filters, no sorts, page 3 and 25 rows a page. Reordering those members
// changes what the cases mean.
struct BrowseCase {
  const char* name;
  SqlStyle style;
  PagingForm paging;
  BrowseQuery query;
  std::string sql;
  Json params;
};

// The IN cases fix how a list is read. Text is split at commas and trimmed, so " a ,, b" binds
// "a", "" and "b", with the empty piece kept; array elements keep their JSON types. An empty array
// makes IN match nothing through 1 = 0, while NOT IN with one excludes nothing and its filter is
// left out.
TEST(RowStatements, BrowseStatementsPerStyle) {
  // Style and paging are separate arguments, so the SQL Server filter cases can end in LIMIT
  // although paging_form_of would pick another form for that dialect. Those cases test quoting and
  // placeholders only.
  const auto L = PagingForm::LimitOffset;
  // The LIKE cases show that plain text is wrapped, "ab" to "%ab%" and "" to "%%", while "ab%"
  // already holds a wildcard and is bound unchanged, as is the number 5. The left side changes by
  // style so that other column types and letter cases match: a text cast with ILIKE on PostgreSQL,
  // an nvarchar cast on SQL Server, LOWER on both sides for SQLite and other engines.
  const BrowseCase cases[] = {
      {"bare table", kSqlite, L, {"", "items"}, R"(SELECT * FROM "items" LIMIT 100 OFFSET 0)", Json::array()},
      {"is null ignores value", kPostgres, L, {"", "items", {filter("gone", "IS NOT NULL", Json(5))}},
       R"(SELECT * FROM "public"."items" WHERE "gone" IS NOT NULL LIMIT 100 OFFSET 0)", Json::array()},
      {"in splits text, keeps empty piece", kPostgres, L, {"", "items", {filter("tag", "IN", Json(" a ,, b"))}},
       R"(SELECT * FROM "public"."items" WHERE "tag" IN ($1, $2, $3) LIMIT 100 OFFSET 0)",
       Json::parse(R"([{"tag":"a"},{"tag":""},{"tag":"b"}])")},
      {"not in with empty array skipped", kSqlite, L, {"", "items", {filter("tag", "NOT IN", Json::array())}},
       R"(SELECT * FROM "items" LIMIT 100 OFFSET 0)", Json::array()},
      {"in with empty array matches nothing", kSqlite, L, {"", "items", {filter("tag", "IN", Json::array())}},
       R"(SELECT * FROM "items" WHERE 1 = 0 LIMIT 100 OFFSET 0)", Json::array()},
      {"in with a number", kMysql, L, {"", "items", {filter("id", "IN", Json(7))}},
       "SELECT * FROM `items` WHERE `id` IN (?) LIMIT 100 OFFSET 0", Json::parse(R"([{"id":7}])")},
      {"in with array keeps element types", kMssql, L, {"", "items", {filter("id", "NOT IN", Json::parse("[1,\"x\"]"))}},
       "SELECT * FROM [items] WHERE [id] NOT IN (@P1, @P2) LIMIT 100 OFFSET 0",
       Json::parse(R"([{"id":1},{"id":"x"}])")},
      {"like wraps plain text", kSqlite, L, {"", "items", {filter("name", "LIKE", Json("ab"))}},
       R"(SELECT * FROM "items" WHERE LOWER("name") LIKE LOWER(?) LIMIT 100 OFFSET 0)",
       Json::parse(R"([{"name":"%ab%"}])")},
      {"like keeps a pattern", kPostgres, L, {"", "items", {filter("name", "LIKE", Json("ab%"))}},
       R"(SELECT * FROM "public"."items" WHERE "name"::text ILIKE $1 LIMIT 100 OFFSET 0)",
       Json::parse(R"([{"name":"ab%"}])")},
      {"not like on empty text", kPostgres, L, {"", "items", {filter("name", "NOT LIKE", Json(""))}},
       R"(SELECT * FROM "public"."items" WHERE "name"::text NOT ILIKE $1 LIMIT 100 OFFSET 0)",
       Json::parse(R"([{"name":"%%"}])")},
      {"like binds a number unchanged", kMysql, L, {"", "items", {filter("n", "LIKE", Json(5))}},
       "SELECT * FROM `items` WHERE `n` LIKE ? LIMIT 100 OFFSET 0", Json::parse(R"([{"n":5}])")},
      {"sql server like casts", kMssql, L, {"", "items", {filter("n", "NOT LIKE", Json("q"))}},
       "SELECT * FROM [items] WHERE CAST([n] AS nvarchar(max)) NOT LIKE @P1 LIMIT 100 OFFSET 0",
       Json::parse(R"([{"n":"%q%"}])")},
      {"other engines lower both sides", kOther, L, {"", "items", {filter("n", "LIKE", Json("Q"))}},
       R"(SELECT * FROM "items" WHERE LOWER("n") LIKE LOWER(?) LIMIT 100 OFFSET 0)",
       Json::parse(R"([{"n":"%Q%"}])")},
      {"placeholders count across filters", kMssql, L,
       {"", "items", {filter("id", "IN", Json("1,2")), filter("qty", ">=", Json(3))}},
       "SELECT * FROM [items] WHERE [id] IN (@P1, @P2) AND [qty] >= @P3 LIMIT 100 OFFSET 0",
       Json::parse(R"([{"id":"1"},{"id":"2"},{"qty":3}])")},
      {"hostile value stays a parameter", kSqlite, L, {"", "items", {filter("name", "=", Json("x'; DROP TABLE items; --"))}},
       R"(SELECT * FROM "items" WHERE "name" = ? LIMIT 100 OFFSET 0)",
       Json::parse(R"([{"name":"x'; DROP TABLE items; --"}])")},
      {"double quote doubled", kSqlite, L, {"", "it\"ems", {filter("na\"me", "IS NULL")}},
       R"(SELECT * FROM "it""ems" WHERE "na""me" IS NULL LIMIT 100 OFFSET 0)", Json::array()},
      {"backtick doubled", kMysql, L, {"", "it`ems", {filter("na`me", "IS NULL")}},
       "SELECT * FROM `it``ems` WHERE `na``me` IS NULL LIMIT 100 OFFSET 0", Json::array()},
      {"bracket doubled", kMssql, L, {"", "it]ems", {filter("na]me", "IS NULL")}},
       "SELECT * FROM [it]]ems] WHERE [na]]me] IS NULL LIMIT 100 OFFSET 0", Json::array()},
      {"postgres ignores database, takes dotted schema", kPostgres, L, {"shop", "sales.orders"},
       R"(SELECT * FROM "sales"."orders" LIMIT 100 OFFSET 0)", Json::array()},
      {"sqlite main file stays bare", kSqlite, L, {"main", "orders"}, R"(SELECT * FROM "orders" LIMIT 100 OFFSET 0)",
       Json::array()},
      {"sqlite attached database qualifies", kSqlite, L, {"aux", "orders"},
       R"(SELECT * FROM "aux"."orders" LIMIT 100 OFFSET 0)", Json::array()},
      {"sqlite attached name holding a dot", kSqlite, L, {"a.b", "c"}, R"(SELECT * FROM "a.b"."c" LIMIT 100 OFFSET 0)",
       Json::array()},
      {"sql server database puts dbo in", kMssql, L, {"shop", "orders"},
       "SELECT * FROM [shop].[dbo].[orders] LIMIT 100 OFFSET 0", Json::array()},
      {"sql server without database quotes each part", kMssql, L, {"", "sales.orders"},
       "SELECT * FROM [sales].[orders] LIMIT 100 OFFSET 0", Json::array()},
      {"mysql database qualifies", kMysql, L, {"shop", "orders"}, "SELECT * FROM `shop`.`orders` LIMIT 100 OFFSET 0",
       Json::array()},
      {"other engine database qualifies", kOther, L, {"shop", "orders"},
       R"(SELECT * FROM "shop"."orders" LIMIT 100 OFFSET 0)", Json::array()},
      {"sorts in order", kSqlite, L,
       {"", "items", {}, {{"name", "DESC"}, {"id", "ASC"}}},
       R"(SELECT * FROM "items" ORDER BY "name" DESC, "id" ASC LIMIT 100 OFFSET 0)", Json::array()},
      {"page 3 of 25", kSqlite, L, {"", "items", {}, {}, 3, 25}, R"(SELECT * FROM "items" LIMIT 25 OFFSET 50)",
       Json::array()},
      {"page 1", kSqlite, L, {"", "items", {}, {}, 1, 25}, R"(SELECT * FROM "items" LIMIT 25 OFFSET 0)", Json::array()},
      {"page 0", kSqlite, L, {"", "items", {}, {}, 0, 25}, R"(SELECT * FROM "items" LIMIT 25 OFFSET 0)", Json::array()},
      {"page size 0", kSqlite, L, {"", "items", {}, {}, 2, 0}, R"(SELECT * FROM "items" LIMIT 0 OFFSET 0)",
       Json::array()},
      {"offset beyond 32 bits", kSqlite, L, {"", "items", {}, {}, 4294967295u, 4294967295u},
       R"(SELECT * FROM "items" LIMIT 4294967295 OFFSET 18446744060824649730)", Json::array()},
      {"sql server pages with a neutral order", kMssql, PagingForm::OrderedOffsetFetch, {"", "items", {}, {}, 3, 25},
       "SELECT * FROM [items] ORDER BY (SELECT NULL) OFFSET 50 ROWS FETCH NEXT 25 ROWS ONLY", Json::array()},
      {"sql server keeps the user's order", kMssql, PagingForm::OrderedOffsetFetch,
       {"", "items", {filter("id", ">", Json(1))}, {{"id", "DESC"}}},
       "SELECT * FROM [items] WHERE [id] > @P1 ORDER BY [id] DESC OFFSET 0 ROWS FETCH NEXT 100 ROWS ONLY",
       Json::parse(R"([{"id":1}])")},
      {"sql server empty page", kMssql, PagingForm::OrderedOffsetFetch, {"", "items", {}, {{"id", "ASC"}}, 2, 0},
       "SELECT TOP (0) * FROM [items] ORDER BY [id] ASC", Json::array()},
      {"oracle pages without an order", kOther, PagingForm::OffsetFetch, {"", "ITEMS", {}, {}, 2, 10},
       R"(SELECT * FROM "ITEMS" OFFSET 10 ROWS FETCH NEXT 10 ROWS ONLY)", Json::array()},
      {"oracle keeps the user's order", kOther, PagingForm::OffsetFetch, {"", "ITEMS", {}, {{"ID", "ASC"}}},
       R"(SELECT * FROM "ITEMS" ORDER BY "ID" ASC OFFSET 0 ROWS FETCH NEXT 100 ROWS ONLY)", Json::array()},
  };
  // The offset is (page - 1) * page_size, so page 3 of 25 starts at 50, and pages 0 and 1 both
  // start at 0. The largest page and size give 4294967294 * 4294967295 = 18446744060824649730,
  // which still fits in 64 unsigned bits but would wrap to 2 in 32.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // SQL Server accepts OFFSET only after an ORDER BY, hence the neutral (SELECT NULL) when the
    // query has no sort. Its FETCH NEXT also needs at least one row, so a page size of 0 is
    // expected as TOP (0) with no paging clause.
    const BuiltStatement built = build_browse(c.style, c.paging, c.query);
    // The whole text is compared, so even a changed space or clause order fails the case.
    EXPECT_EQ(built.sql, c.sql);
    EXPECT_EQ(params_of(built), c.params);
  }
}

// Only PostgreSQL's xml is read through a cast, in the table's order, under its
// own (quoted) name; the page and the key read take the list in place of "*".
TEST(RowStatements, StoredSelectListCastsPostgresXmlOnly) {
  auto column = [](std::string name, std::string type) {
    domain::ColumnInfo c;
    c.name = std::move(name);
    c.data_type = std::move(type);
    return c;
  };
  // The second column tests two things at once: a type spelled "XML" is recognised whatever its
  // case, and a quote inside a name is doubled in both places where the name appears.
  const std::vector<domain::ColumnInfo> columns = {column("id", "integer"), column("we\"ird", "XML"),
                                                   column("note", "text"), column("doc", "xml")};
  const auto stored = stored_select_list(kPostgres, columns);
  EXPECT_EQ(stored.list, R"("id", "we""ird"::text AS "we""ird", "note", "doc"::text AS "doc")");
  // Labels are keyed by the plain column name, without quoting, because they are matched with the
  // names in a result. Both are "XML" in capitals, although "doc" was declared as "xml".
  EXPECT_EQ(stored.labels, (std::map<std::string, std::string>{{"we\"ird", "XML"}, {"doc", "XML"}}));
  // An empty list means that "*" already reads the columns as stored, so the same xml columns
  // change nothing for the other styles.
  for (const auto style : {kMysql, kSqlite, kMssql, kOther}) {
    EXPECT_EQ(stored_select_list(style, columns).list, "") << static_cast<int>(style);
  }
  // The type name must match as a whole, so "xmlish" is not cast. With no column to cast, the list
  // stays empty even on PostgreSQL.
  EXPECT_EQ(stored_select_list(kPostgres, {column("id", "integer"), column("x", "xmlish")}).list, "");

  BrowseQuery query;
  query.table = "t";
  query.page_size = 5;
  // The list takes the place of "*" alone; table, paging and key condition are expected as they
  // would be without it.
  query.select_list = stored.list;
  EXPECT_EQ(build_browse(kPostgres, PagingForm::LimitOffset, query).sql,
            "SELECT " + stored.list + R"( FROM "public"."t" LIMIT 5 OFFSET 0)");
  EXPECT_EQ(build_select_rows(kPostgres, "", "t", {{"id", Json(1)}}, stored.list).sql,
            "SELECT " + stored.list + R"( FROM "public"."t" WHERE "id" = $1)");

  domain::QueryResult result;
  // "doc" arrives as "TEXT", the type the cast gives it, and must get its own label back, while
  // "id" has no label and keeps "INT4". The label for the quoted name finds no column in this
  // result, which relabel has to tolerate.
  result.columns = {domain::ResultColumn{.name = "id", .type = "INT4"}, domain::ResultColumn{.name = "doc", .type = "TEXT"}};
  stored.relabel(result);
  EXPECT_EQ(result.columns[0].type, "INT4");
  EXPECT_EQ(result.columns[1].type, "XML");
}

TEST(RowStatements, PagingFormFollowsTheDialect) {
  EXPECT_EQ(paging_form_of(domain::SqlDialect::SqlServer), PagingForm::OrderedOffsetFetch);
  EXPECT_EQ(paging_form_of(domain::SqlDialect::Oracle), PagingForm::OffsetFetch);
  // These dialects, like an absent one, fall to the default form.
  for (auto d : {domain::SqlDialect::Postgres, domain::SqlDialect::MySql, domain::SqlDialect::Sqlite,
                 domain::SqlDialect::ClickHouse}) {
    EXPECT_EQ(paging_form_of(d), PagingForm::LimitOffset);
  }
  EXPECT_EQ(paging_form_of(std::nullopt), PagingForm::LimitOffset);
}

// The fragment in `in_message` is searched for within the message, so a case fixes the part that
// names the bad input and leaves the rest of the wording free.
struct RefusedCase {
  const char* name;
  BrowseQuery query;
  std::string in_message;
};

// An operator or direction goes into the statement as text and cannot be bound as a parameter, so
// it must equal an accepted word exactly. Lower case, a trailing space or an empty string is
// refused, not corrected.
TEST(RowStatements, BrowseRefusesUnknownOperatorsAndDirections) {
  // One bad filter refuses the whole query: "BETWEEN" is reported although the "=" before it is
  // valid. A missing value and a JSON null give the same "needs a value" refusal. An empty
  // operator would be hard to spot in a message, so that case looks for the column name.
  const RefusedCase cases[] = {
      {"lower-case is null", {"", "t", {filter("a", "is null")}}, "\"is null\""},
      {"lower-case is null with a value", {"", "t", {filter("a", "is null", Json(1))}}, "\"is null\""},
      {"angle-bracket inequality", {"", "t", {filter("a", "<>", Json(1))}}, "\"<>\""},
      {"operator carrying SQL", {"", "t", {filter("a", "= 1 OR 1 = 1 --", Json(1))}}, "\"= 1 OR 1 = 1 --\""},
      {"padded operator", {"", "t", {filter("a", "LIKE ", Json("x"))}}, "\"LIKE \""},
      {"empty operator", {"", "t", {filter("a", "", Json(1))}}, "column \"a\""},
      {"unknown operator after good ones", {"", "t", {filter("a", "=", Json(1)), filter("b", "BETWEEN", Json(1))}},
       "\"BETWEEN\""},
      {"comparison without a value", {"", "t", {filter("a", "=")}}, "needs a value"},
      {"comparison with null", {"", "t", {filter("a", "!=", Json(nullptr))}}, "needs a value"},
      {"lower-case direction", {"", "t", {}, {{"a", "asc"}}}, "\"asc\""},
      {"direction carrying SQL", {"", "t", {}, {{"a", "DESC; DROP TABLE t"}}}, "\"DESC; DROP TABLE t\""},
      {"empty direction", {"", "t", {}, {{"a", ""}}}, "Use ASC or DESC"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      // One style is enough here, because these checks run before any text is built.
      build_browse(kSqlite, PagingForm::LimitOffset, c.query);
      // Reached only when nothing was thrown. It records a failure without leaving the loop, so
      // the remaining cases still run.
      ADD_FAILURE() << "accepted";
    } catch (const lib::AppError& e) {
      EXPECT_EQ(e.code(), "VALID_001");
      EXPECT_NE(e.message().find(c.in_message), std::string::npos) << e.message();
    }
  }
}

// The std::map sorts the columns by name, so {"b": 2, "a": 1} also yields a before b. The expected
// column and placeholder order of the edit statements rests on this.
ColumnValues entries(const Json& object) {
  return object_entries(object.get<std::map<std::string, Json>>());
}

// `built` holds a finished statement, so the builders run while the table is being filled. A
// builder that throws there ends the test before any case name is traced.
struct EditCase {
  const char* name;
  BuiltStatement built;
  std::string sql;
  Json params;
};

TEST(RowStatements, EditStatementsPerStyle) {
  // Two columns of different types show that names, placeholders and values stay in step: "a"
  // takes the first placeholder and 1, "b" the second and "x".
  const Json two = Json{{"a", 1}, {"b", "x"}};
  const Json key = Json{{"id", 9}};
  // In an update the data takes $1 and $2 and the key $3, the order in which they stand in the
  // text. Styles that use a bare ? have only that order to tie a value to its column. An insert of
  // {"a": null} still names the column and binds the null, so the column is not dropped from the
  // statement.
  const EditCase cases[] = {
      {"insert postgres", build_insert_row(kPostgres, "", "items", entries(two)),
       R"(INSERT INTO "public"."items" ("a", "b") VALUES ($1, $2))", Json::parse(R"([{"a":1},{"b":"x"}])")},
      {"insert mysql with database", build_insert_row(kMysql, "shop", "items", entries(two)),
       "INSERT INTO `shop`.`items` (`a`, `b`) VALUES (?, ?)", Json::parse(R"([{"a":1},{"b":"x"}])")},
      {"insert sql server with database", build_insert_row(kMssql, "shop", "items", entries(two)),
       "INSERT INTO [shop].[dbo].[items] ([a], [b]) VALUES (@P1, @P2)", Json::parse(R"([{"a":1},{"b":"x"}])")},
      {"insert other engine", build_insert_row(kOther, "", "items", entries(Json{{"a", nullptr}})),
       R"(INSERT INTO "items" ("a") VALUES (?))", Json::parse(R"([{"a":null}])")},
      {"update numbers key after data", build_update_rows(kPostgres, "", "s.items", entries(key), entries(two)),
       R"(UPDATE "s"."items" SET "a" = $1, "b" = $2 WHERE "id" = $3)",
       Json::parse(R"([{"a":1},{"b":"x"},{"id":9}])")},
      {"update sql server", build_update_rows(kMssql, "", "items", entries(key), entries(two)),
       "UPDATE [items] SET [a] = @P1, [b] = @P2 WHERE [id] = @P3", Json::parse(R"([{"a":1},{"b":"x"},{"id":9}])")},
      {"delete composite key", build_delete_rows(kSqlite, "", "items", entries(Json{{"k1", 1}, {"k2", nullptr}})),
       R"(DELETE FROM "items" WHERE "k1" = ? AND "k2" = ?)", Json::parse(R"([{"k1":1},{"k2":null}])")},
      {"delete postgres", build_delete_rows(kPostgres, "", "items", entries(Json{{"k1", 1}, {"k2", 2}})),
       R"(DELETE FROM "public"."items" WHERE "k1" = $1 AND "k2" = $2)", Json::parse(R"([{"k1":1},{"k2":2}])")},
      {"quote in column doubled", build_insert_row(kMysql, "", "t", entries(Json{{"we`ird", "v"}})),
       "INSERT INTO `t` (`we``ird`) VALUES (?)", Json::parse(R"([{"we`ird":"v"}])")},
      {"value with SQL stays a parameter",
       build_update_rows(kSqlite, "", "t", entries(key), entries(Json{{"n", "'); DROP TABLE t; --"}})),
       R"(UPDATE "t" SET "n" = ? WHERE "id" = ?)", Json::parse(R"([{"n":"'); DROP TABLE t; --"},{"id":9}])")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.built.sql, c.sql);
    EXPECT_EQ(params_of(c.built), c.params);
  }
}

// The order of the checks is fixed too: an update with neither data nor key reports the missing
// data, and the missing key is reported only once there is data.
TEST(RowStatements, EditStatementsRefuseEmptyObjects) {
  const ColumnValues none;
  const ColumnValues some = entries(Json{{"a", 1}});
  struct Case {
    const char* name;
    // Each build is wrapped in a function so that it throws inside the try block below and not
    // while the table is being filled.
    std::function<void()> build;
    std::string message;
  };
  // The lambdas capture `none` and `some` by reference, which works because both are declared
  // before the table and outlive it.
  const Case cases[] = {
      {"insert without data", [&] { build_insert_row(kSqlite, "", "t", none); }, "No data provided for insertion"},
      {"update without anything", [&] { build_update_rows(kSqlite, "", "t", none, none); },
       "No data provided for update"},
      {"update without key", [&] { build_update_rows(kSqlite, "", "t", none, some); },
       "No primary key provided for update"},
      {"update without data", [&] { build_update_rows(kSqlite, "", "t", some, none); }, "No data provided for update"},
      {"delete without key", [&] { build_delete_rows(kSqlite, "", "t", none); }, "No primary key provided for deletion"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.build();
      ADD_FAILURE() << "accepted";
    } catch (const lib::AppError& e) {
      EXPECT_EQ(e.code(), "VALID_001");
      // Here the full message is compared, unlike in the browse refusals, so a change of wording
      // has to be made in both places.
      EXPECT_EQ(e.message(), c.message);
    }
  }
}

// Numbered styles count on from the given start, so two entries from 4 take $4 and $5. This lets
// an update place its key after its data.
TEST(RowStatements, ColumnAssignmentsNumberOnFromTheStart) {
  const auto pairs = entries(Json{{"a", 1}, {"b", 2}});
  EXPECT_EQ(column_assignments(pairs, kPostgres, 4), (std::vector<std::string>{"\"a\" = $4", "\"b\" = $5"}));
  EXPECT_EQ(column_assignments(pairs, kMssql, 2), (std::vector<std::string>{"[a] = @P2", "[b] = @P3"}));
  // MySQL placeholders carry no number, so the start of 7 leaves no trace in the text.
  EXPECT_EQ(column_assignments(pairs, kMysql, 7), (std::vector<std::string>{"`a` = ?", "`b` = ?"}));
}

TEST(RowStatements, FilterAndSortDecoding) {
  // The extra key "x" must be ignored and must not make the decoding fail.
  auto f = support::json::decode<FilterCondition>(Json::parse(R"({"column":"a","operator":"=","value":3,"x":1})"));
  EXPECT_EQ(f.column, "a");
  EXPECT_EQ(f.op, "=");
  EXPECT_EQ(f.value, Json(3));
  // In the array form the position gives the meaning: column, operator, value.
  auto from_array = support::json::decode<FilterCondition>(Json::parse(R"(["a","IN","1,2"])"));
  EXPECT_EQ(from_array.op, "IN");
  EXPECT_EQ(from_array.value, Json("1,2"));
  // An array of two elements is accepted and leaves the value empty, which IS NULL needs.
  EXPECT_FALSE(support::json::decode<FilterCondition>(Json::parse(R"(["a","IS NULL"])")).value.has_value());
  // A JSON null is decoded as no value at all, so later checks see the same thing as when the key
  // is absent.
  EXPECT_FALSE(
      support::json::decode<FilterCondition>(Json::parse(R"({"column":"a","operator":"=","value":null})")).value);
  // A missing operator is a decoding error and throws JsonError, not the AppError of the builders.
  // The missing direction below does the same.
  EXPECT_THROW(support::json::decode<FilterCondition>(Json::parse(R"({"column":"a"})")), support::json::JsonError);
  auto s = support::json::decode<SortCondition>(Json::parse(R"({"column":"a","direction":"DESC","y":0})"));
  EXPECT_EQ(s.direction, "DESC");
  EXPECT_THROW(support::json::decode<SortCondition>(Json::parse(R"({"column":"a"})")), support::json::JsonError);
}

}  // namespace
}  // namespace quorvelin::services::database
