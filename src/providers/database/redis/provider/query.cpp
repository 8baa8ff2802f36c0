/*
 * Runs console lines, reads and writes against Redis and picks the connection each one uses.
 * Ordinary commands borrow the shared connection, so those that would change its mode are refused
 * and those that may change its database run under a BackHome guard. Commands that wait on the
 * server get a connection of their own, registered in blocked_ under a query id. While a
 * client-side transaction is open, writes are put in queued_commands_ instead of being sent.
 * Replies to reads become typed results, and the statement builders at the end either produce
 * command text or refuse.
 */
#include <atomic>

#include "domain/database/ports/query_port.h"
#include "providers/database/redis/provider/classify.h"
#include "providers/database/redis/provider/command_line.h"
#include "providers/database/redis/provider/redis_provider.h"
#include "providers/database/redis/provider/result_pages.h"
#include "providers/database/redis/provider/text.h"
#include "providers/database/utils/sql/table_names.h"
#include "support/log/span.h"

namespace quorvelin::providers::redis {

using lib::AppError;
using lib::ErrorCode;

namespace {

constexpr std::string_view kTarget = "quorvelin::providers::database::redis::provider::query";

// Console words handled here by a key scan instead of being sent to the server as commands.
enum class Pseudo { kNone, kSelectDbAndKeys, kKeysWithMetadata };

Pseudo pseudo_command(std::string_view line) {
  // Both names are 18 characters long, so one length check serves the two comparisons below.
  if (line.size() < 18) return Pseudo::kNone;
  if (line.substr(0, 18) == "SELECT_DB_AND_KEYS") return Pseudo::kSelectDbAndKeys;
  if (line.substr(0, 18) == "KEYS_WITH_METADATA") return Pseudo::kKeysWithMetadata;
  return Pseudo::kNone;
}

// Commands after which the shared connection would deliver pushes or no replies
// at all; later operations would read them as their own answers.
bool changes_connection_mode(const std::vector<std::string>& args) {
  // Reads args[0], so the list must not be empty; callers check that first.
  const std::string c = text::upper(args[0]);
  if (c == "SUBSCRIBE" || c == "PSUBSCRIBE" || c == "SSUBSCRIBE" || c == "MONITOR" || c == "SYNC" ||
      c == "PSYNC" || c == "REPLCONF")
    return true;
  // CLIENT REPLY ON keeps the answers coming and is let through, while OFF and SKIP would leave a
  // later read without its reply.
  if (c == "CLIENT" && args.size() > 2 && text::upper(args[1]) == "REPLY") return text::upper(args[2]) != "ON";
  if (c == "CLIENT" && args.size() > 1 && text::upper(args[1]) == "TRACKING") return true;
  return false;
}

// Console lines that leave the connection in another database than they found
// it: a typed SELECT or RESET, an EXEC of a queued SELECT, the key listing of a
// named database.
bool moves_database(std::string_view line) {
  const std::vector<std::string> words = text::split_whitespace(line);
  if (words.empty()) return false;
  const std::string c = text::upper(words[0]);
  return c == "SELECT" || c == "RESET" || c == "EXEC" || c == "SELECT_DB_AND_KEYS";
}

// Turns a line and its params into the argument list to send, or throws QUERY_001 for an empty
// line or a command that changes the connection mode.
std::vector<std::string> build_command(std::string_view line, const domain::ParamList& params) {
  std::vector<std::string> args = redis_query::tokenize(line);
  if (args.empty()) throw AppError(ErrorCode::QUERY_001, "Empty command");
  redis_query::append_params(args, params);
  // Checked after the params have been added, so a word that arrives as a param counts too: CLIENT
  // REPLY with the param OFF is refused just like the full line.
  if (changes_connection_mode(args))
    throw AppError(ErrorCode::QUERY_001,
                   args[0] + " would switch the shared connection into another mode; use the key browser instead");
  return args;
}

// Numbers the blocking runs that come without a query id, giving untracked-1, untracked-2 and so
// on. It is atomic because calls on different threads share it.
std::atomic<std::uint64_t> untracked_runs{0};

// One waiting command on a fresh connection to the same server and database,
// registered so that a cancel or a disconnect can cut it.
domain::QueryResult run_blocking(const std::shared_ptr<BlockedRuns>& runs, const resp::ConnectionInfo& info,
                                 std::chrono::seconds connect_timeout, const std::optional<std::string>& database,
                                 const std::vector<std::string>& args, const std::string& line,
                                 const std::string& query_id) {
  // Shared ownership, because the connection is also handed to the registry, from where another
  // thread may cut it while this one waits for the reply.
  std::shared_ptr<resp::Connection> c;
  try {
    c = resp::Connection::open(info, resp::Clock::now() + connect_timeout);
  } catch (const resp::Error& e) {
    throw AppError(ErrorCode::CONN_011, std::string("Redis connection for a blocking command failed: ") + e.what());
  }
  // Without a database the connection stays in the one it was opened with.
  if (database) redis_ext::select_database(*c, *database);
  const std::uint64_t ticket = runs->add(query_id, c);
  // Removes the ticket on every way out, including the throws below, so that the registry does not
  // keep an entry for a finished run.
  struct Forget {
    const std::shared_ptr<BlockedRuns>& runs;
    std::uint64_t ticket;
    ~Forget() { runs->forget(ticket); }
  } forget{runs, ticket};
  resp::Reply reply;
  try {
    reply = c->checked(args);
  } catch (const resp::Error& e) {
    // Tested first, because cutting the connection also shows up here as an error: a cancelled run
    // has to report QUERY_002 and not a lost connection.
    if (c->was_shut_down()) throw AppError::from_code(ErrorCode::QUERY_002);
    if (e.kind() == resp::ErrorKind::kServer) {
      throw AppError(ErrorCode::QUERY_001, std::string("Redis query failed: ") + e.what());
    }
    throw redis_ext::classify_connection_loss(e);
  }
  return redis_helpers::build_typed_result(line, std::move(reply));
}

}  // namespace

// Returns a call that runs the line on its own connection, or an empty one when the line should
// take the normal path. The checks and the command building happen now, so a bad line throws here
// and not when the call is made.
domain::RedisExt::BlockingCall RedisProvider::blocking_call(std::string_view database, std::string_view line,
                                                            const domain::ParamList& params,
                                                            const std::optional<std::string>& query_id) {
  if (!classify::is_blocking(line)) return {};
  // A blocking write inside an open transaction belongs in the queue, so the empty call leaves it
  // to the caller to put it there.
  if (!classify::read_only_verdict(line).read_only && transaction_open()) return {};
  auto info = connection_info();
  if (!info) throw AppError(ErrorCode::CONN_008, "Not connected to Redis");
  std::vector<std::string> args = build_command(line, params);
  const std::string id = query_id ? *query_id : "untracked-" + std::to_string(++untracked_runs);
  const auto timeout = std::chrono::duration_cast<std::chrono::seconds>(settings_.connect_timeout);
  std::optional<std::string> db;
  if (!database.empty()) db = std::string(database);
  // Captures values and not this, so the call carries its own connection info, arguments and id to
  // wherever it is run.
  return [runs = blocked_, info = std::move(*info), timeout, db = std::move(db),
          args = std::move(args), text = std::string(line), id] {
    return run_blocking(runs, info, timeout, db, args, text, id);
  };
}

// The query id matters for blocking commands, which are registered under it; other lines go to
// execute_read without it.
domain::QueryResult RedisProvider::execute_read_tracked(const domain::QueryId& query_id, std::string_view sql,
                                                        domain::ParamList params) {
  if (classify::is_blocking(sql)) {
    auto info = connection_info();
    if (!info) throw AppError(ErrorCode::CONN_008, "Not connected to Redis");
    const auto timeout = std::chrono::duration_cast<std::chrono::seconds>(settings_.connect_timeout);
    return run_blocking(blocked_, *info, timeout, std::nullopt, build_command(sql, params), std::string(sql), query_id);
  }
  // The two methods call each other but cannot loop: execute_read comes back here for blocking
  // lines, and this call is reached for lines that are not.
  return execute_read(sql, std::move(params));
}

domain::ReadOnlyVerdict RedisProvider::is_read_only_query(std::string_view sql) const {
  return classify::read_only_verdict(sql);
}

std::uint8_t RedisProvider::auto_limit_verdict(std::string_view sql) const { return classify::auto_limit_verdict(sql); }

// Runs one line on the connection it is given. The in_db flag selects how a failure is reported:
// classified when the line runs in a named database, plain QUERY_001 otherwise.
domain::QueryResult RedisProvider::run_console_line(resp::Connection& c, std::string_view line,
                                                    const domain::ParamList& params, bool in_db) {
  const Pseudo pseudo = pseudo_command(line);
  if (pseudo != Pseudo::kNone) {
    const std::vector<std::string> words = text::split_whitespace(line);
    // Index of the word that holds the pattern; the count follows it. SELECT_DB_AND_KEYS 3 user:*
    // 50 selects 3 and scans user:* with count 50, while KEYS_WITH_METADATA alone scans * with
    // count 100.
    std::size_t next = 1;
    if (pseudo == Pseudo::kSelectDbAndKeys) {
      if (words.size() < 2) throw AppError(ErrorCode::QUERY_001, "SELECT_DB_AND_KEYS requires a database");
      redis_ext::select_database(c, words[1]);
      next = 2;
    }
    const std::string pattern = words.size() > next ? words[next] : std::string("*");
    const std::uint64_t count = words.size() > next + 1 ? text::read_count(words[next + 1]) : 100;
    return redis_helpers::scan_keys_with_metadata(c, pattern, count);
  }
  std::vector<std::string> args = build_command(line, params);
  resp::Reply reply;
  try {
    reply = c.checked(args);
  } catch (const resp::Error& e) {
    if (in_db) throw redis_ext::classify_connection_loss(e);
    throw AppError(ErrorCode::QUERY_001, std::string("Redis query failed: ") + e.what());
  }
  return redis_helpers::build_typed_result(line, std::move(reply));
}

domain::QueryResult RedisProvider::execute_read(std::string_view sql, domain::ParamList params) {
  support::log::Span span("execute_read", kTarget, {{"provider", "redis"}, {"query_len", sql.size()}});
  if (classify::is_blocking(sql)) {
    // A blocking line must not hold the shared connection while it waits, so it gets a generated
    // id and takes the tracked path.
    return execute_read_tracked("untracked-" + std::to_string(++untracked_runs), sql, std::move(params));
  }
  auto result = with_connection([&](resp::Connection& c) {
    std::optional<BackHome> back;
    // The guard is set up before the line runs and ends with the lambda, so it also covers a line
    // that throws.
    if (moves_database(sql)) back.emplace(*this, c, std::nullopt);
    return run_console_line(c, sql, params, false);
  });
  span.record("rows", result.rows.size());
  return result;
}

domain::QueryResult RedisProvider::execute_read_with_pagination(std::string_view sql, domain::ParamList params,
                                                                std::uint64_t limit, std::uint64_t offset) {
  support::log::Span span("execute_read_with_pagination", kTarget,
                          {{"provider", "redis"}, {"query_len", sql.size()}, {"limit", limit}, {"offset", offset}});
  // Paging works by rewriting the command's own range. A line that rewrite_range does not handle
  // runs as typed, and limit and offset then have no effect.
  if (auto rewritten = redis_query::rewrite_range(sql, limit, offset)) return execute_read(*rewritten, std::move(params));
  return execute_read(sql, std::move(params));
}

// Returns the integer the server replies with, or 1 for any other reply: a DEL that removes two
// keys gives 2, a SET answered with OK gives 1. Queued and blocking writes also return 1.
std::uint64_t RedisProvider::execute_write(std::string_view sql, domain::ParamList params) {
  support::log::Span span("execute_write", kTarget, {{"provider", "redis"}, {"query_len", sql.size()}});
  // Comes before the blocking test, so a blocking write in an open transaction is queued too.
  if (transaction_open()) {
    // A queue entry holds the database and the command text and has no place for params, so they
    // are refused instead of being lost.
    if (!params.empty())
      throw AppError(ErrorCode::RES_002,
                     "Redis MULTI/EXEC transactions do not yet accept typed params; inline values into the query "
                     "string instead");
    // No database is recorded with this entry, unlike the ones queued by run_command_in_db.
    queued_commands_->with([&](std::vector<QueuedCommand>& q) { q.push_back({std::nullopt, std::string(sql)}); });
    return 1;
  }
  if (classify::is_blocking(sql)) {
    execute_read_tracked("untracked-" + std::to_string(++untracked_runs), sql, std::move(params));
    return 1;
  }
  const std::uint64_t affected = with_connection([&](resp::Connection& c) -> std::uint64_t {
    std::optional<BackHome> back;
    if (moves_database(sql)) back.emplace(*this, c, std::nullopt);
    // Follows the same steps as build_command, but a refused mode change is reported as QUERY_004,
    // the code for failed writes.
    std::vector<std::string> args = redis_query::tokenize(sql);
    if (args.empty()) throw AppError(ErrorCode::QUERY_001, "Empty command");
    redis_query::append_params(args, params);
    if (changes_connection_mode(args))
      throw AppError(ErrorCode::QUERY_004,
                     "Redis update failed: " + args[0] + " would switch the shared connection into another mode");
    resp::Reply reply;
    try {
      reply = c.checked(args);
    } catch (const resp::Error& e) {
      throw AppError(ErrorCode::QUERY_004, std::string("Redis update failed: ") + e.what());
    }
    return reply.kind == resp::ReplyKind::kInteger ? static_cast<std::uint64_t>(reply.integer) : 1;
  });
  span.record("affected", affected);
  return affected;
}

// Tries three routes in order: queue a write of an open transaction, run a blocking line on its
// own connection, or select the database on the shared one. Reads during a transaction go straight
// to the server, so they do not show writes that are still queued.
domain::QueryResult RedisProvider::run_command_in_db(std::string_view database, std::string_view line,
                                                     const domain::ParamList& params,
                                                     std::optional<std::pair<std::uint64_t, std::uint64_t>> page) {
  // A write while the client-side transaction is open joins its queue with its
  // database, so a later rollback really leaves the server untouched.
  if (!classify::read_only_verdict(line).read_only && transaction_open()) {
    if (!params.empty())
      throw AppError(ErrorCode::RES_002,
                     "Redis MULTI/EXEC transactions do not yet accept typed params; inline values into the query "
                     "string instead");
    queued_commands_->with(
        [&](std::vector<QueuedCommand>& q) { q.push_back({std::string(database), std::string(line)}); });
    // Answers as the server does inside MULTI, so the caller gets a normal result for a command
    // that has not run yet.
    return redis_helpers::build_typed_result(line, resp::Reply::simple("QUEUED"));
  }
  if (auto blocking = blocking_call(database, line, params, std::nullopt)) return blocking();
  return with_connection([&](resp::Connection& c) {
    redis_ext::select_database(c, database);
    // The guard is given the number of the database just selected only if the line stays there. A
    // typed SELECT 5 would make that number out of date, so such a line passes nothing.
    BackHome back(*this, c, moves_database(line) ? std::nullopt : redis_ext::database_number(database));
    if (pseudo_command(line) != Pseudo::kNone) return run_console_line(c, line, params, true);
    std::optional<std::string> rewritten;
    // The page is limit first, then offset, the order rewrite_range takes.
    if (page) rewritten = redis_query::rewrite_range(line, page->first, page->second);
    const std::vector<std::string> args = build_command(rewritten ? *rewritten : line, params);
    resp::Reply reply;
    try {
      reply = c.checked(args);
    } catch (const resp::Error& e) {
      throw redis_ext::classify_connection_loss(e);
    }
    // The result is built from the line as typed, not from the rewritten one.
    return redis_helpers::build_typed_result(line, std::move(reply));
  });
}

// This builder and the next three have no Redis form and throw SCHEMA_011, so a caller gets a
// clear refusal and no empty statement.
std::string RedisProvider::build_browse_query(const domain::BrowseRequest&) {
  throw AppError(ErrorCode::SCHEMA_011, "Export is not supported for Redis");
}
std::vector<std::string> RedisProvider::build_truncate_statement(const domain::TableRef&,
                                                                 const domain::TruncateOptions&) {
  throw AppError(ErrorCode::SCHEMA_011, "Truncate is not supported for Redis");
}
std::string RedisProvider::build_insert_statement(const domain::InsertRequest&) {
  throw AppError(ErrorCode::SCHEMA_011, "Import is not supported for Redis");
}
std::vector<std::string> RedisProvider::build_drop_statement(const domain::DropRequest&) {
  throw AppError(ErrorCode::SCHEMA_011, "Drop table is not supported for Redis");
}

std::string RedisProvider::build_rename_table_statement(std::string_view container, std::string_view old_name,
                                                        std::string_view new_name) const {
  // An empty container is passed on as no container at all.
  return sql_helpers::rename_table_sql(SqlFlavor::Other, container.empty() ? std::nullopt : std::optional<std::string>(container),
                                       old_name, new_name);
}

namespace {
// Each argument in a form the console tokeniser gives back whole: double-quoted
// runs, with a double quote itself written inside single quotes.
std::string quote_argument(std::string_view value) {
  std::string out;
  std::string run;
  auto flush = [&] {
    if (!run.empty()) out += "\"" + run + "\"";
    run.clear();
  };
  // For a"b the run a is closed as "a", the quote is written as '"', and b follows as "b". The
  // result "a"'"'"b" has no space between its pieces, so it reads back as one argument.
  for (char c : value) {
    if (c == '"') {
      flush();
      out += "'\"'";
    } else {
      run += c;
    }
  }
  // Text after the last double quote is still waiting in run.
  flush();
  return out;
}
}  // namespace

// The table name is the Redis key. A string row id names a hash field and gives HSET "user:1"
// "color" "blue"; without one the whole key is written with SET. Values are placed in the text and
// no params are bound, so the statement can also be queued in a transaction.
domain::BoundStatement RedisProvider::build_update_cell_statement(const domain::UpdateCellRequest& request) const {
  const std::string value = request.new_value.is_string() ? request.new_value.get<std::string>() : std::string();
  const std::string key = quote_argument(request.table.name);
  if (request.row_id.is_string())
    return {"HSET " + key + " " + quote_argument(request.row_id.get<std::string>()) + " " + quote_argument(value), {}};
  return {"SET " + key + " " + quote_argument(value), {}};
}

}  // namespace quorvelin::providers::redis
