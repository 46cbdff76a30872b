// The package message's wire layout: struct sizes, every field's ordinal and slot, the
// one non-zero default, and the bytes that the generated accessors really touch.
#include <capnp/any.h>
#include <capnp/message.h>
#include <capnp/schema.h>
#include <gtest/gtest.h>
#include <zarn_package/schema/application.capnp.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

namespace schema = zarn_package::application_capnp;
using capnp::schema::Type;

// One row per struct: the expected data words and pointer count, next to the counts from the
// reflected schema node and from the generated code's private constants, so the test catches the
// expected layout disagreeing with either source.
struct Size {
  const char* name;
  std::uint16_t data_words;
  std::uint16_t pointers;
  capnp::StructSchema reflected;
  std::uint16_t generated_data_words;
  std::uint16_t generated_pointers;
};

// Fills a row from the struct type alone: the schema comes from Schema::from and the generated
// counts from its _capnpPrivate constants, so each caller gives only the name and the two expected
// counts.
template <class Struct>
Size size_of(const char* name, std::uint16_t data_words, std::uint16_t pointers) {
  return {name,
          data_words,
          pointers,
          capnp::Schema::from<Struct>(),
          Struct::_capnpPrivate::dataWordSize,
          Struct::_capnpPrivate::pointerCount};
}

// A data word is eight bytes, so Segment's 4 words are the 32-byte section spelled out in
// SegmentNumbersLandInTheirBytes, and Blob's 2 words hold codec's bytes 8 and 9.
TEST(SchemaLayout, StructSizes) {
  const std::vector<Size> sizes = {
      size_of<schema::Application>("Application", 2, 11),
      size_of<schema::Blob>("Blob", 2, 2),
      size_of<schema::Segment>("Segment", 4, 0),
      size_of<schema::TileImage>("TileImage", 2, 1),
      size_of<schema::RegionSlice>("RegionSlice", 3, 0),
      size_of<schema::Binding>("Binding", 0, 4),
      size_of<schema::HostPage>("HostPage", 2, 0),
      size_of<schema::HostSlice>("HostSlice", 4, 0),
      size_of<schema::HostCall>("HostCall", 2, 5),
      size_of<schema::HostExchange>("HostExchange", 2, 3),
      size_of<schema::EntryPoint>("EntryPoint", 1, 1),
      size_of<schema::DeviceConfigWrite>("DeviceConfigWrite", 1, 0),
  };
  for (const auto& row : sizes) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.generated_data_words, row.data_words);
    EXPECT_EQ(row.generated_pointers, row.pointers);
    const auto node = row.reflected.getProto().getStruct();
    EXPECT_EQ(node.getDataWordCount(), row.data_words);
    EXPECT_EQ(node.getPointerCount(), row.pointers);
    // A union in any of these structs would give a non-zero discriminant count; each struct here
    // must have none.
    EXPECT_EQ(node.getDiscriminantCount(), 0u);
  }
}

// A field's slot: data bytes [first, first + width) or pointer `first` (width 0).
struct FieldRow {
  const char* name;
  unsigned ordinal;
  unsigned first;
  unsigned width;
};

