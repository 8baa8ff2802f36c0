// The display text of a JSON cell, shared by the engines' plan readers. Pure;
// safe from any thread; never throws.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace quorvelin::domain {

/// "" for null, a string's characters, compact JSON for anything else (object
/// members in their stored order).
std::string json_value_to_string(const nlohmann::ordered_json& value);

}  // namespace quorvelin::domain
