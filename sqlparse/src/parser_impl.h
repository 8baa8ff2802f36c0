// The recursive-descent parser behind sqlparse::parse. Errors are raised as an
// internal exception and turned into an Error at the entry point; nothing of it
// leaves the library.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "lexer.h"
#include "token_buffer.h"
#include "sqlparse/ast.h"
#include "sqlparse/parser.h"

namespace sqlparse::detail {

// Carries an Error from the point of failure up to parse, which catches it. It is thrown for
// lexical errors, syntax errors and excessive depth alike.
struct Failure {
  Error error;
};

/// Upper-cased copy of a short word, for keyword tables.
struct Upper {
  // Not null-terminated; n alone marks the end.
  char buf[40];
  std::size_t n = 0;
  explicit Upper(std::string_view s);
  // Points into this object, so the view must not outlive it. Keep the Upper in a named variable
  // instead of calling view on a temporary.
  std::string_view view() const { return {buf, n}; }
};

// Holds the state of one parse: the cursor, the token buffer and the nesting depth. Methods signal
// errors by throwing Failure, so a returned node never stands for a failed parse.
class Parser {
 public:
  Parser(std::string_view text, Dialect dialect, ParseOptions options);
  Statements parse_all();

  // ---- token access
  const Token& peek(std::size_t k = 0) {
    // Fast path for tokens already buffered. The reference stays valid while more tokens are read,
    // until parse_all drops the statement's tokens.
    if (pos_ + k < tokens_.size()) return tokens_[pos_ + k];
    return peek_slow(k);
  }
  const Token& peek_slow(std::size_t k);
  const Token& next();
  // An index into the buffer, meaningful only within the current statement, because parse_all
  // renumbers the tokens after each one. Going back with rewind reads the buffered tokens again
  // without lexing them twice.
  std::size_t mark() const { return pos_; }
  void rewind(std::size_t m) { pos_ = m; }
  std::size_t prev_end() const { return prev_end_; }
  // Peeks, so it may run the lexer and throw. Take the offset before consuming the first token of
  // a node and pass it to span_from afterwards.
  std::size_t start() { return peek().span.begin; }
  // Ends at the last consumed token. If nothing was consumed since begin, the span is empty
  // instead of reversed: begin 12 with prev_end_ 10 gives 12 to 12.
  Span span_from(std::size_t begin) const { return {begin, prev_end_ < begin ? begin : prev_end_}; }

  bool is_kw(const Token& t, std::string_view kw) const {
    // The kind check keeps a quoted name such as "select" from being read as a keyword; unquoted
    // words match in any case.
    return t.kind == TokenKind::Word && iequals(t.value, kw);
  }
  bool peek_kw(std::string_view kw, std::size_t k = 0) { return is_kw(peek(k), kw); }
  bool peek_kws(std::initializer_list<std::string_view> kws);
  bool accept_kw(std::string_view kw);
  bool accept_kws(std::initializer_list<std::string_view> kws);
  void expect_kw(std::string_view kw);
  void expect_kws(std::initializer_list<std::string_view> kws);
  bool peek_is(TokenKind k, std::size_t ahead = 0) { return peek(ahead).kind == k; }
  bool accept(TokenKind k);
  void expect(TokenKind k, std::string_view what);
  bool peek_op(std::string_view op, std::size_t k = 0);
  bool accept_op(std::string_view op);
  void expect_op(std::string_view op);
  // Looks without consuming; the semicolon is left to the loop in parse_all.
  bool at_statement_end() { return peek_is(TokenKind::Semicolon) || peek_is(TokenKind::End); }

  [[noreturn]] void fail(const std::string& message);
  [[noreturn]] void fail_expected(std::string_view what);
  [[noreturn]] void fail_depth();

  // Place one at the top of a recursive method to bound the recursion and so the use of the stack.
  // With max_depth_ at 2, two nested guards pass and the third throws.
  struct DepthGuard {
    Parser& p;
    explicit DepthGuard(Parser& parser) : p(parser) {
      if (++p.depth_ > p.max_depth_) p.fail_depth();
    }
    ~DepthGuard() { --p.depth_; }
  };
  // Operator chains build left-deep trees without recursion; each link counts
  // towards the depth bound so that later walks of the tree stay bounded too.
  struct ChainGuard {
    Parser& p;
    std::size_t links = 0;
    explicit ChainGuard(Parser& parser) : p(parser) {}
    void add() {
      // Counted before the check: if fail_depth throws, the destructor still runs and gives back
      // this link as well.
      ++links;
      if (++p.depth_ > p.max_depth_) p.fail_depth();
    }
    // Returns all links at once. After three calls to add, depth_ drops by 3 when the chain is
    // finished.
    ~ChainGuard() { p.depth_ -= links; }
  };

  Dialect dialect() const { return dialect_; }
  bool pg() const { return dialect_ == Dialect::PostgreSql; }
  bool mysql() const { return is_mysql(dialect_); }
  bool sqlite() const { return dialect_ == Dialect::Sqlite; }
  bool mssql() const { return dialect_ == Dialect::MsSql; }
  bool clickhouse() const { return dialect_ == Dialect::ClickHouse; }
  bool generic() const { return dialect_ == Dialect::Generic; }
  std::string_view text() const { return text_; }