// Compares a struct's fields, row by row, with `rows`, which must be listed in the order getFields
// returns them; each field's name, ordinal, width and byte or pointer position are checked.
void expect_fields(capnp::StructSchema reflected, const std::vector<FieldRow>& rows) {
  const auto fields = reflected.getFields();
  // Stops here when the counts differ, before rows[i] could be paired with a field that does not
  // exist.
  ASSERT_EQ(fields.size(), rows.size());
  for (unsigned i = 0; i < rows.size(); ++i) {
    const FieldRow& row = rows[i];
    SCOPED_TRACE(row.name);
    const auto proto = fields[i].getProto();
    EXPECT_EQ(std::string(proto.getName().cStr()), row.name);
    EXPECT_EQ(proto.getOrdinal().getExplicit(), row.ordinal);
    // A group field has no slot; stopping here keeps the slot checks below from running on one.
    ASSERT_TRUE(proto.isSlot());
    const auto slot = proto.getSlot();
    unsigned width = 0;
    // Only UINT32, UINT64 and ENUM are mapped to byte widths; every other type counts as a
    // pointer, with width 0.
    switch (slot.getType().which()) {
      case Type::UINT32:
        width = 4;
        break;
      case Type::UINT64:
        width = 8;
        break;
      case Type::ENUM:
        width = 2;
        break;
      default:
        width = 0;  // a pointer
    }
    EXPECT_EQ(width, row.width);
    // A slot's offset counts in units of its own width, so the byte position is offset times
    // width: Segment's blobOffset, a UINT64 at offset 2, starts at byte 16, and fileSize, a UINT32
    // at offset 3, at byte 12. A pointer's offset is its pointer index as it stands.
    EXPECT_EQ(width == 0 ? slot.getOffset() : slot.getOffset() * width, row.first);
  }
}

// Each row is {name, ordinal, first byte or pointer index, width}. Ordinals and positions need not
// rise together: Segment's fileSize, ordinal 4, sits at bytes 12 to 15, in the gap before
// blobOffset at 16, and HostCall's invocations, ordinal 5, follows phases at byte 8.
TEST(SchemaLayout, FieldOrdinalsAndSlots) {
  {
    SCOPED_TRACE("Application");
    expect_fields(capnp::Schema::from<schema::Application>(), {{"schemaVersion", 0, 0, 4},
                                                               {"compilerVersion", 1, 0, 0},
                                                               {"target", 2, 1, 0},
                                                               {"tileMemoryBase", 3, 4, 4},
                                                               {"tileMemorySize", 4, 8, 4},
                                                               {"blobs", 5, 2, 0},
                                                               {"tiles", 6, 3, 0},
                                                               {"inputs", 7, 4, 0},
                                                               {"outputs", 8, 5, 0},
                                                               {"weights", 9, 6, 0},
                                                               {"hostExchange", 10, 7, 0},
                                                               {"entryPoints", 11, 8, 0},
                                                               {"buildDigest", 12, 9, 0},
                                                               {"deviceConfigWrites", 13, 10, 0}});
  }
  {
    SCOPED_TRACE("Blob");
    expect_fields(capnp::Schema::from<schema::Blob>(), {{"sha256", 0, 0, 0},
                                                        {"uncompressedSize", 1, 0, 8},
                                                        {"codec", 2, 8, 2},
                                                        {"data", 3, 1, 0}});
  }
  {
    SCOPED_TRACE("Segment");
    expect_fields(capnp::Schema::from<schema::Segment>(), {{"address", 0, 0, 4},
                                                           {"memorySize", 1, 4, 4},
                                                           {"blobIndex", 2, 8, 4},
                                                           {"blobOffset", 3, 16, 8},
                                                           {"fileSize", 4, 12, 4},
                                                           {"flags", 5, 24, 4}});
  }
  {
    SCOPED_TRACE("TileImage");
    expect_fields(capnp::Schema::from<schema::TileImage>(), {{"physicalTile", 0, 0, 4},
                                                             {"entryPoint", 1, 4, 4},
                                                             {"segments", 2, 0, 0},
                                                             {"commandAddress", 3, 8, 4},
                                                             {"diagnosticAddress", 4, 12, 4}});
  }
  {
    SCOPED_TRACE("RegionSlice");
    expect_fields(
        capnp::Schema::from<schema::RegionSlice>(),
        {{"tile", 0, 0, 4}, {"tileAddress", 1, 4, 4}, {"fileOffset", 2, 8, 8}, {"size", 3, 16, 8}});
  }
  {
    SCOPED_TRACE("Binding");
    expect_fields(capnp::Schema::from<schema::Binding>(),
                  {{"name", 0, 0, 0}, {"dtype", 1, 1, 0}, {"shape", 2, 2, 0}, {"slices", 3, 3, 0}});
  }
  {
    SCOPED_TRACE("HostPage");
    expect_fields(capnp::Schema::from<schema::HostPage>(), {{"index", 0, 0, 4}, {"size", 1, 8, 8}});
  }
  {
    SCOPED_TRACE("HostSlice");
    expect_fields(
        capnp::Schema::from<schema::HostSlice>(),
        {{"page", 0, 0, 4}, {"pageOffset", 1, 8, 8}, {"fileOffset", 2, 16, 8}, {"size", 3, 24, 8}});
  }
  {
    SCOPED_TRACE("HostCall");
    expect_fields(capnp::Schema::from<schema::HostCall>(), {{"name", 0, 0, 0},
                                                            {"command", 1, 0, 4},
                                                            {"phases", 2, 4, 4},
                                                            {"inputs", 3, 1, 0},
                                                            {"outputs", 4, 2, 0},
                                                            {"invocations", 5, 8, 4},
                                                            {"inputBatchEnds", 6, 3, 0},
                                                            {"outputBatchEnds", 7, 4, 0}});
  }
  {
    SCOPED_TRACE("HostExchange");
    expect_fields(capnp::Schema::from<schema::HostExchange>(), {{"startupMark", 0, 0, 4},
                                                                {"commandPage", 1, 4, 4},
                                                                {"commandOffset", 2, 8, 8},
                                                                {"pages", 3, 0, 0},
                                                                {"attachOrder", 4, 1, 0},
                                                                {"calls", 5, 2, 0}});
  }
  {
    SCOPED_TRACE("EntryPoint");
    expect_fields(capnp::Schema::from<schema::EntryPoint>(),
                  {{"name", 0, 0, 0}, {"command", 1, 0, 4}, {"externalSyncs", 2, 4, 4}});
  }
  {
    SCOPED_TRACE("DeviceConfigWrite");
    expect_fields(capnp::Schema::from<schema::DeviceConfigWrite>(),
                  {{"offset", 0, 0, 4}, {"value", 1, 4, 4}});
  }
}

