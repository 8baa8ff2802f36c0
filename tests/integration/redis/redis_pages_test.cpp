// Paged reads of the key browser against a real server: every walk reaches its
// end, sees every member once (SCAN may repeat, never lose) and stays bounded.
#include <map>
#include <set>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "providers/database/redis/provider/redis_provider.h"
#include "support/redis_server.h"

namespace quorvelin::testing {
namespace {

using domain::JsonValue;
using providers::redis::RedisProvider;

// Fills database 1 of one shared server with five large collections and 3,000 plain keys, then
// reads them in pages directly through RedisProvider. The server lives for the whole suite, while
// each test connects a provider of its own. Full reads go through walk(), which hands each page's
// next_cursor to the following call until none is returned; other checks take single pages at
// known offsets, the commands seen by a monitor, or the text form of key pages. Because the data
// is shared, keys that a test adds to database 1 or 3 are removed again, or exact key counts
// elsewhere would change.
constexpr int kMembers = 10000;

class RedisPagesTest : public ::testing::Test {
 protected:
  // Without redis-server this returns early and server_ stays null, which SetUp reads as the sign
  // to skip the test, or to fail it in CI.
  static void SetUpTestSuite() {
    if (!redis_available()) return;
    server_ = new RedisServer();
    // One pipe of commands builds every collection of 10,000 members.
    std::string script;
    // The number ties name, score and position together: for i = 7 the hash has f7 = v7, m7 has
    // score 7 and e7 sits at list index 7. The exact items expected at given offsets rely on this.
    for (int i = 0; i < kMembers; ++i) {
      const std::string n = std::to_string(i);
      script += "HSET h f" + n + " v" + n + "\nSADD s m" + n + "\nZADD z " + n + " m" + n + "\nRPUSH l e" + n +
                "\nXADD x * f " + n + "\n";
    }
    // Database 1 now holds 3006 keys: 3000 populated ones, the five collections and big.
    script += "SET big " + std::string(9000, 'b') + "\nDEBUG POPULATE 3000 key\n";
    server_->cli({"-n", "1"}, script);
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    if (!server_) {
      if (running_in_ci()) FAIL() << "redis-server is required";
      GTEST_SKIP() << "redis-server not installed";
    }
    provider_ = std::make_unique<RedisProvider>(domain::ProviderSettings::defaults());
    provider_->connect(server_->url());
  }

  // Walks to the end; answers every item's `field` and the number of pages.
  template <class Page>
  std::pair<std::multiset<std::string>, int> walk(Page page, const char* field) {
    // A multiset keeps members that SCAN returned twice; callers that need exact counts reduce it
    // to a set first.
    std::multiset<std::string> seen;
    std::optional<std::string> cursor;
    int pages = 0;
    do {
      const domain::RedisPage p = page(cursor);
      for (const JsonValue& item : p.items) seen.insert(item[field].is_string() ? item[field].get<std::string>() : item[field].dump());
      cursor = p.next_cursor;
      // Even a walk of one element per page needs about 10,000 pages, so passing 20,000 means the
      // cursor never ends. The failure is recorded and the items gathered so far are returned.
      if (++pages > 2 * kMembers) {
        ADD_FAILURE() << "endless walk";
        break;
      }
    } while (cursor);
    return {seen, pages};
  }

