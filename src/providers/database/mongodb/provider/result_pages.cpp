/*
 * Turns BSON documents and command replies into result pages with typed columns, cells and row
 * keys. Replies enter through reply_to_result, which either drains a cursor into documents or
 * builds a one-column page, while streamed batches enter through batch_to_page. Both document
 * paths settle the column names first, then fill the cells by name in rows_for_columns and finish
 * in page_from. The _id column comes first when names are taken from documents, and rows also
 * record their own field order where it differs from the columns.
 */
#include "providers/database/mongodb/provider/result_pages.h"

#include <algorithm>
#include <cmath>

#include "providers/database/mongodb/provider/bson_fields.h"
#include "providers/database/mongodb/provider/cursors.h"
#include "providers/database/mongodb/provider/driver_errors.h"
#include "providers/database/mongodb/provider/ejson.h"

namespace quorvelin::providers::mongodb::mongo_helpers {

using bson_fields::get_field;
using bson_fields::subdocument;

// The set is already sorted, so the result is _id first and the other names in byte order.
std::vector<std::string> order_field_names(const std::set<std::string>& names) {
  std::vector<std::string> out;
  if (names.count("_id")) out.push_back("_id");
  for (const auto& n : names)
    if (n != "_id") out.push_back(n);
  return out;
}

// A field may hold a different BSON type in each document, so the columns are variant and
// nullable. _id is the primary key and read-only, because the server does not allow it to change
// on an existing document.
std::vector<domain::ResultColumn> columns_for_names(const std::vector<std::string>& names) {
  std::vector<domain::ResultColumn> cols;
  cols.reserve(names.size());
  for (const auto& n : names) {
    domain::ResultColumn c;
    c.name = n;
    c.type = "VARIANT";
    c.kind = domain::ColumnKind::variant();
    c.nullable = true;
    c.primary_key = c.unique = n == "_id";
    c.editability = n == "_id" ? domain::Editability::ReadOnly : domain::Editability::Native;
    cols.push_back(std::move(c));
  }
  return cols;
}

namespace {
// Writes one BSON value as a cell. Text, booleans and nulls look the same in both modes; numbers
// become plain cells just in relaxed mode and otherwise go out as extended JSON, which keeps
// int32, int64 and double apart.
void append_cell(const bson_iter_t& it, domain::RowPage& rows, bool relaxed, std::string& scratch) {
  switch (bson_iter_type(&it)) {
    case BSON_TYPE_UTF8: {
      std::uint32_t len = 0;
      const char* s = bson_iter_utf8(&it, &len);
      // Uses the stored length, so a string with an embedded zero byte is kept whole.
      rows.append_text(std::string_view(s, len));
      return;
    }
    case BSON_TYPE_BOOL:
      rows.append_bool(bson_iter_bool(&it));
      return;
    case BSON_TYPE_NULL:
      rows.append_null();
      return;
    case BSON_TYPE_INT32:
      if (relaxed) {
        rows.append_int64(bson_iter_int32(&it));
        return;
      }
      break;
    case BSON_TYPE_INT64:
      if (relaxed) {
        rows.append_int64(bson_iter_int64(&it));
        return;
      }
      break;
    case BSON_TYPE_DOUBLE:
      // NaN and the infinities cannot be written as JSON numbers, so even in relaxed mode they
      // drop to the extended JSON below.
      if (relaxed && std::isfinite(bson_iter_double(&it))) {
        rows.append_double(bson_iter_double(&it));
        return;
      }
      break;
    default:
      break;
  }
  scratch.clear();
  ejson::write_value(it, scratch, relaxed);
  rows.append_raw_json(scratch);
}
}  // namespace

// Fills one row per document in two passes: the first walks the document and notes where each
// wanted field lies, the second writes the cells in column order. Fields outside names are ignored
// and absent ones become null. If fields is given, it receives one entry per document.
void rows_for_columns(const std::vector<BsonDocument>& docs, const std::vector<std::string>& names,
                      domain::RowPage& rows, bool relaxed, domain::RowFields* fields) {
  rows.reserve(docs.size(), names.size());
  std::string scratch;
  // Element offsets per column: bson_iter_t itself is over-aligned for containers.
  struct Found {
    std::uint32_t off = 0;
    std::uint32_t key_len = 0;
    bool present = false;
  };
  std::vector<Found> found(names.size());
  // A stored null and a missing field are both null cells: the order of the columns
  // each document holds tells them apart, and keeps the document's own field order.
  std::vector<std::uint32_t> order;
  bool any_differs = false;
  if (fields) {
    fields->clear();
    fields->reserve(docs.size());
  }
  for (const auto& d : docs) {
    // The offsets belong to one document's buffer, so the marks are cleared before the next
    // document is scanned.
    for (auto& f : found) f.present = false;
    order.clear();
    bson_t v = d.view();
    bson_iter_t it;
    if (bson_iter_init(&it, &v)) {
      while (bson_iter_next(&it)) {
        const char* key = bson_iter_key(&it);
        for (std::size_t i = 0; i < names.size(); ++i) {
          // The first occurrence of a key fills its column; with unique names, a repeated key
          // later in the same document is ignored.
          if (!found[i].present && names[i] == key) {
            found[i] = Found{it.off, bson_iter_key_len(&it), true};
            order.push_back(static_cast<std::uint32_t>(i));
            break;
          }
        }
      }
    }
    if (fields) {
      // For columns _id, a, b a document with all three in that order needs no entry. One holding
      // just _id and b gives [0, 2], and one stored as _id, b, a gives [0, 2, 1]; both are
      // recorded.
      bool in_column_order = order.size() == names.size();
      for (std::size_t i = 0; in_column_order && i < order.size(); ++i) in_column_order = order[i] == i;
      if (in_column_order) {
        fields->emplace_back(std::nullopt);
      } else {
        fields->emplace_back(order);
        any_differs = true;
      }
    }
    for (std::size_t i = 0; i < names.size(); ++i) {
      bson_iter_t cell;
      // Jumps straight back to the field at its saved offset instead of searching the document
      // again for each column.
      if (found[i].present &&
          bson_iter_init_from_data_at_offset(&cell, d.data(), d.size(), found[i].off, found[i].key_len))
        append_cell(cell, rows, relaxed, scratch);
      else
        rows.append_null();
    }
    rows.end_row();
  }
  // When every row follows the column order the list says nothing, so it is emptied; an empty list
  // therefore means no row differs.
  if (fields && !any_differs) fields->clear();
}

namespace {
domain::QueryResult page_from(std::vector<domain::ResultColumn> cols, domain::RowPage rows, std::uint64_t first_row,
                              domain::RowFields fields = {}) {
  domain::QueryResult r;
  r.columns = std::move(cols);
  r.rows = std::move(rows);
  r.row_fields = std::move(fields);
  // Keys are built from the moved-in rows and columns, so this must follow the assignments above.
  // first_row is the number of rows already delivered ahead of this page.
  r.row_keys = domain::row_keys::build_row_keys(r.rows, r.columns, first_row);
  // The total is just what this page holds, not a count of the collection.
  r.total_rows = r.page_size = r.rows.size();
  r.rows_in_page = 0;
  r.page = 1;
  return r;
}
}  // namespace

// Collects each field name once, in order of first appearance across the documents.
std::vector<std::string> names_in_document_order(const std::vector<BsonDocument>& docs) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& d : docs) {
    bson_t v = d.view();
    bson_iter_t it;
    if (!bson_iter_init(&it, &v)) continue;
    while (bson_iter_next(&it)) {
      if (seen.insert(bson_iter_key(&it)).second) out.emplace_back(bson_iter_key(&it));
    }
  }
  const auto id = std::find(out.begin(), out.end(), "_id");
  // Moves _id to the front without disturbing the rest: a, b, _id, c becomes _id, a, b, c.
  if (id != out.end()) std::rotate(out.begin(), id, id + 1);
  return out;
}

