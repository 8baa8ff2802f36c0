// QueryService: the user's saved queries and their folders in the metadata store.
//
// Every operation runs on the caller's thread under the store lock; writes of more
// than one statement run in one DEFERRED transaction under one hold of the lock, so
// a failure leaves the store as it was. Errors are lib::AppError: VALID_004 for blank
// names, QUERY_007/QUERY_008/QUERY_009, RES_001, RES_008, TX_002/TX_003, and SYS_004
// with the store's text for everything else.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/store/storage.h"
#include "domain/queries/saved_records.h"

namespace quorvelin::services::queries {

/// Sees each row of a listing as it is read, in the listing's order; the record is
/// the visitor's to keep (move it) or drop.
using QueryVisitor = std::function<void(domain::SavedQuery&)>;

struct SavedQueryTree {
  std::vector<domain::QueryFolder> folders;
  std::vector<domain::SavedQuery> queries;
};

class QueryService {
 public:
  explicit QueryService(std::shared_ptr<lib::Storage> storage) : storage_(std::move(storage)) {}

  // Saved queries: writes.
  domain::SavedQuery create(const domain::QueryFormData& data);
  domain::SavedQuery update(const std::string& id, const domain::QueryUpdateData& data);
  domain::SavedQuery duplicate(const std::string& id, const std::optional<std::string>& new_name,
                               const std::optional<std::string>& target_folder_id);
  void move_query(const std::string& query_id, const std::optional<std::string>& target_folder_id);
  void delete_query(const std::string& id);
  void toggle_favorite(const std::string& id);

  // Saved queries: reads.
  std::optional<domain::SavedQuery> find_query(const std::string& id);
  std::vector<domain::SavedQuery> list();
  /// list() one row at a time, for an answer written while the rows are read;
  /// the store stays locked until the last row was seen.
  void list_each(const QueryVisitor& visit);
  std::vector<domain::SavedQuery> list_all_queries();
  std::vector<domain::SavedQuery> list_by_folder(const std::string& folder_id);
  std::vector<domain::SavedQuery> list_favorites();
  std::vector<domain::SavedQuery> list_recent(std::int64_t limit);
  std::vector<domain::SavedQuery> search(const std::string& term);
  /// The lists above one row at a time, in the same order (the store stays locked
  /// until the last row was seen).
  void all_queries_each(const QueryVisitor& visit);
  void by_folder_each(const std::string& folder_id, const QueryVisitor& visit);
  void favorites_each(const QueryVisitor& visit);
  void search_each(const std::string& term, const QueryVisitor& visit);
  SavedQueryTree tree(const std::optional<std::string>& connection_id);
  /// The folders of tree(); its queries are those of list_each().
  std::vector<domain::QueryFolder> tree_folders(const std::optional<std::string>& connection_id);

  // Folders.
  std::vector<domain::QueryFolder> list_folders();
  std::optional<domain::QueryFolder> get_folder(const std::string& id);
  domain::QueryFolder create_folder(const domain::QueryFolderFormData& data);
  domain::QueryFolder update_folder(const std::string& id, const domain::QueryFolderUpdateData& data);
  void move_folder(const std::string& folder_id, const std::optional<std::string>& target_parent_id);
  void toggle_folder_expanded(const std::string& id, bool expanded);
  void delete_folder(const std::string& id);
  /// The id of "default-uncategorized", created when missing; lookup and insert
  /// share one hold of the lock, so concurrent first calls make one folder.
  std::string ensure_default_folder();

  static void validate_query_name(const std::string& name);
  static void validate_folder_name(const std::string& name);

 private:
  std::shared_ptr<lib::Storage> storage_;
};

}  // namespace quorvelin::services::queries
