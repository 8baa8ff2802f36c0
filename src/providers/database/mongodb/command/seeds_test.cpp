// The fuzz target's seed corpus, run as an ordinary test: findings fixed once stay
// fixed.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "providers/database/mongodb/command/fuzz/shell_check.h"

namespace quorvelin::providers::mongodb {
namespace {

TEST(ShellFuzzSeeds, EverySeedHoldsTheProperty) {
  std::filesystem::path dir = std::filesystem::path(QV_MONGOSHELL_DIR) / "fuzz" / "seeds";
  std::size_t seen = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    SCOPED_TRACE(entry.path().filename().string());
    EXPECT_EQ(fuzz::check_text(text.str()), "");
    ++seen;
  }
  EXPECT_GT(seen, 0u) << "no seeds in " << dir;
}

}  // namespace
}  // namespace quorvelin::providers::mongodb
