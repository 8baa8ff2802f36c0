/*
 * Writes pages of query cells as CSV, JSON, SQL script or Excel files, choosing for each cell a
 * form from which its value can be read back. ExportWriter::open picks the writer, append takes
 * one page with its column descriptions, and finish ends the format and commits the file. Flags
 * such as document, bytes and zoned are derived from the column types once per page and looked up
 * by column position. The SqlStyle of the engine selects the special cases. export_csv,
 * export_json and write_sql drive the same writers over a result already in memory.
 */
#include "services/export/writers.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <charconv>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>
#include <xlsxwriter.h>

#include "base/crypto/base64.h"
#include "base/error/app_error.h"
#include "domain/database/json_text.h"
#include "providers/database/utils/sql/import_param_value.h"
#include "providers/database/utils/sql/sql_quoting.h"
#include "providers/database/utils/sql/table_names.h"
#include "support/json/utf8.h"
#include "support/output_file.h"

namespace quorvelin::services::exports {

using domain::CellType;
using domain::CellView;
using domain::JsonValue;
using domain::ResultColumn;
using domain::RowPage;
using domain::RowView;
using lib::AppError;
using lib::ErrorCode;
using support::OutputFile;
using support::WritePlan;
using support::discard;
using support::plan_write;
using support::publish;
using support::refuse_directory_target;

// Holds one flag per column in the column order of the page, like the other *_columns helpers, so
// a cell's index in its row finds its flag.
std::vector<bool> document_columns(const std::vector<ResultColumn>& columns) {
  std::vector<bool> out;
  out.reserve(columns.size());
  for (const auto& c : columns) out.push_back(providers::sql_helpers::is_json_type(c.type));
  return out;
}

namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& ch : out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return out;
}

}  // namespace

// The lower-cased type must equal one of these names in full; a name with a length after it does
// not match.
std::vector<bool> byte_columns(const std::vector<ResultColumn>& columns) {
  std::vector<bool> out;
  out.reserve(columns.size());
  for (const auto& c : columns) {
    const auto type = lower(c.type);
    out.push_back(type == "bytea" || type == "binary" || type == "varbinary" || type == "tinyblob" ||
                  type == "blob" || type == "mediumblob" || type == "longblob");
  }
  return out;
}

// Names are taken as well as types because a BIT column that was read as a number no longer
// reports the type bit; the caller lists such columns by name.
std::vector<bool> bit_columns(const std::vector<ResultColumn>& columns, const std::vector<std::string>& names) {
  std::vector<bool> out;
  out.reserve(columns.size());
  for (const auto& c : columns) {
    out.push_back(lower(c.type) == "bit" || std::find(names.begin(), names.end(), c.name) != names.end());
  }
  return out;
}

std::vector<bool> geometry_columns(const std::vector<ResultColumn>& columns) {
  std::vector<bool> out;
  out.reserve(columns.size());
  for (const auto& c : columns) out.push_back(lower(c.type) == "geometry");
  return out;
}

std::vector<bool> zoned_columns(const std::vector<ResultColumn>& columns) {
  std::vector<bool> out;
  out.reserve(columns.size());
  for (const auto& c : columns) {
    const auto type = lower(c.type);
    out.push_back(type == "timestamptz" || type == "timestamp with time zone");
  }
  return out;
}

// The result views either `text` or `scratch`, so both must outlive it. "2024-05-01 10:00:00.5"
// gains "+00", while a text that already ends in an offset comes back unchanged.
std::string_view zoned_text(std::string_view text, std::string& scratch) {
  // "YYYY-MM-DD HH:MM:SS[.f]" and nothing after: an instant in UTC without its
  // offset, which a reader in another zone would shift.
  auto digits = [&](std::size_t from, std::size_t n) {
    if (from + n > text.size()) return false;
    for (std::size_t i = from; i < from + n; ++i) {
      if (text[i] < '0' || text[i] > '9') return false;
    }
    return true;
  };
  const auto dash = text.find('-');
  // The year may have more than four digits, so the other positions are counted from the first
  // dash rather than from the start. Texts such as "infinity" have no dash and leave here.
  if (dash == std::string_view::npos || dash < 4 || !digits(0, dash)) return text;
  const std::size_t at = dash;
  if (!(digits(at + 1, 2) && text.size() > at + 3 && text[at + 3] == '-' && digits(at + 4, 2) &&
        text.size() > at + 6 && text[at + 6] == ' ' && digits(at + 7, 2) && text.size() > at + 9 &&
        text[at + 9] == ':' && digits(at + 10, 2) && text.size() > at + 12 && text[at + 12] == ':' &&
        digits(at + 13, 2))) {
    return text;
  }
  // Fifteen characters after the first dash lies the end of the seconds: with a four-digit year
  // that is position 19, the length of "2024-05-01 10:00:00".
  std::size_t end = at + 15;
  if (end < text.size() && text[end] == '.') {
    ++end;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
  }
  // Anything left over, such as an offset or a trailing BC, means the text already says more than
  // a bare instant, and a suffix would corrupt it.
  if (end != text.size()) return text;
  scratch.assign(text);
  scratch += "+00";
  return scratch;
}

