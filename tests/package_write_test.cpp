// The package writer: what reaches the sink, blob encoding, framing, events and the
// format limits.
#include <gtest/gtest.h>
#include <kj/exception.h>
#include <kj/io.h>
#include <zstd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "detail/package_limits.hpp"
#include "support/event_capture.hpp"
#include "support/message_builders.hpp"
#include "support/model_fixtures.hpp"
#include "zarn_package/digest.hpp"
#include "zarn_package/model.hpp"

namespace zarn_test {
namespace {

using namespace zarn_package;
using events::Level;

// Decompresses one zstd frame into a buffer of `capacity` bytes. A decoding error is recorded as a
// test failure and gives an empty vector, so the caller's comparison fails as well. The capacity
// must be at least the frame's content size, or ZSTD_decompress reports an error.
std::vector<std::uint8_t> zstd_decoded(capnp::Data::Reader frame, std::size_t capacity) {
  std::vector<std::uint8_t> out(capacity);
  const std::size_t size = ZSTD_decompress(out.data(), out.size(), frame.begin(), frame.size());
  EXPECT_FALSE(ZSTD_isError(size)) << ZSTD_getErrorName(size);
  out.resize(ZSTD_isError(size) ? 0 : size);
  return out;
}

// The buffer is ZSTD_compressBound bytes, which zstd guarantees is enough for any input. The tests
// compare the returned frame length with the sizes the writer reports and stores, so they expect
// the writer's compression to give this same length.
std::size_t zstd_level3_size(const std::vector<std::uint8_t>& bytes) {
  std::vector<std::uint8_t> out(ZSTD_compressBound(bytes.size()));
  return ZSTD_compress(out.data(), out.size(), bytes.data(), bytes.size(), 3);
}

// Copies a Cap'n Proto Data reader into a vector, so that gtest can compare it with expected bytes
// and print it.
std::vector<std::uint8_t> data_bytes(capnp::Data::Reader data) {
  return {data.begin(), data.end()};
}

// A default Application is refused for having no tiles. The refusal must leave the three bytes
// already in the sink as they were, and it must emit no event, not even the opening "writing"
// event.
TEST(PackageWrite, RefusedModelLeavesSinkUntouchedAndEmitsNothing) {
  const EventCapture capture;
  std::vector<std::uint8_t> sink{9, 8, 7};
  const auto result = Application().write(sink);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), PackageError::invalid("application has no tiles"));
  EXPECT_EQ(sink, (std::vector<std::uint8_t>{9, 8, 7}));
  EXPECT_TRUE(capture.events().empty());
}

// One row per blob: how it must be stored.
struct BlobCase {
  // Passed to SCOPED_TRACE, so a failing row names itself.
  const char* reason;
  std::vector<std::uint8_t> bytes;
  // The codec the writer must choose for these bytes.
  schema::BlobCodec codec;
};

