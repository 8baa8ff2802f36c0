/*
 * Parses SQL text with sqlparse and names the table behind a simple SELECT. One shape check,
 * single_select_of, serves both ends: parsing accepts a statement only if it passes, and
 * SingleSelect runs it again on the tree it owns to reach the SELECT. The table lookup then
 * narrows this to a plain name of one or two parts.
 */
#include "providers/database/utils/sql/sql_extract.h"

#include <sqlparse/parser.h>

#include "providers/database/utils/sql/sql_classifier.h"
#include "providers/database/utils/sql/sql_text.h"

namespace quorvelin::providers::sql_extract {
namespace {

namespace sp = sqlparse;

// The pointer leads into the statement's own tree, so it lasts only as long as that statement.
const sp::Select* single_select_of(const sp::Statement& statement) {
  if (statement.kind != sp::StatementKind::Query) return nullptr;
  const sp::Query& q = *statement.as<sp::QueryStatement>().query;
  if (q.with || !q.body || q.body->kind != sp::SetExprKind::Select) return nullptr;
  const auto& select = q.body->as<sp::Select>();
  if (select.from.size() != 1 || !select.from[0].joins.empty()) return nullptr;
  return &select;
}

}  // namespace

SingleSelect::SingleSelect(sp::StatementPtr statement) : statement_(std::move(statement)) {}

// Dereferences without a null check: the statement must already have passed single_select_of, as
// parse_single_select makes sure.
const sp::Select& SingleSelect::select() const { return *single_select_of(*statement_); }

std::optional<SingleSelect> parse_single_select(std::string_view sql, SqlDialect dialect) {
  std::string_view text = sql_text::trim(sql);
  if (text.empty()) return std::nullopt;
  auto parsed = sp::parse(text, sql_classifier::grammar_for(dialect));
  if (!parsed || parsed.value().size() != 1 || single_select_of(*parsed.value()[0]) == nullptr) return std::nullopt;
  return SingleSelect(std::move(parsed.value()[0]));
}

std::optional<SelectTable> single_select_table(std::string_view sql, SqlDialect dialect) {
  auto parsed = parse_single_select(sql, dialect);
  if (!parsed) return std::nullopt;
  const sp::TableFactor& factor = *parsed->select().from[0].relation;
  if (factor.kind != sp::TableFactorKind::Table) return std::nullopt;
  const auto& table = factor.as<sp::TableRef>();
  // A name with arguments, such as generate_series(1, 3), is a function call and not a table.
  if (table.has_args) return std::nullopt;
  const auto& parts = table.name.parts;
  if (parts.size() == 1) return SelectTable{parts[0].value, std::nullopt};
  // The schema comes first in the text: public.orders gives table orders and schema public.
  if (parts.size() == 2) return SelectTable{parts[1].value, parts[0].value};
  return std::nullopt;
}

}  // namespace quorvelin::providers::sql_extract
