/*
 * Runs one named phase of a cargo command through the retrying runner. It first sends the phase
 * marker to the progress sink, and turns a timeout into a phase timeout that keeps the elapsed
 * time and names the phase.
 */
#include "tools/phases.h"

#include <fmt/format.h>

#include "exec/invoke.h"

namespace tarnwick {

std::string phase_marker_line(std::string_view phase) {
  // Doubled braces are fmt's literal braces; only the phase name is substituted.
  return fmt::format("{{\"reason\":\"x-tarnwick-phase\",\"phase\":\"{}\"}}", phase);
}

RunResult run_phase(const ArgList& argv, const std::optional<std::string>& cwd,
                    OptionalTimeout deadline, bool phased, const ProgressSink* sink,
                    std::string_view phase,
                    std::optional<std::chrono::steady_clock::time_point> clock_start) {
  if (sink) (*sink)(phase_marker_line(phase));
  RunRequest request;
  request.argv = argv;
  request.cwd = cwd;
  request.timeout = deadline;
  request.phased = phased;
  // The runner always gets a sink; null_sink stands in when the caller gave none.
  request.sink = sink ? sink : &null_sink();
  request.clock_start = clock_start;
  RunResult run = run_cargo_with_retry(request);
  // Only a TimeoutError is rewritten, keeping the runner's elapsed time.
  if (!run && is_error_kind<TimeoutError>(run.error()))
    return PhaseTimeoutError{std::get<TimeoutError>(run.error()).elapsed, std::string(phase)};
  return run;
}

}  // namespace tarnwick
