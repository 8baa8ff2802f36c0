/*
 * Runs, streams, explains, classifies and cancels queries through the database service. A streamed
 * query runs on a task of its own and reports through a channel, while the command waits for
 * either the end of that task or the query's cancel token. The tracker links the two sides:
 * stream() registers the page's query id there, and the cancel and list commands look in the same
 * tracker. The other commands answer directly with their result, as a Json value or as finished
 * text.
 */
#include "api/database_queries.h"

#include <utility>

#include "domain/database/json_text.h"
#include "domain/queries/execute_options.h"
#include "base/dispatcher/command_table.h"
#include "state/services.h"
#include "providers/database/utils/query_tracker.h"
#include "runtime/first_of.h"
#include "runtime/runtime.h"
#include "services/database/database_service.h"

namespace quorvelin::api {
namespace {

using domain::ExecuteOptions;
using domain::JsonValue;
using lib::AppError;
using lib::ErrorCode;
using lib::Invocation;
using lib::Json;
using services::database::DatabaseService;
using services::database::StatementRequest;

// Checks for a missing service, so handlers can use the reference without testing it and the page
// gets SYS_009 instead.
DatabaseService& database(Invocation& call) {
  auto& svc = call.services().database;
  if (!svc) throw AppError(ErrorCode::SYS_009, "database service is not available");
  return *svc;
}

/// Writes each stream message to the call's channel as it is produced.
class ChannelStreamSink final : public services::database::StreamEventSink {
 public:
  explicit ChannelStreamSink(std::shared_ptr<lib::Channel> channel) : channel_(std::move(channel)) {}

  void meta(const std::vector<domain::ResultColumn>& columns, std::optional<std::int64_t> estimated_count,
            std::optional<std::uint64_t> auto_limit_applied) override {
    // The order of optionals matters: the two nullopts fill positions this sink has no values for,
    // ahead of the estimated count and the applied limit.
    send(domain::query_stream_event::meta(columns, std::nullopt, std::nullopt, estimated_count, auto_limit_applied));
  }
  // Only stores the fields; nothing is sent until the next rows call, so it must be called before
  // the page it describes.
  void row_fields(const domain::RowFields& fields) override { fields_ = fields; }
  void rows(const domain::RowPage& rows, const std::vector<std::string>& row_keys) override {
    // Takes the stored fields and leaves an empty set, so they apply to one page only. After
    // row_fields(F), rows(A), rows(B), page A is sent with F and page B with none.
    const domain::RowFields fields = std::exchange(fields_, {});
    if (!channel_->send_text(domain::query_stream_event::rows(rows, row_keys, fields))) gone();
  }
  void done(std::uint64_t total_streamed, std::uint64_t elapsed_ms) override {
    send(domain::query_stream_event::done(total_streamed, elapsed_ms));
  }
  // Returns false instead of throwing when the page is gone, unlike the methods above. It is
  // called after the run has ended, when there is no producer left to stop.
  bool send_error(const AppError& error) {
    return channel_->send(domain::query_stream_event::error(error.code(), error.to_string()));
  }

