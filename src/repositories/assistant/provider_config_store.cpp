#include "repositories/assistant/provider_config_store.h"

#include <utility>

#include "base/crypto/credential_encryptor.h"
#include "base/error/app_error.h"
#include "repositories/assistant/store_time.h"
#include "support/json/decode.h"
#include "support/json/reader.h"
#include "support/json/writer.h"

namespace quorvelin::repositories::assistant {

namespace {

namespace json = support::json;
using lib::AppError;
using lib::ErrorCode;

constexpr const char* kColumns =
    "id, provider_type, display_name, api_key, base_url, default_model, custom_headers, models, "
    "is_connected, created_at, updated_at";

std::string select_sql(const char* tail) { return std::string("SELECT ") + kColumns + " FROM ai_provider_configs" + tail; }

template <class T>
T parse_or(const std::string& text, T fallback) {
  try {
    return json::decode<T>(json::parse(text));
  } catch (const std::exception&) {
    return fallback;
  }
}

std::string write_or(const json::Value& value, const char* fallback) {
  try {
    return json::write(value);
  } catch (const std::exception&) {
    return fallback;
  }
}

AiProviderConfig record_of(const lib::Statement& q) {
  auto mapped = provider_config_from_row(read_provider_config_row(q));
  if (auto* error = std::get_if<std::string>(&mapped)) throw AppError(ErrorCode::RES_007, *error);
  return std::get<AiProviderConfig>(std::move(mapped));
}

void bind_all(lib::Statement& q, const std::array<ColumnValue, 11>& values, std::initializer_list<int> columns) {
  int index = 1;
  for (int column : columns) {
    std::visit([&](const auto& v) { q.bind(index, v); }, values[static_cast<std::size_t>(column)]);
    ++index;
  }
}

}  // namespace

ProviderConfigRow read_provider_config_row(const lib::Statement& q) {
  ProviderConfigRow row;
  row.id = q.column_text(0);
  row.provider_type = q.column_text(1);
  row.display_name = q.column_text(2);
  row.api_key = q.column_text(3);
  row.base_url = q.column_text(4);
  row.default_model = q.column_text(5);
  row.custom_headers = q.column_text(6);
  row.models = q.column_text(7);
  row.is_connected = q.column_int64(8) != 0;
  row.created_at = parse_store_time(q.column_text(9));
  row.updated_at = parse_store_time(q.column_text(10));
  return row;
}

std::variant<AiProviderConfig, std::string> provider_config_from_row(ProviderConfigRow row) {
  AiProviderConfig config;
  try {
    config.provider_type = domain::assistant::parse_provider_type(row.provider_type);
  } catch (const std::invalid_argument& e) {
    return std::string(e.what());
  }
  config.id = std::move(row.id);
  config.display_name = std::move(row.display_name);
  config.api_key = std::move(row.api_key);
  config.base_url = std::move(row.base_url);
  config.default_model = std::move(row.default_model);
  config.custom_headers = parse_or<HeaderMap>(row.custom_headers, {});
  config.models = parse_or<std::vector<std::string>>(row.models, {});
  config.is_connected = row.is_connected;
  config.created_at = row.created_at;
  config.updated_at = row.updated_at;
  return config;
}

std::array<ColumnValue, 11> provider_config_params(const AiProviderConfig& c) {
  json::Value headers = json::Value::object();
  for (const auto& [name, value] : c.custom_headers) headers[name] = value;
  return {c.id,
          std::string(domain::assistant::as_str(c.provider_type)),
          c.display_name,
          c.api_key,
          c.base_url,
          c.default_model,
          write_or(headers, "{}"),
          write_or(json::Value(c.models), "[]"),
          std::int64_t{c.is_connected ? 1 : 0},
          format_store_time(c.created_at),
          format_store_time(c.updated_at)};
}

HeaderMap ProviderConfigStore::seal(const HeaderMap& headers) const {
  const auto& cipher = storage_.cipher();
  if (!cipher) return headers;
  HeaderMap out;
  for (const auto& [name, value] : headers) out.emplace(name, cipher->encrypt(value));
  return out;
}

AiProviderConfig ProviderConfigStore::open(AiProviderConfig config) const {
  const auto& cipher = storage_.cipher();
  if (!cipher) return config;
  HeaderMap plain;
  for (auto& [name, value] : config.custom_headers) {
    try {
      plain.emplace(name, cipher->decrypt(value));
    } catch (const AppError&) {
      // Left out: the rest of the record stays usable, and the next save replaces it.
    }
  }
  config.custom_headers = std::move(plain);
  return config;
}

std::vector<AiProviderConfig> ProviderConfigStore::list() const {
  std::vector<AiProviderConfig> out;
  {
    auto guard = storage_.lock();
    lib::Statement q(guard.db(), select_sql(" ORDER BY created_at ASC"));
    while (q.step()) out.push_back(record_of(q));
  }
  for (auto& c : out) c = open(std::move(c));
  return out;
}

std::optional<AiProviderConfig> ProviderConfigStore::find_by_id(const std::string& id) const {
  std::optional<AiProviderConfig> found;
  {
    auto guard = storage_.lock();
    lib::Statement q(guard.db(), select_sql(" WHERE id = ?1"));
    q.bind(1, id);
    if (q.step()) found = record_of(q);
  }
  if (found) found = open(std::move(*found));
  return found;
}

std::optional<AiProviderConfig> ProviderConfigStore::find_by_type(AiProviderType kind) const {
  std::optional<AiProviderConfig> found;
  {
    auto guard = storage_.lock();
    lib::Statement q(guard.db(), select_sql(" WHERE provider_type = ?1"));
    q.bind(1, domain::assistant::as_str(kind));
    if (q.step()) found = record_of(q);
  }
  if (found) found = open(std::move(*found));
  return found;
}

void ProviderConfigStore::write(const AiProviderConfig& config, const std::string& sql,
                                std::initializer_list<int> columns) const {
  AiProviderConfig sealed = config;
  sealed.custom_headers = seal(config.custom_headers);
  const auto values = provider_config_params(sealed);
  auto guard = storage_.lock();
  lib::Transaction tx(guard, lib::TransactionMode::Deferred);
  lib::Statement q(guard.db(), sql);
  bind_all(q, values, columns);
  q.run();
  tx.commit();
}

void ProviderConfigStore::insert(const AiProviderConfig& config) const {
  write(config,
        std::string("INSERT INTO ai_provider_configs (") + kColumns +
            ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)",
        {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
}

void ProviderConfigStore::update(const AiProviderConfig& config) const {
  write(config,
        "UPDATE ai_provider_configs SET provider_type = ?2, display_name = ?3, api_key = ?4, base_url = ?5, "
        "default_model = ?6, custom_headers = ?7, models = ?8, is_connected = ?9, updated_at = ?10 WHERE id = ?1",
        {0, 1, 2, 3, 4, 5, 6, 7, 8, 10});
}

bool ProviderConfigStore::mark_connected(const AiProviderConfig& snapshot, bool connected,
                                         domain::UtcTime now) const {
  auto guard = storage_.lock();
  lib::Transaction tx(guard, lib::TransactionMode::Deferred);
  std::optional<AiProviderConfig> current;
  {
    lib::Statement q(guard.db(), select_sql(" WHERE id = ?1"));
    q.bind(1, snapshot.id);
    if (q.step()) current = record_of(q);
  }
  // Deciphering needs no store access, so it runs under the same hold and no other
  // write can come between the comparison and the update.
  bool same = false;
  if (current) {
    const AiProviderConfig plain = open(std::move(*current));
    same = plain.api_key == snapshot.api_key && plain.base_url == snapshot.base_url &&
           plain.custom_headers == snapshot.custom_headers;
  }
  if (same) {
    lib::Statement u(guard.db(), "UPDATE ai_provider_configs SET is_connected = ?2, updated_at = ?3 WHERE id = ?1");
    u.bind(1, snapshot.id);
    u.bind(2, std::int64_t{connected ? 1 : 0});
    u.bind(3, format_store_time(now));
    u.run();
  }
  tx.commit();
  return same;
}

bool ProviderConfigStore::remove(const std::string& id) const {
  auto guard = storage_.lock();
  lib::Transaction tx(guard, lib::TransactionMode::Deferred);
  lib::Statement q(guard.db(), "DELETE FROM ai_provider_configs WHERE id = ?1");
  q.bind(1, id);
  q.run();
  const bool removed = sqlite3_changes(guard.db()) > 0;
  tx.commit();
  return removed;
}

}  // namespace quorvelin::repositories::assistant
