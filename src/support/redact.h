// Secret redaction: masks passwords in free text before it is shown to the user,
// stored, returned in an error or written to the log.
//
// Two shapes of secret are masked with "***":
//  - the password in the user information of a URL, "scheme://user:password@host",
//    for every scheme; a Redis URL whose user information has no colon holds only a
//    password ("redis://secret@host"). A bare user name is kept.
//  - key/value pairs whose key is "password", "pgpassword" (at a word start or after
//    "_", any letter case) or "tlsCertificateKeyFilePassword", as in connection
//    strings, URL queries, environment listings and tool output; a quoted value
//    ('...' or "...") is masked whole.
//
// Thread safety: any thread may call redact_secrets at any time; the patterns are
// compiled once per process and only read afterwards. Never throws.
#pragma once

#include <string>
#include <string_view>

namespace quorvelin::support::redact {

/// A copy of `text` with the secrets masked; nothing but the matched parts changes.
std::string redact_secrets(std::string_view text);

/// Source text of the two shared patterns (PCRE2, UTF-8, Unicode classes), each
/// compiled once on first use.
std::string_view url_userinfo_pattern();
std::string_view key_value_pattern();

}  // namespace quorvelin::support::redact
