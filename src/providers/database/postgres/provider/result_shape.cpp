#include "providers/database/postgres/provider/result_shape.h"

#include <algorithm>
#include <map>
#include <set>
#include <string>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "providers/database/postgres/provider/pg_types.h"

namespace quorvelin::providers::postgres {

namespace {

using domain::JsonValue;

// Cells appended to a row page; an array cell is written as one raw JSON text.
class PageCellOut final : public CellOut {
 public:
  explicit PageCellOut(domain::RowPage& page) : page_(page) {}
  void null() override { depth_ ? raw("null") : page_.append_null(); }
  void boolean(bool v) override { depth_ ? raw(v ? "true" : "false") : page_.append_bool(v); }
  void int64(std::int64_t v) override { depth_ ? raw(std::to_string(v)) : page_.append_int64(v); }
  void float64(double v) override { depth_ ? raw(JsonValue(v).dump()) : page_.append_double(v); }
  void text(std::string_view v) override {
    if (depth_ == 0) return page_.append_text(v);
    raw(JsonValue(std::string(v)).dump(-1, ' ', false, JsonValue::error_handler_t::replace));
  }
  void plain_text(std::string_view v) override {
    if (depth_ == 0) return page_.append_plain_text(v);
    separate();
    array_.push_back('"');
    array_.append(v);
    array_.push_back('"');
  }
  void json(std::string_view document) override {
    // Already checked valid; parse keeps object members in their order.
    JsonValue value = JsonValue::parse(document, nullptr, false);
    if (depth_) return raw(value.dump(-1, ' ', false, JsonValue::error_handler_t::replace));
    page_.append_json(value);
  }
  void begin_array() override {
    if (depth_++ == 0) {
      array_.clear();
    } else {
      separate();
    }
    array_.push_back('[');
    first_ = true;
  }
  void end_array() override {
    array_.push_back(']');
    first_ = false;
    if (--depth_ == 0) page_.append_raw_json(array_);
  }

