#include "exec/step_budget.h"

#include <gtest/gtest.h>

#include <chrono>

namespace tarnwick {
namespace {

using std::chrono::steady_clock;

// A step has the shorter of its own limit and the call's time left; a
// timeout names the step, and whose limit ran out.
TEST(StepBudget, AStepEndsAtTheShorterOfItsOwnLimitAndTheCalls) {
  const Duration own = Duration::from_secs(30);
  EXPECT_EQ(StepBudget{}.limit_for(own), own);
  StepBudget running{steady_clock::now(), Duration::from_secs(45)};
  EXPECT_EQ(running.limit_for(own), own);
  EXPECT_LE(running.limit_for(Duration::from_secs(60)), Duration::from_secs(45));
  Error mine = running.failed(TimeoutError{own}, "rustc query", own);
  EXPECT_EQ(error_text(mine),
            "the rustc query did not end within its own limit of 30.000 seconds; what it "
            "started was killed");

  StepBudget spent{steady_clock::now() - std::chrono::seconds(50), Duration::from_secs(45)};
  EXPECT_TRUE(spent.limit_for(own).is_zero());
  Error calls = spent.failed(TimeoutError{own}, "rustc query", own);
  ASSERT_TRUE(is_error_kind<PhaseTimeoutError>(calls));
  EXPECT_EQ(std::get<PhaseTimeoutError>(calls).phase, "rustc query");
}

}  // namespace
}  // namespace tarnwick
