#include "services/table_filters/table_filter_store.h"

#include <regex>
#include <sstream>

#include <gtest/gtest.h>

#include "base/error/app_error.h"
#include "base/store/migrations.h"
#include "base/store/storage.h"
#include "support/json/writer.h"

namespace quorvelin::services::table_filters {
namespace {

using namespace std::chrono_literals;

class TableFilterStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto connection = lib::open_store(":memory:");
    std::ostringstream progress;
    lib::run_migrations(*connection, progress);
    store_ = std::make_shared<lib::Storage>(connection, nullptr);
    exec("INSERT INTO connections (id, name, database_type, config, created_at, updated_at) VALUES "
         "('c1', 'one', 'sqlite', '{}', 'x', 'x'), ('c2', 'two', 'sqlite', '{}', 'x', 'x')");
  }

  void exec(const std::string& sql) {
    auto guard = store_->lock();
    std::string error;
    ASSERT_EQ(lib::exec_batch(guard.db(), sql.c_str(), error), 0) << error;
  }

  int rows() {
    auto guard = store_->lock();
    lib::Statement st(guard.db(), "SELECT COUNT(*) FROM table_filter_states");
    st.step();
    return static_cast<int>(st.column_int64(0));
  }

  TableFilterState save(const std::string& conn, const std::string& db, const std::string& table,
                        const std::string& filters, bool show = true) {
    return save_state(*store_, conn, db, table, filters, show, clock_);
  }

  std::shared_ptr<lib::Storage> store_;
  runtime::ManualClock clock_;
};

const char* kOneFilter =
    R"({"filters":[{"id":"f1","column":"name","operator":"LIKE","value":"%a%","enabled":true,"logicOperator":"OR"}]})";

TEST_F(TableFilterStoreTest, SaveThenGetRoundTripsAndKeepsIdentity) {
  EXPECT_FALSE(load_state(*store_, "c1", "main", "users", clock_).has_value());

  const auto first = save("c1", "main", "users", kOneFilter);
  EXPECT_TRUE(std::regex_match(first.id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  EXPECT_LE(first.created_at, first.updated_at);

  clock_.advance(1500ms);
  const auto second = save("c1", "main", "users", R"({"filters":[],"filterLogic":"AND"})", false);
  EXPECT_EQ(second.id, first.id);
  EXPECT_EQ(second.created_at, first.created_at);
  EXPECT_EQ(second.updated_at - first.updated_at, 1500ms);

  const auto got = load_state(*store_, "c1", "main", "users", clock_);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->id, first.id);
  EXPECT_EQ(got->created_at, first.created_at);
  EXPECT_EQ(got->updated_at, second.updated_at);
  EXPECT_FALSE(got->show_filters);
  EXPECT_TRUE(got->filters.filters.empty());
  EXPECT_EQ(rows(), 1);

  // The answer form: snake_case keys in order, no filterLogic, "Z" timestamps.
  const auto j = state_to_json(*got);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "connection_id", "database_name", "table_name", "filters",
                                            "show_filters", "created_at", "updated_at"}));
  EXPECT_EQ(support::json::write(j["filters"]), R"({"filters":[]})");
  EXPECT_EQ(j["updated_at"].get<std::string>().back(), 'Z');
}

TEST_F(TableFilterStoreTest, StoredTextIsCompactAndNormalised) {
  save("c1", "main", "users",
       R"({ "filters" : [ {"id":"f1","column":"age","operator":">=","value":"3","enabled":false} ], "filterLogic":"OR" })");
  auto guard = store_->lock();
  lib::Statement st(guard.db(), "SELECT filters, created_at FROM table_filter_states");
  ASSERT_TRUE(st.step());
  EXPECT_EQ(st.column_text(0),
            R"({"filters":[{"id":"f1","column":"age","operator":">=","value":"3","enabled":false,"logicOperator":null}]})");
  EXPECT_NE(st.column_text(1).find("+00:00"), std::string::npos);
}

