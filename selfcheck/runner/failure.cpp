/*
 * Throws Failure for a failed check and, from inside a runner catch block, rethrows the active
 * exception to sort it by type into a deciding message, a report headed with the thread name, and
 * the thrown object's address.
 */
#include "runner/failure.hpp"

#include <cxxabi.h>

#include <exception>

namespace zarn_runner {

void fail(std::string message, SourceLocation where) { throw Failure(std::move(message), where); }

namespace {

std::string report_header(std::string_view thread_name) {
  std::string header = "thread '";
  header += thread_name;
  header += "' panicked";
  return header;
}

}  // namespace

CaughtFailure describe_caught_failure(std::string_view thread_name) {
  CaughtFailure caught;
  std::string header = report_header(thread_name);
  try {
    // Rethrowing lets the handlers below pick the exception's type; with no active exception, the
    // language calls std::terminate.
    throw;
  } catch (const Failure& failure) {
    caught.thrown = &failure;
    caught.message = failure.message();
    header += " at ";
    header += failure.where().file_name();
    header += ':';
    header += std::to_string(failure.where().line());
    header += ':';
    header += std::to_string(failure.where().column());
  } catch (const std::exception& error) {
    // Casting to void* yields the address of the most-derived object, not of its std::exception
    // subobject.
    caught.thrown = dynamic_cast<const void*>(&error);
    caught.message = error.what();
  } catch (const abi::__forced_unwind&) {
    // Forced unwinding from thread exit or cancellation has to continue, so it is rethrown rather
    // than described.
    throw;
  } catch (...) {
    caught.message = "an exception of unknown type";
  }
  caught.report = header + ":\n" + caught.message + "\n";
  return caught;
}

}  // namespace zarn_runner
