// Memory bounds on hostile input: no input makes a read allocate or touch memory for
// content that the input does not carry (a zstd blob's room is address space bounded by
// its stored bytes); each case states the largest block and the total that a read took
// from the heap, or the pages it really touched.
#include <capnp/any.h>
#include <gtest/gtest.h>
#include <kj/io.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/allocation_counter.hpp"
#include "support/message_builders.hpp"
#include "support/model_fixtures.hpp"
#include "support/sanitizer.hpp"
#include "support/zstd_frames.hpp"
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
  const Bytes frame = frame_header(std::uint64_t{1} << 62) + block(1, 16, true, {0xab});
  Allocations allocations{};
  const auto read = read_span(package_with_zstd_data(frame, std::uint64_t{1} << 62), allocations);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error(), PackageError(IoError{IoErrorKind::Other, "Data corruption detected"}));
  EXPECT_LT(allocations.total, 64 * KiB);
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
  // Room beyond 128 KiB is mapped rather than allocated, and takes pages only where the
  // library writes (below).
  EXPECT_LE(allocations.largest, 128 * KiB);
}

const PackageError DICTIONARY_CORRUPTED = IoError{IoErrorKind::Other, "Dictionary is corrupted"};

// A frame of `size` bytes whose first block is corrupt.
Bytes corrupt_frame_of(std::size_t size) {
  Bytes frame = bogus_compressed_blocks(std::uint64_t{1} << 40, 1);
  frame.resize(size, 0xab);
  return frame;
}

long status_kib(const char* field) {
  std::FILE* status = std::fopen("/proc/self/status", "r");
  if (status == nullptr) return -1;
  char line[256];
  long value = -1;
  const std::size_t length = std::strlen(field);
  while (std::fgets(line, sizeof line, status) != nullptr) {
    if (std::strncmp(line, field, length) == 0) value = std::atol(line + length);
  }
  std::fclose(status);
  return value;
}

// How far the resident set of a child grew at its peak while it ran `work` a second
// time: the pages that run really touched, huge pages counted in full. Nothing when the
// child, either run or the measurement failed.
std::optional<std::size_t> resident_growth_in_child(const std::function<bool()>& work) {
  int pipe_ends[2];
  if (pipe(pipe_ends) != 0) return std::nullopt;
  std::fflush(nullptr);
  const pid_t child = fork();
  if (child < 0) return std::nullopt;
  if (child == 0) {
    close(pipe_ends[0]);
    // A first run takes what any run of the process takes once (code pages, the
    // allocators' own set-up), which is not what the measured run is about.
    const bool warmed = work();
    // Resets the peak to what is resident now.
    std::FILE* clear = std::fopen("/proc/self/clear_refs", "w");
    const bool cleared = clear != nullptr && std::fputs("5", clear) >= 0 && std::fclose(clear) == 0;
    const long before = status_kib("VmRSS:");
    const bool done = work();
    const long peak = status_kib("VmHWM:");
    const long grown = peak - before;
    const bool sent = write(pipe_ends[1], &grown, sizeof grown) == sizeof grown;
    _exit(warmed && cleared && before > 0 && peak > 0 && done && sent ? 0 : 1);
  }
  close(pipe_ends[1]);
  long grown = 0;
  const bool received = read(pipe_ends[0], &grown, sizeof grown) == sizeof grown;
  close(pipe_ends[0]);
  int status = 0;
  if (waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0 ||
      !received) {
    return std::nullopt;
  }
  return static_cast<std::size_t>(std::max(grown, 0L)) * KiB;
}

// AddressSanitizer keeps a shadow byte for every eight bytes of memory, in pages of its
// own that an output's first touch may take as well.
#if defined(ZARN_TEST_ASAN)
constexpr std::size_t sanitizer_shadow(std::size_t bytes) { return bytes / 8; }
#else
constexpr std::size_t sanitizer_shadow(std::size_t) { return 0; }
#endif

