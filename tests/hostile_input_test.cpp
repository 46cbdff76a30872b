// Memory bounds on hostile input: no input makes a read reserve memory for content that
// the input does not carry; each case states the largest block and the total that a
// read took.
#include <capnp/any.h>
#include <gtest/gtest.h>
#include <kj/io.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include "support/allocation_counter.hpp"
#include "support/message_builders.hpp"
#include "support/model_fixtures.hpp"
#include "zarn_package/model.hpp"

namespace zarn_test {
namespace {

using namespace zarn_package;
using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t KiB = 1024;
constexpr std::size_t MiB = 1024 * KiB;
constexpr std::uint32_t MAX_COUNT = (std::uint32_t{1} << 29) - 1;
constexpr const char* TRAVERSAL_LIMIT =
    "Exceeded message traversal limit.  See capnp::ReaderOptions.";

struct Allocations {
  std::size_t largest;
  std::size_t total;
};

// What one read allocates through operator new; the result goes to `out`.
Allocations measure(const std::function<Result<Application>()>& read, Result<Application>& out) {
  zarn_test::allocations::reset();
  out = read();
  return {zarn_test::allocations::largest(), zarn_test::allocations::total()};
}

Result<Application> read_span(const Bytes& bytes, Allocations& allocations) {
  Result<Application> result = PackageError::invalid("not read");
  allocations = measure([&] { return Application::read(bytes); }, result);
  return result;
}

Result<Application> read_stream(const Bytes& bytes, Allocations& allocations) {
  kj::ArrayInputStream stream(kj::arrayPtr(bytes.data(), bytes.size()));
  Result<Application> result = PackageError::invalid("not read");
  allocations = measure([&] { return Application::read(stream); }, result);
  return result;
}

PackageError framing(const char* text) { return CapnpError{CapnpErrorKind::Failed, text}; }

void expect_error(const Result<Application>& read, const PackageError& expected) {
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error(), expected);
}

TEST(HostileInput, SegmentTablesThatClaimMoreThanTheyCarry) {
  struct Case {
    const char* reason;
    Bytes input;
    PackageError from_span;
    PackageError from_stream;
  };
  const PackageError too_many = framing("Message has too many segments.");
  const PackageError cut_in_first = framing("Message ends prematurely in first segment.");
  const PackageError eof = framing("Premature EOF");
  const std::vector<Case> cases = {
      {"512 empty segments", framed(std::vector<std::uint32_t>(512, 0), {}), too_many, too_many},
      {"one segment of 2^32 - 1 words over one word", framed({0xffffffff}, Bytes(8, 0)),
       cut_in_first, eof},
      {"511 segments of 2^32 - 1 words each",
       framed(std::vector<std::uint32_t>(511, 0xffffffff), Bytes(64, 0)), cut_in_first, eof},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.reason);
    Allocations span{};
    expect_error(read_span(row.input, span), row.from_span);
    EXPECT_LT(span.total, 64 * KiB);
    // A stream grows its buffer with the bytes that arrive, one chunk ahead at most.
    Allocations stream{};
    expect_error(read_stream(row.input, stream), row.from_stream);
    EXPECT_LE(stream.largest, 1 * MiB);
    EXPECT_LT(stream.total, 2 * MiB);
  }
}

// A list of empty records takes one word of message whatever its count. Reading one
// must fail on the traversal limit when the list is fetched, before any record is built.
TEST(HostileInput, ListsOfHalfABillionEmptyElements) {
  using Place = std::function<void(schema::Application::Builder)>;
  const auto zero_sized = [](capnp::AnyPointer::Builder pointer) {
    pointer.initAsListOfAnyStruct(0, 0, MAX_COUNT);
  };
  const auto pointer_of = [](auto record, unsigned index) {
    return capnp::AnyStruct::Builder(kj::mv(record)).getPointerSection()[index];
  };
  const std::vector<std::pair<const char*, Place>> cases = {
      {"blobs", [&](auto root) { zero_sized(pointer_of(root, 2)); }},
      {"tiles", [&](auto root) { zero_sized(pointer_of(root, 3)); }},
      {"segments of a tile", [&](auto root) { zero_sized(pointer_of(root.getTiles()[0], 0)); }},
      {"inputs", [&](auto root) { zero_sized(pointer_of(root, 4)); }},
      {"host calls", [&](auto root) { zero_sized(pointer_of(root.getHostExchange(), 2)); }},
      {"entry points", [&](auto root) { zero_sized(pointer_of(root, 8)); }},
      {"device configuration writes", [&](auto root) { zero_sized(pointer_of(root, 10)); }},
      {"tiles as a list of void",
       [&](auto root) { pointer_of(root, 3).initAsAnyList(capnp::ElementSize::VOID, MAX_COUNT); }},
  };
  for (const auto& [reason, place] : cases) {
    SCOPED_TRACE(reason);
    PackageEditor editor(sample_application());
    place(editor.root());
    const Bytes bytes = editor.bytes();
    ASSERT_LT(bytes.size(), 4 * KiB);
    Allocations allocations{};
    const auto read = read_span(bytes, allocations);
    ASSERT_FALSE(read.has_value());
    ASSERT_TRUE(read.error().is_capnp()) << read.error();
    EXPECT_EQ(read.error().capnp().kind, CapnpErrorKind::Failed);
    // The message layer's text, behind the condition that it prints first.
    EXPECT_TRUE(read.error().capnp().description.ends_with(TRAVERSAL_LIMIT)) << read.error();
    EXPECT_LT(allocations.total, 64 * KiB);
  }
}

