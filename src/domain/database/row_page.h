// RowPage: the rows of one result page, as every provider fills them and as the
// page receives them. It is the only row representation between an engine and the
// JSON text the page parses.
//
// Cells live in one flat array with a one-byte type tag each; the bytes of texts,
// blobs and raw JSON live in one arena per page. Filling a page costs no heap
// allocation per cell (only amortised growth of the two buffers), and the page's
// `rows` JSON is written straight from it, once.
//
// The contract a provider fills, one row at a time:
//
//   RowPage page;
//   page.reserve(expected_rows, column_count);      // optional
//   for each engine row:
//     for each column, in column order, exactly one of:
//       page.append_null();
//       page.append_bool(b);
//       page.append_int64(i);  page.append_uint64(u);
//       page.append_double(d);             // NaN and the infinities become null
//       page.append_text(utf8);            // copied; written as a JSON string
//       page.append_bytes(span);           // copied; written as a Base64 string
//       page.append_raw_json(json_text);   // copied; written verbatim
//     page.end_row();
//
// What is written for each cell:
//   null -> null; bool -> true/false; int64/uint64 -> a JSON integer in decimal;
//   double -> the shortest text that reads back as the same double ("2.5", "1.0",
//   "1e+20"); text -> a JSON string (control characters escaped, invalid UTF-8
//   replaced by U+FFFD); bytes -> a JSON string of their standard Base64;
//   raw JSON -> the text itself.
// A provider whose engine reports values the page shows as text (SQLite's integers,
// PostgreSQL's numerics) appends them as text. Raw JSON must be one complete,
// compact JSON array or object (a document column); the page cannot parse the
// result otherwise, so a provider that cannot vouch for the text appends it as text.
//
// Services that inspect cells (row keys, the assistant, exports) read them through
// `RowView` and `CellView`; `CellView::to_json` gives the JSON value the page sees.
//
// Thread safety: a plain value, moved from producer to consumer; no internal
// synchronisation. Views point into the page and are invalidated by any append,
// `truncate` or the page's destruction.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <iterator>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorvelin::domain {

using JsonValue = nlohmann::ordered_json;

enum class CellType : std::uint8_t { Null, Bool, Int64, UInt64, Double, Text, Bytes, RawJson };

namespace detail {
struct Cell {
  union {
    std::int64_t i;
    std::uint64_t u;
    double d;
  } value{};
  // Text, bytes and raw JSON: `value.u` is the offset in the arena, `size` the length.
  std::uint64_t size = 0;
  CellType type = CellType::Null;
  // A text the filler vouched for as needing no escape in JSON, written as it is.
  bool plain = false;
};
}  // namespace detail

/// One cell of a page, read-only.
class CellView {
 public:
  CellView(const detail::Cell& cell, const std::string& arena) : cell_(&cell), arena_(&arena) {}

  CellType type() const { return cell_->type; }
  bool is_null() const { return cell_->type == CellType::Null; }
  /// A text appended with append_plain_text.
  bool plain() const { return cell_->plain; }
  /// Each accessor requires the matching type().
  bool as_bool() const { return cell_->value.u != 0; }
  std::int64_t as_int64() const { return cell_->value.i; }
  std::uint64_t as_uint64() const { return cell_->value.u; }
  double as_double() const { return cell_->value.d; }
  /// The stored bytes of a text, bytes or raw JSON cell; empty for other types.
  std::string_view text() const;
  std::span<const std::uint8_t> bytes() const;

  /// The JSON value the page sees for this cell (bytes as their Base64 text, raw
  /// JSON parsed; raw JSON that does not parse gives its text as a string).
  JsonValue to_json() const;
  /// Appends the cell's JSON text to `out`.
  void write_json(std::string& out) const;

  /// Whether the page sees `value` for this cell.
  friend bool operator==(const CellView& cell, const JsonValue& value) { return cell.to_json() == value; }
  /// The cell's JSON text.
  friend std::ostream& operator<<(std::ostream& out, const CellView& cell);

 private:
  const detail::Cell* cell_;
  const std::string* arena_;
};

/// One row of a page: its cells in column order.
class RowView {
 public:
  RowView(std::span<const detail::Cell> cells, const std::string& arena) : cells_(cells), arena_(&arena) {}

