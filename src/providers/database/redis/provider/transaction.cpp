/*
 * Keeps a transaction as an open flag plus a queue of commands held in the provider, and sends the
 * queue as one block at commit. Beginning sets the flag and empties the queue; rolling back drops
 * both without a call to the server. Commit copies the queue, tokenises it into a block with a
 * SELECT where the database changes, and runs that block on one connection. Whether the block
 * counts as sent decides if flag and queue survive a failed commit.
 */
#include "providers/database/redis/provider/redis_provider.h"
#include "providers/database/redis/provider/text.h"

namespace quorvelin::providers::redis {

using lib::AppError;
using lib::ErrorCode;

bool RedisProvider::transaction_open() {
  return in_transaction_->with([](bool& open) { return open; });
}

void RedisProvider::begin_transaction() {
  if (transaction_open()) throw AppError(ErrorCode::TX_002, "Transaction already in progress");
  in_transaction_->with([](bool& open) { open = true; });
  queued_commands_->with([](std::vector<QueuedCommand>& q) { q.clear(); });
}

void RedisProvider::rollback_transaction() {
  if (!transaction_open()) throw AppError(ErrorCode::TX_004, "No transaction in progress");
  queued_commands_->with([](std::vector<QueuedCommand>& q) { q.clear(); });
  in_transaction_->with([](bool& open) { open = false; });
}

bool RedisProvider::is_in_transaction() {
  try {
    // An AppError while reading the flag is answered as "no transaction"; other exception types
    // still reach the caller.
    return transaction_open();
  } catch (const AppError&) {
    return false;
  }
}

namespace {

// What commit learned: whether the block reached the server, and what failed.
struct CommitOutcome {
  bool sent = false;
  std::optional<std::string> failure;
};

void end_transaction(Guarded<bool>& flag, Guarded<std::vector<QueuedCommand>>& queue) {
  flag.with([](bool& open) { open = false; });
  queue.with([](std::vector<QueuedCommand>& q) { q.clear(); });
}

}  // namespace

void RedisProvider::commit_transaction() {
  if (!transaction_open()) throw AppError(ErrorCode::TX_003, "No transaction in progress");
  const std::vector<QueuedCommand> queued = queued_commands_->with([](std::vector<QueuedCommand>& q) { return q; });
  std::vector<resp::Args> block;
  // A queued command without a database runs in the connection's own, even
  // after one queued for another database.
  const auto own = own_database();
  // True while the block built so far ends on a database named by a queued command. With own
  // database 0, a SET for "db3" followed by a GET without a database gives SELECT 3, SET, SELECT
  // 0, GET, and the flag ends false.
  bool moved = false;
  for (const QueuedCommand& q : queued) {
    // The console's own tokenising, so a quoted argument stays one argument.
    std::vector<std::string> args = redis_query::tokenize(q.text);
    if (args.empty()) continue;
    if (q.database) {
      const auto number = text::parse_u64(text::strip_db_prefix(*q.database));
      // Thrown before a connection is asked for, so flag and queue are untouched and the
      // transaction stays open.
      if (!number) throw AppError(ErrorCode::TX_003, "Failed to execute transaction: Invalid Redis database name: " + *q.database);
      block.push_back({"SELECT", std::to_string(*number)});
      moved = true;
    } else if (moved) {
      if (!own) throw AppError(ErrorCode::TX_003, "Failed to execute transaction: the connection's own database is unknown");
      block.push_back({"SELECT", std::to_string(*own)});
      moved = false;
    }
    block.push_back(std::move(args));
  }
  if (block.empty()) {
    // With nothing to send, as when the queued texts are blank, commit succeeds and just closes
    // the transaction.
    end_transaction(*in_transaction_, *queued_commands_);
    return;
  }
  const CommitOutcome outcome = with_connection([&](resp::Connection& c) {
    std::optional<BackHome> back;
    if (moved) back.emplace(*this, c, std::nullopt);
    CommitOutcome out;
    if (!c.usable()) {
      out.failure = "Connection lost \u2014 the Redis server is unreachable";
      return out;
    }
    std::vector<resp::Reply> replies;
    try {
      replies = c.transaction(block);
    } catch (const resp::Error& e) {
      // Whether EXEC ran is unknown once the block may have been written.
      out.sent = true;
      out.failure = std::string("the connection failed and the outcome is unknown: ") + e.what();
      return out;
    }
    // The last reply is taken as the one to EXEC. The replies between the first and the last
    // belong to the queuing of the commands, and the loop below collects the refusals among them.
    const resp::Reply& exec = replies.back();
    if (exec.is_error()) {
      // EXECABORT: the server refused a command while queuing and ran nothing.
      std::string why = exec.str;
      for (std::size_t i = 1; i + 1 < replies.size(); ++i)
        if (replies[i].is_error()) why += " (" + replies[i].str + ")";
      out.failure = why;
      out.sent = exec.error_code() != "EXECABORT";
      return out;
    }
    out.sent = true;
    if (exec.kind != resp::ReplyKind::kArray) {
      out.failure = "the transaction was discarded by the server";
      return out;
    }
    for (std::size_t i = 0; i < exec.elements.size(); ++i) {
      if (exec.elements[i].is_error()) {
        // EXEC answers in block order, so element i belongs to block[i]. Inserted SELECTs are
        // counted: after a leading SELECT 3, a failing SET is reported as command 2.
        const auto& args = block[i];
        out.failure = "command " + std::to_string(i + 1) + " (" + args[0] + ") failed: " + exec.elements[i].str;
        break;
      }
    }
    return out;
  });
  // Nothing was applied in this case, so the queue is kept and the commit can be tried again.
  if (outcome.failure && !outcome.sent)
    throw AppError(ErrorCode::TX_003, "Failed to execute transaction: " + *outcome.failure);
  // Once EXEC ran, keeping the queue would apply the same writes again on retry.
  end_transaction(*in_transaction_, *queued_commands_);
  if (outcome.failure) throw AppError(ErrorCode::TX_003, "Failed to execute transaction: " + *outcome.failure);
}

}  // namespace quorvelin::providers::redis
