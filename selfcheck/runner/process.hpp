// Process start-up for an executable whose entry hands scenarios to the runner.
#pragma once

#include <string>
#include <vector>

namespace zarn_runner {

// The exit status of a run that failed in any way.
inline constexpr int FAILURE_EXIT_STATUS = 101;

// The whole start-up, in this order: closed standard descriptors reopened,
// broken-pipe signal ignored, stack-overflow guard for the main thread, arguments
// stored for the runner.
void prepare_process(int argc, char** argv);

// Opens the null device in place of each closed descriptor 0, 1 and 2; aborts the
// process when that fails.
void reopen_closed_standard_descriptors();

// A write to a closed pipe then fails with EPIPE instead of ending the process.
void ignore_broken_pipe();

// Installs the stack-overflow handler and guards the calling (main) thread for the
// rest of the process's life.
void guard_main_thread();

void store_arguments(int argc, char** argv);

// The stored arguments, the program name first; empty when none were stored.
std::vector<std::string> stored_arguments();

// A whole process entry around `main_function`: `prepare_process`, then the call. Returns
// the exit status: 0 when it returns (standard output flushed), 101 when a failure
// escapes it (reported on standard error as from the main thread).
int run_main(int argc, char** argv, void (*main_function)());

}  // namespace zarn_runner
