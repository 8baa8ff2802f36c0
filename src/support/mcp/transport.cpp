/*
 * Turns HTTP requests carrying JSON-RPC messages into answers, for the session-based revisions of
 * MCP and for a stateless one. Transport::handle checks HTTP method, headers and body, settles
 * which kind of revision is speaking, then dispatches on the message's method and calls the hooks
 * for identity and tools. Sessions, calls in flight and subscriptions live in one Impl behind one
 * mutex, shared by the handlers, the sweeper and running calls. A session has to be opened by
 * initialize before requests can enter it, and while requests are in flight it is neither expired
 * nor evicted.
 */
#include "support/mcp/transport.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <mutex>
#include <unordered_map>

#include "support/json/json_error.h"
#include "support/mcp/random_hex.h"

namespace quorvelin::support::mcp {

namespace {

using TimePoint = runtime::SteadyTime;

// The first four codes are defined by JSON-RPC itself; the others lie between -32099 and -32000,
// the range it leaves to implementations.
constexpr int kParseError = -32700;
constexpr int kInvalidRequest = -32600;
constexpr int kMethodNotFound = -32601;
constexpr int kInvalidParams = -32602;
constexpr int kServerError = -32000;
constexpr int kSessionNotFound = -32001;
constexpr int kHeaderMismatch = -32020;

constexpr std::string_view kVersionKey = "io.modelcontextprotocol/protocolVersion";
constexpr std::string_view kClientInfoKey = "io.modelcontextprotocol/clientInfo";
constexpr std::string_view kCapabilitiesKey = "io.modelcontextprotocol/clientCapabilities";
constexpr std::string_view kServerInfoKey = "io.modelcontextprotocol/serverInfo";
constexpr std::string_view kSubscriptionKey = "io.modelcontextprotocol/subscriptionId";

Response json_response(unsigned status, const Value& body) {
  Response r;
  r.status = status;
  r.content_type = "application/json";
  // The replace handler turns invalid UTF-8 into U+FFFD. With the default handler dump() would
  // throw on such text, for example from a tool's output, and no answer would be built.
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

// HTTP status and JSON-RPC code are chosen separately: callers use 4xx or 503 when the exchange
// itself is refused, and 200 when a well-formed request fails at the RPC level, such as an unknown
// method.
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
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which
  // bytes above 0x7F would be where char is signed.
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
  // Without a ';' find() gives npos and the whole value is kept. "Application/JSON; charset=utf-8"
  // becomes "application/json".
  return lower(trim(value.substr(0, value.find(';'))));
}

/// Whether an Accept header names one of `types` (media types, wildcards included).
bool accepts(std::string_view accept, std::initializer_list<std::string_view> types) {
  std::size_t start = 0;
  // The bound is <= so that an empty header or a trailing comma yields one last empty item, which
  // matches nothing. Parameters are cut off by media_type(), so weights such as q=0.5 play no
  // part.
  while (start <= accept.size()) {
    const std::size_t comma = accept.find(',', start);
    const auto item = media_type(accept.substr(start, comma == std::string_view::npos ? std::string_view::npos
                                                                                  : comma - start));
    for (auto t : types) {
      if (item == t) return true;
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return false;
}

bool accepts_json_or_stream(std::string_view accept) {
  return accepts(accept, {"application/json", "text/event-stream", "application/*", "text/*", "*/*"});
}

// Null, booleans and fractional numbers are refused, so an explicit "id": null is an invalid
// request and not a notification.
bool valid_id(const Value& id) { return id.is_string() || id.is_number_integer(); }

bool accepts_stream(std::string_view accept) { return accepts(accept, {"text/event-stream", "text/*", "*/*"}); }

std::string sse_event(const Value& message) {
  // The compact dump matters here: JSON escapes newlines inside strings, so the message stays on a
  // single data line and the blank line that follows ends the event.
  return "event: message\ndata: " + message.dump(-1, ' ', false, Value::error_handler_t::replace) + "\n\n";
}

/// An answer whose body is an event stream that stays open.
Response stream_response(std::shared_ptr<EventStream> stream, std::chrono::milliseconds heartbeat) {
  Response r;
  r.status = 200;
  r.content_type = "text/event-stream";
  r.headers.emplace_back("Cache-Control", "no-cache");
  r.stream = std::move(stream);
  r.heartbeat = heartbeat;
  return r;
}

/// What the stateless revision requires of a request's `_meta`, by the names of
/// the fields that are missing or malformed.
std::vector<std::string> bad_meta_fields(const Value& meta) {
  std::vector<std::string> bad;
  const auto field = [&](std::string_view key) -> const Value* {
    const auto it = meta.find(std::string(key));
    return it == meta.end() ? nullptr : &*it;
  };
  if (const Value* v = field(kVersionKey); v == nullptr || !v->is_string()) bad.emplace_back(kVersionKey);
  const Value* info = field(kClientInfoKey);
  // contains() comes before each [] because operator[] on a const object is undefined for a
  // missing key.
  const bool info_ok = info != nullptr && info->is_object() && info->contains("name") && (*info)["name"].is_string() &&
                       info->contains("version") && (*info)["version"].is_string();
  if (!info_ok) bad.emplace_back(kClientInfoKey);
  if (const Value* v = field(kCapabilitiesKey); v == nullptr || !v->is_object()) bad.emplace_back(kCapabilitiesKey);
  return bad;
}

std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += ", ";
    out += p;
  }
  return out;
}

/// Lists under the stateless revision say how long a client may keep them; ours
/// depend on the token the client holds, so never shared and never kept.
void mark_cacheable(Value& result) {
  result["ttlMs"] = 0;
  result["cacheScope"] = "private";
}

std::string new_session_id() { return random_hex(16); }

// What is kept of a client's self-description: a session lives for half an hour
// and an `initialize` may be 1 MiB of anything, so only the fields used later
// stay, each bounded.
constexpr std::size_t kPeerTextBytes = 256;
// Together these bound the capabilities of one peer record: up to 32 names of up to 64 bytes, each
// with a value whose estimated size is at most 1024.
constexpr std::size_t kCapabilityNames = 32;
constexpr std::size_t kCapabilityNameBytes = 64;
constexpr std::size_t kCapabilityValueBytes = 1024;

/// The text cut to `limit` bytes, never inside a UTF-8 character.
std::string capped(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  // text[cut] is the first byte left out. If it is a continuation byte the cut falls inside a
  // character, so it moves back to that character's lead byte. With limit 256 and a two-byte
  // character at 255 and 256, cut goes from 256 to 255 and the whole character is dropped.
  std::size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return std::string(text.substr(0, cut));
}

/// Whether a value's strings and nodes together stay within `budget` bytes;
/// stops looking once they do not.
bool small_value(const Value& value, std::size_t budget) {
  // An explicit stack replaces recursion, so deeply nested input cannot exhaust the call stack.
  std::vector<const Value*> pending{&value};
  std::size_t used = 0;
  while (!pending.empty()) {
    const Value* node = pending.back();
    pending.pop_back();
    // Every node costs a flat 8, so many tiny values count too. For an array of 200 integers and a
    // budget of 1024, the array and the first 127 integers reach exactly 1024 and the next one
    // makes 1032, which ends the walk with false.
    used += 8;
    if (node->is_string()) used += node->get_ref<const std::string&>().size();
    if (node->is_object()) {
      for (auto it = node->begin(); it != node->end() && used <= budget; ++it) {
        used += it.key().size();
        pending.push_back(&*it);
      }
    } else if (node->is_array()) {
      for (auto it = node->begin(); it != node->end() && used <= budget; ++it) pending.push_back(&*it);
    }
    if (used > budget) return false;
  }
  return true;
}

/// {"protocolVersion", "clientInfo": {"name", "version"}, "capabilities"}, each
/// bounded: long texts cut, at most 32 capability names, a capability whose
/// value is large kept as {}.
Value peer_record_of(std::string_view version, const Value* client_info, const Value* capabilities) {
  // A name or version that is absent or not a string is left out of the record, so readers of the
  // peer record have to expect either to be missing.
  Value info = Value::object();
  if (client_info != nullptr && client_info->is_object()) {
    for (const char* key : {"name", "version"}) {
      const auto it = client_info->find(key);
      if (it != client_info->end() && it->is_string()) info[key] = capped(it->get_ref<const std::string&>(), kPeerTextBytes);
    }
  }
  Value caps = Value::object();
  if (capabilities != nullptr && capabilities->is_object()) {
    for (auto it = capabilities->begin(); it != capabilities->end() && caps.size() < kCapabilityNames; ++it) {
      // An overlong name is skipped, not cut, and does not use up one of the 32 places, since the
      // loop counts what is in caps.
      if (it.key().size() > kCapabilityNameBytes) continue;
      caps[it.key()] = small_value(*it, kCapabilityValueBytes) ? *it : Value::object();
    }
  }
  return Value{{"protocolVersion", capped(version, kPeerTextBytes)},
               {"clientInfo", std::move(info)},
               {"capabilities", std::move(caps)}};
}

// Gives null both for a missing key and for a value that is not an object, which is what
// peer_record_of() accepts for its two pointers. The pointer is into the object and lasts only as
// long as that member does.
const Value* member(const Value& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(std::string(key));
  return it == object.end() ? nullptr : &*it;
}

}  // namespace

Response bodies_over_budget(std::size_t budget_bytes) {
  Response r = rpc_error(503, Value(), kServerError,
                         "Service Unavailable: the bodies of other requests being read or waiting for the user "
                         "fill the server's " + std::to_string(budget_bytes / 1024) +
                             " KiB for request bodies; retry once some are answered");
  r.headers.emplace_back("Retry-After", "1");
  return r;
}

// These are the revisions that initialize can agree on. The stateless one is left out because it
// has no session to open; served_protocol_versions() adds it for the header check and for
// server/discover.
const std::vector<std::string_view>& supported_protocol_versions() {
  static const std::vector<std::string_view> versions{"2025-11-25", "2025-06-18", "2025-03-26",
                                                      "2024-11-05"};
  return versions;
}

const std::vector<std::string_view>& served_protocol_versions() {
  static const std::vector<std::string_view> versions{"2024-11-05", "2025-03-26", "2025-06-18", "2025-11-25",
                                                      kStatelessRevision};
  return versions;
}

// Does not fail: a known revision such as "2025-03-26" is returned as asked, while an unknown one,
// a missing one or a value that is not a string gets kLatestProtocolVersion. The client learns the
// choice from the initialize result.
std::string negotiate_protocol_version(const Value& requested) {
  if (requested.is_string()) {
    const auto& want = requested.get_ref<const std::string&>();
    const auto& all = supported_protocol_versions();
    if (std::find(all.begin(), all.end(), want) != all.end()) return want;
  }
  return std::string(kLatestProtocolVersion);
}

// The mutex guards sessions, calls and subscriptions. Hooks and options are set in the Transport
// constructor and afterwards read without it, so they must not change once requests are being
// handled.
struct Transport::Impl {
  // in_flight counts requests that have entered and not yet left. Above zero it holds off expiry
  // and eviction, but not an explicit end() or end_all().
  struct Session {
    Value peer;
    std::string protocol_version;
    TimePoint last_used;
    int in_flight = 0;
    std::shared_ptr<EventStream> stream;  // the GET stream, once opened (closed or not)
    /// When the expiry first saw the stream closed; reset when one opens again.
    std::optional<TimePoint> stream_gone_since;
  };
  struct Subscription {
    Value id;
    std::shared_ptr<EventStream> stream;
  };

