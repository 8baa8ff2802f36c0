/*
 * Tests the token functions against a real store file, migrated afresh for each test in its own
 * temporary directory. Rows are checked through the sqlite3 command line tool, a second connection
 * that sees only what was committed. The cases cover a race between first callers, stored values
 * that must be read or refused, and enciphering with and without a cipher.
 */
#include "services/mcp/access_token.h"

#include <cstdio>
#include <latch>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/crypto/credential_encryptor.h"
#include "base/error/app_error.h"
#include "base/store/migrations.h"
#include "base/store/storage.h"
#include "support/test_env.h"

namespace quorvelin::services::mcp::commands {
namespace {

// Only the first key byte comes from the seed, so ciphers made with 7 and 9 have different keys.
std::shared_ptr<const lib::CredentialEncryptor> test_cipher(std::uint8_t seed) {
  lib::CipherKey key;
  key.data()[0] = seed;
  return lib::make_credential_encryptor(key);
}

// Returns the command's standard output without its trailing newlines, so that a query for one
// value can be compared directly. A pipe that cannot be opened gives an empty string.
std::string run(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buf[512];
  while (std::fgets(buf, sizeof buf, pipe) != nullptr) out += buf;
  pclose(pipe);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

class AccessTokenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = (dir_ / "store.db").string();
    connection_ = lib::open_store(path_);
    std::ostringstream quiet;
    lib::run_migrations(*connection_, quiet);
  }

  lib::Storage storage(std::shared_ptr<const lib::CredentialEncryptor> cipher) const {
    return lib::Storage(connection_, std::move(cipher));
  }

  // Writes the value as given, past the cipher, so a test can plant plain or damaged text. It is a
  // bare INSERT: a row already under the key makes it conflict.
  void store_value(const std::string& value) {
    auto guard = connection_->lock();
    lib::Statement q(guard.db(), "INSERT INTO app_secrets (key, value) VALUES ('mcp.token', ?1)");
    q.bind(1, value);
    q.run();
  }

  // The SQL is put between double quotes for the shell, so text literals in it need single quotes.
  // The tool waits up to 5,000 ms for a locked store.
  std::string sqlite(const std::string& sql) const {
    return run("sqlite3 -cmd '.timeout 5000' '" + path_ + "' \"" + sql + "\"");
  }

  quorvelin::testing::TempDir dir_;
  std::string path_;
  std::shared_ptr<lib::StoreConnection> connection_;
};

TEST_F(AccessTokenTest, GeneratedTokensAreDistinctLowerHex) {
  const auto a = generate_token();
  const auto b = generate_token();
  EXPECT_TRUE(std::regex_match(a.str(), std::regex("[0-9a-f]{64}")));
  EXPECT_NE(a, b);
}

// Whichever thread inserts first, all eight must return the same token, and one row must be left
// whose value contains it only in enciphered form.
TEST_F(AccessTokenTest, ConcurrentFirstCallsShareOneEncipheredToken) {
  const auto cipher = test_cipher(7);
  const auto store = storage(cipher);
  constexpr int kCallers = 8;
  std::vector<std::string> tokens(kCallers);
  // Holds every thread until the eighth has arrived, so that the calls overlap as far as possible
  // and several can find no row.
  std::latch go(kCallers);
  std::vector<std::thread> threads;
  for (int i = 0; i < kCallers; ++i) {
    // The index is captured by value because the loop goes on changing it; each thread writes only
    // its own element, so the vector needs no lock.
    threads.emplace_back([&, i] {
      go.arrive_and_wait();
      tokens[i] = read_or_create_token(store).str();
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& t : tokens) EXPECT_EQ(t, tokens[0]);
  EXPECT_TRUE(std::regex_match(tokens[0], std::regex("[0-9a-f]{64}")));

  EXPECT_EQ(sqlite("SELECT count(*) FROM app_secrets"), "1");
  const auto value = sqlite("SELECT value FROM app_secrets WHERE key = 'mcp.token'");
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(value.rfind("enc:v2:", 0), 0u) << value;
  EXPECT_EQ(value.find(tokens[0]), std::string::npos);
  EXPECT_EQ(cipher->decrypt(value), tokens[0]);
  EXPECT_TRUE(std::regex_match(sqlite("SELECT updated_at FROM app_secrets"),
                               std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d(\.(\d{3}|\d{6}|\d{9}))?\+00:00)")));
  // Later calls read the same row rather than making another.
  EXPECT_EQ(read_or_create_token(store).str(), tokens[0]);
}

TEST_F(AccessTokenTest, StoredValuesAreReadOrRefused) {
  struct Case {
    const char* name;
    std::string stored;  // empty: nothing stored
    bool with_cipher;
    std::string expected;  // empty: MCP_003
  };
  // Enciphered with seed 9 while the cases read with seed 7: the envelope is well formed and only
  // its key is wrong.
  const auto other = test_cipher(9)->encrypt("f00d");
  const Case cases[] = {
      {"plain value used as is", "plain-token", true, "plain-token"},
      {"no cipher", "", false, ""},
      {"no cipher with a row", "plain-token", false, ""},
      {"damaged envelope", "enc:v2:!!!notbase64", true, ""},
      {"another key's envelope", other, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      auto guard = connection_->lock();
      // Each case starts with an empty table; a row left by the one before would make store_value
      // conflict.
      lib::Statement(guard.db(), "DELETE FROM app_secrets").run();
    }
    if (!c.stored.empty()) store_value(c.stored);
    const auto store = storage(c.with_cipher ? test_cipher(7) : nullptr);
    if (c.expected.empty()) {
      try {
        read_or_create_token(store);
        // Reached only when the call returned; without it a case that throws nothing would skip
        // the checks in the handler.
        ADD_FAILURE() << "expected MCP_003";
      } catch (const lib::AppError& e) {
        EXPECT_EQ(e.code(), "MCP_003");
        EXPECT_EQ(e.message(), "The MCP access token is unavailable");
      }
      // A refusal never replaces what is stored.
      EXPECT_EQ(sqlite("SELECT value FROM app_secrets"), c.stored);
    } else {
      EXPECT_EQ(read_or_create_token(store).str(), c.expected);
    }
  }
}

TEST_F(AccessTokenTest, EnciphersOnlyWithACipher) {
  EXPECT_THROW(encrypt_token(nullptr, "abc"), lib::AppError);
  const auto cipher = test_cipher(3);
  const auto envelope = encrypt_token(cipher.get(), "abc");
  EXPECT_EQ(envelope.rfind("enc:v2:", 0), 0u);
  EXPECT_EQ(cipher->decrypt(envelope), "abc");
}

}  // namespace
}  // namespace quorvelin::services::mcp::commands
