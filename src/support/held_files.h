// Database files SQLite holds open in this process. POSIX locks belong to the
// process and are all dropped when any descriptor of the file is closed, so our
// own code must not open and close such a file (or its -wal, -shm or -journal)
// beside SQLite: readers of user-chosen paths ask here first.
#pragma once

#include <string>

namespace quorvelin::support::held_files {

/// Marks a database file as held for as long as it lives (by device and inode,
/// so another name of the same file counts too).
class Hold {
 public:
  explicit Hold(const std::string& path);
  ~Hold();
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;

 private:
  bool held_ = false;
  unsigned long long device_ = 0;
  unsigned long long inode_ = 0;
};

/// True when `path` names a held database file or that file's -wal, -shm or
/// -journal companion.
bool is_held(const std::string& path);

}  // namespace quorvelin::support::held_files
