#include "services/database/structure_ops.h"

#include "services/database/structure_fixture.h"
#include "support/test_env.h"

namespace quorvelin::services::database {
namespace {

using domain::ApplyChangesResult;
using lib::AppError;
using Json = nlohmann::ordered_json;
using Ops = std::vector<std::string>;

template <class F>
AppError expect_error(F&& f) {
  try {
    f();
  } catch (const AppError& e) {
    return e;
  }
  ADD_FAILURE() << "no error";
  return AppError::from_code(lib::ErrorCode::SYS_001);
}

class StructureOps : public StructureFixture {
 protected:
  ApplyChangesResult apply(const std::vector<std::string>& statements, const std::string& id = "c1") {
    return structure_ops::apply_changes(*service, id, "main", statements);
  }
};

TEST(StructureRunnable, OnlyCommentAndBlankLinesAreSkipped) {
  struct Case {
    const char* text;
    bool runnable;
  };
  const Case cases[] = {
      {"", false},
      {"   \n\t\n", false},
      {"-- add a column", false},
      {"  -- one\n--two\r\n   ", false},
      {"-", true},
      {"-- widen\nALTER TABLE t ADD COLUMN b", true},
      {"ALTER TABLE t ADD COLUMN b -- trailing", true},
      {"/* block */", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(structure_ops::is_runnable(c.text), c.runnable);
  }
}

TEST_F(StructureOps, FailingStatementRollsBackOnlyWhereDdlIsTransactional) {
  const std::vector<std::string> statements = {"-- widen the table", "ALTER TABLE t ADD COLUMN b",
                                               "ALTER TABLE t ADD COLUMN c"};
  struct Case {
    bool transactional;
    Ops ops;
    Ops standing;
  };
  const Case cases[] = {
      {true,
       {"begin", "write:ALTER TABLE t ADD COLUMN b", "write:ALTER TABLE t ADD COLUMN c", "rollback"},
       {}},
      {false, {"write:ALTER TABLE t ADD COLUMN b", "write:ALTER TABLE t ADD COLUMN c"}, {"ALTER TABLE t ADD COLUMN b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.transactional);
    script->reset();
    script->transactional_ddl = c.transactional;
    script->failing = {"ALTER TABLE t ADD COLUMN c"};
    sink->clear();
    const auto generation = service->metadata_generation("c1");
    const auto epoch = service->transaction_epoch("c1");

    const auto result = apply(statements);
    EXPECT_EQ(to_json(result).dump(),
              R"({"success":false,"statementsExecuted":1,"statementsTotal":3,"failedStatementIndex":2,)"
              R"("error":"[QUERY_001] duplicate column"})");
    EXPECT_EQ(script->all_ops(), c.ops);
    EXPECT_EQ(script->standing(), c.standing);
    EXPECT_FALSE(script->in_tx);
    EXPECT_NE(service->metadata_generation("c1"), generation) << "column registry kept across a change";
    EXPECT_EQ(service->transaction_epoch("c1") != epoch, c.transactional);

    const auto entries = log_entries();
    ASSERT_EQ(entries.size(), 2u) << "one entry per statement sent";
    EXPECT_EQ(entries[0]["statement"], "ALTER TABLE t ADD COLUMN b");
    EXPECT_EQ(entries[0]["database"], "main");
    EXPECT_EQ(entries[0]["statementType"], "DDL");
    EXPECT_EQ(entries[0]["rowsAffected"], 3);
    EXPECT_EQ(entries[0]["isError"], false);
    EXPECT_EQ(entries[1]["statement"], "ALTER TABLE t ADD COLUMN c");
    EXPECT_EQ(entries[1]["isError"], true);
    EXPECT_EQ(entries[1]["errorMessage"], "[QUERY_001] duplicate column");
    EXPECT_TRUE(entries[1]["rowsAffected"].is_null());
  }
}

TEST_F(StructureOps, AllRunnableStatementsCommitTogether) {
  const auto result = apply({"ALTER TABLE t ADD COLUMN b", "", "-- note\nCREATE INDEX i ON t(b)"});
  EXPECT_EQ(to_json(result).dump(),
            R"({"success":true,"statementsExecuted":2,"statementsTotal":3,"failedStatementIndex":null,"error":null})");
  EXPECT_EQ(script->all_ops(),
            (Ops{"begin", "write:ALTER TABLE t ADD COLUMN b", "write:-- note\nCREATE INDEX i ON t(b)", "commit"}));
  EXPECT_EQ(script->standing(), (Ops{"ALTER TABLE t ADD COLUMN b", "-- note\nCREATE INDEX i ON t(b)"}));
  EXPECT_EQ(log_entries().size(), 2u);
}

TEST_F(StructureOps, NothingRunnableIsRolledBackAndNotLogged) {
  struct Case {
    bool transactional;
    Ops ops;
  };
  for (const auto& c : {Case{true, {"begin", "rollback"}}, Case{false, {}}}) {
    SCOPED_TRACE(c.transactional);
    script->reset();
    script->transactional_ddl = c.transactional;
    script->rollback_error = AppError(lib::ErrorCode::TX_004, "rollback broke");
    sink->clear();
    const auto generation = service->metadata_generation("c1");
    const auto result = apply({"-- only a comment", "   "});
    EXPECT_EQ(to_json(result).dump(),
              R"({"success":false,"statementsExecuted":0,"statementsTotal":2,"failedStatementIndex":null,)"
              R"("error":"No runnable statements to apply"})");
    EXPECT_EQ(script->all_ops(), c.ops);
    EXPECT_TRUE(log_entries().empty());
    EXPECT_EQ(service->metadata_generation("c1"), generation) << "nothing was sent";
  }
}

TEST_F(StructureOps, EmptyListIsAnsweredWithoutTheConnection) {
  add_connection("c1", "Prod", "sqlite", true);
  for (const std::string id : {"c1", "no-such-connection"}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(apply({}, id), (ApplyChangesResult{false, 0, 0, std::nullopt, "No runnable statements to apply"}));
  }
  EXPECT_TRUE(script->all_ops().empty());
  EXPECT_EQ(expect_error([&] { apply({"ALTER TABLE t ADD COLUMN b"}, "no-such-connection"); }).code(), "CONN_002");
  EXPECT_TRUE(log_entries().empty());
}

TEST_F(StructureOps, ReadOnlyConnectionRefusesLikeStatementExecution) {
  add_connection("c1", "Prod", "sqlite", true);
  const std::string change = "ALTER TABLE t ADD COLUMN b";
  const auto from_execution =
      expect_error([&] { service->execute_query(StatementRequest{"c1", change, {}, false, std::nullopt}); });
  ASSERT_EQ(from_execution.code(), "QUERY_010");

  const auto refused = expect_error([&] { apply({"-- first a comment", change}); });
  EXPECT_EQ(refused.code(), from_execution.code());
  EXPECT_EQ(refused.message(), from_execution.message());
  EXPECT_EQ(refused.message(), "Connection 'Prod' is in read-only mode. DDL queries are not allowed.");
  EXPECT_TRUE(script->all_ops().empty()) << "nothing may reach the engine";
  EXPECT_TRUE(log_entries().empty());

  add_connection("c1", "Prod", "sqlite", false);
  EXPECT_TRUE(apply({change}).success);
}

TEST_F(StructureOps, GuardsAnswerBeforeAnythingRuns) {
  script->in_tx = true;
  const auto open = apply({"ALTER TABLE t ADD COLUMN b", "-- x"});
  EXPECT_EQ(open, (ApplyChangesResult{false, 0, 2, std::nullopt, std::string(structure_ops::kTransactionOpen)}));
  EXPECT_TRUE(script->all_ops().empty());
  script->in_tx = false;

  {
    auto gate = pool->agent_gate("c1");
    auto agent_read = gate->read();
    const auto busy = expect_error([&] { apply({"ALTER TABLE t ADD COLUMN b"}); });
    EXPECT_EQ(busy.code(), "TX_006");
    EXPECT_EQ(busy.message(), "A coding agent is reading this connection; try again in a moment");
  }
  EXPECT_TRUE(script->all_ops().empty());
  EXPECT_TRUE(log_entries().empty());
}

TEST_F(StructureOps, BeginAndCommitFailuresFailTheCommand) {
  script->begin_error = AppError(lib::ErrorCode::TX_002, "cannot begin");
  const auto generation = service->metadata_generation("c1");
  const auto begin = expect_error([&] { apply({"ALTER TABLE t ADD COLUMN b"}); });
  EXPECT_EQ(begin.to_string(), "[TX_002] cannot begin");
  EXPECT_EQ(script->all_ops(), (Ops{"begin"}));
  EXPECT_EQ(service->metadata_generation("c1"), generation);

  script->reset();
  script->commit_error = AppError(lib::ErrorCode::TX_003, "cannot commit");
  const auto commit = expect_error([&] { apply({"ALTER TABLE t ADD COLUMN b"}); });
  EXPECT_EQ(commit.to_string(), "[TX_003] cannot commit");
  EXPECT_EQ(script->all_ops(), (Ops{"begin", "write:ALTER TABLE t ADD COLUMN b", "commit", "rollback"}));
  EXPECT_FALSE(script->in_tx) << "a failed commit leaves no transaction open";
  EXPECT_TRUE(script->standing().empty());
  EXPECT_NE(service->metadata_generation("c1"), generation) << "a statement was sent before the commit failed";
  EXPECT_EQ(log_entries().size(), 1u);
}

TEST_F(StructureOps, FailedRollbackStillReportsTheStatement) {
  script->failing = {"ALTER TABLE t ADD COLUMN b"};
  script->rollback_error = AppError(lib::ErrorCode::TX_004, "rollback broke");
  const auto result = apply({"ALTER TABLE t ADD COLUMN b"});
  EXPECT_EQ(result, (ApplyChangesResult{false, 0, 1, 0, std::string("[QUERY_001] duplicate column")}));
}

TEST_F(StructureOps, DdlReadsAreLoggedUnderTheirLabels) {
  EXPECT_EQ(structure_ops::get_table_ddl(*service, "c1", "main", "users"), "CREATE TABLE t (a)");
  EXPECT_EQ(structure_ops::get_routine_ddl(*service, "c1", "main", "p", "procedure", std::string("(int)")),
            "CREATE FUNCTION f() ...");
  ASSERT_TRUE(script->routine);
  EXPECT_EQ(script->routine->container, "main");
  EXPECT_EQ(script->routine->name, "p");
  EXPECT_EQ(script->routine->routine_type, "procedure");
  EXPECT_EQ(script->routine->signature, "(int)");

  script->ddl_error = AppError(lib::ErrorCode::RES_003, "SQLite: routine DDL generation not supported");
  const auto refused = expect_error(
      [&] { structure_ops::get_routine_ddl(*service, "c1", "main", "f", "function", std::nullopt); });
  EXPECT_EQ(refused.message(), "SQLite: routine DDL generation not supported");

  const auto entries = log_entries();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0]["statement"], "SHOW CREATE TABLE `main`.`users`");
  EXPECT_EQ(entries[0]["statementType"], "QUERY");
  EXPECT_EQ(entries[0]["database"], "main");
  EXPECT_EQ(entries[1]["statement"], "-- Get DDL for PROCEDURE `main`.`p`");
  EXPECT_EQ(entries[1]["statementType"], "OTHER");
  EXPECT_EQ(entries[2]["statement"], "-- Get DDL for FUNCTION `main`.`f`");
  EXPECT_EQ(entries[2]["isError"], true);
  EXPECT_EQ(entries[2]["errorMessage"], "[RES_003] SQLite: routine DDL generation not supported");

  sink->clear();
  EXPECT_EQ(expect_error([&] { structure_ops::get_table_ddl(*service, "nope", "main", "users"); }).code(),
            "CONN_002");
  EXPECT_TRUE(log_entries().empty());
}

TEST_F(StructureOps, StructureIsReadOnAForkOnlyOutsideATransaction) {
  struct Case {
    bool can_fork;
    bool in_tx;
    Ops ops;
  };
  const Case cases[] = {
      {true, false, {"fork", "structure:fork"}},
      {true, true, {"structure:own"}},
      {false, false, {"fork", "structure:own"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "fork " << c.can_fork << " tx " << c.in_tx);
    script->reset();
    script->can_fork = c.can_fork;
    script->in_tx = c.in_tx;
    script->structure = {{"type", "Relational"}, {"data", {{"isEditable", true}}}};
    sink->clear();
    const auto structure = structure_ops::get_table_structure(*service, "c1", "main", "users");
    EXPECT_EQ(structure.value, script->structure);
    EXPECT_EQ(script->all_ops(), c.ops);
    const auto entries = log_entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0]["statement"], "-- STRUCTURE: users");
    EXPECT_EQ(entries[0]["database"], "main");
    EXPECT_EQ(entries[0]["isError"], false);
  }

  sink->clear();
  script->structure_error = AppError(lib::ErrorCode::SCHEMA_001, "no such table: ghost");
  const auto missing = expect_error([&] { structure_ops::get_table_structure(*service, "c1", "main", "ghost"); });
  EXPECT_EQ(missing.message(), "no such table: ghost");
  ASSERT_EQ(log_entries().size(), 1u);
  EXPECT_EQ(log_entries()[0]["errorMessage"], "[SCHEMA_001] no such table: ghost");

  sink->clear();
  EXPECT_EQ(expect_error([&] { structure_ops::get_table_structure(*service, "nope", "main", "t"); }).code(),
            "CONN_002");
  EXPECT_TRUE(log_entries().empty());
}

TEST_F(StructureOps, MarkedFailuresOfAnUnreachableServerBecomeConnectionLost) {
  factory->register_engine(domain::DatabaseType::Mysql, [s = script](const providers::EngineBuildContext&) {
    return std::make_unique<DdlEngine>(s);
  });
  // Nothing listens on a port just handed out and released.
  const auto port = testing::free_loopback_port();
  pool->connect("gone", "mysql://127.0.0.1:" + std::to_string(port) + "/shop", nlohmann::ordered_json::object(),
                std::nullopt, domain::DatabaseType::Mysql, std::nullopt, nullptr);
  add_connection("gone", "Gone", "mysql", false);
  const auto marked = AppError(lib::ErrorCode::QUERY_001, "server closed the connection")
                          .with_context("probe_liveness", "true");
  script->ddl_error = marked;
  script->structure_error = marked;
  script->begin_error = marked;
  const std::vector<std::function<void()>> runs = {
      [&] { structure_ops::get_table_ddl(*service, "gone", "shop", "t"); },
      [&] { structure_ops::get_table_structure(*service, "gone", "shop", "t"); },
      [&] { structure_ops::apply_changes(*service, "gone", "shop", {"ALTER TABLE t ADD COLUMN b"}); },
  };
  for (std::size_t i = 0; i < runs.size(); ++i) {
    SCOPED_TRACE(i);
    const auto lost = expect_error(runs[i]);
    EXPECT_EQ(lost.to_string(), "[CONN_011] Connection lost - the database server is unreachable");
  }
  const auto entries = log_entries();
  ASSERT_EQ(entries.size(), 2u) << "the two reads are logged with the engine's own failure";
  EXPECT_NE(entries[0]["errorMessage"].get<std::string>().find("server closed the connection"), std::string::npos);
}

TEST_F(StructureOps, CapabilitiesComeFromTheStoredTypeAlone) {
  struct Case {
    const char* type;
    const char* flags;  // thirteen flags in wire order
  };
  const Case cases[] = {
      {"mongodb", "1010000101000"}, {"redis", "1000000000000"},     {"sqlite", "1111110011010"},
      {"cockroachdb", "1111011011101"}, {"postgres", "1111111011111"}, {"neo4j", "0000000000000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    add_connection("stored", "Stored", c.type, false);
    const auto json = domain::to_json(structure_ops::get_capabilities(*storage, "stored"));
    std::string flags;
    for (const auto& [key, value] : json.items()) flags += value.get<bool>() ? '1' : '0';
    EXPECT_EQ(flags, c.flags);
  }
  EXPECT_FALSE(pool->try_get("stored")) << "nothing was connected";

  EXPECT_EQ(expect_error([&] { structure_ops::get_capabilities(*storage, "none"); }).to_string(),
            "[CONN_002] Connection not found");
  add_connection("odd", "Odd", "db2", false);
  const auto unknown = expect_error([&] { structure_ops::get_capabilities(*storage, "odd"); });
  EXPECT_EQ(unknown.message(), "Unknown database type: db2");
}

}  // namespace
}  // namespace quorvelin::services::database
