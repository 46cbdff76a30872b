/*
 * Prepares the process before a scenario entry runs: descriptors 0 to 2 are made valid, SIGPIPE is
 * ignored, the main thread gets a stack-overflow guard, and the arguments are copied into a
 * function-local store that stored_arguments returns by value. run_main does that start-up and
 * then calls the entry. Any exception escaping the entry becomes a report on standard error and
 * exit status 101.
 */
#include "runner/process.hpp"

#include <cxxabi.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "runner/failure.hpp"
#include "runner/stack_guard.hpp"
#include "runner/thread_name.hpp"

namespace zarn_runner {

namespace {

// Function-local static, so the store is built on first use rather than during static
// initialisation.
std::vector<std::string>& argument_store() {
  static std::vector<std::string> arguments;
  return arguments;
}

// F_GETFD fails with EBADF only for a descriptor that is not open.
bool is_closed(int fd) { return ::fcntl(fd, F_GETFD) == -1 && errno == EBADF; }

}  // namespace

void reopen_closed_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (!is_closed(fd)) continue;
    // The lower descriptors are open by now, so the lowest free one is `fd` itself.
    const int opened = ::open("/dev/null", O_RDWR);
    if (opened == -1) std::abort();
    // If open returned another number, that descriptor is duplicated onto fd and the extra one
    // closed.
    if (opened != fd) {
      if (::dup2(opened, fd) == -1) std::abort();
      ::close(opened);
    }
  }
}

void ignore_broken_pipe() {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ::sigaction(SIGPIPE, &ignore, nullptr);
}

void guard_main_thread() {
  install_stack_overflow_handler();
  // Lives as long as the process: the main thread is guarded until it ends.
  static ThreadStackGuard* const guard = new ThreadStackGuard;
  (void)guard;
}

void store_arguments(int argc, char** argv) {
  auto& arguments = argument_store();
  arguments.clear();
  for (int i = 0; i < argc; ++i) arguments.emplace_back(argv[i] != nullptr ? argv[i] : "");
}

std::vector<std::string> stored_arguments() { return argument_store(); }

void prepare_process(int argc, char** argv) {
  reopen_closed_standard_descriptors();
  ignore_broken_pipe();
  guard_main_thread();
  store_arguments(argc, argv);
}

int run_main(int argc, char** argv, void (*main_function)()) {
  prepare_process(argc, argv);
  try {
    main_function();
  } catch (const abi::__forced_unwind&) {
    // Thread cancellation unwinds with this type, and it must be rethrown: swallowing it makes the
    // runtime abort.
    throw;
  } catch (...) {
    const CaughtFailure caught = describe_caught_failure(current_thread_name());
    // Standard output is flushed first, so buffered output appears before the failure report.
    std::fflush(stdout);
    std::fputs(caught.report.c_str(), stderr);
    return FAILURE_EXIT_STATUS;
  }
  std::cout.flush();
  std::fflush(stdout);
  return 0;
}

}  // namespace zarn_runner
