#include "exec/invoke.h"

#include <fmt/format.h>

#include <algorithm>
#include <new>
#include <thread>

#include "base/bounded_line_channel.h"
#include "base/call_context.h"
#include "base/collected_text.h"
#include "base/quoted.h"
#include "base/settings.h"
#include "base/text_lines.h"
#include "exec/child.h"
#include "exec/incremental.h"
#include "exec/toolchain.h"
#include "platform/environment.h"

namespace tarnwick {
namespace {

using Clock = std::chrono::steady_clock;

/// The longest a run waits before it looks at its clocks and the cancel flag
/// again.
constexpr Clock::duration kCycle = std::chrono::milliseconds(50);

/// `at` minus `span`, or `fallback` when that would go before the clock's
/// origin.
SteadyInstant instant_before(SteadyInstant at, Duration span, SteadyInstant fallback) {
  Clock::duration length = span.to_chrono();
  if (length > at.time_since_epoch()) return fallback;
  return at - length;
}

/// The call's last CARGO_TARGET_DIR override, for the stale-session clean-up.
TargetDirOverride target_dir_override() {
  TargetDirOverride found;
  for (const EnvOverride &entry : env_overrides()) {
    if (entry.name == "CARGO_TARGET_DIR") found.emplace(entry.value);
  }
  return found;
}

/// Where a line starts in its batch, and its length without its line end.
struct LineSpan {
  size_t start = 0;
  size_t size = 0;
};

/// The clocks of a run as they stand.
struct RunState {
  SteadyInstant start;
  std::optional<SteadyInstant> kill_at;
  std::optional<SteadyInstant> idle_at;
  std::optional<SteadyInstant> phase_start;
  bool boundary_seen = false;
  /// Bytes of standard output read so far.
  uint64_t bytes_read = 0;
  /// The lines of the batch at hand, room kept from batch to batch.
  std::vector<LineSpan> spans;
};

/// A run's standard output as its reader thread keeps it while the run
/// lasts: the reader collects each batch, after the demotion of cargo's
/// advisories, so that the run's own thread only reads the lines where it
/// reads lines at all. The run's thread touches it once the reader has
/// ended.
struct KeptOutput {
  CollectedText text;
  /// cargo's build-finished record has come: later lines are not the build's.
  bool build_over = false;
  /// The lines of the batch at hand, room kept from batch to batch.
  std::vector<LineSpan> spans;
};

RunState start_clocks(const RunClocks &clocks) {
  RunState state;
  state.start = Clock::now();
  state.boundary_seen = !clocks.phase_boundary;
  if (clocks.deadline) {
    state.kill_at = clocks.deadline;
  } else if (!clocks.phase_boundary && clocks.timeout) {
    state.kill_at = instant_after(state.start, *clocks.timeout);
  }
  if (clocks.idle_timeout && !clocks.phase_boundary)
    state.idle_at = instant_after(state.start, *clocks.idle_timeout);
  return state;
}

bool reached(const std::optional<SteadyInstant> &at, SteadyInstant now) { return at && now >= *at; }

bool clock_fired(const RunState &state, SteadyInstant now) {
  return reached(state.kill_at, now) || reached(state.idle_at, now);
}

/// Now plus one cycle, but no later than the next clock.
SteadyInstant next_wake(const RunState &state, SteadyInstant now) {
  SteadyInstant wake = now + kCycle;
  if (state.kill_at) wake = std::min(wake, *state.kill_at);
  if (state.idle_at) wake = std::min(wake, *state.idle_at);
  return wake;
}

/// How long the clock that stopped the run had been running.
TimeoutError timeout_error(const RunState &state, const RunClocks &clocks, SteadyInstant now) {
  bool kill_fired = reached(state.kill_at, now);
  bool idle_fired = reached(state.idle_at, now);
  SteadyInstant from = state.phase_start.value_or(state.start);
  if (idle_fired && !kill_fired) {
    from = instant_before(*state.idle_at, *clocks.idle_timeout, state.start);
  } else if (kill_fired && clocks.deadline && clocks.timeout && !idle_fired) {
    from = instant_before(*clocks.deadline, *clocks.timeout, state.start);
  }
  return TimeoutError{Duration::from_chrono(now - from)};
}

/// The lines of `text`, whole lines each followed by its line end, into
/// `spans`: one pass over the text, however many look at its lines.
void cut_lines(std::string_view text, std::vector<LineSpan> &spans) {
  spans.clear();
  for (size_t start = 0; start < text.size();) {
    size_t newline = text.find('\n', start);
    if (newline == std::string_view::npos) newline = text.size();
    size_t end = newline == text.size() ? newline : line_content_end(text, start, newline);
    spans.push_back({start, end - start});
    start = newline + 1;
  }
}

/// Demotes cargo's finalize advisories in the batch (its lines at `spans`),
/// up to cargo's build-finished record (`build_over` is set there): after
/// it, no line is the build's. True when the batch changed.
bool demote_build_advisories(std::string &batch, const std::vector<LineSpan> &spans,
                             bool &build_over) {
  std::string rebuilt;
  size_t copied = 0;
  for (const LineSpan &span : spans) {
    std::string_view line = std::string_view(batch).substr(span.start, span.size);
    if (is_build_end_record(line)) {
      build_over = true;
      break;
    }
    if (std::optional<std::string> demoted = demote_finalize_advisory(line)) {
      rebuilt.append(batch, copied, span.start - copied);
      append_line(rebuilt, *demoted);
      copied = span.start + line.size() + line_end_for(line).size();
    }
  }
  if (copied == 0) return false;
  rebuilt.append(batch, copied);
  batch = std::move(rebuilt);
  return true;
}

/// Keeps a batch read from cargo, on the reader's thread: its advisories
/// demoted, then collected. Returns it as collected.
std::string_view keep_batch(std::string batch, KeptOutput &kept) {
  // Only a line that mentions "finaliz" is demoted, and only the build's
  // end record ends the build: a batch with neither is not cut into lines.
  if (!kept.build_over &&
      (has_substring_rare_last(batch, "finaliz") || has_substring(batch, "\"build-finished\""))) {
    cut_lines(batch, kept.spans);
    demote_build_advisories(batch, kept.spans, kept.build_over);
  }
  return kept.text.append(std::move(batch));
}

/// One line's boundary and watchdog.
void watch_clocks(std::string_view line, RunState &state, const RunClocks &clocks) {
  if (!state.boundary_seen) {
    if (clocks.phase_boundary(line)) {
      SteadyInstant now = Clock::now();
      state.phase_start = now;
      state.boundary_seen = true;
      if (!clocks.deadline && clocks.timeout) state.kill_at = instant_after(now, *clocks.timeout);
      if (clocks.idle_timeout) state.idle_at = instant_after(now, *clocks.idle_timeout);
    }
  } else if (clocks.idle_timeout && clocks.idle_restart && clocks.idle_restart(line)) {
    state.idle_at = instant_after(Clock::now(), *clocks.idle_timeout);
  }
}

/// Why the run must stop now, if it must.
std::optional<Error> stop_reason(const RunState &state, const RunClocks &clocks) {
  if (cancel_requested()) return Error(CancelledError{});
  SteadyInstant now = Clock::now();
  if (clock_fired(state, now)) return Error(timeout_error(state, clocks, now));
  if (clocks.watch) return clocks.watch();
  return std::nullopt;
}

/// The lines of one batch read from cargo (demoted and collected by the
/// reader already): for each line the boundary, the watchdog, the sink and
/// the watcher, where any of them looks at lines at all. A sink may take
/// its time (a progress delay): after each line it saw, the run looks
/// whether it must stop.
std::optional<Error> handle_batch(std::string_view batch, RunState &state, const RunClocks &clocks,
                                  const ProgressSink &sink, const OutputWatcher *watcher) {
  const bool sink_used = &sink != &null_sink();
  const bool clocks_read = !state.boundary_seen || (clocks.idle_timeout && clocks.idle_restart);
  const size_t base = state.bytes_read;
  state.bytes_read += batch.size();
  add_output_read(batch.size());
  if (!sink_used && !watcher && !clocks_read) return std::nullopt;
  std::vector<LineSpan> &spans = state.spans;
  cut_lines(batch, spans);
  for (const LineSpan &span : spans) {
    std::string_view line = batch.substr(span.start, span.size);
    watch_clocks(line, state, clocks);
    if (sink_used) sink(line);
    if (watcher) (*watcher)(line, base + span.start);
    if (sink_used) {
      if (std::optional<Error> stop = stop_reason(state, clocks)) return stop;
    }
  }
  return std::nullopt;
}

/// Shows every line of `text` to `watcher` again, from the start.
void show_again(const OutputWatcher *watcher, std::string_view text) {
  if (!watcher) return;
  for (std::string_view line : split_lines(text))
    (*watcher)(line, static_cast<size_t>(line.data() - text.data()));
}

/// The two pipe readers of a run. Whatever way the run ends, both are joined
/// before it returns.
class RunReaders {
 public:
  /// Starts both; standard output is collected into `kept` on its reader's
  /// thread, which must outlive the readers' end.
  Status start(SpawnedChild &child, KeptOutput &kept) {
    int err_fd = child.take_stderr();
    BatchKeeper keeper = [&kept](std::string batch) { return keep_batch(std::move(batch), kept); };
    if (auto out = out_reader_.start(child.take_stdout(), std::move(keeper)); !out) {
      platform::close_fd(err_fd);
      return out.error();
    }
    if (err_fd < 0) return ok_status();  // standard error joined standard output
    return err_reader_.start(err_fd);
  }

