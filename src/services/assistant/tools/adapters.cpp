/*
 * Turns tool calls into operations of the database service and its answers into the tools' own
 * types. Key-value calls settle the database name first, then scan or read, and copy the fields
 * they know out of each item. Document calls build a shell statement as text, run it through
 * run_shell and reshape the result page with collection_names_of or documents_of. The adapters
 * hold no state that changes between calls, so a scan goes on only through the cursor that the
 * caller hands back.
 */
#include "services/assistant/tools/adapters.h"

#include "services/database/database_service.h"

namespace quorvelin::services::assistant::tools {

namespace {

const std::string kDefaultRedisDatabase = "db0";

// The dot is part of the test: "system.views" matches, "systems" does not.
bool system_namespace(std::string_view name) { return name.size() >= 7 && name.substr(0, 7) == "system."; }

// A tool call that names no database reads the connection's own (the configured
// one, or the one the user switched to), as the console does.
std::string database_or_own(const ToolServices& services, const std::string& connection_id,
                            const std::optional<std::string>& database) {
  // A name that was given wins even when it is empty; the fallbacks below are for an absent one.
  if (database) return *database;
  auto handle = services.database->pool()->get(connection_id);
  const auto own = handle.lock()->current_database();
  return own && !own->empty() ? *own : kDefaultRedisDatabase;
}

// dump throws on a string that is not valid UTF-8; the text is then an empty object instead of an
// error.
std::string compact(const Json& value) {
  try {
    return value.dump();
  } catch (const std::exception&) {
    return "{}";
  }
}

}  // namespace

std::optional<std::uint64_t> parse_scan_cursor(const std::string& text) {
  std::string_view digits = text;
  // One plus sign is dropped before the digits are checked, so "+7" gives 7, while "+" and "++7"
  // give none.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying, because unsigned arithmetic would wrap silently.
    // After 1844674407370955161 a final 5 still fits, giving 18446744073709551615; a final 6
    // lowers the quotient to 1844674407370955160 and is refused.
    if (value > (UINT64_MAX - d) / 10) return std::nullopt;
    value = value * 10 + d;
  }
  return value;
}

RedisKeyPage RedisToolAdapter::list_keys(const std::string& connection_id, const std::optional<std::string>& database,
                                         const std::string& pattern, const std::optional<std::string>& cursor,
                                         std::uint32_t limit) const {
  return list_keys_until_dropped(connection_id, database, pattern, cursor, limit, std::nullopt);
}

RedisKeyPage RedisToolAdapter::list_keys_until_dropped(const std::string& connection_id,
                                                       const std::optional<std::string>& database,
                                                       const std::string& pattern,
                                                       const std::optional<std::string>& cursor, std::uint32_t limit,
                                                       const std::optional<runtime::CancellationToken>& dropped) const {
  // A missing cursor and an unreadable one both become none, so the service sees the same request
  // for either.
  const std::optional<std::uint64_t> from = cursor ? parse_scan_cursor(*cursor) : std::nullopt;
  const auto page = services_.database->scan_keys_paged(connection_id, database_or_own(services_, connection_id, database),
                                                        pattern, from, limit, dropped);
  RedisKeyPage out;
  for (const auto& item : page.items) {
    // An item with missing or mistyped fields still yields an entry, so the page has as many keys
    // as the service returned items.
    RedisKeyEntry entry;
    if (auto it = item.find("name"); it != item.end() && it->is_string()) entry.name = it->get<std::string>();
    auto type = item.find("keyType");
    entry.key_type = type != item.end() && type->is_string() ? type->get<std::string>() : "unknown";
    // The time to live is set from an integer alone; any other value leaves the entry's default.
    if (auto ttl = item.find("ttlSeconds"); ttl != item.end() && ttl->is_number_integer()) {
      entry.ttl_seconds = ttl->get<std::int64_t>();
    }
    out.keys.push_back(std::move(entry));
  }
  out.next_cursor = page.next_cursor;
  return out;
}

RedisKeyProbe RedisToolAdapter::get_key(const std::string& connection_id, const std::optional<std::string>& database,
                                        const std::string& key) const {
  return get_key_until_dropped(connection_id, database, key, std::nullopt);
}

