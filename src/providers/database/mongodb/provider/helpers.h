// The MongoDB provider's building blocks on libmongoc: the shared client pool and
// leased clients, sessions bound to their client, the one command runner with its
// reply check, our Extended JSON writer, command documents of parsed shell
// commands, cursor replies and result pages.
//
// Thread safety: a libmongoc client is not thread-safe, so every operation leases
// its own from the pool; a session keeps the client it was started on until it
// ends. The pool outlives every lease (shared ownership).
// Errors: lib::AppError (QUERY_001 for command and reply failures, CONN_011 for a
// lost server, CONN_008 when not connected).
#pragma once

#include <mongoc/mongoc.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/app_error.h"
#include "domain/database/query_result.h"
#include "providers/database/mongodb/command/parser.h"
#include "providers/database/mongodb/command/utilities.h"

namespace quorvelin::providers::mongodb {

/// One libmongoc client pool with the URI it was made from; destroyed with the
/// last provider, fork or detached task holding it.
class ClientPool {
 public:
  ClientPool(mongoc_uri_t* uri, mongoc_client_pool_t* pool) : uri_(uri), pool_(pool) {}
  ~ClientPool();
  ClientPool(const ClientPool&) = delete;
  ClientPool& operator=(const ClientPool&) = delete;
  mongoc_client_t* pop() { return mongoc_client_pool_pop(pool_); }
  void push(mongoc_client_t* c) { mongoc_client_pool_push(pool_, c); }
  const mongoc_uri_t* uri() const { return uri_; }
  /// True when the URI's read preference is unset or primary.
  bool reads_from_primary() const;

 private:
  mongoc_uri_t* uri_;
  mongoc_client_pool_t* pool_;
};

/// A client popped from the pool for one operation, pushed back on destruction.
class ClientLease {
 public:
  explicit ClientLease(std::shared_ptr<ClientPool> pool) : pool_(std::move(pool)), client_(pool_->pop()) {}
  ~ClientLease() {
    if (client_) pool_->push(client_);
  }
  ClientLease(const ClientLease&) = delete;
  ClientLease& operator=(const ClientLease&) = delete;
  mongoc_client_t* get() const { return client_; }

 private:
  std::shared_ptr<ClientPool> pool_;
  mongoc_client_t* client_;
};

/// A client session with the client it is bound to; ended, then the client pushed
/// back, on destruction.
class Session {
 public:
  /// Starts a session with default options; QUERY_001-style text in `error` on failure.
  static std::unique_ptr<Session> start(std::shared_ptr<ClientPool> pool, bson_error_t& error);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  mongoc_client_t* client() const { return lease_.get(); }
  mongoc_client_session_t* get() const { return session_; }

