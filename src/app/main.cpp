// Process entry of the desktop application.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "app/plugins/plugins.h"
#include "app/shell.h"
#include "runtime/runtime.h"

namespace {

/// Standard descriptors closed at launch would otherwise be taken by the first
/// files opened (the store), and log lines would land in them.
void reopen_closed_std_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    int opened = open("/dev/null", O_RDWR);
    if (opened < 0) std::abort();
    if (opened != fd) {
      if (dup2(opened, fd) < 0) std::abort();
      close(opened);
    }
  }
}

void on_stack_fault(int sig, siginfo_t* info, void*) {
  static const char kMessage[] = "\nthread 'main' has overflowed its stack\nfatal runtime error: stack overflow\n";
  pthread_attr_t attr;
  void* stack_addr = nullptr;
  size_t stack_size = 0;
  bool overflow = false;
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    pthread_attr_getstack(&attr, &stack_addr, &stack_size);
    pthread_attr_destroy(&attr);
    auto fault = reinterpret_cast<char*>(info->si_addr);
    auto low = static_cast<char*>(stack_addr);
    overflow = fault >= low - 65536 && fault < low + 4096;
  }
  if (overflow) {
    ssize_t ignored = write(STDERR_FILENO, kMessage, sizeof kMessage - 1);
    (void)ignored;
  }
  signal(sig, SIG_DFL);
  raise(sig);
}

void install_stack_guard() {
  static char alt_stack[64 * 1024];
  stack_t ss{};
  ss.ss_sp = alt_stack;
  ss.ss_size = sizeof alt_stack;
  sigaltstack(&ss, nullptr);
  struct sigaction sa {};
  sa.sa_sigaction = on_stack_fault;
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGSEGV, &sa, nullptr);
  sigaction(SIGBUS, &sa, nullptr);
}

std::terminate_handler g_previous_terminate = nullptr;

/// Reports the failure's message before the standard report.
void on_terminate() {
  if (auto current = std::current_exception()) {
    try {
      std::rethrow_exception(current);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "fatal error at <unknown location>: %s\n", e.what());
    } catch (...) {
      std::fprintf(stderr, "fatal error at <unknown location>: unknown exception\n");
    }
  }
  if (g_previous_terminate != nullptr) g_previous_terminate();
  std::abort();
}

}  // namespace

int main(int argc, char** argv) {
  reopen_closed_std_descriptors();
  // The file chooser's process: nothing of the application starts in it, and it
  // ends without the exit clean-up (GTK's own allocations stay to the end).
  if (quorvelin::app::is_chooser_helper(argc, argv)) {
    int status = quorvelin::app::run_chooser_helper(argc, argv);
    std::fflush(stdout);
    std::_Exit(status);
  }
  if (signal(SIGPIPE, SIG_IGN) == SIG_ERR) {
    std::fputs("fatal runtime error: failed to ignore SIGPIPE\n", stderr);
    std::abort();
  }
  install_stack_guard();
  pthread_setname_np(pthread_self(), "main");
  g_previous_terminate = std::set_terminate(on_terminate);
  try {
    int status = quorvelin::app::run();
    // Stop the background tasks before static destruction; a task that does not
    // stop in time is left behind by ending the process without destructors.
    std::fflush(stdout);
    if (!quorvelin::runtime::Runtime::global().shutdown(std::chrono::seconds(10))) std::_Exit(status);
    return status;
  } catch (const quorvelin::app::FatalError& e) {
    std::fprintf(stderr, "%s\n", e.what());
    std::fflush(stderr);
    std::abort();
  }
}
