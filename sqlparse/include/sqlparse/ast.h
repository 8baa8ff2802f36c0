// The syntax tree. One tree for every dialect; nodes a dialect cannot produce
// simply never appear. Every node carries the byte span of its source text, so a
// caller can print any clause back exactly as written (source_text(text, span)).
//
// Ownership: a Statement owns its whole subtree (unique_ptr). Nodes hold copies of
// identifier and literal texts, so a tree stays valid after the input text is gone;
// only spans refer back to it. Trees are immutable after parsing and may be read
// from several threads.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sqlparse/token.h"

namespace sqlparse {

struct Expr;
struct Query;
struct SetExpr;
struct Statement;
struct TableFactor;
using ExprPtr = std::unique_ptr<Expr>;
using QueryPtr = std::unique_ptr<Query>;
using SetExprPtr = std::unique_ptr<SetExpr>;
using StatementPtr = std::unique_ptr<Statement>;
using TableFactorPtr = std::unique_ptr<TableFactor>;

// ---------------------------------------------------------------- names

struct Ident {
  std::string value;  // without quotes, escapes resolved
  QuoteStyle quote = QuoteStyle::None;
  Span span;
  bool quoted() const { return quote != QuoteStyle::None; }
};

/// A possibly qualified name: a, s.a, db.s.a.
struct ObjectName {
  std::vector<Ident> parts;
  Span span;
  bool empty() const { return parts.empty(); }
  const Ident& last() const { return parts.back(); }
};

/// A type name as written (INT, varchar(20), Nullable(String), int[]).
struct DataType {
  std::string text;  // source text of the type
  Span span;
};

// ---------------------------------------------------------------- expressions

enum class ExprKind {
  Identifier,   // a, t.a, s.NEXTVAL
  Wildcard,     // *, t.*
  Literal,
  Parameter,
  Unary,        // prefix or postfix operator (NOT x, -x, x IS NULL)
  Binary,
  Function,
  Cast,
  Case,
  Between,
  InList,
  InSubquery,
  Like,         // LIKE, ILIKE, SIMILAR TO, GLOB, REGEXP, RLIKE, MATCH
  Exists,
  Subquery,     // (SELECT ...), ARRAY(SELECT ...)
  Quantified,   // = ANY (...), > ALL (...)
  Array,        // ARRAY[...], [...]
  Tuple,        // (a, b)
  Subscript,    // a[1], a[1:2]
  FieldAccess,  // (x).field, t.1 (ClickHouse tuple element)
  Interval,
  Collate,
  Nested,       // (x)
  Lambda,       // x -> x + 1 (ClickHouse)
  TypedString,  // DATE '2020-01-01'
};

struct Expr {
  explicit Expr(ExprKind k) : kind(k) {}
  virtual ~Expr() = default;
  Expr(const Expr&) = delete;
  Expr& operator=(const Expr&) = delete;

  const ExprKind kind;
  Span span;

