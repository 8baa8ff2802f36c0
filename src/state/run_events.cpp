#include "state/run_events.h"

#include <chrono>

#include "base/store/storage.h"
#include "state/background_tasks.h"
#include "state/services.h"
#include "providers/database/utils/connection_pool.h"
#include "runtime/runtime.h"
#include "services/backup_restore/backup_service.h"
#include "services/driver/driver_download.h"
#include "services/database/database_service.h"
#include "services/mcp/approved_write.h"
#include "services/mcp/mcp_lifecycle.h"
#include "providers/database/utils/pubsub_manager/pubsub_manager.h"
#include "support/process_launch.h"

namespace quorvelin::lib {

void on_ready(const std::shared_ptr<Services>& services,
              const std::shared_ptr<services::mcp::McpLifecycle>& lifecycle) {
  if (services) start_pool_monitors(services);
  if (lifecycle) {
    try {
      runtime::Runtime::global().spawn_detached([lifecycle] { services::mcp::lifecycle::autostart(*lifecycle); });
    } catch (const AppError&) {
      // The runtime is already shutting down: there is nothing left to start.
    }
  }
}

void on_exit_requested(const std::shared_ptr<Services>& services,
                       const std::shared_ptr<services::mcp::McpLifecycle>& lifecycle) {
  // Writes that started but cannot report any more are marked, so an agent that
  // asks learns to check its data, and each keeps its history row.
  if (lifecycle) {
    if (services) {
      services::mcp::server::abandon_running_writes(lifecycle->deps());
    } else {
      lifecycle->approvals().abandon_running();
    }
  }
  // Engine tools and probes end with us rather than run on unwatched; a backup
  // or restore cut short this way is recorded as interrupted at the next start.
  if (services && services->backups) services->backups->abandon_running_job();
  support::end_children();
  // Every provider is disconnected (concurrently, inside the pool) before the
  // process may end; failures are dropped, as nothing at exit reaches the user.
  // A download left running would be cut off mid-file by the process's end.
  if (services && services->active_driver_downloads) {
    services->active_driver_downloads->cancel_all();
    // A cancelled download removes its temporary folder on its way out; an
    // installation past the point of cancelling gets a bounded time to finish.
    services->active_driver_downloads->wait_until_idle(std::chrono::seconds(10));
  }
  if (services && services->redis_subscriptions) services->redis_subscriptions->unsubscribe_all();
  if (services && services->pool) {
    try {
      services->pool->close_all();
    } catch (...) {
    }
  }
  // History rows still queued are committed before the process may end.
  if (services && services->storage) services->storage->writer().stop();
}

}  // namespace quorvelin::lib
