// The process's one Oracle client context.
//
// The client library loads once per process, so the context is created at most
// once and kept until exit. Creation goes through a factory: the real loader by
// default; tests swap in another through `testing::set_context_factory`.
//
// Thread safety: every function may be called from any thread; creation is
// serialised here, but callers that must check and create as one step (the
// worker's one-time initialisation) hold their own lock around both.
#pragma once

#include <functional>
#include <memory>

#include "providers/database/oracle/client/client.h"

namespace quorvelin::providers::oracle_client {

using ContextFactory = std::function<std::unique_ptr<Context>(const ContextParams&)>;

/// True once a context exists in this process.
bool context_exists();
/// Creates the context; throws ClientError when the factory fails, std::logic_error
/// when one exists already.
Context& create_context(const ContextParams& params);
/// The context, or null before creation.
Context* context();

namespace testing {
/// Replaces the factory used by the next creation; an empty function restores the
/// real loader.
void set_context_factory(ContextFactory factory);
/// Forgets the process's context (tests that load several clients in one process).
void reset_context();
}  // namespace testing

}  // namespace quorvelin::providers::oracle_client
