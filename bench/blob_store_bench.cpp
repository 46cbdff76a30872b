// add_blob against SHA-256 alone: entering a new content should cost its digest and
// nothing that grows with its size (the bytes are moved into the model, not copied).
#include <string>
#include <utility>

#include "bench_support.hpp"

namespace zarn_bench {

namespace {

void add_blob_vs_sha256(benchmark::State& state, std::size_t size) {
  const std::vector<std::uint8_t> data = random_bytes(size, 7);
  const SideBySide times = side_by_side(
      state,
      [&] {
        zarn_package::Application app;
        std::vector<std::uint8_t> bytes = data;
        return seconds([&] { benchmark::DoNotOptimize(app.add_blob(std::move(bytes))); });
      },
      [&] {
        // The same fresh copy, so that both hash bytes equally warm in the cache.
        std::vector<std::uint8_t> bytes = data;
        return seconds([&] { benchmark::DoNotOptimize(sha256(bytes)); });
      });
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(size));
  report_ratio(state, times, 1.05);
}

}  // namespace

void register_blob_store_benchmarks() {
  const std::vector<std::pair<std::string, std::size_t>> sizes =
      quick() ? std::vector<std::pair<std::string, std::size_t>>{{"64KiB", 64 << 10}, {"1MiB", MiB}}
              : std::vector<std::pair<std::string, std::size_t>>{
                    {"4KiB", 4 << 10}, {"64KiB", 64 << 10}, {"1MiB", MiB}, {"16MiB", 16 * MiB}};
  for (const auto& [label, size] : sizes) {
    benchmark::RegisterBenchmark(
        ("add_blob_vs_sha256/" + label).c_str(),
        [size = size](benchmark::State& state) { add_blob_vs_sha256(state, size); })
        ->UseManualTime()
        ->Unit(benchmark::kMicrosecond);
  }
}

}  // namespace zarn_bench
