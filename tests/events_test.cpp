/*
 * Tests the process-wide events facade. A sink is installed with `set_sink` and a threshold level,
 * `enabled` reports whether a level passes it, and `emit` gives the sink an `Event` whose fields
 * start with the message. The tests capture what `Application::tile_image` emits on success and on
 * failure, and check level filtering, removing and replacing the sink, and swapping sinks while
 * other threads emit. Every test installs a `CapturingSink` through the fixture, and `TearDown`
 * removes it, so no sink carries over into the next test.
 */
#include "zarn_package/events.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/model_fixtures.hpp"
#include "zarn_package/debug.hpp"
#include "zarn_package/model.hpp"

namespace zarn_package::events {
// Readable failure output for event comparisons.
void PrintTo(const Event& event, std::ostream* out) {
  *out << "Event(level " << static_cast<int>(event.level) << ", target \"" << event.target << "\"";
  // A field holds either a number or text; numbers print bare and anything else is read as a
  // string and quoted, so a failure shows 0 and "0" apart.
  for (const Field& field : event.fields) {
    *out << ", " << field.name << ": ";
    if (const auto* number = std::get_if<std::uint64_t>(&field.value)) {
      *out << *number;
    } else {
      *out << '"' << std::get<std::string>(field.value) << '"';
    }
  }
  *out << ')';
}
}  // namespace zarn_package::events

namespace zarn_package {
namespace {

using events::Event;
using events::Field;
using events::Level;

// Keeps every event it is given, in arrival order; the mutex is there because emitter threads call
// `record` concurrently in SwappingSinksWhileEmitting.
class CapturingSink : public events::Sink {
 public:
  void record(const Event& event) override {
    const std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(event);
  }
  // Returns a copy taken under the lock, so a test compares a stable snapshot even while other
  // threads may still record.
  std::vector<Event> events() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }

