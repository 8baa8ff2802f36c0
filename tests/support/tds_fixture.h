// The scripted TDS server (tests/peers/tds/server.js) for the TDS client's tests:
// one Node process per scenario, on 127.0.0.1 at a free port, recording every
// request it decodes as JSON lines in its own temporary directory.
//
// TdsFixture::available() is false when Node or the peer's packages are missing;
// tests then skip, and fail under CI=true. Thread ownership: one thread per fixture.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "support/server_process.h"
#include "support/test_env.h"

namespace quorvelin::testing {

class TdsFixture {
 public:
  /// Starts a server for `scenario` (see tests/peers/tds/README.md). Throws
  /// std::runtime_error when it does not come up.
  explicit TdsFixture(const nlohmann::json& scenario);
  ~TdsFixture();
  TdsFixture(const TdsFixture&) = delete;
  TdsFixture& operator=(const TdsFixture&) = delete;

  static bool available();
  static std::string unavailable_reason();
  /// The peer folder, for running its self-test.
  static std::string peer_dir();

  int port() const { return port_; }
  /// Every recorded request so far, in order.
  std::vector<nlohmann::json> records() const;
  /// The recorded requests of one kind ("prelogin", "login7", "batch", "rpc", "attention").
  std::vector<nlohmann::json> records(const std::string& kind) const;
  std::string log() const;

 private:
  TempDir dir_;
  ServerProcess process_;
  int port_ = 0;
};

/// In a TEST body: skip (or fail under CI) when the scripted server cannot run.
#define QV_REQUIRE_TDS_FIXTURE()                                                          \
  do {                                                                                    \
    if (!::quorvelin::testing::TdsFixture::available()) {                                 \
      if (::quorvelin::testing::running_in_ci())                                          \
        FAIL() << "the scripted TDS server is required under CI: "                        \
               << ::quorvelin::testing::TdsFixture::unavailable_reason();                 \
      GTEST_SKIP() << "scripted TDS server unavailable: "                                 \
                   << ::quorvelin::testing::TdsFixture::unavailable_reason();             \
    }                                                                                     \
  } while (0)

}  // namespace quorvelin::testing
