// The record conversions on their own: they copy what is stored, absent values read as
// the schema defaults, and nothing is judged.
#include "detail/record_conversion.hpp"

#include <capnp/any.h>
#include <capnp/message.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "support/message_builders.hpp"
#include "zarn_package/model.hpp"

namespace zarn_test {
namespace {

using namespace zarn_package;

// A fresh root has every pointer unset. Each reader still succeeds, giving an empty list or a
// HostExchange equal to a default one.
TEST(RecordConversion, AbsentValuesReadAsDefaults) {
  capnp::MallocMessageBuilder message;
  const auto root = message.initRoot<schema::Application>().asReader();
  const auto tiles = detail::read_tiles(root.getTiles());
  ASSERT_TRUE(tiles.has_value());
  EXPECT_TRUE(tiles->empty());
  const auto inputs = detail::read_bindings(root.getInputs());
  ASSERT_TRUE(inputs.has_value());
  EXPECT_TRUE(inputs->empty());
  const auto host = detail::read_host_exchange(root.getHostExchange());
  ASSERT_TRUE(host.has_value());
  EXPECT_EQ(*host, HostExchange{});
}

TEST(RecordConversion, HostCallWithoutInvocationsSlotReadsOne) {
  capnp::MallocMessageBuilder message;
  auto exchange = message.initRoot<schema::HostExchange>();
  // Builds the calls list through the untyped struct view at pointer slot 2. Each element gets one
  // data word and one pointer, fewer than the schema's HostCall holds.
  auto calls = capnp::AnyStruct::Builder(kj::cp(exchange))
                   .getPointerSection()[2]
                   .initAsListOfAnyStruct(1, 0, 1);  // one data word: no invocations slot
  // The data section is indexed by byte. These set the low byte of the fields at byte offsets 0
  // and 4, which the reader returns as command and phases.
  auto data = calls[0].getDataSection();
  data[0] = 7;  // command
  data[4] = 3;  // phases
  const auto host = detail::read_host_exchange(exchange.asReader());
  ASSERT_TRUE(host.has_value());
  ASSERT_EQ(host->calls.size(), 1u);
  EXPECT_EQ(host->calls[0].command, 7u);
  EXPECT_EQ(host->calls[0].phases, 3u);
  // The invocations field lies past the single data word, so the reader gets the schema default.
  // The test expects that default to be 1.
  EXPECT_EQ(host->calls[0].invocations, 1u);
  EXPECT_TRUE(host->calls[0].inputs.empty());
}

// Extreme, empty and out-of-order values go through unchanged, because the readers check no rules.
TEST(RecordConversion, ValuesAreCopiedUnjudged) {
  capnp::MallocMessageBuilder message;
  auto root = message.initRoot<schema::Application>();
  auto segment = root.initTiles(1)[0].initSegments(1)[0];
  segment.setBlobIndex(std::numeric_limits<std::uint32_t>::max());
  segment.setBlobOffset(std::numeric_limits<std::uint64_t>::max());
  auto host = root.initHostExchange();
  host.setCommandPage(99);
  auto call = host.initCalls(1)[0];
  call.setName("");
  call.setInvocations(0);
  auto ends = call.initInputBatchEnds(2);
  ends.set(0, 5);
  ends.set(1, 2);  // out of order and past the (absent) inputs
  call.initOutputs(1)[0].setPage(42);

  const auto tiles = detail::read_tiles(root.asReader().getTiles());
  ASSERT_TRUE(tiles.has_value());
  // 4294967295 is the uint32 maximum, kept without clamping.
  EXPECT_EQ(tiles->at(0).segments.at(0).blob, 4294967295u);
  EXPECT_EQ(tiles->at(0).segments.at(0).blob_offset, std::numeric_limits<std::uint64_t>::max());
  const auto exchange = detail::read_host_exchange(root.asReader().getHostExchange());
  ASSERT_TRUE(exchange.has_value());
  EXPECT_EQ(exchange->command_page, 99u);
  const HostCall& read_call = exchange->calls.at(0);
  EXPECT_EQ(read_call.name, "");
  EXPECT_EQ(read_call.invocations, 0u);
  // The stored order is kept, with no sorting.
  EXPECT_EQ(read_call.input_batch_ends, (std::vector<std::uint32_t>{5, 2}));
  EXPECT_TRUE(read_call.inputs.empty());
  EXPECT_EQ(read_call.outputs.at(0).page, 42u);
}

}  // namespace
}  // namespace zarn_test