TEST(HostileInput, ClaimedUncompressedSizeOfTwoToTheSixtyTwo) {
  Application app = sample_application();
  app.add_blob(Bytes(4096, 0));
  PackageEditor editor(app);
  auto blob = editor.root().getBlobs()[1];
  ASSERT_EQ(blob.getCodec(), schema::BlobCodec::ZSTD);
  blob.setUncompressedSize(std::uint64_t{1} << 62);
  const Bytes bytes = editor.bytes();
  Allocations allocations{};
  const auto read = read_span(bytes, allocations);
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(*read, app);
  EXPECT_LE(allocations.largest, 4096u + 64);
  EXPECT_LT(allocations.total, 64 * KiB);
}

// One frame header: magic, single-segment flag with an 8-byte content size.
Bytes frame_header(std::uint64_t content_size) {
  Bytes frame = {0x28, 0xb5, 0x2f, 0xfd, 0xe0};
  for (int shift = 0; shift < 64; shift += 8) {
    frame.push_back(static_cast<std::uint8_t>(content_size >> shift));
  }
  return frame;
}

void add_block(Bytes& frame, std::uint32_t type, std::uint32_t size, bool last,
               const Bytes& content) {
  const std::uint32_t header = (last ? 1u : 0u) | type << 1 | size << 3;
  frame.push_back(static_cast<std::uint8_t>(header));
  frame.push_back(static_cast<std::uint8_t>(header >> 8));
  frame.push_back(static_cast<std::uint8_t>(header >> 16));
  frame.insert(frame.end(), content.begin(), content.end());
}

Bytes package_with_zstd_data(const Bytes& data, std::uint64_t uncompressed_size) {
  PackageEditor editor(sample_application());
  auto blob = editor.root().getBlobs()[0];
  blob.setCodec(schema::BlobCodec::ZSTD);
  blob.setUncompressedSize(uncompressed_size);
  blob.setData(capnp::Data::Reader(data.data(), data.size()));
  return editor.bytes();
}

// The library's own bound trusts the content size in the frame header; a 20-byte frame
// that declares 2^62 bytes must not make the reader reserve them.
TEST(HostileInput, FrameHeaderThatDeclaresTwoToTheSixtyTwo) {
  Bytes frame = frame_header(std::uint64_t{1} << 62);
  add_block(frame, 1, 16, true, {0xab});  // RLE: 16 bytes of 0xab
  Allocations allocations{};
  const auto read = read_span(package_with_zstd_data(frame, std::uint64_t{1} << 62), allocations);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error(), PackageError(IoError{IoErrorKind::Other, "Data corruption detected"}));
  EXPECT_LT(allocations.total, 64 * KiB);
}

// Blocks whose content the decoder has not seen yet can still each claim up to 128 KiB;
// the reservation stays within that per block header present (and is never touched
// beyond what the decoder writes), and the read fails on the first bad block.
TEST(HostileInput, ManyBogusCompressedBlocks) {
  Bytes frame = frame_header(std::uint64_t{1} << 40);
  constexpr int blocks = 64;
  for (int i = 0; i < blocks; ++i) add_block(frame, 2, 2, i + 1 == blocks, {0xff, 0xff});
  Allocations allocations{};
  const auto read = read_span(package_with_zstd_data(frame, std::uint64_t{1} << 62), allocations);
  ASSERT_FALSE(read.has_value());
  ASSERT_TRUE(read.error().is_io()) << read.error();
  EXPECT_LE(allocations.largest, std::size_t{blocks} * 128 * KiB);
}

}  // namespace
}  // namespace zarn_test