  static RedisServer* server_;
  std::unique_ptr<RedisProvider> provider_;
};
RedisServer* RedisPagesTest::server_ = nullptr;

// No cursor means the start, which is 0 both for a SCAN cursor and for an offset into a list or
// sorted set.
std::uint64_t as_number(const std::optional<std::string>& c) { return c ? std::stoull(*c) : 0; }

TEST_F(RedisPagesTest, EveryCollectionWalksToItsEnd) {
  struct Case {
    const char* name;
    const char* field;
    std::uint64_t count;
    std::function<domain::RedisPage(RedisProvider&, const std::optional<std::string>&, std::uint64_t)> page;
  };
  // The stream case passes its cursor on untouched, since stream cursors are entry ids such as 0-1
  // and as_number would lose the part after the dash.
  const std::vector<Case> cases = {
      {"hash", "field", 200, [](RedisProvider& p, auto& c, auto n) { return p.hscan_paged("1", "h", as_number(c), n); }},
      {"set", "member", 200, [](RedisProvider& p, auto& c, auto n) { return p.sscan_paged("db1", "s", as_number(c), n); }},
      {"sorted set", "member", 333,
       [](RedisProvider& p, auto& c, auto n) { return p.zrange_paged("db1", "z", as_number(c), n); }},
      {"list", "value", 250, [](RedisProvider& p, auto& c, auto n) { return p.lrange_paged("db1", "l", as_number(c), n); }},
      {"stream", "id", 300, [](RedisProvider& p, auto& c, auto n) { return p.xrevrange_paged("db1", "x", c, n); }},
      {"list, count 0", "value", 0,
       [](RedisProvider& p, auto& c, auto n) { return p.lrange_paged("db1", "l", as_number(c), n); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.count == 0) {
      // Count 0 is read as 1: the walk moves one element at a time.
      auto first = provider_->lrange_paged("db1", "l", 0, 0);
      ASSERT_EQ(first.items.size(), 1u);
      EXPECT_EQ(first.next_cursor, "1");
      // The sorted set follows the same rule: offset 5 plus one element gives 6.
      EXPECT_EQ(provider_->zrange_paged("db1", "z", 5, 0).next_cursor, "6");
      continue;
    }
    auto [seen, pages] = walk([&](const auto& cursor) { return c.page(*provider_, cursor, c.count); }, c.field);
    std::set<std::string> distinct(seen.begin(), seen.end());
    EXPECT_EQ(distinct.size(), static_cast<std::size_t>(kMembers));
    // One page holding the whole collection would also satisfy the count above, so this makes sure
    // that paging took place.
    EXPECT_GE(pages, 2);
  }
  // Asking for 50 from offset 9990 runs past the end: the 10 remaining items come back with no
  // cursor, while total still gives the full length.
  const auto list_page = provider_->lrange_paged("db1", "l", 9990, 50);
  EXPECT_EQ(list_page.items.size(), 10u);
  EXPECT_EQ(list_page.total, static_cast<std::uint64_t>(kMembers));
  EXPECT_FALSE(list_page.next_cursor);
  EXPECT_EQ(list_page.items[0].dump(), R"({"index":9990,"value":"e9990"})");
  const auto z = provider_->zrange_paged("db1", "z", 0, 2);
  EXPECT_EQ(JsonValue(z.items).dump(), R"([{"member":"m0","score":0.0},{"member":"m1","score":1.0}])");
}

TEST_F(RedisPagesTest, KeyPagesWithTypesTtlsAndLongValuesShortened) {
  server_->cli({"-n", "1", "EXPIRE", "h", "500"});
  auto [seen, pages] = walk([&](const auto& cursor) { return provider_->scan_keys_paged("db1", "*", as_number(cursor), 500); },
                            "name");
  EXPECT_EQ(seen.count("h"), 1u);
  EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()).size(), 3006u);
  // The count is far above the 3006 keys, so the single match is expected in the first page,
  // without following a cursor.
  const auto only_h = provider_->scan_keys_paged("db1", "h", 0, 100000);
  ASSERT_EQ(only_h.items.size(), 1u);
  EXPECT_EQ(only_h.items[0]["keyType"], "hash");
  EXPECT_GT(only_h.items[0]["ttlSeconds"].get<std::int64_t>(), 0);
  EXPECT_FALSE(only_h.total);

  server_->cli({"-n", "1", "HSET", "long", std::string(9000, 'f'), std::string(9000, 'v')});
  const auto page = provider_->hscan_paged("db1", "long", 0, 10);
  ASSERT_EQ(page.items.size(), 1u);
  EXPECT_EQ(page.items[0]["field"].get<std::string>().size(), 9000u);  // names are never cut
  const std::string value = page.items[0]["value"];
  EXPECT_TRUE(value.ends_with("\xE2\x80\xA6[truncated, 8192 of 9000 bytes]"));
  // The size describes the shortened text with its marker, not the 9000 bytes stored.
  EXPECT_EQ(page.items[0]["size"], static_cast<std::int64_t>(value.size()));
  server_->cli({"-n", "1", "DEL", "long"});

