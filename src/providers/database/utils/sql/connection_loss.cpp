#include "providers/database/utils/sql/connection_loss.h"

#include <fmt/format.h>

#include "providers/database/utils/old_tls_protocol.h"
#include "support/redact.h"

namespace quorvelin::providers::sql_helpers {
namespace {

bool is_lost(const DriverFailure& failure) {
  if (failure.kind == DriverFailure::Kind::Io) return true;
  if (failure.kind != DriverFailure::Kind::Server || !failure.sqlstate) return false;
  const std::string& state = *failure.sqlstate;
  // 08004: the server refused the connection, so it is there. 08P01: the
  // server answered a message it found malformed (a $1 without a value), on
  // a connection that is fine.
  return state == "57P01" || (state.starts_with("08") && state != "08004" && state != "08P01");
}

}  // namespace

lib::AppError classify_connection_loss(const DriverFailure& failure, lib::AppError given) {
  if (is_lost(failure)) {
    return lib::AppError(lib::ErrorCode::CONN_011, "Connection lost - the database server is unreachable");
  }
  if (failure.kind == DriverFailure::Kind::PoolTimeout) given.with_context(liveness_probe::kMarker, "1");
  return given;
}

lib::AppError probe_if_broken(const DriverFailure& failure, lib::AppError given) {
  if (failure.kind == DriverFailure::Kind::Io || failure.kind == DriverFailure::Kind::PoolTimeout) {
    given.with_context(liveness_probe::kMarker, "1");
  }
  return given;
}

lib::AppError connect_failure(const DriverFailure& failure, std::string_view driver_text, std::string_view prefix) {
  std::string message = support::redact::redact_secrets(fmt::format("{}: {}", prefix, driver_text));
  if (failure.kind == DriverFailure::Kind::TlsMissing) {
    return lib::AppError(lib::ErrorCode::CONN_001, message.append(kTlsHint));
  }
  if (failure.kind == DriverFailure::Kind::Tls) {
    // The server's own protocol version is the cause: no setting of ours mends it.
    if (old_tls_protocol::words_for(driver_text)) {
      return lib::AppError(lib::ErrorCode::CONN_001,
                           support::redact::redact_secrets(
                               fmt::format("{}: {}", prefix, old_tls_protocol::named(driver_text))));
    }
    return lib::AppError(lib::ErrorCode::CONN_001, message.append(kTlsCheckHint));
  }
  const bool auth = failure.kind == DriverFailure::Kind::Server && failure.sqlstate &&
                    failure.sqlstate->starts_with("28");
  return lib::AppError(auth ? lib::ErrorCode::CONN_012 : lib::ErrorCode::CONN_001, std::move(message));
}

}  // namespace quorvelin::providers::sql_helpers
