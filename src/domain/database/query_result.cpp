/*
 * Turns a page of results into JSON, cuts it to a row limit and gives its rows their keys. There
 * are two writers for the same object: one builds a JSON tree, the other appends text straight
 * from the rows, and both take the column list from columns_to_json. Key order and the conditions
 * for optional keys are written out in each writer, so a change to one has to be repeated in the
 * other. Row keys are computed apart from the result and depend on the page offset the caller
 * passes in.
 */
#include "domain/database/query_result.h"

#include <array>
#include <charconv>

#include "domain/database/json_text.h"

namespace quorvelin::domain {
namespace {

// Each table is indexed by the numeric value of its enum, so the texts must stand in the
// enumerators' declaration order: Ddl has value 2 and finds "ddl".
constexpr std::array<std::string_view, 6> kStatementKinds{"read", "write", "ddl", "tcl", "utility", "unknown"};
constexpr std::array<std::string_view, 3> kEditability{"native", "degraded", "readonly"};
constexpr std::array<std::string_view, 6> kTypeStructures{"base", "enum", "domain", "composite", "range", "pseudo"};

JsonValue string_array(const std::vector<std::string>& items) {
  JsonValue out = JsonValue::array();
  for (const auto& s : items) out.push_back(s);
  return out;
}

// Appends one key cell as the JSON the page gets for it; sets `saw_null` for
// null. Each part is a whole JSON value, so parts joined by ":" read back one way
// only: the text "1" and the integer 1, or ("a:b", "c") and ("a", "b:c"), are
// different keys.
void append_key_part(std::string& key, const CellView& cell, bool& saw_null) {
  // The flag is set but never cleared here, so one null among several key parts is enough to mark
  // the whole row.
  if (cell.type() == CellType::Null) saw_null = true;
  cell.write_json(key);
}

// Text counterpart of string_array: the comma goes before every item but the first, so an empty
// list gives [].
void append_strings(std::string& out, const std::vector<std::string>& items) {
  out.push_back('[');
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out.push_back(',');
    json_text::append_string(out, items[i]);
  }
  out.push_back(']');
}

}  // namespace

std::string_view statement_kind_name(StatementKind kind) { return kStatementKinds[static_cast<std::size_t>(kind)]; }
std::string_view editability_name(Editability e) { return kEditability[static_cast<std::size_t>(e)]; }
std::string_view type_structure_name(TypeStructure t) { return kTypeStructures[static_cast<std::size_t>(t)]; }

JsonValue ResultColumn::to_json() const {
  JsonValue out = JsonValue::object();
  out["name"] = name;
  out["type"] = type;
  JsonValue k = JsonValue::object();
  if (kind.primitive) {
    k["group"] = "primitive";
    k["kind"] = param_kind_json_text(*kind.primitive);
  } else {
    k["group"] = "variant";
  }
  out["kind"] = std::move(k);
  out["editability"] = editability_name(editability);
  out["nullable"] = nullable;
  out["primaryKey"] = primary_key;
  out["unique"] = unique;
  out["autoIncrement"] = auto_increment;
  // Tests whether the list is set, not whether it has items: a set but empty list is written as
  // [], an unset one leaves the key out.
  if (enum_values) out["enumValues"] = string_array(*enum_values);
  if (type_structure) out["typeStructure"] = type_structure_name(*type_structure);
  if (native_type_name) out["nativeTypeName"] = *native_type_name;
  if (source) {
    JsonValue from = JsonValue::object();
    from["schema"] = source->schema;
    from["table"] = source->table;
    from["column"] = source->column;
    out["source"] = std::move(from);
  }
  return out;
}

// Both writers of QueryResult call this and take the inner array out again, so a column looks the
// same in either form.
JsonValue columns_to_json(const std::vector<ResultColumn>& columns) {
  JsonValue out = JsonValue::object();
  JsonValue list = JsonValue::array();
  for (const auto& c : columns) list.push_back(c.to_json());
  out["columns"] = std::move(list);
  return out;
}

// JsonValue keeps insertion order, so the order of these assignments is the key order of the
// output.
JsonValue QueryResult::to_json() const {
  JsonValue out = JsonValue::object();
  out["contractVersion"] = contract_version;
  out["columns"] = columns_to_json(columns)["columns"];
  out["rows"] = rows.to_json();
  out["rowKeys"] = string_array(row_keys);
  out["totalRows"] = total_rows;
  out["rowsInPage"] = rows_in_page;
  out["page"] = page;
  out["pageSize"] = page_size;
  if (estimated_count) out["estimatedCount"] = *estimated_count;
  if (auto_limit_applied) out["autoLimitApplied"] = *auto_limit_applied;
  if (execution_time) out["executionTime"] = *execution_time;
  if (query_plan) out["queryPlan"] = *query_plan;
  out["warnings"] = string_array(warnings);
  if (error) out["error"] = *error;
  out["kind"] = statement_kind_name(kind);
  out["isReadOnly"] = is_read_only;
  if (!row_fields.empty()) {
    JsonValue list = JsonValue::array();
    for (const auto& fields : row_fields) list.push_back(fields ? JsonValue(*fields) : JsonValue(nullptr));
    out["rowFields"] = std::move(list);
  }
  return out;
}

