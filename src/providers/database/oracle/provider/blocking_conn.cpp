/*
 * Gives each Oracle session a thread of its own and turns calls from other threads into requests
 * on that thread's channel. `spawn` starts the thread and waits until it is connected; afterwards
 * each call posts a request with a one-shot reply and waits for the answer, while `Worker` handles
 * the requests one at a time. The statement registry is shared by both sides, so that a running
 * statement can be broken from outside. A shared `poisoned` flag is set when the session's state
 * is no longer known, and from then on requests are refused. The end of the request channel ends
 * the thread.
 */
#include "providers/database/oracle/provider/blocking_conn.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "providers/database/oracle/client/process_context.h"
#include "providers/database/oracle/provider/types.h"
#include "providers/database/utils/sql/auto_limit_wrap.h"
#include "providers/database/utils/sql/oracle_column_description.h"
#include "providers/database/utils/sql/sql_quoting.h"
#include "runtime/thread_name.h"

namespace quorvelin::providers::oracle {

namespace oc = oracle_client;
using lib::AppError;
using lib::ErrorCode;

namespace {

constexpr const char* kPoisoned =
    "Oracle connection is in an unknown state after a failed commit/rollback or an uncleared break; reconnect to "
    "continue";
constexpr const char* kProbeSql = "SELECT 1 FROM DUAL";
// 2 MiB, set explicitly so that it does not depend on the process's default for new threads.
constexpr std::size_t kStackSize = 2 * 1024 * 1024;

// Parses the query text without fetching from it and returns "type:hexname;" for each column, so a
// NUMBER column ID becomes "2:4944;". Hex keeps a colon or semicolon inside a name from breaking
// the format. The cursor is closed on the error path too, before the error is raised again.
const char* const kDescribeBlock = R"(DECLARE
  c INTEGER;
  n INTEGER;
  cols DBMS_SQL.DESC_TAB3;
  v_desc CLOB;
  v_entry VARCHAR2(1000);
BEGIN
  c := DBMS_SQL.OPEN_CURSOR;
  BEGIN
    DBMS_SQL.PARSE(c, :1, DBMS_SQL.NATIVE);
    DBMS_SQL.DESCRIBE_COLUMNS3(c, n, cols);
  EXCEPTION WHEN OTHERS THEN
    DBMS_SQL.CLOSE_CURSOR(c);
    RAISE;
  END;
  DBMS_SQL.CLOSE_CURSOR(c);
  DBMS_LOB.CREATETEMPORARY(v_desc, TRUE);
  FOR i IN 1 .. n LOOP
    v_entry := cols(i).col_type || ':'
      || RAWTOHEX(UTL_I18N.STRING_TO_RAW(cols(i).col_name, 'AL32UTF8')) || ';';
    DBMS_LOB.WRITEAPPEND(v_desc, LENGTH(v_entry), v_entry);
  END LOOP;
  :2 := v_desc;
END;)";

AppError cancelled_error() { return AppError(ErrorCode::QUERY_002, "Query cancelled"); }

// QUERY_002 is the code of `cancelled_error`, so it alone counts as an interruption.
StatementEnd end_of(const AppError& e) {
  return e.is(ErrorCode::QUERY_002) ? StatementEnd::Interrupted : StatementEnd::Failed;
}

// Shares one session between the worker and the registry. `break_execution` is the only member
// meant for other threads; `probe` and `conn()` belong to the session's own thread.
class LiveConnection final : public ConnectionHandle {
 public:
  explicit LiveConnection(std::unique_ptr<oc::Connection> conn) : conn_(std::move(conn)) {}
  void break_execution() override { conn_->break_execution(); }
  void probe() override {
    auto st = conn_->prepare(kProbeSql);
    st->execute();
    st->fetch();
  }
  oc::Connection& conn() { return *conn_; }

