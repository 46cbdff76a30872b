// The package reader: round trips, and a table of malformed and hostile packages, each
// with the exact error it must yield.
#include <capnp/any.h>
#include <gtest/gtest.h>
#include <kj/io.h>

#include <cstdint>
#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "support/event_capture.hpp"
#include "support/message_builders.hpp"
#include "support/model_fixtures.hpp"
#include "zarn_package/digest.hpp"
#include "zarn_package/model.hpp"

namespace zarn_test {
namespace {

using namespace zarn_package;
using events::Level;
using Bytes = std::vector<std::uint8_t>;
using Edit = std::function<void(schema::Application::Builder)>;

// Wraps a generated struct builder as an untyped struct builder, so that tests can overwrite raw
// pointer and data-section bytes that the generated setters would only ever write correctly.
template <class Builder>
capnp::AnyStruct::Builder any_of(Builder builder) {
  // Cap'n Proto builders are handles onto the message's memory, so every change made through the
  // returned builder lands in the same message the caller is editing.
  return capnp::AnyStruct::Builder(kj::mv(builder));
}

// Makes pointer `index` of `record` a struct pointer, the wrong kind for a text or list.
template <class Builder>
void break_pointer(Builder record, unsigned index) {
  // A struct of one data word and no pointers replaces whatever the pointer held. Reading that
  // slot as text, data or a list then fails with one of the "non-list pointer" descriptions the
  // rows below expect.
  any_of(record).getPointerSection()[index].initAsAnyStruct(1, 0);
}

// Takes the length from size() rather than stopping at a terminator, so inner NUL bytes and
// invalid UTF-8 reach the message unchanged. The reader borrows the string, and every use hands it
// straight to a setter.
capnp::Text::Reader text(const std::string& bytes) { return {bytes.data(), bytes.size()}; }

const std::string NOT_UTF8 = "ab\xff";  // valid prefix 2, invalid sequence of 1 byte

// The edit runs on the root builder before bytes() is taken, so each change is part of the
// returned package.
Bytes edited(const Application& app, const Edit& edit) {
  PackageEditor editor(app);
  edit(editor.root());
  return editor.bytes();
}

// A model whose blobs were put into `blobs` directly, so repeated or wrong digests are
// written as they stand.
Application with_direct_blobs(std::vector<Blob> blobs) {
  // Only the sample's tiles are copied. Assigning the blob list directly leaves blob_indices()
  // empty, which the test of directly placed blobs asserts.
  Application app;
  app.tiles = sample_application().tiles;
  app.blobs = std::move(blobs);
  return app;
}

// Braced initialisation evaluates its elements left to right, so the digest is taken over the
// bytes before they are moved into the blob.
Blob blob_of(Bytes bytes) { return Blob{Sha256::of(bytes), std::move(bytes)}; }

// The sample with a second, compressible blob (4096 zeros) at position 1.
Application with_zeros_blob() {
  Application app = sample_application();
  // add_blob puts the zeros after the sample's single blob. The rows below treat blob 0 as the raw
  // one and blob 1 as the zstd one.
  app.add_blob(Bytes(4096, 0));
  return app;
}

// Starts from the stored digest and resizes it. A smaller size drops trailing digest bytes, and a
// larger one pads with 0x11. For example, 33 keeps all 32 bytes and appends one 0x11, while 31
// drops the last byte.
Bytes digest_bytes(const Application& app, std::size_t blob, std::size_t size) {
  Bytes bytes(app.blobs[blob].digest.begin(), app.blobs[blob].digest.end());
  bytes.resize(size, 0x11);
  return bytes;
}

// The ASSERT returns from the helper on a failed read, so *read never dereferences an error.
// Comparing blob_indices() on its own reports a wrong map as a separate failure.
void expect_equal_models(const Result<Application>& read, const Application& expected) {
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(*read, expected);
  EXPECT_EQ(read->blob_indices(), expected.blob_indices());
}

TEST(PackageRead, RoundTripIsEqualBlobMapIncluded) {
  // The entry-point name carries a NUL in its middle, and the compiler version is empty, so texts
  // must survive by length and not by terminator.
  Application with_nul = sample_application();
  with_nul.entry_points.push_back(EntryPoint{.name = std::string("a\0b", 3), .command = 1});
  with_nul.compiler_version = "";
  const std::vector<std::pair<const char*, Application>> models = {
      {"sample", sample_application()},
      {"sample round trip", sample_round_trip_application()},
      {"rich", rich_application()},
      {"texts with inner NUL bytes and an empty compiler version", with_nul},
  };
  // SCOPED_TRACE labels any failure with the model it came from.
  for (const auto& [reason, app] : models) {
    SCOPED_TRACE(reason);
    expect_equal_models(Application::read(written(app)), app);
  }
}

// One read decodes its zstd blobs into room kept from blob to blob and taken anew when a
// blob needs more, whatever the blobs before it left: growing, shrinking and alternating
// across the heap's 128 KiB and the first 2 MiB, with raw blobs between, for content that
// compresses a little and a lot.
TEST(PackageRead, EverySequenceOfBlobSizesReadsBack) {
  // KiB and MiB are powers of two, so 2 * MiB + 1 is 2,097,153 bytes.
  constexpr std::size_t KiB = 1024;
  constexpr std::size_t MiB = 1024 * KiB;
  // Zero marks a raw blob in the tables below. No real blob in these cases has size zero.
  constexpr std::size_t RAW = 0;  // an incompressible blob of 64 KiB, stored raw
  const std::vector<std::pair<const char*, std::vector<std::size_t>>> cases = {
      {"just past 2 MiB, then more", {2'100'000, 2'200'000}},
      {"3 then 5 MiB", {3 * MiB, 5 * MiB}},
      {"4, 4 and 8 MiB", {4 * MiB, 4 * MiB, 8 * MiB}},
      {"17 then 33 MiB", {17 * MiB, 33 * MiB}},
      {"2 MiB + 1, then 2 MiB + 4097", {2 * MiB + 1, 2 * MiB + 4097}},
      {"shrinking, then growing again", {5 * MiB, 100 * KiB, 3 * MiB, 6 * MiB}},
      {"alternating across 128 KiB", {100 * KiB, 200 * KiB, 100 * KiB, 300 * KiB}},
      {"alternating across 2 MiB", {1 * MiB, 3 * MiB, 1 * MiB, 4 * MiB}},
      {"raw blobs between", {RAW, 3 * MiB, RAW, 7 * MiB, RAW, 130 * KiB}},
  };
  // Each size sequence runs twice, once with dense content and once with sparse content, giving
  // eighteen reads in all.
  for (const bool dense : {false, true}) {
    for (const auto& [reason, sizes] : cases) {
      SCOPED_TRACE(std::string(reason) + (dense ? ", dense content" : ", sparse content"));
      Application app = sample_application();
      // The seed is raised before every blob, so the first blob uses 2. Each blob gets its own
      // fill byte and noise, which keeps digests distinct, since a repeated digest is refused as a
      // duplicate.
      std::uint8_t seed = 1;
      for (const std::size_t size : sizes) {
        ++seed;
        // Raw blobs always take 64 KiB of incompressible bytes whatever their place in the
        // sequence, and they still consume a seed.
        if (size == RAW) {
          app.add_blob(incompressible_bytes(64 * KiB, seed));
          continue;
        }
        // Dense: one byte repeated, about 1/1000 of the size stored; sparse: an eighth of
        // the bytes random, stored at about half.
        Bytes bytes(size, seed);
        // Noise of size / 8 bytes lands on every eighth position. For 2 MiB + 1 the noise is
        // 262,144 bytes, and the last index written is 2,097,144, below the size.
        if (!dense) {
          const Bytes noise = incompressible_bytes(size / 8, seed);
          for (std::size_t i = 0; i < noise.size(); ++i) bytes[8 * i] = noise[i];
        }
        app.add_blob(std::move(bytes));
      }
      // The whole model, blob map included, must come back from a single read of all the blobs in
      // sequence.
      expect_equal_models(Application::read(written(app)), app);
    }
  }
}

// Aligned bytes are read in place, others through an aligned copy: every offset of the
// message within the caller's buffer reads alike, and a failure is the same failure.
TEST(PackageRead, AnyAlignmentOfTheInputReadsAlike) {
  const Application app = rich_application();
  const Bytes bytes = written(app);
  // Changing any byte of the digest makes the digest check fail, and the failure must not depend
  // on where the bytes sit.
  Bytes broken = bytes;
  broken.back() ^= 0x01;  // the build digest's last byte
  // Offsets 0 to 7 place the message at each byte position within an eight-byte word relative to
  // the buffer's start.
  for (std::size_t offset = 0; offset < 8; ++offset) {
    SCOPED_TRACE(offset);
    // The 0xAA padding precedes the message, and subspan skips it, so the read sees exactly the
    // message bytes at a shifted address.
    Bytes buffer(offset, 0xAA);
    buffer.insert(buffer.end(), bytes.begin(), bytes.end());
    expect_equal_models(Application::read(std::span(buffer).subspan(offset)), app);

    Bytes broken_buffer(offset, 0xAA);
    broken_buffer.insert(broken_buffer.end(), broken.begin(), broken.end());
    // The broken copy is laid out at the same offset, so every misaligned position must also yield
    // the same digest error.
    const auto read = Application::read(std::span(broken_buffer).subspan(offset));
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error(), PackageError::invalid("build digest mismatch"));
  }
}

TEST(PackageRead, DirectlyPlacedBlobGetsItsMapEntryFromTheRead) {
  // Four bytes placed directly, with the sample's tiles but no map entries.
  const Application app = with_direct_blobs({blob_of({1, 2, 3, 4})});
  ASSERT_TRUE(app.blob_indices().empty());
  const auto read = Application::read(written(app));
  ASSERT_TRUE(read.has_value()) << read.error();
  // The model as written lacks its map, so it differs from what the read returns, even though the
  // blob lists are equal.
  EXPECT_NE(*read, app);
  EXPECT_EQ(read->blobs, app.blobs);
  // The read rebuilds the map from the blob list, and the result matches the sample in full.
  EXPECT_EQ(read->blob_indices(), sample_application().blob_indices());
  EXPECT_EQ(*read, sample_application());
}

TEST(PackageRead, BytesAfterTheMessageAreNotRead) {
  const Application app = rich_application();
  Bytes bytes = written(app);
  // The trailing bytes include zeros and a lone 7, and none of them may be taken as more of the
  // message.
  const Bytes trailing = {0xde, 0xad, 0xbe, 0xef, 0, 0, 0, 0, 7};
  bytes.insert(bytes.end(), trailing.begin(), trailing.end());
  expect_equal_models(Application::read(bytes), app);

  // The stream overload must consume only the message's own bytes and leave the trailing ones
  // unread in the stream.
  kj::ArrayInputStream stream(kj::arrayPtr(bytes.data(), bytes.size()));
  expect_equal_models(Application::read(stream), app);
  Bytes rest(trailing.size() + 1);
  // tryRead asks for up to one byte more than should remain, so a result of exactly
  // trailing.size() shows that none of the tail was consumed and nothing lies beyond it.
  EXPECT_EQ(stream.tryRead(rest.data(), 1, rest.size()), trailing.size());
  rest.resize(trailing.size());
  EXPECT_EQ(rest, trailing);
}

TEST(PackageRead, EventsOfARead) {
  // Writing happens before the capture exists, so only the read's events are compared.
  const Bytes bytes = written(rich_application());
  const EventCapture capture;
  ASSERT_TRUE(Application::read(bytes).has_value());
  // The rich model has 3 tiles and 5 blobs. The closing event reports those counts and the
  // compiler version.
  const std::vector<events::Event> expected = {
      package_event(Level::Info, "reading application package"),
      package_event(Level::Info, "application package read",
                    {{"tiles", std::uint64_t{3}},
                     {"blobs", std::uint64_t{5}},
                     {"compiler", std::string("zarnc 2.4.1")}}),
  };
  EXPECT_EQ(capture.events(), expected);
}

TEST(PackageRead, FailedReadEmitsOnlyTheStartEvent) {
  const EventCapture capture;
  // Empty input fails at framing, and the closing event must not be emitted.
  ASSERT_FALSE(Application::read(Bytes{}).has_value());
  EXPECT_EQ(capture.events(),
            std::vector<events::Event>{package_event(Level::Info, "reading application package")});
}

// What a row expects: an exact error, or a message-layer error whose description holds
// the given text (its full text carries the layer's source position).
struct CapnpContaining {
  std::string text;
};
using Expected = std::variant<PackageError, CapnpContaining>;

struct ReadCase {
  const char* reason;
  // The input is built lazily inside check, after SCOPED_TRACE, so expectations that fail while
  // building it are labelled with the row.
  std::function<Bytes()> input;
  Expected expected;
};

// Every mismatch of version, target or tile memory is reported by this single error, with nothing
// to tell the cases apart.
PackageError header() { return PackageError::invalid("incompatible package header"); }
// Framing failures are Cap'n Proto errors of kind Failed that carry the exact given text.
PackageError framing(const char* text) { return CapnpError{CapnpErrorKind::Failed, text}; }

void check(const ReadCase& row) {
  SCOPED_TRACE(row.reason);
  const Bytes input = row.input();
  const auto read = Application::read(input);
  // The unexpected model is printed only when the assertion fails, that is, only when a model was
  // read.
  ASSERT_FALSE(read.has_value()) << *read;
  if (const auto* exact = std::get_if<PackageError>(&row.expected)) {
    EXPECT_EQ(read.error(), *exact);
  } else {
    const auto& text = std::get<CapnpContaining>(row.expected).text;
    // Asserting is_capnp() first keeps capnp() from being called on an error of another kind.
    ASSERT_TRUE(read.error().is_capnp()) << read.error();
    EXPECT_NE(read.error().capnp().description.find(text), std::string::npos) << read.error();
  }
  // The stream overload reaches the same verdict.
  kj::ArrayInputStream stream(kj::arrayPtr(input.data(), input.size()));
  const auto streamed = Application::read(stream);
  ASSERT_FALSE(streamed.has_value());
  // The stream result is compared with the span's actual error rather than with the row's
  // expectation, so even the substring rows must agree exactly.
  EXPECT_EQ(streamed.error(), read.error());
}

// Which of Cap'n Proto's readers a row's input is handed to, beside the library's read.
enum class Reference { Flat, Stream, None };

std::string reference_failure(Reference reference, const Bytes& input) {
  // For None the reference reader is not run, and the empty result tells the caller there is
  // nothing to compare.
  switch (reference) {
    case Reference::Flat:
      return flat_reader_failure(input);
    case Reference::Stream:
      return stream_reader_failure(input);
    case Reference::None:
      break;
  }
  // Reached for None and for any value outside the enumeration.
  return {};
}

// Each framing failure carries the text that Cap'n Proto's reader of the same kind gives
// for it: the flat-array reader's for a span, the stream reader's for a stream. Cap'n
// Proto's description starts with the failed condition; its text is the end of it.
// Inputs are handed to Cap'n Proto's readers only where they agree on the failure:
// they trust what the table declares, the flat-array reader sets no segment limit (both
// overloads refuse too many segments in the stream reader's words), both take a count
// that wraps to zero for one segment, and the stream reader takes later segments lazily.
TEST(PackageRead, FramingFailuresCarryTheMessageLayersTexts) {
  struct Case {
    const char* reason;
    Bytes input;
    const char* span_text;
    Reference span_reference;
    const char* stream_text;
    Reference stream_reference;
  };
  // Dropping the last word leaves the segment table claiming one more word than the bytes hold.
  Bytes cut_in_first = written(sample_application());
  cut_in_first.resize(cut_in_first.size() - 8);
  const char* const no_root = "Message did not contain a root pointer.";
  const char* const in_table = "Message ends prematurely in segment table.";
  const char* const in_first = "Message ends prematurely in first segment.";
  const char* const too_many = "Message has too many segments.";
  const char* const eof = "Premature EOF";
  // Short aliases keep each row of the table on a few lines.
  constexpr Reference FLAT = Reference::Flat;
  constexpr Reference STREAM = Reference::Stream;
  constexpr Reference NONE = Reference::None;
  // Each row gives the expected text and reference reader for the span overload, then the same for
  // the stream overload. A NONE entry means the text is only compared with the library's own
  // error.
  const std::vector<Case> cases = {
      {"empty input", {}, no_root, FLAT, eof, STREAM},
      {"three bytes", {0, 0, 0}, no_root, FLAT, eof, STREAM},
      {"seven bytes", {0, 0, 0, 0, 1, 0, 0}, no_root, FLAT, eof, STREAM},
      {"table of two segments cut after one word",
       {1, 0, 0, 0, 2, 0, 0, 0},
       in_table,
       FLAT,
       eof,
       STREAM},
      {"table of two segments cut after twelve bytes",
       {1, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0},
       in_table,
       FLAT,
       eof,
       STREAM},
      {"a written package cut inside its one segment", cut_in_first, in_first, FLAT, eof, STREAM},
      {"first segment of no words", framed({0}, {}), no_root, FLAT, no_root, STREAM},
      {"second segment cut short", framed({1, 2}, Bytes(8 + 8, 0)), "Message ends prematurely.",
       FLAT, eof, NONE},
      {"512 segments", framed(std::vector<std::uint32_t>(512, 0), {}), too_many, STREAM, too_many,
       STREAM},
      {"a first word of 0xffffffff does not wrap to zero segments",
       {0xff, 0xff, 0xff, 0xff, 0, 0, 0, 0},
       too_many,
       NONE,
       too_many,
       NONE},
      {"one segment of 2^32 - 1 words over one word", framed({0xffffffff}, Bytes(8, 0)), in_first,
       NONE, eof, NONE},
      {"a small first segment and a second of 2^32 - 1 words", framed({1, 0xffffffff}, Bytes(8, 0)),
       "Message ends prematurely.", NONE, eof, NONE},
  };
  // A message without a root is refused by the message layer itself, inside the
  // library, so its whole description comes through unchanged.
  const auto check_overload = [no_root](const Result<Application>& read, const char* text,
                                        Reference reference, const Bytes& input) {
    // A framing failure must never produce a model.
    ASSERT_FALSE(read.has_value());
    // For NONE this is empty and is not compared.
    const std::string described = reference_failure(reference, input);
    if (reference != Reference::None) {
      // Cap'n Proto's description ends with the row's text, which ties the row's expectation to
      // what the library's reader actually says.
      EXPECT_TRUE(described.ends_with(text)) << described;
    }
    // For a missing root the expected error is the reference reader's whole description. For any
    // other row it is just the short text.
    const bool whole = std::string(text) == no_root;
    // A whole-description row needs a reference reader, or the expected text would be empty.
    ASSERT_TRUE(!whole || reference != Reference::None);
    EXPECT_EQ(read.error(), framing(whole ? described.c_str() : text));
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.reason);
    check_overload(Application::read(row.input), row.span_text, row.span_reference, row.input);
    // The stream is built over the same bytes, so the two overloads differ only in how they take
    // their input.
    kj::ArrayInputStream stream(kj::arrayPtr(row.input.data(), row.input.size()));
    check_overload(Application::read(stream), row.stream_text, row.stream_reference, row.input);
  }
}

