/*
 * Drives a whole run from the arguments: it parses them, prints warnings, help or the error,
 * selects and optionally shuffles scenarios, then either lists or executes them. Execution builds
 * one job per selected scenario and hands them to execute. A Reporter listener turns each finished
 * job into an outcome, feeds the formatter and the optional log, and tallies the summary. A failed
 * write to the console or log, like any failed scenario, gives exit status 101. run_static is the
 * entry that reads the stored process arguments and exits on a non-zero status.
 */
#include "runner/runner.hpp"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <vector>

#include "runner/capture.hpp"
#include "runner/console.hpp"
#include "runner/execution.hpp"
#include "runner/options.hpp"
#include "runner/process.hpp"
#include "runner/report.hpp"
#include "runner/selection.hpp"
#include "runner/stack_guard.hpp"

namespace zarn_runner {

namespace {

using Clock = std::chrono::steady_clock;

void write_error(std::FILE* err, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), err);
  // Flushed at once, so the message is not held back behind later output.
  std::fflush(err);
}

// Reports an output error on err and returns the failure status.
int io_failure(std::FILE* err, const OsError& error) {
  std::ostringstream text;
  text << "error: io error when listing tests: " << error << "\n";
  write_error(err, text.str());
  return FAILURE_EXIT_STATUS;
}

// Automatic colour needs a terminal that knows colours, and captured output: scenarios
// printing straight to it would interleave with the escape sequences.
bool use_color(const Options& options, const Console& console, const Environment& env) {
  switch (options.color) {
    case ColorChoice::Always:
      return true;
    case ColorChoice::Never:
      return false;
    case ColorChoice::Auto:
      break;
  }
  if (options.nocapture) return false;
  const auto terminal = env.get(ENV_TERMINAL);
  // The terminal variable must be set and must not be "dumb"; when it is unset there is no colour,
  // even on a terminal.
  return console.is_terminal() && terminal.has_value() && *terminal != "dumb";
}

// Thresholds are inclusive: with warn at 50 ms and critical at 100 ms, 100 ms is Critical, 50 ms
// is Warn and 49 ms is Normal.
TimeClass classify(std::chrono::duration<double> duration, const TimeThreshold& threshold) {
  if (duration >= threshold.critical) return TimeClass::Critical;
  if (duration >= threshold.warn) return TimeClass::Warn;
  return TimeClass::Normal;
}

// Turns results into outcomes, the report and the summary.
class Reporter final : public ExecutionListener {
 public:
  Reporter(const Options& options, Formatter& formatter, Console& console, Console* log)
      : options_(options), formatter_(formatter), console_(console), log_(log) {}

  bool on_long_running(const Job& job) override {
    formatter_.long_running(*job.descriptor);
    // Returns false once a console write has failed.
    return !console_.failed();
  }

  bool on_finished(const Job& job, Finished finished) override {
    const ScenarioDescriptor& descriptor = *job.descriptor;
    ScenarioReport report;
    report.descriptor = &descriptor;
    report.output = std::move(finished.output);
    report.duration = finished.duration;
    if (!finished.ran) {
      // Not runnable at all (documentation only) counts as passed; otherwise ignored.
      const bool runnable = !(descriptor.compile_only || descriptor.no_run);
      report.outcome.kind = runnable ? Outcome::Kind::Ignored : Outcome::Kind::Passed;
    } else {
      report.outcome = decide_outcome(descriptor.expected_failure, finished.raw);
      // Without --report-time the class stays Normal, so the --ensure-time check below cannot
      // fire.
      if (options_.report_time) {
        report.time_class =
            classify(report.duration, options_.time_thresholds.for_kind(descriptor.kind));
      }
      // Only a pass can become a time-limit failure; a scenario that already failed keeps its own
      // outcome.
      if (options_.ensure_time && report.outcome.kind == Outcome::Kind::Passed &&
          report.time_class == TimeClass::Critical) {
        report.outcome.kind = Outcome::Kind::TimeLimitExceeded;
      }
    }

    formatter_.result(report);
    // Log lines read, for example, "ok a::b", "ignored a::b" or "failed a::b".
    if (log_ != nullptr)
      log_->write(log_word(report.outcome.kind) + std::string(descriptor.name) + "\n");

    // Taken before the switch because the report is moved from inside it.
    const bool failed = report.outcome.kind == Outcome::Kind::Failed ||
                        report.outcome.kind == Outcome::Kind::TimeLimitExceeded;
    switch (report.outcome.kind) {
      case Outcome::Kind::Passed:
        ++summary.passed;
        // Passed reports are kept only with --show-output.
        if (options_.show_output) summary.successes.push_back(std::move(report));
        break;
      case Outcome::Kind::Ignored:
        ++summary.ignored;
        break;
      case Outcome::Kind::Failed:
        ++summary.failed;
        summary.failures.push_back(std::move(report));
        break;
      case Outcome::Kind::TimeLimitExceeded:
        ++summary.failed;
        summary.time_failures.push_back(std::move(report));
        break;
    }
    // A failed write to the console or log returns false; otherwise false comes only for a failure
    // under --fail-fast.
    if (console_.failed() || (log_ != nullptr && log_->failed())) return false;
    return !(failed && options_.fail_fast);
  }

  RunSummary summary;

