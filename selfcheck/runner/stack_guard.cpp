#include "runner/stack_guard.hpp"

#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include "runner/thread_name.hpp"

namespace zarn_runner {

namespace {

// The addresses whose fault means "this thread ran out of stack"; empty when unknown.
// Constant-initialised and trivially destructible, so the handler may read it.
struct GuardRange {
  std::uintptr_t low = 0;
  std::uintptr_t high = 0;
};
thread_local GuardRange tls_guard{};

constexpr std::size_t MIN_ALTERNATE_STACK = 64 * 1024;

std::size_t page_size() { return static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)); }

bool on_main_thread() { return static_cast<pid_t>(::syscall(SYS_gettid)) == ::getpid(); }

GuardRange guard_range_of_this_thread() {
  pthread_attr_t attr;
  if (::pthread_getattr_np(::pthread_self(), &attr) != 0) return {};
  void* stack_low = nullptr;
  std::size_t stack_size = 0;
  std::size_t guard_size = 0;
  const bool known = ::pthread_attr_getstack(&attr, &stack_low, &stack_size) == 0 &&
                     ::pthread_attr_getguardsize(&attr, &guard_size) == 0;
  ::pthread_attr_destroy(&attr);
  if (!known) return {};
  const auto low = reinterpret_cast<std::uintptr_t>(stack_low);
  const std::size_t page = page_size();
  if (on_main_thread()) {
    // The kernel grows the main stack on demand and refuses to grow it past the
    // limit that the reported bounds reflect: the fault lands just below them.
    return low > page ? GuardRange{low - page, low} : GuardRange{};
  }
  if (guard_size == 0 || low < guard_size) return {};
  // Older C libraries count the guard inside the reported stack, newer ones place it
  // below: accept a fault on either side of the boundary.
  return {low - guard_size, low + guard_size};
}

void write_text(const char* text) noexcept {
  std::size_t length = 0;
  while (text[length] != '\0') ++length;
  while (length > 0) {
    const ssize_t written = ::write(STDERR_FILENO, text, length);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    text += written;
    length -= static_cast<std::size_t>(written);
  }
}

void on_fault(int signal_number, siginfo_t* info, void* /*context*/) {
  const int saved_errno = errno;
  const auto address = reinterpret_cast<std::uintptr_t>(info->si_addr);
  const GuardRange guard = tls_guard;
  if (guard.high != 0 && address >= guard.low && address < guard.high) {
    write_text("\nthread '");
    write_text(current_thread_name_c_str());
    write_text("' has overflowed its stack\nfatal error: stack overflow, aborting\n");
    std::abort();
  }
  // Not an overflow: fall back to the default action. Returning re-runs the faulting
  // instruction; a signal that was sent rather than caused is sent again.
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  ::sigaction(signal_number, &fallback, nullptr);
  if (info->si_code <= 0) ::raise(signal_number);
  errno = saved_errno;
}

void install_for(int signal_number) {
  struct sigaction current {};
  if (::sigaction(signal_number, nullptr, &current) != 0) return;
  const bool is_default = (current.sa_flags & SA_SIGINFO) == 0 && current.sa_handler == SIG_DFL;
  if (!is_default) return;
  struct sigaction handler {};
  handler.sa_sigaction = on_fault;
  handler.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&handler.sa_mask);
  ::sigaction(signal_number, &handler, nullptr);
}

}  // namespace

void install_stack_overflow_handler() {
  install_for(SIGSEGV);
  install_for(SIGBUS);
}

ThreadStackGuard::ThreadStackGuard() {
  tls_guard = guard_range_of_this_thread();

  stack_t current{};
  if (::sigaltstack(nullptr, &current) != 0 || (current.ss_flags & SS_DISABLE) == 0) {
    return;  // someone else's alternate stack stays in place
  }
  const std::size_t page = page_size();
  const long wanted = ::sysconf(_SC_SIGSTKSZ);
  std::size_t size =
      std::max(MIN_ALTERNATE_STACK, wanted > 0 ? static_cast<std::size_t>(wanted) : 0);
  size = (size + page - 1) / page * page;
  void* mapping = ::mmap(nullptr, size + page, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  // Without an alternate stack an overflow still ends the process, only unreported.
  if (mapping == MAP_FAILED) return;
  if (::mprotect(mapping, page, PROT_NONE) != 0) {
    ::munmap(mapping, size + page);
    return;
  }
  stack_t alternate{};
  alternate.ss_sp = static_cast<char*>(mapping) + page;
  alternate.ss_size = size;
  alternate.ss_flags = 0;
  if (::sigaltstack(&alternate, nullptr) != 0) {
    ::munmap(mapping, size + page);
    return;
  }
  mapping_ = mapping;
  mapping_size_ = size + page;
}

ThreadStackGuard::~ThreadStackGuard() {
  if (mapping_ != nullptr) {
    stack_t disable{};
    disable.ss_flags = SS_DISABLE;
    ::sigaltstack(&disable, nullptr);
    ::munmap(mapping_, mapping_size_);
  }
  tls_guard = {};
}

}  // namespace zarn_runner
