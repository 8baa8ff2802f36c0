// GitHub sign-in for Copilot: the OAuth device login that yields the user's token,
// and the exchange of that token for short-lived Copilot session tokens, cached
// until shortly before they expire.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "providers/ai/http/ai_http.h"

namespace quorvelin::providers::ai::copilot {

/// The editor identification every Copilot request carries, in this order.
Headers editor_headers();

/// A lock that serves its waiters in the order they arrived; a waiter that is
/// cancelled gives up its turn without blocking the ones behind it.
class FairLock {
 public:
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        if (lock_ != nullptr) lock_->release();
        lock_ = std::exchange(other.lock_, nullptr);
      }
      return *this;
    }
    ~Guard() {
      if (lock_ != nullptr) lock_->release();
    }

   private:
    friend class FairLock;
    explicit Guard(FairLock* lock) : lock_(lock) {}
    FairLock* lock_ = nullptr;
  };

  /// Throws TransportError(Cancelled) when `cancel` fires while waiting.
  Guard acquire(const runtime::CancellationToken& cancel);

  /// How many callers have taken their place in line so far, the holder included.
  std::uint64_t arrivals();

 private:
  void release();
  void skip_abandoned();
  std::mutex mutex_;
  std::condition_variable turn_;
  std::uint64_t next_ticket_ = 0;
  std::uint64_t serving_ = 0;
  bool held_ = false;
  std::set<std::uint64_t> abandoned_;
};

struct CachedSessionToken {
  std::string token;
  runtime::SteadyTime expires_at;
};

struct CopilotEndpoints {
  std::string token_url;  // GitHub API host + /copilot_internal/v2/token
  std::string web_host;   // GitHub's web host, for the subscription message
};

/// The OAuth token and the session-token cache of one provider object.
class CopilotAuth {
 public:
  CopilotAuth(std::string oauth_token, CopilotEndpoints endpoints, SharedHttpClient client,
              const runtime::Clock& clock);

  /// A session token more than 300 s from expiry, from the cache or a fresh
  /// exchange; one exchange at a time, waiters served in arrival order.
  std::string exchange_session_token(const runtime::CancellationToken& cancel);
  void invalidate_session_token(const runtime::CancellationToken& cancel);

 private:
  std::string oauth_token_;
  CopilotEndpoints endpoints_;
  SharedHttpClient client_;
  const runtime::Clock& clock_;
  FairLock lock_;
  std::optional<CachedSessionToken> session_;
};

inline constexpr std::chrono::seconds kExpiryMargin{300};

// --- device login --------------------------------------------------------

struct DeviceCodeRaw {
  std::string device_code;
  std::string user_code;
  std::string verification_uri;
  std::uint64_t expires_in = 0;
  std::uint64_t interval = 0;
};
/// {"device_code","user_code","verification_uri","expires_in","interval"}.
Json to_json(const DeviceCodeRaw& code);

struct DeviceLoginOptions {
  std::string web_base;  // scheme and GitHub's web host, no trailing "/"
  std::string client_id;
  runtime::Clock* clock = nullptr;  // the system clock when null
  std::chrono::seconds poll_deadline{600};
};

DeviceCodeRaw start_device_flow(const DeviceLoginOptions& options, const runtime::CancellationToken& cancel);
/// Polls until the user decides, the code expires or the deadline passes.
std::string poll_for_token(const DeviceLoginOptions& options, const std::string& device_code,
                           std::uint64_t interval_secs, const runtime::CancellationToken& cancel);

}  // namespace quorvelin::providers::ai::copilot
