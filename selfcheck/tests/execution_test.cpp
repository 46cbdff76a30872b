// Worker threads: names, stacks, isolation of failures, the bound on threads at once,
// delivery as each finishes, the long-running notice and stopping.
#include "runner/execution.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <condition_variable>
#include <iostream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "runner/assertions.hpp"
#include "runner/capture.hpp"
#include "runner/thread_name.hpp"

namespace zarn_runner {
namespace {

using namespace std::chrono_literals;

// What the scenario functions below saw; they are plain functions, so it is global.
struct Board {
  // Guards every field below. Scenarios and the listener notify changed after each update so that
  // waiting scenarios recheck their conditions.
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> names;
  std::vector<std::string> os_names;
  std::vector<std::size_t> stack_sizes;
  std::vector<bool> alternate_stacks;
  std::set<void*> alternate_stack_bases;
  // active counts hold_until_crowded scenarios inside their hold and most_active its peak. started
  // counts those that have entered, and total is how many the test will start.
  int active = 0;
  int most_active = 0;
  int started = 0;
  int total = 0;
  // Incremented only by record_thread and count_run on their normal path. Failing, ended or
  // skipped scenarios leave it unchanged.
  int runs = 0;
  std::vector<std::string> delivered;  // names of the results the listener has had
  // Set by the listener's long-running callback; wait_for_notice waits on it.
  bool noticed = false;
};
Board board;

// Called from each fixture SetUp, because the board is global and would otherwise carry counts
// from the previous test.
void reset_board() {
  std::lock_guard lock(board.mutex);
  board.names.clear();
  board.os_names.clear();
  board.stack_sizes.clear();
  board.alternate_stacks.clear();
  board.alternate_stack_bases.clear();
  board.active = board.most_active = board.started = board.total = board.runs = 0;
  board.delivered.clear();
  board.noticed = false;
}

// From inside the running scenario, records the runner's thread name, the OS thread name, the
// stack size and whether an alternate signal stack is installed.
RunResult record_thread() {
  char os_name[32] = {};
  pthread_getname_np(pthread_self(), os_name, sizeof os_name);
  pthread_attr_t attr;
  std::size_t stack_size = 0;
  // If the attributes cannot be read, the size stays 0, which then fails the test's EXPECT_GE on
  // the stack size.
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    pthread_attr_getstacksize(&attr, &stack_size);
    pthread_attr_destroy(&attr);
  }
  stack_t alternate{};
  // Passing null as the new stack only queries. A clear SS_DISABLE flag means an alternate stack
  // is set.
  sigaltstack(nullptr, &alternate);
  std::lock_guard lock(board.mutex);
  board.names.emplace_back(current_thread_name());
  board.os_names.emplace_back(os_name);
  board.stack_sizes.push_back(stack_size);
  board.alternate_stacks.push_back((alternate.ss_flags & SS_DISABLE) == 0);
  ++board.runs;
  return RunResult::success();
}

// check_eq sits three lines below this one, so the expected panic location is computed, not
// written in. Moving either line changes the expected header.
constexpr std::uint_least32_t RAISING_LINE = __LINE__ + 3;
RunResult raise_failure() {
  // Printed before the failure, so the test can see captured output kept ahead of the panic text.
  std::cout << "printed before failing\n";
  check_eq(2 + 2, 5);
  return RunResult::success();
}

RunResult return_failure() { return RunResult::failure("refused by its run function"); }

// Scenarios that end their own thread, as a server ends a request's thread.
RunResult exit_thread() {
  // pthread_exit ends the thread without returning a RunResult. The test expects this to be
  // reported as a returned failure, with this output kept.
  std::cout << "printed before ending\n";
  pthread_exit(nullptr);
}

RunResult cancel_thread() {
  std::cout << "printed before ending\n";
  // Cancels itself and reaches a cancellation point at once, so the return below is not reached.
  pthread_cancel(pthread_self());
  pthread_testcancel();
  return RunResult::success();
}

// Holds on until `limit` scenarios run at once (or all have started), so that a
// bound that is too low shows as a smaller most-at-once count.
template <int Limit>
RunResult hold_until_crowded() {
  // Each entry bumps started and active and then notifies, so that scenarios already holding can
  // recheck whether enough are running together.
  std::unique_lock lock(board.mutex);
  ++board.started;
  ++board.active;
  board.most_active = std::max(board.most_active, board.active);
  board.changed.notify_all();
  // Waits until Limit scenarios are active together or all have started. The 10 s timeout keeps a
  // runner that allows fewer at once from hanging the test. With Limit 2 and one thread, each
  // waits out the timeout and most_active stays 1.
  board.changed.wait_for(lock, 10s,
                         [] { return board.active >= Limit || board.started == board.total; });
  stack_t alternate{};
  sigaltstack(nullptr, &alternate);
  // Recorded while still counted as active, so threads alive together add their own alternate
  // stack bases.
  board.alternate_stack_bases.insert(alternate.ss_sp);
  --board.active;
  return RunResult::success();
}

// Ends only once the listener has had some result: a runner that holds results back
// for the jobs before them makes it wait out its time.
RunResult wait_for_a_delivery() {
  std::unique_lock lock(board.mutex);
  // If the runner held this result back until earlier jobs were delivered, no delivery would come,
  // and this would wait the full 10 s.
  board.changed.wait_for(lock, 10s, [] { return !board.delivered.empty(); });
  return RunResult::success();
}

RunResult wait_for_notice() {
  std::unique_lock lock(board.mutex);
  // Returns only after the long-running callback has fired, so the scenario is still running when
  // the notice is given.
  board.changed.wait_for(lock, 10s, [] { return board.noticed; });
  return RunResult::success();
}

RunResult count_run() {
  std::lock_guard lock(board.mutex);
  ++board.runs;
  return RunResult::success();
}

// Sets only name and run; every other descriptor field keeps its default.
ScenarioDescriptor named(std::string_view name, RunFunction run) {
  ScenarioDescriptor d;
  d.name = name;
  d.run = run;
  return d;
}

struct Event {
  std::string kind;  // "long" or "finished"
  std::string name;
  // Left empty for long-running events.
  Finished finished;
};

class Recorder : public ExecutionListener {
 public:
  bool on_long_running(const Job& job) override {
    {
      std::lock_guard lock(board.mutex);
      // Set under the board lock and notified, so that wait_for_notice wakes and can end the
      // scenario.
      board.noticed = true;
      board.changed.notify_all();
    }
    events.push_back({"long", std::string(job.descriptor->name), {}});
    return true;
  }
  bool on_finished(const Job& job, Finished finished) override {
    {
      std::lock_guard lock(board.mutex);
      board.delivered.emplace_back(job.descriptor->name);
      board.changed.notify_all();
    }
    events.push_back({"finished", std::string(job.descriptor->name), std::move(finished)});
    // Counts down only when results_before_stop starts positive. With 1, the first result
    // decrements it to 0 and returns false, and the stopping test then expects no further scenario
    // to start. A negative value always returns true.
    return results_before_stop < 0 || --results_before_stop > 0;
  }

