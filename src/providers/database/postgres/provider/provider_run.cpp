#include "providers/database/postgres/provider/provider_run.h"

#include <string>

#include <fmt/format.h>

namespace quorvelin::providers::postgres {

lib::AppError driver_error(lib::ErrorCode code, std::string_view prefix, const DriverFailure& failure,
                           std::string_view text, bool classify) {
  lib::AppError error(code, fmt::format("{}{}", prefix, text));
  return classify ? sql_helpers::classify_connection_loss(failure, std::move(error)) : error;
}

lib::AppError statement_error(lib::ErrorCode code, std::string_view prefix, const PgError& e, bool classify) {
  lib::AppError error = driver_error(code, prefix, e.failure(), e.what(), classify);
  if (!error.is(code)) return error;
  if (e.statement_position) error.with_context("position", *e.statement_position);
  // The server's own explanation and advice, for the person reading the message.
  if (e.detail) error.with_context("detail", *e.detail);
  if (e.hint) error.with_context("hint", *e.hint);
  return error;
}

void refuse_nul(std::string_view sql, lib::ErrorCode code, std::string_view prefix) {
  if (sql.find('\0') != std::string_view::npos) {
    throw lib::AppError(code, fmt::format("{}the statement text contains a NUL byte", prefix));
  }
}

const PreparedStatement& prepare_statement(PgConnection& conn, std::string_view sql,
                                           const postgres_query::Arguments& args) {
  if (auto failure = postgres_query::encoding_failure(args)) {
    throw PgError({DriverFailure::Kind::Other, std::nullopt}, *failure);
  }
  return conn.prepare(sql, postgres_query::declared_types(args), decodable);
}

namespace {

// Every row of one run, with the server's result kept for its command tag.
domain::QueryResult fetch_rows(PgConnection& conn, TypeNameCache& names, std::string_view sql,
                               const postgres_query::Arguments& args, ResultHandle& result) {
  const PreparedStatement& statement = prepare_statement(conn, sql, args);
  ResultShape shape(conn, names, statement);
  result = conn.exec(statement, args);
  domain::RowPage rows;
  rows.reserve(static_cast<std::size_t>(PQntuples(result.get())), shape.width());
  shape.append_rows(result.get(), rows);
  return shape.to_result(std::move(rows));
}

std::uint64_t command_count(PGresult* result) {
  const char* affected = PQcmdTuples(result);
  std::uint64_t n = 0;
  if (affected != nullptr) {
    for (const char* p = affected; *p >= '0' && *p <= '9'; ++p) n = n * 10 + static_cast<std::uint64_t>(*p - '0');
  }
  return n;
}

}  // namespace

domain::QueryResult fetch_all(PgConnection& conn, TypeNameCache& names, std::string_view sql,
                              const postgres_query::Arguments& args) {
  ResultHandle result;
  return fetch_rows(conn, names, sql, args, result);
}

domain::QueryResult fetch_bounded(PgConnection& conn, TypeNameCache& names, std::string_view sql,
                                  const postgres_query::Arguments& args, const domain::ReadBounds& bounds) {
  const PreparedStatement& statement = prepare_statement(conn, sql, args);
  ResultShape shape(conn, names, statement);
  conn.send(statement, args);
  domain::RowPage rows, one;
  bool full = false;
  while (ResultHandle result = conn.next_result()) {
    if (full) continue;
    // Decoded into a page of its own first: the decoders know the types, the cut
    // needs the decoded text. Only this one row is ever held whole.
    one.clear();
    shape.append_rows(result.get(), one);
    for (const auto row : one) {
      for (std::size_t c = 0; c < row.size(); ++c) domain::append_cut_cell(rows, row[c], bounds.cell_chars);
      rows.end_row();
    }
    full = bounds.full(rows);
  }
  return shape.to_result(std::move(rows));
}

std::uint64_t execute_command(PgConnection& conn, std::string_view sql, const postgres_query::Arguments& args) {
  const PreparedStatement& statement = prepare_statement(conn, sql, args);
  ResultHandle result = conn.exec(statement, args);
  return command_count(result.get());
}

domain::QueryResult execute_command_rows(PgConnection& conn, TypeNameCache& names, std::string_view sql,
                                         const postgres_query::Arguments& args) {
  ResultHandle result;
  domain::QueryResult out = fetch_rows(conn, names, sql, args, result);
  out.total_rows = command_count(result.get());
  return out;
}

}  // namespace quorvelin::providers::postgres
