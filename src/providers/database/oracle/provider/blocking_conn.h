// The handle of one Oracle connection's worker thread.
//
// The client's calls block, so every live connection owns one thread named
// "oracle-conn" that opens the session, owns it for its whole life and runs every
// statement on it. Callers hold a `BlockingConn`, send `OracleRequest`s over an
// unbounded channel and wait for each answer on a one-shot channel; a caller that
// stops waiting just drops its receiver. A connection whose state became uncertain
// (a failed commit, rollback or automatic commit, a break that could not be
// cleared) is poisoned for good: every later request fails with CONN_006.
//
// Contracts with the backup client, which uses this handle directly:
// - `DumpRows` places the table name unchanged into "INSERT INTO {} VALUES (...)",
//   so callers pass an already quoted name.
// - A set cancel flag ends a dump with success and the number of rows so far.
//
// Thread safety: the handle's members may be called from any thread; dropping it
// breaks the running statement, closes the channel and joins the thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <pthread.h>

#include "base/error/app_error.h"
#include "domain/database/query_result.h"
#include "providers/database/oracle/client/client.h"
#include "providers/database/oracle/provider/client_init.h"
#include "providers/database/oracle/provider/statement_registry.h"
#include "runtime/cancellation_token.h"
#include "runtime/mpsc.h"
#include "runtime/oneshot.h"

namespace quorvelin::providers::oracle {

using BindList = std::vector<oracle_client::BindValue>;
template <class T>
using Answer = std::variant<T, lib::AppError>;
template <class T>
using Reply = runtime::OneshotSender<Answer<T>>;
using Done = std::monostate;

/// A `QueryText` cell: the value as text (absent for NULL), or the client's
/// message when the value cannot be read as text.
struct TextCell {
  std::optional<std::string> value;
  bool error = false;
  bool operator==(const TextCell&) const = default;
};
using TextRow = std::vector<TextCell>;

using PageSender = runtime::Sender<domain::QueryResult>;
using BatchSender = runtime::Sender<std::vector<std::string>>;

namespace request {
struct Query {
  std::string sql;
  BindList params;
  std::optional<StatementTicket> ticket;
  Reply<domain::QueryResult> reply;
};
struct QueryText {
  std::string sql;
  BindList params;
  Reply<std::vector<TextRow>> reply;
};
struct Execute {
  std::string sql;
  BindList params;
  std::optional<StatementTicket> ticket;
  Reply<std::uint64_t> reply;
};
struct Ping {
  runtime::OneshotSender<bool> reply;
};
struct Begin {
  Reply<Done> reply;
};
struct Commit {
  Reply<Done> reply;
};
struct Rollback {
  Reply<Done> reply;
};
struct DumpRows {
  BatchSender batches;
  std::string select_sql;
  std::string table_name;
  std::shared_ptr<std::atomic<bool>> cancel;
  std::uint32_t batch_size = 0;
  Reply<std::uint64_t> reply;
};
struct QueryStream {
  std::string sql;
  BindList params;
  std::optional<StatementTicket> ticket;
  std::uint32_t chunk_size = 0;
  std::uint64_t statement_number = 0;
  PageSender pages;
  Reply<Done> reply;
};
}  // namespace request

using OracleRequest = std::variant<request::Query, request::QueryText, request::Execute, request::Ping,
                                   request::Begin, request::Commit, request::Rollback, request::DumpRows,
                                   request::QueryStream>;
using RequestSender = runtime::Sender<OracleRequest>;

class BlockingConn {
 public:
  /// Starts the thread and waits until it connected or failed. A cancelled
  /// `abandon` stops the waiting: the thread then releases what it opened and ends.
  static std::unique_ptr<BlockingConn> spawn(OracleConnectParams params, std::shared_ptr<StatementRegistry> registry,
                                             const runtime::CancellationToken& abandon = {});
  ~BlockingConn();
  BlockingConn(const BlockingConn&) = delete;
  BlockingConn& operator=(const BlockingConn&) = delete;

  /// The request sender, or CONN_006 when poisoned, CONN_008 when the thread is gone.
  const RequestSender& check_usable() const;
  bool poisoned() const { return poisoned_->load(); }
  const std::shared_ptr<StatementRegistry>& statements() const { return statements_; }

  domain::QueryResult fetch_rows(std::string sql, BindList params, std::optional<StatementTicket> ticket = {});
  std::uint64_t execute(std::string sql, BindList params, std::optional<StatementTicket> ticket = {});
  std::vector<TextRow> query_text(std::string sql, BindList params);
  /// False for a poisoned or gone session as for one that does not answer.
  bool ping();
  void begin();
  void commit();
  void rollback();
  std::uint64_t dump_rows(BatchSender batches, std::string select_sql, std::string table_name,
                          std::shared_ptr<std::atomic<bool>> cancel, std::uint32_t batch_size);

  /// The asynchronous half of a streamed read: sends `QueryStream`, hands each page
  /// to `sink` and waits for the thread's answer. A sink that throws stops the
  /// stream: the statement is broken and its end awaited for at most the cancel
  /// wait, then the sink's error is rethrown.
  void stream(std::string sql, BindList params, std::optional<StatementTicket> ticket, std::uint32_t chunk_size,
              const std::function<void(domain::QueryResult)>& sink);

  /// Sends one request and waits for its answer; the building block of the above.
  template <class T, class Build>
  T exchange(Build&& build) {
    auto [tx, rx] = runtime::oneshot<Answer<T>>();
    const auto& sender = check_usable();
    if (!sender.send(OracleRequest(build(std::move(tx))))) throw thread_gone();
    auto answer = rx.recv();
    if (!answer) throw lib::AppError(lib::ErrorCode::CONN_008, "Oracle connection thread dropped the reply");
    if (auto* e = std::get_if<lib::AppError>(&*answer)) throw *e;
    return std::get<T>(std::move(*answer));
  }

  static lib::AppError thread_gone();

 private:
  BlockingConn() = default;

  std::optional<RequestSender> sender_;
  std::shared_ptr<StatementRegistry> statements_;
  std::shared_ptr<std::atomic<bool>> poisoned_;
  pthread_t thread_{};
  bool joinable_ = false;
};

namespace blocking_conn {

/// CONN_008 "Oracle connection thread is gone"; the request is dropped.
lib::AppError thread_gone_error(OracleRequest request);
/// QUERY_002 for a cancel, else QUERY_001 "{prefix}: {message}".
lib::AppError statement_error(std::string_view prefix, std::string_view message);

struct JsonRewrite {
  std::string sql;
  std::vector<std::size_t> json_positions;
};
/// The rewrite of a statement whose first execution failed with `first_error`.
JsonRewrite describe_json_columns(oracle_client::Connection& conn, const std::string& sql,
                                  std::string_view first_error);
lib::AppError json_fallback_error(std::string_view first_error, std::string_view stage,
                                  std::string_view fallback_error);
/// The rewritten statement over described columns (no database access).
std::optional<JsonRewrite> wrap_json_projection(const std::string& sql, const std::string& description,
                                                std::string* failure);

/// Shortest decimal text that reads back as `value`, never with an exponent.
std::string plain_decimal(double value);

/// Page limits of a stream: the first page at most 25 rows, the second 100, then
/// the chunk size (0 counts as 1).
std::size_t page_limit(std::size_t page_index, std::size_t chunk_size);

}  // namespace blocking_conn

}  // namespace quorvelin::providers::oracle
