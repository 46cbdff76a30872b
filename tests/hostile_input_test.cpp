// Memory bounds on hostile input: no input makes a read reserve or touch memory for
// content that the input does not carry; each case states the largest block and the
// total that a read took, or the pages it really touched.
#include <capnp/any.h>
#include <gtest/gtest.h>
#include <kj/io.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <new>
#include <optional>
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

Bytes bogus_compressed_blocks(std::uint64_t declared, int blocks) {
  Bytes frame = frame_header(declared);
  for (int i = 0; i < blocks; ++i) add_block(frame, 2, 2, i + 1 == blocks, {0xff, 0xff});
  return frame;
}

// Each block header may stand for 128 KiB of output, but the first block is corrupt:
// the read fails with the library's error and takes no memory for the blocks' claims.
TEST(HostileInput, ManyBogusCompressedBlocks) {
  constexpr int blocks = 64;
  const Bytes frame = bogus_compressed_blocks(std::uint64_t{1} << 40, blocks);
  Allocations allocations{};
  const auto read = read_span(package_with_zstd_data(frame, std::uint64_t{1} << 62), allocations);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error(), PackageError(IoError{IoErrorKind::Other, "Dictionary is corrupted"}));
  // The first try's buffer: one block's room.
  EXPECT_LE(allocations.largest, 128 * KiB);
}

// Bytes of fresh pages (minor faults) that `work` touched, run in a child process so that
// nothing the parent already holds is reused; nothing when the child failed.
std::optional<std::size_t> touched_in_child(const std::function<bool()>& work) {
  int pipe_ends[2];
  if (pipe(pipe_ends) != 0) return std::nullopt;
  const pid_t child = fork();
  if (child < 0) return std::nullopt;
  if (child == 0) {
    close(pipe_ends[0]);
    rusage before{};
    getrusage(RUSAGE_SELF, &before);
    const bool done = work();
    rusage after{};
    getrusage(RUSAGE_SELF, &after);
    const long faults = after.ru_minflt - before.ru_minflt;
    const bool sent = write(pipe_ends[1], &faults, sizeof faults) == sizeof faults;
    _exit(done && sent ? 0 : 1);
  }
  close(pipe_ends[1]);
  long faults = 0;
  const bool received = read(pipe_ends[0], &faults, sizeof faults) == sizeof faults;
  close(pipe_ends[0]);
  int status = 0;
  if (waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0 ||
      !received) {
    return std::nullopt;
  }
  return static_cast<std::size_t>(faults) * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

// What a corrupt frame of many tiny blocks costs in memory really touched: in proportion
// to its bytes, whatever content its header and its block headers claim (1k blocks used to
// touch 128 MiB, 8k blocks 1 GiB).
TEST(HostileInput, TinyCorruptBlocksTouchMemoryInProportionToTheInput) {
  for (const int blocks : {1024, 8192}) {
    SCOPED_TRACE(blocks);
    const std::uint64_t claimed = std::uint64_t(blocks) * 128 * KiB;
    for (const std::uint64_t limit : {claimed, std::uint64_t{1} << 62}) {
      SCOPED_TRACE(limit);
      const Bytes package = package_with_zstd_data(bogus_compressed_blocks(claimed, blocks), limit);
      const auto touched = touched_in_child([&] {
        const auto read = Application::read(package);
        return !read.has_value() &&
               read.error() == PackageError(IoError{IoErrorKind::Other, "Dictionary is corrupted"});
      });
      ASSERT_TRUE(touched.has_value()) << "the read did not fail as expected";
      EXPECT_LE(*touched, 16 * package.size() + 1 * MiB) << "package of " << package.size();
    }
  }
}

}  // namespace
}  // namespace zarn_test