namespace {

AppError export_error(std::string text) { return AppError(ErrorCode::EXPORT_001, std::move(text)); }

// The replace handler matters: by default dump throws on a string that is not UTF-8, which would
// abort the export over one cell.
std::string compact(const JsonValue& value) { return value.dump(-1, ' ', false, JsonValue::error_handler_t::replace); }

/// Valid JSON text laid out as a cell one level below a row object (two spaces a
/// level, as the rows are), its strings and numbers copied as written: read as a
/// value first, a Decimal or Int128 inside an array would round to a double.
void append_indented(std::string& out, std::string_view text) {
  // The text must have passed JsonValue::accept, because the scans for a closing quote and for the
  // next token do not check for the end. Depth starts at 1 for the member inside its row object:
  // [1,2] puts its elements four spaces in and its closing bracket two.
  std::size_t depth = 1;
  auto newline = [&] {
    out += '\n';
    out.append(2 * depth, ' ');
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    switch (c) {
      case ' ':
      case '\t':
      case '\n':
      case '\r': break;
      case '"': {
        // A backslash skips the character after it, so an escaped quote does not end the string.
        // The loop leaves i on the closing quote, and the whole string is copied with both quotes.
        const std::size_t start = i++;
        while (text[i] != '"') i += text[i] == '\\' ? 2 : 1;
        out.append(text.substr(start, i - start + 1));
        break;
      }
      case '[':
      case '{': {
        const auto next = text.find_first_not_of(" \t\n\r", i + 1);
        out += c;
        // An empty array or object stays on one line, and i jumps to its closing bracket so that
        // the depth is not lowered for a level that was never opened.
        if (text[next] == ']' || text[next] == '}') {
          out += text[next];
          i = next;
        } else {
          ++depth;
          newline();
        }
        break;
      }
      case ']':
      case '}':
        --depth;
        newline();
        out += c;
        break;
      case ',':
        out += ',';
        newline();
        break;
      case ':': out += ": "; break;
      default: out += c;
    }
  }
}

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

/// Whether a document's own text in a JSON file would read back as another
/// value: the document null reads as NULL, and an object shaped as our mark
/// would lose its wrapper.
bool needs_document_mark(std::string_view text) {
  while (!text.empty() && is_json_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_json_space(text.back())) text.remove_suffix(1);
  if (text == "null") return true;
  // Parsing is the costly part, so it is reached only by an object whose text mentions $json
  // somewhere.
  if (!text.starts_with('{') || text.find("$json") == std::string_view::npos) return false;
  const auto parsed = JsonValue::parse(text, nullptr, false);
  return !parsed.is_discarded() && providers::sql_helpers::marked_document_text(parsed).has_value();
}

/// {"$json": "<the document's text>"}, which the JSON import reads back as that document.
void append_marked_document(std::string& out, std::string_view text) {
  out += "{\"$json\": ";
  domain::json_text::append_string(out, text);
  out += '}';
}

// A JSON document column's text cell holds the document's own JSON text (a
// string scalar keeps its quotes): written as that value, as objects are.
void append_json_cell(std::string& out, const CellView& cell, bool document = false) {
  // A document column's text goes out as stored: parsing it would round its
  // long numbers to doubles and drop its repeated keys.
  if (document && (cell.type() == CellType::Text || cell.type() == CellType::RawJson) &&
      (JsonValue::accept(cell.text()) || providers::sql_helpers::document_shaped(cell.text()))) {
    // A document our parser refuses (a number past a double's range) is marked:
    // as written, no JSON reader would take the file.
    if (!JsonValue::accept(cell.text()) || needs_document_mark(cell.text())) {
      append_marked_document(out, cell.text());
    } else {
      out += cell.text();
    }
    return;
  }
  // SQLite's infinity arrives as its number text: a JSON number every reader
  // takes as the infinity (the parser here refuses it, which would make it a string).
  if (cell.type() == CellType::RawJson && (cell.text() == "1e999" || cell.text() == "-1e999")) {
    out += cell.text();
    return;
  }
  if (cell.type() == CellType::RawJson || (document && cell.type() == CellType::Text)) {
    // This is reached by JSON cells of ordinary columns and by document texts that were not taken
    // as documents above. Text that is not valid JSON becomes a JSON string, which keeps the file
    // readable as a whole.
    if (JsonValue::accept(cell.text())) {
      append_indented(out, cell.text());
    } else {
      domain::json_text::append_string(out, cell.text());
    }
    return;
  }
  cell.write_json(out);
}

/// For each header name, the first chunk column of exactly that name.
std::vector<std::optional<std::size_t>> map_header(const std::vector<std::string>& header,
                                                   const std::vector<ResultColumn>& columns) {
  // The header is fixed when the file is opened while each page brings its own columns, so the
  // mapping is by name and rebuilt per page. A header name the page lacks stays unmapped, and its
  // field or cell is left empty.
  std::vector<std::optional<std::size_t>> map(header.size());
  for (std::size_t h = 0; h < header.size(); ++h) {
    for (std::size_t c = 0; c < columns.size(); ++c) {
      if (columns[c].name == header[h]) {
        map[h] = c;
        break;
      }
    }
  }
  return map;
}

/// The members of a row object: each distinct name at its first position,
/// holding the column index of its last occurrence.
std::vector<std::pair<std::string, std::size_t>> object_members(const std::vector<ResultColumn>& columns) {
  // For columns a, b, a the result is (a, 2), (b, 1): a JSON object should hold a name once, so
  // the later column supplies the value and the earlier one the place.
  std::vector<std::pair<std::string, std::size_t>> members;
  for (std::size_t c = 0; c < columns.size(); ++c) {
    bool found = false;
    for (auto& m : members) {
      if (m.first == columns[c].name) {
        m.second = c;
        found = true;
        break;
      }
    }
    if (!found) members.emplace_back(columns[c].name, c);
  }
  return members;
}

/// Binary goes into a JSON file marked, {"$base64": "…"}, so that it reads back
/// as bytes and not as the text of its encoding.
void append_marked_bytes(std::string& out, std::string_view base64) {
  out += "{\"$base64\": ";
  domain::json_text::append_string(out, base64);
  out += '}';
}

/// A text that is not UTF-8 (SQLite holds any bytes as text): {"$text": shown
/// with U+FFFD, "$bytes": Base64 of its bytes}, which the JSON import reads back
/// as those bytes. A JSON string cannot carry them.
void append_marked_text(std::string& out, std::string_view text) {
  out += "{\"$text\": ";
  domain::json_text::append_string(out, valid_utf8(text));
  out += ", \"$bytes\": ";
  domain::json_text::append_string(
      out, lib::base64::encode({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}));
  out += '}';
}

/// A ClickHouse String cell whose bytes are not UTF-8 reaches us as the grid's
/// mark ({"$text", "$bytes"}); the bytes it stands for. Nothing for any other
/// cell, and for a column whose cells are JSON of their own (composites,
/// Variant, Dynamic, documents), whose import reads the mark inside them.
std::optional<std::string> clickhouse_string_bytes(const CellView& cell, const ResultColumn& column) {
  // The prefix test is a cheap filter that spares nearly every cell the parse below. It relies on
  // the mark being written with "$text" as its first key and no blank before it.
  if (cell.type() != CellType::RawJson || !cell.text().starts_with("{\"$text\"")) return std::nullopt;
  if (providers::sql_helpers::is_clickhouse_composite(column.type) ||
      providers::sql_helpers::is_clickhouse_alternatives(column.type) ||
      providers::sql_helpers::is_json_type(column.type)) {
    return std::nullopt;
  }
  const auto parsed = JsonValue::parse(cell.text(), nullptr, false);
  if (parsed.is_discarded()) return std::nullopt;
  // A mark whose bytes cannot be read is treated as no mark at all, and the cell then goes out as
  // its ordinary text instead of failing the export.
  try {
    auto bytes = providers::sql_helpers::marked_text_bytes(parsed);
    if (!bytes) return std::nullopt;
    return std::string(bytes->begin(), bytes->end());
  } catch (const AppError&) {
    return std::nullopt;
  }
}

/// A ClickHouse string literal of any bytes: the text's UTF-8 as written, each
/// byte outside it as \xHH, quotes and backslashes escaped.
void append_clickhouse_bytes_literal(std::string& out, std::string_view bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += '\'';
  for (std::size_t i = 0; i < bytes.size();) {
    const auto n = support::json::utf8_sequence(bytes, i);
    // A length of 0 means no valid UTF-8 sequence starts here, so this one byte is escaped and the
    // scan resumes at the next. NUL is valid UTF-8 but is escaped too. The bytes 61 FF 27 give
    // 'a\xFF\''.
    if (n == 0 || bytes[i] == '\0') {
      const auto b = static_cast<unsigned char>(bytes[i]);
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 15];
      ++i;
      continue;
    }
    for (std::size_t k = 0; k < n; ++k) {
      const char c = bytes[i + k];
      if (c == '\'' || c == '\\') out += '\\';
      out += c;
    }
    i += n;
  }
  out += '\'';
}

void append_row_object(std::string& out, const std::vector<std::pair<std::string, std::size_t>>& members,
                       const RowView& row, const std::vector<bool>& documents = {},
                       const std::vector<bool>& zoned = {}, const std::vector<bool>& bytes = {}) {
  // A row without members is written as {} so that the array still holds one element per row.
  if (members.empty()) {
    out += "{}";
    return;
  }
  out += '{';
  bool first = true;
  for (const auto& [name, index] : members) {
    if (!first) out += ',';
    first = false;
    out += "\n  ";
    domain::json_text::append_string(out, name);
    out += ": ";
    // The first matching case wins. Real bytes come first because no text rule fits them; text
    // that is not UTF-8 is next, since the cases after it put the text into a JSON string. The
    // column flags then mark Base64 text and complete zoned times, and the rest goes through
    // append_json_cell.
    if (index < row.size() && row[index].type() == CellType::Bytes) {
      append_marked_bytes(out, lib::base64::encode(row[index].bytes()));
    } else if (index < row.size() && row[index].type() == CellType::Text &&
               !support::json::is_valid_utf8(row[index].text())) {
      append_marked_text(out, row[index].text());
    } else if (index < row.size() && index < bytes.size() && bytes[index] && row[index].type() == CellType::Text) {
      append_marked_bytes(out, row[index].text());
    } else if (index < row.size() && index < zoned.size() && zoned[index] && row[index].type() == CellType::Text) {
      std::string scratch;
      domain::json_text::append_string(out, zoned_text(row[index].text(), scratch));
    } else if (index < row.size()) {
      append_json_cell(out, row[index], index < documents.size() && documents[index]);
    } else {
      // A row shorter than its column list still gets the member, so the objects of one page keep
      // the same keys.
      out += "null";
    }
  }
  out += "\n}";
}

