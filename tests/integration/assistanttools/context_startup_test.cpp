// The tool context over the application's real start-up: a saved SQLite
// connection, connected as the page would, and every SQL tool driven through
// the context the assistant gets.
#include <sqlite3.h>

#include <gtest/gtest.h>

#include "lib/core.h"
#include "services/connections/connection_runtime.h"
#include "services/connections/connection_service.h"
#include "state/services.h"
#include "support/command_harness.h"
#include "support/test_env.h"
#include "tool_rig.h"

namespace quorvelin::testing {
namespace {

class QuietEvents final : public lib::EventEmitter {
 public:
  void emit(std::string_view, const lib::Json&) override {}
};

TEST(ToolContextStartup, EverySqlToolRunsOverTheRealServices) {
  TempDir dir;
  const std::string file = (dir.path() / "shop.db").string();
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db,
                           "CREATE TABLE orders (id INTEGER PRIMARY KEY, status TEXT);"
                           "INSERT INTO orders VALUES (1, 'new'), (2, 'paid'), (3, 'new');",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
  }
  lib::CoreOptions options;
  options.data_dir = dir.path() / "data";
  std::ostringstream progress;
  options.progress = &progress;
  options.events = std::make_shared<QuietEvents>();
  options.channels = std::make_shared<RecordingChannels>();
  auto core = lib::Core::start(std::move(options));
  const auto& app = *core->services();

  domain::ConnectionFormData form;
  form.name = "Shop";
  form.type = domain::DatabaseType::Sqlite;
  form.config.type = domain::DatabaseType::Sqlite;
  form.config.file_path = file;
  const auto saved = app.connections->create(form);
  app.connection_runtime->connect(saved.id, std::nullopt);

  EXPECT_EQ(services::assistant::connection_configured_database(app, saved.id), std::nullopt);
  EXPECT_EQ(services::assistant::connection_configured_database(app, "no-such-id"), std::nullopt);
  auto context = services::assistant::build_tool_context(
      app, app.schema, saved.id, domain::DatabaseType::Sqlite,
      services::assistant::connection_configured_database(app, saved.id));
  EXPECT_TRUE(context.runner && context.schema);
  EXPECT_FALSE(context.mongo || context.redis || context.approved_writer);

  const auto registry = tools::tools_for_family(services::assistant::ToolFamily::Sql);
  auto run = [&](const char* tool, const char* arguments) {
    auto out = registry.find(tool)->execute(support::json::parse(arguments), context);
    EXPECT_FALSE(out.is_error) << tool << ": " << (out.as_text() ? *out.as_text() : "");
    return out.as_json() ? *out.as_json() : Json::object();
  };
  EXPECT_EQ(run("get_current_database", "{}").dump(), R"({"database":null})");
  EXPECT_GE(run("list_databases", "{}")["count"].get<int>(), 1);
  EXPECT_EQ(names_in(run("list_tables", "{}")["tables"]), std::vector<std::string>{"orders"});
  EXPECT_EQ(run("get_table_schema", R"({"tables":["ORDERS"]})")["tables"][0]["primary_key"], Json::array({"id"}));
  EXPECT_EQ(run("search_columns", R"({"pattern":"stat"})")["returned"], 1);
  EXPECT_EQ(run("get_sample_values", R"({"table":"orders","column":"status"})")["returned"], 2);
  EXPECT_FALSE(run("explain_statement", R"({"statement":"SELECT * FROM orders"})")["plan"].get<std::string>().empty());
  EXPECT_EQ(run("execute_statement", R"({"statement":"SELECT id FROM orders ORDER BY id","limit":2})").dump(),
            R"({"columns":["id"],"rows":[["1"],["2"]],"row_count":2,"effective_limit":2})");
  core->shutdown();
}

}  // namespace
}  // namespace quorvelin::testing
