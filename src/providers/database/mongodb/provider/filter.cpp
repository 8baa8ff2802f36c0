/*
 * Builds the text of MongoDB shell statements; nothing here runs them. For browsing,
 * grid_filter_to_mongo passes each filter through read_condition, which accepts two JSON shapes,
 * and then translate, which gives the MongoDB condition, and joins the results into a find. The
 * provider's other builders write their statements directly, apart from the rename, which is left
 * to a SQL helper.
 */
#include "providers/database/mongodb/provider/filter.h"

#include "base/error/app_error.h"
#include "providers/database/mongodb/provider/mongodb_provider.h"
#include "providers/database/utils/sql/table_names.h"

namespace quorvelin::providers::mongodb {

using domain::JsonValue;
using lib::AppError;
using lib::ErrorCode;

namespace mongo_filter {

// Anchored because LIKE must match the whole value: a.b_c% becomes ^a\.b.c.*$. A backslash is an
// ordinary character here, not an escape, so \% means a backslash followed by anything.
std::string like_to_regex(std::string_view pattern) {
  std::string out = "^";
  for (char c : pattern) {
    switch (c) {
      case '%': out += ".*"; break;
      case '_': out += "."; break;
      case '$': case '(': case ')': case '*': case '+': case '.': case '?': case '[': case '\\':
      case ']': case '^': case '{': case '|': case '}':
        out.push_back('\\');
        out.push_back(c);
        break;
      default:
        out.push_back(c);
    }
  }
  out += "$";
  return out;
}

// dump adds the quotes and escapes those inside the name: my"c becomes db.getCollection("my\"c").
std::string collection_reference(std::string_view collection) {
  return "db.getCollection(" + JsonValue(std::string(collection)).dump() + ")";
}

namespace {
// value is empty both when it was absent and when it was JSON null; translate relies on that.
struct Condition {
  std::string column;
  std::string op;
  std::optional<JsonValue> value;
};

// Reads {"column": "age", "operator": ">", "value": 30} or ["age", ">", 30]. The value may be left
// out, but a column or operator that is not a string gives nothing.
std::optional<Condition> read_condition(const JsonValue& f) {
  Condition c;
  if (f.is_object()) {
    auto col = f.find("column");
    auto op = f.find("operator");
    if (col == f.end() || !col->is_string() || op == f.end() || !op->is_string()) return std::nullopt;
    c.column = col->get<std::string>();
    c.op = op->get<std::string>();
    if (auto v = f.find("value"); v != f.end() && !v->is_null()) c.value = *v;
    return c;
  }
  if (f.is_array() && f.size() >= 2 && f[0].is_string() && f[1].is_string()) {
    c.column = f[0].get<std::string>();
    c.op = f[1].get<std::string>();
    if (f.size() >= 3 && !f[2].is_null()) c.value = f[2];
    return c;
  }
  return std::nullopt;
}

std::optional<JsonValue> translate(const Condition& c) {
  const auto wrap = [&](const char* k) { return JsonValue{{k, *c.value}}; };
  // $in and $nin need an array, so a single value is wrapped: 5 becomes {"$in":[5]}.
  const auto list = [&](const char* k) {
    return JsonValue{{k, c.value->is_array() ? *c.value : JsonValue::array({*c.value})}};
  };
  // A value that is not a string is matched by its JSON text: 42 gives ^42$.
  const auto pattern = [&] {
    return like_to_regex(c.value->is_string() ? c.value->get<std::string>() : c.value->dump());
  };
  // These four take no value, so they come before the check below. In MongoDB $eq null also
  // matches a missing field, whereas $exists true matches a field that holds null.
  if (c.op == "IS NULL") return JsonValue{{"$eq", nullptr}};
  if (c.op == "IS NOT NULL") return JsonValue{{"$ne", nullptr}};
  if (c.op == "exists") return JsonValue{{"$exists", true}};
  if (c.op == "not exists") return JsonValue{{"$exists", false}};
  // The lambdas above dereference the value, so none of them may run without one.
  if (!c.value) return std::nullopt;
  if (c.op == "=") return *c.value;
  if (c.op == "!=") return wrap("$ne");
  if (c.op == "<") return wrap("$lt");
  if (c.op == "<=") return wrap("$lte");
  if (c.op == ">") return wrap("$gt");
  if (c.op == ">=") return wrap("$gte");
  if (c.op == "IN") return list("$in");
  if (c.op == "NOT IN") return list("$nin");
  if (c.op == "LIKE") {
    JsonValue r = JsonValue::object();
    r["$regex"] = pattern();
    r["$options"] = "i";
    return r;
  }
  if (c.op == "NOT LIKE") {
    JsonValue inner = JsonValue::object();
    inner["$regex"] = pattern();
    inner["$options"] = "i";
    return JsonValue{{"$not", inner}};
  }
  return std::nullopt;
}
}  // namespace

std::string grid_filter_to_mongo(std::string_view collection, const std::optional<JsonValue>& filters,
                                 const std::optional<std::vector<std::string>>& columns) {
  JsonValue filter = JsonValue::object();
  if (filters && filters->is_array()) {
    for (const auto& f : *filters) {
      auto c = read_condition(f);
      if (!c) continue;
      auto v = translate(*c);
      if (!v) continue;
      filter[c->column] = std::move(*v);  // ordered_json keeps the first position
    }
  }
  std::string statement = collection_reference(collection) + ".find(" + filter.dump();
  if (columns && !columns->empty()) {
    JsonValue projection = JsonValue::object();
    for (const auto& name : *columns) projection[name] = 1;
    // MongoDB returns _id unless told not to, so it is switched off when it is not among the
    // columns: ["name"] gives {"name":1,"_id":0}. Without columns there is no projection and whole
    // documents come back.
    if (!projection.contains("_id")) projection["_id"] = 0;
    statement += ", " + projection.dump();
  }
  statement += ")";
  return statement;
}

}  // namespace mongo_filter

std::string MongodbProvider::build_browse_query(const domain::BrowseRequest& request) {
  return mongo_filter::grid_filter_to_mongo(request.table.name, request.filters, request.columns);
}

std::vector<std::string> MongodbProvider::build_truncate_statement(const domain::TableRef& table,
                                                                   const domain::TruncateOptions&) {
  // An empty filter matches every document; the collection itself and its indexes stay. The
  // options are not used.
  return {mongo_filter::collection_reference(table.name) + ".deleteMany({})"};
}

// Cells pair with columns by position: columns a and b with the row [1, 2] give {"a":1,"b":2}.
// Cells beyond the last column are ignored, and a null cell is written as null, unlike a discarded
// one.
std::string MongodbProvider::build_insert_statement(const domain::InsertRequest& request) {
  std::string rows;
  for (const auto& row : request.rows) {
    JsonValue doc = JsonValue::object();
    // A discarded value is a field the row does not have.
    for (std::size_t i = 0; i < row.size() && i < request.columns.size(); ++i) {
      if (!row[i].is_discarded()) doc[request.columns[i].name] = row[i];
    }
    std::string text;
    try {
      text = doc.dump();
    } catch (const std::exception& e) {
      throw AppError(ErrorCode::IMPORT_001, std::string("Failed to serialize row: ") + e.what());
    }
    if (!rows.empty()) rows += ", ";
    rows += text;
  }
  return mongo_filter::collection_reference(request.table.name) + ".insertMany([" + rows + "])";
}

std::vector<std::string> MongodbProvider::build_drop_statement(const domain::DropRequest& request) {
  using K = domain::ObjectKind;
  if (request.kind != K::Table && request.kind != K::Collection)
    throw AppError(ErrorCode::VALID_001, "MongoDB can only drop collections, not '" +
                                             std::string(domain::object_kind_name(request.kind)) + "'");
  std::string encoded;
  try {
    // Gives the same text as collection_reference, but encodes here so that a failure carries
    // QUERY_001.
    encoded = JsonValue(request.name).dump();
  } catch (const std::exception& e) {
    throw AppError(ErrorCode::QUERY_001, std::string("Failed to encode collection name: ") + e.what());
  }
  return {"db.getCollection(" + encoded + ").drop()"};
}

std::string MongodbProvider::build_rename_table_statement(std::string_view container, std::string_view old_name,
                                                          std::string_view new_name) const {
  // An empty container is passed as no container, not as an empty name.
  return sql_helpers::rename_table_sql(SqlFlavor::Other, container.empty() ? std::nullopt
                                                                           : std::optional<std::string>(container),
                                       old_name, new_name);
}

domain::BoundStatement MongodbProvider::build_update_cell_statement(const domain::UpdateCellRequest& request) const {
  const auto quoted = [](const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
      if (c == '\\' || c == '"') out.push_back('\\');
      out.push_back(c);
    }
    return out + "\"";
  };
  // A string id is quoted and other ids are written as JSON: id 7, column age and value 30 give
  // updateOne({_id: 7}, {$set: {"age": 30}}). The second member of the result stays empty because
  // the text already holds the values.
  const std::string key = request.row_id.is_string() ? quoted(request.row_id.get<std::string>()) : request.row_id.dump();
  return {mongo_filter::collection_reference(request.table.name) + ".updateOne({_id: " + key + "}, {$set: {" +
              quoted(request.column) + ": " + request.new_value.dump() + "}})",
          {}};
}

}  // namespace quorvelin::providers::mongodb
