// Export and import of connection sets: a pretty-printed JSON envelope whose `data`
// is Base64 of the AES-256-GCM ciphertext (tag appended) of a compact JSON payload
// {tags, groups, connections}, under a key derived by PBKDF2-HMAC-SHA-256 (100000
// iterations) from the user's password. The payload carries every secret in clear.
//
// Thread safety: any thread; store work goes through the two services.
// Errors: AppError; ENC_002 means a wrong password (or altered data), ENC_005 a
// damaged file, VALID_002 an empty export password.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "services/connections/connection_service.h"
#include "services/connections/tag_service.h"

namespace quorvelin::services::connections {

enum class ExportScopeType : std::uint8_t { All, Group, Connection };

struct ExportScope {
  ExportScopeType type = ExportScopeType::All;
  std::string id;  // group or connection id

  static ExportScope from_json(const domain::Json& value);
  std::string_view type_name() const;
};

enum class ImportConflictStrategy : std::uint8_t { Skip, Overwrite, KeepBoth };
ImportConflictStrategy read_import_strategy(const domain::Json& value);

struct ExportEncryption {
  std::string algorithm = "aes-256-gcm";
  std::string kdf = "pbkdf2";
  std::uint32_t iterations = 100000;
  std::string salt;
  std::string iv;
};

struct ExportEnvelope {
  std::uint32_t version = 1;
  std::string exported_at;
  std::string source = "Quorvelin";
  ExportEncryption encryption;
  std::string data;
};

struct ConnectionImportSummary {
  std::uint32_t connections_imported = 0;
  std::uint32_t connections_skipped = 0;
  std::uint32_t connections_overwritten = 0;
  std::uint32_t groups_created = 0;
  std::uint32_t tags_imported = 0;
  std::vector<std::string> warnings;

  domain::Json to_json() const;
};

inline constexpr std::uint32_t kExportIterations = 100000;

ExportEnvelope encrypt_export(const std::string& payload, std::string_view password);
std::string write_envelope(const ExportEnvelope& envelope);
std::set<std::string> collect_subtree_ids(const std::string& group_id, const std::vector<ConnectionGroup>& groups);

class TransferService {
 public:
  TransferService(ConnectionService& connections, TagService& tags) : connections_(connections), tags_(tags) {}

  /// The export file's text, written while the store's rows are read: no list of
  /// the connections and no clear text of the whole payload is held.
  std::string export_encrypted(const ExportScope& scope, std::string_view password);
  /// The same file as a JSON string's text (what a command answers), written as one.
  std::string export_encrypted_answer(const ExportScope& scope, std::string_view password);
  ConnectionImportSummary import_encrypted(std::string_view envelope_json, std::string_view password,
                                           ImportConflictStrategy strategy);

 private:
  void write_export(const ExportScope& scope, std::string_view password, std::string& out, bool as_json_string);

  ConnectionService& connections_;
  TagService& tags_;
};

}  // namespace quorvelin::services::connections
