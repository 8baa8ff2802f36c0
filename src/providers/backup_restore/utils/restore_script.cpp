#include "providers/backup_restore/utils/restore_script.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <new>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <zlib.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/error/app_error.h"

namespace quorvelin::providers::backup_restore::restore_script {
namespace {

using lib::AppError;
using lib::ErrorCode;

constexpr std::size_t kMetaLimit = 4096;
constexpr std::size_t kTailLineLimit = 128;
constexpr std::size_t kTailLines = 4;
constexpr const char* kPgTrailer = "-- PostgreSQL database dump complete";
constexpr const char* kMysqlTrailer = "-- Dump completed";

bool is_ident(unsigned char c) { return std::isalnum(c) != 0 || c == '_' || c >= 0x80; }
bool is_space(unsigned char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v' || c == '\n'; }

std::string lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && is_space(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && is_space(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return text;
}

// ---- psql ---------------------------------------------------------------

// psql's own splitting of a meta-command's arguments: whitespace between
// arguments, "…" with "" inside, '…' with backslash escapes and ''.
struct PsqlArgs {
  std::vector<std::string> values;
  bool unsafe = false;  // a backquote or variable: psql would substitute it
};

PsqlArgs psql_args(std::string_view text) {
  PsqlArgs out;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_space(static_cast<unsigned char>(text[i]))) ++i;
    if (i == text.size()) break;
    std::string value;
    while (i < text.size() && !is_space(static_cast<unsigned char>(text[i]))) {
      const char c = text[i];
      if (c == '"') {
        for (++i; i < text.size(); ++i) {
          if (text[i] == '"') {
            if (i + 1 < text.size() && text[i + 1] == '"') {
              value += '"';
              ++i;
              continue;
            }
            break;
          }
          value += text[i];
        }
        if (i == text.size()) out.unsafe = true;
        ++i;
      } else if (c == '\'') {
        for (++i; i < text.size(); ++i) {
          if (text[i] == '\\' && i + 1 < text.size()) {
            value += text[++i];
          } else if (text[i] == '\'') {
            if (i + 1 < text.size() && text[i + 1] == '\'') {
              value += '\'';
              ++i;
              continue;
            }
            break;
          } else {
            value += text[i];
          }
        }
        if (i == text.size()) out.unsafe = true;
        ++i;
      } else {
        if (c == '`' || c == ':' || c == '\\') out.unsafe = true;
        value += c;
        ++i;
      }
    }
    out.values.push_back(std::move(value));
  }
  return out;
}

// Why a psql meta-command line (the text after its backslash) may not run; none when it may.
std::optional<std::string> psql_meta_refusal(std::string_view text, const std::string& target) {
  if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
  std::size_t n = 0;
  if (!text.empty() && std::isalpha(static_cast<unsigned char>(text[0])) != 0) {
    while (n < text.size() && std::isalpha(static_cast<unsigned char>(text[n])) != 0) ++n;
  } else if (!text.empty()) {
    n = 1;
  }
  const std::string command(text.substr(0, n));
  const auto args = psql_args(text.substr(n));
  const auto& v = args.values;
  const auto refused = fmt::format("the psql command \\{} is not allowed in a restore file", command);
  if (command == ".") return v.empty() ? std::nullopt : std::optional(refused);
  if (args.unsafe) return refused;
  if (command == "connect" || command == "c") {
    // psql runs the file with every backslash command refused, pg_dump's
    // --create reconnect included.
    return fmt::format("\\{} is not run in a restore file: restore into the database \"{}\" a dump made without "
                       "--create",
                       command, target);
  }
  if (command == "restrict" || command == "unrestrict") {
    if (v.size() == 1 && !v[0].empty() &&
        std::all_of(v[0].begin(), v[0].end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; })) {
      return std::nullopt;
    }
    return refused;
  }
  if (command == "set" && !v.empty() && v[0] == "ON_ERROR_STOP") {
    if (v.size() == 1) return std::nullopt;
    const auto value = lower(v[1]);
    if (v.size() == 2 && (value == "on" || value == "true" || value == "1")) return std::nullopt;
    return "ON_ERROR_STOP may only be turned on in a restore file";
  }
  return refused;
}

// psql's lexer, with string literals read one of the two ways psql can read
// them (standard_conforming_strings on, or off: backslash escapes in '…').
struct PsqlLexer {
  enum class S : std::uint8_t { Top, LineComment, BlockComment, Quote, EQuote, DQuote, DollarTag, Dollar, Meta, Copy };
  enum class Event : std::uint8_t { None, MetaDone, StatementEnd, Ambiguous };

  bool backslash_strings = false;
  // Text of the statement so far at the top level (before its first quote or
  // comment a few words suffice): lower case, runs of space as one.
  std::string shape;
  // Some statement text is waiting for its ";" (psql would still send it).
  bool pending = false;
  bool pending_prev = false;
  std::string ambiguity;
  S s = S::Top;
  int depth = 0;
  unsigned char prev = '\n';
  unsigned char prev2 = '\n';
  bool escaped = false;
  bool quote_closing = false;
  std::string tag;
  std::string closing;
  std::string word;
  bool first_word = true;
  bool is_copy = false;
  bool after_from = false;
  bool from_stdin = false;
  bool copy_at_line_end = false;
  std::string line_head;
  std::string meta;
  bool meta_overflow = false;

  bool same_state(const PsqlLexer& o) const {
    return s == o.s && depth == o.depth && tag == o.tag && copy_at_line_end == o.copy_at_line_end &&
           pending == o.pending;
  }

  bool at_rest() const { return s == S::Top && !pending && !copy_at_line_end; }

  void add_shape(unsigned char c) {
    if (shape.size() >= 64) return;
    if (is_space(c)) {
      if (!shape.empty() && shape.back() != ' ') shape += ' ';
      return;
    }
    shape += static_cast<char>(std::tolower(c));
  }

  Event ambiguous(std::string why) {
    ambiguity = std::move(why);
    return Event::Ambiguous;
  }

