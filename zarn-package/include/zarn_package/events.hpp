// A small structured event facade: levels, a target, a fixed message text and named
// fields. With no sink installed an event costs one relaxed atomic load and none of
// its field values is formed.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zarn_package::events {

enum class Level : std::uint8_t { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };

// Numbers are recorded as unsigned 64-bit values, everything else as display text.
struct Field {
  std::string name;
  std::variant<std::uint64_t, std::string> value;
  friend bool operator==(const Field&, const Field&) = default;
};

// The first field is always "message" holding the event's fixed text.
struct Event {
  Level level = Level::Info;
  std::string target;
  std::vector<Field> fields;
  friend bool operator==(const Event&, const Event&) = default;
};

// Receives every event at or above its level. Called from any thread. Whatever
// `record` throws is caught by the library and that event is dropped: a sink never
// changes the outcome of the operation that emitted the event. A sink that ends its
// thread (pthread_exit, cancellation) ends it.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void record(const Event& event) = 0;
};

namespace detail {
// 0 while no sink is installed, else the sink's lowest level plus one.
inline std::atomic<std::uint8_t> threshold{0};
}  // namespace detail

// True when an event of `level` reaches a sink; the only cost of a disabled event.
inline bool enabled(Level level) {
  const std::uint8_t threshold = detail::threshold.load(std::memory_order_relaxed);
  return threshold != 0 && static_cast<std::uint8_t>(level) + 1 >= threshold;
}

// Installs `sink` for events at `min_level` and above; null removes the sink.
void set_sink(std::shared_ptr<Sink> sink, Level min_level = Level::Trace);

// Hands an event to the installed sink, if any. Callers test `enabled` first so that
// the fields are formed only for a live event. Never throws: an event that cannot be
// formed or that the sink throws on is dropped (a thread that the sink ends still ends).
void emit(Level level, std::string_view target, std::string_view message,
          std::vector<Field> fields = {});

}  // namespace zarn_package::events
