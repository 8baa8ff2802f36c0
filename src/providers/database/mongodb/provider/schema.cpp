/*
 * Answers the provider's questions about databases, collections, fields and indexes, and creates,
 * drops and renames databases. The structure of a collection comes together in steps: index sizes
 * from `collStats`, then the index models, an estimated count, and a sample of up to 100 documents
 * whose fields are counted into a tree and turned into frequencies. The indexes must be read
 * before the fields, because a field is marked as indexed by looking up its path among the index
 * keys. Figures that are only informative may be missing, but a lost server is still reported
 * while they are gathered.
 */
#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <set>

#include "domain/database/schema_snapshot.h"
#include "domain/database/table_structure.h"
#include "providers/database/mongodb/provider/bson_fields.h"
#include "providers/database/mongodb/provider/driver_errors.h"
#include "providers/database/mongodb/provider/ejson.h"
#include "providers/database/mongodb/provider/mongodb_provider.h"
#include "providers/database/utils/sql/table_names.h"

namespace quorvelin::providers::mongodb {

using domain::JsonValue;
using lib::AppError;
using lib::ErrorCode;

namespace {

// Connection-lost errors pass unchanged; anything else gets the operation's text.
[[noreturn]] void fail(const bson_error_t& error, const std::string& prefix) {
  if (auto lost = connection_lost(error)) throw *lost;
  throw AppError(ErrorCode::QUERY_001, prefix + error.message);
}

// `ok` tells a failed listing from a database without collections, since both return an empty
// vector; `error` has a meaning only when `ok` is false. The name array is a separate allocation
// ending in a null pointer, so the database handle can go before it is read.
std::vector<std::string> collection_names(mongoc_client_t* client, const std::string& database, bson_error_t& error,
                                          bool& ok) {
  mongoc_database_t* db = mongoc_client_get_database(client, database.c_str());
  char** names = mongoc_database_get_collection_names_with_opts(db, nullptr, &error);
  mongoc_database_destroy(db);
  std::vector<std::string> out;
  ok = names != nullptr;
  if (names) {
    for (char** n = names; *n; ++n) out.emplace_back(*n);
    bson_strfreev(names);
  }
  return out;
}

// A command whose failure means "no figures", except a lost server.
std::optional<BsonDocument> figures(const CommandTarget& target, const BsonDocument& command) {
  try {
    return mongo_helpers::run_command(command, CommandTarget{target.pool, target.database, nullptr}, nullptr);
  } catch (const AppError& e) {
    // A lost server must not look like missing figures, or the caller would show zeros or nulls
    // for a connection that is gone.
    if (e.code() == "CONN_011") throw;
    return std::nullopt;
  }
}

// Builds the one-entry commands used here, such as `{"collStats": "orders"}`, where the key names
// the command and the value its collection.
BsonDocument one_field(const char* key, const std::string& value) {
  bson_t b = BSON_INITIALIZER;
  BSON_APPEND_UTF8(&b, key, value.c_str());
  BsonDocument d = BsonDocument::from_bson(&b);
  bson_destroy(&b);
  return d;
}

// The current UTC time with as many fraction digits as it needs, in groups of three: 120000000 ns
// gives ".120", 120500000 ns gives ".120500", and a whole second gives no fraction at all.
std::string rfc3339_now() {
  const auto now = std::chrono::system_clock::now();
  // Rounding down keeps the remainder between 0 and 999999999, which is what the nine-digit format
  // below relies on.
  const auto secs = std::chrono::floor<std::chrono::seconds>(now);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now - secs).count();
  const std::time_t t = std::chrono::system_clock::to_time_t(secs);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = stamp;
  if (nanos != 0) {
    char frac[16];
    // The zero padding holds the place value: 5000 ns must become "000005000", which is then cut
    // to "000005", not "5".
    std::snprintf(frac, sizeof frac, "%09lld", static_cast<long long>(nanos));
    std::string f = frac;
    while (f.size() > 3 && f.substr(f.size() - 3) == "000") f.resize(f.size() - 3);
    out += "." + f;
  }
  return out + "+00:00";
}

// Copies a collation's known options to JSON, or gives nothing when the value is not a document or
// has no string `locale`. The work is done on a copy of the iterator, so the caller's position
// does not move.
std::optional<JsonValue> collation_json(const bson_iter_t& it_in) {
  bson_iter_t it = it_in;
  if (!BSON_ITER_HOLDS_DOCUMENT(&it)) return std::nullopt;
  std::uint32_t len = 0;
  const std::uint8_t* data = nullptr;
  bson_iter_document(&it, &len, &data);
  bson_t doc;
  // `doc` only borrows the bytes of the index model, so everything taken from it has to be put
  // into `out` before the model goes away.
  if (!bson_init_static(&doc, data, len)) return std::nullopt;
  bson_iter_t v;
  if (!bson_iter_init_find(&v, &doc, "locale") || !BSON_ITER_HOLDS_UTF8(&v)) return std::nullopt;
  JsonValue out = JsonValue::object();
  out["locale"] = bson_iter_utf8(&v, nullptr);
  for (const char* key : {"strength", "caseLevel", "caseFirst", "numericOrdering", "alternate", "maxVariable",
                          "normalization", "backwards"}) {
    if (!bson_iter_init_find(&v, &doc, key)) continue;
    // Numbers of all three types end up as integers, so a strength stored as 3.0 is written as 3.
    // A value of another type is left out.
    if (BSON_ITER_HOLDS_INT32(&v) || BSON_ITER_HOLDS_INT64(&v) || BSON_ITER_HOLDS_DOUBLE(&v))
      out[key] = bson_iter_as_int64(&v);
    else if (BSON_ITER_HOLDS_BOOL(&v)) out[key] = bson_iter_bool(&v);
    else if (BSON_ITER_HOLDS_UTF8(&v)) out[key] = bson_iter_utf8(&v, nullptr);
  }
  return out;
}

// Converting a double outside the int32 range is undefined in C++, so NaN becomes 0 and large
// values stop at the limits before the cast. Within the range the fraction is dropped: -1.5 gives
// -1.
std::int32_t direction_of_double(double d) {
  if (std::isnan(d)) return 0;
  if (d >= 2147483647.0) return INT32_MAX;
  if (d <= -2147483648.0) return INT32_MIN;
  return static_cast<std::int32_t>(d);
}

}  // namespace

