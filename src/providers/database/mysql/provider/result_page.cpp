#include "providers/database/mysql/provider/result_page.h"

#include <algorithm>
#include <string>
#include <string_view>

#include "base/crypto/base64.h"
#include "domain/database/read_bounds.h"
#include "providers/database/mysql/provider/schema_loader.h"
#include "providers/database/utils/sql/sql_text.h"

namespace quorvelin::providers::mysql::helpers {
namespace {

using domain::JsonValue;

}  // namespace

domain::ResultColumn result_column(const ColumnMeta& c) {
  domain::ResultColumn rc;
  rc.name = c.name;
  rc.type = sql_text::ascii_upper(c.type_name);
  rc.nullable = true;
  rc.primary_key = c.primary_key;
  rc.source = c.source;
  auto kind = schema_loader::lookup_param_kind(rc.type);
  rc.kind = domain::ColumnKind::of(kind ? kind->param_kind : domain::ParamKind::String);
  // The server's text of a value reads back as that value, key columns included
  // (an edit names its row by the old key). A geometry is shown as its text, which
  // is not how it is written; NULL and unknown fields are no stored type.
  const bool stored_as_shown = c.value_class != ValueClass::Geometry && c.value_class != ValueClass::Null &&
                               c.value_class != ValueClass::Other;
  rc.editability = stored_as_shown ? domain::Editability::Native : domain::Editability::ReadOnly;
  return rc;
}

namespace {

// Rows to a result page, each cell appended by `append`: the columns (none
// without rows), the cells, row keys; page 0.
template <class AppendCell>
domain::QueryResult rows_to_page(const std::vector<ColumnMeta>& columns, const std::vector<RawRow>& rows,
                                 AppendCell&& append) {
  std::vector<CellRead> reads;
  reads.reserve(columns.size());
  for (const ColumnMeta& c : columns) reads.push_back(cell_read(c));
  domain::RowPage page;
  for (const RawRow& raw : rows) {
    for (std::size_t i = 0; i < raw.size() && i < columns.size(); ++i) append(page, columns[i], reads[i], raw[i]);
    page.end_row();
  }
  return page_result(columns, std::move(page));
}

// The cut of a value of which only the first bytes were fetched, in the words
// domain::append_cut_cell uses for a whole one.
std::string cut_partial(const ColumnMeta& c, const RawCell& cell, std::size_t cell_chars) {
  const auto more = [](std::uint64_t n) { return "... [" + std::to_string(n) + " more chars]"; };
  std::string_view prefix = cell.bytes;
  if (c.value_class != ValueClass::Bytes) {
    std::size_t chars = 0, cut = prefix.size();
    for (std::size_t i = 0; i < prefix.size(); ++i) {
      if ((static_cast<unsigned char>(prefix[i]) & 0xC0) == 0x80) continue;
      if (chars == cell_chars) {
        cut = i;
        break;
      }
      ++chars;
    }
    std::string text(prefix.substr(0, cut));
    if (chars == cell_chars && is_valid_utf8(text) && cell.full_chars > cell_chars) {
      return text + more(cell.full_chars - cell_chars);
    }
  }
  std::string text = lib::base64::encode(byte_span(prefix));
  text.resize(std::min(text.size(), cell_chars));
  return text + more((cell.full_length + 2) / 3 * 4 - text.size());
}

}  // namespace

domain::QueryResult page_result(const std::vector<ColumnMeta>& columns, domain::RowPage rows) {
  domain::QueryResult result;
  if (!rows.empty()) {
    result.columns.reserve(columns.size());
    for (const ColumnMeta& c : columns) result.columns.push_back(result_column(c));
  }
  result.rows = std::move(rows);
  result.row_keys = domain::row_keys::build_row_keys(result.rows, result.columns, 0);
  result.total_rows = result.rows.size();
  result.page_size = result.rows.size();
  result.rows_in_page = 0;
  result.page = 0;
  return result;
}

domain::QueryResult row_to_json(const std::vector<ColumnMeta>& columns, std::vector<RawRow> rows) {
  return rows_to_page(columns, rows,
                      [](domain::RowPage& out, const ColumnMeta& column, CellRead how, const RawCell& cell) {
                        append_cell(out, column, how, CellRef::of(cell));
                      });
}

domain::QueryResult row_to_cut_json(const std::vector<ColumnMeta>& columns, std::vector<RawRow> rows,
                                    std::size_t cell_chars) {
  domain::RowPage one;
  return rows_to_page(columns, rows, [&](domain::RowPage& out, const ColumnMeta& column, CellRead how,
                                        const RawCell& cell) {
    if (cell.form == RawCell::Form::Bytes && cell.full_length > cell.bytes.size() && cell_chars != 0) {
      out.append_text(cut_partial(column, cell, cell_chars));
      return;
    }
    one.clear();
    append_cell(one, column, how, CellRef::of(cell));
    one.end_row();
    domain::append_cut_cell(out, one[0][0], cell_chars);
  });
}

}  // namespace quorvelin::providers::mysql::helpers
