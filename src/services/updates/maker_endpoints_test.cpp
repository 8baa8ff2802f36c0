#include "services/updates/maker_endpoints.h"

#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace quorvelin::services::updates {
namespace {

// Sets (or clears) one variable for a test and puts the old value back.
class EnvVar {
 public:
  EnvVar(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~EnvVar() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  EnvVar(const EnvVar&) = delete;
  EnvVar& operator=(const EnvVar&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

struct Case {
  std::optional<std::string> site_env;
  std::optional<std::string> api_env;
  std::string updater;
  std::string api;
};

TEST(MakerEndpoints, TheUpdaterAndTheServicesFollowTheEnvironment) {
  const Case cases[] = {
      {std::nullopt, std::nullopt, "https://releases.quorvelin.io/{{target}}/{{arch}}/{{current_version}}",
       "https://api.quorvelin.io"},
      {"staging.example.test", "http://127.0.0.1:9/",
       "https://releases.staging.example.test/{{target}}/{{arch}}/{{current_version}}", "http://127.0.0.1:9"},
      // Host names compare without case; an empty variable means it is not set.
      {"Staging.Example.TEST", "", "https://releases.staging.example.test/{{target}}/{{arch}}/{{current_version}}",
       "https://api.quorvelin.io"},
      {"", "https://api.example.test//", "https://releases.quorvelin.io/{{target}}/{{arch}}/{{current_version}}",
       "https://api.example.test"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.site_env.value_or("<unset>") + " / " + c.api_env.value_or("<unset>"));
    EnvVar site("QUORVELIN_SITE_HOST", c.site_env);
    EnvVar api("QUORVELIN_API_BASE", c.api_env);
    EXPECT_EQ(updater_endpoint(maker_site_host(nullptr)), c.updater);
    EXPECT_EQ(maker_api_base(nullptr)(), c.api);
  }
}

TEST(MakerEndpoints, TheSourceIsReadAtEachCallNotWhenMade) {
  EnvVar site("QUORVELIN_SITE_HOST", std::nullopt);
  AddressSource host = maker_site_host(nullptr);
  EXPECT_EQ(host(), "quorvelin.io");
  EnvVar moved("QUORVELIN_SITE_HOST", "mirror.example.test");
  EXPECT_EQ(updater_endpoint(host), "https://releases.mirror.example.test/{{target}}/{{arch}}/{{current_version}}");
}

}  // namespace
}  // namespace quorvelin::services::updates