  Hooks hooks;
  TransportOptions options;
  mutable std::mutex mu;
  std::unordered_map<std::string, Session> sessions;
  // Calls in flight by session id and the compact JSON text of their request id.
  std::map<std::pair<std::string, std::string>, runtime::CancellationToken> calls;
  std::vector<Subscription> subscriptions;
  // Last, so it is gone before anything its callback touches.
  runtime::CancelRegistration on_stop;

  // Called for every session that ends: its stream closes, and what it held is
  // worth giving back to the system at the server's next sweep.
  static void close_stream(Session& s) {
    if (s.stream) s.stream->close();
    s.stream.reset();
    note_memory_released();
  }

  void track(const std::string& session, const Value& id, runtime::CancellationToken token) {
    std::lock_guard lock(mu);
    // dump() keeps the type of the id in the key: the number 1 is stored as 1 and the string "1"
    // with its quotes, so the two do not collide. A second call with the same id in the same
    // session replaces the token of the first.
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
      // The token is copied out so that it can be used after the lock is released. The entry
      // itself stays until the call's completion untracks it, and an unknown id, such as that of a
      // call already answered, does nothing.
      if (auto it = calls.find({session, id.dump()}); it != calls.end()) token = it->second;
    }
    // Outside the lock: the token's callbacks may call back into the transport.
    if (token) token->cancel();
  }