// Orders a known set of names by how the documents show them, then appends those the documents
// lack in their given order. Names c, a, _id with a single document {_id, a} give _id, a, c. A
// document field not in names is left out, and duplicates collapse to one.
std::vector<std::string> in_document_order(const std::vector<BsonDocument>& docs, const std::vector<std::string>& names) {
  const std::set<std::string> wanted(names.begin(), names.end());
  std::vector<std::string> out;
  std::set<std::string> placed;
  for (auto& name : names_in_document_order(docs)) {
    if (wanted.contains(name) && placed.insert(name).second) out.push_back(std::move(name));
  }
  for (const auto& name : names) {
    if (placed.insert(name).second) out.push_back(name);
  }
  return out;
}

domain::QueryResult documents_to_result(const std::vector<BsonDocument>& docs, bool relaxed) {
  // With no documents there are no field names to go by, so the result has no columns either.
  if (docs.empty()) return domain::QueryResult{};
  // The documents' own field order (the first document's, then fields seen later),
  // _id first: a document rebuilt from the columns and written back keeps its order.
  auto ordered = names_in_document_order(docs);
  domain::RowPage rows;
  domain::RowFields fields;
  rows_for_columns(docs, ordered, rows, relaxed, &fields);
  return page_from(columns_for_names(ordered), std::move(rows), 0, std::move(fields));
}

// With fixed columns each page has the same layout, even one without rows. Without them the
// columns come from this batch and may differ from page to page.
domain::QueryResult batch_to_page(const std::vector<BsonDocument>& docs,
                                  const std::optional<std::vector<std::string>>& columns, std::uint64_t rows_sent,
                                  bool relaxed) {
  if (!columns) {
    auto page = documents_to_result(docs, relaxed);
    // documents_to_result numbers its rows from 0, so a later page needs its keys rebuilt from the
    // running row count.
    if (rows_sent) page.row_keys = domain::row_keys::build_row_keys(page.rows, page.columns, rows_sent);
    return page;
  }
  domain::RowPage rows;
  domain::RowFields fields;
  rows_for_columns(docs, *columns, rows, relaxed, &fields);
  return page_from(columns_for_names(*columns), std::move(rows), rows_sent, std::move(fields));
}

