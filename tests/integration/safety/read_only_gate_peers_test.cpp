// The read-only table for the engines beyond SQLite, PostgreSQL and MariaDB: a
// real Redis and ClickHouse (chdb behind our HTTP front), and the scripted SQL
// Server, MongoDB wire and Oracle client fixtures. Every changing command each
// engine offers is refused on a read-only connection, and the engine's own view
// (its data read by redis-cli or chdb, or every request a fixture logged) shows
// nothing changed or nothing that changes sent; a writable connection running
// the control commands does change it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <set>

#include "outcome.h"
#include "support/clickhouse_server.h"
#include "support/driver_connections.h"
#include "support/headless_client.h"
#include "support/mongo_fixture.h"
#include "support/redis_server.h"
#include "support/tds_fixture.h"
#include "support/test_env.h"

namespace quorvelin::testing::safety {
namespace {

namespace fs = std::filesystem;

// Runs one pair of tests over five engines, each wrapped in a Peer that owns its server or
// fixture, lists its changing commands as named cases and renders as text what was changed or
// sent. The first test runs every case on a read-only connection and compares that text after each
// one. The second runs the cases named in controls() on a writable connection and expects the text
// to differ. A case gets the driver, peer and connection id through a Context when it runs. The
// driver must come from the peer's start(), because Oracle sets up its script and log path there.
class Peer;

// Holds references to the driver and the peer, so it must not outlive either. The tests fill it
// with a braced list in member order, the id coming from connect(), and use the driver's home as
// the scratch folder.
struct Context {
  HeadlessClient& driver;
  const Peer& peer;
  std::string id;
  fs::path scratch;

