/*
 * Turns one parsed SQL statement into a verdict of read, propose or blocked by walking its tree
 * with small visitors and then switching on its kind. The checks in classify_with run in a fixed
 * order and the first hit returns, so the switch sees what none of them caught. A plain query gets
 * two verdicts merged by severity, and EXPLAIN is classified through its inner statement. The rule
 * set turns the dialect checks on and supplies some of the reason texts. Visitors are created
 * fresh for a walk, and their public fields hold the result once it returns.
 */
#include "services/assistant/dialects/statement_rules.h"

#include <sqlparse/visitor.h>

#include "services/assistant/dialects/keyword_scan.h"
#include "services/assistant/dialects/rule_set.h"
#include "services/assistant/dialects/safe_functions.h"

namespace quorvelin::services::assistant::dialects {
namespace {

namespace sp = sqlparse;
using K = sp::StatementKind;
using O = sp::ObjectKind;

constexpr std::string_view kAnalyze = "ANALYZE writes statistics. Blocked.";
constexpr std::string_view kDdl = "DDL statement. Blocked.";
constexpr std::string_view kCopy = "COPY is file I/O on the server. Blocked.";
constexpr std::string_view kTransaction = "Transaction control statement. Tool calls must be self-contained.";
constexpr std::string_view kAttach = "ATTACH DATABASE accesses the file system. Blocked.";
constexpr std::string_view kPragma =
    "PRAGMA statements are blocked. Use get_table_schema for read-only schema access.";
constexpr std::string_view kExplainAnalyze = "EXPLAIN ANALYZE on non-read statement actually executes it. Blocked.";
constexpr std::string_view kUnrecognised =
    "Statement type not recognised by AI assistant classifier. Blocked (fail-closed).";
constexpr std::string_view kWriteCte =
    "CTE contains or drives a write (INSERT/UPDATE/DELETE). Propose as text \u2014 user will confirm and run via "
    "UI.";
constexpr std::string_view kSelectInto =
    "SELECT \u2026 INTO creates and populates a table (a write). Propose as text \u2014 user will confirm and run "
    "via UI.";
constexpr std::string_view kBlockedFunction =
    "Function '{}' is blocked: side effect or DoS risk. See safe_functions for the full list.";

constexpr std::string_view kUserVariable =
    "Assigns a user variable, which outlives the statement on the shared session. Propose as text \u2014 user "
    "will confirm and run via UI.";

// SET @a = 1, @b := 2: user variables only; @@name and bare names are server settings.
bool sets_only_user_variables(const sp::SetVariable& set) {
  // An empty list has to be refused here: the loop below would skip over it and the function would
  // return true.
  if (!set.scope.empty() || set.assignments.empty()) return false;
  for (const auto& a : set.assignments) {
    // One assignment that fails makes the whole statement fail: SET @a = 1, b = 2 returns false
    // and ends in the blocked SetVariable case of classify_with.
    if (a.targets.size() != 1 || a.targets[0].parts.size() != 1) return false;
    const std::string& name = a.targets[0].parts[0].value;
    // "@a" passes; "@" fails on length, "a" on its first character, "@@x" on its second. The
    // length test comes first so that name[1] is in range.
    if (name.size() < 2 || name[0] != '@' || name[1] == '@') return false;
  }
  return true;
}

// Replaces the first "{}" only; a pattern without one comes back unchanged. Braces inside the
// value are not expanded.
std::string fill(std::string_view pattern, std::string_view value) {
  std::string out(pattern);
  auto at = out.find("{}");
  if (at != std::string::npos) out.replace(at, 2, value);
  return out;
}

StatementVerdict blocked(std::string_view reason) { return StatementVerdict::blocked(std::string(reason)); }

// The object lists differ by verb: DROP SEQUENCE is true but ALTER SEQUENCE is false, and User
// counts for DROP alone. The caller blocks on either answer, so the result only picks the reason
// text.
bool is_ddl(const sp::Statement& s) {
  if (s.kind == K::Truncate) return true;
  O object = s.as<sp::UtilityStatement>().object;
  switch (s.kind) {
    case K::Create:
      return object == O::Table || object == O::View || object == O::MaterializedView || object == O::Index ||
             object == O::Role || object == O::Schema || object == O::Database || object == O::Function ||
             object == O::Sequence || object == O::Type || object == O::Extension;
    case K::Alter:
      return object == O::Table || object == O::Index || object == O::View || object == O::Role;
    case K::Drop:
      return object == O::Table || object == O::View || object == O::MaterializedView || object == O::Index ||
             object == O::Schema || object == O::Database || object == O::Role || object == O::Sequence ||
             object == O::Type || object == O::User || object == O::Function;
    default: return false;
  }
}

// An allow list: a SHOW kind not named here falls to false, and classify_with then blocks it as
// unrecognised.
bool show_reads(const sp::Show& s) {
  switch (s.show) {
    case sp::ShowKind::Functions:
    case sp::ShowKind::Variable:
    case sp::ShowKind::Status:
    case sp::ShowKind::Create:
    case sp::ShowKind::Columns:
    case sp::ShowKind::Tables: return true;
    default: return false;
  }
}

// Any data-modifying statement inside the query, whatever its depth: in a CTE, in
// a CTE of a CTE, or below a subquery the engine may still run.
class WriteScan : public sp::Visitor {
 public:
  // Set on a hit and never cleared, so a second walk with the same object would still report the
  // first one's hit.
  bool found = false;
  sp::Visit statement(const sp::Statement& s) override {
    if (s.kind == K::Insert || s.kind == K::Update || s.kind == K::Delete || s.kind == K::Merge) return hit();
    return sp::Visit::Continue;
  }
  sp::Visit set_expr(const sp::SetExpr& e) override {
    using S = sp::SetExprKind;
    // A write can also sit in the tree as the body of a query instead of a statement node, so both
    // callbacks are needed to find it.
    if (e.kind == S::Insert || e.kind == S::Update || e.kind == S::Delete) return hit();
    return sp::Visit::Continue;
  }

