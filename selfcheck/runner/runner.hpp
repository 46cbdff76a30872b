// The runner's entry: parse the command line, select, run and report the scenarios.
#pragma once

#include <cstddef>
#include <cstdio>
#include <span>
#include <string>

#include "runner/descriptor.hpp"
#include "runner/environment.hpp"
#include "runner/process.hpp"

namespace zarn_runner {

// Runs the scenarios of `list` (`count` descriptors) as the stored command line says
// (see process.hpp). Returns when every selected scenario passed, and after printing
// the help or the listing; ends the process with status 101 when a scenario failed,
// the command line was refused or the list or report could not be written.
void run_static(const ScenarioDescriptor* const* list, std::size_t count);

// The same as a function: `args` with the program name first, output to `out` and
// `err`; returns the exit status instead of ending the process.
int run_scenarios(std::span<const ScenarioDescriptor* const> list,
                  std::span<const std::string> args, const Environment& env, std::FILE* out,
                  std::FILE* err);

}  // namespace zarn_runner
