#include "providers/backup_restore/clients/redis/redis_backup_client.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cerrno>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <random>
#include <mutex>
#include <span>
#include <system_error>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/crypto/base64.h"
#include "base/error/app_error.h"
#include "domain/backup_restore/target_change.h"
#include "providers/backup_restore/clients/elapsed.h"
#include "resp/connection.h"
#include "runtime/runtime.h"
#include "support/json/decode.h"
#include "support/json/writer.h"
#include "support/output_file.h"
#include "support/redact.h"
#include "support/write_all.h"

namespace quorvelin::support::json {
// A key name is a string, or {"base64": "..."} for a name that is not UTF-8.
template <>
struct Decode<providers::backup_restore::KeyName> {
  static providers::backup_restore::KeyName decode(const Node& node) {
    if (!node->is_object()) return {node.as<std::string>()};
    auto encoded = node.member("base64");
    if (!encoded) node.missing_field("base64");
    std::vector<std::uint8_t> bytes;
    std::string error;
    if (!lib::base64::decode(encoded->as<std::string>(), bytes, error)) {
      encoded->invalid_value("the key name's bytes in base64");
    }
    return {std::string(bytes.begin(), bytes.end())};
  }
};

template <>
struct Decode<providers::backup_restore::KeyBackupEntry> {
  static providers::backup_restore::KeyBackupEntry decode(const Node& node) {
    providers::backup_restore::KeyBackupEntry e;
    if (node->is_array()) {
      if (node->size() != 3) node.invalid_length(node->size(), "struct KeyBackupEntry with 3 elements");
      e.key = node.element_node(0, (*node)[0]).as<providers::backup_restore::KeyName>().bytes;
      e.data = node.element_node(1, (*node)[1]).as<std::string>();
      e.ttl = node.element_node(2, (*node)[2]).as<std::int64_t>();
      return e;
    }
    if (!node->is_object()) node.invalid_type("struct KeyBackupEntry");
    auto key = node.member("key");
    if (!key) node.missing_field("key");
    auto data = node.member("data");
    if (!data) node.missing_field("data");
    auto ttl = node.member("ttl");
    if (!ttl) node.missing_field("ttl");
    e.key = key->as<providers::backup_restore::KeyName>().bytes;
    e.data = data->as<std::string>();
    e.ttl = ttl->as<std::int64_t>();
    return e;
  }
};
}  // namespace quorvelin::support::json

namespace quorvelin::providers::backup_restore {
namespace {

using lib::AppError;
using lib::ErrorCode;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr const char* kAllDatabases =
    "Backing up or restoring all Redis databases at once is not supported; select a specific DB (0-15).";
constexpr const char* kPartialWarning =
    "WARNING: the target database may be partially modified - Redis restore is not atomic and was interrupted after "
    "mutation began.";
constexpr const char* kNotASnapshot = "keys are read one by one; writes during the backup may be partly included";
constexpr auto kOpenTimeout = std::chrono::seconds(10);
constexpr std::size_t kListedFailures = 20;
constexpr auto kCancelPoll = std::chrono::milliseconds(50);

std::uint64_t size_or_zero(const std::string& path) {
  std::error_code ec;
  const auto n = fs::file_size(path, ec);
  return ec ? 0 : static_cast<std::uint64_t>(n);
}

bool cancelled(const br::CancelFlag& cancel) { return cancel && cancel->load(); }

std::uint32_t clamp32(std::uint64_t n) {
  return n > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(n);
}

// Shuts the connection's socket once the job is cancelled, so a command blocked
// on a silent server returns; stops with the operation.
class CancelWatch {
 public:
  CancelWatch(resp::Connection& conn, br::CancelFlag cancel) : conn_(conn), cancel_(std::move(cancel)) {
    if (!cancel_) return;
    thread_ = std::thread([this] {
      std::unique_lock lock(mutex_);
      while (!done_) {
        if (cancel_->load()) {
          conn_.shutdown();
          return;
        }
        wake_.wait_for(lock, kCancelPoll);
      }
    });
  }
  ~CancelWatch() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  CancelWatch(const CancelWatch&) = delete;
  CancelWatch& operator=(const CancelWatch&) = delete;

 private:
  resp::Connection& conn_;
  br::CancelFlag cancel_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool done_ = false;
  std::thread thread_;
};

std::string read_pem(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error(fmt::format("cannot read '{}': {}", path, std::strerror(errno)));
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The URL carries no certificates: a connection that verifies against its own CA
// or presents a client certificate gets them from its TLS settings, as the
// connection itself does.
resp::ConnectionInfo client_info(const std::string& url, const domain::ConnectionConfig& connection) {
  resp::ConnectionInfo info = resp::parse_url(url);
  const auto& ssl = connection.ssl;
  if (!info.tls || !ssl || !(ssl->ca_cert || ssl->client_cert)) return info;
  resp::TlsMaterial material;
  if (ssl->client_cert && ssl->client_key) {
    material.client_cert = read_pem(*ssl->client_cert);
    material.client_key = read_pem(*ssl->client_key);
  }
  if (!info.insecure && ssl->ca_cert) material.ca = read_pem(*ssl->ca_cert);
  return resp::with_tls_material(std::move(info), material);
}

std::unique_ptr<resp::Connection> connect(const std::string& url, const domain::ConnectionConfig& connection,
                                          ErrorCode code) {
  resp::ConnectionInfo info;
  try {
    info = client_info(url, connection);
  } catch (const std::exception& e) {
    throw AppError(code, support::redact::redact_secrets(fmt::format("Failed to connect to Redis: {}", e.what())));
  }
  try {
    return resp::Connection::open(info, resp::Clock::now() + kOpenTimeout);
  } catch (const resp::Error& e) {
    throw AppError(code,
                   support::redact::redact_secrets(fmt::format("Failed to get Redis connection: {}", e.what())));
  }
}

// Where a backup's bytes go. Given the service's staged file, they are written
// through its descriptor and the service puts the file in place: a temporary of
// our own beside it would be one that a killed job's next start does not know
// to clear. Called without one, the client writes a file of its own, whole or
// not at all. Failures are BACKUP_001 with the system's text.
void open_backup_file(std::optional<support::OutputFile>& file, const br::BackupConfig& config) {
  if (config.output_fd >= 0) {
    file.emplace(config.output_fd, config.output_path, ErrorCode::BACKUP_001);
  } else {
    file.emplace(config.output_path, ErrorCode::BACKUP_001, 0600);
  }
}

void report(const br::ProgressSink& progress, br::BackupProgress p) {
  if (progress) progress(p);
}

br::BackupProgress progress_of(br::BackupRunStatus status, float percent, std::string object,
                               std::uint64_t elapsed) {
  br::BackupProgress p;
  p.status = status;
  p.percent = percent;
  p.current_object = std::move(object);
  p.elapsed_ms = elapsed;
  return p;
}

// Runs the blocking work off the runtime's workers; anything but an AppError
// that escapes it becomes `code`.
template <class F>
auto run_blocking(F fn, ErrorCode code) {
  auto handle = runtime::Runtime::global().spawn_blocking(std::move(fn));
  try {
    return handle.get();
  } catch (const AppError&) {
    throw;
  } catch (const std::exception& e) {
    throw AppError(code, e.what());
  }
}

struct Capture {
  std::uint64_t considered = 0;
  std::uint64_t uncaptured = 0;
};

// One SCAN page; answers the next cursor (an unsigned 64-bit number).
std::uint64_t scan_page(resp::Connection& conn, std::uint64_t cursor, const std::string& pattern,
                        std::vector<std::string>& keys) {
  const resp::Reply r = conn.command({"SCAN", std::to_string(cursor), "MATCH", pattern, "COUNT", "100"});
  if (r.is_error()) throw std::runtime_error(r.str);
  std::string text;
  std::uint64_t next = 0;
  const bool shaped = r.kind == resp::ReplyKind::kArray && r.elements.size() == 2 && r.elements[0].as_text(text) &&
                      r.elements[1].kind == resp::ReplyKind::kArray;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), next);
  if (!shaped || text.empty() || ec != std::errc() || end != text.data() + text.size()) {
    throw std::runtime_error("unexpected reply " + resp::describe(r));
  }
  keys.clear();
  for (const auto& k : r.elements[1].elements) {
    std::string name;
    if (!k.as_text(name)) throw std::runtime_error("unexpected key " + resp::describe(k));
    keys.push_back(std::move(name));
  }
  return next;
}

// The server's own machine: its snapshot file can be read where it says it is.
bool is_loopback(std::string_view host) {
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  if (host == "localhost" || host == "::1") return true;
  unsigned char addr[4];
  std::string text(host);
  return ::inet_pton(AF_INET, text.c_str(), addr) == 1 && addr[0] == 127;
}

std::optional<std::string> info_field(const std::string& info, std::string_view name) {
  for (std::size_t at = 0; at < info.size();) {
    auto end = info.find('\n', at);
    if (end == std::string::npos) end = info.size();
    std::string_view line(info.data() + at, end - at);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.size() > name.size() && line.starts_with(name) && line[name.size()] == ':') {
      return std::string(line.substr(name.size() + 1));
    }
    at = end + 1;
  }
  return std::nullopt;
}

