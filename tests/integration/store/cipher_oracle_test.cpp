// The credential cipher against independent implementations: Debian's argon2 command
// for the key derivation and python3-cryptography for the AES-256-GCM envelopes, in
// both directions.
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "base/error/app_error.h"
#include "base/crypto/credential_encryptor.h"
#include "base/crypto/master_key.h"
#include "support/test_env.h"

namespace quorvelin::lib {
namespace {

using testing::TempDir;

// Each byte gives two lowercase digits, high half first, so 0x3f becomes "3f". This is the form
// argon2 prints with -r and Python's bytes.hex() returns, so results compare as plain strings.
std::string hex(const std::uint8_t* data, std::size_t size) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < size; ++i) {
    out.push_back(digits[data[i] >> 4]);
    out.push_back(digits[data[i] & 15]);
  }
  return out;
}

// Strips trailing line ends only and leaves spaces alone. Both command-line tools end their output
// with a newline, which would break the string comparisons.
std::string trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

// Runs a shell command, feeding `input` on standard input; returns standard output.
std::string run(const std::string& command, const std::string& input, const TempDir& tmp) {
  // Input travels through a file and not the command line, so NUL and newline bytes reach the
  // program unchanged. The name is fixed, so each run overwrites the input of the one before.
  const auto in_path = tmp / "stdin.bin";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the shell opens it.
  std::ofstream(in_path, std::ios::binary) << input;
  FILE* pipe = ::popen((command + " < '" + in_path.string() + "'").c_str(), "r");
  std::string out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  // pclose waits for the child and returns its wait status. WEXITSTATUS has a meaning only after
  // WIFEXITED holds, hence the order below. A Python exception ends in a non-zero exit, so a
  // failed assert or tag check in the scripts shows up here as a test failure.
  int status = ::pclose(pipe);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << command << "\n" << out;
  return out;
}

// Returns an empty path when the program is absent. Under CI that is also recorded as a failure,
// while elsewhere the fixture merely skips.
std::string require_program(const char* name) {
  std::string path = testing::find_program(name);
  if (path.empty() && testing::running_in_ci()) ADD_FAILURE() << name << " is required under CI";
  return path;
}

// Seals with a random 12-byte nonce and no associated data; AESGCM appends its 16-byte tag to the
// ciphertext. For the 7 bytes of "hunter2" the base64 therefore covers 12 + 7 + 16 = 35 bytes. The
// envelope differs on each run, so tests compare decrypted text and not envelopes.
constexpr const char* kPythonEncrypt = R"py(
import base64, os, sys
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
key = bytes.fromhex(sys.argv[1]); plain = bytes.fromhex(sys.argv[2]); nonce = os.urandom(12)
print("enc:v2:" + base64.b64encode(nonce + AESGCM(key).encrypt(nonce, plain, None)).decode())
)py";

// Drops the seven characters of "enc:v2:", then splits the nonce from ciphertext and tag at byte
// 12. validate=True rejects characters outside the base64 alphabet, and decrypt raises if the tag
// does not match. The plaintext is printed as hex so that newlines or non-ASCII bytes in it
// survive the pipe.
constexpr const char* kPythonDecrypt = R"py(
import base64, sys
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
key = bytes.fromhex(sys.argv[1]); env = sys.stdin.read().strip()
assert env.startswith("enc:v2:")
raw = base64.b64decode(env[7:], validate=True)
print(AESGCM(key).decrypt(raw[:12], raw[12:], None).hex())
)py";

class CipherOracleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    argon2_ = require_program("argon2");
    python_ = require_program("python3");
    // A skip in SetUp keeps the test body from running, so the helpers below can rely on both
    // paths being set and both scripts being written.
    if (argon2_.empty() || python_.empty()) GTEST_SKIP() << "argon2 or python3 missing";
    std::ofstream(tmp_ / "encrypt.py") << kPythonEncrypt;
    std::ofstream(tmp_ / "decrypt.py") << kPythonDecrypt;
  }

  // The raw key bytes are the password on standard input and the first argument is the salt.
  // Memory is given in KiB, so 19456 is 19 MiB, and -l 32 asks for a 32-byte result, printed as 64
  // hex digits. Salt and parameters must agree with derive_cipher_key, or the comparison fails for
  // each key.
  std::string argon2_cli(const MasterKey& key) {
    std::string input(reinterpret_cast<const char*>(key.data()), key.size());
    return trim(run(argon2_ + " mosaic-pine-k7-granule -id -v 13 -t 2 -k 19456 -p 1 -l 32 -r", input, tmp_));
  }
  // Passes the plaintext as a hex argument. Empty text needs the explicit quotes, since otherwise
  // the shell would drop the argument and the script would find no sys.argv[2].
  std::string py_encrypt(const std::string& key_hex, const std::string& plain) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(plain.data());
    return trim(run(python_ + " '" + (tmp_ / "encrypt.py").string() + "' " + key_hex + " " +
                        (plain.empty() ? "''" : hex(p, plain.size())),
                    "", tmp_));
  }
  // The envelope goes in on standard input and the plaintext comes back as hex, so callers compare
  // it with hex() of the original bytes.
  std::string py_decrypt_hex(const std::string& key_hex, const std::string& envelope) {
    return trim(run(python_ + " '" + (tmp_ / "decrypt.py").string() + "' " + key_hex, envelope, tmp_));
  }

  TempDir tmp_;
  std::string argon2_;
  std::string python_;
};