  BoundedLineChannel &channel() { return out_reader_.channel(); }

  /// Once the job is gone nothing of the run writes any more: the readers
  /// take what the pipes hold and end, even if something outside the run
  /// still holds a pipe open.
  void stop_waiting() {
    out_reader_.stop_waiting();
    err_reader_.stop_waiting();
  }

  /// Stops taking lines and joins both readers; their results are dropped.
  void abandon() {
    stop_waiting();
    out_reader_.join();
    err_reader_.join();
  }

  /// Joins both readers after the end of output; returns the standard error.
  std::string finish() {
    stop_waiting();
    out_reader_.join();
    return err_reader_.join();
  }

  /// Whether the standard-error reader ran out of memory.
  bool stderr_out_of_memory() const { return err_reader_.out_of_memory(); }

 private:
  PipeLineReader out_reader_;
  PipeTextReader err_reader_;
};

/// Once the child has ended, whatever it left running dies with its job and
/// the readers stop waiting for more: a descendant that keeps a pipe open
/// cannot hold the run. True once that is done.
bool close_job_after_child_end(SpawnedChild &child, RunReaders &readers) {
  auto status = child.poll_exit();
  if (!status || !status.value()) return false;  // a failed poll shows again after the loop
  close_job(child);
  readers.stop_waiting();
  return true;
}

/// Ends a run that stopped early: the tree dies before the readers are
/// joined, so no descendant holding a pipe can keep the call waiting.
Error stop_run(SpawnedChild &child, RunReaders &readers, Error why) {
  kill_process_tree(child);
  readers.abandon();
  (void)release_child(child);
  return why;
}

/// Waits for the child's end once its output has ended, still under the
/// clocks and the cancel flag: a child that closes its output and lingers
/// must not hold the call.
Status wait_for_exit(SpawnedChild &child, RunReaders &readers, const RunState &state,
                     const RunClocks &clocks, const platform::ReadStop &cancel_wake) {
  for (;;) {
    if (auto why = stop_reason(state, clocks)) return stop_run(child, readers, std::move(*why));
    SteadyInstant now = Clock::now();
    auto status =
        child.wait_exit_for(Duration::from_chrono(next_wake(state, now) - now), &cancel_wake);
    if (!status) return stop_run(child, readers, status.error());
    if (status.value()) return ok_status();
  }
}

ChildCommand cargo_command(const std::string &program, const RunRequest &request) {
  ChildCommand command;
  command.program = program;
  command.args = request.argv;
  command.env = build_child_env();
  for (const auto &[name, value] : request.extra_env) (*command.env)[name] = value;
  command.cwd = request.cwd;
  if (request.stderr_into_stdout) command.stderr_to = platform::Redirect::stdout_target();
  return command;
}

std::string server_directory_text() { return platform::current_directory().value_or("<unknown>"); }

}  // namespace

std::optional<SteadyInstant> instant_after(SteadyInstant from, Duration span) {
  Clock::duration length = span.to_chrono();
  if (length > SteadyInstant::max() - from) return std::nullopt;
  return from + length;
}

bool is_build_finished_line(std::string_view line) {
  return line.find("\"reason\":\"build-finished\"") != std::string_view::npos;
}

PhaseBoundary stamp_build_finished(std::optional<SteadyInstant> &shared_start) {
  return [&shared_start](std::string_view line) {
    if (!is_build_finished_line(line)) return false;
    if (!shared_start) shared_start = Clock::now();
    return true;
  };
}

void append_failure_hints(std::string &stderr_text, const std::optional<std::string> &cwd) {
  constexpr std::string_view kWrongPlace[] = {"could not find `Cargo.toml`",
                                              "no override and no rust-toolchain.toml found",
                                              "rustup could not choose a version"};
  bool wrong_place =
      std::any_of(std::begin(kWrongPlace), std::end(kWrongPlace),
                  [&](std::string_view m) { return stderr_text.find(m) != std::string::npos; });
  if (!wrong_place) return;
  std::string dir = cwd ? *cwd : server_directory_text();
  const char *label = cwd ? "(passed by caller)"
                          : "(default — tarnwick server's process CWD; this is "
                            "almost certainly NOT "
                            "your workspace)";
  if (!stderr_text.ends_with('\n')) stderr_text.push_back('\n');
  stderr_text += fmt::format(
      "\nhint: tarnwick's effective working directory was {} {}. "
      "Pass `working_dir` explicitly, set "
      "to the absolute path of your workspace root (the directory "
      "containing the top-level "
      "Cargo.toml), then retry. Use the cargo_diagnostic tool for "
      "a full toolchain/path report.\n",
      dir, label);
}

namespace {

/// Runs a prepared command (its program, arguments, environment and working
/// directory as given; its streams are piped here) under the same
/// supervision as cargo: lines to the sink while collected, both clocks, the
/// cancel flag, the whole tree killed when the run stops early. Nothing of
/// cargo's own handling: no program lookup, no clean-up, no hints. Each
/// collected line is shown to `watcher` when given; `on_started`, when
/// set, hears of the start.
RunResult run_supervised(ChildCommand command, const ProgressSink &sink, const RunClocks &clocks,
                         const OutputWatcher *watcher,
                         const std::function<void(int)> &on_started = {}) {
  command.stdout_to = platform::Redirect::pipe();
  if (command.stderr_to.kind != platform::Redirect::Kind::Stdout)
    command.stderr_to = platform::Redirect::pipe();
  auto spawned = spawn_in_job(command);
  if (!spawned) return spawned.error();
  SpawnedChild &child = spawned.value();
  if (on_started) on_started(child.process().guard_pid);
  KeptOutput kept;  // outlives the readers, whose thread writes it
  RunReaders readers;
  if (auto started = readers.start(child, kept); !started)
    return stop_run(child, readers, started.error());

  // A cancellation ends whatever the run waits for at once, rather than at
  // its next look at the flag.
  platform::ReadStop cancel_wake;
  CancelWakeScope wake_on_cancel([&readers, &cancel_wake] {
    readers.channel().wake_receiver();
    cancel_wake.stop();
  });

  RunState state = start_clocks(clocks);
  bool job_closed = false;
  // The reader, which may still collect, ends before what was read goes.
  auto out_of_memory = [&] {
    Error why = stop_run(child, readers, OutOfMemoryError{state.bytes_read});
    kept.text.clear();
    return why;
  };
  try {
    std::string held;
    for (;;) {
      if (auto why = stop_reason(state, clocks)) return stop_run(child, readers, std::move(*why));
      std::string_view batch;
      auto got = readers.channel().recv_text_until(Deadline{next_wake(state, Clock::now()), false},
                                                   held, batch);
      if (got == BoundedLineChannel::Recv::End) break;
      if (got == BoundedLineChannel::Recv::OutOfMemory) return out_of_memory();
      if (got == BoundedLineChannel::Recv::Line) {
        if (auto why = handle_batch(batch, state, clocks, sink, watcher))
          return stop_run(child, readers, std::move(*why));
      } else if (!job_closed) {
        job_closed = close_job_after_child_end(child, readers);
      }
    }
  } catch (const std::bad_alloc &) {
    return out_of_memory();
  }

  // The end marker comes after every queued line, so nothing is left to take.
  if (auto exited = wait_for_exit(child, readers, state, clocks, cancel_wake); !exited)
    return exited.error();
  // Whatever the child left running dies with its job before the readers are
  // joined.
  close_job(child);
  RunOutput output;
  output.stderr_text = readers.finish();
  if (readers.stderr_out_of_memory()) {
    kept.text.clear();
    (void)release_child(child);
    return OutOfMemoryError{state.bytes_read};
  }
  auto code = release_child(child);
  if (!code) return code.error();
  output.exit_code = code.value();
  // The answers made in the output's own room add to it (the sections of
  // the compiler's suggestions, as long as the messages, say): the room is
  // made while the text is, so that growing never copies it again.
  output.stdout_text = kept.text.take(kept.text.size());
  return output;
}

}  // namespace

RunResult run_cargo_once(const RunRequest &request, const RunClocks &clocks) {
  if (runtime_settings().clear_incr_working)
    clear_stale_incremental_sessions(request.cwd, target_dir_override());
  ResolvedProgram program = resolve_toolchain_program("cargo", "CARGO");
  log_invocation(program.path, program.source, request.cwd, request.argv);

  RunResult run = run_supervised(cargo_command(program.path, request), *request.sink, clocks,
                                 request.watcher, request.on_started);
  if (run && run->exit_code != 0) {
    append_failure_hints(run->stderr_text, request.cwd);
    int32_t code = rescue_finalize_advisory(run->stdout_text, run->exit_code, *request.sink);
    if (code != run->exit_code) show_again(request.watcher, run->stdout_text);
    run->exit_code = code;
  }
  return run;
}

}  // namespace tarnwick
