/*
 * Builds one request for the retrying cargo runner and turns its result into a tool answer: a
 * runner error fails the call, and any finished run answers with plain text.
 */
#include "tools/plain_run.h"

#include <utility>

#include "exec/invoke.h"
#include "exec/records.h"

namespace tarnwick {

RunResult run_quietly(const ArgList& argv, const std::optional<std::string>& cwd,
                      BusyRetry busy_retry) {
  RunRequest request;
  request.argv = argv;
  request.cwd = cwd;
  request.busy_retry = busy_retry;
  return run_cargo_with_retry(request);
}

ToolOutcome plain_outcome(const ArgList& argv, const std::optional<std::string>& cwd,
                          BusyRetry busy_retry) {
  RunResult run = run_quietly(argv, cwd, busy_retry);
  if (!run) return ToolFailed{std::move(run).error()};
  // A finished run with a non-zero exit, such as 101, still answers with its text, only marked as
  // an error.
  return ToolText{plain_run_result(*run, argv, cwd), run->exit_code != 0};
}

}  // namespace tarnwick