 private:
  // Mutable so that the const `events()` can lock it.
  mutable std::mutex mutex_;
  std::vector<Event> events_;
};

// The facade is process-wide: every test leaves it without a sink.
class EventsTest : public ::testing::Test {
 protected:
  // Trace by default lets every level through. The test keeps the returned pointer, so it can read
  // the sink after the facade has dropped it.
  std::shared_ptr<CapturingSink> install(Level level = Level::Trace) {
    auto sink = std::make_shared<CapturingSink>();
    events::set_sink(sink, level);
    return sink;
  }
  void TearDown() override { events::set_sink(nullptr); }
};

// The event expected from one tile image reconstruction: a message field, the tile and size as
// numbers, and the load base as hex text such as "0x4c000", listed in the order the tests expect
// to receive them.
Event tile_image_event(std::uint64_t physical_tile, std::string load_base,
                       std::uint64_t image_bytes) {
  return Event{.level = Level::Trace,
               .target = "zarn_package",
               .fields = {Field{.name = "message", .value = "reconstructing tile image"},
                          Field{.name = "physical_tile", .value = physical_tile},
                          Field{.name = "load_base", .value = std::move(load_base)},
                          Field{.name = "image_bytes", .value = image_bytes}}};
}

TEST_F(EventsTest, TileImageOffersOneTraceEvent) {
  const auto sink = install();
  const Application app = zarn_test::sample_application();
  ASSERT_TRUE(app.tile_image(0).has_value());
  // Exactly one event is expected, so reconstructing the sample's tile 0 emits nothing else even
  // at Trace.
  EXPECT_EQ(sink->events(), std::vector<Event>{tile_image_event(0, "0x4c000", 8)});
}

TEST_F(EventsTest, TileImageEventForAnEmptyImageAndAHighTileNumber) {
  const auto sink = install();
  Application app = zarn_test::sample_application();
  // 4294967295 is 2^32 - 1, the largest 32-bit value; the event must carry it unchanged as a
  // 64-bit number.
  app.tiles[0].physical_tile = 4294967295;
  // A single segment with no memory still gives an image of zero bytes, and the event still
  // reports the segment address as its load base.
  app.tiles[0].segments = {Segment{.address = 0xe8000,
                                   .memory_size = 0,
                                   .blob = 0,
                                   .blob_offset = 0,
                                   .file_size = 0,
                                   .flags = 0}};
  ASSERT_TRUE(app.tile_image(4294967295).has_value());
  EXPECT_EQ(sink->events(), std::vector<Event>{tile_image_event(4294967295, "0xe8000", 0)});
}

TEST_F(EventsTest, FailedTileImageOffersNothing) {
  const auto sink = install();
  Application app = zarn_test::sample_application();
  // Three failing lookups: tile 7 does not exist, tile 1 has no segments, and tile 2's segment
  // names blob 3 while the sample holds one blob. None of them may emit anything.
  app.tiles.push_back(TileImage{.physical_tile = 1,
                                .entry_point = 0,
                                .command_address = 0,
                                .diagnostic_address = 0,
                                .segments = {}});
  app.tiles.push_back(TileImage{.physical_tile = 2,
                                .entry_point = 0,
                                .command_address = 0,
                                .diagnostic_address = 0,
                                .segments = {Segment{.address = 0x4c000,
                                                     .memory_size = 8,
                                                     .blob = 3,
                                                     .blob_offset = 0,
                                                     .file_size = 4,
                                                     .flags = 0}}});
  EXPECT_FALSE(app.tile_image(7).has_value());
  EXPECT_FALSE(app.tile_image(1).has_value());
  EXPECT_FALSE(app.tile_image(2).has_value());
  EXPECT_TRUE(sink->events().empty());
}

// With the threshold at Debug, the Trace event of a successful tile_image and an explicit Trace
// emit are both dropped. An Info event for another target passes, and the sink gets it with
// "message" placed before the caller's own field.
TEST_F(EventsTest, SinkLevelFiltersEvents) {
  const auto sink = install(Level::Debug);
  EXPECT_FALSE(events::enabled(Level::Trace));
  EXPECT_TRUE(events::enabled(Level::Debug));
  EXPECT_TRUE(events::enabled(Level::Error));
  ASSERT_TRUE(zarn_test::sample_application().tile_image(0).has_value());
  events::emit(Level::Trace, "zarn_package", "dropped", {});
  events::emit(Level::Info, "elsewhere", "kept", {Field{.name = "n", .value = std::uint64_t{3}}});
  const Event kept{.level = Level::Info,
                   .target = "elsewhere",
                   .fields = {Field{.name = "message", .value = "kept"},
                              Field{.name = "n", .value = std::uint64_t{3}}}};
  EXPECT_EQ(sink->events(), std::vector<Event>{kept});
}

TEST_F(EventsTest, NoSinkDisablesEveryLevelAndDropsEvents) {
  const auto sink = install();
  // Removing the sink disables every level, and even an Error emit reaches nobody; the old sink
  // that the test still holds gets nothing.
  events::set_sink(nullptr);
  for (const Level level : {Level::Trace, Level::Debug, Level::Info, Level::Warn, Level::Error}) {
    EXPECT_FALSE(events::enabled(level));
  }
  ASSERT_TRUE(zarn_test::sample_application().tile_image(0).has_value());
  events::emit(Level::Error, "zarn_package", "nobody listens", {});
  EXPECT_TRUE(sink->events().empty());
}

TEST_F(EventsTest, ReplacedSinkStopsReceiving) {
  const auto first = install();
  // Installing a second sink replaces the first. A Warn event at a Warn threshold passes, so the
  // threshold itself is inclusive.
  const auto second = install(Level::Warn);
  events::emit(Level::Warn, "t", "w", {});
  EXPECT_TRUE(first->events().empty());
  EXPECT_EQ(second->events().size(), 1u);
}

// Sinks are swapped while other threads emit; the facade must hand each event to a live
// sink (the sanitizer build catches a sink used after its release).
TEST_F(EventsTest, SwappingSinksWhileEmitting) {
  // Lets the emitters stop early once the sink swaps are done, instead of running all 20000
  // iterations.
  std::atomic<bool> stop{false};
  std::vector<std::thread> emitters;
  for (int t = 0; t < 4; ++t) {
    emitters.emplace_back([&stop] {
      for (int i = 0; i < 20000 && !stop.load(); ++i) {
        // The sink may be swapped or removed between `enabled` and `emit`, so `emit` must cope
        // with whichever sink is current at that moment.
        if (events::enabled(Level::Info)) events::emit(Level::Info, "zarn_package", "tick", {});
      }
    });
  }
  // The test's own pointer is moved into `set_sink`, so these weak pointers show whether anything
  // still owns each sink after it has been replaced.
  std::vector<std::weak_ptr<CapturingSink>> released;
  for (int round = 0; round < 200; ++round) {
    auto sink = std::make_shared<CapturingSink>();
    released.push_back(sink);
    // Both levels let Info through, so any of the 200 sinks may receive ticks while it is
    // installed.
    events::set_sink(std::move(sink), round % 2 == 0 ? Level::Trace : Level::Info);
  }
  // The sink is removed before the stop flag is set, so emitters also run for a while with no sink
  // installed.
  events::set_sink(nullptr);
  stop.store(true);
  for (std::thread& emitter : emitters) emitter.join();
  // After the join no emitter can hold a sink, so every sink must be expired: the facade keeps no
  // reference to a sink it has replaced.
  for (const auto& weak : released) EXPECT_TRUE(weak.expired());
}

}  // namespace
}  // namespace zarn_package
