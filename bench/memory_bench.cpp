// Peak memory of reading and writing the blob-heavy package, each in a forked child
// whose peak resident size the parent collects with wait4. The child starts with the
// parent's resident pages (the model and the package among them) already counted, so
// what the operation itself took is the child's peak less the parent's resident size
// at the fork.
//
// Goals, with P the package bytes and D the decoded blob bytes: a read holds at most
// 2·P + D (its input, one aligned copy of the message, the blobs), a write at most
// D + 2·P (the model's blobs, the message builder, the output).
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <optional>

#include "bench_support.hpp"

namespace zarn_bench {

namespace {

using zarn_package::Application;

std::size_t resident_bytes() {
  std::FILE* statm = std::fopen("/proc/self/statm", "r");
  if (statm == nullptr) return 0;
  unsigned long size = 0;
  unsigned long resident = 0;
  const int fields = std::fscanf(statm, "%lu %lu", &size, &resident);
  std::fclose(statm);
  if (fields != 2) return 0;
  return static_cast<std::size_t>(resident) * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

// Bytes that `operation` added to the peak resident size, run in a child; nothing when
// the child failed.
template <class Operation>
std::optional<std::size_t> child_peak_growth(Operation&& operation) {
  // Free heap pages would otherwise be reused by the child without showing in its peak.
  malloc_trim(0);
  const std::size_t base = resident_bytes();
  const pid_t child = fork();
  if (child < 0) return std::nullopt;
  if (child == 0) _exit(operation() ? 0 : 1);
  int status = 0;
  rusage usage{};
  if (wait4(child, &status, 0, &usage) != child) return std::nullopt;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  const std::size_t peak = static_cast<std::size_t>(usage.ru_maxrss) * 1024;
  return peak > base ? peak - base : 0;
}

void report(benchmark::State& state, double used, double goal, const PackageFixture& fix) {
  state.counters["P_MiB"] = static_cast<double>(fix.package.size()) / MiB;
  state.counters["D_MiB"] = static_cast<double>(fix.blob_bytes) / MiB;
  state.counters["peak_MiB"] = used / MiB;
  state.counters["goal_MiB"] = goal / MiB;
  state.counters["ratio"] = used / goal;
}

void read_peak(benchmark::State& state) {
  const PackageFixture& fix = package_fixture();
  const auto P = static_cast<double>(fix.package.size());
  const auto D = static_cast<double>(fix.blob_bytes);
  for (auto _ : state) {
    const auto growth =
        child_peak_growth([&] { return Application::read(fix.package).has_value(); });
    if (!growth) {
      state.SkipWithError("the read failed in the child");
      return;
    }
    report(state, static_cast<double>(*growth) + P, 2 * P + D, fix);
  }
}

void write_peak(benchmark::State& state) {
  const PackageFixture& fix = package_fixture();
  const auto P = static_cast<double>(fix.package.size());
  const auto D = static_cast<double>(fix.blob_bytes);
  for (auto _ : state) {
    const auto growth = child_peak_growth([&] {
      std::vector<std::uint8_t> out;
      return fix.app.write(out).has_value() && out.size() == fix.package.size();
    });
    if (!growth) {
      state.SkipWithError("the write failed in the child");
      return;
    }
    report(state, static_cast<double>(*growth) + D, D + 2 * P, fix);
  }
}

}  // namespace

void register_memory_benchmarks() {
  benchmark::RegisterBenchmark("peak_memory/read", read_peak)
      ->Iterations(1)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("peak_memory/write", write_peak)
      ->Iterations(1)
      ->Unit(benchmark::kMillisecond);
}

}  // namespace zarn_bench
