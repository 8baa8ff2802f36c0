/*
 * Checks how a provider moves between unconnected, connected and disconnected, and which file it
 * works on at each point. Tests that need a clean state build their own provider with
 * make_provider(); the others start from the fixture's connected one. Failures are caught by
 * error_of and compared by code, often by message too, so changing an error's wording breaks these
 * tests.
 */
#include <filesystem>
#include <fstream>

#include "sqlite_fixture.h"

namespace quorvelin::providers::sqlite {
namespace {

using lib::ErrorCode;
namespace fs = std::filesystem;

TEST_F(SqliteFileTest, ConnectStripsOnlyTheExactSchemeAndCreatesTheFile) {
  struct Case {
    std::string url;
    std::optional<std::string> opened;  // absent: the open must fail
  };
  std::string plain = (dir_ / "plain.db").string();
  // The upper-case scheme is not stripped, so the whole text is taken as a file path. Its leading
  // directory does not exist, and SQLite creates a missing file but no directories, so the open
  // fails.
  std::vector<Case> cases = {
      {"sqlite://" + plain, plain},
      {plain, plain},
      {"sqlite://", ""},
      {"SQLITE://" + (dir_ / "upper.db").string(), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto provider = make_provider();
    if (!c.opened) {
      auto e = error_of([&] { provider->connect(c.url); });
      EXPECT_TRUE(e.is(ErrorCode::CONN_001));
      EXPECT_TRUE(e.message().starts_with("Failed to connect to SQLite: ")) << e.message();
      continue;
    }
    provider->connect(c.url);
    EXPECT_EQ(provider->db_path(), c.opened);
    EXPECT_TRUE(provider->ping());
    // SQLite opens a temporary database for an empty path, so there is no named file to look for.
    if (!c.opened->empty()) {
      EXPECT_TRUE(fs::exists(*c.opened));
    }
  }
}

TEST_F(SqliteFileTest, FailedReconnectKeepsTheOpenFile) {
  write("CREATE TABLE kept (a)");
  auto e = error_of([&] { provider_->connect("sqlite://" + (dir_ / "no/such/dir/x.db").string()); });
  EXPECT_TRUE(e.is(ErrorCode::CONN_001));
  EXPECT_EQ(provider_->db_path(), path());
  // A count yields one row even for an empty table, so this shows that the old connection still
  // finds `kept`.
  EXPECT_EQ(read("SELECT count(*) FROM kept").rows.size(), 1u);
}

TEST_F(SqliteFileTest, ReconnectSwitchesFiles) {
  write("CREATE TABLE first (a)");
  provider_->connect("sqlite://" + (dir_ / "second.db").string());
  EXPECT_EQ(provider_->current_database(), (dir_ / "second.db").string());
  // An empty list proves that queries reach the new file, since `first` exists in the old one.
  EXPECT_TRUE(provider_->list_tables("", false).empty());
}

TEST_F(SqliteFileTest, NeverConnectedOrDisconnectedProviderAnswersWithoutTouchingSqlite) {
  auto provider = make_provider();
  EXPECT_FALSE(provider->is_connected());
  EXPECT_FALSE(provider->ping());
  EXPECT_FALSE(provider->is_in_transaction());
  EXPECT_TRUE(error_of([&] { provider->test_connection(); }).is(ErrorCode::CONN_008));
  // Disconnecting twice, without ever having connected, must be harmless.
  provider->disconnect();
  provider->disconnect();
  EXPECT_EQ(provider->current_database(), std::nullopt);
  EXPECT_EQ(provider->list_databases(), std::vector<std::string>{"main"});
  std::vector<std::function<void()>> needs_connection = {
      [&] { provider->execute_read("SELECT 1", {}); },
      [&] { provider->execute_write("SELECT 1", {}); },
      [&] { provider->begin_transaction(); },
      [&] { provider->commit_transaction(); },
      [&] { provider->rollback_transaction(); },
      [&] { provider->list_tables("", false); },
      [&] { provider->get_columns("", "t"); },
      [&] { provider->get_table_structure("", "t"); },
      [&] { provider->execute_read_only("SELECT 1", 1, std::chrono::seconds(1)); },
      [&] { provider->execute_read_streaming("SELECT 1", {}, 10, [](const domain::QueryResult&) {}, std::nullopt); },
  };
  for (std::size_t i = 0; i < needs_connection.size(); ++i) {
    SCOPED_TRACE(i);
    auto e = error_of(needs_connection[i]);
    EXPECT_TRUE(e.is(ErrorCode::CONN_008));
    EXPECT_EQ(e.message(), "Not connected to database");
  }
}

TEST_F(SqliteFileTest, FileThatIsNotADatabaseOpensButFailsItsFirstRead) {
  std::string junk = (dir_ / "junk.db").string();
  // The temporary stream closes at the end of this statement, so the bytes are on disk before
  // connect.
  std::ofstream(junk) << std::string(4096, 'x');
  auto provider = make_provider();
  // SQLite reads the file header on first access, not on open, so connecting succeeds here.
  provider->connect("sqlite://" + junk);
  auto e = error_of([&] { provider->list_tables("", false); });
  EXPECT_TRUE(e.is(ErrorCode::SCHEMA_006));
  EXPECT_EQ(e.message(), "Failed to query tables: file is not a database");
  e = error_of([&] { provider->execute_read("SELECT * FROM sqlite_master", {}); });
  EXPECT_EQ(e.message(), "Failed to prepare query: file is not a database");
}

TEST_F(SqliteFileTest, DisconnectDropsTheConnection) {
  provider_->disconnect();
  EXPECT_FALSE(provider_->is_connected());
  EXPECT_FALSE(provider_->db_path());
  EXPECT_FALSE(provider_->ping());
}

}  // namespace
}  // namespace quorvelin::providers::sqlite
