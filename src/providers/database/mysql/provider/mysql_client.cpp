#include "providers/database/mysql/provider/mysql_client.h"

#include <errmsg.h>
#include <ma_pvio.h>
#include <mysql/plugin_auth.h>
#include <fcntl.h>
#include <sys/socket.h>

#include <openssl/crypto.h>
#include <openssl/x509.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "providers/database/mysql/provider/mysql_error.h"
#include "providers/database/utils/tls_files/tls_files.h"

namespace quorvelin::providers::mysql {
namespace {

// Connector/C refuses a server that offers no TLS before it sends the login only
// when it also checks the certificate's host name. For every mode that requires TLS
// the login therefore starts with this plugin, which runs after the server's
// greeting and before the client's first packet: it refuses a server that did not
// offer TLS, so nothing (not even the user name) leaves in plain text, then lowers
// the certificate check to what the mode asks. Its empty answer names a plugin no
// server has, so the server, over TLS by then, asks for its own one and the real
// login follows.
constexpr const char* kTlsFirstPlugin = "quorvelin_tls_first";

// Per connect, read by the plugin on the connecting thread.
struct TlsFirstState {
  bool check_host = false;  // verify-full keeps the host name check
  bool refused = false;     // the server offered no TLS
  bool sent_over_tls = false;  // TLS is up and the login went out over it
  // A copy of the connect's socket once it carries packets, so that a cancel from
  // another thread can shut it down; our own descriptor, so its number is never
  // one the library has closed and the process reused.
  std::mutex socket_mutex;
  int socket = -1;
  bool cancelled = false;
};
thread_local TlsFirstState* tls_first_state = nullptr;
thread_local const runtime::CancellationToken* connect_cancel = nullptr;

int tls_first_authenticate(MYSQL_PLUGIN_VIO* vio, MYSQL* mysql) {
  TlsFirstState* state = tls_first_state;
  if (state == nullptr || (mysql->server_capabilities & CLIENT_SSL) == 0) {
    if (state != nullptr) state->refused = true;
    mysql->net.last_errno = CR_SSL_CONNECTION_ERROR;
    std::snprintf(mysql->net.last_error, sizeof mysql->net.last_error, "%s",
                  "the server does not offer TLS, which the SSL mode requires");
    std::snprintf(mysql->net.sqlstate, sizeof mysql->net.sqlstate, "%s", "HY000");
    return CR_ERROR;
  }
  if (!state->check_host) {
    my_bool off = 0;
    mysql_options(mysql, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &off);
  }
  unsigned char* greeting_data = nullptr;
  // Without the server's plugin data at hand this read first sends the login (over
  // TLS, which the library sets up for it), then waits for the server's answer.
  if (vio->read_packet(vio, &greeting_data) < 0) return CR_ERROR;
  return vio->write_packet(vio, nullptr, 0) == 0 ? CR_OK : CR_ERROR;
}

// Lifts the login's read and write limits once it is done: a query may rightly keep
// the server quiet for longer than a connect may (the query time-out governs it).
void lift_login_limits(MYSQL* mysql) {
  unsigned none = 0;
  mysql_options(mysql, MYSQL_OPT_READ_TIMEOUT, &none);
  mysql_options(mysql, MYSQL_OPT_WRITE_TIMEOUT, &none);
  if (MARIADB_PVIO* pvio = mysql->net.pvio; pvio != nullptr && pvio->methods && pvio->methods->set_timeout) {
    pvio->methods->set_timeout(pvio, PVIO_READ_TIMEOUT, 0);
    pvio->methods->set_timeout(pvio, PVIO_WRITE_TIMEOUT, 0);
  }
}

// Connector/C calls this on every packet read and write of every connection; the
// library's TLS handshake bypasses it, so a write seen with TLS up on a login we
// guard is the login itself, sent over TLS. Exported since 3.0, not declared.
extern "C" int ma_pvio_register_callback(my_bool register_callback,
                                         void (*callback)(int mode, MYSQL* mysql, const uchar* buffer, size_t length));

void on_packet(int, MYSQL* mysql, const uchar*, size_t) {
  TlsFirstState* state = tls_first_state;
  if (state == nullptr || mysql == nullptr || mysql->net.pvio == nullptr) return;
  if (mysql->net.pvio->ctls != nullptr) state->sent_over_tls = true;
  std::scoped_lock lock(state->socket_mutex);
  if (state->socket >= 0) return;
  const int fd = static_cast<int>(mysql_get_socket(mysql));
  if (fd < 0) return;
  state->socket = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (state->cancelled && state->socket >= 0) ::shutdown(state->socket, SHUT_RDWR);
}

// The library's own struct for an authentication plugin, with room for the fields
// later versions add after the callback (left null).
struct TlsFirstPlugin {
  MYSQL_CLIENT_PLUGIN_HEADER
  int (*authenticate_user)(MYSQL_PLUGIN_VIO*, MYSQL*);
  void* reserved[4];
};
constexpr int kAuthenticationPluginType = 2;
constexpr unsigned kAuthenticationPluginInterface = 0x0100;
TlsFirstPlugin tls_first_plugin = {kAuthenticationPluginType,
                                   kAuthenticationPluginInterface,
                                   kTlsFirstPlugin,
                                   "Quorvelin",
                                   "refuses to log in before TLS",
                                   {1, 0, 0},
                                   "GPL",
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   tls_first_authenticate,
                                   {}};

std::string system_ca_file() {
  if (const char* env = std::getenv(X509_get_default_cert_file_env()); env != nullptr && *env != '\0') return env;
  return X509_get_default_cert_file();
}

// The files of one connect, checked and held in memory: Connector/C reads only
// paths, and gets memory files of the very bytes checked, so a file swapped since is
// never what it opens. Each path here maps back to the user's for messages.
struct HeldTlsFiles {
  std::vector<std::shared_ptr<void>> holders;
  std::optional<std::string> ca, cert, key;
  std::vector<std::pair<std::string, std::string>> names;  // memory path -> the user's
};

void set_tls_options(MYSQL* mysql, const MysqlConnectOptions& options, const HeldTlsFiles& held) {
  my_bool on = 1;
  if (held.cert) mysql_options(mysql, MYSQL_OPT_SSL_CERT, held.cert->c_str());
  if (held.key) mysql_options(mysql, MYSQL_OPT_SSL_KEY, held.key->c_str());
  // Given even when empty: without it OpenSSL would ask for the pass phrase on the terminal.
  mysql_options(mysql, MARIADB_OPT_TLS_PASSPHRASE, options.ssl_key_password.str().c_str());
  if (options.ssl_mode == SslMode::Disabled) return;
  // As libpq and our Redis client: nothing older than TLS 1.2, whose handshakes lean
  // on SHA-1; without it a server offering TLS 1.1 with RSA key exchange gets the login.
  mysql_options(mysql, MARIADB_OPT_TLS_VERSION, "TLSv1.2,TLSv1.3");
  switch (options.ssl_mode) {
    case SslMode::Disabled:
      return;
    case SslMode::Preferred:
      // TLS when the server offers it; a CA given is checked.
      if (held.ca) mysql_options(mysql, MYSQL_OPT_SSL_CA, held.ca->c_str());
      mysql_options(mysql, MYSQL_OPT_SSL_ENFORCE, &on);
      return;
    case SslMode::Required:
    case SslMode::VerifyCa:
    case SslMode::VerifyIdentity: {
      // Required checks the chain only against a CA it is given, as libpq does.
      if (options.ssl_mode != SslMode::Required || held.ca) {
        std::string ca = held.ca ? *held.ca : system_ca_file();
        mysql_options(mysql, MYSQL_OPT_SSL_CA, ca.c_str());
      }
      mysql_options(mysql, MYSQL_OPT_SSL_ENFORCE, &on);
      // Also makes the library refuse, before the login, a server that lacks the
      // plugin handshake and so never reaches the plugin; the plugin lowers it.
      mysql_options(mysql, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &on);
      mysql_options(mysql, MYSQL_DEFAULT_AUTH, kTlsFirstPlugin);
      return;
    }
  }
}

// A FIFO or directory as a file option would hang or confuse the library, and its
// own errors for a missing file do not name it: each file is checked here first.
HeldTlsFiles hold_tls_files(const MysqlConnectOptions& options) {
  HeldTlsFiles held;
  if (options.ssl_mode == SslMode::Disabled) return held;
  auto hold = [&held](std::optional<std::string>& slot, std::string_view bytes, const std::string& named,
                      std::string_view what) {
    std::string path;
    held.holders.push_back(tls_files::hold_in_memory(bytes, what, path));
    held.names.emplace_back(path, named);
    slot = std::move(path);
  };
  try {
    if (options.ssl_ca) {
      hold(held.ca, tls_files::read_checked(*options.ssl_ca, "TLS CA certificate"), *options.ssl_ca,
           "TLS CA certificate");
    }
    if (options.ssl_cert) {
      hold(held.cert, tls_files::read_checked(*options.ssl_cert, "TLS client certificate"), *options.ssl_cert,
           "TLS client certificate");
    }
    if (options.ssl_key) {
      std::optional<domain::SecretString> pass;
      if (!options.ssl_key_password.empty()) pass = options.ssl_key_password;
      std::string text = tls_files::read_checked(*options.ssl_key, "TLS client key");
      try {
        tls_files::check_key_text(text, *options.ssl_key, pass, "TLS client key");
        hold(held.key, text, *options.ssl_key, "TLS client key");
      } catch (...) {
        OPENSSL_cleanse(text.data(), text.size());
        throw;
      }
      OPENSSL_cleanse(text.data(), text.size());
    }
  } catch (const lib::AppError& e) {
    throw_error(client_error(MysqlError::Kind::Other, std::string(e.message())));
  }
  return held;
}

// Connector/C names the files it was given: the memory file by the user's path.
std::string with_file_names(std::string text, const HeldTlsFiles& held) {
  for (const auto& [memory, named] : held.names) {
    std::size_t at = 0;
    while ((at = text.find(memory, at)) != std::string::npos) {
      const std::size_t end = at + memory.size();
      // "/proc/self/fd/1" begins "/proc/self/fd/12": only the whole number matches.
      if (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end]))) {
        at = end;
        continue;
      }
      text.replace(at, memory.size(), named);
      at += named.size();
    }
  }
  return text;
}

