/*
 * Serves reads and writes of saved connections through the repository, and keeps the in-memory
 * state beside them: runtime passwords, active ids and change counts, each group behind its own
 * mutex. An update, patch or removal raises the id's change count before it writes and broadcasts
 * the id once the write is done; creating a connection does neither. Where a live session no
 * longer fits the stored settings, the disconnect hook closes it. Secrets are redacted either by
 * the repository as it reads or here before the record is handed out.
 */
#include "services/connections/connection_service.h"

#include <algorithm>
#include <functional>

#include "base/error/app_error.h"
#include "support/log/span.h"

namespace quorvelin::services::connections {

using domain::DatabaseType;
using support::log::Span;

constexpr const char* kTarget = "quorvelin::services::connections";
using lib::AppError;
using lib::ErrorCode;

namespace {

// Takes a decoded code point, not a byte. The list is Unicode's White_Space set, so 0xA0 (no-break
// space) and 0x3000 (ideographic space) count, while 0x200B (zero-width space) does not.
bool white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
         c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool blank(const domain::OptText& text) { return !text || is_blank(*text); }

/// Whether a live session opened for `before` would reach the server differently
/// under `after` (address, account, secrets, TLS, tunnel, read-only); both are
/// read with their secrets.
bool reaches_differently(const Connection& before, const Connection& after) {
  // Both values lie outside the config, so the comparison of serialised configs below would miss
  // them.
  if (before.type != after.type || before.read_only != after.read_only) return true;
  // Agent exposure and the re-entry mark are ours alone; the server never sees them.
  const auto reach = [](domain::ConnectionConfig c) {
    // The config came in by value, so the two flags are levelled on a copy and the compared
    // records stay as they are.
    c.mcp_exposed = false;
    c.credentials_need_reentry = false;
    return c.serialize();
  };
  // Goes by the serialised text, so a config field that serialize() leaves out would not count as
  // a difference.
  return reach(before.config) != reach(after.config);
}

}  // namespace

// Decodes UTF-8 as it goes and stops at the first character that is not white space; empty text
// never enters the loop and is blank. Example: the bytes E3 80 80 give len 3 and c = 0x3, then
// 0xC0 after the second byte and 0x3000 after the third, which is white space.
bool is_blank(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    // Where char is signed, bytes from 0x80 up would be negative without the cast and match none
    // of the lead-byte tests.
    const auto b = static_cast<unsigned char>(text[i]);
    char32_t c = b;
    std::size_t len = 1;
    if (b >= 0xF0) {
      len = 4;
      c = b & 0x07;
    } else if (b >= 0xE0) {
      len = 3;
      c = b & 0x0F;
    } else if (b >= 0xC0) {
      len = 2;
      c = b & 0x1F;
    }
    // The bound on i + k keeps a sequence cut off at the end from being read past the text; i then
    // steps beyond the size, which ends the loop.
    for (std::size_t k = 1; k < len && i + k < text.size(); ++k) c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    if (!white_space(c)) return false;
    i += len;
  }
  return true;
}

// The store is held by reference and must outlive the service. The repository gets a bare cipher
// pointer, which relies on cipher_ being declared before repo_: it is set first and destroyed
// last.
ConnectionService::ConnectionService(repositories::CatalogueStore& store,
                                     std::shared_ptr<const domain::SecretCipher> cipher, RuntimeHooks hooks)
    : store_(store), cipher_(std::move(cipher)), repo_(store, cipher_.get()), hooks_(std::move(hooks)) {}

std::optional<Connection> ConnectionService::get(const std::string& id) {
  Span span("get", kTarget, {{"id", id}, {"connection_id", id}});
  auto c = repo_.load(id);
  span.record("found", c.has_value());
  return c;
}

std::optional<Connection> ConnectionService::get_for_secret_use(const std::string& id) {
  Span span("get_for_secret_use", kTarget, {{"id", id}, {"connection_id", id}});
  auto c = repo_.load_for_secret_use(id);
  span.record("found", c.has_value());
  return c;
}

// Unlike the redacted lists below, this loads the record as get() does and hides the secrets
// afterwards.
std::optional<Connection> ConnectionService::get_redacted(const std::string& id) {
  Span span("get_redacted", kTarget, {{"id", id}, {"connection_id", id}});
  auto c = repo_.load(id);
  span.record("found", c.has_value());
  if (c) redact(*c);
  return c;
}

