#include "headless/process.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

#include "base/error/app_error.h"
#include "headless/driver.h"
#include "providers/database/redis/provider/blocked_runs.h"
#include "runtime/runtime.h"
#include "state/run_events.h"

namespace quorvelin::headless {

namespace {

// Whoever ends the process first, the end of input or a stop signal, ends it.
std::mutex g_exit;
bool g_input_ended = false;
int g_signal_pipe[2] = {-1, -1};

extern "C" void on_stop_signal(int signal) {
  const int saved = errno;
  const unsigned char byte = static_cast<unsigned char>(signal);
  [[maybe_unused]] auto written = ::write(g_signal_pipe[1], &byte, 1);
  errno = saved;
}

// A stop signal runs the window's exit hook (downloads cancelled and their
// temporary folders removed, connections closed), then ends the process with the
// signal's conventional status. A handler, not a blocked mask, so that programs
// the driver starts still stop on these signals.
void watch_stop_signals(lib::Core* core) {
  if (::pipe2(g_signal_pipe, O_CLOEXEC) != 0) return;
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
  std::thread([core] {
    unsigned char signal = 0;
    while (::read(g_signal_pipe[0], &signal, 1) < 0 && errno == EINTR) {
    }
    g_exit.lock();  // held until the process ends
    if (g_input_ended) {
      g_exit.unlock();
      return;
    }
    core->shutdown();
    std::fflush(stdout);
    runtime::Runtime::global().shutdown(std::chrono::seconds(2));
    std::_Exit(128 + signal);
  }).detach();
}

}  // namespace

int run_headless_process(lib::TestHooks test_hooks) {
  std::signal(SIGPIPE, SIG_IGN);
  std::ios::sync_with_stdio(false);
  auto out = std::make_shared<LineWriter>(stdout);
  std::unique_ptr<lib::Core> core;
  try {
    lib::CoreOptions options;
    options.data_dir = lib::resolve_data_dir();
    options.progress = &std::cerr;
    options.events = make_event_emitter(out);
    options.channels = make_channel_factory(out);
    options.test_hooks = std::move(test_hooks);
    core = lib::Core::start(std::move(options));
  } catch (const lib::AppError& e) {
    std::fprintf(stderr, "error while building the application: %s\n", e.to_string().c_str());
    return 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "error while building the application: %s\n", e.what());
    return 1;
  }
  // No window reports readiness here: the driver is ready once setup is done.
  watch_stop_signals(core.get());
  lib::on_ready(core->services(), core->lifecycle());
  // A Redis command waiting on the server without a time-out would hold the
  // driver forever once nobody can cancel it.
  int status = run_driver(std::cin, out, core->dispatcher(), [] { providers::redis::BlockedRuns::end_every_wait(); });
  {
    std::scoped_lock exiting(g_exit);
    g_input_ended = true;
  }
  core->shutdown();
  // Background tasks (sweeps, the pool monitor) use process-wide objects; they
  // must be stopped before static destruction begins. A task that does not stop
  // in time is left behind by ending the process without destructors.
  std::fflush(stdout);
  if (!runtime::Runtime::global().shutdown(std::chrono::seconds(10))) std::_Exit(status);
  return status;
}

}  // namespace quorvelin::headless
