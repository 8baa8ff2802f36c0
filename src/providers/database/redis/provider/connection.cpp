/*
 * Opens, checks, shares and drops the provider's single connection. Connecting builds the client
 * data from URL and settings, opens under a deadline, publishes the connection slot under
 * state_mutex_ and then proves it with a DBSIZE. Other methods take a shared copy of the slot
 * under that mutex and do their network work after releasing it. Failures of the Redis client are
 * turned into AppError codes on the way out.
 */
#include <openssl/crypto.h>

#include "providers/database/redis/provider/redis_provider.h"
#include "providers/database/utils/old_tls_protocol.h"
#include "providers/database/utils/tls_files/tls_files.h"
#include "support/log/span.h"

namespace quorvelin::providers::redis {

using lib::AppError;
using lib::ErrorCode;

namespace {

constexpr std::string_view kTarget = "quorvelin::providers::database::redis::provider::connection";

bool has_tls_block(const domain::ProviderSettings& s) { return s.ca_cert || s.client_cert || s.client_key; }

resp::ConnectionInfo build_client(std::string_view url, const domain::ProviderSettings& s) {
  // Without certificate settings the URL alone decides how to connect, and no file is read.
  if (!has_tls_block(s)) {
    try {
      return resp::parse_url(url);
    } catch (const resp::Error& e) {
      throw AppError(ErrorCode::CONN_001, std::string("Failed to create Redis client: ") + e.what());
    }
  }
  if (s.client_key && !s.client_cert)
    throw AppError(ErrorCode::VALID_007, "Redis client key requires a client certificate");
  if (s.client_cert && !s.client_key)
    throw AppError(ErrorCode::VALID_007, "Redis client certificate requires a client key");
  // The checked read's bytes go to the TLS layer in memory, so a file swapped after
  // the check is never what the connection trusts or presents.
  resp::TlsMaterial material;
  // Testing the certificate alone is enough here, because the two checks above guarantee that the
  // key is set as well.
  if (s.client_cert) {
    material.client_cert = tls_files::read_checked(*s.client_cert, "TLS client certificate");
    material.client_key = tls_files::read_checked(*s.client_key, "TLS client key");
    if (s.client_key_password && !s.client_key_password->empty())
      material.client_key_pass_phrase = std::string(s.client_key_password->view());
  }
  // With accept_invalid_certs the CA file is not even read, though naming one still leads through
  // this TLS branch.
  if (!s.accept_invalid_certs && s.ca_cert) material.ca = tls_files::read_checked(*s.ca_cert, "TLS CA certificate");
  // The pass phrase lives only as long as the context is built.
  struct Wipe {
    // Declared after material, so it is destroyed first, while the pass phrase buffer still
    // exists. It runs when the call below returns and when it throws.
    resp::TlsMaterial& m;
    ~Wipe() {
      if (m.client_key_pass_phrase) OPENSSL_cleanse(m.client_key_pass_phrase->data(), m.client_key_pass_phrase->size());
    }
  } wipe{material};
  try {
    return resp::with_tls_material(resp::parse_url(url), material);
  } catch (const resp::Error& e) {
    throw AppError(ErrorCode::CONN_001, std::string("Failed to create Redis TLS client: ") + e.what());
  }
}

// Sorts by the server's error word: a text with NOAUTH or WRONGPASS becomes CONN_012, anything
// else CONN_001.
AppError classify_server_error(const std::string& text) {
  if (text.find("NOAUTH") != std::string::npos || text.find("WRONGPASS") != std::string::npos)
    return AppError(ErrorCode::CONN_012, "Redis authentication failed: " + text);
  return AppError(ErrorCode::CONN_001, "Redis connection check failed: " + text);
}

}  // namespace

RedisProvider::RedisProvider(domain::ProviderSettings settings)
    : settings_(std::move(settings)),
      in_transaction_(std::make_shared<Guarded<bool>>("Failed to acquire transaction lock", false)),
      queued_commands_(std::make_shared<Guarded<std::vector<QueuedCommand>>>("Failed to acquire commands lock")) {
  BlockedRuns::track(blocked_);
}

RedisProvider::~RedisProvider() { blocked_->shut_all(); }

void RedisProvider::connect(std::string_view url) {
  support::log::Span span("connect", kTarget, {{"provider", "redis"}});
  connect_with_config(url, domain::ProviderSettings::defaults());
}

void RedisProvider::connect_with_config(std::string_view url, domain::ProviderSettings settings) {
  support::log::Span span("connect_with_config", kTarget, {{"provider", "redis"}});
  settings_ = std::move(settings);
  resp::ConnectionInfo info = build_client(url, settings_);
  const auto timeout = settings_.connect_timeout;
  std::unique_ptr<resp::Connection> opened;
  try {
    // The timeout becomes one absolute point in time handed to the opening, not a duration.
    opened = resp::Connection::open(info, resp::Clock::now() + timeout);
  } catch (const resp::Error& e) {
    if (e.kind() == resp::ErrorKind::kTimeout)
      throw AppError(ErrorCode::CONN_001, "Redis connection timeout after " + std::to_string(timeout.count()) +
                                              " seconds: " + e.what());
    if (e.kind() == resp::ErrorKind::kAuth) throw classify_server_error(e.what());
    throw AppError(ErrorCode::CONN_001, "Failed to connect to Redis: " + old_tls_protocol::named(e.what()));
  }
  // A silent server must not hold an operation (and its locks) forever.
  opened->set_read_timeout(std::chrono::duration_cast<std::chrono::milliseconds>(settings_.query_timeout));
  auto slot = std::make_shared<ConnectionSlot>("Failed to acquire connection lock", std::move(opened));
  {
    // Database number, info and connection change under one lock, so readers that take it see a
    // matching set.
    std::scoped_lock lock(state_mutex_);
    // The opening SELECTed the configured database.
    selected_database_.reset();
    // The field holds a uint8_t, so a larger number is left unset instead of being cut: for 300,
    // own_database falls back to info_->db. This must run before info is moved from below.
    if (info.db >= 0 && info.db <= 255) selected_database_ = static_cast<std::uint8_t>(info.db);
    info_ = std::move(info);
    connection_ = slot;
  }
  // The round trip runs after state_mutex_ is released, so a slow server does not block callers of
  // slot() or connection_info().
  slot->with([](std::unique_ptr<resp::Connection>& c) {
    resp::Reply r;
    try {
      r = c->command({"DBSIZE"});
    } catch (const resp::Error& e) {
      // Converting inside the callback means an AppError leaves it, which a Guarded lets pass
      // without becoming unusable.
      throw classify_server_error(e.what());
    }
    if (r.is_error()) throw classify_server_error(r.str);
    if (r.kind != resp::ReplyKind::kInteger) throw classify_server_error("unexpected reply " + resp::describe(r));
  });
}

void RedisProvider::disconnect() {
  support::log::Span span("disconnect", kTarget, {{"provider", "redis"}});
  std::shared_ptr<ConnectionSlot> old;
  {
    std::scoped_lock lock(state_mutex_);
    // The old slot is moved out so that, if this is the last owner, the connection is closed after
    // state_mutex_ is released.
    old = std::move(connection_);
    connection_.reset();
    info_.reset();
  }
  // A command waiting on its own connection ends with the connection it belongs to.
  blocked_->shut_all();
}

// Callers get shared ownership, so a disconnect during their command does not destroy the
// connection under them.
std::shared_ptr<ConnectionSlot> RedisProvider::slot() const {
  std::scoped_lock lock(state_mutex_);
  return connection_;
}

std::optional<resp::ConnectionInfo> RedisProvider::connection_info() const {
  std::scoped_lock lock(state_mutex_);
  return info_;
}

// Sends a real PING and waits its turn on the slot, so is_connected and ping both cost a round
// trip. No connection, a client error, or a reply that cannot be read as text all count as not
// alive.
bool RedisProvider::liveness_check() {
  auto s = slot();
  if (!s) return false;
  try {
    return s->with([](std::unique_ptr<resp::Connection>& c) {
      try {
        const resp::Reply r = c->command({"PING"});
        std::string text;
        return r.as_text(text);
      } catch (const resp::Error&) {
        return false;
      }
    });
  } catch (const AppError&) {
    return false;  // the lock is unusable
  }
}

bool RedisProvider::is_connected() { return liveness_check(); }
bool RedisProvider::ping() { return liveness_check(); }

void RedisProvider::test_connection() {
  if (!liveness_check()) throw AppError(ErrorCode::CONN_001, "Connection test failed: PING did not answer");
}

}  // namespace quorvelin::providers::redis
