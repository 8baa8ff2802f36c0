/*
 * Sends MongoDB commands, follows the cursors they return, and turns BSON into result pages or
 * Extended JSON text. to_command_document builds the command, run_command picks the client and
 * session and checks the reply, and reply_to_result reads that reply according to the command that
 * produced it. Cursor reads go back through run_command with the same target and session for
 * getMore and killCursors. Documents become rows in rows_for_columns, which stores simple values
 * as typed cells and hands the rest to ejson::write_value. Driver errors are classified first and
 * leave as AppError. Raw bson_t builders are freed by hand, so cleanup has to come before a throw.
 */
#include "providers/database/mongodb/provider/helpers.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

namespace quorvelin::providers::mongodb {

using lib::AppError;
using lib::ErrorCode;

namespace {
// Upper bound on the documents drain_cursor returns. A batch can overshoot it, so the limit is
// tested before each fetch and again when the result is trimmed.
constexpr std::size_t kReadCap = 10000;

AppError query_error(std::string message) { return AppError(ErrorCode::QUERY_001, std::move(message)); }

// Writes the value the iterator rests on under a new key, keeping its BSON type. The -1 makes
// libbson measure the key as a null-terminated string.
void append_key(bson_t* doc, const char* key, const bson_iter_t& value) {
  bson_iter_t copy = value;
  bson_append_iter(doc, key, -1, &copy);
}

// Finds the first top-level field with this exact name. The iterator reads from the document's own
// buffer, so doc has to stay alive while it is used, and after a false return it must not be read.
bool get_field(const BsonDocument& doc, const char* key, bson_iter_t& it) {
  bson_t view = doc.view();
  return bson_iter_init_find(&it, &view, key);
}

// Collects the embedded documents of an array. A value that is not an array gives an empty list,
// and elements of other types are skipped, so the result can be shorter than the array.
std::vector<BsonDocument> documents_of_array(bson_iter_t& array_it) {
  std::vector<BsonDocument> out;
  bson_iter_t child;
  if (!BSON_ITER_HOLDS_ARRAY(&array_it) || !bson_iter_recurse(&array_it, &child)) return out;
  while (bson_iter_next(&child)) {
    if (!BSON_ITER_HOLDS_DOCUMENT(&child)) continue;
    std::uint32_t len = 0;
    const std::uint8_t* data = nullptr;
    bson_iter_document(&child, &len, &data);
    out.push_back(BsonDocument::from_bytes(data, len));
  }
  return out;
}

// Returns nullopt both for a missing field and for one that holds something other than a document,
// so callers need a single check.
std::optional<BsonDocument> subdocument(const BsonDocument& doc, const char* key) {
  bson_iter_t it;
  if (!get_field(doc, key, it) || !BSON_ITER_HOLDS_DOCUMENT(&it)) return std::nullopt;
  std::uint32_t len = 0;
  const std::uint8_t* data = nullptr;
  bson_iter_document(&it, &len, &data);
  return BsonDocument::from_bytes(data, len);
}

void append_doc(bson_t* out, const char* key, const BsonDocument& d) {
  bson_t v = d.view();
  bson_append_document(out, key, -1, &v);
}

// BSON stores an array as a document whose keys are "0", "1", "2" and so on, so the keys have to
// be generated in order here.
void append_doc_array(bson_t* out, const char* key, const std::vector<BsonDocument>& docs) {
  bson_t arr;
  bson_append_array_begin(out, key, -1, &arr);
  // Room for the ten digits of the largest 32-bit index and the terminator.
  char buf[16];
  for (std::size_t i = 0; i < docs.size(); ++i) {
    const char* k = nullptr;
    // libbson may point k at a static string for small numbers and leave buf untouched, so k is
    // the key to use, not buf.
    bson_uint32_to_string(static_cast<std::uint32_t>(i), &k, buf, sizeof buf);
    append_doc(&arr, k, docs[i]);
  }
  bson_append_array_end(out, &arr);
}

// Takes over a finished builder: the content moves into a BsonDocument and the bson_t is
// destroyed. The caller must not touch or destroy doc afterwards.
BsonDocument finish(bson_t* doc) {
  BsonDocument d = BsonDocument::from_bson(doc);
  bson_destroy(doc);
  return d;
}
}  // namespace

// ---------------------------------------------------------------- pool, sessions

ClientPool::~ClientPool() {
  mongoc_client_pool_destroy(pool_);
  mongoc_uri_destroy(uri_);
}

// A URI without read preferences counts as primary, which is MongoDB's default mode.
bool ClientPool::reads_from_primary() const {
  const mongoc_read_prefs_t* prefs = mongoc_uri_get_read_prefs_t(uri_);
  return prefs == nullptr || mongoc_read_prefs_get_mode(prefs) == MONGOC_READ_PRIMARY;
}

// Returns null when the driver refuses the session, with the reason left in error. The Session
// object is made first because the driver session has to be started on the client that object
// holds.
std::unique_ptr<Session> Session::start(std::shared_ptr<ClientPool> pool, bson_error_t& error) {
  std::unique_ptr<Session> s(new Session(std::move(pool)));
  s->session_ = mongoc_client_start_session(s->client(), nullptr, &error);
  if (!s->session_) return nullptr;
  return s;
}

Session::~Session() {
  // start() can drop an object whose session_ was never obtained, so null has to be accepted here.
  if (session_) mongoc_client_session_destroy(session_);
}

// Replaces the held document. The old one is destroyed first because bson_copy_to initialises its
// destination without freeing it, so d must not refer to this object's own buffer.
void Bson::set(const BsonDocument& d) {
  bson_destroy(&doc);
  bson_t view = d.view();
  bson_copy_to(&view, &doc);
}

// ---------------------------------------------------------------- errors

DriverFailure driver_failure(const bson_error_t& error) {
  DriverFailure f;
  f.text = error.message;
  switch (error.domain) {
    case MONGOC_ERROR_STREAM:
      f.kind = DriverFailure::Kind::Io;
      break;
    case MONGOC_ERROR_SERVER_SELECTION:
      f.kind = DriverFailure::Kind::ServerSelection;
      break;
    case MONGOC_ERROR_SERVER:
    // These three domains carry errors that the server itself answered with, so the connection was
    // working when they arose.
    case MONGOC_ERROR_QUERY:
    case MONGOC_ERROR_WRITE_CONCERN:
      f.kind = DriverFailure::Kind::ServerCommand;
      break;
    case MONGOC_ERROR_PROTOCOL:
      // A reply cut short or malformed: the connection is gone with it.
      f.kind = error.code == MONGOC_ERROR_PROTOCOL_INVALID_REPLY ? DriverFailure::Kind::Io : DriverFailure::Kind::Other;
      break;
    default:
      f.kind = DriverFailure::Kind::Other;
  }
  return f;
}

namespace {
// Only a lost connection gets its own error code; the other classified failures become query
// errors with the message unchanged.
AppError from_classified(const ClassifiedFailure& c) {
  if (c.code == ClassifiedFailure::Code::ConnectionLost) return AppError(ErrorCode::CONN_011, c.message);
  return query_error(c.message);
}
}  // namespace

// An empty result means the error is not a lost connection, and the caller still has to deal with
// it.
std::optional<AppError> connection_lost(const bson_error_t& error) {
  if (auto c = mongo_helpers::connection_lost_error(driver_failure(error))) return from_classified(*c);
  return std::nullopt;
}

// Does not return. send() counts on this and frees its handles before calling it.
void throw_command_failed(const bson_error_t& error) {
  throw from_classified(mongo_command::command_failed(driver_failure(error)));
}

AppError not_connected() { return AppError(ErrorCode::CONN_008, "Not connected to MongoDB"); }
AppError no_database() { return AppError(ErrorCode::CONN_008, "No database selected"); }

// Reads a count or similar number whichever numeric type the server chose. Missing fields, other
// types, NaN and infinities give nullopt; a fraction is cut toward zero, so 2.9 becomes 2.
std::optional<std::int64_t> number_field(const BsonDocument& doc, const char* key) {
  bson_iter_t it;
  if (!get_field(doc, key, it)) return std::nullopt;
  switch (bson_iter_type(&it)) {
    case BSON_TYPE_INT32:
      return bson_iter_int32(&it);
    case BSON_TYPE_INT64:
      return bson_iter_int64(&it);
    case BSON_TYPE_DOUBLE: {
      const double d = bson_iter_double(&it);
      if (!std::isfinite(d)) return std::nullopt;
      // Converting a double outside the int64 range is undefined in C++, so large values saturate
      // first. The bound lies a little under 2^63 (about 9.223e18): 9.3e18 yields the int64
      // maximum and -9.3e18 the minimum.
      if (d >= 9.2e18) return std::numeric_limits<std::int64_t>::max();
      if (d <= -9.2e18) return std::numeric_limits<std::int64_t>::min();
      return static_cast<std::int64_t>(d);
    }
    default:
      return std::nullopt;
  }
}

// Looks only at the top-level keys of each stage, that is, the stage operators. A key nested
// deeper, such as one inside a $facet branch, is not found.
bool pipeline_has_key(const std::vector<BsonDocument>& pipeline, std::initializer_list<std::string_view> keys) {
  for (const auto& stage : pipeline) {
    bson_t v = stage.view();
    bson_iter_t it;
    if (!bson_iter_init(&it, &v)) continue;
    while (bson_iter_next(&it)) {
      for (auto k : keys)
        if (k == bson_iter_key(&it)) return true;
    }
  }
  return false;
}

// ---------------------------------------------------------------- runner

namespace mongo_helpers {

// Throws when the reply reports failure and returns quietly otherwise. A reply with no "ok", or
// with a non-numeric one, passes as success. With {ok: 0, errmsg: "ns not found"} the error reads
// "MongoDB command error: ns not found".
void check_reply(const BsonDocument& reply) {
  bson_iter_t it;
  if (!get_field(reply, "ok", it)) return;
  bool failed = false;
  switch (bson_iter_type(&it)) {
    case BSON_TYPE_DOUBLE:
      failed = !(bson_iter_double(&it) == 1.0);
      break;
    // Servers and fixtures also answer "ok" as an integer; a 0 there is a failure too.
    case BSON_TYPE_INT32:
      failed = bson_iter_int32(&it) != 1;
      break;
    case BSON_TYPE_INT64:
      failed = bson_iter_int64(&it) != 1;
      break;
    default:
      return;
  }
  if (!failed) return;
  std::string message = "Unknown error";
  bson_iter_t em;
  // A missing or non-string errmsg leaves the default text in place.
  if (get_field(reply, "errmsg", em) && BSON_ITER_HOLDS_UTF8(&em)) message = bson_iter_utf8(&em, nullptr);
  throw query_error("MongoDB command error: " + message);
}

namespace {
// Runs one command on one client. A session, if given, must have been started on that same client,
// since libmongoc ties the two together.
BsonDocument send(const BsonDocument& command, mongoc_client_t* client, const std::string& database,
                  mongoc_client_session_t* session) {
  bson_t opts = BSON_INITIALIZER;
  bson_error_t error{};
  // The session travels as an option of the command. bson_t has no destructor, so opts must be
  // freed here before the throw.
  if (session && !mongoc_client_session_append(session, &opts, &error)) {
    bson_destroy(&opts);
    throw_command_failed(error);
  }
  mongoc_database_t* db = mongoc_client_get_database(client, database.c_str());
  bson_t cmd = command.view();
  bson_t reply;
  // libmongoc initialises reply on failure as well as on success, so it is copied and destroyed
  // below without looking at ok first.
  const bool ok = mongoc_database_command_with_opts(db, &cmd, nullptr, &opts, &reply, &error);
  mongoc_database_destroy(db);
  bson_destroy(&opts);
  BsonDocument out = BsonDocument::from_bson(&reply);
  bson_destroy(&reply);
  // Checked last, once the database handle, the options and the raw reply have all been released.
  if (!ok) throw_command_failed(error);
  return out;
}
}  // namespace

// Chooses where the command runs: a session in the target's slot comes first, then the session
// argument, then a client leased from the pool for this call. A target without a pool is refused
// even if a session was passed.
BsonDocument run_command(const BsonDocument& command, const CommandTarget& target, Session* session) {
  if (!target.pool) throw not_connected();
  BsonDocument reply;
  if (target.slot) {
    // Held across the network call because a driver client and its session may not be used by two
    // threads at once. If the slot holds no session, the lock is dropped at the end of this block,
    // before the other paths run.
    std::unique_lock lock(target.slot->mutex);
    if (target.slot->session) {
      reply = send(command, target.slot->session->client(), target.database, target.slot->session->get());
      // The reply is a separate object by now, so checking it, and possibly throwing, need not
      // keep other users of the slot waiting.
      lock.unlock();
      check_reply(reply);
      return reply;
    }
  }
  if (session) {
    reply = send(command, session->client(), target.database, session->get());
  } else {
    // The lease covers only the send and ends before the reply is checked.
    ClientLease lease(target.pool);
    reply = send(command, lease.get(), target.database, nullptr);
  }
  check_reply(reply);
  return reply;
}

// ---------------------------------------------------------------- cursors

std::string collection_of_ns(std::string_view ns) {
  auto dot = ns.find('.');
  if (dot == std::string_view::npos) return {};
  return std::string(ns.substr(dot + 1));
}

namespace {
// An id of 0 is the server's sign for an exhausted cursor. A missing or differently typed id is
// read as 0 too, so callers stop instead of asking for a cursor that does not exist.
void read_cursor_fields(const BsonDocument& cursor, std::int64_t& id, std::string& collection) {
  bson_iter_t it;
  id = get_field(cursor, "id", it) && BSON_ITER_HOLDS_INT64(&it) ? bson_iter_int64(&it) : 0;
  collection = get_field(cursor, "ns", it) && BSON_ITER_HOLDS_UTF8(&it) ? collection_of_ns(bson_iter_utf8(&it, nullptr))
                                                                         : std::string();
}
}  // namespace

// Reads only the first batch and the data needed to continue. A missing firstBatch gives an empty
// batch here, whereas drain_cursor treats it as an error.
CursorReply read_cursor_reply(const BsonDocument& reply) {
  auto cursor = subdocument(reply, "cursor");
  if (!cursor) throw query_error("Missing cursor in response");
  CursorReply out;
  bson_iter_t it;
  if (get_field(*cursor, "firstBatch", it)) out.first_batch = documents_of_array(it);
  read_cursor_fields(*cursor, out.id, out.collection);
  return out;
}

// Fetches one more batch. The session must be the one the cursor was opened with, as the server
// ties a cursor to its session. A returned id of 0 means there is nothing left to fetch.
NextBatch get_more(const CommandTarget& target, const std::string& collection, std::int64_t id,
                   std::int64_t batch_size, Session* session) {
  bson_t cmd = BSON_INITIALIZER;
  // The server takes the first field of a command document as the command's name, so getMore has
  // to be appended before the rest.
  BSON_APPEND_INT64(&cmd, "getMore", id);
  BSON_APPEND_UTF8(&cmd, "collection", collection.c_str());
  BSON_APPEND_INT64(&cmd, "batchSize", batch_size);
  BsonDocument reply = run_command(finish(&cmd), target, session);
  auto cursor = subdocument(reply, "cursor");
  if (!cursor) throw query_error("Missing cursor in getMore response");
  NextBatch out;
  bson_iter_t it;
  if (get_field(*cursor, "nextBatch", it)) out.documents = documents_of_array(it);
  out.id = get_field(*cursor, "id", it) && BSON_ITER_HOLDS_INT64(&it) ? bson_iter_int64(&it) : 0;
  return out;
}

// Best-effort release of a server cursor. It does nothing when there is no cursor to name, and an
// AppError from the command is swallowed so that cleanup cannot spoil a read that has already
// succeeded.
void kill_cursors(const CommandTarget& target, const std::string& collection, std::int64_t id, Session* session) {
  if (collection.empty() || id == 0) return;
  bson_t cmd = BSON_INITIALIZER;
  BSON_APPEND_UTF8(&cmd, "killCursors", collection.c_str());
  bson_t arr;
  BSON_APPEND_ARRAY_BEGIN(&cmd, "cursors", &arr);
  // The key "0" is the index of the array's single element.
  BSON_APPEND_INT64(&arr, "0", id);
  bson_append_array_end(&cmd, &arr);
  try {
    run_command(finish(&cmd), target, session);
  } catch (const AppError&) {
    // The server drops idle cursors itself; nothing more to do.
  }
}

// Reads a whole cursor into memory, starting from the batch already in the reply and stopping at
// kReadCap. The flag capped may be null and is only ever set to true, so the caller has to start
// it at false.
std::vector<BsonDocument> drain_cursor(const BsonDocument& cursor, const CommandTarget& target, Session* session,
                                       bool* capped) {
  bson_iter_t it;
  if (!get_field(cursor, "firstBatch", it) || !BSON_ITER_HOLDS_ARRAY(&it))
    throw query_error("Missing firstBatch in cursor response");
  std::vector<BsonDocument> docs = documents_of_array(it);
  std::int64_t id = 0;
  std::string collection;
  read_cursor_fields(cursor, id, collection);
  while (id != 0 && !collection.empty()) {
    // Tested before fetching, while the cursor is known to be open. With a first batch of 101 and
    // then batches of 1000, the count runs 101, 1101 and so on to 10101, where the cursor is
    // killed. Exactly 10000 documents with a live id also count as capped.
    if (docs.size() >= kReadCap) {
      kill_cursors(target, collection, id, session);
      if (capped) *capped = true;
      break;
    }
    NextBatch next = get_more(target, collection, id, 1000, session);
    // An empty batch ends the loop whatever id comes with it, so a cursor that yields nothing
    // cannot keep it running.
    if (next.documents.empty()) break;
    for (auto& d : next.documents) docs.push_back(std::move(d));
    id = next.id;
  }
  // Cuts off the overshoot of the last batch, for example 10101 down to 10000. The flag is set
  // again because that batch may have come with id 0, which ends the loop without passing the
  // check above.
  if (docs.size() > kReadCap) {
    docs.resize(kReadCap);
    if (capped) *capped = true;
  }
  return docs;
}

// ---------------------------------------------------------------- pages

std::vector<std::string> order_field_names(const std::set<std::string>& names) {
  std::vector<std::string> out;
  if (names.count("_id")) out.push_back("_id");
  for (const auto& n : names)
    if (n != "_id") out.push_back(n);
  return out;
}

// Describes columns by name alone. One field can hold different types in different documents, so
// each column is a nullable variant. _id is marked as the key and read-only because MongoDB does
// not allow it to change on an existing document.
std::vector<domain::ResultColumn> columns_for_names(const std::vector<std::string>& names) {
  std::vector<domain::ResultColumn> cols;
  cols.reserve(names.size());
  for (const auto& n : names) {
    domain::ResultColumn c;
    c.name = n;
    c.type = "VARIANT";
    c.kind = domain::ColumnKind::variant();
    c.nullable = true;
    c.primary_key = c.unique = n == "_id";
    c.editability = n == "_id" ? domain::Editability::ReadOnly : domain::Editability::Native;
    cols.push_back(std::move(c));
  }
  return cols;
}

namespace {
// Appends exactly one cell. Strings, booleans and null get typed cells in both modes, numbers only
// in relaxed mode. In canonical mode an int32 5 becomes the raw JSON {"$numberInt":"5"}, which
// keeps its BSON type visible.
void append_cell(const bson_iter_t& it, domain::RowPage& rows, bool relaxed, std::string& scratch) {
  switch (bson_iter_type(&it)) {
    case BSON_TYPE_UTF8: {
      std::uint32_t len = 0;
      const char* s = bson_iter_utf8(&it, &len);
      rows.append_text(std::string_view(s, len));
      return;
    }
    case BSON_TYPE_BOOL:
      rows.append_bool(bson_iter_bool(&it));
      return;
    case BSON_TYPE_NULL:
      rows.append_null();
      return;
    case BSON_TYPE_INT32:
      if (relaxed) {
        rows.append_int64(bson_iter_int32(&it));
        return;
      }
      break;
    case BSON_TYPE_INT64:
      if (relaxed) {
        rows.append_int64(bson_iter_int64(&it));
        return;
      }
      break;
    case BSON_TYPE_DOUBLE:
      // NaN and the infinities have no plain JSON number form, so they fall through to the wrapped
      // text below.
      if (relaxed && std::isfinite(bson_iter_double(&it))) {
        rows.append_double(bson_iter_double(&it));
        return;
      }
      break;
    default:
      break;
  }
  // The buffer belongs to the caller and is reused from cell to cell to save an allocation each
  // time; it must be emptied first because write_value appends.
  scratch.clear();
  ejson::write_value(it, scratch, relaxed);
  rows.append_raw_json(scratch);
}
}  // namespace

void rows_for_columns(const std::vector<BsonDocument>& docs, const std::vector<std::string>& names,
                      domain::RowPage& rows, bool relaxed,
                      std::vector<std::optional<std::vector<std::uint32_t>>>* fields) {
  // Each document gives one row with one cell per name, and fields outside names are dropped. If
  // fields is given, it records per row which columns the document holds, in the document's order.
  // With columns _id, a, b, the document {_id, b} yields the cells _id, null, b and the order [0,
  // 2], while {_id, a, b} yields nullopt.
  rows.reserve(docs.size(), names.size());
  std::string scratch;
  // Element offsets per column: bson_iter_t itself is over-aligned for containers.
  struct Found {
    std::uint32_t off = 0;
    std::uint32_t key_len = 0;
    bool present = false;
  };
  std::vector<Found> found(names.size());
  // A stored null and a missing field are both null cells: the order of the columns
  // each document holds tells them apart, and keeps the document's own field order.
  std::vector<std::uint32_t> order;
  bool any_differs = false;
  if (fields) {
    fields->clear();
    fields->reserve(docs.size());
  }
  for (const auto& d : docs) {
    // The entries are reused between documents. Resetting the flag is enough, since the offsets
    // are read only when it is set.
    for (auto& f : found) f.present = false;
    order.clear();
    bson_t v = d.view();
    bson_iter_t it;
    if (bson_iter_init(&it, &v)) {
      while (bson_iter_next(&it)) {
        const char* key = bson_iter_key(&it);
        for (std::size_t i = 0; i < names.size(); ++i) {
          // The present test makes the first occurrence win when a document repeats a field name.
          if (!found[i].present && names[i] == key) {
            found[i] = Found{it.off, bson_iter_key_len(&it), true};
            order.push_back(static_cast<std::uint32_t>(i));
            break;
          }
        }
      }
    }
    if (fields) {
      // Equal sizes mean no column is missing; the loop then checks that the positions run 0, 1, 2
      // and so on. Only such a row can do without its own list.
      bool in_column_order = order.size() == names.size();
      for (std::size_t i = 0; in_column_order && i < order.size(); ++i) in_column_order = order[i] == i;
      if (in_column_order) {
        fields->emplace_back(std::nullopt);
      } else {
        fields->emplace_back(order);
        any_differs = true;
      }
    }
    for (std::size_t i = 0; i < names.size(); ++i) {
      bson_iter_t cell;
      // Rebuilds an iterator straight at the remembered offset, so the document is walked once
      // however many columns there are. A column without a value still gets a null cell, which
      // keeps the row at full width.
      if (found[i].present &&
          bson_iter_init_from_data_at_offset(&cell, d.data(), d.size(), found[i].off, found[i].key_len))
        append_cell(cell, rows, relaxed, scratch);
      else
        rows.append_null();
    }
    rows.end_row();
  }
  // An empty list stands for all rows having every column in column order, so the usual uniform
  // page carries no extra data.
  if (fields && !any_differs) fields->clear();
}

namespace {
// Assembles a result whose row count and page size are both the number of rows passed in.
// first_row is the position of the first row in the whole read and goes into the row keys.
domain::QueryResult page_from(std::vector<domain::ResultColumn> cols, domain::RowPage rows, std::uint64_t first_row,
                              std::vector<std::optional<std::vector<std::uint32_t>>> fields = {}) {
  domain::QueryResult r;
  r.columns = std::move(cols);
  r.rows = std::move(rows);
  r.row_fields = std::move(fields);
  // Must follow the two moves above: the keys are built from the rows and columns already stored
  // in r.
  r.row_keys = domain::row_keys::build_row_keys(r.rows, r.columns, first_row);
  r.total_rows = r.page_size = r.rows.size();
  r.rows_in_page = 0;
  r.page = 1;
  return r;
}
}  // namespace

// Lists each field once, in the order first met across the documents, then brings _id to the
// front. {b, _id} followed by {c} gives _id, b, c.
std::vector<std::string> names_in_document_order(const std::vector<BsonDocument>& docs) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& d : docs) {
    bson_t v = d.view();
    bson_iter_t it;
    if (!bson_iter_init(&it, &v)) continue;
    while (bson_iter_next(&it)) {
      if (seen.insert(bson_iter_key(&it)).second) out.emplace_back(bson_iter_key(&it));
    }
  }
  const auto id = std::find(out.begin(), out.end(), "_id");
  // Rotating just the range up to and including _id moves it to the front while the names before
  // it keep their relative order.
  if (id != out.end()) std::rotate(out.begin(), id, id + 1);
  return out;
}

