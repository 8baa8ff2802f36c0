// The scripted HTTP peer of the AI provider tests (tests/peers/ai-wire) on
// 127.0.0.1 at a free port: queued answers with exact bytes, framing, splits,
// delays and cuts, and a record of every request as it arrived.
// Errors: std::runtime_error when node is missing or the peer does not start.
#pragma once

#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/server_process.h"
#include "support/test_env.h"

namespace quorvelin::testing {

class AiWireServer {
 public:
  /// With `tls`, a throw-away CA and a certificate for 127.0.0.1 are made with the
  /// openssl command and the peer serves HTTPS; ca_file() is the CA to trust.
  explicit AiWireServer(bool tls = false);
  ~AiWireServer();

  int port() const { return port_; }
  std::string url() const;
  std::filesystem::path ca_file() const { return dir_ / "ca.crt"; }
  /// Queues answers (see the peer's header comment for their fields).
  void script(const nlohmann::json& responses) const;
  /// The requests seen since the last reset, oldest first.
  nlohmann::json requests() const;
  void reset() const;

  /// tests/data/ai/<name>.
  static std::filesystem::path transcript(const std::string& name);

 private:
  std::string control(const std::string& path, const std::string& body) const;

  TempDir dir_holder_;
  std::filesystem::path dir_;
  ServerProcess process_;
  int port_ = 0;
  bool tls_ = false;
};

// One peer per test suite, shared by its tests; each test starts from an empty script.
class AiWireSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new AiWireServer(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override { server_->reset(); }

  static inline AiWireServer* server_ = nullptr;
};

}  // namespace quorvelin::testing
