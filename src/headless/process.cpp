#include "headless/process.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>

#include "base/error/app_error.h"
#include "headless/driver.h"
#include "runtime/runtime.h"
#include "state/run_events.h"

namespace quorvelin::headless {

int run_headless_process(std::optional<std::array<std::uint8_t, 32>> test_driver_manifest_key) {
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
    options.test_driver_manifest_key = test_driver_manifest_key;
    core = lib::Core::start(std::move(options));
  } catch (const lib::AppError& e) {
    std::fprintf(stderr, "error while building the application: %s\n", e.to_string().c_str());
    return 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "error while building the application: %s\n", e.what());
    return 1;
  }
  // No window reports readiness here: the driver is ready once setup is done.
  lib::on_ready(core->services(), core->lifecycle());
  int status = run_driver(std::cin, out, core->dispatcher());
  core->shutdown();
  // Background tasks (sweeps, the pool monitor) use process-wide objects; they
  // must be stopped before static destruction begins. A task that does not stop
  // in time is left behind by ending the process without destructors.
  std::fflush(stdout);
  if (!runtime::Runtime::global().shutdown(std::chrono::seconds(10))) std::_Exit(status);
  return status;
}

}  // namespace quorvelin::headless
