/*
 * Pins the exact text each supported parameter kind turns into, and the error for a kind that has
 * none. One long list goes through append_params in a single call, so order and argument count are
 * checked along with the formatting. A second call checks the refusal.
 */
#include <gtest/gtest.h>

#include <limits>

#include "providers/database/redis/provider/command_line.h"

namespace quorvelin::providers::redis {
namespace {

using Words = std::vector<std::string>;

TEST(RedisParams, EachKindBecomesOneArgument) {
  domain::ParamList params = {domain::ParamValue{},
                              domain::ParamValue{true},
                              domain::ParamValue{std::int32_t{-7}},
                              domain::ParamValue{0.1},
                              domain::ParamValue{1e21},
                              domain::ParamValue{std::numeric_limits<double>::infinity()},
                              domain::ParamValue{domain::DecimalValue{"12.50"}},
                              domain::ParamValue{std::vector<std::uint8_t>{0, 255}},
                              domain::ParamValue{domain::CalendarDate{2024, 2, 9}},
                              domain::ParamValue{domain::TimeOfDay{7, 5, 3, 120'000'000}},
                              domain::ParamValue{domain::DateTimeValue{{2024, 2, 9}, {7, 5, 3, 0}}},
                              domain::ParamValue{domain::UuidValue{{0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf0, 1, 2,
                                                                    3, 4, 5, 6, 7, 8}}}};
  // Starting with a command and key already present shows that parameters are added behind
  // existing arguments.
  std::vector<std::string> args{"SET", "k"};
  redis_query::append_params(args, params);
  // The byte value is built with an explicit length because its first byte is NUL, which would
  // otherwise end the literal. 1e21 is expected in plain digits, without an exponent.
  EXPECT_EQ(args, (Words{"SET", "k", "", "1", "-7", "0.1", "1000000000000000000000", "inf", "12.50",
                         std::string("\0\xff", 2), "2024-02-09", "07:05:03.120", "2024-02-09T07:05:03+00:00",
                         "12345678-9abc-def0-0102-030405060708"}));
  std::vector<std::string> refused{"SET"};
  try {
    // A valid parameter precedes the interval, so the refusal is reached in the middle of a list.
    redis_query::append_params(refused, {domain::ParamValue{std::string("a")}, domain::ParamValue{domain::IntervalValue{}}});
    ADD_FAILURE() << "accepted";
  } catch (const lib::AppError& e) {
    EXPECT_EQ(e.code(), "RES_002");
    EXPECT_EQ(e.message(), "Redis does not support param kind Interval");
  }
}

}  // namespace
}  // namespace quorvelin::providers::redis
