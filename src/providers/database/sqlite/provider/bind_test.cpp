/*
 * Checks that bind_values refuses parameter kinds SQLite has no value for, with RES_002 and a
 * message that names the kind.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/error/app_error.h"
#include "providers/database/sqlite/provider/bind.h"

namespace quorvelin::providers::sqlite::sqlite_helpers {
namespace {

TEST(SqliteBind, UnsupportedParameterKindsAreRefusedByName) {
  std::vector<domain::ParamValue> refused = {domain::CalendarDate{}, domain::TimeOfDay{}, domain::DateTimeValue{},
                                             domain::IntervalValue{}, domain::InetValue{"10.0.0.1"},
                                             domain::ParamArray{}, domain::EjsonParam{}};
  for (const auto& p : refused) {
    SCOPED_TRACE(std::string(domain::param_kind_name(p.kind())));
    try {
      // The refused parameter stands second, behind an integer that converts, so the test also
      // shows that one bad entry fails the whole list.
      bind_values({std::int64_t{1}, p});
      ADD_FAILURE();
    } catch (const lib::AppError& e) {
      EXPECT_TRUE(e.is(lib::ErrorCode::RES_002));
      EXPECT_EQ(e.message(), fmt::format("SQLite does not support param kind {}", domain::param_kind_name(p.kind())));
    }
  }
}

}  // namespace
}  // namespace quorvelin::providers::sqlite::sqlite_helpers