TEST(PackageRead, RootPointerOutOfBounds) {
  const Bytes body = {0xfc, 0xff, 0xff, 0x0f, 1, 0, 0, 0};  // offset 2^28 - 1
  // Matched by substring, because the library's description holds more than this text.
  check({"root pointer out of bounds", [&] { return framed({1}, body); },
         CapnpContaining{"out-of-bounds"}});
}

TEST(PackageRead, Header) {
  const Application app = sample_application();
  // Returns an input maker. The target and version are captured by value because the maker
  // outlives this call, and app outlives the whole table.
  const auto set_target = [&app](const std::string& target, std::uint32_t version) {
    return [&app, target, version] {
      return edited(app, [&](schema::Application::Builder root) {
        root.setSchemaVersion(version);
        root.setTarget(text(target));
      });
    };
  };
  const std::vector<ReadCase> cases = {
      {"null root pointer", [] { return framed({1}, Bytes(8, 0)); }, header()},
      {"schema version 1", set_target("zarn21", 1), header()},
      {"schema version 3", set_target("zarn21", 3), header()},
      {"target one byte different", set_target("zarn22", 2), header()},
      {"target one byte short", set_target("zarn2", 2), header()},
      {"target one byte long", set_target("zarn211", 2), header()},
      {"target with a NUL inside", set_target(std::string("zarn21\0", 7), 2), header()},
      {"target not UTF-8", set_target(NOT_UTF8, 2), Utf8Error{2, 1}},
      {"target not UTF-8 behind a wrong version", set_target(NOT_UTF8, 3), header()},
      {"target unreadable",
       [&app] { return edited(app, [](auto root) { break_pointer(root, 1); }); },
       CapnpContaining{"Message contains non-list pointer where text was expected"}},
      {"target unreadable behind a wrong version is never fetched",
       [&app] {
         return edited(app, [](auto root) {
           // With the version already wrong, the broken target pointer at index 1 must never be
           // read, or a Cap'n Proto error would surface instead.
           root.setSchemaVersion(1);
           break_pointer(root, 1);
         });
       },
       header()},
      {"tile memory base",
       [&app] { return edited(app, [](auto root) { root.setTileMemoryBase(0x4c001); }); },
       header()},
      {"tile memory size",
       [&app] { return edited(app, [](auto root) { root.setTileMemorySize(0x9b000); }); },
       header()},
      {"a root of one data word reads tile memory size 0",
       [] {
         capnp::MallocMessageBuilder message;
         // A bare root of one data word and eleven pointers. Any field stored past the first eight
         // data bytes reads as its default of zero.
         auto root = message.initRoot<capnp::AnyPointer>().initAsAnyStruct(1, 11);
         auto data = root.getDataSection();
         data[0] = 2;
         data[4] = 0x00;
         data[5] = 0xc0;
         data[6] = 0x04;
         // The expected target is placed at pointer 1, so the target does not decide this row.
         root.getPointerSection()[1].setAs<capnp::Text>("zarn21");
         // frame() serializes the hand-built message with no build digest or other fields.
         return frame(message);
       },
       header()},
      {"compiler version not UTF-8",
       [&app] { return edited(app, [](auto root) { root.setCompilerVersion(text(NOT_UTF8)); }); },
       Utf8Error{2, 1}},
      {"a correct header and nothing else", [] { return header_only_message(); },
       PackageError::invalid("application has no tiles")},
  };
  for (const auto& row : cases) check(row);
}

