// Recognises stack overflows and reports them by thread name before aborting.
#pragma once

#include <cstddef>

namespace zarn_runner {

// Installs the process's handlers for segmentation and bus faults, unless something
// else (a sanitizer, say) already handles them. A fault on the guard page of a thread
// that holds a `ThreadStackGuard` is reported on standard error as "thread 'NAME' has
// overflowed its stack" and aborts the process; any other fault takes its default
// course. Calling it again changes nothing.
void install_stack_overflow_handler();

// Guards the calling thread while it lives: records the thread's guard page for the
// handler and gives the thread an alternate signal stack, so that the handler can run
// when the thread's own stack is used up. Create it on the thread it guards.
class ThreadStackGuard {
 public:
  ThreadStackGuard();
  ~ThreadStackGuard();
  ThreadStackGuard(const ThreadStackGuard&) = delete;
  ThreadStackGuard& operator=(const ThreadStackGuard&) = delete;

 private:
  void* mapping_ = nullptr;  // our alternate stack, with its own guard page below it
  std::size_t mapping_size_ = 0;
};

}  // namespace zarn_runner
