#include "providers/database/utils/metadata_source.h"

#include <thread>

#include <gtest/gtest.h>

#include "providers/database/utils/connection_pool.h"
#include "support/fake_pool.h"

namespace quorvelin::providers {
namespace {

using lib::AppError;
using lib::ErrorCode;

class Metadata : public ::testing::Test {
 protected:
  Metadata() { fake_.connect("c1"); }
  testing::FakePool fake_;
  PoolMetadataSource source_{fake_.pool, "c1"};
};

TEST_F(Metadata, OutsideTransactionTheForkReadsWithoutTheProviderLock) {
  fake_.script->can_fork = true;
  auto gate = std::make_shared<testing::Gate>();
  fake_.script->metadata_gate = gate;
  std::optional<MetadataRead<domain::ColumnMetadataLookup>> read;
  std::thread reader([&] { read = source_.column_metadata("main", "t"); });
  ASSERT_TRUE(gate->await_waiters(1));
  // The read is still running, yet the pooled provider is free.
  EXPECT_TRUE(fake_.pool->try_get("c1")->try_lock_for(std::chrono::seconds(5)).has_value());
  gate->open();
  reader.join();
  EXPECT_FALSE(read->in_transaction);
  EXPECT_EQ(fake_.script->calls("fork_session"), 1);
}

TEST_F(Metadata, InsideTransactionThePooledProviderReadsUnderItsLock) {
  fake_.script->can_fork = true;
  fake_.script->in_transaction = true;
  auto gate = std::make_shared<testing::Gate>();
  fake_.script->metadata_gate = gate;
  std::optional<MetadataRead<domain::ColumnMetadataLookup>> read;
  std::thread reader([&] { read = source_.column_metadata("main", "t"); });
  ASSERT_TRUE(gate->await_waiters(1));
  EXPECT_FALSE(fake_.pool->try_get("c1")->try_lock_for(std::chrono::milliseconds(20)).has_value());
  gate->open();
  reader.join();
  EXPECT_TRUE(read->in_transaction);
  EXPECT_EQ(fake_.script->calls("fork_session"), 0);
}

TEST_F(Metadata, EngineWithoutForkReadsOnThePooledProviderOutsideTransactions) {
  fake_.script->columns["t"] = {};
  domain::ColumnInfo id;
  id.name = "id";
  id.is_primary_key = true;
  fake_.script->columns["t"].push_back(id);
  auto read = source_.primary_key("main", "t");
  EXPECT_FALSE(read.in_transaction);
  EXPECT_EQ(read.answer.items, (std::vector<std::string>{"id"}));
  EXPECT_FALSE(read.lock_wait.has_value());  // measured only inside an open-table timing scope
  EXPECT_EQ(fake_.script->calls("fork_session"), 1);
}

TEST_F(Metadata, ProviderIdentityFollowsTheInstanceInThePool) {
  auto first = source_.provider_identity();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(source_.provider_identity(), first);
  fake_.pool->record_failure("c1", "lost");
  fake_.script->pings = {testing::PingStep::no()};
  fake_.pool->get("c1");
  EXPECT_NE(source_.provider_identity(), first);
  fake_.pool->disconnect("c1");
  EXPECT_FALSE(source_.provider_identity().has_value());
}

TEST_F(Metadata, ReadsFailWhenTheConnectionOrThePoolIsGone) {
  PoolMetadataSource ghost(fake_.pool, "ghost");
  try {
    ghost.column_metadata("main", "t");
    ADD_FAILURE();
  } catch (const AppError& e) {
    EXPECT_TRUE(e.is(ErrorCode::CONN_002));
  }
  std::weak_ptr<ConnectionPool> gone;
  {
    auto pool = std::make_shared<ConnectionPool>(fake_.factory, AppPaths{}, PoolParameters{}, *fake_.rt, fake_.clock);
    gone = pool;
  }
  PoolMetadataSource orphan(gone, "c1");
  try {
    orphan.primary_key("main", "t");
    ADD_FAILURE();
  } catch (const AppError& e) {
    EXPECT_TRUE(e.is(ErrorCode::CONN_008));
    EXPECT_EQ(e.message(), "Connection pool is no longer available");
  }
  EXPECT_FALSE(orphan.provider_identity().has_value());
}

struct PinnedSlot {
  runtime::Mutex mutex;
  std::optional<std::string> connection;
};

TEST(MetadataLoad, UsesThePinnedTransactionConnectionWhenThereIsOne) {
  PinnedSlot slot;
  auto on_pinned = [&](std::string& conn) { return "pinned:" + conn; };
  auto on_pool = [] { return std::string("pool"); };
  EXPECT_EQ(metadata_source::load(slot, on_pinned, on_pool), "pool");
  slot.connection = "tx1";
  EXPECT_EQ(metadata_source::load(slot, on_pinned, on_pool), "pinned:tx1");
}

}  // namespace
}  // namespace quorvelin::providers

#include "support/open_table_timing.h"

namespace quorvelin::providers {
namespace {

TEST(MetadataTiming, PrimaryKeyMeasuresTheLockWaitInsideAnOpenTableScope) {
  testing::FakePool fake;
  domain::ColumnInfo id;
  id.name = "id";
  id.is_primary_key = true;
  fake.script->columns["t"] = {id};
  fake.connect("c1");
  PoolMetadataSource source(fake.pool, "c1");
  auto context = std::make_shared<support::open_table_timing::Context>();
  auto read = support::open_table_timing::scope(context, [&] { return source.primary_key("main", "t"); });
  EXPECT_TRUE(read.lock_wait.has_value());
  EXPECT_FALSE(source.column_metadata("main", "t").lock_wait.has_value());
}

}  // namespace
}  // namespace quorvelin::providers
