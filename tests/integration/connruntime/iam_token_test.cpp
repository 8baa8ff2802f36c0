// IAM tokens checked against botocore's generate_db_auth_token as an independent
// signer, plus the settings checks and the credentials-file reader.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "base/error/app_error.h"
#include "providers/database/utils/iam/iam_token.h"
#include "support/child_process.h"
#include "support/test_env.h"

namespace quorvelin::providers::iam_token {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

constexpr std::int64_t kEpoch = 1700000000;
const auto kSigningTime = std::chrono::system_clock::time_point(std::chrono::seconds(kEpoch));

std::string botocore_token(const TempDir& dir, const std::string& host, std::uint16_t port, const std::string& user,
                           const std::string& region, const StaticKeys& keys) {
  const std::string python = "/usr/bin/python3";
  if (!std::filesystem::exists(python)) {
    if (testing::running_in_ci()) ADD_FAILURE() << "python3-botocore is required in CI";
    return {};
  }
  testing::ChildOptions options;
  options.argv = {python, std::string(QV_SOURCE_DIR) + "/tests/integration/connruntime/rds_token_oracle.py", host,
                  std::to_string(port), user, region, keys.access_key_id, keys.secret_access_key.str(),
                  std::to_string(kEpoch)};
  if (keys.session_token) options.argv.push_back(keys.session_token->str());
  options.env = {{"AWS_ACCESS_KEY_ID", ""}, {"AWS_SECRET_ACCESS_KEY", ""}, {"AWS_SESSION_TOKEN", ""},
                 {"AWS_CONFIG_FILE", "/nonexistent"}, {"AWS_SHARED_CREDENTIALS_FILE", "/nonexistent"}};
  const auto result = testing::run_child(options, dir.path());
  EXPECT_EQ(result.status, 0) << result.err;
  return result.out;
}

TEST(IamToken, MatchesBotocore) {
  struct Case {
    const char* name;
    std::string host;
    std::uint16_t port;
    std::string user;
    std::string region;
    StaticKeys keys;
  };
  const Case cases[] = {
      {"plain", "mydb.abc123.us-east-1.rds.amazonaws.com", 5432, "app", "us-east-1",
       {"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", std::nullopt}},
      {"session token", "db.example.com", 3306, "iam_user", "eu-west-2",
       {"ASIAEXAMPLE", "secret", domain::SecretString("FwoGZXIvYXdzE//token+with/slash=")}},
      {"user needing encoding", "db.example.com", 5432, "app user@x/y+z", "ap-southeast-1",
       {"AKID", "s", std::nullopt}},
      {"default https port", "db.example.com", 443, "u", "us-west-2", {"AKID", "s", std::nullopt}},
      {"keys with blanks kept", "db.example.com", 5432, "u", "us-east-1", {" AKID ", " sec ", std::nullopt}},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string expected = botocore_token(dir, c.host, c.port, c.user, c.region, c.keys);
    if (expected.empty()) GTEST_SKIP() << "no Debian python3 with botocore";
    const auto token = generate_rds_auth_token(c.host, c.port, c.user, c.region, c.keys, kSigningTime);
    EXPECT_EQ(token.str(), expected);
  }
}

TEST(IamToken, SigningTimeChangesTheToken) {
  const StaticKeys keys{"AKID", "secret", std::nullopt};
  const auto a = generate_rds_auth_token("h", 5432, "u", "us-east-1", keys, kSigningTime);
  const auto b = generate_rds_auth_token("h", 5432, "u", "us-east-1", keys, kSigningTime + 1s);
  EXPECT_NE(a.str(), b.str());
}

void expect_iam_error(const std::function<void()>& fn, const std::string& message) {
  try {
    fn();
    ADD_FAILURE() << "expected IAM_001: " << message;
  } catch (const lib::AppError& e) {
    EXPECT_EQ(e.code(), "IAM_001");
    EXPECT_EQ(e.message(), message);
  }
}

domain::ConnectionConfig iam_config() {
  domain::ConnectionConfig c;
  c.host = "db.example.com";
  c.port = 5432;
  domain::AuthConfig auth;
  auth.type = domain::AuthType::Iam;
  auth.username = " app ";
  auth.region = " us-east-1 ";
  auth.access_key_id = "AKID";
  auth.secret_access_key = domain::SecretString("secret");
  auth.password = domain::SecretString("stored-password");
  c.auth = auth;
  return c;
}

TEST(IamToken, SettingsAreCheckedInOrder) {
  const std::string region_msg =
      "invalid AWS region for IAM authentication: expected lowercase letters, digits and hyphens (1-64 chars)";
  struct Case {
    const char* name;
    std::function<void(domain::ConnectionConfig&)> change;
    std::string message;
  };
  const Case cases[] = {
      {"blank region", [](auto& c) { c.auth->region = "  "; }, "AWS region is required for IAM authentication"},
      {"capital region", [](auto& c) { c.auth->region = "US-east-1"; }, region_msg},
      {"underscore region", [](auto& c) { c.auth->region = "us_east_1"; }, region_msg},
      {"65-char region", [](auto& c) { c.auth->region = std::string(65, 'a'); }, region_msg},
      {"no user", [](auto& c) { c.auth->username.reset(); }, "a database username is required for IAM authentication"},
      {"no host", [](auto& c) { c.host.reset(); }, "a database host is required for IAM authentication"},
      {"no port", [](auto& c) { c.port.reset(); }, "a database port is required for IAM authentication"},
      {"no secret", [](auto& c) { c.auth->secret_access_key = domain::SecretString(" "); },
       "AWS access key id and secret access key are required"},
      {"blank profile falls back to missing keys",
       [](auto& c) {
         c.auth->profile = "  ";
         c.auth->access_key_id.reset();
       },
       "AWS access key id and secret access key are required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = iam_config();
    c.change(config);
    expect_iam_error([&] { apply_iam_token(config, kSigningTime); }, c.message);
  }
}

TEST(IamToken, TokenReplacesPasswordAndForcesTls) {
  auto config = iam_config();
  const auto out = apply_iam_token(config, kSigningTime);
  ASSERT_TRUE(out.auth->password);
  const StaticKeys keys{"AKID", "secret", std::nullopt};
  EXPECT_EQ(out.auth->password->str(),
            generate_rds_auth_token("db.example.com", 5432, "app", "us-east-1", keys, kSigningTime).str());
  ASSERT_TRUE(out.ssl);
  EXPECT_EQ(out.ssl->mode, domain::SslMode::Require);
  EXPECT_FALSE(out.ssl->ca_cert);
  EXPECT_EQ(config.auth->password->str(), "stored-password");  // the input is untouched

  domain::SslConfig prefer;
  prefer.mode = domain::SslMode::Prefer;
  prefer.ca_cert = "/ca.pem";
  config.ssl = prefer;
  const auto kept = apply_iam_token(config, kSigningTime);
  EXPECT_EQ(kept.ssl->mode, domain::SslMode::Prefer);
  EXPECT_EQ(kept.ssl->ca_cert, "/ca.pem");
}

TEST(IamToken, CredentialsFileSections) {
  const std::string text =
      "[default]\naws_access_key_id = D\n[ prod ]\naws_access_key_id = first\n# aws_secret_access_key = no\n"
      "aws_access_key_id=second\naws_secret_access_key = S\nnot a pair\n[Prod]\naws_session_token = wrong\n";
  const auto prod = parse_credentials_file(text, "prod");
  EXPECT_EQ(prod.access_key_id, "second");
  ASSERT_TRUE(prod.secret_access_key);
  EXPECT_EQ(prod.secret_access_key->str(), "S");
  EXPECT_FALSE(prod.session_token);
  EXPECT_FALSE(parse_credentials_file(text, "Prod").access_key_id);
}

TEST(IamToken, ProfileFromHomeDirectory) {
  TempDir home;
  std::filesystem::create_directories(home.path() / ".aws");
  std::ofstream(home.path() / ".aws" / "credentials")
      << "[ci]\naws_access_key_id = AKID\naws_secret_access_key = secret\n[half]\naws_access_key_id = X\n";
  const char* old_home = std::getenv("HOME");
  const std::string saved = old_home ? old_home : "";
  setenv("HOME", home.path().c_str(), 1);
  const auto from_profile = generate_rds_auth_token("h", 1, "u", "us-east-1", ProfileSource{"ci"}, kSigningTime);
  const auto from_keys =
      generate_rds_auth_token("h", 1, "u", "us-east-1", StaticKeys{"AKID", "secret", std::nullopt}, kSigningTime);
  EXPECT_EQ(from_profile.str(), from_keys.str());
  expect_iam_error([] { generate_rds_auth_token("h", 1, "u", "us-east-1", ProfileSource{"half"}, kSigningTime); },
                   "AWS profile 'half' is missing aws_access_key_id / aws_secret_access_key in ~/.aws/credentials");
  if (old_home) setenv("HOME", saved.c_str(), 1);
}

}  // namespace
}  // namespace quorvelin::providers::iam_token
