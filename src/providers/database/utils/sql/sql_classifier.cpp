#include "providers/database/utils/sql/sql_classifier.h"

#include <array>

#include <sqlparse/parser.h>
#include <sqlparse/visitor.h>

#include "providers/database/utils/sql/sql_text.h"

namespace quorvelin::providers::sql_classifier {
namespace {

using domain::StatementKind;
namespace sp = sqlparse;

constexpr std::array<std::string_view, 25> kReadOnlyPragmas{
    "table_info",      "table_xinfo",     "table_list",     "index_list",     "index_info",
    "index_xinfo",     "foreign_key_list", "database_list", "collation_list", "compile_options",
    "pragma_list",     "function_list",   "module_list",    "user_version",   "schema_version",
    "data_version",    "freelist_count",  "page_count",     "page_size",      "journal_mode",
    "cache_size",      "auto_vacuum",     "application_id", "busy_timeout",   "encoding"};

// Finds what keeps a query from being a plain read, anywhere in its tree.
class QueryScan : public sp::Visitor {
 public:
  bool changes_data = false;  // INSERT, UPDATE, DELETE or MERGE, or RETURNING
  bool selects_into = false;
  bool locks = false;

  sp::Visit statement(const sp::Statement& s) override {
    using K = sp::StatementKind;
    if (s.kind == K::Insert || s.kind == K::Update || s.kind == K::Delete || s.kind == K::Merge) changes_data = true;
    return sp::Visit::Continue;
  }
  sp::Visit set_expr(const sp::SetExpr& e) override {
    using K = sp::SetExprKind;
    if (e.kind == K::Insert || e.kind == K::Update || e.kind == K::Delete) changes_data = true;
    return sp::Visit::Continue;
  }
  sp::Visit query(const sp::Query& q) override {
    if (!q.locks.empty()) locks = true;
    // Every query's body, CTEs at any depth included.
    if (!selects_into && has_select_into(*q.body)) selects_into = true;
    return sp::Visit::Continue;
  }
};

QueryScan scan(const sp::Query& query) {
  QueryScan s;
  sp::walk(query, s);
  return s;
}

std::optional<sp::Statements> parse_trimmed(std::string_view sql, SqlDialect dialect) {
  std::string_view text = sql_text::trim(sql);
  if (text.empty()) return std::nullopt;
  auto parsed = sp::parse(text, grammar_for(dialect));
  if (!parsed) return std::nullopt;
  return std::move(parsed).value();
}

ReadOnlyVerdict verdict_of(const sp::Statement& s);

ReadOnlyVerdict query_verdict(const sp::Query& q) {
  if (q.body && (q.body->kind == sp::SetExprKind::Insert || q.body->kind == sp::SetExprKind::Update ||
                 q.body->kind == sp::SetExprKind::Delete)) {
    const auto& inner = q.body->as<sp::StatementBody>().statement;
    return inner ? verdict_of(*inner) : ReadOnlyVerdict{false, StatementKind::Write};
  }
  QueryScan s = scan(q);
  if (s.changes_data) return {false, StatementKind::Write};
  return {!s.selects_into && !s.locks, StatementKind::Read};
}

ReadOnlyVerdict show_verdict(const sp::Show& s) {
  switch (s.show) {
    case sp::ShowKind::Variable:
    case sp::ShowKind::Create:
    case sp::ShowKind::Columns:
    case sp::ShowKind::Tables: return {true, StatementKind::Read};
    default: return {false, StatementKind::Unknown};
  }
}

ReadOnlyVerdict pragma_verdict(const sp::Pragma& p) {
  if (p.value) return {false, StatementKind::Utility};
  std::vector<std::string> parts;
  for (const auto& ident : p.name.parts) parts.push_back(ident.value);
  return {is_read_only_pragma(parts), StatementKind::Utility};
}

// CREATE, ALTER and DROP of these objects are DDL; of any other object, unknown.
ReadOnlyVerdict definition_verdict(const sp::Statement& s) {
  using O = sp::ObjectKind;
  O object = s.as<sp::UtilityStatement>().object;
  bool ddl = false;
  switch (s.kind) {
    case sp::StatementKind::Create:
      ddl = object == O::Table || object == O::View || object == O::MaterializedView || object == O::Index ||
            object == O::Extension || object == O::Schema || object == O::Database || object == O::Function ||
            object == O::Sequence || object == O::Type;
      break;
    case sp::StatementKind::Alter: ddl = object == O::Table || object == O::Index || object == O::View; break;
    default: ddl = object != O::Procedure && object != O::Trigger; break;  // DROP
  }
  return {false, ddl ? StatementKind::Ddl : StatementKind::Unknown};
}

ReadOnlyVerdict verdict_of(const sp::Statement& s) {
  using K = sp::StatementKind;
  switch (s.kind) {
    case K::Query: return query_verdict(*s.as<sp::QueryStatement>().query);
    case K::Show: return show_verdict(s.as<sp::Show>());
    case K::DescribeTable: return {true, StatementKind::Read};
    case K::Explain: {
      const auto& e = s.as<sp::Explain>();
      if (!e.analyze) return {true, StatementKind::Read};
      ReadOnlyVerdict inner = e.inner ? verdict_of(*e.inner) : ReadOnlyVerdict{};
      return inner.read_only ? ReadOnlyVerdict{true, StatementKind::Read} : ReadOnlyVerdict{false, inner.kind};
    }
    case K::Analyze: return {true, StatementKind::Utility};
    case K::Pragma: return pragma_verdict(s.as<sp::Pragma>());
    // RETURNING makes no write a read.
    case K::Insert:
    case K::Update:
    case K::Delete:
    case K::Merge:
    case K::Copy: return {false, StatementKind::Write};
    case K::Truncate: return {false, StatementKind::Ddl};
    case K::Create:
    case K::Alter:
    case K::Drop: return definition_verdict(s);
    case K::Begin:
    case K::SetTransaction:
    case K::Commit:
    case K::Rollback:
    case K::Savepoint:
    case K::ReleaseSavepoint: return {false, StatementKind::Tcl};
    case K::Call:
    case K::Attach:
    case K::SetVariable:
    case K::Use:
    case K::Grant:
    case K::Revoke: return {false, StatementKind::Utility};
    default: return {false, StatementKind::Unknown};
  }
}

class IntoScan : public sp::Visitor {
 public:
  bool found = false;
  sp::Visit set_expr(const sp::SetExpr& e) override {
    if (e.kind == sp::SetExprKind::Select && e.as<sp::Select>().into) {
      found = true;
      return sp::Visit::Stop;
    }
    return sp::Visit::Continue;
  }
};

}  // namespace

bool has_select_into(const sqlparse::SetExpr& body) {
  IntoScan s;
  sp::walk(body, s);
  return s.found;
}

sqlparse::Dialect grammar_for(SqlDialect dialect) {
  switch (dialect) {
    case SqlDialect::Postgres: return sp::Dialect::PostgreSql;
    case SqlDialect::MySql: return sp::Dialect::MySql;
    case SqlDialect::Sqlite: return sp::Dialect::Sqlite;
    case SqlDialect::SqlServer: return sp::Dialect::MsSql;
    default: return sp::Dialect::Generic;
  }
}

SelectShape classify_select_shape(std::string_view sql, SqlDialect dialect) {
  SelectShape shape;
  auto statements = parse_trimmed(sql, dialect);
  if (!statements || statements->empty() || (*statements)[0]->kind != sp::StatementKind::Query) return shape;
  const sp::Query& first = *(*statements)[0]->as<sp::QueryStatement>().query;
  shape.modifies_data = scan(first).changes_data;
  shape.has_row_limit = first.limit != nullptr || first.fetch.has_value();
  shape.single_read_query = statements->size() == 1 && !shape.modifies_data;
  return shape;
}

ReadOnlyVerdict is_read_only(std::string_view sql, SqlDialect dialect) {
  auto statements = parse_trimmed(sql, dialect);
  if (!statements || statements->size() != 1) return {false, StatementKind::Unknown};
  return verdict_of(*(*statements)[0]);
}

bool is_read_only_pragma(const std::vector<std::string>& name_parts) {
  if (name_parts.empty()) return false;
  std::string last = sql_text::ascii_lower(name_parts.back());
  for (auto name : kReadOnlyPragmas) {
    if (last == name) return true;
  }
  return false;
}

std::string strip_explain(std::string_view sql) {
  std::string_view text = sql_text::trim(sql);
  auto [pos, len] = sql_text::find_white_space(text);
  if (pos == std::string_view::npos) return std::string(text);
  if (pos == 7 && sql_text::ascii_lower(text.substr(0, 7)) == "explain") {
    return std::string(sql_text::trim_start(text.substr(pos + len)));
  }
  return std::string(text);
}

}  // namespace quorvelin::providers::sql_classifier