  void end_word() {
    if (word.empty()) return;
    const auto w = lower(word);
    if (first_word) is_copy = w == "copy";
    first_word = false;
    if (after_from && w == "stdin") from_stdin = true;
    after_from = w == "from";
    word.clear();
  }
  // Punctuation and quotes between words; a statement's first word is still
  // its first word after a comment or a parenthesis.
  void other_token() {
    end_word();
    after_from = false;
  }

  Event step(unsigned char c) {
    for (;;) {
      switch (s) {
        case S::Top: return top(c);
        case S::LineComment:
          if (c == '\n') return leave_to_top(c);
          return Event::None;
        case S::BlockComment:
          if (prev == '/' && c == '*') {
            ++depth;
            prev = 0;
          } else if (prev == '*' && c == '/') {
            prev = 0;
            if (--depth == 0) {
              s = S::Top;
              prev = ' ';
              prev2 = ' ';
            }
          } else {
            prev = c;
          }
          return Event::None;
        case S::Quote:
        case S::EQuote:
          if (quote_closing) {
            quote_closing = false;
            if (c == '\'') return Event::None;  // '' stands for one quote
            s = S::Top;
            prev = '\'';
            prev2 = ' ';
            continue;
          }
          if (escaped) {
            escaped = false;
          } else if (c == '\\' && (s == S::EQuote || backslash_strings)) {
            escaped = true;
          } else if (c == '\'') {
            quote_closing = true;
          }
          return Event::None;
        case S::DQuote:
          if (quote_closing) {
            quote_closing = false;
            if (c == '"') return Event::None;
            s = S::Top;
            prev = '"';
            prev2 = ' ';
            continue;
          }
          if (c == '"') quote_closing = true;
          return Event::None;
        case S::DollarTag:
          if (c == '$') {
            s = S::Dollar;
            closing.clear();
            return Event::None;
          }
          if (std::isalpha(c) != 0 || c == '_' || c >= 0x80 || (std::isdigit(c) != 0 && !tag.empty())) {
            tag += static_cast<char>(c);
            return Event::None;
          }
          // "$1", "$a'…": psql's lexer and a dump disagree on what follows; a
          // dump writes "$" at the top level only to open a quote.
          s = S::Top;
          prev = 'x';
          tag.clear();
          return ambiguous("a \"$\" that opens no dollar quote");
        case S::Dollar: {
          if (closing.empty()) {
            if (c == '$') closing = "$";
            return Event::None;
          }
          closing += static_cast<char>(c);
          const std::string want = "$" + tag + "$";
          if (closing == want) {
            s = S::Top;
            tag.clear();
            closing.clear();
            prev = '$';
            prev2 = ' ';
          } else if (!want.starts_with(closing)) {
            closing = c == '$' ? "$" : "";
          }
          return Event::None;
        }
        case S::Meta:
          if (c == '\n') {
            s = S::Top;
            prev = '\n';
            prev2 = '\n';
            return Event::MetaDone;
          }
          if (meta.size() < kMetaLimit) {
            meta += static_cast<char>(c);
          } else {
            meta_overflow = true;
          }
          return Event::None;
        case S::Copy:
          if (c == '\n') {
            if (line_head == "\\." || line_head == "\\.\r") {
              s = S::Top;
              prev = '\n';
              prev2 = '\n';
            }
            line_head.clear();
          } else if (line_head.size() < 3) {
            line_head += static_cast<char>(c);
          }
          return Event::None;
      }
    }
  }

  Event leave_to_top(unsigned char c) {
    s = S::Top;
    prev = ' ';
    prev2 = ' ';
    return top(c);
  }

  Event top(unsigned char c) {
    Event event = Event::None;
    const unsigned char p = prev;
    const unsigned char pp = prev2;
    prev2 = prev;
    prev = c;
    const bool was_pending = pending;
    const bool was_prev_pending = pending_prev;
    pending_prev = was_pending;
    if (c == '-' && p == '-') {
      other_token();
      pending = was_prev_pending;
      if (!shape.empty() && shape.back() == '-') shape.pop_back();
      s = S::LineComment;
      return event;
    }
    if (c == '*' && p == '/') {
      other_token();
      pending = was_prev_pending;
      if (!shape.empty() && shape.back() == '/') shape.pop_back();
      s = S::BlockComment;
      depth = 1;
      prev = 0;
      return event;
    }
    if (c == '\\') {
      end_word();
      s = S::Meta;
      meta.clear();
      meta_overflow = false;
      return event;
    }
    if (!is_space(c)) pending = true;
    if (c != ';' && c != '\n') add_shape(c);
    if (c == '\'') {
      // E'…' (and e'…') take backslash escapes whatever the setting; N, B and X
      // prefixes read like a plain string. Any other name or number right
      // before a quote is read differently by psql's lexer than a word break.
      const bool prefixed = is_ident(p) && word.size() == 1 && !is_ident(pp) && pp != '$';
      const char head = static_cast<char>(std::tolower(p));
      if (is_ident(p) && !(prefixed && (head == 'e' || head == 'n' || head == 'b' || head == 'x'))) {
        return ambiguous("a quote right after a name or number");
      }
      const bool e_string = prefixed && head == 'e';
      if (e_string) word.clear();
      other_token();
      s = e_string ? S::EQuote : S::Quote;
      escaped = false;
      quote_closing = false;
      return event;
    }
    if (c == '"') {
      other_token();
      s = S::DQuote;
      quote_closing = false;
      return event;
    }
    if (c == '$') {
      // Names a dump writes holding "$" are double-quoted; a bare "$" after a
      // name or number is where psql's lexer and this check could part.
      if (is_ident(p) || p == '$') return ambiguous("a \"$\" right after a name or number");
      other_token();
      s = S::DollarTag;
      tag.clear();
      return event;
    }
    if (is_ident(c)) {
      if (word.size() < 16) word += static_cast<char>(c);
      return event;
    }
    end_word();
    if (c == ';') {
      if (is_copy && from_stdin) copy_at_line_end = true;
      first_word = true;
      is_copy = false;
      after_from = false;
      from_stdin = false;
      pending = false;
      event = Event::StatementEnd;
    } else if (c == '\n' && copy_at_line_end) {
      copy_at_line_end = false;
      s = S::Copy;
      line_head.clear();
    } else if (!is_space(c)) {
      other_token();
    }
    return event;
  }
};

// ---- mysql / mariadb client ---------------------------------------------

// The client's own commands, recognized by name at the start of a line.
constexpr std::array<std::string_view, 26> kMysqlCommands{
    "?",       "clear",    "connect", "edit",   "ego",     "exit",     "go",
    "help",    "nopager",  "notee",   "nowarning", "pager", "print",   "prompt",
    "quit",    "rehash",   "source",  "status", "system",  "tee",      "use",
    "charset", "warnings", "resetconnection", "query_attributes", "ssl_session_data_print"};

struct MysqlLexer {
  enum class S : std::uint8_t {
    Top, SQuote, DQuote, Backtick, LineComment, DashDash, SlashStar, SlashStarM, BlockComment, Backslash, LineWord,
    DelimiterLine
  };
  S s = S::Top;
  bool in_version = false;  // inside /*!…*/, which the server runs and the client reads as SQL
  bool escaped = false;
  unsigned char prev = '\n';
  bool line_start = true;
  std::string word;
  std::string rest;
  // The statement delimiter (DELIMITER changes it) and whether statement text
  // is waiting for it.
  std::string delimiter = ";";
  std::string recent;
  bool pending = false;
  bool pending_prev = false;
  bool pending_before_comment = false;
  bool statement_ended = false;

