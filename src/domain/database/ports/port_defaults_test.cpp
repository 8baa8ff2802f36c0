/*
 * Calls the port operations on a FakeProvider and checks what the default bodies throw, forward or
 * leave absent. The fake and the test share one FakeScript, which supplies table columns and
 * counts the engine calls that the defaults end in.
 */
#include <gtest/gtest.h>

#include "support/fake_provider.h"

namespace quorvelin::domain {
namespace {

using testing::FakeProvider;
using testing::FakeScript;

// Exercises the inherited bodies through the dispatch table of a provider that
// overrides only what every engine must supply.
class PortDefaults : public ::testing::Test {
 protected:
  // Must stay declared before provider_, because members are initialized in declaration order and
  // the provider is built from this pointer. Sharing it lets a test add columns after the provider
  // exists.
  std::shared_ptr<FakeScript> script_ = std::make_shared<FakeScript>();
  FakeProvider provider_{script_};
};

TEST_F(PortDefaults, UnsupportedDefaultsFailWithTheirCodesAndTexts) {
  struct Case {
    const char* name;
    std::function<void()> call;
    lib::ErrorCode code;
    std::string message;
  } cases[] = {
      {"execute_read_only", [&] { provider_.execute_read_only("SELECT 1", 10, std::chrono::seconds(1)); },
       lib::ErrorCode::RES_002, "This database has no read-only execution mode"},
      {"explain_read_only", [&] { provider_.explain_read_only("SELECT 1", std::chrono::seconds(1)); },
       lib::ErrorCode::RES_002, "This database has no read-only execution mode"},
      {"explain", [&] { provider_.explain("SELECT 1"); }, lib::ErrorCode::RES_003, "Operation not supported"},
      {"explain_analyze", [&] { provider_.explain_analyze("SELECT 1"); }, lib::ErrorCode::RES_003,
       "Operation not supported"},
      {"rename_database", [&] { provider_.rename_database("a", "b"); }, lib::ErrorCode::RES_003,
       "Rename database is not supported for this database type. Create a new database and migrate data "
       "instead."},
      {"primary key of unknown table", [&] { provider_.get_primary_key("main", "missing"); },
       lib::ErrorCode::RES_001, "primary-key lookup: no columns for missing in main"},
  };
  // ADD_FAILURE records the missing error without throwing, so the remaining cases still run. Code
  // and message are both compared, the message as exact text.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.call();
      ADD_FAILURE() << "no error";
    } catch (const lib::AppError& e) {
      EXPECT_TRUE(e.is(c.code)) << e.to_string();
      EXPECT_EQ(e.message(), c.message);
    }
  }
}

// The fake puts the statement text in the first cell, which shows that the SQL arrives unchanged
// through each forwarding step.
TEST_F(PortDefaults, ForwardingDefaultsReachTheEngineOperations) {
  EXPECT_EQ(provider_.execute_read_with_params("SELECT 1", {}, {}).rows.size(), 1u);
  EXPECT_EQ(provider_.execute_read_tracked("q1", "SELECT 2", {}).rows[0][0], "SELECT 2");
  EXPECT_EQ(provider_.execute_read_with_pagination_tracked("q1", "SELECT 3", {}, 10, 0).rows[0][0], "SELECT 3");
  EXPECT_EQ(provider_.execute_write_with_params_tracked("q1", "UPDATE t", {}, {}), 1u);
  EXPECT_EQ(script_->calls("execute_write"), 1);
  // Three reads are expected: with parameters, tracked, and paginated, so the paginated one counts
  // under execute_read as well.
  EXPECT_EQ(script_->calls("execute_read"), 3);
  EXPECT_FALSE(provider_.estimate_read_row_count("SELECT 1").has_value());
  EXPECT_FALSE(provider_.current_schema().has_value());
  EXPECT_FALSE(provider_.get_estimated_row_count("main", "t").has_value());
  EXPECT_EQ(provider_.get_column_metadata("main", "t").status, ColumnMetadataLookup::Status::NotProvided);
}

// The table read passes through execute_read_streaming before it reaches the engine, so this
// covers two defaults at once.
TEST_F(PortDefaults, StreamingDefaultDeliversOnePageAndPassesSinkErrors) {
  int pages = 0;
  provider_.execute_table_read_streaming("SELECT 1", {}, 1, [&](const QueryResult&) { ++pages; }, std::nullopt);
  EXPECT_EQ(pages, 1);

  // The read itself succeeds here; the error comes from the sink and must reach the caller instead
  // of being swallowed.
  EXPECT_THROW(provider_.execute_read_streaming(
                   "SELECT 1", {}, 1, [](const QueryResult&) { throw lib::AppError::from_code(lib::ErrorCode::RES_004); },
                   QueryId("q")),
               lib::AppError);
}

TEST_F(PortDefaults, PrimaryKeyDefaultKeepsColumnOrderAndAllowsNoKey) {
  auto column = [](std::string name, bool pk) {
    ColumnInfo c;
    c.name = std::move(name);
    c.is_primary_key = pk;
    return c;
  };
  // The key columns are listed as b, then a, so a result sorted by name would fail the check
  // below.
  script_->columns["t"] = {column("b", true), column("v", false), column("a", true)};
  script_->columns["nokey"] = {column("v", false)};
  auto pk = provider_.get_primary_key("main", "t");
  EXPECT_EQ(pk.status, PrimaryKeyLookup::Status::Found);
  EXPECT_EQ(pk.items, (std::vector<std::string>{"b", "a"}));
  // A table without a key gives an empty list and no exception, unlike the unknown table tested
  // above.
  EXPECT_TRUE(provider_.get_primary_key("main", "nokey").items.empty());
}

TEST_F(PortDefaults, CancelDefaultAnswersRequestedWithoutTheServer) {
  // No query named q was ever started, yet the answer is the same. The comparison is on the exact
  // compact JSON text, so key order matters too.
  EXPECT_EQ(provider_.cancel_query("q").to_json().dump(),
            R"({"outcome":"requested","partialExecutionPossible":true,"transactionRolledBack":false})");
}

}  // namespace
}  // namespace quorvelin::domain
