#include "providers/database/postgres/provider/pg_connection.h"

#include <linux/tcp.h>  // tcpi_bytes_received, which glibc's tcp_info lacks
#include <netinet/in.h>
#include <poll.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <memory>
#include <cstdlib>
#include <optional>
#include <cstring>
#include <mutex>
#include <regex>
#include <string_view>

#include <openssl/crypto.h>

#include "providers/database/utils/tls_files/tls_files.h"

namespace quorvelin::providers::postgres {
namespace {

using Kind = DriverFailure::Kind;

std::string trim_end(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

std::optional<std::string> field(const PGresult* result, int code) {
  const char* value = PQresultErrorField(result, code);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// In verbose mode libpq writes "FATAL:  28P01: password authentication failed..."
// followed by a "LOCATION:" line; the user sees the text without either.
struct ConnectText {
  std::optional<std::string> sqlstate;
  std::string text;
};

ConnectText split_connect_text(std::string raw) {
  static const std::regex code(R"(((?:FATAL|ERROR|PANIC):  )([0-9A-Z]{5}): )");
  ConnectText out;
  std::smatch match;
  if (std::regex_search(raw, match, code)) {
    out.sqlstate = match[2].str();
    raw = match.prefix().str() + match[1].str() + match.suffix().str();
  }
  std::string kept;
  std::size_t start = 0;
  while (start <= raw.size()) {
    std::size_t end = raw.find('\n', start);
    std::string line = raw.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!line.starts_with("LOCATION:")) {
      if (!kept.empty() && !line.empty()) kept += '\n';
      kept += line;
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  out.text = trim_end(kept);
  return out;
}

bool mentions_tls(const std::string& text) {
  return text.find("SSL") != std::string::npos || text.find("certificate") != std::string::npos;
}

// libpq quotes the files it names; a memory file is named by the path it stands in for.
std::string with_file_names(std::string text, const ConnectOptions& options) {
  for (const auto& [memory, named] : options.file_names) {
    const std::string quoted = '"' + memory + '"';
    for (std::size_t at = text.find(quoted); at != std::string::npos; at = text.find(quoted, at + named.size() + 2)) {
      text.replace(at, quoted.size(), '"' + named + '"');
    }
  }
  return text;
}

PgError connect_error(PGconn* conn, const ConnectOptions& options) {
  ConnectText split = split_connect_text(conn != nullptr ? PQerrorMessage(conn) : "out of memory");
  split.text = with_file_names(std::move(split.text), options);
  DriverFailure failure;
  if (split.sqlstate) {
    failure = {Kind::Server, split.sqlstate};
  } else if (split.text.find("server does not support SSL") != std::string::npos) {
    // libpq's words for a server that answered the SSL request with "no".
    failure = {Kind::TlsMissing, std::nullopt};
  } else if (mentions_tls(split.text)) {
    failure = {Kind::Tls, std::nullopt};
  } else {
    failure = {Kind::Io, std::nullopt};
  }
  return PgError(failure, split.text);
}

// libpq's own fallback lets OpenSSL prompt on the terminal for an encrypted key
// without sslpassword; ours hands over sslpassword or nothing, never asking.
int key_pass_hook(char* buffer, int size, PGconn* conn) {
  if (buffer == nullptr || size <= 0) return 0;
  buffer[0] = '\0';
  PQconninfoOption* options = conn != nullptr ? PQconninfo(conn) : nullptr;
  int length = 0;
  for (PQconninfoOption* o = options; o != nullptr && o->keyword != nullptr; ++o) {
    if (std::string_view(o->keyword) != "sslpassword" || o->val == nullptr) continue;
    std::size_t n = std::strlen(o->val);
    if (n < static_cast<std::size_t>(size)) {
      std::memcpy(buffer, o->val, n + 1);
      length = static_cast<int>(n);
    }
    OPENSSL_cleanse(o->val, n);
  }
  if (options != nullptr) PQconninfoFree(options);
  return length;
}

void install_key_pass_hook() {
  static std::once_flag once;
  std::call_once(once, [] { PQsetSSLKeyPassHook_OpenSSL(key_pass_hook); });
}

struct ConnCloser {
  void operator()(PGconn* c) const noexcept { PQfinish(c); }
};

}  // namespace

bool CancelHandle::send() const noexcept {
  if (cancel_ == nullptr) return false;
  char error[256];
  return PQcancel(cancel_, error, sizeof error) == 1;
}

std::unique_ptr<PgConnection> PgConnection::open(const ConnectOptions& options) {
  install_key_pass_hook();
  tls_files::refuse_pass_phrase_prompts();
  std::vector<const char*> keys;
  std::vector<const char*> values;
  for (const auto& [key, value] : options.params) {
    keys.push_back(key.c_str());
    values.push_back(value.c_str());
  }
  keys.push_back(nullptr);
  values.push_back(nullptr);
  std::unique_ptr<PGconn, ConnCloser> conn(PQconnectStartParams(keys.data(), values.data(), 0));
  if (!conn || PQstatus(conn.get()) == CONNECTION_BAD) throw connect_error(conn.get(), options);
  // Before the first poll, so that the server's SQLSTATE reaches the message.
  PQsetErrorVerbosity(conn.get(), PQERRORS_VERBOSE);

  const bool bounded = options.connect_timeout.count() > 0;
  const auto deadline = std::chrono::steady_clock::now() + options.connect_timeout;
  PostgresPollingStatusType status = PGRES_POLLING_WRITING;
  while (status != PGRES_POLLING_OK) {
    if (status == PGRES_POLLING_FAILED) throw connect_error(conn.get(), options);
    pollfd pfd{PQsocket(conn.get()), static_cast<short>(status == PGRES_POLLING_READING ? POLLIN : POLLOUT), 0};
    int wait_ms = -1;
    if (bounded) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) throw PgError({Kind::Io, std::nullopt}, "timeout expired");
      wait_ms = static_cast<int>(std::min<std::int64_t>(left.count(), INT_MAX));
    }
    int rc = ::poll(&pfd, 1, wait_ms);
    if (rc < 0 && errno == EINTR) continue;
    if (rc == 0) throw PgError({Kind::Io, std::nullopt}, "timeout expired");
    if (rc < 0) throw PgError({Kind::Io, std::nullopt}, "could not wait for the server socket");
    status = PQconnectPoll(conn.get());
  }
  return std::unique_ptr<PgConnection>(new PgConnection(conn.release(), options.statement_cache_capacity, options.savepoints));
}

PgConnection::PgConnection(PGconn* conn, std::size_t cache_capacity, bool savepoints)
    : conn_(conn),
      cancel_(std::make_shared<CancelHandle>(PQgetCancel(conn))),
      capacity_(cache_capacity),
      savepoints_(savepoints) {}

PgConnection::~PgConnection() { PQfinish(conn_); }

PgError PgConnection::error_of(const PGresult* result) const {
  const bool bad = is_bad();
  if (result == nullptr) {
    return PgError({bad ? Kind::Io : Kind::Other, std::nullopt}, trim_end(PQerrorMessage(conn_)));
  }
  auto sqlstate = field(result, PG_DIAG_SQLSTATE);
  auto primary = field(result, PG_DIAG_MESSAGE_PRIMARY);
  if (!sqlstate || !primary) {
    return PgError({bad ? Kind::Io : Kind::Other, std::nullopt}, trim_end(PQresultErrorMessage(result)));
  }
  PgError error({bad ? Kind::Io : Kind::Server, sqlstate}, *primary);
  error.primary = primary;
  error.context = field(result, PG_DIAG_CONTEXT);
  error.detail = field(result, PG_DIAG_MESSAGE_DETAIL);
  error.hint = field(result, PG_DIAG_MESSAGE_HINT);
  error.source_file = field(result, PG_DIAG_SOURCE_FILE);
  error.source_function = field(result, PG_DIAG_SOURCE_FUNCTION);
  error.statement_position = field(result, PG_DIAG_STATEMENT_POSITION);
  return error;
}

ResultHandle PgConnection::check(PGresult* raw, bool tuples_expected) const {
  ResultHandle result(raw);
  ExecStatusType status = result ? PQresultStatus(result.get()) : PGRES_FATAL_ERROR;
  const bool ok = status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK || status == PGRES_SINGLE_TUPLE ||
                  (!tuples_expected && status == PGRES_EMPTY_QUERY);
  if (!ok) throw error_of(result.get());
  return result;
}

std::string PgConnection::next_name() { return "qv_" + std::to_string(++counter_); }

const PreparedStatement& PgConnection::prepare(std::string_view sql, const std::vector<Oid>& types,
                                               const std::function<bool(Oid)>& decodable) {
  std::string key;
  key.reserve(types.size() * 4 + 1 + sql.size());
  for (Oid type : types) key.append(reinterpret_cast<const char*>(&type), sizeof type);
  key.push_back('\0');
  key.append(sql);
  if (auto it = index_.find(key); it != index_.end()) {
    lru_.splice(lru_.begin(), lru_, it->second);
    return it->second->statement;
  }

  PreparedStatement statement;
  statement.name = capacity_ == 0 ? std::string() : next_name();
  const std::string text(sql);
  std::vector<Oid> declared = types;
  const bool undeclared = std::find(declared.begin(), declared.end(), 0) != declared.end();
  // A failed prepare aborts an open transaction; a savepoint keeps the user's
  // work when an undeclared parameter may have to be declared and tried again.
  const bool guarded = undeclared && savepoints_ && PQtransactionStatus(conn_) == PQTRANS_INTRANS;
  if (guarded) exec_simple("SAVEPOINT qv_prepare");
  try {
    check(PQprepare(conn_, statement.name.c_str(), text.c_str(), static_cast<int>(declared.size()), declared.data()),
          false);
    if (guarded) exec_simple("RELEASE SAVEPOINT qv_prepare");
  } catch (const PgError& e) {
    // A NULL goes out undeclared so the server types it from its column; where
    // nothing gives it a type ("SELECT $1 IS NULL"), declare it int4. Any other
    // failure ends the transaction as the statement's own failure would.
    if (e.failure().sqlstate != "42P18" || !undeclared) throw;
    if (guarded) {
      exec_simple("ROLLBACK TO SAVEPOINT qv_prepare");
      exec_simple("RELEASE SAVEPOINT qv_prepare");
    }
    for (Oid& type : declared) {
      if (type == 0) type = 23;
    }
    check(PQprepare(conn_, statement.name.c_str(), text.c_str(), static_cast<int>(declared.size()), declared.data()),
          false);
  }
  ResultHandle described = check(PQdescribePrepared(conn_, statement.name.c_str()), false);
  const int fields = PQnfields(described.get());
  statement.binary_results = true;
  for (int i = 0; i < fields; ++i) {
    Oid type = PQftype(described.get(), i);
    statement.column_types.push_back(type);
    statement.column_names.emplace_back(PQfname(described.get(), i));
    statement.column_tables.push_back(PQftable(described.get(), i));
    statement.column_numbers.push_back(PQftablecol(described.get(), i));
    if (!decodable(type)) statement.binary_results = false;
  }

  if (capacity_ == 0) {
    scratch_ = std::move(statement);
    return scratch_;
  }
  if (lru_.size() >= capacity_) {
    std::string evict = "DEALLOCATE " + lru_.back().statement.name;
    ResultHandle ignored(PQexec(conn_, evict.c_str()));
    index_.erase(lru_.back().key);
    lru_.pop_back();
  }
  lru_.push_front(CacheEntry{key, std::move(statement)});
  index_.emplace(std::move(key), lru_.begin());
  return lru_.front().statement;
}

namespace {

struct ParamArrays {
  std::vector<const char*> values;
  std::vector<int> lengths;
  std::vector<int> formats;
};

ParamArrays param_arrays(const std::vector<PgParam>& params) {
  ParamArrays out;
  out.values.reserve(params.size());
  for (const auto& param : params) {
    out.values.push_back(param.bytes ? param.bytes->data() : nullptr);
    out.lengths.push_back(param.bytes ? static_cast<int>(param.bytes->size()) : 0);
    out.formats.push_back(param.text ? 0 : 1);
  }
  return out;
}

}  // namespace

ResultHandle PgConnection::exec(const PreparedStatement& statement, const std::vector<PgParam>& params) {
  ParamArrays arrays = param_arrays(params);
  return check(PQexecPrepared(conn_, statement.name.c_str(), static_cast<int>(params.size()), arrays.values.data(),
                              arrays.lengths.data(), arrays.formats.data(), statement.binary_results ? 1 : 0),
               false);
}

void PgConnection::send(const PreparedStatement& statement, const std::vector<PgParam>& params) {
  ParamArrays arrays = param_arrays(params);
  if (PQsendQueryPrepared(conn_, statement.name.c_str(), static_cast<int>(params.size()), arrays.values.data(),
                          arrays.lengths.data(), arrays.formats.data(), statement.binary_results ? 1 : 0) != 1) {
    throw error_of(nullptr);
  }
  PQsetSingleRowMode(conn_);
  largest_row_ = 0;
}

ResultHandle PgConnection::next_result() {
  ResultHandle result(PQgetResult(conn_));
  if (!result) return result;
  ExecStatusType status = PQresultStatus(result.get());
  if (status == PGRES_SINGLE_TUPLE || status == PGRES_TUPLES_OK || status == PGRES_COMMAND_OK) return result;
  PgError error = error_of(result.get());
  result.reset();
  // The rest of the exchange must be read before the connection can run again.
  while (PGresult* rest = PQgetResult(conn_)) PQclear(rest);
  throw error;
}

namespace {

// The bytes the kernel has taken in on a TCP socket; none on other sockets.
std::optional<std::uint64_t> bytes_received(int fd) {
  tcp_info info{};
  socklen_t length = sizeof info;
  if (fd < 0 || ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0 ||
      length < offsetof(tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received) {
    return std::nullopt;
  }
  return info.tcpi_bytes_received;
}

}  // namespace

void PgConnection::limit_input() {
  const int bytes = 64 * 1024;
  const int fd = PQsocket(conn_);
  if (fd >= 0 && ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes) == 0) input_limited_ = true;
}

namespace {

bool is_unix_socket(int fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  return fd >= 0 && ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0 &&
         address.ss_family == AF_UNIX;
}

std::size_t queued_bytes(int fd) {
  int n = 0;
  return ::ioctl(fd, FIONREAD, &n) == 0 && n > 0 ? static_cast<std::size_t>(n) : 0;
}

// Writes all of `data` to a socket that may not take it at once.
bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n > 0) {
      data += n;
      size -= static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd ready{fd, POLLOUT, 0};
      if (::poll(&ready, 1, 1000) < 0 && errno != EINTR) return false;
      continue;
    }
    return false;
  }
  return true;
}

