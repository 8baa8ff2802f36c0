/*
 * Checks that a scope's value is visible only while the scope runs, comes back after nesting or a
 * throw, and reaches another thread only through bind(). Where shared pointers are compared, a
 * match means the same object, not just an equal string.
 */
#include "runtime/task_local.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>

#include "runtime/runtime.h"

namespace quorvelin::runtime {
namespace {

TaskLocal<std::string> kName;
TaskLocal<std::string> kOther;

TEST(TaskLocal, ScopeInstallsAndRestoresIncludingNestingAndThrows) {
  EXPECT_EQ(kName.get(), nullptr);
  auto outer = std::make_shared<std::string>("outer");
  kName.scope(outer, [&] {
    EXPECT_EQ(kName.get(), outer);
    EXPECT_EQ(kOther.get(), nullptr) << "slots are separate";
    kName.scope(std::make_shared<std::string>("inner"), [] { EXPECT_EQ(*kName.get(), "inner"); });
    EXPECT_EQ(kName.get(), outer);
    // Installing null erases the entry, and leaving the scope puts outer back.
    kName.scope(nullptr, [] { EXPECT_EQ(kName.get(), nullptr); });
    // The installed scope is destroyed during unwinding, so outer is current again once the
    // exception is caught.
    EXPECT_THROW(kName.scope(std::make_shared<std::string>("x"), []() -> int {
                   throw std::runtime_error("fails");
                 }),
                 std::runtime_error);
    EXPECT_EQ(kName.get(), outer);
  });
  EXPECT_EQ(kName.get(), nullptr);
}

TEST(TaskLocal, ScopeReturnsResult) {
  EXPECT_EQ(kName.scope(std::make_shared<std::string>("v"), [] { return *kName.get() + "!"; }), "v!");
}

TEST(TaskLocal, BindCarriesValueToOtherThreadsOnly) {
  RuntimeOptions options;
  options.core_workers = 1;
  options.io_threads = 1;
  Runtime rt(options);
  auto value = std::make_shared<std::string>("ctx");
  JoinHandle<std::shared_ptr<std::string>> bound;
  JoinHandle<std::shared_ptr<std::string>> unbound;
  kName.scope(value, [&] {
    // bind() reads kName here, on the spawning thread inside the scope; the plain lambda below
    // sees only the worker's own slot.
    bound = rt.spawn(kName.bind([] { return kName.get(); }));
    unbound = rt.spawn([] { return kName.get(); });
  });
  EXPECT_EQ(bound.get(), value);
  EXPECT_EQ(unbound.get(), nullptr) << "nothing is inherited without bind";
  // The worker that ran the bound task keeps nothing afterwards.
  EXPECT_EQ(rt.spawn([] { return kName.get(); }).get(), nullptr);
}

TEST(TaskLocal, BoundCallableTakesArguments) {
  auto value = std::make_shared<std::string>("a");
  // The scope ends as soon as bind() has returned, but fn holds its own reference to the value, so
  // "a" is still there to join with "b" on the other thread.
  auto fn = kName.scope(value, [] {
    return kName.bind([](const std::string& suffix) { return *kName.get() + suffix; });
  });
  EXPECT_EQ(kName.get(), nullptr);
  std::string out;
  std::thread other([&] { out = fn("b"); });
  other.join();
  EXPECT_EQ(out, "ab");
}

}  // namespace
}  // namespace quorvelin::runtime
