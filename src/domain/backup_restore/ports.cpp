#include "domain/backup_restore/ports.h"

#include <cmath>
#include <cstring>

#include <unicode/utf8.h>

#include "domain/backup_restore/url.h"
#include "support/json/encode.h"

namespace quorvelin::domain::backup_restore {

using support::json::ObjectBuilder;

Json BackupResult::to_json() const {
  return ObjectBuilder()
      .field("success", success)
      .field("cancelled", cancelled)
      .optional("outputPath", output_path)
      .optional("remoteLocation", remote_location)
      .optional("fileSize", file_size)
      .field("durationMs", duration_ms)
      .optional("objectsCount", objects_count)
      .optional("errorMessage", error_message)
      .optional("cliOutput", cli_output)
      .optional("warning", warning)
      .optional("restoredCount", restored_count)
      .optional("failedCount", failed_count)
      .build();
}

Json BackupProgress::to_json() const {
  const double wide = percent;
  return ObjectBuilder()
      .field("percent", std::isfinite(wide) ? Json(wide) : Json(nullptr))
      .optional("currentObject", current_object)
      .optional("objectsCompleted", objects_completed)
      .optional("objectsTotal", objects_total)
      .optional("bytesProcessed", bytes_processed)
      .field("elapsedMs", elapsed_ms)
      .optional("estimatedRemainingMs", estimated_remaining_ms)
      .field("status", status)
      .optional("outputLine", output_line)
      .build();
}

Json BackupSupport::to_json() const {
  return ObjectBuilder().field("supported", supported).field("reason", reason).build();
}

Json BackupCapabilities::to_json() const {
  return ObjectBuilder()
      .field("requiresCliTools", requires_cli_tools)
      .field("supportsParallel", supports_parallel)
      .field("supportsSchemaOnly", supports_schema_only)
      .field("supportsDataOnly", supports_data_only)
      .field("supportsDatabaseListing", supports_database_listing)
      .field("supportedFormats", supported_formats)
      .build();
}

std::optional<std::string> BackupClient::primary_tool() const {
  auto tools = required_tools();
  if (tools.empty()) return std::nullopt;
  return tools.front();
}

BackupSupport BackupClient::check_support(const std::string&) { return {}; }

std::vector<std::string> BackupClient::list_databases(const std::string&, const ConnectionConfig&) { return {}; }

void BackupClient::create_database(const std::string&, const std::string&) {}

std::string BackupClient::backup_url(const BackupConfig& config, const std::string& url) {
  return config.database ? url::with_database(url, *config.database) : url;
}

std::string BackupClient::restore_url(const RestoreConfig& config, const std::string& url) {
  return config.database ? url::with_database(url, *config.database) : url;
}

std::string lossy_utf8(std::string_view bytes) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data());
  const auto n = static_cast<std::int64_t>(bytes.size());
  std::string out;
  out.reserve(bytes.size());
  std::int64_t i = 0;
  while (i < n) {
    const std::int64_t start = i;
    UChar32 c = 0;
    U8_NEXT(p, i, n, c);
    if (c < 0) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(bytes.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
    }
  }
  return out;
}

std::optional<std::string> file_extension(const std::string& path) {
  const auto slash = path.find_last_of('/');
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  const auto dot = name.find_last_of('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  std::string ext = name.substr(dot + 1);
  if (!is_valid_utf8(ext)) return std::nullopt;
  return ext;
}

}  // namespace quorvelin::domain::backup_restore

