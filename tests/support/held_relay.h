// A TCP relay on a loopback port of its own, in front of a server the test
// started. What a client sends passes at once; what the server answers passes
// until the client's connection has been given `allowance` bytes, and the rest
// stays in the relay until the test lets it go. A client that needs more then
// waits on its socket, part-way through its work, for as long as the test
// wants: a hold that does not depend on how fast the client or the server runs.
//
// Thread ownership: the relay runs threads of its own; every member may be
// called from any thread. The destructor ends every relayed connection.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace quorvelin::testing {

class HeldRelay {
 public:
  /// Relays to 127.0.0.1:`upstream_port`. Throws std::runtime_error when no
  /// loopback port can be had.
  HeldRelay(int upstream_port, std::size_t allowance);
  ~HeldRelay();
  HeldRelay(const HeldRelay&) = delete;
  HeldRelay& operator=(const HeldRelay&) = delete;

  int port() const { return port_; }
  /// Whether a connection has used its allowance and the relay keeps server
  /// bytes from its client (so that client is held, or soon will be).
  bool holding() const { return held_ > 0; }
  /// Lets every held byte through, and everything from now on, new connections included.
  void release();

 private:
  struct Pair;
  void accept_loop();
  void to_server(const std::shared_ptr<Pair>& pair);
  void to_client(const std::shared_ptr<Pair>& pair);
  bool wait_for_release();

  int upstream_port_;
  std::size_t allowance_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<int> held_{0};
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::condition_variable released_cv_;
  bool released_ = false;
  std::vector<std::shared_ptr<Pair>> pairs_;
  std::vector<std::thread> pumps_;
  std::thread acceptor_;
};

}  // namespace quorvelin::testing