// Sorts the given names by where the documents place them. Names found in no document follow at
// the end in their given order, and duplicates collapse. Documents holding {a, c} and names c, z,
// a give a, c, z.
std::vector<std::string> in_document_order(const std::vector<BsonDocument>& docs, const std::vector<std::string>& names) {
  const std::set<std::string> wanted(names.begin(), names.end());
  std::vector<std::string> out;
  std::set<std::string> placed;
  for (auto& name : names_in_document_order(docs)) {
    if (wanted.contains(name) && placed.insert(name).second) out.push_back(std::move(name));
  }
  for (const auto& name : names) {
    if (placed.insert(name).second) out.push_back(name);
  }
  return out;
}

domain::QueryResult documents_to_result(const std::vector<BsonDocument>& docs, bool relaxed) {
  // Without documents there are no field names to derive, so the result has no columns either.
  if (docs.empty()) return domain::QueryResult{};
  // The documents' own field order (the first document's, then fields seen later),
  // _id first: a document rebuilt from the columns and written back keeps its order.
  auto ordered = names_in_document_order(docs);
  domain::RowPage rows;
  std::vector<std::optional<std::vector<std::uint32_t>>> fields;
  rows_for_columns(docs, ordered, rows, relaxed, &fields);
  return page_from(columns_for_names(ordered), std::move(rows), 0, std::move(fields));
}

