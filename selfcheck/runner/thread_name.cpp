#include "runner/thread_name.hpp"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace zarn_runner {

namespace {

// Constant-initialised and trivially destructible, so a signal handler may read it.
thread_local const char* tls_name = nullptr;

constexpr std::size_t OS_NAME_LIMIT = 15;  // 16 bytes with the terminating NUL

bool is_main_thread() noexcept { return static_cast<pid_t>(::syscall(SYS_gettid)) == ::getpid(); }

}  // namespace

const char* current_thread_name_c_str() noexcept {
  if (tls_name != nullptr) return tls_name;
  return is_main_thread() ? "main" : "<unnamed>";
}

std::string_view current_thread_name() noexcept { return current_thread_name_c_str(); }

std::string os_thread_name(std::string_view name) {
  if (name.size() <= OS_NAME_LIMIT) return std::string(name);
  std::size_t end = OS_NAME_LIMIT;
  // Back up over continuation bytes so that no sequence is cut.
  while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0U) == 0x80U) --end;
  return std::string(name.substr(0, end));
}

ThreadNameScope::ThreadNameScope(std::string name) : name_(std::move(name)), previous_(tls_name) {
  tls_name = name_.c_str();
  // The OS name only helps debuggers and tools; failing to set it changes nothing else.
  (void)::pthread_setname_np(::pthread_self(), os_thread_name(name_).c_str());
}

ThreadNameScope::~ThreadNameScope() { tls_name = previous_; }

}  // namespace zarn_runner