// ---- CSV ----

class CsvWriter final : public ExportWriter {
 public:
  CsvWriter(const WriterSpec& spec, const std::vector<std::string>& columns)
      : file_(spec.path, lib::ErrorCode::EXPORT_001), records_(csv_dialect_of(spec.csv_options)), header_(columns),
        postgres_(spec.style.quote == QuoteStyle::Postgres), sqlite_(spec.style.quote == QuoteStyle::Sqlite),
        clickhouse_(spec.style.quote == QuoteStyle::Other && spec.style.backslash_escapes) {
    // The header goes out on opening, so an export without rows still names its columns. It also
    // fixes the record width that CsvRecordWriter holds later records to.
    if (records_.dialect().headers) {
      std::vector<std::string_view> fields(header_.begin(), header_.end());
      emit(fields);
    }
  }

  void append(const std::vector<ResultColumn>& columns, const RowPage& rows,
              const std::atomic<bool>& cancel) override {
    append_rows(columns, rows, cancel, nullptr);
  }

  void append_rows(const std::vector<ResultColumn>& columns, const RowPage& rows, const std::atomic<bool>& cancel,
                   const std::function<void(std::uint64_t)>& on_row) {
    const auto map = map_header(header_, columns);
    const auto zoned = zoned_columns(columns);
    const auto documents = document_columns(columns);
    const auto bytes = byte_columns(columns);
    // The fields are views, and many point into scratch. One string per column keeps each
    // converted value alive until the record is emitted; a single shared string would leave
    // earlier fields showing later text.
    std::vector<std::string> scratch(header_.size());
    std::vector<std::string_view> fields(header_.size());
    std::vector<bool> values(header_.size());
    for (const auto row : rows) {
      // The flag is read between rows, so cancelling does not cut a record in half.
      if (cancel.load(std::memory_order_relaxed)) return;
      for (std::size_t h = 0; h < header_.size(); ++h) {
        const bool mapped = map[h] && *map[h] < row.size();
        fields[h] = mapped ? csv_field_text(row[*map[h]], scratch[h]) : std::string_view();
        // The steps from here on may replace the plain field text. zoned_text hands back the same
        // view when nothing needs adding, and for a Text cell that view points into the row, so
        // writing to scratch does not disturb its source.
        if (mapped && zoned[*map[h]] && row[*map[h]].type() == CellType::Text) {
          fields[h] = zoned_text(fields[h], scratch[h]);
        }
        if (mapped && postgres_) fields[h] = postgres_field(row[*map[h]], documents[*map[h]], bytes[*map[h]], fields[h], scratch[h]);
        // A ClickHouse String goes as the bytes it holds, not the grid's mark of them.
        if (mapped && clickhouse_) {
          // A cell that is no such mark keeps the field chosen before, since the function then
          // returns nothing.
          if (auto raw = clickhouse_string_bytes(row[*map[h]], columns[*map[h]])) {
            scratch[h] = std::move(*raw);
            fields[h] = scratch[h];
          }
        }
        // A SQLite blob goes marked as the JSON export marks it: its Base64 alone
        // would read back as a text.
        if (mapped && sqlite_ && row[*map[h]].type() == CellType::Bytes) {
          scratch[h].clear();
          append_marked_bytes(scratch[h], lib::base64::encode(row[*map[h]].bytes()));
          fields[h] = scratch[h];
        } else if (mapped && sqlite_ && row[*map[h]].type() == CellType::Text) {
          // This counts and leaves the field alone; the totals come out in notes() so that the
          // user learns which values CSV cannot tell apart.
          count_sqlite_ambiguity(row[*map[h]].text(), columns[*map[h]].type);
        }
        // NULL and an empty text both arrive as an empty field. This flag lets the record writer
        // quote the empty text and leave NULL bare.
        values[h] = mapped && !row[*map[h]].is_null();
      }
      emit(fields, &values);
      ++written_;
      if (on_row) on_row(written_);
    }
  }

  void flush_only() { file_.flush(); }
  void finish() override { file_.commit(); }
  std::uint64_t rows_written() const override { return written_; }
  std::vector<std::string> notes() const override {
    std::vector<std::string> out;
    if (digit_texts_ > 0) {
      out.push_back(fmt::format("CSV has no storage classes: {} text{} of a number in columns without a type "
                                "(or BLOB) will import back as numbers",
                                digit_texts_, digit_texts_ == 1 ? "" : "s"));
    }
    if (marked_texts_ > 0) {
      out.push_back(fmt::format("{} text{} shaped as the file's mark of a blob ({{\"$base64\": …}}) will import "
                                "back as blobs",
                                marked_texts_, marked_texts_ == 1 ? "" : "s"));
    }
    return out;
  }

 private:
  /// A SQLite text our CSV import would read back as another class: a number's
  /// text in a column without affinity, or the text of the blob mark.
  void count_sqlite_ambiguity(std::string_view text, std::string_view declared) {
    // The blob mark is tested first and counted apart from numbers, whatever the column's declared
    // type. Like the numbers, it concerns a value that imports back as another class.
    if (text.starts_with("{\"$base64\"")) {
      ++marked_texts_;
      return;
    }
    // Without a declared type, or with variant or a type containing "blob", the column does not
    // fix the class of its values, so a text of digits is ambiguous. In a column declared text it
    // is not counted.
    const auto type = lower(declared);
    const bool untyped = type.empty() || type == "variant" || type.find("blob") != std::string::npos;
    if (untyped && reads_as_number(text)) ++digit_texts_;
  }

  /// Sign, digits with an optional fraction (or a fraction alone), optional
  /// exponent: what the import reads as a number ("007" and "+5" included).
  static bool reads_as_number(std::string_view t) {
    std::size_t i = 0;
    auto digits = [&] {
      const auto from = i;
      while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
      return i - from;
    };
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    auto n = digits();
    if (i < t.size() && t[i] == '.') {
      ++i;
      n += digits();
    }
    // At least one digit is required before or after the point: "5." and ".5" pass, "." and "-" do
    // not. An exponent needs digits of its own, so "1e" fails below, and the final check refuses
    // trailing characters.
    if (n == 0) return false;
    if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
      ++i;
      if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
      if (digits() == 0) return false;
    }
    return i == t.size();
  }

  void emit(const std::vector<std::string_view>& fields, const std::vector<bool>* values = nullptr) {
    // The buffer is a member, so its capacity is reused from record to record.
    line_.clear();
    records_.write(line_, fields, values);
    file_.write(line_);
  }

  // PostgreSQL's COPY reads arrays only in its own literal form and bytea only as
  // its hex text, as it writes them.
  static std::string_view postgres_field(const CellView& cell, bool document, bool binary, std::string_view field,
                                         std::string& scratch) {
    // Documents are excluded because a JSON column holding an array must stay JSON; only the JSON
    // text that stands for a PostgreSQL array is turned into the {…} form.
    if (!document && cell.type() == CellType::RawJson && cell.text().starts_with('[')) {
      scratch = postgres_array_literal(cell.text());
      return scratch;
    }
    std::vector<std::uint8_t> raw;
    if (cell.type() == CellType::Bytes) {
      raw.assign(cell.bytes().begin(), cell.bytes().end());
    } else if (binary && cell.type() == CellType::Text) {
      std::string error;
      // Text that does not decode is passed on as it is: a wrong guess about the column must not
      // lose the value.
      if (!lib::base64::decode(cell.text(), raw, error)) return field;
    } else {
      return field;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    // The two bytes 0A FF become the field \x0aff. Unlike the SQL form it has no quotes around it,
    // as the CSV record adds its own where needed.
    scratch = "\\x";
    for (std::uint8_t b : raw) {
      scratch += kHex[b >> 4];
      scratch += kHex[b & 15];
    }
    return scratch;
  }

  OutputFile file_;
  CsvRecordWriter records_;
  std::vector<std::string> header_;
  bool postgres_ = false;
  bool sqlite_ = false;
  bool clickhouse_ = false;
  std::uint64_t digit_texts_ = 0;
  std::uint64_t marked_texts_ = 0;
  std::string line_;
  std::uint64_t written_ = 0;
};

