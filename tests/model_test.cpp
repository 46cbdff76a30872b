/*
 * Tests the `Application` model: its defaults, the blob store, equality, and the shared fixtures.
 * `add_blob` keys content by its SHA-256 digest, appends only new content, and records each
 * digest's position in `blob_indices`. Equality compares that map as well as every nested field.
 * Changing `blobs` behind `add_blob` breaks the store's invariant, and the next `add_blob` aborts.
 * The fixtures used by other tests are checked here to be valid and to be built through the store.
 */
#include "zarn_package/model.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "support/model_fixtures.hpp"
#include "zarn_package/debug.hpp"
#include "zarn_package/digest.hpp"

namespace zarn_package {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A default model carries the compiler version and nothing else: every collection is empty, the
// host exchange is all zeros, and two defaults compare equal.
TEST(ModelDefaults, EmptyModelWithCompilerVersion) {
  const Application app;
  EXPECT_EQ(app.compiler_version, "0.1.0");
  EXPECT_TRUE(app.blobs.empty());
  EXPECT_TRUE(app.tiles.empty());
  EXPECT_TRUE(app.inputs.empty());
  EXPECT_TRUE(app.outputs.empty());
  EXPECT_TRUE(app.weights.empty());
  EXPECT_TRUE(app.entry_points.empty());
  EXPECT_TRUE(app.device_config_writes.empty());
  EXPECT_TRUE(app.blob_indices().empty());
  EXPECT_EQ(app.host_exchange, (HostExchange{.startup_mark = 0,
                                             .command_page = 0,
                                             .command_offset = 0,
                                             .pages = {},
                                             .attach_order = {},
                                             .calls = {}}));
  EXPECT_EQ(app, Application());
}

// A host call runs once unless told otherwise, not zero times.
TEST(ModelDefaults, HostCallInvokesOnceByDefault) { EXPECT_EQ(HostCall{}.invocations, 1u); }

// The second add of identical content finds its digest in the map and returns position 0 without
// appending a copy.
TEST(AddBlob, SameContentSharesOnePosition) {
  Application app;
  EXPECT_EQ(app.add_blob({1, 2, 3, 4}), 0u);
  EXPECT_EQ(app.add_blob({1, 2, 3, 4}), 0u);
  ASSERT_EQ(app.blobs.size(), 1u);
  const Bytes bytes{1, 2, 3, 4};
  EXPECT_EQ(app.blobs[0].bytes, bytes);
  EXPECT_EQ(app.blobs[0].digest, Sha256::of(bytes));
  ASSERT_EQ(app.blob_indices().size(), 1u);
  EXPECT_EQ(app.blob_indices().at(Sha256::of(bytes)), 0u);
}

// Worked order: {1,2,3,4} gets 0, {9} gets 1, the repeat returns 0, and {9,9} gets 2. New content
// always lands at the end, and the map agrees with the vector at every position.
TEST(AddBlob, PositionsAreDenseAndAppendOnly) {
  Application app;
  EXPECT_EQ(app.add_blob({1, 2, 3, 4}), 0u);
  EXPECT_EQ(app.add_blob({9}), 1u);
  EXPECT_EQ(app.add_blob({1, 2, 3, 4}), 0u);
  EXPECT_EQ(app.add_blob({9, 9}), 2u);
  ASSERT_EQ(app.blobs.size(), 3u);
  EXPECT_EQ(app.blobs[1].bytes, Bytes{9});
  EXPECT_EQ(app.blobs[2].bytes, (Bytes{9, 9}));
  for (std::uint64_t position = 0; position < app.blobs.size(); ++position) {
    EXPECT_EQ(app.blob_indices().at(app.blobs[position].digest), position);
  }
}

// Empty content is stored and deduplicated like any other blob: it takes position 1, and a second
// empty add returns 1 again.
TEST(AddBlob, EmptyContentIsAnOrdinaryBlob) {
  Application app;
  EXPECT_EQ(app.add_blob({7}), 0u);
  EXPECT_EQ(app.add_blob({}), 1u);
  EXPECT_EQ(app.add_blob({}), 1u);
  ASSERT_EQ(app.blobs.size(), 2u);
  EXPECT_TRUE(app.blobs[1].bytes.empty());
  EXPECT_EQ(hex_digest(app.blobs[1].digest),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// `add_blob` takes the bytes by value and moves them in; the unchanged data pointer of the 64 KiB
// buffer shows they were not copied.
TEST(AddBlob, MovesTheBytesIntoTheModel) {
  Application app;
  Bytes bytes(1 << 16, 0xab);
  const std::uint8_t* storage = bytes.data();
  app.add_blob(std::move(bytes));
  EXPECT_EQ(app.blobs.at(0).bytes.data(), storage);
}

// `add_blob` checks that the position the map gives still holds matching content. Rewriting the
// bytes in place, or clearing the vector, breaks that, and the repeated add aborts with the
// invariant message.
TEST(AddBlobDeathTest, AbortsWhenBlobsChangedBehindTheMap) {
  Application changed;
  changed.add_blob({1, 2, 3, 4});
  changed.blobs[0].bytes = {5, 6, 7, 8};
  EXPECT_DEATH(changed.add_blob({1, 2, 3, 4}), "blob store invariant violated");

  Application removed;
  removed.add_blob({1, 2, 3, 4});
  removed.blobs.clear();
  EXPECT_DEATH(removed.add_blob({1, 2, 3, 4}), "blob store invariant violated");
}

// Pushing straight into `blobs` bypasses the map, so the two blob vectors are equal while the
// models are not: equality also compares `blob_indices`.
TEST(ModelEquality, DirectlyPushedBlobIsNotInTheMap) {
  Application direct;
  direct.blobs.push_back(Blob{.digest = Sha256::of(Bytes{1, 2, 3, 4}), .bytes = {1, 2, 3, 4}});
  Application entered;
  entered.add_blob({1, 2, 3, 4});
  EXPECT_EQ(direct.blobs, entered.blobs);
  EXPECT_TRUE(direct.blob_indices().empty());
  EXPECT_NE(direct, entered);
}

// `first` maps {1} to 0 and {2} to 1, while `second` maps {2} to 0 and {1} to 1. The swap only
// reorders the vector, so the vectors match and the maps do not.
TEST(ModelEquality, MapsWithDifferentPositionsDiffer) {
  // Same blobs and same digests in the map, but the map entries were made in another
  // order by two histories, so they hold different positions.
  Application first;
  first.add_blob({1});
  first.add_blob({2});
  Application second;
  second.add_blob({2});
  second.add_blob({1});
  std::swap(second.blobs[0], second.blobs[1]);
  EXPECT_EQ(first.blobs, second.blobs);
  EXPECT_NE(first, second);
}

TEST(ModelEquality, AnySingleNestedFieldChangeMakesModelsUnequal) {
  using Mutation = std::function<void(Application&)>;
  // Each entry changes exactly one field, at every level of nesting. The indices used assume the
  // rich fixture has at least that many tiles, segments, slices, pages, calls and entry points.
  const std::vector<std::pair<std::string, Mutation>> mutations = {
      {"compiler_version", [](Application& a) { a.compiler_version += "x"; }},
      {"blob digest", [](Application& a) { a.blobs[1].digest[31] ^= 1; }},
      {"blob bytes", [](Application& a) { a.blobs[1].bytes[0] ^= 1; }},
      {"tile physical_tile", [](Application& a) { a.tiles[1].physical_tile = 6; }},
      {"tile entry_point", [](Application& a) { a.tiles[0].entry_point += 4; }},
      {"tile command_address", [](Application& a) { a.tiles[0].command_address += 4; }},
      {"tile diagnostic_address", [](Application& a) { a.tiles[0].diagnostic_address += 4; }},
      {"segment address", [](Application& a) { a.tiles[1].segments[2].address += 1; }},
      {"segment memory_size", [](Application& a) { a.tiles[1].segments[2].memory_size += 1; }},
      {"segment blob", [](Application& a) { a.tiles[1].segments[0].blob = 0; }},
      {"segment blob_offset", [](Application& a) { a.tiles[1].segments[0].blob_offset = 1; }},
      {"segment file_size", [](Application& a) { a.tiles[1].segments[0].file_size = 3; }},
      {"segment flags", [](Application& a) { a.tiles[1].segments[1].flags ^= 1; }},
      {"binding name", [](Application& a) { a.inputs[1].name = "Mask"; }},
      {"binding dtype", [](Application& a) { a.outputs[0].dtype = "f32"; }},
      {"binding shape", [](Application& a) { a.weights[0].shape[3] = 4; }},
      {"region slice tile", [](Application& a) { a.outputs[0].slices[1].tile = 0; }},
      {"region slice tile_address",
       [](Application& a) { a.weights[0].slices[1].tile_address += 4; }},
      {"region slice file_offset", [](Application& a) { a.weights[0].slices[1].file_offset = 0; }},
      {"region slice size", [](Application& a) { a.inputs[0].slices[0].size -= 1; }},
      {"startup_mark", [](Application& a) { a.host_exchange.startup_mark = 0; }},
      {"command_page", [](Application& a) { a.host_exchange.command_page = 0; }},
      {"command_offset", [](Application& a) { a.host_exchange.command_offset = 0; }},
      {"page index", [](Application& a) { a.host_exchange.pages[2].index = 8; }},
      {"page size", [](Application& a) { a.host_exchange.pages[2].size = 1; }},
      {"attach_order", [](Application& a) { a.host_exchange.attach_order.pop_back(); }},
      {"call name", [](Application& a) { a.host_exchange.calls[1].name = "walk"; }},
      {"call command", [](Application& a) { a.host_exchange.calls[1].command = 9; }},
      {"call phases", [](Application& a) { a.host_exchange.calls[1].phases = 9; }},
      {"call invocations", [](Application& a) { a.host_exchange.calls[2].invocations = 1; }},
      {"call input_batch_ends",
       [](Application& a) { a.host_exchange.calls[0].input_batch_ends = {3}; }},
      {"call output_batch_ends",
       [](Application& a) { a.host_exchange.calls[2].output_batch_ends = {2}; }},
      {"host slice page", [](Application& a) { a.host_exchange.calls[0].inputs[2].page = 0; }},
      {"host slice page_offset",
       [](Application& a) { a.host_exchange.calls[0].outputs[0].page_offset = 0; }},
      {"host slice file_offset",
       [](Application& a) { a.host_exchange.calls[2].outputs[1].file_offset = 0; }},
      {"host slice size", [](Application& a) { a.host_exchange.calls[1].outputs[0].size = 1; }},
      {"entry point name", [](Application& a) { a.entry_points[2].name.clear(); }},
      {"entry point command", [](Application& a) { a.entry_points[0].command = 7; }},
      {"entry point external_syncs", [](Application& a) { a.entry_points[1].external_syncs = 0; }},
      {"config offset", [](Application& a) { a.device_config_writes[1].offset = 8; }},
      {"config value", [](Application& a) { a.device_config_writes[2].value = 0; }},
      {"extra entry point", [](Application& a) { a.entry_points.push_back({}); }},
  };
  const Application original = zarn_test::rich_application();
  // The fixture must build the same model every time; otherwise every inequality below would hold
  // for the wrong reason.
  ASSERT_EQ(original, zarn_test::rich_application());
  for (const auto& [name, mutate] : mutations) {
    SCOPED_TRACE(name);
    // A fresh fixture for each mutation, so changes never accumulate and each one is tested alone.
    Application changed = zarn_test::rich_application();
    mutate(changed);
    EXPECT_NE(changed, original);
  }
}

// A Segment is copied by value, so editing the copy leaves the model's segment with its flags of 5
// and its address at TILE_MEMORY_BASE.
TEST(SegmentCopy, IsIndependentOfItsSource) {
  const Application app = zarn_test::sample_application();
  Segment copy = app.tiles[0].segments[0];
  EXPECT_EQ(copy, app.tiles[0].segments[0]);
  copy.flags = 6;
  copy.address += 8;
  EXPECT_EQ(app.tiles[0].segments[0].flags, 5u);
  EXPECT_EQ(app.tiles[0].segments[0].address, TILE_MEMORY_BASE);
}

// Every fixture must validate and be built through `add_blob`: the map is as large as the vector,
// each digest is the hash of its bytes, and each digest maps back to its own position.
TEST(Fixtures, AreValidAndEnteredThroughTheStore) {
  const std::vector<std::pair<std::string, Application>> models = {
      {"sample", zarn_test::sample_application()},
      {"sample round trip", zarn_test::sample_round_trip_application()},
      {"rich", zarn_test::rich_application()},
  };
  for (const auto& [name, app] : models) {
    SCOPED_TRACE(name);
    const Result<void> valid = app.validate();
    // The error is formatted only on failure, because `valid.error()` exists only then.
    EXPECT_TRUE(valid.has_value()) << (valid ? std::string() : debug_string(valid.error()));
    ASSERT_EQ(app.blob_indices().size(), app.blobs.size());
    for (std::uint64_t position = 0; position < app.blobs.size(); ++position) {
      EXPECT_EQ(app.blobs[position].digest, Sha256::of(app.blobs[position].bytes));
      EXPECT_EQ(app.blob_indices().at(app.blobs[position].digest), position);
    }
  }
  const Application sample = zarn_test::sample_application();
  // The sample holds a single blob whose bytes are `sample_blob_bytes`; the events tests rely on
  // this when blob 3 is out of range.
  ASSERT_EQ(sample.blobs.size(), 1u);
  EXPECT_EQ(sample.blobs[0].bytes, zarn_test::sample_blob_bytes());
}

}  // namespace
}  // namespace zarn_package
