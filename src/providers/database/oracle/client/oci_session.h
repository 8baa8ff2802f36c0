// The statement layer over the client library's C interface: the process's
// environment, sessions, statements, binds, defines, fetches and LOB reads,
// through the entry points the loader resolved.
//
// One environment per context, created in threaded mode with AL32UTF8 for both
// character sets. Each connection owns its handles and is used from one thread,
// except `break_execution`, which runs OCIBreak + OCIReset on a second error
// handle of its own. Statements keep their session alive, so the session ends
// only after its last statement is released.
//
// Errors: every failing call throws ClientError with the library's record
// ("ORA-nnnnn: message", made valid UTF-8).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "providers/database/oracle/client/client.h"
#include "providers/database/oracle/client/oci_api.h"

namespace quorvelin::providers::oracle_client::oci {

/// The resolved entry points.
struct Api {
#define QV_OCI_API_MEMBER(name) name##_fn name = nullptr;
  QV_OCI_ENTRY_POINTS(QV_OCI_API_MEMBER)
#undef QV_OCI_API_MEMBER
};

/// Oldest client major the layer calls into (the 8-byte row count and the
/// 64-bit LOB calls come with 12.1).
inline constexpr int kMinimumMajor = 12;
/// The most a LOB may hold to be read whole.
inline constexpr std::uint64_t kMaxLobBytes = std::uint64_t{1} << 30;
/// Characters (CLOB) or bytes (BLOB) asked for per LOB read.
inline constexpr std::uint64_t kLobChunk = 32768;

/// Creates the environment; throws ClientError when the library refuses.
std::unique_ptr<Context> open_context(const Api& api, const ContextParams& params);

/// The text of a NUMBER in its 22-byte VARNUM form (length byte first): digits,
/// "-" and "." only, whatever the session's NLS settings.
std::string number_text(const unsigned char* varnum);
/// `text` with each invalid UTF-8 sequence replaced by U+FFFD.
std::string valid_utf8(std::string_view text);

}  // namespace quorvelin::providers::oracle_client::oci
