/*
 * Runs the driver as a child process with its three standard streams on pipes, and sorts its
 * line-by-line output into stores a test can wait on. One thread parses standard output into
 * answers, events, channel messages and other lines; a second gathers standard error. Callers
 * write requests straight to the child's input, then sleep on the shared condition variable until
 * the reader has stored what they want or has met the end of output. One mutex guards those
 * stores, the id counter and the end flag, but not the process id or the exit status. Closing the
 * input comes last, since no request can be sent after it.
 */
#include "support/headless_client.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <string_view>

extern char** environ;

namespace quorvelin::testing {

#ifndef QV_HEADLESS_BIN
#error "QV_HEADLESS_BIN must name the headless driver"
#endif

HeadlessClient::HeadlessClient(const std::filesystem::path& xdg_data_home, std::vector<std::string> extra_env,
                               const std::filesystem::path& program) {
  int in_pipe[2], out_pipe[2], err_pipe[2];
  // O_CLOEXEC keeps the parent's pipe ends out of the child, while the dup2 copies on 0, 1 and 2
  // lose the flag and survive the exec. If the child held a copy of in_pipe[1], closing ours would
  // never give it end of input.
  if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);

  // In front, so that it wins over an XDG_DATA_HOME the caller also put in extra_env. Being in
  // this list also makes given() drop the inherited one.
  extra_env.insert(extra_env.begin(), "XDG_DATA_HOME=" + xdg_data_home.string());
  // An inherited variable that is also given is left out: getenv finds the first.
  auto given = [&extra_env](std::string_view entry) {
    const auto eq = entry.find('=');
    if (eq == std::string_view::npos) return false;
    // The name keeps its '=', so that one name cannot match a longer one: "HOME=/a" gives "HOME=",
    // which matches "HOME=/b" but not "HOMEPAGE=c".
    const std::string_view name = entry.substr(0, eq + 1);
    for (const auto& e : extra_env) {
      if (std::string_view(e).starts_with(name)) return true;
    }
    return false;
  };
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    if (!given(*e)) env.emplace_back(*e);
  }
  for (auto& e : extra_env) env.push_back(std::move(e));
  std::vector<char*> envp;
  // These pointers lead into the strings of `env`, so they are taken only once it is complete; a
  // later push_back could move the strings.
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string bin = program.empty() ? std::string(QV_HEADLESS_BIN) : program.string();
  char* argv[] = {bin.data(), nullptr};
  int rc = posix_spawn(&pid_, bin.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // While the parent kept a write end of an output pipe open, the reader threads would never see
  // end of file, even after the child's exit.
  close(in_pipe[0]);
  close(out_pipe[1]);
  close(err_pipe[1]);
  // posix_spawn returns the error number itself, so the text is made from rc and not from errno.
  if (rc != 0) throw std::runtime_error("cannot start " + bin + ": " + std::strerror(rc));
  in_fd_ = in_pipe[1];
  out_fd_ = out_pipe[0];
  err_fd_ = err_pipe[0];
  reader_ = std::thread([this] { read_loop(); });
  err_reader_ = std::thread([this] { read_stderr_loop(); });
}

// The child has to be gone before the joins, because the readers run until end of file on its
// output. The descriptors are closed after the joins, so neither thread can read from a number
// that is closed or already reused.
HeadlessClient::~HeadlessClient() {
  if (!exit_status_) {
    try {
      close_and_wait(std::chrono::seconds(30));
    } catch (...) {
      kill(pid_, SIGKILL);
      int status = 0;
      waitpid(pid_, &status, 0);
    }
  }
  if (reader_.joinable()) reader_.join();
  if (err_reader_.joinable()) err_reader_.join();
  if (out_fd_ >= 0) close(out_fd_);
  if (err_fd_ >= 0) close(err_fd_);
}

void HeadlessClient::read_loop() {
  std::string buffer;
  char chunk[65536];
  for (;;) {
    ssize_t n = read(out_fd_, chunk, sizeof chunk);
    if (n <= 0) break;
    buffer.append(chunk, static_cast<std::size_t>(n));
    std::size_t pos;
    // One read may bring part of a line or several lines. Whole lines are taken off the front, and
    // the remainder waits in `buffer` for the next chunk.
    while ((pos = buffer.find('\n')) != std::string::npos) {
      std::string line = buffer.substr(0, pos);
      buffer.erase(0, pos + 1);
      Json j;
      try {
        j = Json::parse(line);
      } catch (...) {
        j = Json{{"unparsed", line}};
      }
      std::scoped_lock lock(mu_);
      // The order decides: an object with "event" is an event even if it also has an id.
      // {"id":7,"ok":null} becomes answer 7 with ok true, as the key's presence counts and not its
      // value; {"id":null,"err":"x"} goes to the other lines.
      if (j.is_object() && j.contains("event")) {
        events_[j["event"].get<std::string>()].push_back(j["payload"]);
      } else if (j.is_object() && j.contains("channel")) {
        channels_[j["channel"].get<std::string>()].push_back(j["message"]);
      } else if (j.is_object() && j.contains("id") && j["id"].is_number_integer() &&
                 (j.contains("ok") || j.contains("err"))) {
        DriverAnswer a;
        a.ok = j.contains("ok");
        // Moved, not copied: copying a deeply nested answer recurses once per level.
        a.value = std::move(a.ok ? j["ok"] : j["err"]);
        answers_[j["id"].get<int>()] = std::move(a);
      } else {
        other_lines_.push_back(std::move(j));
      }
      cv_.notify_all();
    }
  }
  // Set after the last line is stored, so a waiter woken by the end still finds everything that
  // arrived before it.
  std::scoped_lock lock(mu_);
  eof_ = true;
  cv_.notify_all();
}

