/*
 * Keeps saved queries and their folders in two SQLite tables. A typical public method opens a log
 * span, takes the store lock and passes the guard to the file-local helpers, which expect it to be
 * held already. Rows become domain records through from_row, and most vector listings are thin
 * collectors over a visitor form that walks the rows under the lock. Writes addressed by id learn
 * from sqlite3_changes whether the row existed, so that count has to be read under the same hold,
 * before another write runs on the connection.
 */
#include "services/queries/service.h"

#include <unordered_set>

#include "base/error/app_error.h"
#include "domain/connections/uuid.h"
#include "domain/queries/stored_time.h"
#include "support/log/span.h"

namespace quorvelin::services::queries {
namespace {

using domain::QueryFolder;
using domain::SavedQuery;
using lib::AppError;
using lib::ErrorCode;
using Guard = lib::StoreConnection::Guard;

constexpr std::string_view kTarget = "quorvelin::services::queries";

domain::UtcTime now() { return std::chrono::system_clock::now(); }

// The column list comes from the constant that insert_query_locked also uses, so reads and inserts
// share one column order. `rest` is pasted in as SQL: callers pass fixed clauses and bind values
// as parameters.
std::string select_queries(std::string_view rest) {
  return "SELECT " + std::string(domain::kSavedQueryColumns) + " FROM saved_queries " + std::string(rest);
}
std::string select_folders(std::string_view rest) {
  return "SELECT " + std::string(domain::kFolderColumns) + " FROM query_folders " + std::string(rest);
}

std::vector<SavedQuery> read_queries(lib::Statement& st) {
  std::vector<SavedQuery> out;
  while (st.step()) out.push_back(SavedQuery::from_row(st));
  return out;
}
// Each row gets a fresh record, so the visitor may move from it without touching the next one. The
// count is returned for the caller's span.
std::size_t visit_queries(lib::Statement& st, const QueryVisitor& visit) {
  std::size_t count = 0;
  while (st.step()) {
    SavedQuery q = SavedQuery::from_row(st);
    ++count;
    visit(q);
  }
  return count;
}
std::vector<QueryFolder> read_folders(lib::Statement& st) {
  std::vector<QueryFolder> out;
  while (st.step()) out.push_back(QueryFolder::from_row(st));
  return out;
}

// An absent value is stored as NULL, not as an empty text or zero; the IS NULL tests on position
// and connection_id depend on that difference.
void bind_opt(lib::Statement& st, int i, const std::optional<std::string>& v) {
  if (v) st.bind(i, *v);
  else st.bind_null(i);
}
void bind_opt(lib::Statement& st, int i, const std::optional<std::int32_t>& v) {
  if (v) st.bind(i, static_cast<std::int64_t>(*v));
  else st.bind_null(i);
}

// An unknown id gives nullopt instead of an error, which lets each caller choose its own error
// code.
std::optional<SavedQuery> find_locked(const Guard& g, const std::string& id) {
  lib::Statement st(g.db(), select_queries("WHERE id = ?1"));
  st.bind(1, id);
  if (!st.step()) return std::nullopt;
  return SavedQuery::from_row(st);
}

std::optional<QueryFolder> folder_locked(const Guard& g, const std::string& id) {
  lib::Statement st(g.db(), select_folders("WHERE id = ?1"));
  st.bind(1, id);
  if (!st.step()) return std::nullopt;
  return QueryFolder::from_row(st);
}

// The 14 placeholders, the column constant and to_row must agree in number and order; a new column
// means changing all of them. No transaction is opened here, so the caller brings one.
void insert_query_locked(const Guard& g, const SavedQuery& q) {
  lib::Statement st(g.db(), "INSERT INTO saved_queries (" + std::string(domain::kSavedQueryColumns) +
                                ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14)");
  q.to_row(st);
  st.run();
}

// The full write; false when no row has the id.
bool write_query_locked(const Guard& g, const SavedQuery& q) {
  // created_at is missing from the SET list on purpose of the record's meaning: a full write
  // leaves the creation time as stored. The id is bound last, as ?13, and only selects the row.
  lib::Statement st(g.db(),
                    "UPDATE saved_queries SET name = ?1, database = ?2, query = ?3, query_language = ?4, "
                    "description = ?5, folder_id = ?6, position = ?7, tags = ?8, last_executed_at = ?9, "
                    "execution_count = ?10, average_execution_time = ?11, updated_at = ?12 WHERE id = ?13");
  st.bind(1, q.name);
  bind_opt(st, 2, q.database);
  st.bind(3, q.query).bind(4, domain::query_language_text(q.query_language));
  bind_opt(st, 5, q.description);
  bind_opt(st, 6, q.folder_id);
  bind_opt(st, 7, q.position);
  st.bind(8, domain::tags_text(q.tags));
  bind_opt(st, 9, q.last_executed_at ? std::optional(domain::stored_time(*q.last_executed_at)) : std::nullopt);
  bind_opt(st, 10, q.execution_count);
  bind_opt(st, 11, q.average_execution_time);
  st.bind(12, domain::stored_time(q.updated_at)).bind(13, q.id);
  st.run();
  // SQLite counts matched rows even when the new values equal the old ones, so zero means that the
  // id does not exist.
  return sqlite3_changes(g.db()) > 0;
}

// Takes the record by value, stamps updated_at and returns it, so the caller gets exactly the time
// that was written. The throw comes before commit, so a missing row ends the transaction
// uncommitted.
SavedQuery write_query_tx(const Guard& g, SavedQuery q) {
  lib::Transaction tx(g, lib::TransactionMode::Deferred);
  q.updated_at = now();
  if (!write_query_locked(g, q)) throw AppError::from_code(ErrorCode::QUERY_007);
  tx.commit();
  return q;
}

// Writes both timestamps into the caller's record, which is why it is taken by non-const
// reference: create_folder returns that same object. It opens its own transaction, so callers
// arrive with the lock held and no transaction open.
void insert_folder_locked(const Guard& g, QueryFolder& f) {
  lib::Transaction tx(g, lib::TransactionMode::Deferred);
  f.created_at = f.updated_at = now();
  lib::Statement st(g.db(), "INSERT INTO query_folders (" + std::string(domain::kFolderColumns) +
                                ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)");
  st.bind(1, f.id).bind(2, f.name);
  bind_opt(st, 3, f.parent_id);
  bind_opt(st, 4, f.connection_id);
  bind_opt(st, 5, f.position);
  // An absent flag is stored as 0, so this column does not receive NULL here.
  st.bind(6, std::int64_t{f.expanded.value_or(false) ? 1 : 0});
  bind_opt(st, 7, f.description);
  bind_opt(st, 8, f.color);
  bind_opt(st, 9, f.icon);
  st.bind(10, domain::stored_time(f.created_at)).bind(11, domain::stored_time(f.updated_at));
  st.run();
  tx.commit();
}

// The folder and everything under it, each before its descendants. Iterative with a
// visited set: parent ids written outside this service may form a cycle.
std::vector<std::string> collect_folder_ids(const Guard& g, const std::string& root) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  std::vector<std::string> pending{root};
  // One prepared statement serves every level of the walk. It must be reset before each bind,
  // because SQLite refuses to bind to a statement that is still being stepped.
  lib::Statement children(g.db(), "SELECT id FROM query_folders WHERE parent_id = ?1");
  while (!pending.empty()) {
    std::string id = std::move(pending.back());
    pending.pop_back();
    // An id is marked when it is taken from the stack. With A under B and B under A, a walk from A
    // lists A and B once each and then ends.
    if (!seen.insert(id).second) continue;
    children.reset();
    children.bind(1, id);
    std::vector<std::string> found;
    while (children.step()) found.push_back(children.column_text(0));
    out.push_back(std::move(id));
    // Pushed in reverse so that the stack hands children back in the order they were read. If A
    // holds B and C, and B holds D, the result is A, B, D, C.
    for (auto it = found.rbegin(); it != found.rend(); ++it) {
      if (!seen.contains(*it)) pending.push_back(std::move(*it));
    }
  }
  return out;
}

// A parent that is the folder or lies beneath it would make the folder its own ancestor.
void refuse_cycle(const Guard& g, const std::string& folder_id, const std::optional<std::string>& target) {
  // No target means the top level, which cannot close a loop.
  if (!target) return;
  // Tested separately for the sake of its message: the collected list starts with the folder
  // itself, so the loop below would refuse this case too, but as a subfolder.
  if (*target == folder_id) throw AppError(ErrorCode::QUERY_009, "Cannot move folder to itself");
  for (const auto& id : collect_folder_ids(g, folder_id)) {
    if (id == *target) throw AppError(ErrorCode::QUERY_009, "Cannot move folder into its own subfolder");
  }
}

std::string ensure_default_locked(const Guard& g) {
  try {
    if (folder_locked(g, std::string(domain::kDefaultFolderId))) return std::string(domain::kDefaultFolderId);
  } catch (const AppError&) {
    // A failed lookup is not reported; the insert's outcome is.
  }
  // Parent and connection stay unset, so the default folder sits at the top level and passes the
  // filter of tree_folders for any connection.
  QueryFolder f;
  f.id = domain::kDefaultFolderId;
  f.name = "Uncategorized";
  f.description = "Default folder for uncategorized queries";
  f.position = 0;
  f.expanded = true;
  insert_folder_locked(g, f);
  return f.id;
}

}  // namespace

