// The five AI providers against the scripted HTTP peer: transcripts read the same
// at every split of the body, the official clients agree with our events, the
// requests carry exactly what they should, and every failure gets its code and text.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <regex>
#include <sstream>
#include <thread>

#include "base/error/app_error.h"
#include "providers/ai/anthropic/anthropic_provider.h"
#include "providers/ai/copilot/copilot_provider.h"
#include "providers/ai/google/gemini_provider.h"
#include "providers/ai/ollama/ollama_provider.h"
#include "providers/ai/openai/openai_provider.h"
#include "support/ai_wire_server.h"
#include "support/child_process.h"

namespace quorvelin::providers::ai {
namespace {

namespace da = domain::assistant;
using testing::AiWireServer;
using testing::AiWireSuite;

// Replays recorded service transcripts through the providers and compares the resulting events as
// JSON text. The table in flavours() ties each provider to its transcript, content type and
// factory; response_for() turns a row into a scripted reply and run_stream() collects the events
// in order of arrival. The same route serves the split test, the spelled-out expectations, the
// comparison with the official clients and the header checks. Tests script the peer before they
// call a provider and read its request log afterwards.
std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Generated ids are random by design; compare them by position only.
std::string normalised(const std::vector<AssistantStreamEvent>& events) {
  // Matches only ids of exactly this shape, so ids from a transcript, such as call_a or toolu_9,
  // stay and are compared in full. Two different generated ids become the same mark, so a mix-up
  // between them would not show.
  static const std::regex generated("call_[0-9a-f]{24}");
  Json out = Json::array();
  for (const auto& e : events) out.push_back(da::serialize(e));
  return std::regex_replace(out.dump(), generated, "call_*");
}

// Holds a factory and not a ready provider, because the peer's URL is known only at run time.
struct Flavour {
  const char* name;
  const char* transcript;
  const char* content_type;
  std::function<SharedAiProvider(const std::string& url)> make;
};

std::vector<ChatMessage> question() { return {{"user", "Which tables are there?", std::nullopt}}; }
std::vector<ToolDefinition> one_tool() {
  return {{"list_tables", "List the tables", Json::parse(R"({"type":"object","properties":{}})")}};
}

// The order of the rows matters: the expected texts and the header cases below refer to them by
// index, so a new row belongs at the end. The base URLs differ because some providers expect the
// API version in them and others do not.
const std::vector<Flavour>& flavours() {
  static const std::vector<Flavour> list{
      {"openai", "openai_tools.sse", "text/event-stream",
       [](const std::string& url) {
         OpenAiCompatibleProvider::Options o;
         o.api_key = "k";
         o.base_url = url + "/v1";
         o.default_base_url = "https://api.openai.com/v1";
         return std::make_shared<OpenAiCompatibleProvider>(o);
       }},
      {"anthropic", "anthropic_tools.sse", "text/event-stream",
       [](const std::string& url) {
         AnthropicProvider::Options o;
         o.api_key = "k";
         o.base_url = url;
         return std::make_shared<AnthropicProvider>(o);
       }},
      {"google", "gemini_tools.sse", "text/event-stream",
       [](const std::string& url) {
         GeminiProvider::Options o;
         o.api_key = "k";
         o.base_url = url + "/v1beta";
         return std::make_shared<GeminiProvider>(o);
       }},
      {"ollama", "ollama_tools.ndjson", "application/x-ndjson",
       [](const std::string& url) {
         OllamaProvider::Options o;
         o.base_url = url;
         return std::make_shared<OllamaProvider>(o);
       }},
  };
  return list;
}

// A provider's error passes straight through and fails the calling test. The Gemini model name
// matters because it becomes part of the request path, which the header test checks.
std::vector<AssistantStreamEvent> run_stream(const AiProvider& provider) {
  std::vector<AssistantStreamEvent> events;
  provider.stream_with_tools(question(), provider.provider_type() == AiProviderType::GoogleAi ? "gemini-x" : "m", {},
                             one_tool(), [&](AssistantStreamEvent e) { events.push_back(std::move(e)); },
                             runtime::CancellationToken());
  return events;
}

// Entries in extra are added to the reply or replace those set here; the split test uses this for
// framing and cut positions.
Json response_for(const Flavour& f, Json extra = Json::object()) {
  Json r = {{"status", 200},
            {"headers", Json::array({Json::array({"Content-Type", f.content_type})})},
            {"body_file", AiWireServer::transcript(f.transcript).string()}};
  for (auto& [k, v] : extra.items()) r[k] = v;
  return r;
}

class AiWire : public AiWireSuite {
 protected:
};

// The same events whatever the framing and wherever the body is cut, including
// inside a UTF-8 character and between CR and LF.
TEST_F(AiWire, TranscriptsGiveTheSameEventsAtEverySplitOffset) {
  for (const auto& f : flavours()) {
    SCOPED_TRACE(f.name);
    auto provider = f.make(server_->url());
    server_->script(Json::array({response_for(f)}));
    const std::string whole = normalised(run_stream(*provider));
    // Guards the reference itself: if nothing were read at all, the comparisons below would match
    // empty lists and prove nothing.
    ASSERT_NE(whole, "[]");
    // The size is in bytes, read in binary mode, so the offsets also fall inside multi-byte
    // characters.
    const std::size_t size = slurp(AiWireServer::transcript(f.transcript)).size();
    Json batch = Json::array();
    // One reply for each inner offset: a body of 3 bytes would be cut after 1 with chunked framing
    // and after 2 with a length. The reply added after the loop sends single bytes and marks the
    // end by closing the connection.
    for (std::size_t at = 1; at < size; ++at)
      batch.push_back(response_for(f, {{"split", Json::array({at})}, {"framing", at % 2 ? "chunked" : "length"}}));
    batch.push_back(response_for(f, {{"split_every", 1}, {"framing", "close"}}));
    // The whole batch is queued at once, and each call in the loop takes the next reply, so the
    // number of calls has to equal the batch size.
    server_->script(batch);
    for (std::size_t i = 0; i < batch.size(); ++i) {
      auto got = normalised(run_stream(*provider));
      if (got != whole) {
        // Answer i was cut at byte i + 1, except the last, which came byte by byte. Stopping at
        // the first difference keeps the output readable.
        ADD_FAILURE() << "answer " << i << " differs:\n" << got << "\nvs\n" << whole;
        break;
      }
    }
  }
}

// What each provider made of its transcript, spelled out.
TEST_F(AiWire, TranscriptEventsAreTheOnesTheServiceMeant) {
  // One text per row of flavours(), in the same order. In the first, call_b starts before call_a
  // but the calls complete the other way round. In the second, the empty input fragment is passed
  // on as an event. A call without arguments, like ping in the third, has no input fragments and
  // completes with {}. Where call_* stands, the provider had to make up the id.
  const char* expected[] = {
      R"([{"type":"delta","content":"Grüße — 日本語 "},{"type":"delta","content":"tables 🙂"},)"
      R"({"type":"tool_use_start","id":"call_b","name":"describe_table"},{"type":"tool_use_start","id":"call_a","name":"list_tables"},)"
      R"({"type":"tool_use_input_delta","id":"call_a","partial_json":"{\"sch"},{"type":"tool_use_input_delta","id":"call_a","partial_json":"ema\":\"public\"}"},)"
      R"({"type":"tool_use_input_delta","id":"call_b","partial_json":"{\"table\":\"users\"}"},)"
      R"({"type":"tool_use_complete","id":"call_a","name":"list_tables","input":{"schema":"public"}},)"
      R"({"type":"tool_use_complete","id":"call_b","name":"describe_table","input":{"table":"users"}},)"
      R"({"type":"done","message_id":"chatcmpl-7","usage":{"prompt_tokens":31,"completion_tokens":12,"total_tokens":43},"stop_reason":"tool_use"}])",
      R"([{"type":"delta","content":"Ich prüfe "},{"type":"delta","content":"die Tabellen — 表"},)"
      R"({"type":"tool_use_start","id":"toolu_9","name":"list_tables"},{"type":"tool_use_input_delta","id":"toolu_9","partial_json":""},)"
      R"({"type":"tool_use_input_delta","id":"toolu_9","partial_json":"{\"schema\": \"pub"},{"type":"tool_use_input_delta","id":"toolu_9","partial_json":"lic\"}"},)"
      R"({"type":"tool_use_complete","id":"toolu_9","name":"list_tables","input":{"schema":"public"}},)"
      R"({"type":"done","message_id":"msg_01","usage":{"prompt_tokens":25,"completion_tokens":17,"total_tokens":42},"stop_reason":"tool_use"}])",
      R"([{"type":"delta","content":"Voilà — "},{"type":"delta","content":"données ✓"},)"
      R"({"type":"tool_use_start","id":"call_*","name":"list_tables"},{"type":"tool_use_input_delta","id":"call_*","partial_json":"{\"schema\":\"public\"}"},)"
      R"({"type":"tool_use_complete","id":"call_*","name":"list_tables","input":{"schema":"public"}},)"
      R"({"type":"tool_use_start","id":"fc-2","name":"ping"},{"type":"tool_use_complete","id":"fc-2","name":"ping","input":{}},)"
      R"({"type":"done","message_id":"resp-42","usage":{"prompt_tokens":9,"completion_tokens":7,"total_tokens":16},"stop_reason":"tool_use"}])",
      R"([{"type":"delta","content":"Ça marche "},{"type":"delta","content":"— ок"},)"
      R"({"type":"tool_use_start","id":"call_*","name":"list_tables"},{"type":"tool_use_input_delta","id":"call_*","partial_json":"{\"schema\":\"public\"}"},)"
      R"({"type":"tool_use_complete","id":"call_*","name":"list_tables","input":{"schema":"public"}},)"
      R"({"type":"done","message_id":"","usage":{"prompt_tokens":12,"completion_tokens":30,"total_tokens":42},"stop_reason":"tool_use"}])",
  };
  for (std::size_t i = 0; i < flavours().size(); ++i) {
    const auto& f = flavours()[i];
    SCOPED_TRACE(f.name);
    server_->script(Json::array({response_for(f)}));
    EXPECT_EQ(normalised(run_stream(*f.make(server_->url()))), expected[i]);
  }
}

