/*
 * Runs MongoDB shell text for the provider: each entry point parses it into a ShellCommand, sends
 * it and shapes the reply as a result page, an affected count, a plan or a stream of pages. Plain
 * and paginated reads share read(), both explain calls share explain_with(), and the three
 * streaming calls share stream_command(). Streaming runs the first command, keeps the session and
 * cursor in a CursorGuard, then lets stream_batches fetch and deliver until the cursor ends or the
 * row cap is met. Command kinds are told apart partly by variant index, so the order of
 * alternatives in ShellCommand matters here.
 */
#include <algorithm>
#include <cmath>

#include "providers/database/mongodb/provider/bson_fields.h"
#include "providers/database/mongodb/provider/command_document.h"
#include "providers/database/mongodb/provider/cursors.h"
#include "providers/database/mongodb/provider/driver_errors.h"
#include "providers/database/mongodb/provider/ejson.h"
#include "providers/database/mongodb/provider/field_union.h"
#include "providers/database/mongodb/provider/mongodb_provider.h"
#include "providers/database/mongodb/provider/result_pages.h"
#include "support/log/span.h"

namespace quorvelin::providers::mongodb {

using domain::JsonValue;
using lib::AppError;
using lib::ErrorCode;
using C = ShellCommand;

namespace {
constexpr std::string_view kTarget = "quorvelin::providers::database::mongodb::provider::query";
// Upper bound on rows delivered when a stream has fixed columns; the field discovery for those
// columns is limited to the same number of documents.
constexpr std::uint64_t kStreamCap = 10000;

// Turns the parser's ShellError into the provider's AppError, keeping its message, so callers of
// the entry points see one error type.
ShellCommand parse_or_throw(std::string_view text) {
  try {
    return mongo_command::parse(text);
  } catch (const ShellError& e) {
    throw AppError(ErrorCode::QUERY_001, e.what());
  }
}

// Lists the variant positions whose reply can become a page. The numbers follow the declaration
// order of the alternatives in ShellCommand, so inserting or moving one there means updating this
// switch and those in execute_write and explain_with.
bool has_page_form(const ShellCommand& c) {
  switch (c.v.index()) {
    case 0: case 1: case 2: case 3: case 4: case 5: case 15: case 18: case 19:
      return true;
    default:
      return false;
  }
}

// An aggregate has a page form yet writes when it contains $out or $merge, so it is judged by its
// pipeline before the index test. execute_write relies on this to let such an aggregate through.
bool is_read_kind(const ShellCommand& c) {
  if (auto* a = c.as<C::Aggregate>()) return !pipeline_has_key(a->pipeline, {"$out", "$merge"});
  return has_page_form(c);
}

// Adds paging to a parsed find or aggregate and leaves other commands as they are.
void apply_window(ShellCommand& cmd, std::uint64_t limit, std::uint64_t offset) {
  if (auto* f = std::get_if<C::Find>(&cmd.v)) {
    // A limit written in the query wins, and the window is then ignored altogether. Otherwise the
    // offset is added to the query's own skip: skip 5 with offset 20 and limit 10 becomes skip 25,
    // limit 10.
    if (f->limit) return;
    f->skip = f->skip.value_or(0) + offset;
    f->limit = limit;
    return;
  }
  if (auto* a = std::get_if<C::Aggregate>(&cmd.v)) {
    // A pipeline that already limits itself keeps its own size, and $out or $merge has to stay the
    // last stage, so nothing may be appended after it.
    if (pipeline_has_key(a->pipeline, {"$limit", "$out", "$merge"})) return;
    // $skip must come before $limit. With offset 20 and limit 10 the reverse order would keep ten
    // documents and then skip them all.
    for (auto [key, value] : {std::pair{"$skip", offset}, std::pair{"$limit", limit}}) {
      bson_t s = BSON_INITIALIZER;
      BSON_APPEND_INT64(&s, key, static_cast<std::int64_t>(value));
      a->pipeline.push_back(BsonDocument::from_bson(&s));
      bson_destroy(&s);
    }
  }
}

// Cells written canonically read back as BSON and written again: `typed` as a
// file export writes them (relaxed where that form reads back as the same type,
// marked where it would not, see ejson::write_typed_value), else in relaxed form.
domain::QueryResult rewrite_page(const domain::QueryResult& page, bool typed) {
  domain::QueryResult out = page;
  out.rows.clear();
  std::string scratch;
  for (const auto& row : page.rows) {
    for (std::size_t i = 0; i < row.size(); ++i) {
      const auto cell = row[i];
      // Strings, booleans and nulls are already stored as plain cells; just the raw JSON ones can
      // hide a BSON number or another marked type.
      if (cell.type() != domain::CellType::RawJson) {
        out.rows.append_json(cell.to_json());
        continue;
      }
      // The BSON reader parses a whole document, while a cell may be a bare array or scalar, so
      // the text is wrapped under a key and looked up again.
      const std::string holder = "{\"v\":" + std::string(cell.text()) + "}";
      bson_error_t error{};
      bson_t* doc = bson_new_from_json(reinterpret_cast<const std::uint8_t*>(holder.data()),
                                       static_cast<ssize_t>(holder.size()), &error);
      bson_iter_t it;
      if (!doc || !bson_iter_init_find(&it, doc, "v")) {
        // Text that does not read back as BSON is passed on unchanged instead of failing the page.
        out.rows.append_raw_json(cell.text());
      } else if (BSON_ITER_HOLDS_INT32(&it) ||
                 (BSON_ITER_HOLDS_INT64(&it) && (!typed || !ejson::fits_int32(bson_iter_int64(&it))))) {
        out.rows.append_int64(bson_iter_as_int64(&it));
      } else if (BSON_ITER_HOLDS_DOUBLE(&it) && std::isfinite(bson_iter_double(&it))) {
        out.rows.append_double(bson_iter_double(&it));
      } else {
        scratch.clear();
        if (typed) ejson::write_typed_value(it, scratch);
        else ejson::write_value(it, scratch, true);
        // Objects and arrays are kept as raw text, which preserves their bytes and key order; a
        // scalar is parsed so that it becomes an ordinary cell.
        if (!scratch.empty() && (scratch[0] == '{' || scratch[0] == '[')) out.rows.append_raw_json(scratch);
        else out.rows.append_json(JsonValue::parse(scratch));
      }
      if (doc) bson_destroy(doc);
    }
    out.rows.end_row();
  }
  return out;
}

// Owns a streamed read's session and open cursor; a cursor still open when the
// read ends is closed in the background, in the session that opened it.
class CursorGuard {
 public:
  CursorGuard(runtime::Runtime& runtime, CommandTarget target, std::unique_ptr<Session> session)
      : runtime_(runtime), target_(std::move(target)), session_(std::move(session)) {}
  // Does nothing once id is 0, which is the state after the server has exhausted the cursor or
  // close_now() has run.
  ~CursorGuard() {
    if (id == 0 || collection.empty()) return;
    CommandTarget detached{target_.pool, target_.database, nullptr};
    // The task outlives this guard, so it takes over the session through a shared pointer and
    // copies the collection name and id. The session must stay alive until the kill command has
    // been sent.
    auto session = std::shared_ptr<Session>(std::move(session_));
    try {
      runtime_.spawn_detached([detached, session, collection = collection, id = id] {
        mongo_helpers::kill_cursors(detached, collection, id, session.get());
      });
    } catch (...) {
      // No runtime any more: the session just ends.
    }
  }
  CursorGuard(const CursorGuard&) = delete;
  CursorGuard& operator=(const CursorGuard&) = delete;
  Session* session() const { return session_.get(); }
  const CommandTarget& target() const { return target_; }
  // Closes the cursor on the calling thread. Clearing id afterwards keeps the destructor from
  // sending a second kill for the same cursor.
  void close_now() {
    mongo_helpers::kill_cursors(target_, collection, id, session_.get());
    id = 0;
  }