// BGSAVE, then a copy of the file the server wrote: every database of the
// server at one moment, as the server's own snapshot holds it.
br::BackupResult rdb_snapshot(resp::Connection& conn, const br::BackupConfig& config, const br::ProgressSink& progress,
                              const br::CancelFlag& cancel, Clock::time_point start) {
  CancelWatch watch(conn, cancel);
  auto stop_if_cancelled = [&] {
    if (cancelled(cancel)) throw AppError(ErrorCode::BACKUP_005, "Backup cancelled");
  };
  auto ask = [&](const resp::Args& args) {
    try {
      resp::Reply r = conn.command(args);
      if (r.is_error()) throw AppError(ErrorCode::BACKUP_001, fmt::format("{} failed: {}", args.front(), r.str));
      return r;
    } catch (const resp::Error& e) {
      stop_if_cancelled();
      throw AppError(ErrorCode::BACKUP_001, fmt::format("{} failed: {}", args.front(), e.what()));
    }
  };
  auto config_value = [&](const char* name) {
    const resp::Reply r = ask({"CONFIG", "GET", name});
    std::string value;
    if (r.kind == resp::ReplyKind::kMap || r.kind == resp::ReplyKind::kArray) {
      if (r.elements.size() == 2 && r.elements[1].as_text(value)) return value;
    }
    throw AppError(ErrorCode::BACKUP_001, fmt::format("CONFIG GET {} failed: unexpected reply {}", name, resp::describe(r)));
  };
  auto persistence = [&] {
    std::string text;
    if (!ask({"INFO", "persistence"}).as_text(text)) {
      throw AppError(ErrorCode::BACKUP_001, "INFO persistence failed: unexpected reply");
    }
    return text;
  };
  const std::string dir = config_value("dir");
  const std::string name = config_value("dbfilename");
  const auto saves_before = info_field(persistence(), "rdb_saves").value_or("0");
  report(progress, progress_of(br::BackupRunStatus::Running, 10, "Asking the server for a snapshot (BGSAVE)...", elapsed_ms(start)));
  try {
    const resp::Reply r = conn.command({"BGSAVE"});
    // A save already under way ends in a snapshot as good as ours.
    if (r.is_error() && r.str.find("already in progress") == std::string::npos) {
      throw AppError(ErrorCode::BACKUP_001, fmt::format("BGSAVE failed: {}", r.str));
    }
  } catch (const resp::Error& e) {
    stop_if_cancelled();
    throw AppError(ErrorCode::BACKUP_001, fmt::format("BGSAVE failed: {}", e.what()));
  }
  for (;;) {
    stop_if_cancelled();
    const auto info = persistence();
    const bool running = info_field(info, "rdb_bgsave_in_progress").value_or("0") != "0";
    const auto saves = info_field(info, "rdb_saves").value_or("0");
    if (!running && saves != saves_before) break;
    if (!running && info_field(info, "rdb_last_bgsave_status").value_or("ok") != "ok") {
      throw AppError(ErrorCode::BACKUP_001, "The server could not write its snapshot (rdb_last_bgsave_status:err)");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  const std::string source = (fs::path(dir) / name).string();
  report(progress, progress_of(br::BackupRunStatus::Running, 60, "Copying " + source + "...", elapsed_ms(start)));
  std::ifstream in(source, std::ios::binary);
  if (!in) {
    throw AppError(ErrorCode::BACKUP_001, fmt::format("Cannot read the server's snapshot {}: {} (is the server in a "
                                                      "container or on another machine?)",
                                                      source, std::strerror(errno)));
  }
  std::optional<support::OutputFile> file;
  try {
    open_backup_file(file, config);
    std::vector<char> buffer(1 << 16);
    bool first = true;
    while (in) {
      stop_if_cancelled();
      in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
      const auto n = static_cast<std::size_t>(in.gcount());
      if (n == 0) break;
      if (first && (n < 5 || std::memcmp(buffer.data(), "REDIS", 5) != 0)) {
        throw AppError(ErrorCode::BACKUP_001, fmt::format("{} is not a Redis snapshot", source));
      }
      first = false;
      file->write(std::string_view(buffer.data(), n));
    }
    if (in.bad() || first) throw AppError(ErrorCode::BACKUP_001, fmt::format("Cannot read the server's snapshot {}", source));
    file->commit();
  } catch (const AppError& e) {
    if (e.is(ErrorCode::BACKUP_005)) throw;
    throw AppError(ErrorCode::BACKUP_001, fmt::format("Failed to write backup file: {}", e.message()));
  }
  file.reset();
  br::BackupResult result;
  result.success = true;
  result.output_path = config.output_path;
  result.file_size = size_or_zero(config.output_path);
  result.duration_ms = elapsed_ms(start);
  result.warning = "The snapshot holds every database of the server, not only the one chosen.";
  br::BackupProgress done = progress_of(br::BackupRunStatus::Success, 100, "Backup completed", result.duration_ms);
  done.bytes_processed = result.file_size;
  report(progress, done);
  return result;
}

br::BackupResult run_backup(const br::BackupConfig& config, const std::string& url,
                            const domain::ConnectionConfig& connection, const br::ProgressSink& progress,
                            const br::CancelFlag& cancel, Clock::time_point start) {
  const br::RedisBackupOptions options = config.redis.value_or(br::RedisBackupOptions{});
  const auto parts = RedisBackupClient::parse_url(url);
  report(progress, progress_of(br::BackupRunStatus::Running, 0, "Connecting to Redis...", elapsed_ms(start)));
  if (!options.database_number) throw AppError(ErrorCode::RES_003, kAllDatabases);
  // The snapshot is the server's own file: only a server on this machine lets us read it.
  if (options.method == br::RedisBackupMethod::RdbSnapshot && !is_loopback(parts.host)) {
    throw AppError(ErrorCode::RES_003,
                   "RDB snapshot backup is only supported for local Redis instances. Use key-level backup for remote "
                   "connections.");
  }
  auto conn = connect(RedisBackupClient::database_url(parts, *options.database_number), connection,
                      ErrorCode::BACKUP_001);
  if (options.method == br::RedisBackupMethod::RdbSnapshot) return rdb_snapshot(*conn, config, progress, cancel, start);
  const std::string pattern = options.key_pattern.value_or("*");
  const std::vector<std::string> types =
      options.key_types && !options.key_types->empty() ? *options.key_types : std::vector<std::string>{};

  // Owner-only from its first byte, and in place only once complete.
  std::optional<support::OutputFile> file;
  try {
    open_backup_file(file, config);
  } catch (const AppError& e) {
    throw AppError(ErrorCode::BACKUP_001, fmt::format("Failed to write backup file: {}", e.message()));
  }
  auto write = [&file](std::string_view bytes) {
    try {
      file->write(bytes);
    } catch (const AppError& e) {
      throw AppError(ErrorCode::BACKUP_001, fmt::format("Failed to write backup file: {}", e.message()));
    }
  };

  CancelWatch watch(*conn, cancel);
  auto stop_if_cancelled = [&] {
    if (cancelled(cancel)) throw AppError(ErrorCode::BACKUP_005, "Backup cancelled");
  };
  KeyFileWriter writer;
  Capture seen;
  std::vector<std::string> keys;
  std::uint64_t cursor = 0;
  std::string buffer;
  do {
    stop_if_cancelled();
    try {
      cursor = scan_page(*conn, cursor, pattern, keys);
    } catch (const std::exception& e) {
      stop_if_cancelled();
      throw AppError(ErrorCode::BACKUP_001, fmt::format("SCAN failed: {}", e.what()));
    }
    buffer.clear();
    // Each page's commands go in one write (TYPE for the filter, then DUMP and
    // PTTL per key): a round trip per key would make the backup wait on the
    // network, not the server. The replies are read exactly as single commands'.
    std::size_t pending = keys.size();  // keys not accounted for if the connection goes
    bool counted = false;               // whether `pending` keys were already counted as considered
    try {
      std::vector<const std::string*> chosen;
      if (!types.empty()) {
        std::vector<resp::Args> ask;
        for (const auto& key : keys) ask.push_back({"TYPE", key});
        const auto replies = conn->pipeline(ask);
        for (std::size_t i = 0; i < keys.size(); ++i) {
          std::string type;
          if (replies[i].is_error() || !replies[i].as_text(type)) {
            ++seen.considered;
            ++seen.uncaptured;
          } else if (std::find(types.begin(), types.end(), type) != types.end()) {
            chosen.push_back(&keys[i]);
          }
        }
      } else {
        for (const auto& key : keys) chosen.push_back(&key);
      }
      seen.considered += chosen.size();
      pending = chosen.size();
      counted = true;
      std::vector<resp::Args> ask;
      for (const std::string* key : chosen) {
        ask.push_back({"DUMP", *key});
        if (options.include_ttl) ask.push_back({"PTTL", *key});
      }
      const auto replies = ask.empty() ? std::vector<resp::Reply>{} : conn->pipeline(ask);
      pending = 0;
      const std::size_t step = options.include_ttl ? 2 : 1;
      for (std::size_t i = 0; i < chosen.size(); ++i) {
        const resp::Reply& dump = replies[i * step];
        if (dump.is_error() || (dump.kind != resp::ReplyKind::kNil && dump.kind != resp::ReplyKind::kBulkString)) {
          ++seen.uncaptured;
          continue;
        }
        KeyBackupEntry entry{*chosen[i], {}, -1};
        lib::base64::encode_into(entry.data, std::span(reinterpret_cast<const std::uint8_t*>(dump.str.data()),
                                                       dump.str.size()));
        if (options.include_ttl) {
          const resp::Reply& ttl = replies[i * step + 1];
          std::int64_t ms = 0;
          if (ttl.kind == resp::ReplyKind::kInteger && ttl.as_integer(ms)) {
            entry.ttl = ms;
          } else {
            ++seen.uncaptured;
          }
        }
        buffer += writer.entry(entry);
      }
    } catch (const resp::Error&) {
      // The connection is gone: a cancel, or the server went away (the next SCAN says so).
      stop_if_cancelled();
      if (!counted) seen.considered += pending;
      seen.uncaptured += pending;
    }
    write(buffer);
    br::BackupProgress p = progress_of(br::BackupRunStatus::Running, cursor != 0 ? 50.0f : 95.0f,
                                       fmt::format("Exported {} keys...", seen.considered), elapsed_ms(start));
    p.objects_completed = clamp32(seen.considered);
    report(progress, p);
  } while (cursor != 0);
  stop_if_cancelled();
  write(writer.finish());
  try {
    file->commit();
  } catch (const AppError& e) {
    throw AppError(ErrorCode::BACKUP_001, fmt::format("Failed to write backup file: {}", e.message()));
  }
  file.reset();

  br::BackupResult result;
  result.success = seen.uncaptured == 0;
  result.output_path = config.output_path;
  result.file_size = size_or_zero(config.output_path);
  result.duration_ms = elapsed_ms(start);
  // SCAN and DUMP see each key at its own moment: never one point in time.
  result.warning = kNotASnapshot;
  if (seen.uncaptured > 0) {
    result.warning = fmt::format("{} key(s) could not be captured (TYPE/PTTL/DUMP failed). {}", seen.uncaptured,
                                 kNotASnapshot);
    result.failed_count = clamp32(seen.uncaptured);
  }
  br::BackupProgress done = progress_of(result.success ? br::BackupRunStatus::Success : br::BackupRunStatus::Failed,
                                        100, "Backup completed", result.duration_ms);
  done.bytes_processed = result.file_size;
  report(progress, done);
  return result;
}

// Eight bytes a step through eight tables (slicing-by-8): every payload is
// checked before the first change, so this sits on the restore's path.
std::uint64_t crc64_jones(std::span<const std::uint8_t> bytes) {
  using Tables = std::array<std::array<std::uint64_t, 256>, 8>;
  static const Tables table = [] {
    Tables t{};
    for (std::uint64_t i = 0; i < 256; ++i) {
      std::uint64_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) != 0 ? (c >> 1) ^ 0x95AC9329AC4BC9B5ULL : c >> 1;
      t[0][i] = c;
    }
    for (std::size_t k = 1; k < 8; ++k) {
      for (std::size_t i = 0; i < 256; ++i) t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFF];
    }
    return t;
  }();
  std::uint64_t crc = 0;
  const std::uint8_t* p = bytes.data();
  std::size_t n = bytes.size();
  for (; n >= 8; n -= 8, p += 8) {
    std::uint64_t word = 0;
    for (int k = 7; k >= 0; --k) word = (word << 8) | p[k];
    crc ^= word;
    crc = table[7][crc & 0xFF] ^ table[6][(crc >> 8) & 0xFF] ^ table[5][(crc >> 16) & 0xFF] ^
          table[4][(crc >> 24) & 0xFF] ^ table[3][(crc >> 32) & 0xFF] ^ table[2][(crc >> 40) & 0xFF] ^
          table[1][(crc >> 48) & 0xFF] ^ table[0][crc >> 56];
  }
  for (; n > 0; --n, ++p) crc = table[0][(crc ^ *p) & 0xFF] ^ (crc >> 8);
  return crc;
}

