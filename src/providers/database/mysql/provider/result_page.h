// Converted rows as a result page: the column descriptors, the typed cells, row
// keys; and the same with every long value cut for a bounded read.
// Pure functions, safe from any thread.
#pragma once

#include <cstddef>
#include <vector>

#include "domain/database/query_result.h"
#include "providers/database/mysql/provider/cells.h"
#include "providers/database/mysql/provider/column_meta.h"

namespace quorvelin::providers::mysql::helpers {

/// The column's descriptor: kind and editability from its type name, primaryKey
/// for "id" and "..._id".
domain::ResultColumn result_column(const ColumnMeta& column);

/// row_to_json with every text or binary value cut to `cell_chars` characters
/// as domain::append_cut_cell does, a value fetched only in part included.
domain::QueryResult row_to_cut_json(const std::vector<ColumnMeta>& columns, std::vector<RawRow> rows,
                                    std::size_t cell_chars);
/// A filled page as a result: columns (none without rows), row keys; page 0.
domain::QueryResult page_result(const std::vector<ColumnMeta>& columns, domain::RowPage rows);
/// Rows to a result page: columns (none without rows), cells, row keys; page 0.
domain::QueryResult row_to_json(const std::vector<ColumnMeta>& columns, std::vector<RawRow> rows);

}  // namespace quorvelin::providers::mysql::helpers
