// Output capture: each thread's stream output goes to its own buffer, in order, and
// uncaptured output passes through untouched.
#include "runner/capture.hpp"

#include <gtest/gtest.h>

#include <iostream>
#include <sstream>
#include <string>
#include <thread>

namespace zarn_runner {
namespace {

// Points the three streams at one string buffer, standing in for the real outputs,
// and restores them afterwards.
class StreamsIntoBuffer : public ::testing::Test {
 protected:
  // Every stream is pointed at target_ before any CaptureRouting exists, so routing sits on top of
  // this buffer. The original buffers are kept for TearDown.
  void SetUp() override {
    saved_out_ = std::cout.rdbuf(target_.rdbuf());
    saved_err_ = std::cerr.rdbuf(target_.rdbuf());
    saved_log_ = std::clog.rdbuf(target_.rdbuf());
  }
  // Puts each stream's own buffer back. Without this, later tests in the process would write into
  // target_ after the fixture has destroyed it.
  void TearDown() override {
    std::cout.rdbuf(saved_out_);
    std::cerr.rdbuf(saved_err_);
    std::clog.rdbuf(saved_log_);
  }

  std::ostringstream target_;

 private:
  std::streambuf* saved_out_ = nullptr;
  std::streambuf* saved_err_ = nullptr;
  std::streambuf* saved_log_ = nullptr;
};

TEST_F(StreamsIntoBuffer, ThreadsCaptureTheirOwnOutputInOrder) {
  std::string first;
  std::string second;
  {
    CaptureRouting routing;
    // Each thread opens its own CaptureScope. The test therefore expects every stream that thread
    // writes to, interleaved as written, in that thread's buffer, with nothing from the other
    // thread.
    const auto writer = [](std::string& buffer, char tag) {
      CaptureScope capture(buffer);
      for (int i = 0; i < 500; ++i) {
        std::cout << tag << i << ' ';
        std::cerr << tag;
        std::clog << '.';
      }
      std::cout << std::endl;
    };
    std::thread a(writer, std::ref(first), 'a');
    std::thread b(writer, std::ref(second), 'b');
    // The main thread has no scope. This write is expected to pass through to target_ even while
    // routing is active and both writer threads are running.
    std::cout << "uncaptured" << std::flush;
    a.join();
    b.join();
  }
  std::string expected_first;
  std::string expected_second;
  for (int i = 0; i < 500; ++i) {
    // One loop turn writes tag, number and space to cout, the tag to cerr and a dot to clog. For i
    // = 3 in thread a, that is "a3 a.".
    expected_first += "a" + std::to_string(i) + " a.";
    expected_second += "b" + std::to_string(i) + " b.";
  }
  EXPECT_EQ(first, expected_first + "\n");
  EXPECT_EQ(second, expected_second + "\n");
  EXPECT_EQ(target_.str(), "uncaptured");
}

TEST_F(StreamsIntoBuffer, ScopesNestAndRoutingIsUndone) {
  std::string outer;
  std::string inner;
  {
    CaptureRouting routing;
    CaptureScope outer_scope(outer);
    std::cout << "1";
    {
      CaptureScope inner_scope(inner);
      std::cout << "2";
    }
    std::cout << "3";
  }
  // This is written after the routing block has closed, so reaching target_ shows that the routing
  // put the streams back.
  std::cout << "after";
  EXPECT_EQ(outer, "13");
  EXPECT_EQ(inner, "2");
  EXPECT_EQ(target_.str(), "after");
}

// A scope alone diverts nothing. Without a live CaptureRouting, the write goes to the stream's
// current buffer.
TEST_F(StreamsIntoBuffer, ScopeWithoutRoutingCapturesNothing) {
  std::string buffer;
  {
    CaptureScope scope(buffer);
    std::cout << "direct";
  }
  EXPECT_EQ(buffer, "");
  EXPECT_EQ(target_.str(), "direct");
}

}  // namespace
}  // namespace zarn_runner