// Why a DUMP payload cannot be restored, checked the way RESTORE will: the
// value, a 2-byte format version and the 8-byte checksum of both.
std::optional<std::string> payload_fault(std::span<const std::uint8_t> payload) {
  if (payload.size() < 10) return "the DUMP payload is too short";
  std::uint64_t stored = 0;
  for (int i = 7; i >= 0; --i) stored = (stored << 8) | payload[payload.size() - 8 + static_cast<std::size_t>(i)];
  if (crc64_jones(payload.first(payload.size() - 8)) != stored) return "the DUMP payload's checksum does not match";
  return std::nullopt;
}

// Why one entry cannot be restored, found before the first change so a damaged
// file never gets as far as the flush.
void check_entry(const KeyBackupEntry& e, std::uint64_t index, std::vector<std::uint8_t>& payload) {
  std::string why;
  if (!lib::base64::decode(e.data, payload, why)) {
    throw br::mark_target(AppError(ErrorCode::BACKUP_002, fmt::format("Base64 decode failed: {} (entry {}, key '{}')",
                                                                       why, index + 1, e.key)),
                          br::TargetChange::Unchanged);
  }
  if (const auto fault = payload_fault(payload)) {
    throw br::mark_target(AppError(ErrorCode::BACKUP_002, fmt::format("Entry {} (key '{}') cannot be restored: {}",
                                                                       index + 1, e.key, *fault)),
                          br::TargetChange::Unchanged);
  }
}

// The length of the start of `p` holding no quote, backslash or control
// character: eight bytes a step (a payload is a long run of such bytes).
std::size_t plain_run(const char* p, std::size_t n) {
  constexpr std::uint64_t ones = 0x0101010101010101ULL;
  constexpr std::uint64_t highs = 0x8080808080808080ULL;
  auto has_zero = [](std::uint64_t x) { return (x - ones) & ~x & highs; };
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, p + i, 8);
    // Any byte below 0x20 (the high bit set by the borrow), a quote or a backslash.
    if (((w - 0x20 * ones) & ~w & highs) | has_zero(w ^ ('"' * ones)) | has_zero(w ^ ('\\' * ones))) break;
  }
  while (i < n && p[i] != '"' && p[i] != '\\' && static_cast<unsigned char>(p[i]) >= 0x20) ++i;
  return i;
}

// An entry as the backup writes it, read without building a document: the
// three members once each, in any order, strings with the short escapes only.
// Nothing for anything else, which the strict reader then reads (and names
// what is wrong with it). `used`: the bytes up to the closing brace, where it
// stops (a cut entry is nothing, so it may be tried on whatever is buffered).
std::optional<KeyBackupEntry> quick_entry(std::string_view t, std::size_t& used) {
  std::size_t i = 0;
  auto at = [&t](std::size_t k) { return k < t.size() ? t[k] : '\0'; };
  auto blank = [&] {
    while (at(i) == ' ' || at(i) == '\t' || at(i) == '\n' || at(i) == '\r') ++i;
  };
  auto text = [&](std::string& out) {
    if (at(i) != '"') return false;
    ++i;
    out.clear();
    while (true) {
      const std::size_t run = i < t.size() ? i + plain_run(t.data() + i, t.size() - i) : i;
      out.append(t.substr(i, run - i));
      i = run;
      const char c = at(i);
      if (c == '"') {
        ++i;
        return true;
      }
      if (c != '\\') return false;
      switch (at(i + 1)) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        default: return false;
      }
      i += 2;
    }
  };
  auto integer = [&](std::int64_t& out) {
    const std::size_t begin = i;
    if (at(i) == '-') ++i;
    if (at(i) == '0') {
      ++i;
    } else if (at(i) >= '1' && at(i) <= '9') {
      while (at(i) >= '0' && at(i) <= '9') ++i;
    } else {
      return false;
    }
    if (at(i) == '.' || at(i) == 'e' || at(i) == 'E' || (at(i) >= '0' && at(i) <= '9')) return false;
    const auto [end, ec] = std::from_chars(t.data() + begin, t.data() + i, out);
    return ec == std::errc() && end == t.data() + i;
  };
  KeyBackupEntry e;
  bool key = false, data = false, ttl = false;
  std::string name;
  blank();
  if (at(i) != '{') return std::nullopt;
  ++i;
  for (int member = 0; member < 3; ++member) {
    blank();
    if (!text(name)) return std::nullopt;
    blank();
    if (at(i) != ':') return std::nullopt;
    ++i;
    blank();
    bool read = false;
    if (name == "key" && !key) {
      read = key = text(e.key);
    } else if (name == "data" && !data) {
      read = data = text(e.data);
    } else if (name == "ttl" && !ttl) {
      read = ttl = integer(e.ttl);
    }
    if (!read) return std::nullopt;
    blank();
    if (member < 2) {
      if (at(i) != ',') return std::nullopt;
      ++i;
    }
  }
  if (at(i) != '}') return std::nullopt;
  used = i + 1;
  return e;
}