// ---- JSON ----

class JsonWriter final : public ExportWriter {
 public:
  // PostgreSQL and the MySQL family hand binary cells over as their base64 text;
  // elsewhere a text cell in a binary column is a text.
  explicit JsonWriter(const WriterSpec& spec)
      : file_(spec.path, lib::ErrorCode::EXPORT_001),
        bytes_as_text_(spec.style.quote == QuoteStyle::Postgres || spec.style.quote == QuoteStyle::Mysql) {
    // The opening bracket is written with the file and the closing one by finish or
    // finish_cancelled, so one of them has to be called for the array to be complete.
    file_.put('[');
  }

  void append(const std::vector<ResultColumn>& columns, const RowPage& rows,
              const std::atomic<bool>& cancel) override {
    append_rows(columns, rows, cancel, nullptr);
  }

  /// False when it stopped for the cancellation flag.
  bool append_rows(const std::vector<ResultColumn>& columns, const RowPage& rows, const std::atomic<bool>& cancel,
                   const std::function<void(std::uint64_t)>& on_row) {
    const auto members = object_members(columns);
    const auto documents = document_columns(columns);
    const auto zoned = zoned_columns(columns);
    // An empty vector switches the byte rule off: append_row_object checks the index against its
    // size before it looks at the flag.
    const auto bytes = bytes_as_text_ ? byte_columns(columns) : std::vector<bool>();
    // Counts rows within this page, since the field lists are indexed by position in the page. The
    // lists must therefore be set anew before each page they apply to.
    std::size_t at = 0;
    std::vector<std::pair<std::string, std::size_t>> own;
    for (const auto row : rows) {
      if (cancel.load(std::memory_order_relaxed)) return false;
      text_.clear();
      // The comma goes in front of an object, judged by the rows written so far to the whole file.
      // The array thus stays well formed across pages, and no trailing comma has to be taken back.
      if (written_ > 0) text_ += ',';
      text_ += '\n';
      // A document without a field is written without it: a null would come back
      // as a stored null.
      const auto* fields = fields_ != nullptr && at < fields_->size() && (*fields_)[at] ? &*(*fields_)[at] : nullptr;
      ++at;
      if (fields != nullptr) {
        // `own` is refilled from the field list of this row, in that list's order; indexes beyond
        // the page's columns are skipped.
        own.clear();
        for (auto index : *fields) {
          if (index < columns.size()) own.emplace_back(columns[index].name, index);
        }
      }
      append_row_object(text_, fields != nullptr ? own : members, row, documents, zoned, bytes);
      file_.write(text_);
      ++written_;
      if (on_row) on_row(written_);
    }
    return true;
  }

  void set_row_fields(const domain::RowFields* fields) override {
    // The pointer is borrowed, not copied: the lists must live until the append calls that use
    // them are done. An empty list counts as none, and every row then gets all members.
    fields_ = fields != nullptr && !fields->empty() ? fields : nullptr;
  }

  void finish() override {
    file_.write("\n]");
    file_.commit();
  }
  /// The whole-result form of a cancelled write: "]" right after the last object.
  void finish_cancelled() {
    // If the cancel came before the first row, the result is [], still a valid document.
    file_.put(']');
    file_.commit();
  }
  std::uint64_t rows_written() const override { return written_; }

 private:
  OutputFile file_;
  bool bytes_as_text_ = false;
  const domain::RowFields* fields_ = nullptr;
  std::string text_;
  std::uint64_t written_ = 0;
};

// ---- SQL ----

class SqlWriter final : public ExportWriter {
 public:
  SqlWriter(const WriterSpec& spec)
      : file_(spec.path, lib::ErrorCode::EXPORT_001), table_(sql_table_reference(spec.style, std::nullopt, spec.table_name)), style_(spec.style),
        bit_names_(spec.bit_names), epilogue_(spec.epilogue.value_or("")) {
    // The order in the file is prologue, DROP and CREATE, rows, then the epilogue from finish. The
    // prologue must come first because it can create what the table definition refers to.
    if (spec.prologue) file_.write(*spec.prologue);
    if (spec.ddl) file_.write(ddl_preamble(table_, *spec.ddl));
  }

  void append(const std::vector<ResultColumn>& columns, const RowPage& rows,
              const std::atomic<bool>& cancel) override {
    if (rows.empty()) return;
    // A new group writer per page means a page begins with its own INSERT head, so a page may
    // bring other columns than the one before it.
    InsertGroupWriter groups(table_, style_);
    groups.describe(columns, bit_names_);
    for (std::size_t i = 0; i < rows.size(); ++i) {
      // The flag is read only where no INSERT is open. Breaking off in the middle of a group would
      // leave a statement without its semicolon.
      if (i % InsertGroupWriter::kGroupRows == 0) {
        if (cancel.load(std::memory_order_relaxed)) break;
      }
      text_.clear();
      groups.row(text_, rows[i]);
      // The last row of the page closes a group that is not full. For a full group row() has
      // already written the semicolon and reset its count, so close() adds nothing.
      if (i + 1 == rows.size() || (i + 1) % InsertGroupWriter::kGroupRows == 0) groups.close(text_);
      file_.write(text_);
      ++written_;
    }
  }

  void finish() override {
    if (!epilogue_.empty()) file_.write(epilogue_);
    file_.commit();
  }
  std::uint64_t rows_written() const override { return written_; }

 private:
  OutputFile file_;
  std::string table_;
  SqlStyle style_;
  std::vector<std::string> bit_names_;
  std::string epilogue_;
  std::string text_;
  std::uint64_t written_ = 0;
};

// ---- Excel ----

AppError xlsx_error(lxw_error error) { return export_error(lxw_strerror(error)); }

// Writes one worksheet through libxlsxwriter. While book_ is set this object owns the workbook and
// the destructor frees it; finish gives it up. Column names occupy row 0, and data rows follow
// strictly downward, which constant-memory mode requires. Text that a cell cannot carry as it is
// gets changed and counted, and notes() reports the counts.
class ExcelWriter final : public ExportWriter {
 public:
  static constexpr std::uint32_t kRowLimit = LXW_ROW_MAX;

