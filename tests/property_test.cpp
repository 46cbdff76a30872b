// Round trips of randomly generated valid models and profile reports. The generators are
// seeded and use their own integer draws (not the standard distributions, whose results
// differ between standard libraries), so every run sees the same inputs.
#include <capnp/serialize.h>
#include <gtest/gtest.h>
#include <kj/io.h>
#include <zarn_package/schema/application.capnp.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "detail/message_io.hpp"
#include "zarn_package/debug.hpp"
#include "zarn_package/model.hpp"
#include "zarn_package/profile.hpp"

namespace zarn_package {
namespace {

using Bytes = std::vector<std::uint8_t>;

// One past the last byte of tile memory; generated segments and slices are kept in
// [TILE_MEMORY_BASE, WINDOW_END].
constexpr std::uint32_t WINDOW_END = TILE_MEMORY_BASE + TILE_MEMORY_SIZE;
constexpr std::uint32_t U32_MAX = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint64_t U64_MAX = std::numeric_limits<std::uint64_t>::max();

// How big the generated value is: everything empty that may be, a few of everything,
// or sequences of thousands of elements and blobs of hundreds of KiB.
enum class Size { Empty, Small, Large };

// Draws every value from mt19937_64, whose output for a given seed is fixed by the C++ standard.
// Reducing it with its own modulo keeps results identical across standard libraries.
class Random {
 public:
  explicit Random(std::uint64_t seed) : engine_(seed) {}

  std::uint64_t u64() { return engine_(); }
  // Takes the high 32 bits of the draw.
  std::uint32_t u32() { return static_cast<std::uint32_t>(engine_() >> 32); }
  // Uniform enough in [0, bound) for test data; bound > 0.
  std::uint64_t below(std::uint64_t bound) { return engine_() % bound; }
  // Uniform in [low, high].
  std::uint64_t between(std::uint64_t low, std::uint64_t high) {
    // When the range covers all 2^64 values, high - low + 1 wraps to 0 and below(0) would divide
    // by zero. between(0, U64_MAX) therefore draws u64 directly instead.
    return high - low == U64_MAX ? u64() : low + below(high - low + 1);
  }
  std::uint32_t between32(std::uint32_t low, std::uint32_t high) {
    // The narrowing is exact because the result never exceeds high.
    return static_cast<std::uint32_t>(between(low, high));
  }
  // below(100) is 0..99, so chance(30) is true for 30 of the 100 outcomes.
  bool chance(unsigned percent) { return below(100) < percent; }
  // A value from the edges as often as from the middle.
  std::uint32_t edgy_u32() {
    // Half the draws land on an edge: case 0 gives zero, case 1 gives the maximum or one below it,
    // and cases 2 and 3 give any value.
    switch (below(4)) {
      case 0:
        return 0;
      case 1:
        return U32_MAX - static_cast<std::uint32_t>(below(2));
      default:
        return u32();
    }
  }
  std::uint64_t edgy_u64() {
    switch (below(4)) {
      case 0:
        return 0;
      case 1:
        return U64_MAX - below(2);
      default:
        return u64();
    }
  }

  // Valid UTF-8 of up to `pieces` pieces: ASCII, multi-byte sequences and an embedded NUL.
  std::string text(std::size_t pieces) {
    // Single ASCII characters, multi-byte sequences of several lengths, DEL, and characters that
    // need escaping when printed. The NUL piece is built with an explicit length because a plain
    // literal would end at the NUL.
    static constexpr std::string_view PIECES[] = {"a",
                                                  "Z",
                                                  "_",
                                                  "7",
                                                  " ",
                                                  "tile",
                                                  "\xc3\xa9",
                                                  "\xe2\x88\x91",
                                                  "\xf0\x9f\x98\x80",
                                                  "\x7f",
                                                  std::string_view("\0", 1),
                                                  "\"",
                                                  "\\",
                                                  "\n"};
    std::string out;
    // The piece count is drawn from [0, pieces], so the text may be empty.
    const std::size_t count = below(pieces + 1);
    for (std::size_t i = 0; i < count; ++i) out += PIECES[below(std::size(PIECES))];
    return out;
  }

