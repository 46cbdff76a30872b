// tile_image against allocating the image and copying the same file bytes into it,
// which is all that reconstruction has to do.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string>

#include "bench_support.hpp"

namespace zarn_bench {

namespace {

using zarn_package::Application;
using zarn_package::Segment;
using zarn_package::TILE_MEMORY_BASE;
using zarn_package::TILE_MEMORY_SIZE;

// One tile of `count` segments spread evenly over the window, each `span` bytes of
// memory of which the first `file` come from one shared blob.
Application tile_of(std::uint32_t count, std::uint32_t span, std::uint32_t file) {
  Application app;
  // std::size_t{count} widens before multiplying, so count * file cannot wrap in 32 bits; with
  // 39936 segments of 8 file bytes the blob is 319488 bytes.
  const std::uint64_t blob = app.add_blob(random_bytes(std::size_t{count} * file, 3));
  zarn_package::TileImage tile{.physical_tile = 5, .segments = {}};
  for (std::uint32_t i = 0; i < count; ++i) {
    // Segments sit back to back from TILE_MEMORY_BASE; segment i takes its file bytes from offset
    // i * file of the blob, and its last span - file bytes come from nowhere.
    tile.segments.push_back({.address = TILE_MEMORY_BASE + i * span,
                             .memory_size = span,
                             .blob = blob,
                             .blob_offset = std::uint64_t{i} * file,
                             .file_size = file});
  }
  app.tiles.push_back(std::move(tile));
  return app;
}

// The image as the reference builds it: one zeroed allocation, one copy per segment.
std::vector<std::uint8_t> copy_image(const Application& app) {
  const std::vector<Segment>& segments = app.tiles.front().segments;
  // Starting base at the maximum and end at 0 lets the first segment set both, so the image covers
  // the lowest address to the highest segment end.
  std::uint32_t base = std::numeric_limits<std::uint32_t>::max();
  std::uint32_t end = 0;
  for (const Segment& segment : segments) {
    base = std::min(base, segment.address);
    end = std::max(end, segment.address + segment.memory_size);
  }
  // The vector is zero-filled, which supplies each segment's bytes past file_size.
  std::vector<std::uint8_t> image(end - base);
  for (const Segment& segment : segments) {
    std::memcpy(image.data() + (segment.address - base),
                app.blobs[segment.blob].bytes.data() + segment.blob_offset, segment.file_size);
  }
  return image;
}

void tile_image_vs_copy(benchmark::State& state, const Application& app) {
  const std::uint32_t physical_tile = app.tiles.front().physical_tile;
  std::size_t image_bytes = 0;
  const SideBySide times = side_by_side(
      state,
      [&] {
        // The Result starts as an empty vector so the timed lambda can assign into it; only the
        // call and DoNotOptimize are timed.
        zarn_package::Result<std::vector<std::uint8_t>> image = std::vector<std::uint8_t>{};
        const double taken = seconds([&] {
          image = app.tile_image(physical_tile);
          benchmark::DoNotOptimize(image);
        });
        // A failing tile_image marks the run as an error instead of timing the error path.
        if (!image) state.SkipWithError("tile_image failed");
        image_bytes = image ? image->size() : 0;
        return taken;
      },
      [&] {
        std::vector<std::uint8_t> image;
        return seconds([&] {
          image = copy_image(app);
          benchmark::DoNotOptimize(image.data());
        });
      });
  // Bytes processed are iterations times the image size seen in the last subject run.
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(image_bytes));
  report_ratio(state, times, 1.5);
}

}  // namespace

void register_tile_image_benchmarks() {
  struct Shape {
    std::string name;
    std::uint32_t count;
    std::uint32_t span;
    std::uint32_t file;
  };
  // One segment filled entirely from file bytes; 4096 segments half from file and half zero; 39936
  // segments with just 8 file bytes each.
  const std::vector<Shape> shapes = {
      {"whole_window_1_segment", 1, TILE_MEMORY_SIZE, TILE_MEMORY_SIZE},
      {"4096_segments", 4096, TILE_MEMORY_SIZE / 4096, TILE_MEMORY_SIZE / 4096 / 2},
      {"39936_segments", 39936, TILE_MEMORY_SIZE / 39936, 8},
  };
  for (const Shape& shape : shapes) {
    // In quick mode only the 39936-segment shape is skipped.
    if (quick() && shape.count > 4096) continue;
    // The application is built once here and shared with the registered lambda, which runs after
    // this loop has ended.
    auto app = std::make_shared<Application>(tile_of(shape.count, shape.span, shape.file));
    benchmark::RegisterBenchmark(
        ("tile_image_vs_copy/" + shape.name).c_str(),
        [app](benchmark::State& state) { tile_image_vs_copy(state, *app); })
        ->UseManualTime()
        ->Unit(benchmark::kMicrosecond);
  }
}

}  // namespace zarn_bench
