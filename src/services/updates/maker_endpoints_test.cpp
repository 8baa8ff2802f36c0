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
  std::string site;
};

TEST(MakerEndpoints, TheUpdaterAndTheServicesFollowTheEnvironment) {
  // The updater is on the same API base as the other maker calls; the site host
  // moves announcement links only.
  const Case cases[] = {
      {std::nullopt, std::nullopt, "https://api.quorvelin.io/v1/updates/{{target}}/{{arch}}/{{current_version}}",
       "https://api.quorvelin.io", "quorvelin.io"},
      {"staging.example.test", "http://127.0.0.1:9/",
       "http://127.0.0.1:9/v1/updates/{{target}}/{{arch}}/{{current_version}}", "http://127.0.0.1:9",
       "staging.example.test"},
      // Host names compare without case; an empty variable means it is not set.
      {"Staging.Example.TEST", "", "https://api.quorvelin.io/v1/updates/{{target}}/{{arch}}/{{current_version}}",
       "https://api.quorvelin.io", "staging.example.test"},
      {"", "https://api.example.test//", "https://api.example.test/v1/updates/{{target}}/{{arch}}/{{current_version}}",
       "https://api.example.test", "quorvelin.io"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.site_env.value_or("<unset>") + " / " + c.api_env.value_or("<unset>"));
    EnvVar site("QUORVELIN_SITE_HOST", c.site_env);
    EnvVar api("QUORVELIN_API_BASE", c.api_env);
    EXPECT_EQ(updater_endpoint(maker_api_base(nullptr)), c.updater);
    EXPECT_EQ(maker_api_base(nullptr)(), c.api);
    EXPECT_EQ(maker_site_host(nullptr)(), c.site);
  }
}

TEST(MakerEndpoints, TheSourceIsReadAtEachCallNotWhenMade) {
  EnvVar api("QUORVELIN_API_BASE", std::nullopt);
  AddressSource base = maker_api_base(nullptr);
  EXPECT_EQ(base(), "https://api.quorvelin.io");
  EnvVar moved("QUORVELIN_API_BASE", "https://mirror.example.test");
  EXPECT_EQ(updater_endpoint(base), "https://mirror.example.test/v1/updates/{{target}}/{{arch}}/{{current_version}}");
}

}  // namespace
}  // namespace quorvelin::services::updates
