/*
 * Builds a migrated store in a temporary directory, puts it behind a command harness, and lets a
 * test reach the same file through a separate sqlite3 process.
 */
#include "support/store_commands.h"

#include <sstream>

#include <gtest/gtest.h>

#include "base/store/migrations.h"
#include "base/store/store_connection.h"
#include "state/services.h"
#include "support/child_process.h"

namespace quorvelin::testing {

StoreCommands::StoreCommands(std::vector<CommandHarness::Registrar> registrars) {
  auto connection = lib::open_store(db_path());
  std::ostringstream progress;
  // The schema has to exist before Storage and the harness use the connection. Progress text goes
  // into a local stream that is then dropped.
  lib::run_migrations(*connection, progress);
  storage_ = std::make_shared<lib::Storage>(connection, nullptr);
  services_ = std::make_shared<lib::Services>();
  services_->storage = storage_;
  services_->data_dir = dir_.path().string();
  harness_ = std::make_unique<CommandHarness>(services_, std::move(registrars));
}

std::string StoreCommands::shell(const std::string& sql) {
  ChildOptions options;
  const std::string program = find_program("sqlite3");
  // EXPECT records a failure without leaving the function, so the lines below still run.
  EXPECT_FALSE(program.empty()) << "the sqlite3 shell is needed to read the store independently";
  options.argv = {program, "-bail", db_path()};
  // The timeout makes the shell wait up to 5 seconds for a lock held by the store's own connection
  // instead of failing at once; -bail stops it at the first error.
  options.stdin_text = ".timeout 5000\n" + sql + "\n";
  auto result = run_child(options, dir_.path());
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err, "") << sql;
  return result.out;
}

void StoreCommands::add_connection(const std::string& id) {
  shell("INSERT INTO connections (id, name, database_type, config, created_at, updated_at) VALUES ('" + id +
        "', 'n', 'sqlite', '{}', 'x', 'x');");
}

}  // namespace quorvelin::testing