 private:
  void send(const JsonValue& message) {
    if (!channel_->send(message)) gone();
  }
  // Throwing is how the producer is stopped: the exception goes from the sink callback back into
  // open_table_stream, so rows are not read for a page that no longer listens.
  [[noreturn]] static void gone() {
    throw AppError(ErrorCode::SYS_009, "stream channel send: the page is no longer listening");
  }
  std::shared_ptr<lib::Channel> channel_;
  // The fields of the page whose rows come next.
  domain::RowFields fields_;
};

// Failures take two routes. Bad arguments and a missing queryId throw and fail the command itself;
// once the query is registered, run errors and cancellation go to the channel as an error message
// and the command still answers null.
Json stream(Invocation& call) {
  auto services = call.services_shared();
  auto connection_id = call.required<std::string>("connectionId");
  auto query = call.required<std::string>("query");
  auto options = call.optional<ExecuteOptions>("options").value_or(ExecuteOptions{});
  auto channel = call.channel("onEvent");
  auto& db = database(call);
  // Checked before anything is registered or spawned, so a rejected call leaves no entry in the
  // tracker.
  if (!options.query_id) throw AppError(ErrorCode::VALID_001, "streaming execute requires options.queryId");

  const std::string query_id = *options.query_id;
  auto session = options.session_id ? std::optional<std::string>(*options.session_id) : std::nullopt;
  auto tracker = db.tracker();
  // Registered before the task is spawned, so a cancel that arrives right after the start already
  // finds the query.
  auto token = tracker->register_query(query_id, connection_id, session, query);
  auto sink = std::make_shared<ChannelStreamSink>(channel);
  // The task can outlive this function when it is abandoned, so it holds shared ownership of the
  // service and the sink and its own copies of the strings and options. Capturing `db` or `call`
  // by reference would leave it with dangling references.
  auto self = db.shared_from_this();
  auto run = runtime::Runtime::global().spawn([self, sink, connection_id, query, options] {
    self->open_table_stream(connection_id, query, options, *sink);
  });
  std::optional<AppError> failure;
  // first_of gives the position of whichever finishes first: 0 is the run, anything else the
  // cancel token. The order in the braces must match this test.
  if (runtime::first_of({run, token}) == 0) {
    try {
      // The run has finished here, so get() serves to rethrow its exception. The AppError handler
      // comes first to keep the original error code; other standard exceptions become QUERY_001.
      run.get();
    } catch (const AppError& e) {
      failure = e;
    } catch (const std::exception& e) {
      failure = AppError(ErrorCode::QUERY_001, e.what());
    }
  } else {
    // Gives up on the task without calling get(), so a cancelled query answers at once with
    // QUERY_002 and does not wait for the run to end.
    run.abandon();
    failure = AppError::from_code(ErrorCode::QUERY_002);
  }
  // Shared by the finished, failed and cancelled paths, so the id leaves the active list before
  // the error is sent to the page.
  tracker->unregister(query_id);
  if (failure) sink->send_error(*failure);
  return nullptr;
}

// The tab whose transaction the plan may be taken in; without one, any open
// transaction belongs to another tab.
domain::SharedText session_of(Invocation& call) {
  auto id = call.optional<std::string>("sessionId");
  return id ? std::make_shared<const std::string>(std::move(*id)) : nullptr;
}

// Writes the answer as text, joining results that are already JSON. Two results A and B without an
// error give `{"success":true,"results":[A,B],"error":null}`.
std::string batch(Invocation& call) {
  auto connection_id = call.required<std::string>("connectionId");
  auto queries = call.required<std::vector<std::string>>("queries");
  ExecuteOptions options;
  options.database = call.optional<std::string>("database");
  options.save_to_history = call.optional<bool>("saveToHistory").value_or(false);
  options.tab_id = call.optional<std::string>("tabId");
  options.user_authored = true;
  auto outcome = database(call).execute_batch(connection_id, queries, options);
  // On an error `success` is false, but the results gathered in the outcome are still listed, so
  // the page must not expect an empty array.
  std::string out = outcome.error ? R"({"success":false,"results":[)" : R"({"success":true,"results":[)";
  for (std::size_t i = 0; i < outcome.results.size(); ++i) {
    if (i > 0) out.push_back(',');
    out += outcome.results[i].to_json_text();
  }
  out += R"(],"error":)";
  if (outcome.error) {
    // Goes through append_string because the message can hold quotes or line breaks, which would
    // break the JSON if added raw.
    domain::json_text::append_string(out, outcome.error->to_string());
  } else {
    out += "null";
  }
  out.push_back('}');
  return out;
}

}  // namespace

// Adds the commands under their `db_queries_` names. stream and batch are passed as plain
// functions, the shorter handlers as lambdas.
void register_database_queries_commands(lib::CommandTable& table) {
  table.add_text("db_queries_execute", [](Invocation& call) {
    auto connection_id = call.required<std::string>("connectionId");
    auto query = call.required<std::string>("query");
    auto options = call.optional<ExecuteOptions>("options").value_or(ExecuteOptions{});
    // Must come before execute_tracked: if the check throws, the statement is never started.
    database(call).check_read_only_text(connection_id, query);
    return database(call)
        .execute_tracked(StatementRequest{connection_id, query, std::move(options), false, std::nullopt})
        .to_json_text();
  });
  table.add("db_queries_execute_stream", stream);
  table.add_text("db_queries_execute_in_transaction", batch);
  table.add("db_queries_explain", [](Invocation& call) -> Json {
    auto connection_id = call.required<std::string>("connectionId");
    auto query = call.required<std::string>("query");
    // session_of passes the tab's id, or null when none was sent, so the plan is tied to a
    // transaction only when the page names its tab.
    return database(call).explain(connection_id, query, session_of(call)).to_json();
  });
  table.add("db_queries_explain_analyze", [](Invocation& call) -> Json {
    auto connection_id = call.required<std::string>("connectionId");
    auto query = call.required<std::string>("query");
    return database(call).explain_analyze(connection_id, query, session_of(call)).to_json();
  });
  table.add("db_queries_classify", [](Invocation& call) -> Json {
    auto connection_id = call.required<std::string>("connectionId");
    auto query = call.required<std::string>("query");
    // The answer has two separate fields taken from one verdict, so the page should read
    // isReadOnly and not work it out from kind.
    const auto verdict = database(call).classify(connection_id, query);
    Json out = Json::object();
    out["kind"] = domain::statement_kind_name(verdict.kind);
    out["isReadOnly"] = verdict.read_only;
    return out;
  });
  table.add("db_queries_cancel", [](Invocation& call) -> Json {
    auto query_id = call.required<std::string>("queryId");
    // Expects the id the page sent as options.queryId when it started the stream. The tracker's
    // own answer is returned, so the page can see the outcome of the request.
    return database(call).tracker()->cancel(query_id).to_json();
  });
  table.add("db_queries_list_active", [](Invocation& call) -> Json {
    Json out = Json::array();
    // Lists ids only, in the order the tracker gives them. With nothing running the answer is
    // `[]`.
    for (const auto& id : database(call).tracker()->active_ids()) out.push_back(id);
    return out;
  });
}

}  // namespace quorvelin::api
