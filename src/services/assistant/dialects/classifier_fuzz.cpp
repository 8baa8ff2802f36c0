// libFuzzer target for the statement checks (scripts/fuzz-classifier.sh builds it
// with clang). The first byte picks the DatabaseType; the rest is the text.
// Beyond no crash, hang or overread, it checks the verdict properties: a read is
// exactly one parsed statement that both keyword scans read, and a write keyword
// in front never lowers the verdict.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string_view>

#include "support/classifier_properties.h"

#ifdef QV_CLASSIFIER_SEEDS
#include <fstream>

#include "support/statement_checks_corpus.h"
#endif

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto& types = quorvelin::domain::all_database_types();
  auto type = types[data[0] % types.size()];
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  std::string failure = quorvelin::testing::classifier_property_failure(type, text);
  if (!failure.empty()) {
    std::fprintf(stderr, "property broken for %s: %s\n", std::string(quorvelin::domain::wire_name(type)).c_str(),
                 failure.c_str());
    __builtin_trap();
  }
  return 0;
}

#ifdef QV_CLASSIFIER_SEEDS
// Built as a plain program: writes the corpus as seed files into argv[1].
int main(int argc, char** argv) {
  if (argc < 2) return 2;
  namespace corpus = quorvelin::testing::statement_checks;
  const auto& types = quorvelin::domain::all_database_types();
  int n = 0;
  for (const auto& row : corpus::adversarial_corpus()) {
    for (std::size_t i = 0; i < types.size(); ++i) {
      if (quorvelin::services::assistant::dialects::engine_profile(types[i]).dialect != row.dialect) continue;
      std::ofstream out(std::string(argv[1]) + "/seed-" + std::to_string(n++), std::ios::binary);
      out.put(static_cast<char>(i));
      out << row.text;
      break;
    }
  }
  return 0;
}
#endif
