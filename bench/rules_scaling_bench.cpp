// validate and build_digest on models of 10k, 100k and 1M segments and as many host
// slices. Each size runs side by side with the 10k model, so "ratio" is the cost per
// record at this size over the cost per record at 10k: flat means no quadratic path.
//
// Then validate and read on models whose keys (tile numbers, configuration offsets, page
// indices, binding names) are crafted against hash tables, side by side with the same
// models with spread keys: "ratio" is crafted over spread, and near 1 means no input can
// aim at a container.
#include <algorithm>
#include <map>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <unordered_set>
#include <utility>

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
      call.inputs.push_back(
          {.page = page, .page_offset = offset, .file_offset = slice, .size = 64});
      call.outputs.push_back(
          {.page = page, .page_offset = offset, .file_offset = slice, .size = 32});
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
  for (const auto& call : app.host_exchange.calls)
    count += call.inputs.size() + call.outputs.size();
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

constexpr std::uint32_t KEYED_RECORDS = 16'384;
constexpr std::size_t NAME_PAD = 64;

enum class KeyKind { TileNumbers, ConfigOffsets, PageIndices, BindingNames };

// The bucket count of a standard hash set sized for the keyed records: integer keys that
// are multiples of it land in one bucket of a table hashed by the integer itself.
std::uint32_t crafted_stride() {
  std::unordered_set<std::uint32_t> table;
  table.reserve(KEYED_RECORDS);
  return static_cast<std::uint32_t>(table.bucket_count());
}

// KEYED_RECORDS records of one kind keyed by `key(i)`, valid, on one tile (number 0)
// unless the tiles are the keyed kind. Names are as long either way: spread names differ
// in their first bytes, crafted ones only after a long shared prefix.
Application keyed_application(KeyKind kind, bool crafted) {
  const std::uint32_t stride = crafted ? crafted_stride() : 1;
  const auto key = [&](std::uint32_t i) { return i * stride; };
  Application app;
  if (kind != KeyKind::TileNumbers) app.tiles.push_back({});
  for (std::uint32_t i = 0; i < KEYED_RECORDS; ++i) {
    switch (kind) {
      case KeyKind::TileNumbers:
        app.tiles.push_back({.physical_tile = key(i),
                             .entry_point = 0,
                             .command_address = 0,
                             .diagnostic_address = 0,
                             .segments = {}});
        break;
      case KeyKind::ConfigOffsets:
        app.device_config_writes.push_back({.offset = 4 * key(i), .value = i});
        break;
      case KeyKind::PageIndices: {
        app.host_exchange.pages.push_back({.index = key(i), .size = 4096});
        app.host_exchange.attach_order.push_back(key(KEYED_RECORDS - 1 - i));
        zarn_package::HostCall call;
        call.inputs = {{.page = key(i), .page_offset = 0, .file_offset = 0, .size = 4096}};
        app.host_exchange.calls.push_back(std::move(call));
        break;
      }
      case KeyKind::BindingNames: {
        const std::string number = std::to_string(i);
        const std::string pad(NAME_PAD, 'n');
        app.inputs.push_back({.name = crafted ? pad + number : number + pad,
                              .dtype = "u8",
                              .shape = {4},
                              .slices = {{.tile = 0,
                                          .tile_address = zarn_package::TILE_MEMORY_BASE,
                                          .file_offset = 0,
                                          .size = 4}}});
        break;
      }
    }
  }
  return app;
}

struct KeyedFixture {
  Application app;
  std::vector<std::uint8_t> package;
};

const KeyedFixture& keyed_fixture(KeyKind kind, bool crafted) {
  static std::map<std::pair<KeyKind, bool>, std::unique_ptr<KeyedFixture>> fixtures;
  auto& fixture = fixtures[{kind, crafted}];
  if (!fixture) {
    fixture = std::make_unique<KeyedFixture>();
    fixture->app = keyed_application(kind, crafted);
    if (!fixture->app.write(fixture->package)) fixture->package.clear();
  }
  return *fixture;
}

template <class Operation>
void crafted_versus_spread(benchmark::State& state, KeyKind kind, Operation&& operation) {
  const KeyedFixture& crafted = keyed_fixture(kind, true);
  const KeyedFixture& spread = keyed_fixture(kind, false);
  if (crafted.package.empty() || spread.package.empty()) {
    state.SkipWithError("keyed model is not valid");
    return;
  }
  const SideBySide times = side_by_side(
      state, [&] { return seconds([&] { operation(crafted); }); },
      [&] { return seconds([&] { operation(spread); }); });
  state.counters["records"] = KEYED_RECORDS;
  report_ratio(state, times, 1.5);
}

void register_crafted_key_benchmarks() {
  const std::pair<KeyKind, const char*> kinds[] = {
      {KeyKind::TileNumbers, "tile_numbers"},
      {KeyKind::ConfigOffsets, "config_offsets"},
      {KeyKind::PageIndices, "page_indices"},
      {KeyKind::BindingNames, "binding_names"},
  };
  for (const auto& [kind, name] : kinds) {
    benchmark::RegisterBenchmark((std::string("crafted_keys_vs_spread/validate/") + name).c_str(),
                                 [kind = kind](benchmark::State& state) {
                                   crafted_versus_spread(
                                       state, kind, [&](const KeyedFixture& fixture) {
                                         if (!fixture.app.validate())
                                           state.SkipWithError("model is not valid");
                                       });
                                 })
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark((std::string("crafted_keys_vs_spread/read/") + name).c_str(),
                                 [kind = kind](benchmark::State& state) {
                                   crafted_versus_spread(
                                       state, kind, [&](const KeyedFixture& fixture) {
                                         if (!Application::read(fixture.package))
                                           state.SkipWithError("package does not read");
                                       });
                                 })
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
  }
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
  register_crafted_key_benchmarks();
}

}  // namespace zarn_bench
