/*
 * Checks that two routes from values to COPY lines agree: rows_text over the arguments bind_all
 * makes, and bound_rows_text straight from the values. Table cases take their expected outcome
 * from the first route, so the second must give the same optional text or throw AppError too.
 * Agreement alone would hide a mistake both routes share, so a literal line at the end fixes the
 * format itself. The descriptors are built by hand and no connection is opened.
 */
#include "providers/database/postgres/provider/copy_text.h"

#include <algorithm>
#include <limits>

#include <gtest/gtest.h>

#include "base/error/app_error.h"
#include "providers/database/postgres/provider/pg_types.h"

namespace quorvelin::providers::postgres::copy_text {
namespace {

namespace t = pg_types;
using domain::ColumnDescriptor;
using domain::ParamValue;
using domain::TypeStructure;

// `base` matters only for a Domain, where target_of falls back to the domain's own type number
// when it is absent.
ColumnDescriptor column(Oid type, const char* name, TypeStructure structure = TypeStructure::Base,
                        std::optional<Oid> base = std::nullopt) {
  ColumnDescriptor d;
  d.type_name = name;
  d.type_oid = type;
  d.type_structure = structure;
  d.base_type_oid = base;
  return d;
}

// Must pick the type the way bound_type in copy_text.cpp does, or cells of a domain would miss the
// short path. The domain 90002 over text gives kText here, so its cell counts as text. The enum
// flag sends a cell through the binding unless it is turned off.
CopyColumn target_of(const ColumnDescriptor& d) {
  CopyColumn c;
  c.type = d.type_structure == TypeStructure::Domain ? d.base_type_oid.value_or(d.type_oid) : d.type_oid;
  c.enumeration = d.type_structure == TypeStructure::Enum;
  return c;
}

// The text made straight from the values is the text of the values bound as
// the INSERT binds them, cell for cell; where the binding refuses or has no
// faithful text, both refuse.
TEST(CopyText, BoundRowsTextIsTheTextOfTheBoundArguments) {
  // The labels matter because the table has one value that is listed, "sad", and one that is not,
  // "cross".
  auto mood = column(90001, "mood", TypeStructure::Enum);
  mood.enum_labels = std::vector<std::string>{"happy", "sad"};
  struct Case {
    const char* name;
    ParamValue value;
    ColumnDescriptor column;
  };
  // The table mixes cells append_plain writes itself with cells it hands to the binding: the
  // integer 7 into text is declined, because text is no integer type, and goes through bind_one. A
  // new case needs no expected text, only a value and its column.
  const std::vector<Case> cases = {
      {"null into integer", ParamValue(), column(t::kInt4, "int4")},
      {"null into an enum", ParamValue(), mood},
      {"text into text", ParamValue(std::string("plain")), column(t::kText, "text")},
      {"text with escapes into varchar", ParamValue(std::string("a\tb\nc\\d\re")), column(t::kVarchar, "varchar")},
      {"empty text into bpchar", ParamValue(std::string()), column(t::kBpchar, "bpchar")},
      {"text into a domain over text", ParamValue(std::string("x")), column(90002, "d", TypeStructure::Domain, t::kText)},
      {"integer into int2", ParamValue(std::int64_t{-32768}), column(t::kInt2, "int2")},
      {"integer into int8", ParamValue(std::numeric_limits<std::int64_t>::min()), column(t::kInt8, "int8")},
      {"int32 into int4", ParamValue(std::int32_t{42}), column(t::kInt4, "int4")},
      {"integer into text", ParamValue(std::int64_t{7}), column(t::kText, "text")},
      {"integer into numeric", ParamValue(std::int64_t{7}), column(t::kNumeric, "numeric")},
      {"integer into a domain over int8", ParamValue(std::int64_t{9}), column(90003, "d", TypeStructure::Domain, t::kInt8)},
      {"double into float8", ParamValue(0.1), column(t::kFloat8, "float8")},
      {"negative zero into float8", ParamValue(-0.0), column(t::kFloat8, "float8")},
      {"a large double into float8", ParamValue(1e300), column(t::kFloat8, "float8")},
      {"infinity into float8", ParamValue(std::numeric_limits<double>::infinity()), column(t::kFloat8, "float8")},
      {"double into float4", ParamValue(0.5), column(t::kFloat4, "float4")},
      {"double into text", ParamValue(2.5), column(t::kText, "text")},
      {"flag into bool", ParamValue(true), column(t::kBool, "bool")},
      {"flag into text", ParamValue(false), column(t::kText, "text")},
      {"text into bool", ParamValue(std::string("t")), column(t::kBool, "bool")},
      {"text into date", ParamValue(std::string("2024-02-29")), column(t::kDate, "date")},
      {"BC text into date", ParamValue(std::string("0044-03-15 BC")), column(t::kDate, "date")},
      {"text into timestamp", ParamValue(std::string("2020-01-01 00:00:01.234567")), column(t::kTimestamp, "timestamp")},
      {"text into uuid", ParamValue(std::string("c4ca4238-a0b9-2382-0dcc-509a6f75849b")), column(t::kUuid, "uuid")},
      {"decimal into numeric", ParamValue(domain::DecimalValue{"-12.50"}), column(t::kNumeric, "numeric")},
      {"text into integer", ParamValue(std::string("12")), column(t::kInt4, "int4")},
      {"label into an enum", ParamValue(std::string("sad")), mood},
      {"unknown label into an enum", ParamValue(std::string("cross")), mood},
      {"text that is no date", ParamValue(std::string("not a date")), column(t::kDate, "date")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Two rows of three cells, the case's cell between two plain ones.
    const std::vector<ColumnDescriptor> columns = {column(t::kInt8, "int8"), c.column, column(t::kText, "text")};
    domain::ParamList params;
    domain::ParamHints hints;
    // The second row proves that the column position wraps to 0 after a line feed, so that no tab
    // opens a line and the next cell meets the right target.
    for (int row = 0; row < 2; ++row) {
      params.push_back(ParamValue(std::int64_t{row}));
      params.push_back(c.value);
      params.push_back(ParamValue(std::string(row == 0 ? "first" : "second")));
      // Hints go one per cell, not one per column: six values need six hints, or bound_rows_text
      // returns nothing before looking at any cell.
      for (const auto& d : columns) hints.emplace_back(d);
    }
    // Targets go one per column, and both functions reuse them for each row: 6 values over 3
    // targets make 2 lines.
    std::vector<CopyColumn> targets;
    for (const auto& d : columns) targets.push_back(target_of(d));
    std::optional<std::string> expected;
    bool expected_throws = false;
    // Only AppError counts as a refusal by the binding; another exception escapes and fails the
    // test.
    try {
      expected = rows_text(postgres_query::bind_all(params, hints), targets);
    } catch (const lib::AppError&) {
      expected_throws = true;
    }
    if (expected_throws) {
      EXPECT_THROW(bound_rows_text(params, hints, targets), lib::AppError);
      continue;
    }
    // The optionals are compared whole, so two absent results are equal and a text on one side
    // only is a failure.
    const auto got = bound_rows_text(params, hints, targets);
    EXPECT_EQ(got, expected);
    if (expected) {
      // A line feed inside a value is written as a backslash and an n, so the raw line feeds count
      // rows even in the case with escapes.
      EXPECT_EQ(std::count(expected->begin(), expected->end(), '\n'), 2);
    }
  }
  // And the line itself, as COPY reads it.
  const std::vector<ColumnDescriptor> columns = {column(t::kInt8, "int8"), column(t::kText, "text"),
                                                 column(t::kFloat8, "float8"), column(t::kDate, "date")};
  // With a single row the column descriptors serve as the cell hints as they are.
  domain::ParamHints hints(columns.begin(), columns.end());
  std::vector<CopyColumn> targets;
  for (const auto& d : columns) targets.push_back(target_of(d));
  const domain::ParamList row = {ParamValue(std::int64_t{-5}), ParamValue(std::string("a\tb\\")), ParamValue(),
                                 ParamValue(std::string("2024-01-31"))};
  // The raw tabs separate cells, while the tab inside the value becomes a backslash and a t and
  // its backslash is doubled. The null is written as \N whatever its column's type. The date is
  // not a text column, so its string takes the route through bind_one.
  EXPECT_EQ(bound_rows_text(row, hints, targets), std::optional<std::string>("-5\ta\\tb\\\\\t\\N\t2024-01-31\n"));
}

}  // namespace
}  // namespace quorvelin::providers::postgres::copy_text