  std::vector<std::string> finished_names() const {
    std::vector<std::string> names;
    for (const auto& e : events) {
      if (e.kind == "finished") names.push_back(e.name);
    }
    return names;
  }

  // The result of the scenario called `name`; results come in the order they finish.
  const Finished& result_of(std::string_view name) const {
    // Takes the first match, so with repeated names only the earliest finished result is found.
    for (const auto& e : events) {
      if (e.kind == "finished" && e.name == name) return e.finished;
    }
    // A missing name records a test failure but returns a default Finished, so the caller's checks
    // still run.
    ADD_FAILURE() << "no result for " << name;
    static const Finished none;
    return none;
  }

  std::vector<Event> events;
  int results_before_stop = -1;  // stop after this many results; negative: never
};

std::vector<Job> jobs_of(const std::vector<ScenarioDescriptor>& descriptors) {
  std::vector<Job> jobs;
  // Each job points at an element of descriptors, so that vector must outlive the jobs and must
  // not be resized. Every job is marked to run.
  for (const auto& d : descriptors) jobs.push_back({&d, true});
  return jobs;
}

class Execution : public ::testing::Test {
 protected:
  void SetUp() override { reset_board(); }
};

TEST_F(Execution, EachScenarioRunsOnItsOwnNamedThreadWithTheConfiguredStack) {
  const std::vector<ScenarioDescriptor> descriptors = {
      named("tests::first_of_the_recorders", record_thread),
      named("tests::second_of_the_recorders", record_thread),
  };
  const auto jobs = jobs_of(descriptors);
  Recorder recorder;
  ExecutionConfig config;
  // With one thread, the two scenarios run one after another, so the board's records come in job
  // order.
  config.threads = 1;
  // Larger than the process default, so that a setting not applied shows. The C
  // library may hand out a cached stack somewhat larger than asked for.
  constexpr std::size_t STACK_SIZE = std::size_t{16} << 20;
  config.stack_size = STACK_SIZE;
  execute(jobs, config, recorder);

  EXPECT_EQ(board.names, (std::vector<std::string>{"tests::first_of_the_recorders",
                                                   "tests::second_of_the_recorders"}));
  // The OS names are expected to be cut to the first 15 characters of each runner name.
  EXPECT_EQ(board.os_names, (std::vector<std::string>{"tests::first_of", "tests::second_o"}));
  ASSERT_EQ(board.stack_sizes.size(), 2U);
  EXPECT_GE(board.stack_sizes[0], STACK_SIZE);
  EXPECT_GE(board.stack_sizes[1], STACK_SIZE);
  // Each scenario thread is expected to have an alternate signal stack installed.
  EXPECT_EQ(board.alternate_stacks, (std::vector<bool>{true, true}));
}

TEST_F(Execution, AFailureStaysOnItsThreadAndIsReportedInItsOutput) {
  const std::vector<ScenarioDescriptor> descriptors = {
      named("tests::before", count_run),
      named("tests::raises", raise_failure),
      named("tests::returns_failure", return_failure),
      named("tests::after", count_run),
  };
  Recorder recorder;
  ExecutionConfig config;
  config.threads = 2;
  {
    CaptureRouting routing;
    execute(jobs_of(descriptors), config, recorder);
  }

  std::vector<std::string> names = recorder.finished_names();
  std::sort(names.begin(), names.end());
  ASSERT_EQ(names, (std::vector<std::string>{"tests::after", "tests::before", "tests::raises",
                                             "tests::returns_failure"}));
  // Only before and after reach count_run. The raising and refusing scenarios never increment
  // runs, so the count is 2.
  EXPECT_EQ(board.runs, 2);
  const Finished& raised = recorder.result_of("tests::raises");
  EXPECT_TRUE(raised.ran);
  EXPECT_EQ(raised.raw.kind, RawResult::Kind::Raised);
  EXPECT_EQ(raised.raw.message, "assertion `left == right` failed\n  left: 4\n right: 5");
  const std::string header =
      "printed before failing\nthread 'tests::raises' panicked at "
      "selfcheck/tests/execution_test.cpp:" +
      std::to_string(RAISING_LINE) + ":3:";
  // rfind at position 0 checks that output starts with the header: the captured print first, then
  // the panic line with file, the computed line and column 3.
  EXPECT_EQ(raised.output.rfind(header, 0), 0U) << raised.output;
  EXPECT_TRUE(
      raised.output.ends_with(":\nassertion `left == right` failed\n  left: 4\n right: 5\n"
                              "note: to see the failing thread's stack, set "
                              "ZARN_TEST_BACKTRACE=short (or full) in the environment\n"))
      << raised.output;

  const Finished& returned = recorder.result_of("tests::returns_failure");
  EXPECT_EQ(returned.raw.kind, RawResult::Kind::ReturnedFailure);
  EXPECT_EQ(returned.raw.message, "refused by its run function");
  // A failure returned by the run function adds no panic text, and this scenario printed nothing,
  // so output is empty.
  EXPECT_EQ(returned.output, "");
  EXPECT_EQ(recorder.result_of("tests::before").raw.kind, RawResult::Kind::Returned);
  EXPECT_EQ(recorder.result_of("tests::after").raw.kind, RawResult::Kind::Returned);
}

// The thread's unwinding passes the runner's catch; the result it leaves says why the
// scenario failed, and the next scenario runs.
TEST_F(Execution, AScenarioThatEndsItsThreadFailsAndTheRunGoesOn) {
  const std::vector<ScenarioDescriptor> descriptors = {
      named("tests::exits", exit_thread),
      named("tests::cancelled", cancel_thread),
      named("tests::after", count_run),
  };
  Recorder recorder;
  ExecutionConfig config;
  // With one thread the three scenarios run in job order, which the exact expected finished_names
  // relies on.
  config.threads = 1;
  {
    CaptureRouting routing;
    execute(jobs_of(descriptors), config, recorder);
  }

  EXPECT_EQ(recorder.finished_names(),
            (std::vector<std::string>{"tests::exits", "tests::cancelled", "tests::after"}));
  for (const char* name : {"tests::exits", "tests::cancelled"}) {
    const Finished& ended = recorder.result_of(name);
    EXPECT_TRUE(ended.ran) << name;
    EXPECT_EQ(ended.raw.kind, RawResult::Kind::ReturnedFailure) << name;
    EXPECT_EQ(ended.raw.message, "the scenario's thread ended before the scenario returned")
        << name;
    // Output printed before the thread ended is still expected in the result.
    EXPECT_EQ(ended.output, "printed before ending\n") << name;
  }
  EXPECT_EQ(recorder.result_of("tests::after").raw.kind, RawResult::Kind::Returned);
  // Of the three, only tests::after reaches count_run's increment.
  EXPECT_EQ(board.runs, 1);
}

TEST_F(Execution, NoMoreThanTheThreadCountRunAtOnce) {
  // Six copies of one descriptor share a name, so the checks are on counts, not names.
  const std::vector<ScenarioDescriptor> descriptors(6,
                                                    named("tests::crowd", hold_until_crowded<2>));
  // total lets a scenario stop waiting once all six have started, so one left holding alone does
  // not wait out the timeout.
  board.total = 6;
  Recorder recorder;
  ExecutionConfig config;
  config.threads = 2;
  execute(jobs_of(descriptors), config, recorder);
  // A peak of exactly 2 shows both that two ran together and that no third joined them.
  EXPECT_EQ(board.most_active, 2);
  EXPECT_EQ(recorder.finished_names().size(), 6U);
  // Threads alive at the same time each had an alternate signal stack of their own.
  EXPECT_GE(board.alternate_stack_bases.size(), 2U);
}

TEST_F(Execution, ResultsArriveAsTheirScenariosFinish) {
  const std::vector<ScenarioDescriptor> descriptors = {
      named("tests::waits", wait_for_a_delivery),
      named("tests::finishes_first", count_run),
  };
  Recorder recorder;
  ExecutionConfig config;
  config.threads = 2;
  // tests::waits holds one thread until some result is delivered. The other thread runs
  // tests::finishes_first, and its result must be delivered at once for tests::waits to end
  // promptly, so it comes first.
  execute(jobs_of(descriptors), config, recorder);
  EXPECT_EQ(recorder.finished_names(),
            (std::vector<std::string>{"tests::finishes_first", "tests::waits"}));
}

TEST_F(Execution, OneThreadDeliversInTheJobsOrder) {
  const std::vector<ScenarioDescriptor> descriptors = {
      named("tests::first", count_run),
      named("tests::second", return_failure),
      named("tests::third", count_run),
  };
  std::vector<Job> jobs = jobs_of(descriptors);
  // The second job is marked not to run. With one thread it still keeps its place in the delivery
  // order.
  jobs[1].run = false;
  Recorder recorder;
  ExecutionConfig config;
  config.threads = 1;
  execute(jobs, config, recorder);
  EXPECT_EQ(recorder.finished_names(),
            (std::vector<std::string>{"tests::first", "tests::second", "tests::third"}));
}

TEST_F(Execution, ALongRunningScenarioIsNoticedOnceAndNotStopped) {
  const std::vector<ScenarioDescriptor> descriptors = {named("tests::slow", wait_for_notice)};
  Recorder recorder;
  ExecutionConfig config;
  config.long_running_after = 1ms;  // the scenario itself waits for the notice
  execute(jobs_of(descriptors), config, recorder);
  // Exactly two events, notice first. The notice comes once, and the scenario is not cut short
  // because it finishes with Returned.
  ASSERT_EQ(recorder.events.size(), 2U);
  EXPECT_EQ(recorder.events[0].kind, "long");
  EXPECT_EQ(recorder.events[0].name, "tests::slow");
  EXPECT_EQ(recorder.events[1].kind, "finished");
  EXPECT_EQ(recorder.events[1].finished.raw.kind, RawResult::Kind::Returned);
}

TEST_F(Execution, StoppingStartsNoFurtherScenario) {
  const std::vector<ScenarioDescriptor> descriptors(3, named("tests::counted", count_run));
  Recorder recorder;
  // The listener returns false on the first result.
  recorder.results_before_stop = 1;
  ExecutionConfig config;
  config.threads = 1;
  execute(jobs_of(descriptors), config, recorder);
  // With one thread and a stop after the first result, neither of the other two jobs runs.
  EXPECT_EQ(board.runs, 1);
  EXPECT_EQ(recorder.finished_names().size(), 1U);
}

TEST_F(Execution, JobsNotToRunFinishWithoutRunning) {
  const std::vector<ScenarioDescriptor> descriptors(3, named("tests::counted", count_run));
  std::vector<Job> jobs = jobs_of(descriptors);
  jobs[1].run = false;
  Recorder recorder;
  execute(jobs, ExecutionConfig{}, recorder);
  ASSERT_EQ(recorder.finished_names().size(), 3U);
  // The job marked not to run still gets a result, with ran false. count_run is not called for it,
  // so runs is 2.
  EXPECT_FALSE(recorder.events[1].finished.ran);
  EXPECT_TRUE(recorder.events[2].finished.ran);
  EXPECT_EQ(board.runs, 2);
}

RunResult print_something() {
  std::cout << "straight out";
  return RunResult::success();
}

TEST_F(Execution, WithoutCaptureOutputGoesStraightToTheStream) {
  std::ostringstream target;
  // Redirects only cout, outside any fixture, and restores it straight after execute.
  std::streambuf* saved = std::cout.rdbuf(target.rdbuf());
  const std::vector<ScenarioDescriptor> descriptors = {named("tests::prints", print_something)};
  Recorder recorder;
  ExecutionConfig config;
  // With capture off, the scenario's write is expected to reach cout directly and the result's
  // output to stay empty.
  config.capture = false;
  execute(jobs_of(descriptors), config, recorder);
  std::cout.rdbuf(saved);
  EXPECT_EQ(target.str(), "straight out");
  ASSERT_EQ(recorder.events.size(), 1U);
  EXPECT_EQ(recorder.events[0].finished.output, "");
}

}  // namespace
}  // namespace zarn_runner