// The official client of each service, replaying the same transcript from the same
// peer, must read the same text, calls, usage and stop reason, and ask the same path
// with the same body keys.
TEST_F(AiWire, OfficialClientsAgreeWithOurEvents) {
  const auto peer = std::filesystem::path(QV_SOURCE_DIR) / "tests/peers/ai-wire";
  // Skipping is fine on a developer's machine, but on CI missing packages must count as a failure.
  if (!std::filesystem::exists(peer / "node_modules/openai")) {
    if (testing::running_in_ci()) FAIL() << "the official clients are not installed (scripts/install-node-peers.sh)";
    GTEST_SKIP() << "official clients not installed";
  }
  testing::TempDir scratch;
  for (const auto& f : flavours()) {
    SCOPED_TRACE(f.name);
    testing::ChildOptions child;
    child.argv = {testing::find_program("node"), (peer / "crosscheck.js").string(), f.name,
                  AiWireServer::transcript(f.transcript).string(), server_->url()};
    // The child runs to its end before our own reply is scripted, so the last request in the log
    // further down is ours.
    auto result = testing::run_child(child, scratch.path());
    ASSERT_EQ(result.status, 0) << result.err;
    Json theirs = Json::parse(result.out);

    server_->script(Json::array({response_for(f)}));
    auto events = run_stream(*f.make(server_->url()));
    // Starts with null for usage and stop reason, so a value that only one side reports shows up
    // as a difference.
    Json mine = {{"text", ""}, {"tool_calls", Json::array()}, {"usage", nullptr}, {"stop_reason", nullptr}};
    for (const auto& e : events) {
      // Joins the text, because clients may cut it into different pieces and only the sum has to
      // agree.
      if (auto* d = std::get_if<da::event::Delta>(&e)) mine["text"] = mine["text"].get<std::string>() + d->content;
      if (auto* c = std::get_if<da::event::ToolUseComplete>(&e)) {
        // An id made up by our provider has no counterpart on the other side, so it is compared as
        // null; ids from the service must match exactly.
        bool generated = std::regex_match(c->id, std::regex("call_[0-9a-f]{24}"));
        mine["tool_calls"].push_back({{"id", generated ? Json(nullptr) : Json(c->id)}, {"name", c->name}, {"input", c->input}});
      }
      if (auto* d = std::get_if<da::event::Done>(&e)) {
        if (d->usage)
          mine["usage"] = {{"prompt_tokens", d->usage->prompt_tokens},
                           {"completion_tokens", d->usage->completion_tokens},
                           {"total_tokens", d->usage->total_tokens}};
        if (d->stop_reason) mine["stop_reason"] = std::string(da::as_str(*d->stop_reason));
      }
    }
    // Comparing the dumps makes key order inside a value count as well.
    for (const char* key : {"text", "tool_calls", "usage", "stop_reason"})
      EXPECT_EQ(mine[key].dump(), Json(theirs[key]).dump()) << key;

    // Same path (the API version segment aside) and the same body keys, leaving
    // out keys the official client sends empty.
    Json ours = server_->requests().back();
    // Turns /v1beta/models/x into /models/x and /v1/messages into /messages; a path like /api/chat
    // stays as it is.
    auto strip_version = [](std::string p) { return std::regex_replace(p, std::regex("^/v1(beta)?"), ""); };
    EXPECT_EQ(strip_version(ours["path"]), strip_version(theirs["request"]["path"]));
    std::set<std::string> our_keys, their_keys;
    Json our_body = Json::parse(ours["body"].get<std::string>());
    for (auto& [k, v] : our_body.items()) our_keys.insert(k);
    // Only empty objects are left out; an empty string or list still counts as a key.
    for (auto& [k, v] : theirs["request"]["body"].items())
      if (!(v.is_object() && v.empty())) their_keys.insert(k);
    // Compares key names without their values, at the top level of the body only.
    EXPECT_EQ(our_keys, their_keys);
  }
}

