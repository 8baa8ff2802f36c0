// Runs SQL on a SQLite file with the library itself, outside the application: how
// tests plant a database before the driver opens it.
#pragma once

#include <filesystem>
#include <string>

namespace quorvelin::testing {

/// Opens (creating) `file`, runs `sql` and closes it; a failure is a test failure
/// carrying SQLite's message.
void exec_sql(const std::filesystem::path& file, const std::string& sql);

}  // namespace quorvelin::testing
