// A row edit's cells as ClickHouse stores them: a String the reads show marked with
// its bytes is written as those bytes.
#include <fmt/format.h>

#include <string>
#include <vector>

#include "base/crypto/base64.h"
#include "base/error/app_error.h"
#include "providers/database/clickhouse/provider/clickhouse_provider.h"

namespace quorvelin::providers::clickhouse {

using lib::AppError;
using lib::ErrorCode;

void ClickHouseProvider::stored_edit_values(std::string_view, std::string_view, std::vector<EditCell>& cells) {
  for (EditCell& cell : cells) {
    domain::JsonValue& value = *cell.value;
    if (!value.is_object() || value.size() != 2 || !value.contains("$text") || !value.contains("$bytes")) continue;
    const auto& text = value["$bytes"];
    std::vector<std::uint8_t> bytes;
    std::string reason;
    if (!text.is_string() || !lib::base64::decode(text.get<std::string>(), bytes, reason)) {
      throw AppError(ErrorCode::VALID_001, fmt::format("The \"$bytes\" of column \"{}\" must be Base64 text{}", cell.column,
                                                       reason.empty() ? std::string() : " (" + reason + ")"));
    }
    value = domain::JsonValue(std::string(bytes.begin(), bytes.end()));
  }
}

}  // namespace quorvelin::providers::clickhouse
