/*
 * Converts Redis replies into JSON values, display text and tabular pages, and typed query
 * parameters into command arguments. reply_to_json does the recursive work; build_typed_result
 * picks the columns by the command word, fills the cells through it except for INFO, and hands the
 * rows to make_page. append_params and rewrite_range serve the outgoing side, on argument lists
 * and command lines. The functions share no mutable state, so no call depends on an earlier one.
 */
#include "providers/database/redis/provider/helpers.h"

#include <cmath>
#include <cstdio>

#include "providers/database/redis/provider/text.h"

namespace quorvelin::providers::redis {

using domain::Editability;
using domain::JsonValue;
using resp::Reply;
using resp::ReplyKind;

namespace {

std::string push_kind_name(const std::string& kind) { return kind; }

// Calls back into reply_to_json, so nested replies become nested arrays, and an empty list gives
// [] rather than null.
JsonValue array_json(const std::vector<Reply>& elements) {
  JsonValue out = JsonValue::array();
  for (const Reply& e : elements) out.push_back(redis_helpers::reply_to_json(e));
  return out;
}

// Prints the shortest of three, six or nine digits that loses nothing: 120'000'000 ns gives .120,
// 1'500'000 ns gives .001500 and 1 ns gives .000000001. Zero gives no text at all.
std::string fraction(std::uint32_t ns) {
  if (ns == 0) return {};
  char buf[16];
  if (ns % 1'000'000 == 0) std::snprintf(buf, sizeof buf, ".%03u", ns / 1'000'000);
  else if (ns % 1'000 == 0) std::snprintf(buf, sizeof buf, ".%06u", ns / 1'000);
  else std::snprintf(buf, sizeof buf, ".%09u", ns);
  return buf;
}

std::string date_text(const domain::CalendarDate& d) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", d.year, unsigned{d.month}, unsigned{d.day});
  return buf;
}

std::string time_text(const domain::TimeOfDay& t) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02u:%02u:%02u", unsigned{t.hour}, unsigned{t.minute}, unsigned{t.second});
  return buf + fraction(t.nanosecond);
}

std::string uuid_text(const domain::UuidValue& u) {
  static const char* const kHex = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < 16; ++i) {
    // Hyphens before these bytes give the 8-4-4-4-12 digit groups; the high half of a byte is
    // written first, so 0x9a reads 9a.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[u.bytes[i] >> 4];
    out += kHex[u.bytes[i] & 15];
  }
  return out;
}

}  // namespace

JsonValue redis_helpers::reply_to_json(const Reply& r) {
  switch (r.kind) {
    case ReplyKind::kNil: return nullptr;
    case ReplyKind::kInteger: return r.integer;
    case ReplyKind::kBulkString:
      if (text::is_utf8(r.str)) return r.str;
      return "binary:" + text::base64(r.str);
    case ReplyKind::kSimpleString:
    case ReplyKind::kVerbatim: return text::lossy_utf8(r.str);
    case ReplyKind::kArray:
    case ReplyKind::kSet: return array_json(r.elements);
    case ReplyKind::kMap: {
      JsonValue out = JsonValue::object();
      for (std::size_t i = 0; i + 1 < r.elements.size(); i += 2) {
        const JsonValue key = reply_to_json(r.elements[i]);
        // Keys that do not turn into a JSON string, such as integers, share one name, so the last
        // of them wins: {1: a, 2: b} gives {unknown: b}.
        out[key.is_string() ? key.get<std::string>() : std::string("unknown")] = reply_to_json(r.elements[i + 1]);
      }
      return out;
    }
    case ReplyKind::kAttribute: return r.inner ? reply_to_json(*r.inner) : JsonValue(nullptr);
    // JSON has no NaN or infinity, so those become null.
    case ReplyKind::kDouble: return std::isfinite(r.number) ? JsonValue(r.number) : JsonValue(nullptr);
    case ReplyKind::kBoolean: return r.boolean;
    case ReplyKind::kBigNumber: return r.str;
    case ReplyKind::kPush: {
      JsonValue out = JsonValue::object();
      out["push_kind"] = text::lossy_utf8(push_kind_name(r.str));
      out["data"] = array_json(r.elements);
      return out;
    }
    case ReplyKind::kError: return "Error: " + text::lossy_utf8(r.str);
  }
  return nullptr;
}

