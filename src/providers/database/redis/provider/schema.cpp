/*
 * Presents Redis through the interface of a table-based provider: a key plays the table and a
 * numbered database plays the database. Metadata is read with small commands on a connection that
 * with_connection or the caller supplies. try_command turns a refused command into a default,
 * while scan and the commands that select or change a database report failure as AppError. Methods
 * that work in a named database select it first and then hold a BackHome for the rest of their
 * commands.
 */
#include <chrono>
#include <cstdio>

#include "domain/database/schema_snapshot.h"
#include "domain/database/table_structure.h"
#include "providers/database/redis/provider/redis_provider.h"
#include "providers/database/redis/provider/reply_cells.h"
#include "providers/database/redis/provider/result_pages.h"
#include "providers/database/redis/provider/text.h"
#include "providers/database/utils/sql/table_names.h"

namespace quorvelin::providers::redis {

using domain::Editability;
using domain::JsonValue;
using lib::AppError;
using lib::ErrorCode;
using resp::Reply;
using resp::ReplyKind;

namespace {

// One page of SCAN: the cursor and the keys, or the failure text.
struct ScanPage {
  std::uint64_t cursor = 0;
  std::vector<std::string> keys;
};

// Runs one SCAN step and checks the reply's shape before using it: a two-element array of a
// numeric cursor text and a key array. Failures leave as QUERY_001, so a returned page is
// complete. It can still be empty with a cursor other than 0, because Redis applies MATCH after
// picking the keys; only cursor 0 ends a scan.
ScanPage scan(resp::Connection& c, std::uint64_t cursor, std::string_view pattern, std::uint64_t count) {
  Reply r;
  try {
    r = c.checked({"SCAN", std::to_string(cursor), "MATCH", std::string(pattern), "COUNT", std::to_string(count)});
  } catch (const resp::Error& e) {
    throw AppError(ErrorCode::QUERY_001, std::string("Failed to scan keys: ") + e.what());
  }
  ScanPage page;
  std::string cursor_text;
  if (r.kind != ReplyKind::kArray || r.elements.size() != 2 || !r.elements[0].as_text(cursor_text) ||
      r.elements[1].kind != ReplyKind::kArray || !text::parse_u64(cursor_text))
    throw AppError(ErrorCode::QUERY_001, "Failed to scan keys: unexpected reply " + resp::describe(r));
  page.cursor = *text::parse_u64(cursor_text);
  for (const Reply& k : r.elements[1].elements) {
    std::string key;
    // Key names go unchanged into JSON cells and table names, so a single one that is not UTF-8
    // fails the whole step.
    if (!k.as_text(key) || !text::is_utf8(key))
      throw AppError(ErrorCode::QUERY_001, "Failed to scan keys: a key name is not valid UTF-8");
    page.keys.push_back(std::move(key));
  }
  return page;
}

std::int64_t integer_or(const Reply& r, std::int64_t fallback) {
  // v is read only when as_integer succeeds, so it needs no start value.
  std::int64_t v;
  return r.as_integer(v) ? v : fallback;
}

// Zero stands for a size that could not be read. 1023 gives "1023 B", 1536 gives "1.5 KB" and
// 1048576 gives "1.0 MB"; MB is the largest unit.
std::string size_text(std::int64_t memory) {
  if (memory <= 0) return "N/A";
  char buf[64];
  if (memory < 1024) return std::to_string(memory) + " B";
  if (memory < 1048576) std::snprintf(buf, sizeof buf, "%.1f KB", static_cast<double>(memory) / 1024.0);
  else std::snprintf(buf, sizeof buf, "%.1f MB", static_cast<double>(memory) / 1048576.0);
  return buf;
}

// Redis answers TTL with -2 for a missing key and -1 for a key without expiry; other values are
// the seconds left.
std::string ttl_text(std::int64_t ttl) {
  if (ttl == -2) return "Key does not exist";
  if (ttl == -1) return "No expiry";
  return std::to_string(ttl) + " seconds";
}

// A single command whose failure only leaves a default in place.
std::optional<Reply> try_command(resp::Connection& c, const resp::Args& args) {
  // An unusable connection is sent nothing more, and the caller's default applies.
  if (!c.usable()) return std::nullopt;
  try {
    Reply r = c.command(args);
    if (r.is_error()) return std::nullopt;
    return r;
  } catch (const resp::Error& e) {
    // A lost connection must not pass as a default, or callers would report made-up metadata for a
    // key they never reached.
    if (e.breaks_connection()) throw redis_ext::classify_connection_loss(e);
    return std::nullopt;
  }
}

std::string text_or(const std::optional<Reply>& r, std::string fallback) {
  std::string t;
  return r && r->as_text(t) ? t : fallback;
}

// Keeps "no integer" apart from real numbers so that each caller picks its own fallback: an
// unanswered TTL counts as -1 in get_table_info and as -2 in get_table_structure.
std::optional<std::int64_t> int_of(const std::optional<Reply>& r) {
  std::int64_t v;
  if (r && r->as_integer(v)) return v;
  return std::nullopt;
}

}  // namespace

// Builds the listing in three rounds: SCAN for the names, one pipeline for type, TTL and memory,
// and a second one for the count or value that fits the type. A limit of 0 still sends one SCAN
// and then gives an empty page with its five columns.
domain::QueryResult redis_helpers::scan_keys_with_metadata(resp::Connection& c, std::string_view pattern,
                                                           std::uint64_t limit) {
  // COUNT is only a hint for the work done per step; a floor of 100 keeps a small limit from
  // costing many round trips.
  const std::uint64_t hint = limit > 100 ? limit : 100;
  std::vector<std::string> keys;
  std::uint64_t cursor = 0;
  int sent = 0;
  // Ends at cursor 0, at enough keys or after 50 commands, so a rare pattern in a large database
  // can list fewer keys than match.
  do {
    ScanPage page = scan(c, cursor, pattern, hint);
    ++sent;
    keys.insert(keys.end(), std::make_move_iterator(page.keys.begin()), std::make_move_iterator(page.keys.end()));
    cursor = page.cursor;
  } while (cursor != 0 && keys.size() < limit && sent < 50);
  if (keys.size() > limit) keys.resize(limit);

  // An error reply only affects its own cell; only a broken exchange fails the
  // listing (a disabled MEMORY must not make a full database look empty).
  auto pipeline = [&](const std::vector<resp::Args>& commands) {
    try {
      return c.pipeline(commands);
    } catch (const resp::Error& e) {
      throw AppError(ErrorCode::QUERY_001, std::string("Failed to scan keys: ") + e.what());
    }
  };
  std::vector<std::string> types(keys.size());
  std::vector<std::int64_t> ttls(keys.size(), -2), memory(keys.size(), 0);
  if (!keys.empty()) {
    std::vector<resp::Args> meta;
    for (const std::string& k : keys) {
      meta.push_back({"TYPE", k});
      meta.push_back({"TTL", k});
      meta.push_back({"MEMORY", "USAGE", k});
    }
    const std::vector<Reply> replies = pipeline(meta);
    // Replies come back in command order, three for each key, so key 2 owns replies 6, 7 and 8.
    // Another command per key would change the factor 3 here.
    for (std::size_t i = 0; i < keys.size(); ++i) {
      // "unreadable" matches none of the type names below, so such a key gets no second lookup.
      types[i] = replies[3 * i].is_error() ? std::string("unreadable") : value_to_text(replies[3 * i]);
      ttls[i] = integer_or(replies[3 * i + 1], -2);
      memory[i] = integer_or(replies[3 * i + 2], 0);
    }
  }
  std::vector<resp::Args> details;
  // owner[n] is the index of the key behind detail command n, needed because some types get no
  // command. For the types string, stream, list it holds 0 and 2, so the second reply goes to key
  // 2.
  std::vector<std::size_t> owner;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const std::string& t = types[i];
    const char* cmd = t == "set" ? "SCARD" : t == "hash" ? "HLEN" : t == "list" ? "LLEN" : t == "zset" ? "ZCARD"
                      : t == "string" ? "GET" : nullptr;
    if (!cmd) continue;
    details.push_back({cmd, keys[i]});
    owner.push_back(i);
  }
  std::vector<std::optional<Reply>> detail(keys.size());
  if (!details.empty()) {
    std::vector<Reply> replies = pipeline(details);
    for (std::size_t n = 0; n < replies.size(); ++n)
      if (!replies[n].is_error()) detail[owner[n]] = std::move(replies[n]);
  }
  std::vector<std::vector<JsonValue>> rows;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const std::string& t = types[i];
    // Only the four collection types use the count. A refused detail command leaves it at 0, and
    // leaves a string's cell empty.
    const std::int64_t count = detail[i] ? integer_or(*detail[i], 0) : 0;
    std::string value;
    if (t == "set") value = "Set with " + std::to_string(count) + " members";
    else if (t == "hash") value = "Hash with " + std::to_string(count) + " fields";
    else if (t == "list") value = "List with " + std::to_string(count) + " items";
    else if (t == "zset") value = "Sorted set with " + std::to_string(count) + " members";
    else if (t == "string") value = detail[i] ? value_to_text(*detail[i]) : std::string();
    else if (t == "stream") value = "Stream";
    rows.push_back({JsonValue(keys[i]), JsonValue(truncate_text(std::move(value), 100)), JsonValue(t),
                    JsonValue(ttl_text(ttls[i])), JsonValue(size_text(memory[i]))});
  }
  return make_page({text_column("key", false, false, true, Editability::ReadOnly),
                    text_column("value", true, false, false, Editability::Native),
                    text_column("type", false, false, false, Editability::ReadOnly),
                    text_column("ttl", false, false, false, Editability::ReadOnly),
                    text_column("size", false, false, false, Editability::ReadOnly)},
                   std::move(rows));
}

