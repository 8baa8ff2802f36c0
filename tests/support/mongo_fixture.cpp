/*
 * Starts a Node process that speaks the MongoDB wire protocol, learns its port from its output and
 * steers it from the test. Two files in the temporary directory link the sides: fixture.out
 * carries the start-up line that the constructor waits for, and commands.log carries the received
 * commands that commands() parses. reset(), seed() and script() build a document and pass it to
 * control(), which opens a client for that one call. Tests reach the server with their own clients
 * through url().
 */
#include "support/mongo_fixture.h"

#include <mongoc/mongoc.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace quorvelin::testing {

namespace {
std::filesystem::path peer_dir() { return std::filesystem::path(QV_SOURCE_DIR) / "tests/peers/mongo-wire"; }

// A file that does not exist yet reads as an empty string, so the constructor can poll the log
// before the process has created it.
std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}
}  // namespace

std::optional<std::string> mongo_fixture_missing() {
  if (find_program("node").empty()) return "node is not installed";
  if (!std::filesystem::exists(peer_dir() / "node_modules/mingo"))
    return "the mongo-wire peer is not installed (scripts/install-node-peers.sh)";
  return std::nullopt;
}

MongoFixture::MongoFixture(bool replica_set) : replica_set_(replica_set) {
  if (auto missing = mongo_fixture_missing()) throw std::runtime_error(*missing);
  static std::once_flag once;
  // libmongoc must be initialised once per process before its other calls, however many fixtures a
  // test creates.
  std::call_once(once, [] { mongoc_init(); });
  std::vector<std::string> argv{find_program("node"), (peer_dir() / "server.js").string(), "--log",
                                (dir_ / "commands.log").string()};
  if (replica_set) argv.insert(argv.end(), {"--replset", "rs0"});
  const std::filesystem::path log = dir_ / "fixture.out";
  process_ = ServerProcess(argv, std::nullopt, log);
  // A node peer under a full parallel run can take tens of seconds to load its modules.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (std::chrono::steady_clock::now() < deadline) {
    const std::string text = slurp(log);
    // The newline shows that the whole line has been written. Without that check a read in the
    // middle of a write could see "listening 401" and take 401 for the port instead of 40123.
    if (auto at = text.find("listening "); at != std::string::npos && text.find('\n', at) != std::string::npos) {
      // "listening " is 10 characters long, and stoi stops at the first character after the
      // digits.
      port_ = std::stoi(text.substr(at + 10));
      return;
    }
    if (!process_.running()) throw std::runtime_error("mongo fixture exited: " + log_tail(log));
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
  }
  throw std::runtime_error("mongo fixture did not start: " + log_tail(log));
}

MongoFixture::~MongoFixture() { process_.stop(15, std::chrono::milliseconds(2000)); }

// Signal 9 cannot be handled, so clients see the connection break without an orderly goodbye. The
// destructor still calls stop() on the same process afterwards.
void MongoFixture::kill() { process_.stop(9, std::chrono::milliseconds(500)); }

std::string MongoFixture::url(const std::string& database, const std::string& options) const {
  std::string opts = options;
  const auto add = [&](const std::string& kv) {
    // The key is looked up together with its "=", and a value from the caller wins. Options of
    // "socketTimeoutMS=100" become
    // "socketTimeoutMS=100&serverSelectionTimeoutMS=3000&directConnection=true" on a standalone
    // fixture.
    if (opts.find(kv.substr(0, kv.find('=') + 1)) != std::string::npos) return;
    opts += (opts.empty() ? "" : "&") + kv;
  };
  add("serverSelectionTimeoutMS=3000");
  add("socketTimeoutMS=5000");
  if (replica_set_) add("replicaSet=rs0");
  else add("directConnection=true");
  return "mongodb://127.0.0.1:" + std::to_string(port_) + "/" + database + "?" + opts;
}

