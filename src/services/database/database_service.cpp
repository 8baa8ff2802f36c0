/*
 * Runs SQL and Redis commands on pooled connections and shapes their answers for the page. Single
 * statements, tracked runs, forked-session runs and batches meet in run_query, which classifies
 * the text, checks read-only mode, waits for another session's transaction, picks a row limit,
 * executes under the provider lock and logs the outcome. Transaction boundaries and schema changes
 * are reported to the shared column cache, so that metadata read across them can be dropped. A
 * caller already holding the provider lock must take the pinned path. A cancelled run is
 * abandoned, and a background settle step then brings the cache back in line.
 */
#include "services/database/database_service.h"
#include "services/database/read_only_guard.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <thread>
#include <utility>

#include "providers/database/redis/provider/redis_ext.h"
#include "providers/database/utils/liveness_probe.h"
#include "providers/database/utils/metadata_source.h"
#include "providers/database/utils/pool_store.h"
#include "providers/database/utils/sql/auto_limit_wrap.h"
#include "providers/database/utils/sql/sql_classifier.h"
#include "providers/database/utils/sql/sql_extract.h"
#include "providers/database/utils/sql/sql_quoting.h"
#include "runtime/first_of.h"
#include "services/database/execution_log.h"
#include "services/database/row_statements.h"
#include "services/settings/settings_service.h"
#include "support/log/span.h"
#include "support/open_table_timing.h"

namespace quorvelin::services::database {

using domain::QueryResult;
using domain::ReadOnlyVerdict;
using domain::StatementKind;
using lib::AppError;
using lib::ErrorCode;
using Clock = std::chrono::steady_clock;

bool write_answers_rows(std::string_view sql) {
  // Words outside quotes and comments, upper-cased; enough to see RETURNING or a PRAGMA that reads.
  std::vector<std::string> words;
  bool assigns = false;
  for (std::size_t i = 0; i < sql.size();) {
    const char c = sql[i];
    if (c == '\'' || c == '"' || c == '`') {
      // A doubled quote needs no case of its own: 'it''s' is skipped as two quoted pieces standing
      // side by side. An unclosed quote swallows the rest of the text.
      const std::size_t end = sql.find(c, i + 1);
      i = end == std::string_view::npos ? sql.size() : end + 1;
    } else if (c == '-' && i + 1 < sql.size() && sql[i + 1] == '-') {
      const std::size_t end = sql.find('\n', i);
      i = end == std::string_view::npos ? sql.size() : end + 1;
    } else if (c == '/' && i + 1 < sql.size() && sql[i + 1] == '*') {
      const std::size_t end = sql.find("*/", i + 2);
      i = end == std::string_view::npos ? sql.size() : end + 2;
    } else if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
      std::string word;
      while (i < sql.size() && (std::isalnum(static_cast<unsigned char>(sql[i])) || sql[i] == '_')) {
        word.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(sql[i]))));
        ++i;
      }
      words.push_back(std::move(word));
    } else {
      if (c == '=') assigns = true;
      ++i;
    }
  }
  if (words.empty()) return false;
  if (words.front() == "PRAGMA") return !assigns;
  return std::find(words.begin(), words.end(), "RETURNING") != words.end();
}

namespace {

// An engine's error position counts the text it ran; the user wrote only the
// statement inside the paging wrapper. A position in the wrapper's own text
// names nothing the user can see, so it goes.
void unwrap_error_position(AppError& error, const std::string& statement, domain::SqlDialect dialect) {
  // ClickHouse tells its positions in the message text only.
  if (auto text = providers::auto_limit_wrap::unwrapped_error_text(error.message(), statement, dialect);
      text != error.message()) {
    // The message can't be changed in place, so the error is built anew and its context copied
    // over. A code that the catalogue does not know is kept as it is through uncatalogued.
    auto code = lib::error_code_from_str(error.code());
    AppError rebuilt = code ? AppError(*code, std::move(text)) : AppError::uncatalogued(error.code(), std::move(text));
    if (error.context()) {
      for (const auto& [key, value] : *error.context()) rebuilt.with_context(key, value);
    }
    error = std::move(rebuilt);
  }
  auto position = error.context_value("position");
  if (!position) return;
  std::size_t at = 0;
  auto [end, ec] = std::from_chars(position->data(), position->data() + position->size(), at);
  std::optional<std::size_t> inside;
  // The whole value must be a number: "12" is translated, while "12x" leaves inside unset and the
  // position is dropped below.
  if (ec == std::errc() && end == position->data() + position->size()) {
    inside = providers::auto_limit_wrap::unwrapped_position(statement, at, dialect);
  }
  if (inside) {
    error.with_context("position", std::to_string(*inside));
  } else {
    error.remove_context("position");
    // Rebuilt so that the error carries no context at all rather than an empty one.
    if (error.context()->empty()) {
      auto code = lib::error_code_from_str(error.code());
      error = code ? AppError(*code, error.message()) : AppError::uncatalogued(error.code(), error.message());
    }
  }
}

std::string_view kind_label(StatementKind kind) {
  switch (kind) {
    case StatementKind::Read: return "Read";
    case StatementKind::Write: return "Write";
    case StatementKind::Ddl: return "DDL";
    case StatementKind::Tcl: return "TCL";
    case StatementKind::Utility: return "Utility";
    // Leaves the switch for the shared return, which also serves a value outside the enumeration.
    case StatementKind::Unknown: break;
  }
  return "Unknown";
}

/// 0 none, otherwise the row limit and offset the auto-limit policy adds.
struct AutoLimitDecision {
  std::uint64_t limit = 0;
  std::uint64_t offset = 0;
};

// How long settle waits for an abandoned run to let go of the provider before it sends the cancel
// a second time.
constexpr std::chrono::milliseconds kRecancelAfter{250};

// The page shows this when its run gave up waiting; the figure is the wait.
constexpr std::string_view kForeignTransactionOpen =
    "Another tab's transaction is still open on this connection (waited 5 s for it to end); commit or roll it "
    "back in that tab, then run this again";

}  // namespace

// Maps a JSON value to a bound parameter by its JSON type. Arrays and objects fit none of the
// cases and are sent as their JSON text, so [1,2] becomes the string "[1,2]".
domain::ParamValue param_value_of(const domain::JsonValue& value) {
  if (value.is_null()) return domain::ParamValue{};
  if (value.is_boolean()) return domain::ParamValue(value.get<bool>());
  if (value.is_number_integer()) {
    if (value.is_number_unsigned()) {
      const auto u = value.get<std::uint64_t>();
      // Parameters hold signed 64-bit integers. 9223372036854775807 still fits and stays exact;
      // anything larger becomes a double and may lose its low digits, as 18446744073709551615
      // turns into 18446744073709551616.
      if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return domain::ParamValue(static_cast<double>(u));
      }
      return domain::ParamValue(static_cast<std::int64_t>(u));
    }
    return domain::ParamValue(value.get<std::int64_t>());
  }
  if (value.is_number_float()) return domain::ParamValue(value.get<double>());
  if (value.is_string()) return domain::ParamValue(value.get<std::string>());
  // Bytes a caller decoded from a marked cell travel as bytes, never as text.
  if (value.is_binary()) return domain::ParamValue(std::vector<std::uint8_t>(value.get_binary()));
  return domain::ParamValue(value.dump());
}

