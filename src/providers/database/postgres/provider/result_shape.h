// The shape of one prepared PostgreSQL statement's results: the names of its
// result types (unknown ones asked of the server on the same connection, and
// cached), the column descriptors with their primary keys, the cell decoders,
// and the conversion of fetched rows into result pages.
//
// Internal to the provider; used on blocking-pool threads, one task per connection.
#pragma once

#include <cstddef>
#include <vector>

#include "domain/database/query_result.h"
#include "providers/database/postgres/provider/cell_codec.h"
#include "providers/database/postgres/provider/pg_connection.h"
#include "providers/database/postgres/provider/postgres_provider.h"

namespace quorvelin::providers::postgres {

/// The decoders and column descriptors of one prepared statement's results.
class ResultShape {
 public:
  ResultShape(PgConnection& conn, TypeNameCache& names, const PreparedStatement& statement);
  std::size_t width() const { return decoders_.size(); }
  const std::vector<domain::ResultColumn>& columns() const { return columns_; }
  /// Appends every row of `result` to `rows`.
  void append_rows(const PGresult* result, domain::RowPage& rows) const;
  /// The rows as a result page: columns only when there are rows.
  domain::QueryResult to_result(domain::RowPage rows) const;
  /// to_result for a streamed page: no row keys, which the stream's reader builds
  /// once for the rows it shows.
  domain::QueryResult to_stream_page(domain::RowPage rows) const;

 private:
  std::vector<CellDecoder> decoders_;
  std::vector<domain::ResultColumn> columns_;
};

/// Whether a type has a binary decoder.
bool decodable(Oid oid);

}  // namespace quorvelin::providers::postgres
