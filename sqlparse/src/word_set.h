// A fixed set of short ASCII words (keywords, operators) with a cheap lookup: the
// parser asks it for nearly every token, so it avoids hashing whole strings.
#pragma once

#include <array>
#include <cstddef>
#include <initializer_list>
#include <string_view>
#include <vector>

namespace sqlparse::detail {

class WordSet {
 public:
  WordSet(std::initializer_list<std::string_view> words) {
    for (std::string_view w : words) {
      if (w.empty() || contains(w)) continue;
      buckets_[bucket(w)].push_back(w);
    }
  }

  bool contains(std::string_view w) const {
    if (w.empty()) return false;
    for (std::string_view x : buckets_[bucket(w)])
      if (x == w) return true;
    return false;
  }
  std::size_t count(std::string_view w) const { return contains(w) ? 1 : 0; }

 private:
  static std::size_t bucket(std::string_view w) {
    auto first = static_cast<unsigned char>(w.front());
    auto last = static_cast<unsigned char>(w.back());
    return (w.size() * 31u + first * 7u + last) % kBuckets;
  }
  static constexpr std::size_t kBuckets = 251;
  std::array<std::vector<std::string_view>, kBuckets> buckets_;
};

}  // namespace sqlparse::detail