// Builds one page of a longer read. Fixed columns give successive pages the same shape, even for
// an empty batch; without them the columns come from this batch alone. rows_sent counts the rows
// delivered earlier.
domain::QueryResult batch_to_page(const std::vector<BsonDocument>& docs,
                                  const std::optional<std::vector<std::string>>& columns, std::uint64_t rows_sent,
                                  bool relaxed) {
  if (!columns) {
    auto page = documents_to_result(docs, relaxed);
    // documents_to_result numbers its keys from 0, so on later pages they are rebuilt to carry on
    // after the rows already sent.
    if (rows_sent) page.row_keys = domain::row_keys::build_row_keys(page.rows, page.columns, rows_sent);
    return page;
  }
  domain::RowPage rows;
  std::vector<std::optional<std::vector<std::uint32_t>>> fields;
  rows_for_columns(docs, *columns, rows, relaxed, &fields);
  return page_from(columns_for_names(*columns), std::move(rows), rows_sent, std::move(fields));
}

// Wraps rows of one cell each as a read-only, non-null column. A type name other than INTEGER or
// STRING gets the variant kind.
domain::QueryResult single_column_result(const std::string& name, const std::string& type, bool unique,
                                         domain::RowPage rows) {
  domain::ResultColumn c;
  c.name = name;
  c.type = type;
  if (type == "INTEGER") c.kind = domain::ColumnKind::of(domain::ParamKind::Int64);
  else if (type == "STRING") c.kind = domain::ColumnKind::of(domain::ParamKind::String);
  else c.kind = domain::ColumnKind::variant();
  c.nullable = false;
  c.unique = unique;
  c.editability = domain::Editability::ReadOnly;
  return page_from({std::move(c)}, std::move(rows), 0);
}

