// The scripted PostgreSQL wire server (tests/peers/pgwire/server.js) standing in for
// CockroachDB: one Node process per scenario, on 127.0.0.1 at a free port, recording
// every statement and cancel request as JSON lines in its own temporary directory.
//
// PgWirePeer::available() is false when Node is missing; tests then skip, and fail
// under CI=true. Thread ownership: one thread per peer.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "support/server_process.h"
#include "support/test_env.h"

namespace quorvelin::testing {

class PgWirePeer {
 public:
  /// Starts a server for `scenario` (see the head of server.js). Throws
  /// std::runtime_error when it does not come up.
  explicit PgWirePeer(const nlohmann::json& scenario);
  ~PgWirePeer();
  PgWirePeer(const PgWirePeer&) = delete;
  PgWirePeer& operator=(const PgWirePeer&) = delete;

  static bool available();
  static std::string unavailable_reason();

  int port() const { return port_; }
  /// postgresql://root@127.0.0.1:PORT/defaultdb with `query` appended.
  std::string url(const std::string& query = "") const;
  /// The recorded entries of one kind ("statement", "cancel"), in order.
  std::vector<nlohmann::json> records(const std::string& kind) const;
  /// The texts of the statements run so far, in order.
  std::vector<std::string> statements() const;
  std::string log() const;

 private:
  TempDir dir_;
  ServerProcess process_;
  int port_ = 0;
};

/// In a TEST body: skip (or fail under CI) when the scripted server cannot run.
#define QV_REQUIRE_PGWIRE_PEER()                                                          \
  do {                                                                                    \
    if (!::quorvelin::testing::PgWirePeer::available()) {                                 \
      if (::quorvelin::testing::running_in_ci())                                          \
        FAIL() << "the scripted PostgreSQL wire server is required under CI: "            \
               << ::quorvelin::testing::PgWirePeer::unavailable_reason();                 \
      GTEST_SKIP() << "scripted PostgreSQL wire server unavailable: "                     \
                   << ::quorvelin::testing::PgWirePeer::unavailable_reason();             \
    }                                                                                     \
  } while (0)

}  // namespace quorvelin::testing
