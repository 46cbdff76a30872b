// The blob codec: one-shot frames, the output bound the reader sizes its buffer by,
// and the library's error names.
#include "detail/zstd_codec.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/model_fixtures.hpp"

namespace zarn_test {
namespace {

using namespace zarn_package;
using Bytes = std::vector<std::uint8_t>;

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

// The bound must never fall below a real frame's content, or a package that the writer
// produced would not read back; for frames that state their content size it is exact.
TEST(ZstdCodec, BoundCoversEveryRealFrame) {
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
    EXPECT_EQ(detail::zstd_output_bound(frame), bytes.size());
    const auto decoded = detail::zstd_decompress(frame, bytes.size());
    ASSERT_TRUE(decoded.has_value()) << decoded.error();
    EXPECT_EQ(*decoded, bytes);
  }
}

TEST(ZstdCodec, BoundOfConcatenatedSkippableAndBrokenFrames) {
  const Bytes first = compressed(Bytes(1000, 1));
  const Bytes second = compressed(compressible(200000));
  Bytes both = first;
  both.insert(both.end(), second.begin(), second.end());
  EXPECT_EQ(detail::zstd_output_bound(both), 201000u);

  // A skippable frame of 3 bytes between them produces nothing.
  Bytes skipping = first;
  const Bytes skippable = {0x50, 0x2a, 0x4d, 0x18, 3, 0, 0, 0, 9, 9, 9};
  skipping.insert(skipping.end(), skippable.begin(), skippable.end());
  skipping.insert(skipping.end(), second.begin(), second.end());
  EXPECT_EQ(detail::zstd_output_bound(skipping), 201000u);
  const auto decoded = detail::zstd_decompress(skipping, 201000);
  ASSERT_TRUE(decoded.has_value()) << decoded.error();
  EXPECT_EQ(decoded->size(), 201000u);

  // Bytes that are no frame bound nothing; a cut frame bounds only its whole blocks.
  EXPECT_EQ(detail::zstd_output_bound(Bytes(32, 0)), 0u);
  const Bytes cut(second.begin(), second.begin() + 8);
  EXPECT_EQ(detail::zstd_output_bound(cut), 0u);
}

TEST(ZstdCodec, LibraryErrorsCarryTheirNames) {
  const Bytes frame = compressed(Bytes(4096, 0));
  const std::vector<std::pair<const char*, std::pair<Bytes, std::size_t>>> cases = {
      {"content larger than the capacity", {frame, 4095}},
      {"not a frame", {Bytes(16, 0), 4096}},
      {"cut short", {Bytes(frame.begin(), frame.end() - 1), 4096}},
  };
  const std::vector<std::string> names = {"Destination buffer is too small",
                                          "Unknown frame descriptor", "Src size is incorrect"};
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].first);
    const auto decoded = detail::zstd_decompress(cases[i].second.first, cases[i].second.second);
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(decoded.error(), PackageError(IoError{IoErrorKind::Other, names[i]}));
  }
  // Output shorter than the capacity is accepted as it is.
  const auto roomy = detail::zstd_decompress(frame, 1 << 20);
  ASSERT_TRUE(roomy.has_value()) << roomy.error();
  EXPECT_EQ(*roomy, Bytes(4096, 0));
}

}  // namespace
}  // namespace zarn_test
