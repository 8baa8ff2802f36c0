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
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "providers/database/mysql/provider/mysql_url.h"

namespace quorvelin::providers::mysql {

/// Calls mysql_library_init once; the first call must come before threads use
/// Connector/C (the factory registration does it at start-up).
void ensure_library_initialised();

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

 private:
  explicit MysqlClient(MYSQL* mysql);
  void set_up_session(const MysqlConnectOptions& options);

  MYSQL* mysql_;
  std::mutex socket_mutex_;  // guards socket_ against close while a shutdown runs
  int socket_ = -1;
  std::atomic<bool> broken_{false};
};

}  // namespace quorvelin::providers::mysql
