#include "support/mcp/http_server.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <unordered_map>

#include <deque>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "base/memory/allocator.h"

namespace quorvelin::support::mcp {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

std::optional<std::string_view> Request::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (key == name) return std::string_view(value);
  }
  return std::nullopt;
}

std::size_t Request::header_count(std::string_view name) const {
  return static_cast<std::size_t>(
      std::count_if(headers.begin(), headers.end(), [&](const auto& h) { return h.first == name; }));
}

Response plain_status(unsigned status) {
  Response r;
  r.status = status;
  r.content_type = "text/plain; charset=utf-8";
  r.body = std::string(http::obsolete_reason(static_cast<http::status>(status)));
  return r;
}

struct EventStream::Pump {
  std::mutex mu;
  std::deque<std::string> queue;
  bool closing = false;  // close() asked: end once the queue is out
  bool ended = false;    // nothing more goes out
  std::function<void()> wake;  // set by the carrying connection

  void end() {
    std::lock_guard lock(mu);
    ended = true;
    queue.clear();
    wake = nullptr;
  }
};

EventStream::EventStream() : pump_(std::make_shared<Pump>()) {}
EventStream::~EventStream() = default;

bool EventStream::send(std::string bytes) {
  std::function<void()> wake;
  {
    std::lock_guard lock(pump_->mu);
    if (pump_->closing || pump_->ended) return false;
    pump_->queue.push_back(std::move(bytes));
    wake = pump_->wake;
  }
  if (wake) wake();
  return true;
}

void EventStream::close() {
  std::function<void()> wake;
  {
    std::lock_guard lock(pump_->mu);
    if (pump_->closing || pump_->ended) return;
    pump_->closing = true;
    wake = pump_->wake;
  }
  if (wake) wake();
}

bool EventStream::closed() const {
  std::lock_guard lock(pump_->mu);
  return pump_->closing || pump_->ended;
}

void Router::add(Route route) { routes_.push_back(std::move(route)); }

void Router::merge(Router other) {
  for (auto& r : other.routes_) routes_.push_back(std::move(r));
}

const Route* Router::find(std::string_view path) const {
  for (const auto& r : routes_) {
    if (r.path == path) return &r;
  }
  return nullptr;
}

Listener Listener::bind(std::uint16_t port) {
  Listener l;
  l.ioc_ = std::make_shared<asio::io_context>(1);
  l.acceptor_ = std::make_shared<tcp::acceptor>(*l.ioc_);
  const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
  l.acceptor_->open(endpoint.protocol());
  // Lets a restart reuse a port left in TIME_WAIT; SO_REUSEPORT stays off so that a
  // second server on a port in use fails instead of sharing it.
  l.acceptor_->set_option(asio::socket_base::reuse_address(true));
  l.acceptor_->bind(endpoint);
  l.acceptor_->listen(asio::socket_base::max_listen_connections);
  return l;
}

std::uint16_t Listener::port() const { return acceptor_->local_endpoint().port(); }
tcp::endpoint Listener::local_endpoint() const { return acceptor_->local_endpoint(); }

class Connection;

struct Server::State {
  std::shared_ptr<asio::io_context> ioc;
  std::shared_ptr<tcp::acceptor> acceptor;
  Router router;
  ServerOptions options;
  std::thread thread;
  // Runs the handlers; joined by stop, so none runs once it has returned.
  std::unique_ptr<asio::thread_pool> handlers;
  // Requests with a large body take their handlers one at a time: what a body
  // expands to once parsed is many times its size, and the body budget counts
  // only the bytes.
  std::optional<asio::strand<asio::thread_pool::executor_type>> large_handlers;
  std::atomic<std::size_t> open{0};
  // Open connections that never passed a credentialed guard.
  std::atomic<std::size_t> strangers{0};
  std::atomic<bool> stopped{false};
  std::atomic<std::size_t> pending{0};
  // Fired when accepting failed for good; `end_reason` is set before it fires.
  runtime::CancellationToken ended;
  std::mutex end_mu;
  std::string end_reason;
  // Touched on the server's thread only.
  std::unordered_map<Connection*, std::weak_ptr<Connection>> live;
  std::uint64_t next_serial = 0;
  // Gives memory freed since the last sweep back to the system.
  std::optional<asio::steady_timer> sweep;
  // Connections waiting for a handler's answer; only this keeps them alive meanwhile.
  std::unordered_map<Connection*, std::shared_ptr<Connection>> awaiting;
  // Bytes of the bodies being read or held (touched on the server's thread only)
  // and the connections waiting for room among them, oldest first.
  std::size_t body_bytes = 0;
  std::deque<std::weak_ptr<Connection>> body_queue;
  std::atomic<std::size_t> bodies_waiting{0};
  std::once_flag stop_once;
};

