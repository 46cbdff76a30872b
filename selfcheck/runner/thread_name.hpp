// Names of the runner's threads: the full name for messages, a truncated one for the OS.
#pragma once

#include <string>
#include <string_view>

namespace zarn_runner {

// The calling thread's full name: the one a `ThreadNameScope` gave it, else "main" on
// the process's first thread and "<unnamed>" on any other.
std::string_view current_thread_name() noexcept;

// The same, as a NUL-terminated text; safe to call from a signal handler.
const char* current_thread_name_c_str() noexcept;

// The longest prefix of `name` that the OS keeps as a thread name (15 bytes on Linux),
// never cutting a UTF-8 sequence in two.
std::string os_thread_name(std::string_view name);

// Names the calling thread for as long as the scope lives.
class ThreadNameScope {
 public:
  explicit ThreadNameScope(std::string name);
  ~ThreadNameScope();
  ThreadNameScope(const ThreadNameScope&) = delete;
  ThreadNameScope& operator=(const ThreadNameScope&) = delete;

 private:
  std::string name_;
  const char* previous_;
};

}  // namespace zarn_runner