  ExcelWriter(const WriterSpec& spec, const std::vector<std::string>& columns)
      : target_(spec.path), plan_(plan_write(spec.path, lib::ErrorCode::EXPORT_001)), header_(columns) {
    // The library's temporary files go to the directory that receives the output. A bare file name
    // has no parent path, so the current directory stands in.
    auto dir = std::filesystem::path(plan_.in_place ? spec.path : plan_.write_path).parent_path().string();
    if (dir.empty()) dir = ".";
    tmpdir_ = dir;
    lxw_workbook_options options{};
    // Constant-memory mode keeps one row in memory and flushes it when the next begins, so a large
    // export does not grow with its rows. A cell of an earlier row can no longer be written after
    // that.
    options.constant_memory = LXW_TRUE;
    options.tmpdir = tmpdir_.data();
    book_ = workbook_new_opt(plan_.write_path.c_str(), &options);
    if (book_ == nullptr) throw export_error(lxw_strerror(LXW_ERROR_MEMORY_MALLOC_FAILED));
    sheet_ = workbook_add_worksheet(book_, nullptr);
    if (sheet_ == nullptr) {
      lxw_workbook_free(book_);
      throw export_error(lxw_strerror(LXW_ERROR_MEMORY_MALLOC_FAILED));
    }
    // A constructor that throws does not run its own destructor, so the workbook has to be freed
    // here by hand; put_text throws, for example, when there are too many columns.
    try {
      for (std::size_t j = 0; j < header_.size(); ++j) put_text(0, j, header_[j]);
    } catch (...) {
      lxw_workbook_free(book_);
      throw;
    }
  }

  ~ExcelWriter() override {
    if (book_ != nullptr) lxw_workbook_free(book_);
  }

  void append(const std::vector<ResultColumn>& columns, const RowPage& rows,
              const std::atomic<bool>& cancel) override {
    const auto map = map_header(header_, columns);
    const auto zoned = zoned_columns(columns);
    for (const auto row : rows) {
      if (cancel.load(std::memory_order_relaxed)) return;
      // The limit counts the header: next_row_ starts at 1 and may reach 1,048,575, so 1,048,575
      // data rows fit and the next one throws.
      if (next_row_ >= kRowLimit) {
        throw export_error("Excel sheet limit (1,048,576 rows) exceeded \xE2\x80\x94 use CSV/JSON for larger exports");
      }
      for (std::size_t h = 0; h < header_.size(); ++h) {
        // An unmapped column leaves its cell blank, as NULL does.
        if (!map[h] || *map[h] >= row.size()) continue;
        const auto cell = row[*map[h]];
        if (zoned[*map[h]] && cell.type() == CellType::Text) {
          std::string scratch;
          put_text(next_row_, h, zoned_text(cell.text(), scratch));
          continue;
        }
        put_cell(next_row_, h, cell);
      }
      ++next_row_;
      ++written_;
    }
  }

  void finish() override {
    auto* book = book_;
    // workbook_close frees the workbook even when it reports an error, so the pointer is cleared
    // first; otherwise the destructor would free it a second time.
    book_ = nullptr;
    const lxw_error error = workbook_close(book);
    if (error != LXW_NO_ERROR) {
      // A failed close leaves an incomplete workbook, which is dropped before the error is raised.
      // publish is reached only after the library has written the whole file.
      discard(plan_);
      throw xlsx_error(error);
    }
    publish(plan_, target_, lib::ErrorCode::EXPORT_001);
  }
  std::uint64_t rows_written() const override { return written_; }
  std::vector<std::string> notes() const override {
    std::vector<std::string> out;
    if (nuls_ > 0) {
      out.push_back(fmt::format("A spreadsheet cell holds no NUL: {} NUL character{} written as the workbook's "
                                "escape _x0000_",
                                nuls_, nuls_ == 1 ? "" : "s"));
    }
    if (replaced_ > 0) {
      out.push_back(fmt::format("A spreadsheet cell holds only UTF-8: {} text{} written with U+FFFD in place of "
                                "{} other bytes",
                                replaced_, replaced_ == 1 ? "" : "s", replaced_ == 1 ? "its" : "their"));
    }
    return out;
  }

 private:
  void check(lxw_error error) {
    if (error != LXW_NO_ERROR) throw xlsx_error(error);
  }
  void put_text(std::uint32_t row, std::size_t col, std::string_view text) {
    // The check precedes the cast to lxw_col_t, a 16-bit type: column 65,536 would otherwise wrap
    // to 0 and overwrite the first column.
    if (col >= LXW_COL_MAX) check(LXW_ERROR_WORKSHEET_INDEX_OUT_OF_RANGE);
    if (support::json::is_valid_utf8(text)) {
      scratch_ = text;
    } else {
      scratch_ = valid_utf8(text);
      ++replaced_;
    }
    // A cell's XML holds no NUL: it goes as the escape the writer uses for the
    // other control characters, and the text after it stays.
    for (auto at = scratch_.find('\0'); at != std::string::npos; at = scratch_.find('\0', at + 7)) {
      // The replacement is seven characters long, so the search goes on at `at + 7`, just behind
      // it. It must happen before c_str() is used below, since a C string would end at the first
      // NUL.
      scratch_.replace(at, 1, "_x0000_");
      ++nuls_;
    }
    // The library refuses a string longer than Excel's 32,767 characters, and check turns that
    // into an error that ends the export instead of shortening the text.
    check(worksheet_write_string(sheet_, row, static_cast<lxw_col_t>(col), scratch_.c_str(), nullptr));
  }
  void put_cell(std::uint32_t row, std::size_t col, const CellView& cell) {
    if (col >= LXW_COL_MAX) check(LXW_ERROR_WORKSHEET_INDEX_OUT_OF_RANGE);
    const auto c = static_cast<lxw_col_t>(col);
    // A case that returns has written a typed cell or left a blank one. A case that breaks falls
    // to the end, where the value is stored as text.
    switch (cell.type()) {
      case CellType::Null: return;
      case CellType::Bool: check(worksheet_write_boolean(sheet_, row, c, cell.as_bool() ? 1 : 0, nullptr)); return;
      // A spreadsheet number holds 15 significant digits and stays below 1e308:
      // a value it would change goes in as its text.
      case CellType::Int64: {
        const auto v = cell.as_int64();
        // Comparing with the negated constant avoids negating v, which would overflow for the
        // smallest 64-bit integer. 999999999999999 is stored as a number and 1000000000000000 as
        // text.
        if (v > kExactInteger || v < -kExactInteger) break;
        check(worksheet_write_number(sheet_, row, c, static_cast<double>(v), nullptr));
        return;
      }
      case CellType::UInt64: {
        const auto v = cell.as_uint64();
        if (v > static_cast<std::uint64_t>(kExactInteger)) break;
        check(worksheet_write_number(sheet_, row, c, static_cast<double>(v), nullptr));
        return;
      }
      case CellType::Double: {
        if (!fits_a_cell(cell)) break;
        check(worksheet_write_number(sheet_, row, c, cell.as_double(), nullptr));
        return;
      }
      default: break;
    }
    std::string text;
    put_text(row, col, csv_field_text(cell, text));
  }

  // Fifteen nines, the largest integer for which every value up to it has at most 15 digits.
  static constexpr std::int64_t kExactInteger = 999'999'999'999'999;

  /// Whether the double's shortest text has at most 15 significant digits and
  /// a magnitude a spreadsheet holds.
  static bool fits_a_cell(const CellView& cell) {
    if (std::fabs(cell.as_double()) >= 1e308) return false;
    std::string text;
    cell.write_json(text);
    std::string digits;
    // Just the digits before the exponent count; sign and point are skipped, and the zeros at
    // either end are left out below. For 0.25 the digits are 025, of which 25 remain, so two are
    // significant. 0.30000000000000004 has 17 and is stored as text.
    for (char ch : text.substr(0, text.find_first_of("eE"))) {
      if (ch >= '0' && ch <= '9') digits += ch;
    }
    const auto first = digits.find_first_not_of('0');
    // There is no digit other than zero, so the value is zero and fits.
    if (first == std::string::npos) return true;
    const auto last = digits.find_last_not_of('0');
    return last - first + 1 <= 15;
  }

