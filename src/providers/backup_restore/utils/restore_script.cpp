#include "providers/backup_restore/utils/restore_script.h"

#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <deque>
#include <vector>

#include <fcntl.h>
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

// "dbname='…'" (libpq's quoting) or "dbname=…" naming nothing else.
std::optional<std::string> conninfo_dbname(std::string_view text) {
  constexpr std::string_view kKey = "dbname=";
  if (!text.starts_with(kKey)) return std::nullopt;
  text.remove_prefix(kKey.size());
  std::string value;
  if (!text.empty() && text.front() == '\'') {
    std::size_t i = 1;
    for (; i < text.size() && text[i] != '\''; ++i) {
      if (text[i] == '\\' && i + 1 < text.size()) ++i;
      value += text[i];
    }
    if (i + 1 != text.size()) return std::nullopt;
    return value;
  }
  for (const char c : text) {
    if (is_space(static_cast<unsigned char>(c)) || c == '\'' || c == '\\') return std::nullopt;
  }
  return std::string(text);
}

bool names_target(std::string_view value, const std::string& target) {
  // A value holding "=" or a URI prefix is read by psql as a connection string.
  if (value.find('=') != std::string_view::npos || value.starts_with("postgres://") ||
      value.starts_with("postgresql://")) {
    return false;
  }
  return value == target;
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
    if (v.size() == 1 && names_target(v[0], target)) return std::nullopt;
    if (v.size() == 2 && v[0] == "-reuse-previous=on") {
      const auto db = conninfo_dbname(v[1]);
      if (db && *db == target) return std::nullopt;
    }
    return fmt::format("\\{} to anything but the target database \"{}\" is not allowed in a restore file", command,
                       target);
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
  enum class Event : std::uint8_t { None, MetaDone, StatementEnd };

  bool backslash_strings = false;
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
    return s == o.s && depth == o.depth && tag == o.tag && copy_at_line_end == o.copy_at_line_end;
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
          // "$1" or "a$b": no quote began.
          s = S::Top;
          prev = 'x';
          tag.clear();
          continue;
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
    if (c == '-' && p == '-') {
      other_token();
      s = S::LineComment;
      return event;
    }
    if (c == '*' && p == '/') {
      other_token();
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
    if (c == '\'') {
      // E'…' (and e'…') take backslash escapes whatever the setting.
      const bool e_string = (p == 'E' || p == 'e') && !is_ident(pp) && word.size() == 1;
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
    if (c == '$' && !is_ident(p) && p != '$') {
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
            if (trim(rest).empty()) return "DELIMITER without a delimiter";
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
    if (c == '\n') {
      line_start = true;
      return {};
    }
    if (line_start && (c == ' ' || c == '\t' || c == '\r')) return {};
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
      case '#': s = S::LineComment; break;
      case '\\': s = S::Backslash; break;
      case '-':
        if (p == '-') s = S::DashDash;
        break;
      case '*':
        if (p == '/') s = S::SlashStar;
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
  std::deque<std::string> tail;

  void refuse(std::uint64_t at, std::string reason) {
    if (!refusal) refusal = Refusal{at, std::move(reason)};
  }

  void end_line() {
    const auto t = trim(current);
    if (!t.empty()) {
      tail.emplace_back(t);
      if (tail.size() > kTailLines) tail.pop_front();
    }
    current.clear();
  }

  void psql_byte(unsigned char c) {
    for (PsqlLexer* lexer : {&conforming, &escaping}) {
      const auto event = lexer->step(c);
      if (event == PsqlLexer::Event::MetaDone) {
        if (lexer->meta_overflow) {
          refuse(line, "a psql command line is too long");
        } else if (auto why = psql_meta_refusal(lexer->meta, target)) {
          refuse(line, std::move(*why));
        }
      }
    }
    // psql reads '…' by the server's current setting, which the file itself can
    // change: both readings have to agree wherever it could change.
    if ((c == '\n' || c == ';') && !conforming.same_state(escaping)) {
      refuse(line,
             "a string literal with a backslash before its closing quote reads differently depending on "
             "standard_conforming_strings");
    }
  }

  void feed_byte(unsigned char c) {
    if (dialect == Dialect::Psql) {
      psql_byte(c);
    } else if (auto why = mysql.step(c); !why.empty()) {
      refuse(line, std::move(why));
    }
    if (c == '\n') {
      end_line();
      ++line;
    } else if (current.size() < kTailLineLimit) {
      current += static_cast<char>(c);
    }
  }

  bool has_trailer() const {
    if (dialect == Dialect::Mysql) return !tail.empty() && tail.back().starts_with(kMysqlTrailer);
    // pg_dump closes with the line, its comment frame and (since 15.14) "\unrestrict KEY".
    for (std::size_t i = tail.size(); i-- > 0;) {
      if (tail[i] == kPgTrailer) return true;
      if (!(tail[i].starts_with("--") || tail[i].starts_with("\\unrestrict "))) return false;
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
  for (const char c : bytes) {
    if (state_->refusal) return false;
    state_->feed_byte(static_cast<unsigned char>(c));
  }
  return !state_->refusal;
}

std::optional<Refusal> Scanner::finish() {
  auto& st = *state_;
  if (!st.refusal) {
    // A last line without its line feed still ends a meta-command.
    if (st.dialect == Dialect::Psql || st.mysql.s == MysqlLexer::S::LineWord ||
        st.mysql.s == MysqlLexer::S::DelimiterLine) {
      st.feed_byte('\n');
    } else {
      st.end_line();
    }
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

void finish_or_refuse(Scanner& scanner) {
  const auto refusal = scanner.finish();
  if (!refusal) return;
  if (refusal->line == 0) {
    throw AppError(ErrorCode::BACKUP_002, fmt::format("The restore file was not run: {}; nothing was restored", refusal->reason));
  }
  throw AppError(ErrorCode::BACKUP_002, fmt::format("The restore file was not run: line {}: {}; nothing was restored",
                                                    refusal->line, refusal->reason));
}

void check_file(const std::string& path, Dialect dialect, const std::string& target) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    throw AppError(ErrorCode::BACKUP_002, fmt::format("Failed to read the restore file: {}", std::strerror(errno)));
  }
  Scanner scanner(dialect, target);
  std::vector<char> buffer(1 << 16);
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int error = errno;
      ::close(fd);
      throw AppError(ErrorCode::BACKUP_002, fmt::format("Failed to read the restore file: {}", std::strerror(error)));
    }
    if (n == 0 || !scanner.feed(std::string_view(buffer.data(), static_cast<std::size_t>(n)))) break;
  }
  ::close(fd);
  finish_or_refuse(scanner);
}

}  // namespace quorvelin::providers::backup_restore::restore_script