// The first key of a MongoDB command is its name, so the document must be an ordered_json; the
// default json type sorts its keys and would put "collection" ahead of "qvFixture".
nlohmann::ordered_json MongoFixture::control(const nlohmann::ordered_json& command) const {
  const std::string url = "mongodb://127.0.0.1:" + std::to_string(port_) + "/?directConnection=true";
  mongoc_client_t* client = mongoc_client_new(url.c_str());
  if (!client) throw std::runtime_error("bad fixture url");
  const std::string text = command.dump();
  bson_error_t error{};
  bson_t* doc = bson_new_from_json(reinterpret_cast<const std::uint8_t*>(text.data()),
                                   static_cast<ssize_t>(text.size()), &error);
  if (!doc) {
    mongoc_client_destroy(client);
    throw std::runtime_error(std::string("bad control document: ") + error.message);
  }
  bson_t reply;
  const bool ok = mongoc_client_command_simple(client, "admin", doc, nullptr, &reply, &error);
  bson_destroy(doc);
  // The driver initialises reply even when the command fails, so it is converted and destroyed on
  // both paths before ok is looked at. The error text is a copy in the local struct and outlives
  // the client.
  char* json = bson_as_relaxed_extended_json(&reply, nullptr);
  nlohmann::ordered_json out = nlohmann::ordered_json::parse(json ? json : "{}");
  bson_free(json);
  bson_destroy(&reply);
  mongoc_client_destroy(client);
  if (!ok) throw std::runtime_error(std::string("fixture control failed: ") + error.message);
  return out;
}

void MongoFixture::reset() const {
  control({{"qvFixture", "reset"}});
  clear_log();
}

void MongoFixture::seed(const std::string& db, const std::string& collection, int count) const {
  control({{"qvFixture", "seed"}, {"db", db}, {"collection", collection}, {"count", count}});
}

void MongoFixture::script(const std::string& command, const std::optional<std::string>& reply, int times,
                          int stall_ms, const std::string& drop, const std::string& collection) const {
  nlohmann::ordered_json c{{"qvFixture", "script"}, {"command", command}, {"times", times}, {"stallMs", stall_ms}};
  // The reply travels as a string, not as a nested object; otherwise bson_new_from_json would
  // already turn its Extended JSON type wrappers into BSON values on this side.
  if (reply) c["reply"] = *reply;
  if (!drop.empty()) c["drop"] = drop;
  if (!collection.empty()) c["collection"] = collection;
  control(c);
}

std::vector<nlohmann::ordered_json> MongoFixture::commands() const {
  std::vector<nlohmann::ordered_json> out;
  std::istringstream in(slurp(dir_ / "commands.log"));
  std::string line;
  while (std::getline(in, line))
    if (!line.empty()) out.push_back(nlohmann::ordered_json::parse(line));
  return out;
}

std::vector<nlohmann::ordered_json> MongoFixture::commands(const std::string& name) const {
  std::vector<nlohmann::ordered_json> out;
  // Only the first key names the command: {"find": "t", "filter": {}} matches "find" but not
  // "filter". Entries without a "cmd" object are passed over.
  for (auto& c : commands())
    if (c["cmd"].is_object() && !c["cmd"].empty() && c["cmd"].begin().key() == name) out.push_back(std::move(c));
  return out;
}

void MongoFixture::clear_log() const { std::ofstream(dir_ / "commands.log", std::ios::trunc); }

nlohmann::ordered_json strip_driver_fields(const nlohmann::ordered_json& cmd) {
  // Starting from an explicit object makes an empty result compare equal to {} rather than to
  // null. Only top-level keys are filtered, and the order of the remaining ones is kept.
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (auto it = cmd.begin(); it != cmd.end(); ++it) {
    const std::string& k = it.key();
    if (k.starts_with("$") || k == "lsid" || k == "txnNumber" || k == "autocommit" || k == "startTransaction" ||
        k == "readConcern" || k == "writeConcern")
      continue;
    out[k] = it.value();
  }
  return out;
}

}  // namespace quorvelin::testing
