// Streams a large OpenAI-compatible and a large Anthropic transcript (about
// 200,000 deltas each) from the scripted peer through our providers, and through
// the services' official clients from the same peer in the same run; prints the
// throughput ratio and our peak memory for a small and a large transcript.
//
// Run by hand: build with -DQV_BUILD_BENCH=ON, install the node peers, then
//   build/app/bench/ai_stream_bench
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "providers/ai/anthropic/anthropic_provider.h"
#include "providers/ai/openai/openai_provider.h"

using namespace quorvelin;
using Clock = std::chrono::steady_clock;

namespace {

const std::string kRoot = QV_SOURCE_ROOT;

// An empty result covers two cases: the command could not be started, or it printed nothing.
// Reading goes on until end of file, so the call lasts as long as any process holds the write end
// of the pipe.
std::string run_capture(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  while (std::size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  pclose(p);
  return out;
}

// The stream ends with a chunk that carries the finish reason and the usage, then the [DONE]
// marker. With deltas at 0 the file still holds that ending. The accented letters put multi-byte
// UTF-8 into every delta.
void write_openai(const std::string& path, std::size_t deltas) {
  std::ofstream out(path, std::ios::binary);
  // The number wraps at 1000, so delta 1234 carries tok234 and the event size stays nearly
  // constant. File size therefore grows in step with the delta count.
  for (std::size_t i = 0; i < deltas; ++i)
    out << R"(data: {"id":"c","object":"chat.completion.chunk","created":1,"model":"m","choices":[{"index":0,"delta":{"content":"tok)"
        << i % 1000 << R"( ünï "},"finish_reason":null}]})" << "\n\n";
  out << R"(data: {"id":"c","choices":[{"index":0,"delta":{},"finish_reason":"stop"}],"usage":{"prompt_tokens":1,"completion_tokens":2,"total_tokens":3}})"
      << "\n\ndata: [DONE]\n\n";
}

// The events keep the protocol's order: message start, block start, the text deltas for block 0,
// block stop, message delta with the stop reason, message stop. Each event repeats its type in the
// event line and inside the JSON.
void write_anthropic(const std::string& path, std::size_t deltas) {
  std::ofstream out(path, std::ios::binary);
  out << "event: message_start\ndata: {\"type\":\"message_start\",\"message\":{\"id\":\"m\",\"usage\":{\"input_tokens\":1,\"output_tokens\":1}}}\n\n";
  out << "event: content_block_start\ndata: {\"type\":\"content_block_start\",\"index\":0,\"content_block\":{\"type\":\"text\",\"text\":\"\"}}\n\n";
  for (std::size_t i = 0; i < deltas; ++i)
    out << "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"text_delta\",\"text\":\"tok"
        << i % 1000 << " ünï padding padding \"}}\n\n";
  out << "event: content_block_stop\ndata: {\"type\":\"content_block_stop\",\"index\":0}\n\n";
  out << "event: message_delta\ndata: {\"type\":\"message_delta\",\"delta\":{\"stop_reason\":\"end_turn\"},\"usage\":{\"output_tokens\":5}}\n\n";
  out << "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n";
}

