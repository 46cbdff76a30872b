// The blob codec: one-shot frames, the room a blob's stored length allows, and decoding
// whose outcome is the library's own one-shot decompression with that room.
#include "detail/zstd_codec.hpp"

#include <gtest/gtest.h>
#include <zstd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_check.hpp"
#include "support/model_fixtures.hpp"
#include "support/zstd_frames.hpp"
#include "zarn_package/debug.hpp"

namespace zarn_test {
namespace {

using namespace zarn_package;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint64_t KiB = 1024;
constexpr std::uint64_t MiB = 1024 * KiB;

Bytes compressible(std::size_t size) {
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>((i * i) >> 9);
  return bytes;
}

Bytes compressed(const Bytes& bytes) {
  auto frame = detail::zstd_compress(bytes, 3);
  EXPECT_TRUE(frame.has_value()) << frame.error();
  return frame.has_value() ? *frame : Bytes{};
}

Bytes with_checksum(const Bytes& bytes) {
  Bytes frame(ZSTD_compressBound(bytes.size()));
  ZSTD_CCtx* context = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(context, ZSTD_c_checksumFlag, 1);
  const std::size_t size =
      ZSTD_compress2(context, frame.data(), frame.size(), bytes.data(), bytes.size());
  ZSTD_freeCCtx(context);
  EXPECT_FALSE(ZSTD_isError(size));
  frame.resize(ZSTD_isError(size) ? 0 : size);
  return frame;
}

// A blob to decode under a limit and the outcome it must have.
struct Row {
  const char* reason;
  Bytes frames;
  std::uint64_t limit;
  std::string error;  // empty: decodes to `size` bytes
  std::size_t size = 0;
};

// The outcome the row states, and the library's, at the capacity and where that was cut
// short of the limit at the limit too.
void expect_outcome(const Row& row, const Result<Bytes>& ours) {
  if (ours) {
    EXPECT_TRUE(row.error.empty());
    EXPECT_EQ(ours->size(), row.size);
  } else {
    EXPECT_EQ(ours.error(), PackageError(IoError{IoErrorKind::Other, row.error}));
  }
  EXPECT_FALSE(zarn_fuzz::blob_outcome_broken(row.frames, row.limit, ours));
}

// A frame of the v0.7 format, which the library still decodes: 10 raw bytes.
const Bytes LEGACY_FRAME = {0x27, 0xb5, 0x2f, 0xfd, 0x20, 10,  0x40, 0,   10,   'a', 'b',
                            'c',  'd',  'e',  'f',  'g',  'h', 'i',  'j', 0xc0, 0,   0};
const Bytes SKIPPABLE_FRAME = {0x50, 0x2a, 0x4d, 0x18, 3, 0, 0, 0, 9, 9, 9};

// A real frame decodes into exactly its bytes, whatever room its limit or its stored
// length leave beyond them.
TEST(ZstdCodec, RealFramesDecodeIntoExactlyTheirBytes) {
  const std::vector<std::pair<const char*, Bytes>> cases = {
      {"empty", {}},
      {"one byte", {7}},
      {"4096 zeros", Bytes(4096, 0)},
      {"incompressible", incompressible_bytes(70000, 5)},
      {"several blocks", compressible(600000)},
  };
  for (const auto& [reason, bytes] : cases) {
    SCOPED_TRACE(reason);
    const Bytes frame = compressed(bytes);
    for (const std::uint64_t limit : {std::uint64_t{bytes.size()}, std::uint64_t{1} << 40}) {
      const auto decoded = detail::zstd_decompress(frame, limit);
      ASSERT_TRUE(decoded.has_value()) << decoded.error();
      EXPECT_EQ(*decoded, bytes);
      EXPECT_EQ(decoded->capacity(), bytes.size());
    }
  }
}

// The room a blob may take follows from its stored length: no frame of the compressor
// holds more than one 128 KiB block per 4 bytes behind a header of at least 6.
TEST(ZstdCodec, RoomBoundOfTheStoredLength) {
  const std::vector<std::pair<std::size_t, std::uint64_t>> cases = {
      {0, 0}, {5, 0}, {9, 0}, {10, 128 * KiB}, {13, 128 * KiB}, {14, 256 * KiB},
  };
  for (const auto& [stored, bound] : cases) {
    EXPECT_EQ(detail::zstd_room_bound(stored), bound) << stored << " stored bytes";
  }
  // The compressor's densest frames, runs of one byte, stay within it.
  for (const std::size_t size : {std::size_t{1}, 128 * KiB, 128 * KiB + 1, 64 * MiB}) {
    SCOPED_TRACE(size);
    const Bytes frame = compressed(Bytes(size, 0));
    EXPECT_LE(size, detail::zstd_room_bound(frame.size()));
  }
}

// Every row is decoded by the codec and by the library's one-shot call: at the same
// capacity, and where that was cut short of the limit, at the limit as well; the outcome
// is the one the row states.
TEST(ZstdCodec, OutcomeIsTheLibrarysOneShotOutcome) {
  const Bytes zeros = compressed(Bytes(4096, 0));
  const Bytes big = compressed(compressible(300000));
  const Bytes checked = with_checksum(compressible(5000));
  Bytes wrong_checksum = checked;
  wrong_checksum.back() ^= 1;
  const Bytes small_raw = raw_block(10, true);
  const Bytes long_matches =
      UNSIZED_FRAME_HEADER + raw_block(64, false) + long_match_block(20, true);
  const Bytes literals_after_match =
      UNSIZED_FRAME_HEADER + raw_block(1, false) + long_match_block(1, true, 10000);
  const std::string too_small = "Destination buffer is too small";
  const std::string corrupt = "Data corruption detected";
  const std::string src_size = "Src size is incorrect";
  const std::string unknown = "Unknown frame descriptor";
  const std::vector<Row> cases = {
      {"content exactly the limit", zeros, 4096, "", 4096},
      {"content one byte over the limit", zeros, 4095, too_small},
      {"limit far above the content", zeros, 1 * MiB, "", 4096},
      {"limit 0 for non-empty content", zeros, 0, too_small},
      {"several blocks over a roomy limit", big, 64 * MiB, "", 300000},
      {"empty data, limit 0", {}, 0, "", 0},
      {"empty data, limit 100", {}, 100, "", 0},
      {"declares 5, blocks give 10", frame_header(5) + small_raw, 100, corrupt},
      {"declares 0, blocks give 10", frame_header(0) + small_raw, 100, corrupt},
      {"declares 5, blocks give 10, limit 7", frame_header(5) + small_raw, 7, too_small},
      {"declares 20, blocks give 10", frame_header(20) + small_raw, 100, corrupt},
      {"declares 2^40, blocks give 10", frame_header(std::uint64_t{1} << 40) + small_raw, 100,
       corrupt},
      {"no declared size, limit exact", UNSIZED_FRAME_HEADER + small_raw, 10, "", 10},
      {"no declared size, limit one short", UNSIZED_FRAME_HEADER + small_raw, 9, too_small},
      {"checksum right", checked, 5000, "", 5000},
      {"checksum wrong", wrong_checksum, 5000, "Restored data doesn't match checksum"},
      {"checksum cut off", Bytes(checked.begin(), checked.end() - 2), 5000,
       "Restored data doesn't match checksum"},
      {"last block cut short", Bytes(zeros.begin(), zeros.end() - 1), 4096, src_size},
      {"cut inside the header", Bytes(zeros.begin(), zeros.begin() + 5), 4096, src_size},
      {"magic only", Bytes(zeros.begin(), zeros.begin() + 4), 4096, src_size},
      {"no last block", frame_header(10) + raw_block(10, false), 100, src_size},
      {"reserved block type", frame_header(10) + block(3, 10, true, Bytes(10, 0)), 100, corrupt},
      {"not a frame", Bytes(16, 0), 4096, unknown},
      {"two frames", zeros + big, 304096, "", 304096},
      {"two frames, limit inside the second", zeros + big, 300000, too_small},
      {"skippable frame between two", zeros + SKIPPABLE_FRAME + zeros, 8192, "", 8192},
      {"skippable frame alone", SKIPPABLE_FRAME, 10, "", 0},
      {"skippable frame cut short", Bytes(SKIPPABLE_FRAME.begin(), SKIPPABLE_FRAME.end() - 1), 10,
       src_size},
      {"trailing zero bytes", zeros + Bytes(3, 0), 4096, src_size},
      {"trailing garbage", zeros + Bytes(16, 0xab), 4096, src_size},
      {"legacy frame", LEGACY_FRAME, 100, "", 10},
      {"legacy frame over its limit", LEGACY_FRAME, 9, too_small},
      {"bogus compressed block", frame_header(1000) + block(2, 2, true, {0xff, 0xff}), 100000,
       "Dictionary is corrupted"},
      {"a compressed block of 20 matches behind 64 raw bytes", long_matches, 4 * MiB, "", 2621544},
      {"a compressed block of 20 matches behind 64 raw bytes, limit short", long_matches, 2621543,
       too_small},
      {"a compressed block of 100 matches, beyond the room of its length",
       UNSIZED_FRAME_HEADER + raw_block(1, false) + long_match_block(100, true), 16 * MiB,
       too_small},
      {"a compressed block of 2 matches",
       UNSIZED_FRAME_HEADER + raw_block(1, false) + long_match_block(2, true), 16 * MiB, too_small},
      {"a match and literals, room equal to their output", literals_after_match, 141075, "",
       141075},
      {"a match and literals, room a little above", literals_after_match, 141115, "", 141075},
      {"a match and literals, room to spare", literals_after_match, 1 * MiB, too_small},
      {"a match and literals, a limit far beyond their room", literals_after_match,
       std::uint64_t{1} << 40, too_small},
      {"an RLE block of 2^21 - 1 bytes, beyond the room of its length",
       UNSIZED_FRAME_HEADER + block(1, (1u << 21) - 1, true, {7}), 4 * MiB, too_small},
      {"an RLE block of 2^21 - 1 bytes behind 64 raw bytes",
       UNSIZED_FRAME_HEADER + raw_block(64, false) + block(1, (1u << 21) - 1, true, {7}), 4 * MiB,
       "", (1u << 21) + 63},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.reason);
    expect_outcome(row, detail::zstd_decompress(row.frames, row.limit));
    EXPECT_FALSE(zarn_fuzz::check_blob_decode(zarn_fuzz::blob_decode_input(
        row.frames, static_cast<std::uint32_t>(std::min(row.limit, MiB)))))
        << "the fuzz check disagrees";
  }
}

// Damaged real frames, whose blocks carry Huffman-coded literals and sequences, under
// limits below, at and above their content, land on the library's outcome.
TEST(ZstdCodec, DamagedFramesKeepTheLibrarysOutcome) {
  Bytes text(200000);
  std::uint64_t state = 12345;
  const auto next = [&state] {
    state = state * 6364136223846793005u + 1442695040888963407u;
    return state >> 33;
  };
  for (auto& byte : text) byte = static_cast<std::uint8_t>('a' + next() % 13);
  const Bytes frame = compressed(text) + compressed(compressible(150000));
  const std::uint64_t content = text.size() + 150000;
  for (int round = 0; round < 300; ++round) {
    Bytes damaged = frame;
    const auto changes = 1 + next() % 4;
    for (std::uint64_t i = 0; i < changes; ++i) {
      damaged[next() % damaged.size()] ^= static_cast<std::uint8_t>(1 + next() % 255);
    }
    for (const std::uint64_t limit : {content / 2, content, content + 1, 3 * content}) {
      SCOPED_TRACE("round " + std::to_string(round) + ", limit " + std::to_string(limit));
      ASSERT_GE(detail::zstd_room_bound(damaged.size()), limit);
      const auto ours = detail::zstd_decompress(damaged, limit);
      const auto library = zarn_fuzz::one_shot_decompress(damaged, limit);
      ASSERT_EQ(ours.has_value(), library.has_value()) << (ours ? library.error() : ours.error());
      if (ours) {
        ASSERT_TRUE(*ours == *library);
      } else {
        ASSERT_EQ(ours.error(), library.error());
      }
    }
  }
}

// One decoder across a sequence of blobs, as in a read: every outcome is the one a fresh
// decoder gives, and the library's.
TEST(ZstdCodec, OneDecoderAcrossBlobsGivesEachBlobsOwnOutcome) {
  const std::string too_small = "Destination buffer is too small";
  const auto zeros = [](std::size_t size, std::uint8_t value) {
    return compressed(Bytes(size, value));
  };
  const Bytes corrupt = bogus_compressed_blocks(std::uint64_t{1} << 40, 64);
  const std::vector<Row> steps = {
      {"RLE literals of 200,000 bytes, first", rle_literals_frame(200000), 0, too_small},
      {"a small blob", compressed(compressible(1000)), 1000, "", 1000},
      {"RLE literals of 200,000 bytes, after it", rle_literals_frame(200000), 0, too_small},
      {"one sequence, bad bitstream", bad_bitstream_frame(), 0, too_small},
      {"Huffman literals of 2^18 - 1", huffman_literals_frame((1u << 18) - 1), 0, too_small},
      {"200 KiB", compressed(compressible(200 * KiB)), 200 * KiB, "", 200 * KiB},
      {"3 MiB", zeros(3 * MiB, 1), 3 * MiB, "", 3 * MiB},
      {"5 MiB", compressed(compressible(5 * MiB)), 5 * MiB, "", 5 * MiB},
      {"100 KiB", zeros(100 * KiB, 2), 100 * KiB, "", 100 * KiB},
      {"no output after mapped room", bad_bitstream_frame(), 0, too_small},
      {"a corrupt frame declaring 2^40", corrupt, std::uint64_t{1} << 40,
       "Dictionary is corrupted"},
      {"2 MiB + 1", zeros(2 * MiB + 1, 3), 2 * MiB + 1, "", 2 * MiB + 1},
      {"2 MiB + 4097", zeros(2 * MiB + 4097, 4), 2 * MiB + 4097, "", 2 * MiB + 4097},
      {"2 MiB + 4097, one byte short", zeros(2 * MiB + 4097, 4), 2 * MiB + 4096, too_small},
      {"17 MiB", zeros(17 * MiB, 5), 17 * MiB, "", 17 * MiB},
      {"4 MiB under a limit of 2^40", zeros(4 * MiB, 6), std::uint64_t{1} << 40, "", 4 * MiB},
      {"33 MiB", compressed(compressible(33 * MiB)), 33 * MiB, "", 33 * MiB},
      {"empty", compressed({}), 0, "", 0},
      {"a small blob again", compressed(compressible(1000)), 1000, "", 1000},
  };
  detail::ZstdDecoder decoder;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.reason);
    const auto ours = decoder.decompress(step.frames, step.limit);
    const auto fresh = detail::zstd_decompress(step.frames, step.limit);
    ASSERT_EQ(ours.has_value(), fresh.has_value()) << (ours ? fresh.error() : ours.error());
    EXPECT_TRUE(ours ? *ours == *fresh : ours.error() == fresh.error());
    expect_outcome(step, ours);
  }
}