namespace mongo_helpers {

// These names end up in a field's list of types, so changing one changes what the structure shows.
// Both kinds of code value share "javascript".
std::string bson_type_name(bson_type_t t) {
  switch (t) {
    case BSON_TYPE_DOUBLE: return "double";
    case BSON_TYPE_UTF8: return "string";
    case BSON_TYPE_ARRAY: return "array";
    case BSON_TYPE_DOCUMENT: return "object";
    case BSON_TYPE_BOOL: return "boolean";
    case BSON_TYPE_NULL: return "null";
    case BSON_TYPE_REGEX: return "regex";
    case BSON_TYPE_CODE: case BSON_TYPE_CODEWSCOPE: return "javascript";
    case BSON_TYPE_INT32: return "int32";
    case BSON_TYPE_INT64: return "int64";
    case BSON_TYPE_TIMESTAMP: return "timestamp";
    case BSON_TYPE_BINARY: return "binary";
    case BSON_TYPE_OID: return "ObjectId";
    case BSON_TYPE_DATE_TIME: return "date";
    case BSON_TYPE_SYMBOL: return "symbol";
    case BSON_TYPE_DECIMAL128: return "decimal128";
    case BSON_TYPE_UNDEFINED: return "undefined";
    case BSON_TYPE_MAXKEY: return "maxKey";
    case BSON_TYPE_MINKEY: return "minKey";
    case BSON_TYPE_DBPOINTER: return "dbPointer";
    default: return "unknown";
  }
}

// What the sample shows about one field path. `children` is keyed by full dotted path as well, so
// below "address" the key is "address.city", not "city". `types` is a set, so a type seen in many
// documents is listed once, in alphabetical order.
struct FieldStats {
  std::string name;
  std::string path;
  std::set<std::string> types;
  std::map<std::string, FieldStats> children;
  std::uint64_t count = 0;
  bool is_object = false;
  bool is_array = false;
};

void collect_fields(const bson_t* doc, const std::string& prefix, std::map<std::string, FieldStats>& into);

namespace {
// Adds the remaining fields under the iterator to `into`, calling itself for nested documents.
// With `{"items": [{"sku": 1}, {"sku": "a"}]}` the entry "items" has the type "array", and its
// child "items.sku" has both "int32" and "string".
void collect_iter(bson_iter_t& it, const std::string& prefix, std::map<std::string, FieldStats>& into) {
  while (bson_iter_next(&it)) {
    const std::string key = bson_iter_key(&it);
    const std::string path = prefix.empty() ? key : prefix + "." + key;
    auto& entry = into[path];
    // A new entry from the map has no name or path yet; later documents with the same path find
    // them filled in.
    if (entry.count == 0 && entry.path.empty()) {
      entry.name = key;
      entry.path = path;
    }
    entry.count += 1;
    entry.types.insert(bson_type_name(bson_iter_type(&it)));
    bson_iter_t child;
    // Documents inside an array share the array's own path, without an element index, so their
    // fields merge into one set of children. Plain values and arrays directly inside an array add
    // no entries.
    if (BSON_ITER_HOLDS_ARRAY(&it)) {
      entry.is_array = true;
      if (bson_iter_recurse(&it, &child)) {
        while (bson_iter_next(&child)) {
          bson_iter_t grand;
          if (BSON_ITER_HOLDS_DOCUMENT(&child) && bson_iter_recurse(&child, &grand))
            collect_iter(grand, path, entry.children);
        }
      }
    } else if (BSON_ITER_HOLDS_DOCUMENT(&it)) {
      entry.is_object = true;
      if (bson_iter_recurse(&it, &child)) collect_iter(child, path, entry.children);
    }
  }
}
}  // namespace

// Entry point for one document. Calling it again with the same map adds up the counts, which is
// how the whole sample is gathered; a document that cannot be iterated adds nothing.
void collect_fields(const bson_t* doc, const std::string& prefix, std::map<std::string, FieldStats>& into) {
  bson_iter_t it;
  if (bson_iter_init(&it, doc)) collect_iter(it, prefix, into);
}

// Turns the counted tree into the field list, level by level. `denominator` is the number a
// field's count is compared with: the sample size at the top, the parent's count below it.
std::vector<domain::InferredField> build_fields(const std::map<std::string, FieldStats>& from,
                                                std::uint64_t denominator, const std::set<std::string>& indexed) {
  std::vector<domain::InferredField> out;
  // std::map orders paths byte by byte, a prefix first; "_id" then moves to the front.
  for (const auto& [path, e] : from) {
    domain::InferredField f;
    f.name = e.name;
    f.path = e.path;
    f.field_types.assign(e.types.begin(), e.types.end());
    // With 10 sampled documents, "address" in 4 of them gets 0.4. The zero check avoids a division
    // by zero.
    f.frequency = denominator == 0 ? 0.0 : static_cast<double>(e.count) / static_cast<double>(denominator);
    f.is_object = e.is_object;
    f.is_array = e.is_array;
    // Children are measured against their parent: if "address" occurs 4 times and "address.city" 2
    // times, the city gets 2 / 4 = 0.5, not 0.2.
    if (!e.children.empty()) f.children = build_fields(e.children, e.count, indexed);
    // Index keys use the same dotted paths, so an index on "address.city" marks the nested field
    // and not "address".
    f.is_indexed = indexed.count(e.path) > 0;
    // Compares the full path, so a nested "items._id" does not count as the primary key.
    f.is_primary_key = e.path == "_id";
    out.push_back(std::move(f));
  }
  std::stable_partition(out.begin(), out.end(), [](const domain::InferredField& f) { return f.path == "_id"; });
  return out;
}

// Converts one index model as the server lists it. `sizes` maps index names to bytes; an index not
// found there simply has no size.
domain::DocumentIndex convert_index(const bson_t* model, const std::map<std::string, std::int64_t>& sizes) {
  domain::DocumentIndex index;
  bson_iter_t it;
  bool has_options = false;
  if (bson_iter_init(&it, model)) {
    while (bson_iter_next(&it)) {
      const std::string_view k = bson_iter_key(&it);
      // `name` itself counts as an option here. A model with nothing but `key`, `v` and `ns`
      // therefore keeps the name "unknown", and the option lookups further down are skipped.
      if (k != "key" && k != "v" && k != "ns") has_options = true;
    }
  }
  index.name = "unknown";
  if (has_options && bson_iter_init_find(&it, model, "name") && BSON_ITER_HOLDS_UTF8(&it))
    index.name = bson_iter_utf8(&it, nullptr);
  index.index_type = "B-tree";
  bson_iter_t keys;
  if (bson_iter_init_find(&it, model, "key") && BSON_ITER_HOLDS_DOCUMENT(&it) && bson_iter_recurse(&it, &keys)) {
    while (bson_iter_next(&keys)) {
      domain::DocumentIndexKey key;
      key.field = bson_iter_key(&keys);
      switch (bson_iter_type(&keys)) {
        case BSON_TYPE_INT32:
          key.direction = bson_iter_int32(&keys);
          break;
        case BSON_TYPE_INT64:
          // Going through uint32 keeps the low 32 bits, so 1 and -1 stay as they are, while
          // 4294967297 becomes 1. Doubles are clamped instead.
          key.direction = static_cast<std::int32_t>(static_cast<std::uint32_t>(bson_iter_int64(&keys)));
          break;
        case BSON_TYPE_DOUBLE:
          key.direction = direction_of_double(bson_iter_double(&keys));
          break;
        case BSON_TYPE_UTF8: {
          // A string in place of a direction names a special index kind. An unfamiliar one leaves
          // the index type alone but is still kept as the key's direction.
          std::string s = bson_iter_utf8(&keys, nullptr);
          if (s == "2d") index.index_type = "2d";
          else if (s == "text") index.index_type = "Text";
          else if (s == "hashed") index.index_type = "Hashed";
          else if (s == "2dsphere") index.index_type = "2dsphere";
          key.direction = s;
          break;
        }
        default:
          key.direction = 1;
      }
      index.keys.push_back(std::move(key));
    }
  }
  // A text index does not store its fields in `key`: the server puts the placeholders `_fts` and
  // `_ftsx` there and lists the real fields under `weights`.
  const bool text = std::any_of(index.keys.begin(), index.keys.end(),
                                [](const auto& k) { return k.field == "_fts" || k.field == "_ftsx"; });
  bson_iter_t weights;
  if (text && has_options && bson_iter_init_find(&it, model, "weights") && BSON_ITER_HOLDS_DOCUMENT(&it) &&
      bson_iter_recurse(&it, &weights)) {
    // With the key `{"_fts": "text", "_ftsx": 1}` and the weights `{"body": 1, "title": 5}` the
    // keys become "body" and "title", both "text". Ordinary keys of the same index stay, ahead of
    // these. Without the swap the placeholders would be taken for indexed fields.
    std::erase_if(index.keys, [](const auto& k) { return k.field == "_fts" || k.field == "_ftsx"; });
    while (bson_iter_next(&weights)) index.keys.push_back({bson_iter_key(&weights), std::string("text")});
    index.index_type = "Text";
  }
  index.unique = has_options && bson_iter_init_find(&it, model, "unique") && BSON_ITER_HOLDS_BOOL(&it) &&
                 bson_iter_bool(&it);
  // Counted after the text placeholders are replaced, so a text index on a single field is not
  // compound although its stored key has two entries.
  index.compound = index.keys.size() > 1;
  if (auto s = sizes.find(index.name); s != sizes.end()) index.size_bytes = s->second;
  index.status = domain::DocumentIndexStatus::Ready;
  if (has_options) {
    if (bson_iter_init_find(&it, model, "sparse") && BSON_ITER_HOLDS_BOOL(&it)) index.sparse = bson_iter_bool(&it);
    if (bson_iter_init_find(&it, model, "expireAfterSeconds") && BSON_ITER_HOLDS_NUMBER(&it))
      index.expire_after_seconds = bson_iter_as_int64(&it);
    if (bson_iter_init_find(&it, model, "partialFilterExpression") && BSON_ITER_HOLDS_DOCUMENT(&it)) {
      // The filter goes through Extended JSON text to become a JSON value. If that text cannot be
      // parsed, the index is still returned, just without its filter.
      std::string text_json;
      ejson::write_value(it, text_json, true);
      try {
        index.partial_filter_expression = JsonValue::parse(text_json);
      } catch (const std::exception&) {
      }
    }
    if (bson_iter_init_find(&it, model, "collation")) index.collation = collation_json(it);
  }
  return index;
}

}  // namespace mongo_helpers

