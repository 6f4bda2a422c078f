#include "test_select/filter_run.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <set>

#include "base/call_context.h"
#include "exec/invoke.h"
#include "exec/records.h"
#include "test_select/launch_targets.h"
#include "test_select/listing.h"

namespace tarnwick {
namespace {

using Clock = std::chrono::steady_clock;

/// What all launches of a call share.
struct LaunchContext {
  const FilterPlan& plan;
  const ProgressSink& sink;
  const FilterFindings& findings;
  /// Every test binary of the build.
  const std::vector<TestBinary>& built;
  /// Where each enumerated binary stands among `built`.
  const std::vector<size_t>& built_index;
  /// The first start of a test binary in any launch.
  std::optional<RunInstant> execution_start;
  /// The call's answer, which each launch's text is written into as it ends.
  std::string& text;
};

/// The kill instant of the overall budget, once the execution clock runs.
std::optional<SteadyInstant> budget_deadline(const LaunchContext& context) {
  if (!context.plan.overall_budget || !context.execution_start) return std::nullopt;
  return instant_after(*context.execution_start, *context.plan.overall_budget);
}

bool budget_spent(const LaunchContext& context) {
  std::optional<SteadyInstant> deadline = budget_deadline(context);
  return deadline && Clock::now() >= *deadline;
}

/// One launch as it ended; its text went into the call's.
struct OneLaunch {
  int32_t exit_code = 0;
  bool aborted = false;
  /// The budget had a deadline when the launch started and it has passed.
  bool past_deadline = false;
  std::vector<std::string> not_run;
  std::vector<std::string> crashed;
  std::vector<std::string> timed_out;
};

/// A failure of a launch that ends the whole call rather than the launch:
/// the client's cancellation, or memory running out.
bool ends_the_call(const Error& error) {
  return is_error_kind<CancelledError>(error) || is_error_kind<OutOfMemoryError>(error);
}

void append_stderr_line(RunOutput& output, const std::string& line) {
  if (!output.stderr_text.empty() && !output.stderr_text.ends_with('\n'))
    output.stderr_text.push_back('\n');
  output.stderr_text += line;
}

/// Writes a launch's text into the call's, ended by a line feed: the
/// records of what `run` (when there is one) printed, then `output`'s
/// exit code and standard error.
void write_launch_text(std::string& text, const std::vector<std::string>& argv,
                       const FilterPlan& plan, const LaunchRun* run, const RunOutput& output) {
  TestRunText writer(text, TestRunText::Lines::Run, argv, plan.run_base.cwd);
  if (run) add_launch_stdout(writer, *run);
  writer.finish(output.exit_code, output.stderr_text);
  text += '\n';
}

/// The launch text of a run that did not finish, after what it showed.
void write_failed_launch_text(std::string& text, const std::vector<std::string>& argv,
                              const FilterPlan& plan, std::string_view what, const Error& error,
                              const LaunchRun* run = nullptr, RunOutput output = {}) {
  append_stderr_line(
      output, fmt::format("tarnwick test_filter: {} run failed: {}", what, error_text(error)));
  output.exit_code = -1;
  write_launch_text(text, argv, plan, run, output);
}

std::string joined(const std::vector<std::string>& names) {
  return fmt::format("{}", fmt::join(names, ", "));
}

/// The tests that were running when the binary died or exited before
/// libtest's closing section, noted in the launch's standard error. With one
/// test thread libtest names the test it started; tests run in parallel
/// leave every test without a result under suspicion; a binary that ended
/// before libtest started ran none.
std::vector<std::string> crashed_tests(const std::string& exe, const BinaryReport& report,
                                       RunOutput& output) {
  if (!report.ended() || report.run->status->success()) return {};
  const ExitStatus& status = *report.run->status;
  const std::string how =
      fmt::format("{} ({})", status.signalled ? "crashed" : "ended", describe_exit(status));
  if (report.libtest.closed) {
    if (status.signalled)
      append_stderr_line(output, fmt::format("tarnwick test_filter: test binary {} {} after "
                                             "libtest had reported every result",
                                             exe, how));
    return {};
  }
  if (!report.libtest.started) {
    append_stderr_line(output, fmt::format("tarnwick test_filter: test binary {} {} before "
                                           "libtest started its tests",
                                           exe, how));
    return {};
  }
  std::vector<std::string> crashed = report.crashed();
  if (!crashed.empty()) {
    append_stderr_line(output, fmt::format("tarnwick test_filter: test binary {} {} while "
                                           "running {}",
                                           exe, how, joined(crashed)));
    return crashed;
  }
  // With one thread, the tests libtest did not name had not started.
  if (report.threads == TestThreads::One) return {};
  crashed = report.without_result;
  if (crashed.size() == 1) {
    append_stderr_line(output, fmt::format("tarnwick test_filter: test binary {} {} before "
                                           "libtest reported a result for {}",
                                           exe, how, crashed.front()));
  } else if (!crashed.empty()) {
    append_stderr_line(output, fmt::format("tarnwick test_filter: test binary {} {} before "
                                           "libtest reported a result for: {}; one of them "
                                           "caused it (with several test threads its output "
                                           "cannot tell which)",
                                           exe, how, joined(crashed)));
  }
  return crashed;
}

/// The tests that were running when a time limit stopped the binary, noted in
/// the launch's standard error. With one test thread libtest names the test
/// it started; on several it names a test only with its result, so any test
/// without one may be the one that hung. A binary stopped before libtest
/// started its tests, or after it ended, was running none of them.
std::vector<std::string> stopped_tests(const std::string& exe, const BinaryReport& report,
                                       RunOutput& output) {
  if (!report.run || report.ended()) return {};
  if (!report.libtest.started) {
    append_stderr_line(output, fmt::format("tarnwick test_filter: test binary {} was stopped by "
                                           "the time limit before libtest started its tests",
                                           exe));
    return {};
  }
  if (report.libtest.unfinished) {
    append_stderr_line(output, fmt::format("tarnwick test_filter: test binary {} was stopped by "
                                           "the time limit while running {}",
                                           exe, *report.libtest.unfinished));
    return {*report.libtest.unfinished};
  }
  if (report.threads == TestThreads::One || report.without_result.empty()) return {};
  append_stderr_line(output, fmt::format("tarnwick test_filter: test binary {} was stopped by the "
                                         "time limit before libtest reported a result for: {}; "
                                         "one or more of them hung (with several test threads "
                                         "its output cannot tell which)",
                                         exe, joined(report.without_result)));
  return report.without_result;
}

/// Reads what the launch's binary reported and notes, in the launch's
/// standard error, what it left without a result. Returns whether the
/// binary's run can be believed as a pass.
bool account_for_binary(const EnumeratedBinary& entry, const BinaryReport& report,
                        const LaunchRun& run, RunOutput& output, OneLaunch& result) {
  const std::string& exe = entry.binary.executable;
  if (!report.run) {
    append_stderr_line(
        output,
        fmt::format("tarnwick test_filter: test binary {} was not started ({}); "
                    "its selected test(s) did not run: {}",
                    exe, why_not_started(run, entry.binary), joined(report.without_result)));
    result.not_run.insert(result.not_run.end(), report.without_result.begin(),
                          report.without_result.end());
    return false;
  }
  if (report.passed()) return true;
  if (report.run->start_error) {
    append_stderr_line(output, fmt::format("tarnwick test_filter: test binary {} could not be "
                                           "started: {}",
                                           exe, *report.run->start_error));
  } else if (report.run->runner_lost) {
    append_stderr_line(output, fmt::format("tarnwick test_filter: the test runner of test binary "
                                           "{} ended before it reported how the binary ended",
                                           exe));
  }
  std::vector<std::string> crashed = crashed_tests(exe, report, output);
  std::vector<std::string> not_run;
  for (const std::string& name : report.without_result)
    if (std::find(crashed.begin(), crashed.end(), name) == crashed.end()) not_run.push_back(name);
  if (!not_run.empty()) {
    append_stderr_line(
        output,
        fmt::format("tarnwick test_filter: {} selected test(s) did not run in this launch: {}",
                    not_run.size(), joined(not_run)));
  }
  if (report.ended() && report.run->status->success() && report.without_result.empty()) {
    append_stderr_line(output, report.libtest.last_count_ok == false
                                   ? "tarnwick test_filter: libtest's count line says FAILED, "
                                     "yet the binary's run ended with exit code 0, so this "
                                     "launch does not pass"
                                   : "tarnwick test_filter: libtest's count line is missing or "
                                     "does not agree with the tests it reported, so this "
                                     "launch's results are not trusted");
  }
  result.not_run.insert(result.not_run.end(), not_run.begin(), not_run.end());
  result.crashed.insert(result.crashed.end(), crashed.begin(), crashed.end());
  return false;
}

/// Notes what went wrong on the test runners' channel, which leaves the
/// launch's results untrusted; returns whether nothing did.
bool note_channel_faults(const LaunchRun& run, RunOutput& output) {
  for (const std::string& fault : run.seen.faults)
    append_stderr_line(
        output, fmt::format("tarnwick test_filter: {}, so this launch does not pass", fault));
  return run.seen.faults.empty();
}

/// The launch's answer: cargo's output with a note for every selected test
/// that has no result, and an exit code that is not 0 unless the binary
/// accounted for its tests.
void finish_launch(const LaunchContext& context, size_t index, const std::set<std::string>& given,
                   const LaunchRun& run, OneLaunch& result) {
  RunOutput output = launch_output_without_stdout(run);
  const EnumeratedBinary& entry = context.findings.binaries[index];
  BinaryReport report = report_binary(run, context.built_index[index], given);
  bool believed = account_for_binary(entry, report, run, output, result);
  believed = note_channel_faults(run, output) && believed;
  if (output.exit_code == 0 && !believed) output.exit_code = -1;
  result.exit_code = output.exit_code;
  write_launch_text(context.text, run.argv, context.plan, &run, output);
}

/// Launches enumerated binary `index` for `names`. `watchdog` makes the
/// per-test budget a silence limit reset by libtest's progress lines;
/// otherwise it caps the binary. Both run from the binary's start.
Result<OneLaunch> launch(LaunchContext& context, size_t index,
                         const std::vector<std::string>& names, bool watchdog,
                         std::string_view what) {
  const FilterPlan& plan = context.plan;
  std::vector<std::string> args = filtered_launch_args(names, plan.include_ignored);
  std::vector<bool> to_start(context.built.size(), false);
  to_start[context.built_index[index]] = true;
  const std::vector<std::string> argv = test_launch_argv(plan.run_base, to_start, args);
  OneLaunch result;
  std::optional<SteadyInstant> deadline = budget_deadline(context);
  if (deadline && Clock::now() >= *deadline) {
    Error spent = TimeoutError{Duration::from_chrono(Clock::now() - *context.execution_start)};
    write_failed_launch_text(context.text, argv, plan, what, spent);
    result.exit_code = -1;
    result.aborted = true;
    result.not_run = names;
    return result;
  }

  LaunchClocks clocks;
  clocks.per_binary = plan.per_test_budget;
  clocks.silence = watchdog;
  // A test's own output that looks like libtest's keeps no hang alive.
  clocks.names = std::set<std::string>(names.begin(), names.end());
  clocks.overall = plan.overall_budget;
  clocks.first_start = &context.execution_start;
  Result<LaunchRun> run =
      run_test_launch(plan.run_base, context.built, to_start, args, clocks, context.sink);
  result.past_deadline = deadline && Clock::now() >= *deadline;
  if (!run) {
    if (ends_the_call(run.error())) return std::move(run).error();
    write_failed_launch_text(context.text, argv, plan, what, run.error());
    result.exit_code = -1;
    result.not_run = names;
    return result;
  }
  std::set<std::string> given(names.begin(), names.end());
  if (run->stopped) {
    // What ran before the kill stays in the answer: the results libtest gave
    // and the last lines before the hang.
    RunOutput output = launch_output_without_stdout(*run);
    BinaryReport report = report_binary(*run, context.built_index[index], given);
    result.timed_out =
        stopped_tests(context.findings.binaries[index].binary.executable, report, output);
    for (const std::string& name : report.without_result)
      if (std::find(result.timed_out.begin(), result.timed_out.end(), name) ==
          result.timed_out.end())
        result.not_run.push_back(name);
    write_failed_launch_text(context.text, argv, plan, what, *run->stopped, &*run,
                             std::move(output));
    result.exit_code = -1;
    // Stopped before any binary started: the next launch would fare no better.
    result.aborted = !context.execution_start;
    return result;
  }
  finish_launch(context, index, given, *run, result);
  return result;
}

/// The failure text of one binary's enumeration.
std::string enumeration_error(const std::string& executable, const Error& error) {
  std::string reason =
      is_error_kind<TimeoutError>(error)
          ? fmt::format("enumeration timed out after {:.1f}s (`--list` did not finish)",
                        kListTimeout.as_secs_f64())
          : error_text(error);
  return executable + ": " + reason;
}

/// The enumerated binaries, and where each stands among the build's.
struct Enumeration {
  FilterFindings findings;
  std::vector<size_t> built_index;
};

Result<Enumeration> enumerate_and_match(const FilterPlan& plan,
                                        const std::vector<TestBinary>& binaries) {
  Enumeration enumeration;
  FilterFindings& findings = enumeration.findings;
  findings.pattern = plan.pattern_text;
  findings.include_ignored = plan.include_ignored;
  auto listings = list_tests(plan.run_base, binaries, plan.include_ignored);
  if (!listings) return std::move(listings).error();
  for (size_t i = 0; i < binaries.size(); ++i) {
    Result<TestListing>& listing = (*listings)[i];
    if (!listing) {
      findings.enumeration_errors.push_back(
          enumeration_error(binaries[i].executable, listing.error()));
    } else {
      if (!listing->listable) findings.not_listed.push_back(binaries[i]);
      findings.binaries.push_back(EnumeratedBinary{binaries[i], std::move(listing->names), {}});
      enumeration.built_index.push_back(i);
    }
  }
  if (cancel_requested()) return CancelledError{};
  match_tests(findings.binaries, *plan.pattern);
  findings.launches_planned = count_planned_launches(findings.binaries, plan.per_test_execution);
  return enumeration;
}

/// What the launches over all binaries did.
struct LaunchTotals {
  LaunchTally tally;
  bool stopped = false;

