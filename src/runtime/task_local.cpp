/*
 * Keeps one map per thread from a key's address to its current value. A scope saves the old entry
 * and installs its own. Its destructor puts the saved one back.
 */
#include "runtime/task_local.h"

#include <unordered_map>

namespace quorvelin::runtime::detail {
namespace {

std::unordered_map<const void*, std::shared_ptr<void>>& slots() {
  thread_local std::unordered_map<const void*, std::shared_ptr<void>> map;
  return map;
}

void put(const void* key, std::shared_ptr<void> value) {
  // Null is stored as no entry, so restoring an empty slot leaves nothing behind in the map.
  if (value) {
    slots()[key] = std::move(value);
  } else {
    slots().erase(key);
  }
}

}  // namespace

std::shared_ptr<void> task_local_get(const void* key) {
  auto& map = slots();
  auto found = map.find(key);
  return found == map.end() ? nullptr : found->second;
}

TaskLocalScope::TaskLocalScope(const void* key, std::shared_ptr<void> value)
    : key_(key), previous_(task_local_get(key)) {
  put(key, std::move(value));
}

TaskLocalScope::~TaskLocalScope() { put(key_, std::move(previous_)); }

}  // namespace quorvelin::runtime::detail
