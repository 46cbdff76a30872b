// validate and build_digest on models of 10k, 100k and 1M segments and as many host
// slices. Each size runs side by side with the 10k model, so "ratio" is the cost per
// record at this size over the cost per record at 10k: flat means no quadratic path.
#include <algorithm>
#include <map>
#include <memory>
#include <numeric>
#include <random>
#include <string>

#include "bench_support.hpp"

namespace zarn_bench {

namespace {

using zarn_package::Application;

constexpr std::size_t BASE_RECORDS = 10'000;
constexpr std::uint32_t SEGMENT_SPAN = 16;
constexpr std::uint32_t SEGMENTS_PER_TILE = zarn_package::TILE_MEMORY_SIZE / SEGMENT_SPAN;
constexpr std::uint32_t SLICES_PER_DIRECTION = 32;
constexpr std::uint32_t PAGE_COUNT = 256;
constexpr std::uint64_t PAGE_SIZE = std::uint64_t{1} << 20;

// `records` segments (in shuffled address order, so that the overlap sort has work to
// do) over as many tiles as the window needs, and `records` host slices in calls of
// 32 inputs and 32 outputs, batched by 8, over 256 pages.
Application scaled_application(std::size_t records) {
  Application app;
  const std::uint64_t blob = app.add_blob(random_bytes(4096, 11));
  std::mt19937_64 random(records);
  for (std::size_t first = 0; first < records; first += SEGMENTS_PER_TILE) {
    const auto count =
        static_cast<std::uint32_t>(std::min<std::size_t>(SEGMENTS_PER_TILE, records - first));
    std::vector<std::uint32_t> slots(count);
    std::iota(slots.begin(), slots.end(), 0u);
    std::shuffle(slots.begin(), slots.end(), random);
    zarn_package::TileImage tile;
    tile.physical_tile = static_cast<std::uint32_t>(first / SEGMENTS_PER_TILE) * 3 + 1;
    tile.segments.reserve(count);
    for (const std::uint32_t slot : slots) {
      tile.segments.push_back({.address = zarn_package::TILE_MEMORY_BASE + slot * SEGMENT_SPAN,
                               .memory_size = SEGMENT_SPAN,
                               .blob = blob,
                               .blob_offset = (std::uint64_t{slot} * 8) % 4088,
                               .file_size = 8,
                               .flags = slot});
    }
    app.tiles.push_back(std::move(tile));
  }

  zarn_package::HostExchange& host = app.host_exchange;
  for (std::uint32_t i = 0; i < PAGE_COUNT; ++i) {
    host.pages.push_back({.index = i * 7 + 3, .size = PAGE_SIZE});
    host.attach_order.push_back(i * 7 + 3);
  }
  host.command_page = 3;
  const std::size_t calls = (records + 2 * SLICES_PER_DIRECTION - 1) / (2 * SLICES_PER_DIRECTION);
  std::size_t slice = 0;
  for (std::size_t c = 0; c < calls; ++c) {
    zarn_package::HostCall call;
    call.name = "call";
    call.name += std::to_string(c);
    for (std::uint32_t k = 0; k < SLICES_PER_DIRECTION; ++k, ++slice) {
      const auto page = static_cast<std::uint32_t>(slice % PAGE_COUNT) * 7 + 3;
      const std::uint64_t offset = (slice * 64) % (PAGE_SIZE - 64);
      call.inputs.push_back({.page = page, .page_offset = offset, .file_offset = slice, .size = 64});
      call.outputs.push_back({.page = page, .page_offset = offset, .file_offset = slice, .size = 32});
    }
    call.input_batch_ends = {8, 16, 24, 32};
    call.output_batch_ends = {8, 16, 24, 32};
    host.calls.push_back(std::move(call));
  }
  return app;
}

// Models are built once per size and kept for the whole run.
const Application& model_of(std::size_t records) {
  static std::map<std::size_t, std::unique_ptr<Application>> models;
  auto& model = models[records];
  if (!model) model = std::make_unique<Application>(scaled_application(records));
  return *model;
}

std::size_t record_count(const Application& app) {
  std::size_t count = 0;
  for (const auto& tile : app.tiles) count += tile.segments.size();
  for (const auto& call : app.host_exchange.calls) count += call.inputs.size() + call.outputs.size();
  return count;
}

template <class Operation>
void scaling(benchmark::State& state, std::size_t records, Operation&& operation) {
  const Application& app = model_of(records);
  const Application& base = model_of(BASE_RECORDS);
  const double scale =
      static_cast<double>(record_count(app)) / static_cast<double>(record_count(base));
  const SideBySide times = side_by_side(
      state, [&] { return seconds([&] { operation(app); }); },
      [&] { return seconds([&] { operation(base); }); });
  state.counters["records"] = static_cast<double>(record_count(app));
  state.counters["ns_per_record"] = times.subject_s * 1e9 / static_cast<double>(record_count(app));
  report_ratio(state, times, 1.5, scale);
}

}  // namespace

void register_rules_scaling_benchmarks() {
  std::vector<std::size_t> sizes = {10'000, 100'000, 1'000'000};
  if (quick()) sizes.pop_back();
  for (const std::size_t records : sizes) {
    std::string suffix = "/";
    suffix += std::to_string(records);
    benchmark::RegisterBenchmark(std::string("validate_scaling").append(suffix).c_str(),
                                 [records](benchmark::State& state) {
                                   scaling(state, records, [&](const Application& app) {
                                     auto valid = app.validate();
                                     if (!valid) state.SkipWithError("model is not valid");
                                   });
                                 })
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(std::string("build_digest_scaling").append(suffix).c_str(),
                                 [records](benchmark::State& state) {
                                   scaling(state, records, [&](const Application& app) {
                                     benchmark::DoNotOptimize(app.build_digest());
                                   });
                                 })
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
  }
}

}  // namespace zarn_bench
