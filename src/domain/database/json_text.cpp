#include "domain/database/json_text.h"

namespace quorvelin::domain {

std::string json_value_to_string(const nlohmann::ordered_json& value) {
  if (value.is_null()) return {};
  if (value.is_string()) return value.get<std::string>();
  return value.dump();
}

}  // namespace quorvelin::domain