std::string QueryResult::to_json_text() const {
  std::string out;
  // A size estimate to spare reallocations, not a limit: two columns, no rows and no keys reserve
  // 256 + 2 * 160 = 576 bytes, and longer output still grows the string.
  out.reserve(256 + columns.size() * 160 + rows.text_bytes() + rows.cell_count() * 8 + row_keys.size() * 12);
  out += R"({"contractVersion":)";
  json_text::append_uint64(out, contract_version);
  out += R"(,"columns":)";
  // The columns go through a JSON tree, whose dump throws on invalid UTF-8 by default; the replace
  // handler keeps one bad column name from failing the whole result.
  out += columns_to_json(columns)["columns"].dump(-1, ' ', false, JsonValue::error_handler_t::replace);
  out += R"(,"rows":)";
  rows.write_json(out);
  out += R"(,"rowKeys":)";
  append_strings(out, row_keys);
  out += R"(,"totalRows":)";
  json_text::append_uint64(out, total_rows);
  out += R"(,"rowsInPage":)";
  json_text::append_uint64(out, rows_in_page);
  out += R"(,"page":)";
  json_text::append_uint64(out, page);
  out += R"(,"pageSize":)";
  json_text::append_uint64(out, page_size);
  if (estimated_count) {
    out += R"(,"estimatedCount":)";
    json_text::append_int64(out, *estimated_count);
  }
  if (auto_limit_applied) {
    out += R"(,"autoLimitApplied":)";
    json_text::append_uint64(out, *auto_limit_applied);
  }
  if (execution_time) {
    out += R"(,"executionTime":)";
    json_text::append_int64(out, *execution_time);
  }
  if (query_plan) {
    out += R"(,"queryPlan":)";
    json_text::append_string(out, *query_plan);
  }
  out += R"(,"warnings":)";
  append_strings(out, warnings);
  if (error) {
    out += R"(,"error":)";
    json_text::append_string(out, *error);
  }
  out += R"(,"kind":)";
  json_text::append_string(out, statement_kind_name(kind));
  out += R"(,"isReadOnly":)";
  out += is_read_only ? "true" : "false";
  if (!row_fields.empty()) {
    out += R"(,"rowFields":)";
    append_row_fields(out, row_fields);
  }
  out.push_back('}');
  return out;
}

// A row with nothing set gives null, while a set but empty list gives []. For example, a whole row
// followed by one holding columns 0 and 2 gives [null,[0,2]].
void append_row_fields(std::string& out, const RowFields& fields) {
  out.push_back('[');
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) out.push_back(',');
    if (!fields[i]) {
      out += "null";
      continue;
    }
    out.push_back('[');
    for (std::size_t j = 0; j < fields[i]->size(); ++j) {
      if (j > 0) out.push_back(',');
      json_text::append_uint64(out, (*fields[i])[j]);
    }
    out.push_back(']');
  }
  out.push_back(']');
}

QueryResult QueryResult::truncate_rows(QueryResult result, std::size_t n) {
  if (n < result.rows.size()) {
    result.rows.truncate(n);
    // Shrinks only. With 2 keys and n = 5, a plain resize would add three empty keys; for
    // row_fields it would turn an empty list, which means every row is whole, into a list of
    // nulls.
    if (result.row_keys.size() >= n) result.row_keys.resize(n);
    if (result.row_fields.size() >= n) result.row_fields.resize(n);
  }
  // Runs even when nothing was cut, so an earlier total is replaced by the number of rows held
  // here: a total of 99 over ten rows becomes 10.
  result.total_rows = result.rows.size();
  result.rows_in_page = result.rows.size();
  return result;
}

namespace row_keys {

// Key parts follow the order of the result columns, not the order in which the table's key
// declares them. The absolute index is page_offset + i, so the second row at offset 100 has index
// 101.
std::vector<std::string> build_row_keys(const RowPage& rows, const std::vector<ResultColumn>& columns,
                                        std::uint64_t page_offset) {
  std::vector<std::size_t> key_columns;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (columns[i].primary_key) key_columns.push_back(i);
  }
  std::vector<std::string> keys;
  keys.reserve(rows.size());
  if (key_columns.empty()) {
    // The common case of a result without a key: each key is its row's index, short
    // enough to live inside its string.
    for (std::size_t i = 0; i < rows.size(); ++i) {
      // The largest 64-bit value has 20 digits, so 24 characters hold any index and to_chars
      // cannot run out of room.
      char digits[24];
      const char* end = std::to_chars(digits, digits + sizeof digits, page_offset + i).ptr;
      keys.emplace_back(digits, static_cast<std::size_t>(end - digits));
    }
    return keys;
  }
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const std::uint64_t absolute = page_offset + i;
    std::string key;
    bool any = false;
    bool saw_null = false;
    const RowView row = rows[i];
    for (std::size_t col : key_columns) {
      // A row may hold fewer cells than there are columns. A key column beyond its end adds no
      // part, and a row left without any part falls back to its absolute index.
      if (col >= row.size()) continue;
      if (any) key.push_back(':');
      append_key_part(key, row[col], saw_null);
      any = true;
    }
    if (!any) {
      keys.push_back(std::to_string(absolute));
      continue;
    }
    // Several rows can hold the same null key, which would give them equal texts; the index tells
    // them apart. A single null key in row 1 at offset 0 becomes null:1.
    if (saw_null) key += ":" + std::to_string(absolute);
    keys.push_back(std::move(key));
  }
  return keys;
}

}  // namespace row_keys
}  // namespace quorvelin::domain
