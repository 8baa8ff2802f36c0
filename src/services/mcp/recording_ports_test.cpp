#include "services/mcp/recording_ports.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "services/assistant/tools/registry.h"

namespace quorvelin::services::mcp {
namespace {

using lib::AppError;
using lib::ErrorCode;
using tools::Json;

// What the next port call does: empty succeeds, anything else throws. Every call
// is noted with all its arguments so a wrapper that drops or alters one shows.
struct Script {
  std::function<void()> next;
  std::vector<std::string> calls;

  void step(std::string call) {
    calls.push_back(std::move(call));
    if (next) next();
  }
};

std::string db(const std::optional<std::string>& d) { return d.value_or("-"); }

// Answers are built from the arguments, so a pass-through is told from a default value.
class ScriptedRunner final : public tools::StatementRunner {
 public:
  explicit ScriptedRunner(std::shared_ptr<Script> s) : s_(std::move(s)) {}
  tools::StatementRows run(const std::string& c, const std::string& sql, std::uint32_t limit) const override {
    s_->step(fmt::format("run {} {} {}", c, sql, limit));
    return {{"answer"}, {{Json(sql)}, {Json(limit)}}, limit, 2};
  }

 private:
  std::shared_ptr<Script> s_;
};

class ScriptedSchema final : public tools::SchemaReaderPort {
 public:
  explicit ScriptedSchema(std::shared_ptr<Script> s) : s_(std::move(s)) {}
  std::vector<std::string> list_databases(const std::string& c) const override {
    s_->step("list_databases " + c);
    return {"app", c};
  }
  std::vector<tools::TableEntry> list_tables(const std::string& c, const std::optional<std::string>& d) const override {
    s_->step(fmt::format("list_tables {} {}", c, db(d)));
    return {{"users", d, "table"}, {"active_users", std::nullopt, "view"}};
  }
  std::vector<tools::TableDescription> describe_tables(const std::string& c, const std::optional<std::string>& d,
                                                       const std::vector<std::string>& names) const override {
    s_->step(fmt::format("describe_tables {} {} {}", c, db(d), fmt::join(names, ",")));
    std::vector<tools::TableDescription> out;
    for (const auto& n : names) out.push_back({n, d, {{"id", "integer", false}}, {"id"}, {{{"id"}, "parent", {"pid"}}}});
    return out;
  }
  tools::ExplainPlan explain(const std::string& c, const std::string& sql) const override {
    s_->step(fmt::format("explain {} {}", c, sql));
    return {"Seq Scan for " + sql, {"no index"}};
  }
  std::vector<tools::ColumnMatch> search_columns(const std::string& c, const std::optional<std::string>& d,
                                                 const std::string& pattern) const override {
    s_->step(fmt::format("search_columns {} {} {}", c, db(d), pattern));
    return {{"users", d, pattern + "_address", "text"}};
  }
  std::vector<Json> sample_values(const std::string& c, const std::optional<std::string>& d, const std::string& table,
                                  const std::string& column, std::uint32_t limit) const override {
    s_->step(fmt::format("sample_values {} {} {} {} {}", c, db(d), table, column, limit));
    return {Json(table + "." + column), Json(limit), Json(nullptr)};
  }

 private:
  std::shared_ptr<Script> s_;
};

class ScriptedWriter final : public tools::ApprovedWritePort {
 public:
  explicit ScriptedWriter(std::shared_ptr<Script> s) : s_(std::move(s)) {}
  tools::WriteResult execute(const std::string& c, const std::string& sql, std::uint32_t limit) const override {
    s_->step(fmt::format("execute {} {} {}", c, sql, limit));
    return {{{"id"}, {{Json(sql)}}, limit, 1}, 41};
  }

