// The data-changing statements the table and row operations and the import run:
// dropping a schema object, emptying a table, inserting rows and changing one cell.
// Inserted and updated values travel as bound parameters, never inside the text.
//
// Pure functions, safe from any thread. build_drop_object and build_insert throw
// lib::AppError (see each); the others never fail (the database reports a missing
// table or column when the statement runs).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/database/param_value.h"
#include "domain/database/query_result.h"
#include "domain/database/schema_types.h"
#include "providers/database/utils/sql/import_param_value.h"
#include "providers/database/utils/sql/sql_flavor.h"

namespace quorvelin::providers::sql_helpers {

/// "$n" for PostgreSQL, "@Pn" for SQL Server, "?" otherwise (n counts from 1).
std::string placeholder(SqlFlavor flavor, std::size_t n);

/// One "DROP <kind> IF EXISTS <name>" statement. Throws VALID_001 for a collection.
std::vector<std::string> build_drop_object(SqlFlavor flavor, const std::optional<std::string>& qualifier,
                                           std::string_view name, domain::ObjectKind kind);

/// The statements to run in order: on MySQL with disable_fk_checks the TRUNCATE sits
/// between switching foreign-key checks off and on again.
std::vector<std::string> build_truncate(SqlFlavor flavor, const std::optional<std::string>& qualifier,
                                        std::string_view table, const domain::TruncateOptions& options);

struct InsertStatement {
  std::string sql;
  /// In marker order.
  domain::ParamList params;
  /// The (unquoted) column of each parameter (CellText::OneRow: of the text's one row).
  std::vector<std::string> param_columns;
};

/// One multi-row INSERT over the union of the rows' keys (in first-seen order). Each
/// value is converted by the column's declared type (import_param_value); SQL NULL
/// is written as NULL. Throws the conversion's error with "row N, column 'c': ".
InsertStatement build_insert(SqlFlavor flavor, const std::optional<std::string>& qualifier, std::string_view table,
                             const std::vector<domain::JsonValue>& rows,
                             const std::map<std::string, std::string>* column_types);

/// How build_insert_cells writes a NULL and how many rows its text holds.
enum class CellText : std::uint8_t {
  /// Every row in the text, NULL written as NULL.
  NullLiterals,
  /// Every row in the text, every cell a parameter (NULL a null value): the text
  /// depends only on the row and column counts, so a statement cache keyed by it
  /// is not defeated by where the NULLs fall.
  NullParameters,
  /// The INSERT of one row, every cell a parameter, for an engine that steps it
  /// once per row (QueryPort::execute_insert_rows_tracked).
  OneRow,
};

/// The same INSERT for rows given by column position: `rows[r][i]` is the value of
/// `columns[i]` (a row shorter than `columns` is NULL in the rest), converted by
/// `types[i]`. The values are moved out of the rows.
InsertStatement build_insert_cells(SqlFlavor flavor, const std::optional<std::string>& qualifier,
                                   std::string_view table, const std::vector<std::string>& columns,
                                   const std::vector<ImportColumnType>& types,
                                   std::vector<std::vector<domain::JsonValue>>::iterator first,
                                   std::vector<std::vector<domain::JsonValue>>::iterator last,
                                   CellText form = CellText::NullLiterals);

/// The cell of row `r` (from 0), column `i`, as its parameter; absent: NULL.
using ParamOf = std::function<std::optional<domain::ParamValue>(std::size_t r, std::size_t i)>;

/// The same INSERT for `rows` rows whose parameters `param_of` gives straight
/// (a CSV field's text, with no JSON value made for it); a conversion's error
/// is named as build_insert_cells names it. No column may be a ClickHouse
/// composite or marked one (their cells are JSON values).
InsertStatement build_insert_params(SqlFlavor flavor, const std::optional<std::string>& qualifier,
                                    std::string_view table, const std::vector<std::string>& columns,
                                    const std::vector<ImportColumnType>& types, std::size_t rows,
                                    const ParamOf& param_of, CellText form = CellText::NullLiterals);

/// "UPDATE <table> SET <column> = <m1> WHERE id = <m2>" with the parameters
/// "value" (the new value) and "id" (the row identifier), in this order.
domain::BoundStatement update_cell_sql(SqlFlavor flavor, std::string_view table, const domain::JsonValue& row_id,
                                       std::string_view column, const domain::JsonValue& new_value);

}  // namespace quorvelin::providers::sql_helpers
