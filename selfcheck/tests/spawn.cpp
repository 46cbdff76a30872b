/*
 * Starts a program with posix_spawn and collects both of its output streams and how it ended.
 * Standard input goes to /dev/null or is closed; standard output goes to a pipe, a closed
 * descriptor, a pipe with no reader, or /dev/full; standard error goes to a pipe or is closed.
 * spawn builds the argument and environment arrays and sets up the descriptors, closes its own
 * write ends, drains both pipes together, and only then waits for the child. lines_of and
 * with_results_sorted reshape the collected text so the tests can compare it exactly.
 */
#include "spawn.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string_view>

extern char** environ;

namespace zarn_selfcheck_tests {

namespace {

// The posix_spawn functions return an error number instead of setting errno, which is why result
// is passed to strerror.
void check_call(int result, const char* what) {
  if (result != 0) throw std::runtime_error(std::string(what) + ": " + std::strerror(result));
}

void make_pipe(int fds[2]) {
  // O_CLOEXEC keeps the original pipe ends out of the child, which holds only the copies made by
  // dup2, so end of file arrives once the child's copies close.
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
}

// Reads both pipes to their ends, whichever has data first, so neither can fill up.
void drain(int out_fd, int err_fd, std::string& out, std::string& err) {
  struct pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  std::string* sinks[2] = {&out, &err};
  // A negative descriptor, as with BrokenPipe or close_stderr, is ignored by poll and is not
  // counted as open.
  int open_count = (out_fd >= 0 ? 1 : 0) + (err_fd >= 0 ? 1 : 0);
  while (open_count > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("poll failed");
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
      if (got > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
}

}  // namespace

SpawnResult spawn(const SpawnRequest& request) {
  std::vector<std::string> env_text;
  // Copies the parent's environment without ZARN_TEST_* variables and without names the request
  // overrides, so each name appears once after the request's values are appended; an entry with no
  // '=' is treated as a name in full.
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const std::string name(text.substr(0, text.find('=')));
    if (name.rfind("ZARN_TEST_", 0) == 0 || request.env.count(name) != 0) continue;
    env_text.emplace_back(text);
  }
  for (const auto& [name, value] : request.env) env_text.push_back(name + "=" + value);

  std::vector<char*> argv;
  for (const std::string& arg : request.args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  // The pointers point into env_text's strings, so env_text must not change until posix_spawn has
  // run.
  for (std::string& entry : env_text) envp.push_back(entry.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  check_call(::posix_spawn_file_actions_init(&actions), "posix_spawn_file_actions_init");
  int out_pipe[2] = {-1, -1};
  int err_pipe[2] = {-1, -1};

  if (request.close_stdin) {
    // When stdin is not closed, it is /dev/null, so the child reads end of file instead of the
    // test's own input.
    check_call(::posix_spawn_file_actions_addclose(&actions, 0), "addclose");
  } else {
    check_call(::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0),
               "addopen");
  }
  switch (request.out) {
    case OutputTo::Pipe:
    case OutputTo::BrokenPipe:
      make_pipe(out_pipe);
      check_call(::posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1), "adddup2");
      if (request.out == OutputTo::BrokenPipe) {
        ::close(out_pipe[0]);
        out_pipe[0] = -1;
      }
      break;
    case OutputTo::Closed:
      check_call(::posix_spawn_file_actions_addclose(&actions, 1), "addclose");
      break;
    case OutputTo::FullDevice:
      check_call(::posix_spawn_file_actions_addopen(&actions, 1, "/dev/full", O_WRONLY, 0),
                 "addopen");
      break;
  }
  if (request.close_stderr) {
    check_call(::posix_spawn_file_actions_addclose(&actions, 2), "addclose");
  } else {
    make_pipe(err_pipe);
    check_call(::posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2), "adddup2");
  }

  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  ::posix_spawn_file_actions_destroy(&actions);
  // The parent must drop its write ends, or drain would never see end of file.
  if (out_pipe[1] >= 0) ::close(out_pipe[1]);
  if (err_pipe[1] >= 0) ::close(err_pipe[1]);
  // The spawn result is checked only after cleanup, so the write ends are closed even when the
  // spawn failed.
  check_call(spawned, "posix_spawn");

  SpawnResult result;
  // Draining comes before waitpid because a child that fills a pipe nobody reads would block and
  // never exit.
  drain(out_pipe[0], err_pipe[0], result.out, result.err);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) throw std::runtime_error("waitpid failed");
  }
  // A child killed by a signal keeps exit_code at -1, and a child that exited keeps signal at 0.
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  return result;
}

// A final line break adds no empty line: "a\n\nb\n" gives "a", "", "b", and empty text gives no
// lines.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

std::string with_results_sorted(const std::string& text) {
  std::vector<std::string> lines = lines_of(text);
  // Each maximal run of lines that begin with "test " is sorted on its own, and the lines between
  // runs stay where they are.
  for (auto run = lines.begin(); run != lines.end();) {
    const auto is_result = [](const std::string& line) { return line.starts_with("test "); };
    run = std::find_if(run, lines.end(), is_result);
    const auto end = std::find_if_not(run, lines.end(), is_result);
    std::sort(run, end);
    run = end;
  }
  std::string sorted;
  for (const std::string& line : lines) sorted += line + "\n";
  // Rejoining adds a line break after every line, so the last one is removed when the input did
  // not end with one.
  if (!text.empty() && text.back() != '\n') sorted.pop_back();
  return sorted;
}

}  // namespace zarn_selfcheck_tests
