// Build step: creates the sample SQLite database from its SQL script.
// Usage: make_sample_db <script.sql> <output.db>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <sqlite3.h>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <script.sql> <output.db>\n", argv[0]);
    return 2;
  }
  std::ifstream in(argv[1]);
  std::stringstream script;
  script << in.rdbuf();
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", argv[1]);
    return 1;
  }
  // Written beside the target and renamed, so that a failed build leaves no half file.
  const std::filesystem::path out = argv[2];
  const std::filesystem::path tmp = out.string() + ".tmp";
  std::filesystem::create_directories(out.parent_path());
  std::filesystem::remove(tmp);
  sqlite3* db = nullptr;
  char* error = nullptr;
  if (sqlite3_open(tmp.c_str(), &db) != SQLITE_OK ||
      sqlite3_exec(db, script.str().c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
    std::fprintf(stderr, "sample database: %s\n", error != nullptr ? error : sqlite3_errmsg(db));
    sqlite3_free(error);
    sqlite3_close(db);
    std::filesystem::remove(tmp);
    return 1;
  }
  sqlite3_close(db);
  std::filesystem::rename(tmp, out);
  return 0;
}