  // A steady clock keeps changes of the wall clock from ending sessions early or late.
  // options.clock must be set.
  TimePoint now() const { return options.clock->steady_now(); }

  /// Whether the session has ended by age. A session that never opened a stream
  /// (a client that only posts) cannot be told gone from idle: it lasts the idle
  /// time. One whose stream went lasts the short grace past both its last
  /// request and the moment its stream was first seen gone.
  bool expired(Session& s, TimePoint at) const {
    // Has a side effect: the first look that finds the stream closed records the time, so the
    // grace runs from that look and not from the actual close. With a grace of 30 s, a last
    // request at 100 s and the closed stream first seen at 110 s, the session expires from 140 s
    // on. The caller must hold the mutex.
    if (s.in_flight != 0) return false;
    if (at - s.last_used >= options.session_idle) return true;
    if (!s.stream || !s.stream->closed()) return false;
    if (!s.stream_gone_since) s.stream_gone_since = at;
    return at - std::max(s.last_used, *s.stream_gone_since) >= options.stream_gone_grace;
  }

  void expire_locked(TimePoint at) {
    for (auto it = sessions.begin(); it != sessions.end();) {
      if (expired(it->second, at)) {
        close_stream(it->second);
        // erase() returns the next iterator; stepping the erased one would be undefined.
        it = sessions.erase(it);
      } else {
        ++it;
      }
    }
  }

