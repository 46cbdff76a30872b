// A test-only executable whose scenarios die: by overflowing their stack, by a fault
// that is no overflow, and by a sent fault signal. Set PROBE_OVERFLOW_MAIN to
// overflow the main thread's stack instead, before the runner starts.
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <limits>

#include "runner/descriptor.hpp"
#include "runner/process.hpp"
#include "runner/runner.hpp"

namespace probe {

using zarn_runner::RunResult;
using zarn_runner::ScenarioDescriptor;

// Each call keeps a frame alive below its caller's until the stack runs out; the
// result depends on every frame, so no call can be folded away or made a jump.
__attribute__((noinline)) std::uint64_t recurse(std::uint64_t depth) {
  volatile unsigned char frame[512];
  frame[depth % sizeof frame] = static_cast<unsigned char>(depth);
  if (frame[depth % sizeof frame] == 0xFF && depth == std::numeric_limits<std::uint64_t>::max()) {
    return 0;
  }
  return recurse(depth + 1) + frame[(depth + 1) % sizeof frame];
}

RunResult overflows_its_stack() {
  return recurse(0) == 0 ? RunResult::success() : RunResult::failure("no");
}

// A fault far from any stack: the first page is never mapped.
RunResult writes_to_an_unmapped_address() {
  volatile std::uintptr_t address = 16;
  *reinterpret_cast<volatile int*>(address) = 1;
  return RunResult::success();
}

RunResult raises_a_fault_signal() {
  std::raise(SIGSEGV);
  return RunResult::success();
}

constexpr ScenarioDescriptor describe(std::string_view name, zarn_runner::RunFunction run) {
  ScenarioDescriptor d;
  d.name = name;
  d.source_file = "selfcheck/tests/overflow_probe_main.cpp";
  d.run = run;
  return d;
}

constexpr ScenarioDescriptor OVERFLOW = describe("tests::overflows_its_stack", overflows_its_stack);
constexpr ScenarioDescriptor RAISE =
    describe("tests::raises_a_fault_signal", raises_a_fault_signal);
constexpr ScenarioDescriptor UNMAPPED =
    describe("tests::writes_to_an_unmapped_address", writes_to_an_unmapped_address);
constexpr const ScenarioDescriptor* LIST[] = {&OVERFLOW, &RAISE, &UNMAPPED};

void main_function() {
  if (std::getenv("PROBE_OVERFLOW_MAIN") != nullptr) (void)recurse(0);
  zarn_runner::run_static(LIST, std::size(LIST));
}

}  // namespace probe

int main(int argc, char** argv) { return zarn_runner::run_main(argc, argv, probe::main_function); }
