/*
 * Tests how a profile report is written to and read from Cap'n Proto bytes: round trips through
 * byte vectors and kj streams, the exact word layout of a written message, the schema versions
 * accepted, framing failures, field faults and which one is reported first, null pointers read as
 * defaults, oversized list claims, writer limits, sink failures, and the debug form and equality
 * of the model types. Fixtures build reports, and EditableMessage copies a written report into a
 * builder so that one field can be broken through the generated builders and serialised again.
 * RawSegment decodes a one-segment message word by word without the message layer. Each fault case
 * is read once from a span and once from a stream, and both reads must give the same error.
 */
#include <capnp/any.h>
#include <capnp/message.h>
#include <capnp/serialize.h>
#include <gtest/gtest.h>
#include <kj/exception.h>
#include <kj/io.h>
#include <zarn_package/schema/profile.capnp.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "detail/format_limits.hpp"
#include "support/allocation_counter.hpp"
#include "support/message_builders.hpp"
#include "zarn_package/profile.hpp"

namespace zarn_package {
namespace {

namespace schema = profile_capnp;

// ---- fixtures ---------------------------------------------------------------------

// The self-check's report: tile 17, one sample per kind, every span across the wrap.
ProfileReport scenario_report() {
  // One tile with four samples, one for each step kind in enum order, all sharing the same
  // operation, kernel and one-entry metadata.
  TileProfile tile;
  tile.physical_tile = 17;
  const ProfileStepKind kinds[] = {ProfileStepKind::Exchange, ProfileStepKind::Compute,
                                   ProfileStepKind::Synchronization, ProfileStepKind::Idle};
  std::uint32_t i = 0;
  for (const ProfileStepKind kind : kinds) {
    CycleSample sample;
    sample.step.local_index = i;
    sample.step.phase = 5;
    sample.step.epoch = 8;
    sample.step.operation = "accumulate";
    sample.step.kind = kind;
    sample.step.kernel = "gemm_f32_accumulate";
    sample.step.metadata = {{"innerBlock", "8"}};
    // The starts lie just below 2^32 and the ends are small, so every span wraps. Sample 0 runs
    // from 0xFFFFFFF5 to 7, and sample 3 from 0xFFFFFFF8 to 10.
    sample.start_cycle = 0xFFFFFFF5U + i;
    sample.end_cycle = i + 7;
    tile.samples.push_back(sample);
    ++i;
  }
  ProfileReport report;
  report.clock_hz = 1'500'000'000;
  report.tiles.push_back(tile);
  return report;
}

// What the reader must carry as it stands: repeated tiles, an empty tile, samples out
// of order, spans across the wrap, repeated names, empty texts, NUL and multibyte text.
ProfileReport irregular_report() {
  ProfileReport report;
  report.clock_hz = UINT64_MAX;
  TileProfile first;
  first.physical_tile = 3;
  CycleSample late;
  late.start_cycle = 900;
  late.end_cycle = 100;
  // The fields are in declaration order: local_index, phase, epoch, operation, kind, kernel,
  // metadata. std::string with an explicit length keeps the embedded NUL, where a plain literal
  // would stop at it.
  late.step = {UINT32_MAX,
               0,
               1,
               std::string("a\0b", 3),
               ProfileStepKind::Idle,
               "",
               {{"k", "1"}, {"k", "2"}, {"", ""}}};
  CycleSample early;
  early.start_cycle = 10;
  early.end_cycle = 20;
  // Valid multibyte UTF-8 in the operation, including a four-byte sequence in the kernel.
  early.step = {0, UINT32_MAX, 2, "\xC3\xA9t\xC3\xA9", ProfileStepKind::Compute, "\xF0\x9F\x98\x80",
                {}};
  // The same sample appears twice, and the later start comes first. The reader must neither
  // reorder nor remove duplicates.
  first.samples = {late, early, late};
  TileProfile empty;
  empty.physical_tile = 3;
  // The tile number 3 is used three times, and the middle tile has no samples.
  report.tiles = {first, empty, first};
  return report;
}

// Writes the report into a fresh vector. A write failure is recorded as a test failure, and
// whatever bytes were produced are returned.
std::vector<std::uint8_t> written(const ProfileReport& report) {
  std::vector<std::uint8_t> bytes;
  const auto result = report.write(bytes);
  EXPECT_TRUE(result.has_value()) << result.error();
  return bytes;
}

// Serialises a builder with its segment table, the same framing a written report has.
std::vector<std::uint8_t> flat_bytes(capnp::MessageBuilder& message) {
  const auto words = capnp::messageToFlatArray(message);
  const auto bytes = words.asBytes();
  return {bytes.begin(), bytes.end()};
}

// A copy of a written report in a message builder, to be broken with the generated
// builders rather than by editing offsets.
class EditableMessage {
 public:
  // FlatArrayMessageReader needs word-aligned input, so the bytes are copied into a capnp::word
  // array. setRoot copies the root into message_, so neither the reader nor the words are needed
  // after the constructor.
  explicit EditableMessage(const ProfileReport& report) {
    const auto bytes = written(report);
    auto words = kj::heapArray<capnp::word>(bytes.size() / sizeof(capnp::word));
    std::memcpy(words.begin(), bytes.data(), bytes.size());
    capnp::FlatArrayMessageReader reader(words);
    message_.setRoot(reader.getRoot<schema::Profile>());
  }
  schema::Profile::Builder root() { return message_.getRoot<schema::Profile>(); }
  schema::CycleSample::Builder sample(unsigned tile, unsigned index) {
    return root().getTiles()[tile].getSamples()[index];
  }
  schema::ProfileStep::Builder step(unsigned tile, unsigned index) {
    return sample(tile, index).getStep();
  }
  // Serialises the message again on each call, so the bytes include every edit made so far.
  std::vector<std::uint8_t> bytes() { return flat_bytes(message_); }

