/*
 * Sorts Redis console lines by looking up their first word, upper-cased, in fixed tables. The
 * three public functions are independent and each tokenizes the line itself: one gives the
 * read-only flag and statement kind, one tells whether the command may wait on the server, one
 * gives the row limit's verdict. Most commands are settled by name alone; a few need their
 * sub-command or options examined. A command may sit in tables that answer different questions, as
 * BLPOP is both a write and blocking.
 */
#include "providers/database/redis/provider/classify.h"

#include <map>
#include <set>
#include <string>

#include "providers/database/redis/provider/text.h"

namespace quorvelin::providers::redis::classify {
namespace {

using domain::ReadOnlyVerdict;
using domain::StatementKind;
using Names = std::set<std::string, std::less<>>;

// Membership here marks a command read-only whatever its arguments, so a command that can write
// through an option must not be added; SORT is handled in code for that reason. Entries must be
// upper case, since lookups use the upper-cased word.
const Names kRead = {"GET", "TTL", "MGET", "HGET", "HLEN", "LLEN", "LPOS", "TYPE", "KEYS", "SCAN", "PTTL", "DUMP",
                     "INFO", "PING", "ECHO", "TIME", "XLEN", "HMGET", "HKEYS", "HVALS", "HSCAN", "SCARD", "SSCAN",
                     "SDIFF", "ZCARD", "ZRANK", "ZSCAN", "XINFO", "XREAD", "STRLEN", "LRANGE", "LINDEX", "SINTER",
                     "SUNION", "ZRANGE", "ZSCORE", "ZCOUNT", "EXISTS", "DBSIZE", "OBJECT", "XRANGE", "PUBSUB",
                     "HGETALL", "HEXISTS", "COMMAND", "GETRANGE", "SMEMBERS", "ZREVRANK", "LASTSAVE", "XPENDING",
                     "SISMEMBER", "ZREVRANGE", "RANDOMKEY", "XREVRANGE", "EXPIRETIME", "SRANDMEMBER", "ZRANGEBYLEX",
                     "PEXPIRETIME", "ZRANGEBYSCORE", "ZREVRANGEBYSCORE",
                     // The rest of the server's own readonly-flagged commands.
                     "BITCOUNT", "BITFIELD_RO", "BITPOS", "GEODIST", "GEOHASH", "GEOPOS", "GEORADIUSBYMEMBER_RO",
                     "GEORADIUS_RO", "GEOSEARCH", "GETBIT", "HRANDFIELD", "HSTRLEN", "LCS", "LOLWUT", "PFCOUNT",
                     "SINTERCARD", "SMISMEMBER", "SORT_RO", "SUBSTR", "ZDIFF", "ZINTER", "ZINTERCARD", "ZLEXCOUNT",
                     "ZMSCORE", "ZRANDMEMBER", "ZREVRANGEBYLEX", "ZUNION"};
// GETEX and GETDEL belong here despite returning a value: the first can change a key's expiry and
// the second removes the key.
const Names kWrite = {
    "SET",         "DEL",        "MSET",       "INCR",        "DECR",        "HSET",        "HDEL",
    "LPOP",        "RPOP",       "LSET",       "LREM",        "SADD",        "SREM",        "SPOP",
    "ZADD",        "ZREM",       "COPY",       "MOVE",        "XADD",        "XDEL",        "XACK",
    "GETEX",       "SETNX",      "SETEX",      "HMSET",       "LPUSH",       "RPUSH",       "BLPOP",
    "BRPOP",       "LTRIM",      "LMOVE",      "SMOVE",       "ZMPOP",       "TOUCH",       "XTRIM",
    "PSETEX",      "MSETNX",     "APPEND",     "INCRBY",      "DECRBY",      "GETSET",      "GETDEL",
    "HSETNX",      "LPUSHX",     "RPUSHX",     "BLMOVE",      "BZMPOP",      "UNLINK",      "EXPIRE",
    "RENAME",      "XGROUP",     "XCLAIM",     "XSETID",      "HINCRBY",     "LINSERT",     "ZINCRBY",
    "ZPOPMIN",     "ZPOPMAX",    "PEXPIRE",    "PERSIST",     "RESTORE",     "PUBLISH",     "SETRANGE",
    "BZPOPMIN",    "BZPOPMAX",   "EXPIREAT",   "RENAMENX",    "RPOPLPUSH",   "PEXPIREAT",   "BRPOPLPUSH",
    "SDIFFSTORE",  "ZDIFFSTORE", "XAUTOCLAIM", "INCRBYFLOAT", "SINTERSTORE", "SUNIONSTORE", "ZRANGESTORE",
    "ZUNIONSTORE", "ZINTERSTORE", "HINCRBYFLOAT"};
const Names kDdl = {"FLUSHDB", "FLUSHALL", "SWAPDB", "MIGRATE"};
const Names kTcl = {"MULTI", "EXEC", "DISCARD", "WATCH", "UNWATCH"};
const Names kUtility = {"AUTH",     "QUIT",       "RESET",    "SELECT",    "EVAL",        "EVALSHA",
                        "EVAL_RO",  "EVALSHA_RO", "FCALL",    "FCALL_RO",  "FUNCTION",    "SCRIPT",
                        "SUBSCRIBE", "PSUBSCRIBE", "SSUBSCRIBE", "UNSUBSCRIBE", "PUNSUBSCRIBE", "SUNSUBSCRIBE"};
// Lists only the sub-commands that read. Any other one counts as a write, so CONFIG GET is a read
// while CONFIG SET, or a sub-command added to Redis later, is not.
const std::map<std::string, Names, std::less<>> kBySubcommand = {
    {"ACL", {"CAT", "LIST", "USERS", "WHOAMI", "DRYRUN", "GETUSER", "LOG"}},
    {"CLIENT", {"ID", "INFO", "LIST", "GETNAME", "GETREDIR", "TRACKINGINFO"}},
    {"CONFIG", {"GET"}},
    {"MEMORY", {"STATS", "USAGE", "DOCTOR", "MALLOC-STATS"}},
    {"CLUSTER", {"INFO", "MYID", "NODES", "SLOTS", "LINKS", "SHARDS", "KEYSLOT", "GETKEYSINSLOT", "COUNTKEYSINSLOT"}},
    {"SLOWLOG", {"GET", "LEN"}},
};
// Commands that can wait by their nature. XREAD and XREADGROUP are left out because they wait only
// when given BLOCK, which is_blocking looks for itself.
const Names kBlocking = {"BLPOP", "BRPOP", "BLMOVE", "BRPOPLPUSH", "BZPOPMIN", "BZPOPMAX",
                         "BLMPOP", "BZMPOP", "WAIT", "WAITAOF"};
// Matched by name alone, so a COUNT option on SCAN or XRANGE does not change the verdict.
const Names kUnboundedReads = {"KEYS",  "MGET",  "SCAN",   "HKEYS",   "HVALS",    "HSCAN",
                               "SSCAN", "ZSCAN", "XRANGE", "HGETALL", "SMEMBERS", "XREVRANGE"};

// Folds only A to Z, so the result does not depend on the process locale.
bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Expects command, key, start and stop in that order. "LRANGE k 0 -1" is a full range and "LRANGE
// k 0 99" is not; words after the fourth, such as WITHSCORES, are ignored.
bool full_range(std::string_view line) {
  const auto words = text::split_whitespace(line);
  return words.size() > 3 && words[2] == "0" && words[3] == "-1";
}

}  // namespace

ReadOnlyVerdict read_only_verdict(std::string_view line) {
  const std::vector<std::string> words = redis_query::tokenize(line);
  // A blank line has no command to judge, so it is not reported as read-only.
  if (words.empty()) return {false, StatementKind::Unknown};
  const std::string command = text::upper(words[0]);
  if (kRead.contains(command)) return {true, StatementKind::Read};
  if (kWrite.contains(command)) return {false, StatementKind::Write};
  if (kDdl.contains(command)) return {false, StatementKind::Ddl};
  if (kTcl.contains(command)) return {false, StatementKind::Tcl};
  if (kUtility.contains(command)) return {false, StatementKind::Utility};
  // These change no data, so they pass as read-only, although is_blocking still reports them as
  // waiting.
  if (command == "WAIT" || command == "WAITAOF") return {true, StatementKind::Utility};
  if (command == "DEBUG") return {false, StatementKind::Read};
  if (command == "SORT") {
    // Starts after the key, so "SORT store" stays a read while "SORT mylist STORE out" is a write.
    // A later argument that merely spells STORE also counts as a write, which errs on the strict
    // side.
    for (std::size_t i = 2; i < words.size(); ++i)
      if (ascii_iequals(words[i], "STORE")) return {false, StatementKind::Write};
    return {true, StatementKind::Read};
  }
  if (const auto it = kBySubcommand.find(command); it != kBySubcommand.end()) {
    // Without a sub-command there is nothing to look up, so a bare CONFIG is unknown and not a
    // read.
    if (words.size() < 2) return {false, StatementKind::Unknown};
    const std::string sub = text::upper(words[1]);
    if (!it->second.contains(sub)) return {false, StatementKind::Write};
    // ACL LOG shows the log but ACL LOG RESET clears it, so the third word has to be checked as
    // well.
    if (command == "ACL" && sub == "LOG" && words.size() > 2 && text::upper(words[2]) == "RESET")
      return {false, StatementKind::Write};
    return {true, StatementKind::Read};
  }
  return {false, StatementKind::Unknown};
}

bool is_blocking(std::string_view line) {
  const std::vector<std::string> words = redis_query::tokenize(line);
  if (words.empty()) return false;
  const std::string command = text::upper(words[0]);
  if (kBlocking.contains(command)) return true;
  if (command != "XREAD" && command != "XREADGROUP") return false;
  // BLOCK is an option only before STREAMS; after it the words are keys and ids.
  for (std::size_t i = 1; i < words.size(); ++i) {
    // "XREAD COUNT 2 BLOCK 0 STREAMS s $" reaches BLOCK first and is blocking; "XREAD STREAMS
    // block 0" stops at STREAMS, so a stream named block is not taken for the option.
    if (ascii_iequals(words[i], "STREAMS")) return false;
    if (ascii_iequals(words[i], "BLOCK")) return true;
  }
  return false;
}

std::uint8_t auto_limit_verdict(std::string_view line) {
  const std::vector<std::string> words = redis_query::tokenize(line);
  if (words.empty()) return 2;
  const std::string command = text::upper(words[0]);
  if (kUnboundedReads.contains(command)) return 1;
  // These three carry their own bounds, so the arguments decide: 0 for the whole range, 2 when the
  // caller has already chosen a narrower one.
  if (command == "LRANGE" || command == "ZRANGE" || command == "ZREVRANGE") return full_range(line) ? 0 : 2;
  return 2;
}

}  // namespace quorvelin::providers::redis::classify
