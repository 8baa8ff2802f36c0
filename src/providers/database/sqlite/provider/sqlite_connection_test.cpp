// While a connection is open, its database file and companions are marked held, and
// our own readers refuse them instead of opening (and closing) a descriptor that
// would drop SQLite's POSIX locks.
#include "providers/database/sqlite/provider/sqlite_connection.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "support/file_path.h"
#include "support/held_files.h"
#include "support/test_env.h"

namespace quorvelin::providers::sqlite {
namespace {

namespace fs = std::filesystem;
using support::held_files::is_held;

/// The POSIX locks this process holds, from /proc/locks.
int own_locks() {
  std::ifstream in("/proc/locks");
  std::string line;
  int n = 0;
  const std::string pid = std::to_string(::getpid());
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string number, kind, mode, access, owner;
    fields >> number >> kind >> mode >> access >> owner;
    if (kind == "POSIX" && owner == pid) ++n;
  }
  return n;
}

void run(SqliteConnection& c, const char* sql) {
  auto guard = c.lock();
  ASSERT_EQ(sqlite3_exec(guard->db(), sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite_error_text(guard->db());
}

TEST(SqliteHeldFiles, OpenDatabaseAndCompanionsAreRefusedToOurReadersAndKeepTheirLocks) {
  testing::TempDir dir;
  const auto db = (dir / "shop.db").string();
  const auto other = (dir / "other.db").string();
  { std::ofstream(other) << "x"; }
  ASSERT_FALSE(is_held(db));
  {
    auto c = SqliteConnection::open(db, false);
    run(*c, "PRAGMA journal_mode=WAL; CREATE TABLE t(x); INSERT INTO t VALUES (1);");
    fs::create_hard_link(db, dir / "alias.db");
    const int locks = own_locks();
    ASSERT_GT(locks, 0) << "a WAL connection holds its -shm lock";
    for (const auto& name : {db, db + "-wal", db + "-shm", db + "-journal", (dir / "alias.db").string()}) {
      SCOPED_TRACE(name);
      EXPECT_TRUE(is_held(name));
      std::string why;
      EXPECT_EQ(support::open_regular_for_read(name, why), -1);
      EXPECT_EQ(why, "it is a file of a connected SQLite database");
    }
    EXPECT_FALSE(is_held(other));
    EXPECT_FALSE(is_held(other + "-wal"));
    EXPECT_EQ(own_locks(), locks) << "the refused reads left SQLite's locks alone";
    {
      // A second connection to the same file: held until both are gone.
      auto second = SqliteConnection::open(db, true);
    }
    EXPECT_TRUE(is_held(db));
    std::string why;
    const int fd = support::open_regular_for_read(other, why);
    EXPECT_GE(fd, 0) << why;
    if (fd >= 0) ::close(fd);
  }
  EXPECT_FALSE(is_held(db));
  EXPECT_FALSE(is_held(db + "-wal"));
}

}  // namespace
}  // namespace quorvelin::providers::sqlite