  template <typename T>
  const T& as() const { return static_cast<const T&>(*this); }
};

struct IdentifierExpr : Expr {
  IdentifierExpr() : Expr(ExprKind::Identifier) {}
  std::vector<Ident> parts;  // one part: a column or name; more: compound
};

struct WildcardExpr : Expr {
  WildcardExpr() : Expr(ExprKind::Wildcard) {}
  std::vector<Ident> qualifier;  // empty for a bare *
};

enum class LiteralKind { Number, String, Boolean, Null, Default, Keyword };

struct LiteralExpr : Expr {
  LiteralExpr() : Expr(ExprKind::Literal) {}
  LiteralKind literal = LiteralKind::Number;
  StringStyle string_style = StringStyle::Plain;
  // Number: as written. String: the content. Boolean/Null/Default/Keyword: the
  // word upper-cased (Keyword: a word inside a special form, e.g. YEAR in EXTRACT).
  std::string value;
};

struct ParameterExpr : Expr {
  ParameterExpr() : Expr(ExprKind::Parameter) {}
  std::string text;  // as written: ?, $1, :name, @v, @@global.v, {p:UInt8}
};

struct UnaryExpr : Expr {
  UnaryExpr() : Expr(ExprKind::Unary) {}
  std::string op;  // upper-cased keywords: NOT, IS NULL, IS NOT TRUE, -, ~, PRIOR
  bool postfix = false;
  ExprPtr operand;
};

struct BinaryExpr : Expr {
  BinaryExpr() : Expr(ExprKind::Binary) {}
  std::string op;  // =, +, AND, OR, ||, ->>, @>, IS DISTINCT FROM, AT TIME ZONE ...
  // OPERATOR(schema.op) form (PostgreSQL): the qualified operator name.
  std::vector<Ident> operator_name;
  // True for an operator the dialect does not define itself: a PostgreSQL
  // operator outside the built-in set, or the OPERATOR(...) form.
  bool custom = false;
  ExprPtr left;
  ExprPtr right;
};

struct OrderByItem {
  ExprPtr expr;
  std::optional<bool> ascending;    // absent: not written
  std::optional<bool> nulls_first;  // absent: not written
  Span span;
};

struct WindowSpec {
  std::optional<Ident> base;  // OVER (w ORDER BY ...)
  std::vector<ExprPtr> partition_by;
  std::vector<OrderByItem> order_by;
  std::vector<ExprPtr> frame_bounds;  // expressions of ROWS/RANGE/GROUPS bounds
  Span frame;                         // source of the frame clause, empty when none
  Span span;
};

struct FunctionExpr : Expr {
  FunctionExpr() : Expr(ExprKind::Function) {}
  ObjectName name;              // parts keep their quoting
  bool has_parens = true;       // false for CURRENT_TIMESTAMP and the like
  bool distinct = false;
  // ClickHouse parametric aggregates: quantile(0.5)(x) has parameters [0.5].
  std::vector<ExprPtr> parameters;
  std::vector<ExprPtr> args;    // named arguments (a => 1) are Binary "=>"/":="
  std::vector<OrderByItem> order_by;      // inside the argument list
  std::vector<OrderByItem> within_group;  // WITHIN GROUP (ORDER BY ...)
  ExprPtr filter;                         // FILTER (WHERE ...)
  std::string null_treatment;             // IGNORE NULLS / RESPECT NULLS
  std::unique_ptr<WindowSpec> over;
  std::optional<Ident> over_name;         // OVER w
};

enum class CastStyle { Cast, TryCast, DoubleColon, Convert };

struct CastExpr : Expr {
  CastExpr() : Expr(ExprKind::Cast) {}
  CastStyle style = CastStyle::Cast;
  ExprPtr operand;
  DataType type;  // empty text for CONVERT(x USING charset)
  std::vector<ExprPtr> extra;  // CONVERT style argument, FORMAT of CAST
};

struct WhenClause {
  ExprPtr condition;
  ExprPtr result;
};

struct CaseExpr : Expr {
  CaseExpr() : Expr(ExprKind::Case) {}
  ExprPtr operand;  // CASE x WHEN ...; null for searched CASE
  std::vector<WhenClause> whens;
  ExprPtr else_result;
};

struct BetweenExpr : Expr {
  BetweenExpr() : Expr(ExprKind::Between) {}
  bool negated = false;
  ExprPtr operand, low, high;
};

struct InListExpr : Expr {
  InListExpr() : Expr(ExprKind::InList) {}
  bool negated = false;
  bool global = false;  // ClickHouse GLOBAL IN
  ExprPtr operand;
  std::vector<ExprPtr> list;  // IN t (ClickHouse table) is one Identifier
};

struct InSubqueryExpr : Expr {
  InSubqueryExpr() : Expr(ExprKind::InSubquery) {}
  bool negated = false;
  bool global = false;
  ExprPtr operand;
  QueryPtr query;
};

struct LikeExpr : Expr {
  LikeExpr() : Expr(ExprKind::Like) {}
  std::string op;  // LIKE, ILIKE, SIMILAR TO, GLOB, REGEXP, RLIKE, MATCH
  bool negated = false;
  ExprPtr operand, pattern, escape;
};

struct ExistsExpr : Expr {
  ExistsExpr() : Expr(ExprKind::Exists) {}
  bool negated = false;
  QueryPtr query;
};

struct SubqueryExpr : Expr {
  SubqueryExpr() : Expr(ExprKind::Subquery) {}
  bool array = false;  // ARRAY(SELECT ...)
  QueryPtr query;
};

struct QuantifiedExpr : Expr {
  QuantifiedExpr() : Expr(ExprKind::Quantified) {}
  std::string quantifier;  // ANY, ALL, SOME
  std::string op;          // the comparison
  ExprPtr left;
  ExprPtr right;  // a Subquery or an array expression
};

struct ArrayExpr : Expr {
  ArrayExpr() : Expr(ExprKind::Array) {}
  bool keyword = false;  // ARRAY[...] rather than [...]
  std::vector<ExprPtr> elements;
};

struct TupleExpr : Expr {
  TupleExpr() : Expr(ExprKind::Tuple) {}
  std::vector<ExprPtr> elements;
};

struct SubscriptExpr : Expr {
  SubscriptExpr() : Expr(ExprKind::Subscript) {}
  ExprPtr operand;
  ExprPtr index;  // lower bound of a slice; may be null in a[:2]
  ExprPtr upper;  // slice upper bound
  bool slice = false;
};

struct FieldAccessExpr : Expr {
  FieldAccessExpr() : Expr(ExprKind::FieldAccess) {}
  ExprPtr operand;
  Ident field;  // a name, or the number of a tuple element; "*" for (x).*
};

struct IntervalExpr : Expr {
  IntervalExpr() : Expr(ExprKind::Interval) {}
  ExprPtr value;
  std::string unit;  // upper-cased, e.g. DAY, YEAR TO MONTH; empty when none
};

struct CollateExpr : Expr {
  CollateExpr() : Expr(ExprKind::Collate) {}
  ExprPtr operand;
  ObjectName collation;
};

struct NestedExpr : Expr {
  NestedExpr() : Expr(ExprKind::Nested) {}
  ExprPtr inner;
};

struct LambdaExpr : Expr {
  LambdaExpr() : Expr(ExprKind::Lambda) {}
  std::vector<Ident> params;
  ExprPtr body;
};

struct TypedStringExpr : Expr {
  TypedStringExpr() : Expr(ExprKind::TypedString) {}
  DataType type;
  std::string value;
};

// ---------------------------------------------------------------- tables

struct TableAlias {
  Ident name;
  std::vector<Ident> columns;
  Span span;
};

enum class TableFactorKind {
  Table,       // a named table, possibly with arguments: generate_series(1, 3)
  Derived,     // (SELECT ...) [AS] a
  Function,    // LATERAL f(x), ROWS FROM, UNNEST(...)
  NestedJoin,  // (a JOIN b ON ...)
};

struct TableFactor {
  explicit TableFactor(TableFactorKind k) : kind(k) {}
  virtual ~TableFactor() = default;
  TableFactor(const TableFactor&) = delete;
  TableFactor& operator=(const TableFactor&) = delete;

