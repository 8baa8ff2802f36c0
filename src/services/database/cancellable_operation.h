// cancellable_operation: runs a listing or other read that the page may cancel
// through db_queries_cancel. With a query id the operation is registered with the
// query tracker under the connection and raced against its cancellation; the id is
// removed from the tracker before the outcome returns. The query id never reaches
// the provider: a cancelled operation is abandoned (it finishes in the background
// and its result is dropped), so `op` must own everything it uses: capture by
// value, never references to the caller's locals.
//
// Thread safety: callable from any task; `op` runs on a worker of `rt` when a query
// id is given, in the caller's thread otherwise.
// Errors: QUERY_002 "Query was cancelled" when the cancellation wins; whatever `op`
// throws otherwise.
#pragma once

#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <utility>

#include "base/error/app_error.h"
#include "providers/database/utils/query_tracker.h"
#include "runtime/first_of.h"
#include "runtime/runtime.h"

namespace quorvelin::services::database {

namespace detail {
inline bool poll_operation_first() {
  thread_local std::minstd_rand rng{std::random_device{}()};
  return (rng() & 1U) != 0;
}
}  // namespace detail

template <class Op>
auto cancellable_operation(runtime::Runtime& rt, const std::shared_ptr<providers::QueryTracker>& tracker,
                           const std::string& connection_id, const std::optional<std::string>& query_id, Op&& op,
                           std::string_view label = {}) -> decltype(op()) {
  if (!query_id) return op();
  auto token = tracker->register_query(*query_id, connection_id, std::nullopt, label);
  struct Unregister {
    const std::shared_ptr<providers::QueryTracker>& tracker;
    const std::string& id;
    ~Unregister() { tracker->unregister(id); }
  } unregister{tracker, *query_id};

  auto run = rt.spawn(std::forward<Op>(op));
  // Neither branch is favoured when both are ready at once.
  const bool run_first = detail::poll_operation_first();
  const std::size_t which = run_first ? runtime::first_of({run, token}) : runtime::first_of({token, run});
  if ((which == 0) == run_first) return run.get();
  run.abandon();
  throw lib::AppError::from_code(lib::ErrorCode::QUERY_002);
}

}  // namespace quorvelin::services::database