 private:
  // One write settles the answer, so the walk ends here.
  sp::Visit hit() {
    found = true;
    return sp::Visit::Stop;
  }
};

class LockScan : public sp::Visitor {
 public:
  // Kept apart because one statement can carry several lock strengths, in one query or in nested
  // ones; locking_read_verdict ranks them after the walk.
  bool update = false, share = false, share_mode = false;
  sp::Visit query(const sp::Query& q) override {
    for (const auto& lock : q.locks) {
      switch (lock.strength) {
        case sp::LockStrength::Update:
        case sp::LockStrength::NoKeyUpdate: update = true; break;
        case sp::LockStrength::Share:
        case sp::LockStrength::KeyShare: share = true; break;
        case sp::LockStrength::ShareMode: share_mode = true; break;
      }
    }
    // Only share_mode may end the walk, as it gives the most severe verdict. After an update lock
    // the walk must go on: an outer Update with a nested ShareMode has to come out blocked, not
    // proposed.
    return share_mode ? sp::Visit::Stop : sp::Visit::Continue;
  }
};

class SettingsScan : public sp::Visitor {
 public:
  bool found = false;
  sp::Visit statement(const sp::Statement& s) override {
    // The kind is tested before the cast, since settings is read from an Insert node. An INSERT
    // holds its own list, apart from the one on a query.
    if (s.kind == K::Insert && !s.as<sp::Insert>().settings.empty()) found = true;
    return found ? sp::Visit::Stop : sp::Visit::Continue;
  }
  sp::Visit query(const sp::Query& q) override {
    if (!q.settings.empty()) found = true;
    return found ? sp::Visit::Stop : sp::Visit::Continue;
  }
};

// SQL Server's NEXT VALUE FOR is an operator in the tree, so no function walk sees it.
class SequenceScan : public sp::Visitor {
 public:
  bool found = false;
  sp::Visit expr(const sp::Expr& e) override {
    // Matches the operator's exact text, so this depends on the parser storing it in upper case
    // with single spaces.
    if (e.kind == sp::ExprKind::Unary && e.as<sp::UnaryExpr>().op == "NEXT VALUE FOR") {
      found = true;
      return sp::Visit::Stop;
    }
    return sp::Visit::Continue;
  }
};

// ---- SQLite's PRAGMA tables

// Each PRAGMA that reads is also a table-valued function named pragma_<name>,
// reachable without parentheses as a plain table (FROM pragma_database_list
// answers the file's path): any such table is refused as the PRAGMA is.
class PragmaTableScan : public sp::Visitor {
 public:
  bool found = false;
  sp::Visit table_factor(const sp::TableFactor& t) override {
    if (t.kind != sp::TableFactorKind::Table) return sp::Visit::Continue;
    const auto& ref = t.as<sp::TableRef>();
    // Guards parts.back() below, which needs at least one part.
    if (ref.name.empty()) return sp::Visit::Continue;
    std::string lower(ref.name.parts.back().value);
    for (char& c : lower) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (!lower.starts_with("pragma_")) return sp::Visit::Continue;
    found = true;
    return sp::Visit::Stop;
  }
};

// ---- SQL Server locking hints

// Hints that take or hold locks beyond a plain read's: update and exclusive
// locks, range and table locks, and shared locks kept to the end of the transaction.
bool is_locking_hint(std::string_view hint) {
  std::string lower(hint);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (std::string_view h : {"updlock", "xlock", "holdlock", "tablock", "tablockx", "paglock", "rowlock",
                             "serializable", "repeatableread", "readcommittedlock"}) {
    // Whole words are compared, not substrings: TabLockX folds to "tablockx" and matches, while
    // "nolock" matches nothing although it contains "lock".
    if (lower == h) return true;
  }
  return false;
}

// Every table reference in the tree, at any depth (subqueries in expressions,
// EXISTS, derived tables, parenthesised joins, CTEs), and OPTION (TABLE HINT(...)).
class LockingHintScan : public sp::Visitor {
 public:
  // A copy of the hint in its original spelling, so it outlives the walk and can be quoted in the
  // reason; empty when none was seen.
  std::optional<std::string> found;
  sp::Visit table_factor(const sp::TableFactor& f) override {
    if (f.kind != sp::TableFactorKind::Table) return sp::Visit::Continue;
    for (const auto& hint : f.as<sp::TableRef>().hints) {
      // A hint that is not a plain identifier is passed over and the loop goes on, so a locking
      // hint later in the same list is still found.
      if (hint->kind != sp::ExprKind::Identifier) continue;
      const auto& id = hint->as<sp::IdentifierExpr>();
      if (id.parts.size() == 1 && is_locking_hint(id.parts[0].value)) return hit(id.parts[0].value);
    }
    return sp::Visit::Continue;
  }
  sp::Visit query(const sp::Query& q) override {
    for (const auto& word : q.option_words) {
      if (is_locking_hint(word)) return hit(word);
    }
    return sp::Visit::Continue;
  }

