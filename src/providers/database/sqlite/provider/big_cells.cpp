/*
 * Lets simple SELECTs call length and substr on very large cells without loading the whole value.
 * The rewriting half parses the statement, finds such calls on a column of a single rowid table,
 * and replaces them with calls to qv_cell_length and qv_cell_substr that name the cell by schema,
 * table, column and rowid. The other half implements these functions: a cell within the limit goes
 * to SQLite's own function in a private in-memory database, a larger one is read through a blob
 * handle. install must have run on a connection before rewritten text is prepared there.
 */
#include "providers/database/sqlite/provider/big_cells.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "providers/database/utils/sql/sql_quoting.h"
#include "sqlparse/sqlparse.h"

namespace quorvelin::providers::sqlite::big_cells {
namespace {

using sqlparse::iequals;

// One prepared statement, finalized when it goes.
struct Stmt {
  sqlite3_stmt* s = nullptr;
  // A failed prepare leaves s null, which callers test through operator bool; finalizing null does
  // nothing.
  Stmt(sqlite3* db, const char* sql) { sqlite3_prepare_v2(db, sql, -1, &s, nullptr); }
  ~Stmt() { sqlite3_finalize(s); }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  explicit operator bool() const { return s != nullptr; }
};

std::string column_text(sqlite3_stmt* s, int i) {
  // The text is fetched before its byte count, so the count is that of the UTF-8 form. Using the
  // count also keeps embedded NULs; SQL NULL becomes an empty string.
  const auto* text = sqlite3_column_text(s, i);
  return text ? std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(sqlite3_column_bytes(s, i)))
              : std::string();
}

// The table a plain SELECT reads, once the database says it is a rowid table.
struct Table {
  std::string schema, name;
  std::string qualifier;  // how the statement names it: its alias or its name as written
  std::string rowid;      // a rowid alias no declared column hides
  std::vector<std::string> columns;
};

std::optional<Table> rowid_table(sqlite3* db, std::string_view sql, const sqlparse::TableRef& ref) {
  if (ref.has_args || ref.name.parts.empty() || ref.name.parts.size() > 2) return std::nullopt;
  {
    // A blob handle delivers the stored bytes unconverted, and the character walk below
    // understands UTF-8, so a UTF-16 database is turned away.
    Stmt encoding(db, "PRAGMA encoding");
    if (!encoding || sqlite3_step(encoding.s) != SQLITE_ROW || column_text(encoding.s, 0) != "UTF-8") {
      return std::nullopt;
    }
  }
  Table table;
  table.name = ref.name.last().value;
  const std::optional<std::string> wanted =
      ref.name.parts.size() == 2 ? std::optional<std::string>(ref.name.parts[0].value) : std::nullopt;
  {
    // SQLite looks in temp, then main, then the attached databases.
    Stmt list(db, "SELECT schema, type, wr FROM pragma_table_list WHERE name = ?1 COLLATE NOCASE "
                  "ORDER BY schema = 'temp' DESC, schema = 'main' DESC");
    if (!list) return std::nullopt;
    sqlite3_bind_text(list.s, 1, table.name.data(), static_cast<int>(table.name.size()), SQLITE_TRANSIENT);
    bool found = false;
    while (sqlite3_step(list.s) == SQLITE_ROW) {
      const std::string schema = column_text(list.s, 0);
      // A schema written in the query skips same-named tables elsewhere. Without one, the first
      // row decides, because the ordering follows SQLite's own lookup.
      if (wanted && !iequals(schema, *wanted)) continue;
      // Returns instead of trying the next row: a temp view named like a table in main hides that
      // table, so going on would read the wrong cells. Views, virtual tables and WITHOUT ROWID
      // tables (wr not 0) cannot be addressed by rowid here.
      if (column_text(list.s, 1) != "table" || sqlite3_column_int(list.s, 2) != 0) return std::nullopt;
      table.schema = schema;
      found = true;
      break;
    }
    if (!found) return std::nullopt;
  }
  {
    // table_xinfo also lists generated columns, which hide a rowid alias just as ordinary ones do.
    Stmt info(db, "SELECT name FROM pragma_table_xinfo(?1, ?2)");
    if (!info) return std::nullopt;
    sqlite3_bind_text(info.s, 1, table.name.data(), static_cast<int>(table.name.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(info.s, 2, table.schema.data(), static_cast<int>(table.schema.size()), SQLITE_TRANSIENT);
    while (sqlite3_step(info.s) == SQLITE_ROW) table.columns.push_back(column_text(info.s, 0));
  }
  // A declared column takes precedence over the built-in alias of the same name. A table with a
  // column "RowID" therefore gets "_rowid_"; if all three names are taken, the rowid is out of
  // reach and the query stays as written.
  for (const char* alias : {"rowid", "_rowid_", "oid"}) {
    if (std::none_of(table.columns.begin(), table.columns.end(), [&](const std::string& c) { return iequals(c, alias); })) {
      table.rowid = alias;
      break;
    }
  }
  if (table.rowid.empty()) return std::nullopt;
  // Once a table has an alias, SQLite no longer accepts its real name as a qualifier, so the alias
  // must win.
  table.qualifier = ref.alias ? sql_quoting::quote_identifier(SqlFlavor::Sqlite, ref.alias->name.value)
                              : std::string(sqlparse::source_text(sql, ref.name.span));
  return table;
}

// Counts what a walk meets: the rewrite is for one query over one table only.
class Shape final : public sqlparse::Visitor {
 public:
  // A subquery raises the first count and a second table source the second, wherever they stand in
  // the statement. rewrite demands exactly 1 of each.
  int queries = 0, factors = 0;
  sqlparse::Visit query(const sqlparse::Query&) override {
    ++queries;
    return sqlparse::Visit::Continue;
  }
  sqlparse::Visit table_factor(const sqlparse::TableFactor&) override {
    ++factors;
    return sqlparse::Visit::Continue;
  }
};

struct Call {
  // Points into the parse tree, which has to outlive this struct; rewrite keeps the tree in a
  // local until it returns.
  const sqlparse::FunctionExpr* f;
  std::string column;  // as the table declares it
};

// Produces replacement text for spans of the statement. It holds a view of the SQL and a reference
// to the table, so both must outlive it.
class Rewriter {
 public:
  Rewriter(std::string_view sql, const Table& table, std::vector<Call> calls)
      : sql_(sql), table_(table), calls_(std::move(calls)) {
    // Ordered by start, and the wider span first on a tie, so an enclosing call comes before the
    // calls nested in it. The single forward pass in text() depends on this.
    std::sort(calls_.begin(), calls_.end(), [](const Call& a, const Call& b) {
      return a.f->span.begin != b.f->span.begin ? a.f->span.begin < b.f->span.begin : a.f->span.end > b.f->span.end;
    });
  }

  // The text of [begin, end) with every call inside it written anew.
  std::string text(std::size_t begin, std::size_t end) const {
    std::string out;
    std::size_t at = begin;
    for (const Call& call : calls_) {
      const auto span = call.f->span;
      // Skips calls outside the range and those inside a call just replaced. In substr(a,
      // length(b)) the outer call is replaced first, and replacement() comes back through text()
      // for its second argument, where length(b) gets its turn. The recursion ends because each
      // argument is shorter than its call.
      if (span.begin < at || span.end > end) continue;
      out.append(sql_.substr(at, span.begin - at));
      out += replacement(call);
      at = span.end;
    }
    out.append(sql_.substr(at, end - at));
    return out;
  }

  bool touches(sqlparse::Span span) const {
    return std::any_of(calls_.begin(), calls_.end(), [&](const Call& c) {
      return c.f->span.begin >= span.begin && c.f->span.end <= span.end;
    });
  }

 private:
  // For length(body) on main.notes this gives CASE WHEN typeof(body) IN ('text', 'blob') THEN
  // qv_cell_length('main', 'notes', 'body', notes.rowid, typeof(body)) ELSE length(body) END. The
  // cell's value is never an argument of the new function, just its address and type. NULLs and
  // numbers take the ELSE branch and keep the built-in behaviour.
  std::string replacement(const Call& call) const {
    const auto& f = *call.f;
    const std::string value(sqlparse::source_text(sql_, f.args[0]->span));
    std::string rest;
    // Extra arguments go into both branches, but CASE evaluates one of them. For substr(body, 1,
    // 10) this holds ", 1, 10".
    for (std::size_t i = 1; i < f.args.size(); ++i) rest += ", " + text(f.args[i]->span.begin, f.args[i]->span.end);
    const bool length = iequals(f.name.last().value, "length");
    return "CASE WHEN typeof(" + value + ") IN ('text', 'blob') THEN " +
           (length ? "qv_cell_length(" : "qv_cell_substr(") + sql_quoting::quote_literal(table_.schema) + ", " +
           sql_quoting::quote_literal(table_.name) + ", " + sql_quoting::quote_literal(call.column) + ", " +
           table_.qualifier + "." + table_.rowid + ", typeof(" + value + ")" + rest + ") ELSE " +
           std::string(sqlparse::source_text(sql_, f.name.span)) + "(" + value + rest + ") END";
  }

  std::string_view sql_;
  const Table& table_;
  std::vector<Call> calls_;
};

// The column of `table` a bare or qualified name reads, as the table declares it.
std::optional<std::string> column_of(const sqlparse::Expr& e, const Table& table, const sqlparse::TableRef& ref) {
  if (e.kind != sqlparse::ExprKind::Identifier) return std::nullopt;
  const auto& parts = e.as<sqlparse::IdentifierExpr>().parts;
  if (parts.empty() || parts.size() > 3) return std::nullopt;
  // With an alias, the qualifier must be that alias, not the table's name. The three-part form
  // below names schema and table, so it is refused when an alias exists.
  if (parts.size() == 2) {
    const std::string& named = ref.alias ? ref.alias->name.value : table.name;
    if (!iequals(parts[0].value, named)) return std::nullopt;
  }
  if (parts.size() == 3 && (ref.alias || !iequals(parts[0].value, table.schema) || !iequals(parts[1].value, table.name))) {
    return std::nullopt;
  }
  // An undeclared name, such as rowid itself, finds no match and its call is left as written.
  for (const auto& c : table.columns) {
    if (iequals(c, parts.back().value)) return c;
  }
  return std::nullopt;
}

// Accepts a bare function name with ordinary arguments; DISTINCT, FILTER, OVER and similar clauses
// have no counterpart in the replacement. The argument counts also guarantee the args[0] that
// later code dereferences.
bool rewritable_call(const sqlparse::FunctionExpr& f) {
  if (f.name.parts.size() != 1 || !f.has_parens || f.distinct || f.filter || f.over || f.over_name ||
      !f.order_by.empty() || !f.within_group.empty() || !f.parameters.empty() || !f.null_treatment.empty()) {
    return false;
  }
  const std::string& name = f.name.last().value;
  if (iequals(name, "length")) return f.args.size() == 1;
  return (iequals(name, "substr") || iequals(name, "substring")) && (f.args.size() == 2 || f.args.size() == 3);
}

// Collects pointers into the tree it walks. It continues after a hit, so calls nested in the
// arguments are found as well.
class Finder final : public sqlparse::Visitor {
 public:
  explicit Finder(std::vector<const sqlparse::FunctionExpr*>& out) : out_(out) {}
  sqlparse::Visit expr(const sqlparse::Expr& e) override {
    if (e.kind == sqlparse::ExprKind::Function && rewritable_call(e.as<sqlparse::FunctionExpr>())) {
      out_.push_back(&e.as<sqlparse::FunctionExpr>());
    }
    return sqlparse::Visit::Continue;
  }

 private:
  std::vector<const sqlparse::FunctionExpr*>& out_;
};

}  // namespace

// Returns the statement unchanged whenever one of the checks does not hold, so a caller can pass
// any text. Checks on the parse tree come first; the database is queried once a candidate call has
// been found.
std::string rewrite(sqlite3* db, std::string_view sql) {
  auto parsed = sqlparse::parse(sql, sqlparse::Dialect::Sqlite);
  if (!parsed || parsed.value().size() != 1) return std::string(sql);
  const sqlparse::Statement& statement = *parsed.value()[0];
  if (statement.kind != sqlparse::StatementKind::Query) return std::string(sql);
  const sqlparse::Query& query = *statement.as<sqlparse::QueryStatement>().query;
  Shape shape;
  sqlparse::walk(statement, shape);
  if (shape.queries != 1 || shape.factors != 1 || query.with || !query.body ||
      query.body->kind != sqlparse::SetExprKind::Select) {
    return std::string(sql);
  }
  const auto& select = query.body->as<sqlparse::Select>();
  // The replacement names the rowid of the row being evaluated, and a grouped result has no single
  // such row.
  if (select.distinct || !select.group_by.empty() || select.having || !select.windows.empty() ||
      select.from.size() != 1 || !select.from[0].joins.empty() || !select.from[0].relation ||
      select.from[0].relation->kind != sqlparse::TableFactorKind::Table) {
    return std::string(sql);
  }
  const auto& ref = select.from[0].relation->as<sqlparse::TableRef>();
  // The select list, WHERE and ORDER BY: inside a call SQLite reads a name as the
  // table's column before any alias of the select list (only a bare ORDER BY
  // term is an alias first, and that is no call).
  std::vector<const sqlparse::FunctionExpr*> found;
  std::vector<sqlparse::Span> places;  // after the select list, in the text's order
  if (select.where) places.push_back(select.where->span);
  for (const auto& item : query.order_by) {
    if (item.expr) places.push_back(item.expr->span);
  }
  const auto find_in = [&](const sqlparse::Expr& e) {
    Finder finder(found);
    sqlparse::walk(e, finder);
  };
  for (const auto& item : select.projection) {
    if (item.expr) find_in(*item.expr);
  }
  if (select.where) find_in(*select.where);
  for (const auto& item : query.order_by) {
    if (item.expr) find_in(*item.expr);
  }
  if (found.empty()) return std::string(sql);
  auto table = rowid_table(db, sql, ref);
  if (!table) return std::string(sql);
  std::vector<Call> calls;
  for (const auto* f : found) {
    // Calls whose first argument is anything but a column of this table, say length(a || b), drop
    // out here.
    if (auto column = column_of(*f->args[0], *table, ref)) calls.push_back({f, *column});
  }
  if (calls.empty()) return std::string(sql);
  const Rewriter rewriter(sql, *table, std::move(calls));
  std::string out;
  // End of the source text already copied. Spans are taken in ascending order, and whatever lies
  // between them is copied verbatim.
  std::size_t at = 0;
  for (const auto& item : select.projection) {
    // Items without an expression or without a call to replace are not copied here; the next copy
    // from `at` carries them along.
    if (!item.expr || !rewriter.touches(item.expr->span)) continue;
    const auto span = item.expr->span;
    out.append(sql.substr(at, span.begin - at));
    out += rewriter.text(span.begin, span.end);
    // The column keeps the name SQLite gives it: the expression as written.
    if (!item.alias) out += " AS " + sql_quoting::quote_identifier(SqlFlavor::Sqlite, sqlparse::source_text(sql, span));
    at = span.end;
  }
  for (const auto span : places) {
    if (span.begin < at || !rewriter.touches(span)) continue;
    out.append(sql.substr(at, span.begin - at));
    out += rewriter.text(span.begin, span.end);
    at = span.end;
  }
  // The remainder, for example a LIMIT clause, or everything after the last replaced span.
  out.append(sql.substr(at));
  return out;
}

namespace {

// The stored cell, read forward in pieces.
class CellReader {
 public:
  CellReader(sqlite3_blob* blob, std::size_t size) : blob_(blob), size_(size) {}
  /// The next byte; none at the end. Throws the read's error code.
  std::optional<unsigned char> peek() {
    // True at the start, when both are 0, and again when a piece is used up. A cell of 150000
    // bytes is read as 65536, 65536 and 18928 bytes.
    if (at_ == piece_.size()) {
      if (offset_ >= size_) return std::nullopt;
      const std::size_t n = std::min(kPiece, size_ - offset_);
      piece_.resize(n);
      if (const int rc = sqlite3_blob_read(blob_, piece_.data(), static_cast<int>(n), static_cast<int>(offset_));
          rc != SQLITE_OK) {
        // Thrown as a plain int. The SQL functions catch it themselves, because an exception must
        // not pass through SQLite's C code.
        throw rc;
      }
      offset_ += n;
      at_ = 0;
    }
    return static_cast<unsigned char>(piece_[at_]);
  }
  // Call this after peek() has returned a byte. Stepping past the end of the piece would defeat
  // the equality test that triggers the next read.
  void skip() { ++at_; }

 private:
  static constexpr std::size_t kPiece = 64 * 1024;
  sqlite3_blob* blob_;
  std::size_t size_, offset_ = 0, at_ = 0;
  std::string piece_;
};

// One character as SQLite's text functions step over it (a lead byte of 0xC0 or
// more takes the continuation bytes after it); false at the end or a NUL, where
// SQLite's text functions stop. Appends its bytes to `out` when given.
bool next_char(CellReader& r, std::string* out) {
  auto b = r.peek();
  // The NUL is not skipped, so further calls keep answering false.
  if (!b || *b == 0) return false;
  r.skip();
  if (out) out->push_back(static_cast<char>(*b));
  if (*b >= 0xC0) {
    while (auto c = r.peek()) {
      // Continuation bytes have the form 10xxxxxx. C3 A9 thus counts as one character, while a
      // stray A9 with no lead byte before it counts as one of its own.
      if ((*c & 0xC0) != 0x80) break;
      r.skip();
      if (out) out->push_back(static_cast<char>(*c));
    }
  }
  return true;
}

// Owned by one function registration and freed by the destructor SQLite calls for it.
struct State {
  std::size_t limit = 0;
  sqlite3* helper = nullptr;  // SQLite's own functions on a value within the limit
  ~State() { sqlite3_close(helper); }
};

struct Blob {
  sqlite3_blob* b = nullptr;
  ~Blob() { sqlite3_blob_close(b); }
};

// Opens the cell the arguments place; false (with the error set) when it cannot be.
bool open_cell(sqlite3_context* ctx, sqlite3_value** argv, Blob& blob) {
  sqlite3* db = sqlite3_context_db_handle(ctx);
  const auto text = [&](int i) { return reinterpret_cast<const char*>(sqlite3_value_text(argv[i])); };
  if (const int rc = sqlite3_blob_open(db, text(0), text(1), text(2), sqlite3_value_int64(argv[3]), 0, &blob.b);
      rc != SQLITE_OK) {
    // The message is set before the code: sqlite3_result_error resets the code to SQLITE_ERROR, so
    // the reverse order would lose rc.
    sqlite3_result_error(ctx, sqlite3_errmsg(db), -1);
    sqlite3_result_error_code(ctx, rc);
    return false;
  }
  return true;
}

// SQLite's own `fn` on the whole value, read into this process: it is within the limit.
void builtin(sqlite3_context* ctx, State& state, Blob& blob, bool is_text, const char* fn, int argc,
             sqlite3_value** extra) {
  const int size = sqlite3_blob_bytes(blob.b);
  std::string value(static_cast<std::size_t>(size), '\0');
  if (const int rc = sqlite3_blob_read(blob.b, value.data(), size, 0); rc != SQLITE_OK) {
    return sqlite3_result_error_code(ctx, rc);
  }
  std::string sql = std::string("SELECT ") + fn + "(?1";
  // ?1 is the cell, so the further arguments start at ?2: substr with two of them becomes SELECT
  // substr(?1, ?2, ?3).
  for (int i = 0; i < argc; ++i) sql += ", ?" + std::to_string(i + 2);
  sql += ")";
  Stmt stmt(state.helper, sql.c_str());
  if (!stmt) return sqlite3_result_error(ctx, sqlite3_errmsg(state.helper), -1);
  // The binding type matters, as length and substr count characters in a text and bytes in a blob.
  // SQLITE_STATIC holds because value is declared before stmt and so outlives it.
  if (is_text) {
    sqlite3_bind_text(stmt.s, 1, value.data(), size, SQLITE_STATIC);
  } else {
    sqlite3_bind_blob(stmt.s, 1, value.data(), size, SQLITE_STATIC);
  }
  for (int i = 0; i < argc; ++i) sqlite3_bind_value(stmt.s, i + 2, extra[i]);
  if (sqlite3_step(stmt.s) != SQLITE_ROW) return sqlite3_result_error(ctx, sqlite3_errmsg(state.helper), -1);
  // sqlite3_result_value copies, so the result survives the finalizing of stmt on return.
  sqlite3_result_value(ctx, sqlite3_column_value(stmt.s, 0));
}

// A blob handle does not tell whether its cell holds text or a blob, so the SQL passes typeof's
// answer along.
bool is_text_type(sqlite3_value* type) {
  const auto* t = sqlite3_value_text(type);
  return t != nullptr && std::string_view(reinterpret_cast<const char*>(t)) == "text";
}

// qv_cell_length(schema, table, column, rowid, type)
void cell_length(sqlite3_context* ctx, int, sqlite3_value** argv) {
  auto& state = *static_cast<State*>(sqlite3_user_data(ctx));
  Blob blob;
  if (!open_cell(ctx, argv, blob)) return;
  const bool text = is_text_type(argv[4]);
  const auto size = static_cast<std::size_t>(sqlite3_blob_bytes(blob.b));
  if (size <= state.limit) return builtin(ctx, state, blob, text, "length", 0, nullptr);
  // For a blob the byte count is the answer and no content is read; a text has to be walked to
  // count its characters.
  if (!text) return sqlite3_result_int64(ctx, static_cast<sqlite3_int64>(size));
  CellReader reader(blob.b, size);
  sqlite3_int64 chars = 0;
  try {
    while (next_char(reader, nullptr)) ++chars;
  } catch (int rc) {
    return sqlite3_result_error_code(ctx, rc);
  }
  sqlite3_result_int64(ctx, chars);
}

// qv_cell_substr(schema, table, column, rowid, type, y[, z]), as SQLite's substr
// counts: characters of a text up to its first NUL, bytes of a blob.
void cell_substr(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  auto& state = *static_cast<State*>(sqlite3_user_data(ctx));
  // A NULL start or count gives NULL, as in SQLite, before the cell is opened.
  if (sqlite3_value_type(argv[5]) == SQLITE_NULL || (argc == 7 && sqlite3_value_type(argv[6]) == SQLITE_NULL)) {
    return sqlite3_result_null(ctx);
  }
  Blob blob;
  if (!open_cell(ctx, argv, blob)) return;
  const bool text = is_text_type(argv[4]);
  const auto size = static_cast<std::size_t>(sqlite3_blob_bytes(blob.b));
  if (size <= state.limit) return builtin(ctx, state, blob, text, "substr", argc - 5, argv + 5);
  std::int64_t p1 = sqlite3_value_int64(argv[5]);
  // A limit of -1 asks for the current value without changing it. It stands in for a missing count
  // and means "to the end".
  std::int64_t p2 = sqlite3_limit(sqlite3_context_db_handle(ctx), SQLITE_LIMIT_LENGTH, -1);
  bool negative = false;
  if (argc == 7) {
    p2 = sqlite3_value_int64(argv[6]);
    // A negative count selects the characters before the start position, so the size is kept apart
    // from the direction.
    if (p2 < 0) {
      p2 = -p2;
      negative = true;
    }
  }
  try {
    std::int64_t length = static_cast<std::int64_t>(size);
    // The length of a text matters just for a start counted from the end, so this extra pass over
    // the cell is made in that case alone.
    if (text && p1 < 0) {
      CellReader counter(blob.b, size);
      length = 0;
      while (next_char(counter, nullptr)) ++length;
    }
    // Turns the 1-based start into a 0-based offset. With 10 characters, start -3 becomes 7; start
    // -12 with count 5 becomes -2, so the count shrinks to 3 and the offset to 0. Start 0 is a
    // place before the first character that uses up one of the count: start 0 with count 3 yields
    // 2 characters.
    if (p1 < 0) {
      p1 += length;
      if (p1 < 0) {
        p2 += p1;
        if (p2 < 0) p2 = 0;
        p1 = 0;
      }
    } else if (p1 > 0) {
      --p1;
    } else if (p2 > 0) {
      --p2;
    }
    // Moves the window back by its own size and trims what falls before the beginning. Start 5
    // with count -3 goes from offset 4 to 1 and yields characters 2 to 4; start 2 with count -3
    // lands on -2 and keeps 1 character.
    if (negative) {
      p1 -= p2;
      if (p1 < 0) {
        p2 += p1;
        p1 = 0;
      }
    }
    if (!text) {
      // Trims the window to the blob: at 100 bytes, offset 98 with count 10 leaves 2, and offset
      // 120 leaves 0.
      if (p1 + p2 > length) p2 = std::max<std::int64_t>(0, length - p1);
      // Tested before the buffer is allocated, so a result larger than the limit is not brought
      // into memory.
      if (static_cast<std::uint64_t>(p2) > state.limit) return sqlite3_result_error_toobig(ctx);
      std::string part(static_cast<std::size_t>(p2), '\0');
      if (p2 > 0) {
        if (const int rc = sqlite3_blob_read(blob.b, part.data(), static_cast<int>(p2), static_cast<int>(p1));
            rc != SQLITE_OK) {
          return sqlite3_result_error_code(ctx, rc);
        }
      }
      return sqlite3_result_blob64(ctx, part.data(), part.size(), SQLITE_TRANSIENT);
    }
    CellReader reader(blob.b, size);
    // Characters vary in width, so the offset is reached by stepping from the first byte. If the
    // text ends earlier, the next loop adds nothing and the result is an empty text.
    for (; p1 > 0 && next_char(reader, nullptr); --p1) {
    }
    std::string part;
    for (; p2 > 0 && next_char(reader, &part); --p2) {
      // Checked after each character, so the buffer passes the limit by no more than one character
      // before the call fails.
      if (part.size() > state.limit) return sqlite3_result_error_toobig(ctx);
    }
    sqlite3_result_text64(ctx, part.data(), part.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  } catch (int rc) {
    sqlite3_result_error_code(ctx, rc);
  }
}

}  // namespace

void install(sqlite3* db, std::size_t limit) {
  // SQLITE_DIRECTONLY keeps these functions out of views, triggers and other schema expressions;
  // they work in statements run directly.
  constexpr int kFlags = SQLITE_UTF8 | SQLITE_DIRECTONLY;
  const auto make = [&]() -> State* {
    auto* state = new State();
    state->limit = limit;
    // On failure the destructor closes whatever handle was opened, and the function in question is
    // not registered.
    if (sqlite3_open_v2(":memory:", &state->helper, SQLITE_OPEN_READWRITE | SQLITE_OPEN_MEMORY, nullptr) != SQLITE_OK) {
      delete state;
      return nullptr;
    }
    return state;
  };
  // SQLite runs this when the function is replaced, when the connection closes, or when the
  // registration itself fails, so install does not free a state it has handed over.
  const auto release = [](void* p) { delete static_cast<State*>(p); };
  if (auto* state = make()) sqlite3_create_function_v2(db, "qv_cell_length", 5, kFlags, state, &cell_length, nullptr, nullptr, release);
  // Each registration needs its own State, since each one deletes its own. Six arguments are the
  // five that place the cell plus the start; the seventh is the count, which cell_substr
  // recognises by argc.
  for (int argc : {6, 7}) {
    if (auto* state = make()) sqlite3_create_function_v2(db, "qv_cell_substr", argc, kFlags, state, &cell_substr, nullptr, nullptr, release);
  }
}

}  // namespace quorvelin::providers::sqlite::big_cells
