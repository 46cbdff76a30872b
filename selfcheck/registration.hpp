// The self-check's entry into the runner.
#pragma once

namespace zarn_package {

// Hands the four scenario descriptors to the runner, which reads the command line.
// Returns when every selected scenario passed, or after the help or the listing; in
// every other case the runner ends the process with status 101.
void main();

}  // namespace zarn_package
