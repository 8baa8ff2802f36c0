// Helpers shared by the test executables: temporary directories, free loopback
// ports, and whether a missing external peer may be skipped.
#pragma once

#include <filesystem>
#include <string>

namespace quorvelin::testing {

/// A fresh directory removed with everything in it when the object dies.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

/// A TCP port on 127.0.0.1 that was free a moment ago.
int free_loopback_port();

/// True under CI=true: a peer the tests need must be there, never skipped.
bool running_in_ci();

/// Full path of a program on PATH, or empty.
std::string find_program(const std::string& name);

}  // namespace quorvelin::testing