  bool at_rest() const { return s == S::Top && !pending; }

  // Returns a refusal reason, or empty.
  std::string step(unsigned char c) {
    for (;;) {
      switch (s) {
        case S::Top: return top(c);
        case S::SQuote:
        case S::DQuote:
        case S::Backtick: {
          const char quote = s == S::SQuote ? '\'' : s == S::DQuote ? '"' : '`';
          if (escaped) {
            escaped = false;
          } else if (c == '\\' && s != S::Backtick) {
            escaped = true;
          } else if (c == static_cast<unsigned char>(quote)) {
            s = S::Top;
            prev = ' ';
          }
          return {};
        }
        case S::LineComment:
          if (c == '\n') {
            s = S::Top;
            prev = ' ';
            continue;
          }
          return {};
        case S::DashDash:
          // "--" opens a comment only before a space or a control character.
          if (c <= ' ') {
            s = S::LineComment;
            pending = pending_before_comment;
            continue;
          }
          s = S::Top;
          continue;
        case S::SlashStar:
          if (c == '!') {
            s = S::Top;
            in_version = true;
            prev = ' ';
            return {};
          }
          if (c == 'M') {
            s = S::SlashStarM;
            return {};
          }
          s = S::BlockComment;
          pending = pending_before_comment;
          prev = 0;
          continue;
        case S::SlashStarM:
          if (c == '!') {
            s = S::Top;
            in_version = true;
            prev = ' ';
            return {};
          }
          s = S::BlockComment;
          pending = pending_before_comment;
          prev = 0;
          continue;
        case S::BlockComment:
          if (prev == '*' && c == '/') {
            s = S::Top;
            prev = ' ';
          } else {
            prev = c;
            if (c == '\n') line_start = true;
          }
          return {};
        case S::Backslash:
          s = S::Top;
          prev = ' ';
          // "\-" turns the client's sandbox on: MariaDB's dump tool writes it first.
          if (c == '-') return {};
          if (c == '\n' || c == '\r') return "a client command (\\) is not allowed in a restore file";
          return fmt::format("the client command \\{} is not allowed in a restore file", static_cast<char>(c));
        case S::LineWord:
          if (is_ident(c) || c == '?') {
            if (word.size() < 32) word += static_cast<char>(c);
            return {};
          }
          {
            const auto w = lower(word);
            if (w == "delimiter") {
              s = S::DelimiterLine;
              rest.clear();
              continue;
            }
            for (const auto name : kMysqlCommands) {
              if (w == name) return fmt::format("the client command \"{}\" is not allowed in a restore file", word);
            }
          }
          s = S::Top;
          prev = 'x';
          continue;
        case S::DelimiterLine:
          if (c == '\n') {
            s = S::Top;
            prev = '\n';
            line_start = true;
            auto d = trim(rest);
            d = d.substr(0, std::min(d.find_first_of(" \t\r\f\v"), d.size()));
            if (d.empty()) return "DELIMITER without a delimiter";
            delimiter = std::string(d);
            recent.clear();
            pending = false;
            return {};
          }
          if (rest.size() < kMetaLimit) rest += static_cast<char>(c);
          return {};
      }
    }
  }

