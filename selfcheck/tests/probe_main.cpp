// A test-only executable: the runner's entry with a descriptor list of passing, failing,
// ignored and expected-to-fail scenarios, to watch the runner from outside.
#include <pthread.h>

#include <cstdlib>
#include <iostream>
#include <stdexcept>
#include <string>

#include "runner/assertions.hpp"
#include "runner/descriptor.hpp"
#include "runner/process.hpp"
#include "runner/runner.hpp"

namespace probe {

using zarn_runner::check_eq;
using zarn_runner::RunResult;
using zarn_runner::ScenarioDescriptor;

// It is also the run function of the ignored descriptor, so it only runs when ignored scenarios
// are asked for.
void passes_quietly() {}

// It writes to both streams, and the process test checks that this text is absent from the report,
// because a passing scenario's captured output is dropped.
void passes_with_output() {
  std::cout << "said on stdout by a passing scenario\n";
  std::cerr << "said on stderr by a passing scenario\n";
}

// The process test finds this check by searching the source for the exact text "check_eq(1 + 1,
// 3);" and derives the expected line and column from it, so that text must stay whole on one line.
void fails_an_equality() {
  std::cout << "before the failing check\n";
  check_eq(1 + 1, 3);
}

// Prints the stack size of its worker thread, which is fresh in a fresh process.
void reports_its_stack() {
  // If the thread's attributes cannot be read, size stays 0 and "stack size: 0" is printed.
  // pthread_getattr_np is a glibc extension.
  pthread_attr_t attr;
  std::size_t size = 0;
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    pthread_attr_getstacksize(&attr, &size);
    pthread_attr_destroy(&attr);
  }
  // The process test expects 2097152 by default and 4194304 when ZARN_TEST_STACK_SIZE is set to
  // that value.
  std::cout << "stack size: " << size << "\n";
}

// The backtrace test locates this line by the text "throw std::runtime_error(", and the report
// must show the message as the failure.
void throws_a_standard_exception() { throw std::runtime_error("out of range in a probe"); }

// Its message must contain "is expected", the text the descriptor below demands; if either string
// changes, the scenario fails.
void fails_as_expected() { zarn_runner::fail("this failure is expected"); }

// Adapts a void scenario to a RunFunction. A body that returns becomes success, so any failure
// must be raised out of Scenario() to be seen at all.
template <void (*Scenario)()>
RunResult wrap() {
  Scenario();
  return RunResult::success();
}

// This failure is returned rather than raised, so the report shows it as a note line instead of a
// panic message.
RunResult returns_a_failure() { return RunResult::failure("the run function said no"); }

// Every descriptor here names this file as its source, which is the path printed in the panic
// positions the process test matches.
constexpr ScenarioDescriptor describe(std::string_view name, zarn_runner::RunFunction run) {
  ScenarioDescriptor d;
  d.name = name;
  d.source_file = "selfcheck/tests/probe_main.cpp";
  d.run = run;
  return d;
}

// The expectation is set after describe() has filled the common fields; the whole function still
// runs at compile time.
constexpr ScenarioDescriptor expected_failure() {
  ScenarioDescriptor d = describe("tests::fails_as_expected", wrap<fails_as_expected>);
  d.expected_failure = zarn_runner::ExpectedFailure::containing("is expected");
  return d;
}

constexpr ScenarioDescriptor ignored() {
  ScenarioDescriptor d = describe("tests::ignored_for_now", wrap<passes_quietly>);
  d.ignored = true;
  d.ignore_reason = "not today";
  return d;
}

constexpr ScenarioDescriptor FAILS_AN_EQUALITY =
    describe("tests::fails_an_equality", wrap<fails_an_equality>);
constexpr ScenarioDescriptor FAILS_AS_EXPECTED = expected_failure();
constexpr ScenarioDescriptor IGNORED = ignored();
constexpr ScenarioDescriptor PASSES_QUIETLY =
    describe("tests::passes_quietly", wrap<passes_quietly>);
constexpr ScenarioDescriptor PASSES_WITH_OUTPUT =
    describe("tests::passes_with_output", wrap<passes_with_output>);
constexpr ScenarioDescriptor REPORTS_ITS_STACK =
    describe("tests::reports_its_stack", wrap<reports_its_stack>);
constexpr ScenarioDescriptor RETURNS_A_FAILURE =
    describe("tests::returns_a_failure", returns_a_failure);
constexpr ScenarioDescriptor THROWS =
    describe("tests::throws_a_standard_exception", wrap<throws_a_standard_exception>);

// There are eight entries; the process test expects "running 8 tests" with 4 passed, 3 failed and
// 1 ignored, and the filter "passes" leaves 2 to run and 6 filtered out.
constexpr const ScenarioDescriptor* LIST[] = {
    &FAILS_AN_EQUALITY,  &FAILS_AS_EXPECTED, &IGNORED,           &PASSES_QUIETLY,
    &PASSES_WITH_OUTPUT, &REPORTS_ITS_STACK, &RETURNS_A_FAILURE, &THROWS,
};

void main_function() {
  // Lets a test see a failure that escapes `main` itself.
  if (std::getenv("PROBE_FAIL_IN_MAIN") != nullptr)
    zarn_runner::fail("failed outside any scenario");
  zarn_runner::run_static(LIST, std::size(LIST));
}

}  // namespace probe

// The exit status comes from run_main; the process tests expect 0 when all pass and 101 for any
// failure or refused command line.
int main(int argc, char** argv) { return zarn_runner::run_main(argc, argv, probe::main_function); }