 private:
  std::unique_ptr<oc::Connection> conn_;
};

std::unique_ptr<oc::Statement> run_statement(oc::Connection& conn, const std::string& sql, const BindList& params) {
  auto st = conn.prepare(sql);
  // Bind positions start at 1, so `params[0]` goes to :1.
  for (std::size_t i = 0; i < params.size(); ++i) st->bind(static_cast<std::uint32_t>(i + 1), params[i]);
  st->execute();
  return st;
}

/// Executes a query; on the JSON failure re-reads through the rewrite. Throws AppError.
std::unique_ptr<oc::Statement> run_query_with_fallback(oc::Connection& conn, const std::string& sql,
                                                       const BindList& params, std::vector<std::size_t>& json) {
  // The message is copied out because the exception ends with its handler, and the second attempt
  // runs outside it.
  std::string first;
  try {
    return run_statement(conn, sql, params);
  } catch (const oc::ClientError& e) {
    first = e.what();
  }
  // This throws for any failure but the JSON one, so an ordinary SQL error is never run a second
  // time.
  auto rewrite = blocking_conn::describe_json_columns(conn, sql, first);
  try {
    auto st = run_statement(conn, rewrite.sql, params);
    // Filled in only once the rewritten query has run; an empty list tells the caller that the
    // original text was used. The same binds serve both attempts, since the rewrite wraps the
    // original text with its placeholders.
    json = std::move(rewrite.json_positions);
    return st;
  } catch (const oc::ClientError& e) {
    throw blocking_conn::json_fallback_error(first, "re-read", e.what());
  }
}

// `answer` goes to the caller, `end` to the registry and to the decision whether a break may still
// be pending on the session.
template <class T>
struct Outcome {
  Answer<T> answer;
  StatementEnd end;
};

// Lives on the connection's thread for as long as the session does. Each `handle` replies to its
// request and returns whether the session is still usable; on false `run_thread` sets the poisoned
// flag.
struct Worker {
  std::shared_ptr<LiveConnection> conn;
  std::shared_ptr<StatementRegistry> registry;
  std::shared_ptr<std::atomic<bool>> poisoned;
  // Read and written on the connection's thread alone, so it needs no lock. While it is set,
  // `Execute` leaves its changes uncommitted.
  bool in_transaction = false;

  // The frame with a ticket: Query, Execute, QueryStream.
  template <class T, class Body>
  bool tracked(std::optional<StatementTicket>& ticket, std::uint64_t number, Reply<T>& reply, Body&& body) {
    const StatementTicket* t = ticket ? &*ticket : nullptr;
    // A refusal means the statement was cancelled while it was still queued. Nothing has run, so
    // the session stays clean. This branch reads the ticket, so a refusal presupposes that there
    // is one.
    if (!registry->begin_statement(conn, t, number)) {
      registry->end_statement();
      registry->report_end(t->query_id(), StatementEnd::NotStarted);
      reply.send(cancelled_error());
      ticket.reset();
      return true;
    }
    Outcome<T> out = body();
    // `sent` tells whether a break was issued for this very statement; the following steps depend
    // on it.
    bool sent = registry->end_statement();
    // Reported before the reply goes out, so a caller who has the answer finds the end already
    // recorded.
    if (t) registry->report_end(t->query_id(), out.end);
    // An interruption without a break of its own was caused by one meant for an earlier statement.
    // Reporting it as "Query cancelled" would claim a cancellation nobody asked for, so it becomes
    // an ordinary query error.
    if (out.end == StatementEnd::Interrupted && !sent && std::holds_alternative<AppError>(out.answer)) {
      out.answer = AppError(ErrorCode::QUERY_001,
                            "Statement interrupted by a break left over from an earlier statement on this connection; "
                            "it did not complete");
    }
    reply.send(std::move(out.answer));
    // Comes after the reply, so the caller does not wait for the session to be cleared; the next
    // request does, as it is taken up only when this one returns.
    bool clean = clear_pending_break(*conn, sent, out.end);
    ticket.reset();
    return clean;
  }

  // The frame without a ticket: QueryText, DumpRows (reply after the clean check).
  template <class T, class Body>
  bool untracked(Reply<T>& reply, Body&& body) {
    // There is no ticket by which to cancel this statement, but it is still registered, so that
    // `break_running` can reach it when the connection is destroyed.
    registry->begin_statement(conn, nullptr, registry->next_statement_number());
    Answer<T> answer = body();
    bool sent = registry->end_statement();
    bool clean = clear_pending_break(*conn, sent, StatementEnd::Completed);
    reply.send(std::move(answer));
    return clean;
  }

  bool handle(request::Query& r) {
    // Query and Execute draw their number here, when their turn comes. QueryStream brings one
    // drawn by the caller, who needs it to break exactly that statement.
    std::uint64_t number = registry->next_statement_number();
    return tracked(r.ticket, number, r.reply, [&]() -> Outcome<domain::QueryResult> {
      try {
        std::vector<std::size_t> json;
        auto st = run_query_with_fallback(conn->conn(), r.sql, r.params, json);
        auto described = oracle_types::describe_columns(st->columns(), json);
        // The whole result is collected before the reply; `stream` is the way to read in pages.
        domain::RowPage rows;
        try {
          while (st->fetch()) oracle_types::row_cells(described.codes, *st, rows);
        } catch (const oc::ClientError& e) {
          return {AppError(ErrorCode::QUERY_001, fmt::format("Row fetch failed: {}", e.what())), StatementEnd::Failed};
        }
        return {blocking_conn::build_page(described.columns, std::move(rows)), StatementEnd::Completed};
      } catch (const AppError& e) {
        return {e, end_of(e)};
      } catch (const oc::ClientError& e) {
        auto err = blocking_conn::statement_error("Query execution failed", e.what());
        return {err, end_of(err)};
      }
    });
  }

