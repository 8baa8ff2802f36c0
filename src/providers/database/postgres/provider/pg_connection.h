// PgConnection: one libpq connection with what the provider keeps beside it: the
// per-connection cache of prepared statements, the cancel handle and the backend
// process id. Every failure of libpq is thrown as PgError, the one place where
// libpq's error reports become the provider's failure kinds.
//
// Thread ownership: one task at a time uses a connection (the pool lends it to
// one). cancel_handle() may be used from any thread (PQcancel is thread-safe).
#pragma once

#include <libpq-fe.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "providers/database/utils/sql/connection_loss.h"

namespace quorvelin::providers::postgres {

/// A failure reported by libpq or by the server through it.
class PgError : public std::runtime_error {
 public:
  PgError(DriverFailure failure, std::string text) : std::runtime_error(text), failure_(std::move(failure)) {}
  const DriverFailure& failure() const noexcept { return failure_; }

  // Fields of a server error, when the server sent them.
  std::optional<std::string> primary;
  std::optional<std::string> context;
  std::optional<std::string> detail;
  std::optional<std::string> hint;
  std::optional<std::string> source_file;
  std::optional<std::string> source_function;
  // Where in the sent statement the server found the fault: a 1-based count of
  // characters, as PostgreSQL counts them.
  std::optional<std::string> statement_position;

 private:
  DriverFailure failure_;
};

struct ResultDeleter {
  void operator()(PGresult* r) const noexcept { PQclear(r); }
};
using ResultHandle = std::unique_ptr<PGresult, ResultDeleter>;

/// Cancels the statement a connection runs; outlives the connection safely.
class CancelHandle {
 public:
  explicit CancelHandle(PGcancel* cancel) : cancel_(cancel) {}
  ~CancelHandle() { PQfreeCancel(cancel_); }
  CancelHandle(const CancelHandle&) = delete;
  CancelHandle& operator=(const CancelHandle&) = delete;
  /// Sends the cancel request; false when it could not be sent.
  bool send() const noexcept;

 private:
  PGcancel* cancel_;
};

/// One parameter as libpq takes it: a declared type (0 lets the server infer it)
/// and the value in binary form, or NULL. `text` sends the value in the type's
/// text form, for the server's own input function to parse.
struct PgParam {
  Oid type = 0;
  std::optional<std::string> bytes;
  bool text = false;
};

/// A prepared statement of this connection.
struct PreparedStatement {
  std::string name;
  std::vector<Oid> column_types;
  std::vector<std::string> column_names;
  /// Per column, the table and column number it comes straight from (0 for an expression).
  std::vector<Oid> column_tables;
  std::vector<int> column_numbers;
  bool binary_results = false;
};

/// connect options built from a connection string (keyword/value pairs for
/// PQconnectStartParams), with the statement-cache capacity libpq does not know.
struct ConnectOptions {
  std::vector<std::pair<std::string, std::string>> params;
  std::size_t statement_cache_capacity = 100;
  std::chrono::seconds connect_timeout{30};
  /// The server has SAVEPOINT (Redshift does not).
  bool savepoints = true;
  /// Memory-file path -> the user's path it stands in for, so messages name the latter.
  std::vector<std::pair<std::string, std::string>> file_names;
};

/// A row over next_result_within's bound; the connection is cut.
class PgRowTooLarge : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class PgConnection {
 public:
  /// Opens the connection; throws PgError (the text carries the SQLSTATE only in
  /// the failure, not in the text).
  static std::unique_ptr<PgConnection> open(const ConnectOptions& options);
  ~PgConnection();
  PgConnection(const PgConnection&) = delete;
  PgConnection& operator=(const PgConnection&) = delete;

  PGconn* raw() const noexcept { return conn_; }
  int backend_pid() const noexcept { return PQbackendPID(conn_); }
  const std::shared_ptr<CancelHandle>& cancel_handle() const noexcept { return cancel_; }
  bool is_bad() const noexcept { return PQstatus(conn_) == CONNECTION_BAD; }
  /// The server has SAVEPOINT.
  bool savepoints() const noexcept { return savepoints_; }

