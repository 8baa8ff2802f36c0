/*
 * Reads JSON requests line by line, hands each to the dispatcher with a responder of its own, and
 * turns answers, events and channel messages back into lines. All output goes through one shared
 * LineWriter, whose lock keeps lines from different threads whole. Responders also count
 * themselves in a shared Pending, which lets the read loop wait at end of input until the last of
 * them is destroyed. Lines that cannot be dispatched are answered directly from the loop.
 */
#include "headless/driver.h"

#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <span>
#include <string>

#include "domain/database/json_text.h"
#include "support/json/reader.h"

namespace quorvelin::headless {
namespace {

using lib::Json;

// Indent -1 keeps the text on one line, as the protocol needs. The replace handler puts U+FFFD in
// place of invalid UTF-8, where the default handler would throw.
std::string dump_safe(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

// Counts live responders. The count follows their lifetime, not their answers, so a call dropped
// without an answer cannot leave wait_idle() stuck.
class Pending {
 public:
  void add() {
    std::scoped_lock lock(mu_);
    ++count_;
  }
  void done() {
    std::scoped_lock lock(mu_);
    if (--count_ == 0) cv_.notify_all();
  }
  void wait_idle() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return count_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;
};

// Answers one call. id_ is already JSON text (7 or "a"), so it is pasted unquoted. Counting starts
// in the constructor, before the dispatcher sees the call, so wait_idle() cannot find zero between
// the two.
class LineResponder : public lib::CallResponder {
 public:
  LineResponder(std::string id, std::shared_ptr<LineWriter> out, std::shared_ptr<Pending> pending)
      : id_(std::move(id)), out_(std::move(out)), pending_(std::move(pending)) {
    pending_->add();
  }
  ~LineResponder() override { pending_->done(); }

  // The answer goes out as it is, not copied into one line first: a large list's
  // text is held once.
  void resolve(const std::string& result) override { out_->write_line(R"({"id":)" + id_ + R"(,"ok":)", result, "}"); }
  // The error must already be JSON text, since it is pasted as it is; plain text goes through
  // reject_text, which quotes and escapes it.
  void reject(const std::string& error) override { out_->write_line(R"({"id":)" + id_ + R"(,"err":)" + error + "}"); }
  void reject_text(const std::string& text) override {
    out_->write_line(R"({"id":)" + id_ + R"(,"err":)" + dump_safe(Json(text)) + "}");
  }

 private:
  std::string id_;
  std::shared_ptr<LineWriter> out_;
  std::shared_ptr<Pending> pending_;
};

class LineEvents : public lib::EventEmitter {
 public:
  explicit LineEvents(std::shared_ptr<LineWriter> out) : out_(std::move(out)) {}
  void emit(std::string_view event, const Json& payload) override {
    Json line = Json::object();
    line["event"] = std::string(event);
    line["payload"] = payload;
    out_->write_line(dump_safe(line));
  }

 private:
  std::shared_ptr<LineWriter> out_;
};

class LineChannel : public lib::Channel {
 public:
  LineChannel(std::string id, std::shared_ptr<LineWriter> out) : id_(std::move(id)), out_(std::move(out)) {}
  const std::string& id() const override { return id_; }
  bool send(const Json& message) override {
    Json line = Json::object();
    line["channel"] = id_;
    line["message"] = message;
    out_->write_line(dump_safe(line));
    return true;
  }
  bool send_text(std::string message_json) override {
    std::string head = R"({"channel":)";
    // Unlike a responder's id, this one is a raw string and has to be quoted and escaped here. The
    // message is pasted unparsed, so it must be JSON without a raw line break.
    domain::json_text::append_string(head, id_);
    head += R"(,"message":)";
    out_->write_line(head, message_json, "}");
    return true;
  }

 private:
  std::string id_;
  std::shared_ptr<LineWriter> out_;
};

class LineChannels : public lib::ChannelFactory {
 public:
  explicit LineChannels(std::shared_ptr<LineWriter> out) : out_(std::move(out)) {}
  std::shared_ptr<lib::Channel> open(const std::string& id) override { return std::make_shared<LineChannel>(id, out_); }

 private:
  std::shared_ptr<LineWriter> out_;
};

// Reads the top-level "id" of a line the strict reader refused, as far as the line is
// well formed: a caller waiting on that id gets its answer even when a later part of
// the line (a repeated key, a cut-off tail) is malformed.
class IdFinder final : public nlohmann::json_sax<nlohmann::json> {
 public:
  Json id;

  bool null() override { return take(nullptr); }
  bool boolean(bool v) override { return take(v); }
  bool number_integer(number_integer_t v) override { return take(v); }
  bool number_unsigned(number_unsigned_t v) override { return take(v); }
  bool number_float(number_float_t v, const string_t&) override { return take(v); }
  bool string(string_t& v) override { return take(v); }
  bool binary(binary_t&) override { return take(nullptr); }
  bool start_object(std::size_t) override { return open(true); }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(false); }
  bool end_array() override { return close(); }
  bool key(string_t& k) override {
    // Only a key directly in the outermost object counts: in {"args":{"id":9},"id":7} the inner
    // key is met at depth 2 and passed over, so 7 is taken.
    next_is_id_ = depth_ == 1 && top_is_object_ && k == "id";
    return true;
  }
  // Stops the parse without throwing; an id taken before the error is kept.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  bool take(Json v) {
    // A repeated "id" keeps the first, as a reader stopping there would.
    if (next_is_id_ && !found_) {
      id = std::move(v);
      found_ = true;
    }
    next_is_id_ = false;
    return true;
  }
  bool open(bool object) {
    if (depth_ == 0) top_is_object_ = object;
    // A structured id is not an id a caller waits on.
    next_is_id_ = false;
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }
  int depth_ = 0;
  bool top_is_object_ = false;
  bool next_is_id_ = false;
  bool found_ = false;
};

// For the cut-off line {"id":7,"cmd": the finder takes 7, then meets the error, and 7 is returned.
// Without a usable id the result is JSON null. The parse's own result is ignored, as failure is
// expected here.
Json readable_id(const std::string& line) {
  IdFinder finder;
  nlohmann::json::sax_parse(line, &finder, nlohmann::json::input_format_t::json, false);
  return finder.id;
}

void write_error(LineWriter& out, const Json& id, const std::string& text) {
  Json line = Json::object();
  line["id"] = id;
  line["err"] = text;
  out.write_line(dump_safe(line));
}

}  // namespace