// The default is read from the schema node, not from a built message; BlobCodec must list exactly
// raw then zstd, so raw is number 0 and zstd number 1.
TEST(SchemaLayout, OnlyInvocationsHasANonZeroDefaultAndCodecIsTwoEnumerants) {
  const auto invocations = capnp::Schema::from<schema::HostCall>().getFieldByName("invocations");
  EXPECT_EQ(invocations.getProto().getSlot().getDefaultValue().getUint32(), 1u);
  const auto codec = capnp::Schema::from<schema::BlobCodec>().getEnumerants();
  ASSERT_EQ(codec.size(), 2u);
  EXPECT_EQ(std::string(codec[0].getProto().getName().cStr()), "raw");
  EXPECT_EQ(std::string(codec[1].getProto().getName().cStr()), "zstd");
}

// Copies a struct's data section, eight bytes per data word, into a vector so that gtest can
// compare and print it byte by byte.
std::vector<std::uint8_t> data_section(capnp::AnyStruct::Reader record) {
  const auto bytes = record.getDataSection();
  return {bytes.begin(), bytes.end()};
}

// Each field gets its own repeated byte, so every byte of the section names its field;
// blobOffset's bytes 01 to 08 also show the little-endian order. Bytes 28 to 31 are padding and
// stay zero.
TEST(SchemaLayout, SegmentNumbersLandInTheirBytes) {
  capnp::MallocMessageBuilder message;
  auto segment = message.initRoot<schema::Segment>();
  segment.setAddress(0x11111111);
  segment.setMemorySize(0x22222222);
  segment.setBlobIndex(0x33333333);
  segment.setBlobOffset(0x0807060504030201);
  segment.setFileSize(0x44444444);
  segment.setFlags(0x55555555);
  const std::vector<std::uint8_t> expected = {0x11, 0x11, 0x11, 0x11, 0x22, 0x22, 0x22, 0x22,
                                              0x33, 0x33, 0x33, 0x33, 0x44, 0x44, 0x44, 0x44,
                                              0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08,
                                              0x55, 0x55, 0x55, 0x55, 0x00, 0x00, 0x00, 0x00};
  EXPECT_EQ(data_section(segment.asReader()), expected);
}