  const TableFactorKind kind;
  Span span;
  std::optional<TableAlias> alias;

  template <typename T>
  const T& as() const { return static_cast<const T&>(*this); }
};

struct TableRef : TableFactor {
  TableRef() : TableFactor(TableFactorKind::Table) {}
  ObjectName name;
  bool has_args = false;      // written as name(args): a table-valued function
  std::vector<ExprPtr> args;
  // SQL Server WITH (NOLOCK, INDEX(i)) hints; a plain hint is a one-part Identifier.
  std::vector<ExprPtr> hints;
  // MySQL index hints (USE/FORCE/IGNORE INDEX ...), as written.
  std::vector<Span> index_hints;
  bool only = false;   // PostgreSQL ONLY t
  bool final = false;  // ClickHouse FINAL
  ExprPtr sample;      // ClickHouse SAMPLE ratio
  ExprPtr sample_offset;
  std::vector<ExprPtr> tablesample;  // TABLESAMPLE method(args) [REPEATABLE (seed)]
};

struct DerivedTable : TableFactor {
  DerivedTable() : TableFactor(TableFactorKind::Derived) {}
  bool lateral = false;
  QueryPtr query;
};

struct FunctionTable : TableFactor {
  FunctionTable() : TableFactor(TableFactorKind::Function) {}
  bool lateral = false;
  bool with_ordinality = false;
  std::vector<ExprPtr> calls;  // the function calls (ROWS FROM may hold several)
};

struct TableWithJoins;

struct NestedJoin : TableFactor {
  NestedJoin() : TableFactor(TableFactorKind::NestedJoin) {}
  std::unique_ptr<TableWithJoins> inner;
};

enum class JoinKind {
  Inner, Left, Right, Full, Cross, Semi, Anti, Asof, Any, Paste,
  CrossApply, OuterApply, Straight,
  ArrayJoin, LeftArrayJoin,  // ClickHouse ARRAY JOIN: items instead of a relation
};

struct SelectItem {
  ExprPtr expr;  // a Wildcard for * and t.*
  std::optional<Ident> alias;
  Span span;
};

struct Join {
  JoinKind kind = JoinKind::Inner;
  bool natural = false;
  bool global = false;  // ClickHouse GLOBAL JOIN
  TableFactorPtr relation;  // null for ARRAY JOIN
  std::vector<SelectItem> array_items;  // ARRAY JOIN arr AS a, ...
  ExprPtr on;
  std::vector<Ident> using_columns;
  Span span;
};

struct TableWithJoins {
  TableFactorPtr relation;
  std::vector<Join> joins;
  Span span;
};

// ---------------------------------------------------------------- queries

struct Cte {
  Ident name;
  std::vector<Ident> columns;
  std::optional<bool> materialized;
  QueryPtr query;  // its body may be an INSERT/UPDATE/DELETE (PostgreSQL)
  Span span;
};

struct With {
  bool recursive = false;
  std::vector<Cte> ctes;
  // ClickHouse WITH expr AS name, ... : expression aliases.
  std::vector<SelectItem> expressions;
  Span span;
};

struct Top {
  ExprPtr quantity;
  bool percent = false;
  bool with_ties = false;
  Span span;
};

enum class IntoKind { Table, Variables, Outfile, Dumpfile };

struct SelectInto {
  IntoKind kind = IntoKind::Table;
  bool temporary = false;
  bool unlogged = false;
  ObjectName table;                // Table
  std::vector<ExprPtr> variables;  // Variables
  ExprPtr file;                    // Outfile/Dumpfile
  Span span;
};

enum class SetExprKind {
  Select,
  SetOperation,
  Query,   // a parenthesised query
  Values,
  Table,   // TABLE t
  Insert,  // the body of WITH ... INSERT, or a data-modifying CTE
  Update,
  Delete,
};

struct SetExpr {
  explicit SetExpr(SetExprKind k) : kind(k) {}
  virtual ~SetExpr() = default;
  SetExpr(const SetExpr&) = delete;
  SetExpr& operator=(const SetExpr&) = delete;