  Bytes bytes(std::size_t size, bool compressible) {
    Bytes out(size);
    for (std::size_t i = 0; i < size; ++i) {
      // Compressible data repeats runs of 64 equal bytes cycling 0, 1, 2. Bytes 0..63 are 0,
      // 64..127 are 1, 128..191 are 2, and byte 192 starts again at 0. Otherwise each byte is the
      // low byte of a fresh draw.
      out[i] =
          compressible ? static_cast<std::uint8_t>(i / 64 % 3) : static_cast<std::uint8_t>(u64());
    }
    return out;
  }

  template <class T>
  void shuffle(std::vector<T>& values) {
    // Fisher–Yates using below, so the order depends only on the seed and not on the library's
    // std::shuffle.
    for (std::size_t i = values.size(); i > 1; --i) std::swap(values[i - 1], values[below(i)]);
  }

 private:
  std::mt19937_64 engine_;
};

// How many items a list gets: none, up to `small` at random, or `large`.
std::size_t sized_count(Random& random, Size size, std::size_t small, std::size_t large) {
  switch (size) {
    case Size::Empty:
      return 0;
    case Size::Small:
      return random.below(small + 1);
    case Size::Large:
      return large;
  }
  // Never reached with a valid Size; it keeps every path returning a value.
  return 0;
}

// ---- models --------------------------------------------------------------------------

class ModelGenerator {
 public:
  ModelGenerator(std::uint64_t seed, Size size) : random_(seed), size_(size) {}

  // The order matters. Segments index into blobs, so blobs come first; binding slices name
  // existing tiles, so tiles come before bindings.
  Application make() {
    Application app;
    // An Empty model has an empty compiler version as well as empty lists.
    app.compiler_version = size_ == Size::Empty ? "" : random_.text(6);
    add_blobs(app);
    add_tiles(app);
    add_bindings(app);
    add_host_exchange(app);
    add_entry_points(app);
    add_device_config_writes(app);
    return app;
  }

 private:
  std::size_t count(std::size_t small, std::size_t large) {
    return sized_count(random_, size_, small, large);
  }

  void add_blobs(Application& app) {
    // A Large model gets exactly 6 blobs, and Small up to 5.
    const std::size_t blobs = count(5, 6);
    for (std::size_t i = 0; i < blobs; ++i) {
      std::size_t length = 0;
      switch (random_.below(4)) {
        case 0:
          length = random_.below(8);
          break;  // empty or shorter than any frame
        case 1:
          length = random_.between(8, 600);
          break;
        default:
          // A Large model's long blobs reach up to 300000 bytes; other sizes stop at 6000.
          length = random_.between(600, size_ == Size::Large ? 300'000 : 6'000);
          break;
      }
      const bool compressible = random_.chance(50);
      Bytes bytes = random_.bytes(length, compressible);
      // Now and then the same content twice: the store must return the first position.
      if (random_.chance(15)) app.add_blob(bytes);
      app.add_blob(std::move(bytes));
    }
  }

