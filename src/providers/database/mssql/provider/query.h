// Conversions between the TDS client and the system's result pages, the parameter
// conversion, and T-SQL paging (OFFSET ... FETCH) with the row-limit answers.
// Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "domain/database/param_value.h"
#include "domain/database/query_result.h"
#include "providers/database/mssql/provider/pool.h"
#include "tds/client.h"

namespace quorvelin::providers::mssql::query {

/// Column descriptors of one result set (type text, kind, editability, key guess).
std::vector<domain::ResultColumn> result_columns(const std::vector<tds::Column>& columns);

/// Appends one row's cells to `page` and ends the row. Unreadable cells become null.
void append_row(domain::RowPage& page, const std::vector<tds::Column>& columns, const tds::TdsRow& row);

/// A page of rows sharing one column list; no rows gives no columns.
domain::QueryResult rows_to_query_result(const std::vector<tds::TdsRow>& rows);
/// A page with these columns and already filled rows (row keys and counts set here).
domain::QueryResult page_result(std::vector<domain::ResultColumn> columns, domain::RowPage rows);
/// page_result for a streamed page: no row keys, which the stream's reader builds
/// once for the rows it shows.
domain::QueryResult stream_page(std::vector<domain::ResultColumn> columns, domain::RowPage rows);

/// Throws lib::AppError VALID_001 (a bad decimal) or RES_002 (a kind SQL Server cannot take).
std::vector<tds::ColumnData> to_tds_params(const domain::ParamList& params);

enum class PagingShape : std::uint8_t { AppendFetch, AppendOrderedFetch, LeaveUnchanged, WrapInSubquery };
PagingShape paging_shape(std::string_view sql);
std::string paginate_sql(std::string_view sql, std::uint64_t limit, std::uint64_t offset);
/// LIMIT, FETCH, or a plain SELECT with TOP.
bool has_row_limit(std::string_view sql);
/// 2 own row limit, 1 anything that is not one plain read or is left unchanged by paging, 0 otherwise.
std::uint8_t auto_limit_verdict(std::string_view sql);
/// True when the text ends in an OPTION (...) query hint at the top level.
bool ends_with_query_hint(std::string_view sql);

}  // namespace quorvelin::providers::mssql::query
