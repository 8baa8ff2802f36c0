// The bearer token agents present to the local MCP server: 64 hex digits, kept
// enciphered in `app_secrets` under "mcp.token" and created on first use.
#pragma once

#include <string>
#include <string_view>

#include "domain/connections/secret_string.h"

namespace quorvelin::lib {
class CredentialEncryptor;
class Storage;
}  // namespace quorvelin::lib

namespace quorvelin::services::mcp::commands {

/// 32 bytes of the secure random source as lower-case hex. Throws ENC_001.
domain::SecretString generate_token();

/// The cipher's envelope of `token`; MCP_003 without a cipher or when it fails.
std::string encrypt_token(const lib::CredentialEncryptor* cipher, std::string_view token);

/// The stored token, created when there is none. Two first callers at once get the
/// same token: the first insert wins and both read the row back. MCP_003 without a
/// cipher or when the stored value cannot be deciphered; store errors as AppError.
domain::SecretString read_or_create_token(const lib::Storage& storage);

/// Stores `envelope` (an enciphered token) as the token, replacing any other.
void replace_token(const lib::Storage& storage, std::string_view envelope);

}  // namespace quorvelin::services::mcp::commands