  std::string top(unsigned char c) {
    const unsigned char p = prev;
    prev = c;
    const bool was_pending = pending;
    const bool was_prev_pending = pending_prev;
    pending_prev = was_pending;
    if (c == '\n') {
      line_start = true;
      return {};
    }
    // The client skips any white space before a command's name, a form feed too.
    if (line_start && (is_space(c) || c == 0xA0)) return {};
    if (!is_space(c)) pending = true;
    recent += static_cast<char>(c);
    if (recent.size() > 32) recent.erase(0, recent.size() - 32);
    if (!delimiter.empty() && recent.ends_with(delimiter)) {
      pending = false;
      statement_ended = true;
      recent.clear();
    }
    if (line_start && (is_ident(c) || c == '?')) {
      line_start = false;
      s = S::LineWord;
      word.assign(1, static_cast<char>(c));
      return {};
    }
    line_start = false;
    switch (c) {
      case '\'': s = S::SQuote; escaped = false; break;
      case '"': s = S::DQuote; escaped = false; break;
      case '`': s = S::Backtick; break;
      case '#':
        s = S::LineComment;
        pending = was_pending;
        break;
      case '\\': s = S::Backslash; break;
      case '-':
        if (p == '-') {
          s = S::DashDash;
          pending_before_comment = was_prev_pending;
        }
        break;
      case '*':
        if (p == '/') {
          s = S::SlashStar;
          pending_before_comment = was_prev_pending;
        }
        break;
      case '/':
        if (p == '*' && in_version) {
          in_version = false;
          prev = ' ';
        }
        break;
      default: break;
    }
    return {};
  }
};

// An encoding in which every byte of a multibyte character is 0x80 or above,
// so a quote or backslash byte is always itself (not so in SJIS, BIG5, GBK,
// UHC, GB18030 or JOHAB, which only clients speak).
bool ascii_safe_encoding(std::string name) {
  std::string n;
  for (const char c : name) {
    if (c != '_' && c != '-') n += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  for (const char* known : {"sqlascii", "utf8", "unicode", "eucjp", "euccn", "euckr", "euctw", "eucjis2004",
                            "muleinternal", "koi8", "koi8r", "koi8u", "alt"}) {
    if (n == known) return true;
  }
  for (const char* prefix : {"latin", "iso8859", "win", "windows", "cp125", "cp866", "tcvn"}) {
    const std::string_view v(n);
    if (v.starts_with(prefix) && v.size() > std::strlen(prefix) &&
        std::all_of(v.begin() + static_cast<std::ptrdiff_t>(std::strlen(prefix)), v.end(),
                    [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; })) {
      return true;
    }
  }
  return false;
}

// "set client_encoding = 'x'" (or "to", "session"), as a dump writes it: the encoding named.
std::optional<std::string> client_encoding_set(std::string_view shape) {
  for (const std::string_view head : {"set client_encoding", "set session client_encoding"}) {
    if (!shape.starts_with(head)) continue;
    auto rest = trim(shape.substr(head.size()));
    if (rest.starts_with("=")) {
      rest = trim(rest.substr(1));
    } else if (rest.starts_with("to ")) {
      rest = trim(rest.substr(3));
    } else {
      return std::nullopt;
    }
    return std::string(rest);
  }
  return std::nullopt;
}

// Rolling lower-case match of a word over every byte of a statement.
struct WordWatch {
  std::string word;
  std::string window;
  bool seen = false;
  int count = 0;
  void feed(unsigned char c) {
    window += static_cast<char>(std::tolower(c));
    if (window.size() > word.size()) window.erase(0, 1);
    if (window == word) {
      seen = true;
      ++count;
    }
  }
  void reset() {
    window.clear();
    seen = false;
    count = 0;
  }
};

struct TailLine {
  std::string text;
  bool top = false;  // began outside every statement, string, comment and COPY data
};

}  // namespace

struct Scanner::State {
  Dialect dialect;
  std::string target;
  PsqlLexer conforming;
  PsqlLexer escaping;
  MysqlLexer mysql;
  std::uint64_t line = 1;
  std::optional<Refusal> refusal;
  std::string current;
  bool current_top = true;
  std::deque<TailLine> tail;
  ScanFacts facts;
  // psql: the statement names client_encoding somewhere (a string included).
  WordWatch encoding{"client_encoding", {}};
  // MySQL: the statement names sql_mode; its text, for the check at its end.
  WordWatch sql_mode{"sql_mode", {}};
  std::string statement;
  bool statement_overflow = false;

  void refuse(std::uint64_t at, std::string reason) {
    if (!refusal) refusal = Refusal{at, std::move(reason)};
  }

  bool at_rest() const {
    return dialect == Dialect::Psql ? conforming.at_rest() && escaping.at_rest() : mysql.at_rest();
  }

  void end_line() {
    const auto t = trim(current);
    if (!t.empty()) push_tail(t);
    current.clear();
  }

  void push_tail(std::string_view text) {
    if (tail.size() < kTailLines) {
      tail.push_back({std::string(text), current_top});
      return;
    }
    // The oldest line's room is used again: no allocation per line.
    TailLine reused = std::move(tail.front());
    tail.pop_front();
    reused.text.assign(text);
    reused.top = current_top;
    tail.push_back(std::move(reused));
  }

  // At the start of a line of COPY data, read the same way by both readings of
  // quotes: such a line changes nothing but the line count and the tail.
  bool copy_line_start() const {
    return dialect == Dialect::Psql && current.empty() && conforming.s == PsqlLexer::S::Copy &&
           escaping.s == PsqlLexer::S::Copy && conforming.line_head.empty() && escaping.line_head.empty() &&
           conforming.same_state(escaping);
  }

  // A whole line of COPY data (its "\n" not included) that is not its end
  // ("\." first) and holds no NUL: what feeding it byte by byte would do.
  void copy_line(std::string_view text) {
    const auto t = trim(text.substr(0, kTailLineLimit));
    if (!t.empty()) push_tail(t);
    ++line;
    current_top = at_rest();
  }

  // A statement psql has just sent, by its top-level text.
  void psql_statement_end() {
    const std::string shape(trim(conforming.shape));
    conforming.shape.clear();
    escaping.shape.clear();
    const bool mentions_encoding = encoding.seen;
    const bool mentions_encoding_twice = encoding.count > 1;
    encoding.reset();
    if (const auto named = client_encoding_set(shape)) {
      // The shape holds only the literal's opening quote; its text was gathered apart.
      const std::string value = *named == "'" ? pending_literal : *named;
      if (mentions_encoding_twice || (*named != "'" && named->find_first_of("'\" $") != std::string::npos) ||
          (value != "default" && !ascii_safe_encoding(value))) {
        refuse(line, fmt::format("the file sets client_encoding to '{}', in which psql reads quotes and "
                                 "backslashes differently from this check",
                                 value));
      }
      return;
    }
    if (mentions_encoding || shape.starts_with("set names") || shape.starts_with("set session names") ||
        shape.starts_with("set local names") || shape.starts_with("set local client_encoding")) {
      refuse(line, "the file changes client_encoding other than by \"SET client_encoding = '…'\", which this check "
                   "cannot follow");
      return;
    }
    const auto first = shape.substr(0, shape.find(' '));
    if (shape == "begin" || shape == "commit") {
      // pg_dump writes these around large objects: the restore then commits in steps.
      if (!facts.transaction_control) facts.transaction_control_line = line;
      facts.transaction_control = true;
      return;
    }
    for (const char* word : {"begin", "commit", "end", "rollback", "abort", "savepoint", "release", "start"}) {
      if (first == word) {
        refuse(line, fmt::format("the transaction statement \"{}\" would end or split the restore's own "
                                 "transaction",
                                 shape));
        return;
      }
    }
    if (shape.starts_with("prepare transaction")) {
      refuse(line, "the transaction statement \"PREPARE TRANSACTION\" is not allowed in a restore file");
    }
  }

