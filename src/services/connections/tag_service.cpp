/*
 * Keeps tags in one SQL table, each statement run under the store's lock and its failures reworded
 * by as_tag_error(). Inserts and updates write first, release the lock, and read the row back
 * through get_tag(), so the answer is what the store holds. Another thread may change or delete
 * the row between the two steps.
 */
#include "services/connections/tag_service.h"

#include "domain/connections/uuid.h"
#include "base/error/app_error.h"

namespace quorvelin::services::connections {

using lib::AppError;
using lib::ErrorCode;
using repositories::Statement;

namespace {

// map_tag() reads these columns by position, so the order here and the indexes there must change
// together.
constexpr const char* kSelect = "SELECT id, label, color, created_at, updated_at FROM connection_tags";

// Runs `work`, turning any store failure into SYS_003 "{prefix}: {store text}".
template <typename F>
auto as_tag_error(const char* prefix, F&& work) {
  try {
    return work();
  } catch (const AppError& e) {
    // An error that is already SYS_003 passes unchanged, without the prefix.
    if (e.is(ErrorCode::SYS_003)) throw;
    throw AppError(ErrorCode::SYS_003, std::string(prefix) + ": " + e.message());
  }
}

ConnectionTag map_tag(const Statement& s) {
  ConnectionTag t;
  t.id = s.text(0);
  t.label = s.text(1);
  t.color = s.text(2);
  const auto created = domain::parse_timestamp(s.text(3));
  const auto updated = domain::parse_timestamp(s.text(4));
  // Both callers run this inside as_tag_error(), so it leaves the service as SYS_003 with their
  // prefix.
  if (!created || !updated) throw AppError(ErrorCode::SYS_004, "invalid timestamp text in connection_tags");
  t.created_at = *created;
  t.updated_at = *updated;
  return t;
}

}  // namespace

std::vector<ConnectionTag> TagService::list_tags() {
  // Declared before the statement, so the statement is destroyed while the lock is still held. The
  // lock covers the whole walk over the rows, and one unreadable row fails the list.
  auto guard = store_.lock();
  auto stmt = as_tag_error("Failed to prepare query", [&] {
    return std::make_unique<Statement>(store_, std::string(kSelect) + " ORDER BY label");
  });
  std::vector<ConnectionTag> out;
  while (as_tag_error("Failed to query tags", [&] { return stmt->step(); })) {
    out.push_back(as_tag_error("Failed to read tag row", [&] { return map_tag(*stmt); }));
  }
  return out;
}

std::optional<ConnectionTag> TagService::get_tag(const std::string& id) {
  auto guard = store_.lock();
  auto stmt = as_tag_error("Failed to prepare query", [&] {
    return std::make_unique<Statement>(store_, std::string(kSelect) + " WHERE id = ?1");
  });
  return as_tag_error("Failed to query tag", [&]() -> std::optional<ConnectionTag> {
    stmt->bind(1, id);
    if (!stmt->step()) return std::nullopt;
    return map_tag(*stmt);
  });
}

ConnectionTag TagService::insert_tag(const std::string& label, const std::string& color) {
  // One reading of the clock serves both columns, so a new tag has equal created and updated
  // times.
  const std::string now = domain::format_timestamp(domain::now_utc(), ' ');
  const std::string id = "tag-" + domain::new_uuid_v4();
  {
    auto guard = store_.lock();
    as_tag_error("Failed to create tag", [&] {
      Statement stmt(store_, "INSERT INTO connection_tags (id, label, color, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5)");
      return stmt.bind(1, id).bind(2, label).bind(3, color).bind(4, now).bind(5, now).run();
    });
  }
  // The block above has given up the lock, which get_tag() takes for itself.
  auto tag = get_tag(id);
  if (!tag) throw AppError(ErrorCode::RES_001, "Tag not found after creation");
  return *tag;
}

ConnectionTag TagService::update_tag(const std::string& id, const std::string& label, const std::string& color) {
  const std::string now = domain::format_timestamp(domain::now_utc(), ' ');
  {
    auto guard = store_.lock();
    as_tag_error("Failed to update tag", [&] {
      Statement stmt(store_, "UPDATE connection_tags SET label = ?1, color = ?2, updated_at = ?3 WHERE id = ?4");
      return stmt.bind(1, label).bind(2, color).bind(3, now).bind(4, id).run();
    });
  }
  // An unknown id makes the UPDATE change no row without an error; this read-back is what turns it
  // into RES_001.
  auto tag = get_tag(id);
  if (!tag) throw AppError(ErrorCode::RES_001, "Tag not found after update");
  return *tag;
}

void TagService::delete_tag(const std::string& id) {
  auto guard = store_.lock();
  const int deleted = as_tag_error("Failed to delete tag", [&] {
    return Statement(store_, "DELETE FROM connection_tags WHERE id = ?1").bind(1, id).run();
  });
  // Deletion has no read-back, so the count of removed rows shows whether the tag existed.
  if (deleted == 0) throw AppError(ErrorCode::RES_001, "Tag not found");
}

}  // namespace quorvelin::services::connections
