/*
 * Cuts tool answers down to the response limit and turns a stored query timeout into seconds.
 * shape_answer reads a row count, shortens long cells, measures the result with json_size and, if
 * it is still too large, drops items from the ends of the data lists and adds a notice. json_size
 * counts the bytes compact would write without building the text, so the two must keep the same
 * separators and the same handling of malformed UTF-8.
 */
#include "services/mcp/limits.h"

#include <algorithm>
#include <array>
#include <limits>
#include <utility>
#include <vector>

#include <unicode/utf8.h>

#include "domain/database/read_bounds.h"

namespace quorvelin::services::mcp::limits {

namespace {

// Order is priority: an answer with rows_affected 3 and count 9 reports 3.
constexpr std::array<std::string_view, 4> kCountKeys{"rows_affected", "row_count", "returned", "count"};
// The order also decides which list gets the byte budget first when items must be dropped.
constexpr std::array<std::string_view, 4> kDataKeys{"rows", "documents", "values", "value"};

bool continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// A sink for the JSON serialiser that adds up lengths and stores nothing, so measuring a large
// answer needs no second copy of it.
class CountingOutput final : public nlohmann::detail::output_adapter_protocol<char> {
 public:
  void write_character(char) override { ++bytes; }
  void write_characters(const char*, std::size_t length) override { bytes += length; }
  std::size_t bytes = 0;
};

bool valid_utf8(std::string_view text) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  for (int32_t i = 0; i < length;) {
    UChar32 cp;
    U8_NEXT(bytes, i, length, cp);
    if (cp < 0) return false;
  }
  return true;
}

// The escaped length of a key; a malformed key is measured by the serialiser.
std::size_t key_size(const std::string& key, nlohmann::detail::serializer<Json>& counter, CountingOutput& out) {
  if (!valid_utf8(key)) {
    const std::size_t before = out.bytes;
    counter.dump(Json(key), false, false, 0);
    const std::size_t n = out.bytes - before;
    out.bytes = before;  // the caller adds it
    return n;
  }
  std::size_t n = 2;
  for (unsigned char c : key) {
    if (c == '"' || c == '\\' || c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t') {
      n += 2;
    } else if (c < 0x20) {
      n += 6;
    } else {
      ++n;
    }
  }
  return n;
}

// Counts code points by skipping continuation bytes: "é" is two bytes but adds one.
std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text) n += continuation(c) ? 0 : 1;
  return n;
}

// A read bounded at its source hands over cells already cut to the same
// length; cutting one again would count its own notice as text.
bool already_cut(std::string_view text, std::size_t max_chars) {
  // With max_chars 3, "abc... [7 more chars]" counts as cut: the digits are "7" and three
  // characters stand before the notice. The length check keeps a cell that merely ends in similar
  // words from being skipped. The wording here must match the notice that bounded reads append.
  constexpr std::string_view kTail = " more chars]";
  if (!text.ends_with(kTail)) return false;
  const auto open = text.rfind("... [");
  if (open == std::string_view::npos) return false;
  const auto digits = text.substr(open + 5, text.size() - kTail.size() - open - 5);
  if (digits.empty() || digits.front() == '0' ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  return char_count(text.substr(0, open)) == max_chars;
}

}  // namespace

std::string cap_text(std::string_view text, std::size_t max_bytes, std::string_view label) {
  if (text.size() <= max_bytes) return std::string(text);
  // Room for the notice is taken out of max_bytes first, so the notice, label included, has to fit
  // in kNoticeReserve. The cut then moves back to the start of a character so that none is split.
  std::size_t cut = max_bytes > kNoticeReserve ? max_bytes - kNoticeReserve : 0;
  while (cut > 0 && continuation(static_cast<unsigned char>(text[cut]))) --cut;
  std::string out(text.substr(0, cut));
  out += "... [";
  out += label;
  out += " truncated at ";
  out += std::to_string(max_bytes);
  out += " bytes]";
  return out;
}

void truncate_cells(Json& value, std::size_t max_chars) {
  // An explicit stack replaces recursion, so deep nesting cannot exhaust the call stack. The
  // pointers stay valid because strings are changed in place and no container gains or loses
  // elements.
  std::vector<Json*> pending{&value};
  while (!pending.empty()) {
    Json* node = pending.back();
    pending.pop_back();
    if (node->is_string()) {
      auto& text = node->get_ref<std::string&>();
      if (already_cut(text, max_chars)) continue;
      if (auto cut = domain::cut_cell_text(text, max_chars)) text = std::move(*cut);
    } else if (node->is_array() || node->is_object()) {
      for (auto it = node->begin(); it != node->end(); ++it) pending.push_back(&*it);
    }
  }
}

Json truncation_notice(std::uint64_t items_dropped) {
  Json inner = Json::object();
  inner["max_bytes"] = kMaxResponseBytes;
  inner["items_dropped"] = items_dropped;
  inner["note"] = "the result is larger than the response limit; narrow the query";
  Json notice = Json::object();
  notice["response_truncated"] = std::move(inner);
  return notice;
}

