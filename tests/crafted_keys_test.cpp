// Keys chosen to collide in a hash table (multiples of a power of two, names with one long
// prefix) give the outcomes that spread keys give: the same rule broken, the same item
// named, through `validate` and through `read` alike.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "support/message_builders.hpp"
#include "zarn_package/debug.hpp"
#include "zarn_package/model.hpp"

namespace zarn_package {
namespace {

constexpr std::uint32_t COUNT = 1200;  // of each keyed record; a third per binding list
constexpr std::uint32_t THIRD = COUNT / 3;
constexpr std::uint32_t CRAFTED_STRIDE = std::uint32_t{1} << 16;

// The keys of one model: spread (0, 1, 2, ...) or crafted (multiples of 2^16, and names
// that differ only after a long shared prefix).
struct Keys {
  std::uint32_t stride;
  std::string name_prefix;

  std::uint32_t number(std::uint32_t i) const { return i * stride; }
  std::string name(std::uint32_t i) const { return name_prefix + std::to_string(number(i)); }
};

const Keys SPREAD{1, "b"};
const Keys CRAFTED{CRAFTED_STRIDE, std::string(256, 'n')};

// A valid model with COUNT tiles (numbered by the keys), configuration writes at 4 times
// the keys, pages indexed by the keys and all attached in reverse, bindings named by the
// keys (inputs, outputs, weights a third each) with one slice on the tile of their key,
// and one host call per page with a slice on it, the call names repeating.
Application keyed_model(const Keys& keys) {
  Application app;
  for (std::uint32_t i = 0; i < COUNT; ++i) {
    app.tiles.push_back(TileImage{.physical_tile = keys.number(i),
                                  .entry_point = 0,
                                  .command_address = 0,
                                  .diagnostic_address = 0,
                                  .segments = {}});
    app.device_config_writes.push_back({.offset = 4 * keys.number(i), .value = i});
    std::vector<Binding>& list = i < THIRD ? app.inputs : i < 2 * THIRD ? app.outputs : app.weights;
    list.push_back(Binding{
        .name = keys.name(i),
        .dtype = "u8",
        .shape = {4},
        .slices = {
            {.tile = keys.number(i), .tile_address = 0x4c000, .file_offset = 0, .size = 4}}});
    app.host_exchange.pages.push_back({.index = keys.number(i), .size = 0x1000});
    app.host_exchange.attach_order.push_back(keys.number(COUNT - 1 - i));
    HostCall call;
    call.name = "call" + std::to_string(keys.number(i % 7));
    call.inputs = {{.page = keys.number(i), .page_offset = 0, .file_offset = 0, .size = 0x1000}};
    app.host_exchange.calls.push_back(std::move(call));
  }
  app.host_exchange.command_page = keys.number(COUNT - 1);
  return app;
}

Binding& binding_at(Application& app, std::uint32_t i) {
  if (i < THIRD) return app.inputs[i];
  if (i < 2 * THIRD) return app.outputs[i - THIRD];
  return app.weights[i - 2 * THIRD];
}

capnp::List<zarn_test::schema::Binding>::Builder list_of(
    zarn_test::schema::Application::Builder root, std::uint32_t i) {
  if (i < THIRD) return root.getInputs();
  if (i < 2 * THIRD) return root.getOutputs();
  return root.getWeights();
}

// One change, made once to the model and once, the same, to its written package.
struct KeyCase {
  const char* name;
  std::function<void(Application&, const Keys&)> change_model;
  std::function<void(zarn_test::schema::Application::Builder, const Keys&)> change_message;
  std::function<std::string(const Keys&)> expected;  // empty: valid
};

void PrintTo(const KeyCase& c, std::ostream* out) { *out << c.name; }

// The repeats are placed so that the first repeat in model order (position 800, which
// repeats position 700) is neither the repeat of the smallest key nor the one whose
// first occurrence comes first (position 900, repeating 100).
const std::vector<KeyCase>& key_cases() {
  static const std::vector<KeyCase> cases = {
      {"ValidModel", [](Application&, const Keys&) {},
       [](zarn_test::schema::Application::Builder, const Keys&) {},
       [](const Keys&) { return std::string(); }},
      {"RepeatedTileNumbers",
       [](Application& a, const Keys& k) {
         a.tiles[700].physical_tile = k.number(800);
         a.tiles[900].physical_tile = k.number(100);
       },
       [](zarn_test::schema::Application::Builder r, const Keys& k) {
         r.getTiles()[700].setPhysicalTile(k.number(800));
         r.getTiles()[900].setPhysicalTile(k.number(100));
       },
       [](const Keys& k) { return "duplicate physical tile " + std::to_string(k.number(800)); }},
      {"RepeatedConfigOffset",
       [](Application& a, const Keys& k) {
         a.device_config_writes[900].offset = 4 * k.number(100);
       },
       [](zarn_test::schema::Application::Builder r, const Keys& k) {
         r.getDeviceConfigWrites()[900].setOffset(4 * k.number(100));
       },
       [](const Keys&) {
         return std::string("unaligned or duplicate device configuration write");
       }},
      {"RepeatedPageIndex",
       [](Application& a, const Keys& k) { a.host_exchange.pages[900].index = k.number(100); },
       [](zarn_test::schema::Application::Builder r, const Keys& k) {
         r.getHostExchange().getPages()[900].setIndex(k.number(100));
       },
       [](const Keys&) { return std::string("invalid host page table"); }},
      {"RepeatedBindingNames",
       [](Application& a, const Keys& k) {
         binding_at(a, 700).name = k.name(800);
         binding_at(a, 900).name = k.name(100);
       },
       [](zarn_test::schema::Application::Builder r, const Keys& k) {
         list_of(r, 700)[700 - THIRD].setName(k.name(800));
         list_of(r, 900)[900 - 2 * THIRD].setName(k.name(100));
       },
       [](const Keys& k) { return "empty or duplicate binding " + k.name(800); }},
      {"SliceOnAMissingTileBeforeTheRepeatedName",
       [](Application& a, const Keys& k) {
         binding_at(a, 500).slices[0].tile = k.number(COUNT);
         binding_at(a, 900).name = k.name(100);
       },
       [](zarn_test::schema::Application::Builder r, const Keys& k) {
         list_of(r, 500)[500 - THIRD].getSlices()[0].setTile(k.number(COUNT));
         list_of(r, 900)[900 - 2 * THIRD].setName(k.name(100));
       },
       [](const Keys& k) { return "binding " + k.name(500) + " references invalid tile memory"; }},
      {"SliceOnAMissingPage",
       [](Application& a, const Keys& k) {
         a.host_exchange.calls[600].inputs[0].page = k.number(COUNT);
       },
       [](zarn_test::schema::Application::Builder r, const Keys& k) {
         r.getHostExchange().getCalls()[600].getInputs()[0].setPage(k.number(COUNT));
       },
       [](const Keys& k) {
         return "host call call" + std::to_string(k.number(600 % 7)) + " references missing page";
       }},
  };
  return cases;
}

class CraftedKeysTest : public ::testing::TestWithParam<KeyCase> {};

TEST_P(CraftedKeysTest, SameOutcomeAsSpreadKeys) {
  for (const Keys* keys : {&SPREAD, &CRAFTED}) {
    SCOPED_TRACE(keys == &SPREAD ? "spread keys" : "crafted keys");
    const Application valid = keyed_model(*keys);
    Application changed = valid;
    GetParam().change_model(changed, *keys);
    zarn_test::PackageEditor editor(valid);
    GetParam().change_message(editor.root(), *keys);
    const Result<Application> read = Application::read(editor.bytes());

    const Result<void> validated = changed.validate();
    const std::string expected = GetParam().expected(*keys);
    if (expected.empty()) {
      EXPECT_TRUE(validated.has_value()) << debug_string(validated.error());
      ASSERT_TRUE(read.has_value()) << debug_string(read.error());
      EXPECT_EQ(*read, changed);
    } else {
      ASSERT_FALSE(validated.has_value());
      EXPECT_EQ(validated.error(), PackageError::invalid(expected));
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(read.error(), PackageError::invalid(expected));
    }
  }
}

std::string case_name(const ::testing::TestParamInfo<KeyCase>& test) { return test.param.name; }

INSTANTIATE_TEST_SUITE_P(Keys, CraftedKeysTest, ::testing::ValuesIn(key_cases()), case_name);

// Blob digests are SHA-256 of input bytes, and enough tries find bytes whose digest
// begins with chosen bytes; the map's hash must depend on every byte of the digest.
TEST(DigestHash, EveryWordOfTheDigestCounts) {
  const DigestHash hash;
  Digest base{};
  for (std::size_t i = 0; i < base.size(); ++i) base[i] = static_cast<std::uint8_t>(i * 37 + 1);
  Digest same = base;
  EXPECT_EQ(hash(base), hash(same));
  for (const std::size_t position : {0u, 7u, 8u, 15u, 16u, 23u, 24u, 31u}) {
    SCOPED_TRACE(position);
    Digest changed = base;
    changed[position] ^= 0x80;
    EXPECT_NE(hash(changed), hash(base));
  }
}

}  // namespace
}  // namespace zarn_package
