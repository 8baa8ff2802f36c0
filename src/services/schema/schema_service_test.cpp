/*
 * Tests SchemaService against a fake provider whose snapshots carry a running build number, so a
 * test can tell a cached answer from a fresh one. The fixture hands the service a source that
 * counts lookups and keeps one provider per connection id, and a manual clock that moves only when
 * a test advances it. All the providers share one SnapshotScript, through which a test scripts
 * failures, a provider-written id or a fetch that blocks. The tests cover expiry, refresh, key
 * matching, error wrapping, the exact text and locking.
 */
#include "services/schema/schema_service.h"

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "base/error/app_error.h"
#include "support/fake_provider.h"
#include "support/json/writer.h"

namespace quorvelin::services::schema {
namespace {

using namespace std::chrono_literals;
using domain::JsonValue;

// Builds a new snapshot per call, stamped with a running build number, or fails
// when a failure is scripted.
struct SnapshotScript {
  // Guards the build count, the failure and the database list while a provider builds a snapshot.
  std::mutex mutex;
  // Counts successful builds only; a scripted failure throws before the increment.
  int builds = 0;
  std::optional<lib::AppError> failure;
  // Databases asked for, in call order, failed calls included.
  std::vector<std::string> databases;
  // Makes the provider write an empty "connectionId" of its own, which the service's id must
  // replace.
  bool write_empty_id = false;
  /// Holds back fetches of this database until opened.
  std::string gated_database;
  std::shared_ptr<testing::Gate> gate;
};

class SnapshotProvider : public testing::FakeProvider {
 public:
  SnapshotProvider(std::shared_ptr<testing::FakeScript> fake, std::shared_ptr<SnapshotScript> script)
      : FakeProvider(std::move(fake)), script_(std::move(script)) {}

  domain::SchemaObjects get_schema_objects(std::string_view database) override {
    // The wait comes before the mutex is taken. Otherwise a blocked fetch would also block
    // builds() and fetches of other databases.
    if (script_->gate && database == script_->gated_database) script_->gate->wait();
    std::scoped_lock lock(script_->mutex);
    script_->databases.emplace_back(database);
    if (script_->failure) throw *script_->failure;
    const int n = ++script_->builds;
    JsonValue v = JsonValue::object();
    // Written before the other members, so the id stands first in the provider's own object too.
    if (script_->write_empty_id) v["connectionId"] = "";
    v["databaseName"] = std::string(database);
    v["tables"] = JsonValue::array({{{"name", "t"}, {"type", "table"}, {"columns", JsonValue::array()}}});
    v["lastUpdated"] = "build-" + std::to_string(n);
    return {v};
  }

 private:
  std::shared_ptr<SnapshotScript> script_;
};

class SchemaServiceTest : public ::testing::Test {
 protected:
  // The source ignores the database name, so one provider serves every database of a connection.
  // The name still reaches it through get_schema_objects.
  SchemaServiceTest()
      : service_([this](const std::string& id, const std::string&) { return handle_for(id); }, clock_) {}

  providers::ProviderHandle handle_for(const std::string& id) {
    // Counted before the "missing" check, so failed lookups count as well.
    ++lookups_;
    if (id == "missing") throw lib::AppError::from_code(lib::ErrorCode::CONN_002);
    std::scoped_lock lock(mutex_);
    auto it = handles_.find(id);
    if (it == handles_.end()) {
      // The provider is made on the first lookup of an id and the same handle is returned
      // afterwards.
      it = handles_.emplace(id, providers::ProviderHandle(std::make_unique<SnapshotProvider>(fake_, script_))).first;
    }
    return it->second;
  }

  int builds() {
    std::scoped_lock lock(script_->mutex);
    return script_->builds;
  }

