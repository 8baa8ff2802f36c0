// Plans and time-bounded read-only runs of MySqlProvider.
#include <mysqld_error.h>

#include <algorithm>

#include <fmt/format.h>

#include "base/error/app_error.h"
#include "providers/database/mysql/provider/mysql_provider.h"
#include "providers/database/mysql/provider/provider_blocking.h"
#include "providers/database/mysql/provider/result_page.h"
#include "providers/database/mysql/provider/statement.h"
#include "providers/database/utils/sql/auto_limit_wrap.h"
#include "providers/database/utils/sql/sql_classifier.h"
#include "providers/database/utils/sql/sql_flavor.h"
#include "providers/database/utils/sql/sql_quoting.h"
#include "runtime/first_of.h"

namespace quorvelin::providers::mysql {

using lib::AppError;
using lib::ErrorCode;
using namespace std::chrono_literals;

std::optional<CutStatement> cut_statement(std::string_view page_sql, const std::vector<helpers::ColumnMeta>& columns,
                                          std::size_t cell_chars, bool numbered) {
  if (cell_chars == 0) return std::nullopt;
  // As fetch_bounded: a value of more bytes than this is only ever shown cut.
  const std::size_t keep_bytes = cell_chars * 4 + 4;
  const std::size_t start_bytes = (cell_chars / 4 + 1) * 3;  // enough for the Base64 shown
  CutStatement out;
  std::string list, extra;
  std::size_t cut_count = 0;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    const helpers::ColumnMeta& column = columns[i];
    const std::string c =
        std::string(auto_limit_wrap::kPageAlias) + "." +
        sql_quoting::quote_identifier(SqlFlavor::Mysql, numbered ? "c" + std::to_string(i + 1) : column.name);
    list += i == 0 ? "" : ", ";
    const bool text = column.value_class == helpers::ValueClass::Text || column.value_class == helpers::ValueClass::Json;
    const bool geometry = column.value_class == helpers::ValueClass::Geometry;
    if (!geometry && ((!text && column.value_class != helpers::ValueClass::Bytes) || column.length <= keep_bytes)) {
      list += c;
      out.starts.emplace_back();
      continue;
    }
    const std::string bytes = "OCTET_LENGTH(" + c + ")";
    // A geometry is shown as its well-known text, which takes at least one
    // character for every 6 bytes of its stored form: one past this many bytes
    // is shown cut, as the start of the server's text and that text's length.
    const std::string whole = std::to_string(geometry ? cell_chars * 8 : keep_bytes);
    list += "CASE WHEN " + bytes + " <= " + whole + " THEN " + c + " END";
    if (geometry) {
      const std::string wkt = "ST_AsText(" + c + ")";
      extra += ", CASE WHEN " + bytes + " > " + whole + " THEN LEFT(" + wkt + ", " + std::to_string(cell_chars) +
               ") END, CASE WHEN " + bytes + " > " + whole + " THEN CHAR_LENGTH(" + wkt + ") END, " + bytes;
    } else {
      extra += ", CASE WHEN " + bytes + " > " + whole + " THEN " +
               (text ? "LEFT(" + c + ", " + std::to_string(cell_chars) + ")"
                     : "SUBSTRING(" + c + ", 1, " + std::to_string(start_bytes) + ")") +
               " END, CHAR_LENGTH(" + c + "), " + bytes;
    }
    out.starts.emplace_back(columns.size() + 3 * cut_count++);
  }
  if (cut_count == 0) return std::nullopt;
  auto sql = numbered ? auto_limit_wrap::rewrap_page_numbered(page_sql, columns.size(), list + extra, SqlFlavor::Mysql)
                      : auto_limit_wrap::rewrap_page(page_sql, list + extra, "");
  if (!sql) return std::nullopt;
  out.sql = std::move(*sql);
  return out;
}

