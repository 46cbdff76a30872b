// Wire layout of the profile message: struct sizes, data slots and pointer slots. A
// schema edit that moves a field changes these, and with them every stored report.
#include <capnp/any.h>
#include <capnp/message.h>
#include <gtest/gtest.h>
#include <zarn_package/schema/profile.capnp.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace zarn_package {
namespace {

namespace schema = profile_capnp;

// Pairs the sizes the generated code reports with the sizes the test expects, so one loop can
// compare every struct and name the one that differs.
struct StructSize {
  const char* name;
  std::uint16_t data_words;
  std::uint16_t pointers;
  std::uint16_t expected_data_words;
  std::uint16_t expected_pointers;
};

// Reads the layout constants that the Cap'n Proto generated code keeps for Struct. The two numbers
// are the expected data words, then the expected pointers. For example,
// size_of<ProfileStep>("ProfileStep", 2, 3) expects 16 data bytes and three pointer slots.
template <class Struct>
StructSize size_of(const char* name, std::uint16_t data_words, std::uint16_t pointers) {
  return {name, Struct::_capnpPrivate::dataWordSize, Struct::_capnpPrivate::pointerCount,
          data_words, pointers};
}

// Sizes are counted in 8-byte words. Profile's 2 data words are 16 bytes: its 4-byte schema
// version sits at byte 0, its 8-byte clock at byte 8, and bytes 4 to 7 stay unused, as DataSlots
// checks.
TEST(ProfileSchemaTest, StructSizes) {
  const std::vector<StructSize> cases = {
      size_of<schema::Profile>("Profile", 2, 1),
      size_of<schema::TileProfile>("TileProfile", 1, 1),
      size_of<schema::CycleSample>("CycleSample", 1, 1),
      size_of<schema::ProfileStep>("ProfileStep", 2, 3),
      size_of<schema::MetadataEntry>("MetadataEntry", 0, 2),
  };
  for (const auto& c : cases) {
    // Tags any failure in this iteration with the struct's name, so a mismatch names the struct
    // that moved.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.data_words, c.expected_data_words);
    EXPECT_EQ(c.pointers, c.expected_pointers);
  }
}

// Enumerants are stored as their 16-bit numbers, so renumbering one makes every stored step of
// that kind read back as another kind.
TEST(ProfileSchemaTest, StepKindNumbers) {
  EXPECT_EQ(static_cast<std::uint16_t>(schema::StepKind::EXCHANGE), 0);
  EXPECT_EQ(static_cast<std::uint16_t>(schema::StepKind::COMPUTE), 1);
  EXPECT_EQ(static_cast<std::uint16_t>(schema::StepKind::SYNCHRONIZATION), 2);
  EXPECT_EQ(static_cast<std::uint16_t>(schema::StepKind::IDLE), 3);
}

// One data field: the setter stores `value`, which must land little-endian in bytes
// [first, first + width) of the data section and nowhere else.
struct DataSlot {
  // Label used by SCOPED_TRACE.
  const char* field;
  // Byte offset of the field inside the data section.
  std::size_t first;
  // Field width in bytes; the loop below reads only this many low bytes of value.
  std::size_t width;
  // Each byte differs from the others and from zero, so a shifted, truncated or byte-swapped slot
  // shows up as a wrong byte.
  std::uint64_t value;
  // Builds the root struct inside the given message and hands it back untyped, so the check can
  // read the raw data section whatever the struct.
  std::function<capnp::AnyStruct::Builder(capnp::MallocMessageBuilder&)> set;
};

// ProfileStep packs local_index at 0, phase at 4, epoch at 8 and kind at 12. That is 14 of its 16
// data bytes, which matches the 2 data words expected above.
TEST(ProfileSchemaTest, DataSlots) {
  const std::vector<DataSlot> cases = {
      {"Profile.schema_version", 0, 4, 0xA1B2C3D4,
       [](auto& m) {
         auto s = m.template initRoot<schema::Profile>();
         s.setSchemaVersion(0xA1B2C3D4);
         return capnp::AnyStruct::Builder(std::move(s));
       }},
      {"Profile.clock_hz", 8, 8, 0x0102030405060708,
       [](auto& m) {
         auto s = m.template initRoot<schema::Profile>();
         s.setClockHz(0x0102030405060708);
         return capnp::AnyStruct::Builder(std::move(s));
       }},
      {"TileProfile.physical_tile", 0, 4, 0xA1B2C3D4,
       [](auto& m) {
         auto s = m.template initRoot<schema::TileProfile>();
         s.setPhysicalTile(0xA1B2C3D4);
         return capnp::AnyStruct::Builder(std::move(s));
       }},
      {"CycleSample.start_cycle", 0, 4, 0xFFFFFFF5,
       [](auto& m) {
         auto s = m.template initRoot<schema::CycleSample>();
         s.setStartCycle(0xFFFFFFF5);
         return capnp::AnyStruct::Builder(std::move(s));
       }},
      {"CycleSample.end_cycle", 4, 4, 0xA1B2C3D4,
       [](auto& m) {
         auto s = m.template initRoot<schema::CycleSample>();
         s.setEndCycle(0xA1B2C3D4);
         return capnp::AnyStruct::Builder(std::move(s));
       }},
      {"ProfileStep.local_index", 0, 4, 0xA1B2C3D4,
       [](auto& m) {
         auto s = m.template initRoot<schema::ProfileStep>();
         s.setLocalIndex(0xA1B2C3D4);
         return capnp::AnyStruct::Builder(std::move(s));
       }},
      {"ProfileStep.phase", 4, 4, 0xA1B2C3D4,
       [](auto& m) {
         auto s = m.template initRoot<schema::ProfileStep>();
         s.setPhase(0xA1B2C3D4);
         return capnp::AnyStruct::Builder(std::move(s));
       }},
      {"ProfileStep.epoch", 8, 4, 0xA1B2C3D4,
       [](auto& m) {
         auto s = m.template initRoot<schema::ProfileStep>();
         s.setEpoch(0xA1B2C3D4);
         return capnp::AnyStruct::Builder(std::move(s));
       }},
      {"ProfileStep.kind", 12, 2, 0xBEEF,
       [](auto& m) {
         auto s = m.template initRoot<schema::ProfileStep>();
         // The value lies outside the four declared enumerants. The cast stores the raw number, so
         // all 16 bits of the slot are visible in the data section.
         s.setKind(static_cast<schema::StepKind>(0xBEEF));
         return capnp::AnyStruct::Builder(std::move(s));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field);
    // A fresh message for each case means no bytes from an earlier field can linger in the data
    // section being checked.
    capnp::MallocMessageBuilder message;
    // The section spans the struct's whole data section, unused padding included, so a stray write
    // anywhere in it is caught.
    const auto data = c.set(message).getDataSection();
    for (std::size_t i = 0; i < data.size(); ++i) {
      const bool inside = i >= c.first && i < c.first + c.width;
      // Byte i of the field holds bits 8*(i - first) and up, which is little-endian order. For
      // schema_version, value 0xA1B2C3D4 at first 0 expects bytes 0xD4, 0xC3, 0xB2, 0xA1; every
      // byte outside the field must stay 0.
      const auto expected = inside ? static_cast<std::uint8_t>(c.value >> (8 * (i - c.first))) : 0;
      // The cast to unsigned makes gtest print the byte as a number rather than a character.
      EXPECT_EQ(static_cast<unsigned>(data[i]), expected) << "data byte " << i;
    }
  }
}

// One pointer field: after initialising it, exactly pointer `index` is set.
struct PointerSlot {
  const char* field;
  // The only pointer slot that must be non-null after set runs.
  unsigned index;
  std::function<capnp::AnyStruct::Builder(capnp::MallocMessageBuilder&)> set;
};

TEST(ProfileSchemaTest, PointerSlots) {
  const std::vector<PointerSlot> cases = {
      {"Profile.tiles", 0,
       [](auto& m) {
         auto s = m.template initRoot<schema::Profile>();
         // The test relies on an empty list still leaving a non-null list pointer, so a
         // zero-length list is enough to show which slot it uses.
         s.initTiles(0);
         return capnp::AnyStruct::Builder(std::move(s));
       }},
      {"TileProfile.samples", 0,
       [](auto& m) {
         auto s = m.template initRoot<schema::TileProfile>();
         s.initSamples(0);
         return capnp::AnyStruct::Builder(std::move(s));
       }},
      {"CycleSample.step", 0,
       [](auto& m) {
         auto s = m.template initRoot<schema::CycleSample>();
         s.initStep();
         return capnp::AnyStruct::Builder(std::move(s));
       }},
      {"ProfileStep.operation", 0,
       [](auto& m) {
         auto s = m.template initRoot<schema::ProfileStep>();
         // A one-character text is enough to make the pointer non-null.
         s.setOperation("x");
         return capnp::AnyStruct::Builder(std::move(s));
       }},
      {"ProfileStep.kernel", 1,
       [](auto& m) {
         auto s = m.template initRoot<schema::ProfileStep>();
         s.setKernel("x");
         return capnp::AnyStruct::Builder(std::move(s));
       }},
      {"ProfileStep.metadata", 2,
       [](auto& m) {
         auto s = m.template initRoot<schema::ProfileStep>();
         s.initMetadata(0);
         return capnp::AnyStruct::Builder(std::move(s));
       }},
      {"MetadataEntry.name", 0,
       [](auto& m) {
         auto s = m.template initRoot<schema::MetadataEntry>();
         s.setName("x");
         return capnp::AnyStruct::Builder(std::move(s));
       }},
      {"MetadataEntry.value", 1,
       [](auto& m) {
         auto s = m.template initRoot<schema::MetadataEntry>();
         s.setValue("x");
         return capnp::AnyStruct::Builder(std::move(s));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field);
    capnp::MallocMessageBuilder message;
    // The section holds as many pointers as the struct declares, so an extra set pointer anywhere
    // in it fails the check.
    auto pointers = c.set(message).getPointerSection();
    for (unsigned i = 0; i < pointers.size(); ++i) {
      // Each slot must be null unless it is the expected one; a second non-null pointer means the
      // setter also wrote another slot.
      EXPECT_EQ(pointers[i].isNull(), i != c.index) << "pointer " << i;
    }
  }
}

}  // namespace
}  // namespace zarn_package