TEST_F(TableFilterStoreTest, InvalidFilterTextsAreRefusedAndNothingIsWritten) {
  struct Case {
    const char* name;
    const char* text;
    const char* detail;
  };
  const Case cases[] = {
      {"not like", R"({"filters":[{"id":"a","column":"c","operator":"NOT LIKE","value":"x","enabled":true}]})",
       "unknown variant `NOT LIKE`"},
      {"not in", R"({"filters":[{"id":"a","column":"c","operator":"NOT IN","value":"x","enabled":true}]})",
       "unknown variant `NOT IN`"},
      {"lower-case like", R"({"filters":[{"id":"a","column":"c","operator":"like","value":"x","enabled":true}]})",
       "unknown variant `like`"},
      {"number value", R"({"filters":[{"id":"a","column":"c","operator":"=","value":5,"enabled":true}]})",
       "invalid type: integer `5`"},
      {"null value", R"({"filters":[{"id":"a","column":"c","operator":"=","value":null,"enabled":true}]})",
       "invalid type: null"},
      {"missing filters", R"({"filterLogic":"AND"})", "missing field `filters`"},
      {"missing id first", R"({"filters":[{"operator":"=","enabled":true}]})", "missing field `id`"},
      {"bad logic", R"({"filters":[{"id":"a","column":"c","operator":"=","value":"1","enabled":true,"logicOperator":"and"}]})",
       "unknown variant `and`"},
      {"duplicate key", R"({"filters":[],"filters":[]})", "duplicate field `filters`"},
      {"short array form", R"({"filters":[["a","c","=","1",true]]})", "invalid length 5"},
      {"not json", "filters", "expected"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      save("c1", "main", "users", c.text);
      ADD_FAILURE() << "saved";
    } catch (const lib::AppError& e) {
      EXPECT_EQ(e.code(), "VALID_011");
      EXPECT_EQ(e.message().rfind("Failed to parse filters: ", 0), 0u) << e.message();
      EXPECT_NE(e.message().find(c.detail), std::string::npos) << e.message();
      EXPECT_NE(e.message().find(" at line "), std::string::npos) << e.message();
    }
  }
  EXPECT_EQ(rows(), 0);
}

TEST_F(TableFilterStoreTest, AcceptedAlternativeForms) {
  struct Case {
    const char* name;
    const char* text;
    std::optional<LogicOperator> logic;
  };
  const Case cases[] = {
      {"no logic operator", R"({"filters":[{"id":"a","column":"c","operator":"IS NULL","value":"","enabled":true}]})",
       std::nullopt},
      {"null logic operator, unknown key",
       R"({"filters":[{"id":"a","column":"c","operator":"IS NOT NULL","value":"","enabled":true,"logicOperator":null,"x":1}]})",
       std::nullopt},
      {"six-element filter", R"({"filters":[["a","c","IN","1,2",true,"AND"]]})", LogicOperator::And},
      {"one-element config", R"([[{"id":"a","column":"c","operator":"<=","value":"1","enabled":true,"logicOperator":"OR"}]])",
       LogicOperator::Or},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto saved = save("c1", "main", c.name, c.text);
    const auto got = load_state(*store_, "c1", "main", c.name, clock_);
    ASSERT_TRUE(got.has_value());
    ASSERT_EQ(got->filters.filters.size(), 1u);
    EXPECT_EQ(got->filters, saved.filters);
    EXPECT_EQ(got->filters.filters[0].logic_operator, c.logic);
  }
}