// A Unix socket keeps no count of what it took in, and the server can fill it
// faster than libpq's reads are looked at. So while one row is awaited, libpq's
// descriptor is swapped for one end of a socket pair of our own: the server's
// bytes reach libpq only through us, each counted before it is passed on.
class CountedRelay {
 public:
  explicit CountedRelay(int fd) : fd_(fd) {
    int pair[2];
    server_ = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (server_ < 0 || ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
      if (server_ >= 0) ::close(server_);
      server_ = -1;
      return;
    }
    ours_ = pair[1];
    // libpq's descriptor keeps its number, its non-blocking mode and close-on-exec.
    ::fcntl(pair[0], F_SETFL, ::fcntl(pair[0], F_GETFL) | O_NONBLOCK);
    if (::dup3(pair[0], fd_, O_CLOEXEC) < 0) {
      ::close(pair[0]);
      ::close(ours_);
      ::close(server_);
      server_ = ours_ = -1;
      return;
    }
    ::close(pair[0]);
  }
  ~CountedRelay() { restore(); }
  CountedRelay(const CountedRelay&) = delete;
  CountedRelay& operator=(const CountedRelay&) = delete;

  bool active() const { return server_ >= 0; }
  int server() const { return server_; }

  /// Passes what the server sent (at most one buffer) on to libpq; the bytes
  /// passed, 0 once the server has closed (libpq then sees the end too).
  std::optional<std::size_t> pass_from_server(int wait_ms) {
    pollfd ready[2] = {{server_, POLLIN, 0}, {ours_, POLLIN, 0}};
    if (::poll(ready, 2, wait_ms) < 0) return errno == EINTR ? std::optional<std::size_t>(SIZE_MAX) : std::nullopt;
    if ((ready[1].revents & POLLIN) != 0 && !pass_to_server()) return std::nullopt;
    if ((ready[0].revents & (POLLIN | POLLHUP | POLLERR)) == 0) return SIZE_MAX;  // nothing yet
    const ssize_t n = ::recv(server_, buffer_, sizeof buffer_, 0);
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? std::optional<std::size_t>(SIZE_MAX)
                                                                                  : std::nullopt;
    if (n == 0) {
      ::shutdown(ours_, SHUT_WR);
      return 0;
    }
    if (!write_all(ours_, buffer_, static_cast<std::size_t>(n))) return std::nullopt;
    return static_cast<std::size_t>(n);
  }
  /// Bytes passed to libpq that it has not read yet.
  std::size_t unread_by_libpq() const { return queued_bytes(fd_); }

