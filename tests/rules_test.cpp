/*
 * Drives Application::validate through a table of single changes to one round-trip sample, each
 * paired with the exact message of the first rule it breaks, or OK for success. The cases follow
 * the groups in the order the validator reaches them: tiles present, configuration writes, tiles
 * and their segments, bindings, host page table, startup, then host calls. Many cases break two
 * rules at once to pin down which one is reported. The parameterised test also checks that
 * validation leaves the model unchanged. A last table calls validate_host_batch_ends directly with
 * slice counts no real list could reach.
 */
#include "zarn_package/rules.hpp"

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

// Extremes used to push 32-bit addresses and 64-bit offset sums past their range.
constexpr std::uint64_t U64_MAX = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint32_t U32_MAX = std::numeric_limits<std::uint32_t>::max();

// Every binding gets dtype f32 and shape {4}, so only the name and the slices vary between cases.
// The empty default for slices lets name-only cases pass the slice rules untouched.
Binding binding(std::string name, std::vector<RegionSlice> slices = {}) {
  return Binding{
      .name = std::move(name), .dtype = "f32", .shape = {4}, .slices = std::move(slices)};
}

// The file offset is fixed at 0. The size is 64-bit, so cases can pass 2^32 or more to reach the
// too-large rule.
RegionSlice slice(std::uint32_t tile, std::uint32_t tile_address, std::uint64_t size) {
  return RegionSlice{.tile = tile, .tile_address = tile_address, .file_offset = 0, .size = size};
}

// The file offset is fixed at 0. page_offset and size are both 64-bit, so their sum can wrap.
HostSlice host_slice(std::uint32_t page, std::uint64_t page_offset, std::uint64_t size) {
  return HostSlice{.page = page, .page_offset = page_offset, .file_offset = 0, .size = size};
}

// Returns a reference so cases edit segments in place. tile is a position in the vector, not a
// physical tile number, and operator[] does no bounds check, so that tile must exist.
std::vector<Segment>& segments(Application& app, std::size_t tile = 0) {
  return app.tiles[tile].segments;
}
// The sample's first host call. Cases that use it rely on the sample holding at least one call.
HostCall& call(Application& app) { return app.host_exchange.calls[0]; }

// An empty expected message means validation must succeed. The test compares strings, so this must
// be an empty string rather than a null pointer.
constexpr const char* OK = "";

// One validation case: a change to the round-trip sample (tile 0 with one segment
// 0x4c000..0x4c008 over a 4-byte blob, config write 0x4018, pages 0 (0x1000) and
// 1 (0x2000), call "batched" with 2 inputs batched [2] and 1 output batched [1]) and
// the exact message of the first broken rule, or OK.
struct RuleCase {
  // Also becomes the gtest test name, through case_name.
  const char* name;
  // Applies one change to the sample in place. It may also replace the whole model.
  std::function<void(Application&)> mutate;
  // Compared whole against PackageError::invalid, or OK.
  const char* expected;
};

// Lets gtest show a parameter by its case name rather than as the raw bytes of a struct holding a
// std::function.
void PrintTo(const RuleCase& c, std::ostream* out) { *out << c.name; }