  // The literal of a "SET client_encoding" statement, gathered by the byte loop.
  std::string pending_literal;
  bool in_literal = false;

  void psql_byte(unsigned char c) {
    if (conforming.s != PsqlLexer::S::Copy) encoding.feed(c);
    const auto before = conforming.s;
    for (PsqlLexer* lexer : {&conforming, &escaping}) {
      const auto event = lexer->step(c);
      if (event == PsqlLexer::Event::Ambiguous) {
        refuse(line, fmt::format("{}, which psql could read differently from this check", lexer->ambiguity));
      } else if (event == PsqlLexer::Event::MetaDone) {
        if (lexer->meta_overflow) {
          refuse(line, "a psql command line is too long");
        } else if (auto why = psql_meta_refusal(lexer->meta, target)) {
          refuse(line, std::move(*why));
        }
      } else if (event == PsqlLexer::Event::StatementEnd && lexer == &conforming) {
        psql_statement_end();
        pending_literal.clear();
      }
    }
    // The text of a plain quoted literal, for "SET client_encoding = '…'".
    if (before == PsqlLexer::S::Quote && conforming.s == PsqlLexer::S::Quote && !conforming.quote_closing &&
        pending_literal.size() < 64) {
      pending_literal += static_cast<char>(c);
    } else if (before == PsqlLexer::S::Top && conforming.s == PsqlLexer::S::Quote) {
      pending_literal.clear();
    }
    // psql reads '…' by the server's current setting, which the file itself can
    // change: both readings have to agree wherever it could change.
    if ((c == '\n' || c == ';') && !conforming.same_state(escaping)) {
      refuse(line,
             "a string literal with a backslash before its closing quote reads differently depending on "
             "standard_conforming_strings");
    }
  }

  // A statement the MySQL client has sent: sql_mode may not turn on a mode that
  // changes how the client reads quotes and backslashes.
  void mysql_statement_end() {
    const bool mentions = sql_mode.seen;
    sql_mode.reset();
    std::string text = std::move(statement);
    statement.clear();
    const bool overflow = std::exchange(statement_overflow, false);
    if (!mentions) return;
    const auto refused = [&](const std::string& why) {
      refuse(line, fmt::format("the file sets sql_mode {}, which changes how the client reads quotes and "
                               "backslashes",
                               why));
    };
    if (overflow) return refused("in a statement too long to check");
    for (const char* mode : {"no_backslash_escapes", "ansi", "db2", "maxdb", "mssql", "oracle", "postgresql"}) {
      if (text.find(mode) != std::string::npos) return refused(fmt::format("with {}", mode));
    }
    // Outside its quoted values, a dump's statement names only the saved and the
    // session's own mode: no other variable, no function.
    std::string bare;
    char quote = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
      const char c = text[i];
      if (quote != 0) {
        if (c == '\\' && i + 1 < text.size()) {
          ++i;
        } else if (c == quote) {
          quote = 0;
        }
        continue;
      }
      if (c == '\'' || c == '"') {
        quote = c;
        bare += "''";
        continue;
      }
      bare += c;
    }
    if (bare.find('(') != std::string::npos) return refused("through a function");
    for (std::size_t at = bare.find('@'); at != std::string::npos; at = bare.find('@', at)) {
      std::size_t end = at;
      while (end < bare.size() && (bare[end] == '@' || bare[end] == '.' || is_ident(static_cast<unsigned char>(bare[end])))) {
        ++end;
      }
      const auto name = bare.substr(at, end - at);
      if (name != "@@sql_mode" && name != "@@session.sql_mode" && name != "@old_sql_mode" &&
          name != "@saved_sql_mode") {
        return refused(fmt::format("from {}", name));
      }
      at = end;
    }
  }

  void mysql_byte(unsigned char c) {
    using S = MysqlLexer::S;
    const bool comment = mysql.s == S::LineComment || mysql.s == S::BlockComment;
    if (auto why = mysql.step(c); !why.empty()) {
      refuse(line, std::move(why));
      return;
    }
    if (!comment && mysql.s != S::LineComment && mysql.s != S::BlockComment) {
      sql_mode.feed(c);
      if (statement.size() < kMetaLimit) {
        statement += static_cast<char>(std::tolower(c));
      } else {
        statement_overflow = true;
      }
    }
    if (std::exchange(mysql.statement_ended, false)) mysql_statement_end();
  }

  void feed_byte(unsigned char c) {
    // psql drops the rest of a line after a NUL; no dump tool writes one.
    if (c == 0) return refuse(line, "a NUL byte, which the client could read differently from this check");
    if (dialect == Dialect::Psql) {
      psql_byte(c);
    } else {
      mysql_byte(c);
    }
    if (c == '\n') {
      end_line();
      ++line;
      current_top = at_rest();
    } else if (current.size() < kTailLineLimit) {
      current += static_cast<char>(c);
    }
  }

  // The dump tool's closing line, read at the top level and followed by
  // nothing but top-level comments (and pg_dump's "\unrestrict KEY").
  bool has_trailer() const {
    if (dialect == Dialect::Mysql) return !tail.empty() && tail.back().top && tail.back().text.starts_with(kMysqlTrailer);
    for (std::size_t i = tail.size(); i-- > 0;) {
      if (!tail[i].top) return false;
      if (tail[i].text == kPgTrailer) return true;
      if (!(tail[i].text.starts_with("--") || tail[i].text.starts_with("\\unrestrict "))) return false;
    }
    return false;
  }
};

Scanner::Scanner(Dialect dialect, std::string target) : state_(std::make_unique<State>()) {
  state_->dialect = dialect;
  state_->target = std::move(target);
  state_->escaping.backslash_strings = true;
}

Scanner::~Scanner() = default;