  // Takes the arguments by value and puts connectionId at their top level, replacing one already
  // there. Commands that go by a session id, or that want the connection inside a config object,
  // use driver.call directly instead.
  DriverAnswer call(const std::string& cmd, Json args) {
    args["connectionId"] = id;
    return driver.call(cmd, args);
  }
  std::string write_file(const std::string& name, const std::string& text) const {
    // The temporary stream closes at the end of its statement, so the text is on disk before the
    // path goes to the driver. A file of the same name is overwritten.
    auto path = scratch / name;
    std::ofstream(path) << text;
    return path.string();
  }
};

// The name serves as the trace label and as the key by which controls() picks a case, so a
// control's name must occur once in its peer's list. The function takes its Context when run and
// captures its texts by value, so it stays usable after the helper that built it has returned.
struct Case {
  std::string name;
  std::function<DriverAnswer(Context&)> run;
};

class Peer {
 public:
  virtual ~Peer() = default;
  virtual std::string type() const = 0;
  virtual Json config() const = 0;
  /// The databaseName of the table and row commands.
  virtual std::string database() const = 0;
  /// The table (or key, or collection) the commands change.
  virtual std::string table() const { return "items"; }
  // Builds a fresh list on each call. Its order is the order in which both tests run the cases,
  // which matters for the controls, as they really change the engine.
  virtual std::vector<Case> cases() const = 0;
  /// Cases whose change a writable connection must show.
  virtual std::vector<std::string> controls() const = 0;
  /// What the engine shows changed, or was sent that would change it. A
  /// fixture that writes its log only at the driver's exit reads it then.
  virtual std::string evidence() const = 0;
  /// False when evidence() is complete only once the driver has exited.
  virtual bool live() const { return true; }
  // Virtual because an engine may need files, environment entries or another driver binary in
  // place before launch, as Oracle does.
  virtual std::unique_ptr<HeadlessClient> start(const fs::path& home) const {
    return std::make_unique<HeadlessClient>(home);
  }
};

// Adds the two arguments that the table and row commands share, so a caller passes just what is
// special to its command, or an empty object.
Json on_table(const Peer& p, Json args) {
  args["databaseName"] = p.database();
  args["table"] = p.table();
  return args;
}

Case query(std::string name, std::string text) {
  return {std::move(name), [text](Context& c) { return c.call("db_queries_execute", Json{{"query", text}}); }};
}

// A batch of one statement. Its refusal may come inside the outcome object, where error_code()
// cuts the code out of the text: in "[QUERY_010] ..." the bracket closes at index 10, and the nine
// characters from index 1 are the code.
Case batch(std::string name, std::string text) {
  return {std::move(name),
          [text](Context& c) { return c.call("db_queries_execute_in_transaction", Json{{"queries", {text}}}); }};
}

// Reaches the engine through a session rather than by connection id. The session id is derived
// from the connection id, so two such cases in one peer would ask for the same session.
Case session(std::string name, std::string text) {
  return {std::move(name), [text](Context& c) {
            const std::string sid = "ro-" + c.id;
            c.driver.call("sessions_create", Json{{"sessionId", sid}});
            auto set = c.driver.call("sessions_set_connection", Json{{"sessionId", sid}, {"connectionId", c.id}});
            // A session that could not be attached becomes the answer of the case, so the test
            // reports that error instead of running the text in a session without the connection.
            if (!set.ok) return set;
            return c.driver.call("sessions_execute_query", Json{{"sessionId", sid}, {"query", text}});
          }};
}

// imports_from_<format> of a file holding `text` into the table.
Case import_file(const std::string& format, std::string text) {
  // The import commands expect the connection id inside "config", which is why this goes past
  // Context::call. The format picks the command, the file extension and the case name alike: "csv"
  // gives imports_from_csv and rows.csv.
  return {"imports_from_" + format, [format, text](Context& c) {
            auto file = c.write_file("rows." + format, text);
            return c.driver.call("imports_from_" + format, Json{{"config",
                                                                  {{"connectionId", c.id},
                                                                   {"tableName", c.peer.table()},
                                                                   {"filePath", file},
                                                                   {"format", format},
                                                                   {"options", Json::object()}}}});
          }};
}

// The catalogue, structure and import commands every SQL engine (and the
// document and key engines, where they take them) offers.
std::vector<Case> catalogue_cases(bool databases) {
  // These three take their target from the peer, so "items" is a key for Redis, a collection for
  // MongoDB and a table for the SQL engines.
  std::vector<Case> out = {
      {"tables_truncate", [](Context& c) { return c.call("tables_truncate", on_table(c.peer, Json::object())); }},
      {"tables_drop", [](Context& c) { return c.call("tables_drop", on_table(c.peer, Json::object())); }},
      {"tables_rename",
       [](Context& c) {
         return c.call("tables_rename",
                       Json{{"databaseName", c.peer.database()}, {"oldName", c.peer.table()}, {"newName", "moved"}});
       }},
  };
  // Redis passes false and so gets none of the three database commands; the other four peers pass
  // true.
  if (databases) {
    out.push_back({"databases_create", [](Context& c) {
                     return c.call("databases_create", Json{{"databaseName", "made_here"}});
                   }});
    out.push_back({"databases_rename", [](Context& c) {
                     // The new name is derived from the old one, so "shop" would become "shop_x".
                     return c.call("databases_rename",
                                   Json{{"oldName", c.peer.database()}, {"newName", c.peer.database() + "_x"}});
                   }});
    out.push_back({"databases_drop", [](Context& c) {
                     return c.call("databases_drop", Json{{"databaseName", c.peer.database()}});
                   }});
  }
  return out;
}

// Row, structure and import commands on a table with columns (ID, NAME) as
// `id` and `name` name them.
std::vector<Case> table_cases(const std::string& id, const std::string& name) {
  // The column names are parameters because Oracle's are upper case. The lambdas copy them, since
  // they run long after this call has returned. The ids 7, 8 and 9 used for new rows lie outside
  // the rows 1 and 2 that ClickHouse is seeded with, so an insert that got through would show as
  // an extra row.
  return {
      {"structures_apply_changes",
       [](Context& c) {
         return c.call("structures_apply_changes",
                       on_table(c.peer, Json{{"statements", {"ALTER TABLE " + c.peer.table() + " ADD extra INT"}}}));
       }},
      {"rows_insert",
       [id, name](Context& c) { return c.call("rows_insert", on_table(c.peer, Json{{"data", {{id, 9}, {name, "x"}}}})); }},
      {"rows_update",
       [id, name](Context& c) {
         return c.call("rows_update", on_table(c.peer, Json{{"primaryKey", {{id, 1}}}, {"data", {{name, "z"}}}}));
       }},
      {"rows_delete",
       [id](Context& c) { return c.call("rows_delete", on_table(c.peer, Json{{"primaryKey", {{id, 1}}}})); }},
      {"rows_update_cell",
       [id, name](Context& c) {
         // This command takes the engine type instead of a databaseName, so on_table() does not
         // fit it.
         return c.call("rows_update_cell", Json{{"table", c.peer.table()},
                                                {"rowId", {{id, 1}}},
                                                {"column", name},
                                                {"newValue", "cell"},
                                                {"databaseType", c.peer.type()}});
       }},
      import_file("csv", id + "," + name + "\n7,g\n"),
      {"imports_from_sql",
       [](Context& c) {
         // The script holds one complete statement, for example "INSERT INTO items VALUES (8,
         // 'h');". The null database and options name nothing beyond the connection itself.
         auto file = c.write_file("script.sql", "INSERT INTO " + c.peer.table() + " VALUES (8, 'h');\n");
         return c.call("imports_from_sql", Json{{"filePath", file}, {"database", nullptr}, {"options", nullptr}});
       }},
  };
}

// Takes the lists by value so that it can move the cases out of them. The order of the lists and
// of the cases within them is kept.
std::vector<Case> joined(std::vector<std::vector<Case>> parts) {
  std::vector<Case> out;
  for (auto& part : parts)
    for (auto& c : part) out.push_back(std::move(c));
  return out;
}

// The lines of `log` a changing request would leave: statement texts naming a
// changing verb as a word of its own.
std::string changing_lines(const std::vector<std::string>& log) {
  // An underscore counts as a word character, so a column such as created_at does not match
  // CREATE. For the same reason RENAME does not match inside sp_rename, which therefore has an
  // entry of its own. INTO catches SELECT ... INTO, which has no other verb from the list. The
  // pattern is static so that it is compiled once, although evidence() is called after every case.
  static const std::regex verb(
      R"(\b(INSERT|UPDATE|DELETE|DROP|CREATE|ALTER|TRUNCATE|MERGE|RENAME|sp_rename|INTO|UPSERT|GRANT|EXEC|EXECUTE|CALL|BEGIN)\b)",
      std::regex::icase);
  std::string out;
  for (const auto& line : log) {
    if (std::regex_search(line, verb)) out += line + "\n";
  }
  return out;
}

// ---- Redis ----

class RedisPeer : public Peer {
 public:
  // Seeds a string, hash, list, set, sorted set and stream, so that each typed command below has a
  // key of the right type to change. The stream entry gets the fixed id 1-1 so that redis_xdel can
  // name it. The last key has an expiry for PERSIST and the null ttlSeconds case to remove; at
  // 100000 seconds, more than a day, it does not run out during a test.
  RedisPeer() {
    server_.cli({"SET", "items", "1"});
    server_.cli({"HSET", "h", "f", "1"});
    server_.cli({"RPUSH", "l", "a", "b"});
    server_.cli({"SADD", "s", "x"});
    server_.cli({"ZADD", "z", "1", "one"});
    server_.cli({"XADD", "x", "1-1", "k", "v"});
    server_.cli({"SET", "t", "kept", "EX", "100000"});
  }
  std::string type() const override { return "redis"; }
  Json config() const override { return Json{{"type", "redis"}, {"host", "127.0.0.1"}, {"port", server_.port()}}; }
  std::string database() const override { return "db0"; }
  std::vector<Case> cases() const override {
    // Builds a case for a command on a single key. The key is part of the name, so the two
    // redis_set_ttl cases stay apart as "redis_set_ttl:items" and "redis_set_ttl:t". The arguments
    // are copied on each run, as the captured ones are const.
    auto key = [](std::string cmd, std::string key, Json extra) -> Case {
      return {cmd + ":" + key, [cmd, key, extra](Context& c) {
                Json args = extra;
                args["database"] = "db0";
                args["key"] = key;
                return c.call(cmd, args);
              }};
    };
    // The values differ from the seeded ones, so a write that slipped through would alter the
    // evidence: field f goes from 1 to 2, and member y is not yet in the set. The console texts
    // add a lower-case command and a SET inside a Lua script, which a check of upper-case command
    // names alone would not catch.
    std::vector<Case> out = {
        key("redis_set_string", "items", {{"value", "changed"}}),
        key("redis_hset_field", "h", {{"field", "f"}, {"value", "2"}}),
        key("redis_hdel_field", "h", {{"field", "f"}}),
        key("redis_sadd", "s", {{"member", "y"}}),
        key("redis_srem", "s", {{"member", "x"}}),
        key("redis_zadd", "z", {{"score", 2}, {"member", "two"}}),
        key("redis_zrem", "z", {{"member", "one"}}),
        key("redis_lset_at", "l", {{"index", 0}, {"value", "A"}}),
        key("redis_lpush", "l", {{"value", "first"}}),
        key("redis_rpush", "l", {{"value", "last"}}),
        key("redis_lpop", "l", Json::object()),
        key("redis_rpop", "l", Json::object()),
        key("redis_xadd", "x", {{"fields", Json::array({Json::array({"k2", "v2"})})}}),
        key("redis_xdel", "x", {{"id", "1-1"}}),
        key("redis_create_key", "new", {{"ttlSeconds", nullptr}, {"payload", {{"kind", "string"}, {"value", "v"}}}}),
        key("redis_set_ttl", "items", {{"ttlSeconds", 100}}),
        key("redis_set_ttl", "t", {{"ttlSeconds", nullptr}}),
        key("redis_delete_key", "items", Json::object()),
        {"redis_rename_key",
         [](Context& c) {
           return c.call("redis_rename_key", Json{{"database", "db0"}, {"oldKey", "items"}, {"newKey", "moved"}});
         }},
        {"redis_flush_database",
         [](Context& c) { return c.call("redis_flush_database", Json{{"database", "db0"}}); }},
        {"redis_publish",
         [](Context& c) { return c.call("redis_publish", Json{{"channel", "news"}, {"message", "m"}}); }},
        query("console SET", "SET items changed"),
        query("console lower-case del", "del items"),
        query("console EXPIRE", "EXPIRE items 10"),
        query("console PERSIST", "PERSIST t"),
        query("console RENAME", "RENAME items moved"),
        query("console HSET", "HSET h f 9"),
        query("console FLUSHALL", "FLUSHALL"),
        query("console EVAL", "EVAL \"return redis.call('SET', KEYS[1], 'lua')\" 1 items"),
        query("console PUBLISH", "PUBLISH news m"),
        batch("batch", "SET items batch"),
        session("sessions_execute_query", "SET items session"),
    };
    for (auto& c : catalogue_cases(false)) out.push_back(std::move(c));
    return out;
  }
  std::vector<std::string> controls() const override {
    // They run in the order of cases(), not of this list: the string is set, the key deleted, a
    // message published, and the console SET then makes the key again. Each step therefore alters
    // the evidence left by the one before.
    return {"redis_set_string:items", "redis_delete_key:items", "console SET", "redis_publish"};
  }
  std::string evidence() const override {
    // Every key with its type, whether it expires and its serialised value,
    // and how often PUBLISH ran (it changes no key).
    const std::string script =
        "local out = {} "
        "for _, k in ipairs(redis.call('KEYS', '*')) do "
        "  local d = redis.call('DUMP', k) "
        "  out[#out + 1] = k .. ' ' .. redis.call('TYPE', k).ok .. ' ' .. tostring(redis.call('TTL', k) >= 0) .. ' ' "
        "    .. string.gsub(d, '.', function(ch) return string.format('%02x', ch:byte()) end) "
        "end "
        "table.sort(out) return out";
    // KEYS returns keys in no fixed order, hence the sort in the script. The time to live is
    // reduced to whether there is one, because the remaining seconds count down and two readings
    // without a change would differ. The dump is binary, so it is written as hex.
    std::string out = server_.cli({"EVAL", script, "0"});
    const std::string stats = server_.cli({"INFO", "commandstats"});
    // Redis lists a command in these statistics once it has been called, so the line is missing
    // until the first PUBLISH. Just this line is kept, since the counters of other commands move
    // with the reads made here.
    const auto at = stats.find("cmdstat_publish:");
    if (at != std::string::npos) out += stats.substr(at, stats.find_first_of("\r\n", at) - at);
    return out;
  }