std::vector<domain::TableEntry> RedisProvider::list_tables(std::string_view database, bool) {
  return with_connection([&](resp::Connection& c) {
    // An empty name skips the SELECT and lists whichever database the connection is on. BackHome
    // is created only once the SELECT has succeeded and, declared first, outlives the commands
    // below.
    std::optional<BackHome> back;
    if (!database.empty()) {
      redis_ext::select_database(c, database);
      back.emplace(*this, c, redis_ext::database_number(database));
    }
    std::vector<domain::TableEntry> out;
    std::uint64_t cursor = 0;
    // Unlike scan_keys_with_metadata this has no cap: it runs until the cursor is back at 0, so
    // its time grows with the number of keys.
    do {
      ScanPage page = scan(c, cursor, "*", 100);
      for (std::string& k : page.keys) out.push_back({std::move(k), std::nullopt, "TABLE", std::nullopt, false});
      cursor = page.cursor;
    } while (cursor != 0);
    return out;
  });
}

// Describes an absent key instead of failing: TYPE answers "none" and TTL -2, so the comment reads
// "Type: none, Key does not exist". A hash with 120 seconds left gives "Type: hash, TTL: 120
// seconds".
domain::TableInfo RedisProvider::get_table_info(std::string_view database, std::string_view table) {
  return with_connection([&](resp::Connection& c) {
    std::optional<BackHome> back;
    if (!database.empty()) {
      redis_ext::select_database(c, database);
      back.emplace(*this, c, redis_ext::database_number(database));
    }
    const std::string key(table);
    const std::string type = text_or(try_command(c, {"TYPE", key}), "none");
    const std::int64_t ttl = int_of(try_command(c, {"TTL", key})).value_or(-1);
    const std::int64_t memory = int_of(try_command(c, {"MEMORY", "USAGE", key})).value_or(0);
    std::string comment = "Type: " + type + ", ";
    if (ttl == -1) comment += "No expiration";
    else if (ttl < 0) comment += "Key does not exist";
    else comment += "TTL: " + std::to_string(ttl) + " seconds";
    JsonValue v = JsonValue::object();
    v["name"] = key;
    v["schema"] = nullptr;
    v["type"] = text::upper(type);
    v["rowCount"] = 1;
    v["size"] = memory < 0 ? 0 : memory;
    v["createdAt"] = nullptr;
    v["updatedAt"] = nullptr;
    v["comment"] = comment;
    v["isSystem"] = false;
    v["signature"] = nullptr;
    return domain::TableInfo{std::move(v)};
  });
}