namespace {

std::uint64_t count_of(const helpers::RawCell& cell) {
  if (cell.form == helpers::RawCell::Form::UInt) return cell.u;
  if (cell.form == helpers::RawCell::Form::Int && cell.i > 0) return static_cast<std::uint64_t>(cell.i);
  return 0;
}

// A page read with the server cutting long values: only their start and lengths
// ever reach this process, as cells fetched in part, the form fetch_bounded gives.
FetchedRows fetch_cut(MysqlClient& client, std::string_view page_sql, std::chrono::nanoseconds time_limit, Flavour flavour,
                      const domain::ReadBounds& bounds) {
  BoundParams none;
  const std::string bounded = query::bounded_statement(page_sql, time_limit, flavour);
  std::optional<CutStatement> cut;
  std::vector<helpers::ColumnMeta> columns;
  if (bounds.cell_chars != 0 && page_sql.starts_with("SELECT * FROM (\n")) {
    bool numbered = false;
    try {
      columns = describe_columns(client, page_sql);
    } catch (const MysqlException& e) {
      // Columns of one name: the page is read in its numbered form.
      if (!e.error().is_server(ER_DUP_FIELDNAME)) throw;
      auto page = numbered_page(client, page_sql);
      if (!page) throw;
      columns = std::move(page->columns);
      numbered = true;
    }
    cut = cut_statement(page_sql, columns, bounds.cell_chars, numbered);
  }
  if (!cut) return fetch_bounded(client, bounded, none, bounds);
  FetchedRows read = fetch_bounded(client, query::bounded_statement(cut->sql, time_limit, flavour), none, bounds);
  FetchedRows out;
  out.columns = std::move(columns);
  out.rows.reserve(read.rows.size());
  for (helpers::RawRow& row : read.rows) {
    helpers::RawRow& kept = out.rows.emplace_back();
    kept.reserve(cut->starts.size());
    for (std::size_t c = 0; c < cut->starts.size(); ++c) {
      const auto& start = cut->starts[c];
      if (!start || row.at(*start).form != helpers::RawCell::Form::Bytes) {
        kept.push_back(std::move(row.at(c)));
        continue;
      }
      helpers::RawCell part;
      part.form = helpers::RawCell::Form::Bytes;
      part.bytes = std::move(row.at(*start).bytes);
      part.full_chars = count_of(row.at(*start + 1));
      part.full_length = count_of(row.at(*start + 2));
      kept.push_back(std::move(part));
    }
  }
  return out;
}

// Connector/C takes each row whole into its packet buffer, even where only the
// start of a value is then fetched. A bounded read lets that buffer hold one
// packet of the protocol's largest size (just under 16 MiB) and no more: a row
// that needs a second packet fails the fetch instead, as a lost connection, with
// the buffer full; the connection, left in the middle of the row, is dropped.
constexpr unsigned long kLargestPacket = 0xffffff;

FetchedRows fetch_capped(MysqlClient& client, std::string_view page_sql, std::chrono::nanoseconds time_limit,
                         Flavour flavour, const domain::ReadBounds& bounds, bool& too_large) {
  static_assert(domain::kBoundedRowBytes > kLargestPacket);
  NET& net = client.handle()->net;
  const unsigned long previous = net.max_packet_size;
  net.max_packet_size = std::min<unsigned long>(previous, domain::kBoundedRowBytes + 64 * 1024);
  try {
    FetchedRows out = fetch_cut(client, page_sql, time_limit, flavour, bounds);
    net.max_packet_size = previous;
    return out;
  } catch (const MysqlException& e) {
    net.max_packet_size = previous;
    too_large = e.error().kind == MysqlError::Kind::Io && net.max_packet >= kLargestPacket;
    if (too_large) client.mark_broken();
    throw;
  }
}

AppError row_too_large() {
  return AppError(ErrorCode::QUERY_001,
                  fmt::format("Query execution failed: a row of the answer reaches {} MiB, more than this "
                              "read may hold (the rows of SHOW, DESCRIBE and EXPLAIN are not cut); read long "
                              "values cut, with LEFT() or SUBSTRING() in a SELECT",
                              domain::kBoundedRowBytes / (1024 * 1024)));
}

}  // namespace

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
  return read_only_run(sql, row_limit, time_limit, std::nullopt);
}

domain::QueryResult MySqlProvider::execute_read_only_tracked(const domain::QueryId& query_id, std::string_view sql,
                                                             std::uint64_t row_limit, Duration time_limit) {
  return read_only_run(sql, row_limit, time_limit, query_id);
}

