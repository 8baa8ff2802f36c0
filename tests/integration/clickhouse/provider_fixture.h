// One ClickHouse front per test executable and a connected provider per test.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "providers/database/clickhouse/provider/clickhouse_provider.h"
#include "providers/database/clickhouse/provider/type_registry.h"
#include "providers/database/utils/sql/sql_quoting.h"
#include "support/clickhouse_server.h"

namespace quorvelin::testing {

using providers::clickhouse::ClickHouseProvider;

inline ClickHouseServer& shared_front() {
  static ClickHouseServer* server = [] {
    ClickHouseServerOptions options;
    options.tls = true;
    return new ClickHouseServer(options);
  }();
  return *server;
}

class ClickHouseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto missing = clickhouse_front_missing()) {
      if (running_in_ci()) FAIL() << *missing;
      GTEST_SKIP() << *missing;
    }
    front_ = &shared_front();
    provider_ = connect("alice", "s3cret");
  }

  std::unique_ptr<ClickHouseProvider> connect(const std::string& user, const std::string& password,
                                              const std::optional<std::string>& database = std::nullopt) {
    auto p = std::make_unique<ClickHouseProvider>(domain::ProviderSettings::defaults());
    p->connect(front_->connection_string(user, password, database));
    return p;
  }

  /// A fresh database for one test, so tests never see each other's tables.
  std::string fresh_database(const std::string& stem) {
    static int counter = 0;
    std::string name = stem + "_" + std::to_string(::getpid()) + "_" + std::to_string(++counter);
    provider_->execute_write("CREATE DATABASE " + providers::sql_quoting::quote_clickhouse_identifier(name), {});
    return name;
  }

  ClickHouseServer* front_ = nullptr;
  std::unique_ptr<ClickHouseProvider> provider_;
};

}  // namespace quorvelin::testing