std::vector<std::string> MongodbProvider::list_databases() {
  if (!pool_) throw not_connected();
  ClientLease lease(pool_);
  bson_error_t error{};
  char** names = mongoc_client_get_database_names_with_opts(lease.get(), nullptr, &error);
  if (!names) fail(error, "Failed to list databases: ");
  std::vector<std::string> out;
  for (char** n = names; *n; ++n) out.emplace_back(*n);
  bson_strfreev(names);
  // A server lists a database only once something is stored in it; the one the
  // connection names is where the user works, so it is shown from the start.
  if (database_named_ && current_database_ && !current_database_->empty() &&
      std::find(out.begin(), out.end(), *current_database_) == out.end()) {
    out.push_back(*current_database_);
  }
  return out;
}

// Gives size "0" and no tables when the server refuses `dbStats`, so one unreadable database does
// not turn into an error; a lost server still throws.
domain::DatabaseInfo MongodbProvider::get_database_info(std::string_view database) {
  if (!pool_) throw not_connected();
  bson_t cmd = BSON_INITIALIZER;
  BSON_APPEND_INT32(&cmd, "dbStats", 1);
  BsonDocument command = BsonDocument::from_bson(&cmd);
  bson_destroy(&cmd);
  auto reply = figures(target_for(std::string(database)), command);
  domain::DatabaseInfo info;
  info.name = std::string(database);
  info.size = "0";
  info.table_count = 0;
  if (reply) {
    // Servers answer these as int32, int64 or double alike.
    if (auto size = number_field(*reply, "dataSize")) info.size = std::to_string(*size);
    if (auto n = number_field(*reply, "collections")) info.table_count = *n;
  }
  return info;
}

