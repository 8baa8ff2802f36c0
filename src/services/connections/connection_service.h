// ConnectionService: the catalogue of saved connections and groups in the metadata
// store: reads (backend and page forms), create/duplicate/update/patch/delete,
// status, groups and the tree, moves with renumbering, change counting and the
// change broadcast. The runtime operations (connect, tests) live with the
// connection runtime, which reaches this object through RuntimeHooks.
//
// Thread safety: every member may be called from any thread; store work runs under
// the store lock, deciphering after it is released.
// Errors: AppError with the codes and messages of each operation.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/error/app_error.h"
#include "domain/connections/connection_group.h"
#include "domain/connections/connection_secrets.h"
#include "repositories/connections/connection_repository.h"
#include "runtime/broadcast.h"

namespace quorvelin::services::connections {

using domain::Connection;
using domain::ConnectionFormData;
using domain::ConnectionGroup;
using domain::ConnectionPatchData;
using domain::ConnectionTree;
using domain::GroupFormData;

/// Ids of connections whose update, patch or delete was stored; a receiver that
/// lags learns how many it missed.
using ChangeReceiver = runtime::BroadcastReceiver<std::string>;

/// What the catalogue needs of the live side; unset members mean "nothing is live".
struct RuntimeHooks {
  std::function<bool(const std::string& id)> is_connected;
  /// Closes a live connection (throws AppError on failure).
  std::function<void(const std::string& id)> disconnect;
  /// The engine's connection URL of settings with secrets in clear, or nullopt.
  std::function<std::optional<std::string>(const domain::ConnectionConfig&)> build_connection_url;
};

class ConnectionService {
 public:
  ConnectionService(repositories::CatalogueStore& store, std::shared_ptr<const domain::SecretCipher> cipher,
                    RuntimeHooks hooks = {});

  // Reads.
  std::optional<Connection> get(const std::string& id);
  std::optional<Connection> get_for_secret_use(const std::string& id);
  std::optional<Connection> get_redacted(const std::string& id);
  std::vector<Connection> list();
  std::vector<Connection> list_for_secret_use();
  /// The connections whose id or name is exactly `text`, in list order.
  std::vector<Connection> list_by_id_or_name(const std::string& text);
  std::vector<Connection> list_redacted();
  std::vector<Connection> list_ungrouped_redacted();
  std::vector<Connection> list_by_group_redacted(const std::string& group_id);
  /// The redacted lists one row at a time, for an answer written while the rows are
  /// read (the store stays locked until the last row was seen).
  enum class Listing { All, Ungrouped, Favorites };
  void each_redacted(Listing which, const std::function<void(const Connection&)>& visit);
  /// list_for_secret_use() one row at a time, after a first look at every row (see
  /// ConnectionRepository::each_for_secret_use).
  using Outline = repositories::ConnectionRepository::Outline;
  void each_for_secret_use(const std::function<void(const Outline&)>& look, const std::function<void()>& ready,
                           const std::function<void(const Connection&)>& visit);

  // Writes.
  void validate_form(const ConnectionFormData& form) const;
  static void check_engine_settings(domain::DatabaseType type, const domain::ConnectionConfig& config);
  Connection create(const ConnectionFormData& form);
  /// The checks `create` makes before it writes; throws what `create` would.
  void check_new(const ConnectionFormData& form) const;
  /// Creates every connection in one transaction, in the given order, each checked
  /// as `create` checks it first: a refused entry or a store failure throws and keeps
  /// none of them.
  std::vector<Connection> create_all(const std::vector<ConnectionFormData>& forms);
  Connection duplicate(const std::string& id, const std::optional<std::string>& new_name,
                       const std::optional<std::string>& target_group_id);
  /// A new group places the connection after the group's last item, unless
  /// `keep_place` (an import overwriting a connection keeps its place).
  Connection update(const std::string& id, const ConnectionFormData& form, bool keep_place = false);
  void toggle_favorite(const std::string& id);
  Connection patch(const std::string& id, const ConnectionPatchData& data);
  void remove(const std::string& id);  // the catalogue's "delete"
  void activate(const std::string& id);
  void deactivate(const std::string& id);
  void set_status(const std::string& id, bool inactive);

  // Groups and the tree.
  ConnectionGroup create_group(const GroupFormData& data);
  /// A group of a batch; `parent_entry` names an earlier entry, whose new group
  /// becomes the parent (none when that entry was not made); otherwise
  /// `form.parent_id` holds.
  struct NewGroup {
    GroupFormData form;
    std::optional<std::size_t> parent_entry;
  };
  /// One per entry: the group made, or why that entry was refused.
  struct NewGroupOutcome {
    std::optional<ConnectionGroup> created;
    std::optional<lib::AppError> error;
  };
  /// Makes the groups in the given order in one transaction: an entry refused by
  /// validation is reported and the rest are made; a store failure throws and
  /// keeps none of them.
  std::vector<NewGroupOutcome> create_groups(const std::vector<NewGroup>& entries);
  std::vector<ConnectionGroup> list_groups();
  /// The group with its connections, redacted.
  std::optional<ConnectionGroup> get_group(const std::string& id);
  ConnectionGroup update_group(const std::string& id, const GroupFormData& data);
  bool is_descendant(const std::string& candidate_parent, const std::string& group_id);
  void delete_group(const std::string& id);
  void set_group_expanded(const std::string& id, bool expanded);
  /// Every group and connection, the connections redacted.
  ConnectionTree get_tree();
  /// get_tree()'s text, each connection written as its row is read.
  std::string get_tree_text();

  // Moves.
  void move_group(const std::string& group_id, const std::optional<std::string>& target_parent,
                  std::optional<std::int32_t> target_index);
  void move_connection(const std::string& connection_id, const std::optional<std::string>& target_group,
                       std::optional<std::int32_t> position);

  // Changes.
  void begin_change(const std::string& id);
  void announce_change(const std::string& id);
  /// Changes begun for the id (0 for an id never changed).
  std::uint64_t change_count(const std::string& id) const;
  ChangeReceiver subscribe_changes() const { return changes_.subscribe(); }

  // Runtime members shared with the connection runtime.
  void set_runtime_password(const std::string& id, domain::SecretString password);
  std::optional<domain::SecretString> runtime_password(const std::string& id) const;
  void remove_runtime_password(const std::string& id);
  void add_active(const std::string& id);
  std::vector<std::string> active_connections() const;

  const domain::SecretCipher* cipher() const { return cipher_.get(); }
  static void redact(Connection& connection) { connection.config.redact_secrets(); }

 private:
  std::optional<ConnectionGroup> read_group(const std::string& id);
  /// Inserts one group; the caller holds the store lock and a transaction.
  ConnectionGroup insert_group(const GroupFormData& data);
  bool is_live(const std::string& id) const { return hooks_.is_connected && hooks_.is_connected(id); }

  repositories::CatalogueStore& store_;
  std::shared_ptr<const domain::SecretCipher> cipher_;
  repositories::ConnectionRepository repo_;
  RuntimeHooks hooks_;

  mutable std::mutex change_mutex_;
  std::map<std::string, std::uint64_t> change_counts_;
  runtime::BroadcastSender<std::string> changes_{256};

  mutable std::mutex password_mutex_;
  std::map<std::string, domain::SecretString> runtime_passwords_;
  mutable std::shared_mutex active_mutex_;
  std::vector<std::string> active_;
};

/// True when the text is empty or only Unicode White_Space.
bool is_blank(std::string_view text);

}  // namespace quorvelin::services::connections
