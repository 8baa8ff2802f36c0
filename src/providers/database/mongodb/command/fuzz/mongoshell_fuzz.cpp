// libFuzzer target: any bytes as one shell command text. Beyond "no crash, no
// sanitizer report, no hang" it checks that accepted commands hold valid BSON.
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "providers/database/mongodb/command/fuzz/shell_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string problem = quorvelin::providers::mongodb::fuzz::check_text(text);
  if (!problem.empty()) {
    std::fprintf(stderr, "%s\n", problem.c_str());
    __builtin_trap();
  }
  return 0;
}
