#include "providers/database/utils/tls_files/tls_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/error/app_error.h"

namespace quorvelin::providers::tls_files {
namespace {

namespace fs = std::filesystem;

struct Dir {
  fs::path path = fs::temp_directory_path() / ("qv-tls-files-" + std::to_string(::getpid()));
  Dir() { fs::create_directories(path); }
  ~Dir() { fs::remove_all(path); }
};

// An RSA key as PEM: plain PKCS#8, encrypted PKCS#8, or traditional encrypted.
std::string key_pem(const std::string& form, const std::string& pass) {
  EVP_PKEY* key = EVP_RSA_gen(2048);
  BIO* out = BIO_new(BIO_s_mem());
  if (form == "plain") {
    PEM_write_bio_PrivateKey(out, key, nullptr, nullptr, 0, nullptr, nullptr);
  } else if (form == "pkcs8") {
    PEM_write_bio_PKCS8PrivateKey(out, key, EVP_aes_256_cbc(), pass.data(), static_cast<int>(pass.size()), nullptr,
                                  nullptr);
  } else {
    PEM_write_bio_PrivateKey_traditional(out, key, EVP_aes_256_cbc(),
                                         reinterpret_cast<unsigned char*>(const_cast<char*>(pass.data())),
                                         static_cast<int>(pass.size()), nullptr, nullptr);
  }
  char* data = nullptr;
  long n = BIO_get_mem_data(out, &data);
  std::string text(data, static_cast<std::size_t>(n));
  BIO_free(out);
  EVP_PKEY_free(key);
  return text;
}

std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const lib::AppError& e) {
    return e.code() + " " + e.message();
  }
  return "no error";
}

TEST(TlsFiles, OnlyRegularFilesAreReadAndTheOthersNamed) {
  Dir dir;
  const fs::path fifo = dir.path / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path regular = dir.path / "ca.pem";
  std::ofstream(regular) << "certificate bytes";
  const fs::path locked = dir.path / "locked.pem";
  std::ofstream(locked) << "x";
  ::chmod(locked.c_str(), 0);
  struct Case {
    fs::path path;
    std::string expected;
  } cases[] = {
      {regular, "no error"},
      {fifo, "SYS_001 Failed to read TLS CA certificate '" + fifo.string() + "': not a regular file"},
      {dir.path, "SYS_001 Failed to read TLS CA certificate '" + dir.path.string() + "': it is a directory"},
      {dir.path / "none", "SYS_001 Failed to read TLS CA certificate '" + (dir.path / "none").string() +
                              "': No such file or directory"},
      {"/dev/zero", "SYS_001 Failed to read TLS CA certificate '/dev/zero': not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.string());
    std::string bytes;
    EXPECT_EQ(error_of([&] { bytes = read_checked(c.path.string(), "TLS CA certificate"); }), c.expected);
    if (c.expected == "no error") {
      EXPECT_EQ(bytes, "certificate bytes");
    }
  }
  // root reads any file whatever its mode; others get the kernel's refusal.
  if (::geteuid() != 0) {
    EXPECT_EQ(error_of([&] { read_checked(locked.string(), "TLS client key"); }),
              "SYS_001 Failed to read TLS client key '" + locked.string() + "': Permission denied");
  }
}

TEST(TlsFiles, EncryptedKeysNeedAPassPhraseThatOpensThem) {
  Dir dir;
  struct Case {
    const char* form;
    std::optional<std::string> pass;
    bool encrypted;
    std::string expected;
  } cases[] = {
      {"plain", std::nullopt, false, "no error"},
      {"pkcs8", std::nullopt, true, "VALID_007 The TLS client key '{}' is encrypted: enter its pass phrase to connect"},
      {"pkcs8", "wrong", true,
       "VALID_007 The pass phrase does not open the TLS client key '{}' (or its format is not supported)"},
      {"pkcs8", "right-pass", true, "no error"},
      {"traditional", std::nullopt, true,
       "VALID_007 The TLS client key '{}' is encrypted: enter its pass phrase to connect"},
      {"traditional", "wrong", true,
       "VALID_007 The pass phrase does not open the TLS client key '{}' (or its format is not supported)"},
      {"traditional", "right-pass", true, "no error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.form) + " " + c.pass.value_or("(none)"));
    const fs::path file = dir.path / (std::string(c.form) + ".key");
    std::string pem = key_pem(c.form, "right-pass");
    std::ofstream(file, std::ios::trunc) << pem;
    EXPECT_EQ(is_encrypted_key(pem), c.encrypted);
    std::optional<domain::SecretString> pass;
    if (c.pass) pass = domain::SecretString(*c.pass);
    std::string expected = c.expected;
    if (auto at = expected.find("{}"); at != std::string::npos) expected.replace(at, 2, file.string());
    std::string got = error_of([&] { check_key_file(file.string(), pass, "TLS client key"); });
    EXPECT_EQ(got, expected);
    EXPECT_EQ(got.find("wrong"), std::string::npos);
  }
}

TEST(TlsFiles, OpenSshKeysAreReadByTheirCipherName) {
  // "openssh-key-v1\0", then the cipher name: "none" for a plain key.
  auto key = [](const std::string& cipher) {
    std::string body = std::string("openssh-key-v1\0", 15);
    body += std::string("\0\0\0", 3) + static_cast<char>(cipher.size()) + cipher;
    body += std::string(16, 'x');
    std::string b64(4 * ((body.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()),
                            reinterpret_cast<const unsigned char*>(body.data()), static_cast<int>(body.size()));
    b64.resize(static_cast<std::size_t>(n));
    return "-----BEGIN OPENSSH PRIVATE KEY-----\n" + b64 + "\n-----END OPENSSH PRIVATE KEY-----\n";
  };
  EXPECT_FALSE(is_encrypted_key(key("none")));
  EXPECT_TRUE(is_encrypted_key(key("aes256-ctr")));
  EXPECT_FALSE(is_encrypted_key("-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n"));
}

// With the prompts refused, OpenSSL's own fallback no longer reads standard input,
// even when the right pass phrase waits there.
TEST(TlsFiles, NoPassPhraseIsEverReadFromStandardInput) {
  refuse_pass_phrase_prompts();
  std::string pem = key_pem("pkcs8", "right-pass");
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  ASSERT_EQ(::write(pipe_fds[1], "right-pass\n", 11), 11);
  ::close(pipe_fds[1]);
  const int saved = ::dup(STDIN_FILENO);
  ::dup2(pipe_fds[0], STDIN_FILENO);
  ::close(pipe_fds[0]);
  BIO* in = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(in, nullptr, nullptr, nullptr);
  BIO_free(in);
  char left[32] = {};
  const ssize_t unread = ::read(STDIN_FILENO, left, sizeof left);
  ::dup2(saved, STDIN_FILENO);
  ::close(saved);
  EXPECT_EQ(key, nullptr);
  EVP_PKEY_free(key);
  EXPECT_EQ(std::string(left, unread > 0 ? static_cast<std::size_t>(unread) : 0), "right-pass\n");
}

}  // namespace
}  // namespace quorvelin::providers::tls_files
