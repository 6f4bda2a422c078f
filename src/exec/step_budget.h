#pragma once
/// The time a call's steps may take together: one deadline from the call's
/// start, which every step before the test launches counts against.

#include <chrono>
#include <optional>
#include <string_view>

#include "base/duration.h"
#include "base/error.h"

namespace tarnwick {

struct StepBudget {
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  /// From `start`; none where the call has no deadline (cancellation and
  /// each step's own limit then bound it).
  std::optional<Duration> budget;

  /// The time a step may take: `own_limit`, or what is left of the budget
  /// (zero once it is spent) where that is shorter.
  Duration limit_for(Duration own_limit) const;

  /// The deadline, when the call has one that fits the clock.
  std::optional<std::chrono::steady_clock::time_point> deadline() const;

  /// The answer for `step` that ended with `error`: where the call has a
  /// budget and it has run out, the timeout of the call naming `step`, its
  /// time counted from `start`; otherwise `error` unchanged.
  Error failed(Error error, std::string_view step) const;
  /// As above, for a step that ran under `limit_for(own_limit)`: a timeout
  /// before the budget ran out was the step's own limit, and the answer
  /// names the step and that limit.
  Error failed(Error error, std::string_view step, Duration own_limit) const;
};

}  // namespace tarnwick