// Gives bare text where reply_to_json keeps types: nil is empty, 3.0 prints as 3, NaN has a text,
// and bytes that are not UTF-8 show as U+FFFD instead of Base64.
std::string redis_helpers::value_to_text(const Reply& r) {
  switch (r.kind) {
    case ReplyKind::kNil: return {};
    case ReplyKind::kInteger: return std::to_string(r.integer);
    case ReplyKind::kBulkString: return text::lossy_utf8(r.str);
    case ReplyKind::kSimpleString: return r.str;
    case ReplyKind::kDouble: return text::plain_double(r.number);
    case ReplyKind::kBoolean: return r.boolean ? "true" : "false";
    default: return text::lossy_utf8(resp::describe(r));
  }
}

domain::ResultColumn redis_helpers::text_column(std::string name, bool nullable, bool primary_key, bool unique,
                                                Editability editability) {
  domain::ResultColumn c;
  c.name = std::move(name);
  c.type = "string";
  c.kind = domain::ColumnKind::of(domain::ParamKind::String);
  c.native_type_name = "STRING";
  c.nullable = nullable;
  c.primary_key = primary_key;
  c.unique = unique;
  c.editability = editability;
  return c;
}

domain::QueryResult redis_helpers::make_page(std::vector<domain::ResultColumn> columns,
                                             std::vector<std::vector<JsonValue>> rows) {
  domain::QueryResult page;
  page.contract_version = 1;
  page.columns = std::move(columns);
  for (const auto& r : rows) page.rows.append_json_row(r);
  // Has to follow the loop above, because the keys are built from the rows already appended.
  page.row_keys = domain::row_keys::build_row_keys(page.rows, page.columns, 0);
  // The rows at hand are the whole result, so total and page size are both the row count;
  // rows_in_page stays 0.
  page.total_rows = page.rows.size();
  page.page_size = page.rows.size();
  page.rows_in_page = 0;
  page.page = 1;
  page.kind = domain::StatementKind::Unknown;
  page.is_read_only = false;
  return page;
}

domain::QueryResult redis_helpers::build_typed_result(std::string_view line, Reply reply) {
  const std::vector<std::string> words = text::split_whitespace(text::upper(line));
  const std::string command = words.empty() ? std::string() : words[0];
  using Rows = std::vector<std::vector<JsonValue>>;
  Rows rows;
  // A reply that is not an array still gives one row, so an error answering LRANGE appears as a
  // cell with its text.
  auto each_element = [&] {
    if (reply.kind == ReplyKind::kArray) {
      for (const Reply& e : reply.elements) rows.push_back({reply_to_json(e)});
    } else {
      rows.push_back({reply_to_json(reply)});
    }
  };
  if (command == "GET") {
    rows.push_back({reply_to_json(reply)});
    return make_page({text_column("value", true, false, false, Editability::Native)}, std::move(rows));
  }
  if (command == "HGETALL") {
    // Pairs are read from a flat list; the reply name, Ann, age gives one row, and the field
    // without a value is dropped.
    if (reply.kind == ReplyKind::kArray || reply.kind == ReplyKind::kMap) {
      for (std::size_t i = 0; i + 1 < reply.elements.size(); i += 2)
        rows.push_back({reply_to_json(reply.elements[i]), reply_to_json(reply.elements[i + 1])});
    }
    return make_page({text_column("field", false, true, true, Editability::ReadOnly),
                      text_column("value", true, false, false, Editability::Native)},
                     std::move(rows));
  }
  // For SCAN the two top-level elements become two rows: the cursor, then one cell holding the
  // array of keys.
  if (command == "KEYS" || command == "SCAN") {
    each_element();
    return make_page({text_column("key", false, false, true, Editability::ReadOnly)}, std::move(rows));
  }
  if (command == "INFO") {
    std::string body;
    if (reply.kind == ReplyKind::kBulkString) body = text::lossy_utf8(reply.str);
    else if (reply.kind == ReplyKind::kSimpleString) body = reply.str;
    std::size_t start = 0;
    while (start < body.size()) {
      std::size_t end = body.find('\n', start);
      if (end == std::string::npos) end = body.size();
      std::string_view l(body.data() + start, end - start);
      if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
      // Moves on before the filter below can continue, so a skipped line still advances the loop.
      start = end + 1;
      const auto colon = l.find(':');
      // The empty test must come before l[0]. Cutting at the first colon keeps later ones in the
      // value, as in executable:/usr/bin/redis-server:x.
      if (l.empty() || l[0] == '#' || colon == std::string_view::npos) continue;
      rows.push_back({JsonValue(std::string(l.substr(0, colon))), JsonValue(std::string(l.substr(colon + 1)))});
    }
    return make_page({text_column("property", false, false, true, Editability::ReadOnly),
                      text_column("value", false, false, false, Editability::ReadOnly)},
                     std::move(rows));
  }
  if (command == "LRANGE") {
    each_element();
    return make_page({text_column("value", false, false, false, Editability::Native)}, std::move(rows));
  }
  if (command == "ZRANGE" || command == "SMEMBERS") {
    each_element();
    // ZRANGE with WITHSCORES puts scores into this same column, where values may repeat, so it is
    // marked unique for SMEMBERS alone.
    return make_page({text_column("member", false, false, command == "SMEMBERS", Editability::ReadOnly)},
                     std::move(rows));
  }
  rows.push_back({reply_to_json(reply)});
  return make_page({text_column("result", true, false, false, Editability::ReadOnly)}, std::move(rows));
}

