// A metadata store for catalogue tests: a SQLite file in a temporary directory with
// the tables the catalogue uses (the shape the store's migrations give them), and a
// credential cipher with the "enc:v2:" format under a random key.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include <sqlite3.h>

#include "domain/connections/connection_secrets.h"
#include "repositories/connections/catalogue_store.h"
#include "support/test_env.h"

namespace quorvelin::testing {

/// The application's credential cipher under a random key.
class TestCipher : public lib::CredentialEncryptor {
 public:
  TestCipher();
  std::string encrypt(std::string_view plain) const override { return inner_->encrypt(plain); }
  std::string decrypt(std::string_view stored) const override { return inner_->decrypt(stored); }

 private:
  std::shared_ptr<const lib::CredentialEncryptor> inner_;
};

class CatalogueDb {
 public:
  CatalogueDb();
  ~CatalogueDb();

  repositories::CatalogueStore& store() { return *store_; }
  const std::filesystem::path& path() const { return path_; }
  /// Runs SQL directly (test set-up and inspection).
  void exec(const std::string& sql);
  /// First column of the first row as text ("" when no row, "NULL" for NULL).
  std::string scalar(const std::string& sql);

 private:
  TempDir dir_;
  std::filesystem::path path_;
  sqlite3* db_ = nullptr;
  std::mutex mutex_;
  std::unique_ptr<repositories::CatalogueStore> store_;
};

/// Sets or clears an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value);
  ~ScopedEnv();

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace quorvelin::testing