namespace {

bool is_chunked_or_sized(const http::request_parser<http::empty_body>& p) {
  return p.chunked() || p.content_length().has_value();
}

void release_body_bytes(Server::State& state, std::size_t bytes);

// A body's share of the budget. It may be dropped on any thread; the count is
// changed on the server's, which then lets the next waiting bodies in.
struct BodyHold {
  std::weak_ptr<Server::State> state;
  std::shared_ptr<asio::io_context> ioc;
  std::size_t bytes = 0;

  ~BodyHold() {
    // A server being torn down has nobody left to let in.
    if (state.expired()) return;
    asio::post(*ioc, [weak = state, n = bytes] {
      if (auto s = weak.lock()) release_body_bytes(*s, n);
    });
  }
};

}  // namespace

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(std::shared_ptr<Server::State> state, tcp::socket socket)
      : state_(std::move(state)), stream_(std::move(socket)), heartbeat_timer_(*state_->ioc),
        serial_(state_->next_serial++), idle_since_(std::chrono::steady_clock::now()) {
    ++state_->open;
    ++state_->strangers;
    beast::error_code ec;
    auto remote = stream_.socket().remote_endpoint(ec);
    if (!ec) peer_ = remote.address().to_string() + ":" + std::to_string(remote.port());
  }
  ~Connection() {
    if (!closed_) leave_count();
    if (large_) note_memory_released();
  }

  /// Holds its slot without an open request: waiting for or partway through a
  /// head. What a full server closes to make room, longest idle first.
  bool evictable() const { return in_head_ && !closed_; }
  /// Never passed a credentialed guard.
  bool stranger() const { return !credentialed_; }
  std::chrono::steady_clock::time_point idle_since() const { return idle_since_; }
  std::uint64_t serial() const { return serial_; }

  void start() {
    state_->live[this] = weak_from_this();
    read_head();
  }

  void close() {
    // A closed connection holds no socket, so it leaves the count at once: a full
    // server that makes room never counts one more than its limit.
    if (!closed_) leave_count();
    closed_ = true;
    leave_budget_queue();
    // Whatever call is still open on this connection will never be heard.
    client_gone_.cancel();
    beast::error_code ec;
    heartbeat_timer_.cancel();
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.socket().close(ec);
  }

  static void abandon(const std::shared_ptr<EventStream>& events) {
    if (events) events->pump_->end();
  }


  void forget() { state_->live.erase(this); }

 private:
  void read_head() {
    in_head_ = true;
    head_.emplace();
    head_->header_limit(static_cast<std::uint32_t>(state_->options.head_limit));
    // The size is checked after the route's guard, so a refusal never depends on it.
    head_->body_limit(boost::none);
    if (first_ || buffer_.size() > 0) {
      first_ = false;
      return read_header_now();
    }
    // Between requests a client may idle; once it starts one, the head has the
    // same deadline as a first request's, so a trickled head cannot hold the slot.
    stream_.expires_after(state_->options.keep_alive_idle);
    stream_.async_read_some(buffer_.prepare(1024), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
      if (ec) return self->finish();
      self->buffer_.commit(n);
      self->read_header_now();
    });
  }

  void read_header_now() {
    stream_.expires_after(state_->options.head_timeout);
    http::async_read_header(stream_, buffer_, *head_,
                            [self = shared_from_this()](beast::error_code ec, std::size_t) {
                              self->on_head(ec);
                            });
  }

  void on_head(beast::error_code ec) {
    if (ec == http::error::header_limit) return answer_and_close(plain_status(431));
    if (ec == http::error::end_of_stream || ec == beast::error::timeout ||
        ec == asio::error::operation_aborted || ec == asio::error::eof ||
        ec == asio::error::connection_reset) {
      return finish();
    }
    if (ec) return answer_and_close(plain_status(400));
    in_head_ = false;

    const auto& h = head_->get();
    request_ = Request{};
    request_.method = h.method();
    const std::string_view target = h.target();
    request_.path = std::string(target.substr(0, target.find('?')));
    for (const auto& field : h) {
      std::string name(field.name_string());
      std::transform(name.begin(), name.end(), name.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      request_.headers.emplace_back(std::move(name), std::string(field.value()));
    }
    request_.peer = peer_;
    client_gone_ = request_.client_gone;
    gone_ = false;
    keep_alive_ = h.keep_alive();

    route_ = state_->router.find(request_.path);
    if (route_ == nullptr) {
      Response none;
      none.status = 404;
      return answer_or_close_unread(std::move(none));
    }
    if (!route_->methods.empty() &&
        std::find(route_->methods.begin(), route_->methods.end(), request_.method) ==
            route_->methods.end()) {
      Response r = plain_status(405);
      std::string allow;
      for (auto m : route_->methods) {
        if (!allow.empty()) allow += ", ";
        allow += std::string(http::to_string(m));
      }
      r.headers.emplace_back("Allow", allow);
      return answer_or_close_unread(std::move(r));
    }
    if (route_->guard) {
      std::optional<Response> refusal;
      try {
        refusal = route_->guard(request_);
      } catch (const std::exception&) {
        refusal = plain_status(500);
      }
      if (refusal) return answer_or_close_unread(std::move(*refusal));
    }
    if (route_->credentialed && !credentialed_) {
      credentialed_ = true;
      --state_->strangers;
    }
    if (head_->content_length() && *head_->content_length() > state_->options.body_limit) {
      return answer_and_close(plain_status(413));
    }
    if (head_->is_done() || !is_chunked_or_sized(*head_)) return dispatch();

    body_need_ = head_->content_length() ? static_cast<std::size_t>(*head_->content_length())
                                         : state_->options.body_limit;
    // Bodies that stopped waiting (their deadline passed, their client left) keep no place.
    auto& queue = state_->body_queue;
    while (!queue.empty()) {
      auto front = queue.front().lock();
      if (front && front->waits_for_budget()) break;
      queue.pop_front();
    }
    if (queue.empty() && body_fits(*state_, body_need_)) return read_body();
    wait_for_budget();
  }

 public:
  static bool body_fits(const Server::State& state, std::size_t need) {
    // One body larger than the whole budget still goes when nothing else is held.
    return state.body_bytes == 0 || state.body_bytes + need <= state.options.body_budget;
  }
  /// Waiting for room in the body budget, and still able to read its body.
  bool waits_for_budget() const { return waiting_budget_ && !closed_; }
  std::size_t body_need() const { return body_need_; }

  void read_body() {
    leave_budget_queue();
    heartbeat_timer_.cancel();
    state_->body_bytes += body_need_;
    auto hold = std::make_shared<BodyHold>();
    hold->state = state_;
    hold->ioc = state_->ioc;
    hold->bytes = body_need_;
    hold_ = std::move(hold);
    body_.emplace(std::move(*head_));
    body_->body_limit(state_->options.body_limit);
    stream_.expires_after(state_->options.body_timeout);
    http::async_read(stream_, buffer_, *body_,
                     [self = shared_from_this()](beast::error_code ec, std::size_t) {
                       self->on_body(ec);
                     });
  }

  void leave_budget_queue() {
    if (waiting_budget_) --state_->bodies_waiting;
    waiting_budget_ = false;
  }

  void wait_for_budget() {
    waiting_budget_ = true;
    ++state_->bodies_waiting;
    state_->body_queue.push_back(weak_from_this());
    heartbeat_timer_.expires_after(state_->options.body_timeout);
    heartbeat_timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (ec || !self->waits_for_budget()) return;
      self->leave_budget_queue();
      // Bodies queued behind this one may fit now: they are let in at once
      // instead of at the next release.
      release_body_bytes(*self->state_, 0);
      // The body stays unread, so the connection cannot carry another request.
      self->answer_and_close(self->route_ && self->route_->over_budget ? self->route_->over_budget(self->state_->options.body_budget)
                                                                         : plain_status(503));
    });
  }

 private:
  void on_body(beast::error_code ec) {
    if (ec == http::error::body_limit) {
      hold_.reset();
      return answer_and_close(plain_status(413));
    }
    if (ec) return finish();
    request_.body = body_->release().body();
    body_.reset();
    if (request_.body.size() >= kLargeBytes) large_ = true;
    dispatch();
  }

  void dispatch() {
    stream_.expires_never();
    auto self = shared_from_this();
    state_->awaiting[this] = self;
    state_->pending.store(state_->awaiting.size());
    auto once = std::make_shared<std::atomic<bool>>(false);
    std::weak_ptr<Connection> weak = self;
    std::shared_ptr<asio::io_context> ioc = state_->ioc;
    Reply reply = [weak, ioc, once](Response response) {
      if (once->exchange(true)) return;
      asio::post(*ioc, [weak, response = std::move(response)]() mutable {
        if (auto c = weak.lock()) return c->on_answer(std::move(response));
        abandon(response.stream);
      });
    };
    watch_client();
    const bool large_body = request_.body.size() >= kLargeBytes;
    auto run = [route = route_, request = std::move(request_), reply]() mutable {
      // A failing handler must not take its thread down with it.
      try {
        route->handler(std::move(request), reply);
      } catch (...) {
        reply(plain_status(500));
      }
    };
    if (large_body && state_->large_handlers) return asio::post(*state_->large_handlers, std::move(run));
    if (state_->handlers) return asio::post(*state_->handlers, std::move(run));
    run();
  }

  void on_answer(Response response) {
    // Answered: whatever its handler still holds of it is on its way out.
    hold_.reset();
    auto keep = state_->awaiting.find(this);
    std::shared_ptr<Connection> self = keep != state_->awaiting.end() ? keep->second : nullptr;
    if (!self) return abandon(response.stream);
    state_->awaiting.erase(keep);
    state_->pending.store(state_->awaiting.size());
    stop_watching();
    if (gone_ || response.drop) {
      abandon(response.stream);
      return finish();
    }
    if (response.stream) return start_stream(std::move(response));
    write(std::move(response), !keep_alive_);
  }

  // While an answer is pending nothing reads the socket, so a client that hangs
  // up would go unnoticed until the answer's write; a read-readiness wait sees it.
  void watch_client() {
    watching_ = true;
    stream_.socket().async_wait(tcp::socket::wait_read, [self = shared_from_this()](beast::error_code ec) {
      self->on_readable(ec);
    });
  }

  void on_readable(beast::error_code ec) {
    if (!watching_ || ec == asio::error::operation_aborted) return;
    watching_ = false;
    if (!ec) {
      beast::error_code avail_ec;
      // Bytes waiting are a pipelined request, read once this answer is out.
      if (stream_.socket().available(avail_ec) > 0 && !avail_ec) return;
    }
    gone_ = true;
    client_gone_.cancel();
    if (events_) return end_stream();
    close();
  }

  void stop_watching() {
    if (!watching_) return;
    watching_ = false;
    beast::error_code ec;
    stream_.socket().cancel(ec);
  }

  void start_stream(Response response) {
    events_ = std::move(response.stream);
    heartbeat_ = response.heartbeat;
    heartbeat_text_ = std::move(response.heartbeat_text);
    stream_head_.emplace(static_cast<http::status>(response.status), 11);
    if (!response.content_type.empty()) stream_head_->set(http::field::content_type, response.content_type);
    for (auto& [name, value] : response.headers) stream_head_->set(name, value);
    stream_head_->keep_alive(false);
    stream_head_->chunked(true);
    stream_serializer_.emplace(*stream_head_);
    {
      std::weak_ptr<Connection> weak = shared_from_this();
      std::shared_ptr<asio::io_context> ioc = state_->ioc;
      std::lock_guard lock(events_->pump_->mu);
      if (events_->pump_->ended) return finish();
      events_->pump_->wake = [weak, ioc] {
        asio::post(*ioc, [weak] {
          if (auto c = weak.lock()) c->pump();
        });
      };
    }
    writing_ = true;
    stream_.expires_after(state_->options.write_timeout);
    http::async_write_header(stream_, *stream_serializer_,
                             [self = shared_from_this()](beast::error_code ec, std::size_t) {
                               self->writing_ = false;
                               if (ec) return self->end_stream();
                               self->stream_.expires_never();
                               self->watch_client();
                               self->pump();
                             });
  }

  void pump() {
    if (writing_ || stream_ended_ || !events_) return;
    std::string next;
    bool last = false;
    {
      std::lock_guard lock(events_->pump_->mu);
      if (!events_->pump_->queue.empty()) {
        next = std::move(events_->pump_->queue.front());
        events_->pump_->queue.pop_front();
      } else if (events_->pump_->closing) {
        last = true;
      }
    }
    auto self = shared_from_this();
    if (!next.empty()) {
      writing_ = true;
      chunk_ = std::move(next);
      stream_.expires_after(state_->options.write_timeout);
      asio::async_write(stream_, http::make_chunk(asio::buffer(chunk_)), [self](beast::error_code ec, std::size_t) {
        self->writing_ = false;
        if (ec) return self->end_stream();
        self->stream_.expires_never();
        self->pump();
      });
      return;
    }
    if (last) {
      writing_ = true;
      stream_.expires_after(state_->options.write_timeout);
      asio::async_write(stream_, http::make_chunk_last(), [self](beast::error_code, std::size_t) {
        self->writing_ = false;
        self->end_stream();
      });
      return;
    }
    if (heartbeat_.count() <= 0) return;
    heartbeat_timer_.expires_after(heartbeat_);
    heartbeat_timer_.async_wait([self](beast::error_code ec) {
      if (ec || self->stream_ended_) return;
      {
        std::lock_guard lock(self->events_->pump_->mu);
        if (self->events_->pump_->queue.empty() && !self->events_->pump_->closing) {
          self->events_->pump_->queue.push_back(self->heartbeat_text_);
        }
      }
      self->pump();
    });
  }

  void end_stream() {
    if (stream_ended_) return;
    stream_ended_ = true;
    stop_watching();
    abandon(events_);
    finish();
  }

  // A refusal before the body is read: keeping the connection would mean parsing the
  // unread body as the next request.
  void answer_or_close_unread(Response response) {
    const bool unread = head_ && !head_->is_done() && is_chunked_or_sized(*head_);
    write(std::move(response), unread || !keep_alive_);
  }

  void answer_and_close(Response response) { write(std::move(response), true); }

  void write(Response response, bool close_after) {
    auto res = std::make_shared<http::response<http::string_body>>(
        static_cast<http::status>(response.status), 11);
    if (!response.content_type.empty()) res->set(http::field::content_type, response.content_type);
    for (auto& [name, value] : response.headers) res->set(name, value);
    if (response.body.size() >= kLargeBytes) large_ = true;
    res->body() = std::move(response.body);
    res->keep_alive(!close_after);
    res->prepare_payload();
    if (request_.method == http::verb::head) res->body().clear();
    stream_.expires_after(state_->options.write_timeout);
    http::async_write(stream_, *res,
                      [self = shared_from_this(), res, close_after](beast::error_code ec, std::size_t) {
                        if (ec || close_after) return self->finish();
                        self->idle_since_ = std::chrono::steady_clock::now();
                        self->read_head();
                      });
  }

  void leave_count() {
    --state_->open;
    if (!credentialed_) --state_->strangers;
  }

  void finish() {
    close();
    forget();
    leave_budget_queue();
    hold_.reset();
    if (events_ && !stream_ended_) {
      stream_ended_ = true;
      abandon(events_);
    }
  }

  std::shared_ptr<Server::State> state_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::empty_body>> head_;
  std::optional<http::request_parser<http::string_body>> body_;
  Request request_;
  const Route* route_ = nullptr;
  std::string peer_;
  bool keep_alive_ = true;
  bool first_ = true;
  runtime::CancellationToken client_gone_;
  bool watching_ = false;
  bool gone_ = false;
  // An event stream's state, once its head is out.
  std::shared_ptr<EventStream> events_;
  asio::steady_timer heartbeat_timer_;
  std::chrono::milliseconds heartbeat_{0};
  std::string heartbeat_text_;
  std::optional<http::response<http::empty_body>> stream_head_;
  std::optional<http::response_serializer<http::empty_body>> stream_serializer_;
  std::string chunk_;
  bool writing_ = false;
  bool stream_ended_ = false;
  const std::uint64_t serial_;
  // Since the last answer went out (or the connection opened).
  std::chrono::steady_clock::time_point idle_since_;
  bool in_head_ = true;
  bool credentialed_ = false;
  bool closed_ = false;
  // A body or answer this big leaves freed memory worth returning once it is gone.
  static constexpr std::size_t kLargeBytes = 64 * 1024;
  bool large_ = false;
  // The announced body's share of the budget: wanted, waited for, then held
  // until the request is answered.
  std::size_t body_need_ = 0;
  bool waiting_budget_ = false;
  std::shared_ptr<const void> hold_;
};