// An empty `database` means the current one, and with neither there is nothing to list, which is
// an error. The second argument has no effect.
std::vector<domain::TableEntry> MongodbProvider::list_tables(std::string_view database, bool) {
  if (!pool_) throw not_connected();
  std::string name;
  if (!database.empty()) name = std::string(database);
  else if (current_database_) name = *current_database_;
  else throw no_database();
  ClientLease lease(pool_);
  bson_error_t error{};
  bool ok = false;
  auto names = collection_names(lease.get(), name, error, ok);
  if (!ok) fail(error, "Failed to list collections: ");
  std::vector<domain::TableEntry> out;
  for (auto& n : names) out.push_back(domain::TableEntry{std::move(n), std::nullopt, "TABLE", std::nullopt, false});
  return out;
}

// Looks in the selected database; the first argument is not used. If `collStats` fails, the entry
// is still returned with null for its row count and size.
domain::TableInfo MongodbProvider::get_table_info(std::string_view, std::string_view table) {
  CommandTarget target = selected_target();
  auto reply = figures(target, one_field("collStats", std::string(table)));
  JsonValue v = JsonValue::object();
  v["name"] = std::string(table);
  v["schema"] = nullptr;
  v["type"] = "COLLECTION";
  // Gives null rather than 0 when there is no reply, no such field or no integer in it, so an
  // unknown figure is not mistaken for an empty collection.
  const auto integer = [&](const char* key) -> JsonValue {
    if (!reply) return nullptr;
    bson_t view = reply->view();
    bson_iter_t it;
    if (bson_iter_init_find(&it, &view, key) && (BSON_ITER_HOLDS_INT32(&it) || BSON_ITER_HOLDS_INT64(&it)))
      return bson_iter_as_int64(&it);
    return nullptr;
  };
  v["rowCount"] = integer("count");
  v["size"] = integer("size");
  v["createdAt"] = nullptr;
  v["updatedAt"] = nullptr;
  v["comment"] = nullptr;
  v["isSystem"] = false;
  v["signature"] = nullptr;
  return domain::TableInfo{std::move(v)};
}

