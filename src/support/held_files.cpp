/*
 * Counts the database files held in this process by device and inode. Each Hold that finds its
 * file adds one and its destructor takes it away, while is_held looks up a path; all go through
 * one mutex-guarded registry.
 */
#include "support/held_files.h"

#include <sys/stat.h>

#include <map>
#include <mutex>
#include <string_view>
#include <utility>

namespace quorvelin::support::held_files {
namespace {

using FileId = std::pair<unsigned long long, unsigned long long>;

struct Registry {
  std::mutex mutex;
  std::map<FileId, int> counts;
};

Registry& registry() {
  static Registry* r = new Registry;  // outlives every connection closed at exit
  return *r;
}

bool id_of(const std::string& path, FileId& out) {
  struct stat st {};
  if (path.empty() || path.find('\0') != std::string::npos || ::stat(path.c_str(), &st) != 0) return false;
  out = {static_cast<unsigned long long>(st.st_dev), static_cast<unsigned long long>(st.st_ino)};
  return true;
}

bool registered(const FileId& id) {
  auto& r = registry();
  std::scoped_lock lock(r.mutex);
  return r.counts.contains(id);
}

}  // namespace

Hold::Hold(const std::string& path) {
  FileId id;
  // The file must exist by now: otherwise nothing is registered and the destructor does nothing.
  if (!id_of(path, id)) return;
  auto& r = registry();
  std::scoped_lock lock(r.mutex);
  ++r.counts[id];
  held_ = true;
  device_ = id.first;
  inode_ = id.second;
}

Hold::~Hold() {
  if (!held_) return;
  auto& r = registry();
  std::scoped_lock lock(r.mutex);
  auto it = r.counts.find({device_, inode_});
  // Two Holds on one file count 2, so it stays held until the second is gone.
  if (it != r.counts.end() && --it->second == 0) r.counts.erase(it);
}

bool is_held(const std::string& path) {
  FileId id;
  if (id_of(path, id) && registered(id)) return true;
  for (std::string_view suffix : {"-wal", "-shm", "-journal"}) {
    // "app.db-wal" is looked up as "app.db", as companions are not registered themselves. The size
    // test leaves a bare "-wal" alone.
    if (path.size() > suffix.size() && std::string_view(path).ends_with(suffix)) {
      FileId main;
      return id_of(path.substr(0, path.size() - suffix.size()), main) && registered(main);
    }
  }
  return false;
}

}  // namespace quorvelin::support::held_files