 private:
  static std::string log_word(Outcome::Kind kind) {
    switch (kind) {
      case Outcome::Kind::Passed:
        return "ok ";
      case Outcome::Kind::Ignored:
        return "ignored ";
      case Outcome::Kind::Failed:
      case Outcome::Kind::TimeLimitExceeded:
        break;
    }
    return "failed ";
  }

  const Options& options_;
  Formatter& formatter_;
  Console& console_;
  Console* log_;
};

struct FileCloser {
  // Closes the log file when log_file goes out of scope, after its last write.
  void operator()(std::FILE* file) const { std::fclose(file); }
};

int run_selected(const Options& options, Selection& selection,
                 std::optional<std::uint64_t> shuffle_seed, const Environment& env, std::FILE* out,
                 std::FILE* err) {
  const auto started = Clock::now();
  Console console(out);
  std::unique_ptr<std::FILE, FileCloser> log_file;
  std::optional<Console> log;
  if (options.logfile) {
    // errno is cleared first, so a failed open that sets no errno is reported as EIO.
    errno = 0;
    log_file.reset(std::fopen(options.logfile->c_str(), "w"));
    if (!log_file) return io_failure(err, OsError{errno != 0 ? errno : EIO});
    log.emplace(log_file.get());
  }

  ReportSettings settings;
  settings.color = use_color(options, console, env);
  settings.report_time = options.report_time;
  settings.show_output = options.show_output;
  auto formatter = make_formatter(options.format, console, settings);

  std::vector<Job> jobs;
  jobs.reserve(selection.scenarios.size());
  for (const SelectedScenario& selected : selection.scenarios) {
    const ScenarioDescriptor& d = *selected.descriptor;
    // The second member is false for ignored selections, in bench mode, and for compile-only or
    // no-run scenarios.
    jobs.push_back({&d, !selected.ignored && !options.bench && !d.compile_only && !d.no_run});
  }

  ExecutionConfig config;
  // Without --test-threads, available_parallelism() decides the count.
  config.threads = options.test_threads.value_or(available_parallelism());
  config.stack_size = options.stack_size;
  config.capture = !options.nocapture;
  config.backtrace = options.backtrace;

  // The log console is passed by pointer, null when no log file was requested.
  Reporter reporter(options, *formatter, console, log ? &*log : nullptr);
  reporter.summary.filtered_out = selection.filtered_out;
  formatter->run_start(jobs.size(), shuffle_seed);
  // If the header write already failed, no scenario runs, but the summary is still written.
  if (!console.failed()) {
    std::optional<CaptureRouting> routing;
    // Capture routing exists only around execute and is destroyed before run_finish writes the
    // summary.
    if (config.capture) routing.emplace();
    execute(jobs, config, reporter);
  }
  reporter.summary.elapsed = Clock::now() - started;
  formatter->run_finish(reporter.summary);

  // The console is checked before the log, and both before the results, so an output error returns
  // 101 even when every scenario passed.
  if (console.failed()) return io_failure(err, *console.error());
  if (log && log->failed()) return io_failure(err, *log->error());
  return reporter.summary.success() ? 0 : FAILURE_EXIT_STATUS;
}

std::string program_name(std::span<const std::string> args) {
  // For example, "build/suite" gives "suite"; no arguments or an empty first one give the fixed
  // name.
  if (args.empty() || args.front().empty()) return "zarn-selfcheck";
  const std::string& path = args.front();
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

int run_scenarios(std::span<const ScenarioDescriptor* const> list,
                  std::span<const std::string> args, const Environment& env, std::FILE* out,
                  std::FILE* err) {
  // The program name is dropped before parsing; an empty span is passed on as is.
  const auto parsed = parse_command_line(args.empty() ? args : args.subspan(1), env);
  // Warnings are printed even when parsing ends in help or an error.
  for (const std::string& warning : parsed.warnings) write_error(err, "warning: " + warning + "\n");
  switch (parsed.kind) {
    case ParsedCommandLine::Kind::Error:
      write_error(err, "error: " + parsed.error + "\n");
      return FAILURE_EXIT_STATUS;
    case ParsedCommandLine::Kind::Help: {
      Console console(out);
      console.write(usage(program_name(args)));
      return console.failed() ? io_failure(err, *console.error()) : 0;
    }
    case ParsedCommandLine::Kind::Run:
      break;
  }
  const Options& options = parsed.options;

  // Installed before any scenario runs, and also before listing.
  install_stack_overflow_handler();
  Selection selection = select_scenarios(list, options);
  std::optional<std::uint64_t> shuffle_seed;
  if (options.shuffle) {
    // Without an explicit seed one is drawn from random_device; run_start then prints it.
    shuffle_seed = options.shuffle_seed.value_or(std::random_device{}());
    shuffle_scenarios(selection.scenarios, *shuffle_seed);
  }

  // Listing comes after shuffling, so a shuffled listing shows the shuffled order.
  if (options.list) {
    Console console(out);
    write_listing(console, options.format, selection.scenarios);
    return console.failed() ? io_failure(err, *console.error()) : 0;
  }
  return run_selected(options, selection, shuffle_seed, env, out, err);
}

void run_static(const ScenarioDescriptor* const* list, std::size_t count) {
  const std::vector<std::string> args = stored_arguments();
  const int status =
      run_scenarios(std::span(list, count), args, Environment::from_process(), stdout, stderr);
  // On success the function returns normally; on failure it flushes C++ output and exits with the
  // status.
  if (status != 0) {
    std::cout.flush();
    std::exit(status);
  }
}

}  // namespace zarn_runner