  // ---- names
  bool peek_identifier(std::size_t k = 0);
  Ident parse_identifier();
  Ident ident_from(const Token& t);
  ObjectName parse_object_name();
  std::vector<Ident> parse_ident_list_in_parens();
  bool is_reserved_for_column(const Token& t) const;
  bool is_reserved_for_alias(const Token& t) const;
  bool starts_mssql_statement(const Token& t) const;
  // table_context is true for the alias of a table and false for that of a column; the two differ
  // in whether a string or a reserved word is accepted.
  std::optional<Ident> parse_optional_alias(bool table_context);
  std::optional<TableAlias> parse_optional_table_alias();

  // ---- expressions (parse_expr.cpp)
  ExprPtr parse_expr();
  ExprPtr parse_subexpr(int precedence);
  ExprPtr parse_prefix();
  ExprPtr parse_infix(ExprPtr left, int precedence);
  int next_precedence();
  ExprPtr parse_postfix_chain(ExprPtr expr);
  ExprPtr parse_paren_expr();
  ExprPtr parse_word_expr();
  // The caller has already parsed the name and passes the offset where it began; CALL uses it this
  // way.
  ExprPtr parse_function_call(ObjectName name, std::size_t begin);
  ExprPtr parse_special_function(const Token& word, std::size_t begin);
  ExprPtr parse_case();
  ExprPtr parse_cast(CastStyle style);
  ExprPtr parse_interval();
  ExprPtr parse_array_literal(bool keyword, std::size_t begin);
  ExprPtr parse_literal_token();
  std::unique_ptr<WindowSpec> parse_window_spec();
  void parse_window_frame(WindowSpec& spec);
  std::vector<ExprPtr> parse_expr_list();
  std::vector<ExprPtr> parse_paren_expr_list();
  DataType parse_data_type();
  bool starts_query(std::size_t k = 0);
  bool paren_starts_query();
  bool query_ahead(std::size_t k);
  QueryPtr unwrap_parenthesised(QueryPtr q);
  ExprPtr subquery_operand(QueryPtr q);
  ExprPtr parse_subexpr_from(ExprPtr left, int precedence);
  void skip_balanced();

  // ---- queries (parse_query.cpp)
  QueryPtr parse_query();
  QueryPtr parse_query_after_with(std::unique_ptr<With> with, std::size_t begin, bool statement_body);
  Span take_raw_rest();
  std::unique_ptr<With> parse_with();
  SetExprPtr parse_set_expr(int precedence);
  SetExprPtr parse_set_operand();
  SetExprPtr parse_select();
  SetExprPtr parse_values();
  std::optional<Top> parse_top();
  std::vector<SelectItem> parse_select_items();
  SelectItem parse_select_item();
  std::vector<OrderByItem> parse_order_by_list();
  OrderByItem parse_order_by_item();
  std::vector<TableWithJoins> parse_from_list();
  TableWithJoins parse_table_with_joins(TableFactorPtr first = nullptr);
  TableFactorPtr parse_table_factor();
  bool parse_join(TableWithJoins& twj);
  void parse_table_ref_suffix(TableRef& ref);
  void parse_query_tail(Query& q);
  std::vector<Setting> parse_settings();
  std::optional<SelectInto> parse_into();
  std::vector<SelectItem> parse_returning_items();

  // ---- statements (parse_dml.cpp, parse_utility.cpp)
  StatementPtr parse_statement();
  // Also receives REPLACE in MySQL and SQLite, with that word still unread.
  StatementPtr parse_insert();
  StatementPtr parse_update();
  StatementPtr parse_delete();
  StatementPtr parse_merge();
  std::vector<Assignment> parse_assignments();
  Assignment parse_assignment();
  StatementPtr parse_explain();
  StatementPtr parse_show();
  StatementPtr parse_set();
  StatementPtr parse_pragma();
  StatementPtr parse_attach();
  StatementPtr parse_describe();
  StatementPtr parse_create();
  StatementPtr parse_alter();
  StatementPtr parse_drop();
  // Several leading words lead here, from BEGIN to SAVE, and the word is still unread on entry.
  StatementPtr parse_transaction();
  // kind comes from the keyword table in parse_statement, and begin is the offset of the
  // statement's first word, which has not been consumed.
  StatementPtr parse_utility(StatementKind kind, std::size_t begin);
  ObjectKind parse_object_kind(std::string& word);
  void skip_to_statement_end(bool block_bodies = false);
  void maybe_parse_as_query(UtilityStatement& st);

  // Shared by DepthGuard and ChainGuard, so nesting and operator chains draw on the same limit.
  std::size_t depth_ = 0;

 private:
  // A view of the caller's text, which must outlive the parser; error messages quote from it.
  std::string_view text_;
  Dialect dialect_;
  std::size_t max_depth_;
  Lexer lexer_;
  TokenBuffer tokens_;
  // Index of the next unread token. It may equal the buffer's size, in which case the next peek
  // lexes more.
  std::size_t pos_ = 0;
  // End offset of the last consumed token, kept apart from the buffer so that span_from need not
  // look back at tokens.
  std::size_t prev_end_ = 0;
};

std::string upper(std::string_view s);

}  // namespace sqlparse::detail