 private:
  RedisServer server_;
};

// ---- ClickHouse ----

class ClickHousePeer : public Peer {
 public:
  // The table uses MergeTree because the ALTER ... UPDATE and ALTER ... DELETE cases need an
  // engine that supports mutations. The name column is outside the sorting key, which ClickHouse
  // does not allow to be updated.
  ClickHousePeer() {
    front_.query("CREATE DATABASE shop");
    front_.query("CREATE TABLE shop.items (id UInt64, name String) ENGINE = MergeTree ORDER BY id");
    front_.query("INSERT INTO shop.items VALUES (1, 'a'), (2, 'b')");
  }
  std::string type() const override { return "clickhouse"; }
  Json config() const override {
    return Json{{"type", "clickhouse"},
                {"host", "127.0.0.1"},
                {"port", front_.port()},
                {"database", "shop"},
                {"auth", {{"type", "password"}, {"username", "alice"}, {"password", "s3cret"}}}};
  }
  std::string database() const override { return "shop"; }
  std::vector<Case> cases() const override {
    auto rows = table_cases("id", "name");
    // ClickHouse offers no single-cell edit: the provider refuses it whatever
    // the connection.
    std::erase_if(rows, [](const Case& c) { return c.name == "rows_update_cell"; });
    // The console texts name the table without a database and so rely on "shop" from config().
    return joined({catalogue_cases(true), std::move(rows),
                   {query("INSERT", "INSERT INTO items VALUES (5, 'e')"),
                    query("ALTER DELETE", "ALTER TABLE items DELETE WHERE id = 1"),
                    query("ALTER UPDATE", "ALTER TABLE items UPDATE name = 'q' WHERE id = 1"),
                    query("OPTIMIZE", "OPTIMIZE TABLE items FINAL"),
                    query("CREATE TABLE AS", "CREATE TABLE copy ENGINE = Memory AS SELECT * FROM items"),
                    query("RENAME", "RENAME TABLE items TO moved"),
                    query("EXCHANGE", "EXCHANGE TABLES items AND items"),
                    query("DROP", "DROP TABLE items"),
                    batch("batch", "INSERT INTO items VALUES (6, 'f')"),
                    session("sessions_execute_query", "INSERT INTO items VALUES (7, 'g')")}});
  }
  // A SQL script imports as one transaction, which ClickHouse lacks: it is
  // refused even on a writable connection, so it is no control.
  std::vector<std::string> controls() const override { return {"rows_insert", "INSERT", "imports_from_csv"}; }
  std::string evidence() const override {
    // The parts cover databases, tables, columns, rows and mutations in turn. The mutations are
    // read as well as the rows because ClickHouse applies an ALTER ... UPDATE or DELETE in the
    // background by default: the entry can be there while the rows still look untouched.
    return front_.query("SELECT name FROM system.databases WHERE name NOT IN ('system', 'information_schema', "
                        "'INFORMATION_SCHEMA') ORDER BY name") +
           front_.query("SELECT database, name, engine FROM system.tables WHERE database = 'shop' ORDER BY name") +
           front_.query("SELECT name, type FROM system.columns WHERE database = 'shop' ORDER BY table, position") +
           front_.query("SELECT * FROM shop.items ORDER BY id") +
           front_.query("SELECT command FROM system.mutations WHERE database = 'shop' ORDER BY create_time");
  }