// Reads the reply according to the command's type, so command has to be the one that produced it.
// Commands that return no rows here, such as inserts and updates, end in the throw at the bottom.
domain::QueryResult reply_to_result(const BsonDocument& reply, const ShellCommand& command,
                                    const CommandTarget& target, Session* session) {
  const auto& v = command.v;
  // All four are answered with a cursor, so they share the draining path. It may send further
  // commands on the same target and session.
  if (std::holds_alternative<ShellCommand::Find>(v) || std::holds_alternative<ShellCommand::FindOne>(v) ||
      std::holds_alternative<ShellCommand::Aggregate>(v) || std::holds_alternative<ShellCommand::GetIndexes>(v)) {
    auto cursor = subdocument(reply, "cursor");
    if (!cursor) throw query_error("Missing cursor in response");
    bool capped = false;
    auto docs = drain_cursor(*cursor, target, session, &capped);
    auto page = documents_to_result(docs);
    // A capped read must not look complete.
    if (capped) page.auto_limit_applied = kReadCap;
    return page;
  }
  if (std::holds_alternative<ShellCommand::CountDocuments>(v) ||
      std::holds_alternative<ShellCommand::EstimatedDocumentCount>(v)) {
    domain::RowPage rows;
    rows.append_int64(mongo_command::reply_count(reply, "n"));
    rows.end_row();
    return single_column_result("count", "INTEGER", false, std::move(rows));
  }
  if (auto* d = command.as<ShellCommand::Distinct>()) {
    bson_iter_t it;
    bson_iter_t child;
    if (!get_field(reply, "values", it) || !BSON_ITER_HOLDS_ARRAY(&it) || !bson_iter_recurse(&it, &child))
      throw query_error("Missing values in distinct response");
    domain::RowPage rows;
    std::string scratch;
    while (bson_iter_next(&child)) {
      // Written in canonical form, so distinct values that differ only in numeric type stay
      // distinguishable in the result.
      append_cell(child, rows, false, scratch);
      rows.end_row();
    }
    return single_column_result(d->key, "VARIANT", true, std::move(rows));
  }
  if (std::holds_alternative<ShellCommand::ListDatabases>(v)) {
    bson_iter_t it;
    bson_iter_t child;
    if (!get_field(reply, "databases", it) || !BSON_ITER_HOLDS_ARRAY(&it) || !bson_iter_recurse(&it, &child))
      throw query_error("Missing databases in response");
    domain::RowPage rows;
    while (bson_iter_next(&child)) {
      bson_iter_t name;
      // The freshly opened iterator stands before the first field, so the search covers the whole
      // entry. Entries without a string name are left out instead of producing an empty row.
      if (BSON_ITER_HOLDS_DOCUMENT(&child) && bson_iter_recurse(&child, &name) && bson_iter_find(&name, "name") &&
          BSON_ITER_HOLDS_UTF8(&name)) {
        rows.append_text(bson_iter_utf8(&name, nullptr));
        rows.end_row();
      }
    }
    return single_column_result("database", "STRING", true, std::move(rows));
  }
  if (std::holds_alternative<ShellCommand::ListCollections>(v)) {
    auto cursor = subdocument(reply, "cursor");
    if (!cursor) throw query_error("Missing cursor in response");
    auto docs = drain_cursor(*cursor, target, session, nullptr);
    domain::RowPage rows;
    for (const auto& d : docs) {
      bson_iter_t name;
      if (get_field(d, "name", name) && BSON_ITER_HOLDS_UTF8(&name)) {
        rows.append_text(bson_iter_utf8(&name, nullptr));
        rows.end_row();
      }
    }
    return single_column_result("collection", "STRING", true, std::move(rows));
  }
  throw query_error("Unexpected command type for query result");
}