// Collects what Redis reports about one key. TYPE comes first because its answer picks the length
// command and decides whether the stream or the string part is filled. An absent key raises
// QUERY_001.
domain::TableStructure RedisProvider::get_table_structure(std::string_view container, std::string_view table) {
  return with_connection([&](resp::Connection& c) {
    redis_ext::select_database(c, container);
    BackHome back(*this, c, redis_ext::database_number(container));
    const std::string key(table);
    domain::KeyStructure ks;
    ks.key_info.key_type = text_or(try_command(c, {"TYPE", key}), "none");
    ks.key_info.ttl = int_of(try_command(c, {"TTL", key})).value_or(-2);
    ks.key_info.encoding = text_or(try_command(c, {"OBJECT", "ENCODING", key}), "unknown");
    // The idle time has to be read before the length command and GETRANGE, which Redis counts as
    // accesses that reset it.
    ks.key_info.idle_time = int_of(try_command(c, {"OBJECT", "IDLETIME", key}));
    ks.key_info.ref_count = int_of(try_command(c, {"OBJECT", "REFCOUNT", key}));
    const std::string& t = ks.key_info.key_type;
    // Types outside this list get no length command, and length keeps its initial value.
    const char* len_cmd = t == "string" ? "STRLEN" : t == "list" ? "LLEN" : t == "set" ? "SCARD"
                          : t == "zset" ? "ZCARD" : t == "hash" ? "HLEN" : t == "stream" ? "XLEN" : nullptr;
    if (len_cmd) ks.key_info.length = int_of(try_command(c, {len_cmd, key})).value_or(0);
    // "none" is also the fallback for a refused TYPE, so the key counts as missing only when the
    // TTL agrees.
    if (t == "none" && ks.key_info.ttl == -2)
      throw AppError(ErrorCode::QUERY_001, "Key '" + key + "' does not exist");
    ks.memory.memory_usage = int_of(try_command(c, {"MEMORY", "USAGE", key})).value_or(0);
    // SAMPLES 0 makes Redis measure every nested element instead of a few, which can take long on
    // a large collection.
    ks.memory.serialized_size = int_of(try_command(c, {"MEMORY", "USAGE", key, "SAMPLES", "0"}));
    ks.memory.encoding = ks.key_info.encoding;
    if (t == "stream") {
      const auto groups = try_command(c, {"XINFO", "GROUPS", key});
      if (groups && groups->kind == ReplyKind::kArray) {
        std::vector<domain::StreamConsumerGroup> list;
        for (const Reply& g : groups->elements) {
          // A group is a flat list of names and values whether it arrives as an array or as a map,
          // so both are read in steps of two.
          if (g.kind != ReplyKind::kArray && g.kind != ReplyKind::kMap) continue;
          std::map<std::string, std::string> fields;
          for (std::size_t i = 0; i + 1 < g.elements.size(); i += 2)
            fields[redis_helpers::value_to_text(g.elements[i])] = redis_helpers::value_to_text(g.elements[i + 1]);
          if (!fields.contains("name")) continue;
          domain::StreamConsumerGroup entry;
          entry.name = fields["name"];
          // A field that is absent reads as an empty string, which does not parse, so the number
          // becomes 0. For lag the difference matters: it stays empty when Redis gives none.
          entry.consumers = text::parse_i64(fields["consumers"]).value_or(0);
          entry.pending = text::parse_i64(fields["pending"]).value_or(0);
          entry.last_delivered_id = fields["last-delivered-id"];
          if (fields.contains("lag")) entry.lag = text::parse_i64(fields["lag"]);
          list.push_back(std::move(entry));
        }
        if (!list.empty()) ks.consumer_groups = std::move(list);
      }
    }
    if (t == "string") {
      // The range includes both ends, so at most 1000000 bytes are read. A length of 1000000 is
      // therefore complete, and 1000001 sets the flag below.
      const auto head = try_command(c, {"GETRANGE", key, "0", "999999"});
      std::string preview = text_or(head, "");
      // Bytes that are not UTF-8 give an empty preview, while the length still tells how large the
      // value is.
      if (!text::is_utf8(preview)) preview.clear();
      ks.string_value = domain::StringValuePreview{std::move(preview), ks.key_info.length,
                                                   ks.key_info.length > 1000000};
    }
    return domain::make_table_structure(ks);
  });
}