  runtime::ManualClock clock_;
  std::shared_ptr<testing::FakeScript> fake_ = std::make_shared<testing::FakeScript>();
  std::shared_ptr<SnapshotScript> script_ = std::make_shared<SnapshotScript>();
  std::mutex mutex_;
  std::map<std::string, providers::ProviderHandle> handles_;
  std::atomic<int> lookups_{0};
  // Declared last, so it is destroyed before the clock and the handles that it reaches through a
  // reference and the captured this.
  SchemaService service_;
};

// Steps to both sides of the 300 second limit: 299 s is a hit, 300 s a new fetch.
TEST_F(SchemaServiceTest, CachedForFiveMinutesThenFetchedAgain) {
  const auto first = service_.get_for_database("c1", "main");
  EXPECT_EQ(first["lastUpdated"], "build-1");
  EXPECT_EQ(first.begin().key(), "connectionId");
  EXPECT_EQ(first["connectionId"], "c1");

  clock_.advance(299s);
  const auto cached = service_.get_for_database("c1", "main");
  EXPECT_EQ(cached, first);
  EXPECT_EQ(builds(), 1);
  EXPECT_EQ(lookups_, 1) << "a cache hit needs no pool lookup";

  clock_.advance(1s);  // exactly 300 s old: stale
  const auto again = service_.get_for_database("c1", "main");
  EXPECT_EQ(again["lastUpdated"], "build-2");
  // The new snapshot replaced the stale entry under the same key instead of adding a second one.
  EXPECT_EQ(service_.cached_entries(), 1u);
}

// The refresh at 200 s must restart the age. If the first fetch still counted, the read at 450 s
// would build a third snapshot.
TEST_F(SchemaServiceTest, RefreshAlwaysFetchesAndRestartsTheTimeToLive) {
  service_.get_for_database("c1", "main");
  clock_.advance(200s);
  EXPECT_EQ(service_.refresh_for_database("c1", "main")["lastUpdated"], "build-2");
  clock_.advance(250s);  // 450 s after the first fetch, 250 s after the refresh
  EXPECT_EQ(service_.get_for_database("c1", "main")["lastUpdated"], "build-2");
  EXPECT_EQ(builds(), 2);
}

// Four keys give four builds, and "DB" and "db" are different keys. Clearing c1:DB leaves three
// entries, and clearing all of c1 leaves the two of c2 and c10.
TEST_F(SchemaServiceTest, KeysAreExactPerConnectionAndDatabase) {
  service_.get_for_database("c1", "DB");
  service_.get_for_database("c1", "db");
  service_.get_for_database("c2", "db");
  service_.get_for_database("c10", "db");  // shares c1's text prefix, not its key prefix
  EXPECT_EQ(builds(), 4);
  EXPECT_EQ(service_.get_for_database("c2", "db")["connectionId"], "c2");
  EXPECT_EQ(builds(), 4);

  service_.clear_cache(std::string("c1"), std::string("DB"));
  EXPECT_EQ(service_.cached_entries(), 3u);
  service_.get_for_database("c1", "db");
  EXPECT_EQ(builds(), 4) << "only the named database was removed";
  service_.clear_cache(std::string("c1"), std::nullopt);
  EXPECT_EQ(service_.cached_entries(), 2u);
  service_.get_for_database("c2", "db");
  service_.get_for_database("c10", "db");
  EXPECT_EQ(builds(), 4) << "other connections' entries stay";

  service_.clear_cache(std::nullopt, std::string("db"));  // a database alone clears everything
  EXPECT_EQ(service_.cached_entries(), 0u);
}

// Covers both wrapped errors, then the difference between an expired read, which keeps the old
// entry on failure, and a refresh, which does not.
TEST_F(SchemaServiceTest, FailuresAreWrappedAndNeverCached) {
  try {
    service_.get_for_database("missing", "main");
    FAIL() << "no error";
  } catch (const lib::AppError& e) {
    EXPECT_EQ(e.code(), "CONN_002");
    // The inner error's code and text are kept inside the outer message.
    EXPECT_EQ(e.message(), "Failed to get connection: [CONN_002] Connection not found");
  }

  service_.get_for_database("c1", "main");
  // 400 s is past the time to live, so the next read has to reach the failing provider.
  clock_.advance(400s);
  script_->failure = lib::AppError(lib::ErrorCode::QUERY_001, "no such table: sqlite_master");
  try {
    service_.get_for_database("c1", "main");
    FAIL() << "no error";
  } catch (const lib::AppError& e) {
    EXPECT_EQ(e.code(), "SCHEMA_009");
    EXPECT_EQ(e.message(), "Failed to fetch schema: [QUERY_001] no such table: sqlite_master");
  }
  EXPECT_EQ(service_.cached_entries(), 1u) << "a failed fetch leaves the stale entry";

  EXPECT_THROW(service_.refresh_for_database("c1", "main"), lib::AppError);
  EXPECT_EQ(service_.cached_entries(), 0u) << "a refresh removes the entry before it fetches";

  script_->failure.reset();
  // Still build 2 after two failed fetches, because failures do not advance the counter.
  EXPECT_EQ(service_.get_for_database("c1", "main")["lastUpdated"], "build-2");
}

// The answered text is the tree's compact text with the id first, whether the
// provider wrote an id of its own or none, and the id is written as JSON.
TEST_F(SchemaServiceTest, ProviderIdIsReplacedInPlaceAndOrderKept) {
  for (const bool own_id : {true, false}) {
    SCOPED_TRACE(own_id);
    script_->write_empty_id = own_id;
    // The second pass uses an id with a quote and a backslash, which the text must carry escaped.
    const std::string id = own_id ? "c9" : "c\"9\\";
    // The expected build number is read before the call, so it is one more than the builds made so
    // far.
    const std::string expected = "{\"connectionId\":" + JsonValue(id).dump() +
                                 R"(,"databaseName":"main","tables":[{"name":"t","type":"table","columns":[]}],)"
                                 R"("lastUpdated":"build-)" + std::to_string(builds() + 1) + "\"}";
    EXPECT_EQ(service_.text_for_database(id, "main"), expected);
    EXPECT_EQ(support::json::write(service_.get_for_database(id, "main")), expected);
  }
  // One fetch per pass: the parsed read after the text read is a cache hit.
  EXPECT_EQ(script_->databases, (std::vector<std::string>{"main", "main"}));
}

// Parks one fetch inside the provider and checks that a hit and a clear for another connection
// still finish.
TEST_F(SchemaServiceTest, SlowFetchBlocksNeitherHitsNorClears) {
  service_.get_for_database("c2", "ready");
  script_->gate = std::make_shared<testing::Gate>();
  script_->gated_database = "slow";
  std::thread slow([this] { service_.get_for_database("c1", "slow"); });
  // Waits until the slow thread is inside the provider; without this the checks below might run
  // before its fetch began.
  ASSERT_TRUE(script_->gate->await_waiters(1));

  // Both would wait for the slow fetch if the cache lock were held across it.
  EXPECT_EQ(service_.get_for_database("c2", "ready")["lastUpdated"], "build-1");
  service_.clear_cache(std::string("c2"), std::nullopt);
  EXPECT_EQ(service_.cached_entries(), 0u);

  script_->gate->open();
  slow.join();
  // The slow fetch stores its entry after the clear, so exactly that one is left.
  EXPECT_EQ(service_.cached_entries(), 1u);
  EXPECT_EQ(service_.get_for_database("c1", "slow")["databaseName"], "slow");
  // One build for "ready" and one for "slow"; the last read was answered from the cache.
  EXPECT_EQ(builds(), 2);
}

}  // namespace
}  // namespace quorvelin::services::schema