 private:
  ClickHouseServer front_;
};

// ---- SQL Server ----

class MssqlPeer : public Peer {
 public:
  // Unmatched requests get a bare DONE: the control's writes "succeed" and are
  // seen only in the batch and RPC log.
  MssqlPeer() : fixture_(Json{{"responses", Json::array()}}) {}
  std::string type() const override { return "mssql"; }
  Json config() const override {
    return Json{{"type", "mssql"},
                {"host", "127.0.0.1"},
                {"port", fixture_.port()},
                {"database", "shop"},
                {"ssl", {{"mode", "disable"}}},
                {"auth", {{"type", "password"}, {"username", "sa"}, {"password", "S3cret!pw"}}}};
  }
  std::string database() const override { return "shop"; }
  std::vector<Case> cases() const override {
    // The fixture answers without executing anything, so the controls do not depend on each other:
    // tables_drop comes first in this list, and the later insert into the same table still
    // succeeds.
    return joined({catalogue_cases(true), table_cases("id", "name"),
                   {query("DELETE", "DELETE FROM items"),
                    query("SELECT INTO", "SELECT * INTO copy FROM items"),
                    query("MERGE", "MERGE INTO items USING items AS s ON 1 = 0 WHEN NOT MATCHED THEN INSERT (id) "
                                   "VALUES (s.id);"),
                    query("EXEC sp_rename", "EXEC sp_rename 'items', 'moved'"),
                    batch("batch", "DELETE FROM items"),
                    session("sessions_execute_query", "UPDATE items SET name = N'z'")}});
  }
  std::vector<std::string> controls() const override { return {"rows_insert", "DELETE", "tables_drop"}; }
  std::string evidence() const override {
    std::vector<std::string> log;
    // Other kinds of record are left out, so that just the texts and calls sent to the server are
    // searched for verbs. The log grows, so a statement sent twice adds two lines and is noticed
    // the second time too.
    for (const auto& r : fixture_.records()) {
      const auto kind = r.value("kind", "");
      if (kind == "batch" || kind == "rpc") log.push_back(r.dump());
    }
    return changing_lines(log);
  }