std::string RedisProvider::get_table_ddl(std::string_view, std::string_view) {
  throw AppError(ErrorCode::RES_003, "Redis: table DDL generation not supported");
}
std::string RedisProvider::get_routine_ddl(const domain::RoutineRef&) {
  throw AppError(ErrorCode::RES_003, "Redis: routine DDL generation not supported");
}

std::vector<std::string> RedisProvider::list_databases() {
  // The CONFIG reply alternates names and values, so the number is element 1. A refused or
  // unreadable reply falls back to 16, the usual Redis setting, which yields db0 to db15.
  const std::uint64_t count = with_connection([&](resp::Connection& c) -> std::uint64_t {
    const auto r = try_command(c, {"CONFIG", "GET", "databases"});
    std::string value;
    if (!r || r->elements.size() < 2 || !r->elements[1].as_text(value)) return 16;
    return text::parse_u64(value).value_or(16);
  });
  std::vector<std::string> out;
  for (std::uint64_t i = 0; i < count; ++i) out.push_back("db" + std::to_string(i));
  return out;
}

domain::DatabaseInfo RedisProvider::get_database_info(std::string_view database) {
  return with_connection([&](resp::Connection& c) {
    redis_ext::select_database(c, database);
    BackHome back(*this, c, redis_ext::database_number(database));
    domain::DatabaseInfo info;
    info.name = std::string(database);
    info.table_count = int_of(try_command(c, {"DBSIZE"})).value_or(0);
    const std::string report = text::lossy_utf8(text_or(try_command(c, {"INFO", "memory"}), ""));
    info.size = "0";
    std::size_t start = 0;
    while (start < report.size()) {
      std::size_t end = report.find('\n', start);
      if (end == std::string::npos) end = report.size();
      std::string_view line(report.data() + start, end - start);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      start = end + 1;
      // The prefix is 18 characters long, so "used_memory_human:1.05M" gives "1.05M". Redis
      // reports this figure for the whole server, not for the selected database.
      if (line.size() >= 18 && line.starts_with("used_memory_human:")) {
        const std::string_view rest = line.substr(18);
        info.size = std::string(rest.substr(0, rest.find(':')));
        break;
      }
    }
    return info;
  });
}

