// The rows of `ai_provider_configs`: their mapping to AiProviderConfig and the
// statements that read and write them.
//
// Custom header values are secrets like the key (a custom service commonly takes
// its credential in one): with a cipher each value is written enciphered and
// deciphered when read; a value written without a cipher still reads. A value
// that cannot be deciphered is left out of the record, so a listing still answers.
// The key itself moves through here in its stored form; the service enciphers it.
//
// Every operation takes the store lock for its own statements only. Reads run
// without a transaction; each write runs in "BEGIN DEFERRED" ... "COMMIT" and is
// rolled back on any failure. Errors: TX_002, TX_003, SYS_004 (statements and
// unreadable columns), RES_007 "Unknown provider type: {}".
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/store/sqlite_statement.h"
#include "base/store/storage.h"
#include "domain/assistant/provider_config.h"

namespace quorvelin::repositories::assistant {

using domain::assistant::AiProviderConfig;
using domain::assistant::AiProviderType;
using domain::assistant::HeaderMap;

/// The eleven columns as read, before the kind and the JSON columns are parsed.
struct ProviderConfigRow {
  std::string id;
  std::string provider_type;
  std::string display_name;
  std::string api_key;
  std::string base_url;
  std::string default_model;
  std::string custom_headers;
  std::string models;
  bool is_connected = false;
  domain::UtcTime created_at{};
  domain::UtcTime updated_at{};
};

/// Columns in table order from the statement's current row. Throws SYS_004.
ProviderConfigRow read_provider_config_row(const lib::Statement& statement);

/// The record with header values as stored; the text error "Unknown provider
/// type: {}" for a kind that is none of the eight. Unparsable JSON columns read
/// as empty.
std::variant<AiProviderConfig, std::string> provider_config_from_row(ProviderConfigRow row);

using ColumnValue = std::variant<std::string, std::int64_t>;
/// The eleven values in table order, header values as given.
std::array<ColumnValue, 11> provider_config_params(const AiProviderConfig& config);

class ProviderConfigStore {
 public:
  explicit ProviderConfigStore(const lib::Storage& storage) : storage_(storage) {}

  /// Every row, oldest first.
  std::vector<AiProviderConfig> list() const;
  std::optional<AiProviderConfig> find_by_id(const std::string& id) const;
  /// The first row the database returns for the kind.
  std::optional<AiProviderConfig> find_by_type(AiProviderType kind) const;
  void insert(const AiProviderConfig& config) const;
  /// Every column but created_at; an id without a row changes nothing.
  void update(const AiProviderConfig& config) const;
  /// Sets is_connected and updated_at only while the row still holds the
  /// snapshot's stored key, base URL and (deciphered) headers. True when it did.
  bool mark_connected(const AiProviderConfig& snapshot, bool connected, domain::UtcTime now) const;
  /// False when no row has the id.
  bool remove(const std::string& id) const;

 private:
  HeaderMap seal(const HeaderMap& headers) const;
  /// Runs one write of the record's columns (by table position) in its own transaction.
  void write(const AiProviderConfig& config, const std::string& sql, std::initializer_list<int> columns) const;
  AiProviderConfig open(AiProviderConfig config) const;

  const lib::Storage& storage_;
};

}  // namespace quorvelin::repositories::assistant