// The writer stores a blob as ZSTD only when the frame is strictly shorter than the raw bytes. A
// tie, growth or an empty blob stays RAW.
TEST(PackageWrite, BlobIsZstdOnlyWhenStrictlyShorter) {
  const std::vector<std::uint8_t> seventeen_zeros(17, 0);
  // This pins the tie row. At level 3, 17 zeros give a 17-byte frame. If the zstd in use produced
  // another length, that row would no longer test a tie, so the test stops here instead.
  ASSERT_EQ(zstd_level3_size(seventeen_zeros), seventeen_zeros.size())
      << "the equal-length row needs a blob whose zstd frame is exactly as long";
  const std::vector<BlobCase> cases = {
      {"a 4-byte blob is shorter than any frame", {1, 2, 3, 4}, schema::BlobCodec::RAW},
      {"an empty blob", {}, schema::BlobCodec::RAW},
      {"zstd output of exactly the same length", seventeen_zeros, schema::BlobCodec::RAW},
      {"incompressible bytes", incompressible_bytes(512, 3), schema::BlobCodec::RAW},
      {"4096 zeros compress", std::vector<std::uint8_t>(4096, 0), schema::BlobCodec::ZSTD},
  };
  Application app = sample_application();
  std::vector<std::uint64_t> positions;
  // add_blob returns the blob's index in app.blobs. The sample already holds one blob, so row i
  // sits at index i + 1, and positions records each index.
  for (const auto& row : cases) positions.push_back(app.add_blob(row.bytes));
  const auto bytes = written(app);
  MessageView view(bytes);
  const auto blobs = view.root().getBlobs();
  // ASSERT rather than EXPECT, because the loop below indexes the stored list by the model's
  // positions.
  ASSERT_EQ(blobs.size(), app.blobs.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& row = cases[i];
    SCOPED_TRACE(row.reason);
    // The stored blob is looked up at the model's index, which checks that the writer keeps blob
    // order.
    const auto blob = blobs[static_cast<unsigned>(positions[i])];
    const Digest& digest = app.blobs[positions[i]].digest;
    EXPECT_EQ(blob.getCodec(), row.codec);
    EXPECT_EQ(blob.getUncompressedSize(), row.bytes.size());
    // The stored digest must match the one the model holds for the blob.
    EXPECT_EQ(data_bytes(blob.getSha256()),
              std::vector<std::uint8_t>(digest.begin(), digest.end()));
    if (row.codec == schema::BlobCodec::RAW) {
      EXPECT_EQ(data_bytes(blob.getData()), row.bytes);
    } else {
      // For ZSTD rows, the stored frame must be shorter and must declare the original size in its
      // header. With one spare byte of capacity, it must decode back to exactly the original
      // bytes.
      EXPECT_LT(blob.getData().size(), row.bytes.size());
      EXPECT_EQ(ZSTD_getFrameContentSize(blob.getData().begin(), blob.getData().size()),
                row.bytes.size());
      EXPECT_EQ(zstd_decoded(blob.getData(), row.bytes.size() + 1), row.bytes);
    }
  }
}

// The writer copies each blob's digest from the model without recomputing it from the bytes. A
// digest that does not match the data comes out unchanged.
TEST(PackageWrite, DigestIsStoredAsTheModelHoldsIt) {
  Application app = sample_application();
  const Digest wrong = wrong_digest();
  app.blobs[0].digest = wrong;
  const auto bytes = written(app);
  MessageView view(bytes);
  EXPECT_EQ(data_bytes(view.root().getBlobs()[0].getSha256()),
            std::vector<std::uint8_t>(wrong.begin(), wrong.end()));
}

// Checks the header fields the sample model produces, the build digest as build_digest() computes
// it, and the tile segment's values, including a file size of 4 within a memory size of 8. Every
// sequence, even an empty one, must be present in the message.
TEST(PackageWrite, HeaderBuildDigestAndPresentEmptyLists) {
  const Application app = sample_application();
  const auto bytes = written(app);
  MessageView view(bytes);
  const auto root = view.root();
  EXPECT_EQ(root.getSchemaVersion(), 2u);
  EXPECT_EQ(std::string(root.getCompilerVersion().cStr()), "0.1.0");
  EXPECT_EQ(std::string(root.getTarget().cStr()), "zarn21");
  EXPECT_EQ(root.getTileMemoryBase(), 0x4c000u);
  EXPECT_EQ(root.getTileMemorySize(), 0x9c000u);
  const Digest digest = app.build_digest();
  EXPECT_EQ(data_bytes(root.getBuildDigest()),
            std::vector<std::uint8_t>(digest.begin(), digest.end()));
  // Empty sequences are written as present, empty lists.
  EXPECT_TRUE(root.hasInputs());
  EXPECT_TRUE(root.hasOutputs());
  EXPECT_TRUE(root.hasWeights());
  EXPECT_TRUE(root.hasEntryPoints());
  EXPECT_TRUE(root.hasDeviceConfigWrites());
  EXPECT_TRUE(root.hasHostExchange());
  EXPECT_TRUE(root.getHostExchange().hasPages());
  EXPECT_TRUE(root.getHostExchange().hasCalls());
  EXPECT_EQ(root.getInputs().size(), 0u);
  EXPECT_EQ(root.getTiles().size(), 1u);
  const auto segment = root.getTiles()[0].getSegments()[0];
  EXPECT_EQ(segment.getAddress(), 0x4c000u);
  EXPECT_EQ(segment.getMemorySize(), 8u);
  EXPECT_EQ(segment.getFileSize(), 4u);
  EXPECT_EQ(segment.getFlags(), 5u);
}

