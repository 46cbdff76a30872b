#include "runner/execution.hpp"

#include <cxxabi.h>
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "runner/backtrace.hpp"
#include "runner/capture.hpp"
#include "runner/failure.hpp"
#include "runner/stack_guard.hpp"
#include "runner/thread_name.hpp"

namespace zarn_runner {

namespace {

using Clock = std::chrono::steady_clock;

// The result of a scenario whose thread ended before its run function returned.
constexpr const char* THREAD_ENDED = "the scenario's thread ended before the scenario returned";

// Calls the run function; a failure raised by it is caught here, on its own thread, and
// reported with the backtrace section that `backtrace` asks for.
RawResult run_caught(const ScenarioDescriptor& descriptor, BacktraceStyle backtrace) {
  if (descriptor.run == nullptr) {
    return {RawResult::Kind::ReturnedFailure, "scenario has no run function"};
  }
  BacktraceRecording recording(backtrace);
  try {
    RunResult result = call_scenario(descriptor.run);
    if (result.passed()) return {};
    return {RawResult::Kind::ReturnedFailure, result.message()};
  } catch (const abi::__forced_unwind&) {
    throw;
  } catch (...) {
    CaughtFailure caught = describe_caught_failure(current_thread_name());
    std::cerr << caught.report << backtrace_section(backtrace, caught.thrown) << std::flush;
    return {RawResult::Kind::Raised, std::move(caught.message)};
  }
}

struct Coordinator {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::size_t> done;  // indices of workers whose thread has finished
};

struct Worker {
  std::size_t index = 0;
  const Job* job = nullptr;
  bool capture = true;
  BacktraceStyle backtrace = BacktraceStyle::Off;
  Coordinator* coordinator = nullptr;
  Clock::time_point started;
  bool noticed = false;  // the long-running notice was given
  pthread_t thread{};
  Finished result;
};

// Tells the coordinator that the worker's thread has ended, however it ends: also when
// the scenario ends it (pthread_exit, cancellation), which unwinds it through here.
class EndNotice {
 public:
  explicit EndNotice(Worker& worker) : worker_(worker) {}
  EndNotice(const EndNotice&) = delete;
  EndNotice& operator=(const EndNotice&) = delete;
  ~EndNotice() {
    {
      std::lock_guard lock(worker_.coordinator->mutex);
      worker_.coordinator->done.push_back(worker_.index);
    }
    worker_.coordinator->wake.notify_one();
  }

 private:
  Worker& worker_;
};

void* worker_main(void* argument) {
  auto& worker = *static_cast<Worker*>(argument);
  const EndNotice notice(worker);
  // Stands only when the scenario ends the thread before its run function returns.
  worker.result.ran = true;
  worker.result.raw = {RawResult::Kind::ReturnedFailure, THREAD_ENDED};
  {
    ThreadNameScope name{std::string(worker.job->descriptor->name)};
    ThreadStackGuard guard;
    const auto start = Clock::now();
    {
      std::optional<CaptureScope> capture;
      if (worker.capture) capture.emplace(worker.result.output);
      worker.result.raw = run_caught(*worker.job->descriptor, worker.backtrace);
    }
    worker.result.duration = Clock::now() - start;
  }
  return nullptr;
}

// Starts the worker's thread; 0 or the error number.
int start_thread(Worker& worker, std::size_t stack_size) {
  pthread_attr_t attr;
  if (int error = ::pthread_attr_init(&attr); error != 0) return error;
  const auto minimum = static_cast<std::size_t>(PTHREAD_STACK_MIN);
  int error = ::pthread_attr_setstacksize(&attr, std::max(stack_size, minimum));
  if (error == 0) error = ::pthread_create(&worker.thread, &attr, worker_main, &worker);
  ::pthread_attr_destroy(&attr);
  return error;
}

}  // namespace

void execute(std::span<const Job> jobs, const ExecutionConfig& config,
             ExecutionListener& listener) {
  Coordinator coordinator;
  const std::size_t threads = std::max<std::size_t>(config.threads, 1);
  std::vector<std::unique_ptr<Worker>> running(jobs.size());  // by job index
  // Should a listener throw, no thread may outlive the state it writes to.
  struct JoinOnExit {
    std::vector<std::unique_ptr<Worker>>& workers;
    ~JoinOnExit() {
      for (const auto& worker : workers) {
        if (worker) ::pthread_join(worker->thread, nullptr);
      }
    }
  } join_on_exit{running};
  std::size_t next = 0;    // first job not yet started
  std::size_t active = 0;  // threads started and not yet joined
  bool stop = false;
  int spawn_error = 0;

  for (;;) {
    // Results were delivered before this, so a listener that says stop keeps the next
    // job from starting.
    while (!stop && active < threads && next < jobs.size()) {
      const std::size_t index = next++;
      if (!jobs[index].run) {
        if (!listener.on_finished(jobs[index], Finished{})) stop = true;
        continue;
      }
      auto worker = std::make_unique<Worker>();
      worker->index = index;
      worker->job = &jobs[index];
      worker->capture = config.capture;
      worker->backtrace = config.backtrace;
      worker->coordinator = &coordinator;
      worker->started = Clock::now();
      if (int error = start_thread(*worker, config.stack_size); error != 0) {
        spawn_error = error;
        stop = true;
        break;
      }
      running[index] = std::move(worker);
      ++active;
    }

    if (active == 0) break;

    std::deque<std::size_t> finished_now;
    {
      std::unique_lock lock(coordinator.mutex);
      std::optional<Clock::time_point> deadline;
      for (const auto& worker : running) {
        if (worker && !worker->noticed) {
          const auto due = worker->started + config.long_running_after;
          if (!deadline || due < *deadline) deadline = due;
        }
      }
      const auto ready = [&] { return !coordinator.done.empty(); };
      if (deadline) {
        coordinator.wake.wait_until(lock, *deadline, ready);
      } else {
        coordinator.wake.wait(lock, ready);
      }
      finished_now.swap(coordinator.done);
    }

    // Each result goes out as soon as its thread has ended, not after the results of
    // slower jobs started before it.
    for (std::size_t index : finished_now) {
      std::unique_ptr<Worker> worker = std::move(running[index]);
      ::pthread_join(worker->thread, nullptr);
      --active;
      if (!stop && !listener.on_finished(*worker->job, std::move(worker->result))) stop = true;
    }

    const auto now = Clock::now();
    for (const auto& worker : running) {
      if (worker && !worker->noticed && now - worker->started >= config.long_running_after) {
        worker->noticed = true;
        if (!stop && !listener.on_long_running(*worker->job)) stop = true;
      }
    }
  }

  if (spawn_error != 0) {
    throw std::system_error(spawn_error, std::generic_category(),
                            "could not start a scenario thread");
  }
}

std::size_t available_parallelism() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<std::size_t>(count);
  }
  return std::max(std::thread::hardware_concurrency(), 1U);
}

}  // namespace zarn_runner
