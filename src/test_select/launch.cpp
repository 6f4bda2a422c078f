#include "test_select/launch.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "base/json_text.h"
#include "base/quoted.h"
#include "base/terminal_text.h"
#include "base/text_lines.h"
#include "exec/invoke.h"
#include "exec/toolchain.h"
#include "test_runner/runner_plan.h"
#include "test_runner/runner_slot.h"
#include "test_select/filter_records.h"

namespace tarnwick {
namespace {

using Clock = std::chrono::steady_clock;

/// cargo's status line for starting a binary, right-aligned in twelve columns.
constexpr std::string_view kRunning = "Running ";

/// What a terminal shows of a line of cargo's: without escape sequences,
/// from its last carriage return on.
std::string shown_text(std::string_view line) {
  VisibleText visible(line);
  std::string_view text = visible.text();
  return std::string(text.substr(after_last_carriage_return(text)));
}

/// Whether `line` is cargo's line for starting `executable`, which shows it
/// in full or relative to cargo's working directory, alone (older cargo) or
/// in parentheses after the target's source. Paths may hold blanks and
/// parentheses of their own, so the line is matched against the path.
bool names_start_of(std::string_view line, std::string_view executable) {
  std::string_view text = trim(line);
  if (!text.starts_with(kRunning)) return false;
  std::string_view description = text.substr(kRunning.size());
  for (size_t from = 0; from < executable.size();) {
    std::string_view shown = executable.substr(from);
    if (description == shown) return true;
    if (description.size() >= shown.size() + 2 && description.ends_with(')')) {
      std::string_view inner = description.substr(0, description.size() - 1);
      size_t open = inner.size() - shown.size() - 1;
      if (inner.ends_with(shown) && inner[open] == '(' && (open == 0 || inner[open - 1] == ' '))
        return true;
    }
    size_t slash = executable.find('/', from);
    if (slash == std::string_view::npos) break;
    from = slash + 1;
  }
  return false;
}

/// Whether `line`, as a terminal shows it, is cargo's start of one of `paths`.
bool starts_one_of(std::string_view line, const std::vector<std::string>& paths) {
  // Most of cargo's lines are its JSON messages: none of those is copied
  // (colour may stand between the word and its blank).
  if (paths.empty() || line.find("Running") == std::string_view::npos) return false;
  std::string shown = shown_text(line);
  return std::any_of(paths.begin(), paths.end(),
                     [&](const std::string& path) { return names_start_of(shown, path); });
}

/// The clock that has run out, if one has: the step's budget, the call's
/// execution budget from the first start of a binary (from the launch's own
/// start until one has started), or the running binary's own.
std::optional<Error> clock_ran_out(const BinaryRunWatch::Moment& moment, const LaunchClocks& clocks,
                                   RunInstant launch_start) {
  if (clocks.first_start && !*clocks.first_start) *clocks.first_start = moment.first_start;
  RunInstant now = Clock::now();
  if (clocks.budget) {
    std::optional<RunInstant> deadline = clocks.budget->deadline();
    if (deadline && now >= *deadline)
      return clocks.budget->failed(TimeoutError{Duration::from_chrono(now - launch_start)},
                                   clocks.step);
  }
  std::optional<RunInstant> first = clocks.first_start ? *clocks.first_start : moment.first_start;
  if (!first) first = launch_start;
  if (clocks.overall && first) {
    std::optional<RunInstant> deadline = instant_after(*first, *clocks.overall);
    if (deadline && now >= *deadline)
      return Error(TimeoutError{Duration::from_chrono(now - *first)});
  }
  if (clocks.per_binary && moment.running) {
    RunInstant from = clocks.silence ? moment.last_progress : moment.started;
    std::optional<RunInstant> limit = instant_after(from, *clocks.per_binary);
    if (limit && now >= *limit) return Error(TimeoutError{Duration::from_chrono(now - from)});
  }
  return std::nullopt;
}

/// The failure of a launch stopped because `binary` wrote more than the cap.
Error output_over_cap(const TestBinary& binary, const LaunchClocks& clocks) {
  std::string cap = clocks.output_cap % (size_t{1} << 20) == 0
                        ? fmt::format("{} MiB", clocks.output_cap >> 20)
                        : fmt::format("{} bytes", clocks.output_cap);
  return make_error(fmt::format(
      "the {} failed: test binary {} wrote more than {}, more than tarnwick reads of it; it was "
      "stopped",
      clocks.step.empty() ? std::string_view("launch") : clocks.step, binary.executable, cap));
}

/// cargo's lines as it wrote them, its JSON messages apart from the rest.
struct CargoLines {
  std::string json;
  std::string text;