// Built on the first call and kept for the rest of the process, so the vector that ValuesIn reads
// outlives instantiation.
const std::vector<RuleCase>& rule_cases() {
  static const std::vector<RuleCase> cases = {
      {"SampleIsValid", [](Application&) {}, OK},
      {"RichModelIsValid", [](Application& a) { a = zarn_test::rich_application(); }, OK},

      // 1. Tiles present, before anything else.
      {"DefaultModelHasNoTiles", [](Application& a) { a = Application(); },
       "application has no tiles"},
      {"NoTilesWinsOverEverything",
       [](Application& a) {
         // Each later group is broken too: a misaligned write at offset 1, an empty binding name
         // and a repeated page. The missing-tiles message still wins.
         a.tiles.clear();
         a.device_config_writes = {{.offset = 1, .value = 0}};
         a.inputs = {binding("")};
         a.host_exchange.pages.push_back(a.host_exchange.pages[0]);
       },
       "application has no tiles"},

      // 2. Device configuration writes.
      {"DuplicateConfigOffset",
       [](Application& a) {
         // Offsets must be multiples of 4 and must all differ. Different values do not save a
         // repeated offset.
         a.device_config_writes = {{.offset = 4, .value = 1}, {.offset = 4, .value = 2}};
       },
       "unaligned or duplicate device configuration write"},
      {"UnalignedConfigOffset",
       [](Application& a) { a.device_config_writes = {{.offset = 2, .value = 0}}; },
       "unaligned or duplicate device configuration write"},
      {"UnalignedHighConfigOffset",
       [](Application& a) { a.device_config_writes.push_back({.offset = 0xffffffff, .value = 0}); },
       "unaligned or duplicate device configuration write"},
      {"ConfigOffsetZeroPasses",
       [](Application& a) { a.device_config_writes = {{.offset = 0, .value = 0}}; }, OK},
      {"HighestAlignedConfigOffsetPasses",
       [](Application& a) { a.device_config_writes.push_back({.offset = 0xfffffffc, .value = 7}); },
       OK},
      {"SameValueAtDistinctOffsetsPasses",
       [](Application& a) {
         // Only offsets must be unique, so the same value may repeat at different offsets.
         a.device_config_writes = {{.offset = 0, .value = 1}, {.offset = 4, .value = 1}};
       },
       OK},
      {"ConfigBeforeTiles",
       [](Application& a) {
         // Duplicating the write and moving the segment to address 0, below the window, breaks two
         // rules. The configuration rule is checked first.
         a.device_config_writes.push_back(a.device_config_writes[0]);
         segments(a)[0].address = 0;
       },
       "unaligned or duplicate device configuration write"},

      // 3.1 Repeated tiles.
      {"DuplicatePhysicalTile",
       [](Application& a) {
         // The tile is renumbered before it is copied, so both tiles carry 3.
         a.tiles[0].physical_tile = 3;
         a.tiles.push_back(a.tiles[0]);
       },
       "duplicate physical tile 3"},
      {"DuplicateTileAfterFirstTilesInvalidSegment",
       [](Application& a) {
         a.tiles[0].physical_tile = 3;
         a.tiles.push_back(a.tiles[0]);
         // File size 9 is more than the 8 memory bytes of 0x4c000..0x4c008. Tile 0's bad segment
         // is reported before tile 1's repeated number, so tiles are checked one by one, in list
         // order, each with its own segments.
         segments(a, 0)[0].file_size = 9;
       },
       "invalid segment on tile 3"},
      {"DuplicateTileBeforeItsOwnSegments",
       [](Application& a) {
         a.tiles[0].physical_tile = 3;
         a.tiles.push_back(a.tiles[0]);
         // Here the bad segment sits on the duplicate itself, and the duplicate is reported. So a
         // tile's number is checked before its segments.
         segments(a, 1)[0].file_size = 9;
       },
       "duplicate physical tile 3"},
      {"DuplicateTileAfterFirstTilesOverlap",
       [](Application& a) {
         a.tiles[0].physical_tile = 3;
         a.tiles.push_back(a.tiles[0]);
         // The copy was taken before this push, so only tile 0 overlaps. Its overlap is reported
         // ahead of tile 1's repeated number.
         segments(a, 0).push_back(segment(0x4c004, 4));
       },
       "overlapping segments on tile 3: 0x4c000..0x4c008 and 0x4c004..0x4c008"},
      {"LaterTileNamedInMessage",
       [](Application& a) {
         // The message gives the physical tile number, 4294967295, not the tile's position 1 in
         // the list.
         a.tiles.push_back(TileImage{.physical_tile = 4294967295,
                                     .entry_point = 0,
                                     .command_address = 0,
                                     .diagnostic_address = 0,
                                     .segments = {segment(0x4c000, 8).file_size(8)}});
       },
       "invalid segment on tile 4294967295"},
      {"SameSegmentsOnDifferentTilesPass",
       [](Application& a) {
         // Identical segments on two different physical tiles pass, because overlap is judged
         // within one tile.
         a.tiles.push_back(a.tiles[0]);
         a.tiles[1].physical_tile = 1;
       },
       OK},
      {"TileWithoutSegmentsPasses",
       [](Application& a) {
         a.tiles.push_back(TileImage{.physical_tile = 2,
                                     .entry_point = 0,
                                     .command_address = 0,
                                     .diagnostic_address = 0,
                                     .segments = {}});
       },
       OK},

      // 3.2 Segments.
      {"SegmentEndOverflow", [](Application& a) { segments(a) = {segment(U32_MAX, 1)}; },
       "segment address overflow"},
      {"SegmentEndOverflowBeforeOtherTests",
       [](Application& a) {
         // 0x80000000 + 0x80000000 = 2^32, which does not fit a 32-bit end. The bad file size and
         // blob index 9 are never reported, so overflow is the first test on a segment.
         segments(a) = {segment(0x80000000, 0x80000000).file_size(0xffffffff).blob(9)};
       },
       "segment address overflow"},
      {"SegmentEndAtTopOfAddressSpaceIsOutsideWindow",
       [](Application& a) { segments(a) = {segment(U32_MAX, 0)}; }, "invalid segment on tile 0"},
      {"SegmentBelowWindow", [](Application& a) { segments(a) = {segment(0x4bfff, 1)}; },
       "invalid segment on tile 0"},
      {"EmptySegmentBelowWindow", [](Application& a) { segments(a) = {segment(0x4bfff, 0)}; },
       "invalid segment on tile 0"},
      {"SegmentEndingAtWindowEndPasses",
       [](Application& a) { segments(a) = {segment(0xe7ff8, 8)}; }, OK},
      {"SegmentOneBeyondWindowEnd", [](Application& a) { segments(a) = {segment(0xe7ff8, 9)}; },
       "invalid segment on tile 0"},
      {"EmptySegmentAtWindowEndPasses", [](Application& a) { segments(a) = {segment(0xe8000, 0)}; },
       OK},
      {"EmptySegmentAboveWindowEnd", [](Application& a) { segments(a) = {segment(0xe8004, 0)}; },
       "invalid segment on tile 0"},
      {"FileSizeBeyondMemorySize",
       [](Application& a) { segments(a) = {segment(0x4c000, 3).file_size(4)}; },
       "invalid segment on tile 0"},
      {"FileSizeEqualToMemorySizePasses",
       [](Application& a) { segments(a) = {segment(0x4c000, 4).file_size(4)}; }, OK},
      {"BlobPositionOutOfRange", [](Application& a) { segments(a)[0].blob = 1; },
       "invalid segment on tile 0"},
      {"HugeBlobPosition", [](Application& a) { segments(a)[0].blob = U64_MAX; },
       "invalid segment on tile 0"},
      {"EmptySegmentStillNeedsItsBlob",
       [](Application& a) { segments(a).push_back(segment(0x4c100, 0).blob(1)); },
       "invalid segment on tile 0"},
      {"NoBlobsMeansNoSegments", [](Application& a) { a.blobs.clear(); },
       "invalid segment on tile 0"},
      {"FileBytesAtBlobOffsetOne", [](Application& a) { segments(a)[0].blob_offset = 1; },
       "invalid segment on tile 0"},
      {"BlobOffsetSumOverflows", [](Application& a) { segments(a)[0].blob_offset = U64_MAX; },
       "invalid segment on tile 0"},
      {"TailOfBlobPasses",
       [](Application& a) { segments(a) = {segment(0x4c000, 8).file_size(1).blob_offset(3)}; }, OK},
      {"EmptySegmentAtBlobEndPasses",
       [](Application& a) { segments(a).push_back(segment(0x4c100, 0).blob_offset(4)); }, OK},
      {"EmptySegmentBeyondBlobEnd",
       [](Application& a) { segments(a).push_back(segment(0x4c100, 0).blob_offset(5)); },
       "invalid segment on tile 0"},
      {"EmptyBlobServesEmptyFileBytes",
       [](Application& a) {
         // add_blob returns the new blob's index. The segment's 0x100 memory bytes pass against an
         // empty blob, so the case expects only file bytes to be measured against the blob.
         const std::uint64_t empty = a.add_blob({});
         segments(a).push_back(segment(0x4d000, 0x100).blob(empty));
       },
       OK},

      // 3.3 Overlaps.
      {"IdenticalSegmentsOverlap", [](Application& a) { segments(a).push_back(segments(a)[0]); },
       "overlapping segments on tile 0: 0x4c000..0x4c008 and 0x4c000..0x4c008"},
      {"ShorterRangeSortsFirst",
       [](Application& a) {
         // Segments are sorted by start and then by length, shorter first. So 0x4c000..0x4c008 is
         // named before 0x4c000..0x4c010, whatever the order in the list.
         segments(a) = {segment(0x4c000, 0x10), segment(0x4c000, 8)};
       },
       "overlapping segments on tile 0: 0x4c000..0x4c008 and 0x4c000..0x4c010"},
      {"ShorterRangeSortsFirstInEitherListOrder",
       [](Application& a) {
         segments(a) = {segment(0x4c000, 8), segment(0x4c000, 0x10)};
       },
       "overlapping segments on tile 0: 0x4c000..0x4c008 and 0x4c000..0x4c010"},
      {"TouchingSegmentsPass",
       [](Application& a) {
         // Ranges are half-open: 0x4c000..0x4c010 ends where 0x4c010..0x4c020 begins, so the two
         // only touch.
         segments(a) = {segment(0x4c010, 0x10), segment(0x4c000, 0x10)};
       },
       OK},
      {"ThirdSegmentOverlapsSecond",
       [](Application& a) {
         // Sorted: 0x4c000..0x4c010, 0x4c010..0x4c020, 0x4c018..0x4c030. The first two only touch,
         // so the first clashing neighbours are the last two, named in sorted order rather than
         // list order.
         segments(a) = {segment(0x4c018, 0x18), segment(0x4c000, 0x10), segment(0x4c010, 0x10)};
       },
       "overlapping segments on tile 0: 0x4c010..0x4c020 and 0x4c018..0x4c030"},
      {"ContainedSegmentsReportTheFirstPair",
       [](Application& a) {
         // Sorted: 0x4c000..0x4c100, 0x4c010..0x4c020, 0x4c080..0x4c090. The large range clashes
         // with both others, and only the first pair in sorted order is reported.
         segments(a) = {segment(0x4c080, 0x10), segment(0x4c000, 0x100), segment(0x4c010, 0x10)};
       },
       "overlapping segments on tile 0: 0x4c000..0x4c100 and 0x4c010..0x4c020"},
      {"OverlapAtWindowEnd",
       [](Application& a) {
         // Sorted, 0xe7ff0..0xe8000 comes first. Both ranges end exactly at the window end, so
         // they pass the segment test and clash only with each other.
         segments(a) = {segment(0xe7ff8, 8), segment(0xe7ff0, 0x10)};
       },
       "overlapping segments on tile 0: 0xe7ff0..0xe8000 and 0xe7ff8..0xe8000"},
      {"EmptySegmentInsideAnotherPasses",
       [](Application& a) { segments(a).push_back(segment(0x4c004, 0)); }, OK},
      {"EmptySegmentsAtOneAddressPass",
       [](Application& a) {
         // Zero-length ranges clash with nothing, whether inside a sample segment or with each
         // other at one address.
         segments(a).push_back(segment(0x4c004, 0));
         segments(a).push_back(segment(0x4c004, 0));
       },
       OK},
      {"SegmentTestsRunBeforeOverlap",
       [](Application& a) {
         // This adds an overlap (0x4c004..0x4c00c against the sample) and a segment with 3 file
         // bytes in 2 memory bytes. The per-segment rule wins, so every segment of a tile is
         // checked before any overlap.
         segments(a).push_back(segment(0x4c004, 8));
         segments(a).push_back(segment(0x4d000, 2).file_size(3));
       },
       "invalid segment on tile 0"},

      // 4. Bindings.
      {"BindingsAfterTiles",
       [](Application& a) {
         // The empty binding name would fail group 4, but file size 9 over 8 memory bytes is
         // reported first.
         a.inputs = {binding("")};
         segments(a)[0].flags = 1;
         segments(a)[0].file_size = 9;
       },
       "invalid segment on tile 0"},
      {"EmptyBindingName", [](Application& a) { a.inputs = {binding("")}; },
       "empty or duplicate binding "},
      {"OutputWithAnInputsName",
       [](Application& a) {
         // Names must be unique across inputs, outputs and weights together. The message adds the
         // offending name as it stands.
         a.inputs = {binding("x")};
         a.outputs = {binding("x")};
       },
       "empty or duplicate binding x"},
      {"WeightWithAnInputsName",
       [](Application& a) {
         // Quotes, spaces and colons stay in the name and in the message unchanged.
         a.inputs = {binding("tensor:0 \"q\"")};
         a.weights = {binding("w"), binding("tensor:0 \"q\"")};
       },
       "empty or duplicate binding tensor:0 \"q\""},
      {"DuplicateWithinOneList",
       [](Application& a) {
         a.weights = {binding("w"), binding("w")};
       },
       "empty or duplicate binding w"},
      {"NamesDifferingInCasePass",
       [](Application& a) {
         // Names are compared exactly, so a difference in case alone is enough.
         a.inputs = {binding("x")};
         a.outputs = {binding("X")};
       },
       OK},
      {"BindingWithoutSlicesPasses", [](Application& a) { a.inputs = {binding("x")}; }, OK},
      {"SliceTooLarge",
       [](Application& a) { a.inputs = {binding("x", {slice(0, 0x4c000, 1ULL << 32)})}; },
       "binding x slice is too large"},
      {"SliceOfMaximumSizeOverflows",
       [](Application& a) { a.inputs = {binding("x", {slice(0, 0x4c000, 0xffffffff)})}; },
       "binding address overflow"},
      {"SliceEndOverflows",
       [](Application& a) { a.inputs = {binding("x", {slice(0, 0xffffffff, 1)})}; },
       "binding address overflow"},
      {"SliceOnUnknownTile",
       [](Application& a) { a.outputs = {binding("y", {slice(1, 0x4c000, 4)})}; },
       "binding y references invalid tile memory"},
      {"SliceBelowWindow",
       [](Application& a) { a.weights = {binding("w", {slice(0, 0x4bfff, 1)})}; },
       "binding w references invalid tile memory"},
      {"SliceBeyondWindowEnd",
       [](Application& a) { a.weights = {binding("w", {slice(0, 0xe7fff, 2)})}; },
       "binding w references invalid tile memory"},
      {"SliceEndingAtWindowEndPasses",
       [](Application& a) { a.weights = {binding("w", {slice(0, 0xe7ffe, 2)})}; }, OK},
      {"EmptySliceAtWindowEndPasses",
       [](Application& a) { a.outputs = {binding("y", {slice(0, 0xe8000, 0)})}; }, OK},
      {"SliceOverlappingSegmentPasses",
       [](Application& a) {
         // Neither overlap with a segment nor overlap between two bindings' slices is rejected.
         a.inputs = {binding("x", {slice(0, 0x4c000, 8)}), binding("z", {slice(0, 0x4c000, 8)})};
       },
       OK},
      {"NameTestedBeforeSlices",
       [](Application& a) {
         a.inputs = {binding("x")};
         // The slice breaks several rules at once (tile 9, size 2^40), yet the repeated name is
         // reported. So a binding's name is checked before its slices.
         a.outputs = {binding("x", {slice(9, 0, 1ULL << 40)})};
       },
       "empty or duplicate binding x"},
      {"EarlierBindingsSliceBeforeLaterName",
       [](Application& a) {
         // The second slice names tile 9, which the sample lacks. It is reported before the later
         // weight's empty name, so each binding is checked whole, name then slices, before the
         // next one.
         a.inputs = {binding("x", {slice(0, 0x4c000, 4), slice(9, 0x4c000, 4)})};
         a.weights = {binding("")};
       },
       "binding x references invalid tile memory"},

      // 5. Host page table, after bindings.
      {"DefaultHostExchangePasses", [](Application& a) { a.host_exchange = HostExchange{}; }, OK},
      {"DuplicatePageIndex", [](Application& a) { a.host_exchange.pages[1].index = 0; },
       "invalid host page table"},
      {"PageTableAfterBindings",
       [](Application& a) {
         // A repeated page index loses to the empty binding name, because bindings come before the
         // page table.
         a.host_exchange.pages[1].index = 0;
         a.inputs = {binding("")};
       },
       "empty or duplicate binding "},
      {"AttachOrderNamesMissingPage",
       [](Application& a) {
         // attach_order may name only pages that exist, and the sample has no page 5.
         a.host_exchange.attach_order = {0, 5};
       },
       "invalid host page table"},
      {"AttachOrderRepeatingAPagePasses",
       [](Application& a) {
         // A page may appear more than once in attach_order.
         a.host_exchange.attach_order = {1, 1};
       },
       OK},
      {"EmptyAttachOrderPasses", [](Application& a) { a.host_exchange.attach_order.clear(); }, OK},
      {"PageOfSizeZeroPasses",
       [](Application& a) { a.host_exchange.pages.push_back({.index = 9, .size = 0}); }, OK},

      // 6. Startup, only with calls.
      {"MissingCommandPageWithoutCallsPasses",
       [](Application& a) {
         // With no calls the startup rule is skipped. A missing command page and an offset that
         // would wrap are then both accepted.
         a.host_exchange.calls.clear();
         a.host_exchange.command_page = 9;
         a.host_exchange.command_offset = U64_MAX;
       },
       OK},
      {"MissingCommandPage", [](Application& a) { a.host_exchange.command_page = 9; },
       "invalid host startup protocol"},
      {"CommandWordEndingAtPageEndPasses",
       [](Application& a) { a.host_exchange.command_offset = 0x1000 - 4; }, OK},
      {"CommandWordBeyondPageEnd",
       [](Application& a) { a.host_exchange.command_offset = 0x1000 - 3; },
       "invalid host startup protocol"},
      {"CommandPageTooSmall", [](Application& a) { a.host_exchange.pages[0].size = 3; },
       "invalid host startup protocol"},
      {"CommandOffsetSumOverflows",
       [](Application& a) { a.host_exchange.command_offset = U64_MAX - 3; },
       "invalid host startup protocol"},
      {"PageTableBeforeStartup",
       [](Application& a) {
         // Both the attach order and the command page are broken. The page-table message comes
         // first.
         a.host_exchange.attach_order.push_back(5);
         a.host_exchange.command_page = 9;
       },
       "invalid host page table"},
      {"StartupBeforeCalls",
       [](Application& a) {
         // Startup is checked before the calls, so the missing command page beats zero
         // invocations.
         a.host_exchange.command_page = 9;
         call(a).invocations = 0;
       },
       "invalid host startup protocol"},

      // 7. Host calls.
      {"NoInvocationsBeforeBatchEnds",
       [](Application& a) {
         // The invocation count is checked before the batch ends, whose {0} would also fail.
         call(a).invocations = 0;
         call(a).input_batch_ends = {0};
       },
       "host call batched has no invocations"},
      {"EmptyCallNameWithoutInvocations",
       [](Application& a) {
         // The name is placed in the message as it stands, so an empty name leaves two spaces.
         call(a).name.clear();
         call(a).invocations = 0;
       },
       "host call  has no invocations"},
      {"InputBatchesCoverTooFew", [](Application& a) { call(a).input_batch_ends = {1}; },
       "host call batched input batches cover 1 of 2 slices"},
      {"InputBatchBoundaryZero", [](Application& a) { call(a).input_batch_ends = {0}; },
       "host call batched has invalid input batch boundary 0"},
      {"InputBatchBoundaryRepeated",
       [](Application& a) {
         // Boundaries must rise strictly. The repeated value is the one named.
         call(a).input_batch_ends = {1, 1};
       },
       "host call batched has invalid input batch boundary 1"},
      {"InputBatchBoundaryBeyondSlices",
       [](Application& a) {
         // No boundary may exceed the slice count, which is 2 inputs here.
         call(a).input_batch_ends = {1, 3};
       },
       "host call batched has invalid input batch boundary 3"},
      {"InputBatchBoundaryFalling",
       [](Application& a) {
         // The falling boundary 1 is named, not the valid 2 before it.
         call(a).input_batch_ends = {2, 1};
       },
       "host call batched has invalid input batch boundary 1"},
      {"TwoInputBatchesPass",
       [](Application& a) {
         // The batches hold one input each, and the last boundary equals the slice count of 2, so
         // every slice is covered. A last boundary of 1, as in {1} above, covers only 1 of 2.
         call(a).input_batch_ends = {1, 2};
       },
       OK},
      {"UnbatchedCallPasses",
       [](Application& a) {
         // Empty boundary lists are accepted whatever the number of slices.
         call(a).input_batch_ends.clear();
         call(a).output_batch_ends.clear();
       },
       OK},
      {"OutputBatchEndWithoutOutputs",
       [](Application& a) {
         // With no outputs the count is 0, so any boundary is too large.
         call(a).outputs.clear();
         call(a).output_batch_ends = {1};
       },
       "host call batched has invalid output batch boundary 1"},
      {"OutputBatchesCoverTooFew",
       [](Application& a) { call(a).outputs.push_back(host_slice(1, 0, 1)); },
       "host call batched output batches cover 1 of 2 slices"},
      {"InputBatchesBeforeOutputBatches",
       [](Application& a) {
         // Both lists are broken. Input batches are checked before output batches.
         call(a).output_batch_ends = {0};
         call(a).input_batch_ends = {1};
       },
       "host call batched input batches cover 1 of 2 slices"},
      {"BatchEndsBeforeSlices",
       [](Application& a) {
         // Boundary 7 is more than the single output. Batch ends are checked before the slices'
         // pages.
         call(a).output_batch_ends = {7};
         call(a).inputs[0].page = 9;
       },
       "host call batched has invalid output batch boundary 7"},
      {"SliceOnMissingPage", [](Application& a) { call(a).outputs[0].page = 9; },
       "host call batched references missing page"},
      {"SliceEndingAtPageEndPasses",
       [](Application& a) { call(a).inputs[1] = host_slice(1, 0x1ff0, 0x10); }, OK},
      {"SliceBeyondPageEnd",
       [](Application& a) { call(a).inputs[1] = host_slice(1, 0x1ff0, 0x11); },
       "host call batched exceeds page bounds"},
      {"SliceSumOverflows", [](Application& a) { call(a).outputs[0] = host_slice(1, U64_MAX, 2); },
       "host call batched exceeds page bounds"},
      {"EmptySliceOnEmptyPagePasses",
       [](Application& a) {
         // 0 + 0 <= 0, so an empty slice fits a page of size 0.
         a.host_exchange.pages.push_back({.index = 4, .size = 0});
         call(a).outputs[0] = host_slice(4, 0, 0);
       },
       OK},
      {"InputSlicesBeforeOutputSlices",
       [](Application& a) {
         // Input slice 1 overruns its page and is reported ahead of the output's missing page 9,
         // so inputs are checked before outputs.
         call(a).outputs[0].page = 9;
         call(a).inputs[1].size = 0x2000;
       },
       "host call batched exceeds page bounds"},
      {"FirstCallBeforeSecond",
       [](Application& a) {
         // The copy becomes a second call with zero invocations. The first call's missing page is
         // still reported, so calls are checked in list order.
         HostCall late = call(a);
         late.name = "late";
         late.invocations = 0;
         a.host_exchange.calls.push_back(late);
         call(a).inputs[0].page = 9;
       },
       "host call batched references missing page"},
      {"SecondCallNamedInMessage",
       [](Application& a) {
         // The message names the call that fails, here the second one.
         HostCall late = call(a);
         late.name = "late";
         late.invocations = 0;
         a.host_exchange.calls.push_back(late);
       },
       "host call late has no invocations"},
      {"RepeatedAndEmptyCallNamesPass",
       [](Application& a) {
         // Call names need not be unique or non-empty.
         a.host_exchange.calls.push_back(call(a));
         HostCall unnamed = call(a);
         unnamed.name.clear();
         a.host_exchange.calls.push_back(unnamed);
       },
       OK},
      {"EntryPointsAreNotExamined",
       [](Application& a) {
         // Empty and repeated entry-point names and the largest external_syncs are all accepted.
         a.entry_points = {{.name = "", .command = 0, .external_syncs = 0},
                           {.name = "", .command = 0, .external_syncs = U32_MAX}};
       },
       OK},
  };
  return cases;
}