// Appends behind what args already holds. An unsupported kind throws when its turn comes, and the
// texts of earlier parameters stay in args, so after a throw the list is incomplete.
void redis_query::append_params(std::vector<std::string>& args, const domain::ParamList& params) {
  for (const domain::ParamValue& p : params) {
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          // Null becomes an empty argument rather than none, so later parameters keep their
          // positions. The constexpr tests discard the branches of other types, which lets v.text
          // and v.date stand in one generic lambda.
          if constexpr (std::is_same_v<T, std::monostate>) args.emplace_back();
          else if constexpr (std::is_same_v<T, bool>) args.emplace_back(v ? "1" : "0");
          else if constexpr (std::is_same_v<T, std::int32_t> || std::is_same_v<T, std::int64_t>)
            args.push_back(std::to_string(v));
          else if constexpr (std::is_same_v<T, float> || std::is_same_v<T, double>)
            args.push_back(text::plain_double(static_cast<double>(v)));
          else if constexpr (std::is_same_v<T, domain::DecimalValue>) args.push_back(v.text);
          else if constexpr (std::is_same_v<T, std::string>) args.push_back(v);
          else if constexpr (std::is_same_v<T, std::vector<std::uint8_t>>) args.emplace_back(v.begin(), v.end());
          else if constexpr (std::is_same_v<T, domain::CalendarDate>) args.push_back(date_text(v));
          else if constexpr (std::is_same_v<T, domain::TimeOfDay>) args.push_back(time_text(v));
          else if constexpr (std::is_same_v<T, domain::DateTimeValue>)
            args.push_back(date_text(v.date) + "T" + time_text(v.time) + "+00:00");
          else if constexpr (std::is_same_v<T, domain::UuidValue>) args.push_back(uuid_text(v));
          else throw domain::param_kind::unsupported_error("Redis", p.kind());
        },
        p.value);
  }
}

std::optional<std::string> redis_query::rewrite_range(std::string_view line, std::uint64_t limit,
                                                      std::uint64_t offset) {
  const std::vector<std::string> words = text::split_whitespace(line);
  if (words.size() <= 3 || words[2] != "0" || words[3] != "-1") return std::nullopt;
  const std::string command = text::upper(words[0]);
  if (command != "LRANGE" && command != "ZRANGE" && command != "ZREVRANGE") return std::nullopt;
  // Redis includes the end of a range: limit 50 at offset 100 ends at 149. Limit 0 needs its own
  // case, as the formula would then end before the start; it reads one element.
  const std::uint64_t stop = limit == 0 ? offset : offset + limit - 1;
  std::string out = command + " " + words[1] + " " + std::to_string(offset) + " " + std::to_string(stop);
  for (std::size_t i = 4; i < words.size(); ++i) out += (i == 4 ? " " : " ") + words[i];
  return out;
}

}  // namespace quorvelin::providers::redis
