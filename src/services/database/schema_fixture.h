// Test fixture: the database service of ServiceFixture with a second connection,
// "m1" ("Shop"), served by SchemaEngines sharing one script (MySQL-shaped
// statement lists), on a loopback port nothing listens on.
#pragma once

#include <string>
#include <vector>

#include "services/database/service_fixture.h"
#include "support/schema_engine.h"

namespace quorvelin::services::database {

class SchemaFixture : public ServiceFixture {
 protected:
  void SetUp() override {
    ServiceFixture::SetUp();
    factory->register_engine(domain::DatabaseType::Mysql, [s = schema](const providers::EngineBuildContext&) {
      return std::make_unique<testing::SchemaEngine>(s);
    });
    pool->connect("m1", "mysql://app@127.0.0.1:1/shop", nlohmann::ordered_json::object(), std::nullopt,
                  domain::DatabaseType::Mysql, std::nullopt, nullptr);
    add_connection("m1", "Shop", false);
  }

  /// The statement texts of the execution-log entries so far, in order.
  std::vector<std::string> logged_statements() {
    std::vector<std::string> out;
    for (const auto& e : log_entries()) out.push_back(e["statement"].get<std::string>());
    return out;
  }

  std::shared_ptr<testing::SchemaScript> schema = std::make_shared<testing::SchemaScript>();
};

}  // namespace quorvelin::services::database
