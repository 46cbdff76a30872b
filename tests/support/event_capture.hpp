// Captures the structured events emitted while it is installed.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "zarn_package/events.hpp"

namespace zarn_test {

// Installs itself as the event sink at `level` for its lifetime.
class EventCapture {
 public:
  explicit EventCapture(zarn_package::events::Level level = zarn_package::events::Level::Trace);
  ~EventCapture();
  EventCapture(const EventCapture&) = delete;
  EventCapture& operator=(const EventCapture&) = delete;

  std::vector<zarn_package::events::Event> events() const;

 private:
  class Sink;
  std::shared_ptr<Sink> sink_;
};

// An event of target "zarn_package" with the "message" field first.
zarn_package::events::Event package_event(zarn_package::events::Level level, const char* message,
                                          std::vector<zarn_package::events::Field> fields = {});

}  // namespace zarn_test