  bool handle(request::QueryText& r) {
    return untracked(r.reply, [&]() -> Answer<std::vector<TextRow>> {
      try {
        std::vector<std::size_t> json;
        auto st = run_query_with_fallback(conn->conn(), r.sql, r.params, json);
        auto count = static_cast<std::uint32_t>(st->columns().size());
        std::vector<TextRow> rows;
        try {
          while (st->fetch()) {
            TextRow row;
            row.reserve(count);
            for (std::uint32_t c = 0; c < count; ++c) {
              // A cell that cannot be read does not end the query: its error text takes the place
              // of the value, marked by `true`, and the remaining cells and rows follow. A failing
              // fetch, by contrast, discards the rows read so far.
              try {
                if (st->is_null(c)) row.push_back({std::nullopt, false});
                else row.push_back({st->text(c), false});
              } catch (const oc::ClientError& e) {
                row.push_back({std::string(e.what()), true});
              }
            }
            rows.push_back(std::move(row));
          }
        } catch (const oc::ClientError& e) {
          return blocking_conn::statement_error("Row fetch failed", e.what());
        }
        return rows;
      } catch (const AppError& e) {
        return e;
      } catch (const oc::ClientError& e) {
        return blocking_conn::statement_error("Query execution failed", e.what());
      }
    });
  }

  bool handle(request::Execute& r) {
    std::uint64_t number = registry->next_statement_number();
    return tracked(r.ticket, number, r.reply, [&]() -> Outcome<std::uint64_t> {
      std::unique_ptr<oc::Statement> st;
      try {
        st = run_statement(conn->conn(), r.sql, r.params);
      } catch (const oc::ClientError& e) {
        auto err = blocking_conn::statement_error("Statement execution failed", e.what());
        return {err, end_of(err)};
      }
      std::uint64_t count = 0;
      try {
        count = st->row_count();
      } catch (const oc::ClientError& e) {
        // The statement itself has run, so neither Completed nor Failed would describe it.
        return {blocking_conn::map_oracle_error(ErrorCode::QUERY_004, "Failed to read affected row count", e.what()),
                StatementEnd::Unsettled};
      }
      st.reset();
      // Outside a transaction each statement commits by itself; the client layer never does so
      // unasked.
      if (!in_transaction) {
        try {
          conn->conn().commit();
        } catch (const oc::ClientError& e) {
          // After a failed commit nobody knows whether the server kept the change, for instance
          // when the link broke before its answer arrived. Further work on this session would
          // build on a guess.
          poisoned->store(true);
          return {blocking_conn::map_oracle_error(ErrorCode::QUERY_004, "Auto-commit failed", e.what()),
                  StatementEnd::Unsettled};
        }
      }
      return {count, StatementEnd::Completed};
    });
  }

  bool handle(request::Ping& r) {
    try {
      conn->probe();
      r.reply.send(true);
    } catch (const std::exception&) {
      // A failed probe is the answer and does not poison the connection by itself.
      r.reply.send(false);
    }
    return true;
  }

  bool handle(request::Begin& r) {
    // Nothing is sent to the server, because Oracle opens a transaction with the first change. The
    // flag only stops the auto-commit until Commit or Rollback clears it.
    in_transaction = true;
    r.reply.send(Done{});
    return true;
  }

  template <class Call>
  void end_transaction(Reply<Done>& reply, Call&& call, ErrorCode code, std::string_view prefix) {
    // Cleared before the call, so the transaction is over for this worker whether the call
    // succeeds or not.
    in_transaction = false;
    try {
      call();
      reply.send(Done{});
    } catch (const oc::ClientError& e) {
      // Set before the reply, so a caller who has seen the error already finds the connection
      // refusing work.
      poisoned->store(true);
      reply.send(blocking_conn::map_oracle_error(code, prefix, e.what()));
    }
  }

  bool handle(request::Commit& r) {
    end_transaction(r.reply, [&] { conn->conn().commit(); }, ErrorCode::TX_003, "Commit failed");
    return true;
  }

  bool handle(request::Rollback& r) {
    end_transaction(r.reply, [&] { conn->conn().rollback(); }, ErrorCode::TX_004, "Rollback failed");
    return true;
  }

