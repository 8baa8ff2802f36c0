#include "providers/backup_restore/clients/cockroachdb/crdb_session.h"

#include <poll.h>

#include <cerrno>

#include <fmt/format.h>

#include "providers/database/factory/provider_settings.h"
#include "providers/database/postgres/provider/connect_options.h"
#include "providers/database/postgres/provider/pg_connection.h"

namespace quorvelin::providers::backup_restore::cockroachdb {
namespace {

using lib::AppError;
using namespace std::chrono_literals;

constexpr auto kConnectTimeout = 15s;
constexpr int kSliceMs = 50;
// How long a cancelled statement may take to end before the connection is given up.
constexpr auto kCancelDrain = 5s;

std::string trim_end(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  return text;
}

Rows read_rows(const PGresult* r) {
  Rows out;
  const int fields = PQnfields(r);
  for (int f = 0; f < fields; ++f) {
    out.columns.emplace_back(PQfname(r, f));
    out.types.push_back(PQftype(r, f));
  }
  const int tuples = PQntuples(r);
  out.rows.reserve(static_cast<std::size_t>(tuples));
  for (int t = 0; t < tuples; ++t) {
    std::vector<std::optional<std::string>> row;
    row.reserve(static_cast<std::size_t>(fields));
    for (int f = 0; f < fields; ++f) {
      if (PQgetisnull(r, t, f)) {
        row.emplace_back(std::nullopt);
      } else {
        row.emplace_back(std::string(PQgetvalue(r, t, f), static_cast<std::size_t>(PQgetlength(r, t, f))));
      }
    }
    out.rows.push_back(std::move(row));
  }
  return out;
}

void wait_readable(PGconn* conn) {
  pollfd pfd{PQsocket(conn), POLLIN, 0};
  if (::poll(&pfd, 1, kSliceMs) < 0 && errno != EINTR) throw StatementError("could not wait for the server socket");
}

}  // namespace

std::optional<std::size_t> Rows::column(std::string_view name) const {
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (columns[i] == name) return i;
  }
  return std::nullopt;
}

std::optional<std::string> url_problem(const std::string& url) {
  if (url.find('\0') != std::string::npos) return "the connection string contains a NUL byte";
  char* error = nullptr;
  PQconninfoOption* parsed = PQconninfoParse(url.c_str(), &error);
  if (parsed != nullptr) {
    PQconninfoFree(parsed);
    return std::nullopt;
  }
  std::string text = error != nullptr ? trim_end(error) : "out of memory";
  PQfreemem(error);
  return text;
}

std::unique_ptr<CrdbSession> CrdbSession::open(const std::string& url, const domain::ConnectionConfig& connection,
                                               runtime::Clock& clock, lib::ErrorCode code) {
  if (auto problem = url_problem(url)) {
    throw AppError(code, fmt::format("Invalid CockroachDB connection string: {}", *problem));
  }
  auto settings = provider_settings::postgres_client_key(domain::DatabaseType::Cockroachdb, connection)
                      .value_or(domain::ProviderSettings::defaults());
  settings.connect_timeout = kConnectTimeout;
  try {
    auto prepared = postgres::prepare_connect(url, settings);
    prepared.options.connect_timeout = kConnectTimeout;
    auto conn = postgres::PgConnection::open(prepared.options);
    std::unique_ptr<CrdbSession> session(new CrdbSession(std::move(conn), clock));
    session->key_file_ = std::move(prepared.key_file);
    return session;
  } catch (const AppError& e) {
    throw AppError(code, fmt::format("Failed to connect to CockroachDB: {}", e.message()));
  } catch (const std::exception& e) {
    throw AppError(code, fmt::format("Failed to connect to CockroachDB: {}", e.what()));
  }
}

CrdbSession::CrdbSession(std::unique_ptr<postgres::PgConnection> conn, runtime::Clock& clock)
    : conn_(std::move(conn)), clock_(clock) {}

CrdbSession::~CrdbSession() = default;

bool CrdbSession::take_results(std::optional<Rows>& rows, std::optional<std::string>& error) {
  PGconn* c = conn_->raw();
  if (PQconsumeInput(c) != 1) {
    if (!error) error = trim_end(PQerrorMessage(c));
    broken_ = true;
    return true;
  }
  while (PQisBusy(c) == 0) {
    postgres::ResultHandle result(PQgetResult(c));
    if (!result) return true;
    switch (PQresultStatus(result.get())) {
      case PGRES_TUPLES_OK: rows = read_rows(result.get()); break;
      case PGRES_COMMAND_OK:
      case PGRES_EMPTY_QUERY:
        if (!rows) rows = Rows{};
        break;
      default:
        if (!error) error = conn_->error_of(result.get()).what();
        if (PQstatus(c) == CONNECTION_BAD) broken_ = true;
    }
  }
  return false;
}

void CrdbSession::abandon() {
  conn_->cancel_handle()->send();
  // The server answers a cancelled statement with an error; one that stays
  // silent leaves the connection unusable.
  const auto until = std::chrono::steady_clock::now() + kCancelDrain;
  std::optional<Rows> rows;
  std::optional<std::string> error;
  while (std::chrono::steady_clock::now() < until) {
    if (take_results(rows, error)) return;
    wait_readable(conn_->raw());
  }
  broken_ = true;
}

Rows CrdbSession::run(const std::string& sql, const Bound& bound) {
  if (broken_) throw StatementError("the connection was given up after a statement that did not end");
  PGconn* c = conn_->raw();
  // Read before sending: the time may move as soon as the server has the statement.
  const auto started = clock_.steady_now();
  if (PQsendQuery(c, sql.c_str()) != 1) throw StatementError(trim_end(PQerrorMessage(c)));
  std::optional<Rows> rows;
  std::optional<std::string> error;
  while (!take_results(rows, error)) {
    const auto now = clock_.steady_now();
    std::optional<Interrupted::Why> why;
    if (bound.deadline && now >= *bound.deadline) {
      why = Interrupted::Why::Deadline;
    } else if (bound.cancel && bound.cancel->load() && now - started >= bound.cancel_grace) {
      why = Interrupted::Why::Cancel;
    }
    if (why) {
      abandon();
      throw Interrupted(*why);
    }
    wait_readable(c);
  }
  if (error) throw StatementError(*error);
  return rows ? std::move(*rows) : Rows{};
}

}  // namespace quorvelin::providers::backup_restore::cockroachdb