  const SetExprKind kind;
  Span span;

  template <typename T>
  const T& as() const { return static_cast<const T&>(*this); }
};

struct NamedWindow {
  Ident name;
  WindowSpec spec;
};

struct Select : SetExpr {
  Select() : SetExpr(SetExprKind::Select) {}
  bool distinct = false;
  std::vector<ExprPtr> distinct_on;
  std::optional<Top> top;
  std::vector<std::string> modifiers;  // MySQL SQL_NO_CACHE, STRAIGHT_JOIN, ...
  std::vector<SelectItem> projection;
  std::optional<SelectInto> into;
  std::vector<TableWithJoins> from;
  ExprPtr prewhere;
  ExprPtr where;
  std::vector<ExprPtr> group_by;
  bool group_by_all = false;
  std::vector<std::string> group_by_modifiers;  // WITH ROLLUP, WITH CUBE, WITH TOTALS
  ExprPtr having;
  std::vector<NamedWindow> windows;
  ExprPtr qualify;
};

enum class SetOperator { Union, Except, Intersect, Minus };

struct SetOperation : SetExpr {
  SetOperation() : SetExpr(SetExprKind::SetOperation) {}
  SetOperator op = SetOperator::Union;
  std::string quantifier;  // "", ALL, DISTINCT
  SetExprPtr left;
  SetExprPtr right;
};

struct QueryBody : SetExpr {
  QueryBody() : SetExpr(SetExprKind::Query) {}
  QueryPtr query;
};

struct Values : SetExpr {
  Values() : SetExpr(SetExprKind::Values) {}
  bool row_keyword = false;  // MySQL VALUES ROW(...)
  std::vector<std::vector<ExprPtr>> rows;
};

struct TableBody : SetExpr {
  TableBody() : SetExpr(SetExprKind::Table) {}
  ObjectName name;
};

/// An INSERT, UPDATE or DELETE used as a query body.
struct StatementBody : SetExpr {
  explicit StatementBody(SetExprKind k) : SetExpr(k) {}
  StatementPtr statement;
};

struct Fetch {
  ExprPtr quantity;  // null for FETCH FIRST ROW ONLY
  bool percent = false;
  bool with_ties = false;
  Span span;
};

enum class LockStrength { Update, NoKeyUpdate, Share, KeyShare, ShareMode };

struct LockClause {
  LockStrength strength = LockStrength::Update;
  std::vector<ObjectName> of;
  std::string wait;  // "", NOWAIT, SKIP LOCKED
  Span span;
};

struct Setting {
  Ident name;
  ExprPtr value;
  Span span;
};

struct Query {
  std::unique_ptr<With> with;
  SetExprPtr body;
  std::vector<OrderByItem> order_by;
  ExprPtr limit;             // LIMIT n, or the n of LIMIT m, n
  ExprPtr limit_offset;      // the m of MySQL LIMIT m, n
  std::vector<ExprPtr> limit_by;  // ClickHouse LIMIT n BY exprs (limit is n)
  ExprPtr offset;
  std::optional<Fetch> fetch;
  std::vector<LockClause> locks;
  std::vector<Setting> settings;  // ClickHouse SETTINGS
  std::optional<Ident> format;    // ClickHouse FORMAT name
  std::vector<Span> for_clauses;  // SQL Server FOR XML / FOR JSON, as written
  std::vector<Span> options;      // SQL Server OPTION (...), as written
  std::vector<std::string> option_words;  // the words inside those, as written
  Span span;
};

// ---------------------------------------------------------------- statements

enum class StatementKind {
  Query,
  Insert,
  Update,
  Delete,
  Merge,
  Explain,        // EXPLAIN [ANALYZE] <statement>
  DescribeTable,  // DESCRIBE t, DESC t, EXPLAIN t
  Show,
  Pragma,
  Attach,
  Detach,
  Analyze,
  Vacuum,
  Truncate,
  Create,
  Alter,
  Drop,
  Rename,
  Call,
  Copy,
  SetVariable,
  SetRole,
  SetTimeZone,
  SetNames,
  SetTransaction,
  Use,
  Begin,
  Commit,
  Rollback,
  Savepoint,
  ReleaseSavepoint,
  Grant,
  Revoke,
  CommentOn,
  Declare,
  Fetch,
  Close,
  Prepare,
  Execute,
  Deallocate,
  Kill,
  LockTables,
  UnlockTables,
  Lock,
  Flush,
  Discard,
  Listen,
  Notify,
  Unlisten,
  Optimize,
  Reindex,
  Checkpoint,
  Reset,
  Load,
  Cache,
  Uncache,
  System,  // ClickHouse SYSTEM ...
  Exists,  // ClickHouse EXISTS TABLE t
  Check,   // CHECK TABLE
  Repair,
  Install,
  Handler,
};

/// Stable name of a kind, e.g. "Query", "SetVariable".
std::string_view statement_kind_name(StatementKind kind);

struct Statement {
  explicit Statement(StatementKind k) : kind(k) {}
  virtual ~Statement() = default;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  const StatementKind kind;
  Span span;  // without the terminating semicolon

