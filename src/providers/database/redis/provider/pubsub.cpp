// Publishing on the shared connection, and the subscription worker that runs over
// a connection of its own, batching what it reads into redis://pubsub events.
#include "providers/database/redis/provider/redis_provider.h"
#include "providers/database/redis/provider/text.h"
#include "providers/database/utils/pubsub_manager/pubsub_manager.h"

namespace quorvelin::providers::redis {

using domain::PubSubMessage;
using lib::AppError;
using lib::ErrorCode;
using resp::Reply;
using resp::ReplyKind;

namespace {

// A reply of subscribe mode as its kind word and the rest, for both protocols.
bool split_push(const Reply& r, std::string& kind, std::vector<const Reply*>& rest) {
  // The pointers put in rest point into r, so r must outlive them and must not be moved from while
  // they are in use.
  rest.clear();
  if (r.kind == ReplyKind::kPush) {
    kind = r.str;
    for (const Reply& e : r.elements) rest.push_back(&e);
    return true;
  }
  // An array carries its kind word as element 0, whereas a push has it in str: the array message,
  // news, hi gives the kind message and leaves news and hi in rest.
  if (r.kind != ReplyKind::kArray || r.elements.empty() || !r.elements[0].as_text(kind)) return false;
  for (std::size_t i = 1; i < r.elements.size(); ++i) rest.push_back(&r.elements[i]);
  return true;
}

// One run() covers the whole life of a subscription: open, subscribe name by name, confirm,
// listen, unsubscribe. The confirm callback is called once, with the failure text or with nothing,
// and no event is emitted before it.
class RedisSubscriptionWorker final : public SubscriptionWorker {
 public:
  RedisSubscriptionWorker(resp::ConnectionInfo info, std::string connection_id, std::vector<std::string> channels,
                          std::vector<std::string> patterns)
      : info_(std::move(info)),
        connection_id_(std::move(connection_id)),
        channels_(std::move(channels)),
        patterns_(std::move(patterns)) {}

  void run(const std::string& id, const StopFlag& stop, domain::AppEventSink& sink, const Confirm& confirm,
           const PubSubTimings& timings) override {
    // Set first, because message_of and closing stamp it on the events they build.
    id_ = id;
    std::unique_ptr<resp::Connection> c;
    try {
      c = resp::Connection::open(info_, resp::Clock::now() + timings.subscribe_read);
    } catch (const resp::Error& e) {
      confirm(std::string("Failed to open pub/sub connection: ") + e.what());
      return;
    }
    // Names go out one per command, so a failure can say which channel or pattern caused it.
    // Returning early drops the connection, and the subscriptions already made go with it.
    for (const auto& [command, names] : {std::pair{"SUBSCRIBE", &channels_}, std::pair{"PSUBSCRIBE", &patterns_}}) {
      for (const std::string& name : *names) {
        if (auto failure = subscribe_one(*c, command, name, timings.subscribe_read)) {
          confirm(std::string(command) + " " + name + " failed: " + *failure);
          return;
        }
      }
    }
    confirm(std::nullopt);
    listen(*c, stop, sink, timings);
    if (c->usable()) {
      try {
        c->send({"UNSUBSCRIBE"});
        c->send({"PUNSUBSCRIBE"});
      } catch (const resp::Error&) {
        // Leaving subscribe mode is a courtesy; the connection closes anyway.
      }
    }
  }

 private:
  // Sends one (P)SUBSCRIBE and waits for its own reply, keeping messages that
  // arrive meanwhile; the failure text, or nothing.
  std::optional<std::string> subscribe_one(resp::Connection& c, const char* command, const std::string& name,
                                           std::chrono::milliseconds wait) {
    try {
      c.send({command, name});
      const std::string expected = text::upper(command) == "SUBSCRIBE" ? "subscribe" : "psubscribe";
      for (;;) {
        // The wait covers a single read, not the whole loop, so a message from an earlier channel
        // starts it afresh.
        std::optional<Reply> r = c.read_message(wait);
        if (!r) return "timed out waiting for the server";
        if (r->is_error()) return r->str;
        std::string kind;
        std::vector<const Reply*> rest;
        if (!split_push(*r, kind, rest)) continue;
        std::string subject;
        // The name must match as well as the kind, so that a confirmation of another name is not
        // taken for this one.
        if (kind == expected && !rest.empty() && rest[0]->as_text(subject) && subject == name) return std::nullopt;
        // The move leaves the pointers in rest unusable, so it has to follow their last use.
        // Replies of other kinds are dropped here.
        if (kind == "message" || kind == "pmessage") held_.push_back(std::move(*r));
      }
    } catch (const resp::Error& e) {
      return std::string(e.what());
    }
  }

