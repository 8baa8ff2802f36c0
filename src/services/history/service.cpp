#include "services/history/service.h"

#include <algorithm>
#include <charconv>

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "base/error/app_error.h"
#include "base/store/store_connection.h"
#include "domain/queries/saved_records.h"
#include "support/log/span.h"

namespace quorvelin::services::history {
namespace {

constexpr std::string_view kTarget = "quorvelin::services::history";
constexpr std::string_view kColumns =
    "SELECT id, connection_id, sql, status, duration_ms, error_message, rows_affected, executed_at, "
    "origin_channel, origin_client, origin_tool, origin_approval, database FROM history ";

HistoryRecord from_row(const lib::Statement& r) {
  namespace row = domain::row;
  HistoryRecord h;
  h.id = row::optional_int(r, 0);
  h.connection_id = row::text(r, 1);
  h.sql = row::text(r, 2);
  h.status = status_from_store(row::text(r, 3));
  h.duration_ms = row::integer(r, 4);
  h.error_message = row::optional_text(r, 5);
  h.rows_affected = row::optional_int(r, 6);
  h.executed_at = row::time(r, 7);
  if (auto channel = row::optional_text(r, 8)) {
    h.origin = HistoryOrigin{*channel, row::optional_text(r, 9).value_or(""), row::optional_text(r, 10).value_or(""),
                             row::optional_text(r, 11)};
  }
  h.database = row::optional_text(r, 12);
  return h;
}

// SQLite limits are signed; anything beyond is as good as no limit.
std::int64_t bound_limit(std::uint64_t limit) {
  return limit > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(limit);
}

}  // namespace

HistoryRecord HistoryService::add_entry(const HistoryRecord& record) {
  support::log::Span span("add_entry", kTarget,
                          {{"connection_id", record.connection_id}, {"status", status_text(record.status)}});
  return insert_entry(*storage_, record);
}

std::optional<HistoryRecord> HistoryService::get(std::int64_t id) {
  support::log::Span span("get", kTarget, {{"id", id}, {"history_id", id}});
  auto g = storage_->lock();
  lib::Statement st(g.db(), std::string(kColumns) + "WHERE id = ?1");
  st.bind(1, id);
  std::optional<HistoryRecord> out;
  if (st.step()) out = from_row(st);
  span.record("found", out.has_value());
  return out;
}

std::vector<HistoryRecord> HistoryService::list_by_connection(const std::string& connection_id, std::uint64_t limit,
                                                             std::uint64_t offset) {
  std::vector<HistoryRecord> out;
  each_by_connection(connection_id, limit, offset, [&out](HistoryRecord& r) { out.push_back(std::move(r)); });
  return out;
}

void HistoryService::each_by_connection(const std::string& connection_id, std::uint64_t limit, std::uint64_t offset,
                                        const std::function<void(HistoryRecord&)>& visit) {
  support::log::Span span("list_by_connection", kTarget,
                          {{"connection_id", connection_id}, {"limit", limit}, {"offset", offset}});
  auto g = storage_->lock();
  // Newest first, ties by insertion order. The page's ids come from a backward walk
  // of the (connection_id, executed_at) index alone, so the rows before the page are
  // skipped inside the index and only the page's own rows are read.
  lib::Statement st(g.db(), std::string(kColumns) +
                                "WHERE id IN (SELECT id FROM history WHERE connection_id = ?1 "
                                "ORDER BY executed_at DESC, id DESC LIMIT ?2 OFFSET ?3) "
                                "ORDER BY executed_at DESC, id DESC");
  st.bind(1, connection_id).bind(2, bound_limit(limit)).bind(3, bound_limit(offset));
  std::size_t count = 0;
  while (st.step()) {
    HistoryRecord r = from_row(st);
    ++count;
    visit(r);
  }
  span.record("count", count);
}

std::optional<HistoryCursor> HistoryService::each_after(const std::optional<std::string>& connection_id,
                                                        std::uint64_t limit, const std::optional<HistoryCursor>& after,
                                                        const std::function<void(HistoryRecord&)>& visit,
                                                        const std::optional<std::string>& term) {
  support::log::Span span("list_after", kTarget,
                          {{"connection_id", connection_id.value_or("")}, {"limit", limit}, {"search", term.has_value()}});
  if (limit == 0) return std::nullopt;
  auto g = storage_->lock();
  // The same order as list_by_connection(); the row value starts the backward walk
  // of the (connection_id, executed_at) index, or of the (executed_at) one for every
  // connection (their rowid is id), right past the cursor, so no entry before it
  // is read. A search reads on until the page has its entries. One entry more than
  // the page is read, so a cursor is given only when an entry is left after it.
  std::string sql = std::string(kColumns) + "WHERE 1 ";
  if (connection_id) sql += "AND connection_id = ?1 ";
  if (after) sql += "AND (executed_at, id) < (?3, ?4) ";
  sql += "ORDER BY executed_at DESC, id DESC";
  if (!term) sql += " LIMIT ?2";
  lib::Statement st(g.db(), sql);
  if (connection_id) st.bind(1, *connection_id);
  if (!term) st.bind(2, bound_limit(limit == UINT64_MAX ? limit : limit + 1));
  if (after) st.bind(3, after->executed_at).bind(4, after->id);
  std::uint64_t count = 0;
  HistoryCursor last;
  while (count < limit && st.step()) {
    if (term && !contains_folded(st.column_text(2), *term)) continue;
    HistoryRecord r = from_row(st);
    last = HistoryCursor{st.column_text(7), st.column_int64(0)};
    ++count;
    visit(r);
  }
  span.record("count", count);
  if (count < limit) return std::nullopt;
  while (st.step()) {
    if (!term || contains_folded(st.column_text(2), *term)) return last;
  }
  return std::nullopt;
}

std::string HistoryCursor::text() const { return std::to_string(id) + ":" + executed_at; }

std::optional<HistoryCursor> HistoryCursor::parse(std::string_view text) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  const auto id = parse_history_id(text.substr(0, colon));
  if (!id) return std::nullopt;
  return HistoryCursor{std::string(text.substr(colon + 1)), *id};
}

