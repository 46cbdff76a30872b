/*
 * Checks the text that debug_string and operator<< produce for each model record, a whole
 * Application and every PackageError variant, by comparing each with a literal expected string.
 * The values come either from literals or from the zarn_test fixtures. The forms use a "Name {
 * field: value }" layout in declaration order, with decimal numbers, quoted and escaped texts,
 * bracketed lists and a braced blob map. The map's printing order is not fixed, so the two-entry
 * test accepts either order.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "support/model_fixtures.hpp"
#include "zarn_package/debug.hpp"
#include "zarn_package/error.hpp"
#include "zarn_package/model.hpp"

namespace zarn_package {
namespace {

// SHA-256 of 01 02 03 04 and of 09, as debug-form byte lists.
constexpr const char* SAMPLE_DIGEST =
    "[159, 100, 167, 71, 225, 185, 127, 19, 31, 171, 182, 180, 71, 41, 108, 155, 111, 2, 1, "
    "231, 159, 179, 197, 53, 110, 108, 119, 232, 155, 106, 128, 106]";
// This is the second key in the two-entry blob map test; SAMPLE_DIGEST is the first.
constexpr const char* NINE_DIGEST =
    "[43, 76, 52, 47, 84, 51, 235, 229, 145, 161, 218, 119, 224, 19, 209, 183, 36, 117, 86, 45, "
    "72, 87, 141, 202, 139, 132, 186, 198, 101, 28, 60, 185]";

// This is the expected form of a default HostExchange, reused inside the Application forms below;
// empty lists print as [] and the three counters as 0.
constexpr const char* DEFAULT_HOST_EXCHANGE =
    "HostExchange { startup_mark: 0, command_page: 0, command_offset: 0, pages: [], "
    "attach_order: [], calls: [] }";

// Each record lists its fields in declaration order as decimal numbers. The sample segment's
// address 311296 is 0x4c000. The all-ones Segment prints the u32 and u64 maxima and 2^40 in full,
// so no field is narrowed or shown in hex.
TEST(DebugForm, Records) {
  struct Case {
    std::string form;
    std::string expected;
  };
  // Hex literals in the inputs come out in decimal, so size 0x2000 prints as 8192 and tile_address
  // 0x4c010 prints as 311312. An empty Binding still prints every field, with "" for its texts.
  const std::vector<Case> cases = {
      {debug_string(DeviceConfigWrite{.offset = 4, .value = 1}),
       "DeviceConfigWrite { offset: 4, value: 1 }"},
      {debug_string(HostPage{.index = 1, .size = 0x2000}), "HostPage { index: 1, size: 8192 }"},
      {debug_string(zarn_test::sample_application().tiles[0].segments[0]),
       "Segment { address: 311296, memory_size: 8, blob: 0, blob_offset: 0, file_size: 4, "
       "flags: 5 }"},
      {debug_string(Segment{.address = 0xffffffff,
                            .memory_size = 1,
                            .blob = 0xffffffffffffffff,
                            .blob_offset = 1ULL << 40,
                            .file_size = 0,
                            .flags = 0}),
       "Segment { address: 4294967295, memory_size: 1, blob: 18446744073709551615, "
       "blob_offset: 1099511627776, file_size: 0, flags: 0 }"},
      {debug_string(RegionSlice{.tile = 5, .tile_address = 0x4c010, .file_offset = 16, .size = 4}),
       "RegionSlice { tile: 5, tile_address: 311312, file_offset: 16, size: 4 }"},
      {debug_string(Binding{
           .name = "logits",
           .dtype = "f16",
           .shape = {1, 1000},
           .slices = {RegionSlice{.tile = 0, .tile_address = 1, .file_offset = 2, .size = 3}}}),
       "Binding { name: \"logits\", dtype: \"f16\", shape: [1, 1000], slices: [RegionSlice { "
       "tile: 0, tile_address: 1, file_offset: 2, size: 3 }] }"},
      {debug_string(Binding{}), "Binding { name: \"\", dtype: \"\", shape: [], slices: [] }"},
      {debug_string(HostSlice{.page = 1, .page_offset = 4096, .file_offset = 16, .size = 16}),
       "HostSlice { page: 1, page_offset: 4096, file_offset: 16, size: 16 }"},
      {debug_string(HostCall{
           .name = "run",
           .command = 2,
           .phases = 4,
           .inputs = {HostSlice{.page = 1, .page_offset = 0, .file_offset = 0, .size = 16}},
           .outputs = {},
           .invocations = 3,
           .input_batch_ends = {1},
           .output_batch_ends = {}}),
       "HostCall { name: \"run\", command: 2, phases: 4, inputs: [HostSlice { page: 1, "
       "page_offset: 0, file_offset: 0, size: 16 }], outputs: [], invocations: 3, "
       "input_batch_ends: [1], output_batch_ends: [] }"},
      {debug_string(HostExchange{}), DEFAULT_HOST_EXCHANGE},
      {debug_string(HostExchange{.startup_mark = 1,
                                 .command_page = 2,
                                 .command_offset = 3,
                                 .pages = {HostPage{.index = 2, .size = 8}},
                                 .attach_order = {2, 2},
                                 .calls = {[] {
                                   HostCall call;  // invocations left at its default
                                   call.name = "c";
                                   return call;
                                 }()}}),
       "HostExchange { startup_mark: 1, command_page: 2, command_offset: 3, pages: [HostPage { "
       "index: 2, size: 8 }], attach_order: [2, 2], calls: [HostCall { name: \"c\", command: 0, "
       "phases: 0, inputs: [], outputs: [], invocations: 1, input_batch_ends: [], "
       "output_batch_ends: [] }] }"},
      {debug_string(EntryPoint{.name = "main", .command = 1, .external_syncs = 3}),
       "EntryPoint { name: \"main\", command: 1, external_syncs: 3 }"},
      {debug_string(zarn_test::sample_application().tiles[0]),
       "TileImage { physical_tile: 0, entry_point: 311296, command_address: 311552, "
       "diagnostic_address: 311808, segments: [Segment { address: 311296, memory_size: 8, "
       "blob: 0, blob_offset: 0, file_size: 4, flags: 5 }] }"},
      {debug_string(zarn_test::sample_application().blobs[0]),
       std::string("Blob { digest: ") + SAMPLE_DIGEST + ", bytes: [1, 2, 3, 4] }"},
  };
  // Each form is rendered while the vector is built, so the loop only compares strings.
  for (const Case& c : cases) EXPECT_EQ(c.form, c.expected);
}

// A default Application prints compiler version "0.1.0", every list empty, and last of all the
// blob_indices map as {}.
TEST(DebugForm, DefaultApplication) {
  EXPECT_EQ(debug_string(Application()),
            std::string("Application { compiler_version: \"0.1.0\", blobs: [], tiles: [], "
                        "inputs: [], outputs: [], weights: [], host_exchange: ") +
                DEFAULT_HOST_EXCHANGE +
                ", entry_points: [], device_config_writes: [], blob_indices: {} }");
}

// The sample's map has one entry, keyed by the blob's digest as a byte list and mapped to its
// index 0. The same digest also appears inside the Blob record.
TEST(DebugForm, SampleApplicationListsItsBlobMap) {
  EXPECT_EQ(debug_string(zarn_test::sample_application()),
            std::string("Application { compiler_version: \"0.1.0\", blobs: [Blob { digest: ") +
                SAMPLE_DIGEST +
                ", bytes: [1, 2, 3, 4] }], tiles: [TileImage { physical_tile: 0, entry_point: "
                "311296, command_address: 311552, diagnostic_address: 311808, segments: "
                "[Segment { address: 311296, memory_size: 8, blob: 0, blob_offset: 0, "
                "file_size: 4, flags: 5 }] }], inputs: [], outputs: [], weights: [], "
                "host_exchange: " +
                DEFAULT_HOST_EXCHANGE +
                ", entry_points: [], device_config_writes: [], blob_indices: {" + SAMPLE_DIGEST +
                ": 0} }");
}

// Two different blobs get indices 0 and 1 in the order they were added. Only the end of the form
// is checked, and either map order passes, since the map's iteration order is not fixed.
TEST(DebugForm, BlobMapWithTwoEntriesInTheMapsOrder) {
  Application app;
  app.add_blob({1, 2, 3, 4});
  app.add_blob({9});
  const std::string form = debug_string(app);
  const std::string sample_first =
      std::string("blob_indices: {") + SAMPLE_DIGEST + ": 0, " + NINE_DIGEST + ": 1} }";
  const std::string nine_first =
      std::string("blob_indices: {") + NINE_DIGEST + ": 1, " + SAMPLE_DIGEST + ": 0} }";
  const bool ends_with_map = form.ends_with(sample_first) || form.ends_with(nine_first);
  EXPECT_TRUE(ends_with_map) << form;
}

// The stream is switched to hex with showbase before writing. The decimal, prefix-free output
// shows that operator<< ignores those flags, and that a present error_len prints as Some(11).
TEST(DebugForm, IgnoresTheStreamsNumberFormat) {
  std::ostringstream out;
  out << std::hex << std::showbase;
  out << HostPage{.index = 10, .size = 255} << ' ' << Utf8Error{.valid_up_to = 16, .error_len = 11};
  EXPECT_EQ(out.str(),
            "HostPage { index: 10, size: 255 } Utf8Error { valid_up_to: 16, "
            "error_len: Some(11) }");
}

TEST(DebugForm, TextsAreQuotedWithEscapes) {
  struct Case {
    std::string text;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"plain", R"("plain")"},
      {"", R"("")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"back\\slash", R"("back\\slash")"},
      {"line\nbreak\ttab\rreturn", R"("line\nbreak\ttab\rreturn")"},
      {std::string("nul\0byte", 8), R"("nul\0byte")"},
      {"\x1b[0m", R"("\u{1b}[0m")"},
      {"\x01\x1f", R"("\u{1}\u{1f}")"},
      {"del\x7f", R"("del\u{7f}")"},
      {"caf\xc3\xa9 \xe6\xbc\xa2", "\"caf\xc3\xa9 \xe6\xbc\xa2\""},
      {"'single' ~", R"("'single' ~")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(debug_string(EntryPoint{.name = c.text}),
              "EntryPoint { name: " + c.expected + ", command: 0, external_syncs: 0 }");
    EXPECT_EQ(debug_string(PackageError::invalid(c.text)), "Invalid(" + c.expected + ")");
  }
}

// Each variant is wrapped in its own name: Capnp, Io and Utf8 records, SchemaEnum around
// NotInSchema with its raw value up to 65535, and Invalid around the quoted message. A missing
// error_len prints None.
TEST(DebugForm, EveryPackageErrorVariant) {
  struct Case {
    PackageError error;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {CapnpError{.kind = CapnpErrorKind::Failed, .description = "Message ends prematurely."},
       R"(Capnp(CapnpError { kind: Failed, description: "Message ends prematurely." }))"},
      {CapnpError{.kind = CapnpErrorKind::Disconnected, .description = "sink \"closed\""},
       R"(Capnp(CapnpError { kind: Disconnected, description: "sink \"closed\"" }))"},
      {CapnpError{.kind = CapnpErrorKind::Overloaded, .description = ""},
       R"(Capnp(CapnpError { kind: Overloaded, description: "" }))"},
      {CapnpError{.kind = CapnpErrorKind::Unimplemented, .description = "x"},
       R"(Capnp(CapnpError { kind: Unimplemented, description: "x" }))"},
      {IoError{.kind = IoErrorKind::Other, .message = "Destination buffer is too small"},
       R"(Io(IoError { kind: Other, message: "Destination buffer is too small" }))"},
      {IoError{.kind = IoErrorKind::Interrupted, .message = "again"},
       R"(Io(IoError { kind: Interrupted, message: "again" }))"},
      {IoError{.kind = IoErrorKind::UnexpectedEof, .message = "eof"},
       R"(Io(IoError { kind: UnexpectedEof, message: "eof" }))"},
      {Utf8Error{.valid_up_to = 3, .error_len = 1},
       "Utf8(Utf8Error { valid_up_to: 3, error_len: Some(1) })"},
      {Utf8Error{.valid_up_to = 0, .error_len = std::nullopt},
       "Utf8(Utf8Error { valid_up_to: 0, error_len: None })"},
      {NotInSchema{.value = 2}, "SchemaEnum(NotInSchema(2))"},
      {NotInSchema{.value = 65535}, "SchemaEnum(NotInSchema(65535))"},
      {PackageError::invalid("application has no tiles"), R"(Invalid("application has no tiles"))"},
  };
  for (const Case& c : cases) EXPECT_EQ(debug_string(c.error), c.expected);
}

}  // namespace
}  // namespace zarn_package