DatabaseService::DatabaseService(DatabaseServiceDeps deps, runtime::Runtime& rt)
    : deps_(std::move(deps)), rt_(rt), read_only_guards_(std::make_shared<read_only::Guards>()) {}

// Gives run_query one way to reach the provider in both of its modes. With a held guard it only
// borrows the caller's provider and releases nothing at the end of the step; with a handle it
// takes the lock itself and keeps it for the life of this object. Exactly one of the two pointers
// is expected to be set.
DatabaseService::StepLock::StepLock(Source source) {
  if (source.held != nullptr) {
    provider_ = source.held->operator->();
  } else {
    own_.emplace(source.handle->lock());
    provider_ = own_->operator->();
  }
}

// ---- guards ----

AppError DatabaseService::check_connection_loss(AppError error, const std::string& connection_id) const {
  if (!deps_.pool) return error;
  return providers::liveness_probe::check_failure(*deps_.pool, connection_id, std::move(error));
}

// Takes the provider lock, so it waits behind a running statement and must not be called by code
// that already holds a guard on the same connection.
std::string DatabaseService::engine_name(const std::string& connection_id) const {
  auto handle = deps_.pool->get(connection_id);
  auto guard = handle.lock();
  return guard->engine_name();
}

// Moves the connection's transaction counter on. fetch_table_metadata compares snapshots taken
// before and after its lookup, so a bump in between makes it discard what it read.
void DatabaseService::bump_epoch(const std::string& connection_id) {
  if (deps_.columns) deps_.columns->bump_tx_state(connection_id);
}

// Drops what the column cache holds for the connection. This goes further than bump_epoch and is
// used where the schema itself may have changed or the provider was replaced.
void DatabaseService::forget_connection(const std::string& connection_id) {
  if (deps_.columns) deps_.columns->invalidate_connection(connection_id);
}

// The key names no table because only the connection's own counter is read. 0 stands both for a
// service without a cache and for a connection that has no counter yet.
std::uint64_t DatabaseService::transaction_epoch(const std::string& connection_id) const {
  if (!deps_.columns) return 0;
  return deps_.columns->snapshot(providers::CacheKey{"", "", connection_id}, nullptr).tx_state.value_or(0);
}

std::uint64_t DatabaseService::metadata_generation(const std::string& connection_id) const {
  if (!deps_.columns) return 0;
  return deps_.columns->snapshot(providers::CacheKey{"", "", connection_id}, nullptr)
      .connection_generation.value_or(0);
}

// Compares the transaction state after a statement with the caller's reading from before it. A
// change either way bumps the epoch, and so does a failure inside an open transaction even when
// the state still reads as open. A failure outside a transaction that leaves none open bumps
// nothing.
void DatabaseService::note_tx_probe(domain::DatabaseProvider& provider, const std::string& connection_id,
                                    bool before, bool failed) {
  const bool after = provider.is_in_transaction();
  if (after != before || (before && failed)) bump_epoch(connection_id);
}

// The caller must hold the provider's lock, since the provider is asked directly. A caller without
// a session is foreign to every recorded owner. The recorded owner alone does not decide: if the
// provider reports no open transaction, the answer is false.
bool DatabaseService::foreign_transaction_open(domain::DatabaseProvider& provider, const std::string& connection_id,
                                               const domain::SharedText& session) const {
  auto owner = deps_.pool->transaction_owner(connection_id);
  if (!owner || (session && *owner == *session)) return false;
  return provider.is_in_transaction();
}