// Only checks the name. It is stored as given, including any blanks around it.
void QueryService::validate_query_name(const std::string& name) {
  if (domain::blank_after_trim(name)) throw AppError(ErrorCode::VALID_004, "Query name cannot be empty");
}
void QueryService::validate_folder_name(const std::string& name) {
  if (domain::blank_after_trim(name)) throw AppError(ErrorCode::VALID_004, "Folder name cannot be empty");
}

// Takes the store lock for itself, so the methods here call it before they take their own guard.
std::string QueryService::ensure_default_folder() {
  auto g = storage_->lock();
  return ensure_default_locked(g);
}

SavedQuery QueryService::create(const domain::QueryFormData& data) {
  support::log::Span span("create", kTarget, {{"name", data.name.value_or("")}});
  SavedQuery q;
  // A form without a folder goes to the default one, made on demand in a transaction of its own.
  // Unlike in the listings, a failure here is passed on, because the new query needs that folder
  // id.
  q.folder_id = data.folder_id ? *data.folder_id : ensure_default_folder();
  q.id = domain::new_uuid_v4();
  q.name = data.name.value_or("");
  q.database = data.database;
  q.query = data.query.value_or("");
  q.query_language = data.query_language.value_or(domain::QueryLanguage::Sql);
  q.description = data.description;
  q.position = data.position;
  q.tags = data.tags.value_or(std::vector<std::string>{});
  validate_query_name(q.name);
  auto g = storage_->lock();
  lib::Transaction tx(g, lib::TransactionMode::Deferred);
  // One clock reading for both fields, so a query that was not changed since its creation has
  // equal times.
  q.created_at = q.updated_at = now();
  insert_query_locked(g, q);
  tx.commit();
  return q;
}