// Writing into a vector that already holds bytes appends: the three existing bytes stay in front,
// and everything after them equals a write into an empty vector.
TEST(PackageWrite, AppendsBehindExistingBytes) {
  const Application app = rich_application();
  const auto alone = written(app);
  std::vector<std::uint8_t> sink{0xaa, 0xbb, 0xcc};
  ASSERT_TRUE(app.write(sink).has_value());
  ASSERT_EQ(sink.size(), alone.size() + 3);
  EXPECT_EQ(std::vector<std::uint8_t>(sink.begin(), sink.begin() + 3),
            (std::vector<std::uint8_t>{0xaa, 0xbb, 0xcc}));
  EXPECT_EQ(std::vector<std::uint8_t>(sink.begin() + 3, sink.end()), alone);
}

// Message after message written into one vector, as the system itself writes: the vector
// grows geometrically, not by one reallocation and copy of everything per message.
TEST(PackageWrite, AppendingIntoOneVectorGrowsItGeometrically) {
  const Application app = sample_application();
  const auto alone = written(app);
  constexpr std::size_t MESSAGES = 256;
  std::vector<std::uint8_t> sink;
  std::vector<std::uint8_t> expected;
  // A growth is any write after which the vector's capacity differs. Growing by one reallocation
  // per message would count 256 here.
  std::size_t growths = 0;
  for (std::size_t i = 0; i < MESSAGES; ++i) {
    const std::size_t capacity = sink.capacity();
    ASSERT_TRUE(app.write(sink).has_value());
    if (sink.capacity() != capacity) ++growths;
    // The expected result is the single-message bytes repeated once per write, in order.
    expected.insert(expected.end(), alone.begin(), alone.end());
  }
  EXPECT_EQ(sink, expected);
  // Room for 1, 2, 4, ..., 256 messages.
  EXPECT_LE(growths, 9u);
}

// Writing is deterministic. Two writes of the same model, and the vector and kj::OutputStream
// overloads, all give byte-identical output.
TEST(PackageWrite, SameModelGivesIdenticalBytesThroughEitherSink) {
  const Application app = rich_application();
  const auto first = written(app);
  const auto second = written(app);
  EXPECT_EQ(first, second);
  kj::VectorOutputStream stream;
  ASSERT_TRUE(app.write(stream).has_value());
  const auto streamed = stream.getArray();
  EXPECT_EQ(std::vector<std::uint8_t>(streamed.begin(), streamed.end()), first);
}

// Address of the first byte of a list's contents. It is used for number lists, whose elements are
// not structs.
const capnp::byte* start_of(capnp::AnyList::Reader numbers) {
  return numbers.getRawBytes().begin();
}

// Address where element 0's data section begins, which is taken as where the list's elements
// start. Comparing addresses inside one segment compares offsets in the message.
template <class List>
const capnp::byte* first_of(List list) {
  return capnp::AnyStruct::Reader(list[0]).getDataSection().begin();
}

// The byte layout follows the order in which objects are created: a blob's digest before
// its data, a host call's name, then its two batch-end lists before its slice lists, and
// the build digest as the last object.
TEST(PackageWrite, ObjectOrderFixesTheLayout) {
  const Application app = rich_application();
  const auto bytes = written(app);
  MessageView view(bytes);
  // Address order equals layout order only within one segment, so the test requires a single
  // segment.
  ASSERT_EQ(view.segment_sizes().size(), 1u);
  const auto root = view.root();
  const auto input = root.getInputs()[0];
  const auto host = root.getHostExchange();
  const auto call = host.getCalls()[0];
  const std::vector<const capnp::byte*> in_order = {
      capnp::AnyStruct::Reader(root).getDataSection().begin(),
      root.getCompilerVersion().asBytes().begin(),
      root.getTarget().asBytes().begin(),
      first_of(root.getBlobs()),
      root.getBlobs()[0].getSha256().begin(),
      root.getBlobs()[0].getData().begin(),
      root.getBlobs()[1].getSha256().begin(),
      first_of(root.getTiles()),
      first_of(root.getTiles()[0].getSegments()),
      first_of(root.getTiles()[1].getSegments()),
      first_of(root.getInputs()),
      input.getName().asBytes().begin(),
      input.getDtype().asBytes().begin(),
      start_of(input.getShape()),
      first_of(input.getSlices()),
      first_of(root.getOutputs()),
      first_of(root.getWeights()),
      capnp::AnyStruct::Reader(host).getDataSection().begin(),
      first_of(host.getPages()),
      start_of(host.getAttachOrder()),
      first_of(host.getCalls()),
      call.getName().asBytes().begin(),
      start_of(call.getInputBatchEnds()),
      start_of(call.getOutputBatchEnds()),
      first_of(call.getInputs()),
      first_of(call.getOutputs()),
      host.getCalls()[1].getName().asBytes().begin(),
      first_of(root.getEntryPoints()),
      root.getEntryPoints()[0].getName().asBytes().begin(),
      first_of(root.getDeviceConfigWrites()),
      root.getBuildDigest().begin(),
  };
  // Each object must start strictly after the object listed before it. The trace names the index
  // of the first object found out of order.
  for (std::size_t i = 1; i < in_order.size(); ++i) {
    SCOPED_TRACE("object " + std::to_string(i));
    EXPECT_LT(in_order[i - 1], in_order[i]);
  }
}