// Reads a key-level file one entry at a time: the outer list is followed here
// and each entry's own text goes through the strict reader, so memory holds one
// entry whatever the file's size, and failures name their line and column in
// the file as a reading of the whole text would.
class KeyFileReader {
 public:
  /// Reads the open file `fd` from its start, by position (its offset is left
  /// alone); the caller keeps it open.
  explicit KeyFileReader(int fd) : fd_(fd), buffer_(kChunk + 4, '\0') {}
  KeyFileReader(const KeyFileReader&) = delete;
  KeyFileReader& operator=(const KeyFileReader&) = delete;

  /// The next entry; nothing after the closing bracket. Throws json::JsonError
  /// for the file's text, AppError BACKUP_002 when it cannot be read.
  std::optional<KeyBackupEntry> next() {
    using support::json::JsonError;
    using support::json::JsonErrorKind;
    switch (state_) {
      case State::Start: {
        skip_blank();
        if (peek() < 0) throw syntax("EOF while parsing a value", true);
        if (peek() != '[') {
          // Not a list: the strict reader says what it is instead.
          const auto at = here();
          const std::string text = value_text();
          located(at, [&] { support::json::decode_text<std::vector<KeyBackupEntry>>(text); });
          throw syntax("expected value", false);
        }
        advance();
        skip_blank();
        if (peek() == ']') return close();
        if (peek() < 0) throw syntax("EOF while parsing a list", true);
        state_ = State::Next;
        return entry();
      }
      case State::Next: {
        skip_blank();
        const int c = peek();
        if (c == ']') return close();
        if (c < 0) throw syntax("EOF while parsing a list", true);
        if (c != ',') throw syntax("expected `,` or `]`", false);
        advance();
        skip_blank();
        if (peek() == ']') throw syntax("trailing comma", false);
        if (peek() < 0) throw syntax("EOF while parsing a value", true);
        return entry();
      }
      case State::Done:
        break;
    }
    return std::nullopt;
  }

 private:
  static constexpr std::size_t kChunk = 64 * 1024;
  enum class State : std::uint8_t { Start, Next, Done };

  static AppError read_failure(const std::string& why) {
    return AppError(ErrorCode::BACKUP_002, fmt::format("Failed to read backup file: {}", why));
  }

  // Line from 1; column counts the bytes of the line up to and including the
  // next byte.
  support::json::TextPosition here() const { return {line_, column_ + 1}; }

  support::json::JsonError syntax(const char* what, bool at_end) const {
    return support::json::JsonError(support::json::JsonErrorKind::Syntax, what, {}, support::json::ErrorAnchor::Value,
                                    support::json::TextPosition{line_, at_end ? column_ : column_ + 1});
  }

  std::optional<KeyBackupEntry> close() {
    advance();
    skip_blank();
    if (peek() >= 0) {
      throw support::json::JsonError(support::json::JsonErrorKind::TrailingCharacters, "trailing characters", {},
                                     support::json::ErrorAnchor::Value, here());
    }
    state_ = State::Done;
    return std::nullopt;
  }

  KeyBackupEntry entry() {
    // Most entries lie whole in the buffer: read there, without a copy first.
    std::size_t used = 0;
    if (peek() == '{') {
      const char* begin = buffer_.data() + pos_;
      if (auto quick = quick_entry(std::string_view(begin, usable_ - pos_), used)) {
        consume(begin, begin + used);
        return std::move(*quick);
      }
    }
    const auto at = here();
    const std::string text = value_text();
    if (auto quick = quick_entry(text, used); quick && used == text.size()) return std::move(*quick);
    KeyBackupEntry e;
    located(at, [&] { e = support::json::decode_text<KeyBackupEntry>(text); });
    return e;
  }

  // Runs `read` on a value's text that starts at `at` in the file, placing a
  // failure's position in the file rather than in the value.
  template <class F>
  static void located(support::json::TextPosition at, F&& read) {
    try {
      read();
    } catch (const support::json::JsonError& e) {
      if (!e.position()) throw;
      const auto p = *e.position();
      throw e.at(p.line <= 1 ? support::json::TextPosition{at.line, at.column - 1 + p.column}
                             : support::json::TextPosition{at.line + p.line - 1, p.column});
    }
  }

  // The bytes of the value that starts here: a list or object to its matching
  // bracket, a string to its closing quote, anything else to the next
  // delimiter. A value cut by the end of the file is handed over as it is, for
  // the strict reader to name.
  std::string value_text() {
    std::string out;
    int c = peek();
    if (c == '{' || c == '[' || c == '"') {
      int depth = 0;
      bool in_string = false;
      bool escaped = false;
      while (peek() >= 0) {
        const char* begin = buffer_.data() + pos_;
        const char* end = buffer_.data() + usable_;
        const char* p = begin;
        bool whole = false;
        for (; p < end && !whole; ++p) {
          if (in_string && !escaped) {
            // A payload is one long string: jump to its next quote or backslash.
            const auto left = static_cast<std::size_t>(end - p);
            const char* quote = static_cast<const char*>(std::memchr(p, '"', left));
            const char* slash = static_cast<const char*>(
                std::memchr(p, '\\', quote != nullptr ? static_cast<std::size_t>(quote - p) : left));
            p = slash != nullptr ? slash : quote != nullptr ? quote : end - 1;
            if (slash == nullptr && quote == nullptr) continue;
          }
          const char ch = *p;
          if (in_string) {
            if (escaped) {
              escaped = false;
            } else if (ch == '\\') {
              escaped = true;
            } else if (ch == '"') {
              in_string = false;
              whole = depth == 0;
            }
          } else if (ch == '"') {
            in_string = true;
          } else if (ch == '{' || ch == '[') {
            ++depth;
          } else if ((ch == '}' || ch == ']') && --depth == 0) {
            whole = true;
          }
        }
        out.append(begin, static_cast<std::size_t>(p - begin));
        consume(begin, p);
        if (whole) break;
      }
      return out;
    }
    while ((c = peek()) >= 0 && c != ',' && c != ']' && c != '}' && c != ' ' && c != '\t' && c != '\n' && c != '\r') {
      out += static_cast<char>(c);
      advance();
    }
    if (out.empty() && c >= 0) {
      out += static_cast<char>(c);
      advance();
    }
    return out;
  }

  // Moves past the buffered bytes [begin, end), keeping the line and column.
  void consume(const char* begin, const char* end) {
    const auto n = static_cast<std::size_t>(end - begin);
    if (const void* last = ::memrchr(begin, '\n', n); last != nullptr) {
      line_ += static_cast<std::size_t>(std::count(begin, end, '\n'));
      column_ = static_cast<std::size_t>(end - static_cast<const char*>(last)) - 1;
    } else {
      column_ += n;
    }
    pos_ += n;
  }

  void skip_blank() {
    for (int c = peek(); c == ' ' || c == '\t' || c == '\n' || c == '\r'; c = peek()) advance();
  }

  int peek() {
    if (pos_ == usable_ && !fill()) return -1;
    return static_cast<unsigned char>(buffer_[pos_]);
  }

  void advance() {
    if (buffer_[pos_++] == '\n') {
      ++line_;
      column_ = 0;
    } else {
      ++column_;
    }
  }

  // Reads the next chunk. A character cut by the chunk's end waits for the
  // next one, so every chunk handed over is checked as whole UTF-8.
  bool fill() {
    if (eof_) return false;
    const std::size_t carried = len_ - usable_;
    std::memmove(buffer_.data(), buffer_.data() + usable_, carried);
    len_ = carried;
    pos_ = usable_ = 0;
    std::size_t n = 0;
    while (n < kChunk) {
      const ssize_t got = ::pread(fd_, buffer_.data() + len_ + n, kChunk - n, static_cast<off_t>(offset_ + n));
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) throw read_failure(std::strerror(errno));
      if (got == 0) {
        eof_ = true;
        break;
      }
      n += static_cast<std::size_t>(got);
    }
    offset_ += n;
    len_ += n;
    usable_ = eof_ ? len_ : whole_characters(len_);
    if (!br::is_valid_utf8(std::string_view(buffer_.data(), usable_))) {
      throw read_failure("stream did not contain valid UTF-8");
    }
    if (usable_ == 0 && !eof_) return fill();
    return usable_ > 0;
  }

  // The length of the buffer's first `n` bytes without a trailing character
  // whose last bytes are still to come.
  std::size_t whole_characters(std::size_t n) const {
    for (std::size_t back = 1; back <= 3 && back <= n; ++back) {
      const auto b = static_cast<unsigned char>(buffer_[n - back]);
      if ((b & 0xC0) == 0x80) continue;  // a continuation byte: look further back
      const std::size_t need = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
      return need > back ? n - back : n;
    }
    return n;
  }

  int fd_;
  std::uint64_t offset_ = 0;
  std::string buffer_;
  std::size_t pos_ = 0;
  std::size_t usable_ = 0;
  std::size_t len_ = 0;
  bool eof_ = false;
  std::size_t line_ = 1;
  std::size_t column_ = 0;
  State state_ = State::Start;
};

