// libmongoc errors as the MongoDB provider's errors: QUERY_001 for command and
// reply failures, CONN_011 for a lost server, CONN_008 when not connected.
#pragma once

#include <mongoc/mongoc.h>

#include <optional>
#include <string>

#include "base/error/app_error.h"
#include "providers/database/mongodb/command/utilities.h"

namespace quorvelin::providers::mongodb {

/// What a driver error is, for the shell library's classifiers.
DriverFailure driver_failure(const bson_error_t& error);
/// connection_lost_error of the failure when it applies.
std::optional<lib::AppError> connection_lost(const bson_error_t& error);
[[noreturn]] void throw_command_failed(const bson_error_t& error);
lib::AppError not_connected();
lib::AppError no_database();
/// QUERY_001 with `message`: a command or its reply failed.
lib::AppError query_error(std::string message);

}  // namespace quorvelin::providers::mongodb
