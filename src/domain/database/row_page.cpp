/*
 * Stores a page in three growing buffers, the cells, the cell index at which each row ends, and an
 * arena of text bytes, and turns them into JSON. A row counts only once its end is recorded; cells
 * after the last end form an open row that the writers leave out. Text cells hold offsets, not
 * pointers, so the arena may move as it grows. These offsets rise in cell order, which truncate
 * and discard_open_row rely on. JSON text from cells, rows and whole pages goes through one cell
 * writer, while to_json builds a tree.
 */
#include "domain/database/row_page.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <ostream>
#include <stdexcept>

#include "domain/database/json_text.h"
#include "base/crypto/base64.h"

namespace quorvelin::domain {

// An empty text added last has an offset equal to the arena's size, which substr accepts, giving
// an empty view.
std::string_view CellView::text() const {
  switch (cell_->type) {
    case CellType::Text:
    case CellType::Bytes:
    case CellType::RawJson: return std::string_view(*arena_).substr(cell_->value.u, cell_->size);
    default: return {};
  }
}

std::span<const std::uint8_t> CellView::bytes() const {
  auto t = text();
  return {reinterpret_cast<const std::uint8_t*>(t.data()), t.size()};
}

JsonValue CellView::to_json() const {
  switch (cell_->type) {
    case CellType::Null: return JsonValue(nullptr);
    case CellType::Bool: return JsonValue(as_bool());
    case CellType::Int64: return JsonValue(as_int64());
    case CellType::UInt64: return JsonValue(as_uint64());
    case CellType::Double: return JsonValue(as_double());
    case CellType::Text: return JsonValue(std::string(text()));
    case CellType::Bytes: return JsonValue(lib::base64::encode(bytes()));
    case CellType::RawJson: {
      // The last argument turns exceptions off, so text that does not parse comes back as a
      // discarded value.
      auto parsed = JsonValue::parse(text(), nullptr, false);
      return parsed.is_discarded() ? JsonValue(std::string(text())) : parsed;
    }
  }
  return JsonValue(nullptr);
}

namespace {

// Short pieces (separators, quotes, null, booleans, integers) gathered on the stack
// and appended together, so a row of small cells costs a few appends instead of
// several per cell.
class Pending {
 public:
  // `out` must outlive this object, and its content is complete only after flush() or the
  // destructor.
  explicit Pending(std::string& out) : out_(out) {}
  ~Pending() { flush(); }
  void put(char c) {
    room(1);
    buffer_[size_++] = c;
  }
  // The text must fit in the 128 bytes of `buffer_`, as room() only empties the buffer and cannot
  // enlarge it. Callers pass literals or texts of at most 64 bytes.
  void put(std::string_view text) {
    room(text.size());
    std::memcpy(buffer_ + size_, text.data(), text.size());
    size_ += text.size();
  }
  template <class Integer>
  void number(Integer v) {
    // 20 characters is the longest a 64-bit integer gets, as in -9223372036854775808, so to_chars
    // cannot run out of space.
    room(24);
    size_ = static_cast<std::size_t>(std::to_chars(buffer_ + size_, buffer_ + sizeof buffer_, v).ptr - buffer_);
  }
  /// Everything gathered so far, written: `out` may be appended to directly.
  std::string& flush() {
    out_.append(buffer_, size_);
    size_ = 0;
    return out_;
  }