SavedQuery QueryService::update(const std::string& id, const domain::QueryUpdateData& data) {
  support::log::Span span("update", kTarget, {{"id", id}, {"query_id", id}});
  // One hold for the read and the write, so a concurrent update is never overwritten.
  auto g = storage_->lock();
  auto found = find_locked(g, id);
  if (!found) throw AppError(ErrorCode::QUERY_007, "Query " + id + " not found");
  SavedQuery q = std::move(*found);
  // An absent field keeps the stored value, so an update can replace a description or folder but
  // not reset it to NULL. Taking a query out of its folder is done through move_query without a
  // target.
  if (data.name) q.name = *data.name;
  if (data.database) q.database = data.database;
  if (data.query) q.query = *data.query;
  if (data.query_language) q.query_language = *data.query_language;
  if (data.description) q.description = data.description;
  if (data.folder_id) q.folder_id = data.folder_id;
  if (data.position) q.position = data.position;
  if (data.tags) q.tags = *data.tags;
  // Runs on the merged record, so the name is checked even when the update does not carry one.
  validate_query_name(q.name);
  return write_query_tx(g, std::move(q));
}

SavedQuery QueryService::duplicate(const std::string& id, const std::optional<std::string>& new_name,
                                   const std::optional<std::string>& target_folder_id) {
  support::log::Span span("duplicate", kTarget,
                          {{"id", id}, {"new_name", new_name.value_or("")},
                           {"target_folder_id", target_folder_id.value_or("")}, {"query_id", id}});
  auto g = storage_->lock();
  SavedQuery copy;
  {
    lib::Transaction tx(g, lib::TransactionMode::Deferred);
    auto source = find_locked(g, id);
    if (!source) throw AppError::from_code(ErrorCode::RES_001);
    copy = std::move(*source);
    // The target goes into the one insert: written after it, a target the store
    // refuses left the copy behind in the source's folder while the call failed.
    if (target_folder_id) copy.folder_id = target_folder_id;
    copy.id = domain::new_uuid_v4();
    // Without a new name, "Report" becomes "Report (Copy)".
    copy.name = new_name ? *new_name : copy.name + " (Copy)";
    // The run statistics belong to the source; the copy starts as a query that has not been
    // executed.
    copy.last_executed_at.reset();
    copy.execution_count.reset();
    copy.average_execution_time.reset();
    copy.created_at = now();
    copy.updated_at = now();
    insert_query_locked(g, copy);
    tx.commit();
  }
  return copy;
}

