// Starts a program as a user would and collects what it did.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace zarn_selfcheck_tests {

// Where the child's standard output goes.
enum class OutputTo {
  Pipe,        // collected
  Closed,      // descriptor closed before the program starts
  BrokenPipe,  // a pipe whose read end is closed before the program starts
  FullDevice,  // /dev/full: every write fails with ENOSPC
};

struct SpawnRequest {
  std::vector<std::string> args;           // the program's path first
  std::map<std::string, std::string> env;  // set on top of the parent's environment
  OutputTo out = OutputTo::Pipe;
  bool close_stdin = false;
  bool close_stderr = false;
};

struct SpawnResult {
  std::string out;
  std::string err;
  int exit_code = -1;  // when it exited
  int signal = 0;      // when a signal ended it
};

inline SpawnRequest request(std::vector<std::string> args,
                            std::map<std::string, std::string> env = {}) {
  SpawnRequest made;
  made.args = std::move(args);
  made.env = std::move(env);
  return made;
}

// The parent's ZARN_TEST_* variables are not passed on, so that runs are reproducible.
SpawnResult spawn(const SpawnRequest& request);

// The lines of `text`, without their line breaks.
std::vector<std::string> lines_of(const std::string& text);

// `text` with each run of consecutive result lines ("test NAME ... RESULT") sorted by
// name: on several threads, results come in the order their scenarios finish.
std::string with_results_sorted(const std::string& text);

}  // namespace zarn_selfcheck_tests
