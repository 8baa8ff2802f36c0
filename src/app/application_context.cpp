/*
 * Builds the application context and keeps the file scope that decides which paths are allowed.
 * The build fills in the fixed values, opens the scope to the data directory and a few home
 * folders, and indexes the embedded assets by path. The large-stack entry point runs that build on
 * a thread of its own, and turns an exception there into one thrown on the calling thread.
 */
#include "app/application_context.h"

#include <pthread.h>

#include <cstdlib>
#include <memory>
#include <stdexcept>

#include "lib/core.h"

namespace quorvelin::app {

namespace fs = std::filesystem;

namespace {
// Roots and candidates both pass through here, so they are compared in the same form. Symbolic
// links are resolved for the part that exists. A failure gives an empty path, which both callers
// test for.
fs::path settle_path(const fs::path& path) {
  std::error_code ec;
  auto absolute = fs::absolute(path, ec);
  if (ec) return {};
  return fs::weakly_canonical(absolute, ec).lexically_normal();
}

// Maker's release key for update packages (Ed25519, raw public key).
constexpr services::updates::Ed25519PublicKey kUpdaterKey = {
    0x5b, 0x3e, 0x19, 0xa7, 0x41, 0xc2, 0x08, 0x9d, 0xe4, 0x77, 0x2f, 0x60, 0xb1, 0x0c, 0x93, 0x5a,
    0xd8, 0x26, 0x4f, 0x7e, 0x11, 0xaa, 0x3c, 0x85, 0x6b, 0xf0, 0x92, 0x47, 0x1d, 0xce, 0x38, 0x04};
}  // namespace

// A root that cannot be settled is skipped silently and grants nothing. The file-system work is
// done before the lock is taken.
void PathScope::allow(const fs::path& root) {
  auto settled = settle_path(root);
  if (settled.empty()) return;
  std::scoped_lock lock(mu_);
  roots_.push_back(settled);
}

bool PathScope::permits(const fs::path& path) const {
  auto settled = settle_path(path);
  if (settled.empty()) return false;
  std::scoped_lock lock(mu_);
  for (const auto& root : roots_) {
    // Compared by path components, not by text prefix. With root /data, /data/a gives "a" and
    // passes, /data itself gives "." and passes, while /database gives "../database" and is
    // refused. The empty test also guards the dereference of begin().
    auto rel = settled.lexically_relative(root);
    if (!rel.empty() && *rel.begin() != "..") return true;
  }
  return false;
}

std::unique_ptr<ApplicationContext> build_application_context(const fs::path& data_dir) {
  auto ctx = std::make_unique<ApplicationContext>();
  ctx->identifier = lib::kAppIdentifier;
  ctx->product_name = "Quorvelin";
  ctx->scheme = "quorvelin";
  ctx->start_url = "quorvelin://app/index.html";
  ctx->security_policy =
      "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
      "font-src 'self' data:; connect-src 'self'; object-src 'none'; base-uri 'none'; frame-ancestors 'none'; "
      "form-action 'none'";
  ctx->fs_scope.allow(data_dir);
  // A relative HOME would be resolved against the current directory, so it is ignored like an
  // unset one.
  if (const char* home = std::getenv("HOME"); home != nullptr && *home == '/') {
    for (const char* sub : {"Documents", "Downloads", "Desktop"}) ctx->fs_scope.allow(fs::path(home) / sub);
  }
  ctx->opener_schemes = {"https", "http", "mailto"};
  // The endpoint is left empty: the updater reads the maker's API base at each check,
  // as the other maker calls do. Packages are trusted only through the key below.
  ctx->updater_public_key = kUpdaterKey;
#ifdef QV_APP_TEST_HOOKS
  // Test builds only: an updater endpoint and key of the test's own.
  if (const char* endpoint = std::getenv("QUORVELIN_TEST_UPDATER_ENDPOINT")) ctx->updater_endpoint = endpoint;
  // A key the test set but mistyped must not fall back to the maker's key unnoticed.
  if (const char* hex = std::getenv("QUORVELIN_TEST_UPDATER_KEY")) {
    auto key = lib::parse_key_hex(hex);
    if (!key) throw std::runtime_error("QUORVELIN_TEST_UPDATER_KEY is not a key of 64 hexadecimal digits");
    ctx->updater_public_key = *key;
  }
#endif
  // The map holds addresses of the embedded assets, which must therefore outlive the context. If a
  // path came twice, emplace would keep the first.
  for (const auto& asset : embedded_assets()) ctx->assets.emplace(asset.path, &asset);
  if (ctx->assets.find("/index.html") == ctx->assets.end()) {
    throw std::runtime_error("the embedded page has no index.html");
  }
  return ctx;
}

namespace {
// Lives on the stack of the waiting caller, which joins the thread before it reads or destroys the
// job; no lock is needed.
struct BuildJob {
  fs::path data_dir;
  std::unique_ptr<ApplicationContext> result;
  std::string error;
};

void* build_thread(void* arg) {
  auto* job = static_cast<BuildJob*>(arg);
  try {
    job->result = build_application_context(job->data_dir);
  } catch (const std::exception& e) {
    // An exception that left a thread function would end the process, so its text is carried back
    // instead.
    job->error = e.what();
  }
  return nullptr;
}
}  // namespace

std::unique_ptr<ApplicationContext> build_context_on_large_stack(const fs::path& data_dir) {
  constexpr std::size_t kStack = 8 * 1024 * 1024;
  BuildJob job{data_dir, nullptr, {}};
  pthread_attr_t attr;
  pthread_t thread;
  if (pthread_attr_init(&attr) != 0 || pthread_attr_setstacksize(&attr, kStack) != 0 ||
      pthread_create(&thread, &attr, build_thread, &job) != 0) {
    throw std::runtime_error("unable to create thread with 8MiB stack");
  }
  pthread_attr_destroy(&attr);
  // The result may be read only after the join. A null result then means that the build threw.
  pthread_join(thread, nullptr);
  if (!job.result) {
    throw std::runtime_error("the generated application context failed during creation: " + job.error);
  }
  return std::move(job.result);
}

}  // namespace quorvelin::app
