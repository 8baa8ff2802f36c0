/*
 * Moves the secrets of a connection between their stored, deciphered and redacted forms, and
 * merges a submitted configuration with the stored one. Whole configurations pass through the
 * cipher as JSON and are read back from it; a null cipher leads to the plaintext guard instead.
 * The merge settles single fields through resolve_secret_field(), and for a partly masked
 * connection string it needs the stored one already deciphered, as
 * decrypt_stored_connection_string() returns it.
 */
#include "domain/connections/connection_secrets.h"

#include <algorithm>
#include <cstdlib>

#include "domain/connections/connection_string_mask.h"
#include "base/error/app_error.h"

namespace quorvelin::domain {
namespace {

using lib::AppError;
using lib::ErrorCode;

// A value in the legacy form becomes unset instead of being carried over; other values pass
// through unchanged.
OptSecret without_legacy(const OptSecret& value) {
  if (value && is_legacy_ciphertext(value->view())) return std::nullopt;
  return value;
}

// Credentials may be any JSON value, but only a string can hold ciphertext, and get_ref() to a
// string needs that type checked first.
bool credentials_legacy(const std::optional<Json>& value) {
  return value && value->is_string() && is_legacy_ciphertext(value->get_ref<const std::string&>());
}

// Filters a block that merge_stored_secrets() copied whole from the stored configuration; the
// flags choose the block. The fields listed here match those the merge resolves one by one, so a
// new secret field belongs in both places.
void drop_legacy_block_secrets(ConnectionConfig& c, bool auth, bool tunnel) {
  if (auth && c.auth) {
    for (OptSecret* s : {&c.auth->password, &c.auth->token, &c.auth->api_key, &c.auth->secret_access_key,
                         &c.auth->session_token, &c.auth->certificate, &c.auth->private_key}) {
      *s = without_legacy(*s);
    }
    if (credentials_legacy(c.auth->credentials)) c.auth->credentials.reset();
  }
  if (tunnel && c.ssh_tunnel) {
    for (OptSecret* s : {&c.ssh_tunnel->password, &c.ssh_tunnel->private_key, &c.ssh_tunnel->passphrase}) {
      *s = without_legacy(*s);
    }
  }
}

}  // namespace

// For example, "enc:abc" is legacy, while "enc:v2:abc" and "abc" are not.
bool is_legacy_ciphertext(std::string_view text) { return text.starts_with("enc:") && !text.starts_with("enc:v2:"); }

// A configuration without secrets passes before the environment is read. Otherwise the variable
// must be exactly "1": unset, empty or "true" all throw.
void guard_plaintext_credentials(const ConnectionConfig& config) {
  if (!config.holds_secret()) return;
  const char* allow = std::getenv(kAllowPlaintextEnv);
  if (allow != nullptr && std::string_view(allow) == "1") return;
  throw AppError(ErrorCode::ENC_003, "credential encryption unavailable; refusing to persist secrets in plaintext");
}

ConnectionConfig encrypt_config(const SecretCipher& cipher, const ConnectionConfig& config) {
  ConnectionConfig out = ConnectionConfig::from_json(cipher.encrypt_config(config.to_json()));
  out.credentials_need_reentry = false;
  return out;
}

ConnectionConfig decrypt_config(const SecretCipher& cipher, const ConnectionConfig& config) {
  return ConnectionConfig::from_json(cipher.decrypt_config(config.to_json()));
}

ConnectionConfig decrypt_config_lenient(const SecretCipher& cipher, const ConnectionConfig& config) {
  auto result = cipher.decrypt_config_lenient(config.to_json());
  ConnectionConfig out = ConnectionConfig::from_json(result.config);
  // The flag is only ever raised here; without a failure it stays as from_json() returned it.
  if (result.some_failed) out.credentials_need_reentry = true;
  return out;
}

void decrypt_for_read(const SecretCipher* cipher, Connection& connection) {
  if (cipher != nullptr) {
    connection.config = decrypt_config_lenient(*cipher, connection.config);
  } else {
    guard_plaintext_credentials(connection.config);
  }
}

// Redaction runs last on both paths, so plaintext that the guard lets through is masked as well.
// If the guard throws, the connection is left unredacted.
void redact_for_list(const SecretCipher* cipher, Connection& connection) {
  if (cipher != nullptr) {
    auto result = cipher->redactable_config(connection.config.to_json());
    connection.config = ConnectionConfig::from_json(result.config);
    if (result.some_failed) connection.config.credentials_need_reentry = true;
  } else {
    guard_plaintext_credentials(connection.config);
  }
  connection.config.redact_secrets();
}

void decrypt_for_secret_use(const SecretCipher* cipher, Connection& connection) {
  if (cipher != nullptr) {
    // The assignment happens only after deciphering has succeeded, so a throw leaves the
    // connection's configuration as it was.
    connection.config = decrypt_config(*cipher, connection.config);
  } else {
    guard_plaintext_credentials(connection.config);
  }
}

ConnectionConfig encrypt_for_storage(const SecretCipher* cipher, const ConnectionConfig& config) {
  if (cipher != nullptr) return encrypt_config(*cipher, config);
  guard_plaintext_credentials(config);
  ConnectionConfig out = config;
  out.credentials_need_reentry = false;
  return out;
}

// Without a cipher the text comes back unchanged; guard_plaintext_credentials() is not called from
// here.
std::string encrypt_value(const SecretCipher* cipher, std::string_view text) {
  return cipher != nullptr ? cipher->encrypt(text) : std::string(text);
}

// An unset field means keep, an empty one means clear, and text means replace. With "old" stored,
// unset gives "old" as it stands (unless legacy), "" gives nothing, and "new" gives "new"
// enciphered. The stored value is already in stored form, so it must not be enciphered again.
OptSecret resolve_secret_field(const SecretCipher* cipher, const OptSecret& submitted, const OptSecret& stored) {
  if (!submitted) return without_legacy(stored);
  if (submitted->empty()) return std::nullopt;
  return SecretString(encrypt_value(cipher, submitted->view()));
}

// An empty result means either that no string is stored or that deciphering failed. The failure is
// not passed on, so merge_stored_secrets() can still fall back to the stored text.
std::optional<SecretString> decrypt_stored_connection_string(const SecretCipher* cipher, const ConnectionConfig& stored) {
  if (!stored.connection_string) return std::nullopt;
  if (cipher == nullptr) return stored.connection_string;
  try {
    return SecretString(cipher->decrypt(stored.connection_string->view()));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

ConnectionConfig merge_stored_secrets(const SecretCipher* cipher, const ConnectionConfig& submitted,
                                      const ConnectionConfig& stored, const std::optional<SecretString>& stored_plain_cs) {
  ConnectionConfig out = submitted;
  if (!out.auth && stored.auth) {
    out.auth = stored.auth;
    drop_legacy_block_secrets(out, true, false);
  } else if (out.auth) {
    AuthConfig& a = *out.auth;
    // A named local, because s may refer to it until the end of the block; its unset fields mean
    // that nothing is stored to keep.
    const AuthConfig empty;
    const AuthConfig& s = stored.auth ? *stored.auth : empty;
    a.password = resolve_secret_field(cipher, a.password, s.password);
    a.api_key = resolve_secret_field(cipher, a.api_key, s.api_key);
    a.token = resolve_secret_field(cipher, a.token, s.token);
    a.private_key = resolve_secret_field(cipher, a.private_key, s.private_key);
    a.certificate = resolve_secret_field(cipher, a.certificate, s.certificate);
    a.secret_access_key = resolve_secret_field(cipher, a.secret_access_key, s.secret_access_key);
    a.session_token = resolve_secret_field(cipher, a.session_token, s.session_token);
    // Submitted credentials are enciphered as their dumped text and kept as a JSON string, the
    // form credentials_legacy() looks for.
    if (!a.credentials) {
      a.credentials = credentials_legacy(s.credentials) ? std::nullopt : s.credentials;
    } else {
      // A JSON null never reaches here: the reader takes it as absent.
      a.credentials = Json(encrypt_value(cipher, a.credentials->dump()));
    }
  }
  if (!out.ssh_tunnel && stored.ssh_tunnel) {
    out.ssh_tunnel = stored.ssh_tunnel;
    drop_legacy_block_secrets(out, false, true);
  } else if (out.ssh_tunnel) {
    SSHTunnelConfig& t = *out.ssh_tunnel;
    const SSHTunnelConfig empty;
    const SSHTunnelConfig& s = stored.ssh_tunnel ? *stored.ssh_tunnel : empty;
    t.password = resolve_secret_field(cipher, t.password, s.password);
    t.private_key = resolve_secret_field(cipher, t.private_key, s.private_key);
    t.passphrase = resolve_secret_field(cipher, t.passphrase, s.passphrase);
  }
  // Only a submitted ssl block is merged; a stored one is not copied in when the submission has
  // none.
  if (out.ssl) {
    const OptSecret none;
    out.ssl->client_key_password =
        resolve_secret_field(cipher, out.ssl->client_key_password, stored.ssl ? stored.ssl->client_key_password : none);
  }
  if (!out.connection_string) {
    out.connection_string = without_legacy(stored.connection_string);
  } else if (out.connection_string->empty()) {
    out.connection_string.reset();
  } else if (is_redacted_connection_string(out.connection_string->view())) {
    // Masked whole, it carries nothing of its own: the stored one stays.
    if (out.connection_string->view() == kRedactionSentinel) {
      out.connection_string = without_legacy(stored.connection_string);
    } else if (stored_plain_cs) {
      // Partly masked: edits outside the mask are kept, the stored secrets go back in, and the
      // result is enciphered anew. Restoring may throw VALID_007.
      out.connection_string = SecretString(
          encrypt_value(cipher, restore_connection_string_password(out.connection_string->view(), stored_plain_cs->view())));
    } else {
      // With no deciphered text to restore from, the stored string wins and the submitted edits
      // are dropped.
      out.connection_string = without_legacy(stored.connection_string);
    }
  } else {
    out.connection_string = SecretString(encrypt_value(cipher, out.connection_string->view()));
  }
  out.clear_has_flags();
  out.credentials_need_reentry = false;
  return out;
}

namespace {

// Only the first colon separates, so a password may contain colons itself. The mask counts both as
// a password after a user name and as the whole user information.
bool userinfo_redacted(std::string_view text) {
  const auto range = find_userinfo(text);
  if (!range) return false;
  const std::string_view userinfo = text.substr(range->first, range->second - range->first);
  const std::size_t colon = userinfo.find(':');
  if (colon != std::string_view::npos) return userinfo.substr(colon + 1) == kRedactionSentinel;
  return userinfo == kRedactionSentinel;
}

// The offsets fit only the text that the parameter was found in.
std::string_view value_of(std::string_view text, const SecretParameter& p) {
  return text.substr(p.value_begin, p.value_end - p.value_begin);
}

}  // namespace

bool is_redacted_connection_string(std::string_view text) {
  if (text == kRedactionSentinel || userinfo_redacted(text)) return true;
  for (const auto& p : find_secret_parameters(text)) {
    if (value_of(text, p) == kRedactionSentinel) return true;
  }
  return false;
}

std::string restore_connection_string_password(std::string_view submitted, std::string_view stored_plain) {
  const auto fail = [](const char* message) { return AppError(ErrorCode::VALID_007, message); };
  std::string out(submitted);
  // Parameters first, from the back: the user information comes before them
  // and keeps its place.
  const auto stored_parameters = find_secret_parameters(stored_plain);
  const auto parameters = find_secret_parameters(submitted);
  // Replacing from the back keeps the earlier offsets valid, provided the parameters come in text
  // order. Going forwards, a value at 40 that grew by six characters would push one at 60 to 66,
  // and its recorded offsets would miss it.
  for (auto it = parameters.rbegin(); it != parameters.rend(); ++it) {
    // A value that is not the mask was typed anew and stays as submitted.
    if (value_of(submitted, *it) != kRedactionSentinel) continue;
    // Parameters are matched by key, not by position; if a key is stored twice, the first one is
    // used.
    const auto kept = std::find_if(stored_parameters.begin(), stored_parameters.end(),
                                   [&](const SecretParameter& s) { return s.key == it->key; });
    if (kept == stored_parameters.end()) {
      throw fail("stored connection string has no password to restore into the redacted parameter");
    }
    out.replace(it->value_begin, it->value_end - it->value_begin, value_of(stored_plain, *kept));
  }
  if (!userinfo_redacted(submitted)) return out;
  const auto stored_range = find_userinfo(stored_plain);
  std::string_view password;
  if (stored_range) {
    const std::string_view userinfo = stored_plain.substr(stored_range->first, stored_range->second - stored_range->first);
    const std::size_t colon = userinfo.find(':');
    if (colon != std::string_view::npos) password = userinfo.substr(colon + 1);
  }
  // Covers stored text with no user information, with no colon in it, or with nothing after the
  // colon.
  if (password.empty()) throw fail("stored connection string has no password to restore into the redacted URI");
  const auto range = find_userinfo(out);
  const std::string_view userinfo = std::string_view(out).substr(range->first, range->second - range->first);
  const std::size_t colon = userinfo.find(':');
  // The user name comes from the submission and only the password from the store: "amy:" plus the
  // mask over a stored "bob:s3" gives "amy:s3". The result is a string of its own because userinfo
  // is a view into out, which the replace below changes.
  const std::string replacement = colon != std::string_view::npos
                                      ? std::string(userinfo.substr(0, colon)) + ":" + std::string(password)
                                      : ":" + std::string(password);
  out.replace(range->first, range->second - range->first, replacement);
  return out;
}

}  // namespace quorvelin::domain