AppError parse_failure(const std::exception& e) {
  return AppError(ErrorCode::BACKUP_002, fmt::format("Failed to parse backup file: {}", e.what()));
}

// What the first reading made of a run of entries: the first entry that
// cannot be restored, the first entry of the newest format, and the run's
// RESTOREs as records of the private copy.
struct FileCheck {
  std::optional<AppError> fault;
  unsigned newest_version = 0;
  bool any = false;
  std::optional<std::pair<std::string, std::vector<std::uint8_t>>> newest;
  std::string records;

  /// Takes in the check of the entries that follow these (their records are
  /// written out on their own).
  void add(FileCheck& later) {
    if (!fault) fault = std::move(later.fault);
    if (later.any && (!any || later.newest_version > newest_version)) {
      newest_version = later.newest_version;
      newest = std::move(later.newest);
    }
    any = any || later.any;
  }
};

// Entries read before the first are checked together on another thread.
constexpr std::size_t kCheckBatch = 4096;
constexpr std::size_t kCheckBatchBytes = 4 * 1024 * 1024;
// Runs checked at once: the reading does not wait for a slower check.
constexpr std::size_t kCheckers = 3;

// How each entry becomes its command.
struct CommandForm {
  bool keep_ttl = false;
  bool replace = false;
  bool keep_newest = false;
};

// A record of the private copy: the key's and the command's sizes (native
// order: only this process reads it), the key, the command.
constexpr std::size_t kRecordHeader = 8;

// Notes a checked entry (its payload in `payload`) and appends its record.
void add_checked(FileCheck& out, const KeyBackupEntry& e, const std::vector<std::uint8_t>& payload,
                 const CommandForm& form) {
  const unsigned version = payload[payload.size() - 10] | (payload[payload.size() - 9] << 8);
  if (!out.any || version > out.newest_version) {
    out.newest_version = version;
    if (form.keep_newest) out.newest.emplace(e.key, payload);
    out.any = true;
  }
  const std::size_t at = out.records.size();
  out.records.append(kRecordHeader, '\0');
  out.records.append(e.key);
  const std::size_t command_at = out.records.size();
  char ttl[24];
  const auto ttl_end = std::to_chars(ttl, ttl + sizeof ttl, form.keep_ttl && e.ttl > 0 ? e.ttl : 0).ptr;
  const std::string_view value(reinterpret_cast<const char*>(payload.data()), payload.size());
  const std::string_view ttl_text(ttl, static_cast<std::size_t>(ttl_end - ttl));
  if (form.replace) {
    resp::append_words(out.records, {"RESTORE", e.key, ttl_text, value, "REPLACE"});
  } else {
    resp::append_words(out.records, {"RESTORE", e.key, ttl_text, value});
  }
  const auto sizes = std::array<std::uint32_t, 2>{static_cast<std::uint32_t>(e.key.size()),
                                                  static_cast<std::uint32_t>(out.records.size() - command_at)};
  std::memcpy(out.records.data() + at, sizes.data(), kRecordHeader);
}

// Checks entries `first`... of the file and builds their RESTOREs from the very
// payloads it checked; stops at the first that cannot be restored.
FileCheck check_batch(std::vector<KeyBackupEntry> entries, std::uint64_t first, CommandForm form) {
  FileCheck out;
  std::vector<std::uint8_t> payload;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    try {
      check_entry(entries[i], first + i, payload);
    } catch (const AppError& bad) {
      out.fault = bad;
      out.records.clear();
      return out;
    }
    add_checked(out, entries[i], payload, form);
  }
  return out;
}

// The reading of a file as the backup writes it, in pieces cut between
// entries (after a brace that a comma and a line break follow), each read and
// checked whole on a thread of its own. Anything else, or any fault, leaves the file to the
// one-thread reading, which names what is wrong.
enum class Token : std::uint8_t { None, Open, Entry, Comma, Close };

// Whether `b` may follow `a` in a list of entries.
bool may_follow(Token a, Token b) {
  switch (a) {
    case Token::None: return b == Token::Open;
    case Token::Open: return b == Token::Entry || b == Token::Close;
    case Token::Entry: return b == Token::Comma || b == Token::Close;
    case Token::Comma: return b == Token::Entry;
    case Token::Close: return false;
  }
  return false;
}

struct PieceCheck {
  bool plain = false;  // read whole in the backup's own form
  Token first = Token::None;
  Token last = Token::None;
  std::uint64_t entries = 0;
  FileCheck check;
};

PieceCheck check_piece(std::string text, CommandForm form) {
  PieceCheck out;
  if (!br::is_valid_utf8(text)) return out;
  std::vector<std::uint8_t> payload;
  std::size_t i = 0;
  auto token = [&](Token t) {
    if (out.first == Token::None) {
      out.first = t;
    } else if (!may_follow(out.last, t)) {
      return false;
    }
    out.last = t;
    return true;
  };
  while (true) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\n' || text[i] == '\t' || text[i] == '\r')) ++i;
    if (i == text.size()) break;
    const char c = text[i];
    if (c == '[' || c == ']' || c == ',') {
      if (!token(c == '[' ? Token::Open : c == ']' ? Token::Close : Token::Comma)) return out;
      ++i;
      continue;
    }
    std::size_t used = 0;
    auto e = c == '{' ? quick_entry(std::string_view(text).substr(i), used) : std::nullopt;
    if (!e || !token(Token::Entry)) return out;
    try {
      check_entry(*e, 0, payload);
    } catch (const AppError&) {
      return out;
    }
    add_checked(out.check, *e, payload, form);
    ++out.entries;
    i += used;
  }
  out.plain = true;
  return out;
}

constexpr std::size_t kPiece = 1024 * 1024;
// A piece with no line break in this much is not of the backup's form.
constexpr std::size_t kLongestLine = 8 * 1024 * 1024;
constexpr std::size_t kPieceCheckers = 4;

// RESTOREs are written in batches while up to a window of replies is still
// to be read: the server never waits for a round trip, and neither side holds
// more than a window of commands.
constexpr std::size_t kRestoreBatch = 256;
constexpr std::size_t kRestoreWindow = 8192;
// Large values: a batch is sent as soon as it holds this much, and no more than
// this many bytes of commands wait for their replies.
constexpr std::size_t kRestoreBatchBytes = 256 * 1024;
constexpr std::size_t kRestoreWindowBytes = 16 * 1024 * 1024;

AppError unchanged(std::string message) {
  return br::mark_target(AppError(ErrorCode::BACKUP_002, std::move(message)), br::TargetChange::Unchanged);
}

// The file's size and times: a write through any link or descriptor moves its
// modification and change times.
struct Stamp {
  off_t size = 0;
  std::int64_t mtime = 0;
  std::int64_t ctime = 0;
  bool operator==(const Stamp&) const = default;
};

std::int64_t nanoseconds(const timespec& t) { return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec; }

Stamp stamp_of(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw unchanged(fmt::format("Failed to read backup file: {}", std::strerror(errno)));
  return {st.st_size, nanoseconds(st.st_mtim), nanoseconds(st.st_ctim)};
}

// The stamp once the clock the kernel stamps writes with has moved past it, so
// that any later write gives the file other times. A file written to all the
// while is refused (after about a second).
Stamp settled_stamp(int fd) {
  for (int tries = 0; tries < 1000; ++tries) {
    const Stamp s = stamp_of(fd);
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
    const std::int64_t latest = std::max(s.mtime, s.ctime);
    // A time far ahead of the clock is never met by a write's.
    if (nanoseconds(now) > latest || latest - nanoseconds(now) > 1000000000) {
      if (stamp_of(fd) == s) return s;
      continue;
    }
    const timespec tick{0, 1000000};
    ::nanosleep(&tick, nullptr);
  }
  throw unchanged("The backup file is being written to; nothing was restored");
}

// A file of ours with no name, so nothing outside this process can open or
// change it: the copy the restore sends from. Where the file system has no
// unnamed files, a fresh owner-only name is removed as soon as it is made.
int private_file(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
  int error = errno;
  if (error == EOPNOTSUPP || error == EISDIR || error == EINVAL) {
    std::string name = (fs::path(dir) / ".quorvelin-restore-XXXXXX").string();
    fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd >= 0) {
      ::unlink(name.c_str());
      return fd;
    }
    error = errno;
  }
  throw unchanged(fmt::format("Failed to make the restore's private copy in {}: {}", dir, std::strerror(error)));
}

