#include "providers/database/oracle/client/library_loader.h"

#include <dlfcn.h>

#include <array>
#include <mutex>
#include <string>
#include <utility>

namespace quorvelin::providers::oracle_client {
namespace {

// The entry points the client layer resolves at load time; a library lacking one
// is not a usable client.
constexpr std::array<const char*, 8> kEntryPoints = {
    "OCIClientVersion", "OCIEnvNlsCreate", "OCIHandleAlloc", "OCIHandleFree",
    "OCIServerAttach",  "OCISessionBegin", "OCIBreak",       "OCITransCommit",
};

using ClientVersionFn = void (*)(int*, int*, int*, int*, int*);

std::mutex& session_mutex() {
  static std::mutex m;
  return m;
}
SessionFactory& session_factory() {
  static SessionFactory* f = new SessionFactory();
  return *f;
}

class LoadedContext final : public Context {
 public:
  explicit LoadedContext(ClientVersionFn version) : version_(version) {}

  ClientVersion client_version() override {
    ClientVersion v;
    version_(&v.version, &v.release, &v.update, &v.port_release, &v.port_update);
    return v;
  }

  std::unique_ptr<Connection> connect(const ConnectParams& params) override {
    SessionFactory factory;
    {
      std::scoped_lock lock(session_mutex());
      factory = session_factory();
    }
    if (!factory) throw ClientError("DPI-1050: the Oracle statement layer is not available in this build");
    return factory(params);
  }

 private:
  ClientVersionFn version_;
};

}  // namespace

std::unique_ptr<Context> load_client_library(const ContextParams& params) {
  const std::string& dir = params.library_dir;
  if (dir.find('\0') != std::string::npos) {
    throw ClientError("DPI-1047: Cannot locate a 64-bit Oracle Client library: the directory name holds a NUL");
  }
  if (dir.empty() || dir.front() != '/') {
    throw ClientError("DPI-1047: Cannot locate a 64-bit Oracle Client library: \"" + dir +
                      "\" is not an absolute directory");
  }
  std::string path = dir;
  if (path.back() != '/') path += '/';
  path += kLibraryFile;
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    throw ClientError(std::string("DPI-1047: Cannot locate a 64-bit Oracle Client library: \"") +
                      (why ? why : path) + "\"");
  }
  for (const char* name : kEntryPoints) {
    ::dlerror();
    if (::dlsym(handle, name) == nullptr) {
      ::dlclose(handle);
      throw ClientError(std::string("DPI-1047: Oracle Client library at ") + path + " lacks the entry point " + name);
    }
  }
  auto version = reinterpret_cast<ClientVersionFn>(::dlsym(handle, "OCIClientVersion"));
  // Kept open on purpose: the client cannot be unloaded and loaded again.
  return std::make_unique<LoadedContext>(version);
}

namespace testing {
void set_session_factory(SessionFactory factory) {
  std::scoped_lock lock(session_mutex());
  session_factory() = std::move(factory);
}
}  // namespace testing

}  // namespace quorvelin::providers::oracle_client
