#include "support/zstd_frames.hpp"

namespace zarn_test {

Frame operator+(Frame a, const Frame& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Frame frame_header(std::uint64_t content_size) {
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
  const std::uint32_t header = (last ? 1u : 0u) | type << 1 | size << 3;
  return Frame{static_cast<std::uint8_t>(header), static_cast<std::uint8_t>(header >> 8),
               static_cast<std::uint8_t>(header >> 16)} +
         content;
}

Frame raw_block(std::size_t size, bool last) {
  Frame bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>((i * i) >> 9);
  return block(0, static_cast<std::uint32_t>(size), last, bytes);
}

Frame long_match_block(int count, bool last, std::uint32_t literals) {
  // Literals: none (raw, size 0), or an RLE section with a 20-bit size.
  Frame content = literals == 0 ? Frame{0x00}
                                : Frame{static_cast<std::uint8_t>(0x0d | (literals & 0x0f) << 4),
                                        static_cast<std::uint8_t>(literals >> 4),
                                        static_cast<std::uint8_t>(literals >> 12), 7};
  // The sequence count, then literal length, offset and match length codes in RLE mode.
  content = content + Frame{static_cast<std::uint8_t>(count), 0x54, 0, 2, 52};
  std::vector<bool> bits;  // in the order the decoder reads them
  for (int i = 0; i < count; ++i) {
    bits.insert(bits.end(), 2, false);  // offset code 2: distance 1
    bits.insert(bits.end(), 16, true);  // match length code 52: the longest
  }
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
    const Frame bogus = block(2, 2, i + 1 == blocks, {0xff, 0xff});
    frame.insert(frame.end(), bogus.begin(), bogus.end());
  }
  return frame;
}

Frame rle_literals_frame(std::uint32_t literals) {
  return UNSIZED_FRAME_HEADER + block(2, 5, true,
                                      {static_cast<std::uint8_t>(0x0d | (literals & 0x0f) << 4),
                                       static_cast<std::uint8_t>(literals >> 4),
                                       static_cast<std::uint8_t>(literals >> 12), 7, 0});
}

Frame bad_bitstream_frame() {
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