 private:
  Session(std::shared_ptr<ClientPool> pool) : lease_(std::move(pool)) {}
  ClientLease lease_;
  mongoc_client_session_t* session_ = nullptr;
};

/// The open transaction's session, or none; commands in the transaction hold the
/// mutex across their driver call.
struct TransactionSlot {
  std::mutex mutex;
  std::unique_ptr<Session> session;
};

/// Owning bson_t.
struct Bson {
  bson_t doc = BSON_INITIALIZER;
  Bson() = default;
  explicit Bson(const BsonDocument& d) { set(d); }
  ~Bson() { bson_destroy(&doc); }
  Bson(const Bson&) = delete;
  Bson& operator=(const Bson&) = delete;
  bson_t* get() { return &doc; }
  const bson_t* get() const { return &doc; }
  void set(const BsonDocument& d);
  BsonDocument copy() const { return BsonDocument::from_bson(&doc); }
};

/// What a driver error is, for the shell library's classifiers.
DriverFailure driver_failure(const bson_error_t& error);
/// connection_lost_error of the failure when it applies.
std::optional<lib::AppError> connection_lost(const bson_error_t& error);
[[noreturn]] void throw_command_failed(const bson_error_t& error);
lib::AppError not_connected();
lib::AppError no_database();

/// Where a command goes and in which session.
struct CommandTarget {
  std::shared_ptr<ClientPool> pool;
  std::string database;
  std::shared_ptr<TransactionSlot> slot;  // may be null (no transaction handling)
};

namespace mongo_helpers {

/// Runs one command document: inside the open transaction's session when there is
/// one (the passed session is then ignored), else in `session` or none. Fails with
/// the driver's classification, or QUERY_001 "MongoDB command error: {}" when the
/// reply's numeric "ok" is not 1.
BsonDocument run_command(const BsonDocument& command, const CommandTarget& target, Session* session);

/// The reply's "ok" check on its own (also used on replies the driver handed back).
void check_reply(const BsonDocument& reply);

struct CursorReply {
  std::vector<BsonDocument> first_batch;
  std::int64_t id = 0;
  std::string collection;
};
/// QUERY_001 "Missing cursor in response" without a cursor document.
CursorReply read_cursor_reply(const BsonDocument& reply);
/// The collection of a namespace text: after the first dot; empty without one.
std::string collection_of_ns(std::string_view ns);

struct NextBatch {
  std::vector<BsonDocument> documents;
  std::int64_t id = 0;
};
NextBatch get_more(const CommandTarget& target, const std::string& collection, std::int64_t id,
                   std::int64_t batch_size, Session* session);
/// Sends killCursors (nothing for an empty collection or id 0); outcome ignored.
void kill_cursors(const CommandTarget& target, const std::string& collection, std::int64_t id, Session* session);
/// The documents of a cursor document, following it to at most 10,000.
std::vector<BsonDocument> drain_cursor(const BsonDocument& reply_cursor, const CommandTarget& target,
                                       Session* session, bool* capped);

std::vector<std::string> order_field_names(const std::set<std::string>& names);
/// The field names of the documents in the order they first appear, _id first.
std::vector<std::string> names_in_document_order(const std::vector<BsonDocument>& docs);
/// `names` (a field union, which has no order) reordered as the documents have them;
/// names none of the documents has keep their place after those.
std::vector<std::string> in_document_order(const std::vector<BsonDocument>& docs, const std::vector<std::string>& names);
std::vector<domain::ResultColumn> columns_for_names(const std::vector<std::string>& names);
/// Rows of the documents for the columns, canonical cells (relaxed when asked). A
/// field a document lacks is a null cell; `fields`, when given, gets per document the
/// columns it holds in its own field order (see `QueryResult::row_fields`), and is
/// left empty when every document holds every column in column order.
void rows_for_columns(const std::vector<BsonDocument>& docs, const std::vector<std::string>& names,
                      domain::RowPage& rows, bool relaxed,
                      std::vector<std::optional<std::vector<std::uint32_t>>>* fields = nullptr);
domain::QueryResult documents_to_result(const std::vector<BsonDocument>& docs, bool relaxed = false);
domain::QueryResult batch_to_page(const std::vector<BsonDocument>& docs,
                                  const std::optional<std::vector<std::string>>& columns, std::uint64_t rows_sent,
                                  bool relaxed);
domain::QueryResult single_column_result(const std::string& name, const std::string& type, bool unique,
                                         domain::RowPage rows);
/// The page of a read command's reply (cursors followed to 10,000 documents).
domain::QueryResult reply_to_result(const BsonDocument& reply, const ShellCommand& command,
                                    const CommandTarget& target, Session* session);

/// The command of a cursor read, with "batchSize" on a Find when asked.
BsonDocument command_with_batch_size(const ShellCommand& command, bool add, std::uint64_t batch_size);
std::vector<BsonDocument> field_union_pipeline(const BsonDocument& filter, const std::optional<BsonDocument>& sort,
                                               std::optional<std::int64_t> skip, std::int64_t limit);
std::vector<std::string> fetch_field_union(const CommandTarget& target, const std::string& collection,
                                           const std::vector<BsonDocument>& stages, Session* session);

}  // namespace mongo_helpers

namespace mongo_command {
/// The command document of a parsed shell command.
BsonDocument to_command_document(const ShellCommand& command);
}  // namespace mongo_command

namespace ejson {
/// Extended JSON v2 of one value (canonical or relaxed), compact.
void write_value(const bson_iter_t& it, std::string& out, bool relaxed);
std::string document(const BsonDocument& doc, bool relaxed);
std::string document(const bson_t* doc, bool relaxed);
/// A double as JavaScript's Number#toString writes it.
std::string js_number(double v);
void append_js_number(double v, std::string& out);
/// A JSON string literal of UTF-8 text.
void write_string(std::string_view s, std::string& out);
}  // namespace ejson

/// The stage documents of an Aggregate that name "$out" or "$merge" (or "$limit").
bool pipeline_has_key(const std::vector<BsonDocument>& pipeline, std::initializer_list<std::string_view> keys);
/// A BSON number field as int64 (int32, int64 or a finite double truncated).
std::optional<std::int64_t> number_field(const BsonDocument& doc, const char* key);

}  // namespace quorvelin::providers::mongodb