void QueryService::move_query(const std::string& query_id, const std::optional<std::string>& target_folder_id) {
  support::log::Span span("move_query", kTarget,
                          {{"target_folder_id", target_folder_id.value_or("")}, {"query_id", query_id}});
  auto g = storage_->lock();
  // A single UPDATE is atomic by itself, so no explicit transaction is opened. Without a target,
  // folder_id becomes NULL and the query no longer appears in any by_folder_each listing, though
  // the full listing still shows it.
  lib::Statement st(g.db(), "UPDATE saved_queries SET folder_id = ?2, updated_at = ?3 WHERE id = ?1");
  st.bind(1, query_id);
  bind_opt(st, 2, target_folder_id);
  st.bind(3, domain::stored_time(now()));
  st.run();
  if (sqlite3_changes(g.db()) == 0) throw AppError(ErrorCode::RES_001, "Query " + query_id + " not found");
}

void QueryService::delete_query(const std::string& id) {
  support::log::Span span("delete", kTarget, {{"id", id}, {"query_id", id}});
  auto g = storage_->lock();
  lib::Transaction tx(g, lib::TransactionMode::Deferred);
  lib::Statement st(g.db(), "DELETE FROM saved_queries WHERE id = ?1");
  st.bind(1, id);
  st.run();
  // Deleting nothing is not an error to SQLite, so the count is what reveals an unknown id.
  if (sqlite3_changes(g.db()) == 0) throw AppError::from_code(ErrorCode::QUERY_007);
  tx.commit();
}

void QueryService::toggle_favorite(const std::string& id) {
  support::log::Span span("toggle_favorite", kTarget, {{"id", id}, {"query_id", id}});
  auto g = storage_->lock();
  // The position column doubles as the favorite mark, and the CASE flips it within one statement,
  // with no separate read. A query at position 7 goes to NULL, and the next call gives it 1: the
  // earlier place is not remembered.
  lib::Statement st(g.db(),
                    "UPDATE saved_queries SET position = CASE WHEN position IS NULL THEN 1 ELSE NULL END, "
                    "updated_at = ?2 WHERE id = ?1");
  st.bind(1, id).bind(2, domain::stored_time(now()));
  st.run();
  if (sqlite3_changes(g.db()) == 0) throw AppError(ErrorCode::RES_001, "Query " + id + " not found");
}

std::optional<SavedQuery> QueryService::find_query(const std::string& id) {
  support::log::Span span("get", kTarget, {{"id", id}, {"query_id", id}});
  auto g = storage_->lock();
  auto found = find_locked(g, id);
  span.record("found", found.has_value());
  return found;
}

namespace {

// Every saved query, in the order the lists show them.
void each_query(lib::Storage& storage, const QueryVisitor& visit) {
  // The guard lives for the whole walk, so anything else that needs the store lock waits while the
  // visitor works.
  auto g = storage.lock();
  // SQLite sorts NULL first in ascending order, so queries without a position lead the list, the
  // most recently updated at the top.
  lib::Statement st(g.db(), select_queries("ORDER BY position, updated_at DESC"));
  while (st.step()) {
    SavedQuery q = SavedQuery::from_row(st);
    visit(q);
  }
}

}  // namespace

