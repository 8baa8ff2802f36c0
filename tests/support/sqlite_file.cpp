/*
 * Runs a SQL text on its own short-lived connection; a failed ASSERT returns from the helper only,
 * so the calling test goes on.
 */
#include "support/sqlite_file.h"

#include <sqlite3.h>

#include <gtest/gtest.h>

namespace quorvelin::testing {

void exec_sql(const std::filesystem::path& file, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  char* error = nullptr;
  const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error);
  // Copied before sqlite3_free releases the message.
  std::string text = error ? error : "";
  sqlite3_free(error);
  sqlite3_close(db);
  ASSERT_EQ(rc, SQLITE_OK) << text;
}

}  // namespace quorvelin::testing
