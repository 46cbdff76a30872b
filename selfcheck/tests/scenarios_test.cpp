// The scenarios' fixture and models, checked directly against the library, and the
// scenarios themselves run as plain functions.
#include "scenarios.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "runner/failure.hpp"
#include "zarn_package/digest.hpp"

namespace zarn_package::tests {
namespace {

// sample() must pass validation while holding exactly one blob and one tile, with every optional
// collection empty and a default HostExchange.
TEST(Sample, IsTheSmallestValidModel) {
  const Application app = sample();
  EXPECT_TRUE(app.validate().has_value());
  EXPECT_EQ(app.compiler_version, "0.1.0");

  const std::vector<std::uint8_t> bytes = {1, 2, 3, 4};
  ASSERT_EQ(app.blobs.size(), 1U);
  EXPECT_EQ(app.blobs[0].bytes, bytes);
  // A blob's digest is the SHA-256 of its own bytes, and blob_indices maps that digest back to the
  // blob's position in blobs.
  EXPECT_EQ(app.blobs[0].digest, Sha256::of(bytes));
  // The second addition of the same bytes entered nothing.
  ASSERT_EQ(app.blob_indices().size(), 1U);
  EXPECT_EQ(app.blob_indices().at(Sha256::of(bytes)), 0U);

  ASSERT_EQ(app.tiles.size(), 1U);
  const TileImage& tile = app.tiles[0];
  EXPECT_EQ(tile.physical_tile, 0U);
  EXPECT_EQ(tile.entry_point, 0x4c000U);
  EXPECT_EQ(tile.command_address, 0x4c100U);
  EXPECT_EQ(tile.diagnostic_address, 0x4c200U);
  // memory_size 8 against file_size 4 means the segment occupies eight bytes in memory but takes
  // only four from blob 0, starting at offset 0.
  EXPECT_EQ(tile.segments, (std::vector<Segment>{Segment{.address = 0x4c000,
                                                         .memory_size = 8,
                                                         .blob = 0,
                                                         .blob_offset = 0,
                                                         .file_size = 4,
                                                         .flags = 5}}));
  EXPECT_TRUE(app.inputs.empty() && app.outputs.empty() && app.weights.empty());
  EXPECT_TRUE(app.entry_points.empty() && app.device_config_writes.empty());
  EXPECT_EQ(app.host_exchange, HostExchange{});

  // tile_image lays out the segment's four blob bytes and fills the rest of memory_size with
  // zeros, so {1, 2, 3, 4} becomes eight bytes.
  const auto image = app.tile_image(0);
  ASSERT_TRUE(image.has_value());
  EXPECT_EQ(*image, (std::vector<std::uint8_t>{1, 2, 3, 4, 0, 0, 0, 0}));
}

TEST(RefusedModels, BreakTheRuleTheirScenarioIsAbout) {
  Application overlapping = sample();
  // A copy of the only segment covers the same range, 0x4c000 to 0x4c000 + 8 = 0x4c008, so
  // validate reports both ranges as overlapping.
  overlapping.tiles[0].segments.push_back(overlapping.tiles[0].segments[0]);
  const auto overlap = overlapping.validate();
  ASSERT_FALSE(overlap.has_value());
  EXPECT_EQ(overlap.error(),
            PackageError::invalid(
                "overlapping segments on tile 0: 0x4c000..0x4c008 and 0x4c000..0x4c008"));

  Application ambiguous = sample();
  // Two writes to offset 4 with different values are ambiguous, and the one message covers both
  // the unaligned and the duplicate case.
  ambiguous.device_config_writes = {{.offset = 4, .value = 1}, {.offset = 4, .value = 2}};
  const auto duplicate = ambiguous.validate();
  ASSERT_FALSE(duplicate.has_value());
  EXPECT_EQ(duplicate.error(),
            PackageError::invalid("unaligned or duplicate device configuration write"));
}

TEST(Scenarios, EachCompletesWithoutAFailure) {
  const std::vector<std::pair<const char*, void (*)()>> scenarios = {
      {"profile_round_trip", profile_round_trip},
      {"rejects_ambiguous_device_configuration", rejects_ambiguous_device_configuration},
      {"rejects_overlapping_segments", rejects_overlapping_segments},
      {"round_trip_and_reconstruct", round_trip_and_reconstruct},
  };
  // SCOPED_TRACE puts the scenario's name on any failure reported inside the loop.
  for (const auto& [name, scenario] : scenarios) {
    SCOPED_TRACE(name);
    // Scenarios signal failure by throwing zarn_runner::Failure, which becomes a gtest failure so
    // that later scenarios still run; other exception types are not caught here.
    try {
      scenario();
    } catch (const zarn_runner::Failure& failure) {
      ADD_FAILURE() << failure.message();
    }
  }
}

}  // namespace
}  // namespace zarn_package::tests