// Only a find command takes batchSize as a top-level field, so every other command comes back
// unchanged even when add is true.
BsonDocument command_with_batch_size(const ShellCommand& command, bool add, std::uint64_t batch_size) {
  BsonDocument doc = mongo_command::to_command_document(command);
  if (!add || !command.as<ShellCommand::Find>()) return doc;
  Bson b(doc);
  BSON_APPEND_INT64(b.get(), "batchSize", static_cast<std::int64_t>(batch_size));
  return b.copy();
}

// Builds a pipeline that returns a single document listing every top-level field name on the
// selected page. For {_id, a} and {_id, b} the name lists unwind to four documents and group into
// one holding _id, a and b, in no fixed order.
std::vector<BsonDocument> field_union_pipeline(const BsonDocument& filter, const std::optional<BsonDocument>& sort,
                                               std::optional<std::int64_t> skip, std::int64_t limit) {
  std::vector<BsonDocument> stages;
  // Makes one stage per call. The callback writes the stage's single operator, and finish() then
  // takes over the builder.
  auto one = [&](auto fill) {
    bson_t s = BSON_INITIALIZER;
    fill(&s);
    stages.push_back(finish(&s));
  };
  // Stages run in order. Match, sort, skip and limit in this sequence pick the same documents as a
  // find with these settings; limiting before the sort, for instance, would pick others.
  one([&](bson_t* s) { append_doc(s, "$match", filter); });
  if (sort) one([&](bson_t* s) { append_doc(s, "$sort", *sort); });
  if (skip) one([&](bson_t* s) { BSON_APPEND_INT64(s, "$skip", *skip); });
  one([&](bson_t* s) { BSON_APPEND_INT64(s, "$limit", limit); });
  // $objectToArray turns each document into a list of {k, v} pairs and $map keeps only k, so no
  // field values are passed on to the later stages.
  one([](bson_t* s) {
    bson_t project, fields, map;
    BSON_APPEND_DOCUMENT_BEGIN(s, "$project", &project);
    BSON_APPEND_DOCUMENT_BEGIN(&project, "fields", &fields);
    BSON_APPEND_DOCUMENT_BEGIN(&fields, "$map", &map);
    bson_t input;
    BSON_APPEND_DOCUMENT_BEGIN(&map, "input", &input);
    BSON_APPEND_UTF8(&input, "$objectToArray", "$$ROOT");
    // Nested documents have to be closed innermost first, and a parent must not be written to
    // while its child is open.
    bson_append_document_end(&map, &input);
    BSON_APPEND_UTF8(&map, "as", "kv");
    BSON_APPEND_UTF8(&map, "in", "$$kv.k");
    bson_append_document_end(&fields, &map);
    bson_append_document_end(&project, &fields);
    bson_append_document_end(s, &project);
  });
  // Gives one document per name, so that $addToSet below removes duplicate names and not duplicate
  // lists of names.
  one([](bson_t* s) { BSON_APPEND_UTF8(s, "$unwind", "$fields"); });
  one([](bson_t* s) {
    bson_t group, fields;
    BSON_APPEND_DOCUMENT_BEGIN(s, "$group", &group);
    // A null group key puts all documents into one group.
    BSON_APPEND_NULL(&group, "_id");
    BSON_APPEND_DOCUMENT_BEGIN(&group, "fields", &fields);
    BSON_APPEND_UTF8(&fields, "$addToSet", "$fields");
    bson_append_document_end(&group, &fields);
    bson_append_document_end(s, &group);
  });
  return stages;
}

// Runs stages such as those from field_union_pipeline and reads the names from the reply. Only the
// first batch is looked at, because the final group yields one document at most. When nothing
// matched there is no such document and the list is empty.
std::vector<std::string> fetch_field_union(const CommandTarget& target, const std::string& collection,
                                           const std::vector<BsonDocument>& stages, Session* session) {
  bson_t cmd = BSON_INITIALIZER;
  BSON_APPEND_UTF8(&cmd, "aggregate", collection.c_str());
  append_doc_array(&cmd, "pipeline", stages);
  bson_t cursor;
  // The aggregate command requires a cursor field; an empty document accepts the server's
  // defaults.
  BSON_APPEND_DOCUMENT_BEGIN(&cmd, "cursor", &cursor);
  bson_append_document_end(&cmd, &cursor);
  BsonDocument reply = run_command(finish(&cmd), target, session);
  auto cur = subdocument(reply, "cursor");
  if (!cur) throw query_error("Missing cursor in field-union response");
  bson_iter_t it;
  if (!get_field(*cur, "firstBatch", it) || !BSON_ITER_HOLDS_ARRAY(&it))
    throw query_error("Missing firstBatch in field-union response");
  std::set<std::string> names;
  for (const auto& d : documents_of_array(it)) {
    bson_iter_t f, child;
    if (get_field(d, "fields", f) && BSON_ITER_HOLDS_ARRAY(&f) && bson_iter_recurse(&f, &child)) {
      while (bson_iter_next(&child))
        if (BSON_ITER_HOLDS_UTF8(&child)) names.emplace(bson_iter_utf8(&child, nullptr));
      // The first document with a list of names holds the whole union, so the rest need no look.
      break;
    }
  }
  // $addToSet promises no order, so sorting here is what makes the column order repeatable.
  return order_field_names(names);
}

}  // namespace mongo_helpers

// ---------------------------------------------------------------- command documents

