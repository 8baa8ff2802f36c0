// Plans and time-bounded read-only runs of MySqlProvider.
#include "base/error/app_error.h"
#include "providers/database/mysql/provider/mysql_provider.h"
#include "providers/database/mysql/provider/provider_blocking.h"
#include "providers/database/mysql/provider/result_page.h"
#include "providers/database/mysql/provider/statement.h"
#include "providers/database/utils/sql/auto_limit_wrap.h"
#include "providers/database/utils/sql/sql_classifier.h"
#include "runtime/first_of.h"

namespace quorvelin::providers::mysql {

using lib::AppError;
using lib::ErrorCode;
using namespace std::chrono_literals;

domain::ExplainResult MySqlProvider::explain(std::string_view sql) {
  std::string rest = sql_classifier::strip_explain(sql, domain::SqlDialect::MySql);
  domain::QueryResult result = execute_read("EXPLAIN FORMAT=JSON " + rest, {});
  return query::plan_from_json_rows(sql, result.rows);
}

domain::ExplainResult MySqlProvider::explain_analyze(std::string_view sql) {
  std::string rest = sql_classifier::strip_explain(sql, domain::SqlDialect::MySql);
  domain::QueryResult result = execute_read("EXPLAIN ANALYZE " + rest, {});
  return query::analyze_from_rows(sql, result.rows);
}

domain::QueryResult MySqlProvider::execute_read_only(std::string_view sql, std::uint64_t row_limit,
                                                     Duration time_limit) {
  const domain::ReadBounds bounds = domain::current_read_bounds();
  // A read-only transaction does not stop DDL (each commits on its own), TRUNCATE,
  // LOCK TABLES or CALL: refuse whatever the classifier cannot prove a read.
  if (!sql_classifier::is_read_only(sql, domain::SqlDialect::MySql).read_only) {
    throw AppError(ErrorCode::QUERY_001,
                   "Query execution failed: only a single read-only statement may run here");
  }
  std::string wrapped = auto_limit_wrap::wrap_if_select(sql, row_limit, domain::SqlDialect::MySql,
                                                        domain::SqlDialect::MySql);
  domain::QueryResult result = execute_with_time_limit(wrapped, time_limit, bounds);
  return domain::QueryResult::truncate_rows(std::move(result), static_cast<std::size_t>(row_limit));
}

domain::ExplainResult MySqlProvider::explain_read_only(std::string_view sql, Duration time_limit) {
  std::string rest = sql_classifier::strip_explain(sql, domain::SqlDialect::MySql);
  domain::QueryResult result = execute_with_time_limit("EXPLAIN FORMAT=JSON " + rest, time_limit);
  return query::plan_from_json_rows(sql, result.rows);
}

domain::QueryResult MySqlProvider::execute_with_time_limit(std::string_view sql, Duration time_limit,
                                                          const domain::ReadBounds& bounds) {
  const bool bounded_read = bounds.cell_chars != 0 || bounds.page_bytes != 0;
  std::shared_ptr<ClientSource> source = require_source();
  std::string bounded = query::bounded_statement(sql, time_limit, flavour_);
  struct Run {
    Lease lease;
    std::uint64_t id = 0;
  };
  auto run = std::make_shared<Run>();
  blocking([&] {
    try {
      run->lease = source->acquire();
      run->lease.client().execute_text("START TRANSACTION READ ONLY");
    } catch (const MysqlException& e) {
      throw query::map_bounded_error(e.error());
    }
    try {
      BoundParams none;
      FetchedRows rows = fetch_all(run->lease.client(), "SELECT CONNECTION_ID()", none);
      const helpers::RawCell& cell = rows.rows.at(0).at(0);
      run->id = cell.form == helpers::RawCell::Form::UInt ? cell.u : static_cast<std::uint64_t>(cell.i);
    } catch (const MysqlException& e) {
      run->lease.close_on_release();
      run->lease.release();
      throw query::map_bounded_error(e.error());
    }
  });

  auto statement = runtime_.spawn_blocking([run, bounded, bounded_read, bounds]() {
    BoundParams none;
    if (bounded_read) return fetch_bounded(run->lease.client(), bounded, none, bounds);
    return fetch_all(run->lease.client(), bounded, none);
  });
  auto deadline = runtime::deadline_after(std::chrono::steady_clock::now(), time_limit + 1s);
  if (runtime::first_of({statement, runtime::Waitable::deadline(deadline)}) != 0) {
    // The server did not stop it: kill it over a connection of its own, give it
    // one more second, then discard the connection whatever it did.
    std::uint64_t id = run->id;
    auto kill = runtime_.spawn_blocking([source, id] {
      std::unique_ptr<MysqlClient> killer = source->open_unpooled(2s);
      BoundParams none;
      execute_prepared(*killer, "KILL QUERY " + std::to_string(id), none);
    });
    runtime::first_of({kill, runtime::Waitable::timeout(2s)});
    kill.abandon();
    runtime::first_of({statement, runtime::Waitable::timeout(1s)});
    run->lease.client().shutdown_socket();
    statement.abandon();
    throw AppError::from_code(ErrorCode::QUERY_006);
  }

  std::optional<FetchedRows> rows;
  std::optional<AppError> failure;
  try {
    rows = statement.get();
  } catch (const MysqlException& e) {
    failure = query::map_bounded_error(e.error());
  }
  blocking([&] {
    MysqlClient& client = run->lease.client();
    try {
      client.execute_text("ROLLBACK");
      BoundParams none;
      execute_prepared(client, "SELECT RELEASE_ALL_LOCKS()", none);
    } catch (const std::exception&) {
      run->lease.close_on_release();
    }
    run->lease.release();
  });
  if (failure) throw *failure;
  if (bounded_read) return helpers::row_to_cut_json(rows->columns, std::move(rows->rows), bounds.cell_chars);
  return helpers::row_to_json(rows->columns, std::move(rows->rows));
}

}  // namespace quorvelin::providers::mysql