TEST(PackageWrite, MessageOverOneSegmentIsFramedInOrder) {
  Application app = sample_application();
  // Incompressible bytes stay RAW at full size, so this blob alone pushes the message into more
  // segments.
  app.add_blob(incompressible_bytes(20000, 4));  // 2500 words: beyond the first segment
  const auto bytes = written(app);
  MessageView view(bytes);
  const auto& sizes = view.segment_sizes();
  ASSERT_GE(sizes.size(), 2u);
  std::uint64_t words = 0;
  for (const auto size : sizes) words += size;
  // The segment table holds a 4-byte count plus 4 bytes per segment, padded to whole words. For 2
  // segments that is 4 + 8 = 12 bytes, padded to 16, which is (2 / 2 + 1) * 8. For 3 segments it
  // is 16, also (3 / 2 + 1) * 8.
  const std::size_t table = (sizes.size() / 2 + 1) * 8;
  EXPECT_EQ(bytes.size(), table + words * 8);
  const auto read = Application::read(bytes);
  ASSERT_TRUE(read.has_value()) << read.error();
  // The multi-segment message must also read back to a model equal to the one written.
  EXPECT_EQ(*read, app);
}

// The sample writes three events: an Info event with the tile and blob counts, one Debug event per
// blob with its raw and compressed sizes, and a closing Info event with the build digest in hex.
TEST(PackageWrite, EventsOfTheSample) {
  const EventCapture capture;
  const Application app = sample_application();
  const auto bytes = written(app);
  const std::size_t compressed = zstd_level3_size(sample_blob_bytes());
  // The sample blob is 4 bytes, and its frame is longer than that, so the blob is stored RAW. The
  // event still reports the frame's size as compressed_bytes.
  ASSERT_GT(compressed, 4u);
  const std::vector<events::Event> expected = {
      package_event(Level::Info, "writing application package",
                    {{"tiles", std::uint64_t{1}}, {"blobs", std::uint64_t{1}}}),
      package_event(Level::Debug, "encoded package blob",
                    {{"blob", std::uint64_t{0}},
                     {"raw_bytes", std::uint64_t{4}},
                     {"compressed_bytes", std::uint64_t{compressed}}}),
      package_event(Level::Info, "application package written",
                    {{"digest", hex_digest(app.build_digest())}}),
  };
  EXPECT_EQ(capture.events(), expected);
}

// A kj output stream that throws a kj exception on every write.
class FailingStream final : public kj::OutputStream {
 public:
  void write(const void*, size_t) override { KJ_FAIL_REQUIRE("sink refused the bytes"); }
};

// A throwing sink surfaces as a capnp error that carries the exception's description. Only the
// opening event is captured: the closing "written" event never comes.
TEST(PackageWrite, FailingSinkIsCapnpAndEmitsNoEndEvent) {
  const EventCapture capture(Level::Info);
  FailingStream stream;
  const auto result = sample_application().write(stream);
  ASSERT_FALSE(result.has_value());
  ASSERT_TRUE(result.error().is_capnp()) << result.error();
  EXPECT_NE(result.error().capnp().description.find("sink refused the bytes"), std::string::npos)
      << result.error();
  ASSERT_EQ(capture.events().size(), 1u);
  EXPECT_EQ(capture.events()[0],
            package_event(Level::Info, "writing application package",
                          {{"tiles", std::uint64_t{1}}, {"blobs", std::uint64_t{1}}}));
}

