/*
 * Checks when a column metadata cache answers from memory and when it goes back to the database,
 * using a scripted provider behind a real connection pool. The fixture connects "c1", scripts
 * table "t" and registers a source that reads through the pool. Tests change the script, the clock
 * or the provider, ask again, and judge by two signals: the returned load status and the script's
 * running count of metadata calls. Time passes by advancing the fixture's clock, so no test
 * sleeps.
 */
#include "providers/database/utils/column_registry.h"

#include <thread>

#include <gtest/gtest.h>

#include "providers/database/utils/connection_pool.h"
#include "support/fake_pool.h"

namespace quorvelin::providers {
namespace {

using lib::AppError;
using lib::ErrorCode;

domain::ColumnDescriptor descriptor(std::string name, std::string type) {
  domain::ColumnDescriptor d;
  d.name = std::move(name);
  d.type_name = std::move(type);
  return d;
}

class Registry : public ::testing::Test {
 protected:
  Registry() {
    fake_.script->column_metadata["t"] =
        domain::ColumnMetadataLookup::found({descriptor("id", "int"), descriptor("name", "text")});
    fake_.connect("c1");
    // Set after connect(), whose install already notifies, so that first notification does not
    // reach the registry. From here each rebuilt or removed provider of the pool does.
    fake_.pool->set_change_listener([this](const std::string& id) { registry_.on_connection_changed(id); });
    register_source();
  }
  void register_source() {
    registry_.ensure_source("c1", [this] { return std::make_shared<PoolMetadataSource>(fake_.pool, "c1"); });
  }
  int loads() const { return fake_.script->calls("get_column_metadata"); }
  LoadResult ask(const CacheKey& key) { return registry_.get_or_load(key, MetadataKind::Descriptors); }
  // Replaces the live provider through the pool's own path: the recorded failure keeps get() from
  // handing out the kept provider, and the scripted failing ping makes get_or_create() build a new
  // one. Had the ping succeeded, the old provider would stay and no change would be announced.
  void rebuild() {
    fake_.pool->record_failure("c1", "lost");
    fake_.script->pings = {testing::PingStep::no()};
    fake_.pool->get("c1");
  }