namespace mongo_command {

namespace {
// Fields land in the document in call order, so the command's name has to be the first call. The
// builder keeps ownership of its bson_t: done() takes a copy and the destructor frees the
// original, also when an exception passes through.
struct Builder {
  bson_t doc = BSON_INITIALIZER;
  ~Builder() { bson_destroy(&doc); }
  Builder& str(const char* k, const std::string& v) {
    // The length is passed explicitly, so the text is not cut at an embedded null byte.
    bson_append_utf8(&doc, k, -1, v.data(), static_cast<int>(v.size()));
    return *this;
  }
  Builder& d(const char* k, const BsonDocument& v) {
    append_doc(&doc, k, v);
    return *this;
  }
  Builder& i32(const char* k, std::int32_t v) {
    BSON_APPEND_INT32(&doc, k, v);
    return *this;
  }
  Builder& i64(const char* k, std::uint64_t v) {
    // BSON has no unsigned 64-bit integer, so v has to fit into an int64.
    BSON_APPEND_INT64(&doc, k, static_cast<std::int64_t>(v));
    return *this;
  }
  Builder& b(const char* k, bool v) {
    BSON_APPEND_BOOL(&doc, k, v);
    return *this;
  }
  BsonDocument done() { return BsonDocument::from_bson(&doc); }
};

template <class F>
BsonDocument one_doc(F&& fill) {
  bson_t s = BSON_INITIALIZER;
  fill(&s);
  return finish(&s);
}

// Ordered-document insert: an existing key keeps its place with the new value,
// a new key is appended.
BsonDocument insert_by_key(const BsonDocument& base, const BsonDocument& options) {
  // For a base of aggregate, pipeline, cursor and options of {allowDiskUse: true, cursor:
  // {batchSize: 50}}, the result is aggregate, pipeline, the new cursor, allowDiskUse. The command
  // name stays first, which the server depends on.
  if (options.empty()) return base;
  bson_t out = BSON_INITIALIZER;
  bson_t bv = base.view();
  bson_t ov = options.view();
  std::set<std::string> base_keys;
  bson_iter_t it;
  if (bson_iter_init(&it, &bv)) {
    while (bson_iter_next(&it)) {
      const char* key = bson_iter_key(&it);
      base_keys.emplace(key);
      bson_iter_t last;
      bool replaced = false;
      bson_iter_t oi;
      if (bson_iter_init(&oi, &ov)) {
        // Runs to the end without stopping at a match, so the last of several equal option keys
        // wins.
        while (bson_iter_next(&oi))
          if (std::strcmp(bson_iter_key(&oi), key) == 0) {
            last = oi;
            replaced = true;
          }
      }
      append_key(&out, key, replaced ? last : it);
    }
  }
  std::set<std::string> appended;
  if (bson_iter_init(&it, &ov)) {
    // A repeated new key keeps its first place and its last value.
    std::vector<std::string> order;
    while (bson_iter_next(&it)) {
      const std::string key = bson_iter_key(&it);
      if (base_keys.count(key) || appended.count(key)) continue;
      appended.insert(key);
      order.push_back(key);
    }
    for (const auto& key : order) {
      bson_iter_t oi, last;
      bson_iter_init(&oi, &ov);
      // A match is certain because key was taken from these same options, so last is always set
      // before it is used.
      while (bson_iter_next(&oi))
        if (key == bson_iter_key(&oi)) last = oi;
      append_key(&out, key.c_str(), last);
    }
  }
  return finish(&out);
}
}  // namespace

// Maps each command type to the document the server expects, with the command's name as its first
// field. Optional settings are written only when present, which leaves the server's defaults in
// force.
BsonDocument to_command_document(const ShellCommand& command) {
  using C = ShellCommand;
  Builder b;
  return std::visit(
      [&](const auto& c) -> BsonDocument {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, C::Find>) {
          b.str("find", c.collection).d("filter", c.filter);
          if (c.projection) b.d("projection", *c.projection);
          if (c.sort) b.d("sort", *c.sort);
          if (c.skip) b.i64("skip", *c.skip);
          if (c.limit) b.i64("limit", *c.limit);
          if (c.max_time_ms) b.i64("maxTimeMS", *c.max_time_ms);
          return b.done();
        } else if constexpr (std::is_same_v<T, C::FindOne>) {
          // With singleBatch the server closes the cursor after its first reply, so the id comes
          // back as 0 and no getMore follows.
          return b.str("find", c.collection).d("filter", c.filter).i32("limit", 1).b("singleBatch", true).done();
        } else if constexpr (std::is_same_v<T, C::CountDocuments>) {
          return b.str("count", c.collection).d("query", c.filter).done();
        } else if constexpr (std::is_same_v<T, C::EstimatedDocumentCount>) {
          return b.str("count", c.collection).done();
        } else if constexpr (std::is_same_v<T, C::Distinct>) {
          return b.str("distinct", c.collection).str("key", c.key).done();
        } else if constexpr (std::is_same_v<T, C::Aggregate>) {
          b.str("aggregate", c.collection);
          append_doc_array(&b.doc, "pipeline", c.pipeline);
          // aggregate must have a cursor field, so an empty one is added before the options are
          // merged; a cursor given in the options then replaces it in place.
          b.d("cursor", BsonDocument());
          return insert_by_key(b.done(), c.options);
        } else if constexpr (std::is_same_v<T, C::Insert>) {
          b.str("insert", c.collection);
          append_doc_array(&b.doc, "documents", c.documents);
          return b.done();
        } else if constexpr (std::is_same_v<T, C::Update>) {
          b.str("update", c.collection);
          // The update command takes a list of statements; one shell call becomes a list with one
          // entry.
          append_doc_array(&b.doc, "updates", {one_doc([&](bson_t* s) {
                             append_doc(s, "q", c.filter);
                             append_doc(s, "u", c.update);
                             BSON_APPEND_BOOL(s, "multi", c.multi);
                             BSON_APPEND_BOOL(s, "upsert", c.upsert);
                           })});
          return b.done();
        } else if constexpr (std::is_same_v<T, C::Replace>) {
          b.str("update", c.collection);
          // No multi flag is written: a replacement applies to a single document, which is the
          // server's default.
          append_doc_array(&b.doc, "updates", {one_doc([&](bson_t* s) {
                             append_doc(s, "q", c.filter);
                             append_doc(s, "u", c.replacement);
                             BSON_APPEND_BOOL(s, "upsert", c.upsert);
                           })});
          return b.done();
        } else if constexpr (std::is_same_v<T, C::Delete>) {
          b.str("delete", c.collection);
          append_doc_array(&b.doc, "deletes", {one_doc([&](bson_t* s) {
                             append_doc(s, "q", c.filter);
                             // In a delete statement, limit 0 removes every match and 1 removes
                             // just one.
                             BSON_APPEND_INT32(s, "limit", c.many ? 0 : 1);
                           })});
          return b.done();
        } else if constexpr (std::is_same_v<T, C::FindAndModify>) {
          b.str("findAndModify", c.collection).d("query", c.query);
          if (c.remove) b.b("remove", true);
          if (c.update) b.d("update", *c.update);
          if (c.return_new) b.b("new", true);
          if (c.upsert) b.b("upsert", true);
          if (c.fields) b.d("fields", *c.fields);
          if (c.sort) b.d("sort", *c.sort);
          return b.done();
        } else if constexpr (std::is_same_v<T, C::Drop>) {
          return b.str("drop", c.collection).done();
        } else if constexpr (std::is_same_v<T, C::CreateCollection>) {
          return b.str("create", c.name).done();
        } else if constexpr (std::is_same_v<T, C::DropDatabase>) {
          return b.i32("dropDatabase", 1).done();
        } else if constexpr (std::is_same_v<T, C::CreateIndex>) {
          b.str("createIndexes", c.collection);
          BsonDocument spec = one_doc([&](bson_t* s) {
            append_doc(s, "key", c.keys);
            bson_t ov = c.options.view();
            bson_iter_t it;
            // The server requires a name for each index. One given as a string in the options is
            // used; otherwise the default parts are joined with underscores, so the parts "a" and
            // "1" become "a_1".
            std::optional<std::string> name;
            if (bson_iter_init_find(&it, &ov, "name") && BSON_ITER_HOLDS_UTF8(&it)) name = bson_iter_utf8(&it, nullptr);
            if (!name) {
              std::string joined;
              for (const auto& part : default_index_name(c.keys)) {
                if (!joined.empty()) joined += "_";
                joined += part;
              }
              name = joined;
            }
            bson_append_utf8(s, "name", -1, name->data(), static_cast<int>(name->size()));
            if (bson_iter_init(&it, &ov)) {
              while (bson_iter_next(&it))
                if (std::strcmp(bson_iter_key(&it), "name") != 0) append_key(s, bson_iter_key(&it), it);
            }
          });
          append_doc_array(&b.doc, "indexes", {spec});
          return b.done();
        } else if constexpr (std::is_same_v<T, C::GetIndexes>) {
          return b.str("listIndexes", c.collection).done();
        } else if constexpr (std::is_same_v<T, C::DropIndex>) {
          b.str("dropIndexes", c.collection);
          // An index can be dropped by its name or by its key document; the variant tells which
          // was given.
          if (auto* name = std::get_if<std::string>(&c.index)) b.str("index", *name);
          else b.d("index", std::get<BsonDocument>(c.index));
          return b.done();
        } else if constexpr (std::is_same_v<T, C::RunCommand>) {
          // A raw command goes out exactly as given, with no field added or reordered.
          return c.command;
        } else if constexpr (std::is_same_v<T, C::ListDatabases>) {
          return b.i32("listDatabases", 1).b("nameOnly", true).done();
        } else {
          // Makes the build fail when a command type is added without a branch here, instead of
          // sending it as listCollections.
          static_assert(std::is_same_v<T, C::ListCollections>);
          return b.i32("listCollections", 1).b("nameOnly", true).done();
        }
      },
      command.v);
}

}  // namespace mongo_command

// ---------------------------------------------------------------- Extended JSON