 private:
  void room(std::size_t n) {
    if (size_ + n > sizeof buffer_) flush();
  }
  std::string& out_;
  char buffer_[128];
  std::size_t size_ = 0;
};

// One cell's JSON text; the loop every page's rows are written through.
inline void write_cell(Pending& out, const detail::Cell& cell, const std::string& arena) {
  switch (cell.type) {
    case CellType::Null: out.put("null"); return;
    case CellType::Bool: out.put(cell.value.u != 0 ? std::string_view("true") : std::string_view("false")); return;
    case CellType::Int64: out.number(cell.value.i); return;
    case CellType::UInt64: out.number(cell.value.u); return;
    // Flushing first keeps the order: the number is appended to the string directly and would
    // otherwise land before the pieces still waiting in the buffer.
    case CellType::Double: json_text::append_double(out.flush(), cell.value.d); return;
    case CellType::Text: {
      const std::string_view text(arena.data() + cell.value.u, cell.size);
      if (!cell.plain) {
        json_text::append_string(out.flush(), text);
        return;
      }
      out.put('"');
      // A short text, say a timestamp of 19 characters, joins the gathered pieces; a longer one is
      // appended straight from the arena, which saves a copy through the stack.
      if (text.size() <= 64) {
        out.put(text);
      } else {
        out.flush().append(text);
      }
      out.put('"');
      return;
    }
    case CellType::Bytes:
      json_text::append_base64_string(
          out.flush(), {reinterpret_cast<const std::uint8_t*>(arena.data() + cell.value.u), cell.size});
      return;
    case CellType::RawJson: out.flush().append(arena.data() + cell.value.u, cell.size); return;
  }
}

// The caller's Pending is shared, so several small rows can go out in one append. A row without
// cells gives [].
void write_cells(Pending& out, std::span<const detail::Cell> cells, const std::string& arena) {
  out.put('[');
  for (std::size_t i = 0; i < cells.size(); ++i) {
    if (i > 0) out.put(',');
    write_cell(out, cells[i], arena);
  }
  out.put(']');
}

}  // namespace

void CellView::write_json(std::string& out) const {
  Pending pending(out);
  write_cell(pending, *cell_, *arena_);
}

std::ostream& operator<<(std::ostream& out, const CellView& cell) {
  std::string text;
  // `text` is complete here because the Pending inside write_json is destroyed, and so flushed,
  // before the call returns.
  cell.write_json(text);
  return out << text;
}

CellView RowView::at(std::size_t i) const {
  if (i >= cells_.size()) throw std::out_of_range("cell index beyond the row");
  return (*this)[i];
}

void RowView::write_json(std::string& out) const {
  Pending pending(out);
  write_cells(pending, cells_, *arena_);
}

// For 100 rows of 8 cells this makes room for 800 cells. With 0 arena bytes the arena is left
// alone.
void RowPage::reserve(std::size_t rows, std::size_t cells_per_row, std::size_t arena_bytes) {
  cells_.reserve(rows * cells_per_row);
  row_ends_.reserve(rows);
  if (arena_bytes > 0) arena_.reserve(arena_bytes);
}

void RowPage::append_double(double v) {
  // The page has no form for them; null is what it has always been shown.
  if (!std::isfinite(v)) {
    append_null();
    return;
  }
  // The reference from push is good only until the next append, which may move the cells.
  push(CellType::Double).value.d = v;
}

// Signed and unsigned integers keep separate types, so 18446744073709551615 is not forced into an
// int64.
void RowPage::append_json(const JsonValue& value) {
  switch (value.type()) {
    case JsonValue::value_t::null: append_null(); return;
    case JsonValue::value_t::boolean: append_bool(value.get<bool>()); return;
    case JsonValue::value_t::number_integer: append_int64(value.get<std::int64_t>()); return;
    case JsonValue::value_t::number_unsigned: append_uint64(value.get<std::uint64_t>()); return;
    case JsonValue::value_t::number_float: append_double(value.get<double>()); return;
    case JsonValue::value_t::string: append_text(value.get_ref<const std::string&>()); return;
    // Compact output, with invalid UTF-8 in nested strings replaced; the default handler would
    // throw.
    default: append_raw_json(value.dump(-1, ' ', false, JsonValue::error_handler_t::replace)); return;
  }
}

// Cells already in an open row become the start of this one, and an empty span closes a row with
// whatever is open.
void RowPage::append_json_row(std::span<const JsonValue> cells) {
  for (const auto& cell : cells) append_json(cell);
  end_row();
}

void RowPage::append_row(const RowView& row) {
  for (std::size_t i = 0; i < row.size(); ++i) {
    CellView cell = row[i];
    switch (cell.type()) {
      case CellType::Text:
      case CellType::Bytes:
      case CellType::RawJson: {
        std::string copy(cell.text());  // the source may be this page's own arena
        push_bytes(cell.type(), copy).plain = cell.plain();
        break;
      }
      default: {
        auto& target = push(cell.type());
        // Copies the 8 stored bytes whatever the type, so a double keeps its exact bits.
        target.value.u = cell.as_uint64();
      }
    }
  }
  end_row();
}

// With row ends 3, 3, 5, row 1 is empty and row 2 is cells 3 and 4. The index is not checked; at()
// does that.
RowView RowPage::operator[](std::size_t row) const {
  const std::size_t begin = row == 0 ? 0 : row_ends_[row - 1];
  return RowView(std::span<const detail::Cell>(cells_).subspan(begin, row_ends_[row] - begin), arena_);
}

RowView RowPage::at(std::size_t row) const {
  if (row >= size()) throw std::out_of_range("row index beyond the page");
  return (*this)[row];
}

// Cutting to fewer rows also drops an open row; when `n` is not below the number of finished rows,
// an open row stays.
void RowPage::truncate(std::size_t n) {
  if (n >= row_ends_.size()) return;
  const std::size_t cells = n == 0 ? 0 : row_ends_[n - 1];
  std::size_t arena = 0;
  for (std::size_t i = 0; i < cells; ++i) {
    const auto& c = cells_[i];
    if (c.type == CellType::Text || c.type == CellType::Bytes || c.type == CellType::RawJson) {
      // The last kept text decides the new arena size: texts of 3 and 5 bytes leave 8, and rows of
      // numbers alone leave 0.
      arena = c.value.u + c.size;
    }
  }
  row_ends_.resize(n);
  cells_.resize(cells);
  arena_.resize(arena);
}

void RowPage::discard_open_row() {
  const std::size_t from = row_ends_.empty() ? 0 : row_ends_.back();
  for (std::size_t i = from; i < cells_.size(); ++i) {
    const auto& c = cells_[i];
    if (c.type == CellType::Text || c.type == CellType::Bytes || c.type == CellType::RawJson) {
      // The first text of the open row starts where the arena ended before that row, so cutting
      // there removes all of its bytes.
      arena_.resize(c.value.u);
      break;
    }
  }
  cells_.resize(from);
}

void RowPage::clear() {
  cells_.clear();
  row_ends_.clear();
  arena_.clear();
}

void RowPage::write_json(std::string& out) const {
  Pending pending(out);
  pending.put('[');
  std::size_t begin = 0;
  for (std::size_t r = 0; r < row_ends_.size(); ++r) {
    if (r > 0) pending.put(',');
    // One Pending serves the whole page, and `begin` carries each row's end over as the start of
    // the next.
    write_cells(pending, std::span<const detail::Cell>(cells_).subspan(begin, row_ends_[r] - begin), arena_);
    begin = row_ends_[r];
  }
  pending.put(']');
}

JsonValue RowPage::to_json() const {
  JsonValue rows = JsonValue::array();
  for (auto row : *this) {
    JsonValue cells = JsonValue::array();
    for (std::size_t i = 0; i < row.size(); ++i) cells.push_back(row[i].to_json());
    rows.push_back(std::move(cells));
  }
  return rows;
}

// Texts are compared through each page's own arena, so differing offsets do not matter, and
// neither does the plain flag. An Int64 1 and a UInt64 1 differ by type.
bool RowPage::operator==(const RowPage& other) const {
  if (row_ends_ != other.row_ends_) return false;
  for (std::size_t i = 0; i < cells_.size(); ++i) {
    CellView a(cells_[i], arena_);
    CellView b(other.cells_[i], other.arena_);
    if (a.type() != b.type()) return false;
    switch (a.type()) {
      case CellType::Null: break;
      case CellType::Text:
      case CellType::Bytes:
      case CellType::RawJson:
        if (a.text() != b.text()) return false;
        break;
      default:
        // Compares bits, so 0.0 and -0.0 are unequal, as are their JSON texts.
        if (a.as_uint64() != b.as_uint64()) return false;
    }
  }
  return true;
}

}  // namespace quorvelin::domain
