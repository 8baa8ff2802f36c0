// One libpq connection to a CockroachDB node for the length of one backup
// operation. Statements go out with PQsendQuery and their answer is awaited in
// short slices, so that a statement can be given up when a deadline on the job's
// clock passes or the job is cancelled: the server is then asked to cancel it
// (PQcancel) and the caller learns why it stopped.
//
// Thread ownership: one thread uses a session; nothing is shared.
#pragma once

#include <libpq-fe.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/app_error.h"
#include "domain/backup_restore/ports.h"
#include "domain/connections/connection_config.h"
#include "runtime/clock.h"

namespace quorvelin::providers::postgres {
class PgConnection;
}

namespace quorvelin::providers::backup_restore::cockroachdb {

namespace br = domain::backup_restore;

/// The rows of a statement's last result, every cell as the server's text.
struct Rows {
  std::vector<std::string> columns;
  std::vector<Oid> types;
  std::vector<std::vector<std::optional<std::string>>> rows;

  /// The index of the first column of that name.
  std::optional<std::size_t> column(std::string_view name) const;
};

/// A statement the server refused, or a connection lost under it: the server's text.
class StatementError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// A statement given up before its answer came.
class Interrupted : public std::runtime_error {
 public:
  enum class Why { Deadline, Cancel };
  explicit Interrupted(Why why) : std::runtime_error(why == Why::Deadline ? "deadline" : "cancel"), why_(why) {}
  Why why() const noexcept { return why_; }

 private:
  Why why_;
};

/// When a statement is given up.
struct Bound {
  /// Past this instant of the clock.
  std::optional<runtime::SteadyTime> deadline;
  /// When set and the statement has run for `cancel_grace` since: an answer that
  /// comes at once still wins over a cancel that was already asked for.
  br::CancelFlag cancel;
  std::chrono::milliseconds cancel_grace{1000};
};

/// The parser's complaint about a connection URL, or none when libpq reads it.
std::optional<std::string> url_problem(const std::string& url);

class CrdbSession {
 public:
  /// Opens the connection (15 s at most). AppError with `code`: "Invalid
  /// CockroachDB connection string: {}" or "Failed to connect to CockroachDB: {}".
  static std::unique_ptr<CrdbSession> open(const std::string& url, const domain::ConnectionConfig& connection,
                                           runtime::Clock& clock, lib::ErrorCode code);
  ~CrdbSession();
  CrdbSession(const CrdbSession&) = delete;
  CrdbSession& operator=(const CrdbSession&) = delete;

  /// Runs one statement. StatementError when it fails, Interrupted when given up
  /// (the cancel request is sent first).
  Rows run(const std::string& sql, const Bound& bound = {});

 private:
  CrdbSession(std::unique_ptr<postgres::PgConnection> conn, runtime::Clock& clock);
  /// Reads what the server already sent; true once the statement is complete.
  bool take_results(std::optional<Rows>& rows, std::optional<std::string>& error);
  void abandon();

  // Keeps a decrypted client key's memory file open while the connection lives.
  std::shared_ptr<void> key_file_;
  std::unique_ptr<postgres::PgConnection> conn_;
  runtime::Clock& clock_;
  bool broken_ = false;
};

}  // namespace quorvelin::providers::backup_restore::cockroachdb
