// The queries_ and queries_folders_ commands: saved queries and their folders.
#include <memory>

#include "api/list_text.h"
#include "base/dispatcher/command_table.h"
#include "base/dispatcher/invocation.h"
#include "services/queries/service.h"
#include "state/services.h"

namespace quorvelin::api {
namespace {

using lib::Invocation;
using lib::Json;
using services::queries::QueryService;
using services::queries::QueryVisitor;

// Each command builds its own service over the shared storage, so nothing kept in a service object
// carries over to the next command.
QueryService service_of(Invocation& call) { return QueryService(call.services().storage); }

// Builds the whole JSON tree in memory, unlike the text lists below, so it serves the folder list
// and the recent queries, whose number the caller limits.
template <class T>
Json array_of(const std::vector<T>& items) {
  // Started explicitly as an array: a default Json is null, and an empty vector would then be
  // answered as null.
  Json out = Json::array();
  for (const auto& item : items) out.push_back(item.to_json());
  return out;
}

// A list of saved queries written while the store's rows are read.
template <class Each>
std::string queries_text(Each&& each) {
  // `each` must call the visitor before it returns, because the visitor refers to the local `list`
  // and close() ends the array right after. If reading a row throws, the partial text is dropped
  // with list_text's own string and no answer is returned.
  return list_text([&](std::string& out) {
    support::json::ArrayText list(out);
    each(QueryVisitor([&list](const domain::SavedQuery& q) { list.add(q.to_json()); }));
    list.close();
  });
}

// Turns "not found" into a JSON null answer, so a lookup by an unknown id is not an error as long
// as the service returns an empty optional.
template <class T>
Json or_null(const std::optional<T>& item) {
  return item ? item->to_json() : Json(nullptr);
}

}  // namespace

// Handlers given to add() return a Json value, those given to add_text() the finished JSON text. A
// handler moved from one to the other has to change its return type too. Commands without a result
// answer null.
void register_queries_commands(lib::CommandTable& table) {
  table.add("queries_create", [](Invocation& call) {
    auto data = call.required<domain::QueryFormData>("data");
    return service_of(call).create(data).to_json();
  });
  table.add("queries_update", [](Invocation& call) {
    auto id = call.required<std::string>("id");
    // Both arguments are read before the service is built, so bad `data` fails the call with the
    // query untouched.
    auto data = call.required<domain::QueryUpdateData>("data");
    return service_of(call).update(id, data).to_json();
  });
  table.add("queries_duplicate", [](Invocation& call) {
    auto id = call.required<std::string>("id");
    // Both optional values go on as they are; what an absent name or folder means is decided by
    // the service.
    auto new_name = call.optional<std::string>("newName");
    auto target = call.optional<std::string>("targetFolderId");
    return service_of(call).duplicate(id, new_name, target).to_json();
  });
  table.add("queries_move", [](Invocation& call) {
    // The key is "queryId" here, while the neighbouring commands use "id"; the name is part of
    // what callers send.
    auto id = call.required<std::string>("queryId");
    auto target = call.optional<std::string>("targetFolderId");
    service_of(call).move_query(id, target);
    return Json(nullptr);
  });
  table.add("queries_delete", [](Invocation& call) {
    service_of(call).delete_query(call.required<std::string>("id"));
    return Json(nullptr);
  });
  table.add("queries_toggle_favorite", [](Invocation& call) {
    service_of(call).toggle_favorite(call.required<std::string>("id"));
    return Json(nullptr);
  });

  table.add("queries_get", [](Invocation& call) {
    return or_null(service_of(call).find_query(call.required<std::string>("id")));
  });
  table.add_text("queries_list", [](Invocation& call) {
    // Capturing by reference works because list_text runs the lambda before it returns; `call` is
    // not used afterwards.
    return list_text([&call](std::string& out) {
      support::json::ArrayText list(out);
      service_of(call).list_each([&list](const domain::SavedQuery& q) { list.add(q.to_json()); });
      list.close();
    });
  });
  table.add_text("queries_list_by_folder", [](Invocation& call) {
    // Read before any text is started, and kept in a local because the lambda below refers to it
    // while the rows are read.
    const auto folder_id = call.required<std::string>("folderId");
    return queries_text([&](const QueryVisitor& v) { service_of(call).by_folder_each(folder_id, v); });
  });
  table.add_text("queries_list_by_connection", [](Invocation& call) {
    // Saved queries have no connection: the id only names the caller's view.
    call.required<std::string>("connectionId");
    // A missing connectionId has already failed the call at this point, but its value does not
    // narrow the rows.
    return queries_text([&](const QueryVisitor& v) { service_of(call).all_queries_each(v); });
  });
  table.add_text("queries_list_favorites", [](Invocation& call) {
    return queries_text([&](const QueryVisitor& v) { service_of(call).favorites_each(v); });
  });
  table.add("queries_list_recent", [](Invocation& call) {
    // Only an absent limit becomes 10; an explicit 0 is passed on as 0.
    const auto limit = call.optional<std::uint32_t>("limit").value_or(10);
    return array_of(service_of(call).list_recent(limit));
  });
  table.add_text("queries_search", [](Invocation& call) {
    auto term = call.required<std::string>("searchTerm");
    // The value is dropped, so the search gives the same rows whichever connection is named.
    call.optional<std::string>("connectionId");
    return queries_text([&](const QueryVisitor& v) { service_of(call).search_each(term, v); });
  });
  table.add_text("queries_get_tree", [](Invocation& call) {
    const auto connection_id = call.optional<std::string>("connectionId");
    // Writes one object by hand, shaped {"folders":[...],"queries":[...]}. Both array writers
    // append to the same `out`, so the folders have to be closed before the "queries" key is
    // added, and the brace comes last. An exception midway discards the unfinished object.
    return list_text([&](std::string& out) {
      auto service = service_of(call);
      out += R"({"folders":)";
      support::json::ArrayText folders(out);
      // The connection id reaches only this call; the queries below are listed without it.
      for (const auto& f : service.tree_folders(connection_id)) folders.add(f.to_json());
      folders.close();
      out += R"(,"queries":)";
      support::json::ArrayText queries(out);
      // Queries are added row by row through the visitor, while the folders above come from a
      // range returned as a whole.
      service.list_each([&queries](const domain::SavedQuery& q) { queries.add(q.to_json()); });
      queries.close();
      out += '}';
    });
  });

  table.add("queries_folders_list", [](Invocation& call) { return array_of(service_of(call).list_folders()); });
  table.add("queries_folders_get", [](Invocation& call) {
    return or_null(service_of(call).get_folder(call.required<std::string>("id")));
  });
  table.add("queries_folders_create", [](Invocation& call) {
    auto data = call.required<domain::QueryFolderFormData>("data");
    return service_of(call).create_folder(data).to_json();
  });
  table.add("queries_folders_update", [](Invocation& call) {
    auto id = call.required<std::string>("id");
    auto data = call.required<domain::QueryFolderUpdateData>("data");
    return service_of(call).update_folder(id, data).to_json();
  });
  table.add("queries_folders_move", [](Invocation& call) {
    auto id = call.required<std::string>("folderId");
    // An absent targetParentId is passed on as an empty optional, not as an empty string.
    auto target = call.optional<std::string>("targetParentId");
    service_of(call).move_folder(id, target);
    return Json(nullptr);
  });
  table.add("queries_folders_toggle_expanded", [](Invocation& call) {
    auto id = call.required<std::string>("id");
    // The caller sends the state it wants, unlike queries_toggle_favorite, which gets only an id.
    auto expanded = call.required<bool>("expanded");
    service_of(call).toggle_folder_expanded(id, expanded);
    return Json(nullptr);
  });
  table.add("queries_folders_delete", [](Invocation& call) {
    service_of(call).delete_folder(call.required<std::string>("id"));
    return Json(nullptr);
  });
}

}  // namespace quorvelin::api
