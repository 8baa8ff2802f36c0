// The MongoDB wire fixture for tests: tests/peers/mongo-wire (our OP_MSG server on
// bson and mingo) on 127.0.0.1 at a free port, standalone or as a one-member
// replica set, logging every command it receives as canonical Extended JSON.
// Each object is its own server, stopped on destruction.
//
// control() sends the fixture's own commands ({qvFixture: "script" | "reset" |
// "seed" | ...}) through libmongoc; they are not logged.
// Errors: std::runtime_error when node or the peer is missing or does not start.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/server_process.h"
#include "support/test_env.h"

namespace quorvelin::testing {

class MongoFixture {
 public:
  explicit MongoFixture(bool replica_set = false);
  ~MongoFixture();

  int port() const { return port_; }
  bool replica_set() const { return replica_set_; }
  /// mongodb://127.0.0.1:port/[database]?options, with short selection and socket
  /// time-outs unless `options` names them.
  std::string url(const std::string& database = "", const std::string& options = "") const;

  /// Sends one fixture control document (relaxed Extended JSON); its reply.
  nlohmann::ordered_json control(const nlohmann::ordered_json& command) const;
  void reset() const;
  /// Fills db.collection with `count` generated documents (_id int32 0.., name, n int64, score, tags).
  void seed(const std::string& db, const std::string& collection, int count) const;
  /// The next `command` (optionally on `collection`) gets `reply` (canonical EJSON), is
  /// stalled, or has its connection dropped ("before" or "mid" reply).
  void script(const std::string& command, const std::optional<std::string>& reply, int times = 1,
              int stall_ms = 0, const std::string& drop = "", const std::string& collection = "") const;

  /// Every logged command since the last clear: {"conn", "db", "cmd"} objects.
  std::vector<nlohmann::ordered_json> commands() const;
  /// Only the commands whose first key is `name`.
  std::vector<nlohmann::ordered_json> commands(const std::string& name) const;
  void clear_log() const;
  /// Stops the server (connection-loss tests).
  void kill();

 private:
  TempDir dir_;
  ServerProcess process_;
  bool replica_set_ = false;
  int port_ = 0;
};

/// Whether node and the installed peer are here; the reason when not.
std::optional<std::string> mongo_fixture_missing();

/// The command document without the driver's own fields ($db, lsid, $clusterTime,
/// txnNumber, ...), for comparing what a statement sent.
nlohmann::ordered_json strip_driver_fields(const nlohmann::ordered_json& cmd);

}  // namespace quorvelin::testing