// Unlike list(), this opens no span and does not create the default folder; tree() calls it after
// tree_folders() has already tried to.
std::vector<SavedQuery> QueryService::list_all_queries() {
  std::vector<SavedQuery> out;
  all_queries_each([&out](SavedQuery& q) { out.push_back(std::move(q)); });
  return out;
}

void QueryService::all_queries_each(const QueryVisitor& visit) { each_query(*storage_, visit); }

std::vector<SavedQuery> QueryService::list() {
  std::vector<SavedQuery> out;
  list_each([&out](SavedQuery& q) { out.push_back(std::move(q)); });
  return out;
}

void QueryService::list_each(const QueryVisitor& visit) {
  support::log::Span span("list", kTarget);
  try {
    ensure_default_folder();
  } catch (const AppError&) {
    // The listing does not depend on the default folder.
  }
  std::size_t count = 0;
  // each_query returns no count, so the visitor is wrapped to keep one for the span.
  each_query(*storage_, [&](SavedQuery& q) {
    ++count;
    visit(q);
  });
  span.record("count", count);
}

std::vector<SavedQuery> QueryService::list_by_folder(const std::string& folder_id) {
  std::vector<SavedQuery> out;
  by_folder_each(folder_id, [&out](SavedQuery& q) { out.push_back(std::move(q)); });
  return out;
}

void QueryService::by_folder_each(const std::string& folder_id, const QueryVisitor& visit) {
  support::log::Span span("list_by_folder", kTarget, {{"folder_id", folder_id}});
  auto g = storage_->lock();
  // Matches this folder alone; queries in its subfolders are not included.
  lib::Statement st(g.db(), select_queries("WHERE folder_id = ?1 ORDER BY position, name"));
  st.bind(1, folder_id);
  span.record("count", visit_queries(st, visit));
}

std::vector<SavedQuery> QueryService::list_favorites() {
  std::vector<SavedQuery> out;
  favorites_each([&out](SavedQuery& q) { out.push_back(std::move(q)); });
  return out;
}

void QueryService::favorites_each(const QueryVisitor& visit) {
  support::log::Span span("list_favorites", kTarget);
  auto g = storage_->lock();
  // A favorite is any query with a position below 100, whether toggle_favorite, a create or an
  // update set it. Positions 1 and 99 are listed; 100 and NULL are not.
  lib::Statement st(g.db(),
                    select_queries("WHERE position IS NOT NULL AND position < 100 ORDER BY position, name"));
  span.record("count", visit_queries(st, visit));
}

std::vector<SavedQuery> QueryService::list_recent(std::int64_t limit) {
  support::log::Span span("list_recent", kTarget, {{"limit", limit}});
  auto g = storage_->lock();
  // Recent means last changed, not last executed. SQLite treats a negative LIMIT as no limit, and
  // 0 returns no rows.
  lib::Statement st(g.db(), select_queries("ORDER BY updated_at DESC LIMIT ?1"));
  st.bind(1, limit);
  auto out = read_queries(st);
  span.record("count", out.size());
  return out;
}

std::vector<SavedQuery> QueryService::search(const std::string& term) {
  std::vector<SavedQuery> out;
  search_each(term, [&out](SavedQuery& q) { out.push_back(std::move(q)); });
  return out;
}

void QueryService::search_each(const std::string& term, const QueryVisitor& visit) {
  support::log::Span span("search", kTarget);
  auto g = storage_->lock();
  // SQLite refuses a longer LIKE pattern with a bare "pattern too complex".
  const int longest = sqlite3_limit(g.db(), SQLITE_LIMIT_LIKE_PATTERN_LENGTH, -1);
  // The 2 stands for the percent signs added around the term. With a limit of 50000, a term of
  // 49998 bytes is searched and one of 49999 is refused. Bytes count, not characters.
  if (term.size() + 2 > static_cast<std::size_t>(longest)) {
    throw AppError(ErrorCode::VALID_001,
                   "The search term is too long: at most " + std::to_string(longest - 2) + " bytes are searched");
  }
  lib::Statement st(g.db(), select_queries("WHERE name LIKE ?1 OR query LIKE ?1 OR description LIKE ?1 OR "
                                           "tags LIKE ?1 ORDER BY updated_at DESC"));
  // One binding serves all four comparisons because they share ?1. A NULL description simply does
  // not match, and the other columns can still bring the row in.
  st.bind(1, "%" + term + "%");
  span.record("count", visit_queries(st, visit));
}

