// The headless driver's line protocol.
//
// In:  one request per line: {"id": 1, "cmd": "settings_list", "args": {...}}
//      ("bytes": [..] in place of "args" sends a byte body).
// Out: one line per answer  {"id": 1, "ok": <result>} or {"id": 1, "err": <error>},
//      per event            {"event": "conn://status", "payload": ...},
//      per channel message  {"channel": "<id>", "message": ...}.
#pragma once

#include <cstdio>
#include <functional>
#include <istream>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "lib/core.h"

namespace quorvelin::headless {

/// Serialises whole lines to one output stream from any thread. A stream with a
/// file descriptor gets each line in one write (several only when the pipe takes
/// part of it); text left in the stream's own buffer is flushed first.
class LineWriter {
 public:
  explicit LineWriter(std::FILE* out) : out_(out) {}
  void write_line(const std::string& line);
  /// Writes `head`, `body` and `tail` as one line, so that a large body is not
  /// copied into a line of its own first.
  void write_line(std::string_view head, std::string_view body, std::string_view tail);

 private:
  std::mutex mu_;
  std::FILE* out_;
};

/// Reads requests until end of input, answers them concurrently, then waits
/// for every pending answer. Returns the process exit status.
/// `input_ended` runs once the input ends, before the calls still running are
/// waited for.
int run_driver(std::istream& in, const std::shared_ptr<LineWriter>& out, lib::Dispatcher& dispatcher,
               const std::function<void()>& input_ended = {});

std::shared_ptr<lib::EventEmitter> make_event_emitter(std::shared_ptr<LineWriter> out);
std::shared_ptr<lib::ChannelFactory> make_channel_factory(std::shared_ptr<LineWriter> out);

}  // namespace quorvelin::headless
