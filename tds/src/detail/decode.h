// Decoders of type information, column descriptions and values, reading straight
// from the connection's payload.
#pragma once

#include "detail/connection.h"
#include "tds/column_data.h"
#include "tds/types.h"

namespace quorvelin::tds::detail {

TypeInfo decode_type_info(TdsConnection& conn);
BaseMetaDataColumn decode_base_column(TdsConnection& conn);
ColumnData decode_value(TdsConnection& conn, const TypeInfo& ty);
/// The value an NBCROW null bit stands for.
ColumnData null_value_of(const TypeInfo& ty);
Date read_date(TdsConnection& conn);
/// A time of `scale` in `n` bytes; fails with "timen: invalid length {scale}".
Time read_time(TdsConnection& conn, std::uint8_t scale, std::size_t n);
/// A sql_variant value of `len` bytes (already read the 4-byte length).
ColumnData decode_variant(TdsConnection& conn, std::uint32_t len);

}  // namespace quorvelin::tds::detail