  std::string target_;
  WritePlan plan_;
  std::string tmpdir_;
  std::vector<std::string> header_;
  lxw_workbook* book_ = nullptr;
  lxw_worksheet* sheet_ = nullptr;
  // Row 0 holds the header written by the constructor.
  std::uint32_t next_row_ = 1;
  std::uint64_t written_ = 0;
  std::uint64_t nuls_ = 0;
  std::uint64_t replaced_ = 0;
  std::string scratch_;
};

}  // namespace

std::string valid_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto n = support::json::utf8_sequence(text, i);
    if (n == 0) {
      // These three bytes are U+FFFD. The scan moves on by a single byte, so each byte that starts
      // no valid sequence gets its own replacement, and valid text after it is kept.
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(text.substr(i, n));
      i += n;
    }
  }
  return out;
}

// The result views either the cell's own memory or `scratch`, so it is valid while the row and the
// string are both alive and unchanged. NULL and an empty text look the same here; callers that
// need the difference ask the cell.
std::string_view csv_field_text(const CellView& cell, std::string& scratch) {
  switch (cell.type()) {
    case CellType::Null: return {};
    case CellType::Bool: return cell.as_bool() ? "true" : "false";
    case CellType::Text:
    case CellType::RawJson: return cell.text();
    case CellType::Bytes: scratch = lib::base64::encode(cell.bytes()); return scratch;
    default:
      scratch.clear();
      cell.write_json(scratch);
      return scratch;
  }
}

namespace {

// Recurses through nested arrays: [[1,null],["x"]] becomes {{"1",NULL},{"x"}}. The bare word NULL
// is a null element, whereas a quoted "NULL" is a text of four letters, which is why strings are
// quoted without exception.
void append_array_element(std::string& out, const JsonValue& v) {
  if (v.is_null()) {
    out += "NULL";
  } else if (v.is_array()) {
    out += '{';
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i > 0) out += ',';
      append_array_element(out, v[i]);
    }
    out += '}';
  } else {
    // Every other element goes quoted: its text is read by the element type's input.
    const std::string text = v.is_string() ? v.get<std::string>() : compact(v);
    out += '"';
    for (char c : text) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
}

}  // namespace

// A template so that it takes both the bytes of a cell and a vector decoded from Base64. The
// backslash form relies on the plain string literal of PostgreSQL leaving backslashes as they are.
template <class Bytes>
void append_bytea_literal(std::string& out, const Bytes& bytes) {
  // bytea's hex input form.
  static constexpr char kHex[] = "0123456789abcdef";
  out += "'\\x";
  for (std::uint8_t b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  out += '\'';
}

template <class Bytes>
void append_hex_literal(std::string& out, const Bytes& bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += "X'";
  for (std::uint8_t b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  out += '\'';
}

// Nothing is added to `out` before the value is known, so a false return lets the caller write the
// cell another way without undoing anything.
bool append_bit_literal(std::string& out, const CellView& cell) {
  // A bit value as b'…', whatever form its cell took: a number, its decimal
  // text, or its big-endian bytes (as bytes or their base64 text).
  std::optional<std::uint64_t> value;
  std::vector<std::uint8_t> raw;
  switch (cell.type()) {
    // The cast keeps the bit pattern: -1 becomes 64 ones, the content of a full 64-bit column.
    case CellType::Int64: value = static_cast<std::uint64_t>(cell.as_int64()); break;
    case CellType::UInt64: value = cell.as_uint64(); break;
    case CellType::Bool: value = cell.as_bool() ? 1 : 0; break;
    case CellType::Bytes: raw.assign(cell.bytes().begin(), cell.bytes().end()); break;
    case CellType::Text: {
      const auto text = cell.text();
      std::uint64_t parsed = 0;
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), parsed);
      // Decimal is tried before Base64 and must use up the whole text, since digits are also
      // Base64 letters: "5" is the number 5, written b'101'.
      if (!text.empty() && ec == std::errc() && end == text.data() + text.size()) {
        value = parsed;
      } else {
        std::string error;
        if (!lib::base64::decode(text, raw, error)) return false;
      }
      break;
    }
    default: return false;
  }
  if (!value) {
    // More than eight bytes cannot fit the 64-bit value and would lose their leading bits in the
    // shift below.
    if (raw.size() > 8) return false;
    std::uint64_t v = 0;
    // The first byte is the most significant: 01 02 gives 1 * 256 + 2 = 258, written b'100000010'.
    for (auto b : raw) v = (v << 8) | b;
    value = v;
  }
  std::string bits;
  // Bits are taken from the lowest end and put in front, so the text reads from high to low
  // without leading zeros. Zero yields no digits and gets its single 0 on the next line.
  for (std::uint64_t v = *value; v != 0; v >>= 1) bits.insert(bits.begin(), static_cast<char>('0' + (v & 1)));
  if (bits.empty()) bits = "0";
  out += "b'" + bits + "'";
  return true;
}

std::string postgres_array_literal(std::string_view json_array) {
  const auto parsed = JsonValue::parse(json_array, nullptr, false);
  // Text that is not a JSON array, including text that does not parse, is returned as it came.
  if (!parsed.is_array()) return std::string(json_array);
  std::string out;
  append_array_element(out, parsed);
  return out;
}

void append_sql_string(std::string& out, std::string_view text, const SqlStyle& style) {
  // A NUL ends the text for some clients and a CR before a line feed is dropped
  // by the clients that read a script by lines: both go as escapes where the
  // engine reads them, and as char() calls on SQLite.
  const bool spelled = style.quote == QuoteStyle::Sqlite && text.find_first_of(std::string_view("\0\r", 2)) != std::string_view::npos;
  if (spelled) {
    out += '(';
    // `open` says whether a quoted piece is under way, `first` whether anything precedes and a ||
    // is needed. The text a, NUL, b becomes ('a' || char(0) || 'b'). The parentheses keep the
    // expression together wherever a literal may stand.
    bool open = false;
    bool first = true;
    for (char c : text) {
      if (c == '\0' || c == '\r') {
        if (open) out += '\'';
        open = false;
        if (!first) out += " || ";
        out += c == '\0' ? "char(0)" : "char(13)";
      } else {
        if (!open) {
          if (!first) out += " || ";
          out += '\'';
          open = true;
        }
        if (c == '\'') out += '\'';
        out += c;
      }
      first = false;
    }
    if (open) out += '\'';
    out += ')';
    return;
  }
  out += '\'';
  for (char c : text) {
    // Without backslash escapes the engine would take \0 or \r as two ordinary characters, so the
    // raw character is kept there.
    if (style.backslash_escapes && (c == '\0' || c == '\r')) {
      out += c == '\0' ? "\\0" : "\\r";
      continue;
    }
    // A quote is doubled for every engine: O'Neil becomes 'O''Neil'. A backslash is doubled only
    // where the engine reads it as an escape; elsewhere the second one would become part of the
    // value.
    if (c == '\'') out += '\'';
    else if (c == '\\' && style.backslash_escapes) out += '\\';
    out += c;
  }
  out += '\'';
}

