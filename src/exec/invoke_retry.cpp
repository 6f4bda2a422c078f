/*
 * Runs cargo through `run_cargo_once` and, when a failed run's output shows a file held by another
 * process, names the holders, waits and runs it again. The call's clock starts once: unphased
 * calls share one deadline across every attempt and wait, while phased calls give each attempt the
 * whole timeout from its own build-finished line. The attempt count comes from the request, the
 * runtime settings and the subcommand. Cancellation is checked before each attempt and during each
 * wait. Any result that is not a busy failure goes back to the caller unchanged.
 */
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <thread>

#include "base/call_context.h"
#include "base/settings.h"
#include "base/text_lines.h"
#include "exec/busy_files.h"
#include "exec/invoke.h"
#include "exec/restart_manager.h"

namespace tarnwick {
namespace {

using Clock = std::chrono::steady_clock;

// The longest single sleep of the wait between attempts, so cancellation and the deadline are
// checked again after each slice.
constexpr Duration kWaitSlice{0, 50'000'000};
/// How many holders the retry message names before it only counts the rest.
constexpr size_t kHolderLabels = 4;

// Every `TimeoutError` here reports time since the call's start, so it tells how long the whole
// call ran rather than one attempt.
Duration since(SteadyInstant start) { return Duration::from_chrono(Clock::now() - start); }

/// The call's one deadline across attempts and waits; none when phased
/// (each attempt then gets the whole timeout from its own build-finished).
std::optional<SteadyInstant> overall_deadline_of(const RunRequest &request, SteadyInstant start) {
  // A request with no timeout has no deadline, and `instant_after` also gives none when start plus
  // timeout does not fit the clock.
  if (request.phased || !request.timeout) return std::nullopt;
  return instant_after(start, *request.timeout);
}

// One attempt when the request forbids retries, the settings turn them off or the subcommand is
// not retryable; otherwise the configured count, raised to 1 so a setting of 0 still runs cargo
// once.
uint32_t attempts_for(const RunRequest &request) {
  const RuntimeSettings &settings = runtime_settings();
  if (request.busy_retry == BusyRetry::Never || !settings.retry_on_busy ||
      !is_retryable_subcommand(request.argv))
    return 1;
  return std::max<uint32_t>(settings.retry_max_attempts, 1);
}

}  // namespace

// Builds one label per holder per path. Sorting then `unique` drops a process that holds several
// paths to one label. With six distinct labels, the first four in sorted order are shown and " (+2
// more)" is added. An empty list gives an empty string.
std::string holder_summary(const std::vector<PathHolders> &list) {
  std::vector<std::string> labels;
  for (const PathHolders &path : list) {
    for (const FileHolder &holder : path.holders) {
      std::string image = holder.image_path ? fmt::format(" ({})", *holder.image_path) : "";
      labels.push_back(fmt::format("{}{} (PID {})", holder.app_name, image, holder.pid));
    }
  }
  std::sort(labels.begin(), labels.end());
  labels.erase(std::unique(labels.begin(), labels.end()), labels.end());
  size_t shown = std::min(labels.size(), kHolderLabels);
  std::string text = fmt::format(
      "{}", fmt::join(labels.begin(), labels.begin() + static_cast<std::ptrdiff_t>(shown), ", "));
  if (labels.size() > shown) text += fmt::format(" (+{} more)", labels.size() - shown);
  return text;
}

namespace {

/// Names the holders of the busy files in the sink and in the standard error.
void report_holders(RunOutput &output, const ProgressSink &sink) {
  // Holders are looked for in both streams. When none are found, the sink and the standard error
  // stay as they were.
  std::vector<PathHolders> list = find_file_holders(output.stderr_text, output.stdout_text);
  if (list.empty()) return;
  std::string summary = holder_summary(list);
  if (!summary.empty()) sink(fmt::format("tarnwick: file held by: {}", summary));
  format_busy_report(output.stderr_text, list);
}

// The message goes to the sink and to the standard error. A line end is added first only when the
// standard error has text not ending in one, so the message starts its own line without a leading
// blank line.
void append_give_up(RunOutput &output, uint32_t attempts, const ProgressSink &sink) {
  std::string message = fmt::format(
      "tarnwick: gave up after {} attempts on transient file-busy "
      "error; cargo last exited with code {}",
      attempts, output.exit_code);
  sink(message);
  if (!output.stderr_text.empty() && !output.stderr_text.ends_with('\n'))
    output.stderr_text.push_back('\n');
  output.stderr_text.append(message).push_back('\n');
}

/// Sleeps `delay_ms` in short slices, giving up early on cancellation or
/// when the call's deadline passes.
Status wait_before_retry(uint64_t delay_ms, const std::optional<SteadyInstant> &overall_deadline,
                         SteadyInstant start) {
  // `left` shrinks by the time each sleep really took, not by the slice asked for, so oversleeping
  // shortens the wait. `saturating_sub` stops it at zero, which ends the loop.
  Duration left = Duration::from_millis(delay_ms);
  while (!left.is_zero()) {
    if (cancel_requested()) return CancelledError{};
    Duration slice = std::min(left, kWaitSlice);
    if (overall_deadline) {
      Duration to_deadline = Duration::from_chrono(*overall_deadline - Clock::now());
      if (to_deadline.is_zero()) return TimeoutError{since(start)};
      slice = std::min(slice, to_deadline);
    }
    // Each pass sleeps at least 1 ms, so the loop always moves on.
    if (slice.is_zero()) slice = Duration::from_millis(1);
    SteadyInstant before = Clock::now();
    std::this_thread::sleep_for(slice.to_chrono());
    left = saturating_sub(left, since(before));
  }
  return ok_status();
}

}  // namespace

// Goes line by line. A line that names the incremental-session advisory is skipped even when it
// also carries a busy marker, and any other line with a busy marker makes the text count as busy.
bool is_transient_busy_error(std::string_view text) {
  constexpr std::array<std::string_view, 3> kAdvisory = {
      "finalizing incremental", "finalize incremental", "incremental compilation session"};
  for (std::string_view line : split_lines(text)) {
    bool advisory = std::any_of(kAdvisory.begin(), kAdvisory.end(), [&](std::string_view a) {
      return line.find(a) != std::string_view::npos;
    });
    if (!advisory && contains_busy_marker(line)) return true;
  }
  return false;
}

bool is_retryable_subcommand(const std::vector<std::string> &argv) {
  constexpr std::array<std::string_view, 9> kRetryable = {
      "fmt", "doc", "test", "tree", "check", "build", "clean", "clippy", "metadata"};
  // A leading "+toolchain" is skipped, so ["+nightly", "build"] looks at "build" and is retryable.
  // ["+nightly"] alone and an empty argv are not. Only exact subcommand names match.
  size_t at = !argv.empty() && argv[0].starts_with('+') ? 1 : 0;
  if (at >= argv.size()) return false;
  return std::find(kRetryable.begin(), kRetryable.end(), argv[at]) != kRetryable.end();
}

RunResult run_cargo_with_retry(const RunRequest &request) {
  // Unphased, the caller's `clock_start` is used when given, so time spent before the run counts
  // against the timeout. Phased, the clock starts here.
  const SteadyInstant start =
      request.phased ? Clock::now() : request.clock_start.value_or(Clock::now());
  const std::optional<SteadyInstant> overall_deadline = overall_deadline_of(request, start);
  const uint32_t attempts = attempts_for(request);
  const ProgressSink &sink = *request.sink;

  for (uint32_t attempt = 1;; ++attempt) {
    // A call cancelled before its run (while it counted packages) starts no cargo.
    if (cancel_requested()) return CancelledError{};
    RunClocks clocks;
    if (request.phased) {
      // A phased call with a zero timeout fails at once, without starting cargo.
      if (request.timeout && request.timeout->is_zero()) return TimeoutError{since(start)};
      clocks.timeout = request.timeout;
      clocks.phase_boundary = is_build_finished_line;
    } else if (overall_deadline) {
      // Each unphased attempt gets only what is left of the one deadline. Once it has passed, no
      // new attempt starts.
      Duration left = Duration::from_chrono(*overall_deadline - Clock::now());
      if (left.is_zero()) return TimeoutError{since(start)};
      clocks.timeout = left;
    }

    RunResult result = run_cargo_once(request, clocks);
    if (!result) {
      // An unphased timeout is reported with the whole call's elapsed time in place of the
      // attempt's own.
      if (!request.phased && is_error_kind<TimeoutError>(result.error()))
        return TimeoutError{since(start)};
      return result;
    }
    RunOutput &output = result.value();
    // Success, and any failure that neither stream shows as busy, go back as they are.
    if (output.exit_code == 0) return result;
    if (!is_transient_busy_error(output.stderr_text) &&
        !is_transient_busy_error(output.stdout_text))
      return result;

    // Holders are reported on every busy failure, the last one included.
    report_holders(output, sink);
    if (attempt >= attempts) {
      // The give-up message is added only when retries were possible, so a single-attempt call
      // returns cargo's own output alone.
      if (attempts > 1) append_give_up(output, attempts, sink);
      return result;
    }
    uint64_t delay_ms = runtime_settings().retry_delay_ms;
    sink(fmt::format("tarnwick: transient file-busy error; retrying in {}ms (attempt {}/{})",
                     delay_ms, attempt + 1, attempts));
    // A cancelled or timed-out wait ends the call with that error, and the last run's output is
    // not returned.
    if (auto waited = wait_before_retry(delay_ms, overall_deadline, start); !waited)
      return waited.error();
  }
}

}  // namespace tarnwick
