// Shared pieces of the import and export tests: independent readers run as
// child programs (Debian's python3 with its csv, json, sqlite3 and openpyxl
// modules; the engines' own command-line clients) and file helpers.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/child_process.h"

namespace quorvelin::testing {

inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void write_file(const std::filesystem::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

/// Debian's interpreter: it has the openpyxl module the checks use.
inline constexpr const char* kPython = "/usr/bin/python3";

/// Runs `script` with the arguments; the child's output with its status.
inline ChildResult python(const std::string& script, const std::vector<std::string>& args,
                          const std::filesystem::path& scratch) {
  ChildOptions options;
  options.argv = {kPython, "-c", script};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  return run_child(options, scratch, std::chrono::seconds(120));
}

inline ChildResult tool(std::vector<std::string> argv, const std::filesystem::path& scratch,
                        std::string stdin_text = {}) {
  ChildOptions options;
  options.argv = std::move(argv);
  options.stdin_text = std::move(stdin_text);
  return run_child(options, scratch, std::chrono::seconds(120));
}

inline std::size_t entries_in(const std::filesystem::path& dir) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}

}  // namespace quorvelin::testing