namespace ejson {

// Appends s as a quoted JSON string, escaping control characters and checking multi-byte sequences
// as it goes. It only appends, so callers can build larger texts in one buffer.
void write_string(std::string_view s, std::string& out) {
  static const char* hex = "0123456789abcdef";
  out.push_back('"');
  std::size_t i = 0;
  while (i < s.size()) {
    // char may be signed, so the byte is made unsigned before it is compared and shifted.
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    // Multi-byte: copy a well-formed sequence, replace anything else.
    std::size_t n = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c < 0xE0 ? 2 : 0;
    // The length is tested before any following byte is read, so a sequence cut off at the end of
    // the string cannot read past it.
    bool ok = n != 0 && i + n <= s.size();
    for (std::size_t k = 1; ok && k < n; ++k) ok = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
    if (ok && n == 3) {
      const auto c1 = static_cast<unsigned char>(s[i + 1]);
      // After the lead byte E0, a second byte below A0 would be an overlong form; after ED, one
      // from A0 up would encode a UTF-16 surrogate. UTF-8 allows neither.
      ok = !(c == 0xE0 && c1 < 0xA0) && !(c == 0xED && c1 >= 0xA0);
    }
    if (ok && n == 4) {
      const auto c1 = static_cast<unsigned char>(s[i + 1]);
      // After F0, a second byte below 90 is overlong; after F4, one from 90 up lies beyond
      // U+10FFFF, the last code point.
      ok = !(c == 0xF0 && c1 < 0x90) && !(c == 0xF4 && c1 >= 0x90);
    }
    if (ok) {
      out.append(s.substr(i, n));
      i += n;
    } else {
      out += "\\ufffd";
      // Moves on by one byte only, so the next valid character is not swallowed. The bytes E2 82
      // followed by "A" give two replacement characters and then the "A".
      ++i;
    }
  }
  out.push_back('"');
}

// Written in place with no temporaries: every double cell of a streamed page comes
// through here.
void append_js_number(double v, std::string& out) {
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v < 0 ? "-Infinity" : "Infinity";
    return;
  }
  // Matches negative zero too, which JavaScript also prints as "0". Callers that need its sign
  // test for it beforehand.
  if (v == 0) {
    out.push_back('0');
    return;
  }
  // The shortest round-trip digits, as d[.ddd]e±XX.
  char buf[40];
  const char* end = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific).ptr;
  const char* p = buf;
  if (*p == '-') {
    out.push_back('-');
    ++p;
  }
  const char* e = std::find(p, end, 'e');
  char digits[24];
  int k = 0;
  for (const char* q = p; q < e; ++q)
    if (*q != '.') digits[k++] = *q;
  int exp = 0;
  // from_chars accepts a minus sign but not a plus, so the plus is stepped over.
  std::from_chars(e + 1 + (e[1] == '+' ? 1 : 0), end, exp);
  // n is the position of the decimal point counted from the first digit, and k is the number of
  // digits. 1234.5 arrives as 1.2345e+03, giving k = 5 and n = 4.
  const int n = exp + 1;
  // Whole numbers: 1500 has the digits 15 and n = 4, so two zeros are added.
  if (k <= n && n <= 21) {
    out.append(digits, k);
    out.append(static_cast<std::size_t>(n - k), '0');
  } else if (0 < n && n <= 21) {
    out.append(digits, n);
    out.push_back('.');
    out.append(digits + n, k - n);
  } else if (-6 < n && n <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-n), '0');
    out.append(digits, k);
  } else {
    // Everything else uses an exponent, always signed and without padding: 1e21 gives "1e+21" and
    // 0.00000015 gives "1.5e-7".
    out.push_back(digits[0]);
    if (k > 1) {
      out.push_back('.');
      out.append(digits + 1, k - 1);
    }
    out.push_back('e');
    out.push_back(n - 1 >= 0 ? '+' : '-');
    char eb[8];
    out.append(eb, std::to_chars(eb, eb + sizeof eb, std::abs(n - 1)).ptr);
  }
}

std::string js_number(double v) {
  std::string out;
  append_js_number(v, out);
  return out;
}

namespace {
// Produces the text inside $numberDouble, where whole numbers keep a ".0" to show that they are
// doubles: 5 gives "5.0", negative zero "-0.0" and 2.5 stays "2.5". Zero is handled first because
// append_js_number would lose its sign.
void append_canonical_double(double v, std::string& out) {
  if (v == 0 && !std::isnan(v)) {
    out += std::signbit(v) ? "-0.0" : "0.0";
  } else if (std::isfinite(v) && std::trunc(v) == v && std::fabs(v) < 1e21) {
    // Integral values below 1e21 are written with every digit, as toFixed(1) does.
    char buf[40];
    out.append(buf, std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 1).ptr);
  } else {
    append_js_number(v, out);
  }
}

// Standard base64 with padding. Three bytes become four characters; a leftover of one byte gives
// two characters and "==", and one of two bytes gives three and "=". The bytes of "Ma" become
// "TWE=". Empty input adds nothing.
void base64(const std::uint8_t* data, std::size_t len, std::string& out) {
  static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::size_t i = 0;
  // Written as i + 2 < len because len - 2 would wrap around for lengths below 2, len being
  // unsigned.
  for (; i + 2 < len; i += 3) {
    const std::uint32_t n = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
    out.push_back(t[(n >> 18) & 63]);
    out.push_back(t[(n >> 12) & 63]);
    out.push_back(t[(n >> 6) & 63]);
    out.push_back(t[n & 63]);
  }
  if (i + 1 == len) {
    const std::uint32_t n = data[i] << 16;
    out.push_back(t[(n >> 18) & 63]);
    out.push_back(t[(n >> 12) & 63]);
    out += "==";
  } else if (i + 2 == len) {
    const std::uint32_t n = (data[i] << 16) | (data[i + 1] << 8);
    out.push_back(t[(n >> 18) & 63]);
    out.push_back(t[(n >> 12) & 63]);
    out.push_back(t[(n >> 6) & 63]);
    out.push_back('=');
  }
}

// Writes an embedded document or array and recurses through write_value for each child. Array
// elements lose their BSON index keys. If the value cannot be opened, the result is an empty pair
// of brackets, so the surrounding JSON stays well formed.
void write_children(const bson_iter_t& it, std::string& out, bool relaxed, bool array) {
  bson_iter_t child;
  bson_iter_t copy = it;
  out.push_back(array ? '[' : '{');
  bool first = true;
  if (bson_iter_recurse(&copy, &child)) {
    while (bson_iter_next(&child)) {
      if (!first) out.push_back(',');
      first = false;
      if (!array) {
        write_string(bson_iter_key(&child), out);
        out.push_back(':');
      }
      write_value(child, out, relaxed);
    }
  }
  out.push_back(array ? ']' : '}');
}

// Does the same as write_children for a document that has no iterator pointing at it, namely a
// top-level document or the scope of a code value.
void write_doc(const bson_t* doc, std::string& out, bool relaxed) {
  bson_iter_t child;
  out.push_back('{');
  bool first = true;
  if (bson_iter_init(&child, doc)) {
    while (bson_iter_next(&child)) {
      if (!first) out.push_back(',');
      first = false;
      write_string(bson_iter_key(&child), out);
      out.push_back(':');
      write_value(child, out, relaxed);
    }
  }
  out.push_back('}');
}

// Writes an integer as a string inside a one-key object, because many JSON readers hold numbers as
// doubles and lose digits above 2^53. The key goes in unescaped, so it must be a plain literal.
void wrap_long(const char* key, std::int64_t v, std::string& out) {
  out += "{\"";
  out += key;
  out += "\":\"";
  char buf[24];
  out.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
  out += "\"}";
}

