// A thread may end inside a caller's stream or event sink: by pthread_exit, or by a
// cancellation acted on at a cancellation point there. Both unwind the thread with an
// exception that no catch may keep; the library lets it through, so the thread ends
// and the process goes on.
#include <gtest/gtest.h>
#include <kj/io.h>
#include <pthread.h>
#include <semaphore.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "support/event_capture.hpp"
#include "support/model_fixtures.hpp"
#include "zarn_package/events.hpp"
#include "zarn_package/model.hpp"
#include "zarn_package/profile.hpp"

namespace zarn_package {
namespace {

enum class Ending { Exit, Cancel };

const char* name_of(Ending ending) { return ending == Ending::Exit ? "pthread_exit" : "cancel"; }

int exit_value = 0;  // its address is the value the thread exits with

// What the operations work on: two models and their written messages.
struct Fixture {
  Application app = zarn_test::rich_application();
  ProfileReport report = zarn_test::rich_profile_report();
  std::vector<std::uint8_t> package;
  std::vector<std::uint8_t> profile;
};

struct ThreadRun;
using Operation = std::function<void(const Fixture&, ThreadRun&)>;

// One thread running one library call, and what the test learns about its end.
struct ThreadRun {
  const Fixture* fixture = nullptr;
  const Operation* operation = nullptr;
  Ending ending = Ending::Exit;
  sem_t at_end{};                     // posted where the thread waits to be cancelled
  std::atomic<bool> reached{false};   // the stream or sink got to its end point
  std::atomic<bool> unwound{false};   // the thread's own frame was unwound
  std::atomic<bool> returned{false};  // the library call came back
};

// Called by a stream or a sink: ends the calling thread, by its own exit or, at the
// blocking cancellation point where it waits, by the test's cancellation.
[[noreturn]] void end_thread(ThreadRun& run) {
  run.reached = true;
  if (run.ending == Ending::Exit) pthread_exit(&exit_value);
  sem_post(&run.at_end);
  for (;;) pause();
}

void* run_thread(void* argument) {
  auto& run = *static_cast<ThreadRun*>(argument);
  struct MarkUnwound {
    ThreadRun& run;
    ~MarkUnwound() { run.unwound = true; }
  } mark{run};
  (*run.operation)(*run.fixture, run);
  run.returned = true;
  sem_post(&run.at_end);  // no test waits for a cancellation that cannot come
  return nullptr;
}

// Serves `bytes` 16 at a time and ends the thread at read number `ending_read`.
class EndingInputStream final : public kj::InputStream {
 public:
  EndingInputStream(std::span<const std::uint8_t> bytes, std::size_t ending_read, ThreadRun& run)
      : bytes_(bytes), ending_read_(ending_read), run_(run) {}
  size_t tryRead(void* buffer, size_t min_bytes, size_t max_bytes) override {
    (void)min_bytes;
    if (reads_++ == ending_read_) end_thread(run_);
    const std::size_t count = std::min({max_bytes, bytes_.size() - position_, std::size_t{16}});
    std::copy_n(bytes_.data() + position_, count, static_cast<std::uint8_t*>(buffer));
    position_ += count;
    return count;
  }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t ending_read_;
  ThreadRun& run_;
  std::size_t position_ = 0;
  std::size_t reads_ = 0;
};

// Accepts `accepted_writes` writes and ends the thread at the next.
class EndingOutputStream final : public kj::OutputStream {
 public:
  EndingOutputStream(std::size_t accepted_writes, ThreadRun& run)
      : accepted_writes_(accepted_writes), run_(run) {}
  void write(const void*, size_t) override {
    if (writes_++ == accepted_writes_) end_thread(run_);
  }

 private:
  std::size_t accepted_writes_;
  ThreadRun& run_;
  std::size_t writes_ = 0;
};

// Ends the thread at event number `ending_event`.
class EndingSink final : public events::Sink {
 public:
  EndingSink(std::size_t ending_event, ThreadRun& run) : ending_event_(ending_event), run_(run) {}
  void record(const events::Event&) override {
    if (events_++ == ending_event_) end_thread(run_);
  }