// The connection narrows the folders only; the queries are the complete list. The two parts are
// read under separate holds of the lock.
SavedQueryTree QueryService::tree(const std::optional<std::string>& connection_id) {
  SavedQueryTree out;
  out.folders = tree_folders(connection_id);
  out.queries = list_all_queries();
  return out;
}

std::vector<QueryFolder> QueryService::tree_folders(const std::optional<std::string>& connection_id) {
  support::log::Span span("tree", kTarget, {{"connection_id", connection_id.value_or("")}});
  try {
    ensure_default_folder();
  } catch (const AppError&) {
    // The tree is drawn without it.
  }
  auto g = storage_->lock();
  // Folders without a connection are shown for every connection. When no connection is given, all
  // folders are listed, not just the unbound ones.
  if (connection_id) {
    lib::Statement st(g.db(), select_folders("WHERE connection_id = ?1 OR connection_id IS NULL "
                                             "ORDER BY position, name"));
    st.bind(1, *connection_id);
    return read_folders(st);
  }
  lib::Statement st(g.db(), select_folders("ORDER BY position, name"));
  return read_folders(st);
}

std::vector<QueryFolder> QueryService::list_folders() {
  support::log::Span span("list_folders", kTarget);
  try {
    ensure_default_folder();
  } catch (const AppError&) {
    // The listing goes on without it.
  }
  auto g = storage_->lock();
  lib::Statement st(g.db(), select_folders("ORDER BY position, name"));
  auto out = read_folders(st);
  span.record("count", out.size());
  return out;
}

std::optional<QueryFolder> QueryService::get_folder(const std::string& id) {
  support::log::Span span("get_folder", kTarget, {{"id", id}, {"folder_id", "FolderId(" + id + ")"}});
  auto g = storage_->lock();
  auto found = folder_locked(g, id);
  span.record("found", found.has_value());
  return found;
}

QueryFolder QueryService::create_folder(const domain::QueryFolderFormData& data) {
  support::log::Span span("create_folder", kTarget, {{"name", data.name.value_or("")}});
  QueryFolder f;
  f.id = domain::new_uuid_v4();
  f.name = data.name.value_or("");
  // No cycle check is needed here: the id is newly generated, so no existing folder names it as
  // parent.
  f.parent_id = data.parent_id;
  f.connection_id = data.connection_id;
  f.position = data.position;
  f.expanded = data.expanded;
  f.description = data.description;
  f.color = data.color;
  f.icon = data.icon;
  validate_folder_name(f.name);
  auto g = storage_->lock();
  insert_folder_locked(g, f);
  return f;
}

QueryFolder QueryService::update_folder(const std::string& id, const domain::QueryFolderUpdateData& data) {
  support::log::Span span("update_folder", kTarget, {{"id", id}, {"folder_id", "FolderId(" + id + ")"}});
  auto g = storage_->lock();
  auto found = folder_locked(g, id);
  if (!found) throw AppError(ErrorCode::QUERY_008, "Folder " + id + " not found");
  QueryFolder f = std::move(*found);
  // As with queries, an absent field keeps the stored value. Moving a folder back to the top level
  // therefore goes through move_folder without a target.
  if (data.name) f.name = *data.name;
  if (data.parent_id) f.parent_id = data.parent_id;
  if (data.connection_id) f.connection_id = data.connection_id;
  if (data.position) f.position = data.position;
  if (data.expanded) f.expanded = data.expanded;
  if (data.description) f.description = data.description;
  if (data.color) f.color = data.color;
  if (data.icon) f.icon = data.icon;
  f.updated_at = now();
  validate_folder_name(f.name);
  // Checked under the same hold of the lock as the write below, so no other holder of the lock can
  // rearrange the tree in between.
  if (data.parent_id) refuse_cycle(g, id, data.parent_id);
  lib::Transaction tx(g, lib::TransactionMode::Deferred);
  lib::Statement st(g.db(),
                    "UPDATE query_folders SET name = ?1, parent_id = ?2, connection_id = ?3, position = ?4, "
                    "expanded = ?5, description = ?6, color = ?7, icon = ?8, updated_at = ?9 WHERE id = ?10");
  st.bind(1, f.name);
  bind_opt(st, 2, f.parent_id);
  bind_opt(st, 3, f.connection_id);
  bind_opt(st, 4, f.position);
  st.bind(5, std::int64_t{f.expanded.value_or(false) ? 1 : 0});
  bind_opt(st, 6, f.description);
  bind_opt(st, 7, f.color);
  bind_opt(st, 8, f.icon);
  st.bind(9, domain::stored_time(f.updated_at)).bind(10, id);
  st.run();
  if (sqlite3_changes(g.db()) == 0) throw AppError::from_code(ErrorCode::QUERY_008);
  tx.commit();
  return f;
}