TEST(PackageRead, BlobsReadWhateverTheirSizeClaimsWhenContentFits) {
  // Blob 0 is raw and blob 1 holds 4096 zeros stored with zstd.
  const Application app = with_zeros_blob();
  const std::vector<std::pair<const char*, Edit>> cases = {
      {"raw blob with any uncompressed size",
       [](auto root) { root.getBlobs()[0].setUncompressedSize(12345); }},
      {"raw blob claiming 2^62 bytes",
       [](auto root) { root.getBlobs()[0].setUncompressedSize(std::uint64_t{1} << 62); }},
      {"zstd blob with a larger uncompressed size",
       [](auto root) { root.getBlobs()[1].setUncompressedSize(4097); }},
      {"a blob stored with the other codec",
       [](auto root) {
         auto blob = root.getBlobs()[1];
         // The same 4096 zeros stored raw must read back as the same model, because blobs are
         // compared by content and not by codec.
         blob.setCodec(schema::BlobCodec::RAW);
         const Bytes zeros(4096, 0);
         blob.setData(capnp::Data::Reader(zeros.data(), zeros.size()));
       }},
  };
  for (const auto& [reason, edit] : cases) {
    SCOPED_TRACE(reason);
    expect_equal_models(Application::read(edited(app, edit)), app);
  }
}