  void take(std::string_view line) {
    std::string shown = shown_text(line);
    if (shown.starts_with('{'))
      append_line(json, shown);
    else
      append_line(text, line);
  }
};

/// The target selection of the one binary `to_start` marks, where that
/// binary has one of its own.
const std::vector<std::string>* alone_selection(const TestRunBase& base,
                                                const std::vector<bool>& to_start) {
  auto first = std::find(to_start.begin(), to_start.end(), true);
  if (first == to_start.end() || std::find(first + 1, to_start.end(), true) != to_start.end())
    return nullptr;
  size_t binary = static_cast<size_t>(first - to_start.begin());
  if (binary >= base.alone_targets.size() || base.alone_targets[binary].empty()) return nullptr;
  return &base.alone_targets[binary];
}

}  // namespace

RunnerProbes start_runner_probe(const TestRunBase& base) {
  const std::vector<std::string>& targets = base.build_targets;
  bool host_needed =
      targets.empty() || std::find(targets.begin(), targets.end(), kHostTuple) != targets.end();
  return start_runner_probes(base.cwd, build_child_env(), base.toolchain, host_needed, base.budget);
}

Status prepare_test_runner(TestRunBase& base, RunnerProbes& early) {
  ChildEnv env = build_child_env();
  auto targets =
      find_target_runners(base.cwd, env, base.toolchain, base.build_targets, base.budget, &early);
  if (!targets) return std::move(targets).error();
  base.runner_targets = std::move(*targets);
  if (auto note = unknown_version_note(early.started(), base.runner_targets))
    base.runner_notes = note_record(*note);
  auto plan = env.find(std::string(kPlanVariable));
  if (plan != env.end()) base.runner_plan_value = plan->second;
  return ok_status();
}

const BinaryRun* LaunchRun::run_of(size_t binary, bool again) const {
  bool skip_first = again;
  for (const BinaryRun& run : seen.runs) {
    if (run.binary != binary) continue;
    if (!skip_first) return &run;
    skip_first = false;
  }
  return nullptr;
}

std::vector<std::string> test_launch_argv(const TestRunBase& base,
                                          const std::vector<bool>& to_start,
                                          const std::vector<std::string>& libtest_args,
                                          const std::vector<std::string>& runner_args) {
  std::vector<std::string> argv;
  if (base.toolchain) argv.push_back(*base.toolchain);
  argv.insert(argv.end(), {"test", "--message-format=json"});
  argv.insert(argv.end(), base.packages.begin(), base.packages.end());
  // The package selection stays the build's (another would unify features
  // anew, and cargo would rebuild); the target selection may narrow.
  if (const std::vector<std::string>* alone = alone_selection(base, to_start))
    argv.insert(argv.end(), alone->begin(), alone->end());
  else if (base.targets.empty())
    argv.emplace_back("--tests");
  else
    argv.insert(argv.end(), base.targets.begin(), base.targets.end());
  argv.insert(argv.end(), base.build_flags.begin(), base.build_flags.end());
  // cargo's lines in one form, whatever the user's configuration says: no
  // colour, no progress bar, and neither quiet (which cargo passes on to
  // libtest as its terse format) nor verbose.
  argv.insert(argv.end(),
              {"--no-fail-fast", "--color", "never", "--config", "term.progress.when=\"never\"",
               "--config", "term.quiet=false", "--config", "term.verbose=false"});
  argv.insert(argv.end(), runner_args.begin(), runner_args.end());
  argv.emplace_back("--");
  argv.insert(argv.end(), libtest_args.begin(), libtest_args.end());
  return argv;
}

Result<LaunchRun> run_test_launch(const TestRunBase& base, const std::vector<TestBinary>& binaries,
                                  const std::vector<bool>& to_start,
                                  const std::vector<std::string>& libtest_args,
                                  const LaunchClocks& clocks, const ProgressSink& sink,
                                  const std::vector<std::string>& again_with) {
  BinaryRunPlan plan;
  for (const TestBinary& binary : binaries) plan.executables.push_back(binary.executable);
  plan.to_start = to_start;
  plan.targets = base.runner_targets;
  plan.runner_command = base.runner_command;
  plan.plan_value = base.runner_plan_value;
  plan.progress_names = clocks.names;
  plan.again_with = again_with;
  plan.output_cap = clocks.output_cap;
  auto watch = BinaryRunWatch::start(std::move(plan));
  if (!watch) return std::move(watch).error();

  LaunchRun launch;
  launch.argv = test_launch_argv(base, to_start, libtest_args);
  CargoLines cargo;
  // A run shows every line again from offset 0 when it changed its output.
  OutputWatcher watcher = [&cargo, seen = false](std::string_view line, size_t offset) mutable {
    if (offset == 0 && seen) cargo = CargoLines{};
    seen = true;
    cargo.take(line);
  };
  // cargo's lines about the binaries this run lets end unstarted are noise
  // to the client: they say nothing of the launch's tests.
  std::vector<std::string> unstarted;
  for (size_t i = 0; i < binaries.size(); ++i)
    if (i >= to_start.size() || !to_start[i]) unstarted.push_back(binaries[i].executable);
  ProgressSink cargo_sink = [&sink, &unstarted](std::string_view line) {
    if (!starts_one_of(line, unstarted)) sink(line);
  };
  RunRequest request;
  // The answer shows the launch as the user would type it: the runner's
  // settings, like its variables, name a channel that is gone by then.
  request.argv = test_launch_argv(base, to_start, libtest_args, (*watch)->cargo_config_args());
  request.cwd = base.cwd;
  request.sink = &cargo_sink;
  request.watcher = &watcher;
  // cargo's own lines only: the binaries write to pipes of their own.
  request.stderr_into_stdout = true;
  request.extra_env = (*watch)->cargo_variables();
  request.on_started = [&watch](int guard_pid) { (*watch)->admit_tree_of(guard_pid); };
  RunClocks run_clocks;
  std::optional<Error> over_cap;
  run_clocks.watch = [&watch, &clocks, &sink, &binaries, &over_cap, start = Clock::now()]() {
    (*watch)->forward_lines(sink);
    BinaryRunWatch::Moment moment = (*watch)->moment();
    if (moment.out_of_memory) return std::optional<Error>(OutOfMemoryError{moment.bytes_heard});
    if (moment.over_cap) {
      over_cap = output_over_cap(binaries[*moment.over_cap], clocks);
      return over_cap;
    }
    return clock_ran_out(moment, clocks, start);
  };
  RunResult run = run_cargo_once(request, run_clocks);
  // The run's processes are gone: what the binaries wrote is all there.
  launch.seen = (*watch)->finish();
  (*watch)->forward_lines(sink);
  // The run can end before its clocks looked again: memory that ran out
  // ends the call all the same.
  if (BinaryRunWatch::Moment last = (*watch)->moment(); last.out_of_memory)
    return Error(OutOfMemoryError{last.bytes_heard});
  launch.cargo_json = std::move(cargo.json);
  launch.cargo_text = std::move(cargo.text);
  if (!run) {
    if (!is_error_kind<TimeoutError>(run.error()) && !over_cap) return std::move(run).error();
    launch.stopped = std::move(run).error();
    return launch;
  }
  launch.exit_code = run->exit_code;
  return launch;
}

std::string why_not_started(const LaunchRun& run, const TestBinary& binary) {
  for (std::string_view line : split_lines(run.cargo_text))
    if (names_start_of(shown_text(line), binary.executable))
      return "cargo ran it without tarnwick's test runner (its target's runner was not foreseen)";
  std::vector<std::string> errors;
  for (std::string_view line : split_lines(run.cargo_json)) {
    json record = json::parse(line, nullptr, false);
    const json* message = record.is_object() ? find_member(record, "message") : nullptr;
    if (!message || !message->is_object() || message->value("level", "") != "error") continue;
    errors.push_back(message->value("message", ""));
  }
  std::string last;
  for (std::string_view line : split_lines(run.cargo_text)) {
    std::string text = shown_text(line);
    std::string_view trimmed = trim(text);
    if (trimmed.starts_with("error")) errors.emplace_back(trimmed);
    if (!trimmed.empty()) last = std::string(trimmed);
  }
  if (errors.empty() && !last.empty()) errors.push_back(last);
  return fmt::format("{}", fmt::join(errors, "; "));
}

bool BinaryReport::passed() const { return ended() && run->status->success() && accounted_; }

std::vector<std::string> BinaryReport::crashed() const {
  if (!ended() || run->status->success() || libtest.closed) return {};
  std::vector<std::string> names = overflowed;
  if (libtest.unfinished &&
      std::find(names.begin(), names.end(), *libtest.unfinished) == names.end())
    names.push_back(*libtest.unfinished);
  return names;
}

BinaryReport report_binary(const LaunchRun& run, size_t binary,
                           const std::set<std::string>& expected) {
  BinaryReport report;
  report.run = run.run_of(binary);
  if (report.run && !expected.empty()) {
    const BinaryRun& ran = *report.run;
    std::optional<int> exit_code;
    if (ran.status && !ran.status->signalled) exit_code = ran.status->value;
    // The count the runner handed on is the binary's own unless the user's
    // runner stood between, which may change it either way. There libtest's
    // output tells: one thread when the binary ended with the last name
    // libtest wrote still awaiting its result, as a test in flight on one
    // thread leaves it. On several threads libtest writes a name together
    // with its result, so that needs a death in the instant between two
    // writes of its main thread. Output that does not end so tells nothing,
    // and the count stays unknown.
    report.threads = test_threads_of(ran.args, ran.threads_env);
    if (ran.through_user_runner)
      report.threads =
          ends_awaiting_result(ran.own_out(), expected) ? TestThreads::One : TestThreads::Unknown;
    report.libtest = read_libtest_run(ran.own_out(), expected, report.threads, exit_code);
    report.overflowed = overflowed_tests(ran.err, expected);
  }
  for (const std::string& name : expected)
    if (!report.libtest.results.contains(name)) report.without_result.push_back(name);
  report.accounted_ = expected.empty() || report.libtest.closed;
  return report;
}

RunOutput launch_output(const LaunchRun& run) {
  RunOutput output = launch_output_without_stdout(run);
  output.stdout_text = run.cargo_json;
  for (const BinaryRun& binary : run.seen.runs) {
    output.stdout_text += binary.out;
    if (!binary.out.empty() && !binary.out.ends_with('\n')) output.stdout_text += '\n';
  }
  return output;
}

void add_launch_stdout(TestRunText& writer, const LaunchRun& run) {
  size_t room = TestRunText::room_for(run.cargo_json);
  for (const BinaryRun& binary : run.seen.runs) room += TestRunText::room_for(binary.out);
  writer.reserve(room);
  writer.add_output(run.cargo_json);
  // Each binary's output ends its last line, as if joined by line feeds.
  for (const BinaryRun& binary : run.seen.runs)
    writer.add_output(binary.out, /*line_feed_follows=*/true);
}

RunOutput launch_output_without_stdout(const LaunchRun& run) {
  RunOutput output;
  for (std::string_view line : split_lines(run.cargo_text))
    if (!starts_one_of(line, run.seen.skipped)) append_line(output.stderr_text, line);
  for (const BinaryRun& binary : run.seen.runs) {
    output.stderr_text += binary.err;
    if (!binary.err.empty() && !binary.err.ends_with('\n')) output.stderr_text += '\n';
  }
  output.exit_code = run.exit_code;
  return output;
}

}  // namespace tarnwick
