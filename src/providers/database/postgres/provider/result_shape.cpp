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

// Marks the columns that are their source table's primary key, as the row
// description names them (table oid and column number). A column of an
// expression has no table; part of a composite key does not identify a row.
void mark_primary_keys(PgConnection& conn, const PreparedStatement& statement, std::vector<domain::ResultColumn>& columns) {
  std::map<Oid, std::set<int>> shown;
  for (std::size_t i = 0; i < columns.size() && i < statement.column_tables.size(); ++i) {
    if (statement.column_tables[i] != InvalidOid && statement.column_numbers[i] > 0) {
      shown[statement.column_tables[i]].insert(statement.column_numbers[i]);
    }
  }
  if (shown.empty()) return;
  std::string oids;
  for (const auto& [oid, numbers] : shown) oids += (oids.empty() ? "" : ",") + std::to_string(oid);
  // Inside the user's transaction a failing read would abort it: it runs under a
  // savepoint there, or not at all where the server has none.
  const PGTransactionStatusType status = PQtransactionStatus(conn.raw());
  if (status != PQTRANS_IDLE && (status != PQTRANS_INTRANS || !conn.savepoints())) return;
  const bool guarded = status == PQTRANS_INTRANS;
  std::map<Oid, std::set<int>> keys;
  try {
    if (guarded) conn.exec_simple("SAVEPOINT qv_keys");
    ResultHandle result = conn.exec_simple(
        fmt::format("SELECT i.indrelid, k.n FROM pg_catalog.pg_index i CROSS JOIN LATERAL unnest(i.indkey) AS k(n) "
                    "WHERE i.indisprimary AND i.indrelid IN ({})",
                    oids)
            .c_str());
    for (int r = 0; r < PQntuples(result.get()); ++r) {
      keys[static_cast<Oid>(std::stoul(PQgetvalue(result.get(), r, 0)))].insert(std::stoi(PQgetvalue(result.get(), r, 1)));
    }
    if (guarded) conn.exec_simple("RELEASE SAVEPOINT qv_keys");
  } catch (const PgError&) {
    if (guarded) {
      try {
        conn.exec_simple("ROLLBACK TO SAVEPOINT qv_keys");
        conn.exec_simple("RELEASE SAVEPOINT qv_keys");
      } catch (const PgError&) {
        // the connection itself failed; the statement's own run reports it
      }
    }
    return;  // no column is marked
  }
  for (std::size_t i = 0; i < columns.size() && i < statement.column_tables.size(); ++i) {
    auto key = keys.find(statement.column_tables[i]);
    if (key == keys.end() || !key->second.contains(statement.column_numbers[i])) continue;
    const auto& present = shown[statement.column_tables[i]];
    if (std::includes(present.begin(), present.end(), key->second.begin(), key->second.end())) columns[i].primary_key = true;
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
  mark_primary_keys(conn, statement, columns_);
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