 private:
  std::shared_ptr<Script> s_;
};

class ScriptedRedis final : public tools::RedisToolPort {
 public:
  explicit ScriptedRedis(std::shared_ptr<Script> s) : s_(std::move(s)) {}
  tools::RedisKeyPage list_keys(const std::string& c, const std::optional<std::string>& d, const std::string& pattern,
                                const std::optional<std::string>& cursor, std::uint32_t limit) const override {
    s_->step(fmt::format("list_keys {} {} {} {} {}", c, db(d), pattern, db(cursor), limit));
    return {{{pattern + "1", "hash", 30}, {pattern + "2", "string", std::nullopt}}, "next-" + db(cursor)};
  }
  tools::RedisKeyProbe get_key(const std::string& c, const std::optional<std::string>& d,
                               const std::string& key) const override {
    s_->step(fmt::format("get_key {} {} {}", c, db(d), key));
    return {key, "hash", Json{{"field", key}}};
  }

 private:
  std::shared_ptr<Script> s_;
};

class ScriptedMongo final : public tools::MongoToolPort {
 public:
  explicit ScriptedMongo(std::shared_ptr<Script> s) : s_(std::move(s)) {}
  std::vector<std::string> list_collections(const std::string& c, const std::optional<std::string>& d) const override {
    s_->step(fmt::format("list_collections {} {}", c, db(d)));
    return {"orders", db(d)};
  }
  std::vector<Json> sample_documents(const std::string& c, const std::optional<std::string>& d,
                                     const std::string& collection, std::uint32_t size) const override {
    s_->step(fmt::format("sample_documents {} {} {} {}", c, db(d), collection, size));
    return {Json{{"from", collection}, {"size", size}}};
  }
  std::vector<Json> find_documents(const std::string& c, const std::optional<std::string>& d,
                                   const std::string& collection, const Json& filter,
                                   const std::optional<Json>& projection, std::uint32_t limit) const override {
    s_->step(fmt::format("find_documents {} {} {} {} {} {}", c, db(d), collection, filter.dump(),
                         projection ? projection->dump() : "-", limit));
    return {filter, projection.value_or(Json()), Json(limit)};
  }

 private:
  std::shared_ptr<Script> s_;
};

Json rows_json(const tools::StatementRows& r) {
  return Json{{"columns", r.columns}, {"rows", r.rows}, {"limit", r.effective_limit.value_or(0)}, {"count", r.row_count}};
}

// One row per recorded operation: how to call it on a context, and the answer as JSON.
struct Operation {
  std::string name;
  std::function<Json(const tools::ToolContext&)> call;
};

const std::vector<Operation>& operations() {
  static const std::vector<Operation> table = {
      {"run", [](const tools::ToolContext& x) { return rows_json(x.runner->run("c1", "SELECT 1", 50)); }},
      {"list_databases", [](const tools::ToolContext& x) { return Json(x.schema->list_databases("c1")); }},
      {"list_tables",
       [](const tools::ToolContext& x) {
         Json out = Json::array();
         for (const auto& t : x.schema->list_tables("c1", "app")) out.push_back({t.name, db(t.schema), t.kind});
         return out;
       }},
      {"describe_tables",
       [](const tools::ToolContext& x) {
         Json out = Json::array();
         for (const auto& t : x.schema->describe_tables("c1", std::nullopt, {"users", "orders"})) {
           out.push_back({t.name, db(t.schema), t.columns.at(0).name, t.columns.at(0).nullable, t.primary_key,
                          t.foreign_keys.at(0).referenced_table});
         }
         return out;
       }},
      {"explain",
       [](const tools::ToolContext& x) {
         auto plan = x.schema->explain("c1", "SELECT 2");
         return Json{plan.plan, plan.warnings};
       }},
      {"search_columns",
       [](const tools::ToolContext& x) {
         Json out = Json::array();
         for (const auto& m : x.schema->search_columns("c1", "app", "mail")) {
           out.push_back({m.table, db(m.schema), m.column, m.data_type});
         }
         return out;
       }},
      {"sample_values",
       [](const tools::ToolContext& x) { return Json(x.schema->sample_values("c1", "app", "users", "email", 3)); }},
      {"execute",
       [](const tools::ToolContext& x) {
         auto w = x.approved_writer->execute("c1", "UPDATE t SET a = 1", 10);
         return Json{rows_json(w.rows), w.rows_affected};
       }},
      {"list_keys",
       [](const tools::ToolContext& x) {
         auto page = x.redis->list_keys("c1", "0", "user:*", "17", 20);
         Json out = Json::array();
         for (const auto& k : page.keys) out.push_back({k.name, k.key_type, k.ttl_seconds.value_or(-1)});
         return Json{out, db(page.next_cursor)};
       }},
      {"get_key",
       [](const tools::ToolContext& x) {
         auto probe = x.redis->get_key("c1", "0", "user:1");
         return Json{probe.key, probe.key_type, probe.value};
       }},
      {"list_collections", [](const tools::ToolContext& x) { return Json(x.mongo->list_collections("c1", "shop")); }},
      {"sample_documents",
       [](const tools::ToolContext& x) { return Json(x.mongo->sample_documents("c1", "shop", "orders", 5)); }},
      {"find_documents",
       [](const tools::ToolContext& x) {
         return Json(x.mongo->find_documents("c1", "shop", "orders", Json{{"total", {{"$gt", 5}}}},
                                             Json{{"_id", 0}}, 7));
       }},
  };
  return table;
}

// One call's context with every port scripted, and the same context wrapped.
struct Fixture {
  std::shared_ptr<Script> script = std::make_shared<Script>();
  std::shared_ptr<PortErrorRecorder> recorder = std::make_shared<PortErrorRecorder>();
  tools::ToolContext plain;
  tools::ToolContext recorded;