TEST(PackageRead, Blobs) {
  const Application app = with_zeros_blob();
  // Turns an Edit into an input maker that edits the zeros model when check calls it.
  const auto edit = [&app](Edit change) { return [&app, change] { return edited(app, change); }; };
  const Bytes zeros(4096, 0);
  const std::vector<ReadCase> cases = {
      {"zstd content larger than uncompressed size",
       edit([](auto root) { root.getBlobs()[1].setUncompressedSize(4095); }),
       IoError{IoErrorKind::Other, "Destination buffer is too small"}},
      {"zstd uncompressed size 0 over content",
       edit([](auto root) { root.getBlobs()[1].setUncompressedSize(0); }),
       IoError{IoErrorKind::Other, "Destination buffer is too small"}},
      {"zstd data that is not a frame", edit([zeros](auto root) {
         // Sixteen zero bytes are not a zstd frame, so decoding fails before any size is looked
         // at.
         root.getBlobs()[1].setData(capnp::Data::Reader(zeros.data(), 16));
       }),
       IoError{IoErrorKind::Other, "Unknown frame descriptor"}},
      {"zstd frame cut short", edit([](auto root) {
         auto blob = root.getBlobs()[1];
         const auto data = blob.getData();
         // Dropping the last byte of the frame leaves zstd with too few source bytes.
         const Bytes cut(data.begin(), data.end() - 1);
         blob.setData(capnp::Data::Reader(cut.data(), cut.size()));
       }),
       IoError{IoErrorKind::Other, "Src size is incorrect"}},
      {"codec 2", edit([](auto root) { any_of(root.getBlobs()[0]).getDataSection()[8] = 2; }),
       NotInSchema{2}},
      {"codec 0xffff", edit([](auto root) {
         auto bytes = any_of(root.getBlobs()[0]).getDataSection();
         bytes[8] = 0xff;
         // The codec spans two bytes, and setting both gives the largest value, 0xffff, which the
         // error carries as read.
         bytes[9] = 0xff;
       }),
       NotInSchema{0xffff}},
      {"codec of a later blob is not reached past an earlier failure", edit([](auto root) {
         // Blob 0's missing digest fails first, so blob 1's invalid codec is never decoded. Blobs
         // are checked in list order.
         root.getBlobs()[0].disownSha256();
         any_of(root.getBlobs()[1]).getDataSection()[8] = 2;
       }),
       PackageError::invalid("blob digest mismatch")},
      {"digest absent", edit([](auto root) { root.getBlobs()[0].disownSha256(); }),
       PackageError::invalid("blob digest mismatch")},
      {"digest of 31 bytes", edit([&app](auto root) {
         // Truncated to 31 bytes, the digest fails even though every byte it still holds is right.
         const Bytes digest = digest_bytes(app, 0, 31);
         root.getBlobs()[0].setSha256(capnp::Data::Reader(digest.data(), digest.size()));
       }),
       PackageError::invalid("blob digest mismatch")},
      {"digest of 33 bytes whose first 32 are right", edit([&app](auto root) {
         // A 33rd byte of 0x11 makes the digest fail even though its first 32 bytes are right.
         const Bytes digest = digest_bytes(app, 0, 33);
         root.getBlobs()[0].setSha256(capnp::Data::Reader(digest.data(), digest.size()));
       }),
       PackageError::invalid("blob digest mismatch")},
      {"data changed under its digest", edit([](auto root) {
         const Bytes other = {1, 2, 3, 5};
         // Only the data is replaced, and the stored digest stays as written.
         root.getBlobs()[0].setData(capnp::Data::Reader(other.data(), other.size()));
       }),
       PackageError::invalid("blob digest mismatch")},
      {"the same bytes raw and zstd",
       [] {
         // The two zero blobs get identical digests through blob_of, and the writer stores them
         // with zstd.
         const Application twice = with_direct_blobs(
             {blob_of({1, 2, 3, 4}), blob_of(Bytes(4096, 0)), blob_of(Bytes(4096, 0))});
         return edited(twice, [](auto root) {
           auto blob = root.getBlobs()[2];
           // Guards the row's premise that the third blob was written with zstd before it is
           // re-stored raw.
           EXPECT_EQ(blob.getCodec(), schema::BlobCodec::ZSTD);
           blob.setCodec(schema::BlobCodec::RAW);
           const Bytes raw(4096, 0);
           // The content is unchanged, so the digest duplicates blob 1's whatever the codec.
           blob.setData(capnp::Data::Reader(raw.data(), raw.size()));
         });
       },
       PackageError::invalid("duplicate package blob digest")},
      {"A, A, then a wrong digest: the duplicate comes first",
       [] {
         Blob wrong = blob_of({9});
         wrong.digest = wrong_digest();
         // The duplicate at position 1 is reported before the mismatch at position 2, so blobs are
         // checked one at a time in order.
         return written(with_direct_blobs({blob_of({1, 2, 3, 4}), blob_of({1, 2, 3, 4}), wrong}));
       },
       PackageError::invalid("duplicate package blob digest")},
      {"A, a wrong digest, then A: the mismatch comes first",
       [] {
         Blob wrong = blob_of({9});
         wrong.digest = wrong_digest();
         // Here the mismatch at position 1 comes before the duplicate at position 2, and it is the
         // error reported.
         return written(with_direct_blobs({blob_of({1, 2, 3, 4}), wrong, blob_of({1, 2, 3, 4})}));
       },
       PackageError::invalid("blob digest mismatch")},
      {"every blob comes before any conversion", edit([](auto root) {
         root.getBlobs()[1].disownSha256();
         // A broken segment list in tile 0 would fail conversion, but the blob failure wins, so
         // all blobs are checked before any conversion.
         break_pointer(root.getTiles()[0], 0);
       }),
       PackageError::invalid("blob digest mismatch")},
      {"blob list unreadable", edit([](auto root) { break_pointer(root, 2); }),
       CapnpContaining{"Message contains non-list pointer where list pointer was expected"}},
      {"blob data unreadable", edit([](auto root) { break_pointer(root.getBlobs()[0], 1); }),
       CapnpContaining{"Message contains non-list pointer where data was expected"}},
  };
  for (const auto& row : cases) check(row);
}