// Walks containers with its own stack and gives the serialiser just the leaves. {"a":[1,2]} counts
// 11: four brackets, three for the key, one colon, two digits and one comma. A failure returns the
// largest size_t, which callers see as over the limit.
std::size_t json_size(const Json& value) {
  try {
    auto out = std::make_shared<CountingOutput>();
    nlohmann::detail::serializer<Json> counter(out, ' ', nlohmann::detail::error_handler_t::replace);
    struct Frame {
      const Json* node;
      Json::const_iterator next;
      bool first;
    };
    std::vector<Frame> stack;
    auto enter = [&](const Json& node) {
      if (node.is_array() || node.is_object()) {
        out->bytes += 1;  // the opening bracket
        stack.push_back({&node, node.begin(), true});
      } else {
        counter.dump(node, false, false, 0);
      }
    };
    enter(value);
    while (!stack.empty()) {
      Frame& top = stack.back();
      if (top.next == top.node->end()) {
        out->bytes += 1;  // the closing bracket
        stack.pop_back();
        continue;
      }
      if (!top.first) out->bytes += 1;  // the comma
      top.first = false;
      const Json& child = *top.next;
      if (top.node->is_object()) out->bytes += key_size(top.next.key(), counter, *out) + 1;
      ++top.next;
      enter(child);  // may grow the stack; `top` is not used after this
    }
    return out->bytes;
  } catch (const std::exception&) {
    return std::numeric_limits<std::size_t>::max();
  }
}

std::string compact(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

ShapedAnswer shape_answer(Json answer, std::size_t max_cell_chars) {
  ShapedAnswer shaped;
  if (answer.is_object()) {
    for (auto key : kCountKeys) {
      auto it = answer.find(key);
      if (it == answer.end()) continue;
      if (it->is_number_integer() && !it->is_number_unsigned()) {
        shaped.count = it->get<std::int64_t>();
        break;
      }
      // A count too large for int64 is passed over, and the next key gets its chance.
      if (it->is_number_unsigned() && it->get<std::uint64_t>() <= std::numeric_limits<std::int64_t>::max()) {
        shaped.count = static_cast<std::int64_t>(it->get<std::uint64_t>());
        break;
      }
    }
    // Only the data members have their cells cut; long text elsewhere in the answer stays whole
    // and counts towards the limit.
    for (auto key : kDataKeys) {
      auto it = answer.find(key);
      if (it != answer.end()) truncate_cells(*it, max_cell_chars);
    }
  }
  if (json_size(answer) <= kMaxResponseBytes) {
    shaped.value = std::move(answer);
    return shaped;
  }
  if (!answer.is_object()) {
    shaped.value = truncation_notice(0);
    return shaped;
  }
  std::vector<std::pair<std::string_view, Json>> taken;
  for (auto key : kDataKeys) {
    auto it = answer.find(key);
    if (it == answer.end() || !it->is_array()) continue;
    // Leaves an empty array behind, so the measurement of the rest already includes the key and
    // brackets of each list.
    taken.emplace_back(key, std::exchange(*it, Json::array()));
  }
  const std::size_t rest = json_size(answer);
  std::size_t budget = rest < kMaxResponseBytes ? kMaxResponseBytes - rest : 0;
  budget = budget > kNoticeReserve ? budget - kNoticeReserve : 0;
  std::uint64_t dropped = 0;
  for (auto& [key, items] : taken) {
    std::size_t keep = 0;
    auto& list = items.get_ref<Json::array_t&>();
    // Once one list has lost items, the later ones are emptied: if 40 of 100 rows fit and 5
    // documents follow, dropped goes to 60 and then 65.
    if (dropped == 0) {
      for (; keep < list.size(); ++keep) {
        const std::size_t size = json_size(list[keep]);
        // The extra byte pays for a comma: with 10 bytes left an item of 9 fits and one of 10 does
        // not.
        if (size >= budget) break;  // size + 1 must fit
        budget -= size + 1;
      }
    }
    dropped += list.size() - keep;
    list.erase(list.begin() + static_cast<std::ptrdiff_t>(keep), list.end());
    answer[std::string(key)] = std::move(items);
  }
  Json note = Json::object();
  note["max_bytes"] = kMaxResponseBytes;
  note["items_dropped"] = dropped;
  answer["response_truncated"] = std::move(note);
  // Members other than the lists can exceed the limit by themselves; then the notice alone is
  // sent, still with the number dropped.
  if (json_size(answer) > kMaxResponseBytes) {
    shaped.value = truncation_notice(dropped);
  } else {
    shaped.value = std::move(answer);
  }
  return shaped;
}

std::chrono::seconds query_timeout(std::optional<std::uint32_t> stored_ms) {
  if (!stored_ms || *stored_ms == 0) return kDefaultQueryTimeout;
  // Rounds up, so 1500 ms gives 2 s and 1 ms gives 1 s, not zero. Widening to 64 bits first keeps
  // the addition from wrapping near the top of the 32-bit range.
  return std::chrono::seconds((static_cast<std::uint64_t>(*stored_ms) + 999) / 1000);
}

}  // namespace quorvelin::services::mcp::limits