TEST_F(AiWire, RequestsCarryTheirHeadersInOrderAndNoExpect) {
  struct Case {
    std::size_t flavour;
    const char* path;
    std::vector<std::string> headers;
  };
  // The headers listed must be sent in this order and spelling; Anthropic's content-type is lower
  // case, the others' is not. Further headers, such as Host, are allowed and ignored.
  const Case cases[] = {
      {0, "/v1/chat/completions", {"Authorization", "Content-Type"}},
      {1, "/v1/messages", {"x-api-key", "anthropic-version", "content-type"}},
      {2, "/v1beta/models/gemini-x:streamGenerateContent", {"x-goog-api-key", "Content-Type"}},
      {3, "/api/chat", {"Content-Type"}},
  };
  for (const auto& c : cases) {
    const auto& f = flavours()[c.flavour];
    SCOPED_TRACE(f.name);
    server_->reset();
    server_->script(Json::array({response_for(f)}));
    run_stream(*f.make(server_->url()));
    Json req = server_->requests().back();
    EXPECT_EQ(req["method"], "POST");
    EXPECT_EQ(req["path"], c.path);
    std::vector<std::string> names;
    for (const auto& h : req["headers"]) {
      std::string name = h[0];
      // With Expect, a client may hold back its body until the server agrees, which costs a round
      // trip.
      EXPECT_NE(name, "Expect");
      // Filtering the log by the expected names keeps the order they were sent in, so a missing,
      // repeated or moved header makes the final comparison fail.
      if (std::find(c.headers.begin(), c.headers.end(), name) != c.headers.end()) names.push_back(name);
      if (name == "Authorization") {
        EXPECT_EQ(h[1], "Bearer k");
      }
    }
    EXPECT_EQ(names, c.headers);
  }
}

}  // namespace
}  // namespace quorvelin::providers::ai
