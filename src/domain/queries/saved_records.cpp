/*
 * Converts saved queries and their folders between SQLite rows, records and JSON. The column
 * readers check the storage type before fetching, so that SQLite's own conversions do not hide a
 * wrong value, and the from_row functions call them by fixed position. to_row binds in the same
 * order but one higher, because columns count from 0 and parameters from 1. Create and update
 * input share one field list per record, with a flag that decides which keys are required.
 */
#include "domain/queries/saved_records.h"

#include <fmt/format.h>

#include "base/error/app_error.h"
#include "domain/queries/stored_time.h"
#include "support/json/reader.h"
#include "support/json/writer.h"

namespace quorvelin::domain {
namespace {

using lib::AppError;
using lib::ErrorCode;

std::string_view type_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "Integer";
    case SQLITE_FLOAT: return "Real";
    case SQLITE_TEXT: return "Text";
    case SQLITE_BLOB: return "Blob";
    // SQLITE_NULL is the one storage class not listed above, so the default names it.
    default: return "Null";
  }
}

[[noreturn]] void bad_type(const lib::Statement& row, int column) {
  // SQLite can return a null name, for instance when it runs out of memory, hence the empty text
  // in the message.
  const char* name = sqlite3_column_name(row.get(), column);
  throw AppError(ErrorCode::SYS_004, fmt::format("Invalid column type {} at index: {}, name: {}",
                                                 type_name(sqlite3_column_type(row.get(), column)), column,
                                                 name ? name : ""));
}

// Ask this before fetching the value: SQLite leaves the reported type undefined once a fetch has
// converted the column.
int type_of(const lib::Statement& row, int column) { return sqlite3_column_type(row.get(), column); }

// An unset value leaves its key out altogether, so readers of the JSON must expect missing keys,
// not nulls.
template <class T>
void put(nlohmann::ordered_json& out, const char* key, const std::optional<T>& v) {
  if (v) out[key] = *v;
}

}  // namespace

namespace row {

// Strict: a number is refused rather than turned into text, and NULL is refused too.
std::string text(const lib::Statement& r, int c) {
  if (type_of(r, c) != SQLITE_TEXT) bad_type(r, c);
  return r.column_text(c);
}
// Only NULL reads as unset; a value of any other wrong type still throws through text.
std::optional<std::string> optional_text(const lib::Statement& r, int c) {
  if (type_of(r, c) == SQLITE_NULL) return std::nullopt;
  return text(r, c);
}
std::int64_t integer(const lib::Statement& r, int c) {
  if (type_of(r, c) != SQLITE_INTEGER) bad_type(r, c);
  return r.column_int64(c);
}
std::optional<std::int64_t> optional_int(const lib::Statement& r, int c) {
  if (type_of(r, c) == SQLITE_NULL) return std::nullopt;
  return integer(r, c);
}
// Reads 64 bits first and then checks the range, so a stored 2147483648 throws instead of wrapping
// to a negative number.
std::optional<std::int32_t> optional_i32(const lib::Statement& r, int c) {
  const auto v = optional_int(r, c);
  if (!v) return std::nullopt;
  if (*v < INT32_MIN || *v > INT32_MAX) {
    throw AppError(ErrorCode::SYS_004, fmt::format("Integer {} out of range at index {}", *v, c));
  }
  return static_cast<std::int32_t>(*v);
}
// Fails in two ways: text refuses a column of the wrong storage type, and the check below refuses
// text that does not parse as a time.
UtcTime time(const lib::Statement& r, int c) {
  const std::string t = text(r, c);
  const auto parsed = parse_stored_time(t);
  if (!parsed) {
    throw AppError(ErrorCode::SYS_004, fmt::format("Conversion error from type Text at index: {}, invalid time", c));
  }
  return *parsed;
}
std::optional<UtcTime> optional_time(const lib::Statement& r, int c) {
  if (type_of(r, c) == SQLITE_NULL) return std::nullopt;
  return time(r, c);
}

}  // namespace row

// The enum value is the index into the name table, so enumerators and names must be kept in the
// same order. The view refers to static data and stays valid.
std::string_view query_language_text(QueryLanguage language) {
  return support::json::EnumWireNames<QueryLanguage>::kNames[static_cast<std::size_t>(language)];
}

