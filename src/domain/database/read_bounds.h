// How much of a read its reader can show, and the cut of a cell to that size.
//
// An agent is shown at most `max_cell_chars` characters of a cell and at most
// 1 MiB of answer, so a read-only run for an agent keeps no more than that: each
// text or binary cell is cut while it is copied out of the engine, and no row is
// taken once the page holds an answer's worth. The bounds travel beside the
// read, not through the provider interface: the runner sets them for the
// calling thread around its read, and a provider reads them where the read
// starts, on that thread, before handing the work to its own threads.
//
// Thread safety: the current bounds are per thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "domain/database/row_page.h"

namespace quorvelin::domain {

/// The largest row a bounded read takes from a client library that holds each
/// row whole (the rows of SHOW, EXPLAIN and the other statements the server
/// cannot cut); a larger one is refused and its connection closed.
inline constexpr std::size_t kBoundedRowBytes = 16 * 1024 * 1024;
/// A connection whose library buffers grew past this for one row is closed after
/// the read, so that the memory goes back at once.
inline constexpr std::size_t kKeptBufferBytes = 1024 * 1024;

struct ReadBounds {
  /// Texts and bytes longer than this many characters (bytes: of their Base64)
  /// are cut to it; 0: never.
  std::size_t cell_chars = 0;
  /// No further row once a page's cells hold this many bytes; 0: no bound.
  std::size_t page_bytes = 0;

  bool any() const { return cell_chars != 0 || page_bytes != 0; }
  bool full(const RowPage& page) const { return page_bytes != 0 && page.text_bytes() >= page_bytes; }
};

/// The bounds set on this thread; none outside a scope.
ReadBounds current_read_bounds();

/// Sets the calling thread's bounds while it lives; the previous ones come back after.
class ReadBoundsScope {
 public:
  explicit ReadBoundsScope(ReadBounds bounds);
  ~ReadBoundsScope();
  ReadBoundsScope(const ReadBoundsScope&) = delete;
  ReadBoundsScope& operator=(const ReadBoundsScope&) = delete;

 private:
  ReadBounds previous_;
};

/// A text of more than `max_chars` characters (UTF-8 lead bytes) as its first
/// `max_chars` characters and "... [{n} more chars]"; none when it fits.
std::optional<std::string> cut_cell_text(std::string_view text, std::size_t max_chars);

/// Appends the text, cut as cut_cell_text does when `max_chars` is not 0; only
/// the kept part is copied.
void append_cut_text(RowPage& page, std::string_view text, std::size_t max_chars);
/// Appends the bytes; when their Base64 is longer than `max_chars` (not 0), a
/// text cell of that Base64 cut as cut_cell_text does, encoding only the kept part.
void append_cut_bytes(RowPage& page, std::span<const std::uint8_t> bytes, std::size_t max_chars);
/// Appends a copy of one cell with its texts and bytes cut the same way.
void append_cut_cell(RowPage& page, const CellView& cell, std::size_t max_chars);

}  // namespace quorvelin::domain
