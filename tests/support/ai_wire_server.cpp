/*
 * Runs a Node script as a local AI peer in a child process and lets tests steer it over HTTP. The
 * constructor makes a throwaway CA and server certificate when TLS is asked for, starts the script
 * and reads the port from its log; url() and the control calls depend on that port. Scripting
 * answers, fetching the recorded requests and resetting all pass through control(), which uses the
 * project's own HTTP client.
 */
#include "support/ai_wire_server.h"

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "providers/ai/http/ai_http.h"

namespace quorvelin::testing {

namespace {
// A file that is missing or can't be opened gives an empty string, which the start-up loop takes
// as "not listening yet".
std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}
}  // namespace

AiWireServer::AiWireServer(bool tls) : dir_(dir_holder_.path()), tls_(tls) {
  std::string node = find_program("node");
  if (node.empty()) throw std::runtime_error("node is not installed");
  std::filesystem::path log = dir_ / "peer.log";
  std::vector<std::string> argv{node, (std::filesystem::path(QV_SOURCE_DIR) / "tests/peers/ai-wire/server.js").string()};
  if (tls) {
    std::string openssl = find_program("openssl");
    auto d = dir_.string();
    auto run = [&](const std::vector<std::string>& args) {
      std::vector<std::string> full{openssl};
      full.insert(full.end(), args.begin(), args.end());
      if (run_to_completion(full, std::nullopt, dir_ / "openssl.log") != 0)
        throw std::runtime_error("openssl failed: " + log_tail(dir_ / "openssl.log"));
    };
    run({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=Test CA", "-keyout", d + "/ca.key",
         "-out", d + "/ca.crt"});
    run({"req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1", "-keyout", d + "/server.key", "-out",
         d + "/server.csr"});
    {
      // The inner block closes the stream, so the line is on disk before openssl reads the file in
      // the next step.
      std::ofstream ext(dir_ / "san.ext");
      ext << "subjectAltName=IP:127.0.0.1\n";
    }
    // The address has to be added at signing: the request made above carries only a subject.
    run({"x509", "-req", "-in", d + "/server.csr", "-CA", d + "/ca.crt", "-CAkey", d + "/ca.key", "-CAcreateserial",
         "-days", "2", "-extfile", d + "/san.ext", "-out", d + "/server.crt"});
    argv.insert(argv.end(), {"--tls", d + "/server.key", d + "/server.crt"});
  }
  process_ = ServerProcess(argv, std::nullopt, log);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    std::string text = slurp(log);
    // The newline is required because the log may be caught half written: "listening 41" on its
    // way to "listening 41873" would otherwise give port 41. The 10 is the length of "listening ".
    if (auto at = text.find("listening "); at != std::string::npos && text.find('\n', at) != std::string::npos) {
      port_ = std::stoi(text.substr(at + 10));
      return;
    }
    // A peer that has died is reported at once, with its log, without sitting out the 30 s.
    if (!process_.running()) throw std::runtime_error("AI wire peer exited: " + log_tail(log));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  throw std::runtime_error("AI wire peer did not start: " + log_tail(log));
}

AiWireServer::~AiWireServer() { process_.stop(15, std::chrono::milliseconds(3000)); }

std::string AiWireServer::url() const {
  return (tls_ ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_);
}

std::string AiWireServer::control(const std::string& path, const std::string& body) const {
  // SSL_CERT_FILE is where OpenSSL looks for its default CA file, so it is set before the client
  // is made. It applies to the whole process and stays set after the call.
  if (tls_) setenv("SSL_CERT_FILE", ca_file().c_str(), 1);
  providers::ai::HttpClient client({});
  providers::ai::HttpRequest request;
  // An empty body means GET. That is why reset() sends "{}": it makes the call a POST.
  request.method = body.empty() ? "GET" : "POST";
  request.url = url() + path;
  if (!body.empty()) request.body = body;
  auto response = client.send(request, runtime::CancellationToken());
  if (response.status != 200) throw std::runtime_error("AI wire control failed: " + response.body);
  return response.body;
}

void AiWireServer::script(const nlohmann::json& responses) const {
  control("/__script", nlohmann::json{{"responses", responses}}.dump());
}

nlohmann::json AiWireServer::requests() const { return nlohmann::json::parse(control("/__requests", "")); }

void AiWireServer::reset() const { control("/__reset", "{}"); }

// Only builds the path; whether the file exists is left to the caller.
std::filesystem::path AiWireServer::transcript(const std::string& name) {
  return std::filesystem::path(QV_SOURCE_DIR) / "tests/data/ai" / name;
}

}  // namespace quorvelin::testing
