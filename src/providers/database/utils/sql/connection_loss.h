// Decides whether a failed MySQL or PostgreSQL driver call means the server is gone,
// and then reports the one connection-lost error in place of the driver's message;
// and turns a failed connect of either driver into the error the user sees.
//
// Pure function, safe from any thread; never throws.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error/app_error.h"
#include "providers/database/utils/liveness_probe.h"

namespace quorvelin::providers {

/// A driver failure as the MySQL and PostgreSQL providers classify it.
struct DriverFailure {
  enum class Kind {
    Io,           // the connection's socket failed
    Server,       // the server answered with an error (SQLSTATE when it sent one)
    PoolTimeout,  // no pooled connection became free in time
    Tls,          // the TLS session could not be set up (certificate, key, handshake)
    TlsMissing,   // the server said it has no TLS, where the SSL mode requires it
    Other,        // configuration, protocol, decoding, closed pool, ...
  };
  Kind kind = Kind::Other;
  std::optional<std::string> sqlstate;
};

}  // namespace quorvelin::providers

namespace quorvelin::providers::sql_helpers {

/// CONN_011 "Connection lost - the database server is unreachable" for an I/O failure
/// or a server error of SQLSTATE 57P01 or class 08 (except 08004); `given` with
/// the liveness probe's marker (probe_liveness = "1") for a pool wait time-out; otherwise `given` unchanged.
lib::AppError classify_connection_loss(const DriverFailure& failure, lib::AppError given);

/// `given` unchanged but, for a failure of the connection itself (I/O, a pool wait
/// time-out), marked for the liveness probe: runs that keep the driver's own words
/// still let the service find a server that is gone and mark the connection lost.
lib::AppError probe_if_broken(const DriverFailure& failure, lib::AppError given);

/// "{prefix}: {driver text}", secrets redacted: CONN_012 for a server error of
/// SQLSTATE class 28 (invalid authorization); CONN_001 with kTlsHint when the server
/// offered no TLS, with the cause named and no hint when the server speaks only an
/// old TLS version, with kTlsCheckHint for any other TLS failure; CONN_001 otherwise.
lib::AppError connect_failure(const DriverFailure& failure, std::string_view driver_text, std::string_view prefix);

/// Appended to the text of a connect refused because the server offered no TLS.
inline constexpr std::string_view kTlsHint =
    " - TLS could not be established. If the server does not support TLS, set the SSL mode to 'disable' or "
    "'prefer'; otherwise check the CA certificate and verify mode.";

/// Appended to the text of a connect whose TLS failed on a server that offers it: a
/// certificate that does not verify may be an impostor's, so lowering the mode is
/// never suggested.
inline constexpr std::string_view kTlsCheckHint =
    " - TLS could not be established. Check the CA certificate, the client certificate and key, and the verify "
    "mode; a certificate that does not verify may mean that another server answered.";

}  // namespace quorvelin::providers::sql_helpers