  template <typename T>
  const T& as() const { return static_cast<const T&>(*this); }
};

struct QueryStatement : Statement {
  QueryStatement() : Statement(StatementKind::Query) {}
  QueryPtr query;
};

struct Assignment {
  std::vector<ObjectName> targets;  // one, or several for (a, b) = (...)
  ExprPtr value;
  Span span;  // "col = expr" as written
};

struct OnConflict {
  std::vector<Ident> columns;    // ON CONFLICT (a, b)
  Ident constraint;              // ON CONFLICT ON CONSTRAINT c
  ExprPtr target_where;
  bool do_nothing = false;
  std::vector<Assignment> assignments;  // DO UPDATE SET / ON DUPLICATE KEY UPDATE
  ExprPtr where;
  Span span;
};

struct Insert : Statement {
  Insert() : Statement(StatementKind::Insert) {}
  bool replace = false;     // REPLACE INTO, INSERT OR REPLACE
  std::string or_action;    // SQLite INSERT OR <action>, upper-cased
  bool ignore = false;      // MySQL INSERT IGNORE
  bool overwrite = false;
  std::vector<std::string> modifiers;  // LOW_PRIORITY, DELAYED, HIGH_PRIORITY
  ObjectName table;
  ExprPtr table_function;   // ClickHouse INSERT INTO FUNCTION f(...)
  std::optional<TableAlias> alias;
  std::vector<Ident> columns;
  QueryPtr source;          // VALUES or a query; null for DEFAULT VALUES, SET, FORMAT
  bool default_values = false;
  std::vector<Assignment> set;  // MySQL INSERT ... SET a = 1
  std::vector<Setting> settings;
  std::optional<Ident> format;  // ClickHouse INSERT ... FORMAT name <data>
  Span format_data;
  std::unique_ptr<OnConflict> on_conflict;  // also MySQL ON DUPLICATE KEY UPDATE
  std::vector<SelectItem> output;     // SQL Server OUTPUT
  std::vector<SelectItem> returning;
};

struct Update : Statement {
  Update() : Statement(StatementKind::Update) {}
  std::string or_action;
  std::vector<std::string> modifiers;
  std::optional<Top> top;
  TableWithJoins table;
  std::vector<Assignment> assignments;
  std::vector<SelectItem> output;
  std::vector<TableWithJoins> from;
  ExprPtr where;
  std::vector<OrderByItem> order_by;
  ExprPtr limit;
  std::vector<SelectItem> returning;
};

struct Delete : Statement {
  Delete() : Statement(StatementKind::Delete) {}
  std::vector<std::string> modifiers;
  std::optional<Top> top;
  std::vector<ObjectName> tables;  // MySQL DELETE t1, t2 FROM ...
  std::vector<TableWithJoins> from;
  std::vector<TableWithJoins> using_tables;
  std::vector<SelectItem> output;
  ExprPtr where;
  std::vector<OrderByItem> order_by;
  ExprPtr limit;
  std::vector<SelectItem> returning;
};

enum class MergeActionKind { Update, Delete, Insert, DoNothing };

struct MergeClause {
  std::string match;  // MATCHED, NOT MATCHED, NOT MATCHED BY SOURCE, NOT MATCHED BY TARGET
  ExprPtr condition;
  MergeActionKind action = MergeActionKind::DoNothing;
  std::vector<Assignment> assignments;
  std::vector<Ident> columns;
  std::vector<ExprPtr> values;
  Span span;
};

struct Merge : Statement {
  Merge() : Statement(StatementKind::Merge) {}
  TableFactorPtr target;
  TableFactorPtr source;
  ExprPtr on;
  std::vector<MergeClause> clauses;
  std::vector<SelectItem> output;
};

struct Explain : Statement {
  Explain() : Statement(StatementKind::Explain) {}
  bool analyze = false;
  bool query_plan = false;  // SQLite EXPLAIN QUERY PLAN
  std::vector<std::string> options;  // upper-cased option words
  StatementPtr inner;
};

struct DescribeTable : Statement {
  DescribeTable() : Statement(StatementKind::DescribeTable) {}
  std::string keyword;  // DESCRIBE, DESC or EXPLAIN
  ObjectName table;
  std::optional<Ident> column;
};

enum class ShowKind {
  Variable,   // SHOW name (PostgreSQL and generic)
  All,        // SHOW ALL
  Tables,
  Columns,
  Create,     // SHOW CREATE <object> name
  Databases,
  Schemas,
  Status,
  Variables,
  Functions,
  Views,
  Collation,
  Other,      // another MySQL/ClickHouse SHOW form, words kept in `words`
};

struct Show : Statement {
  Show() : Statement(StatementKind::Show) {}
  ShowKind show = ShowKind::Other;
  std::vector<std::string> words;  // the upper-cased keywords after SHOW
  ObjectName name;   // the variable, the object of SHOW CREATE, the table of SHOW COLUMNS
  ObjectName from;   // FROM/IN db
  ExprPtr like;
  ExprPtr where;
};

struct Pragma : Statement {
  Pragma() : Statement(StatementKind::Pragma) {}
  ObjectName name;
  ExprPtr value;           // null without a value
  bool call_form = false;  // PRAGMA name(value) rather than name = value
};

struct Attach : Statement {
  Attach() : Statement(StatementKind::Attach) {}
  ExprPtr file;
  Ident schema;
  ExprPtr key;  // KEY expr
};

struct SetVariable : Statement {
  SetVariable() : Statement(StatementKind::SetVariable) {}
  std::string scope;  // SESSION, LOCAL, GLOBAL, PERSIST ... upper-cased, or ""
  std::vector<Assignment> assignments;  // value may be a Literal Keyword (ON, DEFAULT)
};

struct Call : Statement {
  Call() : Statement(StatementKind::Call) {}
  ExprPtr call;  // a Function expression
};

struct Use : Statement {
  Use() : Statement(StatementKind::Use) {}
  ObjectName name;
};

enum class ObjectKind {
  None, Table, View, MaterializedView, Index, Schema, Database, Function, Procedure,
  Sequence, Type, Extension, Role, User, Trigger, VirtualTable, Policy, Secret,
  Domain, Event, Server, Tablespace, Dictionary, Rule, Collation, Aggregate,
  Operator, Publication, Subscription, Statistics, Other,
};

std::string_view object_kind_name(ObjectKind kind);

/// Every statement the tree represents by its header: DDL, privileges, session
/// and transaction control, utilities. The remainder after the header is kept as
/// a span; a query inside it (CREATE ... AS, CREATE VIEW, COPY (query)) is parsed.
struct UtilityStatement : Statement {
  explicit UtilityStatement(StatementKind k) : Statement(k) {}
  ObjectKind object = ObjectKind::None;
  std::string object_word;  // the object keyword(s) as upper-cased text
  bool temporary = false;
  bool or_replace = false;
  bool if_exists = false;
  bool if_not_exists = false;
  std::vector<ObjectName> names;  // the objects named by the header
  Ident label;                    // savepoint, cursor, prepared statement name
  QueryPtr query;                 // nested query, when there is one
  StatementPtr inner;             // PREPARE name AS <statement>
  Span rest;                      // the text after the header, not parsed
};

}  // namespace sqlparse