  // Called on the spot, it turns the outcome into text: l is a list, so a hash read must throw,
  // and "no error" would show up in the failed check if it did not.
  auto e = [&] {
    try {
      provider_->hscan_paged("db1", "l", 0, 10);
    } catch (const lib::AppError& err) {
      return err.message();
    }
    return std::string("no error");
  }();
  EXPECT_TRUE(e.starts_with("HSCAN failed: WRONGTYPE")) << e;
}

TEST_F(RedisPagesTest, PagesSendTheirCommandsInOrder) {
  // The only key in database 2, so the key page sends exactly one TYPE and one TTL. It is written
  // before the monitor starts.
  server_->cli({"-n", "2", "SET", "solo", "1"});
  RedisMonitor monitor(*server_);
  provider_->hscan_paged("db1", "h", 0, 10);
  provider_->scan_keys_paged("2", "*", 0, 10);
  provider_->xrevrange_paged("1", "x", std::string("0-1"), 2);
  // XREVRANGE is the twelfth command and a SELECT 0 still follows, so seeing it is not enough: the
  // loop below goes on until 13 have arrived (4 for the hash, 5 for the keys, 4 for the stream).
  ASSERT_TRUE(monitor.wait_for("\"XREVRANGE\" \"x\" \"0-1\" \"-\" \"COUNT\" \"3\""));
  // Each page ends back in the connection's own database.
  for (const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
       monitor.commands().size() < 13 && std::chrono::steady_clock::now() < end;)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // Requested counts are not always sent as given: the hash page of 10 goes out as COUNT 100, the
  // key page keeps its 10, and the stream page of 2 asks for 3.
  EXPECT_EQ(monitor.commands(),
            (std::vector<std::string>{"\"SELECT\" \"1\"", "\"HLEN\" \"h\"", "\"HSCAN\" \"h\" \"0\" \"COUNT\" \"100\"",
                                      "\"SELECT\" \"0\"",
                                      "\"SELECT\" \"2\"", "\"SCAN\" \"0\" \"MATCH\" \"*\" \"COUNT\" \"10\"",
                                      "\"TYPE\" \"solo\"", "\"TTL\" \"solo\"", "\"SELECT\" \"0\"",
                                      "\"SELECT\" \"1\"", "\"XLEN\" \"x\"",
                                      "\"XREVRANGE\" \"x\" \"0-1\" \"-\" \"COUNT\" \"3\"", "\"SELECT\" \"0\""}));
}

// The browser's key pages are answered as text written straight from the page's
// records; it must be the general form's JSON to the byte, and it must name keys whose
// bytes are not text by their own bytes when it asks for their types.
TEST_F(RedisPagesTest, KeyPageTextAgreesWithTheGeneralForm) {
  // The explicit length is 3 letters plus 3 raw bytes; the first two of those can never occur in
  // UTF-8.
  const std::string binary("bin\xff\xfe\x01", 6);
  // Twelve commands make 11 keys, as EXPIRE acts on the binary key and must come after the HSET
  // that creates it.
  const std::vector<std::vector<std::string>> keys = {
      {"SET", "plain", "1"},
      {"SET", "q\"uo\\te/", "1"},
      {"SET", std::string("ctl\x01\x1f\x7f\n\r\t\b\f", 11), "1"},
      {"SET", "", "empty name"},
      {"SET", "\xC3\xA9t\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xE2\x80\xA8", "1"},
      {"HSET", binary, "f", "v"},
      {"EXPIRE", binary, "9000"},
      {"RPUSH", "l", "a"},
      {"SADD", "s", "a"},
      {"ZADD", "z", "1", "a"},
      {"XADD", "x", "*", "f", "v"},
      {"SET", "ttl", "1", "EX", "7000"},
  };
  for (const auto& command : keys) {
    std::vector<std::string> args = {"-n", "3"};
    args.insert(args.end(), command.begin(), command.end());
    server_->cli(args);
  }
  // Counts 1 and 3 are below the number of keys and 5000 is well above it, so both small and large
  // pages are compared.
  for (const std::uint64_t count : {1u, 3u, 5000u}) {
    SCOPED_TRACE(count);
    std::map<std::string, std::pair<std::string, bool>> seen;  // name -> type, has a ttl
    std::uint64_t cursor = 0;
    int pages = 0;
    do {
      const domain::RedisKeyList list = provider_->scan_key_list("db3", "*", cursor, count);
      const std::string text = list.to_json_text();
      EXPECT_EQ(text, list.to_page().to_json().dump());
      // The general page read again from the same cursor names the same keys and types.
      const domain::RedisPage general = provider_->scan_keys_paged("db3", "*", cursor, count);
      ASSERT_EQ(general.items.size(), list.keys.size());
      // Comparing by position works because nothing writes to database 3 between the two reads, so
      // the same cursor yields the same keys in the same order.
      for (std::size_t i = 0; i < list.keys.size(); ++i) {
        EXPECT_EQ(general.items[i]["name"], list.keys[i].key);
        EXPECT_EQ(general.items[i]["keyType"], list.keys[i].key_type);
        seen[list.keys[i].key] = {list.keys[i].key_type, list.keys[i].ttl_seconds.has_value()};
      }
      EXPECT_EQ(general.next_cursor, list.next_cursor ? std::optional(std::to_string(*list.next_cursor)) : std::nullopt);
      // Zero is both the starting cursor and the value used when no next page exists, which is why
      // the condition is tested after the body.
      cursor = list.next_cursor.value_or(0);
      ASSERT_LT(++pages, 100);
    } while (cursor != 0);
    EXPECT_EQ(seen.size(), 11u);
    EXPECT_EQ(seen["q\"uo\\te/"], std::pair(std::string("string"), false));
    EXPECT_EQ(seen[""], std::pair(std::string("string"), false));
    EXPECT_EQ(seen["ttl"], std::pair(std::string("string"), true));
    EXPECT_EQ(seen["x"].first, "stream");
    EXPECT_EQ(seen["z"].first, "zset");
    // The binary name is shown with U+FFFD, yet its type and expiry are the key's own.
    EXPECT_EQ(seen["bin\xEF\xBF\xBD\xEF\xBF\xBD\x01"], std::pair(std::string("hash"), true));
  }
  server_->cli({"-n", "3", "FLUSHDB"});
}

}  // namespace
}  // namespace quorvelin::testing
