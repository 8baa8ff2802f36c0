// The provider's pool of logged-in TDS clients, with the bookkeeping that lets it
// discard every client whose protocol state or server session is in doubt.
//
// Each PooledClient carries a health record; the pool shares a connection-death
// generation with the provider and its forks. The first client found dead (at
// release or by a failed probe) advances the generation once, and every client
// opened before that is then refused at check-out by a counter comparison, so a
// server restart costs one failure instead of one per pooled client.
//
// Thread safety: the pool and the generation may be used from any thread; a
// PooledClient belongs to the one thread that checked it out.
// Errors: TDS failures travel as tds::TdsException; check-out failures as
// lib::AppError (CONN_008, CONN_001 "Failed to acquire connection: {}").
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "domain/database/provider_settings.h"
#include "providers/database/utils/client_pool.h"
#include "runtime/clock.h"
#include "tds/client.h"

namespace quorvelin::providers::mssql::pool {

enum class HealthKind : std::uint8_t { Healthy, Uncertain, IoFailure, FatalServerError, ValidationFailed };

struct ClientHealth {
  HealthKind kind = HealthKind::Healthy;
  tds::IoKind io_kind = tds::IoKind::Other;
  std::uint32_t error_number = 0;
  std::uint8_t error_class = 0;
  std::uint8_t reason = 0;
  bool dead() const {
    return kind == HealthKind::IoFailure || kind == HealthKind::FatalServerError ||
           kind == HealthKind::ValidationFailed;
  }
};

using Generation = std::shared_ptr<std::atomic<std::uint64_t>>;

struct PooledClient {
  explicit PooledClient(tds::TdsClient c) : client(std::move(c)) {}
  tds::TdsClient client;
  std::uint64_t generation = 0;
  ClientHealth health;
  bool request_in_flight = false;
  bool session_override_active = false;
  bool death_counted = false;
};

/// What a request's result means for its client.
enum class OutcomeKind : std::uint8_t { Harmless, IoFailure, FatalServerError, ProtocolFailure };
OutcomeKind classify(const tds::TdsError* error);

void mark_request_start(PooledClient& client);
/// `error` null for success.
void record_outcome(PooledClient& client, const tds::TdsError* error);
/// A Healthy client becomes Uncertain with the reason; any other health stays.
void mark_in_doubt(PooledClient& client, std::uint8_t reason);
bool is_connection_lost(PooledClient& client, const tds::TdsError& error);

/// One result set: its columns and rows, in order.
struct ResultSet {
  tds::ColumnList columns;
  std::vector<tds::TdsRow> rows;
};
std::vector<ResultSet> collect_results(tds::QueryStream& stream);

/// Each of these marks the request start and records its outcome; failures throw
/// tds::TdsException after the outcome is recorded.
std::vector<ResultSet> run_batch(PooledClient& client, const std::string& sql);
std::vector<ResultSet> query_with_params(PooledClient& client, const std::string& sql,
                                         const std::vector<tds::ColumnData>& params);
std::uint64_t execute_with_params(PooledClient& client, const std::string& sql,
                                  const std::vector<tds::ColumnData>& params,
                                  const runtime::CancellationToken& cancel = {});
/// Marks the start and sends; the consumer records the outcome when the stream ends.
tds::QueryStream start_query(PooledClient& client, const std::string& sql,
                             const std::vector<tds::ColumnData>& params,
                             const runtime::CancellationToken& cancel = {});

struct PoolSettings {
  std::size_t max_size = 10;
  std::size_t min_idle = 1;
  std::chrono::milliseconds acquire_timeout{10000};
  std::chrono::milliseconds idle_timeout{600000};
  std::chrono::milliseconds max_lifetime{1800000};
  bool validate_on_borrow = false;
  static PoolSettings from(const domain::ProviderSettings& settings);
};

/// Opens one client, following one routing answer.
PooledClient open_connection(const tds::Config& config, std::uint64_t generation);

class MssqlPool;

/// A checked-out client. Given back when destroyed: the release check decides
/// whether it is kept. Move-only.
class ClientLease {
 public:
  ClientLease() = default;
  ClientLease(ClientLease&&) noexcept = default;
  ClientLease& operator=(ClientLease&& other) noexcept;
  ~ClientLease();
  ClientLease(const ClientLease&) = delete;
  ClientLease& operator=(const ClientLease&) = delete;

  explicit operator bool() const { return static_cast<bool>(lease_); }
  PooledClient& operator*() const { return *lease_; }
  PooledClient* operator->() const { return lease_.get(); }
  /// Runs the release check now and gives the client back (or discards it).
  void release();
  /// Discards the client at release whatever its state.
  void discard() { lease_.mark_close_on_release(); }

 private:
  friend class MssqlPool;
  ClientLease(std::shared_ptr<MssqlPool> pool, ClientPool<PooledClient>::Lease lease)
      : pool_(std::move(pool)), lease_(std::move(lease)) {}
  std::shared_ptr<MssqlPool> pool_;
  ClientPool<PooledClient>::Lease lease_;
};

class MssqlPool : public std::enable_shared_from_this<MssqlPool> {
  struct PassKey {};

 public:
  /// Opens the minimum of idle clients; the first open error is thrown (tds::TdsException).
  static std::shared_ptr<MssqlPool> create(tds::Config config, Generation generation, PoolSettings settings,
                                           runtime::Clock& clock = runtime::Clock::system());
  MssqlPool(PassKey, tds::Config config, Generation generation, PoolSettings settings, runtime::Clock& clock);
  ~MssqlPool();

  /// Throws ClientPoolError (time-out) or tds::TdsException (an open that failed).
  ClientLease checkout();
  const Generation& generation() const { return generation_; }
  /// The release check: true when the client must be discarded (it may advance the generation).
  bool has_broken(PooledClient& client);
  /// The check-out validation of an idle client.
  bool validate(PooledClient& client, std::chrono::milliseconds idle_for);

  static constexpr std::chrono::seconds kIdleProbeThreshold{60};

 private:
  void advance_generation(PooledClient& client);

  tds::Config config_;
  Generation generation_;
  PoolSettings settings_;
  std::shared_ptr<ClientPool<PooledClient>> pool_;
};

/// Check-out as the provider words its failures: CONN_008 without a pool, else
/// CONN_001 "Failed to acquire connection: {}".
ClientLease checkout(const std::shared_ptr<MssqlPool>& pool);

/// Runs `op` on a checked-out client; when it fails on a lost client, once more on a
/// fresh one. A remaining failure is rethrown (tds::TdsException or AppError).
template <typename F>
auto with_client_retry(const std::shared_ptr<MssqlPool>& pool, F&& op) -> decltype(op(std::declval<PooledClient&>())) {
  for (int attempt = 0;; ++attempt) {
    ClientLease lease = checkout(pool);
    try {
      return op(*lease);
    } catch (const tds::TdsException& e) {
      if (attempt == 0 && is_connection_lost(*lease, e.error())) {
        lease.release();
        continue;
      }
      throw;
    }
  }
}

}  // namespace quorvelin::providers::mssql::pool
