// From ClickHouse answers to result pages. This is the one place that builds result
// rows, so that the row representation can change here alone.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "domain/database/query_result.h"
#include "providers/database/clickhouse/provider/http.h"
#include "providers/database/clickhouse/provider/type_registry.h"

namespace quorvelin::providers::clickhouse {

struct ResultShape {
  std::vector<domain::ResultColumn> columns;
  std::vector<TypeInfo> kinds;
};

ResultShape build_columns(const std::vector<std::pair<std::string, std::string>>& columns);
/// Appends one row's cells by the column kinds: 64-bit integers and decimals always
/// as text with every digit, textual kinds always as strings.
void convert_row(domain::RowPage& page, const support::json::Document* document, const domain::JsonValue* row,
                 const std::vector<TypeInfo>& kinds);
/// Appends one streamed data line (one JSON array) as a row, converted as
/// convert_row does. False, with the page unchanged, when the line is not one JSON
/// array.
bool append_row_line(domain::RowPage& page, std::string_view line, const std::vector<TypeInfo>& kinds);
/// How the columns of an answer in the line format are read: a non-empty entry of
/// `types` stands for the type the server names for that column, one of `names`
/// for its name (see float_text_read); a set entry of `alternatives` marks a Variant
/// or Dynamic column read as [active type, value, elements…]
/// (TypeInfo::float_alternatives); `mark` shows such cells with their active type
/// (TypeInfo::mark_active_type).
struct ColumnReading {
  std::vector<std::string> types;
  std::vector<std::string> names;
  std::vector<std::optional<std::vector<std::string>>> alternatives;
  bool mark = false;
};
/// The shape of a result from the server's names and types, read as `reading` says.
ResultShape header_shape(std::vector<std::pair<std::string, std::string>> header, const ColumnReading& reading);
domain::QueryResult build_page(const std::vector<domain::ResultColumn>& columns, domain::RowPage rows,
                               std::uint64_t first_row_index);
domain::QueryResult to_query_result(const JsonCompactAnswer& answer);
/// The whole body of a JSONCompactEachRowWithNamesAndTypes answer as one page,
/// cells as append_row_line reads them. That format keeps a String's bytes, which
/// JSONCompact replaces when they are not UTF-8. Throws QUERY_001 for a body that
/// is not that format or carries the server's error. A non-empty entry of `types`
/// stands for the type the server names for that column, and one of `names` for its
/// name (see float_text_read).
/// A set entry of `alternatives` marks a Variant or Dynamic column read as
/// [active type, value, elements…] (TypeInfo::float_alternatives); `mark` shows
/// such cells with their active type (TypeInfo::mark_active_type).
domain::QueryResult each_row_result(std::string_view body, const std::vector<std::string>& types = {},
                                    const std::vector<std::string>& names = {},
                                    const std::vector<std::optional<std::vector<std::string>>>& alternatives = {},
                                    bool mark = false);
/// The format each_row_result reads.
inline constexpr std::string_view kEachRowFormat = "JSONCompactEachRowWithNamesAndTypes";

/// Page sizes of a streamed read: 25, then 100, then the chunk size (each at most
/// the chunk size, at least 1).
class PageBatcher {
 public:
  explicit PageBatcher(std::size_t chunk_size) : chunk_size_(chunk_size) {}
  std::size_t threshold() const;
  void advance() { ++page_; }

 private:
  std::size_t chunk_size_;
  std::size_t page_ = 0;
};

/// Asked with a streamed answer's columns before any of its rows: true stops the
/// read there, before any page (the columns are then read otherwise).
using HeaderVeto = std::function<bool(const ResultShape&)>;

/// Turns a streamed answer into pages as its lines arrive and hands each page to
/// the sink: 25 rows, 100, then the chunk size, the last page with what is left.
/// Streamed pages carry no row keys: whoever shows them keys them once. The sink
/// may take the page's rows; the next page then gets buffers of its own. The
/// columns are read as `reading` says; a `veto` that answers true for them throws
/// HeaderVetoed from the header, before any page.
class PageAssembler final : public BodyConsumer {
 public:
  PageAssembler(std::size_t chunk_size, std::function<void(domain::QueryResult&)> sink, ColumnReading reading = {},
                HeaderVeto veto = {});
  /// Refuses a compressed body.
  void head(long status, const HeaderMap& headers) override;
  void chunk(std::string_view bytes) override { reader_.feed(bytes); }
  /// The last page (possibly empty), or one empty result for an empty body.
  void finish();

 private:
  bool on_row(std::string_view line);
  void deliver();

  PageBatcher batcher_;
  std::function<void(domain::QueryResult&)> sink_;
  ColumnReading reading_;
  HeaderVeto veto_;
  StreamReader reader_;
  ResultShape shape_;
  domain::RowPage rows_;
  std::uint64_t delivered_ = 0;
};

/// Performs a streamed request with receiving and scanning on a thread of their own,
/// at most a few pages ahead of the sink, which runs on the calling thread in page
/// order; so the sink's work overlaps the transfer. Pages, errors and their order
/// are those of PageAssembler fed on one thread. A sink that throws stops the
/// transfer (through the request's abort flag) and its error is rethrown. The
/// reading thread has ended when this returns. Empty for a 2xx answer; otherwise
/// the answer, read whole. The columns are read as `reading` says; where `veto`
/// answers true for them, nothing reaches the sink and `vetoed` is set.
std::optional<Response> stream_pages(const HttpClient& client, Request request, std::size_t chunk_size,
                                     const std::function<void(const domain::QueryResult&)>& sink,
                                     const ColumnReading& reading = {}, const HeaderVeto& veto = {},
                                     bool* vetoed = nullptr);

/// Thrown by a PageAssembler whose veto refused the answer's columns.
struct HeaderVetoed {};

}  // namespace quorvelin::providers::clickhouse
