// Starting child programs: engine tools, docker, probes and openers all come
// through here.
//
// Everything the child needs (the resolved program, argument and environment
// arrays, descriptors) is built before the process is cloned; between clone and
// exec the child only calls async-signal-safe functions, so a launch from a busy
// multi-threaded process cannot deadlock on a lock (the allocator's, the
// sanitizers') that another thread held at that moment.
//
// A child started with `end_with_us` gets SIGKILL when the launching thread
// ends (the kernel's parent-death signal, which also fires when the whole
// application is killed): callers that ask for it keep their thread until the
// child has been reaped, as `Child` does by waiting for it in its destructor.
#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace quorvelin::support {

/// A program that could not be started; what() is "{description} (os error {n})".
class LaunchError : public std::runtime_error {
 public:
  LaunchError(int error_number, const std::string& text) : std::runtime_error(text), error_number_(error_number) {}
  int error_number() const { return error_number_; }

 private:
  int error_number_;
};

/// Where one of the child's standard streams goes.
struct ChildStream {
  enum class Kind { inherit, null, pipe, descriptor };
  Kind kind = Kind::inherit;
  /// For `descriptor`: handed to the child as the stream; it stays ours to close.
  int fd = -1;

  static ChildStream inherit() { return {}; }
  static ChildStream null() { return {Kind::null, -1}; }
  static ChildStream pipe() { return {Kind::pipe, -1}; }
  static ChildStream from(int fd) { return {Kind::descriptor, fd}; }
};

enum class ChildGroup {
  /// Stays in our process group and session.
  ours,
  /// A process group of its own (its pid), still on our terminal.
  own_group,
  /// A session of its own: no controlling terminal, so a prompt cannot wait for ever.
  own_session,
};

struct LaunchRequest {
  /// A name without "/" is looked up in the PATH of `environment` (ours when it
  /// sets none); argv[0] is the program as given here.
  std::string program;
  std::vector<std::string> arguments;
  /// The child's whole environment as "NAME=value"; ours when none.
  std::optional<std::vector<std::string>> environment;
  /// Empty: our working folder.
  std::string working_folder;
  ChildStream in;
  ChildStream out;
  ChildStream err;
  ChildGroup group = ChildGroup::ours;
  /// SIGKILL to the child when the launching thread or the application ends.
  bool end_with_us = false;
};

/// A started child and our ends of its pipes. Move-only. A child still running
/// when this is destroyed is killed (with its group when it has one) and
/// reaped, so none is left behind as a zombie or an orphan.
class Child {
 public:
  Child() = default;
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  pid_t pid() const { return pid_; }
  /// Our ends of piped streams (-1 when not piped); closing them is ours.
  int in_fd() const { return in_; }
  int out_fd() const { return out_; }
  int err_fd() const { return err_; }
  void close_in();
  void close_out();
  void close_err();

  /// The wait status once the child has ended, none while it runs.
  std::optional<int> try_wait();
  /// Blocks until the child ends; the wait status as waitpid gives it.
  int wait();
  bool reaped() const { return status_.has_value(); }
  /// A descriptor that becomes readable when the child ends (-1 when the
  /// kernel has none); owned by this object.
  int exit_fd();
  /// The signal to the child's group when it has one, else to the child.
  void kill(int signal_number);
  /// Gives up ownership: the caller reaps the pid from now on.
  pid_t release();

 private:
  friend Child launch(const LaunchRequest& request);
  void close_all();
  void discard();
  // Reaps after taking the child off the list of those ended at exit, so that
  // no pid is signalled once it may belong to another process.
  bool reap(int options);

  pid_t pid_ = -1;
  bool grouped_ = false;
  bool listed_ = false;
  int in_ = -1;
  int out_ = -1;
  int err_ = -1;
  int pidfd_ = -1;
  std::optional<int> status_;
};

/// Starts the program. Throws LaunchError when it cannot be started (not found,
/// not executable, a working folder that cannot be entered, out of processes);
/// nothing is left running then.
Child launch(const LaunchRequest& request);

/// The program as the child would find it: a name without "/" looked up in the
/// PATH of `environment` (ours when it sets none); none when not found.
std::optional<std::string> find_program(const std::string& program,
                                        const std::map<std::string, std::string>& environment = {});

/// Our environment with `extra` set on top, as "NAME=value" entries.
std::vector<std::string> environment_with(const std::map<std::string, std::string>& extra);

/// The application is ending: SIGKILL to every child still running that was
/// launched with `end_with_us` (to its group when it has one). Their owners
/// then see them end as killed.
void end_children();

/// Called on the reaping thread with the child's wait status (as waitpid gives it).
using ChildExit = std::function<void(int wait_status)>;

/// Starts argv[0] with the given arguments and our standard streams, without
/// waiting: a background thread reaps the child and then runs `on_exit`.
/// Throws LaunchError when the program cannot be started.
void launch_detached(const std::vector<std::string>& argv, ChildExit on_exit = {});

/// "{description} (os error {n})" for an errno value.
std::string os_error_text(int error_number);

}  // namespace quorvelin::support