 private:
  sp::Visit hit(const std::string& hint) {
    found = hint;
    return sp::Visit::Stop;
  }
};

// MySQL user variables (@a := 1, SELECT ... INTO @v) outlive the statement on a
// pooled session that later statements share.
class UserVariableScan : public sp::Visitor {
 public:
  bool found = false;
  sp::Visit expr(const sp::Expr& e) override {
    // Covers := inside expressions. A SET statement made up of user variables is recognised
    // separately, by sets_only_user_variables.
    if (e.kind == sp::ExprKind::Binary && e.as<sp::BinaryExpr>().op == ":=") {
      found = true;
      return sp::Visit::Stop;
    }
    return sp::Visit::Continue;
  }
  sp::Visit set_expr(const sp::SetExpr& e) override {
    if (e.kind == sp::SetExprKind::Select) {
      const auto& into = e.as<sp::Select>().into;
      // The INTO clause may be absent, so it is tested before its kind is read. Other INTO kinds
      // are not a hit here.
      if (into && into->kind == sp::IntoKind::Variables) {
        found = true;
        return sp::Visit::Stop;
      }
    }
    return sp::Visit::Continue;
  }
};

// On a tie the write verdict's reason wins because it is passed first. A CTE that deletes plus an
// Update lock gives the CTE reason; with a ShareMode lock the lock verdict wins, as blocked
// outranks propose.
StatementVerdict query_verdict(const sp::Query& q) {
  return more_severe(query_write_verdict(q), locking_read_verdict(q));
}

}  // namespace

// The CTE test runs first, so a query with both a nested write and an INTO reports the CTE reason.
// The query must have a body, which is dereferenced.
StatementVerdict query_write_verdict(const sp::Query& query) {
  WriteScan writes;
  sp::walk(query, writes);
  if (writes.found) return StatementVerdict::propose(std::string(kWriteCte));
  if (has_select_into(*query.body)) return StatementVerdict::propose(std::string(kSelectInto));
  return StatementVerdict::read();
}

StatementVerdict locking_read_verdict(const sp::Query& query) {
  LockScan locks;
  sp::walk(query, locks);
  // Tested from most to least severe: ShareMode blocks, while the other two propose. With Update
  // and Share both present, the Update reason is the one given.
  if (locks.share_mode) return StatementVerdict::blocked(keyword_scan::not_a_read_reason("LOCK"));
  if (locks.update) return StatementVerdict::propose(keyword_scan::write_keyword_reason("UPDATE"));
  if (locks.share) return StatementVerdict::propose(keyword_scan::shared_lock_reason());
  return StatementVerdict::read();
}

bool has_settings_clause(const sp::Statement& statement) {
  SettingsScan s;
  sp::walk(statement, s);
  return s.found;
}

std::optional<std::string> find_locking_hint(const sp::Statement& statement) {
  LockingHintScan scan;
  sp::walk(statement, scan);
  return scan.found;
}

namespace detail {

// The tree checks must come before the switch, which looks mainly at the outer kind: a SELECT
// calling a blocked function would otherwise come out as a read, and an INSERT calling one as a
// proposal.
StatementVerdict classify_with(const RuleSet& rules, const sp::Statement& s) {
  if (auto name = safe_functions::find_blocked_name(s, rules.is_blocked)) {
    return StatementVerdict::blocked(fill(kBlockedFunction, *name));
  }
  if (rules.sqlite_rows) {
    PragmaTableScan pragmas;
    sp::walk(s, pragmas);
    if (pragmas.found) return blocked(kPragma);
  }
  // Runs for every rule set, with no flag to turn it off.
  SequenceScan sequences;
  sp::walk(s, sequences);
  if (sequences.found) return StatementVerdict::blocked(keyword_scan::sequence_advance_reason());
  if (rules.locking_hints) {
    if (auto hint = find_locking_hint(s)) {
      return StatementVerdict::blocked("Table hint '" + *hint +
                                       "' takes a pessimistic lock that blocks other work. Blocked \u2014 remove "
                                       "the WITH (...) locking hint.");
    }
  }
  if (rules.user_variables) {
    UserVariableScan variables;
    sp::walk(s, variables);
    // Without the second test, SET @a = 1 would reach the SetVariable case and be blocked instead
    // of proposed.
    if (variables.found || (s.kind == K::SetVariable && sets_only_user_variables(s.as<sp::SetVariable>()))) {
      return StatementVerdict::propose(std::string(kUserVariable));
    }
  }
  switch (s.kind) {
    case K::Query: return query_verdict(*s.as<sp::QueryStatement>().query);
    case K::Show: return show_reads(s.as<sp::Show>()) ? StatementVerdict::read() : blocked(kUnrecognised);
    case K::DescribeTable: return StatementVerdict::read();
    case K::Insert:
    case K::Update:
    case K::Delete:
    // The verdict is the same for every dialect; the rule set supplies only the wording.
    case K::Merge: return StatementVerdict::propose(std::string(rules.dml));
    case K::Analyze: return blocked(kAnalyze);
    case K::Truncate:
    case K::Create:
    case K::Alter:
    case K::Drop: return is_ddl(s) ? blocked(kDdl) : blocked(kUnrecognised);
    case K::Call: return blocked(rules.call);
    case K::Copy: return blocked(rules.copy_row ? kCopy : kUnrecognised);
    case K::SetVariable:
    case K::Use: return blocked(rules.set_use);
    case K::Begin:
    case K::SetTransaction:
    case K::Commit:
    case K::Rollback:
    case K::Savepoint:
    case K::ReleaseSavepoint: return blocked(kTransaction);
    case K::Grant:
    case K::Revoke: return blocked(rules.privilege);
    case K::Explain: {
      const auto& e = s.as<sp::Explain>();
      // Must precede the recursion, which dereferences inner.
      if (!e.inner) return blocked(kUnrecognised);
      StatementVerdict inner = classify_with(rules, *e.inner);
      // EXPLAIN DELETE keeps the inner proposal, while EXPLAIN ANALYZE DELETE is blocked because
      // ANALYZE runs the statement. EXPLAIN ANALYZE SELECT stays a read if the SELECT is one. When
      // the inner verdict is already blocked, this reason replaces its own.
      if (e.analyze && !inner.is_read()) return blocked(kExplainAnalyze);
      return inner;
    }
    case K::Attach: return blocked(rules.sqlite_rows ? kAttach : kUnrecognised);
    case K::Pragma: return blocked(rules.sqlite_rows ? kPragma : kUnrecognised);
    // A statement kind the parser gains later lands here and stays blocked until a case is added
    // for it.
    default: return blocked(kUnrecognised);
  }
}

}  // namespace detail
}  // namespace quorvelin::services::assistant::dialects
