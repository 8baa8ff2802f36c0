/*
 * Maps libmongoc errors to the application's error type. driver_failure sorts an error by its
 * domain, the classifiers decide from that whether the connection was lost, and from_classified
 * picks the final error code.
 */
#include "providers/database/mongodb/provider/driver_errors.h"

namespace quorvelin::providers::mongodb {

using lib::AppError;
using lib::ErrorCode;

AppError query_error(std::string message) { return AppError(ErrorCode::QUERY_001, std::move(message)); }

DriverFailure driver_failure(const bson_error_t& error) {
  DriverFailure f;
  f.text = error.message;
  switch (error.domain) {
    case MONGOC_ERROR_STREAM:
      f.kind = DriverFailure::Kind::Io;
      break;
    case MONGOC_ERROR_SERVER_SELECTION:
      f.kind = DriverFailure::Kind::ServerSelection;
      break;
    // In these domains the server itself answered with an error, so the failure belongs to the
    // command and not to the network.
    case MONGOC_ERROR_SERVER:
    case MONGOC_ERROR_QUERY:
    case MONGOC_ERROR_WRITE_CONCERN:
      f.kind = DriverFailure::Kind::ServerCommand;
      break;
    case MONGOC_ERROR_PROTOCOL:
      // A reply cut short or malformed: the connection is gone with it.
      f.kind = error.code == MONGOC_ERROR_PROTOCOL_INVALID_REPLY ? DriverFailure::Kind::Io : DriverFailure::Kind::Other;
      break;
    default:
      f.kind = DriverFailure::Kind::Other;
  }
  return f;
}

namespace {
AppError from_classified(const ClassifiedFailure& c) {
  if (c.code == ClassifiedFailure::Code::ConnectionLost) return AppError(ErrorCode::CONN_011, c.message);
  return query_error(c.message);
}
}  // namespace

// Gives nullopt when the classifier sees no lost connection, which leaves the handling of the
// error to the caller.
std::optional<AppError> connection_lost(const bson_error_t& error) {
  if (auto c = mongo_helpers::connection_lost_error(driver_failure(error))) return from_classified(*c);
  return std::nullopt;
}

// Throws on every path, so code after a call to it does not run.
void throw_command_failed(const bson_error_t& error) {
  throw from_classified(mongo_command::command_failed(driver_failure(error)));
}

AppError not_connected() { return AppError(ErrorCode::CONN_008, "Not connected to MongoDB"); }
AppError no_database() { return AppError(ErrorCode::CONN_008, "No database selected"); }

}  // namespace quorvelin::providers::mongodb