 private:
  capnp::MallocMessageBuilder message_;
};

// Views a struct builder as its raw pointer section, so a test can overwrite a slot whatever its
// schema type. In a step, slot 0 is the operation, 1 the kernel and 2 the metadata; in a metadata
// entry, 0 is the name and 1 the value.
capnp::List<capnp::AnyPointer>::Builder pointers_of(auto builder) {
  return capnp::AnyStruct::Builder(std::move(builder)).getPointerSection();
}

// A pointer of the wrong kind for a text or list slot: a struct.
void break_pointer(capnp::AnyPointer::Builder pointer) { pointer.initAsAnyStruct(1, 0); }

// The writer's refusal of a version is expected as an Invalid error that gives the number in
// decimal.
PackageError invalid_version(std::uint32_t version) {
  return PackageError::invalid("unsupported profile schema version " + std::to_string(version));
}

// Reader failures from the message layer are expected as capnp errors of kind Failed, carrying the
// layer's own text.
PackageError capnp_failed(std::string description) {
  return CapnpError{CapnpErrorKind::Failed, std::move(description)};
}

template <class T>
std::string debug(const T& value) {
  std::ostringstream out;
  out << value;
  return out.str();
}

// The message layer's texts for a pointer of the wrong kind.
const char* const NOT_A_LIST =
    "expected ref->kind() == WirePointer::LIST [0 == 1]; Message contains non-list pointer "
    "where list pointer was expected.";
const char* const NOT_A_TEXT =
    "expected ref->kind() == WirePointer::LIST [0 == 1]; Message contains non-list pointer "
    "where text was expected.";
const char* const NOT_A_STRUCT =
    "expected ref->kind() == WirePointer::STRUCT [1 == 0]; Message contains non-struct pointer "
    "where struct pointer was expected.";

// On an unexpected success, the ASSERT prints the report that was read and returns from this
// helper, not from the calling test.
void expect_error(const Result<ProfileReport>& result, const PackageError& expected) {
  ASSERT_FALSE(result.has_value()) << "read succeeded: " << *result;
  EXPECT_EQ(result.error(), expected);
}

// ---- round trips -------------------------------------------------------------------

TEST(ProfileIoTest, RoundTripsReports) {
  struct Case {
    const char* reason;
    ProfileReport report;
  };
  const std::vector<Case> cases = {
      {"empty report", ProfileReport{}},
      {"scenario report", scenario_report()},
      {"irregular report", irregular_report()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    const auto bytes = written(c.report);
    const auto read = ProfileReport::read(bytes);
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_EQ(*read, c.report);

    // The same bytes are read a second time through a kj stream, and must give the same report.
    kj::ArrayInputStream stream(kj::arrayPtr(bytes.data(), bytes.size()));
    const auto streamed = ProfileReport::read(stream);
    ASSERT_TRUE(streamed.has_value()) << streamed.error();
    EXPECT_EQ(*streamed, c.report);
  }
}

// The wrapped spans come back as stored. Sample 3 starts at 0xFFFFFFF5 + 3 = 0xFFFFFFF8 and ends
// at 3 + 7 = 10, with no reordering or correction.
TEST(ProfileIoTest, ScenarioReportKeepsItsWrappedSpans) {
  const auto read = ProfileReport::read(written(scenario_report()));
  ASSERT_TRUE(read.has_value()) << read.error();
  ASSERT_EQ(read->tiles.size(), 1U);
  EXPECT_EQ(read->clock_hz, 1'500'000'000U);
  const auto& samples = read->tiles[0].samples;
  ASSERT_EQ(samples.size(), 4U);
  EXPECT_EQ(samples[0].start_cycle, 0xFFFFFFF5U);
  EXPECT_EQ(samples[0].end_cycle, 7U);
  EXPECT_EQ(samples[3].start_cycle, 0xFFFFFFF8U);
  EXPECT_EQ(samples[3].end_cycle, 10U);
  EXPECT_EQ(samples[2].step.kind, ProfileStepKind::Synchronization);
}

TEST(ProfileIoTest, WritersAppendTheSameBytes) {
  const ProfileReport report = scenario_report();
  const auto alone = written(report);

  std::vector<std::uint8_t> appended = {0xAA, 0xBB, 0xCC};
  ASSERT_TRUE(report.write(appended).has_value());
  ASSERT_EQ(appended.size(), 3 + alone.size());
  EXPECT_EQ(std::vector<std::uint8_t>(appended.begin(), appended.begin() + 3),
            (std::vector<std::uint8_t>{0xAA, 0xBB, 0xCC}));
  // The bytes after the three prefix bytes must equal a standalone write.
  EXPECT_TRUE(std::equal(alone.begin(), alone.end(), appended.begin() + 3));

  kj::VectorOutputStream stream;
  ASSERT_TRUE(report.write(stream).has_value());
  const auto streamed = stream.getArray();
  EXPECT_TRUE(std::equal(alone.begin(), alone.end(), streamed.begin(), streamed.end()));
}

// ---- the written layout ------------------------------------------------------------

// Minimal reading of the raw words, independent of the message layer: where a pointer
// at word `at` leads and what it says.
struct RawPointer {
  // Word index the pointer leads to.
  std::size_t target;
  // The pointer's two low bits: 0 for a struct and 1 for a list.
  std::uint32_t kind;
  // The upper half of the pointer word. For a struct it holds the data word count in its low 16
  // bits and the pointer count in its high 16 bits. For a list it holds the element size code in
  // its low 3 bits and the count above them.
  std::uint32_t high;
};

class RawSegment {
 public:
  // The table's first uint32 is the segment count minus one, so 0 means one segment. The second is
  // that segment's size in words, and the words follow the 8-byte table.
  explicit RawSegment(const std::vector<std::uint8_t>& bytes) {
    std::uint32_t table[2];
    std::memcpy(table, bytes.data(), sizeof table);
    EXPECT_EQ(table[0], 0U) << "one segment expected";
    words_.resize(table[1]);
    EXPECT_EQ(bytes.size(), 8 + 8 * words_.size());
    std::memcpy(words_.data(), bytes.data() + 8, 8 * words_.size());
  }
  std::size_t size() const { return words_.size(); }
  RawPointer pointer(std::size_t at) const {
    const std::uint64_t word = words_.at(at);
    const auto low = static_cast<std::uint32_t>(word);
    // Shifting the signed low half right by 2 gives the pointer's signed 30-bit word offset.
    // Offsets count from the word after the pointer, so a pointer at word 0 with offset 0 leads to
    // word 1.
    const std::int32_t offset = static_cast<std::int32_t>(low) >> 2;
    const auto target = static_cast<std::size_t>(static_cast<std::int64_t>(at) + 1 + offset);
    return {target, low & 3U, static_cast<std::uint32_t>(word >> 32)};
  }
  std::uint64_t word(std::size_t at) const { return words_.at(at); }

 private:
  std::vector<std::uint64_t> words_;
};

// Walks the message in the order the objects must have been created, checking that
// each one starts right where the previous one ended and that nothing is left over:
// the root, the tiles, then per tile its samples and per sample its step, operation,
// kernel, metadata and the entries' names and values. Empty texts and lists are there.
TEST(ProfileIoTest, WritesObjectsInCreationOrderWithNothingLeftNull) {
  // Changes the scenario so the walk meets an empty operation, a step with no metadata, an empty
  // name beside a value longer than one word, and a second tile with no samples.
  ProfileReport report = scenario_report();
  report.tiles[0].samples[1].step.operation = "";
  report.tiles[0].samples[1].step.metadata.clear();
  report.tiles[0].samples[2].step.metadata = {{"", "a much longer value than eight bytes"}};
  report.tiles.push_back(TileProfile{99, {}});
  const RawSegment segment(written(report));

  std::size_t cursor = 1;  // word 0 is the root pointer
  // Checks for a struct pointer whose struct starts at the cursor and has the given sizes, then
  // moves the cursor past the struct's words.
  auto expect_struct = [&](std::size_t at, std::uint32_t data, std::uint32_t pointers) {
    const RawPointer p = segment.pointer(at);
    EXPECT_EQ(p.kind, 0U) << "struct pointer at word " << at;
    EXPECT_EQ(p.target, cursor) << "struct at word " << at;
    EXPECT_EQ(p.high, data | pointers << 16);
    cursor += data + pointers;
    return p.target;
  };
  // A text is a byte list (size code 2) whose count includes the NUL, padded to whole words.
  // "accumulate" takes 11 bytes, so 2 words. An empty text still takes its 1 NUL byte and 1 word,
  // so it is written rather than left null.
  auto expect_text = [&](std::size_t at, const std::string& text) {
    const RawPointer p = segment.pointer(at);
    EXPECT_EQ(p.kind, 1U) << "text pointer at word " << at;
    EXPECT_EQ(p.target, cursor) << "text \"" << text << "\"";
    EXPECT_EQ(p.high, 2U | static_cast<std::uint32_t>(text.size() + 1) << 3);
    cursor += (text.size() + 1 + 7) / 8;
  };
  // Checks for a composite list (size code 7) whose word count excludes the tag. The tag holds the
  // element count in its offset field and gives each element 1 data word and 1 pointer. Returns
  // the first element's word.
  auto expect_list = [&](std::size_t at, std::size_t count) {
    const RawPointer p = segment.pointer(at);
    EXPECT_EQ(p.kind, 1U) << "list pointer at word " << at;
    EXPECT_EQ(p.target, cursor) << "list at word " << at;
    EXPECT_EQ(p.high, 7U | static_cast<std::uint32_t>(2 * count) << 3);
    EXPECT_EQ(segment.word(p.target),
              (std::uint64_t{count} << 2) | (std::uint64_t{1} << 32) | (std::uint64_t{1} << 48));
    cursor += 1 + 2 * count;
    return p.target + 1;
  };
  // Element sizes: TileProfile, CycleSample 1 + 1; MetadataEntry 0 + 2 (tag checked
  // above as 1 + 1, so metadata lists are checked apart).
  auto expect_metadata = [&](std::size_t at, std::size_t count) {
    const RawPointer p = segment.pointer(at);
    EXPECT_EQ(p.target, cursor) << "metadata list at word " << at;
    EXPECT_EQ(p.high, 7U | static_cast<std::uint32_t>(2 * count) << 3);
    EXPECT_EQ(segment.word(p.target), (std::uint64_t{count} << 2) | (std::uint64_t{2} << 48));
    cursor += 1 + 2 * count;
    return p.target + 1;
  };

  // The root struct has 2 data words and 1 pointer, so the tiles pointer is at root + 2.
  const std::size_t root = expect_struct(0, 2, 1);
  const std::size_t tiles = expect_list(root + 2, report.tiles.size());
  for (std::size_t i = 0; i < report.tiles.size(); ++i) {
    const auto& tile = report.tiles[i];
    // Tiles are two words each, and a tile's samples pointer is its second word.
    const std::size_t tile_at = tiles + 2 * i;
    const std::size_t samples = expect_list(tile_at + 1, tile.samples.size());
    for (std::size_t j = 0; j < tile.samples.size(); ++j) {
      const auto& step = tile.samples[j].step;
      // A sample's step pointer is its second word. The step has 2 data words and three pointers:
      // operation, kernel and metadata.
      const std::size_t step_at = expect_struct(samples + 2 * j + 1, 2, 3);
      expect_text(step_at + 2, step.operation);
      expect_text(step_at + 3, step.kernel);
      const std::size_t entries = expect_metadata(step_at + 4, step.metadata.size());
      for (std::size_t k = 0; k < step.metadata.size(); ++k) {
        expect_text(entries + 2 * k, step.metadata[k].name);
        expect_text(entries + 2 * k + 1, step.metadata[k].value);
      }
    }
  }
  // After the walk, every word in the segment must be accounted for, with no gaps and nothing left
  // at the end.
  EXPECT_EQ(cursor, segment.size());
}

TEST(ProfileIoTest, EmptyReportHoldsVersionClockAndAnEmptyTileList) {
  const RawSegment segment(written(ProfileReport{}));
  ASSERT_EQ(segment.size(), 5U);   // root pointer, root struct (2 + 1), empty list tag
  EXPECT_EQ(segment.word(1), 3U);  // schema_version 3, padding zero
  EXPECT_EQ(segment.word(2), 0U);  // clock_hz
  const RawPointer tiles = segment.pointer(3);
  EXPECT_EQ(tiles.kind, 1U);
  EXPECT_EQ(tiles.target, 4U);
  EXPECT_EQ(tiles.high, 7U);  // composite, 0 words
}

// ---- versions ----------------------------------------------------------------------

TEST(ProfileIoTest, AcceptsVersionsOneToThreeAlike) {
  // Versions 1, 2 and 3 are read the same way: after changing only the version, the report still
  // equals the scenario.
  for (const std::uint32_t version : {1U, 2U, 3U}) {
    SCOPED_TRACE(version);
    EditableMessage message(scenario_report());
    message.root().setSchemaVersion(version);
    const auto read = ProfileReport::read(message.bytes());
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_EQ(*read, scenario_report());
  }
}

// The version check comes first. Even with the tiles pointer broken, the error is about the
// version.
TEST(ProfileIoTest, RefusesOtherVersionsBeforeReadingAnythingElse) {
  for (const std::uint32_t version : {0U, 4U, 4294967295U}) {
    SCOPED_TRACE(version);
    EditableMessage message(scenario_report());
    message.root().setSchemaVersion(version);
    // A broken tiles pointer shows that nothing after the version is read.
    break_pointer(pointers_of(message.root())[0]);
    expect_error(ProfileReport::read(message.bytes()), invalid_version(version));
  }
  // The largest version is printed in full decimal in the error's debug form.
  EXPECT_EQ(debug(invalid_version(4294967295U)),
            "Invalid(\"unsupported profile schema version 4294967295\")");
}

// Fields beyond a struct's data section, or in a null root, read as zero, the Cap'n Proto default.
TEST(ProfileIoTest, ShortDataSectionsReadAsZero) {
  {
    SCOPED_TRACE("root without a data section reads as version 0");
    capnp::MallocMessageBuilder message;
    // A root with no data words and one pointer, which leads to a one-element list, reads its
    // version as 0 and is refused before the list is looked at.
    auto root = message.getRoot<capnp::AnyPointer>().initAsAnyStruct(0, 1);
    root.getPointerSection()[0].initAsListOfAnyStruct(1, 1, 1);
    expect_error(ProfileReport::read(flat_bytes(message)), invalid_version(0));
  }
  {
    SCOPED_TRACE("null root reads as version 0");
    capnp::MallocMessageBuilder message;
    // getRoot without initialising leaves the root pointer null.
    message.getRoot<capnp::AnyPointer>();
    expect_error(ProfileReport::read(flat_bytes(message)), invalid_version(0));
  }
  {
    SCOPED_TRACE("root with one data word reads clock_hz 0");
    capnp::MallocMessageBuilder message;
    auto root = message.getRoot<capnp::AnyPointer>().initAsAnyStruct(1, 1);
    // The version is 3 in the first four bytes, and the 0xFF bytes sit in the rest of that word,
    // which the reader ignores. clock_hz would be in the absent second word, so it reads 0. The
    // null pointer gives no tiles.
    const std::uint8_t data[8] = {3, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF};
    std::memcpy(root.getDataSection().begin(), data, sizeof data);
    const auto read = ProfileReport::read(flat_bytes(message));
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_EQ(*read, ProfileReport{});
  }
}

// ---- framing -----------------------------------------------------------------------

// Each overload words a framing failure as Cap'n Proto's reader of its kind does (the
// package reader's tests compare them with those readers); less than a word is an empty
// message, which the message layer itself refuses for want of a root.
TEST(ProfileIoTest, RefusesInputThatHoldsNoWholeMessage) {
  const auto bytes = written(scenario_report());
  const std::vector<std::uint8_t> empty;
  // The text for an empty input is obtained from the flat reader itself, through the helper,
  // rather than written out here.
  const PackageError no_root = capnp_failed(zarn_test::flat_reader_failure(empty));
  ASSERT_TRUE(no_root.capnp().description.ends_with("Message did not contain a root pointer."));
  // Every stream case that runs out of bytes is expected as this one error.
  const PackageError eof = capnp_failed("Premature EOF");
  const PackageError too_many = capnp_failed("Message has too many segments.");
  struct Case {
    const char* reason;
    std::vector<std::uint8_t> input;
    PackageError from_span;
    PackageError from_stream;
  };
  const std::vector<Case> cases = {
      {"empty input", {}, no_root, eof},
      {"cut inside the table", {bytes.begin(), bytes.begin() + 6}, no_root, eof},
      {"cut inside the segment",
       {bytes.begin(), bytes.end() - 8},
       capnp_failed("Message ends prematurely in first segment."),
       eof},
      {"a segment of 2^32 - 1 words declared by eight bytes",
       {0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF},
       capnp_failed("Message ends prematurely in first segment."),
       eof},
      {"a segment count that wraps to zero",
       {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0},
       too_many,
       too_many},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    // The counter is reset so the largest allocation covers only this case's two reads.
    zarn_test::allocations::reset();
    expect_error(ProfileReport::read(c.input), c.from_span);
    kj::ArrayInputStream stream(kj::arrayPtr(c.input.data(), c.input.size()));
    expect_error(ProfileReport::read(stream), c.from_stream);
    // What the table declares (up to 32 GiB here) is not reserved before it arrives; a
    // stream read may take one bounded chunk ahead of the bytes received.
    EXPECT_LT(zarn_test::allocations::largest(), std::size_t{1} << 22);
  }
}

// A span read takes the first message and ignores whatever follows, even bytes that form no valid
// table. A stream read consumes exactly one message.
TEST(ProfileIoTest, ReadsOnlyTheFirstMessage) {
  const ProfileReport first = scenario_report();
  const ProfileReport second = irregular_report();
  std::vector<std::uint8_t> bytes = written(first);
  ASSERT_TRUE(second.write(bytes).has_value());

  const auto read = ProfileReport::read(bytes);
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(*read, first);

  // A stream is left right behind the first message, so the second one follows.
  kj::ArrayInputStream stream(kj::arrayPtr(bytes.data(), bytes.size()));
  const auto one = ProfileReport::read(stream);
  ASSERT_TRUE(one.has_value()) << one.error();
  EXPECT_EQ(*one, first);
  const auto two = ProfileReport::read(stream);
  ASSERT_TRUE(two.has_value()) << two.error();
  EXPECT_EQ(*two, second);

  std::vector<std::uint8_t> trailing = written(first);
  // Five trailing bytes that do not form a valid message; the span read ignores them.
  trailing.insert(trailing.end(), {0xFF, 0xFF, 0xFF, 0xFF, 0x01});
  const auto with_trailing = ProfileReport::read(trailing);
  ASSERT_TRUE(with_trailing.has_value()) << with_trailing.error();
  EXPECT_EQ(*with_trailing, first);
}

// ---- field failures and their order --------------------------------------------------

struct FaultCase {
  const char* reason;
  // Breaks one or more fields of a fresh copy of the report.
  std::function<void(EditableMessage&)> mutate;
  // The error both readers must report.
  PackageError expected;
};

class ProfileFaultTest : public ::testing::Test {
 protected:
  // Two tiles so that list order can be shown; the last sample of the last tile is the
  // one furthest into the message.
  static ProfileReport report() {
    // The second tile is a copy of the first, renumbered 18, so faults can be placed in either
    // tile.
    ProfileReport two = scenario_report();
    two.tiles.push_back(two.tiles[0]);
    two.tiles[1].physical_tile = 18;
    return two;
  }
  // Each case gets its own message, so one case's edits never reach another. The span read and the
  // stream read must fail identically.
  static void run(const std::vector<FaultCase>& cases) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.reason);
      EditableMessage message(report());
      c.mutate(message);
      const auto bytes = message.bytes();
      expect_error(ProfileReport::read(bytes), c.expected);
      kj::ArrayInputStream stream(kj::arrayPtr(bytes.data(), bytes.size()));
      expect_error(ProfileReport::read(stream), c.expected);
    }
  }
};

// Kinds 0 to 3 are the four ProfileStepKind values, and 9 is outside the schema.
constexpr auto STEP_KIND_9 = static_cast<schema::StepKind>(9);

// A Utf8Error holds the count of valid bytes before the fault and the length of the bad sequence.
// The length is empty when the text ends inside a sequence, as in "inner" followed by the first
// two bytes of a three-byte sequence.
TEST_F(ProfileFaultTest, SingleFaults) {
  run({
      {"kind 4 in the last sample of the last tile",
       [](EditableMessage& m) { m.step(1, 3).setKind(static_cast<schema::StepKind>(4)); },
       NotInSchema{4}},
      {"kind 65535",
       [](EditableMessage& m) { m.step(0, 0).setKind(static_cast<schema::StepKind>(65535)); },
       NotInSchema{65535}},
      {"metadata value 0xFF",
       [](EditableMessage& m) { m.step(0, 2).getMetadata()[0].setValue("\xFF"); }, Utf8Error{0, 1}},
      {"metadata name cut inside a sequence",
       [](EditableMessage& m) { m.step(0, 2).getMetadata()[0].setName("inner\xE2\x82"); },
       Utf8Error{5, std::nullopt}},
      {"operation with a surrogate",
       [](EditableMessage& m) { m.step(1, 0).setOperation("acc\xED\xA0\x80"); }, Utf8Error{3, 1}},
      {"kernel with an overlong form",
       [](EditableMessage& m) { m.step(0, 1).setKernel("\xC0\x80"); }, Utf8Error{0, 1}},
      {"tiles pointer of the wrong kind",
       [](EditableMessage& m) { break_pointer(pointers_of(m.root())[0]); },
       capnp_failed(NOT_A_LIST)},
      {"samples pointer of the wrong kind",
       [](EditableMessage& m) { break_pointer(pointers_of(m.root().getTiles()[1])[0]); },
       capnp_failed(NOT_A_LIST)},
      {"step pointer of the wrong kind",
       [](EditableMessage& m) { pointers_of(m.sample(0, 1))[0].setAs<capnp::Text>("x"); },
       capnp_failed(NOT_A_STRUCT)},
      {"metadata pointer of the wrong kind",
       [](EditableMessage& m) { break_pointer(pointers_of(m.step(0, 2))[2]); },
       capnp_failed(NOT_A_LIST)},
      {"value pointer of the wrong kind",
       [](EditableMessage& m) { break_pointer(pointers_of(m.step(0, 2).getMetadata()[0])[1]); },
       capnp_failed(NOT_A_TEXT)},
  });
}

// Within a step, faults are read in this order: the operation, then the kind, then the kernel,
// then the metadata, with each entry's name before its value. Samples and tiles are read in list
// order, and all of one tile is read before the next tile's pointer.
TEST_F(ProfileFaultTest, TheFirstFaultInReadingOrderDecides) {
  run({
      {"operation not UTF-8 before kind 9",
       [](EditableMessage& m) {
         m.step(0, 0).setOperation("\xFF");
         m.step(0, 0).setKind(STEP_KIND_9);
       },
       Utf8Error{0, 1}},
      {"operation pointer of the wrong kind before kind 9",
       [](EditableMessage& m) {
         break_pointer(pointers_of(m.step(0, 0))[0]);
         m.step(0, 0).setKind(STEP_KIND_9);
       },
       capnp_failed(NOT_A_TEXT)},
      {"kind 9 before a kernel pointer of the wrong kind",
       [](EditableMessage& m) {
         m.step(0, 0).setKind(STEP_KIND_9);
         break_pointer(pointers_of(m.step(0, 0))[1]);
       },
       NotInSchema{9}},
      {"kind 9 before kernel not UTF-8",
       [](EditableMessage& m) {
         m.step(0, 0).setKind(STEP_KIND_9);
         m.step(0, 0).setKernel("\xFF");
       },
       NotInSchema{9}},
      {"kernel before metadata",
       [](EditableMessage& m) {
         m.step(0, 0).setKernel("k\xFF");
         m.step(0, 0).getMetadata()[0].setName("\xFF");
       },
       Utf8Error{1, 1}},
      {"metadata name before its value",
       [](EditableMessage& m) {
         auto entry = m.step(0, 0).getMetadata()[0];
         entry.setName("ab\xFF");
         entry.setValue("\xFF");
       },
       Utf8Error{2, 1}},
      {"earlier sample before later sample",
       [](EditableMessage& m) {
         m.step(0, 1).setKind(STEP_KIND_9);
         m.step(0, 2).setOperation("\xFF");
       },
       NotInSchema{9}},
      {"earlier tile before later tile",
       [](EditableMessage& m) {
         m.step(0, 3).setKernel("\xFF");
         m.step(1, 0).setKind(STEP_KIND_9);
       },
       Utf8Error{0, 1}},
      {"a tile's samples before anything of the next tile",
       [](EditableMessage& m) {
         m.step(0, 3).getMetadata()[0].setValue("v\xFF");
         break_pointer(pointers_of(m.root().getTiles()[1])[0]);
       },
       Utf8Error{1, 1}},
  });
}

// ---- defaults -----------------------------------------------------------------------

TEST(ProfileIoTest, NullPointersReadAsDefaults) {
  EditableMessage message(scenario_report());
  // The slots are cleared to null pointers, which the reader must turn into default values rather
  // than errors.
  pointers_of(message.sample(0, 1))[0].clear();  // step
  pointers_of(message.step(0, 2))[0].clear();    // operation
  pointers_of(message.step(0, 2))[2].clear();    // metadata
  auto entry = message.step(0, 3).getMetadata()[0];
  pointers_of(entry)[1].clear();  // value

  ProfileReport expected = scenario_report();
  expected.tiles[0].samples[1].step = ProfileStep{};
  expected.tiles[0].samples[2].step.operation.clear();
  expected.tiles[0].samples[2].step.metadata.clear();
  expected.tiles[0].samples[3].step.metadata[0].value.clear();

  const auto read = ProfileReport::read(message.bytes());
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(*read, expected);
  // A null step reads as a default ProfileStep, whose kind is Exchange, enum value 0.
  EXPECT_EQ(read->tiles[0].samples[1].step.kind, ProfileStepKind::Exchange);
  // The cycles sit in the sample's data section, not in the step, so they survive: 0xFFFFFFF5 + 1.
  EXPECT_EQ(read->tiles[0].samples[1].start_cycle, 0xFFFFFFF6U);
}

// ---- hostile input ------------------------------------------------------------------

// One list whose elements are zero-sized structs: the list costs the message one tag
// word however many elements it claims.
struct HostileCase {
  const char* reason;
  // Builds a message around one list that claims a huge number of elements.
  std::function<void(capnp::MallocMessageBuilder&)> build;
};

// A list of 50 million zero-sized structs fits in a message under 256 bytes. The reader must stop
// at the message layer's traversal limit without ever allocating for the claimed count.
TEST(ProfileIoTest, RefusesEmptyElementListsLargerThanTheMessage) {
  constexpr unsigned CLAIMED = 50'000'000;
  // The version is set to 3 so the reader passes the version check and reaches the list.
  auto root_of = [](capnp::MallocMessageBuilder& m) {
    auto root = m.initRoot<schema::Profile>();
    root.setSchemaVersion(3);
    return root;
  };
  const std::vector<HostileCase> cases = {
      {"tiles", [&](auto& m) { pointers_of(root_of(m))[0].initAsListOfAnyStruct(0, 0, CLAIMED); }},
      {"samples",
       [&](auto& m) {
         auto tile = root_of(m).initTiles(1)[0];
         pointers_of(tile)[0].initAsListOfAnyStruct(0, 0, CLAIMED);
       }},
      {"metadata",
       [&](auto& m) {
         auto step = root_of(m).initTiles(1)[0].initSamples(1)[0].initStep();
         pointers_of(step)[2].initAsListOfAnyStruct(0, 0, CLAIMED);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    capnp::MallocMessageBuilder message;
    c.build(message);
    const auto bytes = flat_bytes(message);
    ASSERT_LT(bytes.size(), 256U);

    zarn_test::allocations::reset();
    const auto read = ProfileReport::read(bytes);
    // Allocations must stay under 64 KiB, far below what 50 million elements would need.
    EXPECT_LT(zarn_test::allocations::largest(), std::size_t{1} << 16);
    expect_error(read,
                 capnp_failed("Exceeded message traversal limit.  See capnp::ReaderOptions."));
  }
}

// ---- writer limits and sink failures ------------------------------------------------------

// The boundaries are those at which the message builder itself starts to throw.
TEST(ProfileIoTest, ListAndTextLimitsOfTheFormat) {
  using detail::struct_list_fits;
  using detail::text_fits;
  // Two-word elements (every profile list): 2^28 - 2 of them and the tag word, plus a
  // landing pad, fill a segment of 2^29 - 1 words.
  EXPECT_TRUE(struct_list_fits((std::uint64_t{1} << 28) - 2, 2));
  EXPECT_FALSE(struct_list_fits((std::uint64_t{1} << 28) - 1, 2));
  // For one-word elements, 2^29 - 3 elements, the tag and the landing pad make exactly 2^29 - 1
  // words.
  EXPECT_TRUE(struct_list_fits((std::uint64_t{1} << 29) - 3, 1));
  EXPECT_FALSE(struct_list_fits((std::uint64_t{1} << 29) - 2, 1));
  // Zero-sized elements are bounded by the element count alone.
  EXPECT_TRUE(struct_list_fits((std::uint64_t{1} << 29) - 1, 0));
  EXPECT_FALSE(struct_list_fits(std::uint64_t{1} << 29, 0));
  EXPECT_FALSE(struct_list_fits(std::uint64_t{1} << 32, 0));
  // An empty list of any element size always fits.
  EXPECT_TRUE(struct_list_fits(0, 2));
  // 2^29 - 2 characters plus the NUL make 2^29 - 1 bytes, the largest count a list pointer can
  // hold.
  EXPECT_TRUE(text_fits((std::uint64_t{1} << 29) - 2));
  EXPECT_FALSE(text_fits((std::uint64_t{1} << 29) - 1));
}

// A sink that counts the bytes it is offered, then throws, so a test can tell whether the writer
// reached the sink at all.
class FailingSink final : public kj::OutputStream {
 public:
  void write(const void*, size_t size) override {
    written += size;
    KJ_FAIL_REQUIRE("sink refused the bytes");
  }
  std::size_t written = 0;
};

TEST(ProfileIoTest, RefusesReportsBeyondTheFormatBeforeTheSink) {
  // One text just past the limit, swapped into place and back out, so that it is
  // allocated once.
  std::string too_long((std::size_t{1} << 29) - 1, 'a');
  // The error names the tile by its physical number, 17, not by its position.
  const std::string text_message = "profile tile 17 has a text too long for a message";
  struct Case {
    const char* reason;
    std::function<void(ProfileReport&, std::string&)> swap_in;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"operation", [](auto& r, auto& t) { r.tiles[0].samples[2].step.operation.swap(t); },
       text_message},
      {"kernel", [](auto& r, auto& t) { r.tiles[0].samples[0].step.kernel.swap(t); }, text_message},
      {"metadata name",
       [](auto& r, auto& t) { r.tiles[0].samples[1].step.metadata[0].name.swap(t); }, text_message},
      {"metadata value",
       [](auto& r, auto& t) { r.tiles[0].samples[3].step.metadata[0].value.swap(t); },
       text_message},
      {"kind outside the schema",
       [](auto& r, auto&) { r.tiles[0].samples[0].step.kind = static_cast<ProfileStepKind>(4); },
       "profile tile 17 has a step kind outside the schema"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    ProfileReport report = scenario_report();
    // swap is its own inverse, so the second call at the end restores both the report and too_long
    // for the next case. The kind case ignores the string.
    c.swap_in(report, too_long);
    std::vector<std::uint8_t> bytes = {1, 2, 3};
    const auto result = report.write(bytes);
    FailingSink sink;
    const auto streamed = report.write(sink);
    c.swap_in(report, too_long);

    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), PackageError::invalid(c.message));
    // The vector overload must leave the existing bytes untouched, and the stream overload must
    // not offer the sink a single byte.
    EXPECT_EQ(bytes, (std::vector<std::uint8_t>{1, 2, 3}));
    ASSERT_FALSE(streamed.has_value());
    EXPECT_EQ(streamed.error(), PackageError::invalid(c.message));
    EXPECT_EQ(sink.written, 0U);
  }
}

TEST(ProfileIoTest, LargeTextSpansSegments) {
  // Not the 2^29 - 2 limit itself (half a gigabyte per copy), but past the first
  // segment many times over, so that the message spans segments.
  ProfileReport report = scenario_report();
  // 2^24 bytes, a 16 MiB kernel name.
  report.tiles[0].samples[0].step.kernel.assign(std::size_t{1} << 24, 'k');
  const auto read = ProfileReport::read(written(report));
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(*read, report);
}

TEST(ProfileIoTest, FailingSinkIsCapnp) {
  FailingSink sink;
  const auto result = scenario_report().write(sink);
  ASSERT_FALSE(result.has_value());
  ASSERT_TRUE(result.error().is_capnp()) << result.error();
  // The capnp error's description must be exactly the text the sink threw.
  EXPECT_EQ(result.error().capnp().description, "sink refused the bytes");
}

// ---- debug forms and equality -------------------------------------------------------

TEST(ProfileDebugTest, PrintsEveryTypeInItsOwnForm) {
  EXPECT_EQ(debug(ProfileStepKind::Exchange), "Exchange");
  EXPECT_EQ(debug(ProfileStepKind::Compute), "Compute");
  EXPECT_EQ(debug(ProfileStepKind::Synchronization), "Synchronization");
  EXPECT_EQ(debug(ProfileStepKind::Idle), "Idle");
  // Texts are quoted, and records print their fields by name in declaration order.
  EXPECT_EQ(debug(ProfileMetadata{"innerBlock", "8"}),
            "ProfileMetadata { name: \"innerBlock\", value: \"8\" }");

  ProfileReport report;
  report.clock_hz = 1'500'000'000;
  report.tiles.push_back(TileProfile{17, {}});
  CycleSample sample;
  // The operation contains a quote, which the printed form escapes with a backslash.
  sample.step = {1, 5, 8, "acc\"x", ProfileStepKind::Idle, "k", {{"a", "b"}, {"c", ""}}};
  sample.start_cycle = 4294967285;
  sample.end_cycle = 7;
  report.tiles[0].samples.push_back(sample);
  report.tiles.push_back(TileProfile{18, {}});
  EXPECT_EQ(debug(report),
            "ProfileReport { clock_hz: 1500000000, tiles: [TileProfile { physical_tile: 17, "
            "samples: [CycleSample { step: ProfileStep { local_index: 1, phase: 5, epoch: 8, "
            "operation: \"acc\\\"x\", kind: Idle, kernel: \"k\", metadata: [ProfileMetadata { "
            "name: \"a\", value: \"b\" }, ProfileMetadata { name: \"c\", value: \"\" }] }, "
            "start_cycle: 4294967285, end_cycle: 7 }] }, TileProfile { physical_tile: 18, "
            "samples: [] }] }");
  // An empty report still prints its clock and an empty tile list.
  EXPECT_EQ(debug(ProfileReport{}), "ProfileReport { clock_hz: 0, tiles: [] }");
}

// Changing one field, one order or one length must each make the reports unequal. The copy is
// first checked equal, so each inequality comes from the change alone.
TEST(ProfileDebugTest, EqualityComparesEveryFieldInOrder) {
  const ProfileReport base = scenario_report();
  struct Case {
    const char* reason;
    std::function<void(ProfileReport&)> mutate;
  };
  const std::vector<Case> cases = {
      {"samples swapped", [](auto& r) { std::swap(r.tiles[0].samples[0], r.tiles[0].samples[1]); }},
      {"one metadata value", [](auto& r) { r.tiles[0].samples[3].step.metadata[0].value = "9"; }},
      {"one kind", [](auto& r) { r.tiles[0].samples[0].step.kind = ProfileStepKind::Idle; }},
      {"one end cycle", [](auto& r) { r.tiles[0].samples[2].end_cycle += 1; }},
      {"clock", [](auto& r) { r.clock_hz -= 1; }},
      {"an extra empty tile", [](auto& r) { r.tiles.push_back(TileProfile{}); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    ProfileReport changed = base;
    EXPECT_EQ(changed, base);
    c.mutate(changed);
    EXPECT_NE(changed, base);
  }
}

}  // namespace
}  // namespace zarn_package
