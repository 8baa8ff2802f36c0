// The editor-session commands: the registry, binding to a connection, the
// session's transaction and statements run in the session.
#include <utility>

#include "domain/queries/execute_options.h"
#include "base/dispatcher/command_table.h"
#include "state/services.h"
#include "services/sessions/session_service.h"

namespace quorvelin::api {
namespace {

using lib::AppError;
using lib::ErrorCode;
using lib::Invocation;
using lib::Json;
using services::sessions::SessionService;

// The commands are registered whether or not a session service was built, so the null check is
// made at each call and a missing service becomes a SYS_009 failure instead of a null dereference.
// The returned reference is borrowed from Services.
SessionService& sessions(Invocation& call) {
  auto& svc = call.services().sessions;
  if (!svc) throw AppError(ErrorCode::SYS_009, "session service is not available");
  return *svc;
}

struct StatementArgs {
  std::string session_id;
  std::string query;
  std::vector<domain::QueryParamInput> params;
  bool save_to_history = false;
  std::optional<std::string> tab_id;
};

// The fields are read in this order, so when several are missing the caller hears of sessionId
// first. Both execute commands decode here before they ask for the service, so a bad argument is
// reported ahead of SYS_009.
StatementArgs statement_args(Invocation& call) {
  StatementArgs a;
  a.session_id = call.required<std::string>("sessionId");
  a.query = call.required<std::string>("query");
  // Left out, the parameters become an empty list; the service cannot tell that from an explicit
  // empty array.
  a.params = call.optional<std::vector<domain::QueryParamInput>>("params").value_or(std::vector<domain::QueryParamInput>{});
  a.save_to_history = call.optional<bool>("saveToHistory").value_or(false);
  a.tab_id = call.optional<std::string>("tabId");
  return a;
}

// Wraps an operation that needs nothing but the session id. The operation is copied into the
// returned body, so it may be a temporary lambda, and the id is decoded before the service is
// fetched.
template <class Op>
lib::CommandBody by_session(Op op) {
  return [op](Invocation& call) -> Json {
    auto id = call.required<std::string>("sessionId");
    return op(sessions(call), id);
  };
}

}  // namespace

void register_sessions_commands(lib::CommandTable& table) {
  table.add("sessions_create", by_session([](SessionService& s, const std::string& id) -> Json {
    return s.create(id).to_json();
  }));
  table.add("sessions_get", by_session([](SessionService& s, const std::string& id) -> Json {
    auto found = s.get(id);
    // An id the registry does not know is answered with null, not with a failure.
    return found ? Json(found->to_json()) : Json(nullptr);
  }));
  table.add("sessions_list", [](Invocation& call) -> Json {
    // Started as an array because a default Json is null: with no sessions the answer is then [].
    Json out = Json::array();
    for (const auto& session : sessions(call).list()) out.push_back(session.to_json());
    return out;
  });
  table.add("sessions_close", by_session([](SessionService& s, const std::string& id) -> Json {
    s.close(id);
    return nullptr;
  }));
  table.add("sessions_set_connection", [](Invocation& call) -> Json {
    auto id = call.required<std::string>("sessionId");
    auto connection_id = call.required<std::string>("connectionId");
    sessions(call).set_connection(id, connection_id);
    return nullptr;
  });
  table.add("sessions_get_connection", by_session([](SessionService& s, const std::string& id) -> Json {
    auto connection = s.get_connection(id);
    // A session bound to no connection answers null.
    return connection ? Json(*connection) : Json(nullptr);
  }));
  table.add("sessions_begin_transaction", by_session([](SessionService& s, const std::string& id) -> Json {
    s.begin_transaction(id);
    return nullptr;
  }));
  table.add("sessions_commit_transaction", by_session([](SessionService& s, const std::string& id) -> Json {
    s.commit_transaction(id);
    return nullptr;
  }));
  table.add("sessions_rollback_transaction", by_session([](SessionService& s, const std::string& id) -> Json {
    s.rollback_transaction(id);
    return nullptr;
  }));
  table.add("sessions_is_in_transaction", by_session([](SessionService& s, const std::string& id) -> Json {
    return s.is_in_transaction(id);
  }));
  table.add_text("sessions_execute_query", [](Invocation& call) {
    auto a = statement_args(call);
    // The parameters and tab id are moved because the decoded struct is local and dies with this
    // call. The result is written straight to text, as add_text expects.
    return sessions(call)
        .execute_query(a.session_id, a.query, std::move(a.params), a.save_to_history, std::move(a.tab_id))
        .to_json_text();
  });
  table.add_text("sessions_execute_query_transactional", [](Invocation& call) {
    auto a = statement_args(call);
    return sessions(call)
        .execute_query_transactional(a.session_id, a.query, std::move(a.params), a.save_to_history,
                                     std::move(a.tab_id))
        .to_json_text();
  });
}

}  // namespace quorvelin::api
