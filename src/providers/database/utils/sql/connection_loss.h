// Decides whether a failed MySQL or PostgreSQL driver call means the server is gone,
// and then reports the one connection-lost error in place of the driver's message.
//
// Pure function, safe from any thread; never throws.
#pragma once

#include <optional>
#include <string>

#include "base/error/app_error.h"
#include "providers/database/utils/liveness_probe.h"

namespace quorvelin::providers {

/// A driver failure as the MySQL and PostgreSQL providers classify it.
struct DriverFailure {
  enum class Kind {
    Io,           // the connection's socket failed
    Server,       // the server answered with an error (SQLSTATE when it sent one)
    PoolTimeout,  // no pooled connection became free in time
    Other,        // configuration, TLS, protocol, decoding, closed pool, ...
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

}  // namespace quorvelin::providers::sql_helpers
