// Drives a headless driver process exactly as the page would: one JSON request
// per line in, answers, events and channel messages out.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorvelin::testing {

using Json = nlohmann::ordered_json;

struct DriverAnswer {
  bool ok = false;
  /// The result (ok) or the error: an AppError object or a plain text.
  Json value;
};

class HeadlessClient {
 public:
  /// Starts the driver with XDG_DATA_HOME pointing at `xdg_data_home` and the
  /// extra environment entries ("NAME=value"); `program` names another build of
  /// the driver (empty: the shipped one).
  explicit HeadlessClient(const std::filesystem::path& xdg_data_home, std::vector<std::string> extra_env = {},
                          const std::filesystem::path& program = {});
  ~HeadlessClient();
  HeadlessClient(const HeadlessClient&) = delete;
  HeadlessClient& operator=(const HeadlessClient&) = delete;

  /// Sends a call and waits for its answer (throws on time-out or exit).
  DriverAnswer call(const std::string& cmd, const Json& args = Json::object(),
                    std::chrono::milliseconds timeout = std::chrono::seconds(60));
  /// Sends a call without waiting; returns its id. A non-empty `window` is sent as
  /// the label of the window the call stands for.
  int send(const std::string& cmd, const Json& args = Json::object(), const std::string& window = {});
  /// As call(), standing for the window labelled `window`.
  DriverAnswer call_from_window(const std::string& window, const std::string& cmd, const Json& args = Json::object(),
                                std::chrono::milliseconds timeout = std::chrono::seconds(60));
  /// Sends a raw line (for malformed-input tests).
  void send_raw(const std::string& line);
  DriverAnswer wait_answer(int id, std::chrono::milliseconds timeout = std::chrono::seconds(60));
  /// The next output line that is not an answer to a known id, e.g. for raw lines.
  Json wait_line(std::chrono::milliseconds timeout = std::chrono::seconds(60));

  /// Events seen so far with this name, in order.
  std::vector<Json> events(const std::string& name);
  /// Waits until `count` events with this name have arrived.
  std::vector<Json> wait_events(const std::string& name, std::size_t count,
                                std::chrono::milliseconds timeout = std::chrono::seconds(60));
  /// Messages seen so far on a channel.
  std::vector<Json> channel(const std::string& id);
  /// Waits until a channel message satisfying `done` arrives; returns all messages.
  std::vector<Json> wait_channel(const std::string& id, const std::function<bool(const Json&)>& done,
                                 std::chrono::milliseconds timeout = std::chrono::seconds(60));

  /// Closes standard input and waits for the exit status.
  int close_and_wait(std::chrono::milliseconds timeout = std::chrono::seconds(60));
  pid_t pid() const { return pid_; }
  std::string stderr_text();

 private:
  void read_loop();
  void read_stderr_loop();

  pid_t pid_ = -1;
  int in_fd_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  int next_id_ = 1;
  std::thread reader_;
  std::thread err_reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<int, DriverAnswer> answers_;
  std::deque<Json> other_lines_;
  std::map<std::string, std::vector<Json>> events_;
  std::map<std::string, std::vector<Json>> channels_;
  std::string stderr_;
  bool eof_ = false;
  std::optional<int> exit_status_;
};

/// The key mark of each column of a result's `columns`.
inline std::vector<bool> key_marks(const Json& columns) {
  std::vector<bool> out;
  for (const auto& c : columns) out.push_back(c.value("primaryKey", false));
  return out;
}

/// Each column's stored source as "schema.table.column", "" where it names none.
inline std::vector<std::string> column_sources(const Json& columns) {
  std::vector<std::string> out;
  for (const auto& c : columns) {
    const auto s = c.value("source", Json::object());
    out.push_back(s.empty() ? "" : s.value("schema", "?") + "." + s.value("table", "?") + "." + s.value("column", "?"));
  }
  return out;
}

}  // namespace quorvelin::testing