std::vector<HistoryRecord> HistoryService::list_recent(std::uint64_t limit) {
  std::vector<HistoryRecord> out;
  each_recent(limit, [&out](HistoryRecord& r) { out.push_back(std::move(r)); });
  return out;
}

void HistoryService::each_recent(std::uint64_t limit, const std::function<void(HistoryRecord&)>& visit) {
  support::log::Span span("list_recent", kTarget, {{"limit", limit}});
  auto g = storage_->lock();
  lib::Statement st(g.db(), std::string(kColumns) + "ORDER BY executed_at DESC, id DESC LIMIT ?1");
  st.bind(1, bound_limit(limit));
  std::size_t count = 0;
  while (st.step()) {
    HistoryRecord r = from_row(st);
    ++count;
    visit(r);
  }
  span.record("count", count);
}

std::int64_t HistoryService::delete_entry(std::int64_t id) {
  support::log::Span span("delete", kTarget, {{"id", id}, {"history_id", id}});
  auto g = storage_->lock();
  lib::Transaction tx(g, lib::TransactionMode::Deferred);
  lib::Statement st(g.db(), "DELETE FROM history WHERE id = ?1");
  st.bind(1, id);
  st.run();
  const std::int64_t deleted = sqlite3_changes(g.db());
  tx.commit();
  span.record("deleted", deleted);
  return deleted;
}

std::int64_t HistoryService::clear_by_connection(const std::string& connection_id) {
  support::log::Span span("clear_by_connection", kTarget, {{"connection_id", connection_id}});
  auto g = storage_->lock();
  lib::Transaction tx(g, lib::TransactionMode::Deferred);
  lib::Statement st(g.db(), "DELETE FROM history WHERE connection_id = ?1");
  st.bind(1, connection_id);
  st.run();
  const std::int64_t deleted = sqlite3_changes(g.db());
  tx.commit();
  span.record("deleted", deleted);
  return deleted;
}

HistoryCounts HistoryService::statistics(const std::string& connection_id) {
  support::log::Span span("statistics", kTarget, {{"connection_id", connection_id}});
  auto g = storage_->lock();
  // The counts the store's triggers keep: one row, however long the history.
  lib::Statement kept(g.db(),
                      "SELECT total, success, error, duration_sum, unusual = 0 AND typeof(duration_sum) = 'integer' "
                      "FROM history_counts WHERE connection_id = ?1");
  kept.bind(1, connection_id);
  HistoryCounts out;
  if (!kept.step()) return out;  // no entries: what the rows' aggregate gives for none
  out.total = kept.column_int64(0);
  // Every duration an integer within ±2^30 and fewer than 2^23 of them: each partial
  // sum is below 2^53, so SQLite's AVG (its sum as a double, over the count) is this
  // exact division. Otherwise the rows are read, as they always were.
  constexpr std::int64_t kExactCount = std::int64_t{1} << 23;
  if (kept.column_int64(4) == 1 && out.total > 0 && out.total < kExactCount) {
    out.success = kept.column_int64(1);
    out.error = kept.column_int64(2);
    out.average_duration = static_cast<double>(kept.column_int64(3)) / static_cast<double>(out.total);
    span.record("read", "counts");
    return out;
  }
  kept.reset();
  lib::Statement st(g.db(), kStatisticsQuery);
  st.bind(1, connection_id);
  out = HistoryCounts{};
  if (st.step()) {
    out.total = st.column_int64(0);
    out.success = st.column_int64(1);
    out.error = st.column_int64(2);
    if (!st.column_is_null(3)) out.average_duration = sqlite3_column_double(st.get(), 3);
  }
  span.record("read", "rows");
  return out;
}

std::optional<std::int64_t> parse_history_id(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // Parsed with the sign so that the most negative value is in range.
  std::string signed_text = (negative ? "-" : "") + std::string(digits);
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(signed_text.data(), signed_text.data() + signed_text.size(), value);
  if (ec != std::errc() || end != signed_text.data() + signed_text.size()) return std::nullopt;
  return value;
}

namespace {

bool is_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }

}  // namespace

bool contains_folded(const std::string& sql, const std::string& term) {
  if (term.empty()) return true;
  // Plain ASCII on both sides lower-cases to ASCII letter by letter, with no copy
  // and without touching ICU's tables. A character outside ASCII may lower-case to
  // ASCII (the Kelvin sign to "k", "İ" to "i" and a dot), so either side holding
  // one takes the full mappings.
  if (is_ascii(sql) && is_ascii(term)) {
    const auto same = [](char a, char b) { return ascii_lower(a) == ascii_lower(b); };
    return std::search(sql.begin(), sql.end(), term.begin(), term.end(), same) != sql.end();
  }
  auto fold = [](const std::string& s) {
    std::string out;
    icu::UnicodeString::fromUTF8(s).toLower(icu::Locale::getRoot()).toUTF8String(out);
    return out;
  };
  return fold(sql).find(fold(term)) != std::string::npos;
}

}  // namespace quorvelin::services::history
