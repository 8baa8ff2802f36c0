/*
 * Lays a Redis reply out as a table for the console. The command word picks the columns and the
 * way the reply is cut into rows; the cells come from reply_to_json or, for INFO, from splitting
 * the report into lines. Each branch ends in make_page, which adds the row keys and counts, and
 * commands without a layout of their own get a single "result" cell.
 */
#include "providers/database/redis/provider/result_pages.h"

#include "providers/database/redis/provider/reply_cells.h"
#include "providers/database/redis/provider/text.h"

namespace quorvelin::providers::redis {

using domain::Editability;
using domain::JsonValue;
using resp::Reply;
using resp::ReplyKind;

// The string type describes the column, not its cells: the integer 4 from INCR stays a JSON number
// under a STRING column.
domain::ResultColumn redis_helpers::text_column(std::string name, bool nullable, bool primary_key, bool unique,
                                                Editability editability) {
  domain::ResultColumn c;
  c.name = std::move(name);
  c.type = "string";
  c.kind = domain::ColumnKind::of(domain::ParamKind::String);
  c.native_type_name = "STRING";
  c.nullable = nullable;
  c.primary_key = primary_key;
  c.unique = unique;
  c.editability = editability;
  return c;
}

domain::QueryResult redis_helpers::make_page(std::vector<domain::ResultColumn> columns,
                                             std::vector<std::vector<JsonValue>> rows) {
  domain::QueryResult page;
  page.contract_version = 1;
  page.columns = std::move(columns);
  for (const auto& r : rows) page.rows.append_json_row(r);
  // Row keys are computed from the stored rows and the columns, so both must be in place first.
  page.row_keys = domain::row_keys::build_row_keys(page.rows, page.columns, 0);
  page.total_rows = page.rows.size();
  page.page_size = page.rows.size();
  page.rows_in_page = 0;
  page.page = 1;
  page.kind = domain::StatementKind::Unknown;
  page.is_read_only = false;
  return page;
}

domain::QueryResult redis_helpers::build_typed_result(std::string_view line, Reply reply) {
  // Upper-casing lets "hgetall h" match "HGETALL". It alters the key names too, so these words
  // serve only to pick the layout.
  const std::vector<std::string> words = text::split_whitespace(text::upper(line));
  const std::string command = words.empty() ? std::string() : words[0];
  using Rows = std::vector<std::vector<JsonValue>>;
  Rows rows;
  auto each_element = [&] {
    if (reply.kind == ReplyKind::kArray) {
      for (const Reply& e : reply.elements) rows.push_back({reply_to_json(e)});
    } else {
      // Any other kind, such as an error, becomes one row, so a WRONGTYPE reply to LRANGE stays
      // visible.
      rows.push_back({reply_to_json(reply)});
    }
  };
  if (command == "GET") {
    rows.push_back({reply_to_json(reply)});
    return make_page({text_column("value", true, false, false, Editability::Native)}, std::move(rows));
  }
  if (command == "HGETALL") {
    if (reply.kind == ReplyKind::kArray || reply.kind == ReplyKind::kMap) {
      // The bound i + 1 skips a last field that has no value: three elements give one row.
      for (std::size_t i = 0; i + 1 < reply.elements.size(); i += 2)
        rows.push_back({reply_to_json(reply.elements[i]), reply_to_json(reply.elements[i + 1])});
    }
    return make_page({text_column("field", false, true, true, Editability::ReadOnly),
                      text_column("value", true, false, false, Editability::Native)},
                     std::move(rows));
  }
  if (command == "KEYS" || command == "SCAN") {
    each_element();
    return make_page({text_column("key", false, false, true, Editability::ReadOnly)}, std::move(rows));
  }
  if (command == "INFO") {
    std::string body;
    if (reply.kind == ReplyKind::kBulkString) body = text::lossy_utf8(reply.str);
    else if (reply.kind == ReplyKind::kSimpleString) body = reply.str;
    std::size_t start = 0;
    while (start < body.size()) {
      std::size_t end = body.find('\n', start);
      if (end == std::string::npos) end = body.size();
      std::string_view l(body.data() + start, end - start);
      if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
      // Moving on must come before the continue below, or a skipped line would be read again
      // without end.
      start = end + 1;
      const auto colon = l.find(':');
      if (l.empty() || l[0] == '#' || colon == std::string_view::npos) continue;
      // Only the first colon splits, so a value may contain more of them. The cells copy their
      // text because l points into body, which ends with this branch.
      rows.push_back({JsonValue(std::string(l.substr(0, colon))), JsonValue(std::string(l.substr(colon + 1)))});
    }
    return make_page({text_column("property", false, false, true, Editability::ReadOnly),
                      text_column("value", false, false, false, Editability::ReadOnly)},
                     std::move(rows));
  }
  if (command == "LRANGE") {
    each_element();
    return make_page({text_column("value", false, false, false, Editability::Native)}, std::move(rows));
  }
  if (command == "ZRANGE" || command == "SMEMBERS") {
    each_element();
    // Members of a set are distinct, but ZRANGE with WITHSCORES puts scores in the same column,
    // where values can repeat.
    return make_page({text_column("member", false, false, command == "SMEMBERS", Editability::ReadOnly)},
                     std::move(rows));
  }
  rows.push_back({reply_to_json(reply)});
  return make_page({text_column("result", true, false, false, Editability::ReadOnly)}, std::move(rows));
}

}  // namespace quorvelin::providers::redis