namespace {

void release_body_bytes(Server::State& state, std::size_t bytes) {
  state.body_bytes -= std::min(bytes, state.body_bytes);
  while (!state.body_queue.empty()) {
    auto next = state.body_queue.front().lock();
    if (!next || !next->waits_for_budget()) {
      state.body_queue.pop_front();
      continue;
    }
    if (!Connection::body_fits(state, next->body_need())) break;
    state.body_queue.pop_front();
    next->read_body();
  }
}

}  // namespace

namespace {

// Errors a listening socket recovers from: a peer that left before it was taken,
// or a process or system short of descriptors or memory for a moment.
bool transient_accept_error(const beast::error_code& ec) {
  return ec == asio::error::connection_aborted || ec == asio::error::no_descriptors ||
         ec == asio::error::no_buffer_space || ec == asio::error::no_memory || ec == asio::error::interrupted ||
         ec == asio::error::try_again || ec == asio::error::connection_reset ||
         ec == beast::errc::make_error_code(beast::errc::too_many_files_open_in_system) ||
         ec == beast::errc::make_error_code(beast::errc::protocol_error);
}

void accept_next(const std::shared_ptr<Server::State>& state);

// Closes the connection that has idled longest without an open request, a
// stranger's before a client's (only strangers' when `strangers_only`): a flood
// of idle or slow connections, even ones that keep passing an open route's
// guard, makes way for a new client instead of keeping it out.
bool make_room(Server::State& state, bool strangers_only) {
  std::shared_ptr<Connection> victim;
  const auto better = [](const Connection& a, const Connection& b) {
    if (a.stranger() != b.stranger()) return a.stranger();
    if (a.idle_since() != b.idle_since()) return a.idle_since() < b.idle_since();
    return a.serial() < b.serial();
  };
  for (const auto& [_, weak] : state.live) {
    auto c = weak.lock();
    if (!c || !c->evictable() || (strangers_only && !c->stranger())) continue;
    if (!victim || better(*c, *victim)) victim = std::move(c);
  }
  if (!victim) return false;
  victim->close();
  return true;
}

constexpr std::chrono::seconds kSweepEvery{1};

void sweep_later(const std::shared_ptr<Server::State>& state) {
  state->sweep->expires_after(kSweepEvery);
  state->sweep->async_wait([state](beast::error_code ec) {
    if (ec || state->stopped) return;
    for (const auto& route : state->router.routes()) {
      if (route.every_second) route.every_second();
    }
    trim_released_memory();
    sweep_later(state);
  });
}

void accept_later(const std::shared_ptr<Server::State>& state) {
  // Retrying at once would spin while the shortage lasts.
  auto timer = std::make_shared<asio::steady_timer>(*state->ioc, std::chrono::milliseconds(100));
  timer->async_wait([state, timer](beast::error_code ec) {
    if (ec || state->stopped || !state->acceptor->is_open()) return;
    accept_next(state);
  });
}

void accept_next(const std::shared_ptr<Server::State>& state) {
  state->acceptor->async_accept([state](beast::error_code ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted || state->stopped) return;
    if (ec && transient_accept_error(ec)) return accept_later(state);
    if (ec) {
      {
        std::scoped_lock lock(state->end_mu);
        state->end_reason = ec.message();
      }
      state->ended.cancel();
      return;
    }
    // Every new connection starts as a stranger's: past the strangers' share it
    // takes an idle stranger's slot, so clients always find one of the rest.
    bool room = true;
    if (state->strangers >= state->options.max_stranger_connections) room = make_room(*state, true);
    if (room && state->open >= state->options.max_connections) room = make_room(*state, false);
    if (!room) {
      beast::error_code ignored;
      socket.close(ignored);
    } else {
      std::make_shared<Connection>(state, std::move(socket))->start();
    }
    accept_next(state);
  });
}

}  // namespace