bool Scanner::feed(std::string_view bytes) {
  auto& st = *state_;
  std::size_t i = 0;
  while (i < bytes.size()) {
    if (st.refusal) return false;
    // A dump is mostly COPY data: its lines are taken whole, the byte loop
    // kept for their end and for anything else.
    if (st.copy_line_start()) {
      const auto rest = bytes.substr(i);
      const auto nl = rest.find('\n');
      if (nl != std::string_view::npos) {
        const auto text = rest.substr(0, nl);
        if (!text.starts_with("\\.") && text.find('\0') == std::string_view::npos) {
          st.copy_line(text);
          i += nl + 1;
          continue;
        }
      }
    }
    st.feed_byte(static_cast<unsigned char>(bytes[i++]));
  }
  return !st.refusal;
}

std::optional<Refusal> Scanner::finish() {
  auto& st = *state_;
  // A last line without its line feed still ends a meta-command or a comment.
  if (!st.refusal) st.feed_byte('\n');
  if (!st.refusal && !st.at_rest()) {
    st.refuse(0, "it ends inside a statement, a quoted text, a comment or COPY data (cut short, or not a dump)");
  }
  if (!st.refusal && !st.has_trailer()) {
    st.refuse(0, st.dialect == Dialect::Psql
                     ? fmt::format("it does not end with pg_dump's closing line \"{}\" (cut short, or not a "
                                   "PostgreSQL plain dump)",
                                   kPgTrailer + 3)
                     : fmt::format("it does not end with the dump tool's closing line \"{}\" (cut short, or not "
                                   "a MySQL/MariaDB dump)",
                                   kMysqlTrailer + 3));
  }
  return st.refusal;
}

const ScanFacts& Scanner::facts() const { return state_->facts; }

ScanFacts finish_or_refuse(Scanner& scanner) {
  const auto refusal = scanner.finish();
  if (!refusal) return scanner.facts();
  if (refusal->line == 0) {
    throw AppError(ErrorCode::BACKUP_002, fmt::format("The restore file was not run: {}; nothing was restored", refusal->reason));
  }
  throw AppError(ErrorCode::BACKUP_002, fmt::format("The restore file was not run: line {}: {}; nothing was restored",
                                                    refusal->line, refusal->reason));
}

namespace {

AppError read_error(int error) {
  return AppError(ErrorCode::BACKUP_002, fmt::format("Failed to read the restore file: {}", std::strerror(error)));
}

std::int64_t nanoseconds(const timespec& t) { return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec; }

}  // namespace

RestoreFile::RestoreFile(const std::string& path) {
  // Without blocking, so a pipe or device standing at the path cannot hang the open.
  fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd_ < 0) throw read_error(errno);
  struct stat st {};
  if (::fstat(fd_, &st) != 0) {
    const int error = errno;
    ::close(fd_);
    throw read_error(error);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd_);
    throw AppError(ErrorCode::BACKUP_002, "Failed to read the restore file: it is not a regular file");
  }
  ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) & ~O_NONBLOCK);
  size_ = static_cast<std::uint64_t>(st.st_size);
  mtime_ns_ = nanoseconds(st.st_mtim);
  ctime_ns_ = nanoseconds(st.st_ctim);
  blocks_ = CheckedBlocks(fd_);
}

RestoreFile::~RestoreFile() {
  if (fd_ >= 0) ::close(fd_);
}

bool RestoreFile::starts_with(std::string_view magic) const {
  std::string head(magic.size(), '\0');
  const ssize_t n = ::pread(fd_, head.data(), head.size(), 0);
  return n == static_cast<ssize_t>(magic.size()) && head == magic;
}

void RestoreFile::require_unchanged() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) throw read_error(errno);
  if (static_cast<std::uint64_t>(st.st_size) != size_ || nanoseconds(st.st_mtim) != mtime_ns_ ||
      nanoseconds(st.st_ctim) != ctime_ns_) {
    throw AppError(ErrorCode::BACKUP_002,
                   "The restore file was not run: it was written to while it was checked; nothing was restored");
  }
}

namespace {

// Decompresses gzip members one after another; anything else after a member is damage.
class Gunzip {
 public:
  Gunzip() {
    if (inflateInit2(&z_, 16 + MAX_WBITS) != Z_OK) throw std::bad_alloc();
  }
  ~Gunzip() { inflateEnd(&z_); }
  Gunzip(const Gunzip&) = delete;
  Gunzip& operator=(const Gunzip&) = delete;

  /// Hands what `in` decompresses to to `out` (false from `out` stops early);
  /// false when the bytes are damaged (`why` says how) or `out` stopped.
  template <class F>
  bool feed(std::string_view in, F&& out) {
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z_.avail_in = static_cast<uInt>(in.size());
    while (z_.avail_in > 0 || z_.avail_out == 0) {
      if (ended_) {
        // Another member follows only where bytes do.
        if (z_.avail_in == 0) break;
        if (inflateReset(&z_) != Z_OK) return damaged("the compressed file is damaged");
        ended_ = false;
      }
      z_.next_out = reinterpret_cast<Bytef*>(buffer_.data());
      z_.avail_out = static_cast<uInt>(buffer_.size());
      const int rc = inflate(&z_, Z_NO_FLUSH);
      const std::size_t produced = buffer_.size() - z_.avail_out;
      if (rc == Z_STREAM_END) {
        ended_ = true;
      } else if (rc != Z_OK && !(rc == Z_BUF_ERROR && produced == 0 && z_.avail_in == 0)) {
        return damaged(z_.msg != nullptr ? z_.msg : "the compressed file is damaged");
      }
      if (produced > 0 && !out(std::string_view(buffer_.data(), produced))) return false;
      if (produced == 0 && z_.avail_in == 0) break;
    }
    return true;
  }
  /// After the last bytes: false when the file ends inside a member.
  bool finish() { return ended_ || damaged("unexpected end of file"); }
  const std::string& why() const { return why_; }