namespace {
// Runs the read inside the span, so that its time and its count are logged together; a read that
// throws leaves no count.
std::vector<Connection> counted(const char* name, const std::function<std::vector<Connection>()>& read,
                                std::initializer_list<support::log::SpanField> fields = {}) {
  Span span(name, kTarget, fields);
  auto list = read();
  span.record("count", list.size());
  return list;
}
}  // namespace

std::vector<Connection> ConnectionService::list() {
  return counted("list", [&] { return repo_.list_all(); });
}
std::vector<Connection> ConnectionService::list_by_id_or_name(const std::string& text) {
  return counted("list_by_id_or_name", [&] { return repo_.list_by_id_or_name(text); });
}
std::vector<Connection> ConnectionService::list_for_secret_use() {
  return counted("list_for_secret_use", [&] { return repo_.list_for_secret_use(); });
}

// The redacted lists decipher no secret they hide (the repository redacts as it
// reads): a list never derives the key, nor holds a secret in memory.
constexpr auto kRedacted = repositories::ConnectionRepository::Secrets::Redacted;

std::vector<Connection> ConnectionService::list_redacted() {
  return counted("list_redacted", [&] { return repo_.list_all(kRedacted); });
}
std::vector<Connection> ConnectionService::list_ungrouped_redacted() {
  return counted("list_ungrouped_redacted", [&] { return repo_.list_ungrouped(kRedacted); });
}
void ConnectionService::each_redacted(Listing which, const std::function<void(const Connection&)>& visit) {
  // Indexed by the enumerator's value, so the names must keep the order in which Listing declares
  // its members.
  static constexpr const char* kNames[] = {"list_redacted", "list_ungrouped_redacted", "list_favorites_redacted"};
  Span span(kNames[static_cast<int>(which)], kTarget);
  const auto each = [&visit](Connection& c) { visit(c); };
  std::size_t count = 0;
  switch (which) {
    case Listing::All: count = repo_.each_all(each, kRedacted); break;
    case Listing::Ungrouped: count = repo_.each_ungrouped(each, kRedacted); break;
    case Listing::Favorites: count = repo_.each_favorite(each, kRedacted); break;
  }
  span.record("count", count);
}

void ConnectionService::each_for_secret_use(const std::function<void(const Outline&)>& look,
                                            const std::function<void()>& ready,
                                            const std::function<void(const Connection&)>& visit) {
  Span span("each_for_secret_use", kTarget);
  span.record("count", repo_.each_for_secret_use(look, ready, [&visit](Connection& c) { visit(c); }));
}

std::vector<Connection> ConnectionService::list_by_group_redacted(const std::string& group_id) {
  return counted("list_by_group_redacted", [&] { return repo_.list_by_group(group_id, kRedacted); }, {{"group_id", group_id}});
}

// Tests presence only, and the first engine that matches decides: SQLite needs a file path,
// MongoDB a connection string or a host, any other engine a host. Neither the path nor the address
// is tried.
void ConnectionService::check_engine_settings(DatabaseType type, const domain::ConnectionConfig& config) {
  if (type == DatabaseType::Sqlite) {
    if (blank(config.file_path)) throw AppError(ErrorCode::VALID_005, "File path is required for SQLite");
    return;
  }
  if (type == DatabaseType::Mongodb) {
    const bool cs_blank = !config.connection_string || is_blank(config.connection_string->view());
    if (cs_blank && blank(config.host)) {
      throw AppError(ErrorCode::VALID_007, "MongoDB requires either a connection string or host");
    }
    return;
  }
  if (blank(config.host)) throw AppError(ErrorCode::VALID_006, "Host is required");
}

// The first failing check throws, so a form with several faults reports the name before the engine
// settings.
void ConnectionService::validate_form(const ConnectionFormData& form) const {
  if (is_blank(form.name)) throw AppError(ErrorCode::VALID_004, "Connection name cannot be empty");
  check_engine_settings(form.type, form.config);
  form.config.check_ssl_with_tunnel();
}

void ConnectionService::check_new(const ConnectionFormData& form) const {
  validate_form(form);
  // A new row has no stored secret to fall back on, so a redacted string would leave it without
  // its password.
  if (form.config.connection_string && domain::is_redacted_connection_string(form.config.connection_string->view())) {
    throw AppError(ErrorCode::VALID_007, "connection string is redacted; re-enter the password");
  }
}

