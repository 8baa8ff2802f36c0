// Subscriptions against a real server: batching, closing messages, a killed
// stream, undecodable bytes and a server that never confirms.
#include <set>

#include <gtest/gtest.h>

#include "domain/events/app_event.h"
#include "providers/database/redis/provider/redis_provider.h"
#include "providers/database/utils/pubsub_manager/pubsub_manager.h"
#include "resp/connection.h"
#include "support/redis_server.h"

namespace quorvelin::testing {
namespace {

using namespace std::chrono_literals;
using domain::JsonValue;
using providers::PubSubManager;
using providers::redis::RedisProvider;

class CollectingSink final : public domain::AppEventSink {
 public:
  bool emit(std::string_view name, const nlohmann::ordered_json& payload) override {
    std::scoped_lock lock(mutex_);
    if (name == "redis://pubsub") events_.push_back(payload);
    cv_.notify_all();
    return true;
  }
  bool emit_to(std::string_view, std::string_view name, const nlohmann::ordered_json& payload) override {
    return emit(name, payload);
  }
  /// Waits until the events hold `messages` messages in all; answers the events.
  std::vector<JsonValue> wait_messages(std::size_t messages, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, timeout, [&] { return count() >= messages; });
    return events_;
  }
  std::vector<JsonValue> events() {
    std::scoped_lock lock(mutex_);
    return events_;
  }

 private:
  std::size_t count() const {
    std::size_t n = 0;
    for (const auto& e : events_) n += e.size();
    return n;
  }
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<JsonValue> events_;
};

class RedisPubSubTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QV_REQUIRE_REDIS();
    server_ = std::make_unique<RedisServer>();
    provider_ = std::make_unique<RedisProvider>(domain::ProviderSettings::defaults());
    provider_->connect(server_->url());
    manager_ = std::make_unique<PubSubManager>(runtime::Runtime::global(), timings_);
    manager_->set_sink(sink_);
  }
  std::string subscribe(std::vector<std::string> channels, std::vector<std::string> patterns = {},
                        const std::string& connection = "c1") {
    return manager_->subscribe(connection, provider_->subscribe(connection, std::move(channels), std::move(patterns)));
  }

  providers::PubSubTimings timings_{};
  std::shared_ptr<CollectingSink> sink_ = std::make_shared<CollectingSink>();
  std::unique_ptr<RedisServer> server_;
  std::unique_ptr<RedisProvider> provider_;
  std::unique_ptr<PubSubManager> manager_;
};

TEST_F(RedisPubSubTest, BurstsComeInBatchesAndSilenceFlushesOne) {
  const std::string id = subscribe({"news"}, {"ne*"});
  EXPECT_EQ(provider_->publish("nobody-listens", "x"), 0);
  EXPECT_EQ(provider_->publish("news", "one"), 2);  // the channel and the pattern
  auto events = sink_->wait_messages(2);
  ASSERT_EQ(events.size(), 1u) << "one event after the silence";
  ASSERT_EQ(events[0].size(), 2u);
  const JsonValue& by_channel = events[0][0]["pattern"].is_null() ? events[0][0] : events[0][1];
  const JsonValue& by_pattern = events[0][0]["pattern"].is_null() ? events[0][1] : events[0][0];
  EXPECT_EQ(by_channel["subscriptionId"], id);
  EXPECT_EQ(by_channel["connectionId"], "c1");
  EXPECT_EQ(by_channel["channel"], "news");
  EXPECT_EQ(by_channel["payload"], "one");
  EXPECT_EQ(by_channel["closed"], false);
  EXPECT_EQ(by_pattern["pattern"], "ne*");

  manager_->unsubscribe(id);
  const std::string burst_id = subscribe({"burst"});
  auto publisher = resp::Connection::open(resp::parse_url(server_->url()), resp::Clock::now() + 5s);
  std::vector<resp::Args> burst;
  for (int i = 0; i < 1200; ++i) burst.push_back({"PUBLISH", "burst", std::to_string(i)});
  publisher->pipeline(burst);
  const std::size_t before = sink_->events().size();
  events = sink_->wait_messages(2 + 1 + 1200);  // the first event, its closing message, the burst
  std::vector<std::size_t> sizes;
  for (std::size_t i = before; i < events.size(); ++i)
    if (events[i][0]["subscriptionId"] == burst_id) sizes.push_back(events[i].size());
  EXPECT_EQ(sizes, (std::vector<std::size_t>{500, 500, 200}));
}

