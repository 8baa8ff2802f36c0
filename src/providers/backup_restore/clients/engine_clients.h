// The backup client of each engine; engines without one of their own get
// SQLite's.
#pragma once

#include <memory>

#include "domain/backup_restore/ports.h"
#include "domain/connections/database_type.h"
#include "providers/backup_restore/utils/cli_manager.h"

namespace quorvelin::providers::backup_restore {

/// Every type gets a client; types without one of their own get SQLite's. The
/// engines that run command-line tools find them through `tools`.
std::unique_ptr<domain::backup_restore::BackupClient> make_backup_client(domain::DatabaseType type,
                                                                         std::shared_ptr<CliManager> tools);

/// The engines of `backup_capabilities_list`, in its order.
const std::array<domain::DatabaseType, 9>& capability_engines();

}  // namespace quorvelin::providers::backup_restore
