// Hand-built zstd frames: headers, blocks of each type, and compressed blocks whose
// output the library lets run past the format's 128 KiB block maximum.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zarn_test {

using Frame = std::vector<std::uint8_t>;

Frame operator+(Frame a, const Frame& b);

// A frame header with the single-segment flag and a content size of 1 byte (below 256)
// or 8 bytes.
Frame frame_header(std::uint64_t content_size);

// A frame header that states no content size, with a window of 16 MiB.
extern const Frame UNSIZED_FRAME_HEADER;

// A block: `type` 0 raw, 1 RLE, 2 compressed, 3 reserved; `size` as its header states it.
Frame block(std::uint32_t type, std::uint32_t size, bool last, const Frame& content);

// A raw block of `size` patterned bytes.
Frame raw_block(std::size_t size, bool last);

// A compressed block of `count` sequences, each a match of 131074 bytes at distance 1
// (every code in RLE mode), followed by `literals` RLE literals: more output than the
// format's 128 KiB block maximum, which the library does not enforce. Whether it produces
// such a block depends on its room: with room to spare it places the literals inside the
// output, 128 KiB ahead, and the matches may not run past them.
Frame long_match_block(int count, bool last, std::uint32_t literals = 0);

// A compressed block of `literals` RLE literals and `count` sequences (every code in RLE
// mode), each `literal_length` of them and then a match of `match_length` bytes at
// distance 1; the literals left over follow the last match.
Frame rle_sequences_block(int count, std::uint32_t literal_length, std::uint32_t match_length,
                          std::uint32_t literals, bool last);

// A frame that declares `declared` bytes, of `blocks` compressed blocks of two bytes each
// whose first is already corrupt ("Dictionary is corrupted").
Frame bogus_compressed_blocks(std::uint64_t declared, int blocks);

// Frames of one compressed block, no content size, that libzstd refuses as not fitting
// when the output pointer is null, before it looks at their sizes, and otherwise as
// corrupt: RLE literals of `literals` bytes and no sequences; no literals and one sequence
// with a bitstream of one zero byte; Huffman-coded literals of `literals` bytes.
Frame rle_literals_frame(std::uint32_t literals);
Frame bad_bitstream_frame();
Frame huffman_literals_frame(std::uint32_t literals);

}  // namespace zarn_test