  /// Gives libpq its own socket back; what it wrote meanwhile goes to the server first.
  void restore() {
    if (server_ < 0) return;
    pass_to_server();
    ::dup3(server_, fd_, O_CLOEXEC);
    ::close(server_);
    ::close(ours_);
    server_ = ours_ = -1;
  }

 private:
  bool pass_to_server() {
    for (;;) {
      const ssize_t n = ::recv(ours_, buffer_, sizeof buffer_, MSG_DONTWAIT);
      if (n <= 0) return n == 0 || errno == EAGAIN || errno == EWOULDBLOCK;
      if (!write_all(server_, buffer_, static_cast<std::size_t>(n))) return false;
    }
  }

  int fd_;
  int server_ = -1;
  int ours_ = -1;
  char buffer_[64 * 1024];
};

}  // namespace

ResultHandle PgConnection::next_result_relayed(std::size_t row_bytes) {
  const int fd = PQsocket(conn_);
  auto relay = std::make_unique<CountedRelay>(fd);
  if (!relay->active()) return next_result();
  std::uint64_t taken = 0;
  bool failed = false;
  while (!failed && PQisBusy(conn_) == 1) {
    const auto passed = relay->pass_from_server(100);
    if (!passed) break;
    if (*passed == SIZE_MAX) {
      // Nothing new from the server; a TLS layer may still hold the rest of a record.
      if (PQconsumeInput(conn_) == 0) break;
      continue;
    }
    taken += *passed;
    largest_row_ = std::max(largest_row_, taken);
    if (taken > row_bytes) {
      ::shutdown(relay->server(), SHUT_RDWR);
      relay.reset();
      throw PgRowTooLarge("a row of the answer is larger than the read may hold");
    }
    // Everything passed is read by libpq before its socket is given back.
    do {
      if (PQconsumeInput(conn_) == 0) failed = true;  // the failure comes with the result
    } while (!failed && relay->unread_by_libpq() > 0);
    if (*passed == 0) break;
  }
  relay.reset();
  return next_result();
}

