/*
 * Connects the catalogue's command names to three services: connections and groups, tags, and
 * transfer. Each handler decodes its arguments from the invocation, calls one service method and
 * turns the result into JSON, or into ready JSON text for commands added with `add_text`. Handlers
 * keep no state between calls; what lasts lives in the services reached through the invocation.
 * Single connections that come back from create, update and patch pass through a redaction step
 * before they are serialised, while the list and get commands ask the service for redacted
 * records.
 */
#include "api/connections.h"

#include "api/connections_args.h"
#include "api/list_text.h"
#include "state/services.h"
#include "services/connections/connection_service.h"
#include "services/connections/sample_database.h"
#include "services/connections/tag_service.h"
#include "services/connections/transfer.h"

namespace quorvelin::api {
namespace {

using domain::Connection;
using lib::Invocation;
using lib::Json;
using services::connections::ConnectionService;

// The connection service must be set up before a command here runs, because the pointer is
// dereferenced directly. The reference points into the shared services, so it is not to be kept
// beyond the call.
ConnectionService& catalogue(Invocation& call) { return *call.services().connections; }

// Takes the connection by value so that redaction changes this copy and not the caller's record.
// Use it for results of service methods that are not named as redacted.
Json page_form(Connection c) {
  ConnectionService::redact(c);
  return c.to_json();
}

// Does no redaction itself, unlike page_form, so the caller must pass a list from a `_redacted`
// method. An empty list gives `[]`, not null.
Json page_list(const std::vector<Connection>& list) {
  Json out = Json::array();
  for (const auto& c : list) out.push_back(c.to_json());  // already redacted
  return out;
}

// A list answer written while the store's rows are read, one connection at a time.
std::string listing_text(Invocation& call, ConnectionService::Listing which) {
  // The callback gets the output string from list_text and writes the array straight into it, so
  // no vector of connections or Json array is built in between.
  return list_text([&](std::string& out) {
    support::json::ArrayText list(out);
    catalogue(call).each_redacted(which, [&list](const Connection& c) { list.add(c.to_json()); });
    // Closing comes after the whole read, once the last element has been added. With no matching
    // connection the callback above never runs and the array is closed with no elements.
    list.close();
  });
}

// Relies on the groups' own to_json for their content and adds no redaction. No groups gives `[]`.
Json groups_json(const std::vector<domain::ConnectionGroup>& groups) {
  Json out = Json::array();
  for (const auto& g : groups) out.push_back(g.to_json());
  return out;
}

// Commands added with `add` return a Json value, and those added with `add_text` return finished
// JSON text. Commands with nothing to report answer null once the service call returns; a failure
// leaves the handler as an exception instead.
void register_connection_records(lib::CommandTable& t) {
  t.add("connections_get", [](Invocation& call) {
    auto& s = catalogue(call);
    const auto c = s.get_redacted(call.required<std::string>("id"));
    // An unknown id is answered with null and not with an error, so the page has to handle both
    // shapes.
    return c ? c->to_json() : Json(nullptr);
  });
  t.add_text("connections_list", [](Invocation& call) { return listing_text(call, ConnectionService::Listing::All); });
  t.add_text("connections_list_favorites",
             [](Invocation& call) { return listing_text(call, ConnectionService::Listing::Favorites); });
  t.add_text("connections_list_ungrouped",
             [](Invocation& call) { return listing_text(call, ConnectionService::Listing::Ungrouped); });
  t.add("connections_list_by_group", [](Invocation& call) {
    auto& s = catalogue(call);
    return page_list(s.list_by_group_redacted(call.required<std::string>("groupId")));
  });
  t.add("connections_create", [](Invocation& call) {
    auto& s = catalogue(call);
    return page_form(s.create(call.required<domain::ConnectionFormData>("data")));
  });
  t.add("connections_duplicate", [](Invocation& call) {
    auto& s = catalogue(call);
    // The arguments are read in separate statements to fix their order: a missing id is reported
    // before a bad newName or targetGroupId. Either optional may be absent and then reaches the
    // service as an empty optional, which decides what that means.
    const auto id = call.required<std::string>("id");
    const auto new_name = call.optional<std::string>("newName");
    const auto target = call.optional<std::string>("targetGroupId");
    return s.duplicate(id, new_name, target).to_json();
  });
  t.add("connections_update", [](Invocation& call) {
    auto& s = catalogue(call);
    // Read before the call below because C++ does not fix the order in which function arguments
    // are evaluated. With both reads inside one call, a request lacking id and data could report
    // either one first.
    const auto id = call.required<std::string>("id");
    return page_form(s.update(id, call.required<domain::ConnectionFormData>("data")));
  });
  t.add("connections_toggle_favorite", [](Invocation& call) {
    auto& s = catalogue(call);
    s.toggle_favorite(call.required<std::string>("id"));
    return Json(nullptr);
  });
  t.add("connections_patch", [](Invocation& call) {
    auto& s = catalogue(call);
    const auto id = call.required<std::string>("id");
    // Takes ConnectionPatchData where update takes ConnectionFormData, so the two commands decode
    // `data` with different readers and a payload valid for one need not be valid for the other.
    return page_form(s.patch(id, call.required<domain::ConnectionPatchData>("data")));
  });
  t.add("connections_delete", [](Invocation& call) {
    auto& s = catalogue(call);
    s.remove(call.required<std::string>("id"));
    return Json(nullptr);
  });
  t.add("connections_activate", [](Invocation& call) {
    auto& s = catalogue(call);
    s.activate(call.required<std::string>("id"));
    return Json(nullptr);
  });
  t.add("connections_deactivate", [](Invocation& call) {
    auto& s = catalogue(call);
    s.deactivate(call.required<std::string>("id"));
    return Json(nullptr);
  });
}

// Group commands use the same connection service as the record commands, because groups and the
// connections in them are kept by one catalogue.
void register_groups(lib::CommandTable& t) {
  t.add("connections_groups_create", [](Invocation& call) {
    auto& s = catalogue(call);
    return s.create_group(call.required<domain::GroupFormData>("data")).to_json();
  });
  t.add("connections_groups_list", [](Invocation& call) { return groups_json(catalogue(call).list_groups()); });
  t.add("connections_groups_get", [](Invocation& call) {
    auto& s = catalogue(call);
    auto g = s.get_group(call.required<std::string>("id"));
    return g ? g->to_json() : Json(nullptr);  // its connections come redacted
  });
  t.add("connections_groups_update", [](Invocation& call) {
    auto& s = catalogue(call);
    const auto id = call.required<std::string>("id");
    return s.update_group(id, call.required<domain::GroupFormData>("data")).to_json();
  });
  t.add("connections_groups_delete", [](Invocation& call) {
    auto& s = catalogue(call);
    s.delete_group(call.required<std::string>("id"));
    return Json(nullptr);
  });
  t.add("connections_groups_toggle_expanded", [](Invocation& call) {
    auto& s = catalogue(call);
    const auto id = call.required<std::string>("id");
    // Stores the value sent by the page instead of flipping the current one, despite the command's
    // name. Sending `expanded: true` twice therefore asks for the same state both times.
    s.set_group_expanded(id, call.required<bool>("expanded"));
    return Json(nullptr);
  });
  // The service returns the tree as finished text, so it is registered with `add_text` and is not
  // parsed or rebuilt here.
  t.add_text("connections_get_tree", [](Invocation& call) { return catalogue(call).get_tree_text(); });
  t.add("connections_groups_move", [](Invocation& call) {
    auto& s = catalogue(call);
    const auto id = call.required<std::string>("groupId");
    const auto parent = call.optional<std::string>("targetParentId");
    // Parent and index are independent optionals: a request may name a parent without an index, or
    // an index without a parent. Both are passed on as they came, with no range check here.
    s.move_group(id, parent, call.optional<std::int32_t>("targetIndex"));
    return Json(nullptr);
  });
  t.add("connections_move_to_group", [](Invocation& call) {
    auto& s = catalogue(call);
    // The argument names differ from those of connections_groups_move: this one reads
    // connectionId, targetGroupId and position, the other groupId, targetParentId and targetIndex.
    // The page must send the matching set.
    const auto id = call.required<std::string>("connectionId");
    const auto group = call.optional<std::string>("targetGroupId");
    s.move_connection(id, group, call.optional<std::int32_t>("position"));
    return Json(nullptr);
  });
}

// Tags and transfer have their own services, so these handlers do not go through catalogue(). Both
// service pointers must be set before the commands run.
void register_tags_and_transfer(lib::CommandTable& t) {
  t.add("connections_tags_list", [](Invocation& call) {
    Json out = Json::array();
    for (const auto& tag : call.services().connection_tags->list_tags()) out.push_back(tag.to_json());
    return out;
  });
  t.add("connections_tags_get", [](Invocation& call) {
    auto& tags = *call.services().connection_tags;
    const auto tag = tags.get_tag(call.required<std::string>("id"));
    return tag ? tag->to_json() : Json(nullptr);
  });
  t.add("connections_tags_create", [](Invocation& call) {
    auto& tags = *call.services().connection_tags;
    const auto data = call.required<domain::ConnectionTagFormData>("data");
    // The whole form is decoded and checked first, but only label and color are handed to the
    // service. A field added to the form has no effect until it is passed here and in
    // connections_tags_update.
    return tags.insert_tag(data.label, data.color).to_json();
  });
  t.add("connections_tags_update", [](Invocation& call) {
    auto& tags = *call.services().connection_tags;
    const auto id = call.required<std::string>("id");
    const auto data = call.required<domain::ConnectionTagFormData>("data");
    return tags.update_tag(id, data.label, data.color).to_json();
  });
  t.add("connections_tags_delete", [](Invocation& call) {
    auto& tags = *call.services().connection_tags;
    tags.delete_tag(call.required<std::string>("id"));
    return Json(nullptr);
  });
  t.add_text("connections_export", [](Invocation& call) {
    auto& transfer = *call.services().connection_transfer;
    // The local must stay alive through the export call, since the service is given a view of the
    // password and not the SecretString itself. Keep the declaration in this scope and do not
    // build it inside the argument list of something that stores the view.
    const domain::SecretString password(call.required<std::string>("password"));
    const auto scope = call.required<services::connections::ExportScope>("scope");
    return transfer.export_encrypted_answer(scope, password.view());
  });
  t.add("connections_import", [](Invocation& call) {
    auto& transfer = *call.services().connection_transfer;
    // The envelope arrives as a JSON string inside the arguments, not as a nested object, and is
    // passed on unparsed. All three arguments are decoded before the import starts, so a bad
    // strategy is rejected without any record being touched.
    const auto envelope = call.required<std::string>("envelopeJson");
    const domain::SecretString password(call.required<std::string>("password"));
    const auto strategy = call.required<services::connections::ImportConflictStrategy>("strategy");
    return transfer.import_encrypted(envelope, password.view(), strategy).to_json();
  });
  t.add("connections_ensure_sample_db", [](Invocation& call) {
    const std::string data_dir = call.services().data_dir;
    // The first argument is the application's resource directory and the second the data
    // directory. Both are paths, so swapping them would still compile if their types match.
    return Json(services::connections::ensure_sample_db(services::connections::application_resource_dir(), data_dir));
  });
}

}  // namespace

// Entry point called by build_command_table. The three helpers add different names, so their order
// carries no meaning.
void register_connections_commands(lib::CommandTable& table) {
  register_connection_records(table);
  register_groups(table);
  register_tags_and_transfer(table);
}

}  // namespace quorvelin::api
