#include "services/mcp/call_admission.h"

#include <algorithm>

#include "providers/database/utils/connection_pool.h"
#include "services/connections/connection_runtime.h"
#include "services/mcp/limits.h"

namespace quorvelin::services::mcp {

namespace {

bool space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::size_t trimmed_length(const std::string& text) {
  std::size_t begin = 0, end = text.size();
  while (begin < end && space(text[begin])) ++begin;
  while (end > begin && space(text[end - 1])) --end;
  return end - begin;
}

std::optional<std::string> secret(const std::optional<domain::SecretString>& value) {
  if (!value) return std::nullopt;
  return value->str();
}

}  // namespace

CallSlot::~CallSlot() {
  if (owner_ != nullptr && id_) owner_->leave(*id_);
  // The permit goes back after the id, as the member order destroys it.
}

std::optional<CallSlot> CallLimiter::try_admit(const std::optional<std::string>& connection_id) {
  auto permit = calls_.try_acquire();
  if (!permit) return std::nullopt;
  if (connection_id) {
    std::scoped_lock lock(mu_);
    if (!busy_.insert(*connection_id).second) return std::nullopt;  // the permit goes back
  }
  return CallSlot(this, std::move(*permit), connection_id);
}

bool CallLimiter::busy(const std::string& connection_id) const {
  std::scoped_lock lock(mu_);
  return busy_.count(connection_id) != 0;
}

void CallLimiter::leave(const std::string& id) {
  std::scoped_lock lock(mu_);
  busy_.erase(id);
}

namespace server {

std::vector<std::string> redaction_values(const std::vector<std::optional<std::string>>& values) {
  std::vector<std::string> kept;
  for (const auto& value : values) {
    if (value && trimmed_length(*value) >= 2) kept.push_back(*value);
  }
  std::stable_sort(kept.begin(), kept.end(), [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  std::vector<std::string> out;
  for (auto& value : kept) {
    if (std::find(out.begin(), out.end(), value) == out.end()) out.push_back(std::move(value));
  }
  return out;
}

RedactionContext redaction_context(const domain::ConnectionConfig& config) {
  std::vector<std::optional<std::string>> terms{config.host};
  std::vector<std::optional<std::string>> secrets{config.file_path, secret(config.connection_string)};
  if (config.ssh_tunnel) {
    terms.emplace_back(config.ssh_tunnel->host);
    terms.emplace_back(config.ssh_tunnel->username);
  }
  if (config.auth) terms.push_back(config.auth->username);
  if (config.ssh_tunnel) secrets.push_back(secret(config.ssh_tunnel->password));
  if (config.auth) secrets.push_back(secret(config.auth->password));
  if (config.ssl) {
    secrets.push_back(config.ssl->ca_cert);
    secrets.push_back(config.ssl->client_cert);
    secrets.push_back(config.ssl->client_key);
  }
  RedactionContext context;
  context.terms = redaction_values(terms);
  context.secrets = redaction_values(secrets);
  if (config.port) {
    context.extra =
        RedactionPattern::compile("(?i)(?:\\bport\\b\\s*[=:]?\\s*|:)" + std::to_string(*config.port) + "\\b");
  }
  return context;
}

std::optional<McpToolError> ensure_open(const AdmissionServices& services, const domain::Connection& connection,
                                        const RedactionContext& redaction) {
  try {
    // A provider busy with a statement is open: asking it would wait for the
    // statement to end.
    if (auto handle = services.pool->try_get(connection.id)) {
      auto guard = handle->try_lock_for(std::chrono::milliseconds(0));
      if (!guard || (*guard)->is_connected()) return std::nullopt;
    }
    services.connection_runtime->connect(connection.id, std::nullopt);
    return std::nullopt;
  } catch (const std::exception& e) {
    // The driver's text names hosts, addresses and ports: redacted like every
    // other database text an agent reads.
    const lib::AppError* app = dynamic_cast<const lib::AppError*>(&e);
    const std::string message = app != nullptr ? app->message() : std::string(e.what());
    return McpToolError(ToolErrorCode::ConnectionFailed, "could not open '" + connection.name + "' (" +
                                                             errors::redact(redaction, message) +
                                                             "); connect it in Quorvelin and retry");
  }
}

std::variant<PreparedCall, McpToolError> prepare_call(const AdmissionServices& services, CallLimiter& limiter,
                                                      const domain::Connection& connection) {
  auto slot = limiter.try_admit(connection.id);
  if (!slot) return McpToolError::make(ToolErrorCode::Busy, kBusyMessage);
  RedactionContext redaction = redaction_context(connection.config);
  if (auto failed = ensure_open(services, connection, redaction)) return *failed;
  std::optional<database::read_only::Lease> lease;
  try {
    lease.emplace(database::read_only::acquire_lease(*services.database, connection.id));
  } catch (const lib::AppError& e) {
    return errors::from_app_error(e, redaction);
  }
  return PreparedCall{std::move(*slot), std::move(lease), std::move(redaction), connection,
                      limits::query_timeout(connection.config.query_timeout)};
}

}  // namespace server

}  // namespace quorvelin::services::mcp