namespace quorvelin::support::json {

using namespace domain::backup_restore;

PgBackupOptions Decode<PgBackupOptions>::decode(const Node& node) {
  PgBackupOptions o;
  Record("PgBackupOptions")
      .without_array_form()
      .defaulted("format", o.format)
      .defaulted("useInserts", o.use_inserts)
      .optional("parallelJobs", o.parallel_jobs)
      .defaulted("noOwner", o.no_owner)
      .defaulted("noPrivileges", o.no_privileges)
      .decode(node);
  return o;
}

MysqlBackupOptions Decode<MysqlBackupOptions>::decode(const Node& node) {
  MysqlBackupOptions o;
  Record("MysqlBackupOptions")
      .without_array_form()
      .defaulted("singleTransaction", o.single_transaction)
      .defaulted("includeRoutines", o.include_routines)
      .defaulted("includeTriggers", o.include_triggers)
      .defaulted("includeEvents", o.include_events)
      .defaulted("addDropDatabase", o.add_drop_database)
      .decode(node);
  return o;
}

MongodbBackupOptions Decode<MongodbBackupOptions>::decode(const Node& node) {
  MongodbBackupOptions o;
  Record("MongodbBackupOptions")
      .without_array_form()
      .defaulted("format", o.format)
      .defaulted("includeOplog", o.include_oplog)
      .optional("readPreference", o.read_preference)
      .optional("queryFilter", o.query_filter)
      .optional("parallelCollections", o.parallel_collections)
      .decode(node);
  return o;
}

SqliteBackupOptions Decode<SqliteBackupOptions>::decode(const Node& node) {
  SqliteBackupOptions o;
  Record("SqliteBackupOptions").without_array_form().defaulted("format", o.format).decode(node);
  return o;
}

RedisBackupOptions Decode<RedisBackupOptions>::decode(const Node& node) {
  RedisBackupOptions o;
  Record("RedisBackupOptions")
      .without_array_form()
      .defaulted("method", o.method)
      .optional("databaseNumber", o.database_number)
      .optional("keyPattern", o.key_pattern)
      .optional("keyTypes", o.key_types)
      .defaulted("includeTtl", o.include_ttl)
      .decode(node);
  return o;
}

MssqlBackupOptions Decode<MssqlBackupOptions>::decode(const Node& node) {
  MssqlBackupOptions o;
  Record("MssqlBackupOptions")
      .without_array_form()
      .defaulted("encryption", o.encryption)
      .defaulted("encryptionAlgorithm", o.encryption_algorithm)
      .defaulted("encryptorType", o.encryptor_type)
      .optional("encryptionCertificate", o.encryption_certificate)
      .optional("encryptionKey", o.encryption_key)
      .defaulted("copyToHost", o.copy_to_host)
      .optional("dockerContainerName", o.docker_container_name)
      .decode(node);
  return o;
}

CockroachdbBackupOptions Decode<CockroachdbBackupOptions>::decode(const Node& node) {
  CockroachdbBackupOptions o;
  Record("CockroachdbBackupOptions")
      .without_array_form()
      .defaulted("copyToHost", o.copy_to_host)
      .optional("dockerContainerName", o.docker_container_name)
      .optional("collection", o.collection)
      .decode(node);
  return o;
}

OracleBackupOptions Decode<OracleBackupOptions>::decode(const Node& node) {
  OracleBackupOptions o;
  Record("OracleBackupOptions")
      .without_array_form()
      .defaulted("schemaOnly", o.schema_only)
      .defaulted("dataOnly", o.data_only)
      .defaulted("includeSequences", o.include_sequences)
      .optional("schema", o.schema)
      .decode(node);
  return o;
}

// The per-engine option records and the server major, named alike in both requests.
template <class Config>
Record& engine_members(Record& record, Config& c) {
  return record.optional("postgres", c.postgres)
      .optional("mysql", c.mysql)
      .optional("mongodb", c.mongodb)
      .optional("sqlite", c.sqlite)
      .optional("redis", c.redis)
      .optional("mssql", c.mssql)
      .optional("cockroachdb", c.cockroachdb)
      .optional("oracle", c.oracle)
      .optional("serverMajor", c.server_major)
      .optional("stallTimeoutSeconds", c.stall_seconds);
}

BackupConfig Decode<BackupConfig>::decode(const Node& node) {
  BackupConfig c;
  Record record("BackupConfig");
  record.without_array_form()
      .required("connectionId", c.connection_id)
      .optional("database", c.database)
      .required("outputPath", c.output_path)
      .defaulted("scope", c.scope)
      .defaulted("compression", c.compression)
      .defaulted("selectedItems", c.selected_items)
      .defaulted("overwrite", c.overwrite);
  engine_members(record, c).decode(node);
  return c;
}

PgRestoreOptions Decode<PgRestoreOptions>::decode(const Node& node) {
  PgRestoreOptions o;
  Record("PgRestoreOptions")
      .without_array_form()
      .defaulted("dropExisting", o.drop_existing)
      .defaulted("createDatabase", o.create_database)
      .defaulted("singleTransaction", o.single_transaction)
      .defaulted("noOwner", o.no_owner)
      .defaulted("noPrivileges", o.no_privileges)
      .optional("parallelJobs", o.parallel_jobs)
      .decode(node);
  return o;
}

MysqlRestoreOptions Decode<MysqlRestoreOptions>::decode(const Node& node) {
  MysqlRestoreOptions o;
  Record("MysqlRestoreOptions")
      .without_array_form()
      .defaulted("forceContinue", o.force_continue)
      .defaulted("disableFkChecks", o.disable_fk_checks)
      .defaulted("disableUniqueChecks", o.disable_unique_checks)
      .decode(node);
  return o;
}

MongoRestoreOptions Decode<MongoRestoreOptions>::decode(const Node& node) {
  MongoRestoreOptions o;
  Record("MongoRestoreOptions")
      .without_array_form()
      .defaulted("dropCollections", o.drop_collections)
      .defaulted("bypassValidation", o.bypass_validation)
      .optional("nsFrom", o.ns_from)
      .optional("nsTo", o.ns_to)
      .decode(node);
  return o;
}

SqliteRestoreOptions Decode<SqliteRestoreOptions>::decode(const Node& node) {
  SqliteRestoreOptions o;
  Record("SqliteRestoreOptions")
      .without_array_form()
      .defaulted("replaceDatabase", o.replace_database)
      .defaulted("verifyIntegrity", o.verify_integrity)
      .decode(node);
  return o;
}

RedisRestoreOptions Decode<RedisRestoreOptions>::decode(const Node& node) {
  RedisRestoreOptions o;
  Record("RedisRestoreOptions")
      .without_array_form()
      .optional("targetDatabase", o.target_database)
      .defaulted("conflictStrategy", o.conflict_strategy)
      .defaulted("restoreTtl", o.restore_ttl)
      .defaulted("flushBeforeRestore", o.flush_before_restore)
      .decode(node);
  return o;
}

MssqlRestoreOptions Decode<MssqlRestoreOptions>::decode(const Node& node) {
  MssqlRestoreOptions o;
  Record("MssqlRestoreOptions")
      .without_array_form()
      .defaulted("copyToHost", o.copy_to_host)
      .optional("dockerContainerName", o.docker_container_name)
      .decode(node);
  return o;
}

CockroachdbRestoreOptions Decode<CockroachdbRestoreOptions>::decode(const Node& node) {
  CockroachdbRestoreOptions o;
  Record("CockroachdbRestoreOptions")
      .without_array_form()
      .defaulted("collection", o.collection)
      .defaulted("overwrite", o.overwrite)
      .decode(node);
  return o;
}

OracleRestoreOptions Decode<OracleRestoreOptions>::decode(const Node& node) {
  Record("OracleRestoreOptions").without_array_form().decode(node);
  return {};
}

RestoreConfig Decode<RestoreConfig>::decode(const Node& node) {
  RestoreConfig c;
  Record record("RestoreConfig");
  record.without_array_form()
      .required("connectionId", c.connection_id)
      .optional("database", c.database)
      .required("inputPath", c.input_path);
  engine_members(record, c).decode(node);
  return c;
}

}  // namespace quorvelin::support::json
