// Deterministic mutants of SQL texts for the statement checks: comment, quote,
// white-space, keyword and case insertions at pseudo-random places. The same seed
// gives the same mutants on every run and machine (no library distributions).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quorvelin::testing {

class SqlMutator {
 public:
  explicit SqlMutator(std::uint64_t seed) : state_(seed ? seed : 0x9E3779B97F4A7C15ull) {}

  std::string mutate(std::string_view text) {
    std::string out(text);
    int edits = 1 + static_cast<int>(next() % 3);
    for (int e = 0; e < edits; ++e) apply(out);
    return out;
  }

  std::vector<std::string> mutants(std::string_view text, int count) {
    std::vector<std::string> out;
    out.reserve(count);
    for (int i = 0; i < count; ++i) out.push_back(mutate(text));
    return out;
  }

 private:
  std::uint64_t next() {  // xorshift64*
    state_ ^= state_ >> 12;
    state_ ^= state_ << 25;
    state_ ^= state_ >> 27;
    return state_ * 0x2545F4914F6CDD1Dull;
  }

  // A byte offset that does not split a UTF-8 sequence.
  std::size_t position(const std::string& s) {
    std::size_t p = s.empty() ? 0 : next() % (s.size() + 1);
    while (p < s.size() && (static_cast<unsigned char>(s[p]) & 0xC0) == 0x80) ++p;
    return p;
  }

  void apply(std::string& s) {
    static constexpr std::string_view kInserts[] = {
        " /* x */ ", "/*", "*/", "-- x\n", "--", "#", "# x\n", "'", "\"", "`", "[", "]", "$$", "$q$", "\\",
        " ", "\n", "\t", "\u00A0", "\u2028", "\u3000", "\u200B", "/*!", "/*+", "(", ")", ";", ",",
        " DELETE ", " FOR UPDATE", " FOR SHARE", " LOCK IN SHARE MODE", " pg_sleep(1)", " sleep(1)", " INTO x ",
        " DROP ", "E'", "U&\"", "N'", "--1", "1--1", "\\'", "''",
    };
    std::size_t p = position(s);
    switch (next() % 4) {
      case 0:
      case 1: s.insert(p, kInserts[next() % std::size(kInserts)]); break;
      case 2:
        for (std::size_t i = p; i < s.size() && i < p + 6; ++i) {
          char& c = s[i];
          if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
          else if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
        break;
      default:
        if (p < s.size()) {
          std::size_t len = 1;
          while (p + len < s.size() && (static_cast<unsigned char>(s[p + len]) & 0xC0) == 0x80) ++len;
          s.erase(p, len);
        }
        break;
    }
  }

  std::uint64_t state_;
};

}  // namespace quorvelin::testing