  /// The prepared statement for this text and these declared types, from the
  /// cache or prepared now. `decodable` says which result types have a binary
  /// decoder; results come in binary only when all of them do.
  const PreparedStatement& prepare(std::string_view sql, const std::vector<Oid>& types,
                                   const std::function<bool(Oid)>& decodable);

  /// Runs a prepared statement and returns its whole result (tuples or command).
  ResultHandle exec(const PreparedStatement& statement, const std::vector<PgParam>& params);
  /// Sends a prepared statement in single-row mode; read with next_result().
  void send(const PreparedStatement& statement, const std::vector<PgParam>& params);
  /// The next result of a sent statement (one row in single-row mode, then the
  /// final one, then null); a failed result is thrown.
  ResultHandle next_result();
  /// next_result, refusing a row of more than `row_bytes` on the wire: libpq
  /// takes each row whole, so past that the connection is cut before the rest
  /// arrives and PgRowTooLarge is thrown. Counted as they are passed to libpq on
  /// a Unix socket and after limit_input(), else where the kernel counts the
  /// socket's bytes (TCP).
  ResultHandle next_result_within(std::size_t row_bytes);
  /// The most bytes one row of the last sent statement took on the wire, as far as
  /// next_result_within counted them; libpq's input buffer keeps that size.
  std::uint64_t largest_row() const noexcept { return largest_row_; }
  /// Keeps the socket's receive buffer small from now on, and has
  /// next_result_within hand libpq the server's bytes one buffer at a time (a
  /// read of libpq's own goes on while bytes keep coming): a row over its bound
  /// is then cut near that bound. The kernel no longer sizes the buffer itself,
  /// so the connection is best closed after its statement.
  void limit_input();
  bool input_limited() const noexcept { return input_limited_; }

 private:
  ResultHandle next_result_relayed(std::size_t row_bytes);

 public:
  /// Reads and drops what remains of a sent statement.
  void drain();

  /// Runs a text without parameters over the simple protocol (BEGIN, ROLLBACK...).
  ResultHandle exec_simple(const char* sql);

  /// Runs `copy_sql` (a COPY ... FROM STDIN) with `data` as its input; the rows
  /// the server reports copied. A failure is thrown once the exchange has ended.
  std::uint64_t copy_in(const std::string& copy_sql, std::string_view data);
  /// The same in parts: copy_begin runs `copy_sql`, copy_put sends input (a
  /// failed send is thrown; the copy must still be ended), copy_end ends it —
  /// with `abort_reason` the server drops every row sent — and answers the rows
  /// copied. A failure is thrown once the exchange has ended.
  void copy_begin(const std::string& copy_sql);
  void copy_put(std::string_view data);
  std::uint64_t copy_end(const char* abort_reason);

  /// DEALLOCATE ALL and forget every cached statement.
  void clear_statement_cache();
  /// Runs `sql`, the server's form of clearing a session; when it drops the
  /// session's prepared statements too (DISCARD ALL), the cache forgets them.
  /// The answer of the last statement in `sql`.
  ResultHandle reset_session(const char* sql, bool drops_statements);
  std::size_t cached_statements() const noexcept { return lru_.size(); }

  /// The error of a failed result or of the connection.
  PgError error_of(const PGresult* result) const;

 private:
  PgConnection(PGconn* conn, std::size_t cache_capacity, bool savepoints);
  ResultHandle check(PGresult* result, bool tuples_expected) const;
  std::string next_name();

  struct CacheEntry {
    std::string key;
    PreparedStatement statement;
  };

  PGconn* conn_;
  std::shared_ptr<CancelHandle> cancel_;
  std::size_t capacity_;
  bool savepoints_ = true;
  std::list<CacheEntry> lru_;  // most recently used first
  std::unordered_map<std::string, std::list<CacheEntry>::iterator> index_;
  std::uint64_t counter_ = 0;
  std::uint64_t largest_row_ = 0;
  bool input_limited_ = false;
  PreparedStatement scratch_;  // the unnamed statement when nothing is cached
};

}  // namespace quorvelin::providers::postgres
