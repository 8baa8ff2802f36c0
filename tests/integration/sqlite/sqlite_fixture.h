// A SqliteProvider connected to a fresh database file in a temporary directory,
// with its own runtime, for the tests of the SQLite provider on real files.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "base/error/app_error.h"
#include "providers/database/sqlite/provider/sqlite_provider.h"
#include "runtime/runtime.h"
#include "support/test_env.h"

namespace quorvelin::providers::sqlite {

class SqliteFileTest : public ::testing::Test {
 protected:
  SqliteFileTest() { provider_->connect(url()); }

  std::string path() const { return (dir_ / "test.db").string(); }
  std::string url() const { return "sqlite://" + path(); }
  std::unique_ptr<SqliteProvider> make_provider() { return std::make_unique<SqliteProvider>(domain::ProviderSettings{}, runtime_); }
  void write(const std::string& sql) { provider_->execute_write(sql, {}); }
  domain::QueryResult read(const std::string& sql, domain::ParamList params = {}) {
    return provider_->execute_read(sql, std::move(params));
  }
  /// `rows` rows of (id INTEGER PRIMARY KEY, name TEXT, value REAL) in table `name`.
  void make_numbers(const std::string& name, int rows) {
    write("CREATE TABLE " + name + " (id INTEGER PRIMARY KEY, name TEXT, value REAL)");
    write("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(rows) +
          ") INSERT INTO " + name + " SELECT i, 'row ' || i, i * 0.5 FROM n");
  }

  runtime::Runtime runtime_{runtime::RuntimeOptions{.name = "sqlt"}};
  testing::TempDir dir_;
  std::unique_ptr<SqliteProvider> provider_ = make_provider();
};

/// The AppError `fn` throws; fails the test when it throws nothing.
inline lib::AppError error_of(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const lib::AppError& e) {
    return e;
  }
  ADD_FAILURE() << "no error was thrown";
  return lib::AppError(lib::ErrorCode::SYS_009, "nothing thrown");
}

/// A statement that keeps SQLite busy for a long time without returning a row.
inline constexpr const char* kLongQuery =
    "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 2000000000) SELECT max(x) FROM c";

}  // namespace quorvelin::providers::sqlite
