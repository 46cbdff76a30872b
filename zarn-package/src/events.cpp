#include "zarn_package/events.hpp"

#include <cxxabi.h>

#include <mutex>
#include <utility>

namespace zarn_package::events {

namespace {

// The installed sink and its level. Both are constant-initialised, so an event emitted
// during static initialisation or at exit still finds a valid (possibly empty) state.
std::mutex sink_mutex;
std::shared_ptr<Sink> installed_sink;
Level installed_level = Level::Trace;

}  // namespace

void set_sink(std::shared_ptr<Sink> sink, Level min_level) {
  std::shared_ptr<Sink> previous;
  {
    const std::lock_guard<std::mutex> lock(sink_mutex);
    previous = std::exchange(installed_sink, std::move(sink));
    installed_level = min_level;
    const std::uint8_t threshold =
        installed_sink ? static_cast<std::uint8_t>(static_cast<std::uint8_t>(min_level) + 1) : 0;
    detail::threshold.store(threshold, std::memory_order_relaxed);
  }
  // The old sink is released outside the lock: its destructor may do anything.
}

// Logging never changes an operation's outcome: whatever forming the event or the sink
// throws is swallowed here, and that event is dropped. A sink that ends its thread
// (pthread_exit, cancellation) ends it: that unwinding passes.
void emit(Level level, std::string_view target, std::string_view message,
          std::vector<Field> fields) {
  try {
    std::shared_ptr<Sink> sink;
    {
      const std::lock_guard<std::mutex> lock(sink_mutex);
      if (!installed_sink || level < installed_level) return;
      sink = installed_sink;
    }
    Event event{.level = level, .target = std::string(target), .fields = {}};
    event.fields.reserve(fields.size() + 1);
    event.fields.push_back(Field{.name = "message", .value = std::string(message)});
    for (Field& field : fields) event.fields.push_back(std::move(field));
    sink->record(event);
  } catch (const abi::__forced_unwind&) {
    throw;
  } catch (...) {  // NOLINT(bugprone-empty-catch): dropping the event is the contract
  }
}

}  // namespace zarn_package::events
