// Row mapping and store routines of saved connections: the 16-column SELECT, lists
// in order_index order, single-row loads (lenient or strict deciphering), inserts
// at the end of the sibling set, the full-update routine with its secret merge.
//
// Every read deciphers after the store lock is released, but for the each_ lists,
// which decipher each row as it is read, under the lock (the cipher never touches
// the store), so that a long list is never held whole.
//
// Thread safety: each routine takes the store lock itself; never call with it held.
// Errors: AppError (SYS_004 store errors, RES_001, CONN_002, ENC_*, SYS_002, TX_*).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "domain/connections/connection.h"
#include "domain/connections/connection_secrets.h"
#include "repositories/connections/catalogue_store.h"

namespace quorvelin::repositories {

using domain::Connection;
using domain::ConnectionFormData;

class ConnectionRepository {
 public:
  ConnectionRepository(CatalogueStore& store, const domain::SecretCipher* cipher) : store_(store), cipher_(cipher) {}

  /// How a lenient list gives its records: deciphered, or already redacted as an
  /// answer shows them (domain::redact_for_list: no secret it hides is deciphered).
  enum class Secrets { Deciphered, Redacted };
  /// Lenient lists: unmappable rows are dropped.
  std::vector<Connection> list_all(Secrets secrets = Secrets::Deciphered);
  std::vector<Connection> list_ungrouped(Secrets secrets = Secrets::Deciphered);
  std::vector<Connection> list_by_group(const std::string& group_id, Secrets secrets = Secrets::Deciphered);
  /// The lenient lists one row at a time, in the same order; the record is the
  /// visitor's to keep (move it) or drop. Answers how many rows were seen.
  using Visitor = std::function<void(Connection&)>;
  std::size_t each_all(const Visitor& visit, Secrets secrets = Secrets::Deciphered);
  std::size_t each_ungrouped(const Visitor& visit, Secrets secrets = Secrets::Deciphered);
  /// list_all() without the rows that are not favourites.
  std::size_t each_favorite(const Visitor& visit, Secrets secrets = Secrets::Deciphered);
  /// Strict list: the first unmappable row or undecipherable secret fails.
  std::vector<Connection> list_for_secret_use();
  /// What a first look at a row reads: nothing of its settings, nothing deciphered.
  struct Outline {
    std::string id;
    std::optional<std::string> group_id;
    std::optional<std::vector<std::string>> tags;
  };
  /// list_for_secret_use() one row at a time, for a writer that must know something
  /// of every row before it writes the first: under one hold of the store lock,
  /// `look` sees each row's outline, then `ready` runs, then `visit` sees each row as
  /// list_for_secret_use() reads it, in its order: the same rows, as nothing writes
  /// in between.
  std::size_t each_for_secret_use(const std::function<void(const Outline&)>& look, const std::function<void()>& ready,
                                  const Visitor& visit);
  /// Lenient: the rows whose id or name is exactly `text` (only these are deciphered).
  std::vector<Connection> list_by_id_or_name(const std::string& text);
  /// One row by id, deciphered leniently; a row that fails mapping is an error.
  std::optional<Connection> load(const std::string& id);
  /// One row by id, deciphered strictly.
  std::optional<Connection> load_for_secret_use(const std::string& id);

  /// Inserts a new row (stored form computed inside the transaction) and answers the
  /// record built from the submitted data.
  Connection insert(const ConnectionFormData& form);
  /// Inserts every row in one transaction, in the given order: a store failure
  /// throws and keeps none of them.
  std::vector<Connection> insert_all(const std::vector<ConnectionFormData>& forms);
  /// The full-update routine: merge with stored secrets, rewrite, read back.
  Connection update_row(const std::string& id, const ConnectionFormData& form);

  void delete_row(const std::string& id);
  void set_status(const std::string& id, bool inactive);
  /// Ids of connections in the subtree of a group (the group included).
  std::vector<std::string> ids_in_group_subtree(const std::string& group_id);

  /// "{MAX(order_index) or -100} + 100" among rows with the same parent; at the top
  /// level among the ungrouped connections and top-level groups together. Caller
  /// holds the lock.
  static std::int32_t next_order_index(CatalogueStore& store, const char* table, const char* parent_column,
                                       const std::optional<std::string>& parent);

 private:
  // Caller holds the store lock inside an open transaction.
  Connection insert_row(const ConnectionFormData& form);

  enum class Reading { Lenient, Strict, Redacted };
  static Reading lenient(Secrets secrets) { return secrets == Secrets::Redacted ? Reading::Redacted : Reading::Lenient; }
  void open_secrets(Connection& c, Reading how) const;
  std::vector<Connection> read_list(const std::string& where, const std::optional<std::string>& param, Reading how);
  std::optional<Connection> read_one(const std::string& id);
  std::size_t read_each(const std::string& where, const Visitor& visit, Reading how);

  CatalogueStore& store_;
  const domain::SecretCipher* cipher_;
};

/// Maps the current row of a connection SELECT (throws AppError SYS_004 for store
/// conversion failures, std::runtime_error with the mapping message otherwise).
struct RawConnectionRow;
Connection map_connection_row(Statement& stmt);

}  // namespace quorvelin::repositories