void LineWriter::write_line(const std::string& line) { write_line(line, {}, {}); }

void LineWriter::write_line(std::string_view head, std::string_view body, std::string_view tail) {
  static constexpr char kNewline = '\n';
  // iovec has no const form; writev only reads through these pointers, so the casts change no
  // data.
  iovec pieces[] = {{const_cast<char*>(head.data()), head.size()},
                    {const_cast<char*>(body.data()), body.size()},
                    {const_cast<char*>(tail.data()), tail.size()},
                    {const_cast<char*>(&kNewline), 1}};
  // Held through the whole retry loop, or another thread's line could land between two parts of
  // this one.
  std::scoped_lock lock(mu_);
  // Anything written to the stream through stdio goes out first, so the order holds.
  std::fflush(out_);
  const int fd = ::fileno(out_);
  // A stream without a descriptor, such as one over memory, can only be written through stdio.
  if (fd < 0) {
    for (const iovec& piece : pieces) {
      if (piece.iov_len > 0) std::fwrite(piece.iov_base, 1, piece.iov_len, out_);
    }
    std::fflush(out_);
    return;
  }
  // One system call per line where the pipe takes it whole; the reader then wakes
  // once per message rather than once per piece.
  std::span<iovec> left(pieces);
  while (!left.empty()) {
    ssize_t n = ::writev(fd, left.data(), static_cast<int>(left.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // the reader is gone: like stdio, the line is dropped
    }
    auto written = static_cast<std::size_t>(n);
    // Drops the pieces written in full, then moves into the partly written one. With head 10 and
    // body 100 bytes and 50 written, head goes, 40 remain, and body restarts at byte 40 with 60
    // left. Empty pieces are dropped here too, as 0 >= 0.
    while (!left.empty() && written >= left.front().iov_len) {
      written -= left.front().iov_len;
      left = left.subspan(1);
    }
    if (!left.empty()) {
      left.front().iov_base = static_cast<char*>(left.front().iov_base) + written;
      left.front().iov_len -= written;
    }
  }
}

std::shared_ptr<lib::EventEmitter> make_event_emitter(std::shared_ptr<LineWriter> out) {
  return std::make_shared<LineEvents>(std::move(out));
}

std::shared_ptr<lib::ChannelFactory> make_channel_factory(std::shared_ptr<LineWriter> out) {
  return std::make_shared<LineChannels>(std::move(out));
}

int run_driver(std::istream& in, const std::shared_ptr<LineWriter>& out, lib::Dispatcher& dispatcher,
               const std::function<void()>& input_ended) {
  auto pending = std::make_shared<Pending>();
  std::string line;
  while (std::getline(in, line)) {
    // Blank lines get no answer; "\r" is included so that an empty line ending in CRLF counts as
    // blank.
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    Json request;
    try {
      request = support::json::parse(line);
    } catch (const support::json::JsonError& e) {
      // The strict parse left no request to take the id from, so the raw line is scanned again for
      // it.
      write_error(*out, readable_id(line), std::string("malformed request: ") + e.what());
      continue;
    }
    // A request without an id is still served; its answer then carries "id":null.
    Json id = request.is_object() && request.contains("id") ? request["id"] : Json();
    if (!request.is_object() || !request.contains("cmd") || !request["cmd"].is_string()) {
      write_error(*out, id, "malformed request: expected an object with a string \"cmd\"");
      continue;
    }
    auto name = request["cmd"].get<std::string>();
    // The label of the window the call stands for; the application's one window is "main".
    std::string window = "main";
    if (request.contains("window")) {
      if (!request["window"].is_string()) {
        write_error(*out, id, "malformed request: \"window\" must be a string");
        continue;
      }
      window = request["window"].get<std::string>();
    }
    lib::CallArgs args = request.contains("args") ? request["args"] : Json::object();
    // A byte body wins over "args" when a request has both.
    if (request.contains("bytes")) {
      std::vector<std::uint8_t> bytes;
      if (request["bytes"].is_array()) {
        for (const auto& b : request["bytes"]) bytes.push_back(b.is_number_unsigned() ? b.get<std::uint8_t>() : 0);
      }
      args = std::move(bytes);
    }
    auto responder = std::make_shared<LineResponder>(dump_safe(id), out, pending);
    // A false result means that no command has this name. The responder is still held here, so the
    // refusal goes out under the caller's id; name was passed unmoved because the text needs it.
    if (!dispatcher.invoke(name, std::move(args), responder, std::move(window))) {
      responder->reject_text(lib::Dispatcher::not_found_text(name));
    }
  }
  // Must come before wait_idle(): run_headless_process uses this hook to end Redis waits that
  // could otherwise keep the count above zero for ever.
  if (input_ended) input_ended();
  pending->wait_idle();
  return 0;
}

}  // namespace quorvelin::headless