// A read touches memory for what libzstd really writes and for the bytes it is given,
// whatever content the frame, its blocks or the blob claim: corrupt frames of every shape
// touch almost nothing (1k tiny blocks used to touch 128 MiB, a 10 MB frame 156 MiB), and
// a frame that fails after 64 MiB of real output touches those 64 MiB and little more.
TEST(HostileInput, ReadsTouchMemoryForWhatTheLibraryWrites) {
  struct Case {
    const char* reason;
    Bytes frame;
    std::size_t written;  // what the library writes before it fails
  };
  Bytes run_then_corrupt = frame_header(std::uint64_t{1} << 40);
  for (int i = 0; i < 512; ++i)
    run_then_corrupt = run_then_corrupt + block(1, 128 * KiB, false, {0x5a});
  run_then_corrupt = run_then_corrupt + block(2, 2, true, {0xff, 0xff});
  const std::vector<Case> cases = {
      {"1k tiny corrupt blocks", bogus_compressed_blocks(1024 * 128 * KiB, 1024), 0},
      {"8k tiny corrupt blocks", bogus_compressed_blocks(8192 * 128 * KiB, 8192), 0},
      {"a 10 MB frame whose first block is corrupt", corrupt_frame_of(10'000'000), 0},
      {"64 MiB of runs, then a corrupt block", run_then_corrupt, 64 * MiB},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.reason);
    for (const std::uint64_t limit : {std::uint64_t{1} << 30, std::uint64_t{1} << 62}) {
      SCOPED_TRACE(limit);
      const Bytes package = package_with_zstd_data(row.frame, limit);
      const auto grown = resident_growth_in_child([&] {
        const auto read = Application::read(package);
        return !read.has_value() && read.error() == DICTIONARY_CORRUPTED;
      });
      ASSERT_TRUE(grown.has_value()) << "the read did not fail as expected";
      // Freed memory of the first run that goes back to the system meanwhile counts
      // against the growth: a few pages.
      EXPECT_GE(*grown, row.written - row.written / 64);
      // Beside the output: the message taken in, libzstd's context and staged literals,
      // and one huge page of rounding; and the sanitizer's shadow of what is written.
      EXPECT_LE(*grown, row.written + sanitizer_shadow(row.written) + 2 * package.size() + 4 * MiB);
    }
  }
}

// The highest-ratio blob the writer makes, runs of one byte, fits the room that its
// stored length allows, and reads back.
TEST(HostileInput, TheDensestBlobOfTheWriterReadsBack) {
  Application app = sample_application();
  app.add_blob(Bytes(std::size_t{1} << 29, 0));
  Bytes package;
  ASSERT_TRUE(app.write(package).has_value());
  ASSERT_LT(package.size(), 64 * KiB);
  const auto read = Application::read(package);
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_TRUE(*read == app);
}

// Each read maps no more than the room of its blob's stored length, not the 2^46 bytes
// the blob declares: eight at once stay within the address space.
TEST(HostileInput, ConcurrentReadsOfCorruptBlobsThatDeclareTwoToTheFortySix) {
  const Bytes package = package_with_zstd_data(corrupt_frame_of(16 * MiB), std::uint64_t{1} << 46);
  std::vector<std::optional<PackageError>> errors(8);
  std::vector<std::thread> threads;
  for (auto& error : errors) {
    threads.emplace_back([&package, &error] {
      for (int i = 0; i < 4; ++i) {
        const auto read = Application::read(package);
        error = read.has_value() ? PackageError::invalid("read") : read.error();
        if (!(*error == DICTIONARY_CORRUPTED)) return;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (const auto& error : errors) {
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(*error, DICTIONARY_CORRUPTED);
  }
}

long address_space_kib() { return status_kib("VmSize:"); }

// Under an address-space limit with 4 GiB to spare, a corrupt blob that declares 2^46
// bytes gives the library's error while the room of its stored length fits, and "out of
// memory" once it does not (a room of about 32 KiB per stored byte).
TEST(HostileInput, CorruptBlobUnderAnAddressSpaceLimit) {
  const std::vector<std::pair<std::size_t, PackageError>> cases = {
      {64 * KiB, DICTIONARY_CORRUPTED},
      {16 * MiB, CapnpError{CapnpErrorKind::Overloaded, "out of memory"}},
  };
  for (const auto& [stored, expected] : cases) {
    SCOPED_TRACE(stored);
    const Bytes package = package_with_zstd_data(corrupt_frame_of(stored), std::uint64_t{1} << 46);
    std::fflush(nullptr);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      const long current = address_space_kib();
      rlimit limit{};
      if (current <= 0 || getrlimit(RLIMIT_AS, &limit) != 0) _exit(2);
      limit.rlim_cur = static_cast<rlim_t>(current) * KiB + (std::size_t{4} << 30);
      if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(2);
      const auto read = Application::read(package);
      _exit(!read.has_value() && read.error() == expected ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: another outcome of the read; 2: no limit could be set";
  }
}

}  // namespace
}  // namespace zarn_test