  // Turns one cell into an SQL literal that reads back the same under any session settings. The
  // caller passes the code belonging to column `c`.
  std::string backup_literal(oc::Statement& st, std::uint32_t c, const oc::ColumnInfo& info,
                             oracle_types::TypeCode code) {
    auto cls = oracle_types::backup_value_class(code);
    // Checked before the value is looked at, so an unsupported column fails the dump on its first
    // row even if the cell is NULL; a table without rows passes.
    if (cls == 255) {
      throw AppError(ErrorCode::RES_003,
                     fmt::format("Oracle backup does not yet support column '{}' of type {}. This first slice "
                                 "handles NUMBER, VARCHAR2/CHAR/NVARCHAR2/NCHAR, DATE, TIMESTAMP, "
                                 "BINARY_FLOAT/BINARY_DOUBLE, and small RAW. LOBs (CLOB/BLOB), TIMESTAMP WITH TIME "
                                 "ZONE, intervals, XMLTYPE, JSON and object types are not supported - exclude the "
                                 "table or use another backup method.",
                                 info.name, info.type_name.empty() ? oracle_types::type_name(code) : info.type_name));
    }
    auto read_failed = [&](const char* what) {
      return AppError(ErrorCode::BACKUP_001,
                      fmt::format("Oracle backup: failed to read column '{}' ({}): {}", info.name, info.type_name, what));
    };
    try {
      if (st.is_null(c)) return "NULL";
    } catch (const oc::ClientError& e) {
      throw read_failed(e.what());
    }
    try {
      switch (cls) {
        // The optional can be dereferenced because NULL cells have returned above.
        case 0: return *blocking_conn::column_text(st, c, info);
        case 1: return sql_quoting::quote_literal(st.text(c));
        case 2: return "N" + sql_quoting::quote_literal(st.text(c));
        case 3: {
          double v = st.float64(c);
          // NaN and the infinities have no decimal form, so they are written as Oracle's named
          // constants, the negative one with a sign in front.
          if (std::isnan(v)) return "binary_double_nan";
          if (std::isinf(v)) return v > 0 ? "binary_double_infinity" : "-binary_double_infinity";
          return blocking_conn::plain_decimal(v);
        }
        case 4: {
          auto v = st.date_time(c);
          // The format mask is spelled out so that the restoring session's NLS date format does
          // not matter.
          return fmt::format("TO_DATE('{:04}-{:02}-{:02} {:02}:{:02}:{:02}', 'YYYY-MM-DD HH24:MI:SS')", v.year,
                             v.month, v.day, v.hour, v.minute, v.second);
        }
        case 5: {
          auto v = st.date_time(c);
          // The fraction is padded to nine digits because it is read by position: 5,000,000 ns
          // must become .005000000, whereas an unpadded .5000000 would mean half a second.
          return fmt::format("TO_TIMESTAMP('{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:09}', 'YYYY-MM-DD HH24:MI:SS.FF9')",
                             v.year, v.month, v.day, v.hour, v.minute, v.second, v.nanosecond);
        }
        default: {
          auto b = st.bytes(c);
          // Two hex digits per byte, so the bytes DE AD become HEXTORAW('DEAD') and an empty value
          // gives empty quotes.
          std::string out = "HEXTORAW('";
          for (auto byte : b) out += fmt::format("{:02X}", byte);
          return out + "')";
        }
      }
    } catch (const oc::ClientError& e) {
      throw read_failed(e.what());
    }
  }

  bool handle(request::DumpRows& r) {
    return untracked(r.reply, [&]() -> Answer<std::uint64_t> {
      try {
        std::unique_ptr<oc::Statement> st;
        try {
          st = run_statement(conn->conn(), r.select_sql, {});
        } catch (const oc::ClientError& e) {
          return blocking_conn::statement_error("Backup data query failed", e.what());
        }
        auto infos = st->columns();
        std::vector<oracle_types::TypeCode> codes;
        for (auto& i : infos) codes.push_back(oracle_types::type_code(i));
        // A batch size of 0 is taken as 1.
        std::size_t size = r.batch_size == 0 ? 1 : r.batch_size;
        std::vector<std::string> batch;
        batch.reserve(size);
        std::uint64_t count = 0;
        // Sends what has gathered and returns false once the receiver is gone. An empty batch is
        // not sent and counts as success. Five rows with a batch size of 2 leave as 2, 2 and, from
        // the last flush, 1.
        auto flush = [&] {
          if (batch.empty()) return true;
          bool ok = r.batches.send(std::move(batch));
          // The moved-from vector is replaced so that the next batch starts from a known empty
          // state.
          batch = {};
          batch.reserve(size);
          return ok;
        };
        for (;;) {
          bool more = false;
          try {
            more = st->fetch();
          } catch (const oc::ClientError& e) {
            return AppError(ErrorCode::BACKUP_001, fmt::format("Backup row fetch failed: {}", e.what()));
          }
          // Cancelling is not an error: the row just fetched is dropped, the rows already
          // converted are still sent, and the count covers those.
          if (!more || (r.cancel && r.cancel->load())) {
            flush();
            return count;
          }
          std::uint32_t values = st->value_count();
          std::string literals;
          for (std::uint32_t c = 0; c < infos.size(); ++c) {
            // Stops the dump instead of writing an INSERT with too few values.
            if (c >= values) {
              return AppError(ErrorCode::BACKUP_001,
                              fmt::format("Backup row is missing column {} ({})", c, infos[c].name));
            }
            if (c > 0) literals += ", ";
            literals += backup_literal(*st, c, infos[c], codes[c]);
          }
          // There is no column list, so the select must deliver its columns in the table's own
          // order.
          batch.push_back(fmt::format("INSERT INTO {} VALUES ({})", r.table_name, literals));
          ++count;
          if (batch.size() >= size && !flush()) return count;
        }
      } catch (const AppError& e) {
        return e;
      }
    });
  }