RedisKeyProbe RedisToolAdapter::get_key_until_dropped(const std::string& connection_id,
                                                      const std::optional<std::string>& database,
                                                      const std::string& key,
                                                      const std::optional<runtime::CancellationToken>& dropped) const {
  auto read = services_.database->read_key(connection_id, database_or_own(services_, connection_id, database), key,
                                         dropped);
  // The key is the one the caller asked for, not one read back from the service.
  return RedisKeyProbe{key, std::move(read.type), std::move(read.value)};
}

domain::QueryResult MongoToolAdapter::run_shell(const std::string& connection_id, const std::string& statement) const {
  // No database is put in the request, which is why the statement runs against the connection's
  // current one.
  database::StatementRequest request;
  request.connection_id = connection_id;
  request.statement = statement;
  return services_.database->execute_query(request);
}

std::vector<std::string> collection_names_of(const domain::QueryResult& page) {
  std::optional<std::size_t> name_column;
  // Takes the first column called exactly "name". With no such column, the first cell of each row
  // is used.
  for (std::size_t i = 0; i < page.columns.size(); ++i) {
    if (page.columns[i].name == "name") {
      name_column = i;
      break;
    }
  }
  std::vector<std::string> out;
  for (const auto row : page.rows) {
    if (row.empty()) continue;
    // A row too short to reach the name column also falls back to its first cell; empty rows were
    // skipped above, so that cell exists.
    const Json cell = name_column && *name_column < row.size() ? row[*name_column].to_json() : row[0].to_json();
    if (cell.is_null()) continue;
    // A cell that is not a string is listed by its JSON text, so the number 42 becomes "42".
    std::string name = cell.is_string() ? cell.get<std::string>() : compact(cell);
    if (!system_namespace(name)) out.push_back(std::move(name));
  }
  return out;
}

std::vector<Json> documents_of(const domain::QueryResult& page) {
  std::vector<Json> out;
  for (const auto row : page.rows) {
    // With one column and one cell, the cell is the document itself, and wrapping it would add a
    // level the caller does not expect.
    if (page.columns.size() == 1 && row.size() == 1) {
      out.push_back(row[0].to_json());
      continue;
    }
    Json document = Json::object();
    // Stops at the shorter of the two: three columns and two cells give two members. When two
    // columns share a name, the later cell replaces the earlier.
    for (std::size_t i = 0; i < row.size() && i < page.columns.size(); ++i) {
      document[page.columns[i].name] = row[i].to_json();
    }
    out.push_back(std::move(document));
  }
  return out;
}

// For collection users, size 5 and a limit of 2000 the text is db.users.aggregate([{$sample:
// {size: 5}}], {maxTimeMS: 2000}). The time limit is an option argument here, whereas find takes
// it as a chained call.
std::string MongoToolAdapter::sample_statement(const std::string& collection, std::uint32_t size) const {
  std::string suffix = max_time_ms_ ? ", {maxTimeMS: " + std::to_string(*max_time_ms_) + "}" : "";
  return "db." + collection + ".aggregate([{$sample: {size: " + std::to_string(size) + "}}]" + suffix + ")";
}

// With filter {"a":1}, projection {"b":1}, limit 5 and a time limit of 2000 this gives
// db.users.find({"a":1}, {"b":1}).limit(5).maxTimeMS(2000).
std::string MongoToolAdapter::find_statement(const std::string& collection, const Json& filter,
                                             const std::optional<Json>& projection, std::uint32_t limit) const {
  std::string args = compact(filter);
  if (projection) args += ", " + compact(*projection);
  std::string suffix = max_time_ms_ ? ".maxTimeMS(" + std::to_string(*max_time_ms_) + ")" : "";
  return "db." + collection + ".find(" + args + ").limit(" + std::to_string(limit) + ")" + suffix;
}

std::vector<std::string> MongoToolAdapter::list_collections(const std::string& connection_id,
                                                            const std::optional<std::string>&) const {
  return collection_names_of(run_shell(connection_id, "show collections"));
}

std::vector<Json> MongoToolAdapter::sample_documents(const std::string& connection_id,
                                                     const std::optional<std::string>&, const std::string& collection,
                                                     std::uint32_t size) const {
  return documents_of(run_shell(connection_id, sample_statement(collection, size)));
}

std::vector<Json> MongoToolAdapter::find_documents(const std::string& connection_id, const std::optional<std::string>&,
                                                   const std::string& collection, const Json& filter,
                                                   const std::optional<Json>& projection, std::uint32_t limit) const {
  return documents_of(run_shell(connection_id, find_statement(collection, filter, projection, limit)));
}

}  // namespace quorvelin::services::assistant::tools
