/*
 * Measures JSON values as compact text and cuts down those over the cap. enforce_byte_cap picks
 * one array member of an object and tries ever shorter prefixes of it, finding each length by
 * arithmetic; a value that cannot be fitted that way goes to preview, which wraps its leading
 * text. Both paths return a report beside the value, and truncation_report turns that into JSON
 * with a fixed key order.
 */
#include "services/assistant/validators/byte_cap.h"

#include <memory>
#include <vector>

namespace quorvelin::services::assistant::validators {

namespace {

// Counts bytes as the serializer emits them, so measuring a value does not build its text.
class CountingOutput final : public nlohmann::detail::output_adapter_protocol<char> {
 public:
  void write_character(char) override { ++count; }
  void write_characters(const char*, std::size_t length) override { count += length; }
  std::uint64_t count = 0;
};

// Invalid UTF-8 becomes U+FFFD here instead of throwing, which gives utf8_prefix the well-formed
// text it relies on.
std::string compact_text(const Json& value) {
  try {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
  } catch (const std::exception&) {
    return {};
  }
}

// The longest prefix of whole characters within `limit` bytes; the text is
// well-formed UTF-8, so stepping back over continuation bytes is enough.
std::string utf8_prefix(std::string text, std::size_t limit) {
  if (text.size() <= limit) return text;
  // text[end] is the first byte dropped; if it continues a character, the cut would split that
  // character. The early return keeps this index in range.
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  text.resize(end);
  return text;
}

std::pair<Json, TruncationReport> preview(const Json& value, std::uint64_t original) {
  Json out = Json::object();
  out["truncated"] = true;
  out["reason"] = "result exceeded byte cap and had no array field to trim";
  out["original_bytes"] = original;
  out["preview"] = utf8_prefix(compact_text(value), kPreviewBytes);
  TruncationReport report{std::nullopt, original, serialized_len(out), true};
  return {std::move(out), report};
}

}  // namespace

std::uint64_t serialized_len(const Json& value) {
  auto counter = std::make_shared<CountingOutput>();
  try {
    nlohmann::detail::serializer<Json> writer(counter, ' ', Json::error_handler_t::replace);
    // Not pretty, not ASCII-escaped: the same settings as compact_text, so the count equals that
    // text's size.
    writer.dump(value, false, false, 0);
  } catch (const std::exception&) {
    return 0;
  }
  return counter->count;
}

std::pair<Json, TruncationReport> enforce_byte_cap(Json value) {
  const std::uint64_t original = serialized_len(value);
  if (original <= kByteCap) return {std::move(value), TruncationReport{std::nullopt, original, original, false}};
  if (!value.is_object()) return preview(value, original);

  Json::iterator chosen = value.end();
  for (auto it = value.begin(); it != value.end(); ++it) {
    // Size here is the number of elements, not bytes, and >= lets the later of two equal arrays
    // win.
    if (it->is_array() && (chosen == value.end() || it->size() >= chosen->size())) chosen = it;
  }
  if (chosen == value.end() || chosen->empty()) return preview(value, original);

  // Compact text concatenates, so a candidate's length is the object's length
  // with an empty array plus its first k elements and k - 1 commas; only the
  // answer is built.
  const std::string key = chosen.key();
  Json elements = std::move(*chosen);
  *chosen = Json::array();
  const std::uint64_t shell = serialized_len(value);
  const std::size_t length = elements.size();
  std::vector<std::uint64_t> prefix(length + 1, 0);
  for (std::size_t i = 0; i < length; ++i) prefix[i + 1] = prefix[i] + serialized_len(elements[i]);
  // Needs k >= 1, or k - 1 would wrap; the empty check above and the break below ensure it.
  auto candidate_len = [&](std::size_t k) { return shell + prefix[k] + (k - 1); };

  std::size_t k = length;
  while (true) {
    const std::uint64_t len = candidate_len(k);
    if (len <= kByteCap) {
      Json kept = Json::array();
      auto& list = kept.get_ref<Json::array_t&>();
      list.reserve(k);
      auto& source = elements.get_ref<Json::array_t&>();
      for (std::size_t i = 0; i < k; ++i) list.push_back(std::move(source[i]));
      value[key] = std::move(kept);
      return {std::move(value), TruncationReport{TrimmedArray{key, k, length}, original, len, true}};
    }
    // Drops a tenth, or one element below 20: 25, 23, 21, 19, 18. The result is the first try that
    // fits, not necessarily the longest prefix that would.
    const std::size_t step = k / 10 < 2 ? 1 : k / 10;
    if (step >= k) break;
    k -= step;
  }
  // Elements are moved out one by one only once a try fits, so the array is still whole here and
  // the preview shows the full value.
  value[key] = std::move(elements);
  return preview(value, original);
}

Json truncation_report(const TruncationReport& report) {
  Json out = Json::object();
  out["truncated"] = report.truncated;
  out["original_bytes"] = report.original_bytes;
  out["returned_bytes"] = report.returned_bytes;
  if (report.trimmed_array) {
    Json t = Json::object();
    t["key"] = report.trimmed_array->key;
    t["kept"] = report.trimmed_array->kept;
    t["original_len"] = report.trimmed_array->original_len;
    out["trimmed_array"] = std::move(t);
  } else {
    out["trimmed_array"] = nullptr;
  }
  return out;
}

}  // namespace quorvelin::services::assistant::validators
