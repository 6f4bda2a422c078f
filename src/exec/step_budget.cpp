/*
 * Bounds each step of a call by the shorter of its own limit and what is left of one shared
 * deadline, and rewords a step's timeout as the call's timeout or as the step's own limit.
 * `limit_for` and both `failed` overloads get that deadline from `deadline()`.
 */
#include "exec/step_budget.h"

#include <fmt/format.h>

#include <algorithm>
#include <string>

namespace tarnwick {

Duration StepBudget::limit_for(Duration own_limit) const {
  std::optional<std::chrono::steady_clock::time_point> end = deadline();
  if (!end) return own_limit;
  auto now = std::chrono::steady_clock::now();
  // Once the deadline has passed the step gets zero time rather than a negative length.
  Duration left = now >= *end ? Duration{} : Duration::from_chrono(*end - now);
  return std::min(left, own_limit);
}

std::optional<std::chrono::steady_clock::time_point> StepBudget::deadline() const {
  if (!budget) return std::nullopt;
  // A budget too large to add to `start` without overflowing the clock counts as no deadline.
  auto room = std::chrono::steady_clock::time_point::max() - start;
  if (budget->to_chrono() >= room) return std::nullopt;
  return start + budget->to_chrono();
}

Error StepBudget::failed(Error error, std::string_view step) const {
  std::optional<std::chrono::steady_clock::time_point> end = deadline();
  if (!end || !is_error_kind<TimeoutError>(error)) return error;
  auto now = std::chrono::steady_clock::now();
  // A timeout that ended before the shared deadline is left as it came.
  if (now < *end) return error;
  return PhaseTimeoutError{Duration::from_chrono(now - start), std::string(step)};
}

Error StepBudget::failed(Error error, std::string_view step, Duration own_limit) const {
  error = failed(std::move(error), step);
  // An error still of the `TimeoutError` kind after the budget check is reworded as the step's own
  // limit having run out.
  if (!is_error_kind<TimeoutError>(error)) return error;
  return make_error(fmt::format(
      "the {} did not end within its own limit of {} seconds; what it started was killed", step,
      format_secs_3(own_limit)));
}

}  // namespace tarnwick