TEST_F(CipherOracleTest, KeyDerivationAgreesWithTheArgon2Command) {
  MasterKey keys[3];
  // The first key counts from 0 to 31 and so starts with a NUL byte. The third falls from 255 in
  // steps of 7 to 255 - 217 = 38, which covers high byte values without wrapping.
  for (std::size_t i = 0; i < 32; ++i) {
    keys[0].data()[i] = static_cast<std::uint8_t>(i);
    keys[1].data()[i] = i % 2 ? '\n' : 0;  // bytes a line-oriented reader would mangle
    keys[2].data()[i] = static_cast<std::uint8_t>(0xff - 7 * i);
  }
  for (const MasterKey& key : keys) {
    SCOPED_TRACE(hex(key.data(), key.size()));
    const CipherKey derived = derive_cipher_key(key);
    EXPECT_EQ(hex(derived.data(), derived.size()), argon2_cli(key));
  }
}

TEST_F(CipherOracleTest, EnvelopesRoundTripThroughPythonBothWays) {
  CipherKey key;
  // Fills the key with 1, 4, 7 and so on up to 3 * 31 + 1 = 94, so that a swapped or shifted byte
  // would change it.
  for (std::size_t i = 0; i < key.size(); ++i) key.data()[i] = static_cast<std::uint8_t>(3 * i + 1);
  const std::string key_hex = hex(key.data(), key.size());
  const auto cipher = make_credential_encryptor(key);

  // Covers plain ASCII, multi-byte UTF-8 and a longer text. The last one comes back as 6000 hex
  // digits, more than the 4096-byte buffer in run(), so its output is collected over several
  // reads.
  const std::string texts[] = {"hunter2", "pässwörd ✓", std::string(3000, 'q')};
  for (const std::string& text : texts) {
    SCOPED_TRACE(text.substr(0, 16));
    const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
    EXPECT_EQ(py_decrypt_hex(key_hex, cipher->encrypt(text)), hex(p, text.size()));
    EXPECT_EQ(cipher->decrypt(py_encrypt(key_hex, text)), text);
  }
}

TEST_F(CipherOracleTest, PythonEnvelopeOfInvalidUtf8IsRefused) {
  CipherKey key;
  const std::string key_hex = hex(key.data(), key.size());
  const auto cipher = make_credential_encryptor(key);
  try {
    // The envelope itself is valid, so the refusal comes from the text check after decryption.
    // "ok" fills offsets 0 and 1, and 0xff, which cannot occur in UTF-8, sits at offset 2, the
    // position the message names.
    cipher->decrypt(py_encrypt(key_hex, std::string("ok\xff\xfe", 4)));
    FAIL() << "expected ENC_002";
  } catch (const AppError& e) {
    EXPECT_EQ(e.code(), "ENC_002");
    EXPECT_EQ(e.message(), "UTF-8 conversion failed: invalid utf-8 sequence at byte 2");
  }
}

// The whole chain from the key file: our read and derivation decrypt what Python
// sealed with the key the argon2 command derived from the same file.
TEST_F(CipherOracleTest, KeyFileToEnvelopeChainAgrees) {
  const MasterKey master = master_key::read_or_create(tmp_ / "data");
  const std::string cli_key = argon2_cli(master);
  const auto cipher = derive_credential_encryptor(master);
  EXPECT_EQ(cipher->decrypt(py_encrypt(cli_key, "s3cr3t")), "s3cr3t");
  // The expected value is "s3cr3t" in hex, two digits a character: 73 for s, 33 for 3, and so on.
  EXPECT_EQ(py_decrypt_hex(cli_key, cipher->encrypt("s3cr3t")), "733363723374");
}

}  // namespace
}  // namespace quorvelin::lib
