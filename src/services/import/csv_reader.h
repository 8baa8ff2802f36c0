// A small CSV reader over text held in memory or handed over piece by piece
// (only the record being read is kept then): one-byte separator and quote,
// a doubled quote inside a quoted field, records ending at CR, LF or CRLF, no
// trimming, every record as wide as the first; a blank line is no record.
//
// Not thread-safe; one reader per pass over the text.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvelin::services::imports {

/// Separator and quote as the import options give them: absent or empty gives
/// the comma and the double quote; backslash-t or a tab gives the tab; other
/// texts give their first byte.
char csv_delimiter_of(const std::optional<std::string>& option);
char csv_quote_of(const std::optional<std::string>& option);

/// How many records a CSV text holds (bad ones included) and how many fields
/// the first has: what reading it to the end with CsvReader would count, found
/// without building any field (the import's counting pass).
struct CsvCount {
  std::uint64_t records = 0;
  std::size_t first_width = 0;
};

class CsvReader;

CsvCount count_csv_records(const std::function<bool(std::string&)>& source, char delimiter, char quote);

class CsvReader {
 public:
  enum class Status { Record, Bad, End };

  /// Appends the next piece of the text to its argument; false once the text has ended.
  using Source = std::function<bool(std::string&)>;

  CsvReader(std::string_view text, char delimiter, char quote) : text_(text), delimiter_(delimiter), quote_(quote) {}
  CsvReader(Source source, char delimiter, char quote)
      : delimiter_(delimiter), quote_(quote), source_(std::move(source)), ended_(false) {}

  /// The next record into `fields`; for a bad record `error` says why (the
  /// reader then goes on after it).
  Status next(std::vector<std::string>& fields, std::string& error);

  /// Whether field `i` of the record last read was written in quotes: an empty
  /// quoted field is an empty text, an empty bare one is no value.
  bool quoted(std::size_t i) const { return i < quoted_.size() && quoted_[i]; }

  /// Records whose bytes are not UTF-8 are taken as they are, for an engine that
  /// stores any bytes as text; otherwise such a record is bad.
  void take_any_bytes(bool any) { any_bytes_ = any; }

  /// 1-based number of the record last read, counting bad ones.
  std::uint64_t record_number() const { return records_; }

 private:
  /// One record from what is held; sets `starved_` when it ran into the end of
  /// the held text before the text's end.
  Status read(std::vector<std::string>& fields, std::string& error);
  /// At least `at + 1` bytes are held; false at the text's end or when starved.
  bool holds(std::size_t at);
  /// Drops the text before the record being read and takes in more.
  void take_more();

  std::string_view text_;
  char delimiter_;
  char quote_;
  std::size_t pos_ = 0;
  std::uint64_t line_ = 1;
  std::uint64_t records_ = 0;
  std::optional<std::size_t> width_;
  std::vector<bool> quoted_;
  Source source_;
  std::string held_;
  bool ended_ = true;
  bool starved_ = false;
  bool any_bytes_ = false;
};

}  // namespace quorvelin::services::imports