// Looks at the cell and the engine but not at the column. Cases that depend on the column type,
// such as documents, bits or Base64 text, must be handled before this is called, as
// InsertGroupWriter::row does.
void append_sql_literal(std::string& out, const CellView& cell, const SqlStyle& style) {
  switch (cell.type()) {
    case CellType::Null: out += "NULL"; return;
    case CellType::Bool:
      if (style.boolean_keywords) out += cell.as_bool() ? "TRUE" : "FALSE";
      else out += cell.as_bool() ? "1" : "0";
      return;
    case CellType::Int64:
    case CellType::UInt64:
    case CellType::Double: cell.write_json(out); return;
    case CellType::Text: append_sql_string(out, cell.text(), style); return;
    case CellType::RawJson:
      // SQLite hands an infinity over as its number text, a REAL literal.
      if (style.quote == QuoteStyle::Sqlite && (cell.text() == "1e999" || cell.text() == "-1e999")) {
        out += cell.text();
        return;
      }
      // PostgreSQL reads an array only in its own literal form, never as JSON.
      if (style.quote == QuoteStyle::Postgres && cell.text().starts_with('[')) {
        append_sql_string(out, postgres_array_literal(cell.text()), style);
        return;
      }
      append_sql_string(out, cell.text(), style);
      return;
    case CellType::Bytes:
      // A blob literal keeps the cell a blob when the script is replayed.
      if (style.quote == QuoteStyle::Sqlite || style.quote == QuoteStyle::Mysql) {
        static constexpr char kHex[] = "0123456789ABCDEF";
        out += "X'";
        for (std::uint8_t b : cell.bytes()) {
          out += kHex[b >> 4];
          out += kHex[b & 15];
        }
        out += '\'';
        return;
      }
      if (style.quote == QuoteStyle::Postgres) {
        append_bytea_literal(out, cell.bytes());
        return;
      }
      append_sql_string(out, lib::base64::encode(cell.bytes()), style);
      return;
  }
}

// The value goes through a page of one cell, so a JSON value gets the same classification and the
// same spelling as an exported cell.
std::string sql_literal(const JsonValue& value, const SqlStyle& style) {
  RowPage page;
  page.append_json(value);
  page.end_row();
  std::string out;
  append_sql_literal(out, page[0][0], style);
  return out;
}

namespace {

// Whether a field holds the delimiter, the quote or a line break: eight bytes
// at a time, as most fields are plain.
bool needs_quotes(std::string_view f, char delimiter, char quote) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
  auto has = [](std::uint64_t w, char c) {
    // The XOR turns each byte equal to c into zero, and the next line leaves a high bit set when a
    // zero byte exists. For a comma, 2C ^ 2C is 00, and 00 - 01 borrows to FF. A borrow may also
    // mark the byte above a match, which does no harm because the result is used as yes or no.
    const std::uint64_t x = w ^ (kOnes * static_cast<unsigned char>(c));
    return (x - kOnes) & ~x & kHighs;
  };
  std::size_t i = 0;
  for (; i + 8 <= f.size(); i += 8) {
    std::uint64_t w = 0;
    // memcpy reads the eight bytes without requiring the text to be aligned. Byte order does not
    // matter, as only the presence of a match is asked.
    std::memcpy(&w, f.data() + i, 8);
    if (has(w, delimiter) | has(w, quote) | has(w, '\r') | has(w, '\n')) return true;
  }
  // The remaining zero to seven bytes are tested one by one, so that the block read never goes
  // past the end of the field.
  for (; i < f.size(); ++i) {
    const char c = f[i];
    if (c == delimiter || c == quote || c == '\r' || c == '\n') return true;
  }
  return false;
}

}  // namespace

void CsvRecordWriter::write(std::string& out, const std::vector<std::string_view>& fields,
                            const std::vector<bool>* values) {
  // The first record, usually the header, sets the width for all that follow. One CsvRecordWriter
  // therefore belongs to one file.
  if (width_ && *width_ != fields.size()) {
    throw export_error(fmt::format("found record with {} fields, but the previous record has {} fields",
                                   fields.size(), *width_));
  }
  width_ = fields.size();
  // A record with one empty field would otherwise be a blank line, which many CSV readers skip, so
  // the row would vanish. A pair of quotes keeps it, for NULL as well as for an empty text.
  if (fields.empty() || (fields.size() == 1 && fields[0].empty())) {
    out += dialect_.quote;
    out += dialect_.quote;
    out += dialect_.terminator;
    return;
  }
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) out += dialect_.delimiter;
    const auto f = fields[i];
    // The first part quotes an empty field that is not NULL: the row (NULL, '') is written as ,""
    // with the default dialect. Without `values`, as for the header, only the content decides.
    const bool quote = (f.empty() && values != nullptr && i < values->size() && (*values)[i]) ||
                       needs_quotes(f, dialect_.delimiter, dialect_.quote);
    if (!quote) {
      out += f;
      continue;
    }
    out += dialect_.quote;
    for (char c : f) {
      // A quote inside the field is doubled, so with the default dialect a"b is written as "a""b".
      if (c == dialect_.quote) out += c;
      out += c;
    }
    out += dialect_.quote;
  }
  out += dialect_.terminator;
}

std::vector<std::string> column_names(const std::vector<ResultColumn>& columns) {
  std::vector<std::string> names;
  names.reserve(columns.size());
  for (const auto& c : columns) names.push_back(c.name);
  return names;
}

// The DROP lets the script be replayed over an existing table. Trailing semicolons are cut from
// the definition so that it ends in exactly the one added here.
std::string ddl_preamble(const std::string& qualified_table, const std::string& ddl) {
  std::string_view body(ddl);
  while (!body.empty() && body.back() == ';') body.remove_suffix(1);
  return fmt::format("DROP TABLE IF EXISTS {};\n{};\n\n", qualified_table, body);
}

std::string sql_table_reference(const SqlStyle& style, const std::optional<std::string>& qualifier,
                                std::string_view table) {
  // For MSSQL the table text itself is taken as a dotted path and quoted as such; `qualifier` is
  // not used on this branch.
  if (style.quote == QuoteStyle::Mssql) return providers::sql_helpers::quote_dotted_path(style.flavor(), table);
  return providers::sql_helpers::qualified_table_name(style.flavor(), qualifier, table);
}

void InsertGroupWriter::set_columns(const std::vector<std::string>& columns) {
  head_ = "INSERT INTO " + table_ + " (";
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (i > 0) head_ += ", ";
    head_ += providers::sql_quoting::quote_identifier(style_.flavor(), columns[i]);
  }
  head_ += ") VALUES";
  // Starts a new group, so a group still open must be closed before the columns change; otherwise
  // its statement would stay without an end.
  in_group_ = 0;
}

// Prepares everything row() looks up: the INSERT head and the column flags. It has to run before
// the first row and again whenever the columns differ. row() checks each index against the size of
// its list, so a list left empty just switches its rule off.
void InsertGroupWriter::describe(const std::vector<ResultColumn>& columns, const std::vector<std::string>& bit_names) {
  set_columns(column_names(columns));
  set_documents(document_columns(columns));
  set_byte_columns(byte_columns(columns));
  set_bit_columns(bit_columns(columns, bit_names));
  set_zoned_columns(zoned_columns(columns));
  set_geometry_columns(geometry_columns(columns));
  // An empty text stands for a column that is no ClickHouse alternatives type; otherwise the full
  // type is kept, because row() needs it to write the cell.
  std::vector<std::string> alternatives(columns.size());
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (providers::sql_helpers::is_clickhouse_alternatives(columns[i].type)) alternatives[i] = columns[i].type;
  }
  set_alternative_columns(std::move(alternatives));
  // Filled for ClickHouse alone. For other engines it stays empty, and the size check in row()
  // then skips clickhouse_cell.
  if (style_.quote == QuoteStyle::Other && style_.backslash_escapes) clickhouse_columns_ = columns;
}

