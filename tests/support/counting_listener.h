// A TCP listener on a loopback port of its own that only counts who connects: a
// stand-in for "another server" that a test proves nothing ever reached.
#pragma once

#include <atomic>
#include <thread>

namespace quorvelin::testing {

/// A listening TCP socket on a free loopback port: its descriptor, and the port
/// in `port`. Throws std::runtime_error when no loopback port can be had.
int listen_on_loopback(int& port);

class CountingListener {
 public:
  /// Throws std::runtime_error when no loopback port can be had.
  CountingListener();
  ~CountingListener();
  CountingListener(const CountingListener&) = delete;
  CountingListener& operator=(const CountingListener&) = delete;

  int port() const { return port_; }
  int accepted() const { return accepted_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

}  // namespace quorvelin::testing
