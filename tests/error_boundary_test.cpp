// No exception leaves the library: a failed allocation, a caller's stream that throws
// anything at all, and a throwing event sink each have one outcome, the same for both
// readers and both writers.
#include <cxxabi.h>
#include <gtest/gtest.h>
#include <kj/debug.h>
#include <kj/exception.h>
#include <kj/io.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "support/event_capture.hpp"
#include "support/failing_malloc.hpp"
#include "support/model_fixtures.hpp"
#include "zarn_package/error.hpp"
#include "zarn_package/events.hpp"
#include "zarn_package/model.hpp"
#include "zarn_package/profile.hpp"

namespace zarn_package {
namespace {

constexpr std::size_t MIB = std::size_t{1} << 20;

PackageError out_of_memory() { return CapnpError{CapnpErrorKind::Overloaded, "out of memory"}; }

std::string debug_form(const PackageError& error) {
  std::ostringstream out;
  out << error;
  return out.str();
}

// ---- caller streams ---------------------------------------------------------------------

// Serves `bytes` in short reads.
class SpanInputStream final : public kj::InputStream {
 public:
  explicit SpanInputStream(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  size_t tryRead(void* buffer, size_t min_bytes, size_t max_bytes) override {
    (void)min_bytes;
    const std::size_t count = std::min(max_bytes, bytes_.size() - position_);
    std::copy_n(bytes_.data() + position_, count, static_cast<std::uint8_t*>(buffer));
    position_ += count;
    return count;
  }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t position_ = 0;
};

// Appends to a vector: a caller's sink that allocates.
class VectorSink final : public kj::OutputStream {
 public:
  void write(const void* buffer, size_t size) override {
    const auto* bytes = static_cast<const std::uint8_t*>(buffer);
    bytes_.insert(bytes_.end(), bytes, bytes + size);
  }
  std::vector<std::uint8_t> bytes_;
};

using Thrower = std::function<void()>;

// Serves `bytes` at most 16 at a time and calls `thrower` on read number `failing_read`.
class ThrowingInputStream final : public kj::InputStream {
 public:
  ThrowingInputStream(std::span<const std::uint8_t> bytes, std::size_t failing_read,
                      Thrower thrower)
      : bytes_(bytes), failing_read_(failing_read), thrower_(std::move(thrower)) {}
  size_t tryRead(void* buffer, size_t min_bytes, size_t max_bytes) override {
    if (reads_++ == failing_read_) thrower_();
    const std::size_t count = std::min({max_bytes, bytes_.size() - position_, std::size_t{16}});
    EXPECT_GE(count, std::min(min_bytes, bytes_.size() - position_));
    std::copy_n(bytes_.data() + position_, count, static_cast<std::uint8_t*>(buffer));
    position_ += count;
    return count;
  }
  std::size_t reads() const { return reads_; }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t failing_read_;
  Thrower thrower_;
  std::size_t position_ = 0;
  std::size_t reads_ = 0;
};

// Accepts `accepted_writes` writes, then calls `thrower` on the next.
class ThrowingOutputStream final : public kj::OutputStream {
 public:
  ThrowingOutputStream(std::size_t accepted_writes, Thrower thrower)
      : accepted_writes_(accepted_writes), thrower_(std::move(thrower)) {}
  void write(const void* buffer, size_t size) override {
    if (writes_++ == accepted_writes_) thrower_();
    const auto* bytes = static_cast<const std::uint8_t*>(buffer);
    accepted_.insert(accepted_.end(), bytes, bytes + size);
  }
  std::size_t writes() const { return writes_; }
  const std::vector<std::uint8_t>& accepted() const { return accepted_; }

