// The configuration operations of CredentialEncryptor: which fields of a connection
// configuration are secrets, in the order they are visited.
#include <array>
#include <string_view>

#include "base/error/app_error.h"
#include "base/crypto/credential_encryptor.h"

namespace quorvelin::lib {
namespace {

// One object of the configuration and the names of its text secrets. `fields` has room for the
// longest list; `count` ends the loop before the empty slots, so it must be changed together with
// the names.
struct SecretBlock {
  std::string_view name;  // empty: the top level
  std::array<std::string_view, 7> fields;
  std::size_t count;
};

constexpr std::string_view kCredentials = "credentials";
constexpr std::string_view kAuth = "auth";

// The order decides which failure a strict run throws: a bad auth password is reported before a
// bad connection string. "credentials" is missing from the list because it may hold any JSON value
// and is handled apart.
constexpr std::array<SecretBlock, 4> kSecretBlocks{{
    {kAuth, {"password", "token", "apiKey", "secretAccessKey", "sessionToken", "certificate", "privateKey"}, 7},
    {"", {"connectionString"}, 1},
    {"sshTunnel", {"password", "privateKey", "passphrase"}, 3},
    {"ssl", {"clientKeyPassword"}, 1},
}};

// Redact: DecryptLenient as far as a redacted answer shows it (redactable_config).
enum class Mode { Encrypt, Decrypt, DecryptLenient, Redact };

AppError shape_error(std::string_view path, std::string_view expected) {
  return AppError::from_json_error("invalid type for `" + std::string(path) + "`: expected " +
                                   std::string(expected));
}

std::string field_path(std::string_view block, std::string_view field) {
  return block.empty() ? std::string(field) : std::string(block) + "." + std::string(field);
}

// Holds the state of one pass over one configuration. The failure flag is never reset, so a new
// walker is built for each run.
template <class Json>
class SecretWalker {
 public:
  SecretWalker(const CredentialEncryptor& cipher, Mode mode) : cipher_(cipher), mode_(mode) {}

  Json run(const Json& config) {
    if (!config.is_object()) throw shape_error("config", "an object");
    // Changes go into a copy, so an exception halfway leaves the caller's configuration as it was.
    Json out = config;
    for (const SecretBlock& block : kSecretBlocks) {
      Json* target = block_of(out, block.name);
      if (target == nullptr) continue;
      for (std::size_t i = 0; i < block.count; ++i) text_field(*target, block.name, block.fields[i]);
      // Runs after the seven text fields of the same block, so their failures come first.
      if (block.name == kAuth) credentials_field(*target);
    }
    return out;
  }

  bool some_failed() const { return some_failed_; }

 private:
  // Returns a pointer into the copy that run() is changing, or null when there is nothing to
  // visit. An empty name selects the configuration itself.
  Json* block_of(Json& config, std::string_view name) {
    if (name.empty()) return &config;
    auto it = config.find(name);
    if (it == config.end() || it->is_null()) return nullptr;
    if (!it->is_object()) {
      // The lenient modes pass over such a block and leave its value in place.
      if (lenient()) return nullptr;
      throw shape_error(name, "an object");
    }
    return &*it;
  }

  // Replaces one text secret in place. A null value is treated like an absent one. A value of
  // another type throws in the strict modes, and is removed and flagged in the lenient ones.
  void text_field(Json& block, std::string_view block_name, std::string_view field) {
    auto it = block.find(field);
    if (it == block.end() || it->is_null()) return;
    if (!it->is_string()) {
      if (!lenient()) throw shape_error(field_path(block_name, field), "a string");
      drop(block, field);
      return;
    }
    // Refers to the string inside `*it`. The calls below return a new string before the assignment
    // replaces this one.
    const auto& text = it->template get_ref<const std::string&>();
    if (mode_ == Mode::Encrypt) {
      *it = cipher_.encrypt(text);
      return;
    }
    try {
      // The connection string is the one secret a redacted answer shows, masked.
      *it = mode_ == Mode::Redact && !(block_name.empty() && field == "connectionString") ? stand_in(text)
                                                                                            : cipher_.decrypt(text);
    } catch (const AppError&) {
      // Strict decryption passes the error on, which ends the whole run at this field.
      if (!lenient()) throw;
      drop(block, field);
    }
  }