Connection ConnectionService::create(const ConnectionFormData& form) {
  Span span("create", kTarget, {{"name", form.name}});
  check_new(form);
  return repo_.insert(form);
}

std::vector<Connection> ConnectionService::create_all(const std::vector<ConnectionFormData>& forms) {
  Span span("create_all", kTarget, {{"count", forms.size()}});
  // A pass of its own before the insert, so that a refused last form costs no store work and no
  // validation runs inside the transaction.
  for (const auto& form : forms) check_new(form);
  return repo_.insert_all(forms);
}

Connection ConnectionService::duplicate(const std::string& id, const std::optional<std::string>& new_name,
                                        const std::optional<std::string>& target_group_id) {
  // The copy must carry the secrets itself, since it keeps no link to its source.
  auto source = repo_.load_for_secret_use(id);
  if (!source) throw AppError::from_code(ErrorCode::RES_001);
  ConnectionFormData form = ConnectionFormData::from_connection(*source);
  // Without a new name, "Sales" becomes "Sales (Copy)".
  form.name = new_name ? *new_name : source->name + " (Copy)";
  form.favorite = false;
  if (target_group_id) form.group_id = target_group_id;
  Connection copy = create(form);
  // The record was made from a form with secrets, so they are hidden before it goes back to the
  // caller.
  redact(copy);
  return copy;
}

Connection ConnectionService::update(const std::string& id, const ConnectionFormData& form, bool keep_place) {
  Span span("update", kTarget, {{"id", id}, {"connection_id", id}});
  validate_form(form);
  // Raised before the write, so that a caller comparing change_count() around its own work notices
  // a change that is still under way. The count stays raised if the write then throws.
  begin_change(id);
  // Read with secrets before and after the write: the form carries no password
  // unless a new one was typed, and the store keeps the old one then.
  const bool live = is_live(id);
  const auto with_secrets = [&]() -> std::optional<Connection> {
    try {
      return repo_.load_for_secret_use(id);
    } catch (const AppError&) {
      return std::nullopt;  // unreadable secrets: reconnect, as for any unknown change
    }
  };
  // Secrets are read only for a live connection, as otherwise there is no session to compare for.
  const auto reached_before = live ? with_secrets() : std::nullopt;
  // Read before the write, which replaces the group that is compared further down.
  const auto previous = repo_.load(id);
  Connection result = repo_.update_row(id, form);
  if (live && hooks_.disconnect) {
    const auto reached_after = with_secrets();
    // Runs after the write, so that a session opened in its place reads the new settings.
    if (!reached_before || !reached_after || reaches_differently(*reached_before, *reached_after)) hooks_.disconnect(id);
  }
  // The old order value means nothing in another group and can tie there: take
  // the place after the group's last item, as a move does.
  const auto empty_is_none = [](const domain::OptText& g) { return g && !g->empty() ? g : domain::OptText{}; };
  // No group and an empty group id both mean ungrouped, so a change from one to the other is not a
  // move.
  if (!keep_place && previous && empty_is_none(previous->group_id) != empty_is_none(form.group_id)) {
    move_connection(id, form.group_id, std::nullopt);
    // The result dates from before the move, so the new place is copied into it.
    if (auto moved = repo_.load(id)) result.order_index = moved->order_index;
  }
  announce_change(id);
  return result;
}

// Sends the stored record back through update() with one flag turned, so it is validated, counted
// and broadcast like any other edit.
void ConnectionService::toggle_favorite(const std::string& id) {
  auto current = repo_.load(id);
  if (!current) throw AppError::from_code(ErrorCode::RES_001);
  ConnectionFormData form = ConnectionFormData::from_connection(*current);
  form.favorite = !current->favorite;
  update(id, form);
}

