/*
 * Tests the SHA-256 implementation against published vectors and chunked feeding, and also the hex
 * and length-prefix helpers. It then checks Application::build_digest against byte feeds spelled
 * out by hand. The Encoding builder writes u32 and u64 values little-endian, texts as a u64 byte
 * length followed by their bytes, and digests as raw bytes. Each build-digest test assembles the
 * expected feed in the recipe's order and compares SHA-256 of it with build_digest. The last test
 * changes one field or order of a rich fixture at a time and requires the digest to change.
 */
#include "zarn_package/digest.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <numeric>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/model_fixtures.hpp"
#include "zarn_package/model.hpp"

namespace zarn_package {
namespace {

using Bytes = std::vector<std::uint8_t>;

// This copies the text's bytes as they are, with no terminator, so ascii("abc") is exactly three
// bytes.
Bytes ascii(std::string_view text) { return Bytes(text.begin(), text.end()); }

// --- SHA-256 -------------------------------------------------------------------------

TEST(Sha256, PublishedVectors) {
  struct Case {
    Bytes input;
    std::string hex;
  };
  const std::vector<Case> cases = {
      {{}, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {ascii("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {ascii("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {Bytes(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  // Each vector is checked both one-shot and through a single update followed by finalize. The
  // empty vector is included, so finalize must also work when nothing was fed.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hex);
    EXPECT_EQ(hex_digest(Sha256::of(c.input)), c.hex);
    Sha256 incremental;
    incremental.update(c.input);
    EXPECT_EQ(hex_digest(incremental.finalize()), c.hex);
  }
}

// Feeds the same 5000 bytes in repeating chunk patterns until they run out; the result must equal
// the one-shot digest whatever the boundaries.
TEST(Sha256, IncrementalEqualsOneShotAcrossBufferBoundaries) {
  const Bytes data = zarn_test::incompressible_bytes(5000, 7);
  const Digest expected = Sha256::of(data);
  // Chunk patterns around the internal buffer's size and the 64-byte block size,
  // mixing small writes that gather with large ones that pass straight through.
  const std::vector<std::vector<std::size_t>> patterns = {
      {1},      {3},
      {4, 8},   {63},
      {64},     {65},
      {255},    {256},
      {257},    {4, 4, 8, 300, 1, 255, 2, 1000},
      {255, 1}, {250, 10, 250, 10},
      {5000},   {0, 7, 0, 513},
  };
  for (const auto& pattern : patterns) {
    SCOPED_TRACE(::testing::PrintToString(pattern));
    Sha256 hash;
    std::size_t offset = 0;
    for (std::size_t step = 0; offset < data.size(); ++step) {
      // The step index cycles through the pattern, so {4, 8} writes 4, 8, 4, 8 and so on, and the
      // last chunk is clipped to what is left. Zero entries feed empty spans, and each pattern
      // needs a nonzero entry for the loop to end.
      const std::size_t size = std::min(pattern[step % pattern.size()], data.size() - offset);
      hash.update(std::span(data).subspan(offset, size));
      offset += size;
    }
    EXPECT_EQ(hash.finalize(), expected);
  }
}

// Text updates must feed the same bytes as a byte vector, and two updates must hash like one
// update of the joined text.
TEST(Sha256, TextAndByteUpdatesAgree) {
  Sha256 text;
  text.update(std::string_view("hello "));
  text.update(std::string_view("world"));
  EXPECT_EQ(text.finalize(), Sha256::of(ascii("hello world")));
}

// Each byte becomes two lowercase hex digits, high nibble first, with leading zeros kept: 0x0a
// gives "0a" and 0xf0 gives "f0". That makes each result 64 characters long.
TEST(HexDigest, HighNibbleFirstWithLeadingZeros) {
  Digest counting{};
  std::iota(counting.begin(), counting.end(), std::uint8_t{0});
  EXPECT_EQ(hex_digest(counting),
            "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  EXPECT_EQ(hex_digest(Digest{}), std::string(64, '0'));
  Digest leading{};
  leading[0] = 0x0a;
  leading[31] = 0xf0;
  const std::string text = hex_digest(leading);
  EXPECT_EQ(text.substr(0, 2), "0a");
  EXPECT_EQ(text.substr(62), "f0");
  Digest high{};
  high.fill(0xff);
  EXPECT_EQ(hex_digest(high), std::string(64, 'f'));
}

// hash_string feeds the text's byte count as a little-endian u64 and then its bytes. hash_len
// feeds its u64 least significant byte first, so 0x0102030405060708 goes in as 08 07 06 05 04 03
// 02 01.
TEST(HashHelpers, FeedLittleEndianLengthsAndByteLengths) {
  Sha256 string_hash;
  hash_string(string_hash, "abc");
  EXPECT_EQ(string_hash.finalize(), Sha256::of(Bytes{3, 0, 0, 0, 0, 0, 0, 0, 'a', 'b', 'c'}));

  Sha256 len_hash;
  hash_len(len_hash, 0x0102030405060708);
  EXPECT_EQ(len_hash.finalize(), Sha256::of(Bytes{8, 7, 6, 5, 4, 3, 2, 1}));

  Sha256 utf8_hash;
  hash_string(utf8_hash, "\xc3\xa9");  // one character, two bytes
  EXPECT_EQ(utf8_hash.finalize(), Sha256::of(Bytes{2, 0, 0, 0, 0, 0, 0, 0, 0xc3, 0xa9}));
}

// --- build digest against encodings written out by hand -----------------------------

// The default model's 135 bytes, item by item.
// clang-format off
const Bytes DEFAULT_ENCODING = {
    0x02, 0x00, 0x00, 0x00,                                      // schema version
    0x06, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,              // target length
    'z', 'a', 'r', 'n', '2', '1',                                // target
    0x00, 0xc0, 0x04, 0x00,                                      // tile memory base
    0x00, 0xc0, 0x09, 0x00,                                      // tile memory size
    0x05, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,              // compiler version length
    '0', '.', '1', '.', '0',                                     // compiler version
    0, 0, 0, 0, 0, 0, 0, 0,                                      // blobs
    0, 0, 0, 0, 0, 0, 0, 0,                                      // tiles
    0, 0, 0, 0, 0, 0, 0, 0,                                      // inputs
    0, 0, 0, 0, 0, 0, 0, 0,                                      // outputs
    0, 0, 0, 0, 0, 0, 0, 0,                                      // weights
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,              // startup mark, page, offset
    0, 0, 0, 0, 0, 0, 0, 0,                                      // pages
    0, 0, 0, 0, 0, 0, 0, 0,                                      // attach order
    0, 0, 0, 0, 0, 0, 0, 0,                                      // calls
    0, 0, 0, 0, 0, 0, 0, 0,                                      // entry points
    0, 0, 0, 0, 0, 0, 0, 0,                                      // device config writes
};
// clang-format on

// Writes encoding items the way the recipe names them.
class Encoding {
 public:
  // Writes least significant byte first, so u32(0x4c000) appends 00 c0 04 00, as in the tile
  // memory base line of DEFAULT_ENCODING.
  Encoding& u32(std::uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    return *this;
  }
  Encoding& u64(std::uint64_t v) {
    for (int i = 0; i < 8; ++i) bytes_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    return *this;
  }
  // A length is fed as a plain u64. It has its own name so the chains below read like the recipe.
  Encoding& len(std::uint64_t n) { return u64(n); }
  Encoding& raw(std::string_view text) {
    bytes_.insert(bytes_.end(), text.begin(), text.end());
    return *this;
  }
  // A text is fed as its byte length followed by its bytes, so str("zarn21") gives 06, then seven
  // zero bytes, then the six letters.
  Encoding& str(std::string_view text) { return len(text.size()).raw(text); }
  // A digest is fed as its 32 raw bytes, with no length before it.
  Encoding& digest(const Digest& d) {
    bytes_.insert(bytes_.end(), d.begin(), d.end());
    return *this;
  }
  // Steps 1 to 5: the constants and the compiler version.
  Encoding& header(std::string_view compiler_version = "0.1.0") {
    // Writes schema version 2, the target text, the tile memory base and size, and then the
    // compiler version. For "0.1.0" this is 4 + 14 + 4 + 4 + 13 = 39 bytes, and the compiler
    // version's length starts at byte 26.
    return u32(2).str("zarn21").u32(0x4c000).u32(0x9c000).str(compiler_version);
  }
  const Bytes& bytes() const { return bytes_; }

 private:
  Bytes bytes_;
};

// The count is 135 = 39 header bytes + 40 for five list lengths (blobs, tiles, inputs, outputs,
// weights) + 16 for the u32 startup mark, u32 command page and u64 command offset + 40 for five
// more lengths (pages, attach order, calls, entry points, config writes).
TEST(BuildDigest, DefaultModelFeedsExactly135Bytes) {
  ASSERT_EQ(DEFAULT_ENCODING.size(), 135u);
  EXPECT_EQ(Application().build_digest(), Sha256::of(DEFAULT_ENCODING));
  Encoding written;
  written.header().len(0).len(0).len(0).len(0).len(0);
  written.u32(0).u32(0).u64(0).len(0).len(0).len(0).len(0).len(0);
  EXPECT_EQ(written.bytes(), DEFAULT_ENCODING);
}

// A model whose only non-default part is one host call.
Application with_call(HostCall call) {
  Application app;
  app.host_exchange.calls.push_back(std::move(call));
  return app;
}

// This call has two inputs and no outputs. Its nonzero command, phases and invocations show where
// each field sits in the feed.
HostCall two_input_call() {
  HostCall call;
  call.name = "c";
  call.command = 1;
  call.phases = 2;
  call.invocations = 3;
  call.inputs = {HostSlice{.page = 7, .page_offset = 8, .file_offset = 9, .size = 10},
                 HostSlice{.page = 11, .page_offset = 12, .file_offset = 13, .size = 14}};
  return call;
}

// Everything up to and including the call's output slices (none).
Encoding two_input_call_prefix() {
  // Writes the header, five empty lists, a zeroed host-exchange header, and empty pages and attach
  // order. Then comes a calls list of one, holding the name, command, phases and invocations. Each
  // input slice follows as a u32 page and three u64s (page_offset, file_offset, size), 28 bytes in
  // all, and the output list is empty. The batch block and the later lists are left to each test.
  Encoding e;
  e.header().len(0).len(0).len(0).len(0).len(0);
  e.u32(0).u32(0).u64(0).len(0).len(0).len(1);
  e.str("c").u32(1).u32(2).u32(3);  // invocations before the slice lists
  e.len(2).u32(7).u64(8).u64(9).u64(10).u32(11).u64(12).u64(13).u64(14);
  e.len(0);
  return e;
}

// Without batch ends, the call feeds no label and no lengths for them. The next bytes are already
// the entry-point and config-write lengths.
TEST(BuildDigest, HostCallWithoutBatchEndsFeedsNothingForThem) {
  Encoding expected = two_input_call_prefix();
  expected.len(0).len(0);  // entry points, device config writes
  EXPECT_EQ(with_call(two_input_call()).build_digest(), Sha256::of(expected.bytes()));
}

// When a call has batch ends, the label "host-batches" is fed raw, without a length. Both lists
// follow, each as a length and u32 entries, even when one of them is empty.
TEST(BuildDigest, HostCallWithBatchEndsFeedsTheLabelledBlock) {
  HostCall call = two_input_call();
  call.input_batch_ends = {2};
  Encoding expected = two_input_call_prefix();
  expected.raw("host-batches").len(1).u32(2).len(0);
  expected.len(0).len(0);
  EXPECT_EQ(with_call(call).build_digest(), Sha256::of(expected.bytes()));

  HostCall outputs_only = two_input_call();
  outputs_only.output_batch_ends = {5, 6};
  Encoding expected_outputs = two_input_call_prefix();
  expected_outputs.raw("host-batches").len(0).len(2).u32(5).u32(6);
  expected_outputs.len(0).len(0);
  EXPECT_EQ(with_call(outputs_only).build_digest(), Sha256::of(expected_outputs.bytes()));
}

// An external_syncs of 0 feeds nothing. A nonzero value feeds the raw label "external-syncs" and
// then the u32, right after that entry's command.
TEST(BuildDigest, EntryPointExternalSyncsOnlyWhenNonZero) {
  Application app;
  app.entry_points = {EntryPoint{.name = "main", .command = 1, .external_syncs = 0},
                      EntryPoint{.name = "sync", .command = 2, .external_syncs = 3}};
  Encoding expected;
  expected.header().len(0).len(0).len(0).len(0).len(0);
  expected.u32(0).u32(0).u64(0).len(0).len(0).len(0);
  expected.len(2).str("main").u32(1);
  expected.str("sync").u32(2).raw("external-syncs").u32(3);
  expected.len(0);
  EXPECT_EQ(app.build_digest(), Sha256::of(expected.bytes()));
}

// Texts enter by byte count, not character count: the one-character "\xc3\xa9" feeds length 2. A
// binding feeds its name, its dtype, its shape as a length and u32 dimensions, and its slices as
// u32 tile, u32 tile_address, u64 file_offset and u64 size.
TEST(BuildDigest, TextsEnterByTheirByteLength) {
  Application app;
  app.compiler_version = "\xc3\xa9";
  app.weights = {
      Binding{.name = "\xc3\xa9",
              .dtype = "f32",
              .shape = {3, 0x01020304},
              .slices = {RegionSlice{.tile = 1, .tile_address = 2, .file_offset = 3, .size = 4}}}};
  Encoding expected;
  expected.header("\xc3\xa9").len(0).len(0).len(0).len(0);
  expected.len(1).str("\xc3\xa9").str("f32").len(2).u32(3).u32(0x01020304);
  expected.len(1).u32(1).u32(2).u64(3).u64(4);
  expected.u32(0).u32(0).u64(0).len(0).len(0).len(0).len(0).len(0);
  ASSERT_EQ(expected.bytes()[26], 2u);  // LEN 2 of the two-byte compiler version
  EXPECT_EQ(app.build_digest(), Sha256::of(expected.bytes()));
}

// The round-trip sample is written out field by field. Blobs enter as their digests, and a tile as
// its physical tile and three addresses followed by its segments. Each segment is a u32 address,
// u32 memory_size, u64 blob, u64 blob_offset, u32 file_size and u32 flags. Pages are a u32 index
// and u64 size, and a config write is a u32 offset and a u32 value.
TEST(BuildDigest, RoundTripSampleWrittenOutWhole) {
  const Application app = zarn_test::sample_round_trip_application();
  Encoding expected;
  expected.header();
  expected.len(1).digest(Sha256::of(zarn_test::sample_blob_bytes()));
  expected.len(1).u32(0).u32(0x4c000).u32(0x4c100).u32(0x4c200);
  expected.len(1).u32(0x4c000).u32(8).u64(0).u64(0).u32(4).u32(5);
  expected.len(0).len(0).len(0);
  expected.u32(1).u32(0).u64(0);
  expected.len(2).u32(0).u64(0x1000).u32(1).u64(0x2000);
  expected.len(2).u32(0).u32(1);
  expected.len(1).str("batched").u32(2).u32(4).u32(1);
  expected.len(2).u32(1).u64(0).u64(0).u64(16).u32(1).u64(0x1000).u64(16).u64(16);
  expected.len(1).u32(1).u64(0).u64(0).u64(32);
  expected.raw("host-batches").len(1).u32(2).len(1).u32(1);
  expected.len(0);
  expected.len(1).u32(0x4018).u32(0xc000000d);
  EXPECT_EQ(app.build_digest(), Sha256::of(expected.bytes()));
}

// Only a blob's stored digest enters the feed, never its bytes, so editing the bytes without the
// digest leaves build_digest unchanged. The pushed blob and the added one compare unequal, so
// equality covers the blob map, yet their digests match.
TEST(BuildDigest, BlobsEnterByTheirStoredDigestOnly) {
  const Application original = zarn_test::rich_application();
  Application bytes_changed = original;
  bytes_changed.blobs[1].bytes.assign(3, 0xee);
  EXPECT_EQ(bytes_changed.build_digest(), original.build_digest());

  Application digest_changed = original;
  digest_changed.blobs[1].digest[0] ^= 0x80;
  EXPECT_NE(digest_changed.build_digest(), original.build_digest());

  // The private map does not enter: a blob pushed directly hashes like one added.
  Application direct;
  direct.blobs.push_back(Blob{.digest = Sha256::of(Bytes{1}), .bytes = {1}});
  Application added;
  added.add_blob({1});
  ASSERT_NE(direct, added);
  EXPECT_EQ(direct.build_digest(), added.build_digest());
}

// Each mutation changes one field, order or list membership of rich_application, and each must
// change the digest. The high-bits cases show that u64 fields are fed whole rather than cut to 32
// bits. The moves between inputs and outputs, and between batch directions, show that list
// boundaries count.
TEST(BuildDigest, EveryFieldAndEveryOrderCounts) {
  using Mutation = std::function<void(Application&)>;
  const std::vector<std::pair<std::string, Mutation>> mutations = {
      {"swap tiles", [](Application& a) { std::swap(a.tiles[0], a.tiles[1]); }},
      {"swap segments",
       [](Application& a) { std::swap(a.tiles[1].segments[0], a.tiles[1].segments[1]); }},
      {"swap blobs", [](Application& a) { std::swap(a.blobs[0], a.blobs[1]); }},
      {"swap bindings", [](Application& a) { std::swap(a.inputs[0], a.inputs[1]); }},
      {"input becomes output",
       [](Application& a) {
         a.outputs.push_back(a.inputs.back());
         a.inputs.pop_back();
       }},
      {"swap pages",
       [](Application& a) { std::swap(a.host_exchange.pages[0], a.host_exchange.pages[1]); }},
      {"swap calls",
       [](Application& a) { std::swap(a.host_exchange.calls[0], a.host_exchange.calls[1]); }},
      {"swap config writes",
       [](Application& a) { std::swap(a.device_config_writes[0], a.device_config_writes[1]); }},
      {"swap entry points",
       [](Application& a) { std::swap(a.entry_points[0], a.entry_points[1]); }},
      {"compiler_version", [](Application& a) { a.compiler_version.clear(); }},
      {"tile physical_tile", [](Application& a) { a.tiles[2].physical_tile = 10; }},
      {"tile entry_point", [](Application& a) { a.tiles[2].entry_point = 0; }},
      {"tile command_address", [](Application& a) { a.tiles[2].command_address = 0; }},
      {"tile diagnostic_address", [](Application& a) { a.tiles[2].diagnostic_address = 0; }},
      {"segment address", [](Application& a) { a.tiles[0].segments[2].address = 0x4c804; }},
      {"segment memory_size", [](Application& a) { a.tiles[0].segments[1].memory_size = 0x100; }},
      {"segment blob high bits", [](Application& a) { a.tiles[0].segments[0].blob |= 1ULL << 32; }},
      {"segment blob_offset high bits",
       [](Application& a) { a.tiles[0].segments[0].blob_offset |= 1ULL << 40; }},
      {"segment file_size", [](Application& a) { a.tiles[0].segments[1].file_size = 0x80; }},
      {"segment flags", [](Application& a) { a.tiles[0].segments[1].flags = 0; }},
      {"binding name", [](Application& a) { a.inputs[1].name = "masks"; }},
      {"binding dtype", [](Application& a) { a.inputs[1].dtype = "i8"; }},
      {"binding shape", [](Application& a) { a.inputs[1].shape = {0}; }},
      {"slice tile", [](Application& a) { a.outputs[0].slices[0].tile = 0; }},
      {"slice tile_address", [](Application& a) { a.outputs[0].slices[0].tile_address += 4; }},
      {"slice file_offset high bits",
       [](Application& a) { a.outputs[0].slices[0].file_offset |= 1ULL << 63; }},
      {"slice size", [](Application& a) { a.outputs[0].slices[0].size = 0; }},
      {"startup_mark", [](Application& a) { a.host_exchange.startup_mark = 0; }},
      {"command_page", [](Application& a) { a.host_exchange.command_page = 0; }},
      {"command_offset high bits",
       [](Application& a) { a.host_exchange.command_offset |= 1ULL << 50; }},
      {"page index", [](Application& a) { a.host_exchange.pages[2].index = 8; }},
      {"page size high bits", [](Application& a) { a.host_exchange.pages[2].size = 1ULL << 33; }},
      {"attach order", [](Application& a) { a.host_exchange.attach_order[2] = 2; }},
      {"call name", [](Application& a) { a.host_exchange.calls[1].name = "Run"; }},
      {"call command", [](Application& a) { a.host_exchange.calls[1].command = 0; }},
      {"call phases", [](Application& a) { a.host_exchange.calls[1].phases = 0; }},
      {"call invocations", [](Application& a) { a.host_exchange.calls[1].invocations = 2; }},
      {"call input batch end",
       [](Application& a) { a.host_exchange.calls[0].input_batch_ends[0] = 1; }},
      {"call output batch end",
       [](Application& a) { a.host_exchange.calls[2].output_batch_ends[0] = 2; }},
      {"batch ends moved between directions",
       [](Application& a) {
         auto& call = a.host_exchange.calls[2];
         std::swap(call.input_batch_ends, call.output_batch_ends);
       }},
      {"host slice page", [](Application& a) { a.host_exchange.calls[0].inputs[0].page = 2; }},
      {"host slice page_offset high bits",
       [](Application& a) { a.host_exchange.calls[0].inputs[0].page_offset |= 1ULL << 32; }},
      {"host slice file_offset high bits",
       [](Application& a) { a.host_exchange.calls[0].inputs[0].file_offset |= 1ULL << 32; }},
      {"host slice size high bits",
       [](Application& a) { a.host_exchange.calls[0].inputs[0].size |= 1ULL << 32; }},
      {"input slice becomes output",
       [](Application& a) {
         auto& call = a.host_exchange.calls[1];
         call.inputs.push_back(call.outputs.back());
         call.outputs.pop_back();
       }},
      {"entry name", [](Application& a) { a.entry_points[2].name = "Idle"; }},
      {"entry command", [](Application& a) { a.entry_points[2].command = 1; }},
      {"entry external_syncs", [](Application& a) { a.entry_points[1].external_syncs = 4; }},
      {"config offset", [](Application& a) { a.device_config_writes[2].offset = 8; }},
      {"config value", [](Application& a) { a.device_config_writes[2].value = 0; }},
  };
  const Digest original = zarn_test::rich_application().build_digest();
  // Two separately built fixtures hash alike, so the digest depends only on their content.
  EXPECT_EQ(zarn_test::rich_application().build_digest(), original);
  for (const auto& [name, mutate] : mutations) {
    SCOPED_TRACE(name);
    Application changed = zarn_test::rich_application();
    mutate(changed);
    EXPECT_NE(changed.build_digest(), original);
  }
}

}  // namespace
}  // namespace zarn_package
