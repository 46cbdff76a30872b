/*
 * Builds the application models and the profile report that the tests share. Blobs enter through
 * add_blob, and segments refer to them by the ids it returns. sample_round_trip_application
 * extends sample_application. rich_application fills a model from three helpers: the bindings name
 * tiles 0, 5 and 9, which add_rich_tiles creates. incompressible_bytes supplies the pseudo-random
 * blobs.
 */
#include "support/model_fixtures.hpp"

#include <array>

#include "zarn_package/digest.hpp"

namespace zarn_test {

using namespace zarn_package;

std::vector<std::uint8_t> sample_blob_bytes() { return {1, 2, 3, 4}; }

Application sample_application() {
  Application app;
  // The id of the second, identical blob is discarded, so the segment refers to the first.
  const std::uint64_t blob = app.add_blob(sample_blob_bytes());
  app.add_blob(sample_blob_bytes());
  // The one segment starts at the entry point, maps all 4 blob bytes and reserves 8 bytes of
  // memory.
  app.tiles.push_back(TileImage{
      .physical_tile = 0,
      .entry_point = TILE_MEMORY_BASE,
      .command_address = 0x4c100,
      .diagnostic_address = 0x4c200,
      .segments = {Segment{.address = TILE_MEMORY_BASE,
                           .memory_size = 8,
                           .blob = blob,
                           .blob_offset = 0,
                           .file_size = 4,
                           .flags = 5}},
  });
  return app;
}

// The two inputs take 16 bytes each, at page offsets 0 and 0x1000 and file offsets 0 and 16, so
// the one 32-byte output matches their sum. Batch ends {2} and {1} put both inputs in one batch
// and the output in another. Page 1 of the round-trip sample is 0x2000 bytes, enough for the input
// at 0x1000.
HostCall batched_call() {
  return HostCall{
      .name = "batched",
      .command = 2,
      .phases = 4,
      .inputs = {HostSlice{.page = 1, .page_offset = 0, .file_offset = 0, .size = 16},
                 HostSlice{.page = 1, .page_offset = 0x1000, .file_offset = 16, .size = 16}},
      .outputs = {HostSlice{.page = 1, .page_offset = 0, .file_offset = 0, .size = 32}},
      .invocations = 1,
      .input_batch_ends = {2},
      .output_batch_ends = {1},
  };
}

Application sample_round_trip_application() {
  Application app = sample_application();
  app.device_config_writes.push_back(DeviceConfigWrite{.offset = 0x4018, .value = 0xc000000d});
  // Both pages appear in the attach order, and the command word sits at the start of page 0.
  app.host_exchange = HostExchange{
      .startup_mark = 1,
      .command_page = 0,
      .command_offset = 0,
      .pages = {HostPage{.index = 0, .size = 0x1000}, HostPage{.index = 1, .size = 0x2000}},
      .attach_order = {0, 1},
      .calls = {batched_call()},
  };
  return app;
}

// Each 32-byte block is the SHA-256 of the seed and the little-endian counter, so different seeds
// give different streams. Blocks are appended until count is reached and the excess is cut: count
// 50 takes two blocks, 64 bytes, then trims to 50. Reserving 32 extra bytes covers that overshoot.
std::vector<std::uint8_t> incompressible_bytes(std::size_t count, std::uint8_t seed) {
  std::vector<std::uint8_t> bytes;
  bytes.reserve(count + 32);
  for (std::uint32_t counter = 0; bytes.size() < count; ++counter) {
    const std::array<std::uint8_t, 5> input{
        seed, static_cast<std::uint8_t>(counter), static_cast<std::uint8_t>(counter >> 8),
        static_cast<std::uint8_t>(counter >> 16), static_cast<std::uint8_t>(counter >> 24)};
    const Digest block = Sha256::of(input);
    bytes.insert(bytes.end(), block.begin(), block.end());
  }
  bytes.resize(count);
  return bytes;
}

namespace {

void add_rich_tiles(Application& app) {
  // Several tiles refer to these ids. noise is shared by tiles 0 and 5, at blob offsets 0 and
  // 0x100 with 0x100 bytes each, which together use 0x200 of its 512 bytes.
  const std::uint64_t zeros = app.add_blob(std::vector<std::uint8_t>(4096, 0));
  const std::uint64_t noise = app.add_blob(incompressible_bytes(512, 1));
  const std::uint64_t sample = app.add_blob(sample_blob_bytes());
  const std::uint64_t empty = app.add_blob({});
  const std::uint64_t short_noise = app.add_blob(incompressible_bytes(64, 2));

  // Tile 0: the first segment covers 0x4c000 to 0x4d000 with all 0x1000 zero bytes; the second
  // holds 0x100 file bytes in 0x200 bytes of memory.
  app.tiles.push_back(TileImage{
      .physical_tile = 0,
      .entry_point = 0x4c000,
      .command_address = 0x4c100,
      .diagnostic_address = 0x4c200,
      .segments =
          {
              Segment{.address = 0x4c000,
                      .memory_size = 0x1000,
                      .blob = zeros,
                      .blob_offset = 0,
                      .file_size = 0x1000,
                      .flags = 5},
              // Touches the first segment's end.
              Segment{.address = 0x4d000,
                      .memory_size = 0x200,
                      .blob = noise,
                      .blob_offset = 0,
                      .file_size = 0x100,
                      .flags = 6},
              // Empty, inside the first segment.
              Segment{.address = 0x4c800,
                      .memory_size = 0,
                      .blob = empty,
                      .blob_offset = 0,
                      .file_size = 0,
                      .flags = 0},
          },
  });
  // Tile 5 lists its segments out of address order, and its command and diagnostic addresses take
  // the extremes 0 and 0xffffffff. Its entry point is the start of the second segment, and
  // short_noise supplies all 0x40 bytes of the third.
  app.tiles.push_back(TileImage{
      .physical_tile = 5,
      .entry_point = 0x50000,
      .command_address = 0,
      .diagnostic_address = 0xffffffff,
      .segments =
          {
              Segment{.address = 0x60000,
                      .memory_size = 8,
                      .blob = sample,
                      .blob_offset = 0,
                      .file_size = 4,
                      .flags = 1},
              Segment{.address = 0x50000,
                      .memory_size = 0x100,
                      .blob = noise,
                      .blob_offset = 0x100,
                      .file_size = 0x100,
                      .flags = 3},
              Segment{.address = 0x61000,
                      .memory_size = 0x40,
                      .blob = short_noise,
                      .blob_offset = 0,
                      .file_size = 0x40,
                      .flags = 0},
          },
  });
  // Tile 9 keeps its command and diagnostic addresses inside its first segment, whose 3 file bytes
  // are sample bytes 1 to 3 and end at the blob's end. The empty second segment starts at 0xe8000,
  // where the first ends.
  app.tiles.push_back(TileImage{
      .physical_tile = 9,
      .entry_point = 0xe7ff0,
      .command_address = 0xe7ff0,
      .diagnostic_address = 0xe7ff8,
      .segments =
          {
              // Ends exactly at the window end.
              Segment{.address = 0xe7ff0,
                      .memory_size = 0x10,
                      .blob = sample,
                      .blob_offset = 1,
                      .file_size = 3,
                      .flags = 0},
              Segment{.address = 0xe8000,
                      .memory_size = 0,
                      .blob = empty,
                      .blob_offset = 0,
                      .file_size = 0,
                      .flags = 0},
          },
  });
}

void add_rich_bindings(Application& app) {
  // Slice sizes follow from shape and dtype: image is 1 × 3 × 16 × 16 = 768 f32 values, which is
  // 3072 = 0xc00 bytes. mask has an empty shape and no slices.
  app.inputs = {
      Binding{.name = "image",
              .dtype = "f32",
              .shape = {1, 3, 16, 16},
              .slices = {RegionSlice{
                  .tile = 0, .tile_address = 0x4e000, .file_offset = 0, .size = 0xc00}}},
      Binding{.name = "mask", .dtype = "u8", .shape = {}, .slices = {}},
  };
  // logits is 1000 f16 values, 2000 = 0x7d0 bytes, all in the tile 5 slice. The zero-size slice on
  // tile 9 starts at file offset 0x7d0 and at 0xe8000, the end of tile 9's first segment.
  app.outputs = {
      Binding{.name = "logits",
              .dtype = "f16",
              .shape = {1000},
              .slices = {RegionSlice{
                             .tile = 5, .tile_address = 0x62000, .file_offset = 0, .size = 0x7d0},
                         RegionSlice{
                             .tile = 9, .tile_address = 0xe8000, .file_offset = 0x7d0, .size = 0}}},
  };
  // conv.weight is 64 × 3 × 3 × 3 = 1728 bf16 values, 0xd80 bytes, which is the size of each of
  // its two slices; both slices use the same tile address on tiles 0 and 5.
  app.weights = {
      Binding{
          .name = "conv.weight",
          .dtype = "bf16",
          .shape = {64, 3, 3, 3},
          .slices = {RegionSlice{
                         .tile = 0, .tile_address = 0x70000, .file_offset = 0, .size = 0xd80},
                     RegionSlice{
                         .tile = 5, .tile_address = 0x70000, .file_offset = 0xd80, .size = 0xd80}}},
  };
}

void add_rich_host_exchange(Application& app) {
  // Page 7 has size 0, and the attach order 2, 0, 7 is unsorted. The calls' outputs on page 2
  // never overlap: load uses 0x100 to 0x300, run 0x300 to 0x400 and drain 0x400 to 0x420, all
  // below the command word. load's first two inputs fill page 0 exactly, and batch ends {2, 3}
  // split its three inputs into batches of two and one. drain has 0 phases and one output per
  // batch.
  app.host_exchange =
      HostExchange{
          .startup_mark = 0x5a5a,
          .command_page = 2,
          .command_offset = 0x3ffc,  // the command word ends exactly at the page end
          .pages = {HostPage{.index = 0, .size = 0x1000}, HostPage{.index = 2, .size = 0x4000},
                    HostPage{.index = 7, .size = 0}},
          .attach_order = {2, 0, 7},
          .calls =
              {
                  HostCall{
                      .name = "load",
                      .command = 1,
                      .phases = 2,
                      .inputs =
                          {HostSlice{.page = 0, .page_offset = 0, .file_offset = 0, .size = 0x800},
                           HostSlice{.page = 0,
                                     .page_offset = 0x800,
                                     .file_offset = 0x800,
                                     .size = 0x800},
                           HostSlice{
                               .page = 2, .page_offset = 0, .file_offset = 0x1000, .size = 0x100}},
                      .outputs = {HostSlice{
                          .page = 2, .page_offset = 0x100, .file_offset = 0, .size = 0x200}},
                      .invocations = 3,
                      .input_batch_ends = {2, 3},
                      .output_batch_ends = {1}},
                  HostCall{.name = "run",
                           .command = 2,
                           .phases = 1,
                           .inputs = {},
                           .outputs = {HostSlice{
                               .page = 2, .page_offset = 0x300, .file_offset = 0, .size = 0x100}},
                           .invocations = 1,
                           .input_batch_ends = {},
                           .output_batch_ends = {}},
                  HostCall{.name = "drain",
                           .command = 3,
                           .phases = 0,
                           .inputs = {HostSlice{
                               .page = 0, .page_offset = 0, .file_offset = 0, .size = 0x1000}},
                           .outputs = {HostSlice{.page = 2,
                                                 .page_offset = 0x400,
                                                 .file_offset = 0,
                                                 .size = 0x10},
                                       HostSlice{.page = 2,
                                                 .page_offset = 0x410,
                                                 .file_offset = 0x10,
                                                 .size = 0x10}},
                           .invocations = 2,
                           .input_batch_ends = {},
                           .output_batch_ends = {1, 2}},
              },
      };
}

}  // namespace

Application rich_application() {
  Application app;
  app.compiler_version = "zarnc 2.4.1";
  add_rich_tiles(app);
  add_rich_bindings(app);
  add_rich_host_exchange(app);
  // Covers command 0 and a nonzero external sync count.
  app.entry_points = {
      EntryPoint{.name = "main", .command = 1, .external_syncs = 0},
      EntryPoint{.name = "resync", .command = 2, .external_syncs = 3},
      EntryPoint{.name = "idle", .command = 0, .external_syncs = 0},
  };
  // Offsets 0 and 0xfffffffc are the lowest and the highest multiple of 4 in 32 bits.
  app.device_config_writes = {
      DeviceConfigWrite{.offset = 0x4018, .value = 0xc000000d},
      DeviceConfigWrite{.offset = 0, .value = 1},
      DeviceConfigWrite{.offset = 0xfffffffc, .value = 0xffffffff},
  };
  return app;
}

zarn_package::ProfileReport rich_profile_report() {
  zarn_package::ProfileReport report;
  report.clock_hz = 1'500'000'000;
  const zarn_package::ProfileStepKind kinds[] = {
      zarn_package::ProfileStepKind::Exchange, zarn_package::ProfileStepKind::Compute,
      zarn_package::ProfileStepKind::Synchronization, zarn_package::ProfileStepKind::Idle};
  for (std::uint32_t t = 0; t < 3; ++t) {
    zarn_package::TileProfile tile;
    // t = 0, 1, 2 gives tile numbers 0, 17 and 17.
    tile.physical_tile = t == 2 ? 17 : t * 17;  // two tiles share a number
    for (std::uint32_t s = 0; s < 4; ++s) {
      zarn_package::CycleSample sample;
      sample.step.local_index = s;
      sample.step.phase = t;
      // Each step's phase is its tile's index, and its epoch is 0, 3, 6 or 9.
      sample.step.epoch = s * 3;
      // The sample at s == 1 has the empty operation and the one at s == 2 has no metadata; the
      // other samples repeat the name innerBlock with two different values.
      sample.step.operation = s == 1 ? "" : "accumulate";
      sample.step.kind = kinds[s];
      sample.step.kernel = "gemm_f32_\xc3\xa9tage";
      if (s != 2) sample.step.metadata = {{"innerBlock", "8"}, {"innerBlock", "\xe2\x88\x91"}};
      // For every s, end minus start modulo 2^32 is 18: start lies 11 - s below 2^32, and end lies
      // s + 7 past it.
      sample.start_cycle = 0xFFFFFFF5U + s;
      sample.end_cycle = s + 7;  // across the counter's wrap
      tile.samples.push_back(sample);
    }
    report.tiles.push_back(tile);
  }
  return report;
}

}  // namespace zarn_test
