// Checks of the certificate and key files a connect hands to a TLS or SSH library,
// made before the library opens them: a library that opens a FIFO waits for a writer
// forever, and one that meets an encrypted key without its pass phrase asks for it on
// the terminal, which in the headless driver is the request stream. Also the
// process-wide refusal of such prompts, for any path these checks do not see.
//
// Safe from any thread. Errors are lib::AppError: SYS_001 "Failed to read {what}
// '{path}': {reason}" for a file that cannot be used, VALID_007 for an encrypted
// key without its pass phrase or with a wrong one; no message holds a pass phrase.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "domain/connections/connection_config.h"
#include "domain/connections/secret_string.h"

namespace quorvelin::providers::tls_files {

/// Makes every OpenSSL pass-phrase prompt of the process fail at once instead of
/// reading the terminal or standard input. Idempotent.
void refuse_pass_phrase_prompts();

/// A file read by try_read: its bytes and permission bits, or why it cannot be used.
struct FileRead {
  std::string bytes;
  unsigned mode = 0;
  std::string failure;  // empty when the file was read
};
/// Reads `path` as read_checked does, reporting a failure instead of throwing.
FileRead try_read(const std::string& path);

/// The bytes of `path`, opened without blocking (so a FIFO or device answers at
/// once) and only when it is a regular file we can read, of at most 4 MiB. `what`
/// names the file in the error ("TLS CA certificate", "SSH private key", ...).
std::string read_checked(const std::string& path, std::string_view what);

/// Bytes held in an anonymous memory file, mode 0600, for a library that reads only
/// paths: "/proc/self/fd/N" opens them while the holder lives, so the library reads
/// exactly the bytes a check read, never a file swapped since. Throws SYS_001
/// "Failed to hold the {what}: {reason}".
std::shared_ptr<void> hold_in_memory(std::string_view bytes, std::string_view what, std::string& path);

/// PEM text of an encrypted private key: PKCS#8 "ENCRYPTED PRIVATE KEY", a
/// traditional key with "Proc-Type: 4,ENCRYPTED", or an OpenSSH key with a cipher.
bool is_encrypted_key(std::string_view text);

/// Checks the text of a client key read from `path`: when it is encrypted, a pass
/// phrase is given and opens it (PEM keys; OpenSSH keys are left to libssh).
void check_key_text(std::string_view text, const std::string& path,
                    const std::optional<domain::SecretString>& pass_phrase, std::string_view what);

/// Checks a client key file: readable as above, and when it is encrypted, a pass
/// phrase is given and opens it (for PEM keys; OpenSSH keys are left to libssh).
/// `what` names the key in messages.
void check_key_file(const std::string& path, const std::optional<domain::SecretString>& pass_phrase,
                    std::string_view what);

/// The checks a connect of `config` needs before any library runs: each file of an
/// enabled TLS block (CA certificate, client certificate, client key with its pass
/// phrase) and the SSH tunnel's private key file.
void check_connection_files(const domain::ConnectionConfig& config);

}  // namespace quorvelin::providers::tls_files