void write_copy(int fd, std::string_view bytes, const std::string& dir) {
  if (const int error = support::write_all(fd, bytes)) {
    throw unchanged(fmt::format("Failed to write the restore's private copy in {}: {}", dir, std::strerror(error)));
  }
}

// The private copy could not be read back.
struct CopyUnreadable {
  std::string why;
};

// Reads the private copy's records in order, a large piece at a time.
class RecordReader {
 public:
  explicit RecordReader(int fd) : fd_(fd) {}

  /// The next record's key and command, valid until the next call; false at the end.
  bool next(std::string_view& key, std::string_view& command) {
    if (!have(kRecordHeader)) return false;
    std::array<std::uint32_t, 2> sizes{};
    std::memcpy(sizes.data(), buffer_.data() + pos_, kRecordHeader);
    const std::size_t whole = kRecordHeader + sizes[0] + sizes[1];
    if (!have(whole)) throw CopyUnreadable{"it ends inside a record"};
    key = std::string_view(buffer_.data() + pos_ + kRecordHeader, sizes[0]);
    command = std::string_view(buffer_.data() + pos_ + kRecordHeader + sizes[0], sizes[1]);
    pos_ += whole;
    return true;
  }

 private:
  static constexpr std::size_t kPiece = 1024 * 1024;

  // At least `n` bytes from `pos_` in the buffer; false at the end of the copy.
  bool have(std::size_t n) {
    if (buffer_.size() - pos_ >= n) return true;
    buffer_.erase(0, pos_);
    pos_ = 0;
    while (buffer_.size() < n) {
      const std::size_t before = buffer_.size();
      buffer_.resize(before + std::max(kPiece, n - before));
      const ssize_t got = ::pread(fd_, buffer_.data() + before, buffer_.size() - before, offset_);
      if (got < 0 && errno == EINTR) {
        buffer_.resize(before);
        continue;
      }
      if (got < 0) throw CopyUnreadable{std::strerror(errno)};
      buffer_.resize(before + static_cast<std::size_t>(got));
      offset_ += got;
      if (got == 0) break;
    }
    if (buffer_.size() - pos_ >= n) return true;
    if (buffer_.size() != pos_) throw CopyUnreadable{"it ends inside a record"};
    return false;
  }

  int fd_;
  off_t offset_ = 0;
  std::string buffer_;
  std::size_t pos_ = 0;
};

// An empty database of the server other than `target`, the highest free one,
// for a flush-restore to fill before the swap. Refused, with nothing changed,
// when there is none (or the server has only one).
unsigned empty_database(resp::Connection& conn, unsigned target, const br::CancelFlag& cancel) {
  std::int64_t count = 16;
  try {
    const resp::Reply r = conn.command({"CONFIG", "GET", "databases"});
    std::string text;
    if ((r.kind == resp::ReplyKind::kMap || r.kind == resp::ReplyKind::kArray) && r.elements.size() == 2 &&
        r.elements[1].as_text(text)) {
      count = std::max<std::int64_t>(std::atoll(text.c_str()), 1);
    }
  } catch (const resp::Error&) {
    if (cancelled(cancel)) throw AppError(ErrorCode::BACKUP_005, "Backup cancelled");
  }
  for (std::int64_t i = count - 1; i >= 0; --i) {
    if (static_cast<unsigned>(i) == target) continue;
    try {
      conn.checked({"SELECT", std::to_string(i)});
      std::int64_t size = -1;
      if (conn.checked({"DBSIZE"}).as_integer(size) && size == 0) return static_cast<unsigned>(i);
    } catch (const resp::Error& e) {
      if (cancelled(cancel)) throw AppError(ErrorCode::BACKUP_005, "Backup cancelled");
      throw unchanged(fmt::format("Flush before restore fills another, empty database of the server and then swaps "
                                  "it with the target, but database {} cannot be used ({}); nothing was flushed or "
                                  "restored",
                                  i, e.what()));
    }
  }
  throw unchanged(fmt::format("Flush before restore fills another, empty database of the server and then swaps it "
                              "with the target, but none of the server's other {} database(s) is empty; nothing was "
                              "flushed or restored",
                              count - 1));
}

// Removes the keys a stopped flush-restore put into the scratch database (only
// those: another client's keys there stay). Says what it could not remove.
std::optional<std::string> empty_scratch(const std::string& url, const domain::ConnectionConfig& connection,
                                         unsigned scratch, int copy) {
  try {
    auto conn = connect(RedisBackupClient::database_url(RedisBackupClient::parse_url(url), scratch), connection,
                        ErrorCode::BACKUP_002);
    RecordReader records(copy);
    std::string_view key;
    std::string_view command;
    std::vector<resp::Args> batch;
    auto flush = [&] {
      if (!batch.empty()) conn->pipeline(batch);
      batch.clear();
    };
    while (records.next(key, command)) {
      batch.push_back({"UNLINK", std::string(key)});
      if (batch.size() == kRestoreBatch) flush();
    }
    flush();
    return std::nullopt;
  } catch (const CopyUnreadable& e) {
    return fmt::format("database {} may still hold some of the file's keys (the list of them could not be read: {})",
                       scratch, e.why);
  } catch (const std::exception& e) {
    return fmt::format("database {} may still hold some of the file's keys (removing them failed: {})", scratch,
                       e.what());
  }
}

// A flush-restore that stopped before its swap: the target was never touched.
AppError scratch_failure(AppError e, const std::string& url, const domain::ConnectionConfig& connection,
                         unsigned scratch, int copy) {
  const auto note = empty_scratch(url, connection, scratch, copy);
  const auto code = lib::error_code_from_str(e.code()).value_or(ErrorCode::BACKUP_002);
  std::string message = e.message() + "; nothing was flushed";
  if (note) message += "; " + *note;
  return br::mark_target(AppError(code, std::move(message)), br::TargetChange::Unchanged);
}