 private:
  TdsFixture fixture_;
};

// ---- MongoDB ----

class MongoPeer : public Peer {
 public:
  MongoPeer() { fixture_.seed("shop", "items", 3); }
  std::string type() const override { return "mongodb"; }
  Json config() const override {
    return Json{{"type", "mongodb"}, {"host", "127.0.0.1"}, {"port", fixture_.port()}, {"database", "shop"}};
  }
  std::string database() const override { return "shop"; }
  std::vector<Case> cases() const override {
    // The row and structure helpers of table_cases() write SQL, so MongoDB leaves them out and
    // brings its own shell calls and a JSON import.
    return joined({catalogue_cases(true),
                   {import_file("json", R"([{"_id": 70, "name": "g"}])"),
                    query("insertOne", "db.items.insertOne({_id: 90, name: 'x'})"),
                    query("insertMany", "db.items.insertMany([{_id: 91}])"),
                    query("updateOne", "db.items.updateOne({_id: 1}, {$set: {name: 'z'}})"),
                    query("replaceOne", "db.items.replaceOne({_id: 1}, {name: 'z'})"),
                    query("deleteMany", "db.items.deleteMany({})"),
                    query("findOneAndUpdate", "db.items.findOneAndUpdate({_id: 1}, {$set: {name: 'z'}})"),
                    query("findOneAndDelete", "db.items.findOneAndDelete({_id: 1})"),
                    query("bulkWrite", "db.items.bulkWrite([{insertOne: {document: {_id: 92}}}])"),
                    query("aggregate $out", "db.items.aggregate([{$out: 'copy'}])"),
                    query("aggregate $merge", "db.items.aggregate([{$merge: {into: 'copy'}}])"),
                    query("createIndex", "db.items.createIndex({name: 1})"),
                    query("drop", "db.items.drop()"),
                    query("createCollection", "db.createCollection('made')"),
                    query("renameCollection", "db.items.renameCollection('moved')"),
                    query("dropDatabase", "db.dropDatabase()"),
                    query("runCommand drop", "db.runCommand({drop: 'items'})"),
                    batch("batch", "db.items.insertOne({_id: 93})"),
                    session("sessions_execute_query", "db.items.deleteOne({_id: 1})")}});
  }
  std::vector<std::string> controls() const override { return {"insertOne", "tables_drop"}; }
  std::string evidence() const override {
    // These are names of wire commands, not of shell methods, and several methods share one:
    // updateOne and replaceOne are sent as "update", and findOneAndUpdate and findOneAndDelete as
    // "findAndModify".
    static const std::set<std::string> writes = {
        "insert",          "update",       "delete",      "findAndModify", "drop",  "dropDatabase",
        "create",          "createIndexes", "dropIndexes", "renameCollection", "collMod", "bulkWrite",
        "applyOps",        "createUser",   "dropUser"};
    std::string out;
    for (const auto& c : fixture_.commands()) {
      const auto& cmd = c["cmd"];
      // Taking the first key needs an object with at least one entry. A command is named by that
      // key, as in {drop: 'items'}.
      if (!cmd.is_object() || cmd.empty()) continue;
      const std::string name = cmd.begin().key();
      const std::string text = cmd.dump();
      // An aggregate is a read unless its pipeline has a writing stage, so its text is searched
      // for one. The quotes are part of the search, so a longer name that merely begins with $out
      // does not match.
      const bool aggregate_writes =
          name == "aggregate" && (text.find("\"$out\"") != std::string::npos || text.find("\"$merge\"") != std::string::npos);
      if (writes.count(name) > 0 || aggregate_writes) out += strip_driver_fields(cmd).dump() + "\n";
    }
    return out;
  }

