// The byte stream under the packet codec, and the one place where the client waits.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorvelin::tds::detail {

using Clock = std::chrono::steady_clock;

/// Every wait of a connection goes through here: poll(2) on the socket and a wake-up
/// descriptor, bounded by the handshake deadline or the per-part deadline. A wake-up
/// asks `should_stop`; when it says no, the wait resumes and a half-read value is kept.
class WaitPoint {
 public:
  WaitPoint();
  ~WaitPoint();
  WaitPoint(const WaitPoint&) = delete;
  WaitPoint& operator=(const WaitPoint&) = delete;

  /// Wakes a current or the next wait; safe from any thread.
  void wake();
  /// Waits until `fd` is ready for `events` (POLLIN/POLLOUT). Throws TdsException on an
  /// expired deadline, TdsCancelled when woken and `should_stop` says so.
  void wait(int fd, short events);

  std::function<bool()> should_stop;

  /// Handshake: an absolute deadline over every wait until the login is answered.
  std::optional<Clock::time_point> handshake_deadline;
  std::chrono::nanoseconds handshake_bound{0};

  /// Per-part deadline of result streams: armed at the first wait of a part.
  bool part_active = false;
  std::optional<std::chrono::nanoseconds> part_bound;
  std::optional<Clock::time_point> part_deadline;
  std::shared_ptr<std::atomic<bool>> out_of_sync;

 private:
  int wake_fd_ = -1;
};

class Transport {
 public:
  virtual ~Transport() = default;
  /// Up to `n` bytes; 0 at the end of the stream.
  virtual std::size_t read_some(std::uint8_t* dst, std::size_t n, WaitPoint& wait) = 0;
  /// Writes everything or throws.
  virtual void write_all(const std::uint8_t* src, std::size_t n, WaitPoint& wait) = 0;
  virtual void flush(WaitPoint&) {}
  /// The socket, when there is one.
  virtual int fd() const { return -1; }
};

/// A connected TCP socket (non-blocking; waits go through the WaitPoint).
class SocketTransport final : public Transport {
 public:
  explicit SocketTransport(int fd);
  ~SocketTransport() override;
  std::size_t read_some(std::uint8_t* dst, std::size_t n, WaitPoint& wait) override;
  void write_all(const std::uint8_t* src, std::size_t n, WaitPoint& wait) override;
  int fd() const override { return fd_; }

 private:
  int fd_;
};

/// Bytes in memory, handed out in chunks of at most `chunk` bytes (down to 1): the
/// offline source for golden responses and the fuzz target. Writes are recorded.
class MemoryTransport final : public Transport {
 public:
  explicit MemoryTransport(std::vector<std::uint8_t> input, std::size_t chunk = SIZE_MAX);
  std::size_t read_some(std::uint8_t* dst, std::size_t n, WaitPoint& wait) override;
  void write_all(const std::uint8_t* src, std::size_t n, WaitPoint& wait) override;
  void append_input(const std::vector<std::uint8_t>& more) { input_.insert(input_.end(), more.begin(), more.end()); }
  const std::vector<std::uint8_t>& written() const { return written_; }

 private:
  std::vector<std::uint8_t> input_;
  std::size_t pos_ = 0;
  std::size_t chunk_;
  std::vector<std::uint8_t> written_;
};

/// Resolves host:port and connects to the first address that accepts, in resolver
/// order, with TCP no-delay on. Throws TdsException.
int tcp_connect(const std::string& host, std::uint16_t port, WaitPoint& wait);

}  // namespace quorvelin::tds::detail
