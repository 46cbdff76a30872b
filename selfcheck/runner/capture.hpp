// Per-thread capture of what scenarios print through the C++ standard streams.
#pragma once

#include <memory>
#include <streambuf>
#include <string>

namespace zarn_runner {

// While alive, std::cout, std::cerr and std::clog route every character written on a
// thread with an active `CaptureScope` into that scope's buffer, and pass everything
// else through to the streams' own buffers unchanged. Install one at a time, from a
// single thread, while no other thread writes to the streams.
class CaptureRouting {
 public:
  CaptureRouting();
  ~CaptureRouting();
  CaptureRouting(const CaptureRouting&) = delete;
  CaptureRouting& operator=(const CaptureRouting&) = delete;

 private:
  class Router;
  struct Installed;
  std::unique_ptr<Installed> installed_;
};

// Captures the calling thread's stream output into `buffer` for as long as it lives
// (effective only while a `CaptureRouting` is installed).
class CaptureScope {
 public:
  explicit CaptureScope(std::string& buffer);
  ~CaptureScope();
  CaptureScope(const CaptureScope&) = delete;
  CaptureScope& operator=(const CaptureScope&) = delete;

 private:
  std::string* previous_;
};

}  // namespace zarn_runner