  // Must stay declared before the registry, which is constructed from this member's runtime and
  // clock.
  testing::FakePool fake_;
  ColumnRegistry registry_{*fake_.rt, fake_.clock};
  CacheKey key_{"main", "t", "c1"};
};

TEST_F(Registry, ConcurrentAskersShareOneLoad) {
  auto gate = std::make_shared<testing::Gate>();
  fake_.script->metadata_gate = gate;
  LoadResult a, b;
  std::thread first([&] { a = ask(key_); });
  // Waits until the first load is held at the gate, so the second asker starts while that load is
  // still unfinished.
  ASSERT_TRUE(gate->await_waiters(1));
  std::thread second([&] { b = ask(key_); });
  gate->open();
  first.join();
  second.join();
  EXPECT_EQ(loads(), 1);
  ASSERT_TRUE(a.answer && b.answer);
  EXPECT_EQ(a.answer->descriptors, b.answer->descriptors);  // the same shared map, not a copy
  EXPECT_EQ(a.status, LoadStatus::Loaded);
  // The second thread may reach the registry before or after the gate lets the first load finish,
  // so both outcomes are legitimate; the single load is what must hold.
  EXPECT_TRUE(b.status == LoadStatus::Shared || b.status == LoadStatus::CacheHit);
  EXPECT_EQ(ask(key_).status, LoadStatus::CacheHit);
  EXPECT_EQ(loads(), 1);
}

TEST_F(Registry, AnswersAreKeptWhileFreshAndReloadedAfterTheirAge) {
  EXPECT_EQ(registry_.get_descriptor(key_, "name")->type_name, "text");
  fake_.clock.advance(std::chrono::seconds(899));
  EXPECT_EQ(ask(key_).status, LoadStatus::CacheHit);
  // Age counts from the load, not from the last hit: the hit at 899 s does not extend the entry,
  // and at exactly 900 s it is stale.
  fake_.clock.advance(std::chrono::seconds(1));
  EXPECT_EQ(ask(key_).status, LoadStatus::Loaded);
  EXPECT_EQ(loads(), 2);
}

TEST_F(Registry, AbsentAnswersLastLikeListsAndDeniedOnesThirtySeconds) {
  struct Case {
    const char* table;
    domain::ColumnMetadataLookup answer;
    std::chrono::seconds fresh_for;
  } cases[] = {
      {"plain", domain::ColumnMetadataLookup::not_provided(), std::chrono::seconds(900)},
      {"secret", domain::ColumnMetadataLookup::not_permitted(), std::chrono::seconds(30)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.table);
    fake_.script->column_metadata[c.table] = c.answer;
    CacheKey key{"main", c.table, "c1"};
    // The call count runs across both cases, so each one measures from its own starting value.
    const int before = loads();
    EXPECT_EQ(registry_.get_descriptor(key, "id"), nullptr);
    fake_.clock.advance(c.fresh_for - std::chrono::seconds(1));
    EXPECT_EQ(registry_.get_descriptor(key, "id"), nullptr);
    // Two lookups, one load: the null result came from a remembered absence. For "secret" that
    // holds at 29 s and ends at 30 s.
    EXPECT_EQ(loads(), before + 1);
    fake_.clock.advance(std::chrono::seconds(1));
    auto again = ask(key);
    EXPECT_EQ(again.status, LoadStatus::Loaded);
    EXPECT_EQ(loads(), before + 2);
  }
}

TEST_F(Registry, ProviderRebuildForgetsTheConnection) {
  ask(key_);
  rebuild();
  EXPECT_EQ(registry_.source_for("c1"), nullptr);  // the change listener unregistered it
  // The changed connection loses its source as well as its entries, so nothing can load until a
  // source is registered again.
  EXPECT_EQ(ask(key_).status, LoadStatus::NoSource);
  register_source();
  EXPECT_EQ(ask(key_).status, LoadStatus::Loaded);
  EXPECT_EQ(loads(), 2);
}

// With no listener the source stays registered across the rebuild, so the second request gives
// Loaded rather than NoSource. The entry has to be recognised as stale from the replaced provider
// itself.
TEST_F(Registry, ProviderIdentityAloneOutdatesAnEntry) {
  testing::FakePool fake;
  fake.script->column_metadata["t"] = domain::ColumnMetadataLookup::found({descriptor("id", "int")});
  fake.connect("c1");
  ColumnRegistry registry(*fake.rt, fake.clock);  // not the pool's listener here
  registry.ensure_source("c1", [&] { return std::make_shared<PoolMetadataSource>(fake.pool, "c1"); });
  registry.get_or_load(key_, MetadataKind::Descriptors);
  fake.pool->record_failure("c1", "lost");
  fake.script->pings = {testing::PingStep::no()};
  fake.pool->get("c1");
  EXPECT_EQ(registry.get_or_load(key_, MetadataKind::Descriptors).status, LoadStatus::Loaded);
  EXPECT_EQ(fake.script->calls("get_column_metadata"), 2);
}

TEST_F(Registry, GenerationBumpsOutdateTheirEntries) {
  ask(key_);
  registry_.bump_table_generation(key_);
  EXPECT_EQ(ask(key_).status, LoadStatus::Loaded);
  CacheKey other{"main", "u", "c1"};
  fake_.script->column_metadata["u"] = domain::ColumnMetadataLookup::found({descriptor("x", "int")});
  ask(other);
  registry_.bump_table_generation(key_);
  EXPECT_EQ(ask(other).status, LoadStatus::CacheHit);  // another table's bump leaves it alone
  // Unlike a provider change, this outdates the connection's entries but keeps its source, so the
  // next requests load without registering again.
  registry_.invalidate_connection("c1");
  EXPECT_EQ(ask(other).status, LoadStatus::Loaded);
  EXPECT_EQ(ask(key_).status, LoadStatus::Loaded);
}

TEST_F(Registry, ReadsInsideATransactionAreNeverCached) {
  fake_.script->in_transaction = true;
  EXPECT_EQ(ask(key_).answer->descriptors->size(), 2u);
  EXPECT_EQ(ask(key_).status, LoadStatus::Loaded);
  fake_.script->in_transaction = false;
  EXPECT_EQ(ask(key_).status, LoadStatus::Loaded);
  EXPECT_EQ(ask(key_).status, LoadStatus::CacheHit);
  // Two loads inside the transaction and one after it; the last request is a hit. The first read
  // after the transaction loads because neither earlier answer was stored.
  EXPECT_EQ(loads(), 3);
}

TEST_F(Registry, FailedLoadsAreNotCached) {
  fake_.script->metadata_error = AppError(ErrorCode::QUERY_001, "catalogue read failed");
  EXPECT_THROW(ask(key_), AppError);
  // The same failure that get_or_load() throws becomes a null descriptor here. This call also
  // reaches the database, which makes it the second of the three loads counted below.
  EXPECT_EQ(registry_.get_descriptor(key_, "id"), nullptr);
  fake_.script->metadata_error.reset();
  EXPECT_EQ(ask(key_).status, LoadStatus::Loaded);
  EXPECT_EQ(loads(), 3);
}

TEST_F(Registry, LaterDescriptorOfTheSameNameWins) {
  fake_.script->column_metadata["dup"] =
      domain::ColumnMetadataLookup::found({descriptor("a", "int"), descriptor("a", "bigint")});
  EXPECT_EQ(registry_.get_descriptor({"main", "dup", "c1"}, "a")->type_name, "bigint");
}

TEST_F(Registry, WithoutSourceThereIsNoAnswerAndNoError) {
  // Table "t" is scripted, but the source is chosen by the key's connection, and none was
  // registered for "c2".
  CacheKey elsewhere{"main", "t", "c2"};
  EXPECT_EQ(registry_.get_or_load(elsewhere, MetadataKind::PrimaryKey).status, LoadStatus::NoSource);
  EXPECT_EQ(registry_.get_descriptor(elsewhere, "id"), nullptr);
}

TEST_F(Registry, InvalidationDuringALoadKeepsItsAnswerOutOfTheCache) {
  auto gate = std::make_shared<testing::Gate>();
  fake_.script->metadata_gate = gate;
  LoadResult during;
  std::thread asker([&] { during = ask(key_); });
  // The load must already be under way when the invalidation arrives; otherwise it would simply
  // start afterwards and its answer could be cached.
  ASSERT_TRUE(gate->await_waiters(1));
  registry_.invalidate_connection("c1");
  gate->open();
  asker.join();
  ASSERT_TRUE(during.answer && during.answer->descriptors);
  // The waiting caller still receives the full answer of its own load; the invalidation only
  // prevents later callers from reusing it.
  EXPECT_EQ(during.answer->descriptors->size(), 2u);
  fake_.script->metadata_gate = nullptr;
  EXPECT_EQ(ask(key_).status, LoadStatus::Loaded);
  EXPECT_EQ(loads(), 2);
}

TEST_F(Registry, TableMetadataFetchesBothKinds) {
  domain::ColumnInfo id;
  id.name = "id";
  id.is_primary_key = true;
  // The primary key comes from this column list, while the descriptors come from the metadata
  // scripted in the fixture, so both have to be set up for "t".
  fake_.script->columns["t"] = {id};
  auto [descriptors, primary_key] = registry_.get_table_metadata(key_);
  EXPECT_EQ(descriptors->size(), 2u);
  EXPECT_EQ(*primary_key, PrimaryKeySet{"id"});
  // Without a source both results are empty but not null, so callers can dereference them
  // unchecked.
  auto [none, empty] = registry_.get_table_metadata({"main", "t", "nowhere"});
  EXPECT_TRUE(none->empty());
  EXPECT_TRUE(empty->empty());
}

}  // namespace
}  // namespace quorvelin::providers