  // Gives nothing for a reply that is not a message, such as a subscribe confirmation, and listen
  // then skips it.
  std::optional<PubSubMessage> message_of(const Reply& r) const {
    std::string kind;
    std::vector<const Reply*> rest;
    if (!split_push(r, kind, rest)) return std::nullopt;
    PubSubMessage m;
    m.subscription_id = id_;
    m.connection_id = connection_id_;
    const Reply* channel = nullptr;
    const Reply* payload = nullptr;
    if (kind == "message" && rest.size() >= 2) {
      channel = rest[0];
      payload = rest[1];
    } else if (kind == "pmessage" && rest.size() >= 3) {
      // A pmessage holds pattern, channel and payload, one element more than a message. A pattern
      // that is not UTF-8 is left unset and the message still goes out.
      std::string pattern;
      if (rest[0]->as_text(pattern) && text::is_utf8(pattern)) m.pattern = pattern;
      channel = rest[1];
      payload = rest[2];
    } else {
      return std::nullopt;
    }
    std::string name;
    // A channel name that is not valid UTF-8 is replaced whole by a question mark, while the
    // payload below is converted and kept.
    m.channel = channel->as_text(name) && text::is_utf8(name) ? name : std::string("?");
    std::string body;
    m.payload = payload->as_text(body) ? text::lossy_utf8(body) : std::string();
    m.timestamp = std::chrono::system_clock::now();
    return m;
  }

  // Builds the last event of a subscription. An empty error means that a stop was asked for, a
  // text that the stream broke.
  PubSubMessage closing(std::optional<std::string> error) const {
    PubSubMessage m;
    m.subscription_id = id_;
    m.connection_id = connection_id_;
    m.closed = true;
    m.error = std::move(error);
    m.timestamp = std::chrono::system_clock::now();
    return m;
  }

  static void emit(domain::AppEventSink& sink, std::vector<PubSubMessage>& batch) {
    if (batch.empty()) return;
    sink.emit_event(domain::AppEvent{domain::AppEvent::PubSub{std::move(batch)}});
    // A moved-from vector has unspecified contents, so it is cleared before the caller gathers
    // into it again.
    batch.clear();
  }

  // A batch leaves when it reaches batch_limit, when a read times out, or when the loop ends. With
  // a limit of 100, a burst of 250 messages goes out as 100, 100 and, once the channel falls
  // silent, 50.
  void listen(resp::Connection& c, const StopFlag& stop, domain::AppEventSink& sink, const PubSubTimings& timings) {
    std::vector<PubSubMessage> batch;
    // The flag is looked at between reads, so a stop can take up to listen_read to be noticed.
    auto stopped = [&] { return stop->load(std::memory_order_relaxed); };
    while (!stopped()) {
      std::optional<Reply> next;
      // Messages held back while subscribing arrived before anything still to be read, so they go
      // first to keep the order.
      if (!held_.empty()) {
        next = std::move(held_.front());
        held_.erase(held_.begin());
      } else {
        try {
          next = c.read_message(timings.listen_read);
        } catch (const resp::Error& e) {
          // What has gathered goes out before the closing event, which has to be the last one of
          // the subscription.
          emit(sink, batch);
          std::vector<PubSubMessage> last{closing(std::string("Stream ended: ") + e.what())};
          emit(sink, last);
          return;
        }
        if (!next) {
          emit(sink, batch);  // silence: deliver what has gathered
          continue;
        }
      }
      if (auto m = message_of(*next)) {
        batch.push_back(std::move(*m));
        if (batch.size() >= timings.batch_limit) emit(sink, batch);
      }
    }
    emit(sink, batch);
    std::vector<PubSubMessage> last{closing(std::nullopt)};
    emit(sink, last);
  }

  resp::ConnectionInfo info_;
  std::string connection_id_;
  std::vector<std::string> channels_;
  std::vector<std::string> patterns_;
  std::string id_;
  // Messages that subscribe_one read while waiting for a confirmation, oldest first; listen drains
  // them.
  std::vector<Reply> held_;
};

}  // namespace

std::unique_ptr<SubscriptionWorker> RedisProvider::subscribe(const std::string& connection_id,
                                                             std::vector<std::string> channels,
                                                             std::vector<std::string> patterns) {
  auto info = connection_info();
  // A null worker means there is no connection info. The connection itself is opened in run(), so
  // a failure to connect reaches confirm instead of the caller here.
  if (!info) return nullptr;
  return std::make_unique<RedisSubscriptionWorker>(std::move(*info), connection_id, std::move(channels),
                                                   std::move(patterns));
}

std::int64_t RedisProvider::publish(std::string_view channel, std::string_view message) {
  return with_connection([&](resp::Connection& c) {
    Reply r;
    try {
      r = c.checked({"PUBLISH", std::string(channel), std::string(message)});
    } catch (const resp::Error& e) {
      throw AppError(ErrorCode::QUERY_001, std::string("PUBLISH failed: ") + e.what());
    }
    // The integer is the number of clients that received the message, so 0 is a success with
    // nobody listening.
    if (r.kind != ReplyKind::kInteger)
      throw AppError(ErrorCode::QUERY_001, "PUBLISH failed: unexpected reply " + text::lossy_utf8(resp::describe(r)));
    return r.integer;
  });
}

}  // namespace quorvelin::providers::redis
