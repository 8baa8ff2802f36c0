// Commands over a real metadata store file in a temporary directory, with the
// sqlite3 shell as an independent reader and writer of the same file.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/store/storage.h"
#include "support/command_harness.h"
#include "support/test_env.h"

namespace quorvelin::testing {

class StoreCommands {
 public:
  explicit StoreCommands(std::vector<CommandHarness::Registrar> registrars);

  CommandAnswer call(const std::string& cmd, nlohmann::ordered_json args = nlohmann::ordered_json::object()) {
    return harness_->call(cmd, std::move(args));
  }
  CommandHarness& harness() { return *harness_; }
  /// Runs SQL in the sqlite3 shell on the store file; returns its output ("|"-separated
  /// columns, one row a line). Fails the test when the shell reports an error.
  std::string shell(const std::string& sql);
  /// A connection row the history and folder rows can point at.
  void add_connection(const std::string& id);
  const std::shared_ptr<lib::Storage>& storage() const { return storage_; }
  const std::shared_ptr<lib::Services>& services() const { return services_; }
  std::string db_path() const { return (dir_ / "store.db").string(); }

 private:
  TempDir dir_;
  std::shared_ptr<lib::Storage> storage_;
  std::shared_ptr<lib::Services> services_;
  std::unique_ptr<CommandHarness> harness_;
};

}  // namespace quorvelin::testing