  std::size_t size() const { return cells_.size(); }
  bool empty() const { return cells_.empty(); }
  CellView operator[](std::size_t i) const { return CellView(cells_[i], *arena_); }
  /// Throws std::out_of_range past the last cell.
  CellView at(std::size_t i) const;
  CellView back() const { return (*this)[size() - 1]; }
  /// Appends "[cell,cell,...]" to `out`.
  void write_json(std::string& out) const;

 private:
  std::span<const detail::Cell> cells_;
  const std::string* arena_;
};

class RowPage {
 public:
  class Iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = RowView;
    using difference_type = std::ptrdiff_t;
    Iterator(const RowPage* page, std::size_t row) : page_(page), row_(row) {}
    RowView operator*() const { return (*page_)[row_]; }
    Iterator& operator++() {
      ++row_;
      return *this;
    }
    bool operator==(const Iterator& other) const { return row_ == other.row_; }

   private:
    const RowPage* page_;
    std::size_t row_;
  };

  /// Room for `rows` rows of `cells_per_row` cells and `arena_bytes` bytes of text,
  /// so that a provider that knows its page size fills it without regrowing.
  void reserve(std::size_t rows, std::size_t cells_per_row, std::size_t arena_bytes = 0);

  void append_null() { push(CellType::Null).value.u = 0; }
  void append_bool(bool v) { push(CellType::Bool).value.u = v ? 1 : 0; }
  void append_int64(std::int64_t v) { push(CellType::Int64).value.i = v; }
  void append_uint64(std::uint64_t v) { push(CellType::UInt64).value.u = v; }
  void append_double(double v);
  void append_text(std::string_view utf8) { push_bytes(CellType::Text, utf8); }
  /// append_text for a text the caller has checked holds only bytes 0x20 to 0x7F
  /// other than '"' and '\\' (as support::json::byte_scan::plain_prefix finds them):
  /// the page's JSON is then written without looking at it again.
  void append_plain_text(std::string_view ascii) { push_bytes(CellType::Text, ascii).plain = true; }
  void append_bytes(std::span<const std::uint8_t> bytes) {
    push_bytes(CellType::Bytes, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  }
  void append_raw_json(std::string_view json) { push_bytes(CellType::RawJson, json); }
  /// A JSON value held as a tree: scalars as their typed cells, arrays and objects
  /// as raw JSON. For callers that already hold trees; providers use the calls above.
  void append_json(const JsonValue& value);
  /// append_json for each cell, then end_row().
  void append_json_row(std::span<const JsonValue> cells);
  /// Closes the row made of the cells appended since the previous end_row().
  void end_row() { row_ends_.push_back(cells_.size()); }
  /// Drops the cells appended since the previous end_row(), for a row that turned
  /// out unreadable half-way.
  void discard_open_row();
  /// Appends a whole row copied from another page (or this one).
  void append_row(const RowView& row);

  /// Number of finished rows.
  std::size_t size() const { return row_ends_.size(); }
  /// Cells and bytes of text held, for sizing the buffers a page is written into.
  std::size_t cell_count() const { return cells_.size(); }
  std::size_t text_bytes() const { return arena_.size(); }
  bool empty() const { return row_ends_.empty(); }
  RowView operator[](std::size_t row) const;
  RowView front() const { return (*this)[0]; }
  RowView back() const { return (*this)[size() - 1]; }
  /// Throws std::out_of_range past the last row.
  RowView at(std::size_t row) const;
  Iterator begin() const { return Iterator(this, 0); }
  Iterator end() const { return Iterator(this, size()); }

  /// Keeps the first `n` rows (no-op when there are fewer).
  void truncate(std::size_t n);
  void clear();

  /// Appends the page's rows as a JSON array of arrays to `out`.
  void write_json(std::string& out) const;
  JsonValue to_json() const;

  /// Same rows with the same cell types and values (texts by bytes).
  bool operator==(const RowPage& other) const;

 private:
  detail::Cell& push(CellType type) {
    auto& cell = cells_.emplace_back();
    cell.type = type;
    return cell;
  }
  detail::Cell& push_bytes(CellType type, std::string_view bytes) {
    auto& cell = push(type);
    cell.value.u = arena_.size();
    cell.size = bytes.size();
    arena_.append(bytes);
    return cell;
  }

  std::vector<detail::Cell> cells_;
  std::vector<std::size_t> row_ends_;
  std::string arena_;
};

}  // namespace quorvelin::domain
