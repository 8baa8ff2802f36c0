// The MongoDB shell parser on import-sized input, against the Node bson package in
// the same run, and the growth of parse time with the input's shape.
//
// Build: cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DQV_BUILD_BENCH=ON
//        -DQV_BUILD_TESTS=OFF -DQV_BUILD_APP=OFF && cmake --build build/bench --target mongoshell_bench
// Run:   build/bench/bench/mongoshell_bench   (needs node and scripts/install-node-peers.sh)
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <cstring>
#include <unistd.h>

#include "providers/database/mongodb/command/literals.h"
#include "providers/database/mongodb/command/parser.h"

namespace {

using namespace quorvelin::providers::mongodb;

double best_ms(const std::function<void()>& f, int runs = 3) {
  double best = 1e300;
  for (int i = 0; i < runs; ++i) {
    auto start = std::chrono::steady_clock::now();
    f();
    double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (ms < best) best = ms;
  }
  return best;
}

long peak_rss_mb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss / 1024;
}

// A field of /proc/self/status in KiB (VmRSS, VmHWM).
long status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field) + 1);
  return -1;
}

// Starts a new peak: the high-water mark drops to the current RSS.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// An insertMany of `count` documents of mixed types, about 250 bytes each.
std::string insert_many(int count) {
  std::string t = "db.getCollection(\"import\").insertMany([";
  char buf[512];
  for (int i = 0; i < count; ++i) {
    std::snprintf(buf, sizeof buf,
                  "{_id: ObjectId('%024x'), name: 'user %d \\u00e9\\'s record', age: %d, "
                  "score: %d.%02d, active: %s, tags: ['a', 'b%d', 'c'], "
                  "created: ISODate('2024-01-%02dT10:%02d:00Z'), big: NumberLong('%lld'), "
                  "nested: {x: %d, y: -%d.5, z: null}, note: 'padding text for the row %08d'},",
                  i, i, i % 90, i % 100, i % 97, i % 2 ? "true" : "false", i, 1 + i % 28, i % 60,
                  1234567890123LL + i, i, i % 7, i);
    t += buf;
  }
  t += "])";
  return t;
}

std::size_t parse_insert(const std::string& text) {
  ShellCommand c = mongo_command::parse(text);
  std::size_t bytes = 0;
  for (const auto& d : c.as<ShellCommand::Insert>()->documents) bytes += d.size();
  return bytes;
}

void growth(const char* name, const std::function<std::string(int)>& make, int n) {
  std::string small = make(n), large = make(2 * n);
  auto run = [](const std::string& t) {
    try {
      mongo_command::parse(t);
    } catch (const ShellError&) {
    }
  };
  double a = best_ms([&] { run(small); }), b = best_ms([&] { run(large); });
  std::printf("  %-28s %9.1f ms for %8zu bytes, %9.1f ms for %8zu bytes: x%.2f\n", name, a,
              small.size(), b, large.size(), b / a);
}

}  // namespace

int main() {
  const int docs = 200000;
  std::string text = insert_many(docs);
  // What one parse holds at its peak beyond the text itself, the result included.
  text.shrink_to_fit();
  reset_peak();
  long live_kib = status_kib("VmRSS:");
  std::size_t held_bytes = parse_insert(text);
  long held_kib = status_kib("VmHWM:") - live_kib;
  long rss_before = peak_rss_mb();
  std::size_t bytes = held_bytes;
  double ours = best_ms([&] { bytes = parse_insert(text); });
  long rss_after = peak_rss_mb();
  // The equivalent Extended JSON array, as the literals produce it.
  std::string ejson;
  {
    auto tree = parse_query_tree(text);
    ShellNode method = tree->root().first_child().first_child().first_child().next_sibling();
    ShellValue array = mongo_command::parse_value(method.first_child().next_sibling().first_child());
    ejson = mongo_literals::shell_value_to_json(array).dump();
  }
  std::string path = "/tmp/qv-mongoshell-bench-" + std::to_string(getpid()) + ".json";
  std::ofstream(path) << ejson;
  std::printf("insertMany of %d documents: %.1f MB of text, %.1f MB of BSON\n", docs,
              text.size() / 1048576.0, bytes / 1048576.0);
  std::printf("  shell parser   %8.1f ms (peak RSS %ld MB with the text, %ld MB after parsing)\n",
              ours, rss_before, rss_after);
  std::printf("  one parse held %.1f MB at its peak beyond the text: %.2fx the text\n", held_kib / 1024.0,
              held_kib * 1024.0 / static_cast<double>(text.size()));

  {
    // Where the time goes: grammar, tree walk, conversion.
    std::unique_ptr<ShellTree> tree;
    double folded = best_ms([&] {
      parse_query_tree(text, {.borrow_text = true, .fold_argument_items = true});
    }, 1);
    double grammar = best_ms([&] { tree = parse_query_tree(text); }, 1);
    ShellNode method = tree->root().first_child().first_child().first_child().next_sibling();
    ShellNode arg = method.first_child().next_sibling().first_child();
    ShellValue array;
    double walk = best_ms([&] { array = mongo_command::parse_value(arg); }, 1);
    double json = best_ms([&] {
      for (const auto& v : array.as<ShellArray>()->items) mongo_literals::shell_value_to_json(v);
    }, 1);
    double convert = best_ms([&] { mongo_command::documents_of(array.as<ShellArray>()->items); }, 1);
    std::printf("  phases: grammar %.1f ms (%.1f ms folded, as the parser runs it), tree walk %.1f ms, "
                "to JSON %.1f ms, to BSON %.1f ms\n", grammar, folded, walk, json, convert);
  }
  std::string cmd = "node " QV_SOURCE_DIR "/bench/mongoshell_bson.js " + path;
  FILE* p = popen(cmd.c_str(), "r");
  char line[512] = {0};
  if (p && std::fgets(line, sizeof line, p)) {
    double node_ms = std::atof(std::strstr(line, "\"ms\":") ? std::strstr(line, "\"ms\":") + 5 : "0");
    std::printf("  Node bson      %8.1f ms for %.1f MB of EJSON  %s", node_ms, ejson.size() / 1048576.0, line);
    std::printf("  ratio (shell parser / Node bson): %.2f\n", ours / node_ms);
  } else {
    std::printf("  Node bson: not run (node or tests/peers/bson-crosscheck missing)\n");
  }
  if (p) pclose(p);
  std::remove(path.c_str());

  std::printf("growth when the input doubles:\n");
  growth("insertMany documents", [](int n) { return insert_many(n); }, 25000);
  growth("one long string", [](int n) { return "db.c.insertOne({s: '" + std::string(n, 'a') + "'})"; },
         10 << 20);
  growth("long chain", [](int n) {
    std::string t = "db.c.find()";
    for (int i = 0; i < n; ++i) t += ".limit(1)";
    return t;
  }, 100000);
  growth("deep nesting (refused)", [](int n) { return "db.c.find(" + std::string(n, '[') + ")"; },
         100000);
  growth("many keys", [](int n) {
    std::string t = "db.c.find({";
    for (int i = 0; i < n; ++i) t += "k" + std::to_string(i) + ": " + std::to_string(i) + ",";
    return t + "})";
  }, 100000);
  growth("many duplicate keys", [](int n) {
    std::string t = "db.c.find({";
    for (int i = 0; i < n; ++i) t += "k" + std::to_string(i % 1000) + ": 1,";
    return t + "})";
  }, 100000);
  growth("long number", [](int n) { return "db.c.find({n: 1" + std::string(n, '0') + "})"; },
         1 << 20);
  return 0;
}
