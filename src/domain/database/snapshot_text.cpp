/*
 * Writes snapshot JSON as text, straight from the records where it can and through the JSON tree
 * where it must. TableText appends to the caller's string and returns false at the first text that
 * is not UTF-8, leaving half-written output behind. The public functions therefore note the
 * starting length first and cut back to it on failure. For tables, the tree then writes the text
 * again or throws its own error; for a single column the caller gets false.
 */
#include "domain/database/snapshot_text.h"

#include <charconv>
#include <optional>

#include "support/json/writer.h"

namespace quorvelin::domain {
namespace {

// Finishes an object whose opening and first member are already in `out`: each member starts with
// a comma, and the brace at the end closes the caller's object.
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

// The members snapshot_to_json gives a table, in its order: a member that is
// absent is left out, as put_opt leaves it. False when a text is not UTF-8.
class TableText {
 public:
  explicit TableText(std::string& out) : out_(out) {}

  // `columns_text`, when given, is written as the columns list's items instead
  // of `t.columns`.
  bool table(const SnapshotTable& t, std::optional<std::string_view> columns_text = std::nullopt) {
    // The name is always the first member, which lets key() put a comma before every later one.
    out_ += "{\"name\":";
    if (!string(t.name)) return false;
    // key() returns true every time, so it can be chained with string() in one condition.
    if (t.schema && !(key("schema") && string(*t.schema))) return false;
    if (!(key("type") && string(t.type))) return false;
    out_ += ",\"columns\":[";
    if (columns_text) {
      out_ += *columns_text;
    } else {
      for (std::size_t i = 0; i < t.columns.size(); ++i) {
        if (i > 0) out_ += ',';
        if (!column(t.columns[i])) return false;
      }
    }
    out_ += ']';
    if (!t.foreign_keys.empty()) {
      out_ += ",\"foreignKeys\":[";
      for (std::size_t i = 0; i < t.foreign_keys.size(); ++i) {
        if (i > 0) out_ += ',';
        if (!foreign_key(t.foreign_keys[i])) return false;
      }
      out_ += ']';
    }
    if (t.comment && !(key("comment") && string(*t.comment))) return false;
    out_ += '}';
    return true;
  }

  bool column(const SnapshotColumn& c) {
    out_ += "{\"name\":";
    if (!string(c.name)) return false;
    if (!(key("type") && string(c.type))) return false;
    flag("nullable", c.nullable);
    // Taken even when no flag is set. It is an offset into the whole of `out`, which stays valid
    // when the string reallocates. With `out` empty, a column "id" of type "INTEGER" and nullable
    // false gives 46, the length of {"name":"id","type":"INTEGER","nullable":false.
    flags_at_ = out_.size();
    if (c.is_primary_key) flag("isPrimaryKey", *c.is_primary_key);
    if (c.is_foreign_key) flag("isForeignKey", *c.is_foreign_key);
    if (c.is_unique) flag("isUnique", *c.is_unique);
    if (c.default_value && !(key("defaultValue") && string(*c.default_value))) return false;
    if (c.comment && !(key("comment") && string(*c.comment))) return false;
    if (c.position) {
      key("position");
      // The longest 32-bit value, -2147483648, takes 11 characters, and to_chars adds no
      // terminator.
      char digits[16];
      const auto end = std::to_chars(digits, digits + sizeof digits, *c.position).ptr;
      out_.append(digits, end);
    }
    out_ += '}';
    return true;
  }

 private:
  bool foreign_key(const SnapshotForeignKey& f) {
    out_ += "{\"columns\":";
    if (!strings(f.columns)) return false;
    if (!(key("referencedTable") && string(f.referenced_table))) return false;
    if (!(key("referencedColumns") && strings(f.referenced_columns))) return false;
    if (f.name && !(key("name") && string(*f.name))) return false;
    out_ += '}';
    return true;
  }

  bool strings(const std::vector<std::string>& list) {
    out_ += '[';
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (i > 0) out_ += ',';
      if (!string(list[i])) return false;
    }
    out_ += ']';
    return true;
  }

