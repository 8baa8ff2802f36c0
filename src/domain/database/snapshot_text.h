// The schema snapshot's JSON text, written by the providers that can write it
// from the engine's rows: the schema service then holds and answers the text,
// never a tree of values beside it. The text is byte for byte the compact dump()
// of get_schema_objects' value, after the "connectionId" member the service
// writes first.
//
// Thread safety: the helpers are plain functions. Errors: writing text that is
// not UTF-8 throws nlohmann::json::type_error (316), as dump() does.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "domain/database/schema_snapshot.h"
#include "support/json/array_text.h"

namespace quorvelin::domain {

/// A provider that writes its snapshot's text itself, beside its SchemaPort.
class SnapshotTextSource {
 public:
  virtual ~SnapshotTextSource() = default;
  /// `out` ends with `{"connectionId":…`; appends the other members of
  /// get_schema_objects(database)'s value and the closing brace.
  virtual void append_schema_objects_text(std::string_view database, std::string& out) = 0;
};

/// Appends `,"key":value` for every member of the object `value` but
/// "connectionId", then the closing brace: the rest of an object whose text so
/// far is `{"connectionId":…`. Only the brace for a value that is no object.
void append_members_after_id(std::string& out, const JsonValue& value);

/// The same for snapshot_to_json(rest), its "tables" written item by item by
/// `write_tables` instead of from `rest.tables` (left empty).
void append_snapshot_text(std::string& out, const SchemaSnapshot& rest,
                          const std::function<void(support::json::ArrayText&)>& write_tables);

/// One table of a snapshot's "tables" or "views", as snapshot_to_json writes it.
JsonValue snapshot_table_json(SnapshotTable table);

/// Appends snapshot_table_json(table).dump() to `out`, written straight from the
/// record: at thousands of tables, building each table's tree only to write it
/// was most of the snapshot's own time. Text that is not UTF-8 throws as dump()
/// does.
void append_snapshot_table_text(std::string& out, const SnapshotTable& table);

/// Appends one column as append_snapshot_table_text writes it in a table's
/// "columns" list; `flags_at`, when given, gets the place in `out` where its key
/// flags are (or would be) written. False, with `out` as it was, for text that is
/// not UTF-8.
bool append_snapshot_column_text(std::string& out, const SnapshotColumn& column, std::size_t* flags_at = nullptr);

/// The three key flags as a column's text holds them when all three are set.
void append_snapshot_key_flags(std::string& out, bool primary, bool foreign, bool unique);

/// append_snapshot_table_text for a table whose columns are already text: the
/// items of its "columns" list, comma-separated, as append_snapshot_column_text
/// wrote them (`table.columns` is not read).
void append_snapshot_table_text(std::string& out, const SnapshotTable& table, std::string_view columns_text);

}  // namespace quorvelin::domain