bool requires_tls(SslMode mode) {
  return mode == SslMode::Required || mode == SslMode::VerifyCa || mode == SslMode::VerifyIdentity;
}

std::string quote_literal(MYSQL* mysql, std::string_view text) {
  std::string out(text.size() * 2 + 3, '\0');
  out[0] = '\'';
  unsigned long n = mysql_real_escape_string(mysql, out.data() + 1, text.data(), text.size());
  out.resize(n + 1);
  out += '\'';
  return out;
}

}  // namespace

void ensure_library_initialised() {
  static std::once_flag once;
  std::call_once(once, [] {
    mysql_library_init(0, nullptr, nullptr);
    MYSQL* scratch = mysql_init(nullptr);
    if (scratch == nullptr) return;
    mysql_client_register_plugin(scratch, reinterpret_cast<st_mysql_client_plugin*>(&tls_first_plugin));
    ma_pvio_register_callback(1, on_packet);
    mysql_close(scratch);
  });
}

ConnectCancelScope::ConnectCancelScope(const runtime::CancellationToken* token) : previous_(connect_cancel) {
  connect_cancel = token;
}

ConnectCancelScope::~ConnectCancelScope() { connect_cancel = previous_; }

MysqlClient::MysqlClient(MYSQL* mysql) : mysql_(mysql) {}

