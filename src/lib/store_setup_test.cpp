/*
 * Drives `open_storage` on temporary directories through a first start, a restart, a replaced key,
 * a malformed key and a store that cannot be opened.
 */
#include "lib/store_setup.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "base/crypto/credential_encryptor.h"
#include "support/test_env.h"

namespace quorvelin::lib {
namespace {

namespace fs = std::filesystem;

std::optional<std::string> meta(const Storage& storage, const char* key) {
  auto guard = storage.lock();
  Statement query(guard.db(), "SELECT value FROM encryption_meta WHERE key = ?1");
  query.bind(1, key);
  if (!query.step()) return std::nullopt;
  return query.column_text(0);
}

// The progress stream lives only for this call, so migration lines are discarded.
StoreSetup start(const fs::path& dir) {
  std::ostringstream quiet;
  return open_storage(dir, quiet);
}

TEST(StoreSetup, FirstStartBuildsCipherStoreAndToken) {
  testing::TempDir tmp;
  const auto first = start(tmp.path());
  ASSERT_TRUE(first.storage->cipher());
  EXPECT_FALSE(first.cipher_error);
  EXPECT_EQ(first.check_token(), true);
  EXPECT_EQ(meta(*first.storage, "credentials_migrated"), "true");

  // The second start finds the marker set and keeps the first start's token.
  const auto again = start(tmp.path());
  EXPECT_EQ(again.check_token(), true);
  EXPECT_EQ(meta(*again.storage, "verification_token"), meta(*first.storage, "verification_token"));
}

TEST(StoreSetup, ReplacedKeyStillStartsAndFailsTheTokenCheck) {
  testing::TempDir tmp;
  start(tmp.path());
  // The next start creates a new key, but the marker is already set, so the token sealed under the
  // old key stays and no longer verifies.
  fs::remove(tmp / "credential.key");
  const auto after = start(tmp.path());
  ASSERT_TRUE(after.storage->cipher());
  EXPECT_EQ(after.check_token(), false);
}

TEST(StoreSetup, BadKeyLeavesTheStoreWithoutACipher) {
  testing::TempDir tmp;
  // One byte more than the 32 a key must have.
  std::ofstream(tmp / "credential.key", std::ios::binary) << std::string(33, 'x');
  const auto setup = start(tmp.path());
  EXPECT_FALSE(setup.storage->cipher());
  ASSERT_TRUE(setup.cipher_error);
  EXPECT_EQ(setup.cipher_error->to_string(), "[ENC_003] Master key has wrong length: 33 bytes (expected 32)");
  // Tests for an empty optional, meaning no check was possible; a failed check would hold false.
  EXPECT_FALSE(setup.check_token());
  EXPECT_FALSE(meta(*setup.storage, "credentials_migrated")) << "no re-encryption without a cipher";
}

TEST(StoreSetup, StoreThatCannotOpenIsFatal) {
  testing::TempDir tmp;
  // A directory under the store's file name makes SQLite's open fail.
  fs::create_directory(tmp / "quorvelin.db");
  try {
    start(tmp.path());
    FAIL() << "expected SYS_003";
  } catch (const AppError& e) {
    EXPECT_EQ(e.to_string(), "[SYS_003] Failed to open database: unable to open database file");
  }
}

}  // namespace
}  // namespace quorvelin::lib