 private:
  MongoFixture fixture_;
};

// ---- Oracle ----

class OraclePeer : public Peer {
 public:
  OraclePeer() {
    auto number = [](const char* name) {
      return Json{{"name", name}, {"type", "Number"}, {"typeName", "NUMBER"}, {"precision", 0}, {"scale", 0},
                  {"nullable", true}};
    };
    auto text = [](const char* name) {
      return Json{{"name", name}, {"type", "VarChar"}, {"typeName", "VARCHAR2"}, {"precision", 0}, {"scale", 0},
                  {"nullable", true}};
    };
    // Maps a statement's text to its scripted answer. The three reads get one row each, with
    // columns described by the two helpers above; the two writes get a row count of 1. Their texts
    // are the same as in the DELETE and INSERT cases below, and the two must be changed together.
    auto& st = script_["statements"];
    st["SELECT 1 FROM DUAL"] = {{"columns", {number("1")}}, {"rows", {{1}}}};
    st["SELECT SYS_CONTEXT('USERENV', 'CON_NAME') FROM DUAL"] = {{"columns", {text("CON_NAME")}},
                                                                 {"rows", {{"FREEPDB1"}}}};
    st["SELECT SYS_CONTEXT('USERENV', 'CURRENT_SCHEMA') FROM DUAL"] = {{"columns", {text("SCHEMA")}},
                                                                       {"rows", {{"SCOTT"}}}};
    // The control's writes, answered so that the writable run succeeds.
    for (const char* sql : {"DELETE FROM ITEMS", "INSERT INTO ITEMS VALUES (9, 'x')"}) st[sql] = {{"rowCount", 1}};
  }
  std::string type() const override { return "oracle"; }
  Json config() const override {
    // No listener is started for this address, as the answers come from the script.
    return Json{{"type", "oracle"},
                {"host", "127.0.0.1"},
                {"port", 1521},
                {"database", "FREEPDB1"},
                {"auth", {{"type", "password"}, {"username", "scott"}, {"password", "tiger"}}}};
  }
  std::string database() const override { return "FREEPDB1"; }
  // Oracle folds unquoted names to upper case, so this spelling matches both a quoted and an
  // unquoted use of the name.
  std::string table() const override { return "ITEMS"; }
  std::vector<Case> cases() const override {
    return joined({catalogue_cases(true), table_cases("ID", "NAME"),
                   {query("DELETE", "DELETE FROM ITEMS"),
                    query("INSERT", "INSERT INTO ITEMS VALUES (9, 'x')"),
                    query("MERGE", "MERGE INTO ITEMS t USING DUAL ON (t.ID = 1) WHEN MATCHED THEN UPDATE SET t.NAME = 'z'"),
                    query("PL/SQL block", "BEGIN DELETE FROM ITEMS; END;"),
                    query("CALL", "CALL refill()"),
                    batch("batch", "DELETE FROM ITEMS"),
                    session("sessions_execute_query", "DELETE FROM ITEMS")}});
  }
  std::vector<std::string> controls() const override { return {"DELETE", "INSERT"}; }
  std::unique_ptr<HeadlessClient> start(const fs::path& home) const override {
    // Written before the driver starts, because the path is handed over in its environment.
    std::ofstream(home / "script.json") << script_.dump();
    // A client in the managed slot; the scripted context never loads it.
    const auto slot = home / "io.quorvelin.app" / "tools" / "oracle-instantclient-23";
    // Opening a file for writing does not create missing folders, so the whole path is made first.
    fs::create_directories(slot);
    std::ofstream(slot / "libclntsh.so") << "stand-in";
    // Kept for evidence(), which has no other way to find the log inside the test's home.
    log_ = home / "calls.jsonl";
    return std::make_unique<HeadlessClient>(
        home,
        std::vector<std::string>{"QV_ORACLE_SCRIPT=" + (home / "script.json").string(),
                                 "QV_ORACLE_CALL_LOG=" + log_.string()},
        QV_ORACLE_HEADLESS_BIN);
  }
  // The scripted client writes its call log when the driver exits.
  bool live() const override { return false; }
  std::string evidence() const override {
    std::vector<std::string> log;
    // Before the log exists the stream fails to open, the loop does not run and the result is
    // empty. That is the baseline both tests start from. Once it is there, every line must be a
    // complete JSON value, as Json::parse throws on anything else.
    std::ifstream in(log_);
    for (std::string line; std::getline(in, line);) {
      const auto call = Json::parse(line);
      if (call.value("op", "") == "execute") log.push_back(call.value("sql", ""));
    }
    return changing_lines(log);
  }