  bool handle(request::QueryStream& r) {
    // Once the reader has closed the page channel, an error is most likely the effect of the break
    // that followed, so the end is recorded as ConsumerGone and not as a failure.
    auto gone_or = [&](const AppError& e) {
      return r.pages.is_closed() ? StatementEnd::ConsumerGone : end_of(e);
    };
    return tracked(r.ticket, r.statement_number, r.reply, [&]() -> Outcome<Done> {
      // The reader may have given up while the request was queued; then the query is not run at
      // all.
      if (r.pages.is_closed()) return {Done{}, StatementEnd::ConsumerGone};
      std::vector<std::size_t> json;
      std::unique_ptr<oc::Statement> st;
      oracle_types::Described described;
      try {
        st = run_query_with_fallback(conn->conn(), r.sql, r.params, json);
        described = oracle_types::describe_columns(st->columns(), json);
      } catch (const AppError& e) {
        return {e, gone_or(e)};
      } catch (const oc::ClientError& e) {
        auto err = blocking_conn::statement_error("Query execution failed", e.what());
        return {err, gone_or(err)};
      }
      std::size_t page_index = 0;
      std::size_t limit = blocking_conn::page_limit(0, r.chunk_size);
      domain::RowPage buffer;
      buffer.reserve(limit, described.codes.size());
      // Moves the buffer out as one page, starts an empty one and raises the limit for the next.
      // False means that the reader has closed the channel.
      auto send = [&]() {
        bool ok = r.pages.send(blocking_conn::build_page(described.columns, std::move(buffer)));
        buffer = domain::RowPage();
        ++page_index;
        limit = blocking_conn::page_limit(page_index, r.chunk_size);
        return ok;
      };
      for (;;) {
        if (r.pages.is_closed()) return {Done{}, StatementEnd::ConsumerGone};
        bool more = false;
        try {
          more = st->fetch();
        } catch (const oc::ClientError& e) {
          // Rows still in the buffer are dropped with the error; pages already sent stay with the
          // reader.
          auto err = blocking_conn::statement_error("Row fetch failed", e.what());
          return {err, gone_or(err)};
        }
        if (!more) {
          // The last page goes out even when empty, so a query without rows still delivers its
          // columns. A result of exactly 25 rows with a larger chunk size arrives as a page of 25
          // and an empty one.
          if (!send()) return {Done{}, StatementEnd::ConsumerGone};
          return {Done{}, StatementEnd::Completed};
        }
        oracle_types::row_cells(described.codes, *st, buffer);
        if (buffer.size() >= limit && !send()) return {Done{}, StatementEnd::ConsumerGone};
      }
    });
  }
};

// Everything the new thread needs, handed over through one heap record. `ready` carries the
// outcome of the connect: no value for success, otherwise the error.
struct ThreadStart {
  runtime::Receiver<OracleRequest> requests;
  OracleConnectParams params;
  std::shared_ptr<StatementRegistry> registry;
  std::shared_ptr<std::atomic<bool>> poisoned;
  runtime::OneshotSender<std::optional<AppError>> ready;
};

void run_thread(ThreadStart& start) {
  runtime::set_current_thread_name("oracle-conn");
  std::unique_ptr<oc::Connection> session;
  try {
    blocking_conn::ensure_client_initialized(start.params);
    auto* ctx = oc::context();
    if (!ctx) throw AppError(ErrorCode::CONN_001, "Failed to connect to Oracle: the client context is missing");
    // An empty setting is passed on as absent, not as an empty string.
    auto opt = [](const std::string& s) { return s.empty() ? std::nullopt : std::optional<std::string>(s); };
    try {
      session = ctx->connect(oc::ConnectParams{opt(start.params.user), opt(start.params.password),
                                               opt(start.params.connect_descriptor)});
    } catch (const oc::ClientError& e) {
      throw blocking_conn::map_oracle_error(ErrorCode::CONN_001, "Failed to connect to Oracle", e.what());
    }
  } catch (const AppError& e) {
    // Nothing has been served yet, so the thread reports and ends; `spawn` joins it and throws
    // this error to its caller.
    start.ready.send(e);
    return;
  }
  // The session was opened on this thread and is used here from now on, as the client layer ties
  // it to one thread for all but the break.
  Worker worker{std::make_shared<LiveConnection>(std::move(session)), start.registry, start.poisoned};
  if (!start.ready.send(std::nullopt)) return;  // nobody waits: release and end
  // Ends when the channel yields no more requests, which `~BlockingConn` brings about by dropping
  // the sender.
  while (auto request = start.requests.recv()) {
    // `check_usable` tests the flag before sending, but a request may have been queued by then.
    // The loop keeps answering instead of leaving, so no waiting caller is left without a reply.
    if (start.poisoned->load()) {
      std::visit(
          [](auto& r) {
            using R = std::decay_t<decltype(r)>;
            if constexpr (std::is_same_v<R, request::Ping>) r.reply.send(false);
            else r.reply.send(AppError(ErrorCode::CONN_006, kPoisoned));
          },
          *request);
      continue;
    }
    bool clean = std::visit([&](auto& r) { return worker.handle(r); }, *request);
    if (!clean) start.poisoned->store(true);
  }
}

// Takes ownership of the record that `spawn` allocated. It is freed after `run_thread` has
// returned, and so after the worker is gone.
void* thread_main(void* arg) {
  std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(arg));
  run_thread(*start);
  return nullptr;
}

}  // namespace

