// Running scenarios on worker threads of their own, a bounded number at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <span>
#include <string>

#include "runner/backtrace.hpp"
#include "runner/descriptor.hpp"
#include "runner/options.hpp"
#include "runner/outcome.hpp"

namespace zarn_runner {

struct ExecutionConfig {
  std::size_t threads = 1;  // at most this many scenarios at once (0 counts as 1)
  std::size_t stack_size = DEFAULT_STACK_SIZE;
  bool capture = true;                             // capture each scenario's stream output
  BacktraceStyle backtrace = BacktraceStyle::Off;  // shown with a failure raised in a scenario
  // After this long a still-running scenario is reported once; it is not stopped.
  std::chrono::steady_clock::duration long_running_after = std::chrono::seconds(60);
};

// One entry of a run; jobs start in their order.
struct Job {
  const ScenarioDescriptor* descriptor = nullptr;
  bool run = true;  // false: finishes at once without running (ignored, not runnable)
};

struct Finished {
  bool ran = false;
  RawResult raw;
  std::string output;  // what the scenario printed, when captured
  std::chrono::steady_clock::duration duration{};
};

class ExecutionListener {
 public:
  virtual ~ExecutionListener() = default;
  // `job` has been running for longer than the notice threshold; called once per job.
  // Returning false starts no further job.
  virtual bool on_long_running(const Job& job) = 0;
  // The result of `job`, as soon as it has finished; with one thread that is the jobs'
  // order. Returning false starts no further job and delivers no more.
  virtual bool on_finished(const Job& job, Finished finished) = 0;
};

// Runs `jobs`, each on a thread of its own named after the scenario, with its own stack
// guard and, when configured, its output captured. A failure raised on a worker is
// caught there: it is reported on that thread's standard error (captured with the
// rest), with the configured backtrace section, and makes that result `Raised`; the
// other jobs are not affected. A scenario that ends its thread (pthread_exit,
// cancellation) has a `ReturnedFailure` saying so. Returns when
// every started thread has ended. Throws std::system_error when a thread cannot be
// started (after the running ones have ended).
void execute(std::span<const Job> jobs, const ExecutionConfig& config, ExecutionListener& listener);

// The processors this process may run on; at least 1.
std::size_t available_parallelism();

}  // namespace zarn_runner
