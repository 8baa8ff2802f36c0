// Redaction of agent-facing error texts: hostile texts of 64 KiB and 1 MiB (near
// URLs, runs of "@", deep paths, long letter and digit runs) with ten terms and ten
// secrets, against one std::string::find pass over the same text (the cost of
// looking at every byte once). Peak memory is reported as maxrss_kib.
// Run: build/bench/bench/redaction_bench (configure with -DQV_BUILD_BENCH=ON
// -DCMAKE_BUILD_TYPE=Release).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <string>

#include "services/mcp/redaction.h"

namespace {

using quorvelin::services::mcp::RedactionContext;
namespace errors = quorvelin::services::mcp::errors;

std::string hostile(std::size_t size) {
  static const char* pieces[] = {
      "postgres:/almost-a-url ", "x@", "@@@@@@@@ ", "/a/b/c/d/e/f/g/h/i/j/k/l/m/n/o/p ", "=/etc/deep/path/x ",
      "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa:/", "1.2.3 12.34.56 1.2.3.4.5.6 ",
      "[fe80::1:2:3 ", "C:\\not a path ", "dbhost_x alice1 ", "\xc3\xa9t\xc3\xa9 ", "user.name@host.example:5432 ",
      "https://u:p@h/x?y ", "10.0.0.1:99999999 "};
  std::string text;
  text.reserve(size + 64);
  for (std::size_t i = 0; text.size() < size; ++i) text += pieces[(i * 7) % (sizeof pieces / sizeof *pieces)];
  text.resize(size);
  return text;
}

RedactionContext context() {
  RedactionContext c;
  for (int i = 0; i < 10; ++i) {
    c.secrets.push_back("s3cr3t-value-" + std::to_string(i));
    c.terms.push_back("dbhost" + std::to_string(i));
  }
  c.extra = quorvelin::services::mcp::RedactionPattern::compile(R"((?i)(?:\bport\b\s*[=:]?\s*|:)5432\b)");
  return c;
}

void report_memory(benchmark::State& state, std::size_t bytes) {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  state.counters["maxrss_kib"] = static_cast<double>(usage.ru_maxrss);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

void BM_Redact(benchmark::State& state) {
  auto text = hostile(static_cast<std::size_t>(state.range(0)));
  auto c = context();
  for (auto _ : state) benchmark::DoNotOptimize(errors::redact(c, text));
  report_memory(state, text.size());
}

void BM_RedactFixedOnly(benchmark::State& state) {
  auto text = hostile(static_cast<std::size_t>(state.range(0)));
  RedactionContext none;
  for (auto _ : state) benchmark::DoNotOptimize(errors::redact(none, text));
  report_memory(state, text.size());
}

void BM_FindPass(benchmark::State& state) {
  auto text = hostile(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(text.find("never-there"));
  report_memory(state, text.size());
}

}  // namespace

BENCHMARK(BM_Redact)->Arg(512)->Arg(64 << 10)->Arg(256 << 10)->Arg(1 << 20)->Arg(4 << 20)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RedactFixedOnly)->Arg(64 << 10)->Arg(1 << 20)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FindPass)->Arg(64 << 10)->Arg(1 << 20)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
