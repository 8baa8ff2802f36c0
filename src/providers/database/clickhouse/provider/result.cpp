#include "providers/database/clickhouse/provider/result.h"

#include <algorithm>

#include <fmt/format.h>

#include "providers/database/utils/sql/sql_text.h"
#include "support/json/writer.h"

namespace quorvelin::providers::clickhouse {

using domain::JsonValue;
using domain::ParamKind;

namespace {
bool key_like(std::string_view name) {
  std::string lower = sql_text::ascii_lower(name);
  return lower == "id" || lower.ends_with("_id");
}

domain::ResultColumn describe(const std::string& name, const std::string& type, const TypeInfo& info, bool key) {
  domain::ResultColumn c;
  c.name = name;
  c.type = type;
  c.kind = info.kind ? domain::ColumnKind::of(*info.kind) : domain::ColumnKind::variant();
  c.nullable = info.nullable;
  c.primary_key = key;
  c.editability = key ? domain::Editability::ReadOnly
                      : (info.degraded ? domain::Editability::Degraded : domain::Editability::Native);
  c.native_type_name = type;
  return c;
}
}  // namespace

ResultShape build_columns(const std::vector<std::pair<std::string, std::string>>& columns) {
  ResultShape shape;
  for (const auto& [name, type] : columns) {
    TypeInfo info = normalize_type(type);
    shape.columns.push_back(describe(name, type, info, key_like(name)));
    shape.kinds.push_back(std::move(info));
  }
  return shape;
}

void convert_row(domain::RowPage& page, const support::json::Document* document, const JsonValue* row,
                 const std::vector<TypeInfo>& kinds) {
  static const JsonValue kNull;
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    const JsonValue& cell = (row != nullptr && i < row->size()) ? (*row)[i] : kNull;
    std::optional<ParamKind> kind = kinds[i].kind;
    bool textual = kind == ParamKind::String || kind == ParamKind::Date || kind == ParamKind::Time ||
                   kind == ParamKind::Datetime || kind == ParamKind::Uuid;
    bool exact = kind == ParamKind::Int64 || kind == ParamKind::Decimal;
    if (cell.is_null()) {
      page.append_null();
    } else if (cell.is_string()) {
      page.append_text(cell.get_ref<const std::string&>());
    } else if (cell.is_number() && (textual || exact)) {
      page.append_text(number_text(document, cell));
    } else if (textual) {
      page.append_text(support::json::write(cell));
    } else if (cell.is_boolean()) {
      page.append_bool(cell.get<bool>());
    } else if (cell.is_number_unsigned()) {
      page.append_uint64(cell.get<std::uint64_t>());
    } else if (cell.is_number_integer()) {
      page.append_int64(cell.get<std::int64_t>());
    } else if (cell.is_number_float()) {
      page.append_double(cell.get<double>());
    } else {
      page.append_raw_json(support::json::write(cell));
    }
  }
  page.end_row();
}

domain::QueryResult build_page(const std::vector<domain::ResultColumn>& columns, domain::RowPage rows,
                               std::uint64_t first_row_index) {
  domain::QueryResult page;
  page.columns = columns;
  page.row_keys = domain::row_keys::build_row_keys(rows, {}, first_row_index);
  page.total_rows = page.rows_in_page = page.page_size = rows.size();
  page.page = 0;
  page.rows = std::move(rows);
  return page;
}

domain::QueryResult to_query_result(const JsonCompactAnswer& answer) {
  ResultShape shape = build_columns(answer.columns);
  domain::RowPage rows;
  rows.reserve(answer.rows.size(), shape.kinds.size());
  for (const JsonValue* row : answer.rows) convert_row(rows, answer.document.get(), row, shape.kinds);
  return build_page(shape.columns, std::move(rows), 0);
}

std::size_t PageBatcher::threshold() const {
  std::size_t t = page_ == 0 ? std::min<std::size_t>(25, chunk_size_)
                  : page_ == 1 ? std::min<std::size_t>(100, chunk_size_)
                               : chunk_size_;
  return std::max<std::size_t>(t, 1);
}

PageAssembler::PageAssembler(std::size_t chunk_size, const std::function<void(const domain::QueryResult&)>& sink)
    : batcher_(chunk_size), sink_(sink),
      reader_({[this](auto header) { shape_ = build_columns(header); },
               [this](const support::json::Document& row) { on_row(row); }}) {}

void PageAssembler::head(long, const HeaderMap& headers) {
  auto it = headers.find("content-encoding");
  if (it == headers.end()) return;
  const std::string& value = it->second;
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c > 0x7E) return;  // not readable text: read the body
  }
  if (sql_text::ascii_lower(value) != "identity") {
    throw lib::AppError(lib::ErrorCode::QUERY_001,
                        fmt::format("ClickHouse sent a compressed stream body ({}); the stream reader needs it "
                                    "uncompressed",
                                    value));
  }
}

void PageAssembler::finish() {
  if (reader_.finish()) {
    sink_(build_page({}, {}, 0));
    return;
  }
  deliver();
}

void PageAssembler::on_row(const support::json::Document& row) {
  convert_row(rows_, &row, &row.root(), shape_.kinds);
  if (rows_.size() >= batcher_.threshold()) {
    deliver();
    batcher_.advance();
  }
}

void PageAssembler::deliver() {
  std::size_t n = rows_.size();
  domain::QueryResult page = build_page(shape_.columns, std::move(rows_), delivered_);
  rows_ = domain::RowPage();
  delivered_ += n;
  sink_(page);
}

}  // namespace quorvelin::providers::clickhouse
