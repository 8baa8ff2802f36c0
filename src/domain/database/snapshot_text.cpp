#include "domain/database/snapshot_text.h"

namespace quorvelin::domain {
namespace {

template <class WriteValue>
void append_members(std::string& out, const JsonValue& value, WriteValue write_value) {
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (it.key() == "connectionId") continue;
      out += ',';
      support::json::append_dump(out, JsonValue(it.key()));
      out += ':';
      write_value(it.key(), it.value());
    }
  }
  out += '}';
}

}  // namespace

void append_members_after_id(std::string& out, const JsonValue& value) {
  append_members(out, value,
                 [&out](const std::string&, const JsonValue& member) { support::json::append_dump(out, member); });
}

void append_snapshot_text(std::string& out, const SchemaSnapshot& rest,
                          const std::function<void(support::json::ArrayText&)>& write_tables) {
  append_members(out, snapshot_to_json(rest), [&](const std::string& key, const JsonValue& member) {
    if (key != "tables") return support::json::append_dump(out, member);
    support::json::ArrayText list(out);
    write_tables(list);
    list.close();
  });
}

JsonValue snapshot_table_json(SnapshotTable table) {
  // The one-table snapshot's list holds the table as snapshot_to_json writes it.
  SchemaSnapshot one;
  one.tables.push_back(std::move(table));
  JsonValue whole = snapshot_to_json(one);
  return std::move(whole["tables"][0]);
}

}  // namespace quorvelin::domain