// Starts from the stored record and replaces just the fields the patch carries. Of these, a
// changed read_only is the one that closes a live session.
Connection ConnectionService::patch(const std::string& id, const ConnectionPatchData& data) {
  Span span("patch", kTarget, {{"id", id}, {"connection_id", id}});
  auto current = repo_.load(id);
  if (!current) throw AppError::from_code(ErrorCode::RES_001);
  ConnectionFormData form = ConnectionFormData::from_connection(*current);
  if (data.name) form.name = *data.name;
  if (data.color) form.color = data.color;
  if (data.icon) form.icon = data.icon;
  if (data.favorite) form.favorite = data.favorite;
  if (data.read_only) {
    form.read_only = data.read_only;
    // The flag decides alone from now on; an older config's copy would undo a switch-off.
    form.config.readonly.reset();
  }
  // The session was opened for the old flag (read-only engines open read-only).
  if (data.read_only && *data.read_only != current->read_only && is_live(id) && hooks_.disconnect) {
    // A failing disconnect throws here, before the row is written, so the stored flag keeps its
    // old value.
    hooks_.disconnect(id);
  }
  if (data.notes) form.notes = data.notes;
  if (data.tags) form.tags = data.tags;
  validate_form(form);
  begin_change(id);
  Connection result = repo_.update_row(id, form);
  announce_change(id);
  return result;
}

// Closes the live side before anything is removed, so that a failing disconnect
// leaves the connection and its backup history intact; the store's cascades then
// remove the history, filter states and folders with the row.
void ConnectionService::remove(const std::string& id) {
  Span span("delete", kTarget, {{"id", id}, {"connection_id", id}});
  if (!repo_.load(id)) throw AppError::from_code(ErrorCode::RES_001);
  begin_change(id);
  // Also when not live: a kept spec would let the next call rebuild it.
  if (hooks_.disconnect) hooks_.disconnect(id);
  // The password is held in memory under the id, where no cascade of the store would reach it.
  remove_runtime_password(id);
  repo_.delete_row(id);
  announce_change(id);
}

void ConnectionService::activate(const std::string& id) {
  Span span("activate", kTarget, {{"id", id}, {"connection_id", id}});
  set_status(id, false);
}

void ConnectionService::deactivate(const std::string& id) {
  Span span("deactivate", kTarget, {{"id", id}, {"connection_id", id}});
  {
    // The block ends the lock before set_status() goes to the store, so readers of the active list
    // never wait for store work.
    std::unique_lock lock(active_mutex_);
    active_.erase(std::remove(active_.begin(), active_.end(), id), active_.end());
  }
  set_status(id, true);
}

void ConnectionService::set_status(const std::string& id, bool inactive) {
  // The load serves to turn an unknown id into RES_001; its record is dropped.
  if (!repo_.load(id)) throw AppError::from_code(ErrorCode::RES_001);
  repo_.set_status(id, inactive);
}

void ConnectionService::begin_change(const std::string& id) {
  std::scoped_lock lock(change_mutex_);
  // A new id starts at 0, so its first change makes the count 1.
  ++change_counts_[id];
}

// Comes after the write, so that a receiver who reads the row on this news finds the new state.
void ConnectionService::announce_change(const std::string& id) { changes_.send(id); }

std::uint64_t ConnectionService::change_count(const std::string& id) const {
  std::scoped_lock lock(change_mutex_);
  // Uses find() and not operator[], so that asking about an unknown id adds no entry.
  auto it = change_counts_.find(id);
  return it == change_counts_.end() ? 0 : it->second;
}

void ConnectionService::set_runtime_password(const std::string& id, domain::SecretString password) {
  std::scoped_lock lock(password_mutex_);
  runtime_passwords_[id] = std::move(password);
}

// Returns the password by value, taken under the lock, so the caller holds no reference into a map
// that another thread may change.
std::optional<domain::SecretString> ConnectionService::runtime_password(const std::string& id) const {
  std::scoped_lock lock(password_mutex_);
  auto it = runtime_passwords_.find(id);
  if (it == runtime_passwords_.end()) return std::nullopt;
  return it->second;
}

void ConnectionService::remove_runtime_password(const std::string& id) {
  std::scoped_lock lock(password_mutex_);
  runtime_passwords_.erase(id);  // SecretString wipes itself
}

void ConnectionService::add_active(const std::string& id) {
  std::unique_lock lock(active_mutex_);
  // An id already listed keeps its place and is not added again.
  if (std::find(active_.begin(), active_.end(), id) == active_.end()) active_.push_back(id);
}

std::vector<std::string> ConnectionService::active_connections() const {
  std::shared_lock lock(active_mutex_);
  return active_;
}

}  // namespace quorvelin::services::connections
