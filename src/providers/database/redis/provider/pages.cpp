// The paged reads of the key browser: one bounded exchange per page.
#include <charconv>
#include <cmath>
#include <limits>
#include <optional>

#include "providers/database/redis/provider/redis_provider.h"
#include "providers/database/redis/provider/reply_cells.h"
#include "providers/database/redis/provider/text.h"

namespace quorvelin::providers::redis {

using domain::JsonValue;
using domain::RedisPage;
using lib::AppError;
using lib::ErrorCode;
using resp::Reply;
using resp::ReplyKind;

namespace {

// Measured in bytes of the readable text, before truncate_text adds its marker, so a shown value
// can be somewhat longer.
constexpr std::size_t kValueLimit = 8192;

// The total is an extra, so a failed count must not cost the page: an error reply, a negative
// number or an unusable connection gives no total. A broken connection is the exception and is
// thrown on, since the read that follows would need it.
std::optional<std::uint64_t> total_of(resp::Connection& c, const resp::Args& args) {
  if (!c.usable()) return std::nullopt;
  try {
    const Reply r = c.command(args);
    if (r.kind == ReplyKind::kInteger && r.integer >= 0) return static_cast<std::uint64_t>(r.integer);
  } catch (const resp::Error& e) {
    if (e.breaks_connection()) throw redis_ext::classify_connection_loss(e);
  }
  return std::nullopt;
}

// A flat list of texts, as their bytes (each page makes them readable itself);
// false when the reply is not one.
bool texts_of(const Reply& r, std::vector<std::string>& out) {
  if (r.kind != ReplyKind::kArray && r.kind != ReplyKind::kSet && r.kind != ReplyKind::kMap) return false;
  out.clear();
  for (const Reply& e : r.elements) {
    std::string t;
    // On failure out may hold the texts read so far, so callers must not use it after false.
    if (!e.as_text(t)) return false;
    out.push_back(std::move(t));
  }
  return true;
}

// True when every element is a text (the names of a SCAN page).
bool all_texts(const Reply& r) {
  // Stricter than texts_of because scan_key_list reads str from the names directly, which needs a
  // kind that carries its text there. An empty list passes.
  if (r.kind != ReplyKind::kArray && r.kind != ReplyKind::kSet && r.kind != ReplyKind::kMap) return false;
  for (const Reply& e : r.elements)
    if (e.kind != ReplyKind::kBulkString && e.kind != ReplyKind::kSimpleString && e.kind != ReplyKind::kVerbatim)
      return false;
  return true;
}

// Text the answer can carry: valid UTF-8 kept as it is, anything else with U+FFFD.
std::string readable(std::string s) { return text::is_utf8(s) ? std::move(s) : text::lossy_utf8(s); }

// SCAN-family reply: cursor and flat list.
std::pair<std::uint64_t, std::vector<std::string>> scan_reply(resp::Connection& c, const resp::Args& args,
                                                              const std::string& prefix) {
  Reply r;
  try {
    r = c.checked(args);
  } catch (const resp::Error& e) {
    throw AppError(ErrorCode::QUERY_001, prefix + e.what());
  }
  std::string cursor;
  std::vector<std::string> items;
  // The order of these tests matters: the size is known before the elements are read, and the
  // cursor is proved to be a number before it is dereferenced below.
  if (r.kind != ReplyKind::kArray || r.elements.size() != 2 || !r.elements[0].as_text(cursor) ||
      !text::parse_u64(cursor) || !texts_of(r.elements[1], items))
    throw AppError(ErrorCode::QUERY_001, prefix + "unexpected reply " + text::lossy_utf8(resp::describe(r)));
  return {*text::parse_u64(cursor), std::move(items)};
}

std::optional<std::string> cursor_text(std::uint64_t cursor) {
  // Redis returns cursor 0 when an iteration is complete; sending it again would start a new one,
  // so it becomes no cursor.
  if (cursor == 0) return std::nullopt;
  return std::to_string(cursor);
}

std::string shortened(std::string s) { return redis_helpers::truncate_text(std::move(s), kValueLimit); }

// The value as shown, and whether that is the stored value (UTF-8, shown whole): an
// editor can start only from such a text, or saving it unchanged would store the cut
// or replaced text.
std::pair<std::string, bool> shown_value(std::string stored) {
  // Bytes are made readable before the cut, so the cut works on valid characters. stored is passed
  // as a copy because the next line compares against it; one comparison catches both replacement
  // and truncation.
  std::string shown = shortened(readable(stored));
  const bool whole = shown == stored;
  return {std::move(shown), whole};
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  // Compares against the room left instead of adding first, because an unsigned sum would wrap:
  // the maximum plus 1 stays the maximum.
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

std::optional<double> parse_score(const std::string& s) {
  // from_chars does not accept a leading plus sign, so +inf has to be matched by hand.
  if (s == "inf" || s == "+inf") return std::numeric_limits<double>::infinity();
  if (s == "-inf") return -std::numeric_limits<double>::infinity();
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The number must use up the whole text: 1.5x, an empty string and a value out of range all give
  // nothing.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Redis's own text for the infinite scores, which ZADD reads back.
JsonValue score_json(double v) {
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  if (!std::isfinite(v)) return nullptr;
  return JsonValue(v);
}

// A field or member as the page shows it, and its exact bytes as Base64 whenever
// the text shown is not them (not UTF-8, or cut for display): an edit names the
// entry by those bytes, never by the text. Hash field names are shown whole.
struct Name {
  std::string shown;
  std::optional<std::string> bytes;
};
Name name_of(std::string raw, bool cut = true) {
  // raw is copied because it is still needed, first for the comparison and then as the source of
  // the Base64. With cut false a long UTF-8 name stays whole and gets no bytes.
  std::string shown = readable(raw);
  if (cut) shown = shortened(std::move(shown));
  if (shown == raw) return {std::move(raw), std::nullopt};
  return {std::move(shown), text::base64(raw)};
}

}  // namespace

RedisPage RedisProvider::scan_keys_paged(std::string_view database, std::string_view pattern, std::uint64_t cursor,
                                         std::uint64_t count) {
  return scan_key_list(database, pattern, cursor, count).to_page();
}

domain::RedisKeyList RedisProvider::scan_key_list(std::string_view database, std::string_view pattern,
                                                  std::uint64_t cursor, std::uint64_t count) {
  return in_database(database, [&](resp::Connection& c) {
    Reply r;
    try {
      // Redis rejects a COUNT below 1, so 0 is sent as 1. COUNT is a hint: a page may hold more or
      // fewer names, or none with a cursor still to follow.
      r = c.checked({"SCAN", std::to_string(cursor), "MATCH", std::string(pattern), "COUNT",
                     std::to_string(count == 0 ? 1 : count)});
    } catch (const resp::Error& e) {
      throw redis_ext::classify_connection_loss(e);
    }
    std::string next;
    if (r.kind != ReplyKind::kArray || r.elements.size() != 2 || !r.elements[0].as_text(next) ||
        !text::parse_u64(next) || !all_texts(r.elements[1]))
      throw AppError(ErrorCode::QUERY_001, "unexpected SCAN reply " + text::lossy_utf8(resp::describe(r)));
    domain::RedisKeyList page;
    if (const std::uint64_t n = *text::parse_u64(next); n != 0) page.next_cursor = n;
    const std::vector<Reply>& names = r.elements[1].elements;
    if (names.empty()) return page;
    // TYPE and TTL name the key's own bytes; only the listed name is made readable.
    std::string meta;
    meta.reserve(names.size() * 40);
    // Two commands go out for a key, TYPE and then TTL, so the replies for name i are at 2i and 2i
    // + 1. The loop that reads them relies on this order.
    for (const Reply& k : names) {
      resp::append_words(meta, {"TYPE", k.str});
      resp::append_words(meta, {"TTL", k.str});
    }
    std::vector<Reply> replies;
    try {
      replies = c.pipeline_encoded(meta, 2 * names.size());
    } catch (const resp::Error& e) {
      // An error that leaves the connection intact keeps the names already scanned: replies stays
      // empty, and the keys are listed with type unknown and no TTL.
      if (e.breaks_connection()) throw redis_ext::classify_connection_loss(e);
    }
    page.keys.reserve(names.size());
    for (std::size_t i = 0; i < names.size(); ++i) {
      domain::RedisKeyInfo& key = page.keys.emplace_back();
      key.key = readable(names[i].str);
      key.key_type = 2 * i < replies.size() ? readable(redis_helpers::value_to_text(replies[2 * i])) : std::string("unknown");
      // Redis answers -1 for a key without expiry and -2 for a missing key, so a negative number
      // leaves ttl_seconds unset, as does a missing or unreadable reply. A TTL of 0 is kept.
      std::int64_t ttl = -1;
      if (2 * i + 1 < replies.size() && replies[2 * i + 1].as_integer(ttl) && ttl >= 0) key.ttl_seconds = ttl;
    }
    return page;
  });
}

RedisPage RedisProvider::hscan_paged(std::string_view database, std::string_view key, std::uint64_t cursor,
                                     std::uint64_t count) {
  return in_database(database, [&](resp::Connection& c) {
    RedisPage page;
    page.total = total_of(c, {"HLEN", std::string(key)});
    // Small counts are raised to 100, so a request for 20 may bring back more than 20 entries.
    auto [next, flat] = scan_reply(
        c, {"HSCAN", std::string(key), std::to_string(cursor), "COUNT", std::to_string(count < 100 ? 100 : count)},
        "HSCAN failed: ");
    for (std::size_t i = 0; i + 1 < flat.size(); i += 2) {
      auto [value, whole] = shown_value(std::move(flat[i + 1]));
      // The name is left uncut, so fieldBytes appears only for names that are not UTF-8.
      Name field = name_of(std::move(flat[i]), false);
      JsonValue item = JsonValue::object();
      item["field"] = std::move(field.shown);
      // Has to be read before value is moved away on the next line. It is the length of the text
      // as shown, with any marker.
      item["size"] = static_cast<std::int64_t>(value.size());
      item["value"] = std::move(value);
      // The object is filled again to fix the member order as field, value, size; the optional
      // members come last.
      JsonValue ordered = JsonValue::object();
      ordered["field"] = item["field"];
      ordered["value"] = item["value"];
      ordered["size"] = item["size"];
      if (field.bytes) ordered["fieldBytes"] = std::move(*field.bytes);
      if (!whole) ordered["partial"] = true;
      page.items.push_back(std::move(ordered));
    }
    page.next_cursor = cursor_text(next);
    return page;
  });
}

RedisPage RedisProvider::sscan_paged(std::string_view database, std::string_view key, std::uint64_t cursor,
                                     std::uint64_t count) {
  return in_database(database, [&](resp::Connection& c) {
    RedisPage page;
    page.total = total_of(c, {"SCARD", std::string(key)});
    auto [next, members] = scan_reply(
        c, {"SSCAN", std::string(key), std::to_string(cursor), "COUNT", std::to_string(count < 100 ? 100 : count)},
        "SSCAN failed: ");
    for (std::string& m : members) {
      Name member = name_of(std::move(m));
      JsonValue item{{"member", std::move(member.shown)}};
      // Members have no partial flag: the presence of memberBytes tells that the text shown is not
      // the stored member.
      if (member.bytes) item["memberBytes"] = std::move(*member.bytes);
      page.items.push_back(std::move(item));
    }
    page.next_cursor = cursor_text(next);
    return page;
  });
}

namespace {

// LRANGE / ZRANGE windows. A count of 0 is read as 1: answering the cursor that
// was sent would make the walk endless.
struct Window {
  std::uint64_t stop;
  std::uint64_t count;
};
// Both ends of a Redis range are included, so offset 20 with count 10 stops at 29, and count 0
// stops at 20. wanted is at least 1, so end is too and end - 1 cannot wrap.
Window window(std::uint64_t offset, std::uint64_t count) {
  const std::uint64_t wanted = count == 0 ? 1 : count;
  const std::uint64_t end = saturating_add(offset, wanted);
  return {end - 1, wanted};
}

std::optional<std::string> next_offset(std::uint64_t offset, std::size_t n, std::uint64_t count,
                                       std::optional<std::uint64_t> total) {
  const std::uint64_t after = saturating_add(offset, n);
  // A known total decides alone: after 100 + 50 a total of 150 ends the walk and 151 continues it
  // at 150. Without one, a full page is taken as a sign of more, which can cost one empty page at
  // the end.
  const bool more = total ? after < *total : n >= count && n > 0;
  // No progress means no cursor, even if the total promises more, for example when the list shrank
  // between the two commands.
  if (!more || after == offset) return std::nullopt;
  return std::to_string(after);
}

std::vector<std::string> range_reply(resp::Connection& c, const resp::Args& args, const std::string& prefix) {
  Reply r;
  try {
    r = c.checked(args);
  } catch (const resp::Error& e) {
    throw AppError(ErrorCode::QUERY_001, prefix + e.what());
  }
  std::vector<std::string> items;
  if (!texts_of(r, items))
    throw AppError(ErrorCode::QUERY_001, prefix + "unexpected reply " + text::lossy_utf8(resp::describe(r)));
  return items;
}

}  // namespace

RedisPage RedisProvider::lrange_paged(std::string_view database, std::string_view key, std::uint64_t offset,
                                      std::uint64_t count) {
  return in_database(database, [&](resp::Connection& c) {
    RedisPage page;
    page.total = total_of(c, {"LLEN", std::string(key)});
    const Window w = window(offset, count);
    std::vector<std::string> values =
        range_reply(c, {"LRANGE", std::string(key), std::to_string(offset), std::to_string(w.stop)}, "LRANGE failed: ");
    for (std::size_t i = 0; i < values.size(); ++i) {
      JsonValue item = JsonValue::object();
      // The position counts from the head of the whole list, not of the page.
      item["index"] = static_cast<std::int64_t>(offset + i);
      auto [value, whole] = shown_value(std::move(values[i]));
      item["value"] = std::move(value);
      if (!whole) item["partial"] = true;
      page.items.push_back(std::move(item));
    }
    page.next_cursor = next_offset(offset, values.size(), w.count, page.total);
    return page;
  });
}

RedisPage RedisProvider::zrange_paged(std::string_view database, std::string_view key, std::uint64_t offset,
                                      std::uint64_t count) {
  return in_database(database, [&](resp::Connection& c) {
    RedisPage page;
    page.total = total_of(c, {"ZCARD", std::string(key)});
    const Window w = window(offset, count);
    std::vector<std::string> flat = range_reply(
        c, {"ZRANGE", std::string(key), std::to_string(offset), std::to_string(w.stop), "WITHSCORES"}, "ZRANGE failed: ");
    std::size_t members = 0;
    for (std::size_t i = 0; i + 1 < flat.size(); i += 2) {
      // Counted before the score is read: three pairs from offset 0 with one unreadable score give
      // two items, but the next offset is 3. Counting items would read a member twice.
      ++members;
      const auto score = parse_score(flat[i + 1]);
      if (!score) continue;
      JsonValue item = JsonValue::object();
      Name member = name_of(std::move(flat[i]));
      item["member"] = std::move(member.shown);
      item["score"] = score_json(*score);
      if (member.bytes) item["memberBytes"] = std::move(*member.bytes);
      page.items.push_back(std::move(item));
    }
    // The walk advances by the members the server gave, dropped pairs included.
    page.next_cursor = next_offset(offset, members, w.count, page.total);
    return page;
  });
}

RedisPage RedisProvider::xrevrange_paged(std::string_view database, std::string_view key,
                                         const std::optional<std::string>& cursor, std::uint64_t count) {
  return in_database(database, [&](resp::Connection& c) {
    RedisPage page;
    page.total = total_of(c, {"XLEN", std::string(key)});
    std::uint64_t c_count = count == 0 ? 1 : count;
    // The cursor is the last id already shown, and the range includes it, so one more entry is
    // asked for. With ids 5 to 1 and count 2, the pages are 5, 4 with cursor 4, then 4, 3, 2
    // without the 4, and last only 1 with no cursor.
    if (cursor) c_count = saturating_add(c_count, 1);
    Reply r;
    try {
      r = c.checked({"XREVRANGE", std::string(key), cursor ? *cursor : std::string("+"), "-", "COUNT",
                     std::to_string(c_count)});
    } catch (const resp::Error& e) {
      throw AppError(ErrorCode::QUERY_001, std::string("XREVRANGE failed: ") + e.what());
    }
    if (r.kind != ReplyKind::kArray)
      throw AppError(ErrorCode::QUERY_001, "XREVRANGE failed: unexpected reply " + text::lossy_utf8(resp::describe(r)));
    std::vector<std::pair<std::string, JsonValue>> entries;
    for (const Reply& e : r.elements) {
      if (e.kind != ReplyKind::kArray || e.elements.size() < 2) continue;
      JsonValue fields = JsonValue::object();
      const Reply& f = e.elements[1];
      // Fields without an array leave an empty object, so the entry keeps its place. A field name
      // repeated within an entry keeps its last value.
      if (f.kind == ReplyKind::kArray) {
        for (std::size_t i = 0; i + 1 < f.elements.size(); i += 2)
          fields[redis_helpers::value_to_text(f.elements[i])] = shortened(redis_helpers::value_to_text(f.elements[i + 1]));
      }
      entries.emplace_back(redis_helpers::value_to_text(e.elements[0]), std::move(fields));
    }
    // The ids are compared because the cursor's entry may have been deleted since; then the first
    // entry is new and must stay.
    if (cursor && !entries.empty() && entries.front().first == *cursor) entries.erase(entries.begin());
    // With count 0 one entry is read, so the walk still moves (count is read as 1).
    const std::uint64_t wanted = count == 0 ? 1 : count;
    // A full page gives a cursor even at the very end of the stream; the next read then finds only
    // the cursor's entry, drops it and ends the walk.
    if (entries.size() >= wanted && !entries.empty()) page.next_cursor = entries.back().first;
    for (auto& [id, fields] : entries) {
      JsonValue item = JsonValue::object();
      item["id"] = id;
      item["fields"] = std::move(fields);
      page.items.push_back(std::move(item));
    }
    return page;
  });
}

}  // namespace quorvelin::providers::redis
