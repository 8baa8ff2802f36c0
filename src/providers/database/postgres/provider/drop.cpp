// Drop statements of PostgresProvider. Tables, views and materialized views go to
// the shared builder; a function or procedure is named by one overload's identity
// arguments, looked up in pg_proc, so the statement never drops another overload.
#include <fmt/format.h>

#include "providers/database/postgres/provider/postgres_provider.h"
#include "providers/database/utils/sql/sql_quoting.h"
#include "providers/database/utils/sql/statement_builders.h"
#include "providers/database/utils/sql/table_names.h"

namespace quorvelin::providers::postgres {

using lib::AppError;
using lib::ErrorCode;

namespace postgres_query {

// An empty `out` marks the first entry, which works because each entry adds at least its
// parentheses. For routine f with "integer" and "text" the result is "f(integer), f(text)".
std::string overload_labels(std::string_view routine, const std::vector<std::string>& overloads) {
  std::string out;
  for (const auto& args : overloads) out += fmt::format("{}{}({})", out.empty() ? "" : ", ", routine, args);
  return out;
}

// Takes the unsplit name and quotes schema and routine apart, so that the dot between them stays a
// separator. `keyword` and `arguments` go in unquoted as SQL; build_drop_statement passes a fixed
// word and a text read from pg_proc. Empty arguments still give "()", which names the overload
// without parameters.
std::string routine_drop_sql(std::string_view keyword, std::string_view name, std::string_view arguments) {
  auto [schema, routine] = sql_helpers::split_routine_name(name);
  return fmt::format("DROP {} IF EXISTS {}.{}({})", keyword,
                     sql_quoting::quote_identifier(SqlFlavor::Postgresql, schema),
                     sql_quoting::quote_identifier(SqlFlavor::Postgresql, routine), arguments);
}

}  // namespace postgres_query

// Returns the statements without running them, though the routine kinds do read the catalog first.
// For those the schema comes from splitting request.name, and request.schema is not used.
std::vector<std::string> PostgresProvider::build_drop_statement(const domain::DropRequest& request) {
  using domain::ObjectKind;
  switch (request.kind) {
    case ObjectKind::Collection:
      throw AppError(ErrorCode::VALID_001, "PostgreSQL cannot drop object of type 'collection'");
    case ObjectKind::Table:
    case ObjectKind::View:
    case ObjectKind::MaterializedView:
      return sql_helpers::build_drop_object(SqlFlavor::Postgresql, request.schema, request.name, request.kind);
    case ObjectKind::Function:
    case ObjectKind::Procedure:
      break;
  }
  // This one flag picks both the prokind looked up and the keyword written at the end, so the two
  // cannot disagree.
  const bool procedure = request.kind == ObjectKind::Procedure;
  auto [schema, routine] = sql_helpers::split_routine_name(request.name);
  // Name, schema and kind are bound: a quote-doubled literal could be broken out
  // of where standard_conforming_strings is off.
  auto found = execute_read(
      "SELECT pg_get_function_identity_arguments(p.oid) as args FROM pg_proc p JOIN pg_namespace n ON n.oid = "
      "p.pronamespace WHERE p.proname = $1 AND n.nspname = $2 AND p.prokind = $3",
      {routine, schema, std::string(procedure ? "p" : "f")});
  if (found.rows.empty()) {
    throw AppError(ErrorCode::QUERY_001, fmt::format("Routine '{}' not found in schema '{}'", routine, schema));
  }
  std::vector<std::string> overloads;
  // Each row is checked before one is chosen, so a malformed signature stops the drop even when
  // another overload would have matched.
  for (const auto row : found.rows) {
    if (row.empty() || row[0].type() != domain::CellType::Text) {
      throw AppError(ErrorCode::QUERY_001,
                     fmt::format("Malformed catalog signature for routine '{}' in schema '{}'", routine, schema));
    }
    overloads.emplace_back(row[0].text());
  }
  // Points into `overloads`, which must not grow or go away until the statement is built.
  const std::string* chosen = nullptr;
  if (request.signature) {
    for (const auto& o : overloads) {
      // The match is on exact text as the server spells it: "int" does not match "integer". A
      // signature that is present but empty asks for the overload without arguments, while an
      // absent one means the caller did not choose.
      if (o == *request.signature) {
        chosen = &o;
        break;
      }
    }
    if (chosen == nullptr) {
      throw AppError(ErrorCode::QUERY_001, fmt::format("Routine overload '{}({})' not found in schema '{}'", routine,
                                                       *request.signature, schema));
    }
  } else if (overloads.size() == 1) {
    chosen = &overloads.front();
  } else {
    throw AppError(ErrorCode::QUERY_001,
                   fmt::format("Routine '{}' has {} overloads: {}. Drop the specific overload using the query editor.",
                               routine, overloads.size(), postgres_query::overload_labels(routine, overloads)));
  }
  // `chosen` is set here, since each path that leaves it null has thrown.
  return {postgres_query::routine_drop_sql(procedure ? "PROCEDURE" : "FUNCTION", request.name, *chosen)};
}

}  // namespace quorvelin::providers::postgres
