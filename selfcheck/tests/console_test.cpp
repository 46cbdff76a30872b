// Checked writes: a failing stream is seen, kept, and described by its OS error.
#include "runner/console.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <sstream>

namespace zarn_runner {
namespace {

// Renders an OsError through its stream insertion operator, so that the debug form can be compared
// as a string.
std::string debug(const OsError& error) {
  std::ostringstream out;
  out << error;
  return out.str();
}

TEST(OsErrors, DebugFormNamesCodeKindAndMessage) {
  EXPECT_EQ(debug(OsError{EPIPE}), "Os { code: 32, kind: BrokenPipe, message: \"Broken pipe\" }");
  EXPECT_EQ(debug(OsError{ENOSPC}),
            "Os { code: 28, kind: StorageFull, message: \"No space left on device\" }");
  EXPECT_EQ(debug(OsError{EBADF}),
            "Os { code: 9, kind: Uncategorized, message: \"Bad file descriptor\" }");
}

TEST(Console, WritesReachTheStreamAtOnce) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // fdopen takes over the write end, so the fclose at the end closes it. Only the read end is
  // closed separately.
  std::FILE* stream = fdopen(fds[1], "w");
  ASSERT_NE(stream, nullptr);
  Console console(stream);
  console.write("running 4 tests\n");
  EXPECT_FALSE(console.failed());
  char buffer[64] = {};
  // Flushed by the write itself: the bytes are in the pipe before the stream closes.
  ASSERT_EQ(read(fds[0], buffer, sizeof buffer), 16);
  EXPECT_STREQ(buffer, "running 4 tests\n");
  // A pipe is not a terminal, so is_terminal is expected to report false.
  EXPECT_FALSE(console.is_terminal());
  std::fclose(stream);
  close(fds[0]);
}

TEST(Console, APipeWithoutReaderFailsWithBrokenPipeAndStaysFailed) {
  struct sigaction ignore {};
  struct sigaction previous {};
  ignore.sa_handler = SIG_IGN;
  // SIGPIPE is ignored so that writing to a pipe with no reader fails with EPIPE instead of ending
  // the process. The previous action is restored at the end.
  ASSERT_EQ(sigaction(SIGPIPE, &ignore, &previous), 0);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // Closing the read end before any write leaves the pipe without a reader.
  close(fds[0]);
  std::FILE* stream = fdopen(fds[1], "w");
  ASSERT_NE(stream, nullptr);
  Console console(stream);
  console.write("test tests::a ... ok\n");
  ASSERT_TRUE(console.failed());
  EXPECT_EQ(console.error(), OsError{EPIPE});
  // A further write after the failure must keep the first error, not clear or replace it.
  console.write("more");
  EXPECT_EQ(console.error(), OsError{EPIPE});
  std::fclose(stream);
  sigaction(SIGPIPE, &previous, nullptr);
}

TEST(Console, AFullDeviceFailsWithNoSpace) {
  // On Linux, /dev/full refuses writes with ENOSPC, which gives a reliable full-device failure.
  std::FILE* stream = std::fopen("/dev/full", "w");
  ASSERT_NE(stream, nullptr);
  Console console(stream);
  console.write("x");
  ASSERT_TRUE(console.failed());
  EXPECT_EQ(console.error(), OsError{ENOSPC});
  std::fclose(stream);
}

}  // namespace
}  // namespace zarn_runner
