// Writing message after message into one vector, as the system itself writes, against
// writing each message into a vector of its own: appending behind the bytes already
// there must cost about what the writes cost, not a copy of everything per message.
// Both sides keep their output until the end of the run.
#include <cstddef>
#include <vector>

#include "bench_support.hpp"

namespace zarn_bench {

namespace {

std::size_t message_count() { return quick() ? 1000 : 8000; }

// A small valid package: one four-byte blob loaded by one segment of one tile.
zarn_package::Application small_application() {
  zarn_package::Application app;
  const std::uint64_t blob = app.add_blob({1, 2, 3, 4});
  app.tiles.push_back({.segments = {{.address = zarn_package::TILE_MEMORY_BASE,
                                     .memory_size = 8,
                                     .blob = blob,
                                     .file_size = 4}}});
  return app;
}

void append_vs_fresh_vectors(benchmark::State& state) {
  const std::size_t messages = message_count();
  const zarn_package::Application app = small_application();
  std::vector<std::uint8_t> alone;
  if (!app.write(alone)) {
    state.SkipWithError("the model does not write");
    return;
  }
  const SideBySide times = side_by_side(
      state,
      [&] {
        std::vector<std::uint8_t> out;
        const double taken = seconds([&] {
          for (std::size_t i = 0; i < messages; ++i) {
            auto written = app.write(out);
            benchmark::DoNotOptimize(written);
          }
        });
        if (out.size() != messages * alone.size()) state.SkipWithError("a write failed");
        return taken;
      },
      [&] {
        std::vector<std::vector<std::uint8_t>> outs(messages);
        return seconds([&] {
          for (std::vector<std::uint8_t>& out : outs) {
            auto written = app.write(out);
            benchmark::DoNotOptimize(written);
          }
        });
      });
  state.counters["messages"] = static_cast<double>(messages);
  state.counters["package_B"] = static_cast<double>(alone.size());
  report_ratio(state, times, 2.0);
}

}  // namespace

void register_append_benchmarks() {
  benchmark::RegisterBenchmark("package_append_vs_fresh_vectors", append_vs_fresh_vectors)
      ->UseManualTime()
      ->MinTime(quick() ? 0.2 : 1.0)
      ->Unit(benchmark::kMillisecond);
}

}  // namespace zarn_bench
