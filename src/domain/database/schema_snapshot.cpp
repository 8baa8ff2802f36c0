/*
 * Builds the JSON tree of a schema snapshot from its typed record. Tables and views share one
 * path, table_json, which hands each column to column_json; functions and procedures are built in
 * place. Members come out in the order they are assigned, and the tests compare the text exactly,
 * so moving an assignment changes the wire form.
 */
#include "domain/database/schema_snapshot.h"

namespace quorvelin::domain {
namespace {

// Looks at whether the optional is set, not at its value: is_unique = false still gives
// "isUnique":false, and an empty default gives "defaultValue":"".
template <class T>
void put_opt(JsonValue& o, const char* key, const std::optional<T>& v) {
  if (v) o[key] = *v;
}

template <class T, class F>
JsonValue list(const std::vector<T>& items, F each) {
  // Starts as an array because a default JsonValue is null: an empty vector must give [].
  JsonValue out = JsonValue::array();
  for (const auto& item : items) out.push_back(each(item));
  return out;
}

// TableText in snapshot_text.cpp writes the same members by hand, so a change of key or order here
// or in table_json is needed there too.
JsonValue column_json(const SnapshotColumn& c) {
  JsonValue o = JsonValue::object();
  o["name"] = c.name;
  o["type"] = c.type;
  o["nullable"] = c.nullable;
  put_opt(o, "isPrimaryKey", c.is_primary_key);
  put_opt(o, "isForeignKey", c.is_foreign_key);
  put_opt(o, "isUnique", c.is_unique);
  put_opt(o, "defaultValue", c.default_value);
  put_opt(o, "comment", c.comment);
  put_opt(o, "position", c.position);
  return o;
}

JsonValue table_json(const SnapshotTable& t) {
  JsonValue o = JsonValue::object();
  o["name"] = t.name;
  put_opt(o, "schema", t.schema);
  o["type"] = t.type;
  o["columns"] = list(t.columns, column_json);
  put_opt(o, "indexes", t.indexes);
  if (!t.foreign_keys.empty()) {
    o["foreignKeys"] = list(t.foreign_keys, [](const SnapshotForeignKey& f) {
      JsonValue fk = JsonValue::object();
      fk["columns"] = f.columns;
      fk["referencedTable"] = f.referenced_table;
      fk["referencedColumns"] = f.referenced_columns;
      put_opt(fk, "name", f.name);
      return fk;
    });
  }
  put_opt(o, "comment", t.comment);
  return o;
}

}  // namespace

JsonValue snapshot_to_json(const SchemaSnapshot& s) {
  JsonValue o = JsonValue::object();
  o["connectionId"] = s.connection_id;
  o["databaseName"] = s.database_name;
  o["tables"] = list(s.tables, table_json);
  if (s.views) o["views"] = list(*s.views, table_json);
  if (s.functions) {
    o["functions"] = list(*s.functions, [](const SnapshotFunction& f) {
      JsonValue j = JsonValue::object();
      j["name"] = f.name;
      put_opt(j, "schema", f.schema);
      put_opt(j, "parameters", f.parameters);
      put_opt(j, "returnType", f.return_type);
      put_opt(j, "comment", f.comment);
      return j;
    });
  }
  // A list that is set but empty is written as []; only an unset one drops the key.
  if (s.procedures) {
    o["procedures"] = list(*s.procedures, [](const SnapshotProcedure& p) {
      JsonValue j = JsonValue::object();
      j["name"] = p.name;
      put_opt(j, "schema", p.schema);
      put_opt(j, "parameters", p.parameters);
      put_opt(j, "comment", p.comment);
      return j;
    });
  }
  o["lastUpdated"] = s.last_updated;
  put_opt(o, "version", s.version);
  return o;
}

SchemaObjects make_schema_objects(const SchemaSnapshot& snapshot) { return SchemaObjects{snapshot_to_json(snapshot)}; }

}  // namespace quorvelin::domain