// Polls until no other session's transaction is open on the connection, for callers that hold no
// handle yet. The pool is asked again in each round, so a provider replaced or removed during the
// wait is noticed. Returning promises nothing about later: the caller has to check again once it
// holds the lock.
void DatabaseService::wait_out_foreign_transaction(const std::string& connection_id,
                                                   const domain::SharedText& session) const {
  const auto deadline = Clock::now() + kForeignTransactionWait;
  for (;;) {
    auto owner = deps_.pool->transaction_owner(connection_id);
    if (!owner || (session && *owner == *session)) return;
    auto handle = deps_.pool->try_get(connection_id);
    // A connection no longer in the pool ends the wait without an error; the caller's own lookup
    // then deals with it. The guard is a temporary that is released before the sleep, so the owner
    // can get in to finish.
    if (!handle || !handle->lock()->is_in_transaction()) return;
    if (Clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  throw AppError(ErrorCode::TX_001, std::string(kForeignTransactionOpen));
}

// Does the same wait against a handle the caller has already chosen, which may belong to another
// database than the connection's own.
void DatabaseService::wait_out_foreign_transaction_on(const providers::ProviderHandle& handle,
                                                      const std::string& connection_id,
                                                      const domain::SharedText& session) const {
  const auto deadline = Clock::now() + kForeignTransactionWait;
  for (;;) {
    auto owner = deps_.pool->transaction_owner(connection_id);
    if (!owner || (session && *owner == *session)) return;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // The owner's own long statement holds the lock: that is its transaction
    // still running, which counts against the wait.
    if (left.count() > 0) {
      // Waiting for the lock uses up the same allowance as the polling: if the owner's statement
      // holds it for 3 s, only the rest is left for further rounds. The guard lives only as long
      // as this if, so it is free again during the sleep.
      if (auto guard = handle.try_lock_for(left); guard && !foreign_transaction_open(**guard, connection_id, session)) {
        return;
      }
    }
    if (Clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  throw AppError(ErrorCode::TX_001, std::string(kForeignTransactionOpen));
}

// The check without a wait, made once the lock is held. Another session may have begun a
// transaction between the end of the wait and the moment the lock was taken.
void DatabaseService::refuse_foreign_transaction(domain::DatabaseProvider& provider, const std::string& connection_id,
                                                 const domain::SharedText& session) const {
  if (foreign_transaction_open(provider, connection_id, session)) {
    throw AppError(ErrorCode::TX_001, std::string(kForeignTransactionOpen));
  }
}

// Commits or rolls back inside with_tx_tracking rather than on the provider directly, so that the
// end of the transaction is seen by the epoch tracking.
void DatabaseService::end_transaction_tracked(domain::DatabaseProvider& provider, bool commit,
                                              const std::string& connection_id) {
  with_tx_tracking(provider, connection_id, [commit](domain::DatabaseProvider& p) {
    if (commit) {
      p.commit_transaction();
    } else {
      p.rollback_transaction();
    }
  });
}

// Plain reads and row changes leave the table structure alone, so the cached columns stay. Every
// other kind, Unknown included, clears them, because the statement may have altered a table.
void DatabaseService::forget_after(const ReadOnlyVerdict& verdict, const std::string& connection_id) {
  if (verdict.read_only || verdict.kind == StatementKind::Write) return;
  forget_connection(connection_id);
}

// Reads the connection's row from storage on each call, so a change of its read-only setting
// counts from the next statement on. It throws QUERY_010 for a read-only connection and returns
// quietly for a writable one. A service without storage has no setting to enforce.
void DatabaseService::require_writable(const std::string& connection_id, StatementKind kind) const {
  if (!deps_.storage) return;
  std::optional<providers::pool_store::ConnectionRow> row;
  try {
    row = providers::pool_store::load_connection_row(*deps_.storage, connection_id);
  } catch (const AppError& e) {
    // A missing row is reported as an unknown connection with its id attached; other storage
    // errors pass through untouched.
    if (!e.is(ErrorCode::RES_001)) throw;
    throw AppError::from_code(ErrorCode::CONN_002).with_context("connection_id", connection_id);
  }
  if (row->read_only && kind == StatementKind::Read) {
    // A query the checks did not find read-only is one that locks rows or keeps its result.
    throw AppError(ErrorCode::QUERY_010,
                   fmt::format("Connection '{}' is in read-only mode. A read that locks rows (FOR UPDATE, FOR SHARE, "
                               "LOCK IN SHARE MODE) or stores its result (INTO) is not allowed.",
                               row->name));
  }
  if (row->read_only) {
    throw AppError(ErrorCode::QUERY_010, fmt::format("Connection '{}' is in read-only mode. {} queries are not allowed.",
                                                     row->name, kind_label(kind)));
  }
}

// A statement found read-only returns before storage is touched, so ordinary reads do not pay for
// the lookup.
void DatabaseService::check_read_only_mode(const std::string& connection_id, const ReadOnlyVerdict& verdict) const {
  if (verdict.read_only) return;
  require_writable(connection_id, verdict.kind);
}

// Checks the column names of a statement against the table before it is sent. The check applies
// only when the columns can be read: on a failed or empty lookup it returns, and the engine is
// left to answer for the statement itself.
void DatabaseService::require_table_columns(const std::string& connection_id, const std::string& database,
                                            const std::string& table, const std::vector<std::string>& named) {
  if (named.empty()) return;
  std::vector<std::string> columns;
  {
    // The session the statement will run on (handle_in_database): an engine bound
    // to one database per session reads the named database's table there, not a
    // same-named table of the connection's own database.
    auto handle = deps_.pool->get(connection_id, database.empty() ? std::nullopt : std::optional<std::string>(database));
    auto guard = handle.lock();
    const auto dialect = guard->sql_dialect();
    // A Postgres session already sits in the named database, so the lookup passes an empty name
    // there; other dialects get the database by name.
    const bool connected_database = dialect == domain::SqlDialect::Postgres;
    try {
      for (auto& c : guard->get_columns(connected_database ? "" : database, table)) columns.push_back(std::move(c.name));
    } catch (const AppError&) {
      return;
    }
  }
  if (columns.empty()) return;
  require_known_columns(columns, table, named);
}

// Builds a select list from the stored columns for Postgres only. Other dialects and a failed
// column lookup give an empty StoredSelect, so callers must be ready for one that holds nothing.
StoredSelect DatabaseService::stored_select_list(const std::string& connection_id, const std::string& database,
                                                 const std::string& table) {
  auto handle = deps_.pool->get(connection_id, database.empty() ? std::nullopt : std::optional<std::string>(database));
  auto guard = handle.lock();
  const auto dialect = guard->sql_dialect();
  if (dialect != domain::SqlDialect::Postgres) return {};
  try {
    return services::database::stored_select_list(SqlStyle::Postgresql, guard->get_columns("", table));
  } catch (const AppError&) {
    return {};
  }
}

// ---- settings ----

DatabaseService::AutoLimitSettings DatabaseService::auto_limit_settings() const {
  if (!deps_.settings) return {};
  if (auto cached = deps_.settings->cached_auto_limit();
      cached && cached->generation == deps_.settings->write_generation()) {
    return {cached->enabled, cached->limit};
  }
  // Taken before the two reads. If a setting is written while they run, the stored copy carries
  // the older generation and is not accepted next time; taken afterwards, it would pass stale
  // values off as current.
  const std::uint64_t generation = deps_.settings->write_generation();
  AutoLimitSettings out;
  try {
    auto enabled = deps_.settings->get("auto_limit.enabled");
    auto limit = deps_.settings->get("auto_limit.limit");
    // Only the exact text "false" turns the limit off. A missing setting or any other text leaves
    // it on.
    out.enabled = !(enabled && enabled->value == "false");
    if (limit) {
      std::string_view text = limit->value;
      if (!text.empty() && text.front() == '+') text.remove_prefix(1);
      std::uint64_t v = 0;
      bool ok = !text.empty();
      for (char c : text) {
        // Stops before v * 10 + digit could overflow. With v at 1844674407370955161 a next digit
        // of 5 gives exactly the largest 64-bit value and passes, while a 6 is refused. A refused
        // or non-numeric text falls back to kDefaultAutoLimit, whereas "+500" reads as 500 because
        // its sign was removed.
        if (c < '0' || c > '9' || v > (std::numeric_limits<std::uint64_t>::max() - (c - '0')) / 10) {
          ok = false;
          break;
        }
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
      }
      out.limit = ok ? v : kDefaultAutoLimit;
    }
  } catch (const std::exception&) {
    settings_read_failed_ = true;
    return {};
  }
  settings_read_failed_ = false;
  deps_.settings->store_auto_limit({generation, out.limit, out.enabled});
  return out;
}

// ---- statement execution ----

providers::ProviderHandle DatabaseService::handle_in_database(const StatementRequest& request) const {
  auto handle = deps_.pool->get(request.connection_id, request.options.database);
  // A session's open transaction lives on the connection's own provider; a run in
  // another database would silently leave it.
  if (request.options.session_id && deps_.pool->is_in_transaction(request.connection_id) &&
      deps_.pool->transaction_owner(request.connection_id) == *request.options.session_id &&
      !(handle == deps_.pool->get(request.connection_id))) {
    throw AppError(ErrorCode::TX_001, fmt::format("This tab's transaction is open in another database; commit or roll "
                                                  "back before running in '{}'",
                                                  *request.options.database));
  }
  return handle;
}

QueryResult DatabaseService::execute_statement(const StatementRequest& request) {
  // Another session's open transaction is waited out, then refused, by the run itself.
  auto span = db_op_span(request.connection_id);
  return execute_query(request);
}

support::log::Span DatabaseService::db_op_span(const std::string& connection_id) const {
  return support::log::Span("db_op", "quorvelin::services::database",
                            {{"connection_id", connection_id}, {"target", deps_.pool->log_target(connection_id)}});
}

// Builds the bound values and, at the same index, what is known of the column each one is meant
// for. With a table context, params named "id" and "note" where only "id" is known give the hints
// [descriptor, empty]. Without one, every hint is empty.
domain::ParamList DatabaseService::convert_params(const StatementRequest& request, domain::ParamHints& hints) const {
  const auto& options = request.options;
  hints.clear();
  if (options.table_context && deps_.columns) {
    providers::CacheKey key{options.table_context->database, options.table_context->table, request.connection_id};
    // An edit may come before any read of the table has named its source.
    deps_.columns->ensure_source(request.connection_id, [&] {
      return std::make_shared<providers::PoolMetadataSource>(deps_.pool, request.connection_id);
    });
    for (const auto& p : options.params) {
      auto d = deps_.columns->get_descriptor(key, p.name);
      hints.push_back(d ? std::optional<domain::ColumnDescriptor>(*d) : std::nullopt);
    }
  } else {
    hints.assign(options.params.size(), std::nullopt);
  }
  domain::ParamList params;
  params.reserve(options.params.size());
  for (const auto& p : options.params) params.push_back(param_value_of(p.value));
  // The engine pairs values and hints by index, so lists of unequal length are refused rather than
  // binding a value with a neighbour's type.
  if (params.size() != hints.size()) {
    throw AppError(ErrorCode::SYS_009,
                   fmt::format("param/descriptor alignment: {} params vs {} descriptors", params.size(), hints.size()));
  }
  return params;
}

QueryResult DatabaseService::execute_query(const StatementRequest& request) {
  // Read before the handle is looked up, so the logged duration includes waiting for the lock and
  // for another session's transaction.
  const auto started = Clock::now();
  auto handle = handle_in_database(request);
  return run_query(request, started, StepLock::Source{&handle, nullptr});
}

// For callers that keep the provider locked across several statements, such as a batch or a forked
// session. The guard must belong to the provider the statement should run on: no handle is looked
// up here, so the database option does not choose one. The clock starts with the lock already
// held.
QueryResult DatabaseService::execute_query_pinned(const StatementRequest& request,
                                                  providers::ProviderHandle::Guard& held) {
  if (request.options.table_context) {
    // The table-context lookup takes the provider lock itself.
    throw AppError(ErrorCode::SYS_009, "a pinned run cannot carry a table context");
  }
  return run_query(request, Clock::now(), StepLock::Source{nullptr, &held});
}

// Works in short locked steps instead of one long lock, except on a pinned run, where the caller's
// guard covers them all. Other callers may use the provider between the steps, so anything learned
// in one step that must still be true at execution is checked again there. Engine failures are
// gathered in one variable, which lets the tracking and logging run before the error leaves.
QueryResult DatabaseService::run_query(const StatementRequest& request, Clock::time_point started,
                                       StepLock::Source source) {
  const auto& options = request.options;
  ReadOnlyVerdict verdict;
  std::optional<domain::SqlDialect> dialect;
  {
    // Released before the wait below. The owner of an open transaction needs this same provider to
    // end it, so waiting with the lock held would block the very thing waited for.
    StepLock guard(source);
    verdict = guard->is_read_only_query(request.statement);
    dialect = guard->sql_dialect();
  }
  check_read_only_mode(request.connection_id, verdict);
  // No statement lands inside another session's open transaction: a change
  // would be undone by its rollback, a failing read would abort it (PostgreSQL)
  // and any read would see its uncommitted rows. A pinned caller waited before
  // taking the lock.
  if (source.held == nullptr) {
    wait_out_foreign_transaction_on(*source.handle, request.connection_id, options.session_id);
  }

  // Auto-limit decision.
  std::optional<AutoLimitDecision> decision;
  auto policy = options.auto_limit;
  // A limit in the request replaces only the saved preference. With FromPreference a requested
  // limit of 50 becomes an explicit 50, while a Disabled or Explicit policy stands whatever the
  // request's limit says.
  if (policy.mode == domain::AutoLimitPolicy::Mode::FromPreference && options.limit) {
    policy = domain::AutoLimitPolicy::explicit_limit(*options.limit);
  }
  bool shape_allows = verdict.read_only && verdict.kind == StatementKind::Read;
  if (shape_allows && dialect) {
    auto shape = providers::sql_classifier::classify_select_shape(request.statement, *dialect);
    // A statement the classifier cannot read is not single_read_query and not
    // modifying; only a parsed shape forbids.
    if (shape.modifies_data || shape.has_row_limit) shape_allows = false;
  }
  if (shape_allows && policy.mode != domain::AutoLimitPolicy::Mode::Disabled) {
    std::uint64_t limit = 0;
    if (policy.mode == domain::AutoLimitPolicy::Mode::Explicit) {
      limit = policy.value;
    } else if (auto s = auto_limit_settings(); s.enabled) {
      limit = s.limit;
    }
    // A limit of 0 means no paging, whether it comes from the request or the settings. The offset
    // travels only with a limit, so without a decision it does not reach the engine.
    if (limit != 0) decision = AutoLimitDecision{limit, options.offset.value_or(0)};
  }

  domain::ParamHints hints;
  // Done with no lock of this run held, because the column lookup behind a table context locks the
  // provider itself.
  auto params = convert_params(request, hints);
  if (verdict.read_only) {
    // A read on a read-only connection runs only what the engine says is
    // harmless, whichever command built it (a grid's browse of a view too),
    // resolved with the types its parameters are bound with.
    StepLock guard(source);
    check_read_only_text(request.connection_id, request.statement, *guard.operator->(), params, hints);
  }

  const bool is_write = verdict.kind == StatementKind::Write || verdict.kind == StatementKind::Ddl;
  // DDL is left out even when it contains the word, and a read never counts because it already
  // returns its rows.
  const bool answers_rows = dialect && !verdict.read_only && verdict.kind != StatementKind::Ddl &&
                            (request.keep_write_answer || write_answers_rows(request.statement));
  // A run the user can cancel goes through the engine's tracked operations,
  // so the cancel stops the statement itself, not only the wait for it.
  const bool tracked = options.query_id != nullptr;
  // The engine's answer on paging this statement: 0 means it can be paged in the engine, 1 means
  // it runs whole and is cut to the limit afterwards, and 2 means it is left alone. It stays empty
  // when the engine was never asked.
  std::optional<std::uint8_t> verdict_code;
  // Set when the engine ran the statement inside the paging wrapper.
  bool wrapped = false;
  QueryResult result;
  std::optional<AppError> failure;
  // A Redis command that waits on the server runs after the provider is let go,
  // on a connection of its own, so that nothing else on the connection waits.
  domain::RedisExt::BlockingCall blocking;
  {
    StepLock guard(source);
    // The cancel may have landed while this run waited for the lock. Looking again here keeps a
    // statement that has not started from being sent at all; as nothing ran, the throw also skips
    // the log.
    if (request.cancel && request.cancel->is_cancelled()) throw AppError::from_code(ErrorCode::QUERY_002);
    if (source.held == nullptr) refuse_foreign_transaction(*guard.operator->(), request.connection_id, options.session_id);
    const bool before = guard->is_in_transaction();
    try {
      // An engine without Redis support gives null, and a command that does not wait gives an
      // empty call, so in both cases one of the ordinary branches below runs.
      if (domain::RedisExt* any = guard->as_redis_ext()) {
        blocking = any->blocking_call(options.database ? *options.database : std::string_view{}, request.statement,
                                      params, options.query_id ? std::optional<std::string>(*options.query_id)
                                                               : std::nullopt);
      }
      if (blocking) {
        // Run below, unlocked.
      } else if (domain::RedisExt* redis = options.database ? guard->as_redis_ext() : nullptr) {
        std::optional<std::pair<std::uint64_t, std::uint64_t>> page;
        // The assignment inside the condition is needed: a code other than 0 sends no page but is
        // kept, and decides further down whether the rows are cut.
        if (decision && (verdict_code = guard->auto_limit_verdict(request.statement)) == 0)
          page = std::make_pair(decision->limit, decision->offset);
        result = redis->run_command_in_db(*options.database, request.statement, params, page);
      } else if (answers_rows) {
        // The statement changes data and answers rows (RETURNING, a reading PRAGMA): it runs
        // once on the write path, which keeps them.
        result = tracked ? guard->execute_write_returning_tracked(*options.query_id, request.statement, params, hints)
                         : guard->execute_write_returning(request.statement, params, hints);
      } else if (is_write) {
        const auto affected =
            tracked ? guard->execute_write_with_params_tracked(*options.query_id, request.statement, params, hints)
                    : guard->execute_write_with_params(request.statement, params, hints);
        result = QueryResult{};
        result.total_rows = affected;
      } else if (decision && (verdict_code = guard->auto_limit_verdict(request.statement)) == 0) {
        // LIMIT is neither T-SQL nor Oracle SQL: those engines page with their own
        // OFFSET ... FETCH forms.
        if (tracked && (dialect == domain::SqlDialect::SqlServer || dialect == domain::SqlDialect::Oracle)) {
          result = guard->execute_read_with_pagination_tracked(*options.query_id, request.statement, params,
                                                               decision->limit, decision->offset);
        } else if (tracked && dialect) {
          // Set before the call, because the call may throw and the handling of the failure relies
          // on it.
          wrapped = true;
          result = guard->execute_read_tracked(
              *options.query_id,
              providers::auto_limit_wrap::wrap_page(request.statement, decision->limit, decision->offset, *dialect),
              params);
        } else {
          // SQL Server and Oracle are paged without the wrapper, so positions in their errors are
          // not translated.
          wrapped = dialect && dialect != domain::SqlDialect::SqlServer && dialect != domain::SqlDialect::Oracle;
          result = guard->execute_read_with_pagination(request.statement, params, decision->limit, decision->offset);
        }
      } else if (tracked) {
        result = guard->execute_read_tracked(*options.query_id, request.statement, params);
      } else {
        result = guard->execute_read_with_params(request.statement, params, hints);
      }
    } catch (const AppError& e) {
      // Kept instead of rethrown: the epoch, the column cache and the execution log must also be
      // brought up to date for a failed statement.
      failure = e;
    } catch (const std::exception& e) {
      failure = AppError(ErrorCode::QUERY_001, e.what());
    }
    if (failure && wrapped) unwrap_error_position(*failure, request.statement, *dialect);
    const bool after = guard->is_in_transaction();
    // The same rule as note_tx_probe, applied while the lock is still held. A BEGIN moves the
    // state from closed to open and bumps; a failed read inside an open transaction bumps although
    // the state may look unchanged.
    if (after != before || (before && failure)) bump_epoch(request.connection_id);
    forget_after(verdict, request.connection_id);
  }
  // The provider lock went with the block above. Failures are caught the same way here, so a
  // waiting command is logged like any other.
  if (blocking) {
    try {
      result = blocking();
    } catch (const AppError& e) {
      failure = e;
    } catch (const std::exception& e) {
      failure = AppError(ErrorCode::QUERY_001, e.what());
    }
  }

  if (!failure) {
    result.kind = verdict.kind;
    result.is_read_only = verdict.read_only;
    if (!is_write) {
      // No limit was in play or the engine declined one, so whatever came back is the page.
      if (!decision || !verdict_code || *verdict_code == 2) {
        result.rows_in_page = result.rows.size();
      } else if (*verdict_code == 1) {
        // The engine returned everything. With a limit of 1000, 1001 rows are cut to 1000 and
        // marked as limited, while exactly 1000 rows are known to be complete and stay unmarked.
        if (result.rows.size() > decision->limit) {
          result = QueryResult::truncate_rows(std::move(result), decision->limit);
          result.auto_limit_applied = decision->limit;
        } else {
          result.rows_in_page = result.rows.size();
        }
      } else {
        result.rows_in_page = result.rows.size();
        // The engine stopped at the limit itself, so a full page is the only sign that more may
        // follow: 1000 rows under a limit of 1000 are marked, 999 are not.
        if (result.rows.size() == decision->limit) result.auto_limit_applied = decision->limit;
      }
      // Only a first page without table context asks for an estimate. A statement that changes
      // data is left out as well, since its text must not be handed to the engine a second time.
      if (options.offset.value_or(0) == 0 && !options.table_context && !answers_rows) {
        try {
          StepLock guard(source);
          // The estimate is a statement too; it waits for nobody's transaction.
          if (source.held == nullptr &&
              foreign_transaction_open(*guard.operator->(), request.connection_id, options.session_id)) {
            throw AppError(ErrorCode::TX_001, std::string(kForeignTransactionOpen));
          }
          if (auto estimate = guard->estimate_read_row_count(request.statement)) {
            result.estimated_count = static_cast<std::int64_t>(*estimate);
          }
        } catch (const std::exception&) {
          // An estimate is a courtesy; the run stands without it.
        }
      }
      if (options.table_context) {
        enrich_table_context(result, request, dialect);
      } else if (keep_keys_of_one_table(result.columns)) {
        result.row_keys = domain::row_keys::build_row_keys(result.rows, result.columns, options.offset.value_or(0));
      }
    }
  }

  const auto elapsed = Clock::now() - started;
  if (failure) {
    // Logged before the liveness check, so the history keeps the error of the statement itself
    // even if the caller is given another one.
    log_execution(request.connection_id, request.statement, elapsed, std::nullopt, failure->to_string(),
                  options.save_to_history, options.tab_id, false, options.database);
    throw check_connection_loss(std::move(*failure), request.connection_id);
  }
  // is_write decides whether the count is logged as rows changed or rows returned. A write with
  // RETURNING still counts as changed rows here.
  log_execution(request.connection_id, request.statement, elapsed, result.total_rows, std::nullopt,
                options.save_to_history, options.tab_id, is_write, options.database);
  return result;
}

// Looks up column descriptors and the primary key for the table context, framed by two snapshots
// of the cache's counters. If they differ, the result is empty metadata rather than an error, and
// the grid goes without these details for that run. A missing cache or table context gives the
// same empty answer.
TableMetadata DatabaseService::fetch_table_metadata(const StatementRequest& request) const {
  if (!deps_.columns || !request.options.table_context) return {};
  const auto& ctx = *request.options.table_context;
  providers::CacheKey key{ctx.database, ctx.table, request.connection_id};
  auto source = deps_.columns->ensure_source(request.connection_id, [&] {
    return std::make_shared<providers::PoolMetadataSource>(deps_.pool, request.connection_id);
  });
  const auto before = deps_.columns->snapshot(key, source);
  auto [descriptors, primary_key] = deps_.columns->get_table_metadata(key);
  // An answer taken across a schema change or a transaction boundary is stale.
  if (!(deps_.columns->snapshot(key, source) == before)) return {};
  return {std::move(descriptors), std::move(primary_key)};
}

// Lays the looked-up metadata over the result's columns by name. A column without a descriptor
// keeps what the engine reported, but key marks follow the metadata in both directions: a mark the
// metadata does not confirm is removed.
void DatabaseService::apply_table_metadata(QueryResult& result, const TableMetadata& metadata,
                                           std::uint64_t first_row, std::optional<domain::SqlDialect> dialect) {
  bool changed = false;
  for (auto& column : result.columns) {
    if (metadata.descriptors) {
      if (auto it = metadata.descriptors->find(column.name); it != metadata.descriptors->end() && it->second) {
        const auto& d = *it->second;
        column.kind = domain::ColumnKind::of(d.param_kind);
        column.native_type_name = d.type_name;
        column.nullable = d.nullable;
        if (d.enum_labels) column.enum_values = d.enum_labels;
        // A column the engine fills itself (generated, always-identity) takes no edit.
        if (d.editability == domain::Editability::ReadOnly) column.editability = domain::Editability::ReadOnly;
      }
    }
    const bool pk = metadata.primary_key && metadata.primary_key->count(column.name) > 0;
    if (pk != column.primary_key) {
      column.primary_key = pk;
      changed = true;
    }
    // ClickHouse's key is its sorting key, whose columns the server refuses to update.
    if (pk && dialect == domain::SqlDialect::ClickHouse) column.editability = domain::Editability::ReadOnly;
  }
  // Row keys depend on which columns are marked, so they are rebuilt only when a mark moved.
  // first_row is the page's offset: the second page of 100 rows passes 100.
  if (changed) result.row_keys = domain::row_keys::build_row_keys(result.rows, result.columns, first_row);
}

// Returns true only when it changed the marks. No marks at all, or marks that come with stored
// column names, return false and leave the columns as they are.
bool DatabaseService::keep_keys_of_one_table(std::vector<domain::ResultColumn>& columns) {
  const bool marked =
      std::any_of(columns.begin(), columns.end(), [](const domain::ResultColumn& c) { return c.primary_key; });
  if (!marked) return false;
  // Where the engine named the stored columns it resolved the statement itself
  // (one table, its whole key, one read of it): its answer stands. A key mark
  // without them names no row of one table.
  if (std::any_of(columns.begin(), columns.end(), [](const domain::ResultColumn& c) { return c.source.has_value(); })) {
    return false;
  }
  for (auto& column : columns) column.primary_key = false;
  return true;
}

// Completes a result that was read for one known table and passes the page's offset on for the row
// keys.
void DatabaseService::enrich_table_context(QueryResult& result, const StatementRequest& request,
                                           std::optional<domain::SqlDialect> dialect) const {
  auto metadata = fetch_table_metadata(request);
  if (metadata.primary_key && dialect) {
    bool missing = false;
    for (const auto& k : *metadata.primary_key) {
      // A key of (id, region) against a result holding only id sets missing, because one absent
      // key column is enough.
      missing = missing || std::none_of(result.columns.begin(), result.columns.end(),
                                        [&](const domain::ResultColumn& c) { return c.name == k; });
    }
    if (missing && providers::sql_extract::parse_single_select(request.statement, *dialect)) {
      metadata = fetch_table_metadata(request);
    }
  }
  apply_table_metadata(result, metadata, request.options.offset.value_or(0), dialect);
}

// ---- tracked runs ----

QueryResult DatabaseService::execute_tracked(const StatementRequest& request) {
  if (!request.options.query_id) return execute_statement(request);
  const std::string query_id = *request.options.query_id;
  auto session = request.options.session_id ? std::optional<std::string>(*request.options.session_id) : std::nullopt;
  auto token = deps_.tracker->register_query(query_id, request.connection_id, session, request.statement);
  auto tracker = deps_.tracker;
  struct Unregister {
    std::shared_ptr<providers::QueryTracker> tracker;
    std::string id;
    ~Unregister() { tracker->unregister(id); }
  } unregister{tracker, query_id};

  // The worker may outlive this call once it is abandoned, so it holds the service and its own
  // copy of the request.
  auto self = shared_from_this();
  StatementRequest run_request = request;
  run_request.cancel = token;
  auto run = rt_.spawn([self, run_request] {
    return run_request.own_session ? self->execute_on_own_session(run_request) : self->execute_statement(run_request);
  });
  // A run that has succeeded wins over a cancel that lands with or after it: a
  // write that applied must not be reported as cancelled. A failure once the
  // cancel has landed is the cancel's doing, whichever was seen first.
  if (runtime::first_of({run, token}) != 0 && request.await_after_cancel) {
    runtime::first_of({run, *request.await_after_cancel});
  }
  if (run.is_finished()) {
    try {
      return run.get();
    } catch (const std::exception&) {
      // With no cancel the run's error goes out unchanged. With one, control falls through to the
      // settle step and QUERY_002.
      if (!token.is_cancelled()) throw;
    }
  }
  run.abandon();
  // Started before the throw, because the statement may still be working on the server and nobody
  // else would wait for it.
  spawn_cancel_settle(request.connection_id, request.statement, token, query_id);
  throw AppError::from_code(ErrorCode::QUERY_002);
}

// Runs a statement on a session forked from the pooled one, so the target database or search path
// does not move the session that others share. The setup, the caller's confirm step, the statement
// and the commit all happen under one guard on the fork. If confirm throws, the statement is never
// sent.
QueryResult DatabaseService::execute_on_own_session(const StatementRequest& request) {
  if (!request.own_session) return execute_statement(request);
  const auto& target = *request.own_session;
  auto span = db_op_span(request.connection_id);
  wait_out_foreign_transaction(request.connection_id, request.options.session_id);
  auto handle = handle_in_database(request);
  std::unique_ptr<domain::DatabaseProvider> fork;
  {
    auto guard = handle.lock();
    // The engines whose pooled sessions an editor's USE or SET search_path can
    // move; the others keep their one way of running a statement.
    const auto dialect = guard->sql_dialect();
    if (dialect == domain::SqlDialect::MySql || guard->is_postgres_family()) fork = guard->fork_session();
  }
  // A confirm step has to look at the very session that will write. Without a fork that can't be
  // promised, so the run is refused; a request without confirm falls back to the ordinary path.
  if (!fork && target.confirm) throw AppError(ErrorCode::QUERY_001, "the write's own session could not be opened");
  if (!fork) return execute_query(request);
  providers::ProviderHandle own(std::move(fork));
  auto held = own.lock();
  if (!held->supports_transactions()) {
    if (target.confirm) target.confirm(*held);
    return execute_query_pinned(request, held);
  }
  // The fork's transaction holds one engine session that no other caller is
  // given until it ends, so the target set below is the one the write sees.
  held->begin_transaction();
  // Set just before the commit. If the commit itself throws, its outcome is unknown, so no
  // rollback is tried and rolled_back is not set.
  bool committing = false;
  try {
    if (target.database && !target.database->empty() && held->sql_dialect() == domain::SqlDialect::MySql) {
      // USE takes an identifier, which can't be bound as a parameter, so the name is quoted for
      // MySQL instead.
      const std::string use =
          "USE " + providers::sql_quoting::quote_identifier(providers::SqlFlavor::Mysql, *target.database);
      held->execute_write(use, {});
    }
    if (target.search_path && held->is_postgres_family()) {
      // The true makes the setting local to the transaction, so it must follow begin_transaction;
      // outside one it would be gone before the statement ran. As a function call it also accepts
      // the path as a bound value.
      held->execute_read("SELECT set_config('search_path', $1, true)", {domain::ParamValue(*target.search_path)});
    }
    if (target.confirm) target.confirm(*held);
    auto result = execute_query_pinned(request, held);
    committing = true;
    held->commit_transaction();
    return result;
  } catch (...) {
    try {
      if (!committing && held->is_in_transaction()) {
        held->rollback_transaction();
        // Set only after the rollback returned without throwing, so a caller that sees true knows
        // nothing was kept.
        if (target.rolled_back) target.rolled_back->store(true);
      }
    } catch (const std::exception&) {
    }
    // Rethrows the first error; a failure of the rollback was swallowed above so that it cannot
    // take its place.
    throw;
  }
}

// Starts the background step that follows a cancelled run. The provider handle is taken now, so
// that settle can tell whether the pool has replaced it by the time the old run lets go. The
// deadline is also fixed here and covers everything settle does.
void DatabaseService::spawn_cancel_settle(const std::string& connection_id, const std::string& statement,
                                          std::optional<runtime::CancellationToken> handle, std::string query_id) {
  auto snapshot = deps_.pool->try_get(connection_id);
  const auto deadline = runtime::Clock::system().steady_now() + std::chrono::milliseconds(settle_limit_ms_.load());
  auto self = shared_from_this();
  {
    std::scoped_lock lock(settle_mutex_);
    // Counted before the task is spawned, so wait_settled can't see zero between the cancel and
    // the start of the settle.
    ++settling_;
  }
  rt_.spawn_detached([self, connection_id, statement, query_id, handle, snapshot, deadline] {
    try {
      self->settle(connection_id, statement, query_id, handle, snapshot, deadline);
    } catch (const std::exception&) {
      // When settle throws, the state of the connection is unknown, so both the transaction
      // counter and the cached columns are given up.
      self->bump_epoch(connection_id);
      self->forget_connection(connection_id);
    }
    // The count falls on the failing path too, or wait_settled would run into its limit each time.
    // self keeps the mutex and condition variable alive until this is done.
    std::scoped_lock lock(self->settle_mutex_);
    --self->settling_;
    self->settle_cv_.notify_all();
  });
}

int DatabaseService::settling() const {
  std::scoped_lock lock(settle_mutex_);
  return settling_;
}

// Returns true once no settle is running and false if the limit passes first.
bool DatabaseService::wait_settled(std::chrono::milliseconds limit) const {
  std::unique_lock lock(settle_mutex_);
  return settle_cv_.wait_for(lock, limit, [&] { return settling_ == 0; });
}

// Waits until the abandoned run lets go of the provider and then updates the cache by what the
// statement was. A missed deadline ends in give_up, which assumes the worst: transaction state and
// columns may both have changed. A replaced or removed provider only drops the cached columns,
// since the session that ran the statement is no longer the one in use.
void DatabaseService::settle(const std::string& connection_id, const std::string& statement,
                             const std::string& query_id, std::optional<runtime::CancellationToken> handle,
                             std::optional<providers::ProviderHandle> snapshot, runtime::SteadyTime deadline) {
  auto give_up = [&] {
    bump_epoch(connection_id);
    forget_connection(connection_id);
  };
  // Never negative: past the deadline it gives zero, and the lock attempt then has no time to
  // wait.
  auto remaining = [&] {
    auto left = deadline - runtime::Clock::system().steady_now();
    return std::chrono::duration_cast<std::chrono::milliseconds>(left.count() > 0 ? left : decltype(left)::zero());
  };
  // Index 0 is the cancellation; the deadline coming first gives up.
  if (handle && runtime::first_of({*handle, runtime::Waitable::deadline(deadline)}) != 0) return give_up();
  auto current = deps_.pool->try_get(connection_id);
  if (!snapshot || !current || !(*current == *snapshot)) return forget_connection(connection_id);
  // A cancel that reached the engine before the statement had registered there
  // stopped nothing; while the abandoned run still holds the provider, ask the
  // engine again.
  auto guard = snapshot->try_lock_for(std::min(remaining(), kRecancelAfter));
  if (!guard && !query_id.empty()) {
    // The canceller works without the provider lock, which the abandoned run still holds. Its
    // failure is ignored because the wait that follows decides the outcome.
    if (auto canceller = deps_.pool->detached_canceller(connection_id)) {
      try {
        canceller->cancel(query_id);
      } catch (const std::exception&) {
      }
    }
    guard = snapshot->try_lock_for(remaining());
  }
  if (!guard) return give_up();
  // The pool may have replaced the provider during the wait for the lock, so the comparison made
  // before it no longer counts.
  if (auto again = deps_.pool->try_get(connection_id); !again || !(*again == *snapshot)) {
    guard->unlock();
    return forget_connection(connection_id);
  }
  // The ping runs under the lock already held; its own time is bounded by the
  // engine. A ping past the deadline counts as a lost settle.
  try {
    (*guard)->ping();
  } catch (const std::exception&) {
  }
  if (runtime::Clock::system().steady_now() > deadline) {
    guard->unlock();
    return give_up();
  }
  const auto verdict = (*guard)->is_read_only_query(statement);
  // The abandoned statement may have opened or ended a transaction unseen, so the epoch moves
  // whatever its kind. The columns are dropped only for kinds that could change the schema.
  bump_epoch(connection_id);
  forget_after(verdict, connection_id);
  guard->unlock();
}

// ---- plans and classification ----

domain::ExplainResult DatabaseService::explain(const std::string& connection_id, const std::string& statement,
                                              const domain::SharedText& session) {
  auto handle = deps_.pool->get(connection_id);
  ReadOnlyVerdict verdict;
  {
    auto guard = handle.lock();
    verdict = guard->is_read_only_query(statement);
  }
  check_read_only_mode(connection_id, verdict);
  check_read_only_text(connection_id, statement);
  wait_out_foreign_transaction_on(handle, connection_id, session);
  auto guard = handle.lock();
  // Wait first, then lock, then check again: a transaction begun between the wait and the lock is
  // refused here.
  refuse_foreign_transaction(*guard, connection_id, session);
  return guard->explain(statement);
}

domain::ExplainResult DatabaseService::explain_analyze(const std::string& connection_id, const std::string& statement,
                                                      const domain::SharedText& session) {
  check_read_only_text(connection_id, statement);
  auto handle = deps_.pool->get(connection_id);
  {
    auto guard = handle.lock();
    // Measuring runs the statement for real, so a changing one is refused with RES_003 even on a
    // writable connection.
    if (!guard->is_read_only_query(statement).read_only) {
      throw AppError(ErrorCode::RES_003,
                     "Run + measure (EXPLAIN ANALYZE) executes the query, so it is only allowed for read-only "
                     "statements");
    }
  }
  wait_out_foreign_transaction_on(handle, connection_id, session);
  auto guard = handle.lock();
  refuse_foreign_transaction(*guard, connection_id, session);
  return guard->explain_analyze(statement);
}

// Reports the engine's own view of the statement without running it, and applies no read-only
// setting.
ReadOnlyVerdict DatabaseService::classify(const std::string& connection_id, const std::string& statement) {
  auto handle = deps_.pool->get(connection_id);
  auto guard = handle.lock();
  return guard->is_read_only_query(statement);
}

// ---- batches ----

DatabaseService::BatchOutcome DatabaseService::execute_batch(const std::string& connection_id,
                                                              const std::vector<std::string>& statements,
                                                              const domain::ExecuteOptions& options) {
  BatchOutcome out;
  if (statements.empty()) return out;
  // The provider stays locked from BEGIN to the end of the batch: another
  // call's statement waits instead of landing inside this transaction and
  // being rolled back with it.
  std::optional<providers::ProviderHandle::Guard> guard;
  // The batch owns a transaction only when the engine has them and nothing is
  // open yet (an open session transaction keeps the user's own boundaries).
  bool own_transaction = false;
  try {
    wait_out_foreign_transaction(connection_id, options.session_id);
    auto handle = deps_.pool->get(connection_id);
    guard.emplace(handle.lock());
    // The wait above ended before this lock was taken, so the question is asked again now that
    // nobody else can begin a transaction on this provider.
    if (foreign_transaction_open(**guard, connection_id, options.session_id)) {
      throw AppError(ErrorCode::TX_001, std::string(kForeignTransactionOpen));
    }
    // A read-only connection refuses the batch before its BEGIN reaches the
    // engine, as it refuses a single change before it is sent.
    for (const auto& statement : statements) {
      check_read_only_mode(connection_id, (*guard)->is_read_only_query(statement));
      check_read_only_text(connection_id, statement, **guard);
    }
    if ((*guard)->supports_transactions() && !(*guard)->is_in_transaction()) {
      with_tx_tracking(**guard, connection_id, [](domain::DatabaseProvider& p) { p.begin_transaction(); });
      // Set only after BEGIN succeeded; a failed BEGIN returns through the catch with nothing to
      // end.
      own_transaction = true;
    }
  } catch (const AppError& e) {
    out.error = e;
    return out;
  }
  for (const auto& statement : statements) {
    StatementRequest request{connection_id, statement, options, false};
    try {
      auto span = db_op_span(connection_id);
      // The pinned path is required here, as the batch already holds the lock. It also refuses a
      // table context, which then becomes the batch's error.
      out.results.push_back(execute_query_pinned(request, *guard));
    } catch (const AppError& e) {
      out.error = e;
      break;
    }
  }
  if (!own_transaction) return out;
  try {
    // One of the statements may have ended the transaction itself, in which case there is nothing
    // left to close. Otherwise the batch commits when no error was recorded and rolls back when
    // one was.
    if ((*guard)->is_in_transaction()) end_transaction_tracked(**guard, !out.error.has_value(), connection_id);
  } catch (const AppError& e) {
    // A failed commit turns the batch into a failure, while a failed rollback must not hide the
    // statement error that caused it.
    if (!out.error) out.error = e;
  }
  return out;
}

// ---- reports ----

void DatabaseService::log_execution(const std::string& connection_id, const std::string& statement,
                                    std::chrono::nanoseconds elapsed, std::optional<std::uint64_t> rows,
                                    std::optional<std::string> error_text, bool save_to_history,
                                    std::optional<std::string> tab_id, bool rows_are_affected,
                                    const std::optional<std::string>& database) const {
  const auto ms = execution_log::whole_millis(elapsed);
  auto entry = execution_log::new_entry(connection_id, statement);
  auto record = execution_log::new_history_record(connection_id, statement);
  if (database && !database->empty()) record.database = database;
  entry.execution_time_ms = ms;
  record.duration_ms = ms;
  if (error_text) {
    entry.is_error = true;
    entry.error_message = error_text;
    record.status = history::HistoryStatus::Error;
    record.error_message = error_text;
  } else {
    // The event keeps changed and returned rows in separate fields; the history record has one
    // field, which takes the count in either case.
    if (rows_are_affected) {
      entry.rows_affected = rows;
    } else {
      entry.row_count = rows;
    }
    record.rows_affected = rows;
  }
  if (save_to_history) execution_log::record_history(deps_.storage.get(), deps_.events.get(), record);
  execution_log::emit(deps_.events.get(), std::move(entry), std::move(tab_id));
}

}  // namespace quorvelin::services::database
