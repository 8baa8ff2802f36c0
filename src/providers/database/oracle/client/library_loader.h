// The real loader of the Oracle client library: `dlopen` of
// "<canonical dir>/libclntsh.so" by absolute path (never a bare name, so the
// system's search path cannot pick another copy), then the entry points the client
// layer calls. The library stays loaded until the process exits.
//
// Errors: a load failure throws ClientError starting with "DPI-1047:" and carrying
// the system loader's message (a missing libaio names itself there).
//
// Thread safety: called only under the process context's creation lock.
#pragma once

#include <memory>

#include "providers/database/oracle/client/client.h"

namespace quorvelin::providers::oracle_client {

inline constexpr const char* kLibraryFile = "libclntsh.so";

/// Loads the library from `params.library_dir` (absolute) and gives the statement
/// layer's context over it; a library older than the layer needs is refused.
std::unique_ptr<Context> load_client_library(const ContextParams& params);

}  // namespace quorvelin::providers::oracle_client