 private:
  std::size_t accepted_writes_;
  Thrower thrower_;
  std::size_t writes_ = 0;
  std::vector<std::uint8_t> accepted_;
};

// ---- fixtures ----------------------------------------------------------------------------

// Bytes that zstd compresses, though not to nothing: the high bits of i * i.
std::vector<std::uint8_t> patterned_bytes(std::size_t size, unsigned shift) {
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>((i * i) >> shift);
  return bytes;
}

// A legitimate package of about 40 MiB: a raw blob (stored as it is, copied on read), a
// compressible one (zstd on both sides) and the rich model's records.
const Application& big_application() {
  static const Application app = [] {
    Application built = zarn_test::rich_application();
    built.add_blob(zarn_test::incompressible_bytes(20 * MIB, 7));
    built.add_blob(patterned_bytes(20 * MIB, 11));
    return built;
  }();
  return app;
}

// A report of about 20 MiB in messages: many samples with texts and metadata.
const ProfileReport& big_report() {
  static const ProfileReport report = [] {
    ProfileReport built = zarn_test::rich_profile_report();
    TileProfile tile;
    tile.physical_tile = 3;
    for (std::uint32_t i = 0; i < 100'000; ++i) {
      CycleSample sample;
      sample.step.local_index = i;
      sample.step.operation = "operation-" + std::to_string(i) + std::string(48, 'o');
      sample.step.kind = static_cast<ProfileStepKind>(i % 4);
      sample.step.kernel = "kernel-" + std::to_string(i % 97);
      sample.step.metadata = {{"name", std::to_string(i)}, {"shape", "[2, 3, 5]"}};
      sample.start_cycle = i;
      sample.end_cycle = i + 17;
      tile.samples.push_back(std::move(sample));
    }
    built.tiles.push_back(std::move(tile));
    return built;
  }();
  return report;
}

template <class Model>
std::vector<std::uint8_t> written(const Model& model) {
  std::vector<std::uint8_t> bytes;
  const Result<void> result = model.write(bytes);
  EXPECT_TRUE(result.has_value()) << (result ? "" : debug_form(result.error()));
  return bytes;
}

// ---- allocation failure ----------------------------------------------------------------

// One operation, run in a child under an address-space limit; it returns the error, or
// nothing on success.
using Operation = std::function<std::optional<PackageError>()>;

template <class T>
std::optional<PackageError> outcome(const Result<T>& result) {
  if (result) return std::nullopt;
  return result.error();
}

struct NamedOperation {
  const char* name;
  Operation operation;
};

// Both readers and both writers of a model type, over `model` and its written `bytes`.
template <class Model>
std::vector<NamedOperation> readers_and_writers(const Model& model,
                                                const std::vector<std::uint8_t>& bytes) {
  return {
      {"read from bytes", [&] { return outcome(Model::read(bytes)); }},
      {"read from a stream",
       [&] {
         SpanInputStream input(bytes);
         return outcome(Model::read(input));
       }},
      {"write to a vector",
       [&] {
         std::vector<std::uint8_t> output;
         return outcome(model.write(output));
       }},
      {"write to a stream",
       [&] {
         VectorSink sink;
         return outcome(model.write(sink));
       }},
  };
}

std::size_t address_space_bytes() {
  std::FILE* statm = std::fopen("/proc/self/statm", "r");
  if (statm == nullptr) return 0;
  unsigned long pages = 0;
  const int fields = std::fscanf(statm, "%lu", &pages);
  std::fclose(statm);
  return fields == 1 ? pages * static_cast<std::size_t>(sysconf(_SC_PAGESIZE)) : 0;
}

enum ChildExit : int {
  SUCCEEDED = 10,
  OUT_OF_MEMORY = 11,
  OTHER_ERROR = 12,
  NO_LIMIT = 13,
  ESCAPED = 14,
  WRONG_RESULT = 15
};

const char* describe_exit(int code) {
  switch (code) {
    case OTHER_ERROR:
      return "an error other than out of memory";
    case NO_LIMIT:
      return "no address-space limit could be set";
    case ESCAPED:
      return "an exception escaped";
    case WRONG_RESULT:
      return "a result other than the one without failure";
    default:
      return "an unknown exit";
  }
}

// Runs `operation` in a child whose address space may grow by `budget` bytes beyond what
// it has at the start. Returns the wait status.
int run_limited(const Operation& operation, std::size_t budget) {
  std::fflush(nullptr);
  const pid_t child = fork();
  if (child == 0) {
    const PackageError expected = out_of_memory();
    const std::size_t current = address_space_bytes();
    rlimit limit{};
    if (current == 0 || getrlimit(RLIMIT_AS, &limit) != 0) _exit(NO_LIMIT);
    const rlim_t unlimited = limit.rlim_cur;
    limit.rlim_cur = current + budget;
    if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(NO_LIMIT);
    std::optional<PackageError> error;
    // Caught here rather than by the test framework, which would go on running the
    // remaining tests in the child.
    try {
      error = operation();
    } catch (const abi::__forced_unwind&) {
      throw;
    } catch (...) {
      _exit(ESCAPED);
    }
    if (!error) _exit(SUCCEEDED);
    if (*error == expected) _exit(OUT_OF_MEMORY);
    limit.rlim_cur = unlimited;
    setrlimit(RLIMIT_AS, &limit);
    std::fprintf(stderr, "unexpected error: %s\n", debug_form(*error).c_str());
    _exit(OTHER_ERROR);
  }
  int status = 0;
  EXPECT_EQ(waitpid(child, &status, 0), child);
  return status;
}

// Every budget from nothing to ample in `step`s: each run ends by returning, with
// success or exactly the out-of-memory error, never by an escaping exception or a
// signal. Both outcomes must occur, or the sweep tested nothing.
void sweep_budgets(const char* name, const Operation& operation, std::size_t largest,
                   std::size_t step) {
  bool succeeded = false;
  bool ran_out = false;
  for (std::size_t budget = 0; budget <= largest; budget += step) {
    const int status = run_limited(operation, budget);
    ASSERT_TRUE(WIFEXITED(status))
        << name << " with " << budget / 1024 << " KiB to spare died by signal "
        << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    const int code = WEXITSTATUS(status);
    ASSERT_TRUE(code == SUCCEEDED || code == OUT_OF_MEMORY)
        << name << " with " << budget / 1024 << " KiB to spare: " << describe_exit(code);
    succeeded = succeeded || code == SUCCEEDED;
    ran_out = ran_out || code == OUT_OF_MEMORY;
  }
  EXPECT_TRUE(ran_out) << name << " never ran out of memory";
  EXPECT_TRUE(succeeded) << name << " never succeeded";
}

class AllocationFailure : public ::testing::Test {
 protected:
  void SetUp() override {
#ifdef ZARN_TEST_ASAN
    GTEST_SKIP() << "AddressSanitizer reserves terabytes of shadow memory, so no address-space "
                    "limit can be set under it, and brings its own malloc";
#endif
  }
};

TEST_F(AllocationFailure, PackageReadersAndWritersReportOutOfMemoryAtEveryBudget) {
  const Application& app = big_application();
  const std::vector<std::uint8_t> bytes = written(app);
  ASSERT_GT(bytes.size(), 20 * MIB);
  const auto cases = readers_and_writers(app, bytes);
  for (const auto& test : cases) {
    // The steps are finer than zstd's workspace, so the budgets where its own
    // allocation fails are met as well as those where ours do.
    sweep_budgets(test.name, test.operation, 160 * MIB, 2 * MIB + 4096);
  }
}

// zstd's own allocations (its context and workspace) are small beside the blobs'
// buffers, so only a fine sweep over a smaller package meets the budgets where they
// alone fail, which the library reports as "Allocation error : not enough memory".
TEST_F(AllocationFailure, CompressionReportsOutOfMemoryAtEveryBudget) {
  Application app = zarn_test::sample_application();
  app.add_blob(zarn_test::incompressible_bytes(2 * MIB, 3));
  app.add_blob(patterned_bytes(2 * MIB, 9));
  ASSERT_TRUE(app.validate().has_value());
  sweep_budgets(
      "write two 2 MiB blobs",
      [&] {
        std::vector<std::uint8_t> output;
        return outcome(app.write(output));
      },
      12 * MIB, 32 * 1024);
}

TEST_F(AllocationFailure, ProfileReadersAndWritersReportOutOfMemoryAtEveryBudget) {
  const ProfileReport& report = big_report();
  const std::vector<std::uint8_t> bytes = written(report);
  ASSERT_GT(bytes.size(), 10 * MIB);
  const auto cases = readers_and_writers(report, bytes);
  for (const auto& test : cases) sweep_budgets(test.name, test.operation, 192 * MIB, 6 * MIB);
}

// ---- a failing allocation at every position of one call -------------------------------

namespace failing_malloc = zarn_test::failing_malloc;

// How a call ended: success with the result it has without failure, or an error.
template <class T>
int judged(const Result<T>& result, bool as_without_failure) {
  if (result) return as_without_failure ? SUCCEEDED : WRONG_RESULT;
  if (result.error() == out_of_memory()) return OUT_OF_MEMORY;
  std::fprintf(stderr, "unexpected error: %s\n", debug_form(result.error()).c_str());
  return OTHER_ERROR;
}

// Runs `body` with allocations failing as planned.
template <class Body>
auto with_failures(Body&& body) {
  struct Disarm {
    ~Disarm() { failing_malloc::disarm(); }
  } disarm;
  failing_malloc::arm();
  return std::forward<Body>(body)();
}

// The same for an operation outside the readers and writers, whose failed allocation is
// std::bad_alloc; `as_without_failure` judges its value.
template <class Body, class Judge>
int judged_throwing(Body&& body, Judge&& as_without_failure) {
  try {
    const auto value = with_failures(std::forward<Body>(body));
    return as_without_failure(value) ? SUCCEEDED : WRONG_RESULT;
  } catch (const std::bad_alloc&) {
    return OUT_OF_MEMORY;
  }
}

struct InjectedCall {
  std::string name;
  // Makes the call under `with_failures` and returns its ChildExit.
  std::function<int()> run;
};

// Both readers and both writers of a model type, each judged against `model` and its
// written `bytes`. The vector writer appends behind a message already there, so that
// its output must grow, and on failure must keep just that message.
template <class Model>
void add_injected_calls(std::vector<InjectedCall>& calls, const char* kind, const Model& model,
                        const std::vector<std::uint8_t>& bytes,
                        const std::vector<std::uint8_t>& twice) {
  const std::string prefix = std::string(kind) + " ";
  calls.push_back({prefix + "read from bytes", [&] {
                     const auto read = with_failures([&] { return Model::read(bytes); });
                     return judged(read, read && *read == model);
                   }});
  calls.push_back({prefix + "read from a stream", [&] {
                     SpanInputStream input(bytes);
                     const auto read = with_failures([&] { return Model::read(input); });
                     return judged(read, read && *read == model);
                   }});
  calls.push_back({prefix + "write to a vector", [&] {
                     std::vector<std::uint8_t> output = bytes;
                     const auto written = with_failures([&] { return model.write(output); });
                     if (!written && output != bytes) return int{WRONG_RESULT};
                     return judged(written, output == twice);
                   }});
  calls.push_back({prefix + "write to a stream", [&] {
                     VectorSink sink;
                     const auto written = with_failures([&] { return model.write(sink); });
                     return judged(written, sink.bytes_ == bytes);
                   }});
}

// Runs `call` in a child with allocation `failing` failing as `mode` says; returns the
// wait status.
int run_failing(const InjectedCall& call, std::size_t failing, failing_malloc::Failing mode) {
  std::fflush(nullptr);
  const pid_t child = fork();
  if (child == 0) {
    failing_malloc::plan(failing, mode);
    int code = ESCAPED;
    // Caught here rather than by the test framework, which would go on running the
    // remaining tests in the child.
    try {
      code = call.run();
    } catch (abi::__forced_unwind&) {
      throw;
    } catch (...) {
    }
    _exit(code);
  }
  int status = 0;
  EXPECT_EQ(waitpid(child, &status, 0), child);
  return status;
}

std::string describe_status(int status) {
  if (WIFSIGNALED(status)) return "died by signal " + std::to_string(WTERMSIG(status));
  return describe_exit(WEXITSTATUS(status));
}

// Each allocation of each call fails in turn, once and from then on: every reader and
// writer ends with its result without failure or with exactly the out-of-memory error,
// and the two model operations that hash (add_blob, build_digest) with their result or
// std::bad_alloc; never by a signal (an abort) or another error. libcrypto's
// allocations are among them.
TEST_F(AllocationFailure, EveryAllocationOfACallMayFail) {
  Application app = zarn_test::sample_application();
  app.add_blob(std::vector<std::uint8_t>(4096, 0));  // stored zstd
  const std::vector<std::uint8_t> package = written(app);
  const ProfileReport report = zarn_test::rich_profile_report();
  const std::vector<std::uint8_t> profile = written(report);
  const auto doubled = [](std::vector<std::uint8_t> bytes) {
    bytes.insert(bytes.end(), bytes.begin(), bytes.end());
    return bytes;
  };
  const std::vector<std::uint8_t> package_twice = doubled(package);
  const std::vector<std::uint8_t> profile_twice = doubled(profile);
  std::vector<InjectedCall> calls;
  add_injected_calls(calls, "package", app, package, package_twice);
  add_injected_calls(calls, "profile", report, profile, profile_twice);
  const std::vector<std::uint8_t> new_blob = zarn_test::incompressible_bytes(64);
  calls.push_back({"add_blob", [&] {
                     Application model = app;
                     std::vector<std::uint8_t> bytes = new_blob;
                     const int code =
                         judged_throwing([&] { return model.add_blob(std::move(bytes)); },
                                         [&](std::uint64_t position) {
                                           return position == app.blobs.size() &&
                                                  model.blobs.back().bytes == new_blob;
                                         });
                     // A failed add leaves the store as it was, so the blob can be added again.
                     if (code == OUT_OF_MEMORY && !(model == app)) return int{WRONG_RESULT};
                     return code;
                   }});
  const Digest build_digest = app.build_digest();
  calls.push_back({"build_digest", [&] {
                     return judged_throwing(
                         [&] { return app.build_digest(); },
                         [&](const Digest& digest) { return digest == build_digest; });
                   }});

  constexpr int MAX_REPORTED = 4;
  for (const InjectedCall& call : calls) {
    // Counted after a first run, which may set up what later calls reuse.
    failing_malloc::plan(failing_malloc::NEVER, failing_malloc::Failing::Once);
    ASSERT_EQ(call.run(), SUCCEEDED) << call.name;
    ASSERT_EQ(call.run(), SUCCEEDED) << call.name;
    const std::size_t allocations = failing_malloc::counted.load();
    ASSERT_GT(allocations, 0u) << call.name << ": no allocation was seen";
    std::size_t faults = 0;
    bool ran_out = false;
    for (const auto mode : {failing_malloc::Failing::Once, failing_malloc::Failing::FromThen}) {
      for (std::size_t failing = 0; failing < allocations; ++failing) {
        const int status = run_failing(call, failing, mode);
        const bool exited = WIFEXITED(status);
        const int code = exited ? WEXITSTATUS(status) : -1;
        ran_out = ran_out || code == OUT_OF_MEMORY;
        if (exited && (code == SUCCEEDED || code == OUT_OF_MEMORY)) continue;
        if (++faults <= MAX_REPORTED) {
          ADD_FAILURE() << call.name << " with allocation " << failing << " of " << allocations
                        << (mode == failing_malloc::Failing::Once ? " failing"
                                                                  : " and all later failing")
                        << ": " << describe_status(status);
        }
      }
    }
    EXPECT_EQ(faults, 0u) << call.name << ": " << faults << " of " << 2 * allocations
                          << " injections";
    EXPECT_TRUE(ran_out) << call.name << " never ran out of memory";
  }
}

// ---- caller stream failures ------------------------------------------------------------

struct StreamFailureCase {
  const char* name;
  Thrower thrower;
  PackageError expected;
};

std::vector<StreamFailureCase> stream_failure_cases() {
  const kj::Exception disconnected(kj::Exception::Type::DISCONNECTED, __FILE__, __LINE__,
                                   kj::heapString("peer went away"));
  const kj::Exception full(kj::Exception::Type::OVERLOADED, __FILE__, __LINE__,
                           kj::heapString("write(fd): No space left on device"));
  const kj::Exception failed(kj::Exception::Type::FAILED, __FILE__, __LINE__,
                             kj::heapString("checksum refused"));
  return {
      {"std::runtime_error", [] { throw std::runtime_error("source unplugged"); },
       CapnpError{CapnpErrorKind::Failed, "source unplugged"}},
      {"int", [] { throw 42; }, CapnpError{CapnpErrorKind::Failed, "unknown exception"}},
      {"kj::Exception FAILED", [failed] { throw kj::Exception(failed); },
       CapnpError{CapnpErrorKind::Failed, "checksum refused"}},
      {"kj::Exception DISCONNECTED", [disconnected] { throw kj::Exception(disconnected); },
       CapnpError{CapnpErrorKind::Disconnected, "peer went away"}},
      // The caller's own Overloaded failure keeps its text: it is not our allocator.
      {"kj::Exception OVERLOADED", [full] { throw kj::Exception(full); },
       CapnpError{CapnpErrorKind::Overloaded, "write(fd): No space left on device"}},
      // An allocation failure, wherever it strikes, is reported as one.
      {"std::bad_alloc", [] { throw std::bad_alloc(); }, out_of_memory()},
  };
}

template <class Model>
void expect_readers_report_stream_failures(const Model& model) {
  const std::vector<std::uint8_t> bytes = written(model);
  for (const StreamFailureCase& test : stream_failure_cases()) {
    // At the first read, and in the middle of the segments.
    for (const std::size_t failing_read : {std::size_t{0}, std::size_t{3}}) {
      ThrowingInputStream input(bytes, failing_read, test.thrower);
      const auto result = Model::read(input);
      ASSERT_FALSE(result.has_value()) << test.name;
      EXPECT_EQ(result.error(), test.expected) << test.name << " at read " << failing_read;
      EXPECT_EQ(input.reads(), failing_read + 1) << test.name;
    }
  }
}

template <class Model>
void expect_writers_report_stream_failures(const Model& model) {
  const std::vector<std::uint8_t> bytes = written(model);
  for (const StreamFailureCase& test : stream_failure_cases()) {
    // At the segment table, and at the first segment after it.
    for (const std::size_t accepted : {std::size_t{0}, std::size_t{1}}) {
      ThrowingOutputStream output(accepted, test.thrower);
      const Result<void> result = model.write(output);
      ASSERT_FALSE(result.has_value()) << test.name;
      EXPECT_EQ(result.error(), test.expected) << test.name << " after " << accepted;
      EXPECT_EQ(output.writes(), accepted + 1) << test.name;
      // What the sink accepted stays there: a prefix of the message.
      ASSERT_LE(output.accepted().size(), bytes.size());
      EXPECT_TRUE(std::equal(output.accepted().begin(), output.accepted().end(), bytes.begin()));
      EXPECT_EQ(output.accepted().empty(), accepted == 0);
    }
  }
}

TEST(CallerStreamFailure, PackageReaderReportsWhatTheSourceThrows) {
  expect_readers_report_stream_failures(zarn_test::rich_application());
}

TEST(CallerStreamFailure, PackageWriterReportsWhatTheSinkThrows) {
  expect_writers_report_stream_failures(zarn_test::rich_application());
}

TEST(CallerStreamFailure, ProfileReaderReportsWhatTheSourceThrows) {
  expect_readers_report_stream_failures(zarn_test::rich_profile_report());
}

TEST(CallerStreamFailure, ProfileWriterReportsWhatTheSinkThrows) {
  expect_writers_report_stream_failures(zarn_test::rich_profile_report());
}

// ---- throwing event sinks --------------------------------------------------------------

// Counts the events offered to it and throws on each.
class ThrowingSink final : public events::Sink {
 public:
  explicit ThrowingSink(Thrower thrower) : thrower_(std::move(thrower)) {}
  void record(const events::Event&) override {
    ++calls_;
    thrower_();
  }
  std::size_t calls() const { return calls_; }

