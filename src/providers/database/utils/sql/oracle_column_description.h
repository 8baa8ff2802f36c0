// Decoder of the column description text the Oracle provider's describe block
// returns: one "<type code>:<hex of the AL32UTF8 name>;" entry per column.
//
// Pure function, safe from any thread; never throws. A malformed entry stops the
// decoding and sets the flag; the caller treats that as a failed description.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quorvelin::providers::oracle_columns {

struct DescribedColumn {
  std::string name;
  std::int32_t type_code = 0;
  bool operator==(const DescribedColumn&) const = default;
};

struct ColumnDescription {
  /// The well-formed entries before the first malformed one, in text order.
  std::vector<DescribedColumn> columns;
  bool malformed = false;
};

ColumnDescription decode_column_description(std::string_view text);

}  // namespace quorvelin::providers::oracle_columns
