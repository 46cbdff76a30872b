/*
 * Installs a mutex-guarded sink that stores a copy of each event it is handed, for as long as the
 * capture lives, and removes the sink when the capture is destroyed; package_event builds the
 * event a test expects, to compare with what was captured.
 */
#include "support/event_capture.hpp"

#include <string>
#include <utility>

namespace zarn_test {

using namespace zarn_package;

class EventCapture::Sink : public events::Sink {
 public:
  void record(const events::Event& event) override {
    const std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(event);
  }
  // Returns a copy taken under the lock, so a test can inspect it while other threads go on
  // recording.
  std::vector<events::Event> events() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<events::Event> events_;
};

EventCapture::EventCapture(events::Level level) : sink_(std::make_shared<Sink>()) {
  events::set_sink(sink_, level);
}

EventCapture::~EventCapture() { events::set_sink(nullptr); }

std::vector<events::Event> EventCapture::events() const { return sink_->events(); }

events::Event package_event(events::Level level, const char* message,
                            std::vector<events::Field> fields) {
  // The "message" field goes in first, then the caller's fields in the order given.
  events::Event event{.level = level, .target = "zarn_package", .fields = {}};
  event.fields.push_back(events::Field{.name = "message", .value = std::string(message)});
  for (auto& field : fields) event.fields.push_back(std::move(field));
  return event;
}

}  // namespace zarn_test
