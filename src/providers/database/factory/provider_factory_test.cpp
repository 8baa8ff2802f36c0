#include "providers/database/factory/provider_factory.h"

#include <gtest/gtest.h>

#include "support/fake_provider.h"

namespace quorvelin::providers {
namespace {

using lib::AppError;
using lib::ErrorCode;
using testing::FakeProvider;
using testing::FakeScript;

class RecordingDriverCheck : public DriverCheck {
 public:
  std::optional<domain::DriverRequirement> requirement(DatabaseType type,
                                                       std::optional<std::uint32_t> major) const override {
    asked_major = major;
    if (type != DatabaseType::Oracle) return std::nullopt;
    return domain::DriverRequirement{"Oracle Instant Client", {"libclntsh.so"}, std::nullopt};
  }
  std::filesystem::path locate(const std::filesystem::path&, const domain::DriverRequirement& r,
                               const std::optional<std::string>&) const override {
    if (!found) throw AppError(ErrorCode::DRIVER_001, "missing " + r.library_files[0]);
    return "/opt/oracle/libclntsh.so";
  }
  bool found = false;
  mutable std::optional<std::uint32_t> asked_major;
};

class Factory : public ::testing::Test {
 protected:
  Factory() {
    for (auto type : {DatabaseType::Sqlite, DatabaseType::Oracle, DatabaseType::Cockroachdb}) {
      factory_.register_engine(type, [this](const EngineBuildContext& ctx) {
        ++built_;
        last_ = ctx;
        return std::make_unique<FakeProvider>(script_, ctx.settings);
      });
    }
    factory_.set_driver_check(check_);
  }
  std::shared_ptr<FakeScript> script_ = std::make_shared<FakeScript>();
  std::shared_ptr<RecordingDriverCheck> check_ = std::make_shared<RecordingDriverCheck>();
  ProviderFactory factory_;
  int built_ = 0;
  EngineBuildContext last_;
};

TEST_F(Factory, MissingClientLibraryFailsBeforeAnythingIsBuilt) {
  DriverOptions oracle;
  oracle.oracle_client_major = 19;
  try {
    factory_.create_provider(std::nullopt, AppPaths{"/data"}, "oracle://h:1521/x", oracle, DatabaseType::Oracle);
    ADD_FAILURE();
  } catch (const AppError& e) {
    EXPECT_TRUE(e.is(ErrorCode::DRIVER_001));
  }
  EXPECT_EQ(built_, 0);
  EXPECT_EQ(check_->asked_major, 19u);

  check_->found = true;
  factory_.create_provider(std::nullopt, AppPaths{"/data"}, "oracle://h:1521/x", oracle, DatabaseType::Oracle);
  EXPECT_EQ(last_.client_library, std::filesystem::path("/opt/oracle/libclntsh.so"));
  factory_.create_provider(std::nullopt, AppPaths{}, "sqlite:///x.db", {}, DatabaseType::Sqlite);
  EXPECT_FALSE(last_.client_library.has_value());
}

TEST_F(Factory, TypesWithoutProviderOrEngineAreNotYetSupported) {
  for (auto type : domain::all_database_types()) {
    const bool registered = type == DatabaseType::Sqlite || type == DatabaseType::Oracle ||
                            type == DatabaseType::Cockroachdb;
    if (registered) continue;
    SCOPED_TRACE(std::string(domain::wire_name(type)));
    try {
      factory_.create_provider(std::nullopt, AppPaths{}, "x://h:1", {}, type);
      ADD_FAILURE();
    } catch (const AppError& e) {
      EXPECT_TRUE(e.is(ErrorCode::SCHEMA_011));
      EXPECT_EQ(e.message(), "Database type '" + std::string(domain::wire_name(type)) + "' is not yet supported");
    }
  }
  EXPECT_TRUE(ProviderFactory::has_provider(DatabaseType::Clickhouse));
  EXPECT_FALSE(ProviderFactory::has_provider(DatabaseType::Neo4j));
  EXPECT_EQ(built_, 0);
}

TEST_F(Factory, ConnectsWithTheSettingsAndDropsAProviderThatFails) {
  auto settings = domain::ProviderSettings::defaults();
  settings.extra_options["k"] = "v";
  auto handle = factory_.create_provider(settings, AppPaths{}, "crdb://h:26257/db", {}, DatabaseType::Cockroachdb);
  EXPECT_EQ(last_.type, DatabaseType::Cockroachdb);
  EXPECT_EQ(handle.lock()->config().extra_options.at("k"), "v");
  EXPECT_EQ(script_->connected_urls(), (std::vector<std::string>{"crdb://h:26257/db"}));

  script_->connect_error = AppError(ErrorCode::CONN_004, "refused");
  const int alive = script_->alive;
  EXPECT_THROW(factory_.create_provider(std::nullopt, AppPaths{}, "sqlite:///x", {}, DatabaseType::Sqlite), AppError);
  EXPECT_EQ(script_->alive, alive);
}

}  // namespace
}  // namespace quorvelin::providers