 private:
  Thrower thrower_;
  std::size_t calls_ = 0;
};

// Every package operation that emits events, each returning what it returns.
struct EmittingOutcomes {
  std::vector<std::uint8_t> written_bytes;
  std::vector<std::uint8_t> streamed_bytes;
  std::optional<PackageError> read_error;
  std::optional<PackageError> stream_read_error;
  std::optional<PackageError> truncated_read_error;
  std::optional<Application> read_model;
  std::optional<Application> stream_read_model;
};

EmittingOutcomes run_emitting_operations(const Application& app) {
  EmittingOutcomes outcomes;
  EXPECT_TRUE(app.write(outcomes.written_bytes).has_value());
  VectorSink sink;
  EXPECT_TRUE(app.write(sink).has_value());
  outcomes.streamed_bytes = sink.bytes_;

  auto read = Application::read(outcomes.written_bytes);
  if (read) outcomes.read_model = *read;
  outcomes.read_error = outcome(read);
  SpanInputStream input(outcomes.written_bytes);
  auto stream_read = Application::read(input);
  if (stream_read) outcomes.stream_read_model = *stream_read;
  outcomes.stream_read_error = outcome(stream_read);
  // A failing read emits its start event too.
  const std::span<const std::uint8_t> truncated(outcomes.written_bytes.data(), 12);
  outcomes.truncated_read_error = outcome(Application::read(truncated));
  return outcomes;
}

TEST(ThrowingEventSink, EventsAreDroppedAndOperationsKeepTheirResult) {
  const Application app = zarn_test::rich_application();
  const EmittingOutcomes quiet = run_emitting_operations(app);
  std::size_t offered = 0;
  {
    const zarn_test::EventCapture capture(events::Level::Trace);
    (void)run_emitting_operations(app);
    offered = capture.events().size();
  }
  ASSERT_GT(offered, 5u);
  ASSERT_TRUE(quiet.read_model.has_value());
  ASSERT_TRUE(quiet.truncated_read_error.has_value());

  const struct {
    const char* name;
    Thrower thrower;
  } sinks[] = {
      {"std::runtime_error", [] { throw std::runtime_error("sink full"); }},
      {"kj::Exception", [] { KJ_FAIL_REQUIRE("sink refused"); }},
      {"int", [] { throw 7; }},
  };
  for (const auto& test : sinks) {
    const auto sink = std::make_shared<ThrowingSink>(test.thrower);
    events::set_sink(sink, events::Level::Trace);
    const EmittingOutcomes loud = run_emitting_operations(app);
    events::set_sink(nullptr);
    // Every event was still offered: a throw drops one event, not the rest.
    EXPECT_EQ(sink->calls(), offered) << test.name;
    EXPECT_EQ(loud.written_bytes, quiet.written_bytes) << test.name;
    EXPECT_EQ(loud.streamed_bytes, quiet.written_bytes) << test.name;
    EXPECT_EQ(loud.read_error, std::nullopt) << test.name;
    EXPECT_EQ(loud.stream_read_error, std::nullopt) << test.name;
    EXPECT_EQ(loud.read_model, app) << test.name;
    EXPECT_EQ(loud.stream_read_model, app) << test.name;
    EXPECT_EQ(loud.truncated_read_error, quiet.truncated_read_error) << test.name;
  }
}

}  // namespace
}  // namespace zarn_package
