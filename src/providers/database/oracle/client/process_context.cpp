/*
 * Keeps one heap-allocated state record, the context and an optional factory, behind a single
 * mutex that each function here takes for its whole body. The lock stays held while the library
 * loads, so a concurrent `context()` waits for the outcome. Callers use the returned pointer or
 * reference after the lock is released.
 */
#include "providers/database/oracle/client/process_context.h"

#include <mutex>
#include <stdexcept>
#include <utility>

#include "providers/database/oracle/client/library_loader.h"

namespace quorvelin::providers::oracle_client {
namespace {

struct ProcessState {
  std::mutex mutex;
  ContextFactory factory;
  std::unique_ptr<Context> context;
};

ProcessState& state() {
  static ProcessState* s = new ProcessState();  // outlives every worker thread at exit
  return *s;
}

}  // namespace

bool context_exists() {
  std::scoped_lock lock(state().mutex);
  return state().context != nullptr;
}

Context& create_context(const ContextParams& params) {
  auto& s = state();
  std::scoped_lock lock(s.mutex);
  if (s.context) throw std::logic_error("the Oracle client context exists already");
  // When the factory throws, `context` stays null, so a later call may try again.
  s.context = s.factory ? s.factory(params) : load_client_library(params);
  if (!s.context) throw ClientError("DPI-1047: the client context could not be created");
  return *s.context;
}

Context* context() {
  std::scoped_lock lock(state().mutex);
  return state().context.get();
}

namespace testing {
void set_context_factory(ContextFactory factory) {
  std::scoped_lock lock(state().mutex);
  state().factory = std::move(factory);
}
void reset_context() {
  std::scoped_lock lock(state().mutex);
  state().context.reset();
}
}  // namespace testing

}  // namespace quorvelin::providers::oracle_client
