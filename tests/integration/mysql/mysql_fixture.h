// A MySqlProvider connected to the fixture's MariaDB, once per connection type:
// the suites run with both `mysql` and `mariadb`.
#pragma once

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "base/error/app_error.h"
#include "providers/database/mysql/provider/mysql_provider.h"
#include "support/mariadb_server.h"

namespace quorvelin::providers::mysql::test {

using Flavour = query::Flavour;

inline std::string flavour_name(const ::testing::TestParamInfo<Flavour>& info) {
  return info.param == Flavour::MariaDb ? "mariadb" : "mysql";
}

class ProviderTest : public testing::MariadbTest, public ::testing::WithParamInterface<Flavour> {
 protected:
  void SetUp() override {
    MariadbTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    provider_ = make_provider();
    provider_->connect(url());
  }
  void TearDown() override {
    if (provider_) provider_->disconnect();
    provider_.reset();
    MariadbTest::TearDown();
  }

  std::string url(const std::string& user, const std::string& password, const std::string& options = "") const {
    std::string u = "mysql://" + user + ":" + password + "@127.0.0.1:" + std::to_string(server_ptr()->port()) + "/" +
                    database();
    if (!options.empty()) u += "?" + options;
    return u;
  }
  std::string url(const std::string& options = "") const {
    return url(server_ptr()->user(), server_ptr()->password(), options);
  }
  std::unique_ptr<MySqlProvider> make_provider() const {
    return std::make_unique<MySqlProvider>(domain::ProviderSettings::defaults(), GetParam());
  }
  MySqlProvider& provider() { return *provider_; }
  const testing::MariadbServer* server_ptr() const { return testing::MariadbServer::shared(); }

  std::unique_ptr<MySqlProvider> provider_;
};

/// "CODE message" of what `f` throws, or "no error".
template <typename F>
std::string error_of(F&& f) {
  try {
    f();
  } catch (const lib::AppError& e) {
    return e.code() + " " + e.message();
  }
  return "no error";
}

}  // namespace quorvelin::providers::mysql::test
