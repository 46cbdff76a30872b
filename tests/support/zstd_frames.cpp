/*
 * Assembles zstd frames byte by byte for the decompression tests. frame_header or
 * UNSIZED_FRAME_HEADER starts a frame, block wraps content in a 3-byte block header, and operator+
 * joins the pieces. rle_sequences_block builds a compressed block's literals section, its
 * sequences header and a backward bitstream, with length_code turning lengths into the format's
 * codes and extra bits. The other builders combine these into fixed oversized or corrupt frames.
 */
#include "support/zstd_frames.hpp"

namespace zarn_test {

Frame operator+(Frame a, const Frame& b) {
  // a is taken by value, so the result is a fresh vector with b appended.
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Frame frame_header(std::uint64_t content_size) {
  // At 256 or more it always writes 8 little-endian size bytes: 300 gives 2c 01 followed by six
  // zeros.
  if (content_size < 256) {
    return {0x28, 0xb5, 0x2f, 0xfd, 0x20, static_cast<std::uint8_t>(content_size)};
  }
  Frame frame = {0x28, 0xb5, 0x2f, 0xfd, 0xe0};
  for (int shift = 0; shift < 64; shift += 8) {
    frame.push_back(static_cast<std::uint8_t>(content_size >> shift));
  }
  return frame;
}

const Frame UNSIZED_FRAME_HEADER = {0x28, 0xb5, 0x2f, 0xfd, 0x00, 0x70};

Frame block(std::uint32_t type, std::uint32_t size, bool last, const Frame& content) {
  // Bit 0 is the last flag, bits 1 and 2 the type, and bit 3 upward the size, written as 3
  // little-endian bytes, so only the low 21 bits of size survive. A last raw block of 10 bytes has
  // header 51 00 00.
  const std::uint32_t header = (last ? 1u : 0u) | type << 1 | size << 3;
  return Frame{static_cast<std::uint8_t>(header), static_cast<std::uint8_t>(header >> 8),
               static_cast<std::uint8_t>(header >> 16)} +
         content;
}

Frame raw_block(std::size_t size, bool last) {
  Frame bytes(size);
  // Byte i is (i × i) >> 9 cut to 8 bits: byte 100 is 10000 >> 9 = 19.
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>((i * i) >> 9);
  return block(0, static_cast<std::uint32_t>(size), last, bytes);
}

namespace {

// A length's code and extra bits under the format's baselines: the last code whose
// baseline does not pass it.
struct LengthCode {
  std::uint8_t code;
  std::uint32_t extra;
  int extra_bits;
};

template <std::size_t N>
LengthCode length_code(std::uint32_t length, const std::uint32_t (&baselines)[N],
                       const std::uint8_t (&bits)[N]) {
  std::size_t code = 0;
  while (code + 1 < N && baselines[code + 1] <= length) ++code;
  return {static_cast<std::uint8_t>(code), length - baselines[code], bits[code]};
}

constexpr std::uint32_t LITERAL_LENGTH_BASE[36] = {
    0,  1,  2,  3,  4,  5,  6,  7,  8,   9,   10,  11,   12,   13,   14,   15,    16,    18,
    20, 22, 24, 28, 32, 40, 48, 64, 128, 256, 512, 1024, 2048, 4096, 8192, 16384, 32768, 65536};
constexpr std::uint8_t LITERAL_LENGTH_BITS[36] = {0, 0, 0, 0, 0, 0,  0,  0,  0,  0,  0,  0,
                                                  0, 0, 0, 0, 1, 1,  1,  1,  2,  2,  3,  3,
                                                  4, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
constexpr std::uint32_t MATCH_LENGTH_BASE[53] = {
    3,  4,  5,  6,  7,  8,  9,  10,  11,  12,  13,   14,   15,   16,   17,    18,    19,   20,
    21, 22, 23, 24, 25, 26, 27, 28,  29,  30,  31,   32,   33,   34,   35,    37,    39,   41,
    43, 47, 51, 59, 67, 83, 99, 131, 259, 515, 1027, 2051, 4099, 8195, 16387, 32771, 65539};
constexpr std::uint8_t MATCH_LENGTH_BITS[53] = {
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  0,  0,  0,  0,  0,  0, 0,
    0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 3, 3, 4, 4, 5, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

}  // namespace

Frame long_match_block(int count, bool last, std::uint32_t literals) {
  // 131074 lies 65535 past the last match baseline of 65539, which fills that code's 16 extra bits
  // exactly.
  return rle_sequences_block(count, 0, 131074, literals, last);
}

// count is written as a single byte, the format's form for sequence counts below 128.
Frame rle_sequences_block(int count, std::uint32_t literal_length, std::uint32_t match_length,
                          std::uint32_t literals, bool last) {
  const LengthCode literal_code =
      length_code(literal_length, LITERAL_LENGTH_BASE, LITERAL_LENGTH_BITS);
  const LengthCode match_code = length_code(match_length, MATCH_LENGTH_BASE, MATCH_LENGTH_BITS);
  // Literals: none (raw, size 0), or an RLE section with a 20-bit size.
  Frame content = literals == 0 ? Frame{0x00}
                                : Frame{static_cast<std::uint8_t>(0x0d | (literals & 0x0f) << 4),
                                        static_cast<std::uint8_t>(literals >> 4),
                                        static_cast<std::uint8_t>(literals >> 12), 7};
  // The sequence count, then literal length, offset and match length codes in RLE mode;
  // offset code 2 with extra bits 0 is distance 1.
  content = content +
            Frame{static_cast<std::uint8_t>(count), 0x54, literal_code.code, 2, match_code.code};
  // Per sequence, the decoder reads the offset, match length and literal length extra bits in that
  // order. With every code in RLE mode no state bits are read, and offset code 2 takes 2 bits.
  std::vector<bool> bits;  // in the order the decoder reads them, each value high bit first
  const auto push = [&bits](std::uint32_t value, int width) {
    for (int bit = width - 1; bit >= 0; --bit) bits.push_back(((value >> bit) & 1) != 0);
  };
  for (int i = 0; i < count; ++i) {
    push(0, 2);
    push(match_code.extra, match_code.extra_bits);
    push(literal_code.extra, literal_code.extra_bits);
  }
  // The decoder reads the stream from its end, so bit i lands at position size - 1 - i, below a
  // sentinel 1 at position size; n bits take (n + 8) / 8 bytes. One long match pushes 2 zeros and
  // then 16 ones, 18 bits in all, giving ff ff 04.
  Frame stream((bits.size() + 8) / 8, 0);
  const auto set = [&](std::size_t bit) {
    stream[bit / 8] |= static_cast<std::uint8_t>(1u << (bit % 8));
  };
  set(bits.size());
  for (std::size_t i = 0; i < bits.size(); ++i) {
    if (bits[i]) set(bits.size() - 1 - i);
  }
  content = content + stream;
  return block(2, static_cast<std::uint32_t>(content.size()), last, content);
}

Frame bogus_compressed_blocks(std::uint64_t declared, int blocks) {
  Frame frame = frame_header(declared);
  for (int i = 0; i < blocks; ++i) {
    // Only the final block carries the last flag; blocks of 0 yields the frame header alone.
    const Frame bogus = block(2, 2, i + 1 == blocks, {0xff, 0xff});
    frame.insert(frame.end(), bogus.begin(), bogus.end());
  }
  return frame;
}

Frame rle_literals_frame(std::uint32_t literals) {
  // Block size 5 is the 4-byte literals section plus a sequence count byte of 0.
  return UNSIZED_FRAME_HEADER + block(2, 5, true,
                                      {static_cast<std::uint8_t>(0x0d | (literals & 0x0f) << 4),
                                       static_cast<std::uint8_t>(literals >> 4),
                                       static_cast<std::uint8_t>(literals >> 12), 7, 0});
}

Frame bad_bitstream_frame() {
  // Size 7 covers an empty literals header, one sequence, RLE modes, codes 0, 2 and 52, and a
  // one-byte bitstream with no sentinel.
  return UNSIZED_FRAME_HEADER + block(2, 7, true, {0x00, 1, 0x54, 0, 2, 52, 0});
}

Frame huffman_literals_frame(std::uint32_t literals) {
  // Compressed literals with a 5-byte header: 18 bits of size, 18 of stored size (1).
  const std::uint64_t header = 2 | 3 << 2 | std::uint64_t{literals} << 4 | std::uint64_t{1} << 22;
  Frame content;
  for (int shift = 0; shift < 40; shift += 8) {
    content.push_back(static_cast<std::uint8_t>(header >> shift));
  }
  return UNSIZED_FRAME_HEADER + block(2, 8, true, content + Frame{0, 0, 0});
}

}  // namespace zarn_test
