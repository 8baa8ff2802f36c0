// A row edit's cells as SQLite stores them: SQLite keeps a storage class per cell, so
// a value read and written back must go back as the class it was read as.
#include <fmt/format.h>

#include <map>
#include <string>
#include <vector>

#include "base/crypto/base64.h"
#include "base/error/app_error.h"
#include "providers/database/sqlite/provider/cells.h"
#include "providers/database/sqlite/provider/columns.h"
#include "providers/database/sqlite/provider/sqlite_provider.h"

namespace quorvelin::providers::sqlite {

using lib::AppError;
using lib::ErrorCode;

void SqliteProvider::stored_edit_values(std::string_view container, std::string_view table,
                                        std::vector<EditCell>& cells) {
  std::map<std::string, bool, std::less<>> bytes_columns;
  bool read_columns = false;
  for (EditCell& cell : cells) {
    domain::JsonValue& value = *cell.value;
    if (auto typed = sqlite_helpers::typed_value(value)) {
      value = std::move(*typed);
      continue;
    }
    if (!value.is_string()) continue;
    if (!read_columns) {
      read_columns = true;
      try {
        for (const auto& c : get_columns(container, table)) {
          const auto cls = sqlite_helpers::declared_type_class(c.data_type);
          bytes_columns[c.name] = cls && cls->first == domain::ParamKind::Bytes;
        }
      } catch (const AppError&) {
        // A table that cannot be read gets the engine's own error from the statement.
      }
    }
    auto found = bytes_columns.find(cell.column);
    if (found == bytes_columns.end() || !found->second) continue;
    std::vector<std::uint8_t> bytes;
    std::string reason;
    if (!lib::base64::decode(value.get<std::string>(), bytes, reason)) {
      throw AppError(ErrorCode::VALID_001,
                     fmt::format("Column \"{}\" holds bytes: give its value as Base64 text ({})", cell.column, reason));
    }
    value = domain::JsonValue::binary(domain::JsonValue::binary_t::container_type(bytes.begin(), bytes.end()));
  }
}

}  // namespace quorvelin::providers::sqlite