// "MongoDB" is lowered to "mongodb", found at index 1 and cast back to the enum. Only ASCII
// letters are lowered, which is enough as the names are ASCII. Unknown text does not throw, so a
// row with it still loads.
QueryLanguage query_language_from_store(std::string_view text) {
  std::string lower(text);
  for (char& ch : lower) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  const auto& names = support::json::EnumWireNames<QueryLanguage>::kNames;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == lower) return static_cast<QueryLanguage>(i);
  }
  return QueryLanguage::Sql;
}

std::string tags_text(const std::vector<std::string>& tags) {
  return support::json::write(support::json::Value(tags));
}

// For example, ["a", 1, "b"] gives the tags a and b, while an object, a bare string or malformed
// text gives none.
std::vector<std::string> tags_from_text(std::string_view text) {
  std::vector<std::string> out;
  support::json::Value parsed;
  try {
    parsed = support::json::parse(text);  // depth-limited, so nested text cannot exhaust the stack
  } catch (const std::exception&) {
    return out;
  }
  if (!parsed.is_array()) return out;
  for (const auto& item : parsed) {
    if (item.is_string()) out.push_back(item.get<std::string>());
  }
  return out;
}

// The positions are those of kSavedQueryColumns. A column inserted there shifts every later number
// here and every later parameter in to_row.
SavedQuery SavedQuery::from_row(const lib::Statement& r) {
  SavedQuery q;
  q.id = row::text(r, 0);
  q.name = row::text(r, 1);
  q.database = row::optional_text(r, 2);
  q.query = row::text(r, 3);
  // Unlike the other columns, this one is not held to its type: NULL, a number or a blob gives Sql
  // instead of an error.
  q.query_language =
      type_of(r, 4) == SQLITE_TEXT ? query_language_from_store(r.column_text(4)) : QueryLanguage::Sql;
  q.description = row::optional_text(r, 5);
  q.folder_id = row::optional_text(r, 6);
  q.position = row::optional_i32(r, 7);
  // Leniency covers the content only; a NULL in the tags column still throws in row::text.
  q.tags = tags_from_text(row::text(r, 8));
  q.last_executed_at = row::optional_time(r, 9);
  q.execution_count = row::optional_i32(r, 10);
  q.average_execution_time = row::optional_i32(r, 11);
  q.created_at = row::time(r, 12);
  q.updated_at = row::time(r, 13);
  return q;
}

// Parameter n takes column n - 1 of from_row: position is read from column 7 and bound at ?8. The
// statement must therefore number its parameters in the column order.
void SavedQuery::to_row(lib::Statement& st) const {
  // Unset values are bound as NULL explicitly, because SQLite keeps bindings across a reset and a
  // reused statement would otherwise write the previous record's value.
  auto opt_text = [&st](int i, const std::optional<std::string>& v) {
    if (v) st.bind(i, *v);
    else st.bind_null(i);
  };
  auto opt_int = [&st](int i, const std::optional<std::int32_t>& v) {
    if (v) st.bind(i, static_cast<std::int64_t>(*v));
    else st.bind_null(i);
  };
  st.bind(1, id).bind(2, name);
  opt_text(3, database);
  st.bind(4, query).bind(5, query_language_text(query_language));
  opt_text(6, description);
  opt_text(7, folder_id);
  opt_int(8, position);
  st.bind(9, tags_text(tags));
  opt_text(10, last_executed_at ? std::optional(stored_time(*last_executed_at)) : std::nullopt);
  opt_int(11, execution_count);
  opt_int(12, average_execution_time);
  st.bind(13, stored_time(created_at)).bind(14, stored_time(updated_at));
}

// Unset optional fields are left out, but tags are written even when empty, as []. Times use the
// 'T' form, not the spaced form that to_row stores.
nlohmann::ordered_json SavedQuery::to_json() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["id"] = id;
  out["name"] = name;
  put(out, "database", database);
  out["query"] = query;
  out["queryLanguage"] = query_language_text(query_language);
  put(out, "description", description);
  put(out, "folderId", folder_id);
  put(out, "position", position);
  out["tags"] = tags;
  if (last_executed_at) out["lastExecutedAt"] = json_time(*last_executed_at);
  put(out, "executionCount", execution_count);
  put(out, "averageExecutionTime", average_execution_time);
  out["createdAt"] = json_time(created_at);
  out["updatedAt"] = json_time(updated_at);
  return out;
}

