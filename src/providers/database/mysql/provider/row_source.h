// Whether a statement's rows are one stored table's rows, as the server resolves
// the statement: its result metadata names one table of one database behind every
// plain column (an expression names none, a derived table or a view names itself),
// that base table's whole primary key is among those columns, and the plan of the
// very statement reads a table exactly once, that one (a self-join or a subquery
// over it reads it twice). Only then do the key columns carry the key mark and each
// plain column its stored column, so that a cell is saved to the row its key names.
//
// The lookups run on the statement's own connection once it is prepared and before
// it executes, when the connection is free for other commands (an unbuffered
// result forbids them until its last row) and nothing the statement leaves behind
// (its warnings, FOUND_ROWS) is touched. Inside an open transaction they only read
// the catalogue and the plan, which changes nothing of it.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "domain/database/query_result.h"
#include "providers/database/mysql/provider/column_meta.h"
#include "providers/database/mysql/provider/mysql_client.h"
#include "providers/database/mysql/provider/statement.h"

namespace quorvelin::providers::mysql {

/// The marks found for a statement, tied to the columns it was prepared with.
struct RowSource {
  std::vector<helpers::ColumnMeta> seen;
  std::vector<bool> keys;
  std::vector<std::optional<domain::ColumnSource>> sources;

  /// Marks `columns`, the columns the statement answered, when they are still the
  /// ones the lookup saw (a statement prepared again meanwhile may answer others).
  void apply(std::vector<helpers::ColumnMeta>& columns) const;
};

/// The marks of `sql` (run with `params`), whose prepared result columns are
/// `described`. A statement of ours that pages another (auto_limit_wrap) is judged
/// by the columns of the statement inside it, which it passes through unchanged,
/// and by its own plan. No marks when the lookups fail; a cancel that reached them
/// (the statement was killed) is thrown, so the run ends as cancelled.
RowSource find_row_source(MysqlClient& client, std::string_view sql, BoundParams& params,
                          const std::vector<helpers::ColumnMeta>& described);

/// find_row_source for a statement run over the text protocol: it is prepared
/// (not run) for its description first; one the server cannot prepare has no marks.
RowSource find_text_row_source(MysqlClient& client, std::string_view sql);

namespace row_source {
/// How many stored-table reads a plan of EXPLAIN FORMAT=JSON holds (a materialized
/// derived table or subquery is no read; the reads inside it are), and the name
/// (as the statement names it) of the last one.
int count_reads(const domain::JsonValue& plan, std::string& name);
}  // namespace row_source

}  // namespace quorvelin::providers::mysql
