// A MySQL server impostor on a loopback port of its own that strips TLS: its
// greeting never offers the SSL capability, and it keeps every byte a client sends
// after the greeting. To a handshake response it answers with a switch to
// mysql_clear_password, so a client that logs in over plain text hands over the
// password itself; a test then finds the password in received().
//
// With a certificate and key it plays the other part: it offers TLS, completes the
// handshake, reads the login over it and then says nothing until the client hangs up.
#pragma once

#include <atomic>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace quorvelin::testing {

/// A MariaDB 10.11 server's first packet: protocol 10, with the plugin handshake
/// and the SSL capability as asked.
std::string mysql_server_greeting(bool plugin_auth, bool tls);

class MysqlImpostor {
 public:
  struct Options {
    /// Offer the plugin handshake (every server since 5.5 does); without it a
    /// client takes the older login path.
    bool plugin_auth = true;
    /// PEM files of the server's certificate and key: TLS, then silence.
    std::optional<std::filesystem::path> tls_cert = std::nullopt, tls_key = std::nullopt;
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
  void serve_tls_then_silence(int client);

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