ResultHandle PgConnection::next_result_within(std::size_t row_bytes) {
  const int fd = PQsocket(conn_);
  const std::optional<std::uint64_t> start = bytes_received(fd);
  // One read of libpq takes what the socket holds and reads again while more comes,
  // so on a loaded machine a server sending a row whole can get all of it in before
  // the kernel's count is looked at: rows the server does not cut (limit_input) are
  // relayed, one buffer at a time, over TCP too.
  if (input_limited_ || (!start && is_unix_socket(fd))) return next_result_relayed(row_bytes);
  if (start) {
    // libpq's socket never blocks; its input is taken here piece by piece so that
    // the bytes of one row are counted while they arrive. The poll's time limit
    // only covers input a TLS layer may already hold.
    std::uint64_t taken = 0;
    while (PQisBusy(conn_) == 1) {
      pollfd ready{fd, POLLIN, 0};
      if (::poll(&ready, 1, 100) < 0 && errno != EINTR) break;
      if (PQconsumeInput(conn_) == 0) break;  // the failure comes with the result
      if (auto now = bytes_received(fd)) taken = *now - *start;
      largest_row_ = std::max(largest_row_, taken);
      if (taken > row_bytes) {
        ::shutdown(fd, SHUT_RDWR);
        throw PgRowTooLarge("a row of the answer is larger than the read may hold");
      }
    }
  }
  return next_result();
}

