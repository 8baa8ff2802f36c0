/*
 * Holds the read bounds in force on the current thread and copies cells into a page with long
 * values shortened. The append functions take their limit as an argument and do not consult the
 * thread's bounds, so the caller passes it in. A limit of 0 means no cut for them.
 */
#include "domain/database/read_bounds.h"

#include <algorithm>

#include "base/crypto/base64.h"

namespace quorvelin::domain {

namespace {

thread_local ReadBounds current_bounds;

bool continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

std::string more_chars(std::size_t n) { return "... [" + std::to_string(n) + " more chars]"; }

}  // namespace

ReadBounds current_read_bounds() { return current_bounds; }

// Scopes nest: each restores the bounds it found, so they must end in reverse order on the thread
// that opened them.
ReadBoundsScope::ReadBoundsScope(ReadBounds bounds) : previous_(current_bounds) { current_bounds = bounds; }
ReadBoundsScope::~ReadBoundsScope() { current_bounds = previous_; }

// Counts UTF-8 characters and cuts at the start of one, never inside it. "aéb" with a limit of 2
// becomes "aé... [1 more chars]".
std::optional<std::string> cut_cell_text(std::string_view text, std::size_t max_chars) {
  if (text.size() <= max_chars) return std::nullopt;  // never more characters than bytes
  std::size_t chars = 0, cut = text.size();
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (continuation_byte(text[i])) continue;
    if (chars == max_chars) cut = i;
    ++chars;
  }
  if (chars <= max_chars) return std::nullopt;
  std::string out(text.substr(0, cut));
  out += more_chars(chars - max_chars);
  return out;
}

void append_cut_text(RowPage& page, std::string_view text, std::size_t max_chars) {
  if (max_chars == 0) return page.append_text(text);
  auto cut = cut_cell_text(text, max_chars);
  page.append_text(cut ? std::string_view(*cut) : text);
}

void append_cut_bytes(RowPage& page, std::span<const std::uint8_t> bytes, std::size_t max_chars) {
  // Length of the padded base64 text. Ten bytes give 16 characters; with a limit of 6, six bytes
  // are encoded, 6 characters kept and 10 reported as left out.
  const std::size_t encoded = (bytes.size() + 2) / 3 * 4;
  if (max_chars == 0 || encoded <= max_chars) return page.append_bytes(bytes);
  // Each group of three bytes gives four characters: enough groups for the kept part.
  const std::size_t taken = std::min(bytes.size(), (max_chars / 4 + 1) * 3);
  std::string text = lib::base64::encode(bytes.first(taken));
  text.resize(max_chars);
  text += more_chars(encoded - max_chars);
  page.append_text(text);
}

void append_cut_cell(RowPage& page, const CellView& cell, std::size_t max_chars) {
  switch (cell.type()) {
    case CellType::Null: return page.append_null();
    case CellType::Bool: return page.append_bool(cell.as_bool());
    case CellType::Int64: return page.append_int64(cell.as_int64());
    case CellType::UInt64: return page.append_uint64(cell.as_uint64());
    case CellType::Double: return page.append_double(cell.as_double());
    case CellType::Text:
      if (cell.plain() && (max_chars == 0 || cell.text().size() <= max_chars)) return page.append_plain_text(cell.text());
      return append_cut_text(page, cell.text(), max_chars);
    case CellType::Bytes: return append_cut_bytes(page, cell.bytes(), max_chars);
    // Raw JSON ignores the limit, since a cut would leave it unparsable.
    case CellType::RawJson: return page.append_raw_json(cell.text());
  }
}

}  // namespace quorvelin::domain
