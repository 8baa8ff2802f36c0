#include "services/database/database_service.h"

namespace quorvelin::services::database {

void DatabaseService::run_schema_change(domain::DatabaseProvider& provider, const std::string& connection_id,
                                        const std::function<void(domain::DatabaseProvider&)>& op) {
  try {
    with_tx_tracking(provider, connection_id, op);
  } catch (...) {
    // A failed change may still have left part of its work behind.
    forget_connection(connection_id);
    throw;
  }
  forget_connection(connection_id);
}

}  // namespace quorvelin::services::database