domain::QueryResult single_column_result(const std::string& name, const std::string& type, bool unique,
                                         domain::RowPage rows) {
  domain::ResultColumn c;
  c.name = name;
  c.type = type;
  if (type == "INTEGER") c.kind = domain::ColumnKind::of(domain::ParamKind::Int64);
  else if (type == "STRING") c.kind = domain::ColumnKind::of(domain::ParamKind::String);
  else c.kind = domain::ColumnKind::variant();
  c.nullable = false;
  c.unique = unique;
  c.editability = domain::Editability::ReadOnly;
  return page_from({std::move(c)}, std::move(rows), 0);
}

// Picks the reply shape by command kind and throws when the part it needs is missing. The session
// must be the one the command ran in, since draining the cursor may fetch more batches.
domain::QueryResult reply_to_result(const BsonDocument& reply, const ShellCommand& command,
                                    const CommandTarget& target, Session* session) {
  const auto& v = command.v;
  if (std::holds_alternative<ShellCommand::Find>(v) || std::holds_alternative<ShellCommand::FindOne>(v) ||
      std::holds_alternative<ShellCommand::Aggregate>(v) || std::holds_alternative<ShellCommand::GetIndexes>(v)) {
    auto cursor = subdocument(reply, "cursor");
    if (!cursor) throw query_error("Missing cursor in response");
    bool capped = false;
    auto docs = drain_cursor(*cursor, target, session, &capped);
    auto page = documents_to_result(docs);
    // A capped read must not look complete.
    if (capped) page.auto_limit_applied = kReadCap;
    return page;
  }
  if (std::holds_alternative<ShellCommand::CountDocuments>(v) ||
      std::holds_alternative<ShellCommand::EstimatedDocumentCount>(v)) {
    domain::RowPage rows;
    // The count arrives as a single number in n and becomes a page of one row.
    rows.append_int64(mongo_command::reply_count(reply, "n"));
    rows.end_row();
    return single_column_result("count", "INTEGER", false, std::move(rows));
  }
  if (auto* d = command.as<ShellCommand::Distinct>()) {
    bson_iter_t it;
    bson_iter_t child;
    if (!get_field(reply, "values", it) || !BSON_ITER_HOLDS_ARRAY(&it) || !bson_iter_recurse(&it, &child))
      throw query_error("Missing values in distinct response");
    domain::RowPage rows;
    std::string scratch;
    while (bson_iter_next(&child)) {
      // Cells are written in canonical form, so values that differ only in numeric type remain
      // distinguishable.
      append_cell(child, rows, false, scratch);
      rows.end_row();
    }
    // The column takes the name of the queried field and is marked unique because distinct returns
    // each value once.
    return single_column_result(d->key, "VARIANT", true, std::move(rows));
  }
  if (std::holds_alternative<ShellCommand::ListDatabases>(v)) {
    bson_iter_t it;
    bson_iter_t child;
    if (!get_field(reply, "databases", it) || !BSON_ITER_HOLDS_ARRAY(&it) || !bson_iter_recurse(&it, &child))
      throw query_error("Missing databases in response");
    domain::RowPage rows;
    while (bson_iter_next(&child)) {
      bson_iter_t name;
      // An entry without a string name adds no row, so the page can have fewer rows than the reply
      // has entries.
      if (BSON_ITER_HOLDS_DOCUMENT(&child) && bson_iter_recurse(&child, &name) && bson_iter_find(&name, "name") &&
          BSON_ITER_HOLDS_UTF8(&name)) {
        rows.append_text(bson_iter_utf8(&name, nullptr));
        rows.end_row();
      }
    }
    return single_column_result("database", "STRING", true, std::move(rows));
  }
  if (std::holds_alternative<ShellCommand::ListCollections>(v)) {
    auto cursor = subdocument(reply, "cursor");
    if (!cursor) throw query_error("Missing cursor in response");
    // Collection names arrive through a cursor as well, unlike the plain array of database names,
    // so there may be further batches to fetch.
    auto docs = drain_cursor(*cursor, target, session, nullptr);
    domain::RowPage rows;
    for (const auto& d : docs) {
      bson_iter_t name;
      if (get_field(d, "name", name) && BSON_ITER_HOLDS_UTF8(&name)) {
        rows.append_text(bson_iter_utf8(&name, nullptr));
        rows.end_row();
      }
    }
    return single_column_result("collection", "STRING", true, std::move(rows));
  }
  throw query_error("Unexpected command type for query result");
}

}  // namespace quorvelin::providers::mongodb::mongo_helpers
