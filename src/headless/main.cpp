// Headless driver: the application's own setup and command dispatcher with no
// window, for tests and manual checks. See driver.h for the line protocol.
#include <csignal>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>

#include "headless/driver.h"
#include "base/error/app_error.h"
#include "state/run_events.h"
#include "runtime/runtime.h"


int main() {
  std::signal(SIGPIPE, SIG_IGN);
  std::ios::sync_with_stdio(false);
  auto out = std::make_shared<quorvelin::headless::LineWriter>(stdout);
  std::unique_ptr<quorvelin::lib::Core> core;
  try {
    quorvelin::lib::CoreOptions options;
    options.data_dir = quorvelin::lib::resolve_data_dir();
    options.progress = &std::cerr;
    options.events = quorvelin::headless::make_event_emitter(out);
    options.channels = quorvelin::headless::make_channel_factory(out);
#ifdef QV_HEADLESS_TEST_HOOKS
    // Test builds only: a driver manifest key of the test's own.
    options.test_driver_manifest_key = quorvelin::lib::parse_key_hex(std::getenv("QUORVELIN_TEST_DRIVER_KEY"));
#endif
    core = quorvelin::lib::Core::start(std::move(options));
  } catch (const quorvelin::lib::AppError& e) {
    std::fprintf(stderr, "error while building the application: %s\n", e.to_string().c_str());
    return 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "error while building the application: %s\n", e.what());
    return 1;
  }
  // No window reports readiness here: the driver is ready once setup is done.
  quorvelin::lib::on_ready(core->services(), core->lifecycle());
  int status = quorvelin::headless::run_driver(std::cin, out, core->dispatcher());
  core->shutdown();
  // Background tasks (sweeps, the pool monitor) use process-wide objects; they
  // must be stopped before static destruction begins. A task that does not stop
  // in time is left behind by ending the process without destructors.
  std::fflush(stdout);
  if (!quorvelin::runtime::Runtime::global().shutdown(std::chrono::seconds(10))) std::_Exit(status);
  return status;
}