// Asks for the count the server keeps in the collection's metadata, which is quick on large
// collections but can differ from an exact count. The driver reports a failure as a negative
// number.
std::optional<std::int64_t> MongodbProvider::get_estimated_row_count(std::string_view, std::string_view table) {
  CommandTarget target = selected_target();
  ClientLease lease(target.pool);
  mongoc_collection_t* coll =
      mongoc_client_get_collection(lease.get(), target.database.c_str(), std::string(table).c_str());
  bson_error_t error{};
  const std::int64_t n = mongoc_collection_estimated_document_count(coll, nullptr, nullptr, nullptr, &error);
  mongoc_collection_destroy(coll);
  if (n < 0) fail(error, "Failed to get estimated count: ");
  return n;
}

namespace {
// Reads an option as a signed 64-bit integer. A missing key, an empty text, a lone sign, any
// character that is not a digit and a number out of range all give nothing, so the caller can
// choose its own default.
std::optional<std::int64_t> read_signed(const std::map<std::string, std::string>& options, const char* key) {
  auto it = options.find(key);
  if (it == options.end()) return std::nullopt;
  std::string_view s = it->second;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  // Collected without a sign, because the size of the smallest int64, 9223372036854775808, does
  // not fit into a signed one.
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    // Tests before multiplying whether another digit still fits, since unsigned arithmetic would
    // wrap around silently.
    if (v > (std::numeric_limits<std::uint64_t>::max() - static_cast<unsigned>(c - '0')) / 10) return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (!negative && v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
  // The negative side reaches one further than the positive: "-9223372036854775808" is accepted,
  // "9223372036854775808" is not.
  if (negative && v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) return std::nullopt;
  return negative ? static_cast<std::int64_t>(0 - v) : static_cast<std::int64_t>(v);
}
}  // namespace

// MongoDB has no command that creates an empty database; it comes into being with its first
// collection. One is therefore made here, named "init" unless `initial_collection` says otherwise.
void MongodbProvider::create_database(std::string_view name, const domain::CreateDatabaseOptions& options) {
  if (!pool_) throw not_connected();
  std::string initial = "init";
  if (options) {
    if (auto it = options->find("initial_collection"); it != options->end()) initial = it->second;
  }
  // Only the exact text "true" asks for a capped collection.
  const bool capped = options && options->count("capped") && options->at("capped") == "true";
  if (capped) {
    bson_t cmd = BSON_INITIALIZER;
    BSON_APPEND_UTF8(&cmd, "create", initial.c_str());
    BSON_APPEND_BOOL(&cmd, "capped", true);
    // The server requires a size for a capped collection, so a missing or unreadable one becomes
    // 1048576 bytes.
    BSON_APPEND_INT64(&cmd, "size", read_signed(*options, "size").value_or(1048576));
    // `max` limits the number of documents and is optional, so an unreadable value is left out of
    // the command.
    if (auto max = read_signed(*options, "max")) BSON_APPEND_INT64(&cmd, "max", *max);
    BsonDocument command = BsonDocument::from_bson(&cmd);
    bson_destroy(&cmd);
    try {
      mongo_helpers::run_command(command, CommandTarget{pool_, std::string(name), nullptr}, nullptr);
    } catch (const AppError& e) {
      throw AppError(ErrorCode::SCHEMA_005, "Failed to create capped collection: " + e.message());
    }
    return;
  }
  ClientLease lease(pool_);
  mongoc_database_t* db = mongoc_client_get_database(lease.get(), std::string(name).c_str());
  bson_error_t error{};
  mongoc_collection_t* coll = mongoc_database_create_collection(db, initial.c_str(), nullptr, &error);
  mongoc_database_destroy(db);
  if (!coll) throw AppError(ErrorCode::SCHEMA_005, std::string("Failed to create collection: ") + error.message);
  mongoc_collection_destroy(coll);
}

void MongodbProvider::drop_database(std::string_view name) {
  if (!pool_) throw not_connected();
  ClientLease lease(pool_);
  mongoc_database_t* db = mongoc_client_get_database(lease.get(), std::string(name).c_str());
  bson_error_t error{};
  const bool ok = mongoc_database_drop_with_opts(db, nullptr, &error);
  mongoc_database_destroy(db);
  if (!ok) throw AppError(ErrorCode::QUERY_001, std::string("Failed to drop database: ") + error.message);
}

// Renames by moving each collection and then dropping the old database, as the server has no
// rename for a whole database. The steps are not one transaction: when a move fails, collections
// moved earlier stay under the new name, and the old database is kept with the rest.
void MongodbProvider::rename_database(std::string_view old_name, std::string_view new_name) {
  if (!pool_) throw not_connected();
  const std::string from(old_name), to(new_name);
  std::vector<std::string> names;
  {
    // The inner block ends this lease before the moves begin; only the copied names are needed
    // from here on.
    ClientLease lease(pool_);
    bson_error_t error{};
    bool ok = false;
    names = collection_names(lease.get(), from, error, ok);
    if (!ok)
      throw AppError(ErrorCode::QUERY_001, "Failed to list collections in '" + from + "': " + error.message);
  }
  // System collections cannot be moved and would vanish with the old database.
  for (const auto& n : names)
    if (n.rfind("system.", 0) == 0)
      throw AppError(ErrorCode::QUERY_001, "Cannot rename database '" + from + "': its collection '" + n +
                                               "' cannot be moved and would be lost");
  for (const auto& n : names) {
    bson_t cmd = BSON_INITIALIZER;
    // Both names must carry their database: "shop.orders" moves to "store.orders".
    BSON_APPEND_UTF8(&cmd, "renameCollection", (from + "." + n).c_str());
    BSON_APPEND_UTF8(&cmd, "to", (to + "." + n).c_str());
    // If the target already has a collection of this name, the server refuses the move instead of
    // replacing it.
    BSON_APPEND_BOOL(&cmd, "dropTarget", false);
    BsonDocument command = BsonDocument::from_bson(&cmd);
    bson_destroy(&cmd);
    try {
      // The server accepts `renameCollection` only on the "admin" database.
      mongo_helpers::run_command(command, CommandTarget{pool_, "admin", nullptr}, nullptr);
    } catch (const AppError& e) {
      throw AppError(ErrorCode::QUERY_001,
                     "Failed to move collection '" + n + "' from '" + from + "' to '" + to + "': " + e.message());
    }
  }
  // Reached only after every move has succeeded, since a failed one throws above. Dropping any
  // earlier would delete collections not yet moved.
  ClientLease lease(pool_);
  mongoc_database_t* db = mongoc_client_get_database(lease.get(), from.c_str());
  bson_error_t error{};
  const bool ok = mongoc_database_drop_with_opts(db, nullptr, &error);
  mongoc_database_destroy(db);
  if (!ok) throw AppError(ErrorCode::QUERY_001, "Failed to drop old database '" + from + "': " + error.message);
}

// Only remembers the name and does not ask the server, so a database that does not exist yet can
// be chosen. Setting `database_named_` makes `list_databases` show it before anything is stored
// there.
void MongodbProvider::switch_database(std::string_view name) {
  if (!pool_) throw not_connected();
  current_database_ = std::string(name);
  database_named_ = true;
}

// Fills a snapshot with names and types alone and returns just its "tables" part. Fields and
// indexes are left to `get_table_structure`, so no collection is sampled here.
domain::DatabaseSchema MongodbProvider::get_database_schema(std::string_view database) {
  domain::SchemaSnapshot snapshot;
  for (const auto& t : list_tables(database, false)) {
    domain::SnapshotTable table;
    table.name = t.name;
    table.type = "table";
    snapshot.tables.push_back(std::move(table));
  }
  return domain::DatabaseSchema{domain::snapshot_to_json(snapshot)["tables"]};
}

domain::SchemaObjects MongodbProvider::get_schema_objects(std::string_view database) {
  domain::SchemaSnapshot snapshot;
  for (const auto& t : list_tables(database, false)) {
    domain::SnapshotTable table;
    table.name = t.name;
    table.type = "table";
    snapshot.tables.push_back(std::move(table));
  }
  snapshot.database_name = std::string(database);
  snapshot.last_updated = rfc3339_now();
  return domain::make_schema_objects(snapshot);
}

// Indexes, total and sample are gathered separately, so a refused `collStats`, index listing or
// count leaves its part empty and the rest is still returned. A lost server, or a fallback read
// that cannot start, fails the call.
domain::TableStructure MongodbProvider::get_table_structure(std::string_view container, std::string_view table) {
  if (!pool_) throw not_connected();
  const std::string db_name(container.empty() && current_database_ ? *current_database_ : std::string(container));
  const std::string coll_name(table);
  domain::DocumentStructure structure;

  // Stays empty when `collStats` gives no figures; the indexes are then listed without sizes.
  std::map<std::string, std::int64_t> sizes;
  if (auto reply = figures(CommandTarget{pool_, db_name, nullptr}, one_field("collStats", coll_name))) {
    bson_t v = reply->view();
    bson_iter_t it, child;
    if (bson_iter_init_find(&it, &v, "indexSizes") && BSON_ITER_HOLDS_DOCUMENT(&it) && bson_iter_recurse(&it, &child)) {
      while (bson_iter_next(&child))
        if (BSON_ITER_HOLDS_INT32(&child) || BSON_ITER_HOLDS_INT64(&child))
          sizes[bson_iter_key(&child)] = bson_iter_as_int64(&child);
    }
  }

  ClientLease lease(pool_);
  mongoc_collection_t* coll = mongoc_client_get_collection(lease.get(), db_name.c_str(), coll_name.c_str());
  // Frees the collection on every way out, including the throws below. Declared after `lease`, it
  // is destroyed first, while the client it belongs to is still leased.
  struct CollGuard {
    mongoc_collection_t* c;
    ~CollGuard() { mongoc_collection_destroy(c); }
  } coll_guard{coll};
  bson_error_t error{};
  const bson_t* doc = nullptr;
  // Reads a cursor to its end; a lost server fails the whole call, another error
  // keeps what was read.
  const auto drain = [&](mongoc_cursor_t* cursor, auto&& each) {
    while (mongoc_cursor_next(cursor, &doc)) each(doc);
    // The error belongs to the cursor, so it is copied before the cursor is destroyed; destroying
    // comes before the throw so that a lost server does not leak it.
    bson_error_t cursor_error{};
    const bool failed = mongoc_cursor_error(cursor, &cursor_error);
    mongoc_cursor_destroy(cursor);
    if (failed) {
      if (auto lost = connection_lost(cursor_error)) throw *lost;
    }
    return !failed;
  };

  {
    mongoc_cursor_t* cursor = mongoc_collection_find_indexes_with_opts(coll, nullptr);
    drain(cursor, [&](const bson_t* model) { structure.indexes.push_back(mongo_helpers::convert_index(model, sizes)); });
  }
  // Holds the converted keys, so the fields of a text index count as indexed too.
  std::set<std::string> indexed;
  for (const auto& index : structure.indexes)
    for (const auto& key : index.keys) indexed.insert(key.field);

  // A negative result means the count failed, and the total is then left unset instead of being
  // shown as 0.
  const std::int64_t total = mongoc_collection_estimated_document_count(coll, nullptr, nullptr, nullptr, &error);
  if (total >= 0) structure.total_documents = total;
  else if (auto lost = connection_lost(error)) throw *lost;

  std::vector<BsonDocument> sample;
  {
    // Builds `{"pipeline": [{"$sample": {"size": 100}}]}`. Each inner document has to be closed
    // before the one around it, innermost first, or the BSON is not valid.
    bson_t pipeline = BSON_INITIALIZER, stage, sample_spec;
    bson_t array;
    BSON_APPEND_ARRAY_BEGIN(&pipeline, "pipeline", &array);
    BSON_APPEND_DOCUMENT_BEGIN(&array, "0", &stage);
    BSON_APPEND_DOCUMENT_BEGIN(&stage, "$sample", &sample_spec);
    BSON_APPEND_INT64(&sample_spec, "size", 100);
    bson_append_document_end(&stage, &sample_spec);
    bson_append_document_end(&array, &stage);
    bson_append_array_end(&pipeline, &array);
    mongoc_cursor_t* cursor = mongoc_collection_aggregate(coll, MONGOC_QUERY_NONE, &pipeline, nullptr, nullptr);
    bson_destroy(&pipeline);
    drain(cursor, [&](const bson_t* d) { sample.push_back(BsonDocument::from_bson(d)); });
  }
  // Both an empty collection and a failed `$sample` arrive here. A plain read of the first 100
  // documents tells them apart: an empty collection ends without an error, and the structure then
  // has no fields.
  if (sample.empty()) {
    bson_t filter = BSON_INITIALIZER, opts = BSON_INITIALIZER;
    BSON_APPEND_INT64(&opts, "limit", 100);
    mongoc_cursor_t* cursor = mongoc_collection_find_with_opts(coll, &filter, &opts, nullptr);
    bson_destroy(&filter);
    bson_destroy(&opts);
    bool any = false;
    bson_error_t start_error{};
    // A find that fails before its first document failed to start.
    const bool started = mongoc_cursor_next(cursor, &doc);
    if (started) {
      any = true;
      // This document has already been taken from the cursor and `drain` goes on with the second,
      // so it has to be stored here.
      sample.push_back(BsonDocument::from_bson(doc));
    }
    if (!started && mongoc_cursor_error(cursor, &start_error)) {
      mongoc_cursor_destroy(cursor);
      if (auto lost = connection_lost(start_error)) throw *lost;
      throw AppError(ErrorCode::QUERY_001, std::string("Failed to sample documents: ") + start_error.message);
    }
    if (any) drain(cursor, [&](const bson_t* d) { sample.push_back(BsonDocument::from_bson(d)); });
    else mongoc_cursor_destroy(cursor);
  }
  std::map<std::string, mongo_helpers::FieldStats> stats;
  for (const auto& d : sample) {
    bson_t v = d.view();
    mongo_helpers::collect_fields(&v, "", stats);
  }
  // Divides by the number of documents actually read, which may be below 100. For a collection of
  // 8 documents, a field in 2 of them gets 0.25.
  structure.fields = mongo_helpers::build_fields(stats, sample.size(), indexed);
  structure.sample_size = sample.size();
  return domain::make_table_structure(structure);
}

std::string MongodbProvider::get_table_ddl(std::string_view, std::string_view) {
  throw AppError(ErrorCode::RES_003, "MongoDB: collection DDL generation not supported");
}

std::string MongodbProvider::get_routine_ddl(const domain::RoutineRef&) {
  throw AppError(ErrorCode::RES_003, "MongoDB: routine DDL generation not supported");
}

domain::DatabaseInfoQueries MongodbProvider::database_info_queries() const {
  return sql_helpers::database_info_sql(SqlFlavor::Other);
}

// Only the collection name goes into the labels; the first argument is not used.
domain::MetadataStatementLabels MongodbProvider::metadata_statement_labels(std::string_view,
                                                                           std::string_view table) const {
  return {"-- COLLECTION STRUCTURE: " + std::string(table), "-- COLLSTATS: " + std::string(table)};
}

}  // namespace quorvelin::providers::mongodb
