// Catalogue reads of MySqlProvider: table and routine listing, column
// descriptors and primary keys.
#include <fmt/format.h>

#include "base/error/app_error.h"
#include "providers/database/mysql/provider/bind.h"
#include "providers/database/mysql/provider/mysql_provider.h"
#include "providers/database/mysql/provider/provider_blocking.h"
#include "providers/database/mysql/provider/schema_loader.h"
#include "providers/database/utils/sql/sql_quoting.h"
#include "providers/database/utils/sql/sql_text.h"

namespace quorvelin::providers::mysql {

using lib::AppError;
using lib::ErrorCode;

namespace {

/// A cell as text: the text itself, else its bytes with invalid UTF-8 replaced.
std::optional<std::string> cell_text(const helpers::RawCell& cell) {
  // Numeric forms give nullopt as well as NULL; numbers are read through NamedRows::number.
  if (cell.form != helpers::RawCell::Form::Bytes) return std::nullopt;
  if (helpers::is_valid_utf8(cell.bytes)) return cell.bytes;
  // The default error handler of dump throws on invalid UTF-8; the replacing one writes U+FFFD
  // instead. Parsing the result back removes the quotes and escapes that dump added.
  std::string dumped = nlohmann::json(cell.bytes).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return nlohmann::json::parse(dumped).get<std::string>();
}

/// A listing cell: text, or bytes decoded as UTF-8 (empty when they are not).
std::optional<std::string> listing_text(const helpers::RawRow& row, std::size_t i) {
  // The two failures differ: nullopt means no byte cell at that position, an empty string means a
  // cell whose bytes are not UTF-8. list_on skips a row only for the first.
  if (i >= row.size() || row[i].form != helpers::RawCell::Form::Bytes) return std::nullopt;
  return helpers::is_valid_utf8(row[i].bytes) ? row[i].bytes : std::string();
}

// Lists tables and views, then routines, on a connection the caller holds. A failure of the first
// statement is thrown as SCHEMA_006; a failure of the second leaves the entries gathered so far.
std::vector<domain::TableEntry> list_on(MysqlClient& client, std::string_view database) {
  // An identifier cannot be a bound parameter, so the database name goes into the text quoted. An
  // empty name lists the connection's current database.
  std::string sql = database.empty()
                        ? std::string("SHOW FULL TABLES")
                        : "SHOW FULL TABLES FROM " + sql_quoting::quote_identifier(SqlFlavor::Mysql, database);
  FetchedRows tables;
  try {
    BoundParams none;
    tables = fetch_all(client, sql, none);
  } catch (const MysqlException& e) {
    throw classified(ErrorCode::SCHEMA_006, "Failed to get tables: ", e.error());
  }
  std::vector<domain::TableEntry> entries;
  for (const auto& row : tables.rows) {
    std::optional<std::string> name = listing_text(row, 0);
    if (!name) continue;
    std::string server_type = listing_text(row, 1).value_or("");
    domain::TableEntry entry;
    entry.name = *name;
    // The substring test also catches "SYSTEM VIEW", as information_schema reports its own tables.
    // "BASE TABLE" or a missing type becomes "TABLE".
    entry.kind = server_type.find("VIEW") != std::string::npos ? "VIEW" : "TABLE";
    entries.push_back(std::move(entry));
  }
  // The routines query filters by schema name, so without one the listing ends with tables and
  // views.
  if (database.empty()) return entries;
  try {
    BoundParams param;
    param.add_bytes(std::string(database), MYSQL_TYPE_VAR_STRING);
    FetchedRows routines = fetch_all(
        client, "SELECT routine_name, routine_type FROM information_schema.routines WHERE routine_schema = ?", param);
    for (const auto& row : routines.rows) {
      auto name = listing_text(row, 0);
      auto type = listing_text(row, 1);
      if (!name || !type) continue;
      domain::TableEntry entry;
      entry.name = *name;
      entry.kind = sql_text::ascii_upper(*type);
      entries.push_back(std::move(entry));
    }
  } catch (const MysqlException&) {
    // Without the routines the tables and views are still worth showing.
  }
  return entries;
}

/// Rows of a metadata statement, by column name in any letter case.
struct NamedRows {
  FetchedRows fetched;
  // Only the server's name is lowered, so callers must pass `name` in lower case: "COLUMN_NAME"
  // from the server matches "column_name" but not the other way round.
  std::optional<std::size_t> column(std::string_view name) const {
    for (std::size_t i = 0; i < fetched.columns.size(); ++i) {
      if (sql_text::ascii_lower(fetched.columns[i].name) == name) return i;
    }
    return std::nullopt;
  }
  std::optional<std::string> text(const helpers::RawRow& row, std::string_view name) const {
    auto i = column(name);
    if (!i || *i >= row.size()) return std::nullopt;
    return cell_text(row[*i]);
  }
  // Reads an integer whichever form the server sent it in. A missing column, NULL, other forms and
  // values outside the signed 64-bit range give nullopt.
  std::optional<std::int64_t> number(const helpers::RawRow& row, std::string_view name) const {
    auto i = column(name);
    if (!i || *i >= row.size()) return std::nullopt;
    const auto& cell = row[*i];
    if (cell.form == helpers::RawCell::Form::Int) return cell.i;
    if (cell.form == helpers::RawCell::Form::UInt) {
      return cell.u > static_cast<std::uint64_t>(INT64_MAX) ? std::nullopt : std::optional<std::int64_t>(cell.u);
    }
    if (cell.form == helpers::RawCell::Form::Bytes) {
      try {
        std::size_t used = 0;
        long long v = std::stoll(cell.bytes, &used);
        // The whole text must be a number: "10" uses 2 of 2 bytes and gives 10, while "10a" uses 2
        // of 3 and gives nullopt. stoll throws on text without digits or out of range, which ends
        // the same way.
        if (used == cell.bytes.size()) return v;
      } catch (const std::exception&) {
      }
    }
    return std::nullopt;
  }
};

}  // namespace

std::vector<domain::TableEntry> MySqlProvider::list_tables(std::string_view database, bool) {
  // Held outside the lambda, so the source outlives the lease taken from it.
  std::shared_ptr<ClientSource> source = require_source();
  return blocking([&] {
    Lease lease;
    try {
      lease = source->acquire();
    } catch (const MysqlException& e) {
      throw with_text(ErrorCode::CONN_001, "Failed to acquire connection: ", e.error());
    }
    return list_on(lease.client(), database);
  });
}

// Same listing as list_tables, but registered under `query_id` with the connection's id while it
// runs. The order matters: register, acquire, capture the id, run, report the statement returned,
// deregister.
std::vector<domain::TableEntry> MySqlProvider::list_tables_tracked(const domain::QueryId& query_id,
                                                                   std::string_view database, bool) {
  std::shared_ptr<ClientSource> source = require_source();
  return blocking([&] {
    TrackedRegistration registration(tracked_, query_id);
    Lease lease;
    try {
      lease = source->acquire();
    } catch (const MysqlException& e) {
      // No connection was obtained, so there is no captured id to deregister with; the entry is
      // dropped by query id alone.
      tracked_->forget(query_id);
      throw with_text(ErrorCode::CONN_001, "Failed to acquire connection: ", e.error());
    }
    // Closing is the default from here on, so an exception on any later path does not return the
    // connection for reuse. Only a successful listing whose deregister call returns true reverses
    // it.
    lease.close_on_release();
    std::uint64_t id = 0;
    try {
      id = registration.capture(lease.client());
    } catch (const MysqlException& e) {
      throw with_text(ErrorCode::QUERY_001, "Failed to capture CONNECTION_ID: ", e.error());
    }
    try {
      auto entries = list_on(lease.client(), database);
      registration.statement_returned();
      if (tracked_->deregister(query_id, id)) lease.keep_on_release();
      return entries;
    } catch (...) {
      // Mirrors the success path, except that the result of deregister is ignored and the
      // connection still closes.
      registration.statement_returned();
      tracked_->deregister(query_id, id);
      throw;
    }
  });
}

namespace {

// Rows means at least one row was loaded, since `load` throws on an empty result.
enum class LoadOutcome { Rows, NotPermitted };

}  // namespace

domain::ColumnMetadataLookup MySqlProvider::get_column_metadata(std::string_view container, std::string_view table) {
  // Filled by `run` inside the blocking call and read after it, once `load` has returned Rows.
  std::optional<NamedRows> rows;
  auto load = [&](const char* label, std::string_view sql) -> LoadOutcome {
    return blocking([&] {
      auto run = [&](MysqlClient& client) {
        BoundParams params;
        params.add_bytes(std::string(container), MYSQL_TYPE_VAR_STRING);
        params.add_bytes(std::string(table), MYSQL_TYPE_VAR_STRING);
        rows = NamedRows{fetch_all(client, sql, params)};
      };
      try {
        // The lock stays held while the transaction's own connection runs the query, so other
        // holders of this mutex cannot use or replace it meanwhile. Without a transaction it is
        // released before the pool is asked, so waiting for a connection does not hold up the
        // transaction state.
        std::unique_lock lock(transaction_->mutex);
        if (transaction_->connection) {
          run(*transaction_->connection);
        } else {
          lock.unlock();
          std::shared_ptr<ClientSource> source = source_->get();
          if (!source) throw_error(client_error(MysqlError::Kind::ClosedPool, "the connection pool was closed"));
          Lease lease = source->acquire();
          run(lease.client());
        }
      } catch (const MysqlException& e) {
        // These two server errors are reported as a lookup result, not as an exception; other
        // server errors become QUERY_001.
        if (e.error().is_server(1044) || e.error().is_server(1142)) return LoadOutcome::NotPermitted;
        throw classified(ErrorCode::QUERY_001, fmt::format("{} failed for {}.{}: ", label, container, table),
                         e.error());
      }
      // information_schema leaves out what the account may not see, so an absent table and an
      // ungranted one both arrive as no rows.
      if (rows->fetched.rows.empty()) {
        throw AppError(ErrorCode::RES_001,
                       fmt::format("{}: no visible relation {}.{} (absent or not granted)", label, container, table));
      }
      return LoadOutcome::Rows;
    });
  };
  if (load("column descriptor load", schema_loader::kColumnsSql) == LoadOutcome::NotPermitted) {
    return domain::ColumnMetadataLookup::not_permitted();
  }
  // Taken once, so the descriptors of one load share the same time.
  auto loaded_at = std::chrono::system_clock::now();
  std::vector<domain::ColumnDescriptor> out;
  for (const auto& row : rows->fetched.rows) {
    // Missing text in the first four fields becomes an empty string; the remaining fields keep "no
    // value" distinct, such as a numeric precision on a text column.
    schema_loader::ColumnRow r;
    r.column_name = rows->text(row, "column_name").value_or("");
    r.data_type = rows->text(row, "data_type").value_or("");
    r.column_type = rows->text(row, "column_type").value_or("");
    r.is_nullable = rows->text(row, "is_nullable").value_or("");
    r.numeric_precision = rows->number(row, "numeric_precision");
    r.numeric_scale = rows->number(row, "numeric_scale");
    r.character_set_name = rows->text(row, "character_set_name");
    r.collation_name = rows->text(row, "collation_name");
    r.extra = rows->text(row, "extra");
    out.push_back(schema_loader::descriptor_from_row(r, loaded_at));
  }
  return domain::ColumnMetadataLookup::found(std::move(out));
}

// Chooses its connection as get_column_metadata does: the open transaction's if there is one, else
// one leased from the pool.
domain::PrimaryKeyLookup MySqlProvider::get_primary_key(std::string_view container, std::string_view table) {
  FetchedRows fetched = blocking([&]() -> FetchedRows {
    try {
      auto run = [&](MysqlClient& client) {
        BoundParams params;
        params.add_bytes(std::string(container), MYSQL_TYPE_VAR_STRING);
        params.add_bytes(std::string(table), MYSQL_TYPE_VAR_STRING);
        return fetch_all(client, schema_loader::kPrimaryKeySql, params);
      };
      std::unique_lock lock(transaction_->mutex);
      if (transaction_->connection) return run(*transaction_->connection);
      lock.unlock();
      std::shared_ptr<ClientSource> source = source_->get();
      if (!source) throw_error(client_error(MysqlError::Kind::ClosedPool, "the connection pool was closed"));
      Lease lease = source->acquire();
      return run(lease.client());
    } catch (const MysqlException& e) {
      // An entirely empty FetchedRows stands for the refusal, as the lambda has no other way to
      // return it.
      if (e.error().is_server(1044) || e.error().is_server(1142)) return FetchedRows{};
      throw classified(ErrorCode::QUERY_001, fmt::format("primary-key lookup failed for {}.{}: ", container, table),
                       e.error());
    }
  });
  // Must come before the row check: a query that ran describes its columns even with no rows, so
  // missing columns mean the refusal above. Tested the other way round, a refusal would be thrown
  // as RES_001.
  if (fetched.columns.empty()) return domain::PrimaryKeyLookup::not_permitted();
  if (fetched.rows.empty()) {
    throw AppError(ErrorCode::RES_001,
                   fmt::format("primary-key lookup: no visible relation {}.{} (absent or not granted)", container, table));
  }
  NamedRows rows{std::move(fetched)};
  std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>> pairs;
  // NULL cells stay in the pairs as nullopt and no row is dropped, so primary_key_from_rows sees
  // the rows in the order fetched.
  for (const auto& row : rows.fetched.rows) pairs.emplace_back(rows.text(row, "column_name"), rows.text(row, "column_extra"));
  return domain::PrimaryKeyLookup::found(schema_loader::primary_key_from_rows(pairs));
}

}  // namespace quorvelin::providers::mysql