  /// A new session's id, or none when every slot holds a busy session.
  std::optional<std::string> open(Value peer, std::string version) {
    std::lock_guard lock(mu);
    const auto now = this->now();
    // Sessions already over their time go first, so a live one is evicted only when the table is
    // still full.
    expire_locked(now);
    if (sessions.size() >= options.max_sessions) {
      // Picks the session unused for longest among those with nothing in flight. If A was last
      // used at 10 s but is busy and B was last used at 20 s and is idle, B goes. Its client gets
      // "Session not found" on its next request. With every session busy there is no victim and
      // initialize answers 503.
      auto victim = sessions.end();
      for (auto it = sessions.begin(); it != sessions.end(); ++it) {
        if (it->second.in_flight != 0) continue;
        if (victim == sessions.end() || it->second.last_used < victim->second.last_used) victim = it;
      }
      if (victim == sessions.end()) return std::nullopt;
      close_stream(victim->second);
      sessions.erase(victim);
    }
    std::string id = new_session_id();
    // The initialiser is positional and has to follow the order of the fields in Session.
    sessions[id] = Session{std::move(peer), std::move(version), now, 0, nullptr, std::nullopt};
    return id;
  }

  /// Copies the session's peer record and marks a request in flight.
  /// The session, unless it is unknown or has just expired (then it is gone).
  Session* live_locked(const std::string& id, TimePoint now) {
    // The caller must hold the mutex, and the returned pointer is good only while it is held,
    // since another thread could erase the session afterwards. Checking age here means an expired
    // session is refused even if no sweep has run yet.
    auto it = sessions.find(id);
    if (it == sessions.end()) return nullptr;
    if (expired(it->second, now)) {
      close_stream(it->second);
      sessions.erase(it);
      return nullptr;
    }
    return &it->second;
  }

  // Takes a request into the session: it renews last_used, raises in_flight and returns a copy of
  // the peer record, so the request can go on reading it if the session is ended meanwhile. Each
  // success must be matched by one leave().
  std::optional<Value> enter(const std::string& id) {
    std::lock_guard lock(mu);
    const auto now = this->now();
    Session* s = live_locked(id, now);
    if (s == nullptr) return std::nullopt;
    s->last_used = now;
    ++s->in_flight;
    return s->peer;
  }

  // Reads without renewing the session or checking its age. A batch on an expired but unswept
  // session therefore passes this step, and its members are then refused one by one in enter().
  std::optional<std::string> protocol_of(const std::string& id) {
    std::lock_guard lock(mu);
    auto it = sessions.find(id);
    if (it == sessions.end()) return std::nullopt;
    return it->second.protocol_version;
  }

  void leave(const std::string& id) {
    std::lock_guard lock(mu);
    // The session may have been deleted while the request ran, in which case there is nothing to
    // update.
    auto it = sessions.find(id);
    if (it == sessions.end()) return;
    // Idle time is counted from the end of the request, so a long tool call does not leave its
    // session close to expiry.
    it->second.last_used = now();
    if (it->second.in_flight > 0) --it->second.in_flight;
  }

  // Ends the session even with requests in flight. Their tokens are not cancelled and stay in
  // calls until each completion untracks them; the later leave() finds no session and returns.
  bool end(const std::string& id) {
    std::lock_guard lock(mu);
    auto it = sessions.find(id);
    if (it == sessions.end()) return false;
    close_stream(it->second);
    sessions.erase(it);
    return true;
  }

  enum class StreamOpen { Opened, NoSession, Busy };
  StreamOpen open_stream(const std::string& id, std::shared_ptr<EventStream> stream) {
    std::lock_guard lock(mu);
    const auto now = this->now();
    Session* s = live_locked(id, now);
    if (s == nullptr) return StreamOpen::NoSession;
    // A closed stream may be replaced, which lets a client reconnect; an open one may not, as a
    // session has room for one.
    if (s->stream && !s->stream->closed()) return StreamOpen::Busy;
    // Opening counts as use but does not raise in_flight, so an open stream alone does not keep a
    // session beyond session_idle.
    s->last_used = now;
    s->stream = std::move(stream);
    // Forgets the earlier loss, so that if this stream closes too, the grace starts anew.
    s->stream_gone_since.reset();
    return StreamOpen::Opened;
  }

  void subscribe(Value id, std::shared_ptr<EventStream> stream) {
    std::lock_guard lock(mu);
    // Subscriptions whose client has gone are dropped here, on the next subscribe; apart from
    // end_all() nothing else removes them.
    std::erase_if(subscriptions, [](const Subscription& s) { return s.stream->closed(); });
    subscriptions.push_back({std::move(id), std::move(stream)});
  }

  std::size_t open_streams() const {
    std::lock_guard lock(mu);
    std::size_t n = 0;
    for (const auto& [_, s] : sessions) n += s.stream && !s.stream->closed() ? 1 : 0;
    for (const auto& s : subscriptions) n += s.stream->closed() ? 0 : 1;
    return n;
  }