void HeadlessClient::read_stderr_loop() {
  char chunk[4096];
  for (;;) {
    ssize_t n = read(err_fd_, chunk, sizeof chunk);
    if (n <= 0) break;
    std::scoped_lock lock(mu_);
    stderr_.append(chunk, static_cast<std::size_t>(n));
  }
}

void HeadlessClient::send_raw(const std::string& line) {
  std::string data = line + "\n";
  const char* p = data.data();
  std::size_t left = data.size();
  // A pipe may take only part of a long request, so the rest is offered again from where the last
  // write stopped.
  while (left > 0) {
    ssize_t n = write(in_fd_, p, left);
    if (n <= 0) throw std::runtime_error("headless driver closed its input");
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

int HeadlessClient::send(const std::string& cmd, const Json& args, const std::string& window) {
  int id;
  {
    std::scoped_lock lock(mu_);
    id = next_id_++;
  }
  Json req = Json::object();
  req["id"] = id;
  req["cmd"] = cmd;
  req["args"] = args;
  if (!window.empty()) req["window"] = window;
  send_raw(req.dump());
  return id;
}

DriverAnswer HeadlessClient::call_from_window(const std::string& window, const std::string& cmd, const Json& args,
                                              std::chrono::milliseconds timeout) {
  return wait_answer(send(cmd, args, window), timeout);
}

// The end of output also ends the wait, so a driver that died fails the call at once instead of
// after the time-out; an answer stored before the end is still returned. The answer is removed, so
// each id can be waited for once.
DriverAnswer HeadlessClient::wait_answer(int id, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  if (!cv_.wait_for(lock, timeout, [&] { return answers_.count(id) > 0 || eof_; })) {
    throw std::runtime_error("no answer to call " + std::to_string(id) + "; stderr: " + stderr_);
  }
  auto it = answers_.find(id);
  if (it == answers_.end()) throw std::runtime_error("driver ended before answering; stderr: " + stderr_);
  DriverAnswer a = std::move(it->second);
  answers_.erase(it);
  return a;
}

DriverAnswer HeadlessClient::call(const std::string& cmd, const Json& args, std::chrono::milliseconds timeout) {
  return wait_answer(send(cmd, args), timeout);
}

Json HeadlessClient::wait_line(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  // Lines queued before the end of output are still handed out one by one; it throws only when
  // none is left.
  if (!cv_.wait_for(lock, timeout, [&] { return !other_lines_.empty() || eof_; }) || other_lines_.empty()) {
    throw std::runtime_error("no line from the driver; stderr: " + stderr_);
  }
  Json j = std::move(other_lines_.front());
  other_lines_.pop_front();
  return j;
}

std::vector<Json> HeadlessClient::events(const std::string& name) {
  std::scoped_lock lock(mu_);
  return events_[name];
}

// Events are copied and never removed, so `count` runs from the start of the process: after two
// have been seen, waiting for one more means asking for 3.
std::vector<Json> HeadlessClient::wait_events(const std::string& name, std::size_t count,
                                              std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  if (!cv_.wait_for(lock, timeout, [&] { return events_[name].size() >= count || eof_; }) ||
      events_[name].size() < count) {
    throw std::runtime_error("expected " + std::to_string(count) + " events " + name);
  }
  return events_[name];
}

std::vector<Json> HeadlessClient::channel(const std::string& id) {
  std::scoped_lock lock(mu_);
  return channels_[id];
}

std::vector<Json> HeadlessClient::wait_channel(const std::string& id, const std::function<bool(const Json&)>& done,
                                               std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  // `done` runs with the mutex held, over all messages again at each wake-up, so it must not call
  // back into this client. The end of output also counts as finished, so the returned list may
  // hold no message that satisfies `done`.
  auto finished = [&] {
    for (const auto& m : channels_[id]) {
      if (done(m)) return true;
    }
    return eof_;
  };
  if (!cv_.wait_for(lock, timeout, finished)) throw std::runtime_error("channel " + id + " did not finish");
  return channels_[id];
}

int HeadlessClient::close_and_wait(std::chrono::milliseconds timeout) {
  // A child can be reaped only once, so later calls, the destructor's included, rely on the stored
  // status.
  if (exit_status_) return *exit_status_;
  if (in_fd_ >= 0) {
    close(in_fd_);
    in_fd_ = -1;
  }
  auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  for (;;) {
    // waitpid has no time limit of its own, so it is polled every 5 ms against the deadline.
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) break;
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      throw std::runtime_error("headless driver did not exit in time");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Death by a signal is reported as shells do: exit code 3 gives 3, SIGKILL (9) gives 137.
  exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return *exit_status_;
}

std::string HeadlessClient::stderr_text() {
  std::scoped_lock lock(mu_);
  return stderr_;
}

}  // namespace quorvelin::testing