MysqlClient::~MysqlClient() {
  // Statements must be closed while their connection handle still exists.
  clear_statement_cache();
  {
    std::scoped_lock lock(socket_mutex_);
    socket_ = -1;
  }
  mysql_close(mysql_);
}

std::unique_ptr<MysqlClient> MysqlClient::open(const MysqlConnectOptions& options, std::chrono::seconds timeout) {
  ensure_library_initialised();
  tls_files::refuse_pass_phrase_prompts();
  const HeldTlsFiles held = hold_tls_files(options);
  MYSQL* mysql = mysql_init(nullptr);
  if (mysql == nullptr) throw_error(client_error(MysqlError::Kind::Other, "out of memory for a MySQL connection"));
  std::unique_ptr<MysqlClient> client(new MysqlClient(mysql));

  unsigned seconds = static_cast<unsigned>(std::max<std::int64_t>(1, timeout.count()));
  mysql_options(mysql, MYSQL_OPT_CONNECT_TIMEOUT, &seconds);
  // The connect time-out covers only the TCP connect and the TLS handshake's waits;
  // these bound each read and write of the rest of the login by the same limit.
  mysql_options(mysql, MYSQL_OPT_READ_TIMEOUT, &seconds);
  mysql_options(mysql, MYSQL_OPT_WRITE_TIMEOUT, &seconds);
  // "localhost" would otherwise mean Connector/C's Unix socket, yet it is the URL
  // reader's default host and what users type.
  unsigned protocol = options.socket ? MYSQL_PROTOCOL_SOCKET : MYSQL_PROTOCOL_TCP;
  mysql_options(mysql, MYSQL_OPT_PROTOCOL, &protocol);
  mysql_options(mysql, MYSQL_SET_CHARSET_NAME, options.charset.c_str());
  set_tls_options(mysql, options, held);

  const char* database = options.database ? options.database->c_str() : nullptr;
  const char* socket = options.socket ? options.socket->c_str() : nullptr;
  TlsFirstState tls_first;
  tls_first.check_host = options.ssl_mode == SslMode::VerifyIdentity;
  runtime::CancelRegistration on_cancel;
  if (connect_cancel != nullptr) {
    on_cancel = connect_cancel->on_cancel([&tls_first] {
      std::scoped_lock lock(tls_first.socket_mutex);
      tls_first.cancelled = true;
      if (tls_first.socket >= 0) ::shutdown(tls_first.socket, SHUT_RDWR);
    });
  }
  bool cancelled_first = false;
  {
    std::scoped_lock lock(tls_first.socket_mutex);
    cancelled_first = tls_first.cancelled;
  }
  if (cancelled_first) throw_error(client_error(MysqlError::Kind::Other, "the connect was cancelled"));
  tls_first_state = &tls_first;
  const auto started = std::chrono::steady_clock::now();
  MYSQL* connected = mysql_real_connect(mysql, options.host.c_str(), options.user.c_str(),
                                        options.password.str().c_str(), database, options.port, socket, 0);
  tls_first_state = nullptr;
  on_cancel.reset();
  bool was_cancelled = false;
  {
    std::scoped_lock lock(tls_first.socket_mutex);
    was_cancelled = tls_first.cancelled;
    if (tls_first.socket >= 0) ::close(tls_first.socket);
    tls_first.socket = -1;
  }
  if (connected == nullptr && was_cancelled)
    throw_error(client_error(MysqlError::Kind::Other, "the connect was cancelled"));
  if (connected == nullptr) {
    MysqlError error = error_from(mysql);
    error.message = with_file_names(std::move(error.message), held);
    if (tls_first.refused) error.kind = MysqlError::Kind::TlsMissing;
    // Connector/C reports a silent server as a lost connection with a bare errno.
    const auto waited = std::chrono::steady_clock::now() - started;
    const bool timed_out = waited >= std::chrono::seconds(seconds) - std::chrono::milliseconds(100);
    if (tls_first.sent_over_tls && timed_out &&
        (error.kind == MysqlError::Kind::Io || error.kind == MysqlError::Kind::Tls)) {
      error.kind = MysqlError::Kind::Io;
      error.message = fmt::format(
          "the server set up TLS, then did not answer the login within the connect timeout of {} s ({})", seconds,
          error.message);
    } else if (error.kind == MysqlError::Kind::Io && timed_out) {
      error.message = fmt::format("the server did not answer within the connect timeout of {} s ({})", seconds,
                                  error.message);
    }
    throw_error(std::move(error));
  }
  if (requires_tls(options.ssl_mode) && mysql_get_ssl_cipher(mysql) == nullptr) {
    // Unreachable while the plugin guards the login; kept so that no change to
    // it can ever let a plain session through.
    throw_error(client_error(MysqlError::Kind::TlsMissing, "the server did not agree to TLS"));
  }
  lift_login_limits(mysql);
  client->socket_ = static_cast<int>(mysql_get_socket(mysql));
  client->set_up_session(options);
  client->cache_capacity_ = options.statement_cache_capacity;
  return client;
}

