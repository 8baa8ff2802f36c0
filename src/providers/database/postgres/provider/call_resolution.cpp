// What a statement would run, asked of the server before it runs: the server
// parses and rewrites the statement (views, rules and row policies expanded,
// overloads, operators and casts resolved) without planning or executing it,
// and prints the tree; the catalogue then adds what runs beside the tree (a
// user operator's functions, a domain's checks, a user type's input) and names
// the object each call comes through.
#include <fmt/format.h>

#include <algorithm>

#include "providers/database/postgres/provider/param_codec.h"
#include "providers/database/postgres/provider/provider_run.h"
#include "providers/database/postgres/provider/query_tree.h"
#include "providers/database/utils/sql/sql_classifier.h"

namespace quorvelin::providers::postgres {

using lib::AppError;
using lib::ErrorCode;

namespace {

// Objects created by initdb have ids below this (FirstNormalObjectId).
constexpr Oid kFirstUserObject = 16384;

struct ReceivedTrees {
  std::string text;
};

void keep_tree(void* arg, const PGresult* notice) {
  // elog_node_display's title is not translated; the tree is its detail.
  const char* primary = PQresultErrorField(notice, PG_DIAG_MESSAGE_PRIMARY);
  const char* detail = PQresultErrorField(notice, PG_DIAG_MESSAGE_DETAIL);
  if (primary == nullptr || detail == nullptr || std::string_view(primary) != "rewritten parse tree:") return;
  auto* trees = static_cast<ReceivedTrees*>(arg);
  trees->text.append(detail).push_back('\n');
}

std::string oid_array(const std::vector<query_tree::Oid>& ids) {
  std::string out = "'{";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i) out.push_back(',');
    out += std::to_string(ids[i]);
  }
  return out + "}'::oid[]";
}

// From what the tree names, through what those objects run in turn, to every
// function reached. Relations only name the view or policy a call comes
// through: the rewritten tree already holds their expressions. Built-in
// operators and the built-ins the engine picks for its own operators, casts
// and types are not listed.
std::string catalogue_query(const query_tree::TreeObjects& tree) {
  return fmt::format(R"SQL(WITH RECURSIVE edges(scls, sobj, dcls, dobj) AS (
  SELECT 'pg_class'::regclass, r.ev_class, d.refclassid, d.refobjid
    FROM pg_rewrite r JOIN pg_class c ON c.oid = r.ev_class AND c.relkind = 'v'
    JOIN pg_depend d ON d.classid = 'pg_rewrite'::regclass AND d.objid = r.oid AND d.deptype = 'n'
   WHERE r.ev_type = '1'
  UNION ALL
  SELECT 'pg_class'::regclass, p.polrelid, d.refclassid, d.refobjid
    FROM pg_policy p JOIN pg_depend d ON d.classid = 'pg_policy'::regclass AND d.objid = p.oid AND d.deptype = 'n'
   WHERE p.polcmd IN ('r', '*')
  UNION ALL
  SELECT 'pg_operator'::regclass, o.oid, 'pg_proc'::regclass, f.f
    FROM pg_operator o CROSS JOIN LATERAL unnest(ARRAY[o.oprcode::oid, o.oprrest::oid, o.oprjoin::oid]) AS f(f)
   WHERE o.oid >= {0} AND f.f <> 0
  UNION ALL
  SELECT 'pg_type'::regclass, t.oid, 'pg_type'::regclass, t.typbasetype FROM pg_type t WHERE t.typtype = 'd'
  UNION ALL
  SELECT 'pg_type'::regclass, c.contypid, d.refclassid, d.refobjid
    FROM pg_constraint c JOIN pg_depend d ON d.classid = 'pg_constraint'::regclass AND d.objid = c.oid AND d.deptype = 'n'
   WHERE c.contypid <> 0
  UNION ALL
  SELECT 'pg_type'::regclass, t.oid, 'pg_proc'::regclass, f.f
    FROM pg_type t CROSS JOIN LATERAL unnest(ARRAY[t.typinput::oid, t.typoutput::oid]) AS f(f)
   WHERE t.typtype = 'b' AND t.oid >= {0}
),
roots(cls, obj, via, decides) AS (
  SELECT 'pg_class'::regclass, c.oid,
         CASE WHEN c.relkind = 'v' THEN 'the view ' ELSE 'the table ' END || c.oid::regclass::text, false
    FROM pg_class c WHERE c.oid = ANY ({1}) AND c.oid >= {0}
  UNION ALL
  SELECT 'pg_operator'::regclass, o.oid, 'the operator ' || o.oid::regoperator::text, true
    FROM pg_operator o WHERE o.oid = ANY ({2}) AND o.oid >= {0}
  UNION ALL
  SELECT 'pg_type'::regclass, t.oid,
         CASE WHEN t.typtype = 'd' THEN 'the domain ' ELSE 'the type ' END || t.oid::regtype::text, true
    FROM pg_type t WHERE t.oid = ANY ({3}) AND t.oid >= {0}
  UNION ALL
  SELECT 'pg_proc'::regclass, f, NULL, true FROM unnest({4}) AS f
),
reach(cls, obj, via, decides) AS (
  SELECT * FROM roots
  UNION
  SELECT e.dcls, e.dobj, r.via, r.decides FROM reach r JOIN edges e ON e.scls = r.cls AND e.sobj = r.obj
)
SELECT p.oid, p.oid::regprocedure::text, p.proname::text, p.oid < {0},
       p.oid < {0} AND (EXISTS (SELECT 1 FROM pg_operator o
                                 WHERE o.oid < {0} AND p.oid IN (o.oprcode, o.oprrest, o.oprjoin))
                        OR EXISTS (SELECT 1 FROM pg_cast c WHERE c.oid < {0} AND c.castfunc = p.oid)
                        OR EXISTS (SELECT 1 FROM pg_type t WHERE p.oid IN (t.typinput, t.typoutput))),
       coalesce(min(r.via), '')
  FROM reach r JOIN pg_proc p ON r.cls = 'pg_proc'::regclass AND p.oid = r.obj
 GROUP BY p.oid
HAVING bool_or(r.decides)
 ORDER BY p.oid)SQL",
                     kFirstUserObject, oid_array(tree.relations), oid_array(tree.operators), oid_array(tree.types),
                     oid_array(tree.functions));
}