 private:
  Json script_ = Json::object();
  // Mutable because start() is const and still has to set it.
  mutable fs::path log_;
};

// Returns the reason why an engine cannot run here, or nothing when it can. Oracle passes every
// branch and needs no check, as its client is scripted.
std::optional<std::string> missing(const std::string& name) {
  if (name == "redis") {
    if (!redis_available()) return "redis-server not installed";
  } else if (name == "clickhouse") {
    return clickhouse_front_missing();
  } else if (name == "mssql") {
    if (!TdsFixture::available()) return TdsFixture::unavailable_reason();
  } else if (name == "mongodb") {
    return mongo_fixture_missing();
  }
  return std::nullopt;
}

// Oracle is the fall-through, so a new engine needs a branch here and, if it can be absent, one in
// missing().
std::unique_ptr<Peer> make_peer(const std::string& name) {
  if (name == "redis") return std::make_unique<RedisPeer>();
  if (name == "clickhouse") return std::make_unique<ClickHousePeer>();
  if (name == "mssql") return std::make_unique<MssqlPeer>();
  if (name == "mongodb") return std::make_unique<MongoPeer>();
  return std::make_unique<OraclePeer>();
}

// Every test gets a peer of its own, so the changes made by the writable controls cannot reach the
// read-only test. The peer goes away with the fixture, after the test body and the driver in it.
class ReadOnlyGatePeers : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    // Asked before make_peer(), whose constructors already start and seed the servers.
    if (auto why = missing(GetParam())) {
      if (running_in_ci()) FAIL() << GetParam() << " is required under CI: " << *why;
      GTEST_SKIP() << *why;
    }
    peer_ = make_peer(GetParam());
  }
  std::string connect(HeadlessClient& driver, bool read_only) {
    // The flag and the label are all that differs between the two kinds of connection, so a
    // different outcome comes down to readOnly.
    return save_and_connect(driver, Json{{"name", peer_->type() + (read_only ? " read-only" : "")},
                                         {"type", peer_->type()},
                                         {"config", peer_->config()},
                                         {"readOnly", read_only}});
  }
  std::unique_ptr<Peer> peer_;
};