// Each cell is offered to a chain of rules, and the first that writes it moves on to the next
// cell. Rules that cannot handle it must leave `out` untouched, and append_sql_literal takes what
// remains. The order matters: the column rules stand before the generic literal, which would write
// a document or Base64 as an ordinary text or array.
void InsertGroupWriter::row(std::string& out, const RowView& row) {
  // The head is written with the first row of a group and a comma before each later one, so a
  // group becomes a single INSERT with many rows.
  if (in_group_ == 0) {
    out += head_;
    out += '\n';
  } else {
    out += ",\n";
  }
  out += '(';
  for (std::size_t i = 0; i < row.size(); ++i) {
    if (i > 0) out += ", ";
    const auto cell = row[i];
    // Documents come first so that a JSON array in a PostgreSQL json column stays JSON instead of
    // turning into an array literal. NULL is let through to become the keyword and not the
    // document null.
    if (i < documents_.size() && documents_[i] && cell.type() != CellType::Null) {
      std::string document;
      if (cell.type() == CellType::Text || cell.type() == CellType::RawJson) document = cell.text();
      else cell.write_json(document);
      append_sql_string(out, document, style_);
      continue;
    }
    // Binary columns whose cells arrive as their base64 text go out as the
    // bytes, in the engine's binary literal.
    if (i < bytes_.size() && bytes_[i] && cell.type() == CellType::Text &&
        (style_.quote == QuoteStyle::Postgres || style_.quote == QuoteStyle::Mysql)) {
      std::vector<std::uint8_t> raw;
      std::string error;
      // Text that is not Base64 drops through to the later rules and is written as a string.
      if (lib::base64::decode(cell.text(), raw, error)) {
        if (style_.quote == QuoteStyle::Postgres) append_bytea_literal(out, raw);
        else append_hex_literal(out, raw);
        continue;
      }
    }
    if (i < bits_.size() && bits_[i] && style_.quote == QuoteStyle::Mysql && append_bit_literal(out, cell)) continue;
    // A geometry column takes no text: its well-known text goes through the
    // server's reader.
    if (i < shapes_.size() && shapes_[i] && cell.type() == CellType::Text && style_.quote == QuoteStyle::Mysql) {
      out += "ST_GeomFromText(";
      append_sql_string(out, cell.text(), style_);
      out += ')';
      continue;
    }
    // A NULL in such a column is written with its type, not as the bare keyword that
    // append_sql_literal would give.
    if (i < alternatives_.size() && !alternatives_[i].empty() && cell.type() == CellType::Null) {
      out += providers::sql_helpers::clickhouse_typed_null(alternatives_[i]);
      continue;
    }
    if (i < alternatives_.size() && !alternatives_[i].empty() && cell.type() == CellType::RawJson) {
      // Only a cell that carries the mark of its active type is written here; without one it goes
      // on to the general rules.
      const auto mark = providers::sql_helpers::active_type_mark(JsonValue::parse(cell.text(), nullptr, false));
      if (mark) {
        out += *providers::sql_helpers::clickhouse_marked_expression(*mark, alternatives_[i]);
        continue;
      }
    }
    if (i < zoned_.size() && zoned_[i] && cell.type() == CellType::Text) {
      std::string scratch;
      append_sql_string(out, zoned_text(cell.text(), scratch), style_);
      continue;
    }
    if (i < clickhouse_columns_.size() && clickhouse_cell(out, cell, clickhouse_columns_[i])) continue;
    append_sql_literal(out, cell, style_);
  }
  out += ')';
  // Ending the statement here bounds its length. The count returns to 0, so the next row starts
  // with a fresh head, and close() finds nothing open.
  if (++in_group_ == kGroupRows) {
    out += ";\n";
    in_group_ = 0;
  }
}

bool InsertGroupWriter::clickhouse_cell(std::string& out, const CellView& cell, const ResultColumn& column) const {
  // The byte mark is checked before the composite rule. The two do not compete, since
  // clickhouse_string_bytes returns nothing for composite columns.
  if (auto raw = clickhouse_string_bytes(cell, column)) {
    append_clickhouse_bytes_literal(out, *raw);
    return true;
  }
  // An array, map or tuple cell is its JSON text: written as the engine's own
  // expression of it, cast to the column's type (a quoted JSON text is no
  // tuple or map the engine reads).
  if ((cell.type() == CellType::RawJson || cell.type() == CellType::Text) &&
      providers::sql_helpers::is_clickhouse_composite(column.type)) {
    out += "CAST(";
    out += providers::sql_helpers::clickhouse_cell_expression(cell.text(), column.type);
    out += ", ";
    // The type is the second argument of CAST and goes in as a string literal, so quotes inside a
    // type, such as those of enum names, are escaped along with it.
    append_sql_string(out, column.type, style_);
    out += ')';
    return true;
  }
  return false;
}

void InsertGroupWriter::close(std::string& out) {
  // With no group open there is nothing to end, which makes a second call, or one right after a
  // full group, harmless.
  if (in_group_ == 0) return;
  out += ";\n";
  in_group_ = 0;
}

// CSV and Excel need the names now, as they write a header and match later pages to it. JSON and
// SQL take the columns of each page instead, so `columns` is not passed to them. Constructing the
// writer already opens its output.
std::unique_ptr<ExportWriter> ExportWriter::open(const WriterSpec& spec, const std::vector<std::string>& columns) {
  switch (spec.format) {
    case ExportFormat::Csv: return std::make_unique<CsvWriter>(spec, columns);
    case ExportFormat::Json: return std::make_unique<JsonWriter>(spec);
    case ExportFormat::Sql: return std::make_unique<SqlWriter>(spec);
    case ExportFormat::Excel: return std::make_unique<ExcelWriter>(spec, columns);
  }
  throw AppError(ErrorCode::VALID_008, "Unsupported export format");
}

void export_csv(const std::string& path, const std::optional<CsvExportOptions>& options,
                const domain::QueryResult& result, const std::string& table_name, const ExportProgressSink& progress,
                const std::atomic<bool>& cancel) {
  // The empty style leaves the engine flags of CsvWriter off, so the values go out in their
  // general text form.
  WriterSpec spec{ExportFormat::Csv, path, options, table_name, {}, std::nullopt};
  CsvWriter writer(spec, column_names(result.columns));
  const std::uint64_t total = result.rows.size();
  std::function<void(std::uint64_t)> on_row;
  if (progress) {
    on_row = [&](std::uint64_t n) {
      // Reports every hundredth row and the last: 250 rows give events at 100, 200 and 250. An
      // empty result gives none, because the callback runs after a row.
      if (n == total || n % 100 == 0) progress({n, total, table_name});
    };
  }
  // A cancel returns early from append_rows and finish still runs, so the file then holds the
  // complete records written up to that point.
  writer.append_rows(result.columns, result.rows, cancel, on_row);
  writer.finish();
}

void export_json(const std::string& path, const domain::QueryResult& result, const std::string& table_name,
                 const ExportProgressSink& progress, const std::atomic<bool>& cancel) {
  WriterSpec spec{ExportFormat::Json, path, std::nullopt, table_name, {}, std::nullopt};
  JsonWriter writer(spec);
  const std::uint64_t total = result.rows.size();
  std::function<void(std::uint64_t)> on_row;
  if (progress) {
    on_row = [&](std::uint64_t n) {
      if (n == total || n % 100 == 0) progress({n, total, table_name});
    };
  }
  // Both branches commit a closed array; the return value only chooses how it ends.
  if (writer.append_rows(result.columns, result.rows, cancel, on_row)) writer.finish();
  else writer.finish_cancelled();
}

void write_sql(const std::string& path, const std::string& table_name, const SqlStyle& style,
               const std::optional<std::string>& ddl, const domain::QueryResult& result,
               const ExportProgressSink& progress, const std::atomic<bool>& cancel) {
  WriterSpec spec{ExportFormat::Sql, path, std::nullopt, table_name, style, ddl};
  SqlWriter writer(spec);
  writer.append(result.columns, result.rows, cancel);
  if (progress) progress({result.rows.size(), result.rows.size(), table_name});
  writer.finish();
}

}  // namespace quorvelin::services::exports
