#include "services/import/csv_reader.h"

#include <fmt/format.h>

#include "services/import/decode.h"

namespace quorvelin::services::imports {

char csv_delimiter_of(const std::optional<std::string>& option) {
  if (!option || option->empty()) return ',';
  if (*option == "\\t" || *option == "\t") return '\t';
  return (*option)[0];
}

char csv_quote_of(const std::optional<std::string>& option) {
  if (!option || option->empty()) return '"';
  return (*option)[0];
}

CsvReader::Status CsvReader::next(std::vector<std::string>& fields, std::string& error) {
  // The vector's strings are reused from record to record, so that a file of
  // many records does not allocate per field.
  std::size_t count = 0;
  auto field_slot = [&]() -> std::string& {
    if (count == fields.size()) fields.emplace_back();
    std::string& out = fields[count++];
    out.clear();
    return out;
  };
  // Blank lines are no records.
  while (pos_ < text_.size() && (text_[pos_] == '\r' || text_[pos_] == '\n')) {
    if (text_[pos_] == '\n' || (text_[pos_] == '\r' && (pos_ + 1 >= text_.size() || text_[pos_ + 1] != '\n'))) ++line_;
    ++pos_;
  }
  if (pos_ >= text_.size()) {
    fields.clear();
    return Status::End;
  }
  ++records_;
  const std::uint64_t start_line = line_;
  const std::size_t record_start = pos_;
  const std::size_t size = text_.size();
  const char* data = text_.data();
  while (true) {
    std::string& field = field_slot();
    if (pos_ < size && data[pos_] == quote_) {
      // Quoted: a doubled quote is one quote; after the closing quote the field
      // goes on unquoted up to the separator or the end of the record.
      ++pos_;
      bool closed = false;
      while (pos_ < size) {
        const char c = data[pos_];
        if (c == quote_) {
          if (pos_ + 1 < size && data[pos_ + 1] == quote_) {
            field += quote_;
            pos_ += 2;
            continue;
          }
          ++pos_;
          closed = true;
          break;
        }
        if (c == '\n') ++line_;
        field += c;
        ++pos_;
      }
      if (!closed) {
        fields.resize(count);
        error = fmt::format("record {} (line {}): unterminated quoted field", records_, start_line);
        return Status::Bad;
      }
    }
    const std::size_t from = pos_;
    while (pos_ < size) {
      const char c = data[pos_];
      if (c == delimiter_ || c == '\r' || c == '\n') break;
      ++pos_;
    }
    field.append(data + from, pos_ - from);
    if (pos_ >= size) break;
    const char c = data[pos_++];
    if (c == delimiter_) continue;
    if (c == '\r' && pos_ < size && data[pos_] == '\n') ++pos_;
    ++line_;
    break;
  }
  fields.resize(count);
  if (!is_valid_utf8(text_.substr(record_start, pos_ - record_start))) {
    error = fmt::format("record {} (line {}): invalid UTF-8", records_, start_line);
    return Status::Bad;
  }
  if (!width_) width_ = fields.size();
  if (fields.size() != *width_) {
    error = fmt::format("record {} (line {}): found record with {} fields, but the previous record has {} fields",
                        records_, start_line, fields.size(), *width_);
    return Status::Bad;
  }
  return Status::Record;
}

}  // namespace quorvelin::services::imports