  // Runs on stop or on request, and a second call finds both lists empty. Session streams are
  // closed without a message. Calls in flight are not cancelled here.
  void end_all() {
    std::lock_guard lock(mu);
    for (auto& [_, s] : sessions) close_stream(s);
    sessions.clear();
    // A subscription ended by the server, not lost, gets its closing result.
    for (auto& sub : subscriptions) {
      Value meta = Value::object();
      meta[std::string(kSubscriptionKey)] = sub.id;
      sub.stream->send(sse_event(result_body(sub.id, Value{{"_meta", meta}, {"resultType", "complete"}})));
      sub.stream->close();
    }
    subscriptions.clear();
  }
};

Transport::Transport(Hooks hooks, TransportOptions options) : impl_(std::make_shared<Impl>()) {
  impl_->hooks = std::move(hooks);
  impl_->options = options;
  if (options.stop) {
    // The registration is a member of Impl, so a callback holding a shared_ptr could keep Impl
    // alive through itself. The weak pointer avoids that cycle, and lock() keeps Impl alive while
    // end_all() runs.
    std::weak_ptr<Impl> weak = impl_;
    impl_->on_stop = options.stop->on_cancel([weak] {
      if (auto impl = weak.lock()) impl->end_all();
    });
  }
}

Transport::~Transport() = default;

std::size_t Transport::session_count() const {
  std::lock_guard lock(impl_->mu);
  return impl_->sessions.size();
}

std::size_t Transport::open_streams() const { return impl_->open_streams(); }

void Transport::end_all() { impl_->end_all(); }

void Transport::expire_idle() {
  std::lock_guard lock(impl_->mu);
  impl_->expire_locked(impl_->now());
}

std::function<void()> Transport::sweeper() {
  // The closure shares ownership of Impl, so it still works after the Transport that made it is
  // gone. The temporary Transport is a thin wrapper whose destruction gives up one reference and
  // leaves the sessions alone.
  return [impl = impl_] { Transport(impl).expire_idle(); };
}

Handler Transport::handler() {
  return [impl = impl_](Request request, Reply reply) {
    Transport t(impl);
    t.handle(std::move(request), std::move(reply));
  };
}

namespace {

/// The session's busy mark lasts until its answer is given, not until the last
/// copy of the completion is dropped.
template <typename Impl>
struct Leave {
  std::shared_ptr<Impl> impl;
  std::string id;
  std::atomic<bool> done{false};
  void release() {
    // release() may run from the completion and again from the destructor; exchange() lets only
    // the first call through, so in_flight drops once for each enter().
    if (!id.empty() && !done.exchange(true)) impl->leave(id);
  }
  ~Leave() { release(); }
};

// The answers of one batch, sent together once the last member is answered.
struct BatchAnswers {
  // count has to equal the number of put() calls to come, one for each index, because the reply is
  // sent when left reaches zero.
  BatchAnswers(std::size_t count, Reply reply) : parts(count), left(count), reply(std::move(reply)) {}
  void put(std::size_t i, Response r) {
    std::unique_lock lock(mu);
    parts[i] = std::move(r);
    // Members may finish in any order. With three members answered as 2, 0, 1, left goes 2, 1, 0
    // and the third put() sends the reply, with the answers in index order. The lock can be
    // released then because no other put() is due, and reply runs without it.
    if (--left > 0) return;
    lock.unlock();
    Value answers = Value::array();
    for (auto& part : parts) {
      // Notifications and answers to withdrawn requests have no body to send.
      if (!part || part->drop || part->stream || part->body.empty()) continue;
      try {
        answers.push_back(support::json::parse(part->body));
      } catch (const std::exception&) {
      }
    }
    // A batch made up of notifications gets a bare 202. Otherwise the status is 200 and a member's
    // own HTTP status is lost; a 404 member shows up as its JSON-RPC error object.
    if (answers.empty()) return reply(accepted());
    reply(json_response(200, answers));
  }
  std::mutex mu;
  std::vector<std::optional<Response>> parts;
  std::size_t left;
  Reply reply;
};

// The revision that batches belong to; the others refuse them.
constexpr std::string_view kBatchRevision = "2025-03-26";

}  // namespace