// Accepts "db3" as well as "3". A name that does not fit 0 to 255, such as "300", ends in
// SCHEMA_003 before any command; a number the server refuses ends in SCHEMA_004.
void RedisProvider::switch_database(std::string_view name) {
  const auto number = text::parse_u8(text::strip_db_prefix(name));
  if (!number) throw AppError(ErrorCode::SCHEMA_003, "Redis database must be a number (0-15)");
  with_connection([&](resp::Connection& c) {
    try {
      c.checked({"SELECT", std::to_string(*number)});
    } catch (const resp::Error& e) {
      throw AppError(ErrorCode::SCHEMA_004,
                     "Failed to switch to database " + std::to_string(*number) + ": " + std::string(e.what()));
    }
    // Stored only after SELECT succeeded, so a refused switch keeps the earlier choice. The same
    // mutex covers the read in current_database.
    std::scoped_lock lock(state_mutex_);
    selected_database_ = *number;
  });
}

// Redis cannot remove a numbered database, so dropping one means emptying it. The name is parsed
// as it stands: "3" is accepted, while "db3" ends in SCHEMA_003.
void RedisProvider::drop_database(std::string_view name) {
  with_connection([&](resp::Connection& c) {
    const auto number = text::parse_u8(name);
    if (!number) throw AppError(ErrorCode::SCHEMA_003, "Redis database must be a number (0-15)");
    const std::string n = std::to_string(*number);
    // FLUSHDB clears whichever database the connection is on, so a failed SELECT must end the call
    // before that command.
    try {
      c.checked({"SELECT", n});
    } catch (const resp::Error& e) {
      throw AppError(ErrorCode::SCHEMA_004, "Failed to select Redis database " + n + " before drop: " + e.what());
    }
    BackHome back(*this, c, *number);
    try {
      c.checked({"FLUSHDB"});
    } catch (const resp::Error& e) {
      throw AppError(ErrorCode::SCHEMA_004, "Failed to clear Redis database " + n + ": " + e.what());
    }
  });
}

