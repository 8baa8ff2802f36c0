// A MySQL server impostor on a loopback port of its own that strips TLS: its
// greeting never offers the SSL capability, and it keeps every byte a client sends
// after the greeting. To a handshake response it answers with a switch to
// mysql_clear_password, so a client that logs in over plain text hands over the
// password itself; a test then finds the password in received().
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

namespace quorvelin::testing {

class MysqlImpostor {
 public:
  struct Options {
    /// Offer the plugin handshake (every server since 5.5 does); without it a
    /// client takes the older login path.
    bool plugin_auth = true;
  };
  /// Throws std::runtime_error when no loopback port can be had.
  explicit MysqlImpostor(Options options);
  MysqlImpostor() : MysqlImpostor(Options{}) {}
  ~MysqlImpostor();
  MysqlImpostor(const MysqlImpostor&) = delete;
  MysqlImpostor& operator=(const MysqlImpostor&) = delete;

  int port() const { return port_; }
  int accepted() const { return accepted_; }
  /// Every byte received after a greeting, over all connections so far.
  std::string received() const;

 private:
  void serve(int client);

  Options options_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  mutable std::mutex mutex_;
  std::string received_;
  std::thread thread_;
};

}  // namespace quorvelin::testing
