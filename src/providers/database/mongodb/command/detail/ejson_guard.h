// Checks of Extended JSON wrappers that libbson's reader (1.23) accepts but
// misreads: it truncates Timestamp parts to 32 bits, reads only the first two
// digits of a binary subtype and turns unreadable Decimal128 text into NaN. The
// parser refuses those values instead of storing something else.
#pragma once

#include <nlohmann/json.hpp>

namespace quorvelin::providers::mongodb::detail {

/// Throws ShellError "Invalid BSON/EJSON document: ..." at the first such value.
void check_ejson_ranges(const nlohmann::ordered_json& value);

}  // namespace quorvelin::providers::mongodb::detail
