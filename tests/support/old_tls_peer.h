// A server on a loopback port of its own that speaks nothing newer than TLS 1.1,
// as old servers and appliances still do: after the engine's own opening before TLS
// (none for HTTPS and Redis, MySQL's greeting offering TLS, PostgreSQL's answer 'S'
// to the SSL request) it offers TLS 1.0 and 1.1 only, at OpenSSL's security level 0
// so that it signs its key exchange with SHA-1 as such servers do. It counts the
// TLS sessions it completed and keeps every byte a client sent over one: a client
// that refuses the old protocol leaves both empty, so not even a login went out.
#pragma once

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

namespace quorvelin::testing {

class OldTlsPeer {
 public:
  enum class Opening { None, MysqlGreeting, PostgresSslRequest };
  struct Options {
    Opening opening = Opening::None;
    std::filesystem::path cert, key;  // PEM files of the server
    /// OpenSSL's cipher list: the default takes (EC)DHE, signed with SHA-1;
    /// "AES128-SHA" has the RSA key itself carry the key exchange, with no signature.
    std::string ciphers = "ALL";
  };
  /// Throws std::runtime_error when no loopback port can be had.
  explicit OldTlsPeer(Options options);
  ~OldTlsPeer();
  OldTlsPeer(const OldTlsPeer&) = delete;
  OldTlsPeer& operator=(const OldTlsPeer&) = delete;

  int port() const { return port_; }
  int accepted() const { return accepted_; }
  /// TLS sessions that completed their handshake.
  int sessions() const { return sessions_; }
  /// Every byte received over a completed TLS session, over all connections so far.
  std::string received() const;

 private:
  void serve(int client);

  Options options_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::atomic<int> sessions_{0};
  mutable std::mutex mutex_;
  std::string received_;
  std::thread thread_;
};

}  // namespace quorvelin::testing