  bool lenient() const { return mode_ == Mode::DecryptLenient || mode_ == Mode::Redact; }

  // Reads just the size of the stored text, so no key is needed. It throws for a malformed
  // envelope, which the callers turn into a removed field.
  static std::string stand_in(std::string_view stored) { return sealed_plaintext_size(stored) > 0 ? "*" : ""; }

  void credentials_field(Json& auth) {
    auto it = auth.find(kCredentials);
    if (it == auth.end() || it->is_null()) return;
    if (mode_ == Mode::Encrypt) {
      std::string text;
      // dump() throws when a string in the value is not valid UTF-8; that library exception
      // becomes an AppError here.
      try {
        text = it->dump();
      } catch (const std::exception& e) {
        throw AppError(ErrorCode::ENC_001, std::string("Failed to serialize credentials: ") + e.what());
      }
      *it = cipher_.encrypt(text);
      return;
    }
    if (!it->is_string()) return;  // a value stored before encryption existed
    try {
      if (mode_ == Mode::Redact) {
        *it = stand_in(it->template get_ref<const std::string&>());
        return;
      }
      // Encryption sealed the JSON text of the value, so a string was sealed with its quotes and
      // parses back to a string.
      std::string plain = cipher_.decrypt(it->template get_ref<const std::string&>());
      // Parsing without exceptions marks bad text as discarded. Text such as {"a":1}x is then kept
      // as a plain string instead of failing.
      Json parsed = Json::parse(plain, nullptr, false);
      *it = parsed.is_discarded() ? Json(std::move(plain)) : std::move(parsed);
    } catch (const AppError&) {
      if (!lenient()) throw;
      drop(auth, kCredentials);
    }
  }

  // Erasing invalidates the caller's iterator and any reference to the text, so callers must not
  // touch them after this.
  void drop(Json& block, std::string_view field) {
    block.erase(std::string(field));
    some_failed_ = true;
  }

  const CredentialEncryptor& cipher_;
  Mode mode_;
  bool some_failed_ = false;
};

// Takes the JSON type from the argument, so an ordered configuration is copied as ordered and
// keeps its key order.
template <class Json>
Json walk(const CredentialEncryptor& cipher, const Json& config, Mode mode) {
  return SecretWalker<Json>(cipher, mode).run(config);
}

template <class Json>
LenientDecryption<Json> walk_lenient(const CredentialEncryptor& cipher, const Json& config,
                                     Mode mode = Mode::DecryptLenient) {
  // run() throws for anything but an object, even in the lenient modes, so such a value is
  // returned unchanged before a walker is made.
  if (!config.is_object()) return {config, false};
  SecretWalker<Json> walker(cipher, mode);
  Json out = walker.run(config);
  return {std::move(out), walker.some_failed()};
}

}  // namespace

nlohmann::json CredentialEncryptor::encrypt_config(const nlohmann::json& config) const {
  return walk(*this, config, Mode::Encrypt);
}
nlohmann::ordered_json CredentialEncryptor::encrypt_config(const nlohmann::ordered_json& config) const {
  return walk(*this, config, Mode::Encrypt);
}
nlohmann::json CredentialEncryptor::decrypt_config(const nlohmann::json& config) const {
  return walk(*this, config, Mode::Decrypt);
}
nlohmann::ordered_json CredentialEncryptor::decrypt_config(const nlohmann::ordered_json& config) const {
  return walk(*this, config, Mode::Decrypt);
}
LenientDecryption<nlohmann::json> CredentialEncryptor::decrypt_config_lenient(
    const nlohmann::json& config) const {
  return walk_lenient(*this, config);
}
LenientDecryption<nlohmann::ordered_json> CredentialEncryptor::decrypt_config_lenient(
    const nlohmann::ordered_json& config) const {
  return walk_lenient(*this, config);
}
LenientDecryption<nlohmann::json> CredentialEncryptor::redactable_config(const nlohmann::json& config) const {
  return walk_lenient(*this, config, Mode::Redact);
}

}  // namespace quorvelin::lib
