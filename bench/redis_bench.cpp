// Redis reads timed by hand against one running redis-server (see redis_bench.sh,
// which starts the server, fills it and times the Redis tools in the same run).
//
//   redis_bench URL scan       bare SCAN walk at COUNT 10 over the whole database
//   redis_bench URL browse     the key browser's walk: scan_keys_paged at count 5000
//   redis_bench URL get KEY    GET of one (large) string, N times (N from QV_ROUNDS)
//   redis_bench URL hgetall K  get_key_value of one hash
//   redis_bench URL hscan K    hscan_paged walk at count 200
// Prints "<mode> <seconds> s, peak RSS <KiB> KiB, <n> items".
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "providers/database/redis/provider/redis_provider.h"
#include "resp/connection.h"

using quorvelin::providers::redis::RedisProvider;

namespace {

long peak_rss_kib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

std::uint64_t bare_scan(const std::string& url) {
  auto c = resp::Connection::open(resp::parse_url(url), resp::Clock::now() + std::chrono::seconds(10));
  std::uint64_t n = 0;
  std::string cursor = "0";
  do {
    resp::Reply r = c->checked({"SCAN", cursor, "COUNT", "10"});
    cursor = r.elements[0].str;
    n += r.elements[1].elements.size();
  } while (cursor != "0");
  return n;
}

template <class Page>
std::uint64_t walk(Page page) {
  std::uint64_t n = 0;
  std::optional<std::string> cursor;
  do {
    auto p = page(cursor ? std::stoull(*cursor) : 0);
    n += p.items.size();
    cursor = p.next_cursor;
  } while (cursor);
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: redis_bench URL scan|browse|get KEY|hgetall KEY|hscan KEY\n");
    return 2;
  }
  const std::string url = argv[1];
  const std::string mode = argv[2];
  const std::string key = argc > 3 ? argv[3] : "";
  const int rounds = std::getenv("QV_ROUNDS") ? std::atoi(std::getenv("QV_ROUNDS")) : 1;
  RedisProvider provider(quorvelin::domain::ProviderSettings::defaults());
  if (mode != "scan") provider.connect(url);
  const auto started = std::chrono::steady_clock::now();
  std::uint64_t items = 0;
  if (mode == "scan") {
    items = bare_scan(url);
  } else if (mode == "browse") {
    items = walk([&](std::uint64_t c) { return provider.scan_keys_paged("0", "*", c, 5000); });
  } else if (mode == "get") {
    auto c = resp::Connection::open(resp::parse_url(url), resp::Clock::now() + std::chrono::seconds(10));
    for (int i = 0; i < rounds; ++i) items += c->checked({"GET", key}).str.size();
  } else if (mode == "hgetall") {
    items = provider.get_key_value("0", key).value.size();
  } else if (mode == "hscan") {
    items = walk([&](std::uint64_t c) { return provider.hscan_paged("0", key, c, 200); });
  } else {
    std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
    return 2;
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::printf("%s %.3f s, peak RSS %ld KiB, %llu items\n", mode.c_str(), seconds, peak_rss_kib(),
              static_cast<unsigned long long>(items));
  return 0;
}
