// How a changing command's answer reads: refused or not, and the error code,
// whether it came as the call's error or inside a batch's outcome object.
#pragma once

#include <string>

#include "support/headless_client.h"

namespace quorvelin::testing::safety {

inline bool refused(const DriverAnswer& answer) {
  // A batch answers with its own outcome object.
  if (answer.ok) return answer.value.is_object() && answer.value.value("success", true) == false;
  return true;
}

inline std::string error_code(const DriverAnswer& answer) {
  if (!answer.ok) return answer.value.is_object() ? answer.value.value("code", "") : "";
  // A batch carries its error as text, "[CODE] message".
  const auto error = answer.value.is_object() ? answer.value.value("error", Json()) : Json();
  if (!error.is_string()) return "";
  const auto text = error.get<std::string>();
  const auto end = text.find(']');
  return text.starts_with("[") && end != std::string::npos ? text.substr(1, end - 1) : "";
}

}  // namespace quorvelin::testing::safety