br::BackupResult run_restore(const br::RestoreConfig& config, const std::string& url,
                             const domain::ConnectionConfig& connection, const br::ProgressSink& progress, const br::CancelFlag& cancel,
                             Clock::time_point start) {
  const auto parts = RedisBackupClient::parse_url(url);
  if (!config.redis || !config.redis->target_database) throw AppError(ErrorCode::RES_003, kAllDatabases);
  const br::RedisRestoreOptions& options = *config.redis;
  auto conn = connect(RedisBackupClient::database_url(parts, *options.target_database), connection,
                      ErrorCode::BACKUP_002);
  report(progress, progress_of(br::BackupRunStatus::Running, 0, "Reading backup file...", elapsed_ms(start)));
  std::uint64_t n = 0;
  // The entry of the newest format (a payload's 2-byte version sits before its
  // checksum): a server older than the file that wrote it refuses it.
  std::optional<std::pair<std::string, std::vector<std::uint8_t>>> newest;
  unsigned newest_version = 0;
  // The file is read once, through one descriptor, never again by its name.
  const int file = ::open(config.input_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (file < 0) throw unchanged(fmt::format("Failed to read backup file: {}", std::strerror(errno)));
  struct Close {
    int fd;
    ~Close() { ::close(fd); }
  } closing{file};
  // What is sent comes only from our private copy, built from the very
  // payloads the check read: a later write into the file cannot reach it.
  const std::string dir = !config.scratch_dir.empty() ? config.scratch_dir : fs::temp_directory_path().string();
  const int copy = private_file(dir);
  const Close closing_copy{copy};
  const Stamp stamp = settled_stamp(file);
  const CommandForm form{options.restore_ttl, options.conflict_strategy == br::RedisConflictStrategy::Replace,
                         options.flush_before_restore};
  FileCheck check;
  bool checked = false;
  {
    // The backup's own form, in pieces checked at once on other threads, the
    // results taken in the file's order.
    std::deque<std::future<PieceCheck>> checking;
    Token last = Token::None;
    bool plain = true;
    auto take = [&] {
      PieceCheck piece = checking.front().get();
      checking.pop_front();
      if (!plain) return;
      if (!piece.plain || (piece.first != Token::None && !may_follow(last, piece.first))) {
        plain = false;
        return;
      }
      if (piece.first != Token::None) last = piece.last;
      n += piece.entries;
      check.add(piece.check);
      write_copy(copy, piece.check.records, dir);
    };
    std::string text;
    off_t offset = 0;
    bool end = false;
    try {
      while (plain && !end) {
        const std::size_t before = text.size();
        text.resize(before + kPiece);
        std::size_t got = 0;
        while (got < kPiece) {
          const ssize_t r = ::pread(file, text.data() + before + got, kPiece - got, offset);
          if (r < 0 && errno == EINTR) continue;
          if (r < 0) throw unchanged(fmt::format("Failed to read backup file: {}", std::strerror(errno)));
          if (r == 0) {
            end = true;
            break;
          }
          got += static_cast<std::size_t>(r);
          offset += r;
        }
        text.resize(before + got);
        std::string piece;
        if (end) {
          piece = std::move(text);
        } else {
          // After an entry's closing brace that a comma and a line break
          // follow: a line break lies outside every string, so the brace
          // closes an entry wherever the file is of the backup's form.
          const auto cut = text.rfind("},\n");
          if (cut == std::string::npos) {
            plain = text.size() < kLongestLine;
            continue;
          }
          piece.assign(text, 0, cut + 1);
          text.erase(0, cut + 1);
        }
        while (checking.size() >= kPieceCheckers) take();
        checking.push_back(std::async(std::launch::async, check_piece, std::move(piece), form));
      }
      while (!checking.empty()) take();
    } catch (...) {
      for (auto& c : checking) c.wait();
      throw;
    }
    checked = plain && last == Token::Close;
  }
  if (!checked) {
    // Read again on one thread, in any form JSON allows; this reading names
    // what is wrong with the file, if anything.
    check = FileCheck{};
    n = 0;
    if (::ftruncate(copy, 0) != 0 || ::lseek(copy, 0, SEEK_SET) != 0) {
      throw unchanged(fmt::format("Failed to write the restore's private copy in {}: {}", dir, std::strerror(errno)));
    }
    std::deque<std::future<FileCheck>> checking;  // in the file's order
    std::vector<KeyBackupEntry> batch;
    std::size_t batch_bytes = 0;
    auto take_check = [&] {
      FileCheck next = checking.front().get();
      checking.pop_front();
      check.add(next);
      if (!check.fault) write_copy(copy, next.records, dir);
    };
    auto hand_over = [&] {
      while (checking.size() >= kCheckers) take_check();
      if (batch.empty()) return;
      const std::uint64_t first = n - batch.size();
      checking.push_back(std::async(std::launch::async, check_batch, std::move(batch), first, form));
      batch = {};
      batch_bytes = 0;
    };
    auto abandon = [&] {
      for (auto& c : checking) c.wait();
    };
    try {
      KeyFileReader reader(file);
      while (auto e = reader.next()) {
        batch_bytes += e->key.size() + e->data.size();
        batch.push_back(std::move(*e));
        ++n;
        if (batch.size() == kCheckBatch || batch_bytes >= kCheckBatchBytes) hand_over();
      }
      hand_over();
      while (!checking.empty()) take_check();
    } catch (const support::json::JsonError& e) {
      abandon();
      throw br::mark_target(parse_failure(e), br::TargetChange::Unchanged);
    } catch (AppError& unreadable) {
      abandon();
      throw br::mark_target(std::move(unreadable), br::TargetChange::Unchanged);
    }
  }
  {
    if (check.fault) throw *check.fault;
    // Bytes written into the file while it was read may have been read half
    // old, half new: such a reading is no file at all.
    if (stamp_of(file) != stamp) {
      throw unchanged("The backup file was written to while it was checked; nothing was restored");
    }
    newest_version = check.newest_version;
    newest = std::move(check.newest);
  }

  CancelWatch watch(*conn, cancel);
  bool modified = false;
  bool flushed = false;
  // Errors once the database changed say that it may be half restored.
  auto fail = [&modified](ErrorCode code, std::string message) {
    if (modified) message = message.empty() ? kPartialWarning : message + " " + kPartialWarning;
    return br::mark_target(AppError(code, std::move(message)),
                           modified ? br::TargetChange::PartlyChanged : br::TargetChange::Unchanged);
  };
  if (options.flush_before_restore && newest) {
    // The server itself judges the newest payload before anything is flushed:
    // restored under a name of ours that expires in a second, then deleted.
    static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::random_device random;
    std::string probe = "quorvelin:restore-check:";
    for (int i = 0; i < 16; ++i) probe += kAlphabet[random() % (sizeof(kAlphabet) - 1)];
    const std::string value(newest->second.begin(), newest->second.end());
    try {
      conn->checked({"RESTORE", probe, "1000", value});
    } catch (const resp::Error& e) {
      if (cancelled(cancel)) throw AppError(ErrorCode::BACKUP_005, "Backup cancelled");
      throw br::mark_target(
          AppError(ErrorCode::BACKUP_002,
                   fmt::format("The server refuses the file's entries (key '{}', format version {}: {}); nothing "
                               "was flushed or restored",
                               newest->first, newest_version, e.what())),
          br::TargetChange::Unchanged);
    }
    try {
      conn->checked({"DEL", probe});
    } catch (const resp::Error&) {
      // It expires within the second anyway.
    }
  }
  newest.reset();
  // A flush-restore goes into an empty database of the server first and is
  // swapped with the target only once every key went in: until then the
  // target keeps its keys, whatever stops the restore.
  std::optional<unsigned> scratch;
  if (options.flush_before_restore) {
    scratch = empty_database(*conn, *options.target_database, cancel);
    try {
      conn->checked({"SELECT", std::to_string(*scratch)});
    } catch (const resp::Error& e) {
      if (cancelled(cancel)) throw AppError(ErrorCode::BACKUP_005, "Backup cancelled");
      throw unchanged(fmt::format("SELECT {} failed: {}", *scratch, e.what()));
    }
  }
  std::uint64_t restored = 0;
  std::uint64_t failed = 0;
  std::uint64_t done = 0;  // replies handled
  std::vector<std::string> failures;
  // "error" stops at the first refused key, so no later key may already be on
  // its way: one command at a time there.
  const bool one_by_one = options.conflict_strategy == br::RedisConflictStrategy::Error;
  const std::size_t batch = one_by_one ? 1 : kRestoreBatch;
  const std::size_t window = one_by_one ? 0 : kRestoreWindow;
  std::deque<std::pair<std::string, std::size_t>> in_flight;  // the keys sent and their commands' sizes, in order
  std::size_t in_flight_bytes = 0;
  auto lost = [&](const resp::Error& err) {
    // The commands still in flight may have been applied; without a connection
    // every later key would fail too: stop here.
    modified = !scratch;
    if (cancelled(cancel)) return fail(ErrorCode::BACKUP_005, "Backup cancelled");
    return fail(ErrorCode::BACKUP_002, fmt::format("Failed to RESTORE key '{}': {}", in_flight.front().first, err.what()));
  };
  // A report per 100 keys, at most about 200 in all: each is an event the window draws.
  const std::uint64_t report_every = std::max<std::uint64_t>(100, (n / 200 + 99) / 100 * 100);
  auto take_reply = [&] {
    resp::Reply reply;
    try {
      reply = conn->next_reply();
    } catch (const resp::Error& err) {
      throw lost(err);
    }
    const std::string key = std::move(in_flight.front().first);
    in_flight_bytes -= in_flight.front().second;
    in_flight.pop_front();
    if (!reply.is_error()) {
      ++restored;
      modified = !scratch;
    } else if (one_by_one) {
      throw fail(ErrorCode::BACKUP_002, fmt::format("Failed to RESTORE key '{}': {}", key, reply.str));
    } else {
      ++failed;
      if (failures.size() < kListedFailures) failures.push_back(fmt::format("'{}' ({})", key, reply.str));
    }
    if (progress && done % report_every == 0) {
      br::BackupProgress p = progress_of(br::BackupRunStatus::Running,
                                         static_cast<float>(static_cast<double>(done) / static_cast<double>(n) * 100.0),
                                         fmt::format("Restored {}/{} keys", done, n), elapsed_ms(start));
      p.objects_completed = clamp32(done);
      p.objects_total = clamp32(n);
      report(progress, p);
    }
    ++done;
  };
  try {
    try {
      RecordReader records(copy);
      std::string commands;
      std::size_t in_batch = 0;
      std::string_view key;
      std::string_view command;
      auto send = [&] {
        if (cancelled(cancel)) throw fail(ErrorCode::BACKUP_005, "Backup cancelled");
        try {
          conn->send_encoded(commands);
        } catch (const resp::Error& err) {
          throw lost(err);
        }
        commands.clear();
        in_batch = 0;
        while (in_flight.size() > window || (!in_flight.empty() && in_flight_bytes > kRestoreWindowBytes)) take_reply();
      };
      while (records.next(key, command)) {
        commands.append(command);
        in_flight.emplace_back(std::string(key), command.size());
        in_flight_bytes += command.size();
        if (++in_batch == batch || commands.size() >= kRestoreBatchBytes) send();
      }
      if (in_batch > 0) send();
      while (!in_flight.empty()) take_reply();
    } catch (const CopyUnreadable& e) {
      throw fail(ErrorCode::BACKUP_002, fmt::format("Failed to read the restore's private copy: {}", e.why));
    }
  } catch (AppError& e) {
    if (!scratch) {
      if (!modified) throw;
      // What the target now holds of the file, in words.
      const auto mark = br::take_target_mark(e);
      AppError out(lib::error_code_from_str(e.code()).value_or(ErrorCode::BACKUP_002),
                   fmt::format("{}; {} of the file's {} keys had been restored into database {} when it stopped",
                               std::string_view(e.message()).substr(0, e.message().ends_with('.') ? e.message().size() - 1
                                                                                                : e.message().size()),
                               restored, n, *options.target_database));
      throw mark ? br::mark_target(std::move(out), *mark) : out;
    }
    throw scratch_failure(std::move(e), url, connection, *scratch, copy);
  }
  std::optional<std::string> swap_note;
  // Refusals the user did not ask for fail the restore: the target stays as it was.
  const bool accepted = failed == 0 || options.conflict_strategy == br::RedisConflictStrategy::Skip;
  if (scratch && !accepted) {
    const auto note = empty_scratch(url, connection, *scratch, copy);
    std::string message = fmt::format("{} of {} keys were not restored{}: {}; nothing was flushed", failed, done,
                                      failed > failures.size() ? fmt::format(" (the first {})", failures.size()) : "",
                                      fmt::join(failures, ", "));
    if (note) message += "; " + *note;
    throw unchanged(std::move(message));
  }
  if (scratch) {
    try {
      conn->checked({"SWAPDB", std::to_string(*options.target_database), std::to_string(*scratch)});
    } catch (const resp::Error& e) {
      if (cancelled(cancel)) {
        throw scratch_failure(AppError(ErrorCode::BACKUP_005, "Backup cancelled"), url, connection, *scratch, copy);
      }
      const auto note = empty_scratch(url, connection, *scratch, copy);
      std::string message = fmt::format("SWAPDB {} {} failed: {}; nothing was flushed", *options.target_database,
                                        *scratch, e.what());
      if (note) message += "; " + *note;
      throw unchanged(std::move(message));
    }
    modified = true;
    flushed = true;
    // The keys the target held are now in the other database: they go.
    try {
      conn->checked({"FLUSHDB"});
    } catch (const resp::Error& e) {
      swap_note = fmt::format("the keys the target held before are left in database {} (FLUSHDB failed: {})",
                              *scratch, e.what());
    }
  }
  const auto size = static_cast<std::uint64_t>(stamp.size);
  br::BackupProgress finished = progress_of(br::BackupRunStatus::Success, 100, fmt::format("Restored {} keys", done),
                                            elapsed_ms(start));
  finished.objects_completed = clamp32(done);
  finished.objects_total = clamp32(done);
  finished.bytes_processed = size;
  report(progress, finished);

  std::optional<std::string> failure_list;
  br::BackupResult result;
  // Keys the server refused fail the restore, unless refusals were what the
  // user asked for (skip the keys that exist).
  result.success = failed == 0 || options.conflict_strategy == br::RedisConflictStrategy::Skip;
  if (failed > 0) {
    const auto listed = fmt::format("{} of {} keys were not restored{}: {}", failed, done,
                                    failed > failures.size() ? fmt::format(" (the first {})", failures.size()) : "",
                                    fmt::join(failures, ", "));
    if (!result.success) {
      result.error_message =
          modified ? fmt::format("{}; the other {} keys were restored into database {}; {}", listed, restored,
                                 *options.target_database, br::kPartlyChangedNote)
                   : listed;
    } else {
      failure_list = listed;
    }
  }
  result.output_path = config.input_path;
  result.file_size = size;
  result.duration_ms = elapsed_ms(start);
  result.objects_count = clamp32(done);
  result.restored_count = clamp32(restored);
  result.failed_count = clamp32(failed);
  if (flushed) {
    result.warning = fmt::format(
        "The file's keys were restored into the empty database {} and swapped with the target, whose earlier keys "
        "were then removed; {} of {} keys failed to restore.",
        *scratch, failed, done);
  } else {
    result.warning = fmt::format(
        "{} Redis restore is not atomic: the target DB was modified in place; {} of {} keys failed to restore.",
        "Restore is not transactional: on failure the target database may be left partially modified.", failed, done);
  }
  if (failure_list) *result.warning += " " + *failure_list + ".";
  if (swap_note) *result.warning += " Note: " + *swap_note + ".";
  return result;
}

}  // namespace

