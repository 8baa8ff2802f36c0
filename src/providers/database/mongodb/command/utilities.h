// Small helpers on replies, index specifications and driver failures, shared by
// the MongoDB provider's command runner, writes and schema reads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "providers/database/mongodb/command/bson_value.h"

namespace quorvelin::providers::mongodb {

namespace mongo_command {

/// The field as a 64-bit count when it is an Int64 or an Int32; 0 otherwise.
std::int64_t reply_count(const BsonDocument& reply, std::string_view key);
/// One "{key}_{value}" part per key of an index specification, in order; the
/// caller joins them with "_" (name_1_age_-1).
std::vector<std::string> default_index_name(const BsonDocument& keys);
/// Integers in decimal, doubles in shortest form (1.0 gives 1), strings as they
/// are, other values in libbson's relaxed Extended JSON form.
std::string index_name_part(std::string_view key, const bson_iter_t& value);

}  // namespace mongo_command

/// A driver failure, described without the driver: the provider fills it from
/// libmongoc's error, so this library never links the driver.
struct DriverFailure {
  enum class Kind { Io, PoolCleared, ServerSelection, ServerCommand, Other };
  Kind kind = Kind::Other;
  std::string text;
};

/// What a driver failure becomes for the user.
struct ClassifiedFailure {
  enum class Code {
    ConnectionLost,  // the connection-lost error of the connection category
    CommandFailed,   // the query error, with `message`
  };
  Code code;
  std::string message;
};

namespace mongo_helpers {

/// The connection-lost answer ("Connection lost - the database server is
/// unreachable") for I/O failures, a cleared pool and failed server selection;
/// none for every other kind, server command errors included.
std::optional<ClassifiedFailure> connection_lost_error(const DriverFailure& failure);

}  // namespace mongo_helpers

namespace mongo_command {

/// connection_lost_error when it applies, else "MongoDB command failed: {text}".
ClassifiedFailure command_failed(const DriverFailure& failure);

}  // namespace mongo_command
}  // namespace quorvelin::providers::mongodb
