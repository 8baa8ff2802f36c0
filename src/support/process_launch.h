// Starting independent child programs (xdg-open, the file manager call).
//
// The child inherits the application's standard descriptors and is found through
// PATH. The caller does not wait: a background thread reaps the child so no
// finished process lingers, and may run a follow-up with its exit status.
#pragma once

#include <functional>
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

/// Called on the reaping thread with the child's wait status (as waitpid gives it).
using ChildExit = std::function<void(int wait_status)>;

/// Starts argv[0] with the given arguments. Throws LaunchError when the
/// program cannot be started (not found, not executable, fork failure).
void launch_detached(const std::vector<std::string>& argv, ChildExit on_exit = {});

/// "{description} (os error {n})" for an errno value.
std::string os_error_text(int error_number);

}  // namespace quorvelin::support