std::uint64_t RedisBackupClient::dump_checksum(std::span<const std::uint8_t> bytes) { return crc64_jones(bytes); }

std::string KeyFileWriter::entry(const KeyBackupEntry& e) {
  std::string out = count_++ == 0 ? "[\n" : ",\n";
  out += "  {\n    \"key\": ";
  // Both texts are UTF-8 here (the name checked, the data base64), which the writer always takes.
  if (br::is_valid_utf8(e.key)) {
    support::json::append_string(out, e.key);
  } else {
    // JSON text holds only UTF-8: other names keep their bytes in base64.
    out += "{\"base64\": \"";
    lib::base64::encode_into(out, std::span(reinterpret_cast<const std::uint8_t*>(e.key.data()), e.key.size()));
    out += "\"}";
  }
  out += ",\n    \"data\": ";
  support::json::append_string(out, e.data);
  out += ",\n    \"ttl\": ";
  out += std::to_string(e.ttl);
  out += "\n  }";
  return out;
}

RedisUrlParts RedisBackupClient::parse_url(const std::string& url) {
  RedisUrlParts parts;
  std::string_view rest = url;
  if (rest.starts_with("rediss://")) {
    rest.remove_prefix(9);
    parts.tls = true;
  } else if (rest.starts_with("redis://")) {
    rest.remove_prefix(8);
  }
  if (const auto hash = rest.find('#'); hash != std::string_view::npos) {
    parts.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  if (const auto at = rest.rfind('@'); at != std::string_view::npos) {
    const std::string_view user_info = rest.substr(0, at);
    if (const auto colon = user_info.find(':'); colon != std::string_view::npos) {
      if (colon + 1 < user_info.size()) {
        parts.password = std::string(user_info.substr(colon + 1));
        // An ACL user's name goes with its password; both stay percent-encoded.
        if (colon > 0) parts.username = std::string(user_info.substr(0, colon));
      }
    } else {
      parts.password = std::string(user_info);
    }
    rest = rest.substr(at + 1);
  }
  if (const auto slash = rest.find('/'); slash != std::string_view::npos) rest = rest.substr(0, slash);
  const auto colon = rest.rfind(':');
  if (colon == std::string_view::npos) {
    parts.host = std::string(rest);
    return parts;
  }
  parts.host = std::string(rest.substr(0, colon));
  std::string_view digits = rest.substr(colon + 1);
  if (digits.starts_with('+')) digits.remove_prefix(1);
  std::uint32_t port = 0;
  bool ok = !digits.empty();
  for (const char c : digits) {
    if (c < '0' || c > '9') {
      ok = false;
      break;
    }
    port = port * 10 + static_cast<std::uint32_t>(c - '0');
    if (port > 65535) {
      ok = false;
      break;
    }
  }
  parts.port = ok ? static_cast<std::uint16_t>(port) : 6379;
  return parts;
}

std::string RedisBackupClient::database_url(const RedisUrlParts& parts, unsigned database) {
  const char* scheme = parts.tls ? "rediss://" : "redis://";
  std::string out = parts.password
                        ? fmt::format("{}{}:{}@{}:{}/{}", scheme, parts.username.value_or(""), *parts.password,
                                      parts.host, parts.port, database)
                        : fmt::format("{}{}:{}/{}", scheme, parts.host, parts.port, database);
  if (parts.fragment) out += "#" + *parts.fragment;
  return out;
}

std::string RedisBackupClient::write_key_file_text(const std::vector<KeyBackupEntry>& entries) {
  KeyFileWriter writer;
  std::string out;
  for (const auto& e : entries) out += writer.entry(e);
  return out + writer.finish();
}

std::vector<KeyBackupEntry> RedisBackupClient::read_key_file_text(std::string_view text) {
  return support::json::decode_text<std::vector<KeyBackupEntry>>(text);
}

std::optional<std::string> RedisBackupClient::detect_format(const std::string& path) const {
  const auto ext = br::file_extension(path);
  if (ext && *ext == "rdb") return "rdb";
  if (ext && *ext == "json") return "json";
  return std::nullopt;
}

br::BackupCapabilities RedisBackupClient::capabilities() const {
  br::BackupCapabilities c;
  c.supported_formats = {"rdb_snapshot", "key_level"};
  return c;
}

br::BackupResult RedisBackupClient::backup(const br::BackupConfig& config, const std::string& url,
                                           const domain::ConnectionConfig& connection,
                                           const br::ProgressSink& progress, const br::CancelFlag& cancel) {
  if ((config.scope == br::BackupScope::SelectedTables || config.scope == br::BackupScope::SelectedCollections) &&
      config.selected_items.empty()) {
    throw AppError(ErrorCode::BACKUP_001, "No tables/collections selected for a 'Selected' backup scope.");
  }
  const auto start = Clock::now();
  return run_blocking([&] { return run_backup(config, url, connection, progress, cancel, start); }, ErrorCode::BACKUP_001);
}

br::BackupResult RedisBackupClient::restore(const br::RestoreConfig& config, const std::string& url,
                                            const domain::ConnectionConfig& connection,
                                            const br::ProgressSink& progress, const br::CancelFlag& cancel) {
  const auto start = Clock::now();
  return run_blocking([&] { return run_restore(config, url, connection, progress, cancel, start); }, ErrorCode::BACKUP_002);
}

}  // namespace quorvelin::providers::backup_restore