// Where the limit passes the room that the stored length allows plus the margin within
// which libzstd's choices depend on the room, the capacity is cut there and a success is
// taken only with more than that margin left: then it is the library's own at the limit.
// Compared with the library at the limit, far beyond the capacity.
TEST(ZstdCodec, BeyondTheBoundEverySuccessIsTheLibrarysAtTheLimit) {
  constexpr std::uint64_t far = std::uint64_t{1} << 40;
  constexpr std::uint32_t block_max = 128 * KiB;
  const auto runs = [](int blocks, std::uint32_t last) {
    Bytes frame = UNSIZED_FRAME_HEADER;
    for (int i = 1; i < blocks; ++i) frame = frame + block(1, block_max, false, {9});
    return frame + block(1, last, true, {9});
  };
  // An RLE block, then a match of 131,074 bytes and 10,000 literals: with room to spare
  // the library stages the literals 128 KiB + 32 bytes ahead and they do not fit behind
  // the match; with at most 128 KiB + 10,064 bytes left it keeps them in its context and
  // the block decodes.
  const auto run_then_match = [](std::uint32_t run) {
    return UNSIZED_FRAME_HEADER + block(1, run, false, {7}) + long_match_block(1, true, 10000);
  };
  const std::uint64_t edge_capacity = detail::zstd_capacity(run_then_match(1).size(), far);
  const auto edge_run = [&](std::uint64_t left) {
    return static_cast<std::uint32_t>(edge_capacity - left);
  };
  // An RLE block, then a block of 128 KiB of RLE literals, all but the last one ahead of
  // a match of 40 bytes: with more than 2 x 128 KiB + 64 bytes left at the block the
  // library stages the literals 128 KiB + 32 bytes ahead and the match runs into them;
  // with less it decodes the block, leaving more than 128 KiB behind it. With a reserved
  // block behind it, a run of the room bound leaves the margin and one byte at the
  // literals ("too small"), a run one longer the margin alone (the block decodes, then
  // "corruption"): the capacity's margin decides the error, so any other margin fails
  // one of the two rows.
  const auto run_then_literals = [](std::uint32_t run, bool reserved_after) {
    const Bytes literals = rle_sequences_block(1, block_max - 1, 40, block_max, !reserved_after);
    const Bytes frame = UNSIZED_FRAME_HEADER + block(1, run, false, {7}) + literals;
    return reserved_after ? frame + block(3, 0, true, {}) : frame;
  };
  const std::uint64_t literals_capacity =
      detail::zstd_capacity(run_then_literals(1, false).size(), far);
  const auto literals_run = [&](std::uint64_t left) {
    return static_cast<std::uint32_t>(literals_capacity - left);
  };
  const auto reserved_bound =
      static_cast<std::uint32_t>(detail::zstd_room_bound(run_then_literals(1, true).size()));
  struct Case {
    const char* reason;
    Bytes frames;
    std::uint64_t limit;
    bool ours_decodes;
    bool library_decodes_at_limit;
    bool library_decodes_at_capacity;
    std::string error = "Destination buffer is too small";  // ours, where it fails
  };
  const std::vector<Case> cases = {
      {"runs that fill the room bound", runs(8, block_max), far, true, true, true},
      {"runs one byte past the room bound", runs(8, block_max + 1), far, false, true, true},
      {"runs one byte past the room bound, a limit of their size", runs(8, block_max + 1),
       8 * std::uint64_t{block_max} + 1, true, true, true},
      {"run and match of 25 bytes, limit 1 MiB", run_then_match(383188), 1 * MiB, false, false,
       false},
      {"run and match of 25 bytes, limit 64 MiB", run_then_match(383188), 64 * MiB, false, false,
       false},
      {"run and match, 128 KiB + 10,064 bytes left at the match", run_then_match(edge_run(141136)),
       far, false, false, true},
      {"run and match, 128 KiB + 10,065 bytes left at the match", run_then_match(edge_run(141137)),
       far, false, false, false},
      {"run and 128 KiB of literals, 2 x 128 KiB + 64 bytes left at them",
       run_then_literals(literals_run(2 * block_max + 64), false), far, false, false, true},
      {"run and 128 KiB of literals, 2 x 128 KiB + 65 bytes left at them",
       run_then_literals(literals_run(2 * block_max + 65), false), far, false, false, false},
      {"run of 393,161 bytes and 128 KiB of literals, 25 bytes, limit 2^29",
       run_then_literals(393161, false), std::uint64_t{1} << 29, false, false, false},
      {"run of the room bound, 128 KiB of literals and a reserved block",
       run_then_literals(reserved_bound, true), far, false, false, false},
      {"run of the room bound + 1, 128 KiB of literals and a reserved block",
       run_then_literals(reserved_bound + 1, true), far, false, false, false,
       "Data corruption detected"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.reason);
    const auto ours = detail::zstd_decompress(row.frames, row.limit);
    const auto at_limit = zarn_fuzz::one_shot_decompress(row.frames, row.limit);
    const auto at_capacity = zarn_fuzz::one_shot_decompress(
        row.frames, detail::zstd_capacity(row.frames.size(), row.limit));
    EXPECT_EQ(at_limit.has_value(), row.library_decodes_at_limit);
    EXPECT_EQ(at_capacity.has_value(), row.library_decodes_at_capacity);
    EXPECT_EQ(ours.has_value(), row.ours_decodes)
        << (ours ? "decodes" : debug_string(ours.error()));
    if (ours.has_value() != row.ours_decodes) continue;
    if (ours) {
      EXPECT_TRUE(*ours == *at_limit);
    } else {
      EXPECT_EQ(ours.error(), PackageError(IoError{IoErrorKind::Other, row.error}));
    }
    EXPECT_FALSE(zarn_fuzz::blob_outcome_broken(row.frames, row.limit, ours));
  }
}

}  // namespace
}  // namespace zarn_test