TEST_F(TableFilterStoreTest, TriplesAreDistinctAndClearsAreScoped) {
  save("c1", "", "users", kOneFilter);
  save("c1", "main", "users", kOneFilter);
  save("c1", "main", "orders", kOneFilter);
  save("c2", "main", "users", kOneFilter);
  EXPECT_EQ(rows(), 4);
  EXPECT_NE(load_state(*store_, "c1", "", "users", clock_)->id, load_state(*store_, "c1", "main", "users", clock_)->id);

  clear_state(*store_, "c1", "main", "users");
  EXPECT_FALSE(load_state(*store_, "c1", "main", "users", clock_).has_value());
  EXPECT_TRUE(load_state(*store_, "c1", "", "users", clock_).has_value());
  clear_state(*store_, "c1", "main", "users");  // nothing left to clear: still fine

  clear_connection(*store_, "c1");
  EXPECT_EQ(rows(), 1);
  EXPECT_TRUE(load_state(*store_, "c2", "main", "users", clock_).has_value());
  clear_connection(*store_, "c1");

  exec("DELETE FROM connections WHERE id = 'c2'");
  EXPECT_EQ(rows(), 0);
}

TEST_F(TableFilterStoreTest, UnknownConnectionIsRefusedByTheStore) {
  try {
    save("nobody", "main", "users", kOneFilter);
    FAIL() << "saved";
  } catch (const lib::AppError& e) {
    EXPECT_EQ(e.code(), "SYS_003");
    EXPECT_NE(e.message().find("Failed to save filter state: FOREIGN KEY constraint failed"), std::string::npos)
        << e.message();
  }
  EXPECT_EQ(rows(), 0);
}

TEST_F(TableFilterStoreTest, StoredRowsWrittenByOthers) {
  // The column default writes a date and time without offset: read as "now".
  exec("INSERT INTO table_filter_states (id, connection_id, database_name, table_name, filters) VALUES "
       "('r1', 'c1', 'main', 'plain', '{\"filters\":[]}')");
  const auto plain = load_state(*store_, "c1", "main", "plain", clock_);
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->created_at, std::chrono::time_point_cast<std::chrono::nanoseconds>(clock_.system_now()));
  EXPECT_FALSE(plain->show_filters);

  exec("INSERT INTO table_filter_states (id, connection_id, database_name, table_name, filters, created_at) VALUES "
       "('r2', 'c1', 'main', 'broken', 'not json', '2024-05-01T10:00:00+02:00')");
  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE(attempt == 0 ? "get" : "save");
    try {
      if (attempt == 0) {
        load_state(*store_, "c1", "main", "broken", clock_);
      } else {
        save("c1", "main", "broken", kOneFilter);
      }
      ADD_FAILURE() << "no error";
    } catch (const lib::AppError& e) {
      EXPECT_EQ(e.code(), "SYS_002");
      EXPECT_EQ(e.message().rfind("Failed to parse filters JSON: ", 0), 0u) << e.message();
    }
  }
  clear_state(*store_, "c1", "main", "broken");
  const auto fixed = save("c1", "main", "broken", kOneFilter);
  EXPECT_NE(fixed.id, "r2");

  // An offset other than zero is converted to UTC.
  exec("INSERT INTO table_filter_states (id, connection_id, database_name, table_name, filters, created_at, show_filters) "
       "VALUES ('r3', 'c1', 'main', 'zoned', '{\"filters\":[]}', '2024-05-01T10:00:00.5+02:00', 7)");
  const auto zoned = load_state(*store_, "c1", "main", "zoned", clock_);
  ASSERT_TRUE(zoned.has_value());
  EXPECT_EQ(state_to_json(*zoned)["created_at"], "2024-05-01T08:00:00.500Z");
  EXPECT_TRUE(zoned->show_filters);

  exec("INSERT INTO table_filter_states (id, connection_id, database_name, table_name, filters, show_filters) "
       "VALUES ('r4', 'c1', 'main', 'texty', '{\"filters\":[]}', 'yes')");
  try {
    load_state(*store_, "c1", "main", "texty", clock_);
    FAIL() << "read";
  } catch (const lib::AppError& e) {
    EXPECT_EQ(e.code(), "QUERY_001");
    EXPECT_EQ(e.message().rfind("Failed to query filter state: ", 0), 0u) << e.message();
  }
}

}  // namespace
}  // namespace quorvelin::services::table_filters