AppError BlockingConn::thread_gone() { return AppError(ErrorCode::CONN_008, "Oracle connection thread is gone"); }

std::unique_ptr<BlockingConn> BlockingConn::spawn(OracleConnectParams params,
                                                  std::shared_ptr<StatementRegistry> registry,
                                                  const runtime::CancellationToken& abandon) {
  auto [tx, rx] = runtime::unbounded_channel<OracleRequest>();
  auto poisoned = std::make_shared<std::atomic<bool>>(false);
  auto [ready_tx, ready_rx] = runtime::oneshot<std::optional<AppError>>();
  // Allocated by hand because pthread_create passes on only a bare pointer. `registry` and
  // `poisoned` are copied, since both sides go on using them.
  auto* start = new ThreadStart{std::move(rx), std::move(params), registry, poisoned, std::move(ready_tx)};

  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kStackSize);
  pthread_t thread{};
  int rc = pthread_create(&thread, &attr, &thread_main, start);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    // The thread never started, so the record still belongs to this function.
    delete start;
    throw AppError(ErrorCode::CONN_001, fmt::format("Failed to spawn Oracle connection thread: {}", std::strerror(rc)));
  }
  auto got = ready_rx.recv(abandon);
  if (got.status() == runtime::RecvStatus::kCancelled) {
    // The connect may go on for a long time, so the thread is left to itself: it finds nobody
    // waiting when it reports readiness, releases the session and ends.
    pthread_detach(thread);
    throw AppError(ErrorCode::CONN_001, "Oracle connection was abandoned before it was ready");
  }
  if (got.status() != runtime::RecvStatus::kValue) {
    pthread_detach(thread);
    throw AppError(ErrorCode::CONN_001, "Oracle connection thread exited before signalling readiness");
  }
  auto value = got.take();
  // The outer optional is the received message, the inner one the error in it; only when both are
  // filled did the connect fail. The thread is then on its way out, so the join is short.
  if (value && *value) {
    pthread_join(thread, nullptr);
    throw **value;
  }
  std::unique_ptr<BlockingConn> conn(new BlockingConn());
  conn->sender_.emplace(std::move(tx));
  conn->statements_ = std::move(registry);
  conn->poisoned_ = std::move(poisoned);
  conn->thread_ = thread;
  conn->joinable_ = true;
  return conn;
}

// The order matters. The break comes first, as the join would otherwise wait for a running
// statement to finish; dropping the sender then ends the request loop, without which the join
// would never return.
BlockingConn::~BlockingConn() {
  if (statements_) statements_->break_running();
  sender_.reset();
  if (joinable_) pthread_join(thread_, nullptr);
}

// Poisoning is tested first, so the caller is told to reconnect. The answer can be outdated at
// once, which is why the thread tests the flag again for each request.
const RequestSender& BlockingConn::check_usable() const {
  if (poisoned_->load()) throw AppError(ErrorCode::CONN_006, kPoisoned);
  if (!sender_) throw thread_gone();
  return *sender_;
}

