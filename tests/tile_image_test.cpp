/*
 * Checks that Application::tile_image lays one tile's segments out as a single flat image: it
 * starts at the lowest segment address, ends at the furthest address plus memory size, holds each
 * segment's file bytes copied from its blob, and is zero everywhere else. Errors are checked as
 * exact PackageError::invalid texts: an unknown tile, a tile with no segments, and any segment
 * that would read outside a blob or write outside the image. reference_image rebuilds the same
 * layout byte by byte, and the rich model's tiles are compared against it.
 */
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "support/model_fixtures.hpp"
#include "support/segment_builder.hpp"
#include "zarn_package/debug.hpp"
#include "zarn_package/model.hpp"

namespace zarn_package {
namespace {

using zarn_test::segment;

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint64_t U64_MAX = std::numeric_limits<std::uint64_t>::max();

// The zero entry, command and diagnostic addresses are never looked at by these tests; only the
// tile number and segments vary.
TileImage tile(std::uint32_t physical_tile, std::vector<Segment> segments) {
  return TileImage{.physical_tile = physical_tile,
                   .entry_point = 0,
                   .command_address = 0,
                   .diagnostic_address = 0,
                   .segments = std::move(segments)};
}

// On failure it records the error and returns empty bytes, so the caller's comparison fails
// instead of touching a missing value.
Bytes image_of(const Application& app, std::uint32_t physical_tile) {
  Result<Bytes> image = app.tile_image(physical_tile);
  EXPECT_TRUE(image.has_value()) << debug_string(image.error());
  return image ? std::move(image).value() : Bytes{};
}

// Byte by byte, straight from the definition: position i stands for load_base + i.
Bytes reference_image(const Application& app, const TileImage& t) {
  // Starting at the largest 32-bit value lets the first segment always lower the base; with no
  // segments, end stays 0 and the image is empty.
  std::uint32_t base = std::numeric_limits<std::uint32_t>::max();
  std::uint64_t end = 0;
  for (const Segment& s : t.segments) base = std::min(base, s.address);
  // The end is taken in 64 bits as the furthest memory end past the base. For example, segments at
  // 0x4c100 (size 0x10) and 0x4c000 (size 0x20) give max(0x110, 0x20) = 0x110.
  for (const Segment& s : t.segments)
    end = std::max<std::uint64_t>(end, s.address - base + s.memory_size);
  Bytes image(end, 0);
  // Segments are copied in list order, so a later segment overwrites an earlier one where their
  // file bytes overlap.
  for (const Segment& s : t.segments) {
    for (std::uint32_t i = 0; i < s.file_size; ++i) {
      // There are no bounds checks here, so this is only applied to the rich model, whose segments
      // follow the rules.
      image[s.address - base + i] = app.blobs[s.blob].bytes[s.blob_offset + i];
    }
  }
  return image;
}

TEST(TileImage, SampleTileIsBlobBytesThenZeros) {
  EXPECT_EQ(image_of(zarn_test::sample_application(), 0), (Bytes{1, 2, 3, 4, 0, 0, 0, 0}));
}

TEST(TileImage, UnknownTile) {
  const Result<Bytes> image = zarn_test::sample_application().tile_image(7);
  ASSERT_FALSE(image.has_value());
  EXPECT_EQ(image.error(), PackageError::invalid("unknown tile 7"));
}

TEST(TileImage, TileWithoutSegments) {
  Application app = zarn_test::sample_application();
  app.tiles.push_back(tile(4, {}));
  const Result<Bytes> image = app.tile_image(4);
  ASSERT_FALSE(image.has_value());
  EXPECT_EQ(image.error(), PackageError::invalid("tile has no loadable segments"));
}

// The base comes from the second listed segment: base 0x4c000, so blob bytes 1..4 land at offset
// 0x100, and the image ends at 0x100 + 0x10 = 0x110.
TEST(TileImage, LoadBaseIsTheLowestAddressInAnyListPosition) {
  Application app = zarn_test::sample_application();
  app.tiles[0].segments = {segment(0x4c100, 0x10).file_size(4), segment(0x4c000, 0x20)};
  Bytes expected(0x110, 0);
  expected[0x100] = 1;
  expected[0x101] = 2;
  expected[0x102] = 3;
  expected[0x103] = 4;
  EXPECT_EQ(image_of(app, 0), expected);
}

// Segments with memory size 0 still count: the one at 0x4c000 sets the base and the one at 0x4c020
// sets the end, so the image is 0x20 bytes with 1..4 at 0x10.
TEST(TileImage, EmptySegmentsMoveTheBaseAndTheEnd) {
  Application app = zarn_test::sample_application();
  app.tiles[0].segments = {segment(0x4c010, 4).file_size(4), segment(0x4c000, 0),
                           segment(0x4c020, 0)};
  Bytes expected(0x20, 0);
  for (std::uint8_t i = 0; i < 4; ++i) expected[0x10 + i] = static_cast<std::uint8_t>(i + 1);
  EXPECT_EQ(image_of(app, 0), expected);
}

// Unlike a tile with no segments, which is an error, a single empty segment succeeds with zero
// bytes.
TEST(TileImage, OnlyAnEmptySegmentGivesAnEmptyImage) {
  Application app = zarn_test::sample_application();
  app.tiles[0].segments = {segment(0x50000, 0)};
  const Result<Bytes> image = app.tile_image(0);
  ASSERT_TRUE(image.has_value()) << debug_string(image.error());
  EXPECT_TRUE(image->empty());
}

// Blob bytes 0..15 fill 0x00..0x0f, then 0x10..0x1f is a zero gap, blob bytes 56..63 fill
// 0x20..0x27, and the tail up to memory end 0x30 is zero.
TEST(TileImage, GapsAndTailsAreZeroAndFullSegmentsAreAllBlob) {
  Application app;
  const std::uint64_t noise = app.add_blob(zarn_test::incompressible_bytes(64, 3));
  app.tiles = {tile(2, {segment(0x4c000, 16).file_size(16).blob(noise),
                        segment(0x4c020, 16).file_size(8).blob(noise).blob_offset(56)})};
  const Bytes& blob = app.blobs[noise].bytes;
  Bytes expected(blob.begin(), blob.begin() + 16);
  expected.resize(0x20, 0);
  expected.insert(expected.end(), blob.begin() + 56, blob.end());
  expected.resize(0x30, 0);
  EXPECT_EQ(image_of(app, 2), expected);
}

TEST(TileImage, RichModelTilesMatchTheDefinition) {
  const Application app = zarn_test::rich_application();
  for (const TileImage& t : app.tiles) {
    SCOPED_TRACE(t.physical_tile);
    EXPECT_EQ(image_of(app, t.physical_tile), reference_image(app, t));
  }
}

// The added tile would give {3, 4}; getting the sample's image shows the first matching tile
// number is used.
TEST(TileImage, FirstOfTwoTilesWithOneNumberIsUsed) {
  Application app = zarn_test::sample_application();
  app.tiles.push_back(tile(0, {segment(0x4c000, 2).file_size(2).blob_offset(2)}));
  EXPECT_EQ(image_of(app, 0), (Bytes{1, 2, 3, 4, 0, 0, 0, 0}));
}

TEST(TileImage, LaterSegmentWinsWhereFileBytesOverlap) {
  Application app = zarn_test::sample_application();
  // The second segment copies blob bytes 1 and 2 over positions 2 and 3, giving {1, 2, 1, 2}.
  app.tiles[0].segments = {segment(0x4c000, 4).file_size(4), segment(0x4c002, 2).file_size(2)};
  EXPECT_EQ(image_of(app, 0), (Bytes{1, 2, 1, 2}));
}

TEST(TileImage, AnotherTilesBrokenSegmentsDoNotMatter) {
  Application app = zarn_test::sample_application();
  // Blob 9 does not exist, yet tile 0 still builds, so only the requested tile's segments are
  // checked.
  app.tiles.push_back(tile(1, {segment(0x4c000, 8).file_size(8).blob(9)}));
  EXPECT_EQ(image_of(app, 0), (Bytes{1, 2, 3, 4, 0, 0, 0, 0}));
}

// Models that break the segment rules (changed after validation) are refused rather than
// read outside a blob or written outside the image.
TEST(TileImage, RefusesSegmentsThatWouldCopyOutOfBounds) {
  // Each case appends one broken segment to the sample tile, renamed tile 6, so the tile number
  // must appear in the error text.
  struct Case {
    const char* reason;
    Segment broken;
  };
  // Among these, an offset of U64_MAX - 1 plus 4 file bytes wraps in 64 bits, 0xfffffffc + 8
  // passes 2^32, and an offset past the blob end is refused even when no bytes are copied.
  const std::vector<Case> cases = {
      {"blob position beyond blobs", segment(0x4c000, 8).file_size(4).blob(1)},
      {"huge blob position", segment(0x4c000, 8).blob(U64_MAX)},
      {"file bytes beyond the blob", segment(0x4c000, 8).file_size(4).blob_offset(1)},
      {"file bytes far beyond the blob", segment(0x4c000, 0x100000).file_size(0x100000)},
      {"blob offset sum overflows", segment(0x4c000, 8).file_size(4).blob_offset(U64_MAX - 1)},
      {"empty file bytes beyond the blob end", segment(0x4c000, 8).blob_offset(5)},
      {"file size beyond memory size", segment(0x4c000, 2).file_size(4)},
      {"segment end beyond 32 bits", segment(0xfffffffc, 8).file_size(4)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    Application app = zarn_test::sample_application();
    app.tiles[0].physical_tile = 6;
    app.tiles[0].segments.push_back(c.broken);
    const Result<Bytes> image = app.tile_image(6);
    ASSERT_FALSE(image.has_value());
    EXPECT_EQ(image.error(), PackageError::invalid("invalid segment on tile 6"));
  }
}

}  // namespace
}  // namespace zarn_package