constexpr std::string_view kTooManyUntyped = "it has too many parameters without a type";
constexpr std::string_view kUndeterminedParameter = "could not determine data type of parameter $";

struct Parsed {
  std::string trees;
  /// The server's reason it printed none.
  std::optional<std::string> failure;
};

// The printed trees of the statement, or the server's reason it has none. A
// parameter nothing gives a type to is taken as text.
Parsed parse_tree(PgConnection& conn, const std::string& sql, std::vector<Oid> declared, ReceivedTrees& trees) {
  PGconn* raw = conn.raw();
  for (int attempt = 0; attempt < 64; ++attempt) {
    trees.text.clear();
    ResultHandle prepared(
        PQprepare(raw, "", sql.c_str(), static_cast<int>(declared.size()), declared.empty() ? nullptr : declared.data()));
    const auto status = prepared ? PQresultStatus(prepared.get()) : PGRES_FATAL_ERROR;
    if (status == PGRES_COMMAND_OK) return Parsed{std::move(trees.text), std::nullopt};
    PgError error = conn.error_of(prepared.get());
    if (error.failure().kind != DriverFailure::Kind::Server) throw error;
    const std::string message = error.primary.value_or(error.what());
    const auto at = message.find(kUndeterminedParameter);
    if (error.failure().sqlstate != "42P18" || at == std::string::npos) return Parsed{{}, message};
    const int n = std::atoi(message.c_str() + at + kUndeterminedParameter.size());
    if (n <= 0 || n > 65535 || (static_cast<std::size_t>(n) <= declared.size() && declared[n - 1] != 0)) {
      return Parsed{{}, message};
    }
    // A failed parse aborted the probe's transaction; the next one needs a fresh one.
    conn.exec_simple("ROLLBACK TO SAVEPOINT qv_resolve_parse; SET LOCAL debug_print_rewritten = on");
    if (declared.size() < static_cast<std::size_t>(n)) declared.resize(static_cast<std::size_t>(n), 0);
    declared[n - 1] = 25;
  }
  return Parsed{{}, std::string(kTooManyUntyped)};
}

