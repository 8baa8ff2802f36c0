/*
 * Exercises the Oracle type mapping, cell conversion, backup classes and page building against a
 * scripted client instead of a live database. Descriptor tests pass hand-made column metadata
 * straight to describe_columns. Cell tests go through cells_of, which scripts one row, prepares,
 * executes and fetches it, and runs row_cells with the codes derived from the statement's own
 * columns. Expected cells are compared in their JSON form, so null covers real NULLs as well as
 * rejected or unreadable values.
 */
#include "providers/database/oracle/provider/types.h"

#include <gtest/gtest.h>

#include <cmath>

#include "support/oracle/scripted_client.h"

namespace quorvelin::providers::oracle {
namespace {

namespace oc = oracle_client;
namespace so = testsupport::oracle;
using domain::ColumnKind;
using domain::Editability;
using domain::ParamKind;
using oc::NativeType;
using oracle_types::describe_columns;

// Letter case is ignored, and "_id" is the shortest name the suffix rule accepts. "identity" and
// "idx" guard against a prefix match, "paid" against accepting a bare "id" ending without the
// underscore.
TEST(OracleTypes, KeyGuessMarksIdColumnsDegraded) {
  struct Case {
    const char* name;
    bool key;
  };
  for (auto c : {Case{"ID", true}, Case{"Customer_Id", true}, Case{"order_id", true}, Case{"identity", false},
                 Case{"idx", false}, Case{"_id", true}, Case{"paid", false}}) {
    // VarChar is Native in the type table, so a Degraded result can only come from the name.
    auto d = describe_columns({so::column(c.name, NativeType::VarChar)}, {});
    EXPECT_EQ(d.columns[0].primary_key, c.key) << c.name;
    EXPECT_EQ(d.columns[0].editability, c.key ? Editability::Degraded : Editability::Native) << c.name;
  }
}

TEST(OracleTypes, ColumnKindsAndNames) {
  struct Case {
    oc::ColumnInfo info;
    const char* type;
    ColumnKind kind;
    Editability editability;
  };
  // The three Number rows pin the narrowing rule: (10, 0) is Int64, while (10, 2) and (0, -127)
  // stay Decimal. NativeInteger shares the name "number" but is Int64 with no precision given. The
  // column is called "a" throughout so that the key guess does not change the editability.
  std::vector<Case> cases = {
      {so::column("a", NativeType::Number, "", 10, 0), "number", ColumnKind::of(ParamKind::Int64), Editability::Native},
      {so::column("a", NativeType::Number, "", 10, 2), "number", ColumnKind::of(ParamKind::Decimal),
       Editability::Native},
      {so::column("a", NativeType::Number, "", 0, -127), "number", ColumnKind::of(ParamKind::Decimal),
       Editability::Native},
      {so::column("a", NativeType::BinaryFloat), "binary_float", ColumnKind::of(ParamKind::Float32),
       Editability::Native},
      {so::column("a", NativeType::TimestampTz), "timestamp with time zone", ColumnKind::of(ParamKind::Datetime),
       Editability::Native},
      {so::column("a", NativeType::IntervalDs), "interval day to second", ColumnKind::of(ParamKind::String),
       Editability::ReadOnly},
      {so::column("a", NativeType::RefCursor), "ref cursor", ColumnKind::variant(), Editability::ReadOnly},
      {so::column("a", NativeType::Object), "object", ColumnKind::variant(), Editability::ReadOnly},
      {so::column("a", NativeType::XmlType), "xmltype", ColumnKind::variant(), Editability::ReadOnly},
      {so::column("a", NativeType::NativeInteger), "number", ColumnKind::of(ParamKind::Int64), Editability::Native},
      {so::column("a", NativeType::Blob), "blob", ColumnKind::of(ParamKind::Bytes), Editability::Native},
  };
  for (const auto& c : cases) {
    auto d = describe_columns({c.info}, {});
    EXPECT_EQ(d.columns[0].type, c.type);
    EXPECT_EQ(d.columns[0].native_type_name, std::optional<std::string>(c.type));
    EXPECT_EQ(d.columns[0].kind, c.kind) << c.type;
    EXPECT_EQ(d.columns[0].editability, c.editability) << c.type;
  }
  // Position 1 is zero-based and so names the Clob column "b"; column "a" must keep its own type,
  // which shows that the override does not spread.
  auto json = describe_columns({so::column("a", NativeType::VarChar), so::column("b", NativeType::Clob)}, {1});
  EXPECT_EQ(json.columns[1].type, "json");
  EXPECT_EQ(json.columns[1].kind, ColumnKind::of(ParamKind::Json));
  EXPECT_EQ(json.columns[0].type, "varchar2");
}

// One scripted row read through row_cells.
domain::RowPage cells_of(std::vector<oc::ColumnInfo> cols, std::vector<so::ScriptValue> row) {
  auto server = so::ScriptedServer::create();
  so::ScriptedResult r;
  r.columns = cols;
  r.rows = {std::move(row)};
  // The result is registered under the text "q" before the session prepares that same text.
  server->on("q", r);
  auto conn = server->session_factory()({});
  auto st = conn->prepare("q");
  st->execute();
  // row_cells reads the statement's current row, so a row has to be fetched first. EXPECT only
  // records a failure and lets the helper go on to return its page.
  EXPECT_TRUE(st->fetch());
  auto d = describe_columns(st->columns(), {});
  domain::RowPage page;
  oracle_types::row_cells(d.codes, *st, page);
  return page;
}

TEST(OracleTypes, CellValues) {
  struct Case {
    NativeType type;
    so::ScriptValue value;
    domain::JsonValue expected;
  };
  // The expected value is what the cell gives as JSON: bytes appear as base64, so 1, 2, 3 become
  // "AQID", and NaN and infinity, which JSON cannot hold, become null. The date rows cover an
  // impossible day (29 February 2023), month 13, hour 24 and a 24-hour offset. Of the three
  // leap-second rows only second 59 with 1500000000 nanoseconds is accepted; second 58, or a full
  // 2000000000, gives null. The "ignored" strings show that cursors and objects yield their
  // placeholder whatever the value.
  std::vector<Case> cases = {
      {NativeType::BinaryDouble, 1.5, 1.5},
      {NativeType::BinaryDouble, std::nan(""), nullptr},
      {NativeType::BinaryDouble, HUGE_VAL, nullptr},
      {NativeType::Raw, oc::Bytes{{1, 2, 3}}, "AQID"},
      {NativeType::Blob, oc::Bytes{{}}, ""},
      {NativeType::Date, oc::DateTime{2024, 1, 31, 0, 0, 0, 0}, "2024-01-31 00:00:00"},
      {NativeType::Timestamp, oc::DateTime{2024, 1, 31, 13, 5, 9, 120000000}, "2024-01-31 13:05:09.120"},
      {NativeType::Timestamp, oc::DateTime{2024, 1, 31, 13, 5, 9, 120500}, "2024-01-31 13:05:09.000120500"},
      {NativeType::Timestamp, oc::DateTime{2023, 2, 29, 0, 0, 0, 0}, nullptr},
      {NativeType::TimestampTz, oc::DateTime{2024, 1, 31, 13, 5, 9, 0, 5, 30}, "2024-01-31T13:05:09+05:30"},
      {NativeType::TimestampTz, oc::DateTime{2024, 1, 31, 13, 5, 9, 1000, -3, -30}, "2024-01-31T13:05:09.000001-03:30"},
      {NativeType::TimestampTz, oc::DateTime{2024, 1, 31, 13, 5, 9, 0, 0, 0}, "2024-01-31T13:05:09+00:00"},
      {NativeType::TimestampTz, oc::DateTime{2024, 1, 31, 13, 5, 9, 0, 24, 0}, nullptr},
      {NativeType::TimestampLtz, oc::DateTime{2016, 12, 31, 23, 59, 59, 1500000000, 0, 0},
       "2016-12-31T23:59:60.500+00:00"},
      {NativeType::TimestampLtz, oc::DateTime{2016, 12, 31, 23, 59, 58, 1500000000, 0, 0}, nullptr},
      {NativeType::TimestampLtz, oc::DateTime{2016, 12, 31, 23, 59, 59, 2000000000, 0, 0}, nullptr},
      {NativeType::TimestampTz, oc::DateTime{2024, 1, 31, 24, 0, 0, 0, 0, 0}, nullptr},
      {NativeType::Timestamp, oc::DateTime{2024, 13, 1, 0, 0, 0, 0}, nullptr},
      {NativeType::RefCursor, std::string("ignored"), "(ref cursor)"},
      {NativeType::Object, std::string("ignored"), "(object)"},
      {NativeType::Boolean, true, true},
      {NativeType::Number, std::string("12.5"), "12.5"},
      {NativeType::VarChar, std::monostate{}, nullptr},
      {NativeType::VarChar, so::ReadError{"ORA-01406: fetched column value was truncated"}, nullptr},
  };
  for (const auto& c : cases) {
    auto page = cells_of({so::column("v", c.type)}, {c.value});
    // ASSERT rather than EXPECT, because the next line indexes row 0.
    ASSERT_EQ(page.size(), 1u);
    EXPECT_EQ(page[0][0].to_json(), c.expected) << c.expected;
  }
}

// Two columns are declared but the row scripts only one value. The missing cell must still be
// appended as null, so that the row keeps its width, and the first cell must be unaffected.
TEST(OracleTypes, AShortRowGetsNullCellsAndStillCompletes) {
  auto page = cells_of({so::column("a", NativeType::VarChar), so::column("b", NativeType::VarChar)},
                       {std::string("x")});
  // Stops the test before cell 1 is indexed in case the row came out short.
  ASSERT_EQ(page[0].size(), 2u);
  EXPECT_EQ(page[0][0].to_json(), "x");
  EXPECT_TRUE(page[0][1].is_null());
}

TEST(OracleTypes, BackupClasses) {
  using oracle_types::TypeCode;
  EXPECT_EQ(oracle_types::backup_value_class(TypeCode::Number), 0);
  EXPECT_EQ(oracle_types::backup_value_class(TypeCode::OtherNumber), 0);
  EXPECT_EQ(oracle_types::backup_value_class(TypeCode::Char), 1);
  EXPECT_EQ(oracle_types::backup_value_class(TypeCode::NChar), 2);
  EXPECT_EQ(oracle_types::backup_value_class(TypeCode::BinaryFloat), 3);
  EXPECT_EQ(oracle_types::backup_value_class(TypeCode::Date), 4);
  EXPECT_EQ(oracle_types::backup_value_class(TypeCode::Timestamp), 5);
  EXPECT_EQ(oracle_types::backup_value_class(TypeCode::Raw), 6);
  // A sample of the types that fall to the default branch. TimestampTz and LongRaw matter most,
  // since their close relatives Timestamp and Raw do have a class.
  for (auto c : {TypeCode::RowId, TypeCode::TimestampTz, TypeCode::Clob, TypeCode::Json, TypeCode::XmlType,
                 TypeCode::Boolean, TypeCode::LongRaw}) {
    EXPECT_EQ(oracle_types::backup_value_class(c), 255) << oracle_types::type_name(c);
  }
}

// Runs descriptors and page building together: "ID" is guessed as the key by describe_columns, and
// build_page uses that mark to key the row, leaving "NAME" out.
TEST(OracleTypes, BuildPageKeysRowsByTheGuessedKey) {
  auto d = describe_columns({so::column("ID", NativeType::Number, "", 10, 0), so::column("NAME", NativeType::VarChar)},
                            {});
  domain::RowPage rows;
  // Cells are appended in column order, and end_row closes the row as row_cells would.
  rows.append_text("7");
  rows.append_text("x");
  rows.end_row();
  auto page = blocking_conn::build_page(d.columns, std::move(rows));
  EXPECT_EQ(page.total_rows, 1u);
  EXPECT_EQ(page.page_size, 1u);
  EXPECT_EQ(page.page, 0u);
  // The count stays 0 although the page holds one row; the row count is carried by total_rows and
  // page_size.
  EXPECT_EQ(page.rows_in_page, 0u);
  // The ID cell was appended as text, so its JSON form, and with it the key, includes the
  // quotation marks.
  EXPECT_EQ(page.row_keys, (std::vector<std::string>{"\"7\""})) << "the cell's JSON text";
}

}  // namespace
}  // namespace quorvelin::providers::oracle