 private:
  bool damaged(std::string why) {
    why_ = std::move(why);
    return false;
  }
  z_stream z_{};
  bool ended_ = false;
  std::string why_;
  std::array<char, 1 << 16> buffer_{};
};

AppError not_run(const std::string& why) {
  return AppError(ErrorCode::BACKUP_002, fmt::format("The restore file was not run: {}; nothing was restored", why));
}

}  // namespace

namespace {

constexpr std::size_t kRestrictLineLimit = 160;

// "\\restrict KEY" / "\\unrestrict KEY" with a key of letters and digits only, as pg_dump writes it.
std::optional<std::string_view> restrict_key_of(std::string_view line, std::string_view command) {
  if (!line.starts_with(command) || line.size() <= command.size() + 1 || line[command.size()] != ' ') {
    return std::nullopt;
  }
  const auto key = line.substr(command.size() + 1);
  if (!std::all_of(key.begin(), key.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; })) {
    return std::nullopt;
  }
  return key;
}

}  // namespace

bool DumpRestrictLines::end_line(const Sink& out) {
  bool emptied = false;
  if (holding_) {
    if (const auto key = restrict_key_of(held_, "\\restrict"); key && header_ && key_.empty()) {
      key_ = std::string(*key);
      emptied = true;
    } else if (const auto key = restrict_key_of(held_, "\\unrestrict"); key && !key_.empty() && *key == key_) {
      emptied = true;
    }
    if (!emptied) line_is_header_ = false;
    if (!emptied && !out(held_)) return false;
    held_.clear();
    holding_ = false;
  }
  if (!line_is_header_) header_ = false;
  at_line_start_ = true;
  line_is_header_ = true;
  return true;
}

bool DumpRestrictLines::feed(std::string_view bytes, const Sink& out) {
  // The lines handed on as they are go out together, one call for each stretch
  // of them (a pipe write per line would cost more than the restore's own work).
  const char* run = bytes.data();
  std::size_t run_size = 0;
  auto flush = [&] {
    const std::string_view stretch(run, run_size);
    run_size = 0;
    return stretch.empty() || out(stretch);
  };
  while (!bytes.empty()) {
    if (holding_) {
      const auto nl = bytes.find('\n');
      const auto part = bytes.substr(0, nl);
      if (held_.size() + part.size() > kRestrictLineLimit) {
        // Longer than any such line: handed on as it is.
        line_is_header_ = false;
        holding_ = false;
        if (!out(std::exchange(held_, {}))) return false;
        at_line_start_ = false;
        run = bytes.data();
        continue;
      }
      held_ += part;
      if (nl == std::string_view::npos) return true;
      if (!end_line(out) || !out("\n")) return false;
      bytes.remove_prefix(nl + 1);
      run = bytes.data();
      continue;
    }
    if (at_line_start_) {
      at_line_start_ = false;
      if (bytes.front() == '\\') {
        if (!flush()) return false;
        holding_ = true;
        continue;
      }
      // A header line is empty or a "--" comment; only the first byte is
      // looked at here, which is enough: a statement never starts with "-".
      if (bytes.front() != '-' && bytes.front() != '\n' && bytes.front() != '\r') line_is_header_ = false;
    }
    const auto nl = bytes.find('\n');
    const auto size = nl == std::string_view::npos ? bytes.size() : nl + 1;
    run_size += size;
    bytes.remove_prefix(size);
    // Not holding: ending the line hands nothing on.
    if (nl != std::string_view::npos && !end_line(out)) return false;
  }
  return flush();
}

bool DumpRestrictLines::finish(const Sink& out) {
  if (!holding_) return true;
  holding_ = false;
  return out(std::exchange(held_, {}));
}

std::string fresh_restrict_key() {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string key;
  while (key.size() < 32) {
    std::array<unsigned char, 64> random{};
    if (RAND_bytes(random.data(), static_cast<int>(random.size())) != 1) {
      throw AppError(ErrorCode::BACKUP_002, "Failed to start the restore: no random key could be drawn");
    }
    for (const unsigned char b : random) {
      // 248 = 4 * 62: the bytes above it would favour the first letters.
      if (b < 248 && key.size() < 32) key += kAlphabet[b % kAlphabet.size()];
    }
  }
  return key;
}

namespace {

// Reads and digests a file's blocks for its check on two threads of their own,
// stretches of them ahead of the one being scanned: reading and digesting a
// block costs about twice what scanning it does, so the three overlap instead of
// adding up. The digests are noted in the file's order as each stretch is handed
// over, and the scanner sees exactly the bytes that were digested.
class BlocksAhead {
 public:
  static constexpr std::size_t kBlocksPerStretch = 16;
  static constexpr std::size_t kReaders = 2;
  static constexpr std::size_t kSlots = 4;
  static constexpr std::size_t kStretch = kBlocksPerStretch * CheckedBlocks::kBlock;

  explicit BlocksAhead(CheckedBlocks& blocks) : blocks_(blocks) {
    for (auto& slot : slots_) slot.bytes.resize(kStretch);
    try {
      for (std::size_t w = 0; w < kReaders; ++w) readers_.emplace_back([this, w] { run(w); });
    } catch (...) {
      stop();
      throw;
    }
  }
  ~BlocksAhead() { stop(); }
  BlocksAhead(const BlocksAhead&) = delete;
  BlocksAhead& operator=(const BlocksAhead&) = delete;

  /// The next stretch's bytes (empty at the end); valid until the next call.
  /// Rethrows what reading the file threw.
  std::string_view next() {
    std::unique_lock lock(mutex_);
    if (taken_) {
      // The stretch handed out last is free again.
      slots_[next_ % kSlots].full = false;
      ++next_;
      taken_ = false;
      changed_.notify_all();
    }
    if (ended_) return {};
    auto& slot = slots_[next_ % kSlots];
    changed_.wait(lock, [&] { return slot.full; });
    if (slot.failure) std::rethrow_exception(slot.failure);
    for (const auto& digest : slot.digests) blocks_.note(digest);
    // A short stretch holds the file's last block.
    ended_ = slot.size < kStretch;
    taken_ = true;
    return {slot.bytes.data(), slot.size};
  }