std::unique_ptr<Server> Server::serve(Listener listener, Router router, ServerOptions options) {
  std::unique_ptr<Server> server(new Server());
  auto state = std::make_shared<State>();
  state->ioc = std::move(listener.ioc_);
  state->acceptor = std::move(listener.acceptor_);
  state->router = std::move(router);
  state->options = options;
  server->port_ = state->acceptor->local_endpoint().port();
  if (options.handler_threads > 0) {
    state->handlers = std::make_unique<asio::thread_pool>(options.handler_threads);
    state->large_handlers.emplace(asio::make_strand(state->handlers->get_executor()));
  }
  accept_next(state);
  state->sweep.emplace(*state->ioc);
  sweep_later(state);
  state->thread = std::thread([ioc = state->ioc] {
    auto guard = asio::make_work_guard(*ioc);
    ioc->run();
  });
  server->state_ = std::move(state);
  return server;
}

void Server::stop() {
  auto state = state_;
  std::call_once(state->stop_once, [&] {
    state->stopped = true;
    asio::post(*state->ioc, [state] {
      beast::error_code ec;
      state->acceptor->close(ec);
      if (state->sweep) state->sweep->cancel();
      // Copies first: closing runs no handler inline, but keep the maps stable anyway.
      auto live = state->live;
      for (auto& [_, weak] : live) {
        if (auto c = weak.lock()) c->close();
      }
      state->awaiting.clear();
      state->pending = 0;
      state->ioc->stop();
    });
    if (state->thread.joinable()) state->thread.join();
    // Handlers already handed a request finish it (their answers are dropped below).
    if (state->handlers) state->handlers->join();
    // Handlers the stopped loop never ran still hold connections; run their cleanup
    // here, then drop what remains so no connection outlives the loop.
    state->ioc->restart();
    state->ioc->poll();
    state->live.clear();
    state->awaiting.clear();
  });
}

namespace {
std::atomic<bool> memory_released{false};
}  // namespace

void note_memory_released() { memory_released.store(true, std::memory_order_relaxed); }

void trim_released_memory() {
  // The allocator keeps what a burst of large requests freed; without this the
  // process stays at its peak long after the load ended.
  if (memory_released.exchange(false, std::memory_order_relaxed)) lib::allocator::give_back();
}

std::size_t Server::open_connections() const { return state_->open; }
std::size_t Server::pending_answers() const { return state_->pending; }
std::size_t Server::waiting_bodies() const { return state_->bodies_waiting; }
const runtime::CancellationToken& Server::ended() const { return state_->ended; }

std::string Server::end_reason() const {
  std::scoped_lock lock(state_->end_mu);
  return state_->end_reason;
}

void Server::stop_accepting() {
  auto state = state_;
  asio::post(*state->ioc, [state] {
    beast::error_code ec;
    state->acceptor->close(ec);
  });
}

Server::~Server() {
  if (state_) stop();
}

}  // namespace quorvelin::support::mcp