  void add_tiles(Application& app) {
    // There is always at least one tile, because add_bindings draws slice tiles from this list and
    // would index an empty one.
    const std::size_t tiles = 1 + count(3, 2);
    std::set<std::uint32_t> used;
    for (std::size_t t = 0; t < tiles; ++t) {
      TileImage tile;
      // Redraws until the tile number is unused. Drawing half the time from 0..64 makes
      // collisions, and thus the retry, common.
      do tile.physical_tile = random_.chance(50) ? random_.between32(0, 64) : random_.edgy_u32();
      while (!used.insert(tile.physical_tile).second);
      tile.entry_point = random_.edgy_u32();
      tile.command_address = random_.edgy_u32();
      tile.diagnostic_address = random_.edgy_u32();
      // Segments must point into a blob, so a model without blobs has tiles without segments.
      if (!app.blobs.empty()) {
        tile.segments = segments(app, t == 0 && size_ == Size::Large ? 5'000 : count(6, 40));
      }
      app.tiles.push_back(std::move(tile));
    }
  }

  // Non-overlapping segments walked up the window with gaps, some of size 0 anywhere
  // (those may sit inside others), in shuffled order.
  std::vector<Segment> segments(const Application& app, std::size_t wanted) {
    std::vector<Segment> out;
    // With many segments, each span is capped at 96 bytes so the walk covers much less of the
    // window before the room checks below stop it.
    const std::uint32_t max_span = wanted > 100 ? 96 : 0x8000;
    // The walk starts up to 64 bytes above the window base.
    std::uint32_t address = TILE_MEMORY_BASE + random_.between32(0, 64);
    for (std::size_t i = 0; i < wanted; ++i) {
      Segment segment;
      // The caller guarantees blobs is non-empty, so below never gets 0.
      const std::uint64_t blob = random_.below(app.blobs.size());
      const std::uint64_t blob_size = app.blobs[blob].bytes.size();
      segment.blob = blob;
      // The offset may equal the blob size, which leaves no file bytes for the segment.
      segment.blob_offset = random_.between(0, blob_size);
      segment.flags = random_.edgy_u32();
      if (random_.chance(15)) {
        // These segments get an address anywhere in the window, up to WINDOW_END itself. They get
        // no span and do not advance address, so they may fall inside walked segments.
        segment.address = random_.between32(TILE_MEMORY_BASE, WINDOW_END);
      } else {
        const std::uint32_t span = random_.between32(1, max_span);
        // Comparing with the remaining room instead of computing address + span avoids 32-bit
        // overflow. When the span does not fit, the segment list ends short of wanted.
        if (span > WINDOW_END - address) break;
        segment.address = address;
        segment.memory_size = span;
        const std::uint64_t file_limit =
            std::min<std::uint64_t>(span, blob_size - segment.blob_offset);
        segment.file_size = static_cast<std::uint32_t>(random_.between(0, file_limit));
        address += span;
        const std::uint32_t gap = random_.chance(50) ? 0 : random_.between32(1, 256);
        if (gap > WINDOW_END - address) break;
        address += gap;
      }
      out.push_back(segment);
    }
    // The shuffle hands segments over unsorted, so whatever reads them cannot count on address
    // order.
    random_.shuffle(out);
    return out;
  }

  void add_bindings(Application& app) {
    std::vector<std::uint32_t> tiles;
    for (const TileImage& tile : app.tiles) tiles.push_back(tile.physical_tile);
    for (std::vector<Binding>* list : {&app.inputs, &app.outputs, &app.weights}) {
      const std::size_t bindings = count(3, 2);
      for (std::size_t b = 0; b < bindings; ++b) {
        Binding binding;
        // Unique across the three lists by the running number, whatever the text.
        binding.name = random_.text(4) + "#" + std::to_string(next_name_++);
        binding.dtype = random_.text(3);
        // In a Large model only the first binding of each list is large: 200 dimensions and 3000
        // slices.
        const bool large = size_ == Size::Large && b == 0;
        const std::size_t dimensions = large ? 200 : count(4, 4);
        for (std::size_t d = 0; d < dimensions; ++d) binding.shape.push_back(random_.edgy_u32());
        const std::size_t slices = large ? 3'000 : count(4, 8);
        for (std::size_t s = 0; s < slices; ++s) {
          RegionSlice slice;
          slice.tile = tiles[random_.below(tiles.size())];
          // One slice in ten spans the whole window. The address bound below then becomes
          // WINDOW_END - TILE_MEMORY_SIZE, which equals TILE_MEMORY_BASE, so such a slice always
          // starts at the base.
          slice.size = random_.chance(10) ? TILE_MEMORY_SIZE : random_.between(0, 0x1000);
          slice.tile_address = random_.between32(
              TILE_MEMORY_BASE, WINDOW_END - static_cast<std::uint32_t>(slice.size));
          slice.file_offset = random_.edgy_u64();
          binding.slices.push_back(slice);
        }
        list->push_back(std::move(binding));
      }
    }
  }

  // Requires pages to be non-empty. The offset is in [0, size] and the slice length is at most
  // size - offset, so the slice stays inside its page. A 100-byte page with offset 40 gives a
  // length of 0..60.
  HostSlice host_slice(const std::vector<HostPage>& pages) {
    const HostPage& page = pages[random_.below(pages.size())];
    HostSlice slice;
    slice.page = page.index;
    slice.page_offset = random_.between(0, page.size);
    slice.size = random_.between(0, page.size - slice.page_offset);
    slice.file_offset = random_.edgy_u64();
    return slice;
  }

  // Empty, or exclusive ends that cut [0, slices) into consecutive non-empty batches.
  std::vector<std::uint32_t> batch_ends(std::size_t slices) {
    std::vector<std::uint32_t> ends;
    // 40% of lists have no batching at all.
    if (slices == 0 || random_.chance(40)) return ends;
    for (std::size_t end = 1; end < slices; ++end) {
      // Each interior cut is taken independently, at 5% for lists over 64 slices and 30%
      // otherwise. For 3 slices the ends can be {3}, {1,3}, {2,3} or {1,2,3}; the final end is
      // always the slice count.
      if (random_.chance(slices > 64 ? 5 : 30)) ends.push_back(static_cast<std::uint32_t>(end));
    }
    ends.push_back(static_cast<std::uint32_t>(slices));
    return ends;
  }

  void add_host_exchange(Application& app) {
    HostExchange& host = app.host_exchange;
    host.startup_mark = random_.edgy_u32();
    const std::size_t pages = count(4, 3);
    std::set<std::uint32_t> indices;
    for (std::size_t p = 0; p < pages; ++p) {
      HostPage page;
      // Redraws until the page index is unused, as with tile numbers.
      do page.index = random_.chance(50) ? random_.between32(0, 8) : random_.edgy_u32();
      while (!indices.insert(page.index).second);
      // One page in five may claim a size anywhere up to U64_MAX.
      page.size = random_.chance(20) ? random_.edgy_u64() : random_.between(0, 0x10000);
      host.pages.push_back(page);
    }
    // The attach order may repeat pages and is empty when there are no pages.
    const std::size_t attached = host.pages.empty() ? 0 : count(5, 5);
    for (std::size_t a = 0; a < attached; ++a) {
      host.attach_order.push_back(host.pages[random_.below(host.pages.size())].index);
    }

    // Calls need a command page that holds the 4-byte command location.
    std::vector<const HostPage*> command_pages;
    for (const HostPage& page : host.pages) {
      if (page.size >= 4) command_pages.push_back(&page);
    }
    // When no page can hold the command word, the command location gets arbitrary values and the
    // model has no calls.
    if (command_pages.empty()) {
      host.command_page = random_.edgy_u32();
      host.command_offset = random_.edgy_u64();
      return;
    }
    const HostPage& command = *command_pages[random_.below(command_pages.size())];
    host.command_page = command.index;
    // The offset leaves room for all 4 bytes; a 4-byte page allows only offset 0.
    host.command_offset = random_.between(0, command.size - 4);
    const std::size_t calls = count(3, 3);
    for (std::size_t c = 0; c < calls; ++c) {
      HostCall call;
      call.name = random_.text(3);  // may be empty and may repeat
      call.command = random_.edgy_u32();
      call.phases = random_.edgy_u32();
      // Invocations are never 0: either 1..4 or the maximum.
      call.invocations = random_.chance(30) ? U32_MAX : random_.between32(1, 4);
      const bool large = size_ == Size::Large && c == 0;
      const std::size_t inputs = large ? 2'000 : count(4, 4);
      const std::size_t outputs = count(4, 4);
      for (std::size_t i = 0; i < inputs; ++i) call.inputs.push_back(host_slice(host.pages));
      for (std::size_t i = 0; i < outputs; ++i) call.outputs.push_back(host_slice(host.pages));
      call.input_batch_ends = batch_ends(inputs);
      call.output_batch_ends = batch_ends(outputs);
      host.calls.push_back(std::move(call));
    }
  }

  void add_entry_points(Application& app) {
    // A Large model has 2000 entry points set explicitly, so count's large argument of 0 applies
    // to no size.
    const std::size_t entries = size_ == Size::Large ? 2'000 : count(3, 0);
    for (std::size_t e = 0; e < entries; ++e) {
      app.entry_points.push_back({.name = random_.text(3),
                                  .command = random_.edgy_u32(),
                                  .external_syncs = random_.edgy_u32()});
    }
  }

  void add_device_config_writes(Application& app) {
    const std::size_t writes = size_ == Size::Large ? 1'000 : count(4, 0);
    std::set<std::uint32_t> offsets;
    for (std::size_t w = 0; w < writes; ++w) {
      DeviceConfigWrite write;
      // Clearing the low two bits keeps offsets 4-byte aligned. Edge values can then collide:
      // U32_MAX and U32_MAX - 1 both become 0xFFFFFFFC, and the loop redraws.
      do write.offset = random_.edgy_u32() & ~std::uint32_t{3};
      while (!offsets.insert(write.offset).second);
      write.value = random_.edgy_u32();
      app.device_config_writes.push_back(write);
    }
  }

  Random random_;
  Size size_;
  std::uint64_t next_name_ = 0;
};

// ---- profile reports -----------------------------------------------------------------

ProfileReport random_report(std::uint64_t seed, Size size) {
  Random random(seed);
  auto count = [&](std::size_t small, std::size_t large) {
    return sized_count(random, size, small, large);
  };
  ProfileReport report;
  // An Empty report has a zero clock rate.
  report.clock_hz = size == Size::Empty ? 0 : random.edgy_u64();
  const std::size_t tiles = count(4, 3);
  for (std::size_t t = 0; t < tiles; ++t) {
    TileProfile tile;
    // Tile 7 is drawn 30% of the time, so duplicate tiles appear often.
    tile.physical_tile = random.chance(30) ? 7 : random.edgy_u32();  // repeats allowed
    const std::size_t samples = size == Size::Large && t == 0 ? 5'000 : count(6, 6);
    for (std::size_t s = 0; s < samples; ++s) {
      CycleSample sample;
      sample.step.local_index = random.edgy_u32();
      sample.step.phase = random.edgy_u32();
      sample.step.epoch = random.edgy_u32();
      sample.step.operation = random.text(4);
      // below(4) covers all four step kinds.
      sample.step.kind = static_cast<ProfileStepKind>(random.below(4));
      sample.step.kernel = random.text(4);
      const std::size_t entries = count(3, 3);
      for (std::size_t m = 0; m < entries; ++m) {
        sample.step.metadata.push_back({random.text(3), random.text(3)});
      }
      sample.start_cycle = random.edgy_u32();
      sample.end_cycle = random.edgy_u32();  // may lie below the start
      tile.samples.push_back(std::move(sample));
    }
    report.tiles.push_back(std::move(tile));
  }
  return report;
}

// ---- the properties ------------------------------------------------------------------

struct Case {
  std::uint64_t seed;
  Size size;
};

// One Empty case, two Large cases and 200 Small cases (seeds 100 to 299).
std::vector<Case> cases() {
  std::vector<Case> out = {{1, Size::Empty}, {2, Size::Large}, {3, Size::Large}};
  for (std::uint64_t seed = 100; seed < 300; ++seed) out.push_back({seed, Size::Small});
  return out;
}

// Writes through a kj output stream so the test can compare these bytes with the vector writer's
// output. A failed write is reported but the bytes are still returned and compared.
Bytes via_stream(const Application& app) {
  kj::VectorOutputStream stream;
  auto written = app.write(stream);
  EXPECT_TRUE(written.has_value()) << debug_string(written.error());
  const auto bytes = stream.getArray();
  return Bytes(bytes.begin(), bytes.end());
}

Bytes via_stream(const ProfileReport& report) {
  kj::VectorOutputStream stream;
  auto written = report.write(stream);
  EXPECT_TRUE(written.has_value()) << debug_string(written.error());
  const auto bytes = stream.getArray();
  return Bytes(bytes.begin(), bytes.end());
}

// Counts of stored codecs over the packages of a run, so that the run provably covers both.
struct CodecCounts {
  std::size_t raw = 0;
  std::size_t zstd = 0;
};

// Views the package bytes as whole Cap'n Proto words, dropping any trailing partial word. It reads
// the blob list and adds each blob to the zstd or raw tally by its codec.
void count_codecs(const Bytes& package, CodecCounts& counts) {
  const kj::ArrayPtr<const capnp::word> words(reinterpret_cast<const capnp::word*>(package.data()),
                                              package.size() / sizeof(capnp::word));
  capnp::FlatArrayMessageReader message(words, detail::capnp_reader_options());
  for (const auto blob : message.getRoot<application_capnp::Application>().getBlobs()) {
    (blob.getCodec() == application_capnp::BlobCodec::ZSTD ? counts.zstd : counts.raw) += 1;
  }
}

TEST(PackageProperty, RandomValidModelsRoundTripAndWriteDeterministically) {
  CodecCounts codecs;
  for (const Case& c : cases()) {
    SCOPED_TRACE("seed " + std::to_string(c.seed));
    const Application app = ModelGenerator(c.seed, c.size).make();
    const Result<void> valid = app.validate();
    // Validating first separates a generator that builds invalid models from a failed round trip.
    ASSERT_TRUE(valid.has_value()) << debug_string(valid.error());

    Bytes first;
    const Result<void> written = app.write(first);
    ASSERT_TRUE(written.has_value()) << debug_string(written.error());
    Bytes second;
    ASSERT_TRUE(app.write(second).has_value());
    // Writing the same model twice must give identical bytes.
    EXPECT_EQ(first, second) << "writing one model twice gave different bytes";
    EXPECT_EQ(via_stream(app), first) << "the stream writer wrote other bytes";
    count_codecs(first, codecs);

    Result<Application> read = Application::read(first);
    ASSERT_TRUE(read.has_value()) << debug_string(read.error());
    EXPECT_TRUE(*read == app) << "written: " << debug_string(app)
                              << "\nread: " << debug_string(*read);
    // A model read back must give the same build digest as the one that was written.
    EXPECT_EQ(read->build_digest(), app.build_digest());

    kj::ArrayInputStream stream(kj::ArrayPtr<const kj::byte>(first.data(), first.size()));
    Result<Application> streamed = Application::read(stream);
    ASSERT_TRUE(streamed.has_value()) << debug_string(streamed.error());
    EXPECT_TRUE(*streamed == app) << "the stream reader read another model";

    Bytes again;
    ASSERT_TRUE(read->write(again).has_value());
    // Rewriting the model that was read back must reproduce the original bytes, not merely an
    // equal model.
    EXPECT_EQ(again, first) << "the model read back writes other bytes";
  }
  // Both checks run over all cases together, so the run as a whole must store at least one blob
  // raw and one compressed.
  EXPECT_GT(codecs.raw, 0u) << "no generated blob was stored raw";
  EXPECT_GT(codecs.zstd, 0u) << "no generated blob was stored compressed";
}

// Same checks as for models, without validation or a digest: determinism, stream and buffer
// writers agreeing, both readers round-tripping, and the read-back report rewriting the same
// bytes.
TEST(ProfileProperty, RandomReportsRoundTripAndWriteDeterministically) {
  for (const Case& c : cases()) {
    SCOPED_TRACE("seed " + std::to_string(c.seed));
    const ProfileReport report = random_report(c.seed, c.size);

    Bytes first;
    const Result<void> written = report.write(first);
    ASSERT_TRUE(written.has_value()) << debug_string(written.error());
    Bytes second;
    ASSERT_TRUE(report.write(second).has_value());
    EXPECT_EQ(first, second) << "writing one report twice gave different bytes";
    EXPECT_EQ(via_stream(report), first) << "the stream writer wrote other bytes";

    Result<ProfileReport> read = ProfileReport::read(first);
    ASSERT_TRUE(read.has_value()) << debug_string(read.error());
    EXPECT_TRUE(*read == report) << "written: " << debug_string(report)
                                 << "\nread: " << debug_string(*read);

    kj::ArrayInputStream stream(kj::ArrayPtr<const kj::byte>(first.data(), first.size()));
    Result<ProfileReport> streamed = ProfileReport::read(stream);
    ASSERT_TRUE(streamed.has_value()) << debug_string(streamed.error());
    EXPECT_TRUE(*streamed == report) << "the stream reader read another report";

    Bytes again;
    ASSERT_TRUE(read->write(again).has_value());
    EXPECT_EQ(again, first) << "the report read back writes other bytes";
  }
}

}  // namespace
}  // namespace zarn_package
