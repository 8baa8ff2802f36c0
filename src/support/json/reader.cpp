#include "support/json/reader.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>
#include <limits>
#include <iterator>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

namespace quorvelin::support::json {
namespace {

// Hands the text to nlohmann's lexer one byte at a time and counts the bytes it has
// taken, so SAX callbacks know where in the text they stand. The lexer reads one
// byte beyond a number (and gives it back internally); everything else it reads
// exactly up to the end of the token.
class CountingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  CountingIterator(const char* at, std::size_t* consumed) : at_(at), consumed_(consumed) {}
  reference operator*() const { return *at_; }
  CountingIterator& operator++() {
    ++at_;
    ++*consumed_;
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator old = *this;
    ++*this;
    return old;
  }
  bool operator==(const CountingIterator& other) const { return at_ == other.at_; }

 private:
  const char* at_;
  std::size_t* consumed_;
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Byte offset just past the number that was scanned last.
std::size_t number_end(std::string_view text, std::size_t consumed) {
  if (consumed > 0 && consumed <= text.size() && !is_digit(text[consumed - 1])) return consumed - 1;
  return consumed;
}

struct Frame {
  bool array = false;
  std::size_t index = 0;   // next element of an array
  std::string key;         // current key of an object
  std::size_t members = 0;
};

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }
bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// Text between "while parsing " and " - " in nlohmann's syntax message.
std::string_view parse_context(std::string_view what) {
  auto begin = what.find("while parsing ");
  if (begin == std::string_view::npos) return {};
  begin += 14;
  auto end = what.find(" - ", begin);
  return what.substr(begin, end == std::string_view::npos ? std::string_view::npos : end - begin);
}

// Everything after " - ": the lexer's own complaint or "unexpected <token>".
std::string_view parse_reason(std::string_view what) {
  auto at = what.find(" - ");
  return at == std::string_view::npos ? what : what.substr(at + 3);
}

// Builds the value tree, refuses repeated keys and tracks where it is, for errors.
class DomBuilder {
 public:
  using number_integer_t = Value::number_integer_t;
  using number_unsigned_t = Value::number_unsigned_t;
  using number_float_t = Value::number_float_t;
  using string_t = Value::string_t;
  using binary_t = Value::binary_t;

  DomBuilder(std::string_view text, const std::size_t* consumed, Value& root, const ParseOptions& options,
             std::vector<std::pair<std::size_t, std::size_t>> overflowing = {})
      : text_(text), consumed_(consumed), root_(root), options_(options), overflowing_(std::move(overflowing)) {}

  bool null() { return add(Value(nullptr), *consumed_); }
  bool boolean(bool v) { return add(Value(v), *consumed_); }
  bool number_integer(number_integer_t v) { return add(Value(v), number_end(text_, *consumed_)); }
  bool number_unsigned(number_unsigned_t v) { return add(Value(v), number_end(text_, *consumed_)); }
  bool number_float(number_float_t v, const string_t& lexeme) {
    const std::size_t end = number_end(text_, *consumed_);
    // The lexer read a zeroed copy of an overflowing number: the text holds it as written.
    if (next_overflowing_ < overflowing_.size() &&
        overflowing_[next_overflowing_].first + overflowing_[next_overflowing_].second == end) {
      const auto [start, size] = overflowing_[next_overflowing_++];
      const std::string_view written = text_.substr(start, size);
      if (options_.keep_number_lexemes) lexemes.emplace_back(written);
      const double infinity = std::numeric_limits<double>::infinity();
      return add(Value(written.starts_with('-') ? -infinity : infinity), end);
    }
    if (options_.keep_number_lexemes) lexemes.push_back(number_as_written(lexeme));
    return add(Value(v), end);
  }
  bool string(string_t& v) { return add(Value(std::move(v)), *consumed_); }
  bool binary(binary_t&) { return add(Value(nullptr), *consumed_); }

