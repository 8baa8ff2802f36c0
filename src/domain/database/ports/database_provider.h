// DatabaseProvider: the one interface through which the services reach a database
// engine. Each engine supplies one implementation, built by the provider factory
// and kept by the connection pool behind an exclusive lock (one call at a time).
// A provider may be viewed as any one of its ports.
//
// Thread ownership: whoever holds the provider's lock; non-blocking operations
// may be called while it is held. A forked session is independent of its origin.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "domain/database/ports/connection_port.h"
#include "domain/database/ports/query_port.h"
#include "domain/database/ports/schema_port.h"
#include "domain/database/ports/transaction_port.h"
#include "domain/database/schema_types.h"

namespace quorvelin::domain {

/// The Redis-only key operations; defined with the Redis provider.
class RedisExt;

class DatabaseProvider : public ConnectionPort, public QueryPort, public SchemaPort, public TransactionPort {
 public:
  ~DatabaseProvider() override = default;

  virtual std::string engine_name() const = 0;
  virtual bool supports_schemas() const = 0;
  virtual bool supports_transactions() const = 0;
  virtual bool supports_transactional_ddl() const = 0;
  virtual bool supports_use_statement() const = 0;
  virtual bool is_sql_engine() const = 0;
  virtual bool supports_open_table_streaming() const = 0;
  virtual bool sink_needs_stream_handle() const = 0;
  virtual bool tracks_script_statements() const = 0;
  virtual bool is_key_value_store() const = 0;
  virtual bool is_postgres_family() const = 0;
  /// Non-owning view; null for every engine but Redis.
  virtual RedisExt* as_redis_ext() = 0;
  virtual std::optional<DriverRequirement> client_library_status() const = 0;
  /// A new provider sharing this one's pool and configuration with fresh session
  /// state, owned by the caller; null for engines that cannot fork.
  virtual std::unique_ptr<DatabaseProvider> fork_session() = 0;

  /// Read by the session services: a statement on a connection a session holds
  /// may be cancelled while it runs without losing the session. Not one of the
  /// fourteen own operations; engines that can (PostgreSQL itself, MySQL, SQLite)
  /// override it.
  virtual bool supports_pinned_cancel() const { return false; }

  /// Until the returned value is dropped, the statements this provider runs
  /// outside a transaction all go to one engine session, so that a session
  /// setting one of them makes holds for the next. Null for providers that run
  /// everything on one session anyway.
  virtual std::shared_ptr<void> pin_session() { return nullptr; }

  /// A row edit is sent as a mutation the engine applies after the statement
  /// returns, by a key that need not make rows unique: each edit first checks that
  /// exactly one row has the key, and its answer says it was sent, not how many
  /// rows changed.
  virtual bool edits_are_mutations() const { return false; }
};

}  // namespace quorvelin::domain
