// A small HTTP/1.1 server on Boost.Beast for local agent endpoints: one io_context
// thread per run, routes with a guard that sees the request head before any body is
// read, and the size and time limits that keep slow or oversized clients from
// holding the server. Knows nothing of what the routes serve.
//
// Thread safety: `Server` may be stopped from any thread. The server's thread reads
// and writes; handlers run on a few handler threads beside it (several at once, one
// request of a connection at a time) and may answer later from any thread through
// their `Reply`.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/verb.hpp>

#include "runtime/cancellation_token.h"

namespace quorvelin::support::mcp {

struct Request {
  boost::beast::http::verb method = boost::beast::http::verb::unknown;
  std::string path;  // the target without its query
  /// Names lower-cased, in the order received; repeated names stay repeated.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string peer;  // "address:port" of the client
  /// Cancelled when the client closes its connection before the answer is sent.
  runtime::CancellationToken client_gone;

  /// The first value of a header (name in lower case).
  std::optional<std::string_view> header(std::string_view name) const;
  std::size_t header_count(std::string_view name) const;
};

/// A body sent piece by piece as it is produced (server-sent events), answered
/// with chunked encoding. Any thread may send or close; the connection that
/// carries it ends the stream when the client goes, a write stalls or the server stops.
class EventStream {
 public:
  /// Queues one piece; false once the stream has ended.
  bool send(std::string bytes);
  /// Ends the stream after what is queued; its connection is then closed.
  void close();
  bool closed() const;

  EventStream();
  ~EventStream();
  EventStream(const EventStream&) = delete;
  EventStream& operator=(const EventStream&) = delete;

 private:
  friend class Connection;
  struct Pump;
  std::shared_ptr<Pump> pump_;
};

struct Response {
  unsigned status = 200;
  std::string content_type;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  /// Close the connection without answering (a request its client withdrew).
  bool drop = false;
  /// Set: the head is sent at once and `stream` carries the body until it ends;
  /// while it is idle, `heartbeat_text` goes out every `heartbeat` (0: never).
  std::shared_ptr<EventStream> stream;
  std::chrono::milliseconds heartbeat{0};
  std::string heartbeat_text = ": keep-alive\n\n";
};

/// A status with its reason phrase as a plain-text body.
Response plain_status(unsigned status);

/// Answers one request. Called at most once; safe from any thread.
using Reply = std::function<void(Response)>;
/// Sees the head only (the body is empty); an answer refuses the request.
using Guard = std::function<std::optional<Response>(const Request&)>;
using Handler = std::function<void(Request, Reply)>;

struct Route {
  std::string path;
  /// Empty: every method.
  std::vector<boost::beast::http::verb> methods;
  Guard guard;
  Handler handler;
  /// The guard checks a credential: a connection whose request passed it is a
  /// client's, no longer a stranger's.
  bool credentialed = false;
  /// The answer, given the budget, to a body that found no room in it within
  /// the body time-out (empty: a plain 503).
  std::function<Response(std::size_t budget_bytes)> over_budget = nullptr;
  /// Run once a second on the server's thread (expiring what the route keeps).
  std::function<void()> every_second = nullptr;
};

class Router {
 public:
  void add(Route route);
  void merge(Router other);
  const Route* find(std::string_view path) const;
  const std::vector<Route>& routes() const { return routes_; }

 private:
  std::vector<Route> routes_;
};

struct ServerOptions {
  std::size_t head_limit = 8 * 1024;
  std::size_t body_limit = 1024 * 1024;
  std::chrono::milliseconds head_timeout{5'000};
  std::chrono::milliseconds body_timeout{30'000};
  /// Bytes of the bodies of requests being read or not yet answered, all
  /// connections together (a body counts from its announced length, a chunked
  /// one as `body_limit`, until its answer is given or its connection ends). A
  /// body that would pass it waits, first come first served, for at most
  /// `body_timeout`, then is refused unread.
  std::size_t body_budget = 4 * 1024 * 1024;
  std::chrono::milliseconds write_timeout{30'000};
  std::chrono::milliseconds keep_alive_idle{60'000};
  /// Beyond it a new connection closes the connection that has idled longest
  /// without an open request, strangers' before clients'; with none, the new
  /// one is closed at once.
  std::size_t max_connections = 512;
  /// Connections that never passed a credentialed guard hold at most this many
  /// slots, so the rest stay free for clients whatever strangers do.
  std::size_t max_stranger_connections = 384;
  /// Threads that run route handlers, so that making one answer never holds up
  /// reading the next request or writing another answer (0: the server's thread).
  std::size_t handler_threads = 3;
};

/// A listening socket on 127.0.0.1, not yet served.
class Listener {
 public:
  /// Binds 127.0.0.1:`port` (0 picks a free port) with SO_REUSEADDR and without
  /// SO_REUSEPORT, so a port in use fails. Throws boost::system::system_error.
  static Listener bind(std::uint16_t port);

  std::uint16_t port() const;
  boost::asio::ip::tcp::endpoint local_endpoint() const;

 private:
  friend class Server;
  Listener() = default;
  std::shared_ptr<boost::asio::io_context> ioc_;
  std::shared_ptr<boost::asio::ip::tcp::acceptor> acceptor_;
};

/// Marks that a large amount of memory was just freed (a session, a big body).
void note_memory_released();
/// Gives freed memory back to the system when something was marked since the
/// last call; a running server calls it every second.
void trim_released_memory();

class Server {
 public:
  struct State;
  /// Starts the server's thread and accepts until `stop`.
  static std::unique_ptr<Server> serve(Listener listener, Router router, ServerOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  /// Closes the listener and every connection; answers still in flight are dropped.
  void stop();
  /// Stops taking new connections; open ones are served on.
  void stop_accepting();
  std::size_t open_connections() const;
  /// Requests whose handler has not answered yet.
  std::size_t pending_answers() const;
  /// Requests whose body waits for room in the body budget.
  std::size_t waiting_bodies() const;
  /// Fired when the listener failed and no more connections will be accepted;
  /// never fired by stop() or stop_accepting().
  const runtime::CancellationToken& ended() const;
  /// The listener's error once `ended` fired.
  std::string end_reason() const;
  std::uint16_t port() const { return port_; }

 private:
  Server() = default;
  std::shared_ptr<State> state_;
  std::uint16_t port_ = 0;
};

}  // namespace quorvelin::support::mcp