// The positions are those of kFolderColumns, so that list and these numbers must change together.
QueryFolder QueryFolder::from_row(const lib::Statement& r) {
  QueryFolder f;
  f.id = row::text(r, 0);
  f.name = row::text(r, 1);
  f.parent_id = row::optional_text(r, 2);
  f.connection_id = row::optional_text(r, 3);
  f.position = row::optional_i32(r, 4);
  // Three outcomes: NULL leaves the flag unset, 0 gives false and any other integer gives true.
  if (const auto e = row::optional_int(r, 5)) f.expanded = *e != 0;
  f.description = row::optional_text(r, 6);
  f.color = row::optional_text(r, 7);
  f.icon = row::optional_text(r, 8);
  f.created_at = row::time(r, 9);
  f.updated_at = row::time(r, 10);
  return f;
}

nlohmann::ordered_json QueryFolder::to_json() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["id"] = id;
  out["name"] = name;
  put(out, "parentId", parent_id);
  put(out, "connectionId", connection_id);
  put(out, "position", position);
  put(out, "expanded", expanded);
  put(out, "description", description);
  put(out, "color", color);
  put(out, "icon", icon);
  out["createdAt"] = json_time(created_at);
  out["updatedAt"] = json_time(updated_at);
  return out;
}

}  // namespace quorvelin::domain

namespace quorvelin::support::json {

namespace {
// Null tags refuse the arguments; only an absent key means "no tags given".
std::vector<std::string> read_tags(const Node& n) {
  if (n.is_null()) n.invalid_type("a sequence");
  return n.as<std::vector<std::string>>();
}

// Only registers the fields. The callbacks hold references into d and run when the caller decodes,
// so d must still be alive then.
void query_fields(Record& rec, domain::QueryFormData& d, bool create) {
  if (create) {
    // The field is optional in the struct because updates share it; this reader asks for a plain
    // string, so that creating needs a real name.
    rec.required("name", d.name, [](const Node& n) { return n.as<std::string>(); });
    rec.required("query", d.query, [](const Node& n) { return n.as<std::string>(); });
    rec.field("tags", Record::Presence::Defaulted, [&d](const Node& n) { d.tags = read_tags(n); });
  } else {
    // A key missing from an update leaves its field unset, where creating would refuse a missing
    // name or query.
    rec.optional("name", d.name).optional("query", d.query).optional("tags", d.tags);
  }
  rec.optional("database", d.database)
      .optional("queryLanguage", d.query_language)
      .optional("description", d.description)
      .optional("folderId", d.folder_id)
      .optional("position", d.position);
}

// Works like query_fields, but only the name differs between create and update.
void folder_fields(Record& rec, domain::QueryFolderFormData& d, bool create) {
  if (create) {
    rec.required("name", d.name, [](const Node& n) { return n.as<std::string>(); });
  } else {
    rec.optional("name", d.name);
  }
  rec.optional("parentId", d.parent_id)
      .optional("connectionId", d.connection_id)
      .optional("position", d.position)
      .optional("expanded", d.expanded)
      .optional("description", d.description)
      .optional("color", d.color)
      .optional("icon", d.icon);
}
}  // namespace

// Fields have to be registered before decode runs, since decode fills d through them; the three
// decoders below keep the same order.
domain::QueryFormData Decode<domain::QueryFormData>::decode(const Node& node) {
  domain::QueryFormData d;
  Record rec("QueryFormData");
  query_fields(rec, d, true);
  rec.decode(node);
  return d;
}
domain::QueryUpdateData Decode<domain::QueryUpdateData>::decode(const Node& node) {
  domain::QueryUpdateData d;
  Record rec("QueryUpdateData");
  query_fields(rec, d, false);
  rec.decode(node);
  return d;
}
domain::QueryFolderFormData Decode<domain::QueryFolderFormData>::decode(const Node& node) {
  domain::QueryFolderFormData d;
  Record rec("QueryFolderFormData");
  folder_fields(rec, d, true);
  rec.decode(node);
  return d;
}
domain::QueryFolderUpdateData Decode<domain::QueryFolderUpdateData>::decode(const Node& node) {
  domain::QueryFolderUpdateData d;
  Record rec("QueryFolderUpdateData");
  folder_fields(rec, d, false);
  rec.decode(node);
  return d;
}

}  // namespace quorvelin::support::json