domain::QueryResult BlockingConn::fetch_rows(std::string sql, BindList params, std::optional<StatementTicket> ticket) {
  return exchange<domain::QueryResult>([&](Reply<domain::QueryResult> reply) {
    return request::Query{std::move(sql), std::move(params), std::move(ticket), std::move(reply)};
  });
}

std::uint64_t BlockingConn::execute(std::string sql, BindList params, std::optional<StatementTicket> ticket) {
  return exchange<std::uint64_t>([&](Reply<std::uint64_t> reply) {
    return request::Execute{std::move(sql), std::move(params), std::move(ticket), std::move(reply)};
  });
}

std::vector<TextRow> BlockingConn::query_text(std::string sql, BindList params) {
  return exchange<std::vector<TextRow>>([&](Reply<std::vector<TextRow>> reply) {
    return request::QueryText{std::move(sql), std::move(params), std::move(reply)};
  });
}

// Does not throw for a dead connection: a poisoned flag, a closed channel, a dropped reply and a
// failed probe all come back as false.
bool BlockingConn::ping() {
  auto [tx, rx] = runtime::oneshot<bool>();
  const RequestSender* sender = nullptr;
  try {
    sender = &check_usable();
  } catch (const AppError&) {
    return false;  // poisoned or gone: the session does not answer
  }
  if (!sender->send(OracleRequest(request::Ping{std::move(tx)}))) return false;
  auto answer = rx.recv();
  return answer && *answer;
}

void BlockingConn::begin() {
  exchange<Done>([](Reply<Done> reply) { return request::Begin{std::move(reply)}; });
}
void BlockingConn::commit() {
  exchange<Done>([](Reply<Done> reply) { return request::Commit{std::move(reply)}; });
}
void BlockingConn::rollback() {
  exchange<Done>([](Reply<Done> reply) { return request::Rollback{std::move(reply)}; });
}

// Blocks until the dump is over, while the batches arrive on their own channel; if that channel is
// bounded, another thread has to read it.
std::uint64_t BlockingConn::dump_rows(BatchSender batches, std::string select_sql, std::string table_name,
                                      std::shared_ptr<std::atomic<bool>> cancel, std::uint32_t batch_size) {
  return exchange<std::uint64_t>([&](Reply<std::uint64_t> reply) {
    return request::DumpRows{std::move(batches), std::move(select_sql), std::move(table_name), std::move(cancel),
                             batch_size, std::move(reply)};
  });
}

void BlockingConn::stream(std::string sql, BindList params, std::optional<StatementTicket> ticket,
                          std::uint32_t chunk_size, const std::function<void(domain::QueryResult)>& sink) {
  // Drawn before the request is sent, so the statement can be broken by number even while it is
  // still queued.
  std::uint64_t number = statements_->next_statement_number();
  // At most two finished pages wait here. A slow sink thus holds up the fetching instead of
  // letting pages pile up in memory.
  auto [page_tx, page_rx] = runtime::channel<domain::QueryResult>(2);
  auto [tx, rx] = runtime::oneshot<Answer<Done>>();
  const auto& sender = check_usable();
  if (!sender.send(OracleRequest(request::QueryStream{std::move(sql), std::move(params), std::move(ticket),
                                                      chunk_size, number, std::move(page_tx), std::move(tx)}))) {
    throw thread_gone();
  }
  // Whatever leaves this function early (the sink's error or an abandoned read)
  // closes the page channel and breaks the statement off this thread.
  auto registry = statements_;
  try {
    while (auto page = page_rx.recv()) sink(std::move(*page));
  } catch (...) {
    // Closed before the break, so a worker waiting to send a page gives up and an error caused by
    // the break is recorded as ConsumerGone. Breaking by number keeps the break away from a later
    // statement if this one has already ended.
    page_rx.close();
    registry->run_blocking([registry, number] { registry->break_by_number(number); });
    // Gives the statement a limited time to end before the original error goes on; the reply
    // itself no longer matters.
    rx.recv_for(registry->cancel_wait());
    throw;
  }
  // The page channel also ends when the query fails, so the loop finishing does not mean success;
  // only this reply tells.
  auto answer = rx.recv();
  if (!answer) throw AppError(ErrorCode::CONN_008, "Oracle connection thread dropped the reply");
  if (auto* e = std::get_if<AppError>(&*answer)) throw *e;
}

