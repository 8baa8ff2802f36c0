/*
 * Runs catalogue reads and schema changes against pooled providers and turns each outcome into a
 * log entry plus a return value or an exception. Listings and fact lookups go through logged, with
 * maybe_cancellable wrapped around it when a listing has a query id. Changes go through
 * schema_change and DatabaseService::run_schema_change. The row estimate has its own sequence
 * because it may leave the pooled session. The column list, overview and version fetch statement
 * text from the provider under a short lock, then release it before execute_query runs that text.
 */
#include "services/database/schema_ops.h"

#include <chrono>
#include <functional>
#include <memory>
#include <utility>

#include "domain/database/catalogue_records.h"
#include "services/database/cancellable_operation.h"
#include "services/database/execution_log.h"
#include "support/log/span.h"

namespace quorvelin::services::database::schema_ops {

using domain::DatabaseProvider;
using domain::JsonValue;
using lib::AppError;
using Clock = std::chrono::steady_clock;

namespace {

/// What a catalogue operation reports: its log text and the entry's database.
struct LogText {
  std::string statement;
  // Only a label unless runs_in_database is set. get_database_info fills it for the log yet runs
  // on the connection's default handle, while list_tables also passes it to the pool.
  std::optional<std::string> database;
  // Set where the call names a database to run in, not just to label.
  bool runs_in_database = false;
};

void report(DatabaseService& service, const std::string& connection_id, const LogText& text,
            Clock::duration elapsed, const std::optional<AppError>& failure,
            std::optional<std::uint64_t> row_count = std::nullopt) {
  execution_log::emit_operation(service.events().get(), connection_id, text.statement, text.database, elapsed, failure,
                                 {row_count, std::nullopt});
}

/// The logged schema operation: `call(provider, text)` under the provider's
/// lock (it may refine the text from the provider), one log entry, then the
/// connection-loss check of a failure. When `dropped` was cancelled meanwhile,
/// the outcome belongs to nobody: no entry, QUERY_002.
template <class Call>
auto logged(DatabaseService& service, const std::string& connection_id, LogText text, Call&& call,
            const std::optional<runtime::CancellationToken>& dropped = std::nullopt)
    -> decltype(call(std::declval<DatabaseProvider&>(), text)) {
  auto span = service.db_op_span(connection_id);
  // The clock starts before the pool lookup and the lock, so the logged time includes waiting for
  // another caller to finish with the provider.
  const auto started = Clock::now();
  // Sits outside the try below, so a pool error leaves this function directly instead of becoming
  // a recorded failure.
  auto handle = text.runs_in_database ? service.pool()->get(connection_id, text.database)
                                      : service.pool()->get(connection_id);
  // Optional because a failed call produces no value, and the result type need not be default
  // constructible. A call returning void does not fit here, which is why schema_change does not
  // use this template.
  std::optional<decltype(call(std::declval<DatabaseProvider&>(), text))> value;
  std::optional<AppError> failure;
  {
    auto guard = handle.lock();
    try {
      value.emplace(call(*guard, text));
    } catch (const AppError& e) {
      // Copied out so that the guard's scope ends before the failure is reported and rethrown.
      // Exceptions other than AppError are not caught and pass through with no entry.
      failure = e;
    }
  }
  // Must come before report: a cancellation that arrived during the provider call overrides both a
  // result and a failure, and a later check would already have written the entry.
  if (dropped && dropped->is_cancelled()) throw AppError::from_code(lib::ErrorCode::QUERY_002);
  // Reads text after the call, so a statement the callback filled in, as table_info does, is what
  // gets logged.
  report(service, connection_id, text, Clock::now() - started, failure);
  if (failure) throw service.check_connection_loss(std::move(*failure), connection_id);
  // The value is set here, because any path that left it empty has already thrown.
  return std::move(*value);
}

/// Runs `op` raced against the cancellation of `query_id` when one is given; `op`
/// receives the id's cancellation token so that an abandoned run can tell it was
/// dropped (an entry already gone means the race is over).
template <class Op>
auto maybe_cancellable(DatabaseService& service, const std::string& connection_id,
                       const std::optional<std::string>& query_id, std::string_view label, Op op)
    -> decltype(op(std::optional<runtime::CancellationToken>{})) {
  // Without an id there is nothing to cancel by, so the operation runs directly and logged skips
  // its cancellation check.
  if (!query_id) return op(std::nullopt);
  auto tracker = service.tracker();
  // The work may outlive the caller's wait, so the lambda holds tracker, op and the id by value. A
  // reference to a caller's argument could dangle here.
  return cancellable_operation(
      service.runtime(), tracker, connection_id, query_id,
      [tracker, op, id = *query_id] {
        auto entry = tracker->entry(id);
        runtime::CancellationToken token = entry ? entry->requested_token : runtime::CancellationToken{};
        // With the entry gone there is no shared token to read, so a fresh one is cancelled at
        // once. The operation still runs, but logged then discards its outcome.
        if (!entry) token.cancel();
        return op(token);
      },
      label);
}

void schema_change(DatabaseService& service, const std::string& connection_id, const std::string& statement,
                   const std::function<void(DatabaseProvider&)>& op) {
  auto span = service.db_op_span(connection_id);
  const auto started = Clock::now();
  auto handle = service.pool()->get(connection_id);
  // Checked before the provider is locked and outside the try, so a refused change never reaches
  // the engine and gets no entry from this function.
  service.require_writable(connection_id, domain::StatementKind::Ddl);
  std::optional<AppError> failure;
  {
    auto guard = handle.lock();
    try {
      // Forgets the connection's cached descriptions on success and on failure alike, and does so
      // while the provider lock is still held.
      service.run_schema_change(*guard, connection_id, op);
    } catch (const AppError& e) {
      failure = e;
    }
  }
  report(service, connection_id, LogText{statement, std::nullopt}, Clock::now() - started, failure);
  if (failure) throw std::move(*failure);
}

StatementRequest default_request(const std::string& connection_id, const std::string& statement) {
  return StatementRequest{connection_id, statement, domain::ExecuteOptions{}, false, std::nullopt};
}

}  // namespace

std::vector<std::string> list_databases(DatabaseService& service, const std::string& connection_id,
                                        const std::optional<std::string>& query_id) {
  // Owning pointer captured by the lambda, so the service stays alive for a run that continues
  // after its caller was cancelled.
  auto self = service.shared_from_this();
  return maybe_cancellable(service, connection_id, query_id, "-- LIST DATABASES",
                           [self, connection_id](const std::optional<runtime::CancellationToken>& dropped) {
                             return logged(
                                 *self, connection_id, LogText{"-- LIST DATABASES", std::nullopt},
                                 [](DatabaseProvider& p, LogText&) { return p.list_databases(); }, dropped);
                           });
}

domain::DatabaseInfo get_database_info(DatabaseService& service, const std::string& connection_id,
                                       const std::string& database) {
  return logged(service, connection_id, LogText{"-- DATABASE INFO: " + database, database},
                [&database](DatabaseProvider& p, LogText&) { return p.get_database_info(database); });
}

std::vector<domain::TableEntry> list_tables(DatabaseService& service, const std::string& connection_id,
                                            const std::optional<std::string>& database, bool include_system,
                                            const std::optional<std::string>& query_id) {
  LogText text{database ? "-- LIST TABLES FROM " + *database : "-- LIST TABLES", database, true};
  auto self = service.shared_from_this();
  return maybe_cancellable(
      service, connection_id, query_id, text.statement,
      [self, connection_id, text, database, include_system,
       query_id](const std::optional<runtime::CancellationToken>& dropped) {
        // Capturing by reference is fine for this inner lambda, since logged calls it before
        // returning. The outer lambda copies its values because it may run longer.
        return logged(
            *self, connection_id, text,
            [&](DatabaseProvider& p, LogText&) {
              const std::string name = database.value_or("");
              return query_id ? p.list_tables_tracked(*query_id, name, include_system)
                              : p.list_tables(name, include_system);
            },
            dropped);
      });
}

domain::TableInfo table_info(DatabaseService& service, const std::string& connection_id, const std::string& table,
                             const std::optional<std::string>& schema) {
  const std::string container = schema.value_or("");
  return logged(service, connection_id, LogText{"", schema}, [&](DatabaseProvider& p, LogText& text) {
    // The label comes from the provider, so it can only be set once the lock is held. It is set
    // before the lookup so that a failing lookup is logged under it too.
    text.statement = p.metadata_statement_labels(container, table).info;
    return p.get_table_info(container, table);
  });
}

std::optional<std::int64_t> estimated_count(DatabaseService& service, const std::string& connection_id,
                                            const std::string& table, const std::optional<std::string>& schema,
                                            const std::optional<std::string>& database) {
  auto span = service.db_op_span(connection_id);
  const auto started = Clock::now();
  auto handle = database ? service.pool()->get(connection_id, database) : service.pool()->get(connection_id);
  const std::string container = schema.value_or("");
  std::optional<std::int64_t> estimate;
  std::optional<AppError> failure;
  try {
    std::unique_ptr<DatabaseProvider> fork;
    {
      auto guard = handle.lock();
      // A forked session would not see uncommitted changes of an open transaction, so the count
      // then stays on the pooled session. The fork itself is created under the lock.
      if (!guard->is_in_transaction()) fork = guard->fork_session();
    }
    if (fork) {
      // Runs without the pooled provider's lock, so a slow estimate does not hold up other calls
      // on this connection.
      estimate = fork->get_estimated_row_count(container, table);
    } else {
      // Reached inside a transaction or when fork_session gave nothing. The earlier guard has
      // ended by now, so the lock is taken again.
      auto guard = handle.lock();
      estimate = guard->get_estimated_row_count(container, table);
    }
  } catch (const AppError& e) {
    failure = e;
  }
  std::optional<std::uint64_t> rows;
  // The log's count is unsigned, so a negative estimate is left out of it: -1 logs no row count
  // but is still returned as -1, while 0 is logged as 0.
  if (estimate && *estimate >= 0) rows = static_cast<std::uint64_t>(*estimate);
  report(service, connection_id, LogText{"-- ESTIMATED COUNT: " + table, schema}, Clock::now() - started, failure,
         rows);
  if (failure) throw service.check_connection_loss(std::move(*failure), connection_id);
  return estimate;
}

JsonValue table_schema(DatabaseService& service, const std::string& connection_id, const std::string& database,
                       const std::string& table) {
  auto handle = service.pool()->get(connection_id, database);
  // The temporary guard lasts only for this statement, so the lock is free again before
  // execute_query runs.
  std::string query = handle.lock()->table_schema_query(database, table);
  if (query.empty()) return domain::table_schema_json({});
  auto request = default_request(connection_id, query);
  // Sends the query to the same database whose handle supplied it and later parses its result.
  request.options.database = database;
  auto result = service.execute_query(request);
  return domain::table_schema_json(handle.lock()->parse_table_schema(result));
}

void create_database(DatabaseService& service, const std::string& connection_id, const std::string& name,
                     const domain::CreateDatabaseOptions& options) {
  // This text is only for the log. The provider receives the name and options separately through
  // the lambda.
  schema_change(service, connection_id, "CREATE DATABASE " + name,
                [&](DatabaseProvider& p) { p.create_database(name, options); });
}

void drop_database(DatabaseService& service, const std::string& connection_id, const std::string& name) {
  schema_change(service, connection_id, "DROP DATABASE " + name, [&](DatabaseProvider& p) { p.drop_database(name); });
}

void rename_database(DatabaseService& service, const std::string& connection_id, const std::string& old_name,
                     const std::string& new_name) {
  schema_change(service, connection_id, "ALTER DATABASE " + old_name + " RENAME TO " + new_name,
                [&](DatabaseProvider& p) { p.rename_database(old_name, new_name); });
}

std::optional<JsonValue> info_query_value(DatabaseService& service, const std::string& connection_id,
                                          const std::string& statement) {
  domain::QueryResult result;
  try {
    result = service.execute_query(default_request(connection_id, statement));
  } catch (const AppError&) {
    return std::nullopt;
  }
  // Covers both a result without rows and a first row without cells, so the indexing below stays
  // in range.
  if (result.rows.empty() || result.rows.front().empty()) return std::nullopt;
  return result.rows.front()[0].to_json();
}

JsonValue database_overview(DatabaseService& service, const std::string& connection_id) {
  auto handle = service.pool()->get(connection_id);
  const auto queries = handle.lock()->database_info_queries();
  // A statement the engine does not offer and one that fails both give nothing, so one missing
  // fact does not stop the others.
  auto value_of = [&](const std::optional<std::string>& statement) -> std::optional<JsonValue> {
    if (!statement) return std::nullopt;
    return info_query_value(service, connection_id, *statement);
  };
  auto or_null = [](std::optional<JsonValue> v) { return v ? std::move(*v) : JsonValue(nullptr); };
  JsonValue out = JsonValue::object();
  out["database_size"] = or_null(value_of(queries.size));
  out["table_count"] = or_null(value_of(queries.table_count));
  out["version"] = or_null(value_of(queries.version));
  out["database_name"] = or_null(value_of(queries.current_database));
  auto encoding = value_of(queries.encoding);
  // Encoding skips or_null because its fallback is a text, not null.
  out["encoding"] = encoding ? std::move(*encoding) : JsonValue("UTF-8");
  return out;
}

std::optional<std::string> server_version(DatabaseService& service, const std::string& connection_id) {
  std::optional<std::string> statement;
  // Catches pool errors as well, unlike database_overview, which lets them through.
  try {
    auto handle = service.pool()->get(connection_id);
    statement = handle.lock()->database_info_queries().version;
  } catch (const AppError&) {
    return std::nullopt;
  }
  if (!statement) return std::nullopt;
  domain::QueryResult result;
  try {
    result = service.execute_query(default_request(connection_id, *statement));
  } catch (const AppError&) {
    return std::nullopt;
  }
  if (result.rows.empty()) return std::nullopt;
  const auto row = result.rows.front();
  // Walks from the last cell to the first: a row of two text cells, a name and then a value,
  // yields the value. Testing before decrementing keeps the unsigned index from wrapping, and an
  // empty row skips the loop.
  for (std::size_t i = row.size(); i-- > 0;) {
    // A Base64 blob is not a version; only text cells count.
    if (row[i].type() == domain::CellType::Text) return std::string(row[i].text());
  }
  return std::nullopt;
}

}  // namespace quorvelin::services::database::schema_ops