  // The keys are plain ASCII, written as they are.
  bool key(std::string_view name) {
    out_ += ",\"";
    out_ += name;
    out_ += "\":";
    return true;
  }
  void flag(std::string_view name, bool value) {
    key(name);
    out_ += value ? "true" : "false";
  }
  bool string(std::string_view text) { return support::json::append_string(out_, text); }

  std::string& out_;

 public:
  std::size_t flags_at_ = 0;  ///< where the last column's key flags went
};

}  // namespace

void append_snapshot_table_text(std::string& out, const SnapshotTable& table) {
  const std::size_t start = out.size();
  // Indexes are not written by hand: no provider that writes its text lists them.
  if (!table.indexes && TableText(out).table(table)) return;
  // Drops whatever TableText wrote before it stopped; without this the table would follow its own
  // broken first half.
  out.resize(start);
  // The tree's own writer, for its text or its error.
  support::json::append_dump(out, snapshot_table_json(table));
}

bool append_snapshot_column_text(std::string& out, const SnapshotColumn& column, std::size_t* flags_at) {
  const std::size_t start = out.size();
  TableText text(out);
  if (text.column(column)) {
    // Set on success only: after a failure the offset could point past the shortened text.
    if (flags_at != nullptr) *flags_at = text.flags_at_;
    return true;
  }
  out.resize(start);
  return false;
}

// Keys and order match TableText::column. Put in at flags_at of a column that had none of the
// three set, this gives the text that column would have had with all of them set.
void append_snapshot_key_flags(std::string& out, bool primary, bool foreign, bool unique) {
  out += primary ? ",\"isPrimaryKey\":true" : ",\"isPrimaryKey\":false";
  out += foreign ? ",\"isForeignKey\":true" : ",\"isForeignKey\":false";
  out += unique ? ",\"isUnique\":true" : ",\"isUnique\":false";
}

void append_snapshot_table_text(std::string& out, const SnapshotTable& table, std::string_view columns_text) {
  const std::size_t start = out.size();
  // `columns_text` is copied in unchecked, so it has to be well-formed items already; only the
  // fallback below parses it.
  if (!table.indexes && TableText(out).table(table, columns_text)) return;
  out.resize(start);
  // The tree's own writer, with the columns read back from their text.
  JsonValue whole = snapshot_table_json(table);
  std::string list;
  list.reserve(columns_text.size() + 2);
  list += '[';
  list += columns_text;
  list += ']';
  // "columns" is already a member of the tree, so the assignment replaces its value and the key
  // keeps its place before "indexes" and "foreignKeys".
  whole["columns"] = JsonValue::parse(list);
  support::json::append_dump(out, whole);
}

void append_members_after_id(std::string& out, const JsonValue& value) {
  append_members(out, value,
                 [&out](const std::string&, const JsonValue& member) { support::json::append_dump(out, member); });
}

void append_snapshot_text(std::string& out, const SchemaSnapshot& rest,
                          const std::function<void(support::json::ArrayText&)>& write_tables) {
  // `rest` becomes a tree before write_tables runs, so nothing the callback changes in `rest`
  // reaches the output. snapshot_to_json always writes "tables", even when empty, so the callback
  // runs exactly once, between "databaseName" and the members after the tables.
  append_members(out, snapshot_to_json(rest), [&](const std::string& key, const JsonValue& member) {
    if (key != "tables") return support::json::append_dump(out, member);
    support::json::ArrayText list(out);
    write_tables(list);
    list.close();
  });
}

// Goes through snapshot_to_json because the function that writes a single table is local to
// schema_snapshot.cpp. The table is taken by value and moved, so a caller done with it can avoid a
// copy.
JsonValue snapshot_table_json(SnapshotTable table) {
  // The one-table snapshot's list holds the table as snapshot_to_json writes it.
  SchemaSnapshot one;
  one.tables.push_back(std::move(table));
  JsonValue whole = snapshot_to_json(one);
  return std::move(whole["tables"][0]);
}

}  // namespace quorvelin::domain