namespace blocking_conn {

AppError thread_gone_error(OracleRequest request) {
  (void)request;
  return BlockingConn::thread_gone();
}

AppError statement_error(std::string_view prefix, std::string_view message) {
  // ORA-01013 anywhere in the message means the call was interrupted, and the result is the plain
  // cancellation error without prefix or Oracle text.
  if (message.find("ORA-01013") != std::string_view::npos) return cancelled_error();
  return AppError(ErrorCode::QUERY_001, fmt::format("{}: {}", prefix, message));
}

AppError json_fallback_error(std::string_view first_error, std::string_view stage, std::string_view fallback_error) {
  auto own = statement_error("Query execution failed", fallback_error);
  // A cancellation during the fallback wins. Otherwise the first error stays the main one, as it
  // concerns the caller's own SQL, and the fallback's failure is attached as context.
  if (own.is(ErrorCode::QUERY_002)) return own;
  return statement_error("Query execution failed", first_error)
      .with_context("json_fallback_error", fmt::format("{}: {}", stage, fallback_error));
}

// Builds a query that reads JSON columns as CLOB text. On failure it returns nothing and sets
// `failure` to "stage:reason", which `describe_json_columns` splits at the first colon.
std::optional<JsonRewrite> wrap_json_projection(const std::string& sql, const std::string& description,
                                                std::string* failure) {
  auto decoded = oracle_columns::decode_column_description(description);
  if (decoded.malformed) {
    *failure = "describe:malformed column description";
    return std::nullopt;
  }
  JsonRewrite out;
  std::set<std::string> names;
  bool bad = false;
  for (std::size_t i = 0; i < decoded.columns.size(); ++i) {
    const auto& c = decoded.columns[i];
    if (c.type_code == 119) out.json_positions.push_back(i);
    // Columns are addressed by name through q, so two of the same name would be ambiguous, and a
    // name holding a double quote cannot be written as a quoted identifier.
    if (c.name.find('"') != std::string::npos || !names.insert(c.name).second) bad = true;
  }
  if (out.json_positions.empty() || bad) {
    *failure = "wrap:the projection has no JSON column, a duplicate name or a name holding a double quote";
    return std::nullopt;
  }
  std::string projection;
  for (std::size_t i = 0; i < decoded.columns.size(); ++i) {
    if (i > 0) projection += ", ";
    auto q = sql_quoting::quote_standard_identifier(decoded.columns[i].name);
    // The alias keeps the original name: columns ID and V, with V as JSON, give q."ID",
    // JSON_SERIALIZE(q."V" RETURNING CLOB) "V".
    if (decoded.columns[i].type_code == 119) projection += "JSON_SERIALIZE(q." + q + " RETURNING CLOB) " + q;
    else projection += "q." + q;
  }
  // A semicolon left at the end would stand inside the parentheses and make the statement invalid.
  auto inner = auto_limit_wrap::strip_trailing_semicolon(sql, domain::SqlDialect::Oracle);
  // The line break after the inner query keeps a trailing "--" comment in it from swallowing the
  // closing parenthesis.
  out.sql = fmt::format("SELECT {} FROM (\n{}\n) q", projection, inner);
  return out;
}

JsonRewrite describe_json_columns(oc::Connection& conn, const std::string& sql, std::string_view first_error) {
  // Only the client layer's exact JSON message leads to the fallback; any other error is passed on
  // with the usual mapping.
  if (first_error != oc::kJsonUnsupported) throw statement_error("Query execution failed", first_error);
  std::string description;
  try {
    auto st = conn.prepare(kDescribeBlock);
    st->bind(1, sql);
    st->bind(2, oc::OutClob{});
    st->execute();
    description = st->out_clob(2).value_or(std::string());
  } catch (const oc::ClientError& e) {
    throw json_fallback_error(first_error, "describe", e.what());
  }
  std::string failure;
  auto rewrite = wrap_json_projection(sql, description, &failure);
  if (!rewrite) {
    auto colon = failure.find(':');
    throw json_fallback_error(first_error, failure.substr(0, colon), failure.substr(colon + 1));
  }
  return *rewrite;
}

std::string plain_decimal(double value) {
  // The longest results come from tiny values: 5e-324 takes "0." and 324 digits, so 400 characters
  // are enough. Fixed form writes 1e21 out in full, without an exponent.
  char buf[400];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  return std::string(buf, res.ptr);
}

// Small first pages bring the first rows to the reader early. A chunk size of 500 gives pages of
// 25, 100, 500, 500; a size of 10 gives 10 throughout, and 0 is taken as 1 so that a page can
// fill.
std::size_t page_limit(std::size_t page_index, std::size_t chunk_size) {
  std::size_t chunk = chunk_size == 0 ? 1 : chunk_size;
  if (page_index == 0) return std::min<std::size_t>(chunk, 25);
  if (page_index == 1) return std::min<std::size_t>(chunk, 100);
  return chunk;
}

}  // namespace blocking_conn

}  // namespace quorvelin::providers::oracle