void PgConnection::drain() {
  while (PGresult* rest = PQgetResult(conn_)) PQclear(rest);
}

ResultHandle PgConnection::exec_simple(const char* sql) { return check(PQexec(conn_, sql), false); }

std::uint64_t PgConnection::copy_in(const std::string& copy_sql, std::string_view data) {
  copy_begin(copy_sql);
  try {
    copy_put(data);
  } catch (const PgError&) {
    // A failed send still ends the copy, so that the server's answer is read; the
    // send's own error is the one reported.
    try {
      copy_end("copy data could not be sent");
    } catch (const PgError&) {
    }
    throw;
  }
  return copy_end(nullptr);
}

void PgConnection::copy_begin(const std::string& copy_sql) {
  ResultHandle start(PQexec(conn_, copy_sql.c_str()));
  if (!start || PQresultStatus(start.get()) != PGRES_COPY_IN) {
    PgError error = error_of(start.get());
    start.reset();
    drain();
    throw error;
  }
}

void PgConnection::copy_put(std::string_view data) {
  // Pieces of 1 MiB: each call's length must fit an int.
  constexpr std::size_t kPiece = 1 << 20;
  for (std::size_t at = 0; at < data.size(); at += kPiece) {
    const auto n = std::min(kPiece, data.size() - at);
    if (PQputCopyData(conn_, data.data() + at, static_cast<int>(n)) != 1) throw error_of(nullptr);
  }
}

std::uint64_t PgConnection::copy_end(const char* abort_reason) {
  std::optional<PgError> failed;
  if (PQputCopyEnd(conn_, abort_reason) != 1) failed = error_of(nullptr);
  ResultHandle end(PQgetResult(conn_));
  if (!failed && (!end || PQresultStatus(end.get()) != PGRES_COMMAND_OK)) failed = error_of(end.get());
  std::uint64_t copied = 0;
  if (!failed) {
    const char* tuples = PQcmdTuples(end.get());
    copied = tuples != nullptr && *tuples != '\0' ? std::strtoull(tuples, nullptr, 10) : 0;
  }
  end.reset();
  drain();
  if (failed) throw *failed;
  return copied;
}

ResultHandle PgConnection::reset_session(const char* sql, bool drops_statements) {
  if (drops_statements) {
    lru_.clear();
    index_.clear();
  }
  return check(PQexec(conn_, sql), false);
}

void PgConnection::clear_statement_cache() {
  check(PQexec(conn_, "DEALLOCATE ALL"), false);
  lru_.clear();
  index_.clear();
}

}  // namespace quorvelin::providers::postgres