 private:
  struct Slot {
    std::vector<char> bytes;
    std::size_t size = 0;
    std::vector<CheckedBlocks::Digest> digests;
    bool full = false;
    std::exception_ptr failure;
  };

  void stop() {
    {
      std::scoped_lock lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    for (auto& reader : readers_) reader.join();
  }

  // Reader `w` takes stretches w, w + kReaders, ...
  void run(std::size_t w) {
    for (std::size_t k = w;; k += kReaders) {
      auto& slot = slots_[k % kSlots];
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return stopping_ || (!slot.full && k < next_ + kSlots); });
        if (stopping_) return;
      }
      // The slot is this thread's until it is marked full.
      slot.size = 0;
      slot.digests.clear();
      slot.failure = nullptr;
      try {
        for (std::size_t b = 0; b < kBlocksPerStretch; ++b) {
          std::size_t n = 0;
          CheckedBlocks::Digest digest{};
          blocks_.read_block(k * kBlocksPerStretch + b, slot.bytes.data() + slot.size, n, digest);
          if (n == 0) break;
          slot.digests.push_back(digest);
          slot.size += n;
          if (n < CheckedBlocks::kBlock) break;
        }
      } catch (...) {
        slot.failure = std::current_exception();
      }
      const bool last = slot.size < kStretch || slot.failure;
      {
        std::scoped_lock lock(mutex_);
        slot.full = true;
      }
      changed_.notify_all();
      // Every later stretch of this reader lies past the end.
      if (last) return;
    }
  }

  CheckedBlocks& blocks_;
  std::array<Slot, kSlots> slots_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t next_ = 0;
  bool taken_ = false;
  bool ended_ = false;
  bool stopping_ = false;
  std::vector<std::thread> readers_;
};

}  // namespace

ScanFacts check(RestoreFile& file, Dialect dialect, const std::string& target, bool gzipped) {
  Scanner scanner(dialect, target);
  std::optional<Gunzip> gunzip;
  if (gzipped) gunzip.emplace();
  std::optional<DumpRestrictLines> restrict_lines;
  if (dialect == Dialect::Psql) restrict_lines.emplace();
  const DumpRestrictLines::Sink to_scanner = [&](std::string_view text) { return scanner.feed(text); };
  const auto scan = [&](std::string_view text) {
    return restrict_lines ? restrict_lines->feed(text, to_scanner) : scanner.feed(text);
  };
  bool more = true;
  {
    BlocksAhead ahead(file.blocks());
    for (;;) {
      std::string_view bytes;
      try {
        bytes = ahead.next();
      } catch (const std::system_error& e) {
        throw read_error(e.code().value());
      }
      if (bytes.empty()) break;
      if (!gunzip) {
        more = scan(bytes);
      } else if (!gunzip->feed(bytes, [&](std::string_view text) { return more = scan(text); }) && more) {
        throw not_run(gunzip->why());
      }
      // A refusal is known: the rest is not needed.
      if (!more) break;
    }
  }
  if (more && gunzip && !gunzip->finish()) throw not_run(gunzip->why());
  if (more && restrict_lines) restrict_lines->finish(to_scanner);
  const auto facts = finish_or_refuse(scanner);
  file.require_unchanged();
  return facts;
}

CheckedFeed::CheckedFeed(RestoreFile& file, bool gzipped, std::optional<std::string> restrict_key)
    : file_(file), gzipped_(gzipped), restrict_key_(std::move(restrict_key)) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    throw AppError(ErrorCode::BACKUP_002, fmt::format("Failed to start the restore: {}", std::strerror(errno)));
  }
  read_fd_ = fds[0];
  write_fd_ = fds[1];
  thread_ = std::thread([this] { pump(); });
}

CheckedFeed::~CheckedFeed() { finish(); }

void CheckedFeed::finish() {
  if (read_fd_ >= 0) ::close(std::exchange(read_fd_, -1));
  if (thread_.joinable()) thread_.join();
  if (write_fd_ >= 0) ::close(std::exchange(write_fd_, -1));
}

void CheckedFeed::pump() {
  // A write after the client has gone raises SIGPIPE: held back on this thread only.
  sigset_t pipe_only;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe_only, nullptr);
  bool reader_gone = false;
  auto write_all = [&](std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t w = ::write(write_fd_, bytes.data(), bytes.size());
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        reader_gone = true;
        return false;
      }
      written_ += static_cast<std::uint64_t>(w);
      bytes.remove_prefix(static_cast<std::size_t>(w));
    }
    return true;
  };
  std::optional<Gunzip> gunzip;
  if (gzipped_) gunzip.emplace();
  std::optional<DumpRestrictLines> restrict_lines;
  const DumpRestrictLines::Sink to_client = write_all;
  auto write_out = [&](std::string_view bytes) {
    return restrict_lines ? restrict_lines->feed(bytes, to_client) : write_all(bytes);
  };
  std::vector<char> block(CheckedBlocks::kBlock);
  auto& blocks = file_.blocks();
  blocks.rewind();
  if (restrict_key_) {
    restrict_lines.emplace();
    if (!write_all("\\restrict " + *restrict_key_ + "\n")) {
      ::close(std::exchange(write_fd_, -1));
      return;
    }
  }
  try {
    for (;;) {
      std::size_t n = 0;
      const auto got = blocks.next(block.data(), n);
      if (got == CheckedBlocks::Read::Changed) {
        // The write end stays open until the client is gone: at its end of
        // input it would run the statement it holds, or commit.
        changed_ = true;
        stop_->store(true);
        return;
      }
      if (got == CheckedBlocks::Read::End) break;
      const std::string_view bytes(block.data(), n);
      if (gunzip ? !gunzip->feed(bytes, write_out) : !write_out(bytes)) {
        if (!reader_gone) {
          error_ = gunzip->why();
          stop_->store(true);
          return;
        }
        break;
      }
    }
  } catch (const std::system_error& e) {
    error_ = e.code().message();
    stop_->store(true);
    return;
  }
  if (restrict_lines && !reader_gone) restrict_lines->finish(to_client);
  ::close(std::exchange(write_fd_, -1));
}

}  // namespace quorvelin::providers::backup_restore::restore_script