void Transport::handle(Request request, Reply reply) {
  using boost::beast::http::verb;
  // Stands for the id in errors raised before a valid one has been read from the message.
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
  if (request.method == verb::get) {
    const auto accept = request.header("accept");
    if (!accept || !accepts_stream(*accept)) {
      return reply(rpc_error(406, null_id, kServerError, "Not Acceptable: Accept must include text/event-stream"));
    }
    if (!session_header) {
      return reply(rpc_error(400, null_id, kServerError, "Bad Request: Mcp-Session-Id header is required"));
    }
    auto stream = std::make_shared<EventStream>();
    // The stream is created before the session is looked up so that check and registration happen
    // under one lock; two GETs at once cannot both be opened. On refusal the new stream is simply
    // dropped.
    switch (impl_->open_stream(std::string(*session_header), stream)) {
      case Impl::StreamOpen::NoSession:
        return reply(rpc_error(404, null_id, kSessionNotFound, "Session not found"));
      case Impl::StreamOpen::Busy:
        return reply(rpc_error(409, null_id, kServerError, "Conflict: Only one SSE stream is allowed per session"));
      case Impl::StreamOpen::Opened:
        break;
    }
    return reply(stream_response(std::move(stream), impl_->options.stream_heartbeat));
  }
  if (request.method != verb::post) {
    Response r = plain_status(405);
    r.headers.emplace_back("Allow", "GET, POST, DELETE");
    return reply(std::move(r));
  }

  const auto content_type = request.header("content-type");
  if (!content_type || media_type(*content_type) != "application/json") {
    return reply(rpc_error(415, null_id, kServerError,
                           "Unsupported Media Type: Content-Type must be application/json"));
  }
  // A POST without an Accept header is let through, whereas a GET must name the event stream type.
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
  // Parsed: the text would otherwise live on beside the call for its whole run.
  std::string().swap(request.body);
  if (message.is_array()) {
    // The revision is the one agreed when the session was opened, not the one in the request's
    // header, so a batch without a session is refused.
    const auto revision = session_header ? impl_->protocol_of(std::string(*session_header)) : std::nullopt;
    if (!revision || *revision != kBatchRevision || request.header("x-qv-batch-member")) {
      return reply(rpc_error(400, null_id, kInvalidRequest, "Invalid Request: batches are not supported"));
    }
    if (message.empty()) return reply(rpc_error(400, null_id, kInvalidRequest, "Invalid Request: an empty batch"));
    // Each member is handled as a request of its own on the same session; the
    // answers go back in one array once all are given.
    auto answers = std::make_shared<BatchAnswers>(message.size(), std::move(reply));
    for (std::size_t i = 0; i < message.size(); ++i) {
      // The member copies the batch's headers, so the session id and the version header apply to
      // it too, and each member enters and leaves the session by itself.
      Request member;
      member.method = request.method;
      member.path = request.path;
      member.headers = request.headers;
      // A batch inside a batch is refused as a member.
      member.headers.emplace_back("x-qv-batch-member", "1");
      member.peer = request.peer;
      member.client_gone = request.client_gone;
      // The member is written back to text because handle() starts from a body.
      member.body = message[i].dump();
      // The callback holds the collector, so it lives until the last member has been answered,
      // even if that is after this function has returned.
      Transport(impl_).handle(std::move(member), [answers, i](Response r) { answers->put(i, std::move(r)); });
    }
    return;
  }
  if (!message.is_object()) {
    return reply(rpc_error(400, null_id, kInvalidRequest, "Invalid Request: a message must be an object"));
  }
  const auto jsonrpc = message.find("jsonrpc");
  // Compares type as well as value: the number 2.0 is refused along with a missing member.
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

  const auto version_header = request.header("mcp-protocol-version");
  if (version_header) {
    const auto& all = served_protocol_versions();
    // A missing version header is accepted here; stateless requests are held to it further down.
    if (std::find(all.begin(), all.end(), *version_header) == all.end()) {
      return reply(rpc_error(400, id, kServerError,
                             "Bad Request: Unsupported protocol version: " + std::string(*version_header)));
    }
  }

  Value params = Value::object();
  if (const auto p = message.find("params"); p != message.end()) {
    if (!p->is_object()) {
      // A notification expects no answer, so malformed params are met with 202 instead of an
      // error.
      if (!has_id) return reply(accepted());
      return reply(rpc_error(200, id, kInvalidParams, "Invalid params: params must be an object"));
    }
    params = std::move(*p);
  }

  // A request of the stateless revision names its revision, client and
  // capabilities in its own `_meta` instead of in a session.
  const Value* meta = nullptr;
  // meta points into params, so params must not be reassigned or lose its _meta while meta is in
  // use.
  if (const auto m = params.find("_meta"); m != params.end() && m->is_object()) meta = &*m;
  bool stateless = false;
  if (meta != nullptr) {
    const auto declared = meta->find(std::string(kVersionKey));
    // Revisions written as year-month-day sort by date when compared as text: "2025-06-18" is
    // below "2025-11-25". One later than the stateless revision also takes this path, but is
    // turned away unless it is among the served versions, since the header must be served and
    // equal to it.
    stateless = declared != meta->end() && declared->is_string() &&
                declared->get_ref<const std::string&>() >= kStatelessRevision;
  }
  // Its notifications may come without `_meta`; the header then says which revision sent them.
  if (!has_id && !stateless && !session_header && version_header && *version_header >= kStatelessRevision) {
    return reply(accepted());
  }

  // Captures by reference and so may be used only while handle() runs. The tools/call completion
  // can run later and builds its own answer.
  auto ok = [&](Value result) {
    if (stateless) result["resultType"] = "complete";
    reply(json_response(200, result_body(id, std::move(result))));
  };
  auto impl = impl_;
  std::shared_ptr<Leave<Impl>> leave;
  std::shared_ptr<Value> peer_record;
  std::string session_id;

  if (stateless) {
    if (const auto bad = bad_meta_fields(*meta); !bad.empty()) {
      if (!has_id) return reply(accepted());
      return reply(rpc_error(200, id, kInvalidParams,
                             "request _meta is missing or has malformed required fields: " + join(bad)));
    }
    const std::string& declared = (*meta)[std::string(kVersionKey)].get_ref<const std::string&>();
    // The header is mandatory here, while Mcp-Method and Mcp-Name below are compared only if they
    // were sent.
    if (!version_header || *version_header != declared) {
      return reply(rpc_error(400, id, kHeaderMismatch,
                             "Bad Request: MCP-Protocol-Version header does not match the request's _meta"));
    }
    if (const auto h = request.header("mcp-method"); h && *h != method) {
      return reply(rpc_error(400, id, kHeaderMismatch, "Bad Request: Mcp-Method header does not match the method"));
    }
    if (const auto h = request.header("mcp-name"); h && method == "tools/call") {
      const auto name = params.find("name");
      if (name == params.end() || !name->is_string() || *h != name->get_ref<const std::string&>()) {
        return reply(rpc_error(400, id, kHeaderMismatch, "Bad Request: Mcp-Name header does not match the tool name"));
      }
    }
    // No session: a withdrawn request is seen by its connection closing, since
    // request ids of different clients may collide.
    if (!has_id) return reply(accepted());
    peer_record = std::make_shared<Value>(
        peer_record_of(declared, member(*meta, kClientInfoKey), member(*meta, kCapabilitiesKey)));
  } else {
    if (method == "initialize") {
      if (!has_id) return reply(rpc_error(400, null_id, kInvalidRequest, "Invalid Request: initialize needs an id"));
      // Both the session and the result carry the negotiated version, not the requested one. It is
      // also what later decides whether the session may send batches.
      const std::string version = negotiate_protocol_version(params.contains("protocolVersion")
                                                                 ? params["protocolVersion"]
                                                                 : Value());
      auto session =
          impl_->open(peer_record_of(version, member(params, "clientInfo"), member(params, "capabilities")), version);
      if (!session) {
        return reply(rpc_error(503, id, kServerError, "Service Unavailable: too many sessions"));
      }
      // open() has released the mutex by now, so the identity hook runs without it. Setting
      // protocolVersion afterwards overrides whatever the hook put there.
      Value result = impl_->hooks.identity ? impl_->hooks.identity(version) : Value::object();
      result["protocolVersion"] = version;
      Response r = json_response(200, result_body(id, std::move(result)));
      r.headers.emplace_back("Mcp-Session-Id", *session);
      return reply(std::move(r));
    }
    if (method != "server/discover") {
      if (!session_header) {
        return reply(rpc_error(400, id, kServerError, "Bad Request: Mcp-Session-Id header is required"));
      }
      session_id = std::string(*session_header);
      auto peer = impl_->enter(session_id);
      if (!peer) return reply(rpc_error(404, id, kSessionNotFound, "Session not found"));
      // From here on every return lets the session go again through the destructor, unless a
      // tools/call completion holds a copy and releases it later.
      leave.reset(new Leave<Impl>{impl, session_id});
      if (!has_id) {
        if (method == "notifications/cancelled") {
          // The lookup uses this session's id, so a client cannot cancel a call of another session
          // by guessing its request id.
          if (const auto r = params.find("requestId"); r != params.end() && valid_id(*r)) impl->cancel(session_id, *r);
        }
        return reply(accepted());
      }
      peer_record = std::make_shared<Value>(std::move(*peer));
    } else {
      if (!has_id) return reply(accepted());
      peer_record = std::make_shared<Value>(Value::object());
    }
  }

  // Copied first because the next line moves the request away. Notifications have all been
  // answered above, so from here on the message has a valid id.
  const runtime::CancellationToken client_gone = request.client_gone;
  auto http = std::make_shared<Request>(std::move(request));
  // The context holds raw pointers to http and peer_record, so whoever finishes the call has to
  // keep both alive. The call gets a token of its own, which is the one track() files and the
  // completion checks.
  RequestContext context{http.get(), peer_record.get(), session_id, client_gone.child_token()};

  if (method == "server/discover") {
    Value identity = impl->hooks.identity ? impl->hooks.identity(kStatelessRevision) : Value::object();
    Value result = Value::object();
    result["supportedVersions"] = Value::array();
    for (auto v : served_protocol_versions()) result["supportedVersions"].push_back(v);
    // Fields are picked from the identity one by one because discovery lays them out differently:
    // serverInfo goes under _meta, and anything else the hook returned is left out.
    result["capabilities"] = identity.contains("capabilities") ? identity["capabilities"] : Value::object();
    if (identity.contains("instructions")) result["instructions"] = identity["instructions"];
    if (identity.contains("serverInfo")) result["_meta"] = Value{{std::string(kServerInfoKey), identity["serverInfo"]}};
    return ok(std::move(result));
  }
  if (method == "ping") {
    if (stateless) return reply(rpc_error(200, id, kMethodNotFound, method));
    return ok(Value::object());
  }
  if (method == "subscriptions/listen") {
    if (!stateless) return reply(rpc_error(200, id, kMethodNotFound, method));
    // Nothing here changes while a server runs, so no notification is granted;
    // the stream only says so and stays open until the client or the server ends it.
    auto stream = std::make_shared<EventStream>();
    Value ack_meta = Value::object();
    ack_meta[std::string(kSubscriptionKey)] = id;
    stream->send(sse_event(Value{{"jsonrpc", "2.0"},
                                 {"method", "notifications/subscriptions/acknowledged"},
                                 {"params", Value{{"_meta", ack_meta}, {"notifications", Value::object()}}}}));
    // Registered after the acknowledgement is sent, so a concurrent end_all() cannot put its
    // closing result ahead of it.
    impl->subscribe(id, stream);
    return reply(stream_response(std::move(stream), impl->options.stream_heartbeat));
  }
  // Reached by stateless requests alone; a session-based initialize has already returned.
  if (method == "initialize") return reply(rpc_error(200, id, kMethodNotFound, method));
  if (method == "tools/list") {
    Value result = impl->hooks.list_tools ? impl->hooks.list_tools(context) : Value{{"tools", Value::array()}};
    if (stateless) mark_cacheable(result);
    return ok(std::move(result));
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
      // Moves out the value but leaves the member in place, so the iterator name stays valid for
      // the call below.
      arguments = std::move(*a);
    }
    if (!impl->hooks.call_tool) {
      return reply(rpc_error(200, id, kInvalidParams, "Unknown tool: " + name->get<std::string>()));
    }
    // Has to come before the hook runs: a cancellation may arrive during the call, and a hook that
    // finishes at once would otherwise untrack first and leave a stale entry behind. Stateless
    // calls have no session id to tell equal request ids apart.
    if (!stateless) impl->track(session_id, id, context.cancel);
    // Captures by value because the hook may keep it and call it after handle() has returned. http
    // and peer_record are not used in the body; they are held for the pointers in the context.
    CallDone done = [impl, session_id, stateless, cancel = context.cancel, reply, id, leave, http,
                     peer_record](CallOutcome outcome) {
      if (!stateless) impl->untrack(session_id, id);
      // The session is released before the reply goes out, so a client that has its answer no
      // longer finds the session busy with that call. leave is null for stateless calls.
      if (leave) leave->release();
      // A cancelled call gets no answer even if the tool finished. The dropped response is still
      // passed on, because a batch counts it towards its last member.
      if (cancel.is_cancelled()) {
        Response dropped;
        dropped.drop = true;
        return reply(std::move(dropped));
      }
      if (auto* e = std::get_if<RpcError>(&outcome)) return reply(rpc_error(200, id, e->code, e->message));
      Value result = std::move(std::get<Value>(outcome));
      // The is_object() test is needed because [] with a string key throws on an array or a plain
      // value.
      if (stateless && result.is_object()) result["resultType"] = "complete";
      reply(json_response(200, result_body(id, std::move(result))));
    };
    try {
      // done is passed as an lvalue, so it can still be called in the catch block if the hook
      // throws.
      impl->hooks.call_tool(context, name->get<std::string>(), std::move(arguments), done);
    } catch (const std::exception&) {
      // Whatever the hook's failure says stays out of the answer: it may hold secrets.
      done(RpcError{-32603, "Internal error"});
    }
    return;
  }
  if (method == "completion/complete") return ok(Value{{"completion", Value{{"values", Value::array()}}}});
  // These methods are answered with an empty list and not as unknown: "resources/templates/list"
  // gives {"resourceTemplates": []}, plus the cache fields and resultType for stateless clients.
  const std::pair<std::string_view, std::string_view> empty_lists[] = {
      {"prompts/list", "prompts"}, {"resources/list", "resources"}, {"resources/templates/list", "resourceTemplates"}};
  for (const auto& [listed, key] : empty_lists) {
    if (method != listed) continue;
    Value result = Value::object();
    result[std::string(key)] = Value::array();
    if (stateless) mark_cacheable(result);
    return ok(std::move(result));
  }
  reply(rpc_error(200, id, kMethodNotFound, method));
}

}  // namespace quorvelin::support::mcp