// Appends a UTC timestamp and writes milliseconds only when they are not zero, so 0 gives
// 1970-01-01T00:00:00Z.
void iso_date(std::int64_t ms, std::string& out) {
  // C++ division rounds toward zero, so negative values are shifted to round down instead. For ms
  // = -1 this gives secs = -1 and millis = 999, the last millisecond of 1969.
  const std::int64_t secs = ms >= 0 ? ms / 1000 : (ms - 999) / 1000;
  const int millis = static_cast<int>(ms - secs * 1000);
  std::int64_t days = secs >= 0 ? secs / 86400 : (secs - 86399) / 86400;
  const std::int64_t rem = secs - days * 86400;
  // Civil date from days since 1970-01-01 (Howard Hinnant's algorithm).
  days += 719468;
  // The calendar repeats every 400 years, or 146097 days. Years are counted from March, which puts
  // the leap day at the very end of a year.
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const std::int64_t doe = days - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  std::int64_t y = yoe + era * 400;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // mp counts months from March as 0. For 1970-01-01, doe is 135080, yoe 369 and doy 306, which
  // gives mp = 10, day 1 and month 1.
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t m = mp + (mp < 10 ? 3 : -9);
  // January and February still belong to the year that began the previous March, so the calendar
  // year is one higher: 1969 becomes 1970 in that example.
  if (m <= 2) ++y;
  char buf[128];
  if (millis)
    std::snprintf(buf, sizeof buf, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lld.%03dZ", static_cast<long long>(y),
                  static_cast<long long>(m), static_cast<long long>(d), static_cast<long long>(rem / 3600),
                  static_cast<long long>(rem / 60 % 60), static_cast<long long>(rem % 60), millis);
  else
    std::snprintf(buf, sizeof buf, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lldZ", static_cast<long long>(y),
                  static_cast<long long>(m), static_cast<long long>(d), static_cast<long long>(rem / 3600),
                  static_cast<long long>(rem / 60 % 60), static_cast<long long>(rem % 60));
  out += buf;
}
}  // namespace

// Appends one value as MongoDB Extended JSON. Relaxed mode writes finite numbers bare and most
// dates as readable text; canonical mode wraps them so that the exact BSON type can be restored.
// Types without a JSON counterpart are wrapped in both modes. Embedded values keep the mode of
// their parent.
void write_value(const bson_iter_t& it_in, std::string& out, bool relaxed) {
  bson_iter_t it = it_in;
  switch (bson_iter_type(&it)) {
    case BSON_TYPE_DOUBLE: {
      const double v = bson_iter_double(&it);
      if (relaxed && std::isfinite(v)) {
        // append_js_number prints negative zero as "0", so its sign is kept here.
        if (v == 0 && std::signbit(v)) out += "-0.0";
        else append_js_number(v, out);
        return;
      }
      out += "{\"$numberDouble\":\"";
      append_canonical_double(v, out);
      out += "\"}";
      return;
    }
    case BSON_TYPE_UTF8: {
      std::uint32_t len = 0;
      const char* s = bson_iter_utf8(&it, &len);
      write_string(std::string_view(s, len), out);
      return;
    }
    case BSON_TYPE_DOCUMENT:
      write_children(it, out, relaxed, false);
      return;
    case BSON_TYPE_ARRAY:
      write_children(it, out, relaxed, true);
      return;
    case BSON_TYPE_BINARY: {
      bson_subtype_t sub;
      std::uint32_t len = 0;
      const std::uint8_t* data = nullptr;
      bson_iter_binary(&it, &sub, &len, &data);
      out += "{\"$binary\":{\"base64\":\"";
      base64(data, len, out);
      char hex[8];
      // The subtype is always two hex digits, so 4 is written as "04".
      std::snprintf(hex, sizeof hex, "%02x", static_cast<unsigned>(sub));
      out += "\",\"subType\":\"";
      out += hex;
      out += "\"}}";
      return;
    }
    case BSON_TYPE_UNDEFINED:
      out += "{\"$undefined\":true}";
      return;
    case BSON_TYPE_OID: {
      // An ObjectId is 12 bytes, which makes 24 hex digits and a terminator.
      char hex[25];
      bson_oid_to_string(bson_iter_oid(&it), hex);
      out += "{\"$oid\":\"";
      out += hex;
      out += "\"}";
      return;
    }
    case BSON_TYPE_BOOL:
      out += bson_iter_bool(&it) ? "true" : "false";
      return;
    case BSON_TYPE_DATE_TIME: {
      const std::int64_t ms = bson_iter_date_time(&it);
      out += "{\"$date\":";
      // Dates before 1970 or at and beyond the bound are written as a $numberLong of milliseconds
      // even in relaxed mode, as is every date in canonical mode.
      if (relaxed && ms >= 0 && ms < 253402300800000LL) {
        out.push_back('"');
        iso_date(ms, out);
        out.push_back('"');
      } else {
        wrap_long("$numberLong", ms, out);
      }
      out.push_back('}');
      return;
    }
    case BSON_TYPE_NULL:
      out += "null";
      return;
    case BSON_TYPE_REGEX: {
      const char* options = nullptr;
      const char* pattern = bson_iter_regex(&it, &options);
      out += "{\"$regularExpression\":{\"pattern\":";
      write_string(pattern ? pattern : "", out);
      out += ",\"options\":";
      write_string(options ? options : "", out);
      out += "}}";
      return;
    }
    case BSON_TYPE_DBPOINTER: {
      std::uint32_t len = 0;
      const char* coll = nullptr;
      const bson_oid_t* oid = nullptr;
      bson_iter_dbpointer(&it, &len, &coll, &oid);
      char hex[25];
      bson_oid_to_string(oid, hex);
      out += "{\"$dbPointer\":{\"$ref\":";
      write_string(std::string_view(coll, len), out);
      out += ",\"$id\":{\"$oid\":\"";
      out += hex;
      out += "\"}}}";
      return;
    }
    case BSON_TYPE_CODE: {
      std::uint32_t len = 0;
      const char* code = bson_iter_code(&it, &len);
      out += "{\"$code\":";
      write_string(std::string_view(code, len), out);
      out += "}";
      return;
    }
    case BSON_TYPE_SYMBOL: {
      std::uint32_t len = 0;
      const char* sym = bson_iter_symbol(&it, &len);
      out += "{\"$symbol\":";
      write_string(std::string_view(sym, len), out);
      out += "}";
      return;
    }
    case BSON_TYPE_CODEWSCOPE: {
      std::uint32_t len = 0, scope_len = 0;
      const std::uint8_t* scope = nullptr;
      const char* code = bson_iter_codewscope(&it, &len, &scope_len, &scope);
      out += "{\"$code\":";
      write_string(std::string_view(code, len), out);
      out += ",\"$scope\":";
      bson_t s;
      // The scope is itself a BSON document. It is read in place from the iterator's bytes without
      // a copy, so there is nothing to destroy; if it cannot be opened, an empty object takes its
      // place.
      if (bson_init_static(&s, scope, scope_len)) write_doc(&s, out, relaxed);
      else out += "{}";
      out += "}";
      return;
    }
    case BSON_TYPE_INT32:
      if (relaxed) out += std::to_string(bson_iter_int32(&it));
      else wrap_long("$numberInt", bson_iter_int32(&it), out);
      return;
    case BSON_TYPE_TIMESTAMP: {
      std::uint32_t t = 0, i = 0;
      bson_iter_timestamp(&it, &t, &i);
      out += "{\"$timestamp\":{\"t\":" + std::to_string(t) + ",\"i\":" + std::to_string(i) + "}}";
      return;
    }
    case BSON_TYPE_INT64:
      if (relaxed) out += std::to_string(bson_iter_int64(&it));
      else wrap_long("$numberLong", bson_iter_int64(&it), out);
      return;
    case BSON_TYPE_DECIMAL128: {
      bson_decimal128_t dec;
      bson_iter_decimal128(&it, &dec);
      char buf[BSON_DECIMAL128_STRING];
      bson_decimal128_to_string(&dec, buf);
      out += "{\"$numberDecimal\":\"";
      out += buf;
      out += "\"}";
      return;
    }
    case BSON_TYPE_MAXKEY:
      out += "{\"$maxKey\":1}";
      return;
    case BSON_TYPE_MINKEY:
      out += "{\"$minKey\":1}";
      return;
    // An unknown type still has to leave a value behind, or the key or comma already written would
    // make the JSON malformed.
    default:
      out += "null";
  }
}

std::string document(const bson_t* doc, bool relaxed) {
  std::string out;
  write_doc(doc, out, relaxed);
  return out;
}

std::string document(const BsonDocument& doc, bool relaxed) {
  bson_t v = doc.view();
  return document(&v, relaxed);
}

}  // namespace ejson

}  // namespace quorvelin::providers::mongodb