// Numbered databases exist from the server's start, so creating one means checking the number,
// selecting it and, on request, writing a first key.
void RedisProvider::create_database(std::string_view name, const domain::CreateDatabaseOptions& options) {
  with_connection([&](resp::Connection& c) {
    // The signed parse lets "db-1" reach the range check and get its message.
    const auto number = text::parse_i32(text::strip_db_prefix(name));
    if (!number) throw AppError(ErrorCode::SCHEMA_003, "Invalid Redis database name: " + std::string(name));
    std::int32_t limit = 16;
    if (options) {
      // A max_databases of "32" allows 0 to 31; a value that does not parse counts as 16.
      if (auto it = options->find("max_databases"); it != options->end()) limit = text::parse_i32(it->second).value_or(16);
    }
    if (*number < 0 || *number >= limit)
      throw AppError(ErrorCode::SCHEMA_003, "Database number must be between 0 and " + std::to_string(limit - 1));
    try {
      c.checked({"SELECT", std::to_string(*number)});
    } catch (const resp::Error& e) {
      throw AppError(ErrorCode::QUERY_001, "SELECT " + std::to_string(*number) + " failed: " + e.what());
    }
    BackHome back(*this, c, static_cast<std::uint64_t>(*number));
    if (options) {
      if (auto key = options->find("init_key"); key != options->end()) {
        const auto value = options->find("init_value");
        try {
          // SET replaces a value already stored under init_key. Without init_key nothing is
          // written.
          c.checked({"SET", key->second, value != options->end() ? value->second : std::string("initialized")});
        } catch (const resp::Error& e) {
          throw AppError(ErrorCode::QUERY_001, std::string("SET marker failed: ") + e.what());
        }
      }
    }
  });
}

// Gives an empty string, not nullopt, while no database has been chosen.
std::optional<std::string> RedisProvider::current_database() {
  std::scoped_lock lock(state_mutex_);
  return selected_database_ ? std::to_string(*selected_database_) : std::string();
}

domain::SchemaObjects RedisProvider::get_schema_objects(std::string_view database) {
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  // gmtime_r fills the local tm rather than a buffer shared between threads. The stamp takes 20
  // characters and its terminator.
  gmtime_r(&t, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &tm);
  domain::SchemaSnapshot snapshot;
  snapshot.database_name = std::string(database);
  snapshot.last_updated = stamp;
  return domain::make_schema_objects(snapshot);
}

domain::DatabaseSchema RedisProvider::get_database_schema(std::string_view) {
  return domain::DatabaseSchema{JsonValue::array()};
}

domain::DatabaseInfoQueries RedisProvider::database_info_queries() const {
  return sql_helpers::database_info_sql(SqlFlavor::Other);
}

domain::MetadataStatementLabels RedisProvider::metadata_statement_labels(std::string_view,
                                                                         std::string_view table) const {
  return {"-- KEY STRUCTURE: " + std::string(table) + " (TYPE, TTL, MEMORY, VALUE)",
          "-- KEY INFO: " + std::string(table) + " (TYPE, TTL, MEMORY)"};
}

}  // namespace quorvelin::providers::redis
