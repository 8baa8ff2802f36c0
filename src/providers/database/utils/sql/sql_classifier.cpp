#include "providers/database/utils/sql/sql_classifier.h"

#include <algorithm>
#include <array>
#include <span>

#include <sqlparse/parser.h>
#include <sqlparse/visitor.h>

#include "providers/database/utils/sql/sql_text.h"

namespace quorvelin::providers::sql_classifier {
namespace {

using domain::StatementKind;
namespace sp = sqlparse;

// Pragmas that only report when given no value: the settings' read forms and the
// listings. Given a value in either form (name = v, name(v)) most of them set it.
constexpr auto kReadOnlyPragmas = std::to_array<std::string_view>({
    "database_list", "collation_list", "compile_options", "pragma_list", "function_list", "module_list",
    "user_version", "schema_version", "data_version", "freelist_count", "page_count", "page_size",
    "journal_mode", "cache_size", "auto_vacuum", "application_id", "busy_timeout", "encoding",
    "analysis_limit", "automatic_index", "cache_spill", "cell_size_check", "checkpoint_fullfsync",
    "defer_foreign_keys", "foreign_keys", "fullfsync", "hard_heap_limit", "soft_heap_limit",
    "ignore_check_constraints", "journal_size_limit", "legacy_alter_table", "locking_mode", "max_page_count",
    "mmap_size", "query_only", "read_uncommitted", "recursive_triggers", "reverse_unordered_selects",
    "secure_delete", "synchronous", "temp_store", "threads", "trusted_schema", "wal_autocheckpoint",
});
// Pragmas whose argument names what to look at (a table, an index, a count of
// errors to report) and which only read whatever it is.
constexpr auto kLookingPragmas = std::to_array<std::string_view>({
    "table_info", "table_xinfo", "table_list", "index_list", "index_info", "index_xinfo", "foreign_key_list",
    "foreign_key_check", "integrity_check", "quick_check",
});

// PostgreSQL settings that shape only this session's reading: where names are
// looked up, how long it waits, how values are shown, how the planner plans.
// Never the read-only switches, the role or identity, anything that loads code,
// nor what our own decoding of the answers depends on (client_encoding,
// bytea_output, standard_conforming_strings).
constexpr auto kSessionSettings = std::to_array<std::string_view>({
    "search_path", "statement_timeout", "lock_timeout", "idle_in_transaction_session_timeout",
    "idle_session_timeout", "timezone", "datestyle", "intervalstyle", "extra_float_digits", "application_name",
    "work_mem", "hash_mem_multiplier", "temp_buffers", "random_page_cost", "seq_page_cost", "cpu_tuple_cost",
    "cpu_index_tuple_cost", "cpu_operator_cost", "parallel_setup_cost", "parallel_tuple_cost",
    "effective_cache_size", "effective_io_concurrency", "jit", "jit_above_cost", "jit_inline_above_cost",
    "jit_optimize_above_cost", "max_parallel_workers_per_gather", "plan_cache_mode", "default_statistics_target",
    "from_collapse_limit", "join_collapse_limit", "constraint_exclusion", "cursor_tuple_fraction", "geqo",
    "geqo_threshold", "geqo_effort", "lc_monetary", "lc_numeric", "lc_time", "default_text_search_config",
    "xmloption", "xmlbinary", "gin_fuzzy_search_limit", "transform_null_equals", "array_nulls",
    "default_transaction_isolation", "row_security", "recursive_worktable_factor", "min_parallel_table_scan_size",
    "min_parallel_index_scan_size", "client_min_messages",
});

bool session_setting(std::string_view name) {
  const std::string lower = sql_text::ascii_lower(name);
  if (lower.starts_with("enable_")) return true;  // the planner's method switches
  return std::find(kSessionSettings.begin(), kSessionSettings.end(), lower) != kSessionSettings.end();
}

// SET or RESET of one session setting: runs on a read-only connection as a read.
ReadOnlyVerdict postgres_setting_verdict(const sp::Statement& statement, std::string_view text) {
  if (statement.kind == sp::StatementKind::SetTimeZone) return {true, StatementKind::Utility};
  if (statement.kind == sp::StatementKind::SetVariable) {
    const auto& set = statement.as<sp::SetVariable>();
    bool all = !set.assignments.empty();
    for (const auto& a : set.assignments) {
      all = all && a.targets.size() == 1 && a.targets[0].parts.size() == 1 &&
            session_setting(a.targets[0].parts[0].value);
    }
    return {all, StatementKind::Utility};
  }
  // RESET name: the one word after the keyword, as written.
  std::string_view rest = text.substr(std::min(text.size(), statement.span.begin + 5),
                                      statement.span.size() > 5 ? statement.span.size() - 5 : 0);
  rest = sql_text::trim(rest);
  const bool one_word = !rest.empty() && std::all_of(rest.begin(), rest.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
  return {one_word && session_setting(rest), StatementKind::Utility};
}

// PostgreSQL's large-object functions that write: a read-only transaction lets
// them create and change objects, so the engine cannot be left to refuse them.
constexpr std::array<std::string_view, 11> kLargeObjectWriters{
    "lo_create", "lo_creat", "lo_import", "lo_export", "lo_from_bytea", "lo_unlink",
    "lo_put",    "lo_truncate", "lo_truncate64", "lo_open", "lowrite"};

bool writes_large_objects(const sp::ObjectName& function) {
  if (function.parts.empty()) return false;
  const std::string name = sql_text::ascii_lower(function.parts.back().value);
  return std::find(kLargeObjectWriters.begin(), kLargeObjectWriters.end(), name) != kLargeObjectWriters.end();
}

// Finds what keeps a query from being a plain read, anywhere in its tree.
class QueryScan : public sp::Visitor {
 public:
  bool changes_data = false;  // INSERT, UPDATE, DELETE or MERGE, or RETURNING
  bool selects_into = false;
  bool locks = false;

  sp::Visit expr(const sp::Expr& e) override {
    if (e.kind == sp::ExprKind::Function && writes_large_objects(e.as<sp::FunctionExpr>().name)) {
      changes_data = true;
    }
    return sp::Visit::Continue;
  }
  // FROM f(...), a table-valued call.
  sp::Visit table_factor(const sp::TableFactor& t) override {
    if (t.kind == sp::TableFactorKind::Table) {
      const auto& ref = t.as<sp::TableRef>();
      if (ref.has_args && writes_large_objects(ref.name)) changes_data = true;
    }
    return sp::Visit::Continue;
  }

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

bool listed_pragma(std::string_view name, std::span<const std::string_view> list) {
  const std::string lower = sql_text::ascii_lower(name);
  return std::find(list.begin(), list.end(), lower) != list.end();
}

ReadOnlyVerdict pragma_verdict(const sp::Pragma& p) {
  if (p.name.parts.empty()) return {false, StatementKind::Utility};
  const std::string_view name = p.name.parts.back().value;
  if (p.value) return {p.call_form && listed_pragma(name, kLookingPragmas), StatementKind::Utility};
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
    // Statistics are written (PostgreSQL, SQLite, MariaDB's ANALYZE TABLE); the
    // MySQL family's ANALYZE <statement> is judged in is_read_only.
    case K::Analyze: return {false, StatementKind::Utility};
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

sqlparse::Dialect dialect_for(SqlDialect dialect) {
  switch (dialect) {
    case SqlDialect::Postgres: return sp::Dialect::PostgreSql;
    case SqlDialect::MySql: return sp::Dialect::MySql;
    case SqlDialect::Sqlite: return sp::Dialect::Sqlite;
    case SqlDialect::SqlServer: return sp::Dialect::MsSql;
    case SqlDialect::ClickHouse: return sp::Dialect::ClickHouse;
    case SqlDialect::Oracle: break;
  }
  return sp::Dialect::Generic;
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

std::optional<std::string_view> analyzed_statement(std::string_view sql);

ReadOnlyVerdict is_read_only(std::string_view sql, SqlDialect dialect) {
  auto statements = parse_trimmed(sql, dialect);
  if (!statements || statements->size() != 1) return {false, StatementKind::Unknown};
  const sp::Statement& statement = *(*statements)[0];
  if (statement.kind == sp::StatementKind::Analyze && dialect == SqlDialect::MySql) {
    // MariaDB's ANALYZE runs the statement it is given: as much a read as that one.
    auto inner = analyzed_statement(sql);
    if (!inner) return {false, StatementKind::Utility};
    ReadOnlyVerdict verdict = is_read_only(*inner, dialect);
    return verdict.read_only ? ReadOnlyVerdict{true, StatementKind::Read} : ReadOnlyVerdict{false, verdict.kind};
  }
  if (dialect == SqlDialect::Postgres &&
      (statement.kind == sp::StatementKind::SetVariable || statement.kind == sp::StatementKind::SetTimeZone ||
       statement.kind == sp::StatementKind::Reset)) {
    return postgres_setting_verdict(statement, sql_text::trim(sql));
  }
  return verdict_of(statement);
}

bool is_read_only_pragma(const std::vector<std::string>& name_parts) {
  if (name_parts.empty()) return false;
  return listed_pragma(name_parts.back(), kReadOnlyPragmas) || listed_pragma(name_parts.back(), kLookingPragmas);
}

namespace {

// Skips white space (Unicode, as trim does) and comments; a comment left open
// swallows the rest of the text.
std::string_view skip_blank(std::string_view text, SqlDialect dialect) {
  for (;;) {
    text = sql_text::trim_start(text);
    if (text.starts_with("--") || (dialect == SqlDialect::MySql && text.starts_with('#'))) {
      auto end = text.find('\n');
      text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    } else if (text.starts_with("/*")) {
      auto end = text.find("*/", 2);
      text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 2);
    } else {
      return text;
    }
  }
}

bool is_word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// The leading word (letters, digits, underscores), or empty.
std::string_view leading_word(std::string_view text) {
  std::size_t n = 0;
  while (n < text.size() && is_word_char(text[n])) ++n;
  return text.substr(0, n);
}

// Removes `word` (ASCII case-insensitive) when it is the whole leading word.
bool take_word(std::string_view& text, std::string_view word, SqlDialect dialect) {
  std::string_view head = leading_word(text);
  if (head.size() != word.size() || sql_text::ascii_lower(head) != word) return false;
  text = skip_blank(text.substr(head.size()), dialect);
  return true;
}

// Removes one balanced parenthesised group; quotes inside are not looked at,
// which EXPLAIN option lists do not need.
bool take_group(std::string_view& text, SqlDialect dialect) {
  if (!text.starts_with('(')) return false;
  int depth = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '(') ++depth;
    if (text[i] == ')' && --depth == 0) {
      text = skip_blank(text.substr(i + 1), dialect);
      return true;
    }
  }
  return false;
}

// MySQL's FORMAT=name, white space allowed around the sign.
bool take_format(std::string_view& text) {
  std::string_view rest = text;
  if (!take_word(rest, "format", SqlDialect::MySql) || !rest.starts_with('=')) return false;
  rest = skip_blank(rest.substr(1), SqlDialect::MySql);
  std::string_view value = leading_word(rest);
  if (value.empty()) return false;
  text = skip_blank(rest.substr(value.size()), SqlDialect::MySql);
  return true;
}

// ClickHouse settings after the kind: name = value[, name = value ...].
bool take_clickhouse_settings(std::string_view& text) {
  bool any = false;
  for (;;) {
    std::string_view rest = text;
    std::string_view name = leading_word(rest);
    if (name.empty()) return any;
    rest = skip_blank(rest.substr(name.size()), SqlDialect::ClickHouse);
    if (!rest.starts_with('=')) return any;
    rest = skip_blank(rest.substr(1), SqlDialect::ClickHouse);
    std::string_view value = leading_word(rest);
    if (value.empty()) return any;
    text = skip_blank(rest.substr(value.size()), SqlDialect::ClickHouse);
    any = true;
    if (!text.starts_with(',')) return true;
    text = skip_blank(text.substr(1), SqlDialect::ClickHouse);
  }
}

// The engine's own EXPLAIN options, which would otherwise be doubled or clash
// with the form the caller puts in front.
void take_options(std::string_view& text, SqlDialect dialect) {
  switch (dialect) {
    case SqlDialect::Postgres:
      while (take_group(text, dialect) || take_word(text, "analyze", dialect) || take_word(text, "analyse", dialect) ||
             take_word(text, "verbose", dialect)) {
      }
      return;
    case SqlDialect::MySql:
      while (take_format(text) || take_word(text, "analyze", dialect) || take_word(text, "extended", dialect) ||
             take_word(text, "partitions", dialect)) {
      }
      return;
    case SqlDialect::Sqlite: {
      std::string_view rest = text;
      if (take_word(rest, "query", dialect) && take_word(rest, "plan", dialect)) text = rest;
      return;
    }
    case SqlDialect::ClickHouse: {
      std::string_view two = text;
      if ((take_word(two, "query", dialect) && take_word(two, "tree", dialect)) ||
          (two = text, take_word(two, "table", dialect) && take_word(two, "override", dialect))) {
        text = two;
      } else {
        for (std::string_view kind : {"ast", "syntax", "plan", "pipeline", "estimate"}) {
          if (take_word(text, kind, dialect)) break;
        }
      }
      take_clickhouse_settings(text);
      return;
    }
    case SqlDialect::SqlServer:
    case SqlDialect::Oracle: return;
  }
}

}  // namespace

// The statement after MariaDB's ANALYZE [FORMAT=name], or absent for ANALYZE
// TABLE and its LOCAL / NO_WRITE_TO_BINLOG forms.
std::optional<std::string_view> analyzed_statement(std::string_view sql) {
  std::string_view text = skip_blank(sql_text::trim(sql), SqlDialect::MySql);
  if (!take_word(text, "analyze", SqlDialect::MySql)) return std::nullopt;
  take_format(text);
  for (std::string_view word : {"table", "tables", "local", "no_write_to_binlog"}) {
    std::string_view rest = text;
    if (take_word(rest, word, SqlDialect::MySql)) return std::nullopt;
  }
  if (text.empty()) return std::nullopt;
  return text;
}

std::string strip_explain(std::string_view sql, SqlDialect dialect) {
  std::string_view text = skip_blank(sql_text::trim(sql), dialect);
  std::string_view head = leading_word(text);
  if (head.size() != 7 || sql_text::ascii_lower(head) != "explain") return std::string(sql_text::trim(sql));
  std::string_view rest = text.substr(7);
  // EXPLAIN(...) needs no space before its options; anything else glued to the
  // word makes it some other word.
  if (!rest.empty() && rest.front() != '(' && sql_text::trim_start(rest).size() == rest.size()) {
    return std::string(sql_text::trim(sql));
  }
  rest = skip_blank(rest, dialect);
  take_options(rest, dialect);
  if (rest.empty()) return std::string(sql_text::trim(sql));
  return std::string(sql_text::trim_end(rest));
}

}  // namespace quorvelin::providers::sql_classifier