  // Zero means no open cursor. The streaming code stores the id from each server reply here, so
  // the destructor acts on the latest one.
  std::int64_t id = 0;
  std::string collection;

 private:
  runtime::Runtime& runtime_;
  CommandTarget target_;
  std::unique_ptr<Session> session_;
};

// Delivers the first batch, then alternates get_more and sink until the cursor is exhausted, a
// batch comes back empty or the cap is reached. The cap applies just when the columns were fixed
// beforehand; without them each page takes its columns from its own batch. An empty first batch
// still yields one page, so the sink learns the columns if they are known.
void stream_batches(CursorGuard& guard, std::vector<BsonDocument> batch, std::int64_t counter, std::size_t chunk,
                    const std::optional<std::vector<std::string>>& columns, bool relaxed,
                    const domain::StreamSink& sink) {
  const bool cap = columns.has_value();
  std::uint64_t sent = 0;
  bool capped = false;
  bool cut_short = false;
  if (cap && batch.size() >= kStreamCap) {
    // Reaching the cap exactly is not a cut by itself: 10000 documents with a finished cursor are
    // the complete result, but one more document or a cursor still open means rows were left
    // behind.
    cut_short = batch.size() > kStreamCap || guard.id != 0;
    batch.resize(kStreamCap);
    capped = true;
  }
  for (;;) {
    // sent is passed before it grows, so it is the number of the page's first row and row keys
    // continue from one page to the next.
    domain::QueryResult page = mongo_helpers::batch_to_page(batch, columns, sent, relaxed);
    sent += page.rows.size();
    // Only a result that really lost rows is marked as limited, and the mark goes on the last
    // page.
    if (capped && cut_short) page.auto_limit_applied = kStreamCap;
    try {
      sink(page);
    } catch (...) {
      // A sink that throws ends the read, so the server cursor is released at once and the sink's
      // own exception goes on to the caller.
      guard.close_now();
      throw;
    }
    if (capped) {
      guard.close_now();
      return;
    }
    if (guard.id == 0 || guard.collection.empty()) return;
    counter += 1;
    // Batches grow: the first get_more asks for at most 100 documents and later ones for the full
    // chunk. With a chunk of 1000 the reads are 25, 100, 1000, 1000 and so on, which brings the
    // first rows early.
    std::uint64_t size = counter == 0 ? std::min<std::uint64_t>(chunk, 25)
                         : counter == 1 ? std::min<std::uint64_t>(chunk, 100)
                                        : chunk;
    // A chunk size of 0 is raised to 1, as getMore needs a positive batch size.
    size = std::max<std::uint64_t>(size, 1);
    auto next = mongo_helpers::get_more(guard.target(), guard.collection, guard.id, static_cast<std::int64_t>(size),
                                        guard.session());
    guard.id = next.id;
    if (next.documents.empty()) return;
    // Trims the batch that would cross the cap before it is sent. With 9950 rows delivered and 100
    // fetched, 50 are kept, cut_short is set and the next pass sends them and stops.
    if (cap && sent + next.documents.size() >= kStreamCap) {
      cut_short = sent + next.documents.size() > kStreamCap || next.id != 0;
      next.documents.resize(kStreamCap - sent);
      capped = true;
    }
    batch = std::move(next.documents);
  }
}

// Formats a plan number as an integer. Casting NaN or an out-of-range double to int64 is
// undefined, so those are handled first. The upper literal rounds to 2^63 as a double, one past
// the largest int64, which is why the test is >=.
std::string int_metric(double v) {
  if (std::isnan(v)) return "0";
  if (v >= 9.223372036854775807e18) return std::to_string(std::numeric_limits<std::int64_t>::max());
  if (v <= -9.223372036854775808e18) return std::to_string(std::numeric_limits<std::int64_t>::min());
  return std::to_string(static_cast<std::int64_t>(v));
}

// Builds a node and, through inputStage and inputStages, its subtree by recursion. Fields that are
// absent or of another type are skipped, so an unfamiliar plan gives a sparser node, at worst one
// labelled "Stage" alone.
domain::PlanNode plan_node(const JsonValue& stage) {
  domain::PlanNode node;
  node.label = "Stage";
  if (!stage.is_object()) return node;
  if (auto it = stage.find("stage"); it != stage.end() && it->is_string()) node.label = it->get<std::string>();
  std::vector<std::string> parts;
  if (auto it = stage.find("indexName"); it != stage.end() && it->is_string())
    parts.push_back("index: " + it->get<std::string>());
  if (auto it = stage.find("direction"); it != stage.end() && it->is_string()) parts.push_back(it->get<std::string>());
  if (!parts.empty()) {
    // An index scan with both fields gives, for example, "index: a_1 · forward".
    std::string d = parts[0];
    for (std::size_t i = 1; i < parts.size(); ++i) d += " \u00b7 " + parts[i];
    node.detail = d;
  }
  for (auto [key, label] : {std::pair{"nReturned", "returned"}, std::pair{"executionTimeMillisEstimate", "ms"},
                            std::pair{"keysExamined", "keys"}, std::pair{"docsExamined", "docs"}}) {
    auto it = stage.find(key);
    if (it != stage.end() && it->is_number()) node.metrics.push_back({label, int_metric(it->get<double>())});
  }
  if (auto it = stage.find("inputStage"); it != stage.end()) node.children.push_back(plan_node(*it));
  if (auto it = stage.find("inputStages"); it != stage.end() && it->is_array())
    for (const auto& s : *it) node.children.push_back(plan_node(s));
  return node;
}

// Prefers measured stages over the planned ones, since a reply with executionStats may carry both.
// A reply with neither but a top-level stages array becomes a flat "Pipeline" node with one child
// per stage, labelled by the stage's first key, such as "$cursor". Nothing usable gives no tree.
std::optional<domain::PlanNode> plan_tree(const JsonValue& reply) {
  if (auto es = reply.find("executionStats"); es != reply.end() && es->is_object() && es->contains("executionStages"))
    return plan_node((*es)["executionStages"]);
  if (auto qp = reply.find("queryPlanner"); qp != reply.end() && qp->is_object() && qp->contains("winningPlan"))
    return plan_node((*qp)["winningPlan"]);
  if (auto st = reply.find("stages"); st != reply.end() && st->is_array()) {
    if (st->empty()) return std::nullopt;
    domain::PlanNode root;
    root.label = "Pipeline";
    for (const auto& s : *st) {
      domain::PlanNode child;
      child.label = s.is_object() && !s.empty() ? s.begin().key() : "stage";
      root.children.push_back(std::move(child));
    }
    return root;
  }
  return std::nullopt;
}
}  // namespace

// Returns null while a transaction holds a session, so no second one is started beside it.
// Otherwise the caller owns the new session and must keep it for as long as it reads from a cursor
// opened with it.
std::unique_ptr<Session> MongodbProvider::acquire_read_session() const {
  {
    // The mutex covers just this check and is released before Session::start, which may wait on
    // the network.
    std::unique_lock lock(transaction_->mutex);
    if (transaction_->session) return nullptr;
  }
  if (!pool_) throw not_connected();
  bson_error_t error{};
  auto session = Session::start(pool_, error);
  if (!session) {
    // Starting a session selects a server: an unreachable one is a lost connection.
    if (auto lost = connection_lost(error)) throw *lost;
    throw AppError(ErrorCode::QUERY_001, std::string("Failed to start MongoDB session: ") + error.message);
  }
  return session;
}

// Shared path of the plain and the paginated read; no window means the query's own limits stand
// alone.
domain::QueryResult MongodbProvider::read(std::string_view sql,
                                          std::optional<std::pair<std::uint64_t, std::uint64_t>> window) {
  CommandTarget target = selected_target();
  ShellCommand cmd = parse_or_throw(sql);
  // Decided before sending: a command with no page form must not take effect first.
  if (!has_page_form(cmd)) throw AppError(ErrorCode::QUERY_001, "Unexpected command type for query result");
  if (window) apply_window(cmd, window->first, window->second);
  // The server accepts listDatabases on the admin database alone, whichever database is selected.
  if (cmd.as<C::ListDatabases>()) target.database = "admin";
  // The same session serves the command and the follow-up fetches made while the reply is drained,
  // because a cursor belongs to the session that opened it.
  auto session = acquire_read_session();
  BsonDocument reply = mongo_helpers::run_command(mongo_command::to_command_document(cmd), target, session.get());
  return mongo_helpers::reply_to_result(reply, cmd, target, session.get());
}

domain::QueryResult MongodbProvider::execute_read(std::string_view sql, domain::ParamList) {
  support::log::Span span("execute_read", kTarget, {{"provider", "mongodb"}, {"query_len", std::to_string(sql.size())}});
  auto page = read(sql, std::nullopt);
  span.record("rows", page.rows.size());
  return page;
}

domain::QueryResult MongodbProvider::execute_read_with_pagination(std::string_view sql, domain::ParamList,
                                                                  std::uint64_t limit, std::uint64_t offset) {
  support::log::Span span("execute_read_with_pagination", kTarget,
                          {{"provider", "mongodb"}, {"query_len", std::to_string(sql.size())},
                           {"limit", std::to_string(limit)}, {"offset", std::to_string(offset)}});
  auto page = read(sql, std::pair{limit, offset});
  span.record("rows", page.rows.size());
  return page;
}

// Takes the affected count from the reply field that fits the command kind, then looks for errors
// inside the reply, and only then reports success. Negative counts are returned as 0.
std::uint64_t MongodbProvider::execute_write(std::string_view sql, domain::ParamList) {
  support::log::Span span("execute_write", kTarget, {{"provider", "mongodb"}, {"query_len", std::to_string(sql.size())}});
  CommandTarget target = selected_target();
  ShellCommand cmd = parse_or_throw(sql);
  // Reads are refused before they are sent.
  if (is_read_kind(cmd)) throw AppError(ErrorCode::QUERY_001, "Unexpected command type for affected rows");
  BsonDocument reply = mongo_helpers::run_command(mongo_command::to_command_document(cmd), target, nullptr);
  std::int64_t affected = 0;
  // The cases are positions in the ShellCommand variant, as in has_page_form. Some kinds report
  // their count in n, others in nModified.
  switch (cmd.v.index()) {
    case 6: case 9:
      affected = mongo_command::reply_count(reply, "n");
      break;
    case 7: case 8:
      affected = mongo_command::reply_count(reply, "nModified");
      break;
    case 10: {
      bson_t v = reply.view();
      bson_iter_t it, child;
      // This reply keeps its count one level down, in lastErrorObject.n. If that is missing or not
      // an integer, the count stays 0.
      if (bson_iter_init_find(&it, &v, "lastErrorObject") && BSON_ITER_HOLDS_DOCUMENT(&it) &&
          bson_iter_recurse(&it, &child) && bson_iter_find(&child, "n")) {
        if (BSON_ITER_HOLDS_INT32(&child) || BSON_ITER_HOLDS_INT64(&child)) affected = bson_iter_as_int64(&child);
      }
      break;
    }
    case 17:
      affected = std::max<std::int64_t>(mongo_command::reply_count(reply, "n"), 0);
      break;
    case 5:
      affected = 0;  // an aggregate writing through $out or $merge
      break;
    default:
      // The remaining commands carry no count that is read here, so a successful one counts as 1.
      affected = 1;
  }
  // A write the server refused in part must not read as a success.
  {
    bson_t v = reply.view();
    bson_iter_t it, child, field;
    std::optional<std::string> message;
    // A reply can be ok overall and still list failed writes. The first writeErrors entry supplies
    // the message, and writeConcernError is consulted when there is none. The count goes along as
    // context because part of the write may have taken effect.
    if (bson_iter_init_find(&it, &v, "writeErrors") && BSON_ITER_HOLDS_ARRAY(&it) && bson_iter_recurse(&it, &child) &&
        bson_iter_next(&child)) {
      message = "Unknown error";
      if (BSON_ITER_HOLDS_DOCUMENT(&child) && bson_iter_recurse(&child, &field) && bson_iter_find(&field, "errmsg") &&
          BSON_ITER_HOLDS_UTF8(&field))
        message = bson_iter_utf8(&field, nullptr);
    } else if (bson_iter_init_find(&it, &v, "writeConcernError") && BSON_ITER_HOLDS_DOCUMENT(&it)) {
      message = "Unknown error";
      if (bson_iter_recurse(&it, &field) && bson_iter_find(&field, "errmsg") && BSON_ITER_HOLDS_UTF8(&field))
        message = bson_iter_utf8(&field, nullptr);
    }
    if (message)
      throw AppError(ErrorCode::QUERY_001, "MongoDB command error: " + *message)
          .with_context("affected", std::to_string(std::max<std::int64_t>(affected, 0)));
  }
  span.record("affected", affected);
  return static_cast<std::uint64_t>(std::max<std::int64_t>(affected, 0));
}

domain::ExplainResult MongodbProvider::explain_with(std::string_view sql, const char* verbosity) {
  ShellCommand cmd = parse_or_throw(sql);
  const auto index = cmd.v.index();
  if (!(index == 0 || index == 1 || index == 2 || index == 4 || index == 5))
    throw AppError(ErrorCode::RES_003, "Only find/aggregate/count/distinct queries can be explained");
  // With this verbosity the server really runs the plan, so an aggregate that would write is
  // refused before anything is sent; the planner-only mode lets it pass.
  if (std::string_view(verbosity) == "executionStats") {
    if (auto* a = cmd.as<C::Aggregate>(); a && pipeline_has_key(a->pipeline, {"$out", "$merge"}))
      throw AppError(ErrorCode::RES_003, "Aggregations with a $out/$merge stage write data and cannot be measured");
  }
  CommandTarget target = selected_target();
  bson_t doc = BSON_INITIALIZER;
  // The view below borrows this document's memory, so it has to stay alive until the append has
  // copied it.
  const BsonDocument inner_doc = mongo_command::to_command_document(cmd);
  bson_t inner = inner_doc.view();
  BSON_APPEND_DOCUMENT(&doc, "explain", &inner);
  BSON_APPEND_UTF8(&doc, "verbosity", verbosity);
  BsonDocument command = BsonDocument::from_bson(&doc);
  bson_destroy(&doc);
  BsonDocument reply = mongo_helpers::run_command(command, target, nullptr);
  domain::ExplainResult result;
  result.query = std::string(sql);
  result.format = domain::PlanFormat::Json;
  result.raw = ejson::document(reply, true);
  // The tree is an extra on top of the raw reply: if building it throws, the caller still receives
  // the JSON without a tree.
  try {
    result.tree = plan_tree(JsonValue::parse(result.raw));
  } catch (const std::exception&) {
    result.tree.reset();
  }
  return result;
}

domain::ExplainResult MongodbProvider::explain(std::string_view sql) { return explain_with(sql, "queryPlanner"); }
domain::ExplainResult MongodbProvider::explain_analyze(std::string_view sql) {
  return explain_with(sql, "executionStats");
}

void MongodbProvider::execute_read_streaming(std::string_view sql, domain::ParamList, std::size_t chunk_size,
                                             const domain::StreamSink& sink, const std::optional<domain::QueryId>&) {
  support::log::Span span("execute_read_streaming", kTarget,
                          {{"provider", "mongodb"}, {"query_len", std::to_string(sql.size())},
                           {"chunk_size", std::to_string(chunk_size)}});
  stream_command(sql, chunk_size, false, true, sink);
}

void MongodbProvider::execute_typed_export_streaming(std::string_view sql, domain::ParamList,
                                                     std::size_t chunk_size, const domain::StreamSink& sink,
                                                     const std::optional<domain::QueryId>&) {
  support::log::Span span("execute_typed_export_streaming", kTarget,
                          {{"provider", "mongodb"}, {"query_len", std::to_string(sql.size())},
                           {"chunk_size", std::to_string(chunk_size)}});
  // Asks for canonical cells, not relaxed ones, because rewrite_page needs the exact BSON type of
  // each number to decide which must stay marked.
  stream_command(sql, chunk_size, false, false, [&](const domain::QueryResult& page) { sink(rewrite_page(page, true)); });
}

void MongodbProvider::execute_table_read_streaming(std::string_view sql, domain::ParamList, std::size_t chunk_size,
                                                   const domain::StreamSink& sink,
                                                   const std::optional<domain::QueryId>&) {
  support::log::Span span("execute_table_read_streaming", kTarget,
                          {{"provider", "mongodb"}, {"query_len", std::to_string(sql.size())},
                           {"chunk_size", std::to_string(chunk_size)}});
  stream_command(sql, chunk_size, true, false, sink);
}

// Common body of the streaming reads. table_read requests a fixed column set found by a separate
// field discovery; relaxed chooses the form of the cells.
void MongodbProvider::stream_command(std::string_view sql, std::size_t chunk_size, bool table_read, bool relaxed,
                                     const domain::StreamSink& sink) {
  CommandTarget target = selected_target();
  ShellCommand cmd = parse_or_throw(sql);
  const auto* find = cmd.as<C::Find>();
  const bool cursor_kind = find || cmd.as<C::FindOne>() || cmd.as<C::Aggregate>();
  // Commands without a document cursor, and table reads that are not a find or that have a
  // projection, are read in full and delivered as a single page.
  if (!cursor_kind || (table_read && (!find || find->projection))) {
    domain::QueryResult page = read(sql, std::nullopt);
    sink(relaxed ? rewrite_page(page, false) : page);
    return;
  }
  // The first batch is kept to between 1 and 25 documents so that rows show up quickly: a chunk of
  // 1000 starts with 25, a chunk of 0 with 1.
  const std::uint64_t first_size = std::clamp<std::uint64_t>(chunk_size, 1, 25);
  BsonDocument first = mongo_helpers::command_with_batch_size(cmd, table_read, first_size);
  std::optional<std::vector<BsonDocument>> pipeline;
  // Discovery looks at the same filter, sort, skip and limit as the read, so it covers the
  // documents that will be shown. A find limit of 50000 is lowered to the 10000 cap.
  if (table_read) {
    const std::int64_t limit =
        find->limit ? static_cast<std::int64_t>(std::min<std::uint64_t>(*find->limit, kStreamCap)) : kStreamCap;
    std::optional<std::int64_t> skip;
    if (find->skip) skip = static_cast<std::int64_t>(*find->skip);
    pipeline = mongo_helpers::field_union_pipeline(find->filter, find->sort, skip, limit);
  }
  // Created before the command is sent, so that any later exception finds an owner for the cursor.
  CursorGuard guard(runtime_, target, acquire_read_session());
  std::optional<std::vector<std::string>> columns;
  std::string collection = std::visit(
      [](const auto& c) -> std::string {
        if constexpr (requires { c.collection; }) return c.collection;
        else return {};
      },
      cmd.v);
  mongo_helpers::CursorReply reply;
  // The two queries run side by side when the read has a session of its own and goes to the
  // primary; otherwise discovery runs first, in the read's session.
  const bool concurrent = guard.session() && pipeline && target.pool->reads_from_primary();
  if (concurrent) {
    CommandTarget discovery_target = target;
    auto discovery = runtime_.spawn([discovery_target, collection, stages = *pipeline] {
      // Passes no session, since a driver session must not be used by two threads at once and the
      // main read is using this one.
      return mongo_helpers::fetch_field_union(discovery_target, collection, stages, nullptr);
    });
    try {
      reply = mongo_helpers::read_cursor_reply(mongo_helpers::run_command(first, target, guard.session()));
      guard.id = reply.id;
      guard.collection = reply.collection;
    } catch (...) {
      try {
        // Waits for the discovery task even though the read has failed; its own error is dropped
        // so that the read's error is the one reported.
        discovery.get();
      } catch (...) {
      }
      throw;
    }
    try {
      columns = discovery.get();
    } catch (...) {
      // Without the column list the open cursor is of no use, so it is closed before the error
      // goes on.
      guard.close_now();
      throw;
    }
  } else {
    if (pipeline) columns = mongo_helpers::fetch_field_union(target, collection, *pipeline, guard.session());
    reply = mongo_helpers::read_cursor_reply(mongo_helpers::run_command(first, target, guard.session()));
    guard.id = reply.id;
    guard.collection = reply.collection;
  }
  // The field union has no order: the first documents give theirs.
  if (columns) columns = mongo_helpers::in_document_order(reply.first_batch, *columns);
  stream_batches(guard, std::move(reply.first_batch), 0, chunk_size, columns, relaxed, sink);
}

}  // namespace quorvelin::providers::mongodb