  /// Takes a launch of enumerated binary `binary`.
  void take(size_t binary, OneLaunch&& one) {
    tally.launches += 1;
    if (one.exit_code != 0 && tally.exit_code == 0) tally.exit_code = one.exit_code;
    add(tally.not_run, binary, one.not_run);
    add(tally.crashed, binary, one.crashed);
    add(tally.timed_out, binary, one.timed_out);
  }

  /// Names of `binary` the budget left unlaunched: they did not run, so the
  /// call fails.
  void not_launched(size_t binary, const std::vector<std::string>& names) {
    add(tally.not_run, binary, names);
    if (tally.exit_code == 0) tally.exit_code = -1;
  }

  static void add(TestsOfBinaries& tests, size_t binary, const std::vector<std::string>& names) {
    for (const std::string& name : names) tests.emplace_back(binary, name);
  }
};

Status launch_batched(LaunchContext& context, size_t index, LaunchTotals& totals) {
  const std::vector<std::string>& names = context.findings.binaries[index].matched;
  if (totals.stopped || budget_spent(context)) {
    totals.stopped = true;
    totals.not_launched(index, names);
    return ok_status();
  }
  for (const std::vector<std::string>& group : cut_launch_groups(names)) {
    if (totals.stopped) {
      totals.not_launched(index, group);
      continue;
    }
    Result<OneLaunch> one = launch(context, index, group, true, "per-binary");
    if (!one) return std::move(one).error();
    totals.stopped = one->aborted;
    totals.take(index, std::move(*one));
  }
  return ok_status();
}

Status launch_one_by_one(LaunchContext& context, size_t index, LaunchTotals& totals) {
  for (const std::string& name : context.findings.binaries[index].matched) {
    if (totals.stopped) {
      totals.not_launched(index, {name});
      continue;
    }
    Result<OneLaunch> one = launch(context, index, {name}, false, "per-test");
    if (!one) return std::move(one).error();
    totals.stopped = one->aborted || one->past_deadline;
    totals.take(index, std::move(*one));
  }
  return ok_status();
}

Status launch_all(LaunchContext& context, LaunchTotals& totals) {
  for (size_t index = 0; index < context.findings.binaries.size(); ++index) {
    if (context.findings.binaries[index].matched.empty()) continue;
    Status launched = context.plan.per_test_execution ? launch_one_by_one(context, index, totals)
                                                      : launch_batched(context, index, totals);
    if (!launched) return launched;
  }
  return ok_status();
}

void append_part(std::string& text, std::string_view part) {
  text += part;
  if (!text.ends_with('\n')) text.push_back('\n');
}

}  // namespace

Result<FilterRun> run_filtered_tests(FilterPlan plan, const ProgressSink& sink) {
  const std::optional<std::string>& cwd = plan.run_base.cwd;
  // The build and the queries beside it share the build's budget, from here.
  plan.run_base.budget = StepBudget{std::chrono::steady_clock::now(), plan.build_budget};
  RunnerProbes probes = start_runner_probe(plan.run_base);
  TargetsProbe targets = start_targets_probe(plan.run_base);
  RunRequest request;
  request.argv = plan.build_argv;
  request.cwd = cwd;
  request.sink = &sink;
  if (plan.build_budget) request.timeout = plan.run_base.budget.limit_for(*plan.build_budget);
  RunResult build = run_cargo_with_retry(request);
  if (!build && is_error_kind<TimeoutError>(build.error()))
    return PhaseTimeoutError{std::get<TimeoutError>(build.error()).elapsed, "build"};
  if (!build) return std::move(build).error();
  std::string build_text = build_run_result(*build, plan.build_argv, cwd);
  if (build->exit_code != 0 || plan.no_run)
    return FilterRun{std::move(build_text), build->exit_code};

  const std::vector<TestBinary> binaries = parse_test_artifacts(build->stdout_text);
  if (Status prepared = prepare_test_runner(plan.run_base, probes); !prepared)
    return std::move(prepared).error();
  Result<Enumeration> enumeration = enumerate_and_match(plan, binaries);
  if (!enumeration) return std::move(enumeration).error();
  // Asked after the listing, which starts every binary: cargo has answered by now.
  auto alone = alone_selections(targets, plan.run_base, binaries);
  if (!alone) return std::move(alone).error();
  plan.run_base.alone_targets = std::move(*alone);
  const FilterFindings& findings = enumeration->findings;

  // The launches write their texts into the answer as they end, after what
  // comes before them.
  FilterRun run;
  append_part(run.text, build_text);
  append_part(run.text, discovery_record(findings));
  run.text += plan.run_base.runner_notes;
  run.text += coverage_notes("test_filter", findings.not_listed,
                             "run cargo_test without test_filter to run it whole",
                             plan.default_targets, binaries);
  LaunchContext context{plan,         sink,    findings, binaries, enumeration->built_index,
                        std::nullopt, run.text};
  LaunchTotals totals;
  totals.tally.exit_code = findings.enumeration_errors.empty() ? 0 : -1;
  if (Status launched = launch_all(context, totals); !launched) return std::move(launched).error();
  run.exit_code = totals.tally.exit_code;
  append_part(run.text, summary_record(findings, std::move(totals.tally)));
  append_part(run.text, status_line(run.exit_code));
  return run;
}

}  // namespace tarnwick