void MysqlClient::set_up_session(const MysqlConnectOptions& options) {
  std::string names = "SET NAMES " + options.charset;
  if (options.collation) names += " COLLATE " + *options.collation;
  execute_text(names);
  execute_text(
      "SET SESSION sql_mode = CONCAT_WS(',', NULLIF(@@SESSION.sql_mode, ''), 'PIPES_AS_CONCAT', "
      "'NO_ENGINE_SUBSTITUTION'), time_zone = " +
      quote_literal(mysql_, options.timezone));
  // Every statement of the session, autocommitted or not, runs in a read-only
  // transaction; the statement checks refuse any SET that would undo it.
  if (options.read_only) execute_text("SET SESSION TRANSACTION READ ONLY");
}

void MysqlClient::reset_session(const MysqlConnectOptions& options) {
  // The reset drops the server's statements; close ours while they still match.
  clear_statement_cache();
  if (mysql_reset_connection(mysql_) != 0) {
    MysqlError error = error_from(mysql_);
    mark_broken();
    throw_error(std::move(error));
  }
  if (options.database && mysql_select_db(mysql_, options.database->c_str()) != 0) {
    MysqlError error = error_from(mysql_);
    mark_broken();
    throw_error(std::move(error));
  }
  set_up_session(options);
}

std::string MysqlClient::tls_cipher() const {
  const char* cipher = mysql_get_ssl_cipher(mysql_);
  return cipher == nullptr ? std::string() : std::string(cipher);
}

