#include "services/import/csv_reader.h"

#include <algorithm>
#include <cstring>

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

CsvCount count_csv_records(const std::function<bool(std::string&)>& source, char delimiter, char quote) {
  // The reader's record structure only: where a record starts (past blank
  // lines), where an unquoted field starts and ends, and quoted stretches with
  // their doubled quotes. Content (its UTF-8, its width) never moves a boundary.
  enum class State : std::uint8_t { Between, FieldStart, Unquoted, Quoted, QuoteInQuoted };
  State state = State::Between;
  CsvCount out;
  std::size_t delimiters = 0;
  std::string piece;
  auto unquoted = [&](char c) {
    if (c == delimiter) {
      if (out.records == 1) ++delimiters;
      state = State::FieldStart;
    } else if (c == '\r' || c == '\n') {
      state = State::Between;
    } else {
      state = State::Unquoted;
    }
  };
  while (true) {
    piece.clear();
    const bool more = source(piece);
    for (const char c : piece) {
      switch (state) {
        case State::Between:
          if (c == '\r' || c == '\n') break;
          ++out.records;
          [[fallthrough]];
        // A quote opens a quoted field at its start, and after a quote inside one
        // it is a doubled quote: either way the field is quoted again.
        case State::FieldStart:
        case State::QuoteInQuoted:
          if (c == quote) {
            state = State::Quoted;
          } else {
            unquoted(c);
          }
          break;
        case State::Unquoted: unquoted(c); break;
        case State::Quoted:
          if (c == quote) state = State::QuoteInQuoted;
          break;
      }
    }
    if (!more) break;
  }
  out.first_width = out.records == 0 ? 0 : delimiters + 1;
  return out;
}

bool CsvReader::holds(std::size_t at) {
  if (at < text_.size()) return true;
  if (!ended_) starved_ = true;
  return false;
}

void CsvReader::take_more() {
  held_.erase(0, pos_);
  pos_ = 0;
  // Twice what is held at least, so that a record longer than many pieces is
  // scanned again only a few times.
  const std::size_t want = std::max<std::size_t>(held_.size() * 2, 1);
  while (held_.size() < want) {
    if (!source_(held_)) {
      ended_ = true;
      break;
    }
  }
  text_ = held_;
}

CsvReader::Status CsvReader::next(std::vector<std::string>& fields, std::string& error) {
  if (!source_) return read(fields, error);
  while (true) {
    const auto pos = pos_;
    const auto line = line_;
    const auto records = records_;
    const auto width = width_;
    starved_ = false;
    const auto status = read(fields, error);
    if (!starved_) return status;
    // The record goes on past what is held: read it again with more.
    pos_ = pos;
    line_ = line;
    records_ = records;
    width_ = width;
    take_more();
  }
}

CsvReader::Status CsvReader::read(std::vector<std::string>& fields, std::string& error) {
  // The vector's strings are reused from record to record, so that a file of
  // many records does not allocate per field.
  std::size_t count = 0;
  auto field_slot = [&]() -> std::string& {
    if (count == fields.size()) fields.emplace_back();
    if (count == quoted_.size()) quoted_.push_back(false);
    quoted_[count] = false;
    std::string& out = fields[count++];
    out.clear();
    return out;
  };
  // Blank lines are no records.
  while (holds(pos_) && (text_[pos_] == '\r' || text_[pos_] == '\n')) {
    if (text_[pos_] == '\n' || (text_[pos_] == '\r' && (!holds(pos_ + 1) || text_[pos_ + 1] != '\n'))) ++line_;
    if (starved_) return Status::End;
    ++pos_;
  }
  if (!holds(pos_)) {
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
    if (holds(pos_) && data[pos_] == quote_) {
      // Quoted: a doubled quote is one quote; after the closing quote the field
      // goes on unquoted up to the separator or the end of the record.
      quoted_[count - 1] = true;
      ++pos_;
      bool closed = false;
      while (pos_ < size) {
        // The stretch up to the next quote goes in whole.
        const auto* at = static_cast<const char*>(std::memchr(data + pos_, quote_, size - pos_));
        const std::size_t stop = at == nullptr ? size : static_cast<std::size_t>(at - data);
        line_ += static_cast<std::uint64_t>(std::count(data + pos_, data + stop, '\n'));
        field.append(data + pos_, stop - pos_);
        pos_ = stop;
        if (pos_ == size) break;
        if (holds(pos_ + 1) && data[pos_ + 1] == quote_) {
          field += quote_;
          pos_ += 2;
          continue;
        }
        ++pos_;
        closed = true;
        break;
      }
      if (starved_) return Status::End;
      if (!closed && !holds(pos_) && starved_) return Status::End;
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
    if (!holds(pos_)) break;
    const char c = data[pos_++];
    if (c == delimiter_) continue;
    if (c == '\r' && holds(pos_) && data[pos_] == '\n') ++pos_;
    ++line_;
    break;
  }
  if (starved_) return Status::End;
  fields.resize(count);
  if (!any_bytes_ && !is_valid_utf8(text_.substr(record_start, pos_ - record_start))) {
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