TEST(PackageRead, ConversionFailureOrder) {
  const Application app = rich_application();
  const auto edit = [&app](Edit change) { return [&app, change] { return edited(app, change); }; };
  const std::vector<ReadCase> cases = {
      {"binding name not UTF-8 wins over a broken dtype", edit([](auto root) {
         auto input = root.getInputs()[0];
         input.setName(text(NOT_UTF8));
         // The input's name is checked for UTF-8 before its dtype pointer, at index 1, is read.
         break_pointer(input, 1);
       }),
       Utf8Error{2, 1}},
      {"broken binding name wins over a dtype that is not UTF-8", edit([](auto root) {
         auto input = root.getInputs()[0];
         input.setDtype(text(NOT_UTF8));
         // Breaking the name pointer, at index 0, fails when the name is fetched, before the
         // dtype's UTF-8 would be checked.
         break_pointer(input, 0);
       }),
       CapnpContaining{"Message contains non-list pointer where text was expected"}},
      {"text without its closing NUL", edit([](auto root) {
         auto name = any_of(root.getWeights()[0])
                         .getPointerSection()[0]
                         .initAsAnyList(capnp::ElementSize::BYTE, 3);
         auto bytes = name.template as<capnp::List<std::uint8_t>>();
         for (unsigned i = 0; i < 3; ++i) bytes.set(i, 'x');
       }),
       CapnpContaining{"Message contains text that is not NUL-terminated"}},
      {"a shape of bytes cannot be read as 32-bit numbers", edit([](auto root) {
         // A list of four bytes replaces pointer 2, where Cap'n Proto expects a list of 32-bit
         // numbers.
         any_of(root.getOutputs()[0])
             .getPointerSection()[2]
             .initAsAnyList(capnp::ElementSize::BYTE, 4);
       }),
       CapnpContaining{"incompatible element type"}},
      {"broken pages win over a host call name that is not UTF-8", edit([](auto root) {
         auto host = root.getHostExchange();
         host.getCalls()[0].setName(text(NOT_UTF8));
         // Host-exchange pointer 0 is read before the calls, so its failure wins over a call
         // name's UTF-8 error.
         break_pointer(host, 0);
       }),
       CapnpContaining{"Message contains non-list pointer where list pointer was expected"}},
      {"host call name not UTF-8 wins over broken inputs", edit([](auto root) {
         auto call = root.getHostExchange().getCalls()[0];
         call.setName(text(NOT_UTF8));
         // A call's name is validated before its pointer 1 is read.
         break_pointer(call, 1);
       }),
       Utf8Error{2, 1}},
      {"host call outputs broken before its batch ends", edit([](auto root) {
         auto call = root.getHostExchange().getCalls()[0];
         any_of(call).getPointerSection()[3].initAsAnyList(capnp::ElementSize::BYTE, 1);
         // Pointer 3 becomes a one-byte list and pointer 2 a struct, and the expected error is the
         // one the struct at pointer 2 produces.
         break_pointer(call, 2);
       }),
       CapnpContaining{"Message contains non-list pointer where list pointer was expected"}},
      {"the earlier host call decides", edit([](auto root) {
         auto calls = root.getHostExchange().getCalls();
         calls[0].setName(text(NOT_UTF8));
         // Calls are converted in order, so the first call's bad name wins over the second call's
         // broken pointer.
         break_pointer(calls[1], 0);
       }),
       Utf8Error{2, 1}},
      {"a broken segment list in the last tile wins over the first input's name",
       edit([](auto root) {
         break_pointer(root.getTiles()[2], 0);
         // The expected error shows that tiles, even the last one, are converted before the
         // inputs.
         root.getInputs()[0].setName(text(NOT_UTF8));
       }),
       CapnpContaining{"Message contains non-list pointer where list pointer was expected"}},
      {"entry point name not UTF-8, though no rule reads entry points",
       edit([](auto root) { root.getEntryPoints()[1].setName(text(NOT_UTF8)); }), Utf8Error{2, 1}},
      {"host exchange of the wrong kind", edit([](auto root) {
         // Root pointer 7, the host exchange, is replaced by a byte list where a struct is
         // expected.
         any_of(root).getPointerSection()[7].initAsAnyList(capnp::ElementSize::BYTE, 1);
       }),
       CapnpContaining{"Message contains non-struct pointer where struct pointer was expected"}},
  };
  for (const auto& row : cases) check(row);
}

