// Backtraces of failing scenarios: the stack of the thread that raised a failure, as it
// was at the raise, with function names and source positions.
#pragma once

#include <cstdint>
#include <string>

#include "runner/descriptor.hpp"

namespace zarn_runner {

// Which frames a failure report shows: none; the scenario's own (from the failing check or
// throw to the scenario's run function, without the runner's frames on either side); or
// every frame of the thread, the runner's, the C++ library's and the thread start's too.
enum class BacktraceStyle : std::uint8_t { Off, Short, Full };

// While alive, every exception allocated on the calling thread records the thread's
// stack, unless `style` is `Off`. Create it on the thread that runs the scenario.
class BacktraceRecording {
 public:
  explicit BacktraceRecording(BacktraceStyle style);
  ~BacktraceRecording();
  BacktraceRecording(const BacktraceRecording&) = delete;
  BacktraceRecording& operator=(const BacktraceRecording&) = delete;

 private:
  BacktraceStyle previous_;
};

// Calls `run`. Short backtraces end at the frame of this call.
RunResult call_scenario(RunFunction run);

// What follows a caught failure's report on the failing thread, for the exception at
// `thrown` (null when its type is unknown: then the one raised last on this thread):
// with `Off`, a note on how to see a backtrace; else the backtrace that the recording
// took when the exception was raised, in `style`.
std::string backtrace_section(BacktraceStyle style, const void* thrown);

}  // namespace zarn_runner