// The limits of one byte array and one number list, at their boundaries; a length of
// 2^32 or more must not pass as its low 32 bits.
TEST(PackageLimits, BoundariesOfDataAndNumberLists) {
  // 2^29 - 1 is the largest length accepted for a Data field or a number list.
  constexpr std::uint64_t limit = (std::uint64_t{1} << 29) - 1;
  EXPECT_TRUE(detail::data_fits(limit));
  EXPECT_FALSE(detail::data_fits(limit + 1));
  // 2^32 has all of its low 32 bits zero. A check that kept only those bits would therefore see a
  // length of 0 and pass it.
  EXPECT_FALSE(detail::data_fits(std::uint64_t{1} << 32));
  EXPECT_TRUE(detail::number_list_fits(limit));
  EXPECT_FALSE(detail::number_list_fits(limit + 1));
  EXPECT_FALSE(detail::number_list_fits(std::uint64_t{1} << 32));
}

// Bytes that zstd cannot shorten: a splitmix64 stream.
std::vector<std::uint8_t> incompressible(std::size_t size) {
  std::vector<std::uint8_t> bytes(size);
  std::uint64_t state = 0x9e3779b97f4a7c15;
  // The loop fills whole 8-byte words only. A size that is not a multiple of 8 leaves its last few
  // bytes zero; 2^29 is a multiple of 8.
  for (std::size_t i = 0; i + 8 <= size; i += 8) {
    state += 0x9e3779b97f4a7c15;
    std::uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
    z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
    z ^= z >> 31;
    // Each word is copied in host byte order.
    std::memcpy(bytes.data() + i, &z, sizeof z);
  }
  return bytes;
}

// Only a blob's stored form has to fit one Data field. 2^29 repeated bytes, one byte
// beyond a Data field, are stored compressed and read back equal; 2^29 bytes that do not
// compress are refused by name before anything reaches the sink. The one large case:
// two 512 MiB blobs at once.
TEST(PackageLimits, ABlobIsLimitedByItsStoredForm) {
  constexpr std::size_t size = std::size_t{1} << 29;
  Application app = sample_application();
  // The sample already holds blob 0, so the repeated-byte blob must land at index 1.
  ASSERT_EQ(app.add_blob(std::vector<std::uint8_t>(size, 0x5a)), 1u);

  const std::vector<std::uint8_t> bytes = written(app);
  std::uint64_t stored = 0;
  {
    MessageView view(bytes);
    const auto blob = view.root().getBlobs()[1];
    EXPECT_EQ(blob.getCodec(), schema::BlobCodec::ZSTD);
    EXPECT_EQ(blob.getUncompressedSize(), size);
    stored = blob.getData().size();
  }
  // 512 MiB of one repeated byte must compress to under 64 KiB, far inside one Data field.
  EXPECT_LT(stored, 64 * 1024u);
  {
    const auto read = Application::read(bytes);
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_TRUE(*read == app);  // not EXPECT_EQ: a failure would print 512 MiB
  }

  // The digest does not matter here: the writer copies digests without checking them, and the
  // refusal comes from the blob's size.
  app.blobs.push_back(Blob{wrong_digest(), incompressible(size)});
  const EventCapture capture;
  std::vector<std::uint8_t> sink{1};
  const auto result = app.write(sink);
  ASSERT_FALSE(result.has_value());
  // Blobs are numbered by their index in the model, so "blob 2" is the third blob, the
  // incompressible one.
  EXPECT_EQ(result.error(), PackageError::invalid("blob 2 is too large for the package format"));
  // The single byte already in the sink shows that the refusal came before anything was written.
  EXPECT_EQ(sink, std::vector<std::uint8_t>{1});
  // Blobs 0 and 1 were encoded; blob 2 and the end of the write are not reported.
  const std::vector<std::uint8_t>& first = app.blobs[0].bytes;
  EXPECT_EQ(capture.events(),
            (std::vector<events::Event>{
                package_event(Level::Info, "writing application package",
                              {{"tiles", std::uint64_t{1}}, {"blobs", std::uint64_t{3}}}),
                package_event(Level::Debug, "encoded package blob",
                              {{"blob", std::uint64_t{0}},
                               {"raw_bytes", std::uint64_t{first.size()}},
                               {"compressed_bytes", std::uint64_t{zstd_level3_size(first)}}}),
                package_event(Level::Debug, "encoded package blob",
                              {{"blob", std::uint64_t{1}},
                               {"raw_bytes", std::uint64_t{size}},
                               {"compressed_bytes", stored}}),
            }));
}

}  // namespace
}  // namespace zarn_test