void QueryService::move_folder(const std::string& folder_id, const std::optional<std::string>& target_parent_id) {
  support::log::Span span("move_folder", kTarget,
                          {{"folder_id", "FolderId(" + folder_id + ")"},
                           {"target_parent_id", target_parent_id.value_or("")}});
  auto g = storage_->lock();
  // The cycle check runs before the row is known to exist: an unknown id aimed at itself is
  // refused with QUERY_009, while one aimed elsewhere reaches the UPDATE and gives RES_001.
  refuse_cycle(g, folder_id, target_parent_id);
  lib::Statement st(g.db(), "UPDATE query_folders SET parent_id = ?2, updated_at = ?3 WHERE id = ?1");
  st.bind(1, folder_id);
  bind_opt(st, 2, target_parent_id);
  st.bind(3, domain::stored_time(now()));
  st.run();
  if (sqlite3_changes(g.db()) == 0) throw AppError(ErrorCode::RES_001, "Folder " + folder_id + " not found");
}

// Stores the state it is given instead of flipping the old one, so repeating a call leaves the
// same state and only renews updated_at.
void QueryService::toggle_folder_expanded(const std::string& id, bool expanded) {
  support::log::Span span("toggle_folder_expanded", kTarget,
                          {{"id", id}, {"expanded", expanded}, {"folder_id", "FolderId(" + id + ")"}});
  auto g = storage_->lock();
  lib::Statement st(g.db(), "UPDATE query_folders SET expanded = ?2, updated_at = ?3 WHERE id = ?1");
  st.bind(1, id).bind(2, std::int64_t{expanded ? 1 : 0}).bind(3, domain::stored_time(now()));
  st.run();
  if (sqlite3_changes(g.db()) == 0) throw AppError(ErrorCode::RES_001, "Folder " + id + " not found");
}

void QueryService::delete_folder(const std::string& id) {
  support::log::Span span("delete_folder", kTarget, {{"id", id}, {"folder_id", "FolderId(" + id + ")"}});
  // Needs no lookup, so it is refused before the lock is taken.
  if (id == domain::kDefaultFolderId) {
    throw AppError(ErrorCode::RES_008, "Cannot delete the default Uncategorized folder");
  }
  auto g = storage_->lock();
  lib::Transaction tx(g, lib::TransactionMode::Deferred);
  {
    // Existence only: a row that no longer reads as a folder is still deleted.
    lib::Statement exists(g.db(), "SELECT 1 FROM query_folders WHERE id = ?1");
    exists.bind(1, id);
    if (!exists.step()) throw AppError(ErrorCode::RES_001, "Folder " + id + " not found");
  }
  // The whole subtree is collected before anything is deleted, because the walk follows parent_id
  // values in the very rows that are about to go.
  const auto ids = collect_folder_ids(g, id);
  {
    // Queries anywhere in the subtree are deleted with it, not moved to the default folder. They
    // go before the folders, so no query is left pointing at a folder already removed.
    lib::Statement st(g.db(), "DELETE FROM saved_queries WHERE folder_id = ?1");
    for (const auto& f : ids) {
      st.reset();
      st.bind(1, f);
      st.run();
    }
  }
  {
    lib::Statement st(g.db(), "DELETE FROM query_folders WHERE id = ?1");
    // Walks the list backwards so that subfolders go before their parents: A, B, D, C is deleted
    // as C, D, B, A.
    for (auto it = ids.rbegin(); it != ids.rend(); ++it) {
      st.reset();
      st.bind(1, *it);
      st.run();
    }
  }
  // Until this point nothing is permanent; an error in either loop leaves the subtree and its
  // queries in place.
  tx.commit();
}

}  // namespace quorvelin::services::queries
