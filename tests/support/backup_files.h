// Files for the backup tests: SQLite databases made and read with the sqlite3
// shell's own digest, and small executable scripts standing in for tools.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace quorvelin::testing {

/// Runs SQL on the file (created when missing); a failure fails the test.
void sqlite_exec(const std::filesystem::path& file, const std::string& sql);
/// The sqlite3 shell's output for one command or statement on the file
/// (".sha3sum", "PRAGMA integrity_check"), with a 5 s busy timeout.
std::string sqlite_shell(const std::filesystem::path& file, const std::string& command);
/// An executable "#!/bin/sh" script with this body; parent folders are made.
void write_script(const std::filesystem::path& path, const std::string& body);
/// A file's bytes (empty when it cannot be read).
std::string file_bytes(const std::filesystem::path& path);
/// A BSON document of string fields, as a mongodump archive holds its namespaces.
std::string bson_strings(const std::vector<std::pair<std::string, std::string>>& fields);
/// Polls `done` every 20 ms until it holds (true) or `limit` has passed (false).
bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(60));
/// The names of a folder's entries.
std::set<std::string> names_in(const std::filesystem::path& dir);

}  // namespace quorvelin::testing
