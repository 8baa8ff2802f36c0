// The Amazon RDS IAM authentication token: an AWS Signature Version 4 presigned
// "connect" request for one database user, host and port, signed with keys given
// with the connection or read from a profile of ~/.aws/credentials. No network
// request is made and no AWS environment variable is read.
//
// Pure apart from reading the credentials file and the clock; safe from any thread.
// Errors: lib::AppError IAM_001 with a specific message.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "domain/connections/connection_config.h"
#include "domain/connections/secret_string.h"

namespace quorvelin::providers::iam_token {

struct ProfileSource {
  std::string name;
};
struct StaticKeys {
  std::string access_key_id;
  domain::SecretString secret_access_key;
  std::optional<domain::SecretString> session_token;
};
using IamCredentialSource = std::variant<ProfileSource, StaticKeys>;

/// 1 to 64 bytes of [a-z0-9-].
void validate_region(std::string_view region);

/// The token "host:port/?Action=connect&DBUser=...&X-Amz-...", valid for 900 s
/// from `signing_time`.
domain::SecretString generate_rds_auth_token(const std::string& host, std::uint16_t port, const std::string& user,
                                             const std::string& region, const IamCredentialSource& source,
                                             std::chrono::system_clock::time_point signing_time =
                                                 std::chrono::system_clock::now());

/// For `auth.type` iam: a copy of the settings with the token as `auth.password`
/// and TLS forced (absent or "disable" becomes "require"). Other settings are
/// returned unchanged.
domain::ConnectionConfig apply_iam_token(const domain::ConnectionConfig& config,
                                         std::chrono::system_clock::time_point signing_time =
                                             std::chrono::system_clock::now());

/// The keys of one profile in credentials-file text (last value wins).
struct ProfileKeys {
  std::optional<std::string> access_key_id;
  std::optional<domain::SecretString> secret_access_key;
  std::optional<domain::SecretString> session_token;
};
ProfileKeys parse_credentials_file(std::string_view text, std::string_view profile);

}  // namespace quorvelin::providers::iam_token
