// Table structure, column lists, the schema snapshot, DDL texts and table
// properties of MySqlProvider, all read from the pool (never from an open
// transaction's connection). The rows are turned into structures by the pure
// functions of structure.h.
#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "base/error/app_error.h"
#include "domain/events/timestamp.h"
#include "providers/database/mysql/provider/catalogue_fetch.h"
#include "providers/database/mysql/provider/mysql_provider.h"
#include "providers/database/mysql/provider/provider_blocking.h"
#include "providers/database/mysql/provider/structure.h"
#include "providers/database/utils/sql/sql_quoting.h"

namespace quorvelin::providers::mysql {

using lib::AppError;
using lib::ErrorCode;
using schema::CatalogueRows;

// The lease lives until the function returns, so the rows are read in full while the connection is
// still held. Each call takes a lease of its own, so two calls may run on different sessions and
// must not rely on session state.
schema::CatalogueRows catalogue_fetch(ClientSource& source, std::string_view sql,
                                      const std::vector<std::string>& params, const StatementFault& fault) {
  // The fault is asked before a connection is acquired, so an injected error uses none of the pool
  // and reaches the callers' handlers like one from the server.
  if (fault) {
    if (std::optional<MysqlError> injected = fault(sql)) throw_error(std::move(*injected));
  }
  Lease lease = source.acquire();
  BoundParams bound;
  for (const std::string& p : params) bound.add_bytes(p, MYSQL_TYPE_VAR_STRING);
  return CatalogueRows{fetch_all(lease.client(), sql, bound)};
}

namespace {

// Names cannot be bound as parameters, so each container, table, column or routine name placed in
// SQL text here goes through this quoting.
std::string ident(std::string_view name) { return sql_quoting::quote_identifier(SqlFlavor::Mysql, name); }

/// The structure's concurrent reads: each task files its rows or its error; the
/// caller waits for all of them or for the first failure. Tasks own their share,
/// so an abandoned read finishes on its own and its connection goes back.
struct ReadCollector {
  // Guards the count and the failure below, and also the rows that the tasks file beside this
  // collector.
  std::mutex mutex;
  std::condition_variable changed;
  // Reads not yet finished. It is set to the full number before the first task starts, and each
  // task lowers it once, whether it succeeded or failed.
  std::size_t pending = 0;
  // The first failure that matters; later ones are dropped.
  std::exception_ptr failure;
};

}  // namespace

// Answers nothing when the catalogue has no row for the table, while a failed statement is thrown
// as QUERY_001.
std::optional<domain::TableProperties> MySqlProvider::get_table_properties(std::string_view container,
                                                                           std::string_view table) {
  std::shared_ptr<ClientSource> source = require_source();
  CatalogueRows rows = blocking([&] {
    try {
      return catalogue_fetch(*source, schema::kTablePropertiesSql, {std::string(container), std::string(table)},
                             fault_injector_);
    } catch (const MysqlException& e) {
      throw classified(ErrorCode::QUERY_001, "Failed to fetch table properties: ", e.error());
    }
  });
  // This test must come before front(), which needs at least one row.
  if (rows.fetched.rows.empty()) return std::nullopt;
  return schema::table_properties_json(schema::table_properties_from_row(rows, rows.fetched.rows.front()));
}

// Runs eight catalogue reads at the same time, each on its own connection, then builds the
// structure from their rows on the calling thread. A required read that fails ends the wait at
// once, without waiting for the others.
domain::TableStructure MySqlProvider::get_table_structure(std::string_view container, std::string_view table) {
  std::shared_ptr<ClientSource> source = require_source();
  const std::vector<std::string> params{std::string(container), std::string(table)};
  // The tasks can outlive this call when it throws early, so they capture copies of the source,
  // parameters and fault and do not touch the provider itself.
  const FaultInjector fault = fault_injector_;

  struct Read {
    std::string_view sql;
    const char* failure;  // nullptr: a failure leaves the rows empty
  };
  // The order is a contract: entries 0 to 5 are moved into StructureRows by position, 6 is the
  // server version and 7 the table properties. Inserting or moving an entry means changing the
  // fixed indexes in the task and below.
  const Read reads[] = {
      {schema::kConstraintsSql, "Failed to fetch constraint metadata: "},
      {schema::kStructureColumnsSql, "Failed to fetch columns: "},
      {schema::kIndexesSql, "Failed to fetch indexes: "},
      {schema::kForeignKeysSql, "Failed to fetch foreign keys: "},
      {schema::kTriggersSql, "Failed to fetch triggers: "},
      {flavour_ == Flavour::MariaDb ? schema::kChecksMariadbSql : schema::kChecksSql, nullptr},
      {"SELECT VERSION()", nullptr},
      {schema::kTablePropertiesSql, "Failed to fetch table properties: "},
  };
  constexpr std::size_t kReads = std::size(reads);
  struct Shared {
    ReadCollector collector;
    CatalogueRows rows[kReads];
  };
  // Shared ownership keeps the mutex, the condition and the row slots alive for tasks still
  // running after the caller has left.
  auto shared = std::make_shared<Shared>();
  // Set before any task is spawned; otherwise a fast task would lower a count that was still zero
  // and wrap it round.
  shared->collector.pending = kReads;
  for (std::size_t i = 0; i < kReads; ++i) {
    // The entry is copied into the task because the reads array lives on this function's stack.
    runtime_.spawn_blocking([shared, source, params, fault, read = reads[i], i] {
      CatalogueRows rows;
      std::exception_ptr failure;
      try {
        // The version query has no placeholders, so it gets an empty parameter list; the other
        // seven take the container and the table.
        rows = catalogue_fetch(*source, read.sql, i == 6 ? std::vector<std::string>{} : params, fault);
      } catch (const MysqlException& e) {
        // Without a failure text the read is optional: the error is swallowed and its rows stay
        // empty. This covers the check constraints and the version.
        if (read.failure != nullptr) failure = std::make_exception_ptr(classified(ErrorCode::QUERY_001, read.failure, e.error()));
      } catch (...) {
        // Nothing may escape the task before the count is lowered, or the caller would wait for a
        // read that never reports.
        if (read.failure != nullptr) failure = std::current_exception();
      }
      // Rows, failure and count change under one lock, so a caller that sees zero pending also
      // sees all the rows.
      std::scoped_lock lock(shared->collector.mutex);
      shared->rows[i] = std::move(rows);
      if (failure && !shared->collector.failure) shared->collector.failure = failure;
      --shared->collector.pending;
      shared->collector.changed.notify_all();
    });
  }
  {
    std::unique_lock lock(shared->collector.mutex);
    // Wakes when every read has reported or as soon as one required read has failed. The condition
    // is tested again after each notification, so an early or spurious wake does no harm.
    shared->collector.changed.wait(lock, [&] { return shared->collector.pending == 0 || shared->collector.failure; });
    if (shared->collector.failure) std::rethrow_exception(shared->collector.failure);
  }

  std::optional<std::string> version;
  // From here on the count is zero, so no task writes to the rows any more and they are read
  // without the lock. The version read may have failed and left no row, hence both tests before
  // the first cell.
  if (!shared->rows[6].fetched.rows.empty() && !shared->rows[6].fetched.rows.front().empty()) {
    const auto& cell = shared->rows[6].fetched.rows.front()[0];
    if (cell.form == helpers::RawCell::Form::Bytes) version = cell.bytes;
  }
  std::optional<domain::StructureTableProperties> properties;
  // No row leaves the properties unset; the rest of the structure is still built.
  if (!shared->rows[7].fetched.rows.empty()) {
    properties = schema::table_properties_from_row(shared->rows[7], shared->rows[7].fetched.rows.front());
  }
  // Positions must match the reads table: constraints, columns, indexes, foreign keys, triggers,
  // checks.
  schema::StructureRows rows{std::move(shared->rows[0]), std::move(shared->rows[1]), std::move(shared->rows[2]),
                             std::move(shared->rows[3]), std::move(shared->rows[4]), std::move(shared->rows[5])};
  return domain::make_table_structure(
      schema::build_structure(rows, schema::expression_default_flag(version), std::move(properties)));
}

// Two statements run one after the other in a single blocking section. The second gives the set of
// foreign key columns used when the column list is built, and a failure of either fails the whole
// call, each with its own text.
std::vector<domain::ColumnInfo> MySqlProvider::get_columns(std::string_view container, std::string_view table) {
  std::shared_ptr<ClientSource> source = require_source();
  const std::vector<std::string> params{std::string(container), std::string(table)};
  return blocking([&] {
    CatalogueRows columns, keys;
    try {
      columns = catalogue_fetch(
          *source, flavour_ == Flavour::MariaDb ? schema::kColumnListMariadbSql : schema::kColumnListSql, params,
          fault_injector_);
    } catch (const MysqlException& e) {
      throw classified(ErrorCode::SCHEMA_010, "Failed to fetch MySQL columns: ", e.error());
    }
    try {
      keys = catalogue_fetch(*source, schema::kColumnForeignKeysSql, params, fault_injector_);
    } catch (const MysqlException& e) {
      throw classified(ErrorCode::SCHEMA_010, "Failed to fetch MySQL foreign keys: ", e.error());
    }
    return schema::build_column_infos(columns, schema::foreign_key_column_set(keys));
  });
}

namespace {

// Reads a whole database with three batch statements instead of several per table, then joins them
// to the table listing. Both snapshot methods share it and pass in how to reach the source and how
// to run blocking work.
std::vector<domain::SnapshotTable> snapshot_tables(MySqlProvider& provider, std::string_view database,
                                                   const std::function<std::shared_ptr<ClientSource>()>& source_of,
                                                   const StatementFault& fault,
                                                   const std::function<void(std::function<void()>)>& blocking) {
  // The listing is fetched before the blocking section starts, not inside it, and only the name
  // and the kind of each table are kept.
  std::vector<std::pair<std::string, std::string>> listing;
  for (const auto& entry : provider.list_tables(database, false)) listing.emplace_back(entry.name, entry.kind);
  CatalogueRows columns, key_columns, keys;
  const std::vector<std::string> params{std::string(database)};
  blocking([&] {
    try {
      columns = catalogue_fetch(*source_of(), schema::kBatchColumnsSql, params, fault);
    } catch (const MysqlException& e) {
      throw classified(ErrorCode::SCHEMA_010, "Failed to batch-fetch MySQL columns: ", e.error());
    }
    // Both foreign key reads sit under one handler, so an error does not tell which of the two
    // statements failed.
    try {
      key_columns = catalogue_fetch(*source_of(), schema::kBatchForeignKeyColumnsSql, params, fault);
      keys = catalogue_fetch(*source_of(), schema::kBatchForeignKeysSql, params, fault);
    } catch (const MysqlException& e) {
      throw classified(ErrorCode::SCHEMA_010, "Failed to batch-fetch MySQL foreign keys: ", e.error());
    }
  });
  return schema::build_snapshot_tables(listing, columns, key_columns, keys);
}

}  // namespace

// Only the table part of the snapshot's JSON is returned, so the database name and the time are
// left unset here.
domain::DatabaseSchema MySqlProvider::get_database_schema(std::string_view database) {
  domain::SchemaSnapshot snapshot;
  snapshot.tables = snapshot_tables(
      *this, database, [this] { return require_source(); }, fault_injector_,
      [this](std::function<void()> fn) { blocking([&] { fn(); }); });
  domain::DatabaseSchema schema;
  schema.value = domain::snapshot_to_json(snapshot)["tables"];
  return schema;
}

// Unlike get_database_schema, this fills in the whole snapshot, since the objects are made from
// all of it.
domain::SchemaObjects MySqlProvider::get_schema_objects(std::string_view database) {
  domain::SchemaSnapshot snapshot;
  snapshot.database_name = std::string(database);
  snapshot.tables = snapshot_tables(
      *this, database, [this] { return require_source(); }, fault_injector_,
      [this](std::function<void()> fn) { blocking([&] { fn(); }); });
  // The time is taken once the reads are done, so it marks the end of the snapshot, not its start.
  snapshot.last_updated = domain::rfc3339_utc(std::chrono::system_clock::now());
  return domain::make_schema_objects(snapshot);
}

namespace {

// MariaDB prints its catalogue in utf8mb3: an ENUM or SET member holding a
// character of four bytes comes out of SHOW CREATE TABLE and information_schema
// as '?'. The column's own values are utf8mb4, so the members are read as
// values: each index (each bit of a SET) stored in a temporary copy of the
// column's type on the lease's own session, then read back as text.
std::string column_type_with_members(MysqlClient& client, std::string_view container, std::string_view table,
                                     const std::string& column, std::string_view printed, bool set) {
  // Each printed member has an opening and a closing quote, and a quote inside a member is printed
  // doubled, so half the quotes is an upper bound on the members. For enum('a','b''c') there are 6
  // quotes, giving 3 for two members; the surplus index is filtered out by the SELECT further
  // down.
  const auto quotes = static_cast<std::size_t>(std::count(printed.begin(), printed.end(), '\''));
  // MySQL allows 64 members in a SET and 65535 in an ENUM. The SET limit also keeps the shift
  // below within 64 bits.
  const std::size_t most = std::min<std::size_t>(set ? 64 : 65535, quotes / 2);
  std::string values;
  for (std::size_t k = 1; k <= most; ++k) {
    // The third member is number 3 in an ENUM but bit value 4 in a SET.
    const std::string n = set ? std::to_string(std::uint64_t{1} << (k - 1)) : std::to_string(k);
    // Each number goes in twice: as i, the index asked for, and as m, which the server turns into
    // the member.
    values += fmt::format("{}({}, {})", values.empty() ? "" : ", ", n, n);
  }
  BoundParams none;
  // Clears a leftover of that name on this session, which would make the CREATE fail. The
  // TEMPORARY keyword keeps a permanent table of the same name out of reach.
  fetch_all(client, "DROP TEMPORARY TABLE IF EXISTS `qv_members`", none);
  // LIMIT 0 copies the column's type without reading any of the table's rows.
  fetch_all(client,
            fmt::format("CREATE TEMPORARY TABLE `qv_members` SELECT CAST(0 AS UNSIGNED) AS i, {} AS m FROM {}.{} LIMIT 0",
                        ident(column), ident(container), ident(table)),
            none);
  // IGNORE turns an index past the last member into a warning, so the surplus numbers do not abort
  // the statement.
  fetch_all(client, "INSERT IGNORE INTO `qv_members` (i, m) VALUES " + values, none);
  // m + 0 is the member's number. Rows whose stored number differs from the one asked for had no
  // such member and drop out; ordering by i restores the order of declaration.
  auto members = fetch_all(client, "SELECT m FROM `qv_members` WHERE m + 0 = i ORDER BY i", none);
  fetch_all(client, "DROP TEMPORARY TABLE `qv_members`", none);
  std::string out = set ? "set(" : "enum(";
  for (std::size_t r = 0; r < members.rows.size(); ++r) {
    const auto& cell = members.rows[r].at(0);
    // A member that is not readable text stops the whole call, since a guess would put a wrong
    // type into the DDL.
    if (cell.form != helpers::RawCell::Form::Bytes || !helpers::is_valid_utf8(cell.bytes)) {
      throw AppError(ErrorCode::QUERY_001, fmt::format("Failed to read the members of column {}", column));
    }
    if (r > 0) out += ',';
    out += '\'';
    // Quotes and backslashes are doubled so that the result is a valid SQL literal: it's becomes
    // 'it''s'.
    for (char c : cell.bytes) {
      if (c == '\'') out += "''";
      else if (c == '\\') out += "\\\\";
      else out += c;
    }
    out += '\'';
  }
  return out + ")";
}

}  // namespace

// Reads the server's own CREATE text and returns it as it is unless it holds a question mark. In
// that case the ENUM and SET columns whose printed type has one are read again member by member,
// and their types are replaced in the text.
std::string MySqlProvider::get_table_ddl(std::string_view container, std::string_view table) {
  std::shared_ptr<ClientSource> source = require_source();
  std::string sql = "SHOW CREATE TABLE " + ident(container) + "." + ident(table);
  CatalogueRows rows = blocking([&] {
    try {
      CatalogueRows fetched = catalogue_fetch(*source, sql, {}, fault_injector_);
      // An empty answer is raised inside the try, so that it gets the same prefix as a failed
      // statement.
      if (fetched.fetched.rows.empty()) {
        throw_error(client_error(MysqlError::Kind::Other, "the server answered no row"));
      }
      return fetched;
    } catch (const MysqlException& e) {
      throw with_text(ErrorCode::QUERY_001, fmt::format("Failed to get DDL for table {}.{}: ", container, table),
                      e.error());
    }
  });
  const auto& row = rows.fetched.rows.front();
  // The CREATE text is the second column of the answer, after the table's name.
  if (row.size() < 2 || row[1].form != helpers::RawCell::Form::Bytes || !helpers::is_valid_utf8(row[1].bytes)) {
    throw AppError(ErrorCode::QUERY_001, "Failed to extract DDL from result: the CREATE text is not readable text");
  }
  std::string ddl = row[1].bytes;
  // Without a question mark no member can have been replaced by one, which spares the further
  // queries.
  if (ddl.find('?') == std::string::npos) return ddl;
  return blocking([&] {
    try {
      CatalogueRows marked = catalogue_fetch(
          *source,
          "SELECT COLUMN_NAME, COLUMN_TYPE, DATA_TYPE FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = ? AND "
          "TABLE_NAME = ? AND DATA_TYPE IN ('enum', 'set') AND LOCATE('?', COLUMN_TYPE) > 0 ORDER BY ORDINAL_POSITION",
          {std::string(container), std::string(table)}, fault_injector_);
      // The question mark may come from a comment or a default; then no column is marked and the
      // text stays as printed.
      if (marked.fetched.rows.empty()) return ddl;
      // One lease serves all the marked columns, because a temporary table is visible only on the
      // session that made it.
      Lease lease = source->acquire();
      // The temporary table ends with the session, whatever happens here.
      lease.close_on_release();
      for (const auto& r : marked.fetched.rows) {
        const std::string column = schema::read_text(marked, r, "COLUMN_NAME");
        const std::string printed = schema::read_text(marked, r, "COLUMN_TYPE");
        const bool set = schema::read_text(marked, r, "DATA_TYPE") == "set";
        // The quoted name followed by the printed type is the exact text expected in the DDL, such
        // as `c` enum('?').
        const std::string shown = ident(column) + " " + printed;
        const auto at = ddl.find(shown);
        // If the two sources print the column differently, its definition is left as the server
        // wrote it.
        if (at == std::string::npos) continue;
        // The position is searched afresh for each column, so a replacement that changes the
        // length does not disturb the next one.
        ddl.replace(at, shown.size(),
                    ident(column) + " " + column_type_with_members(lease.client(), container, table, column, printed, set));
      }
      return ddl;
    } catch (const MysqlException& e) {
      throw with_text(ErrorCode::QUERY_001, fmt::format("Failed to read the ENUM and SET members of {}.{}: ", container, table),
                      e.error());
    }
  });
}

// Works like get_table_ddl but has no member repair. The keyword made from the routine's type
// serves both in the statement and in choosing the result column.
std::string MySqlProvider::get_routine_ddl(const domain::RoutineRef& routine) {
  std::shared_ptr<ClientSource> source = require_source();
  std::string_view keyword = schema::routine_keyword(routine.routine_type);
  std::string database = routine.container.value_or("");
  std::string sql = fmt::format("SHOW CREATE {} {}.{}", keyword, ident(database), ident(routine.name));
  CatalogueRows rows = blocking([&] {
    try {
      CatalogueRows fetched = catalogue_fetch(*source, sql, {}, fault_injector_);
      if (fetched.fetched.rows.empty()) {
        throw_error(client_error(MysqlError::Kind::Other, "the server answered no row"));
      }
      return fetched;
    } catch (const MysqlException& e) {
      throw with_text(ErrorCode::QUERY_001,
                      fmt::format("Failed to get DDL for {} {}.{}: ", keyword, database, routine.name), e.error());
    }
  });
  // The CREATE text is the third column ("Create Function" / "Create Procedure").
  const auto& row = rows.fetched.rows.front();
  // The column is looked up by its title first; position 2 is used only when the title is not
  // found, and the size test below covers a shorter row.
  std::optional<std::size_t> at = rows.column(keyword == "FUNCTION" ? "Create Function" : "Create Procedure");
  std::size_t i = at.value_or(2);
  if (i >= row.size() || row[i].form != helpers::RawCell::Form::Bytes || !helpers::is_valid_utf8(row[i].bytes)) {
    throw AppError(ErrorCode::QUERY_001,
                   "Failed to extract routine DDL from result: the CREATE text is NULL (the user may lack the "
                   "privilege to see the routine body)");
  }
  return row[i].bytes;
}

}  // namespace quorvelin::providers::mysql