class ValidateTest : public ::testing::TestWithParam<RuleCase> {};

TEST_P(ValidateTest, FirstBrokenRuleDecidesTheMessage) {
  Application app = zarn_test::sample_round_trip_application();
  GetParam().mutate(app);
  // The copy is taken after the change and before validation. The last check then shows that
  // validate leaves the model unchanged, on success and on failure.
  const Application before = app;
  const Result<void> result = app.validate();
  const std::string expected = GetParam().expected;
  if (expected.empty()) {
    // gtest evaluates the streamed message only when the expectation fails. So result.error() is
    // read only when there is an error.
    EXPECT_TRUE(result.has_value()) << debug_string(result.error());
  } else {
    // ASSERT ends the test here, so error() is never read on a success.
    ASSERT_FALSE(result.has_value());
    // Compares the whole error, kind and exact text together.
    EXPECT_EQ(result.error(), PackageError::invalid(expected)) << debug_string(result.error());
  }
  EXPECT_EQ(app, before);  // validation only reads
}

// gtest uses this as the test name, so case names must be unique and contain only letters, digits
// and underscores.
std::string case_name(const ::testing::TestParamInfo<RuleCase>& test) { return test.param.name; }

INSTANTIATE_TEST_SUITE_P(Rules, ValidateTest, ::testing::ValuesIn(rule_cases()), case_name);