TEST(PackageRead, RulesThenBuildDigest) {
  // The round-trip sample carries a build digest that each row either invalidates or keeps valid.
  const Application app = sample_round_trip_application();
  const auto edit = [&app](Edit change) { return [&app, change] { return edited(app, change); }; };
  const std::vector<ReadCase> cases = {
      {"a changed device configuration value",
       edit([](auto root) { root.getDeviceConfigWrites()[0].setValue(0xc000000e); }),
       PackageError::invalid("build digest mismatch")},
      {"a changed compiler version", edit([](auto root) { root.setCompilerVersion("0.1.1"); }),
       PackageError::invalid("build digest mismatch")},
      {"build digest absent", edit([](auto root) { root.disownBuildDigest(); }),
       PackageError::invalid("build digest mismatch")},
      {"build digest of 33 bytes", edit([&app](auto root) {
         const Digest digest = app.build_digest();
         // The correct 32 digest bytes followed by a zero byte must still fail as a mismatch.
         Bytes bytes(digest.begin(), digest.end());
         bytes.push_back(0);
         root.setBuildDigest(capnp::Data::Reader(bytes.data(), bytes.size()));
       }),
       PackageError::invalid("build digest mismatch")},
      {"a broken rule is reported by its own message, before the digest", edit([](auto root) {
         root.getTiles()[0].getSegments()[0].setAddress(0x4b000);
         // The digest is removed as well, yet the rule's own message is reported, so rules are
         // checked before the digest.
         root.disownBuildDigest();
       }),
       PackageError::invalid("invalid segment on tile 0")},
      {"a blob index of 2^32 - 1 is taken as stored and refused by the rules",
       edit([](auto root) { root.getTiles()[0].getSegments()[0].setBlobIndex(0xffffffff); }),
       PackageError::invalid("invalid segment on tile 0")},
      {"invocations 0 converts and is refused by the rules",
       edit([](auto root) { root.getHostExchange().getCalls()[0].setInvocations(0); }),
       PackageError::invalid("host call batched has no invocations")},
      {"no tiles, with every list absent", edit([](auto root) {
         // Clearing makes each of the pointers from 2 to 10, except 9, null. Null lists read as
         // empty, and a null struct reads its defaults.
         for (unsigned i = 2; i < 11; ++i) {
           if (i != 9) any_of(root).getPointerSection()[i].clear();
         }
       }),
       PackageError::invalid("application has no tiles")},
  };
  for (const auto& row : cases) check(row);
}

}  // namespace
}  // namespace zarn_test