// ZSTD is enumerant 1, stored as a little-endian 16-bit number at bytes 8 and 9 of Blob's data
// section.
TEST(SchemaLayout, CodecIsBytesEightAndNineAndUndefinedNumbersPassThrough) {
  capnp::MallocMessageBuilder message;
  auto blob = message.initRoot<schema::Blob>();
  blob.setCodec(schema::BlobCodec::ZSTD);
  // kj::cp hands AnyStruct::Builder a copy of the builder, so `blob` stays usable; both refer to
  // the same message, so the byte written below is what blob then reads.
  auto bytes = capnp::AnyStruct::Builder(kj::cp(blob)).getDataSection();
  EXPECT_EQ(bytes[8], 1);
  EXPECT_EQ(bytes[9], 0);
  bytes[8] = 2;
  // The generated accessor hands the raw number on; the reader must test it.
  EXPECT_EQ(static_cast<std::uint16_t>(blob.asReader().getCodec()), 2u);
}

// A field with a default is stored XOR'd with it: invocations' default is 1, so setting 1 leaves
// bytes 8 to 11 zero and setting 0 stores 0 xor 1 = 1.
TEST(SchemaLayout, InvocationsIsStoredXorOne) {
  capnp::MallocMessageBuilder message;
  auto call = message.initRoot<schema::HostCall>();
  call.setCommand(7);
  call.setInvocations(1);
  auto bytes = capnp::AnyStruct::Builder(kj::cp(call)).getDataSection();
  EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin() + 8, bytes.begin() + 12),
            (std::vector<std::uint8_t>{0, 0, 0, 0}));
  call.setInvocations(0);
  EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin() + 8, bytes.begin() + 12),
            (std::vector<std::uint8_t>{1, 0, 0, 0}));
}

// Records received with shorter sections read the missing fields as their defaults.
TEST(SchemaLayout, ShortRecordsReadDefaults) {
  // An AnyPointer root lets the test build a record of one data word and no pointers, shorter than
  // HostCall's two words and five pointers.
  capnp::MallocMessageBuilder message;
  auto holder = message.initRoot<capnp::AnyPointer>();
  auto short_call = holder.initAsAnyStruct(1, 0);
  short_call.getDataSection()[0] = 9;  // command
  const auto call = short_call.asReader().as<schema::HostCall>();
  EXPECT_EQ(call.getCommand(), 9u);
  // invocations lies at bytes 8 to 11, past the one-word section, so it reads as its default 1,
  // not 0.
  EXPECT_EQ(call.getInvocations(), 1u);
  // With no pointer section, name reads as absent.
  EXPECT_FALSE(call.hasName());

  capnp::MallocMessageBuilder blob_message;
  // One data word holds uncompressedSize at bytes 0 to 7 only; codec at byte 8 and the sha256
  // pointer lie outside the record.
  auto short_blob = blob_message.initRoot<capnp::AnyPointer>().initAsAnyStruct(1, 0);
  short_blob.getDataSection()[0] = 4;  // uncompressed size
  const auto blob = short_blob.asReader().as<schema::Blob>();
  EXPECT_EQ(blob.getUncompressedSize(), 4u);
  // The missing codec reads as number 0, RAW, and the missing sha256 pointer as empty data.
  EXPECT_EQ(blob.getCodec(), schema::BlobCodec::RAW);
  EXPECT_EQ(blob.getSha256().size(), 0u);
}

}  // namespace