TEST_F(RedisPubSubTest, EveryEndSendsOneClosingMessage) {
  const std::string a = subscribe({"a"});
  const std::string b = subscribe({"b"});
  const std::string other = subscribe({"c"}, {}, "c2");
  server_->cli({"PUBLISH", "a", "pending"});
  sink_->wait_messages(1);
  manager_->unsubscribe_connection("c1");
  auto events = sink_->wait_messages(3);
  std::set<std::string> closed;
  for (const auto& e : events)
    for (const auto& m : e)
      if (m["closed"] == true) {
        EXPECT_TRUE(m["error"].is_null());
        EXPECT_TRUE(m["channel"].is_null());
        EXPECT_TRUE(m["payload"].is_null());
        closed.insert(m["subscriptionId"]);
      }
  EXPECT_EQ(closed, (std::set<std::string>{a, b}));
  EXPECT_FALSE(manager_->contains(a));
  EXPECT_TRUE(manager_->contains(other));
  EXPECT_FALSE(manager_->unsubscribe(a));  // a second stop is a no-op

  server_->cli({"CLIENT", "KILL", "TYPE", "pubsub"});
  events = sink_->wait_messages(4);
  const JsonValue last = events.back()[0];
  EXPECT_EQ(last["subscriptionId"], other);
  EXPECT_EQ(last["closed"], true);
  EXPECT_TRUE(last["error"].get<std::string>().starts_with("Stream ended: ")) << last.dump();
}

TEST_F(RedisPubSubTest, UndecodableBytesAreReplacedNotFatal) {
  subscribe({}, {"*"});
  auto publisher = resp::Connection::open(resp::parse_url(server_->url()), resp::Clock::now() + 5s);
  publisher->checked({"PUBLISH", "ok", std::string("a\xff" "b", 3)});
  publisher->checked({"PUBLISH", std::string("\xfe", 1), ""});
  auto events = sink_->wait_messages(2);
  std::vector<JsonValue> messages;
  for (const auto& e : events)
    for (const auto& m : e) messages.push_back(m);
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0]["payload"], "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(messages[1]["channel"], "?");
  EXPECT_EQ(messages[1]["payload"], "");
}

TEST_F(RedisPubSubTest, ASubscribeThatIsNeverAnsweredFails) {
  manager_ = std::make_unique<PubSubManager>(runtime::Runtime::global(),
                                             providers::PubSubTimings{5s, 300ms, 250ms, 500});
  manager_->set_sink(sink_);
  server_->cli({"CLIENT", "PAUSE", "3000", "ALL"});
  try {
    subscribe({"quiet"});
    ADD_FAILURE() << "subscribed";
  } catch (const lib::AppError& e) {
    EXPECT_EQ(e.code(), "CONN_001");
    EXPECT_TRUE(e.message().starts_with("SUBSCRIBE quiet failed: ")) << e.message();
  }
  EXPECT_TRUE(sink_->events().empty());

  // A worker that confirms too late: the command gives up, the worker stops itself.
  manager_ = std::make_unique<PubSubManager>(runtime::Runtime::global(),
                                             providers::PubSubTimings{1000ms, 5s, 250ms, 500});
  manager_->set_sink(sink_);
  try {
    subscribe({"late"});
    ADD_FAILURE() << "subscribed";
  } catch (const lib::AppError& e) {
    EXPECT_EQ(e.code(), "CONN_005");
    EXPECT_EQ(e.message(), "Subscription was not confirmed within 1s");
  }
}

}  // namespace
}  // namespace quorvelin::testing