// Calls the batch-end rule directly with the label "output". The slice count is a plain 64-bit
// number, so it can reach values like 2^40.
TEST(ValidateHostBatchEnds, DirectCalls) {
  // Only the name is set, and messages show it as n.
  HostCall named;
  named.name = "n";
  struct Case {
    std::vector<std::uint32_t> ends;
    std::uint64_t slice_count;
    const char* expected;
  };
  // {U32_MAX} against 2^32 slices shows the count is compared in 64 bits: 4294967295 falls one
  // short of 4294967296. {3, 5} against 2^40 passes the boundary checks but covers only 5. {1, 2,
  // 2} fails on the repeat before coverage is checked.
  const std::vector<Case> cases = {
      {{}, 0, OK},
      {{}, 1ULL << 40, OK},
      {{1}, 0, "host call n has invalid output batch boundary 1"},
      {{U32_MAX}, U32_MAX, OK},
      {{U32_MAX}, 1ULL << 32, "host call n output batches cover 4294967295 of 4294967296 slices"},
      {{3, 5}, 1ULL << 40, "host call n output batches cover 5 of 1099511627776 slices"},
      {{1, 2, 2}, 3, "host call n has invalid output batch boundary 2"},
  };
  for (const Case& c : cases) {
    // Labels a failure with its ends and slice count, since every row runs inside one test.
    SCOPED_TRACE(::testing::PrintToString(c.ends) + " of " + std::to_string(c.slice_count));
    const Result<void> result = validate_host_batch_ends(named, "output", c.ends, c.slice_count);
    if (std::string(c.expected).empty()) {
      EXPECT_TRUE(result.has_value()) << debug_string(result.error());
    } else {
      // The first unexpected success ends the whole test, so later rows do not run.
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), PackageError::invalid(c.expected));
    }
  }
}

}  // namespace
}  // namespace zarn_package
