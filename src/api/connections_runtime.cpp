// The runtime connection commands: connect, disconnect, reconnect, runtime
// passwords, host-key answers, database switching and reads of the live side,
// the connection URL, and connection tests.
#include "base/dispatcher/command_table.h"
#include "base/dispatcher/invocation.h"
#include "api/connections_args.h"
#include "state/services.h"
#include "providers/database/utils/connection_pool.h"
#include "services/connections/connection_runtime.h"
#include "services/database/database_service.h"

namespace quorvelin::lib {
// Declared in the lib namespace, where the primary template lives, and ahead of the handlers that
// ask for a TestConnectionRequest. Moved below them, it would come after its first use, which C++
// does not allow.
template <>
struct ArgDecode<domain::TestConnectionRequest>
    : CatalogueArgDecode<domain::TestConnectionRequest, &domain::TestConnectionRequest::from_json> {};
}  // namespace quorvelin::lib

namespace quorvelin::api {
namespace {

using lib::Invocation;
using lib::Json;
using services::connections::ConnectionRuntime;

// The connection runtime must be set up before these commands run, because the pointer is
// dereferenced directly.
ConnectionRuntime& live(Invocation& call) { return *call.services().connection_runtime; }

// Keeps a missing password apart from an empty one: no `password` gives nullopt, while `""` gives
// a SecretString holding empty text. The runtime can thus tell "none given" from "given as empty".
std::optional<domain::SecretString> password_arg(Invocation& call) {
  auto pw = call.optional<std::string>("password");
  if (!pw) return std::nullopt;
  return domain::SecretString(std::move(*pw));
}

// Commands that act on a live connection answer null on success and report failure by throwing, so
// the page learns the new state through the read commands below.
void register_lifecycle(lib::CommandTable& t) {
  t.add("connections_connect", [](Invocation& call) {
    // Read in its own statement so that a missing id is reported before the password argument is
    // decoded.
    auto id = call.required<std::string>("id");
    live(call).connect(id, password_arg(call));
    return Json(nullptr);
  });
  t.add("connections_disconnect", [](Invocation& call) {
    live(call).disconnect(call.required<std::string>("id"));
    return Json(nullptr);
  });
  t.add("connections_reconnect", [](Invocation& call) {
    live(call).reconnect(call.required<std::string>("id"));
    return Json(nullptr);
  });
  t.add("connections_set_runtime_password", [](Invocation& call) {
    auto id = call.required<std::string>("id");
    // An omitted password is forwarded as nullopt and not rejected, so calling this command
    // without one is a valid request.
    live(call).set_runtime_password(id, password_arg(call));
    return Json(nullptr);
  });
  t.add("ssh_host_key_respond", [](Invocation& call) {
    // The answer is matched by the id of the request being answered, not by a connection id.
    // `trusted` is required, so a reply that leaves it out is an argument error and not taken as a
    // refusal.
    auto request_id = call.required<std::string>("requestId");
    live(call).respond_host_key(request_id, call.required<bool>("trusted"));
    return Json(nullptr);
  });
}

// Mostly reads, some from the runtime and some from its pool. Values that may be absent are
// answered as null, so null means "not known" and not a failure.
void register_reads(lib::CommandTable& t) {
  t.add("connections_switch_database", [](Invocation& call) {
    auto id = call.required<std::string>("connectionId");
    auto name = call.required<std::string>("databaseName");
    // On SQLite a switch attaches the named file, creating it when missing.
    if (auto spec = live(call).pool().spec(id); spec && spec->type == domain::DatabaseType::Sqlite) {
      // Has to come before the switch: if the connection may not write, this throws and
      // switch_database is never reached. The check is skipped for other engines and when the pool
      // has no spec for the id.
      call.services().database->require_writable(id, domain::StatementKind::Write);
    }
    live(call).switch_database(id, name);
    return Json(nullptr);
  });
  t.add("connections_current_database", [](Invocation& call) {
    auto database = live(call).current_database(call.required<std::string>("connectionId"));
    return database ? Json(*database) : Json(nullptr);
  });
  t.add("connections_current_schema", [](Invocation& call) {
    auto schema = live(call).current_schema(call.required<std::string>("connectionId"));
    return schema ? Json(*schema) : Json(nullptr);
  });
  t.add("connections_server_version", [](Invocation& call) {
    auto version = live(call).server_version(call.required<std::string>("connectionId"));
    return version ? Json(*version) : Json(nullptr);
  });
  t.add("connections_runtime_state", [](Invocation& call) {
    const auto state = live(call).pool().runtime_state(call.required<std::string>("connectionId"));
    // The state is not optional, so this command answers with a name for any id, where
    // connections_runtime_info can answer null.
    return Json(std::string(domain::connection_state_name(state)));
  });
  t.add("connections_runtime_info", [](Invocation& call) {
    auto info = live(call).pool().runtime_info(call.required<std::string>("connectionId"));
    return info ? services::connections::runtime_info_json(*info) : Json(nullptr);
  });
  t.add("connections_list_runtime_info", [](Invocation& call) {
    // Keyed by connection id, so the page can look up one connection directly. No records gives
    // `{}`, and a second record with the same id would replace the first.
    Json out = Json::object();
    for (const auto& rec : live(call).pool().list_runtime_info()) out[rec.connection_id] = services::connections::runtime_info_json(rec);
    return out;
  });
  t.add("connections_is_healthy", [](Invocation& call) {
    return Json(live(call).pool().is_healthy(call.required<std::string>("connectionId")));
  });
  t.add("connections_url", [](Invocation& call) {
    return Json(live(call).connection_url(call.required<std::string>("id")).str());
  });
}

// A test is identified by a testId the page picks, not by a connection id, because the settings
// under test may not have been saved yet.
void register_tests(lib::CommandTable& t) {
  t.add("connections_test", [](Invocation& call) {
    auto request = call.required<domain::TestConnectionRequest>("request");
    // Tests the request as sent. The id is optional, but without one the page has nothing to name
    // in connections_cancel_test.
    return Json(live(call).test(request, call.optional<std::string>("testId")));
  });
  t.add("connections_test_config", [](Invocation& call) {
    auto request = call.required<domain::TestConnectionRequest>("data");
    auto test_id = call.optional<std::string>("testId");
    auto connection_id = call.optional<std::string>("connectionId");
    // Unlike connections_test, this reads its form from `data` and passes an optional connectionId
    // along, so that stored secrets can be used in the test. The request is moved, so it must not
    // be used after this call.
    return Json(live(call).test_with_stored_secrets(std::move(request), test_id, connection_id));
  });
  t.add("connections_cancel_test", [](Invocation& call) {
    live(call).cancel_test(call.required<std::string>("testId"));
    return Json(nullptr);
  });
}

}  // namespace

// Called by build_command_table, separately from register_connections_commands, which fills the
// catalogue's half of the `connections_` names.
void register_connections_runtime_commands(lib::CommandTable& table) {
  register_lifecycle(table);
  register_reads(table);
  register_tests(table);
}

}  // namespace quorvelin::api