domain::QueryResult MySqlProvider::read_only_run(std::string_view sql, std::uint64_t row_limit, Duration time_limit,
                                                 const std::optional<domain::QueryId>& query_id) {
  const domain::ReadBounds bounds = domain::current_read_bounds();
  // A read-only transaction does not stop DDL (each commits on its own), TRUNCATE,
  // LOCK TABLES or CALL: refuse whatever the classifier cannot prove a read.
  if (!sql_classifier::is_read_only(sql, domain::SqlDialect::MySql).read_only) {
    throw AppError(ErrorCode::QUERY_001,
                   "Query execution failed: only a single read-only statement may run here");
  }
  std::string wrapped = auto_limit_wrap::wrap_if_select(sql, row_limit, domain::SqlDialect::MySql,
                                                        domain::SqlDialect::MySql);
  domain::QueryResult result = execute_with_time_limit(wrapped, time_limit, bounds, query_id);
  return domain::QueryResult::truncate_rows(std::move(result), static_cast<std::size_t>(row_limit));
}

domain::ExplainResult MySqlProvider::explain_read_only(std::string_view sql, Duration time_limit) {
  std::string rest = sql_classifier::strip_explain(sql, domain::SqlDialect::MySql);
  domain::QueryResult result = execute_with_time_limit("EXPLAIN FORMAT=JSON " + rest, time_limit);
  return query::plan_from_json_rows(sql, result.rows);
}

domain::QueryResult MySqlProvider::execute_with_time_limit(std::string_view sql, Duration time_limit,
                                                          const domain::ReadBounds& bounds,
                                                          const std::optional<domain::QueryId>& query_id) {
  const bool bounded_read = bounds.cell_chars != 0 || bounds.page_bytes != 0;
  std::shared_ptr<ClientSource> source = require_source();
  std::string bounded = query::bounded_statement(sql, time_limit, flavour_);
  struct Run {
    Lease lease;
    std::uint64_t id = 0;
    bool too_large = false;  // a row past the bounded read's buffer
  };
  auto run = std::make_shared<Run>();
  // Registered before the session is taken: a cancel that comes first stops the
  // run at its capture instead of being lost.
  std::optional<TrackedRegistration> registration;
  if (query_id) registration.emplace(tracked_, *query_id);
  blocking([&] {
    try {
      run->lease = source->acquire();
      run->lease.client().execute_text("START TRANSACTION READ ONLY");
    } catch (const MysqlException& e) {
      throw query::map_bounded_error(e.error());
    }
    try {
      if (registration) {
        run->id = registration->capture(run->lease.client());
      } else {
        BoundParams none;
        FetchedRows rows = fetch_all(run->lease.client(), "SELECT CONNECTION_ID()", none);
        const helpers::RawCell& cell = rows.rows.at(0).at(0);
        run->id = cell.form == helpers::RawCell::Form::UInt ? cell.u : static_cast<std::uint64_t>(cell.i);
      }
    } catch (const MysqlException& e) {
      run->lease.close_on_release();
      run->lease.release();
      throw query::map_bounded_error(e.error());
    } catch (const AppError&) {
      run->lease.close_on_release();
      run->lease.release();
      throw;
    }
  });

  auto statement = runtime_.spawn_blocking([run, bounded, bounded_read, bounds, page = std::string(sql), time_limit,
                                            flavour = flavour_]() {
    BoundParams none;
    if (bounded_read) return fetch_capped(run->lease.client(), page, time_limit, flavour, bounds, run->too_large);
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
    failure = run->too_large ? row_too_large() : query::map_bounded_error(e.error());
  }
  // A cancel that took the entry may have killed the statement, or may still
  // be on its way: the session is closed rather than handed on.
  bool cancelled = false;
  if (registration) {
    registration->statement_returned();
    cancelled = !tracked_->deregister(*query_id, run->id);
    if (cancelled) run->lease.close_on_release();
    if (cancelled && failure) failure = AppError::from_code(ErrorCode::QUERY_002);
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
    // The packet buffer keeps the size of the largest row it took.
    if (bounded_read && client.handle()->net.max_packet > domain::kKeptBufferBytes) run->lease.close_on_release();
    run->lease.release();
  });
  if (failure) throw *failure;
  if (bounded_read) return helpers::row_to_cut_json(rows->columns, std::move(rows->rows), bounds.cell_chars);
  return helpers::row_to_json(rows->columns, std::move(rows->rows));
}

}  // namespace quorvelin::providers::mysql
