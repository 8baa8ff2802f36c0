// MysqlClient: one Connector/C connection, opened from our connect options with
// the session set up (sql_mode additions, time zone, character set and
// collation) and TLS as the mode asks.
//
// One thread at a time uses a client; shutdown_socket() alone may be called from
// any thread, to stop a read blocked in another thread (the client must then be
// discarded). Never set MYSQL_OPT_RECONNECT: a silent reconnect would lose the
// session setup and any open transaction.
//
// Errors: MysqlException (see mysql_error.h), thrown.
#pragma once

#include <mysql.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "providers/database/mysql/provider/mysql_url.h"
#include "runtime/cancellation_token.h"

namespace quorvelin::providers::mysql {

/// Calls mysql_library_init once, at the first MySQL or MariaDB use rather than
/// at start-up; Connector/C guards its own initialisation with pthread_once, so
/// the first call may come from any thread.
void ensure_library_initialised();

/// While it lives, MysqlClient::open on this thread ends when `token` is cancelled:
/// the socket of the connect in progress is shut down.
class ConnectCancelScope {
 public:
  explicit ConnectCancelScope(const runtime::CancellationToken* token);
  ~ConnectCancelScope();
  ConnectCancelScope(const ConnectCancelScope&) = delete;
  ConnectCancelScope& operator=(const ConnectCancelScope&) = delete;

 private:
  const runtime::CancellationToken* previous_;
};

class MysqlClient {
 public:
  /// Connects and sets the session up; `timeout` bounds the TCP connect and the
  /// handshake.
  static std::unique_ptr<MysqlClient> open(const MysqlConnectOptions& options, std::chrono::seconds timeout);
  ~MysqlClient();
  MysqlClient(const MysqlClient&) = delete;
  MysqlClient& operator=(const MysqlClient&) = delete;

  MYSQL* handle() const { return mysql_; }
  /// The server's id of this connection (CONNECTION_ID()).
  std::uint64_t thread_id() const { return mysql_thread_id(mysql_); }
  /// The negotiated TLS cipher, or empty for a plain connection.
  std::string tls_cipher() const;

  /// Runs a statement over the text protocol and discards any result.
  void execute_text(std::string_view sql);
  /// Affected rows of the last text statement.
  std::uint64_t affected_rows() const { return mysql_affected_rows(mysql_); }

  /// Breaks the socket so that a read blocked in another thread returns; safe from
  /// any thread while the client lives.
  void shutdown_socket();
  /// True once the connection broke (I/O error, shutdown_socket) or was marked.
  bool broken() const { return broken_.load(); }
  void mark_broken() { broken_.store(true); }

  /// Prepared statements kept by their text, least recently used evicted first;
  /// capacity 0 keeps none. A statement is taken out while it runs, so a text in
  /// use twice at once is prepared twice.
  MYSQL_STMT* take_cached_statement(std::string_view sql);
  /// Keeps a statement whose run ended cleanly (or closes it when the cache is off,
  /// the text is already kept, or the client is broken).
  void keep_statement(std::string sql, MYSQL_STMT* stmt);
  /// Closes every kept statement on the server.
  void clear_statement_cache();
  /// COM_RESET_CONNECTION (rolls back, drops temporary tables, releases locks,
  /// clears user variables and SET), then the session as `open` sets it up,
  /// back in the configured database. Throws MysqlException.
  void reset_session(const MysqlConnectOptions& options);
  std::size_t cached_statement_count() const { return cache_order_.size(); }
  std::uint32_t statement_cache_capacity() const { return cache_capacity_; }

 private:
  explicit MysqlClient(MYSQL* mysql);
  void set_up_session(const MysqlConnectOptions& options);

  MYSQL* mysql_;
  std::mutex socket_mutex_;  // guards socket_ against close while a shutdown runs
  int socket_ = -1;
  std::atomic<bool> broken_{false};
  std::uint32_t cache_capacity_ = 0;
  using CacheEntry = std::pair<std::string, MYSQL_STMT*>;
  std::list<CacheEntry> cache_order_;  // most recently kept first
  std::unordered_map<std::string_view, std::list<CacheEntry>::iterator> cache_index_;
};

}  // namespace quorvelin::providers::mysql
