#include "support/catalogue_fixture.h"

#include <cstdlib>
#include <stdexcept>

#include "base/crypto/secure_random.h"

namespace quorvelin::testing {

namespace {

constexpr const char* kSchema = R"SQL(
PRAGMA foreign_keys = ON;
CREATE TABLE connection_groups (id TEXT PRIMARY KEY, name TEXT NOT NULL, description TEXT, color TEXT, icon TEXT,
  expanded INTEGER NOT NULL DEFAULT 0, parent_id TEXT, order_index INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL, updated_at TEXT NOT NULL,
  FOREIGN KEY (parent_id) REFERENCES connection_groups(id) ON DELETE CASCADE);
CREATE INDEX idx_connection_groups_parent_id ON connection_groups(parent_id);
CREATE TABLE connections (id TEXT PRIMARY KEY, name TEXT NOT NULL, database_type TEXT NOT NULL, config TEXT NOT NULL,
  group_id TEXT, color TEXT, icon TEXT, favorite INTEGER NOT NULL DEFAULT 0, last_connected TEXT, notes TEXT,
  status TEXT NOT NULL DEFAULT 'inactive', order_index INTEGER NOT NULL DEFAULT 0, created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL, tags TEXT, read_only INTEGER NOT NULL DEFAULT 0,
  FOREIGN KEY (group_id) REFERENCES connection_groups(id) ON DELETE SET NULL);
CREATE INDEX idx_connections_group_id ON connections(group_id);
CREATE TABLE history (id INTEGER PRIMARY KEY AUTOINCREMENT, connection_id TEXT NOT NULL, sql TEXT NOT NULL,
  status TEXT NOT NULL, duration_ms INTEGER NOT NULL, executed_at TEXT NOT NULL,
  FOREIGN KEY (connection_id) REFERENCES connections(id) ON DELETE CASCADE);
CREATE TABLE query_folders (id TEXT PRIMARY KEY, name TEXT NOT NULL, parent_id TEXT, connection_id TEXT,
  created_at TEXT NOT NULL, updated_at TEXT NOT NULL,
  FOREIGN KEY (parent_id) REFERENCES query_folders(id) ON DELETE CASCADE,
  FOREIGN KEY (connection_id) REFERENCES connections(id) ON DELETE CASCADE);
CREATE TABLE table_filter_states (id TEXT PRIMARY KEY NOT NULL, connection_id TEXT NOT NULL, database_name TEXT NOT NULL,
  table_name TEXT NOT NULL, filters TEXT NOT NULL,
  FOREIGN KEY (connection_id) REFERENCES connections(id) ON DELETE CASCADE);
CREATE TABLE backup_history (id TEXT PRIMARY KEY, connection_id TEXT NOT NULL, connection_name TEXT NOT NULL,
  database_type TEXT NOT NULL, operation TEXT NOT NULL, file_path TEXT NOT NULL, status TEXT NOT NULL,
  created_at TEXT NOT NULL DEFAULT (datetime('now')),
  FOREIGN KEY (connection_id) REFERENCES connections(id) ON DELETE CASCADE);
CREATE TABLE connection_tags (id TEXT PRIMARY KEY, label TEXT NOT NULL, color TEXT NOT NULL,
  created_at TEXT NOT NULL, updated_at TEXT NOT NULL);
INSERT INTO connection_tags VALUES
  ('tag-local', 'Local', '#6b7280', datetime('now'), datetime('now')),
  ('tag-development', 'Development', '#3b82f6', datetime('now'), datetime('now')),
  ('tag-staging', 'Staging', '#f59e0b', datetime('now'), datetime('now')),
  ('tag-production', 'Production', '#ef4444', datetime('now'), datetime('now')),
  ('tag-test', 'Test', '#8b5cf6', datetime('now'), datetime('now'));
)SQL";

}  // namespace

TestCipher::TestCipher() {
  lib::CipherKey key;
  lib::fill_secure_random(std::span<std::uint8_t>(key.data(), key.size()));
  inner_ = lib::make_credential_encryptor(key);
}

CatalogueDb::CatalogueDb() : path_(dir_ / "quorvelin.db") {
  if (sqlite3_open(path_.c_str(), &db_) != SQLITE_OK) throw std::runtime_error("cannot open test store");
  exec(kSchema);
  store_ = std::make_unique<repositories::CatalogueStore>(db_, mutex_);
}

CatalogueDb::~CatalogueDb() {
  store_.reset();
  sqlite3_close(db_);
}

void CatalogueDb::exec(const std::string& sql) {
  char* error = nullptr;
  if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
    std::string message = error != nullptr ? error : "?";
    sqlite3_free(error);
    throw std::runtime_error("test SQL failed: " + message);
  }
}

std::string CatalogueDb::scalar(const std::string& sql) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) throw std::runtime_error(sqlite3_errmsg(db_));
  std::string out;
  if (sqlite3_step(stmt) == SQLITE_ROW) {
    const auto* text = sqlite3_column_text(stmt, 0);
    out = text != nullptr ? reinterpret_cast<const char*>(text) : "NULL";
  }
  sqlite3_finalize(stmt);
  return out;
}

ScopedEnv::ScopedEnv(const char* name, const char* value) : name_(name) {
  if (const char* old = std::getenv(name)) old_ = old;
  if (value != nullptr) {
    setenv(name, value, 1);
  } else {
    unsetenv(name);
  }
}

ScopedEnv::~ScopedEnv() {
  if (old_) {
    setenv(name_.c_str(), old_->c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

}  // namespace quorvelin::testing
