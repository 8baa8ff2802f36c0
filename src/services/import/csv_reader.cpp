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
  fields.clear();
  // Blank lines are no records.
  while (pos_ < text_.size() && (text_[pos_] == '\r' || text_[pos_] == '\n')) {
    if (text_[pos_] == '\n' || (text_[pos_] == '\r' && (pos_ + 1 >= text_.size() || text_[pos_ + 1] != '\n'))) ++line_;
    ++pos_;
  }
  if (pos_ >= text_.size()) return Status::End;
  ++records_;
  const std::uint64_t start_line = line_;
  std::string field;
  bool in_quotes = false;
  bool bad_utf8 = false;
  const std::size_t record_start = pos_;
  auto end_record = [&]() {
    fields.push_back(std::move(field));
    field.clear();
  };
  while (true) {
    if (pos_ >= text_.size()) {
      if (in_quotes) {
        error = fmt::format("record {} (line {}): unterminated quoted field", records_, start_line);
        return Status::Bad;
      }
      end_record();
      break;
    }
    const char c = text_[pos_];
    if (in_quotes) {
      if (c == quote_) {
        if (pos_ + 1 < text_.size() && text_[pos_ + 1] == quote_) {
          field += quote_;
          pos_ += 2;
          continue;
        }
        in_quotes = false;
        ++pos_;
        continue;
      }
      if (c == '\n') ++line_;
      field += c;
      ++pos_;
      continue;
    }
    if (c == quote_ && field.empty()) {
      in_quotes = true;
      ++pos_;
      continue;
    }
    if (c == delimiter_) {
      end_record();
      ++pos_;
      continue;
    }
    if (c == '\r' || c == '\n') {
      ++pos_;
      if (c == '\r' && pos_ < text_.size() && text_[pos_] == '\n') ++pos_;
      ++line_;
      end_record();
      break;
    }
    field += c;
    ++pos_;
  }
  if (!is_valid_utf8(text_.substr(record_start, pos_ - record_start))) bad_utf8 = true;
  if (bad_utf8) {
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
