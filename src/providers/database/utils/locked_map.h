// LockedMap: a map whose entries are only touched under its own short lock,
// never held across a wait. Readers get copies; updates run a small function
// on the entry under the lock.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

namespace quorvelin::providers {

template <typename K, typename V, typename Hash = std::hash<K>>
class LockedMap {
 public:
  std::optional<V> get(const K& key) const {
    std::scoped_lock lock(mutex_);
    auto it = map_.find(key);
    if (it == map_.end()) return std::nullopt;
    return it->second;
  }
  bool contains(const K& key) const {
    std::scoped_lock lock(mutex_);
    return map_.count(key) != 0;
  }
  /// Inserts or replaces; the replaced value is returned so it dies outside the lock.
  std::optional<V> put(const K& key, V value) {
    std::optional<V> old;
    std::scoped_lock lock(mutex_);
    auto [it, inserted] = map_.try_emplace(key, std::move(value));
    if (!inserted) {
      old = std::move(it->second);
      it->second = std::move(value);
    }
    return old;
  }
  std::optional<V> remove(const K& key) {
    std::scoped_lock lock(mutex_);
    auto it = map_.find(key);
    if (it == map_.end()) return std::nullopt;
    std::optional<V> out = std::move(it->second);
    map_.erase(it);
    return out;
  }
  /// The value under `key`, inserted from `make()` when missing.
  template <typename Make>
  V get_or_insert(const K& key, Make&& make) {
    std::scoped_lock lock(mutex_);
    auto it = map_.find(key);
    if (it == map_.end()) it = map_.emplace(key, make()).first;
    return it->second;
  }
  /// Runs `fn(V&)` on the entry when present; answers whether it was.
  template <typename Fn>
  bool update(const K& key, Fn&& fn) {
    std::scoped_lock lock(mutex_);
    auto it = map_.find(key);
    if (it == map_.end()) return false;
    fn(it->second);
    return true;
  }
  /// Runs `fn(V&)` on the entry, inserted from `make()` when missing.
  /// Removes the entry only when `pred(value)` holds.
  template <typename Pred>
  bool remove_when(const K& key, Pred&& pred) {
    std::scoped_lock lock(mutex_);
    auto it = map_.find(key);
    if (it == map_.end() || !pred(it->second)) return false;
    map_.erase(it);
    return true;
  }
  template <typename Make, typename Fn>
  auto upsert(const K& key, Make&& make, Fn&& fn) {
    std::scoped_lock lock(mutex_);
    auto it = map_.find(key);
    if (it == map_.end()) it = map_.emplace(key, make()).first;
    return fn(it->second);
  }
  std::vector<std::pair<K, V>> snapshot() const {
    std::scoped_lock lock(mutex_);
    return {map_.begin(), map_.end()};
  }
  /// Removes every entry whose key satisfies `pred`; returns them.
  template <typename Pred>
  std::vector<std::pair<K, V>> remove_if(Pred&& pred) {
    std::vector<std::pair<K, V>> out;
    std::scoped_lock lock(mutex_);
    for (auto it = map_.begin(); it != map_.end();) {
      if (pred(it->first, it->second)) {
        out.emplace_back(it->first, std::move(it->second));
        it = map_.erase(it);
      } else {
        ++it;
      }
    }
    return out;
  }
  std::vector<std::pair<K, V>> drain() {
    std::unordered_map<K, V, Hash> taken;
    {
      std::scoped_lock lock(mutex_);
      taken.swap(map_);
    }
    return {std::make_move_iterator(taken.begin()), std::make_move_iterator(taken.end())};
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_map<K, V, Hash> map_;
};

}  // namespace quorvelin::providers
