#include "support/clickhouse_server.h"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace quorvelin::testing {

namespace {
std::filesystem::path peer_dir() { return std::filesystem::path(QV_SOURCE_DIR) / "tests/peers/clickhouse-http"; }

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string encode(const std::string& s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// curl with its arguments; the body it printed and its status line.
std::pair<int, std::string> curl(const std::vector<std::string>& args, const std::filesystem::path& scratch) {
  std::vector<std::string> argv{find_program("curl"), "-s", "-o", (scratch / "curl.body").string(), "-w", "%{http_code}"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::filesystem::path log = scratch / "curl.status";
  std::filesystem::remove(log);
  int rc = run_to_completion(argv, std::nullopt, log);
  if (rc != 0) throw std::runtime_error("curl failed: " + log_tail(log));
  return {std::stoi(slurp(log)), slurp(scratch / "curl.body")};
}
}  // namespace

std::optional<std::string> clickhouse_front_missing() {
  if (find_program("node").empty()) return "node is not installed";
  if (!std::filesystem::exists(peer_dir() / "node_modules/chdb")) {
    return "the clickhouse-http peer is not installed (scripts/install-node-peers.sh)";
  }
  return std::nullopt;
}

ClickHouseServer::ClickHouseServer(ClickHouseServerOptions options) : dir_(dir_holder_.path()) {
  if (auto missing = clickhouse_front_missing()) throw std::runtime_error(*missing);
  {
    std::ofstream users(dir_ / "users.json");
    users << R"({"default":{"password":""},"alice":{"password":"s3cret"},"ro":{"password":"r","readonly":1},)"
             R"("lazy":{"password":"l","settings":{"lightweight_deletes_sync":0}}})";
  }
  std::vector<std::string> argv{find_program("node"), (peer_dir() / "server.js").string(), "--data",
                                (dir_ / "data").string(), "--users", (dir_ / "users.json").string(), "--control"};
  if (options.tls_dir) options.tls = true;
  if (options.tls) argv.insert(argv.end(), {"--tls-dir", options.tls_dir.value_or(dir_ / "tls").string()});
  if (options.buffer_bytes) argv.insert(argv.end(), {"--buffer", std::to_string(*options.buffer_bytes)});
  if (options.tagged_exceptions) argv.insert(argv.end(), {"--exception-form", "tagged"});
  for (const auto& a : options.engine_args) argv.insert(argv.end(), {"--engine-arg", a});
  std::filesystem::path log = dir_ / "front.log";
  process_ = ServerProcess(argv, std::nullopt, log);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    std::string text = slurp(log);
    if (auto at = text.find("listening "); at != std::string::npos && text.find('\n', at) != std::string::npos) {
      std::istringstream in(text.substr(at + 10));
      in >> port_;
      if (options.tls) in >> tls_port_;
      return;
    }
    if (!process_.running()) throw std::runtime_error("ClickHouse front exited: " + log_tail(log));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  throw std::runtime_error("ClickHouse front did not start: " + log_tail(log));
}

ClickHouseServer::~ClickHouseServer() { process_.stop(15, std::chrono::milliseconds(3000)); }

std::string ClickHouseServer::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::string ClickHouseServer::connection_string(const std::string& user, const std::string& password,
                                                const std::optional<std::string>& database) const {
  std::string s = "http://" + encode(user) + ":" + encode(password) + "@127.0.0.1:" + std::to_string(port_);
  if (database) s += "?database=" + encode(*database);
  return s;
}

std::string ClickHouseServer::query(const std::string& sql, const std::string& format) const {
  std::filesystem::path body = dir_ / "query.sql";
  {
    std::ofstream out(body, std::ios::binary);
    out << sql;
  }
  auto [status, text] = curl({url() + "/?default_format=" + encode(format), "--data-binary", "@" + body.string()}, dir_);
  if (status < 200 || status > 299) throw std::runtime_error("front answered " + std::to_string(status) + ": " + text);
  return text;
}

std::string ClickHouseServer::control(const std::string& path, const std::string& body) const {
  std::vector<std::string> args{url() + "/__control/" + path};
  if (!body.empty()) args.insert(args.end(), {"--data-binary", body});
  return curl(args, dir_).second;
}

void ClickHouseServer::inject(const nlohmann::json& fault) const { control("fault", fault.dump()); }
nlohmann::json ClickHouseServer::requests() const { return nlohmann::json::parse(control("requests", "")); }
nlohmann::json ClickHouseServer::kills() const { return nlohmann::json::parse(control("kills", "")); }
void ClickHouseServer::reset_log() const { control("reset", "{}"); }

}  // namespace quorvelin::testing