  bool start_object(std::size_t) { return open(Value::object()); }
  bool start_array(std::size_t) { return open(Value::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(string_t& k) {
    Frame& frame = frames_.back();
    if (at_row_object()) keep_next_ = options_.keep_member_text && options_.keep_member_text(k);
    const bool repeated = kept_depth_ == 0 && is_repeated(k);
    if (repeated && options_.keep_repeated_keys) {
      repeated_keys = true;
    } else if (repeated) {
      Path path = open_path(frames_.size() - 1);
      path.emplace_back(k);
      error = JsonError(JsonErrorKind::DuplicateField, fmt::format("duplicate field `{}`", k), std::move(path),
                        ErrorAnchor::Key, position_of_offset(text_, *consumed_));
      return false;
    }
    ++frame.members;
    auto& object = stack_.back()->get_ref<Value::object_t&>();
    object.Value::object_t::Container::emplace_back(std::move(k), Value());
    after_key_ = true;
    last_event_end_ = *consumed_;
    return true;
  }

  bool parse_error(std::size_t position, const std::string& last_token, const nlohmann::detail::exception& ex) {
    (void)last_token;  // it holds more than the token; the text is read instead
    Described described = describe(ex.what(), position);
    error = JsonError(JsonErrorKind::Syntax, std::move(described.message), {}, ErrorAnchor::Value,
                      position_of_offset(text_, described.offset));
    return false;
  }

  std::optional<JsonError> error;
  bool repeated_keys = false;
  std::vector<std::string> lexemes;
  std::vector<std::string> member_texts;

 private:
  // Inside the root object, or an object that is an element of the root array.
  bool at_row_object() const {
    if (stack_.empty() || !stack_.back()->is_object()) return false;
    return stack_.size() == 1 || (stack_.size() == 2 && stack_.front()->is_array());
  }

  // Where the value after the last key starts: past the separator and white space.
  std::size_t value_start() const {
    std::size_t i = last_event_end_;
    auto space = [this](std::size_t at) {
      return at < text_.size() && (text_[at] == ' ' || text_[at] == '\t' || text_[at] == '\n' || text_[at] == '\r');
    };
    while (space(i)) ++i;
    if (i < text_.size() && text_[i] == ':') ++i;
    while (space(i)) ++i;
    return i;
  }


  // Path to the child being read in each of the first `depth` open containers; an
  // object's current key is its last member's.
  Path open_path(std::size_t depth) const {
    Path path;
    for (std::size_t i = 0; i < depth; ++i) {
      if (frames_[i].array) {
        path.emplace_back(frames_[i].index);
      } else {
        path.emplace_back(stack_[i]->get_ref<const Value::object_t&>().back().first);
      }
    }
    return path;
  }

  // Small objects are searched directly; a set is built only for wide ones, so a
  // large import of narrow rows pays no allocation per row.
  bool is_repeated(const std::string& k) {
    static constexpr std::size_t kLinearLimit = 16;
    auto& object = stack_.back()->get_ref<Value::object_t&>();
    auto& keys = keys_.back();
    if (!keys && object.size() >= kLinearLimit) {
      keys = std::make_unique<std::unordered_set<std::string>>();
      for (const auto& member : object) keys->insert(member.first);
    }
    if (keys) return !keys->insert(k).second;
    for (const auto& member : object) {
      if (member.first == k) return true;
    }
    return false;
  }

  bool add(Value&& v, std::size_t end) {
    if (keep_next_ && at_row_object()) {
      const std::size_t start = value_start();
      member_texts.emplace_back(text_.substr(start, end - start));
      keep_next_ = false;
    }
    after_key_ = false;
    last_event_end_ = end;
    if (stack_.empty()) {
      root_ = std::move(v);
      return true;
    }
    Value& parent = *stack_.back();
    if (parent.is_array()) {
      parent.get_ref<Value::array_t&>().push_back(std::move(v));
      ++frames_.back().index;
      ++frames_.back().members;
    } else {
      parent.get_ref<Value::object_t&>().back().second = std::move(v);
    }
    return true;
  }

  Value* last_added() {
    if (stack_.empty()) return &root_;
    Value& parent = *stack_.back();
    if (parent.is_array()) return &parent.get_ref<Value::array_t&>().back();
    return &parent.get_ref<Value::object_t&>().back().second;
  }

  bool open(Value&& container) {
    if (stack_.size() >= options_.max_depth) {
      error = JsonError(JsonErrorKind::RecursionLimit, "recursion limit exceeded", open_path(frames_.size()),
                        ErrorAnchor::Value, position_of_offset(text_, *consumed_));
      return false;
    }
    const bool array = container.is_array();
    if (keep_next_ && at_row_object()) {
      kept_start_ = value_start();
      kept_depth_ = stack_.size() + 1;
      keep_next_ = false;
    }
    // The parent's element index must name this container until it is closed.
    if (!stack_.empty() && stack_.back()->is_array()) {
      stack_.back()->get_ref<Value::array_t&>().push_back(std::move(container));
      ++frames_.back().members;
    } else if (!stack_.empty()) {
      stack_.back()->get_ref<Value::object_t&>().back().second = std::move(container);
    } else {
      root_ = std::move(container);
    }
    after_key_ = false;
    last_event_end_ = *consumed_;
    stack_.push_back(last_added());
    frames_.push_back(Frame{array, 0, {}, 0});
    keys_.emplace_back();
    return true;
  }

  bool close() {
    last_event_end_ = *consumed_;
    stack_.pop_back();
    frames_.pop_back();
    keys_.pop_back();
    if (kept_depth_ != 0 && stack_.size() + 1 == kept_depth_) {
      member_texts.emplace_back(text_.substr(kept_start_, *consumed_ - kept_start_));
      kept_depth_ = 0;
    }
    if (!frames_.empty() && frames_.back().array) ++frames_.back().index;
    return true;
  }

  struct Described {
    std::string message;
    std::size_t offset;
  };

  // Turns nlohmann's syntax message into the reader's own wording, placed where a
  // reader of the text would look: at the offending token, or where the lexer gave up.
  Described describe(std::string_view what, std::size_t position) const {
    const std::string_view context = parse_context(what);
    const std::string_view reason = parse_reason(what);
    const bool unexpected_token = starts_with(reason, "unexpected ") && !starts_with(reason, "unexpected end of input");
    const bool after_separator = context == "value" || context == "object key";
    const std::size_t at = unexpected_token ? token_start(after_separator) : std::min(position, text_.size());
    return {message_for(context, reason, position), at};
  }

  std::string message_for(std::string_view context, std::string_view reason, std::size_t position) const {
    const bool inside_with_members = !frames_.empty() && frames_.back().members > 0 && !after_key_;
    if (contains(reason, "; expected end of input")) return "trailing characters";
    if (starts_with(reason, "invalid string: missing closing quote")) return "EOF while parsing a string";
    if (starts_with(reason, "invalid string: control character"))
      return "control character (\\u0000-\\u001F) found while parsing a string";
    if (starts_with(reason, "invalid string: forbidden character after backslash") ||
        starts_with(reason, "invalid string: '\\u' must be followed"))
      return "invalid escape";
    if (starts_with(reason, "invalid string: surrogate U+D800")) return "lone leading surrogate in hex escape";
    if (starts_with(reason, "invalid string:")) return "invalid unicode code point";
    if (starts_with(reason, "invalid number")) return "invalid number";
    if (contains(reason, "number overflow")) return "number out of range";
    if (starts_with(reason, "unexpected end of input")) {
      if (frames_.empty() || after_key_) return "EOF while parsing a value";
      const Frame& top = frames_.back();
      if ((context == "value" || context == "object key") && top.members > 0) return "EOF while parsing a value";
      return top.array ? "EOF while parsing a list" : "EOF while parsing an object";
    }
    const bool closing = starts_with(reason, "unexpected ']'") || starts_with(reason, "unexpected '}'");
    if (context == "object key") return inside_with_members && closing ? "trailing comma" : "key must be a string";
    if (context == "object separator") return "expected `:`";
    if (context == "object") return "expected `,` or `}`";
    if (context == "array") return "expected `,` or `]`";
    if (inside_with_members && closing) return "trailing comma";
    if (starts_with(reason, "invalid literal") && starts_literal(position)) return "expected ident";
    return "expected value";
  }

  // The lexer stopped at the byte before `position`; true when letters of true, false
  // or null came before it.
  bool starts_literal(std::size_t position) const {
    std::size_t end = std::min(position, text_.size());
    if (end == 0) return false;
    std::size_t begin = end - 1;
    while (begin > 0 && std::isalpha(static_cast<unsigned char>(text_[begin - 1]))) --begin;
    if (begin == end - 1) return false;
    const char first = text_[begin];
    return first == 't' || first == 'f' || first == 'n';
  }

  // Offset of the token that follows the last complete one, past a separator when
  // the parser was looking for a value or key after it.
  std::size_t token_start(bool skip_separator) const {
    auto skip_space = [this](std::size_t i) {
      while (i < text_.size() && (text_[i] == ' ' || text_[i] == '\t' || text_[i] == '\n' || text_[i] == '\r')) ++i;
      return i;
    };
    std::size_t i = skip_space(last_event_end_);
    if (skip_separator && i < text_.size() && (text_[i] == ',' || text_[i] == ':')) i = skip_space(i + 1);
    return std::min(i + 1, text_.size());
  }

  std::string_view text_;
  const std::size_t* consumed_;
  Value& root_;
  const ParseOptions& options_;
  std::vector<Value*> stack_;
  std::vector<Frame> frames_;
  std::vector<std::unique_ptr<std::unordered_set<std::string>>> keys_;
  bool after_key_ = false;
  std::size_t last_event_end_ = 0;
  // The member whose text is kept: the next value, or the container open at this depth.
  bool keep_next_ = false;
  std::size_t kept_start_ = 0;
  std::size_t kept_depth_ = 0;
  std::vector<std::pair<std::size_t, std::size_t>> overflowing_;
  std::size_t next_overflowing_ = 0;
};

template <class Handler>
bool run_sax(std::string_view text, std::size_t& consumed, Handler& handler) {
  consumed = 0;
  CountingIterator first(text.data(), &consumed);
  CountingIterator last(text.data() + text.size(), &consumed);
  return Value::sax_parse(first, last, &handler, Value::input_format_t::json, true, false);
}

void attach_lexemes(const Value& node, std::vector<std::string>& lexemes, std::size_t& next,
                    std::unordered_map<const Value*, std::string>& out) {
  if (node.is_number_float()) {
    if (next < lexemes.size()) out.emplace(&node, std::move(lexemes[next++]));
  } else if (node.is_structured()) {
    for (const auto& child : node) attach_lexemes(child, lexemes, next, out);
  }
}

// The kept texts, in the order they were read, to the row members they belong to.
void attach_member_texts(const Value& root, const ParseOptions& options, std::vector<std::string>& texts,
                         std::unordered_map<const Value*, std::string>& out) {
  std::size_t next = 0;
  auto row = [&](const Value& object) {
    for (const auto& [key, value] : object.items()) {
      if (next < texts.size() && options.keep_member_text(key)) out.emplace(&value, std::move(texts[next++]));
    }
  };
  if (root.is_object()) row(root);
  if (root.is_array()) {
    for (const auto& element : root) {
      if (element.is_object()) row(element);
    }
  }
}

// -?(0|[1-9][0-9]*)(\.[0-9]+)? : a JSON number without an exponent.
bool is_plain_json_number(std::string_view token) {
  if (token.starts_with('-')) token.remove_prefix(1);
  const auto point = token.find('.');
  const std::string_view whole = token.substr(0, point);
  if (whole.empty() || (whole.size() > 1 && whole[0] == '0')) return false;
  auto digits = [](std::string_view part) {
    return !part.empty() && std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  return digits(whole) && (point == std::string_view::npos || digits(token.substr(point + 1)));
}

void read_into(std::string_view text, const ParseOptions& options, Value& root,
               std::unordered_map<const Value*, std::string>* lexemes,
               std::unordered_map<const Value*, std::string>* member_texts = nullptr, bool* repeated_keys = nullptr) {
  // The underlying parser stops at a NUL byte as if the text ended there, so
  // "{...}\0anything" would read as its first part.
  if (const std::size_t nul = text.find('\0'); nul != std::string_view::npos) {
    read_into(text.substr(0, nul), options, root, lexemes);
    throw JsonError(JsonErrorKind::TrailingCharacters, "trailing characters", {}, ErrorAnchor::Value,
                    position_of_offset(text, nul + 1));
  }
  std::size_t consumed = 0;
  std::vector<std::pair<std::size_t, std::size_t>> overflowing;
  std::string zeroed;
  if (options.overflow_as_infinity) overflowing = overflowing_numbers(text);
  if (!overflowing.empty()) {
    // The lexer refuses such a number; it reads the same number of bytes with the
    // exponent zeroed, which keeps every offset into the text valid. One written
    // without an exponent (more than 308 digits) is read as 0.000… of its length,
    // still a fraction, so it reaches the same place as the others.
    zeroed.assign(text);
    for (const auto& [start, size] : overflowing) {
      const auto e = std::string_view(zeroed).substr(start, size).find_first_of("eE");
      if (e == std::string_view::npos) {
        // Only a number the grammar allows: anything else stays for the lexer to refuse.
        if (!is_plain_json_number(text.substr(start, size))) continue;
        const std::size_t digits = start + (zeroed[start] == '-' ? 1 : 0);
        for (std::size_t i = digits; i < start + size; ++i) zeroed[i] = i == digits + 1 ? '.' : '0';
        continue;
      }
      for (std::size_t i = start + e; i < start + size; ++i) {
        if (is_digit(zeroed[i])) zeroed[i] = '0';
      }
    }
  }
  DomBuilder builder(text, &consumed, root, options, std::move(overflowing));
  if (!run_sax(zeroed.empty() ? text : std::string_view(zeroed), consumed, builder)) {
    if (builder.error) throw *builder.error;
    throw JsonError(JsonErrorKind::Syntax, "expected value", {}, ErrorAnchor::Value, position_of_offset(text, consumed));
  }
  if (lexemes && options.keep_number_lexemes) {
    std::size_t next = 0;
    attach_lexemes(root, builder.lexemes, next, *lexemes);
  }
  if (member_texts && options.keep_member_text) attach_member_texts(root, options, builder.member_texts, *member_texts);
  if (repeated_keys) *repeated_keys = builder.repeated_keys;
}

// Re-reads the text to find where the value at a path starts, ends or has its key.
class Locator {
 public:
  using number_integer_t = Value::number_integer_t;
  using number_unsigned_t = Value::number_unsigned_t;
  using number_float_t = Value::number_float_t;
  using string_t = Value::string_t;
  using binary_t = Value::binary_t;

  Locator(std::string_view text, const std::size_t* consumed, const JsonError& error)
      : text_(text), consumed_(consumed), target_(error.path()), anchor_(error.anchor()) {}

  bool null() { return scalar(*consumed_); }
  bool boolean(bool) { return scalar(*consumed_); }
  bool number_integer(number_integer_t) { return scalar(number_end(text_, *consumed_)); }
  bool number_unsigned(number_unsigned_t) { return scalar(number_end(text_, *consumed_)); }
  bool number_float(number_float_t, const string_t&) { return scalar(number_end(text_, *consumed_)); }
  bool string(string_t&) { return scalar(*consumed_); }
  bool binary(binary_t&) { return scalar(*consumed_); }
  bool start_object(std::size_t) { return open(false); }
  bool start_array(std::size_t) { return open(true); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(string_t& k) {
    frames_.back().key = k;
    if (anchor_ == ErrorAnchor::Key && matches(frames_.size())) return found(*consumed_);
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

  std::optional<std::size_t> offset;

 private:
  bool matches(std::size_t depth) const {
    if (target_.size() != depth || depth > frames_.size()) return false;
    for (std::size_t i = 0; i < depth; ++i) {
      const Frame& frame = frames_[i];
      const PathSegment& segment = target_[i];
      if (frame.array) {
        const auto* index = std::get_if<std::size_t>(&segment);
        if (!index || *index != frame.index) return false;
      } else {
        const auto* key = std::get_if<std::string>(&segment);
        if (!key || *key != frame.key) return false;
      }
    }
    return true;
  }
  bool found(std::size_t at) {
    offset = at;
    return false;
  }
  bool scalar(std::size_t end) {
    if (anchor_ == ErrorAnchor::Value && matches(frames_.size())) return found(end);
    if (!frames_.empty() && frames_.back().array) ++frames_.back().index;
    return true;
  }
  bool open(bool array) {
    if (anchor_ == ErrorAnchor::Value && matches(frames_.size())) return found(*consumed_);
    frames_.push_back(Frame{array, 0, {}, 0});
    return true;
  }
  bool close() {
    frames_.pop_back();
    if (anchor_ == ErrorAnchor::ContainerEnd && matches(frames_.size())) return found(*consumed_);
    if (!frames_.empty() && frames_.back().array) ++frames_.back().index;
    return true;
  }

  std::string_view text_;
  const std::size_t* consumed_;
  const Path& target_;
  ErrorAnchor anchor_;
  std::vector<Frame> frames_;
};

}  // namespace

std::string number_as_written(std::string_view lexeme) {
  std::string text(lexeme);
  for (char& c : text) {
    // Digits, signs and exponent letters are all a JSON number holds besides its point.
    if (!is_digit(c) && c != '-' && c != '+' && c != 'e' && c != 'E') c = '.';
  }
  return text;
}

Value parse(std::string_view text, const ParseOptions& options) {
  ParseOptions plain = options;
  plain.keep_number_lexemes = false;
  plain.keep_member_text = nullptr;
  Value root;
  read_into(text, plain, root, nullptr);
  return root;
}

std::vector<std::pair<std::size_t, std::size_t>> overflowing_numbers(std::string_view text) {
  std::vector<std::pair<std::size_t, std::size_t>> out;
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (c == '"') {
      ++i;
      while (i < text.size() && text[i] != '"') i += text[i] == '\\' ? 2 : 1;
      ++i;
      continue;
    }
    if (c != '-' && !is_digit(c)) {
      ++i;
      continue;
    }
    const std::size_t start = i;
    while (i < text.size() && std::strchr("+-.0123456789eE", text[i]) != nullptr) ++i;
    const std::string_view token = text.substr(start, i - start);
    // The decimal exponent of the leading digit decides: only an overflow is
    // refused, an underflow reads as zero.
    const std::size_t sign = token.starts_with('-') ? 1 : 0;
    const auto e = token.find_first_of("eE");
    const std::string_view mantissa =
        token.substr(sign, e == std::string_view::npos ? std::string_view::npos : e - sign);
    long long exponent = 0;
    if (e != std::string_view::npos) {
      std::string_view power = token.substr(e + 1);
      if (power.starts_with('+')) power.remove_prefix(1);
      const auto [end, ec] = std::from_chars(power.data(), power.data() + power.size(), exponent);
      if (end != power.data() + power.size() || power.empty()) {
        if (ec != std::errc::result_out_of_range || power.starts_with('-')) continue;
        exponent = std::numeric_limits<int>::max();
      }
    }
    long long lead = 0;
    bool found = false;
    const auto point = mantissa.find('.');
    const std::size_t whole = point == std::string_view::npos ? mantissa.size() : point;
    for (std::size_t k = 0; k < mantissa.size() && !found; ++k) {
      if (mantissa[k] == '.' || mantissa[k] == '0') continue;
      found = is_digit(mantissa[k]);
      lead = k < whole ? static_cast<long long>(whole - k - 1) : -static_cast<long long>(k - whole);
    }
    if (!found) continue;
    // 1.7976931348623157e308 is the largest double; a closer look is left to the reader.
    const long long magnitude = lead + exponent;
    bool overflow = magnitude > 308;
    if (magnitude == 308) {
      const std::string copy(token);
      double value = 0;
      const auto [stop, error] = std::from_chars(copy.data(), copy.data() + copy.size(), value);
      overflow = stop == copy.data() + copy.size() && error == std::errc::result_out_of_range;
    }
    if (overflow) out.emplace_back(start, token.size());
  }
  return out;
}

Document parse_document(std::string_view text, const ParseOptions& options) {
  Document document;
  read_into(text, options, *document.root_, &document.lexemes_, &document.member_texts_, &document.repeated_keys_);
  return document;
}

std::optional<std::string_view> Document::number_lexeme(const Value& node) const {
  auto it = lexemes_.find(&node);
  if (it == lexemes_.end()) return std::nullopt;
  return std::string_view(it->second);
}

std::optional<std::string_view> Document::member_text(const Value& node) const {
  auto it = member_texts_.find(&node);
  if (it == member_texts_.end()) return std::nullopt;
  return std::string_view(it->second);
}

std::string Document::number_text(const Value& number) const {
  if (auto lexeme = number_lexeme(number)) return std::string(*lexeme);
  return number.dump();
}

Value Document::release() && {
  lexemes_.clear();
  member_texts_.clear();
  return std::move(*root_);
}

JsonError locate(std::string_view text, const JsonError& error) {
  if (error.position()) return error;
  std::size_t consumed = 0;
  Locator locator(text, &consumed, error);
  run_sax(text, consumed, locator);
  if (!locator.offset) return error;
  return error.at(position_of_offset(text, *locator.offset));
}

}  // namespace quorvelin::support::json
