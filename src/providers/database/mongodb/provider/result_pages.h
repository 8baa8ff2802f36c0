// Result pages of the MongoDB provider: the columns of a set of documents, in the
// documents' own field order with _id first, their rows as canonical (or relaxed)
// Extended JSON cells, and the page of a read command's reply.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "domain/database/query_result.h"
#include "providers/database/mongodb/command/bson_value.h"
#include "providers/database/mongodb/command/parser.h"
#include "providers/database/mongodb/provider/command_runner.h"

namespace quorvelin::providers::mongodb::mongo_helpers {

std::vector<std::string> order_field_names(const std::set<std::string>& names);
/// The field names of the documents in the order they first appear, _id first.
std::vector<std::string> names_in_document_order(const std::vector<BsonDocument>& docs);
/// `names` (a field union, which has no order) reordered as the documents have them;
/// names none of the documents has keep their place after those.
std::vector<std::string> in_document_order(const std::vector<BsonDocument>& docs, const std::vector<std::string>& names);
std::vector<domain::ResultColumn> columns_for_names(const std::vector<std::string>& names);
/// Rows of the documents for the columns, canonical cells (relaxed when asked). A
/// field a document lacks is a null cell; `fields`, when given, gets per document the
/// columns it holds in its own field order (see `QueryResult::row_fields`), and is
/// left empty when every document holds every column in column order.
void rows_for_columns(const std::vector<BsonDocument>& docs, const std::vector<std::string>& names,
                      domain::RowPage& rows, bool relaxed, domain::RowFields* fields = nullptr);
domain::QueryResult documents_to_result(const std::vector<BsonDocument>& docs, bool relaxed = false);
domain::QueryResult batch_to_page(const std::vector<BsonDocument>& docs,
                                  const std::optional<std::vector<std::string>>& columns, std::uint64_t rows_sent,
                                  bool relaxed);
domain::QueryResult single_column_result(const std::string& name, const std::string& type, bool unique,
                                         domain::RowPage rows);
/// The page of a read command's reply (cursors followed to 10,000 documents).
domain::QueryResult reply_to_result(const BsonDocument& reply, const ShellCommand& command,
                                    const CommandTarget& target, Session* session);

}  // namespace quorvelin::providers::mongodb::mongo_helpers