  Fixture() {
    plain.connection_id = "c1";
    plain.runner = std::make_shared<ScriptedRunner>(script);
    plain.schema = std::make_shared<ScriptedSchema>(script);
    plain.approved_writer = std::make_shared<ScriptedWriter>(script);
    plain.redis = std::make_shared<ScriptedRedis>(script);
    plain.mongo = std::make_shared<ScriptedMongo>(script);
    recorded = with_recording_ports(plain, recorder);
  }
  void fail_with(AppError error) {
    script->next = [error] { throw error; };
  }
};

TEST(RecordingPorts, ASuccessPassesThroughWithTheSameArgumentsAndRecordsNothing) {
  for (const auto& op : operations()) {
    Fixture f;
    Json direct = op.call(f.plain);
    Json wrapped = op.call(f.recorded);
    EXPECT_EQ(wrapped, direct) << op.name;
    ASSERT_EQ(f.script->calls.size(), 2u) << op.name << ": the inner port runs exactly once per call";
    EXPECT_EQ(f.script->calls[1], f.script->calls[0]) << op.name;
    EXPECT_FALSE(f.recorder->take()) << op.name;
  }
}

TEST(RecordingPorts, AnApplicationErrorIsRecordedWithAllItsFieldsAndRethrownUnchanged) {
  for (const auto& op : operations()) {
    Fixture f;
    f.fail_with(AppError(ErrorCode::QUERY_001, "relation \"x\" does not exist").with_context("sql", "SELECT x"));
    try {
      op.call(f.recorded);
      ADD_FAILURE() << op.name << " did not throw";
    } catch (const AppError& e) {
      EXPECT_EQ(e.code(), "QUERY_001") << op.name;
      EXPECT_EQ(e.message(), "relation \"x\" does not exist") << op.name;
      EXPECT_EQ(e.context_value("sql"), "SELECT x") << op.name;
    }
    auto recorded = f.recorder->take();
    ASSERT_TRUE(recorded) << op.name;
    EXPECT_EQ(recorded->code(), "QUERY_001") << op.name;
    EXPECT_EQ(recorded->message(), "relation \"x\" does not exist") << op.name;
    EXPECT_EQ(recorded->context(), (std::optional<AppError::Context>(AppError::Context{{"sql", "SELECT x"}})))
        << op.name;
    EXPECT_EQ(recorded->category(), lib::ErrorCategory::Query) << op.name;
  }
}

TEST(RecordingPorts, TheLastFailureOfACallWinsAcrossItsPorts) {
  const auto& ops = operations();
  for (std::size_t i = 0; i < ops.size(); ++i) {
    // The second failure comes from another port of the same call.
    const auto& first = ops[i];
    const auto& second = ops[(i + 5) % ops.size()];
    Fixture f;
    f.fail_with(AppError(ErrorCode::QUERY_001, "first"));
    EXPECT_THROW(first.call(f.recorded), AppError) << first.name;
    f.fail_with(AppError(ErrorCode::CONN_002, "second"));
    EXPECT_THROW(second.call(f.recorded), AppError) << second.name;
    // A success afterwards leaves the failure in place.
    f.script->next = nullptr;
    first.call(f.recorded);
    auto recorded = f.recorder->take();
    ASSERT_TRUE(recorded) << first.name << " then " << second.name;
    EXPECT_EQ(recorded->message(), "second") << first.name << " then " << second.name;
    EXPECT_EQ(recorded->category(), lib::ErrorCategory::Connection);
    EXPECT_FALSE(f.recorder->take()) << "taking removes the error";
  }
}

TEST(RecordingPorts, OtherExceptionsPassWithoutBeingRecorded) {
  for (const auto& op : operations()) {
    Fixture f;
    f.script->next = [] { throw std::runtime_error("driver fault"); };
    EXPECT_THROW(op.call(f.recorded), std::runtime_error) << op.name;
    EXPECT_FALSE(f.recorder->take()) << op.name;

    // Nor do they wipe an application error recorded before.
    f.fail_with(AppError(ErrorCode::QUERY_001, "kept"));
    EXPECT_THROW(op.call(f.recorded), AppError);
    f.script->next = [] { throw std::runtime_error("driver fault"); };
    EXPECT_THROW(op.call(f.recorded), std::runtime_error);
    auto recorded = f.recorder->take();
    ASSERT_TRUE(recorded) << op.name;
    EXPECT_EQ(recorded->message(), "kept") << op.name;
  }
}

TEST(RecordingPorts, WrappingKeepsTheContextAndLeavesAbsentPortsAbsent) {
  auto script = std::make_shared<Script>();
  auto recorder = std::make_shared<PortErrorRecorder>();
  tools::ToolContext plain;
  plain.connection_id = "c7";
  plain.database = "shop";
  plain.database_type = domain::DatabaseType::Redis;
  plain.redis = std::make_shared<ScriptedRedis>(script);

  auto recorded = with_recording_ports(plain, recorder);
  EXPECT_EQ(recorded.connection_id, "c7");
  EXPECT_EQ(recorded.database, "shop");
  EXPECT_EQ(recorded.database_type, domain::DatabaseType::Redis);
  EXPECT_FALSE(recorded.runner);
  EXPECT_FALSE(recorded.schema);
  EXPECT_FALSE(recorded.mongo);
  EXPECT_FALSE(recorded.approved_writer);
  EXPECT_NE(dynamic_cast<const RecordingRedisPort*>(recorded.redis.get()), nullptr);

  EXPECT_THROW(with_recording_ports(plain, nullptr), std::invalid_argument);
  EXPECT_THROW(RecordingRedisPort(nullptr, recorder), std::invalid_argument);
  EXPECT_THROW(RecordingRedisPort(plain.redis, nullptr), std::invalid_argument);
}

// The reason for the wrappers: a shared tool turns a port failure into its own
// text, and only the recorder still holds the application error behind it.
TEST(RecordingPorts, AToolThatFlattensAPortFailureStillLeavesTheErrorRecorded) {
  Fixture f;
  f.fail_with(AppError(ErrorCode::CONN_002, "could not reach db.internal:5432"));
  auto tool = tools::make_list_tables();
  auto output = tool->execute(Json::object(), f.recorded);
  ASSERT_TRUE(output.is_error);
  ASSERT_TRUE(output.as_text());
  auto recorded = f.recorder->take();
  ASSERT_TRUE(recorded);
  EXPECT_EQ(recorded->code(), "CONN_002");
  EXPECT_EQ(recorded->message(), "could not reach db.internal:5432");
}

}  // namespace
}  // namespace quorvelin::services::mcp
