// What every statement of PostgresProvider goes through: the blocking-pool
// hand-off, prepare (with the names of unknown result types resolved on the same
// connection), execute, conversion of the rows, and the mapping of libpq and pool
// failures to the operations' errors.
//
// Internal to the provider; the run functions are used on blocking-pool threads,
// one task per connection.
#pragma once

#include <fmt/format.h>

#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "domain/database/query_result.h"
#include "domain/database/read_bounds.h"
#include "base/error/app_error.h"
#include "providers/database/postgres/provider/cell_codec.h"
#include "providers/database/postgres/provider/param_codec.h"
#include "providers/database/postgres/provider/pg_connection.h"
#include "providers/database/postgres/provider/postgres_provider.h"
#include "providers/database/postgres/provider/result_shape.h"
#include "providers/database/utils/client_pool.h"
#include "providers/database/utils/sql/connection_loss.h"
#include "runtime/runtime.h"

namespace quorvelin::providers::postgres {

template <class F>
auto PostgresProvider::blocking(F&& fn) -> decltype(fn()) {
  try {
    return runtime_.spawn_blocking(std::forward<F>(fn)).get();
  } catch (const lib::AppError&) {
    throw;
  } catch (const std::exception& e) {
    throw lib::AppError(lib::ErrorCode::QUERY_001, fmt::format("Query task join error: {}", e.what()));
  }
}

/// The failure kind of a pool that handed out nothing.
inline DriverFailure pool_failure(const ClientPoolError& e) {
  return {e.kind() == ClientPoolError::Kind::Timeout ? DriverFailure::Kind::PoolTimeout : DriverFailure::Kind::Other,
          std::nullopt};
}

/// `code` with "{prefix}{driver text}", optionally classified as a lost connection.
lib::AppError driver_error(lib::ErrorCode code, std::string_view prefix, const DriverFailure& failure,
                           std::string_view text, bool classify);
/// The same for a statement the user wrote: the server's position of the fault,
/// when it sent one, goes along as the context entry "position" so the editor
/// can mark the spot.
lib::AppError statement_error(lib::ErrorCode code, std::string_view prefix, const PgError& e, bool classify);

/// Prepares `sql` for `args` on `conn`; throws PgError. An argument too long for
/// the protocol fails as "Encoding argument ${} failed: {}".
const PreparedStatement& prepare_statement(PgConnection& conn, std::string_view sql,
                                           const postgres_query::Arguments& args);
/// Prepares, runs and converts every row.
domain::QueryResult fetch_all(PgConnection& conn, TypeNameCache& names, std::string_view sql,
                              const postgres_query::Arguments& args);
/// Prepares and runs `sql` in single-row mode, handing each row to `each` as it
/// arrives, so that no whole result is ever held. Whatever `each` throws is thrown
/// once the rest of the exchange is read.
void fetch_each(PgConnection& conn, TypeNameCache& names, std::string_view sql, const postgres_query::Arguments& args,
                const std::function<void(const domain::RowView&)>& each);
/// fetch_all kept within `bounds`: rows arrive one at a time (single-row mode),
/// their cells cut as they are converted; once the page is full the rest is read
/// and dropped, so libpq never holds more than one row.
domain::QueryResult fetch_bounded(PgConnection& conn, TypeNameCache& names, std::string_view sql,
                                  const postgres_query::Arguments& args, const domain::ReadBounds& bounds);
/// How fetch_bounded has the server cut a page-wrapped read: per result column,
/// whether it is cut (text by characters, bytea by the length of its Base64) and,
/// when it is, where its cut start and full length sit among the extra columns.
struct CellCut {
  enum class Kind : std::uint8_t { None, Text, Bytes };
  Kind kind = Kind::None;
  std::size_t start = 0;  ///< the extra column of its first characters or bytes; length follows
};
struct CutStatement {
  std::string sql;
  std::vector<CellCut> columns;
};
/// The statement that reads `page_sql` (auto_limit_wrap::wrap_page's text, whose
/// columns have `types`) with every value whose text may be long (text, bytea,
/// documents, arrays, records and any type not known to stay short) left out
/// when longer than the answer shows, its first characters and its length read
/// instead; none when no column needs it or the text is not a page.
std::optional<CutStatement> cut_statement(std::string_view page_sql, const std::vector<Oid>& types,
                                          std::size_t cell_chars);

/// Prepares and runs a command; the affected rows.
std::uint64_t execute_command(PgConnection& conn, std::string_view sql, const postgres_query::Arguments& args);
/// Prepares and runs a command once, keeping the rows it answers (RETURNING);
/// `total_rows` is the server's count of affected rows.
domain::QueryResult execute_command_rows(PgConnection& conn, TypeNameCache& names, std::string_view sql,
                                         const postgres_query::Arguments& args);

/// Refuses a statement text libpq would cut at a NUL byte.
void refuse_nul(std::string_view sql, lib::ErrorCode code, std::string_view prefix);

}  // namespace quorvelin::providers::postgres