 private:
  void separate() {
    if (!first_) array_.push_back(',');
    first_ = false;
  }
  void raw(std::string_view text) {
    separate();
    array_.append(text);
  }
  domain::RowPage& page_;
  std::string array_;
  int depth_ = 0;
  bool first_ = true;
};

std::string resolve_type_name(PgConnection& conn, TypeNameCache& names, Oid oid) {
  if (auto known = pg_types::builtin_name(oid)) return *known;
  if (auto cached = names.find(oid)) return *cached;
  std::string name = std::to_string(oid);
  try {
    ResultHandle result = conn.exec_simple(fmt::format("SELECT {}::regtype::text", oid).c_str());
    if (PQntuples(result.get()) == 1 && !PQgetisnull(result.get(), 0, 0)) {
      name = pg_types::name_from_regtype(PQgetvalue(result.get(), 0, 0));
      names.store(oid, name);
    }
  } catch (const PgError&) {
    // Inside a failed transaction nothing can be asked; the number stands in.
  }
  return name;
}

// How many plan nodes read a table, and the one read when there is one.
void count_reads(const JsonValue& node, int& reads, std::pair<std::string, std::string>& read) {
  if (node.is_array()) {
    for (const auto& item : node) count_reads(item, reads, read);
    return;
  }
  if (!node.is_object()) return;
  if (auto name = node.find("Relation Name"); name != node.end() && name->is_string()) {
    ++reads;
    auto schema = node.find("Schema");
    read = {schema != node.end() && schema->is_string() ? schema->get<std::string>() : std::string(),
            name->get<std::string>()};
  }
  for (const auto& [key, value] : node.items()) {
    if (value.is_object() || value.is_array()) count_reads(value, reads, read);
  }
}

// Marks a result as one table's rows, as the server resolves the statement: the
// row description names one table behind every plain column (table oid and
// column number), that table's whole primary key is among them, and the plan
// reads the table once, so each row is one of its rows (a self-join reads it
// twice, a view is no table with a key). Only then do the key columns carry the
// key mark and the plain columns their stored column; any other result has none.
void mark_row_source(PgConnection& conn, const PreparedStatement& statement, std::vector<domain::ResultColumn>& columns) {
  std::set<Oid> tables;
  std::set<int> shown;
  for (std::size_t i = 0; i < columns.size() && i < statement.column_tables.size(); ++i) {
    if (statement.column_tables[i] != InvalidOid && statement.column_numbers[i] > 0) {
      tables.insert(statement.column_tables[i]);
      shown.insert(statement.column_numbers[i]);
    }
  }
  if (tables.size() != 1 || statement.name.empty()) return;
  const Oid table = *tables.begin();
  // Inside the user's transaction a failing read would abort it: it runs under a
  // savepoint there, or not at all where the server has none.
  const PGTransactionStatusType status = PQtransactionStatus(conn.raw());
  if (status != PQTRANS_IDLE && (status != PQTRANS_INTRANS || !conn.savepoints())) return;
  const bool guarded = status == PQTRANS_INTRANS;
  std::string schema;
  std::string name;
  std::map<int, std::string> names;
  std::set<int> key;
  int reads = 0;
  std::pair<std::string, std::string> read;
  try {
    if (guarded) conn.exec_simple("SAVEPOINT qv_keys");
    ResultHandle result = conn.exec_simple(
        fmt::format("SELECT n.nspname, c.relname, a.attnum, a.attname, a.attnum = ANY(i.indkey) "
                    "FROM pg_catalog.pg_class c JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace "
                    "JOIN pg_catalog.pg_index i ON i.indrelid = c.oid AND i.indisprimary "
                    "JOIN pg_catalog.pg_attribute a ON a.attrelid = c.oid AND a.attnum > 0 AND NOT a.attisdropped "
                    "WHERE c.oid = {}",
                    table)
            .c_str());
    for (int r = 0; r < PQntuples(result.get()); ++r) {
      schema = PQgetvalue(result.get(), r, 0);
      name = PQgetvalue(result.get(), r, 1);
      const int number = std::stoi(PQgetvalue(result.get(), r, 2));
      names[number] = PQgetvalue(result.get(), r, 3);
      if (std::string_view(PQgetvalue(result.get(), r, 4)) == "t") key.insert(number);
    }
    if (!key.empty() && std::includes(shown.begin(), shown.end(), key.begin(), key.end())) {
      // The plan of the very statement that runs, not of a text of ours.
      ResultHandle plan = conn.exec_simple(
          fmt::format("EXPLAIN (VERBOSE, FORMAT JSON) EXECUTE \"{}\"", statement.name).c_str());
      if (PQntuples(plan.get()) == 1) count_reads(JsonValue::parse(PQgetvalue(plan.get(), 0, 0), nullptr, false), reads, read);
    }
    if (guarded) conn.exec_simple("RELEASE SAVEPOINT qv_keys");
  } catch (const PgError& e) {
    if (guarded) {
      try {
        conn.exec_simple("ROLLBACK TO SAVEPOINT qv_keys");
        conn.exec_simple("RELEASE SAVEPOINT qv_keys");
      } catch (const PgError&) {
        // the connection itself failed; the statement's own run reports it
      }
    }
    // A cancel that reached the lookup (the plan waits on the table's lock as the
    // statement would) ends the run, not only the lookup.
    if (e.failure().sqlstate == "57014") throw;
    return;  // no column is marked
  }
  if (reads != 1 || read != std::pair(schema, name)) return;
  for (std::size_t i = 0; i < columns.size() && i < statement.column_tables.size(); ++i) {
    if (statement.column_tables[i] != table) continue;
    auto column = names.find(statement.column_numbers[i]);
    if (column == names.end()) continue;
    columns[i].primary_key = key.contains(statement.column_numbers[i]);
    columns[i].source = domain::ColumnSource{schema, name, column->second};
  }
}

}  // namespace

std::optional<std::string> TypeNameCache::find(Oid oid) const {
  std::scoped_lock lock(mutex_);
  auto it = names_.find(oid);
  if (it == names_.end()) return std::nullopt;
  return it->second;
}

void TypeNameCache::store(Oid oid, std::string name) {
  std::scoped_lock lock(mutex_);
  names_[oid] = std::move(name);
}

bool decodable(Oid oid) { return pg_types::has_binary_decoder(oid); }

ResultShape::ResultShape(PgConnection& conn, TypeNameCache& names, const PreparedStatement& statement) {
  decoders_.reserve(statement.column_types.size());
  columns_.reserve(statement.column_types.size());
  for (std::size_t i = 0; i < statement.column_types.size(); ++i) {
    const Oid oid = statement.column_types[i];
    std::string type_name = resolve_type_name(conn, names, oid);
    columns_.push_back(pg_types::describe_column(statement.column_names[i], oid, type_name));
    decoders_.push_back(CellDecoder::make(oid, columns_.back().type, statement.binary_results));
  }
  mark_row_source(conn, statement, columns_);
}

void ResultShape::append_rows(const PGresult* result, domain::RowPage& rows) const {
  const int count = PQntuples(result);
  const int fields = std::min<int>(PQnfields(result), static_cast<int>(decoders_.size()));
  PageCellOut out(rows);
  for (int r = 0; r < count; ++r) {
    for (int c = 0; c < fields; ++c) {
      const char* value = PQgetisnull(result, r, c) ? nullptr : PQgetvalue(result, r, c);
      decoders_[static_cast<std::size_t>(c)].decode(value, static_cast<std::size_t>(PQgetlength(result, r, c)), out);
    }
    rows.end_row();
  }
}

domain::QueryResult ResultShape::to_result(domain::RowPage rows) const {
  domain::QueryResult result = to_stream_page(std::move(rows));
  result.row_keys = domain::row_keys::build_row_keys(result.rows, result.columns, 0);
  return result;
}

domain::QueryResult ResultShape::to_stream_page(domain::RowPage rows) const {
  domain::QueryResult result;
  if (!rows.empty()) result.columns = columns_;
  result.total_rows = rows.size();
  result.page_size = rows.size();
  result.rows_in_page = 0;
  result.page = 0;
  result.rows = std::move(rows);
  return result;
}

}  // namespace quorvelin::providers::postgres
