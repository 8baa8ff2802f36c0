// Reading of the maker's service answers: strict JSON (duplicate keys refused)
// and typed member access with the reader's messages ("missing field `x`").
//
// Every failure throws ServiceJsonError with a description fit for an error
// context entry. Shared by the update and promotion clients.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace quorvelin::services::updates {

class ServiceJsonError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// Parses a whole body; a syntax error or a repeated key in one object throws.
nlohmann::ordered_json parse_service_json(std::string_view body);

/// A required member that must be a string.
std::string required_string(const nlohmann::ordered_json& object, std::string_view key);
/// A required member that must be a whole number in the signed 64-bit range
/// (written without fraction or exponent).
std::int64_t required_i64(const nlohmann::ordered_json& object, std::string_view key);

}  // namespace quorvelin::services::updates
