/*
 * Turns a table's structure record into a tagged JSON object: "type" names the variant's
 * alternative and "data" holds its content. structure_to_json picks the builder for relational,
 * document or key-value data, and each builder maps its lists through small per-item functions.
 * Unset optionals are mostly written as null here, so the keys stay the same from record to
 * record; the content lists of a key structure are the exception and are left out.
 */
#include "domain/database/table_structure.h"

#include <cmath>

namespace quorvelin::domain {
namespace {

// Keeps the key with a null value, unlike put_opt in schema_snapshot.cpp, which drops it. Both
// arms are spelled as JsonValue because the conditional operator needs a common type.
template <class T>
JsonValue opt(const std::optional<T>& v) {
  return v ? JsonValue(*v) : JsonValue(nullptr);
}

// JSON has no NaN or infinity. Turning them into null here makes the tree hold the same thing its
// text will show.
JsonValue finite(double v) { return std::isfinite(v) ? JsonValue(v) : JsonValue(nullptr); }

// An empty vector gives [], never null, so a reader can loop over the result without a check.
template <class T, class F>
JsonValue list(const std::vector<T>& items, F each) {
  JsonValue out = JsonValue::array();
  for (const auto& item : items) out.push_back(each(item));
  return out;
}

JsonValue column_json(const StructureColumn& c) {
  JsonValue o = JsonValue::object();
  o["name"] = c.name;
  o["dataType"] = c.data_type;
  o["nullable"] = c.nullable;
  o["defaultValue"] = opt(c.default_value);
  o["isPrimaryKey"] = c.is_primary_key;
  o["isUnique"] = c.is_unique;
  o["isIndexed"] = c.is_indexed;
  o["isForeignKey"] = c.is_foreign_key;
  o["comment"] = opt(c.comment);
  o["collation"] = opt(c.collation);
  o["ordinalPosition"] = c.ordinal_position;
  o["extra"] = opt(c.extra);
  // Three outcomes: null when the kind is unset, "literal" for DefaultKind::Literal, and
  // "expression" for any other value, which would include an enumerator added later.
  o["defaultKind"] = c.default_kind ? JsonValue(*c.default_kind == DefaultKind::Literal ? "literal" : "expression")
                                    : JsonValue(nullptr);
  o["autoIncrement"] = c.auto_increment;
  o["charset"] = opt(c.charset);
  o["isGenerated"] = c.is_generated;
  o["generationExpression"] = opt(c.generation_expression);
  o["generatedKind"] = opt(c.generated_kind);
  o["isIdentity"] = c.is_identity;
  o["identityGeneration"] = opt(c.identity_generation);
  o["identityOptions"] = opt(c.identity_options);
  return o;
}

JsonValue index_json(const StructureIndex& i) {
  JsonValue o = JsonValue::object();
  o["name"] = i.name;
  o["columns"] = i.columns;
  o["isUnique"] = i.is_unique;
  o["isPrimary"] = i.is_primary;
  o["indexType"] = i.index_type;
  o["condition"] = opt(i.condition);
  o["cardinality"] = opt(i.cardinality);
  o["definition"] = opt(i.definition);
  o["plainlyInlineable"] = i.plainly_inlineable;
  return o;
}

JsonValue foreign_key_json(const StructureForeignKey& f) {
  JsonValue o = JsonValue::object();
  o["name"] = f.name;
  o["columns"] = f.columns;
  o["referencedTable"] = f.referenced_table;
  o["referencedColumns"] = f.referenced_columns;
  o["onDelete"] = f.on_delete;
  o["onUpdate"] = f.on_update;
  o["definition"] = opt(f.definition);
  o["referencedSchema"] = opt(f.referenced_schema);
  return o;
}

JsonValue relational_json(const RelationalStructure& r) {
  JsonValue o = JsonValue::object();
  o["columns"] = list(r.columns, column_json);
  o["indexes"] = list(r.indexes, index_json);
  o["foreignKeys"] = list(r.foreign_keys, foreign_key_json);
  o["triggers"] = list(r.triggers, [](const StructureTrigger& t) {
    // The JSON library reads a braced list as an object only while every item is a pair that
    // starts with a string. One entry without its key would turn the whole value into an array.
    return JsonValue{{"name", t.name}, {"event", t.event}, {"timing", t.timing}, {"definition", t.definition},
                     {"enabled", t.enabled}};
  });
  o["checkConstraints"] = list(r.check_constraints, [](const StructureCheckConstraint& c) {
    return JsonValue{{"name", c.name}, {"expression", c.expression}, {"columns", c.columns}};
  });
  // Null can appear at two levels: "tableProperties" itself is null when the record has none,
  // while a present record with, say, only an engine is an object whose other members are null.
  if (r.table_properties) {
    const auto& p = *r.table_properties;
    o["tableProperties"] = JsonValue{{"engine", opt(p.engine)},         {"comment", opt(p.comment)},
                                     {"owner", opt(p.owner)},           {"tablespace", opt(p.tablespace)},
                                     {"collation", opt(p.collation)},   {"rowCount", opt(p.row_count)},
                                     {"dataSize", opt(p.data_size)}};
  } else {
    o["tableProperties"] = nullptr;
  }
  o["isEditable"] = r.is_editable;
  return o;
}

JsonValue field_json(const InferredField& f) {
  JsonValue o = JsonValue::object();
  o["name"] = f.name;
  o["path"] = f.path;
  o["fieldTypes"] = f.field_types;
  // A frequency that is not a finite number, such as the NaN of 0.0 / 0.0, goes out as null.
  o["frequency"] = finite(f.frequency);
  o["isObject"] = f.is_object;
  o["isArray"] = f.is_array;
  // Calls itself for nested fields: "address" holding "city" becomes an object with one child,
  // whose own "children" is []. The call depth follows the nesting of the record.
  o["children"] = list(f.children, field_json);
  o["isIndexed"] = f.is_indexed;
  o["isPrimaryKey"] = f.is_primary_key;
  return o;
}

JsonValue document_index_json(const DocumentIndex& i) {
  JsonValue o = JsonValue::object();
  o["name"] = i.name;
  o["indexType"] = i.index_type;
  o["keys"] = list(i.keys, [](const DocumentIndexKey& k) {
    // The direction keeps its own JSON type: an index key of 1 or -1 stays a number, and one like
    // "text" stays a string.
    JsonValue d = std::holds_alternative<std::int32_t>(k.direction) ? JsonValue(std::get<std::int32_t>(k.direction))
                                                                    : JsonValue(std::get<std::string>(k.direction));
    return JsonValue{{"field", k.field}, {"direction", d}};
  });
  o["unique"] = i.unique;
  o["compound"] = i.compound;
  o["sizeBytes"] = opt(i.size_bytes);
  o["usageCount"] = opt(i.usage_count);
  // Every status other than Ready is reported as "Building".
  o["status"] = i.status == DocumentIndexStatus::Ready ? "Ready" : "Building";
  o["sparse"] = opt(i.sparse);
  o["expireAfterSeconds"] = opt(i.expire_after_seconds);
  o["partialFilterExpression"] = opt(i.partial_filter_expression);
  o["collation"] = opt(i.collation);
  return o;
}

JsonValue document_json(const DocumentStructure& d) {
  JsonValue o = JsonValue::object();
  o["fields"] = list(d.fields, field_json);
  o["indexes"] = list(d.indexes, document_index_json);
  o["sampleSize"] = d.sample_size;
  // Null means the total is not known, which is different from a collection with 0 documents.
  o["totalDocuments"] = opt(d.total_documents);
  return o;
}

// "keyInfo" and "memory" are always written. Each content member after them depends only on its
// own optional, not on the key type, so the code that fills the record decides which ones appear.
// A set but empty list is written as [], so "no entries" and "not this kind of key" stay apart.
JsonValue key_json(const KeyStructure& k) {
  JsonValue o = JsonValue::object();
  const auto& i = k.key_info;
  o["keyInfo"] = JsonValue{{"keyType", i.key_type},        {"encoding", i.encoding},
                           {"ttl", i.ttl},                 {"idleTime", opt(i.idle_time)},
                           {"refCount", opt(i.ref_count)}, {"length", i.length}};
  o["memory"] = JsonValue{{"memoryUsage", k.memory.memory_usage},
                          {"serializedSize", opt(k.memory.serialized_size)},
                          {"encoding", k.memory.encoding}};
  if (k.fields) {
    o["fields"] = list(*k.fields, [](const HashFieldEntry& e) {
      return JsonValue{{"field", e.field}, {"value", e.value}, {"size", e.size}};
    });
  }
  if (k.consumer_groups) {
    o["consumerGroups"] = list(*k.consumer_groups, [](const StreamConsumerGroup& g) {
      return JsonValue{{"name", g.name},
                       {"consumers", g.consumers},
                       {"pending", g.pending},
                       {"lastDeliveredId", g.last_delivered_id},
                       {"lag", opt(g.lag)}};
    });
  }
  if (k.list_items) {
    o["listItems"] = list(*k.list_items,
                          [](const ListItem& l) { return JsonValue{{"index", l.index}, {"value", l.value}}; });
  }
  if (k.set_members) {
    // Each member is wrapped in an object of its own: "a" and "b" become
    // [{"member":"a"},{"member":"b"}].
    o["setMembers"] = list(*k.set_members, [](const std::string& m) { return JsonValue{{"member", m}}; });
  }
  if (k.sorted_set_entries) {
    o["sortedSetEntries"] = list(*k.sorted_set_entries, [](const SortedSetEntry& e) {
      // Redis allows infinite scores; such an entry keeps its member and gets a null score.
      return JsonValue{{"member", e.member}, {"score", finite(e.score)}};
    });
  }
  // The byte length and the truncated flag travel with the preview, so a reader can tell a
  // shortened value from a whole one.
  if (k.string_value) {
    const auto& s = *k.string_value;
    o["stringValue"] = JsonValue{{"preview", s.preview}, {"byteLength", s.byte_length}, {"truncated", s.truncated}};
  }
  if (k.stream_entries) {
    o["streamEntries"] = list(*k.stream_entries, [](const StreamEntry& e) {
      // Starts as an object so that an entry without fields gives {} and not null. Values are
      // assigned by name, so if a name came twice the later value would stand.
      JsonValue fields = JsonValue::object();
      for (const auto& [name, value] : e.fields) fields[name] = value;
      return JsonValue{{"id", e.id}, {"fields", fields}};
    });
  }
  return o;
}

}  // namespace

JsonValue structure_to_json(const StructureRecord& record) {
  JsonValue out = JsonValue::object();
  // get_if gives null for another alternative, so the tests can be chained. The last branch takes
  // whatever is left as a KeyStructure; std::get throws std::bad_variant_access if the record
  // holds anything else, so a new alternative needs a branch of its own.
  if (const auto* r = std::get_if<RelationalStructure>(&record)) {
    out["type"] = "Relational";
    out["data"] = relational_json(*r);
  } else if (const auto* d = std::get_if<DocumentStructure>(&record)) {
    out["type"] = "Document";
    out["data"] = document_json(*d);
  } else {
    out["type"] = "KeyValueReadOnly";
    out["data"] = key_json(std::get<KeyStructure>(record));
  }
  return out;
}

// Wraps the tree in the type the provider interface carries; the record itself is not kept.
TableStructure make_table_structure(const StructureRecord& record) { return TableStructure{structure_to_json(record)}; }

}  // namespace quorvelin::domain
