#include "support/mcp/transport.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cstdint>
#include <map>
#include <mutex>
#include <unordered_map>

#include "support/json/json_error.h"
#include "support/mcp/random_hex.h"

namespace quorvelin::support::mcp {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kParseError = -32700;
constexpr int kInvalidRequest = -32600;
constexpr int kMethodNotFound = -32601;
constexpr int kInvalidParams = -32602;
constexpr int kServerError = -32000;
constexpr int kSessionNotFound = -32001;

Response json_response(unsigned status, const Value& body) {
  Response r;
  r.status = status;
  r.content_type = "application/json";
  r.body = body.dump(-1, ' ', false, Value::error_handler_t::replace);
  return r;
}

Value error_body(const Value& id, int code, std::string_view message) {
  Value v = Value::object();
  v["jsonrpc"] = "2.0";
  v["id"] = id;
  v["error"] = Value{{"code", code}, {"message", message}};
  return v;
}

Response rpc_error(unsigned status, const Value& id, int code, std::string_view message) {
  return json_response(status, error_body(id, code, message));
}

Value result_body(const Value& id, Value result) {
  Value v = Value::object();
  v["jsonrpc"] = "2.0";
  v["id"] = id;
  v["result"] = std::move(result);
  return v;
}

Response accepted() {
  Response r;
  r.status = 202;
  return r;
}

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

/// The media type of a header value, lower-cased, without parameters.
std::string media_type(std::string_view value) {
  return lower(trim(value.substr(0, value.find(';'))));
}

bool accepts_json_or_stream(std::string_view accept) {
  std::size_t start = 0;
  while (start <= accept.size()) {
    const std::size_t comma = accept.find(',', start);
    const auto item = media_type(accept.substr(start, comma == std::string_view::npos ? std::string_view::npos
                                                                                  : comma - start));
    if (item == "application/json" || item == "text/event-stream" || item == "application/*" ||
        item == "text/*" || item == "*/*") {
      return true;
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return false;
}

bool valid_id(const Value& id) { return id.is_string() || id.is_number_integer(); }

std::string new_session_id() { return random_hex(16); }

}  // namespace

const std::vector<std::string_view>& supported_protocol_versions() {
  static const std::vector<std::string_view> versions{"2025-11-25", "2025-06-18", "2025-03-26",
                                                      "2024-11-05"};
  return versions;
}

std::string negotiate_protocol_version(const Value& requested) {
  if (requested.is_string()) {
    const auto& want = requested.get_ref<const std::string&>();
    const auto& all = supported_protocol_versions();
    if (std::find(all.begin(), all.end(), want) != all.end()) return want;
  }
  return std::string(kLatestProtocolVersion);
}

struct Transport::Impl {
  struct Session {
    Value peer;
    std::string protocol_version;
    Clock::time_point last_used;
    int in_flight = 0;
  };

  Hooks hooks;
  TransportOptions options;
  mutable std::mutex mu;
  std::unordered_map<std::string, Session> sessions;
  // Calls in flight by session id and the compact JSON text of their request id.
  std::map<std::pair<std::string, std::string>, runtime::CancellationToken> calls;

  void track(const std::string& session, const Value& id, runtime::CancellationToken token) {
    std::lock_guard lock(mu);
    calls[{session, id.dump()}] = std::move(token);
  }
  void untrack(const std::string& session, const Value& id) {
    std::lock_guard lock(mu);
    calls.erase({session, id.dump()});
  }
  void cancel(const std::string& session, const Value& id) {
    std::optional<runtime::CancellationToken> token;
    {
      std::lock_guard lock(mu);
      if (auto it = calls.find({session, id.dump()}); it != calls.end()) token = it->second;
    }
    // Outside the lock: the token's callbacks may call back into the transport.
    if (token) token->cancel();
  }

  void expire_locked(Clock::time_point now) {
    for (auto it = sessions.begin(); it != sessions.end();) {
      if (it->second.in_flight == 0 && now - it->second.last_used >= options.session_idle) {
        it = sessions.erase(it);
      } else {
        ++it;
      }
    }
  }

  /// A new session's id, or none when every slot holds a busy session.
  std::optional<std::string> open(Value peer, std::string version) {
    std::lock_guard lock(mu);
    const auto now = Clock::now();
    expire_locked(now);
    if (sessions.size() >= options.max_sessions) {
      auto victim = sessions.end();
      for (auto it = sessions.begin(); it != sessions.end(); ++it) {
        if (it->second.in_flight != 0) continue;
        if (victim == sessions.end() || it->second.last_used < victim->second.last_used) victim = it;
      }
      if (victim == sessions.end()) return std::nullopt;
      sessions.erase(victim);
    }
    std::string id = new_session_id();
    sessions[id] = Session{std::move(peer), std::move(version), now, 0};
    return id;
  }

  /// Copies the session's peer record and marks a request in flight.
  std::optional<Value> enter(const std::string& id) {
    std::lock_guard lock(mu);
    const auto now = Clock::now();
    auto it = sessions.find(id);
    if (it == sessions.end()) return std::nullopt;
    if (it->second.in_flight == 0 && now - it->second.last_used >= options.session_idle) {
      sessions.erase(it);
      return std::nullopt;
    }
    it->second.last_used = now;
    ++it->second.in_flight;
    return it->second.peer;
  }

  void leave(const std::string& id) {
    std::lock_guard lock(mu);
    auto it = sessions.find(id);
    if (it == sessions.end()) return;
    it->second.last_used = Clock::now();
    if (it->second.in_flight > 0) --it->second.in_flight;
  }

  bool end(const std::string& id) {
    std::lock_guard lock(mu);
    return sessions.erase(id) > 0;
  }
};

Transport::Transport(Hooks hooks, TransportOptions options) : impl_(std::make_shared<Impl>()) {
  impl_->hooks = std::move(hooks);
  impl_->options = options;
}

Transport::~Transport() = default;

std::size_t Transport::session_count() const {
  std::lock_guard lock(impl_->mu);
  return impl_->sessions.size();
}

void Transport::end_all() {
  std::lock_guard lock(impl_->mu);
  impl_->sessions.clear();
}

Handler Transport::handler() {
  return [impl = impl_](Request request, Reply reply) {
    Transport t(impl);
    t.handle(std::move(request), std::move(reply));
  };
}

void Transport::handle(Request request, Reply reply) {
  using boost::beast::http::verb;
  const Value null_id;
  const auto session_header = request.header("mcp-session-id");

  if (request.method == verb::delete_) {
    if (!session_header) {
      return reply(rpc_error(400, null_id, kServerError, "Bad Request: Mcp-Session-Id header is required"));
    }
    if (!impl_->end(std::string(*session_header))) {
      return reply(rpc_error(404, null_id, kSessionNotFound, "Session not found"));
    }
    Response ok;
    ok.status = 200;
    return reply(std::move(ok));
  }
  if (request.method != verb::post) {
    Response r = plain_status(405);
    r.headers.emplace_back("Allow", "POST, DELETE");
    return reply(std::move(r));
  }

  const auto content_type = request.header("content-type");
  if (!content_type || media_type(*content_type) != "application/json") {
    return reply(rpc_error(415, null_id, kServerError,
                           "Unsupported Media Type: Content-Type must be application/json"));
  }
  if (const auto accept = request.header("accept"); accept && !accepts_json_or_stream(*accept)) {
    return reply(rpc_error(406, null_id, kServerError,
                           "Not Acceptable: Accept must include application/json or text/event-stream"));
  }

  Value message;
  try {
    message = support::json::parse(request.body);
  } catch (const support::json::JsonError& e) {
    return reply(rpc_error(400, null_id, kParseError, std::string("Parse error: ") + e.what()));
  }
  if (message.is_array()) {
    return reply(rpc_error(400, null_id, kInvalidRequest, "Invalid Request: batches are not supported"));
  }
  if (!message.is_object()) {
    return reply(rpc_error(400, null_id, kInvalidRequest, "Invalid Request: a message must be an object"));
  }
  const auto jsonrpc = message.find("jsonrpc");
  if (jsonrpc == message.end() || *jsonrpc != "2.0") {
    return reply(rpc_error(400, null_id, kInvalidRequest, "Invalid Request: jsonrpc must be \"2.0\""));
  }
  const auto id_it = message.find("id");
  const bool has_id = id_it != message.end();
  if (has_id && !valid_id(*id_it)) {
    return reply(rpc_error(400, null_id, kInvalidRequest, "Invalid Request: id must be a string or an integer"));
  }
  const Value id = has_id ? *id_it : Value();
  const auto method_it = message.find("method");
  if (method_it == message.end()) {
    // A client's answer to a server request; nothing here is waiting for one.
    if (has_id && (message.contains("result") || message.contains("error"))) return reply(accepted());
    return reply(rpc_error(400, id, kInvalidRequest, "Invalid Request: method is required"));
  }
  if (!method_it->is_string()) {
    return reply(rpc_error(400, id, kInvalidRequest, "Invalid Request: method must be a string"));
  }
  const std::string method = method_it->get<std::string>();

  if (const auto version = request.header("mcp-protocol-version")) {
    const auto& all = supported_protocol_versions();
    if (std::find(all.begin(), all.end(), *version) == all.end()) {
      return reply(rpc_error(400, id, kServerError,
                             "Bad Request: Unsupported protocol version: " + std::string(*version)));
    }
  }

  Value params = Value::object();
  if (const auto p = message.find("params"); p != message.end()) {
    if (!p->is_object()) {
      if (!has_id) return reply(accepted());
      return reply(rpc_error(200, id, kInvalidParams, "Invalid params: params must be an object"));
    }
    params = *p;
  }

  if (method == "initialize") {
    if (!has_id) return reply(rpc_error(400, null_id, kInvalidRequest, "Invalid Request: initialize needs an id"));
    const std::string version = negotiate_protocol_version(params.contains("protocolVersion")
                                                               ? params["protocolVersion"]
                                                               : Value());
    auto session = impl_->open(params, version);
    if (!session) {
      return reply(rpc_error(503, id, kServerError, "Service Unavailable: too many sessions"));
    }
    Value result = impl_->hooks.identity ? impl_->hooks.identity(version) : Value::object();
    result["protocolVersion"] = version;
    Response r = json_response(200, result_body(id, std::move(result)));
    r.headers.emplace_back("Mcp-Session-Id", *session);
    return reply(std::move(r));
  }

  if (!session_header) {
    return reply(rpc_error(400, id, kServerError, "Bad Request: Mcp-Session-Id header is required"));
  }
  const std::string session_id(*session_header);
  auto peer = impl_->enter(session_id);
  if (!peer) return reply(rpc_error(404, id, kSessionNotFound, "Session not found"));

  auto impl = impl_;
  // The session counts as busy until its answer is given, not until the last copy
  // of the completion is dropped.
  struct Leave {
    std::shared_ptr<Impl> impl;
    std::string id;
    std::atomic<bool> done{false};
    void release() {
      if (!done.exchange(true)) impl->leave(id);
    }
    ~Leave() { release(); }
  };
  std::shared_ptr<Leave> leave(new Leave{impl, session_id});

  if (!has_id) {
    if (method == "notifications/cancelled") {
      if (const auto r = params.find("requestId"); r != params.end() && valid_id(*r)) impl->cancel(session_id, *r);
    }
    return reply(accepted());
  }

  auto ok = [&](Value result) { reply(json_response(200, result_body(id, std::move(result)))); };
  auto peer_record = std::make_shared<Value>(std::move(*peer));
  auto http = std::make_shared<Request>(std::move(request));
  RequestContext context{http.get(), peer_record.get(), session_id};

  if (method == "ping") return ok(Value::object());
  if (method == "tools/list") {
    return ok(impl->hooks.list_tools ? impl->hooks.list_tools(context) : Value{{"tools", Value::array()}});
  }
  if (method == "tools/call") {
    const auto name = params.find("name");
    if (name == params.end() || !name->is_string()) {
      return reply(rpc_error(200, id, kInvalidParams, "Invalid params: name must be a string"));
    }
    Value arguments = Value::object();
    if (const auto a = params.find("arguments"); a != params.end()) {
      if (!a->is_object()) {
        return reply(rpc_error(200, id, kInvalidParams, "Invalid params: arguments must be an object"));
      }
      arguments = *a;
    }
    if (!impl->hooks.call_tool) {
      return reply(rpc_error(200, id, kInvalidParams, "Unknown tool: " + name->get<std::string>()));
    }
    impl->track(session_id, id, context.cancel);
    CallDone done = [impl, session_id, cancel = context.cancel, reply, id, leave, http,
                     peer_record](CallOutcome outcome) {
      impl->untrack(session_id, id);
      leave->release();
      if (cancel.is_cancelled()) {
        Response dropped;
        dropped.drop = true;
        return reply(std::move(dropped));
      }
      if (auto* e = std::get_if<RpcError>(&outcome)) {
        reply(rpc_error(200, id, e->code, e->message));
      } else {
        reply(json_response(200, result_body(id, std::move(std::get<Value>(outcome)))));
      }
    };
    try {
      impl->hooks.call_tool(context, name->get<std::string>(), std::move(arguments), done);
    } catch (const std::exception&) {
      // Whatever the hook's failure says stays out of the answer: it may hold secrets.
      done(RpcError{-32603, "Internal error"});
    }
    return;
  }
  if (method == "completion/complete") return ok(Value{{"completion", Value{{"values", Value::array()}}}});
  if (method == "prompts/list") return ok(Value{{"prompts", Value::array()}});
  if (method == "resources/list") return ok(Value{{"resources", Value::array()}});
  if (method == "resources/templates/list") return ok(Value{{"resourceTemplates", Value::array()}});
  reply(rpc_error(200, id, kMethodNotFound, method));
}

}  // namespace quorvelin::support::mcp