 private:
  std::size_t ending_event_;
  ThreadRun& run_;
  std::atomic<std::size_t> events_{0};
};

struct ThreadEndCase {
  const char* name;
  Operation operation;
  // With a sink installed (for INFO events): the event at which it ends the thread.
  std::optional<std::size_t> sink_event;
};

// Each operation ends its thread where the library holds state of its own.
std::vector<ThreadEndCase> thread_end_cases() {
  return {
      // In the middle of the segments, with part of the message received.
      {"package read from a stream",
       [](const Fixture& fixture, ThreadRun& run) {
         EndingInputStream input(fixture.package, 3, run);
         (void)Application::read(input);
       },
       std::nullopt},
      // After the segment table, with the built message alive.
      {"package write to a stream",
       [](const Fixture& fixture, ThreadRun& run) {
         EndingOutputStream output(1, run);
         (void)fixture.app.write(output);
       },
       std::nullopt},
      {"profile read from a stream",
       [](const Fixture& fixture, ThreadRun& run) {
         EndingInputStream input(fixture.profile, 3, run);
         (void)ProfileReport::read(input);
       },
       std::nullopt},
      {"profile write to a stream",
       [](const Fixture& fixture, ThreadRun& run) {
         EndingOutputStream output(1, run);
         (void)fixture.report.write(output);
       },
       std::nullopt},
      // At the end event, offered while the built message is alive.
      {"event sink during a package write",
       [](const Fixture& fixture, ThreadRun&) {
         std::vector<std::uint8_t> output;
         (void)fixture.app.write(output);
       },
       1},
      // At the start event, before anything is read.
      {"event sink during a package read",
       [](const Fixture& fixture, ThreadRun&) { (void)Application::read(fixture.package); }, 0},
  };
}

TEST(ThreadEnd, AThreadEndedInsideAStreamOrASinkEndsAndTheProcessGoesOn) {
  Fixture fixture;
  ASSERT_TRUE(fixture.app.write(fixture.package).has_value());
  ASSERT_TRUE(fixture.report.write(fixture.profile).has_value());

  for (const ThreadEndCase& test : thread_end_cases()) {
    for (const Ending ending : {Ending::Exit, Ending::Cancel}) {
      SCOPED_TRACE(std::string(test.name) + ", " + name_of(ending));
      ThreadRun run;
      run.fixture = &fixture;
      run.operation = &test.operation;
      run.ending = ending;
      ASSERT_EQ(sem_init(&run.at_end, 0, 0), 0);
      if (test.sink_event) {
        events::set_sink(std::make_shared<EndingSink>(*test.sink_event, run), events::Level::Info);
      }

      pthread_t thread{};
      ASSERT_EQ(pthread_create(&thread, nullptr, run_thread, &run), 0);
      if (ending == Ending::Cancel) {
        while (sem_wait(&run.at_end) != 0) {
        }
        if (run.reached) {
          ASSERT_EQ(pthread_cancel(thread), 0);
        }
      }
      void* thread_result = nullptr;
      ASSERT_EQ(pthread_join(thread, &thread_result), 0);
      events::set_sink(nullptr);
      sem_destroy(&run.at_end);

      EXPECT_TRUE(run.reached);
      EXPECT_EQ(thread_result, ending == Ending::Exit ? &exit_value : PTHREAD_CANCELED);
      EXPECT_TRUE(run.unwound);
      EXPECT_FALSE(run.returned);
    }
  }

  // Nothing the ended threads held is left taken: the facade and the reader still work.
  const zarn_test::EventCapture capture(events::Level::Info);
  EXPECT_EQ(Application::read(fixture.package).value(), fixture.app);
  EXPECT_EQ(capture.events().size(), 2U);
}

}  // namespace
}  // namespace zarn_package
