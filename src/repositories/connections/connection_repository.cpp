/*
 * Moves Connection records between the connections table and memory. Reads join one shared column
 * list to a FROM clause, map each row by column position, then open its secrets in the manner the
 * caller chose. Writes of the config encrypt or merge the secrets first and bind the result inside
 * a transaction. Two kinds of failure stay apart: a MappingError concerns one row's content and
 * may be skipped, while an AppError ends the whole routine. In each routine the lock guard is
 * declared before statements and transactions, so these are reset or rolled back while the lock is
 * still held.
 */
#include "repositories/connections/connection_repository.h"

#include <stdexcept>

#include "domain/connections/timestamp.h"
#include "domain/connections/uuid.h"
#include "base/error/app_error.h"

namespace quorvelin::repositories {

using domain::Json;
using lib::AppError;
using lib::ErrorCode;

namespace {

// map_connection_row() reads these columns by index, 0 for id to 15 for last_connected, so a
// change of order here must be made there too. The trailing blank separates the list from the FROM
// clause added by callers.
constexpr const char* kSelect =
    "SELECT id, name, database_type, config, group_id, color, icon, "
    "favorite, read_only, notes, tags, status, "
    "order_index, created_at, updated_at, last_connected ";

// Marks a row whose columns could be read but whose content makes no Connection. Lenient lists
// catch just this type, so store errors still get through.
struct MappingError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

domain::Timestamp read_time(const Statement& stmt, int column) {
  const std::string text = stmt.text(column);
  auto t = domain::parse_timestamp(text);
  if (!t) throw AppError(ErrorCode::SYS_004, "Conversion error from type Text at index: " + std::to_string(column) + ", invalid timestamp: " + text);
  return *t;
}

// Either flag is enough to make the connection read-only; an absent one counts as false.
// map_connection_row() applies the same rule when reading.
bool read_only_of(const ConnectionFormData& form) {
  return form.read_only.value_or(false) || form.config.readonly.value_or(false);
}

// A tags column that is not a JSON list of texts reads as no tags.
std::optional<std::vector<std::string>> read_tags(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  try {
    return support::json::decode<std::vector<std::string>>(Json::parse(*text));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Dereferences tags without a test, so callers must check first that it holds a value.
std::string tags_json(const std::optional<std::vector<std::string>>& tags) { return support::json::write(Json(*tags)); }

}  // namespace

// Maps the row the statement stands on and leaves secrets as stored; deciphering is a separate
// step for the caller. NULL in a required text column throws AppError from text(), which ends even
// a lenient list, while an unknown type or a refused config throws MappingError.
Connection map_connection_row(Statement& s) {
  // Column reads first: their failures are store errors.
  std::string id = s.text(0);
  std::string name = s.text(1);
  const std::string type_text = s.text(2);
  const std::string config_text = s.text(3);
  auto group_id = s.opt_text(4);
  auto color = s.opt_text(5);
  auto icon = s.opt_text(6);
  const bool favorite = s.integer(7) != 0;
  const bool read_only = s.integer(8) != 0;
  auto notes = s.opt_text(9);
  auto tags_text = s.opt_text(10);
  const std::string status = s.text(11);
  // NULL counts as position 0.
  const std::int32_t order_index = s.is_null(12) ? 0 : static_cast<std::int32_t>(s.integer(12));
  const auto created_at = read_time(s, 13);
  const auto updated_at = read_time(s, 14);
  std::optional<domain::Timestamp> last_connected;
  if (!s.is_null(15)) last_connected = read_time(s, 15);

  Connection c;
  const auto type = domain::parse_alias(type_text);
  if (!type) throw MappingError("Unknown database type: " + type_text);
  Json config_value;
  try {
    config_value = support::json::parse(config_text);
  } catch (const support::json::JsonError&) {
    // Text that is not JSON becomes a null value, so from_json() below decides whether the row
    // maps.
    config_value = nullptr;
  }
  try {
    c.config = domain::ConnectionConfig::from_json(config_value);
  } catch (const support::json::JsonError& e) {
    throw MappingError(std::string("Failed to parse connection config: ") + e.what());
  }
  c.id = std::move(id);
  c.name = std::move(name);
  c.type = *type;
  c.group_id = std::move(group_id);
  c.color = std::move(color);
  c.icon = std::move(icon);
  c.favorite = favorite;
  // One flag decides: the config's own, which older files and imports carry,
  // is read into it.
  c.read_only = read_only || c.config.readonly.value_or(false);
  c.notes = std::move(notes);
  c.tags = read_tags(tags_text);
  c.status = domain::parse_connection_status(status);
  c.order_index = order_index;
  c.created_at = created_at;
  c.updated_at = updated_at;
  c.last_connected = last_connected;
  return c;
}

// Works in place on a mapped record. It uses the cipher and not the store, so it may run with or
// without the lock.
void ConnectionRepository::open_secrets(Connection& c, Reading how) const {
  switch (how) {
    case Reading::Lenient: domain::decrypt_for_read(cipher_, c); break;
    case Reading::Strict: domain::decrypt_for_secret_use(cipher_, c); break;
    case Reading::Redacted: domain::redact_for_list(cipher_, c); break;
  }
}

// Collects all rows under the lock, then opens secrets after releasing it, so slow deciphering
// does not block other users of the store. In a strict read a row that does not map therefore
// fails before any secret is opened. The optional param is bound as ?1, and the where text must
// hold that placeholder when it is given.
std::vector<Connection> ConnectionRepository::read_list(const std::string& where,
                                                        const std::optional<std::string>& param, Reading how) {
  const bool strict = how == Reading::Strict;
  std::vector<Connection> out;
  {
    auto guard = store_.lock();
    Statement stmt(store_, std::string(kSelect) + where);
    if (param) stmt.bind(1, *param);
    while (stmt.step()) {
      try {
        out.push_back(map_connection_row(stmt));
      } catch (const MappingError& e) {
        if (strict) throw AppError(ErrorCode::SYS_004, e.what());
      }
    }
  }
  for (auto& c : out) open_secrets(c, how);
  return out;
}

// Maps, opens and hands over one row at a time, with the lock held throughout. The visitor must
// not call back into routines that take the lock, as it is not reentrant. An exception from the
// visitor ends the walk, and the statement and lock are released on the way out.
std::size_t ConnectionRepository::read_each(const std::string& where, const Visitor& visit, Reading how) {
  auto guard = store_.lock();
  Statement stmt(store_, std::string(kSelect) + where);
  std::size_t count = 0;
  while (stmt.step()) {
    Connection c;
    try {
      c = map_connection_row(stmt);
    } catch (const MappingError&) {
      continue;  // lenient, as read_list()
    }
    open_secrets(c, how);
    // Counts only rows that mapped, so the result equals the number of visits.
    ++count;
    visit(c);
  }
  return count;
}

std::size_t ConnectionRepository::each_all(const Visitor& visit, Secrets secrets) {
  return read_each("FROM connections ORDER BY order_index", visit, lenient(secrets));
}

std::size_t ConnectionRepository::each_ungrouped(const Visitor& visit, Secrets secrets) {
  return read_each("FROM connections WHERE group_id IS NULL ORDER BY order_index", visit, lenient(secrets));
}

std::size_t ConnectionRepository::each_favorite(const Visitor& visit, Secrets secrets) {
  // The row mapping reads the flag as the column's integer, non-zero; the cast
  // reads any stored value (text, real, NULL) exactly so.
  return read_each("FROM connections WHERE CAST(favorite AS INTEGER) != 0 ORDER BY order_index", visit,
                   lenient(secrets));
}

std::vector<Connection> ConnectionRepository::list_all(Secrets secrets) {
  return read_list("FROM connections ORDER BY order_index", std::nullopt, lenient(secrets));
}

std::vector<Connection> ConnectionRepository::list_ungrouped(Secrets secrets) {
  return read_list("FROM connections WHERE group_id IS NULL ORDER BY order_index", std::nullopt, lenient(secrets));
}

std::vector<Connection> ConnectionRepository::list_by_group(const std::string& group_id, Secrets secrets) {
  return read_list("FROM connections WHERE group_id = ?1 ORDER BY order_index", group_id, lenient(secrets));
}

std::vector<Connection> ConnectionRepository::list_by_id_or_name(const std::string& text) {
  return read_list("FROM connections WHERE id = ?1 OR name = ?1 ORDER BY order_index", text, Reading::Lenient);
}

std::vector<Connection> ConnectionRepository::list_for_secret_use() {
  return read_list("FROM connections ORDER BY order_index", std::nullopt, Reading::Strict);
}

// Makes two passes over the table under one lock, so the callbacks must not take it again. The
// first pass reads three columns and can succeed for a row that later fails to map. Such a failure
// then comes after ready() has run and visit() has seen the rows before it, so the caller must be
// prepared to drop partial output.
std::size_t ConnectionRepository::each_for_secret_use(const std::function<void(const Outline&)>& look,
                                                     const std::function<void()>& ready, const Visitor& visit) {
  auto guard = store_.lock();
  {
    Statement outline(store_, "SELECT id, group_id, tags FROM connections ORDER BY order_index");
    while (outline.step()) {
      Outline row;
      row.id = outline.text(0);
      row.group_id = outline.opt_text(1);
      row.tags = read_tags(outline.opt_text(2));
      look(row);
    }
  }
  ready();
  Statement stmt(store_, std::string(kSelect) + "FROM connections ORDER BY order_index");
  std::size_t count = 0;
  while (stmt.step()) {
    Connection c;
    try {
      c = map_connection_row(stmt);
    } catch (const MappingError& e) {
      throw AppError(ErrorCode::SYS_004, e.what());
    }
    domain::decrypt_for_secret_use(cipher_, c);
    ++count;
    visit(c);
  }
  return count;
}

// Returns the row with its secrets still as stored. No match gives an empty optional, whereas a
// row that does not map is an error even for load(), because a single record cannot be silently
// dropped as in a list. The lock is released on return, before load() and load_for_secret_use()
// decipher.
std::optional<Connection> ConnectionRepository::read_one(const std::string& id) {
  auto guard = store_.lock();
  Statement stmt(store_, std::string(kSelect) + "FROM connections WHERE id = ?1");
  stmt.bind(1, id);
  if (!stmt.step()) return std::nullopt;
  try {
    return map_connection_row(stmt);
  } catch (const MappingError& e) {
    throw AppError(ErrorCode::SYS_004, e.what());
  }
}

std::optional<Connection> ConnectionRepository::load(const std::string& id) {
  auto c = read_one(id);
  if (c) domain::decrypt_for_read(cipher_, *c);
  return c;
}

std::optional<Connection> ConnectionRepository::load_for_secret_use(const std::string& id) {
  auto c = read_one(id);
  if (c) domain::decrypt_for_secret_use(cipher_, *c);
  return c;
}

// Leaves gaps of 100 between siblings. With no siblings MAX is NULL, so -100 + 100 gives 0; a
// highest value of 200 gives 300. The table and column names are pasted into the SQL, so they must
// be fixed names from code and never user input. Without a parent neither is used.
std::int32_t ConnectionRepository::next_order_index(CatalogueStore& store, const char* table, const char* parent_column,
                                                    const std::optional<std::string>& parent) {
  if (!parent) {
    // Ungrouped connections and top-level groups are listed as one order, so a new
    // item there goes after both kinds: equal values would make moves ambiguous.
    Statement top(store,
                  "SELECT COALESCE(MAX(v), -100) + 100 FROM (SELECT MAX(order_index) AS v FROM connections WHERE "
                  "group_id IS NULL UNION ALL SELECT MAX(order_index) FROM connection_groups WHERE parent_id IS NULL)");
    // An aggregate without GROUP BY yields one row even over empty tables, so there is a value to
    // read. With ungrouped connections up to 200 and top-level groups up to 300, the result is
    // 400.
    top.step();
    return static_cast<std::int32_t>(top.integer(0));
  }
  Statement stmt(store, std::string("SELECT COALESCE(MAX(order_index), -100) + 100 FROM ") + table + " WHERE " +
                            parent_column + " IS ?1");
  stmt.bind(1, parent);
  stmt.step();
  return static_cast<std::int32_t>(stmt.integer(0));
}

// The sibling maximum is read and the row written in one transaction under one lock, so no other
// user of this store can take the same position in between.
Connection ConnectionRepository::insert(const ConnectionFormData& form) {
  auto guard = store_.lock();
  Transaction tx(store_);
  Connection c = insert_row(form);
  tx.commit();
  return c;
}

std::vector<Connection> ConnectionRepository::insert_all(const std::vector<ConnectionFormData>& forms) {
  std::vector<Connection> out;
  out.reserve(forms.size());
  auto guard = store_.lock();
  // One commit for the batch: a commit (and its syncs) per row made a large import
  // take a second per hundred rows.
  Transaction tx(store_);
  // Each insert_row() sees the rows inserted before it in this transaction, so three forms for an
  // empty group get positions 0, 100 and 200.
  for (const auto& form : forms) out.push_back(insert_row(form));
  tx.commit();
  return out;
}

// Writes the row and builds the answer from the form without reading it back. The stored config is
// an encrypted copy, while the answer carries form.config as submitted.
Connection ConnectionRepository::insert_row(const ConnectionFormData& form) {
  domain::ConnectionConfig submitted = form.config;
  // Cleared on the copy only, so the caller's form stays unchanged.
  submitted.clear_has_flags();
  const auto now = domain::now_utc();
  const std::string id = domain::new_uuid_v4();
  const std::string config_text = domain::encrypt_for_storage(cipher_, submitted).serialize();
  const std::int32_t order = next_order_index(store_, "connections", "group_id", form.group_id);
  const std::string time_text = domain::format_timestamp(now);
  Statement stmt(store_,
                 "INSERT INTO connections (id, name, database_type, config, group_id, color, icon, favorite, "
                 "read_only, notes, tags, status, order_index, created_at, updated_at) "
                 "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15)");
  stmt.bind(1, id).bind(2, form.name).bind(3, domain::wire_name(form.type)).bind(4, config_text);
  // Absent values are bound as NULL; a NULL group_id is what makes a connection ungrouped.
  stmt.bind(5, form.group_id).bind(6, form.color).bind(7, form.icon);
  stmt.bind(8, std::int64_t{form.favorite.value_or(false)}).bind(9, std::int64_t{read_only_of(form)});
  stmt.bind(10, form.notes);
  // Absent tags become NULL, which read_tags() gives back as no value.
  stmt.bind(11, form.tags ? std::optional<std::string>(tags_json(form.tags)) : std::nullopt);
  // created_at and updated_at get the same text, so a new row shows no later change.
  stmt.bind(12, "inactive").bind(13, std::int64_t{order}).bind(14, time_text).bind(15, time_text);
  stmt.run();

  Connection c;
  c.id = id;
  c.name = form.name;
  c.type = form.type;
  c.config = form.config;
  c.group_id = form.group_id;
  c.color = form.color;
  c.icon = form.icon;
  c.favorite = form.favorite.value_or(false);
  c.read_only = read_only_of(form);
  c.notes = form.notes;
  c.tags = form.tags;
  c.order_index = order;
  c.created_at = c.updated_at = now;
  return c;
}

// Reads the stored config, merges it with the form, writes the row and reads it back, all in one
// transaction, so the merge cannot work from a config that changed meanwhile. Status, order_index,
// created_at and last_connected are not in the UPDATE and keep their values. Any throw before the
// commit rolls the update back.
Connection ConnectionRepository::update_row(const std::string& id, const ConnectionFormData& form) {
  std::optional<Connection> read_back;
  {
    auto guard = store_.lock();
    Transaction tx(store_);
    const auto now = domain::now_utc();
    std::optional<std::string> stored_text;
    {
      Statement stmt(store_, "SELECT config FROM connections WHERE id = ?1");
      stmt.bind(1, id);
      if (stmt.step()) stored_text = stmt.text(0);
    }
    domain::ConnectionConfig stored_form;
    if (stored_text) {
      domain::ConnectionConfig stored;
      try {
        stored = domain::ConnectionConfig::deserialize(*stored_text);
      } catch (const support::json::JsonError& e) {
        // A stored config that cannot be parsed stops the update instead of being overwritten,
        // since its secrets could not be merged.
        throw AppError::from_json_error(e.what());
      }
      const auto plain_cs = domain::decrypt_stored_connection_string(cipher_, stored);
      stored_form = domain::merge_stored_secrets(cipher_, form.config, stored, plain_cs);
      // Runs on the merged form, which is what will be written, and only when there is no cipher.
      if (cipher_ == nullptr) domain::guard_plaintext_credentials(stored_form);
    } else {
      // No such row: the UPDATE below then matches nothing, and the read back reports CONN_002.
      domain::ConnectionConfig submitted = form.config;
      submitted.clear_has_flags();
      stored_form = domain::encrypt_for_storage(cipher_, submitted);
    }
    Statement stmt(store_,
                   "UPDATE connections SET name = ?2, database_type = ?3, config = ?4, group_id = ?5, color = ?6, "
                   "icon = ?7, favorite = ?8, read_only = ?9, notes = ?10, tags = ?11, updated_at = ?12 WHERE id = ?1");
    stmt.bind(1, id).bind(2, form.name).bind(3, domain::wire_name(form.type)).bind(4, stored_form.serialize());
    stmt.bind(5, form.group_id).bind(6, form.color).bind(7, form.icon);
    stmt.bind(8, std::int64_t{form.favorite.value_or(false)}).bind(9, std::int64_t{read_only_of(form)});
    stmt.bind(10, form.notes);
    stmt.bind(11, form.tags ? std::optional<std::string>(tags_json(form.tags)) : std::nullopt);
    stmt.bind(12, domain::format_timestamp(now));
    stmt.run();
    {
      Statement select(store_, std::string(kSelect) + "FROM connections WHERE id = ?1");
      select.bind(1, id);
      // The missing id is noticed here, because an UPDATE that matches no row is no error to
      // SQLite.
      if (!select.step()) throw AppError::from_code(ErrorCode::CONN_002);
      try {
        // Mapped before the commit, so an update that would leave an unmappable row is undone.
        read_back = map_connection_row(select);
      } catch (const MappingError& e) {
        throw AppError(ErrorCode::SYS_004, e.what());
      }
    }
    tx.commit();
  }
  // read_back holds a value here, as every other way out of the block throws. The commit is
  // already done, so a failure while deciphering does not undo the update.
  domain::decrypt_for_read(cipher_, *read_back);
  return *read_back;
}

// An unknown id deletes nothing and raises no error, since the count from run() is ignored.
void ConnectionRepository::delete_row(const std::string& id) {
  auto guard = store_.lock();
  Statement(store_, "DELETE FROM connections WHERE id = ?1").bind(1, id).run();
}

// Also moves updated_at forward. As in delete_row(), an unknown id passes silently.
void ConnectionRepository::set_status(const std::string& id, bool inactive) {
  auto guard = store_.lock();
  Statement stmt(store_, "UPDATE connections SET status = ?2, updated_at = ?3 WHERE id = ?1");
  stmt.bind(1, id).bind(2, inactive ? "inactive" : "active").bind(3, domain::format_timestamp(domain::now_utc()));
  stmt.run();
}

// Walks from the group down through parent_id and collects the connections of each group reached.
// An unknown group gives an empty list. The order is by order_index across the whole subtree, so
// connections of different groups may be interleaved.
std::vector<std::string> ConnectionRepository::ids_in_group_subtree(const std::string& group_id) {
  auto guard = store_.lock();
  // UNION (not UNION ALL) ends the walk even if parent links ever form a cycle.
  Statement stmt(store_,
                 "WITH RECURSIVE group_tree(id) AS (SELECT id FROM connection_groups WHERE id = ?1 "
                 "UNION SELECT g.id FROM connection_groups g JOIN group_tree t ON g.parent_id = t.id) "
                 "SELECT c.id FROM connections c WHERE c.group_id IN (SELECT id FROM group_tree) ORDER BY c.order_index");
  stmt.bind(1, group_id);
  std::vector<std::string> ids;
  while (stmt.step()) ids.push_back(stmt.text(0));
  return ids;
}

}  // namespace quorvelin::repositories
