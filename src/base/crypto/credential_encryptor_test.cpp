/*
 * Tests the cipher on single secrets, on whole configurations and under concurrent first use. Two
 * fixture ciphers with different keys supply envelopes that are well formed but cannot be opened
 * by the other. Damaged envelopes are built by decoding a real one, changing its bytes and
 * encoding it again. The configuration tests start from one sample that fills the secret fields
 * and also holds similar names that must stay untouched. The last test compares the deferred
 * cipher with one derived up front.
 */
#include "base/crypto/credential_encryptor.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "base/error/app_error.h"
#include "base/crypto/base64.h"

namespace quorvelin::lib {
namespace {

using nlohmann::ordered_json;

// Gives consecutive byte values, so key_of(1) starts 1, 2, 3 and key_of(2) starts 2, 3, 4: the two
// differ at every position.
CipherKey key_of(std::uint8_t fill) {
  CipherKey key;
  for (std::size_t i = 0; i < key.size(); ++i) key.data()[i] = static_cast<std::uint8_t>(fill + i);
  return key;
}

// Skips the seven characters of "enc:v2:" and returns the nonce, ciphertext and tag.
std::vector<std::uint8_t> envelope_bytes(const std::string& envelope) {
  std::vector<std::uint8_t> out;
  std::string error;
  EXPECT_TRUE(base64::decode(std::string_view(envelope).substr(7), out, error)) << error;
  return out;
}

std::string envelope_of(std::vector<std::uint8_t> data) { return "enc:v2:" + base64::encode(data); }

class CredentialEncryptorTest : public ::testing::Test {
 protected:
  std::shared_ptr<const CredentialEncryptor> cipher_ = make_credential_encryptor(key_of(1));
  std::shared_ptr<const CredentialEncryptor> other_ = make_credential_encryptor(key_of(2));
};

TEST_F(CredentialEncryptorTest, RoundTripsWithFreshNonces) {
  // The last text is built with an explicit length of 10, since a plain literal would end at the
  // inner null byte.
  const std::string texts[] = {"p", "hunter2", "pässwörd ✓ 密码", std::string(5000, 'x'),
                               std::string("nul\0inside", 10)};
  for (const std::string& text : texts) {
    SCOPED_TRACE(text.substr(0, 20));
    const std::string first = cipher_->encrypt(text);
    const std::string second = cipher_->encrypt(text);
    ASSERT_TRUE(first.starts_with("enc:v2:"));
    // The same text under the same key must give two different envelopes, which shows that the
    // nonce is not fixed.
    EXPECT_NE(first, second);
    EXPECT_EQ(envelope_bytes(first).size(), 12 + text.size() + 16);
    EXPECT_EQ(cipher_->decrypt(first), text);
    EXPECT_EQ(cipher_->decrypt(second), text);
    EXPECT_EQ(sealed_plaintext_size(first), text.size());
  }
  EXPECT_EQ(cipher_->encrypt(""), "");
}

TEST_F(CredentialEncryptorTest, DecryptRefusesMalformedAndForeignEnvelopes) {
  std::string truncated = cipher_->encrypt("secret");
  auto raw = envelope_bytes(truncated);
  // "secret" makes 12 + 6 + 16 = 34 bytes. Cut to 20, the envelope still has its nonce but less
  // than the 28 bytes needed for nonce and tag.
  raw.resize(20);  // nonce and a few bytes, no tag
  struct Case {
    std::string stored;
    const char* code;
    std::string message;
  };
  // An empty code marks a row that must succeed, and its message is then the expected plaintext.
  // The text "not base64!!" has twelve characters, so it passes the length check and fails at the
  // space.
  const Case cases[] = {
      {"", "", ""},
      {"plain text", "", "plain text"},
      {"enc:", "ENC_002", "credential is encrypted under an unsupported scheme (legacy or unknown version)"},
      {"enc:v1:AAAA", "ENC_002", "credential is encrypted under an unsupported scheme (legacy or unknown version)"},
      {envelope_of(std::vector<std::uint8_t>(11, 7)), "ENC_005", "Encrypted data too short: 11 bytes (minimum 12)"},
      {"enc:v2:", "ENC_005", "Encrypted data too short: 0 bytes (minimum 12)"},
      {"enc:v2:not base64!!", "ENC_005", "Base64 decode failed: Invalid symbol 32, offset 3."},
      {envelope_of(raw), "ENC_002", "AES-GCM decrypt failed (wrong key or corrupted data): authentication tag missing"},
      {other_->encrypt("secret"), "ENC_002",
       "AES-GCM decrypt failed (wrong key or corrupted data): authentication tag mismatch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    if (*c.code == '\0') {
      EXPECT_EQ(cipher_->decrypt(c.stored), c.message);
      EXPECT_EQ(sealed_plaintext_size(c.stored), c.message.size());
      continue;
    }
    // What needs no key to refuse, the size reading refuses the same way; an
    // envelope only the key refuses is told by its size.
    const bool keyless = c.message.find("tag mismatch") == std::string::npos;
    // Runs a refused row twice, once through decrypt() and once through the size reading.
    for (const bool opening : {true, false}) {
      if (!opening && !keyless) {
        // The foreign envelope is well formed, so its size of 6 can be told although this key
        // cannot open it.
        EXPECT_EQ(sealed_plaintext_size(c.stored), std::string("secret").size());
        continue;
      }
      try {
        // The two calls return different types; casting both to void lets them share one
        // conditional expression.
        opening ? static_cast<void>(cipher_->decrypt(c.stored)) : static_cast<void>(sealed_plaintext_size(c.stored));
        ADD_FAILURE() << "expected " << c.code << (opening ? " from decrypt" : " from the size");
      } catch (const AppError& e) {
        EXPECT_EQ(e.code(), c.code);
        EXPECT_EQ(e.message(), c.message);
      }
    }
  }
}

TEST_F(CredentialEncryptorTest, ChangingAnyCharacterNeverYieldsAWrongPlaintext) {
  const std::string envelope = cipher_->encrypt("correct horse battery staple");
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=";
  // Starts behind the prefix, because a change there would turn the text into plaintext or an
  // unsupported scheme instead of a damaged envelope.
  for (std::size_t i = 7; i < envelope.size(); ++i) {
    std::string changed = envelope;
    // Moves to the next symbol, with '=' wrapping round to 'A'. The 56 bytes encode to 76
    // characters with one '=', so the loop also changes the padding and the last data symbol,
    // whose unused bits then become non-zero.
    changed[i] = alphabet[(alphabet.find(envelope[i]) + 1) % alphabet.size()];
    SCOPED_TRACE(i);
    try {
      cipher_->decrypt(changed);
      ADD_FAILURE() << "a changed envelope decrypted";
    } catch (const AppError& e) {
      EXPECT_TRUE(e.is(ErrorCode::ENC_002) || e.is(ErrorCode::ENC_005)) << e.code();
    }
  }
}

TEST_F(CredentialEncryptorTest, VerificationTokenChecksTheKey) {
  const std::string token = cipher_->make_verification_token();
  EXPECT_TRUE(token.starts_with("enc:v2:"));
  EXPECT_EQ(cipher_->decrypt(token).size(), 29u);
  EXPECT_TRUE(cipher_->verify_token(token));
  EXPECT_FALSE(other_->verify_token(token));
  // This text also has 29 characters, so a matching length alone must not pass.
  EXPECT_FALSE(cipher_->verify_token(cipher_->encrypt("some other label of 29 chars!")));
  // Three characters are not a whole base64 group; the decoding error must come back as false, not
  // as an exception.
  EXPECT_FALSE(cipher_->verify_token("enc:v2:%%%"));
  EXPECT_FALSE(cipher_->verify_token(""));
}

// "username", "clientKey" and the password under "options" are not in the secret list, so a walker
// that matched on field names alone would be caught.
ordered_json full_config() {
  return ordered_json::parse(R"({
    "type": "postgresql", "host": "db.local", "port": 5432,
    "connectionString": "postgres://u:pw@db.local/app",
    "auth": {"username": "u", "password": "pw", "token": "t", "apiKey": "k", "secretAccessKey": "s",
             "sessionToken": "st", "certificate": "cert", "privateKey": "pk",
             "credentials": {"type": "service_account", "keys": [1, 2]}},
    "sshTunnel": {"enabled": true, "username": "tunnel", "password": "spw", "privateKey": "spk",
                  "passphrase": "spp"},
    "ssl": {"mode": "require", "clientKey": "/k.pem", "clientKeyPassword": "ckp"},
    "options": {"password": "not a secret field"}
  })");
}

TEST_F(CredentialEncryptorTest, ConfigSecretsAreEncipheredAndComeBack) {
  const ordered_json plain = full_config();
  const ordered_json sealed = cipher_->encrypt_config(plain);
  const std::pair<const char*, const char*> secrets[] = {
      {"auth", "password"},      {"auth", "token"},         {"auth", "apiKey"},
      {"auth", "secretAccessKey"}, {"auth", "sessionToken"}, {"auth", "certificate"},
      {"auth", "privateKey"},    {"auth", "credentials"},   {"", "connectionString"},
      {"sshTunnel", "password"}, {"sshTunnel", "privateKey"}, {"sshTunnel", "passphrase"},
      {"ssl", "clientKeyPassword"},
  };
  // Starts as the plain configuration and takes over the sealed value of each listed secret. The
  // comparison below then fails if anything else changed.
  ordered_json expected_rest = plain;
  for (const auto& [block, field] : secrets) {
    SCOPED_TRACE(std::string(block) + "." + field);
    const ordered_json& value = *block ? sealed.at(block).at(field) : sealed.at(field);
    ASSERT_TRUE(value.is_string());
    EXPECT_TRUE(value.get<std::string>().starts_with("enc:v2:"));
    (*block ? expected_rest[block] : expected_rest)[field] = value;
  }
  EXPECT_EQ(sealed, expected_rest) << "only the secret fields may change";
  // The quotes matter: they search for the password as a complete JSON string.
  EXPECT_EQ(sealed.dump().find("\"pw\""), std::string::npos);
  // Credentials are sealed as compact JSON text with their keys in the original order.
  EXPECT_EQ(cipher_->decrypt(sealed["auth"]["credentials"].get<std::string>()),
            R"({"type":"service_account","keys":[1,2]})");

  const ordered_json opened = cipher_->decrypt_config(sealed);
  EXPECT_EQ(opened, plain);
  EXPECT_EQ(opened.dump(), plain.dump()) << "key order is kept";
}

TEST_F(CredentialEncryptorTest, AbsentNullAndEmptyFieldsStayAsTheyAre) {
  // Covers a null field, an empty text, a null block and blocks that are absent, in both
  // directions.
  const ordered_json config = ordered_json::parse(
      R"({"type": "sqlite", "auth": {"password": null, "token": ""}, "ssl": null})");
  EXPECT_EQ(cipher_->encrypt_config(config), config);
  EXPECT_EQ(cipher_->decrypt_config(config), config);
}

TEST_F(CredentialEncryptorTest, PlaintextFromBeforeEncryptionDecryptsToItself) {
  // The credentials here are a string without the prefix. It decrypts to itself, does not parse as
  // JSON and so stays a string.
  const ordered_json stored = ordered_json::parse(
      R"({"connectionString": "mysql://x", "auth": {"password": "old", "credentials": "not json"}})");
  EXPECT_EQ(cipher_->decrypt_config(stored), stored);

  ordered_json string_credentials = stored;
  // The trailing x makes the decrypted text invalid JSON, so it must come back as text and not as
  // an object.
  string_credentials["auth"]["credentials"] = cipher_->encrypt("{\"a\":1}x");
  EXPECT_EQ(cipher_->decrypt_config(string_credentials)["auth"]["credentials"], "{\"a\":1}x");
}

TEST_F(CredentialEncryptorTest, LenientDecryptionDropsOnlyTheFieldsItCannotRead) {
  ordered_json sealed = cipher_->encrypt_config(full_config());
  // Three different causes follow: a foreign key, an unsupported scheme, and "AAAA", which decodes
  // to three bytes and is too short for a nonce.
  sealed["auth"]["token"] = other_->encrypt("t");
  sealed["sshTunnel"]["passphrase"] = "enc:v1:legacy";
  sealed["auth"]["credentials"] = "enc:v2:AAAA";

  const auto result = cipher_->decrypt_config_lenient(sealed);
  EXPECT_TRUE(result.some_failed);
  ordered_json expected = full_config();
  expected["auth"].erase("token");
  expected["auth"].erase("credentials");
  expected["sshTunnel"].erase("passphrase");
  EXPECT_EQ(result.config, expected);

  // The counterpart without damage: the flag must stay false and no field may be lost.
  const auto clean = cipher_->decrypt_config_lenient(cipher_->encrypt_config(full_config()));
  EXPECT_FALSE(clean.some_failed);
  EXPECT_EQ(clean.config, full_config());
}

TEST_F(CredentialEncryptorTest, StrictDecryptionStopsAtTheFirstFailure) {
  ordered_json sealed = cipher_->encrypt_config(full_config());
  // "ssl" is the last block visited, so the error must still surface after the other secrets have
  // been decrypted.
  sealed["ssl"]["clientKeyPassword"] = other_->encrypt("x");
  try {
    cipher_->decrypt_config(sealed);
    FAIL() << "expected ENC_002";
  } catch (const AppError& e) {
    EXPECT_TRUE(e.is(ErrorCode::ENC_002));
  }
}

TEST_F(CredentialEncryptorTest, SecretFieldsOfTheWrongTypeAreRefused) {
  // The wrong type appears as a field in a block, as the top-level field, as a whole block and as
  // the configuration itself.
  const char* configs[] = {R"({"auth": {"password": 5}})", R"({"connectionString": ["x"]})",
                           R"({"sshTunnel": "text"})", R"([1, 2])"};
  for (const char* text : configs) {
    SCOPED_TRACE(text);
    const auto config = nlohmann::json::parse(text);
    EXPECT_THROW(cipher_->encrypt_config(config), AppError);
    try {
      cipher_->decrypt_config(config);
      ADD_FAILURE();
    } catch (const AppError& e) {
      EXPECT_TRUE(e.is(ErrorCode::SYS_002)) << e.to_string();
    }
    // Lenient decryption removes the two bad fields, and returns the text block and the array
    // unchanged.
    EXPECT_NO_THROW(cipher_->decrypt_config_lenient(config));
  }
}

// The key is derived on first use, possibly by several threads at once: every one of
// them must see the same key as the cipher derived up front.
TEST(DeferredCredentialEncryptor, AgreesWithTheUpFrontCipherFromManyThreads) {
  MasterKey master;
  // Spreads distinct values over the key bytes, and the stranger below differs from them in a
  // single bit.
  for (std::size_t i = 0; i < master.size(); ++i) master.data()[i] = static_cast<std::uint8_t>(7 * i + 3);
  MasterKey stranger = master;
  stranger.data()[0] ^= 1;
  const auto upfront = derive_credential_encryptor(master);
  const std::string sealed = upfront->encrypt("s3cr3t");

  const auto deferred = make_deferred_credential_encryptor(master);
  // Neither this call nor the next needs a key, so the derivation is still pending when the
  // threads start.
  EXPECT_EQ(deferred->decrypt("plain text"), "plain text");
  EXPECT_EQ(deferred->encrypt(""), "");
  // Both vectors get their full size before the threads start. Each thread writes its own element,
  // so no lock is needed and no element moves.
  std::vector<std::string> opened(8);
  std::vector<std::string> resealed(8);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < opened.size(); ++t) {
    // `t` is captured by value, because the loop changes it while the threads run.
    threads.emplace_back([&, t] {
      opened[t] = deferred->decrypt(sealed);
      resealed[t] = deferred->encrypt("from " + std::to_string(t));
    });
  }
  // The results may be read only after the joins.
  for (auto& thread : threads) thread.join();
  for (std::size_t t = 0; t < opened.size(); ++t) {
    EXPECT_EQ(opened[t], "s3cr3t");
    // Opening with the other cipher shows that the threads sealed under the same key, not merely
    // that the deferred cipher agrees with itself.
    EXPECT_EQ(upfront->decrypt(resealed[t]), "from " + std::to_string(t));
  }
  const auto wrong = make_deferred_credential_encryptor(stranger);
  // A one-bit difference in the master key must give a different derived key, so the token is
  // refused.
  EXPECT_FALSE(wrong->verify_token(upfront->make_verification_token()));
  try {
    wrong->decrypt(sealed);
    FAIL() << "a different master key opened the envelope";
  } catch (const AppError& e) {
    EXPECT_EQ(e.code(), "ENC_002");
  }
}

}  // namespace
}  // namespace quorvelin::lib
