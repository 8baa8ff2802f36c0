// The backup client of Redis connections. It needs no tool: a key-level backup
// walks one numbered database with SCAN and captures each key with DUMP (and
// PTTL) into the application's own JSON file; a restore recreates the keys with
// RESTORE, optionally after FLUSHDB. The RDB snapshot method is refused.
//
// The backup streams each SCAN page to a 0600 temporary file beside the output,
// renamed at the end, so memory stays at one page and a failed or cancelled
// backup leaves nothing. A cancel shuts the socket down, so a silent server
// cannot hold the job slot.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "domain/backup_restore/ports.h"

namespace quorvelin::providers::backup_restore {

namespace br = domain::backup_restore;

struct RedisUrlParts {
  bool tls = false;
  std::string host;
  std::uint16_t port = 6379;
  std::optional<std::string> username;
  std::optional<std::string> password;
  std::optional<std::string> fragment;
};

/// One captured key: its name, the DUMP payload in base64, the PTTL (-1 when it
/// has no expiry or was not captured).
/// A key's name as the file holds it: a JSON string, or {"base64": "..."} for
/// a name whose bytes are not UTF-8.
struct KeyName {
  std::string bytes;
};

struct KeyBackupEntry {
  std::string key;
  std::string data;
  std::int64_t ttl = -1;
  bool operator==(const KeyBackupEntry&) const = default;
};

/// Writes the key-level file entry by entry, so no more than one entry is held.
class KeyFileWriter {
 public:
  /// The bytes to append for the next entry.
  std::string entry(const KeyBackupEntry& e);
  /// The closing bytes ("[]" when no entry was written).
  std::string finish() const { return count_ == 0 ? "[]" : "\n]"; }
  std::uint64_t count() const { return count_; }

 private:
  std::uint64_t count_ = 0;
};

class RedisBackupClient final : public br::BackupClient {
 public:
  br::BackupResult backup(const br::BackupConfig& config, const std::string& url,
                          const domain::ConnectionConfig& connection, const br::ProgressSink& progress,
                          const br::CancelFlag& cancel) override;
  br::BackupResult restore(const br::RestoreConfig& config, const std::string& url,
                           const domain::ConnectionConfig& connection, const br::ProgressSink& progress,
                           const br::CancelFlag& cancel) override;
  br::Json check_tools(std::optional<std::uint32_t>) override { return nullptr; }
  std::vector<std::string> restore_extensions() const override { return {"json", "rdb"}; }
  std::optional<std::string> detect_format(const std::string& path) const override;
  std::vector<std::string> required_tools() const override { return {}; }
  std::optional<std::string> tool_family() const override { return std::nullopt; }
  bool versioned_tools() const override { return false; }
  br::BackupCapabilities capabilities() const override;
  bool needs_local_input() const override { return true; }
  br::BackupOutputKind backup_output(const br::BackupConfig&) const override { return br::BackupOutputKind::File; }

  /// Never fails: what cannot be read falls back to the defaults.
  static RedisUrlParts parse_url(const std::string& url);
  static std::string database_url(const RedisUrlParts& parts, unsigned database);
  static std::string write_key_file_text(const std::vector<KeyBackupEntry>& entries);
  /// Redis's checksum of a DUMP payload: CRC-64 (Jones polynomial, reflected)
  /// of every byte before the last eight, which hold it little-endian.
  static std::uint64_t dump_checksum(std::span<const std::uint8_t> bytes);
  /// Throws support::json::JsonError with the reader's text (line and column).
  static std::vector<KeyBackupEntry> read_key_file_text(std::string_view text);
};

}  // namespace quorvelin::providers::backup_restore
