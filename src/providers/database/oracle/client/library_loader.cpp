/*
 * Turns a directory name into a client context in stages: the name is checked, the library opened,
 * its entry points resolved into a table, and its major version compared. A stage that fails
 * throws ClientError, so oci::open_context only ever receives a fully filled table.
 */
#include "providers/database/oracle/client/library_loader.h"

#include <dlfcn.h>

#include <string>
#include <utility>

#include "providers/database/oracle/client/oci_session.h"

namespace quorvelin::providers::oracle_client {

std::unique_ptr<Context> load_client_library(const ContextParams& params) {
  const std::string& dir = params.library_dir;
  // c_str() ends at the first NUL for dlopen, so a longer name would silently be cut to another
  // path.
  if (dir.find('\0') != std::string::npos) {
    throw ClientError("DPI-1047: Cannot locate a 64-bit Oracle Client library: the directory name holds a NUL");
  }
  // The empty test comes first because front() on an empty string is undefined.
  if (dir.empty() || dir.front() != '/') {
    throw ClientError("DPI-1047: Cannot locate a 64-bit Oracle Client library: \"" + dir +
                      "\" is not an absolute directory");
  }
  std::string path = dir;
  // "/opt/ic" and "/opt/ic/" both become "/opt/ic/libclntsh.so".
  if (path.back() != '/') path += '/';
  path += kLibraryFile;
  // RTLD_NOW makes unresolved symbols fail here instead of at a later call; RTLD_LOCAL keeps the
  // library's symbols from resolving those of libraries loaded afterwards.
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    // Reading dlerror clears it, so the text is fetched once; the path stands in when there is
    // none.
    const char* why = ::dlerror();
    throw ClientError(std::string("DPI-1047: Cannot locate a 64-bit Oracle Client library: \"") +
                      (why ? why : path) + "\"");
  }
  // Every entry point the statement layer calls; a library lacking one is not a
  // usable client.
  oci::Api api;
  const char* missing = nullptr;
// Once one name is missing the remaining expansions do nothing, so the error names the first gap
// in list order.
#define QV_OCI_RESOLVE(name)                                              \
  if (!missing) {                                                         \
    ::dlerror();                                                          \
    api.name = reinterpret_cast<name##_fn>(::dlsym(handle, #name));       \
    if (api.name == nullptr) missing = #name;                             \
  }
  QV_OCI_ENTRY_POINTS(QV_OCI_RESOLVE)
#undef QV_OCI_RESOLVE
  if (missing) {
    ::dlclose(handle);
    throw ClientError(std::string("DPI-1047: Oracle Client library at ") + path + " lacks the entry point " + missing);
  }
  ClientVersion v;
  api.OCIClientVersion(&v.version, &v.release, &v.update, &v.port_release, &v.port_update);
  if (v.version < oci::kMinimumMajor) {
    // Kept open: a library once mapped cannot be loaded again cleanly.
    throw ClientError("DPI-1047: Oracle Client library at " + path + " is version " + std::to_string(v.version) +
                      "." + std::to_string(v.release) + "; version " + std::to_string(oci::kMinimumMajor) +
                      " or later is needed");
  }
  // Kept open on purpose: the client cannot be unloaded and loaded again.
  return oci::open_context(api, params);
}


}  // namespace quorvelin::providers::oracle_client