void MysqlClient::execute_text(std::string_view sql) {
  if (mysql_real_query(mysql_, sql.data(), sql.size()) != 0) {
    MysqlError error = error_from(mysql_);
    if (error.kind == MysqlError::Kind::Io) mark_broken();
    throw_error(std::move(error));
  }
  if (MYSQL_RES* result = mysql_store_result(mysql_)) mysql_free_result(result);
}

MYSQL_STMT* MysqlClient::take_cached_statement(std::string_view sql) {
  auto found = cache_index_.find(sql);
  if (found == cache_index_.end()) return nullptr;
  MYSQL_STMT* stmt = found->second->second;
  auto entry = found->second;
  cache_index_.erase(found);
  cache_order_.erase(entry);
  return stmt;
}

void MysqlClient::keep_statement(std::string sql, MYSQL_STMT* stmt) {
  if (cache_capacity_ == 0 || broken() || cache_index_.count(sql) != 0) {
    mysql_stmt_close(stmt);
    return;
  }
  while (cache_order_.size() >= cache_capacity_) {
    cache_index_.erase(cache_order_.back().first);
    mysql_stmt_close(cache_order_.back().second);
    cache_order_.pop_back();
  }
  cache_order_.emplace_front(std::move(sql), stmt);
  cache_index_.emplace(cache_order_.front().first, cache_order_.begin());
}

void MysqlClient::clear_statement_cache() {
  cache_index_.clear();
  for (CacheEntry& entry : cache_order_) mysql_stmt_close(entry.second);
  cache_order_.clear();
}

void MysqlClient::shutdown_socket() {
  mark_broken();
  std::scoped_lock lock(socket_mutex_);
  if (socket_ >= 0) ::shutdown(socket_, SHUT_RDWR);
}

}  // namespace quorvelin::providers::mysql
