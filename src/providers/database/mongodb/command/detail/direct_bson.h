// Plain documents straight to BSON, beside the Extended JSON route. It writes only
// what it knows gives the very bytes libbson's reader gives for the same value
// (plain keys, strings, numbers, booleans, nulls, arrays, and ObjectId, ISODate,
// NumberLong and NumberInt of their usual texts) and declines anything else, so the
// caller then takes the general route with its checks and its error texts.
#pragma once

#include <bson/bson.h>

#include "providers/database/mongodb/command/shell_value.h"

namespace quorvelin::providers::mongodb::detail {

/// Appends the object's entries to `out` (an initialised document). False when the
/// object holds anything this route does not take; `out` is then to be discarded.
bool append_object_directly(const ShellObject& object, bson_t* out);

}  // namespace quorvelin::providers::mongodb::detail