// One streamed read of `file` through our provider in a child process, so its peak
// memory is its own. Prints "ms events maxrss_kb".
void child_read(const std::string& kind, const std::string& file, const std::string& url) {
  pid_t pid = fork();
  if (pid == 0) {
    // The explicit array calls matter: nlohmann's brace lists turn a list of string-keyed pairs
    // into an object, and the header must be sent as a list holding a name and value pair.
    nlohmann::json script = {{"responses", nlohmann::json::array({{{"status", 200},
                                                                  {"headers", nlohmann::json::array({nlohmann::json::array({"Content-Type", "text/event-stream"})})},
                                                                  {"body_file", file},
                                                                  {"framing", "chunked"}}})}};
    providers::ai::HttpClient control({});
    providers::ai::HttpRequest req;
    req.method = "POST";
    req.url = url + "/__script";
    req.body = script.dump();
    // The script has to be posted before the provider's request, because it tells the peer which
    // file to stream back. It is sent before the clock starts.
    control.send(req, runtime::CancellationToken());
    std::size_t events = 0;
    // The sink counts events and drops them, so the measured peak does not grow from events
    // collected here.
    auto sink = [&](domain::assistant::AssistantStreamEvent) { ++events; };
    auto start = Clock::now();
    std::vector<domain::assistant::ChatMessage> msgs{{"user", "hi", std::nullopt}};
    if (kind == "openai") {
      providers::ai::OpenAiCompatibleProvider p({"k", url + "/v1", "https://api.openai.com/v1", "/models",
                                                 domain::assistant::AiProviderType::OpenAi, nullptr, nullptr});
      p.stream(msgs, "m", {}, sink, runtime::CancellationToken());
    } else {
      providers::ai::AnthropicProvider p({"k", url, nullptr, nullptr});
      p.stream(msgs, "m", {}, sink, runtime::CancellationToken());
    }
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    rusage usage{};
    // Linux reports this peak in kilobytes over the child's whole life, so the control request
    // above is part of it.
    getrusage(RUSAGE_SELF, &usage);
    std::printf("%.1f %zu %ld\n", ms, events, usage.ru_maxrss);
    // _exit does not flush stdio, so without this the result line could be lost. _exit in turn
    // keeps the child from running the exit handlers and static destructors it shares with the
    // parent.
    std::fflush(stdout);
    _exit(0);
  }
  int status = 0;
  // Waiting here reaps the child and keeps the two measurements apart: the official client starts
  // only after our read has ended.
  waitpid(pid, &status, 0);
}

}  // namespace

int main() {
  std::string dir = "/tmp/qv-ai-bench-" + std::to_string(getpid());
  std::string mk = "mkdir -p " + dir;
  if (std::system(mk.c_str()) != 0) return 1;
  const std::string peer = kRoot + "/tests/peers/ai-wire";
  std::string log = dir + "/peer.log";
  // The shell puts node in the background and prints its process id. Node's output must go to the
  // log, since otherwise it would keep the pipe open and run_capture would not return while the
  // server runs.
  std::string start = "node " + peer + "/server.js > " + log + " 2>&1 & echo $!";
  std::string pid = run_capture(start);
  std::string url;
  // Waits at most about 5 seconds (100 tries of 50 ms). The log is reopened on each try, and its
  // first two words must be "listening" and the port.
  for (int i = 0; i < 100 && url.empty(); ++i) {
    usleep(50000);
    std::ifstream in(log);
    std::string word, port;
    if (in >> word >> port && word == "listening") url = "http://127.0.0.1:" + port;
  }
  if (url.empty()) {
    std::cerr << "peer did not start\n";
    return 1;
  }
  for (const std::string kind : {"openai", "anthropic"}) {
    // The second transcript is five times the first, so a peak that stays nearly level between
    // them shows that memory does not follow the transcript's length.
    for (std::size_t deltas : {40'000u, 200'000u}) {
      std::string file = dir + "/" + kind + "-" + std::to_string(deltas) + ".sse";
      if (kind == "openai") write_openai(file, deltas);
      else write_anthropic(file, deltas);
      // Opening at the end makes tellg return the file size. Dividing by 1e6 gives decimal
      // megabytes.
      std::ifstream f(file, std::ios::binary | std::ios::ate);
      double mb = static_cast<double>(f.tellg()) / 1e6;
      std::cout << kind << " " << deltas << " deltas (" << mb << " MB)\n";
      std::cout.flush();
      std::cout << "  ours (ms events maxrss_kb): ";
      // The label has to leave this process before the child prints through its own stdio, or the
      // two parts of the line could appear in the wrong order.
      std::cout.flush();
      child_read(kind, file, url);
      // The time shown is the elapsed_ms that the script reports, not the duration of this
      // command.
      std::string theirs = run_capture("node " + peer + "/crosscheck.js " + kind + " " + file + " " + url);
      try {
        auto j = nlohmann::json::parse(theirs);
        std::cout << "  official client: " << j["elapsed_ms"].get<double>() << " ms\n";
      } catch (const std::exception&) {
        // Reached when the output is not JSON or has no numeric elapsed_ms. At most 200 bytes of
        // it are shown, and the loop goes on with the next size.
        std::cout << "  official client failed: " << theirs.substr(0, 200) << "\n";
      }
    }
  }
  std::string stop = "kill " + pid;
  if (std::system(stop.c_str()) != 0) return 1;
  return 0;
}