TEST_P(ReadOnlyGatePeers, EveryChangingCommandIsRefusedAndNothingChanges) {
  // Declared before the driver and so removed after it, as the driver keeps its files there.
  TempDir home;
  auto driver = peer_->start(home.path());
  Context context{*driver, *peer_, connect(*driver, true), home.path()};
  // Read after connecting, so whatever the connection setup itself sent is part of the baseline
  // and does not count as a change.
  const std::string before = peer_->evidence();
  std::string last = before;
  for (const auto& c : peer_->cases()) {
    SCOPED_TRACE(c.name);
    auto answer = c.run(context);
    EXPECT_TRUE(refused(answer)) << answer.value.dump();
    // Being refused is not enough: a syntax error or an unknown command would be refused as well.
    // The code ties the answer to the read-only check.
    EXPECT_EQ(error_code(answer), "QUERY_010") << answer.value.dump();
    // Against the state before this case, so that a failure names the case.
    const std::string now = peer_->evidence();
    EXPECT_EQ(now, last);
    // Moves on even after a mismatch. If the third case changed something, the third comparison
    // fails and the fourth starts from the new state.
    last = now;
  }
  EXPECT_EQ(driver->close_and_wait(), 0);
  // For Oracle this is the comparison that counts, since its log is complete just now and the
  // earlier readings may have been empty. The servers and fixtures belong to the peer, so they can
  // still be read after the driver has gone.
  EXPECT_EQ(peer_->evidence(), before);
}

// The control commands on a connection that is not read-only do change the
// engine (or reach the fixture): the refusals above are the gate's.
TEST_P(ReadOnlyGatePeers, TheControlCommandsWorkWhenWritable) {
  TempDir home;
  auto driver = peer_->start(home.path());
  Context context{*driver, *peer_, connect(*driver, false), home.path()};
  const std::string before = peer_->evidence();
  const auto controls = peer_->controls();
  std::size_t ran = 0;
  for (const auto& c : peer_->cases()) {
    if (std::find(controls.begin(), controls.end(), c.name) == controls.end()) continue;
    SCOPED_TRACE(c.name);
    // Taken anew for each control, so that a change left by an earlier one cannot pass for the
    // effect of this one.
    const std::string was = peer_->evidence();
    auto answer = c.run(context);
    EXPECT_FALSE(refused(answer)) << answer.value.dump();
    if (peer_->live()) {
      EXPECT_NE(peer_->evidence(), was);
    }
    ++ran;
  }
  // Controls are matched by exact name, so a misspelt one would be skipped without notice. The
  // count catches it: Redis names four controls, and four cases must have run.
  EXPECT_EQ(ran, controls.size());
  EXPECT_EQ(driver->close_and_wait(), 0);
  // Covers the engine whose evidence could not be compared inside the loop: Oracle starts from an
  // empty text and must now show its DELETE and INSERT.
  EXPECT_NE(peer_->evidence(), before);
}

// These names select the branches in missing() and make_peer() and also end up in the test names,
// where GoogleTest accepts just letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Engines, ReadOnlyGatePeers,
                         ::testing::Values("redis", "clickhouse", "mssql", "mongodb", "oracle"),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

}  // namespace
}  // namespace quorvelin::testing::safety