domain::CallResolution resolve_on(PgConnection& conn, const std::string& sql, const std::vector<Oid>& declared) {
  domain::CallResolution out;
  const auto state = PQtransactionStatus(conn.raw());
  // In a failed transaction nothing runs at all.
  if (state == PQTRANS_INERROR) return out;
  const bool nested = state == PQTRANS_INTRANS;
  if (nested && !conn.savepoints()) {
    out.unresolved = "the server cannot set a savepoint inside the open transaction";
    return out;
  }
  // Every tree the server sends while the probe runs comes here, none to the
  // default notice printer.
  ReceivedTrees trees;
  PGconn* raw = conn.raw();
  struct Restore {
    PGconn* raw;
    PQnoticeReceiver previous;
    ~Restore() { PQsetNoticeReceiver(raw, previous, nullptr); }
  } restore{raw, PQsetNoticeReceiver(raw, keep_tree, &trees)};
  // Settings made LOCAL to a transaction (or savepoint) of the probe's own end
  // with it, whatever the parse did; the parse itself runs nothing. The trees
  // also reach the server's log, so they are on for as little as can be.
  conn.exec_simple(nested ? "SAVEPOINT qv_resolve; SET LOCAL debug_pretty_print = off; "
                            "SET LOCAL client_min_messages = log; SAVEPOINT qv_resolve_parse; "
                            "SET LOCAL debug_print_rewritten = on"
                          : "BEGIN; SET LOCAL debug_pretty_print = off; SET LOCAL client_min_messages = log; "
                            "SAVEPOINT qv_resolve_parse; SET LOCAL debug_print_rewritten = on");
  Parsed parsed;
  try {
    parsed = parse_tree(conn, sql, declared, trees);
  } catch (...) {
    try {
      conn.exec_simple(nested ? "ROLLBACK TO SAVEPOINT qv_resolve; RELEASE SAVEPOINT qv_resolve" : "ROLLBACK");
    } catch (const PgError&) {
    }
    throw;
  }
  const std::string end = nested ? "ROLLBACK TO SAVEPOINT qv_resolve; RELEASE SAVEPOINT qv_resolve; " : "ROLLBACK; ";
  if (parsed.failure) {
    conn.exec_simple(end.c_str());
    // Without parameters the run's own parse is this one: it fails with the same
    // words and nothing runs. With them (or a '$' that may be one) the run's
    // declared types could let it through, so the statement is not vouched for.
    if (parsed.failure == kTooManyUntyped || sql.find('$') != std::string::npos) {
      out.unresolved = std::move(parsed.failure);
    }
    return out;
  }
  if (parsed.trees.empty()) {
    // A server (or a pooler in front of it) that keeps the tree to itself
    // cannot vouch for the statement.
    conn.exec_simple(end.c_str());
    out.unresolved = "the server did not show how it reads the statement";
    return out;
  }
  const auto tree = query_tree::scan(parsed.trees);
  if (tree.utility) {
    conn.exec_simple(end.c_str());
    out.utility = true;
    return out;
  }
  const std::string query = end + catalogue_query(tree);
  ResultHandle rows = conn.exec_simple(query.c_str());
  for (int i = 0; i < PQntuples(rows.get()); ++i) {
    domain::ResolvedCall call;
    call.id = static_cast<std::uint32_t>(std::strtoul(PQgetvalue(rows.get(), i, 0), nullptr, 10));
    call.signature = PQgetvalue(rows.get(), i, 1);
    call.name = PQgetvalue(rows.get(), i, 2);
    call.builtin = std::string_view(PQgetvalue(rows.get(), i, 3)) == "t";
    call.engine_chosen = std::string_view(PQgetvalue(rows.get(), i, 4)) == "t";
    call.via = PQgetvalue(rows.get(), i, 5);
    if (call.builtin && call.engine_chosen) continue;
    out.calls.push_back(std::move(call));
  }
  return out;
}

}  // namespace

std::optional<domain::CallResolution> PostgresProvider::resolve_calls(std::string_view sql) {
  return resolve_calls(sql, {}, {});
}

std::optional<domain::CallResolution> PostgresProvider::resolve_calls(std::string_view sql,
                                                                      const domain::ParamList& params,
                                                                      const domain::ParamHints& hints) {
  if (variant_ != PostgresVariant::PostgreSQL) return std::nullopt;
  // The types the run declares, so that the same overloads are chosen.
  std::vector<Oid> declared;
  if (!params.empty()) {
    const auto bound = hints.size() == params.size() ? postgres_query::bind_all(params, hints)
                                                     : postgres_query::bind_all_values(params);
    for (const auto& one : bound) declared.push_back(one.type);
  }
  std::string text(sql);
  if (text.find('\0') != std::string::npos) {
    domain::CallResolution out;
    out.unresolved = "the statement contains a NUL byte";
    return out;
  }
  // A statement the server keeps as a utility prints no tree; under EXPLAIN is
  // the query the plan is for.
  const std::string inner = sql_classifier::strip_explain(text, domain::SqlDialect::Postgres);
  const auto run = [&](PgConnection& conn) {
    auto out = resolve_on(conn, text, declared);
    if (out.utility && inner != text && !inner.empty()) out = resolve_on(conn, inner, declared);
    return out;
  };
  return blocking([&]() -> domain::CallResolution {
    try {
      {
        std::scoped_lock slot(transaction_->mutex);
        if (transaction_->connection) return run(*transaction_->connection);
      }
      PoolHandle handle = pool_handle();
      PgPool::Lease lease;
      try {
        lease = handle.pool->acquire();
        return run(*lease);
      } catch (const PgError&) {
        if (lease && lease->is_bad()) lease.mark_close_on_release();
        throw;
      }
    } catch (const ClientPoolError& e) {
      throw driver_error(ErrorCode::QUERY_001, "Query execution failed: ", pool_failure(e), e.what(), true);
    } catch (const PgError& e) {
      throw statement_error(ErrorCode::QUERY_001, "Query execution failed: ", e, true);
    }
  });
}

}  // namespace quorvelin::providers::postgres
