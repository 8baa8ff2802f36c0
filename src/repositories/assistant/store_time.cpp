/*
 * Converts between domain::UtcTime and the text kept in the assistant's tables. Writing edits the
 * RFC 3339 text in place. Reading walks a Cursor over the text from left to right: date,
 * separator, time, then optional fraction and offset. The first piece that does not fit throws
 * through unreadable(), so no partly read time is returned.
 */
#include "repositories/assistant/store_time.h"

#include <cctype>
#include <chrono>

#include "base/error/app_error.h"

namespace quorvelin::repositories::assistant {

namespace {

[[noreturn]] void unreadable(std::string_view text) {
  throw lib::AppError(lib::ErrorCode::SYS_004,
                      "Invalid timestamp text in the metadata store: \"" + std::string(text) + "\"");
}

class Cursor {
 public:
  explicit Cursor(std::string_view text) : text_(text) {}

  // Reads exactly count digits, so "7" fails where two are wanted. The length is tested before any
  // character is read, and pos_ moves only once all are accepted.
  int digits(std::size_t count) {
    if (pos_ + count > text_.size()) unreadable(text_);
    int value = 0;
    for (std::size_t i = 0; i < count; ++i) {
      const char c = text_[pos_ + i];
      // The cast matters: isdigit is undefined for negative char values, which bytes above 127 can
      // be.
      if (std::isdigit(static_cast<unsigned char>(c)) == 0) unreadable(text_);
      value = value * 10 + (c - '0');
    }
    pos_ += count;
    return value;
  }
  void expect(char c) {
    if (!take(c)) unreadable(text_);
  }
  bool take(char c) {
    if (pos_ < text_.size() && text_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  bool at_digit() const {
    return pos_ < text_.size() && std::isdigit(static_cast<unsigned char>(text_[pos_])) != 0;
  }
  bool done() const { return pos_ == text_.size(); }
  // Answers '\0' at the end of the text, so the caller can compare without a bounds check.
  char peek() const { return pos_ < text_.size() ? text_[pos_] : '\0'; }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

std::string format_store_time(domain::UtcTime time) {
  std::string text = domain::rfc3339_utc(time);
  // Relies on a four-digit year: "2026-12-28T00:30:04Z" has its "T" at index 10.
  text[10] = ' ';
  text.pop_back();  // the "Z"
  return text + "+00:00";
}

domain::UtcTime parse_store_time(std::string_view text) {
  using namespace std::chrono;
  Cursor in(text);
  const int y = in.digits(4);
  in.expect('-');
  const int mo = in.digits(2);
  in.expect('-');
  const int d = in.digits(2);
  if (!in.take(' ') && !in.take('T')) unreadable(text);
  const int h = in.digits(2);
  in.expect(':');
  const int mi = in.digits(2);
  in.expect(':');
  const int s = in.digits(2);
  std::int64_t nanos = 0;
  if (in.take('.')) {
    int count = 0;
    while (in.at_digit()) {
      // A tenth digit is refused rather than rounded.
      if (++count > 9) unreadable(text);
      nanos = nanos * 10 + in.digits(1);
    }
    if (count == 0) unreadable(text);
    // Scales the fraction to nanoseconds: ".123" gives 123 with count 3, and six more factors of
    // ten make 123000000.
    for (int i = count; i < 9; ++i) nanos *= 10;
  }
  int offset_minutes = 0;
  if (const char sign = in.peek(); sign == '+' || sign == '-') {
    in.take(sign);
    const int oh = in.digits(2);
    in.expect(':');
    const int om = in.digits(2);
    if (oh > 23 || om > 59) unreadable(text);
    offset_minutes = (sign == '-' ? -1 : 1) * (oh * 60 + om);
  }
  // Refuses whatever is left over, a trailing "Z" included, since only a sign starts an offset.
  if (!in.done()) unreadable(text);
  const year_month_day date{year(y), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d))};
  // date.ok() rejects days such as 02-30. Second 60 is accepted and carries over: 23:59:60 becomes
  // 00:00:00 of the next day.
  if (!date.ok() || h > 23 || mi > 59 || s > 60) unreadable(text);
  // The offset is subtracted to reach UTC: 02:30 with "+02:00" is 150 - 120 minutes, so 00:30.
  return domain::UtcTime(sys_days(date)) + hours(h) + minutes(mi) + seconds(s) + nanoseconds(nanos) -
         minutes(offset_minutes);
}

}  // namespace quorvelin::repositories::assistant
