#include "exec/step_budget.h"

#include <gtest/gtest.h>

#include <chrono>

namespace tarnwick {
namespace {

using std::chrono::steady_clock;

// A step's limit is the shorter of its own and what is left of the call's.
TEST(StepBudget, AStepHasTheShorterOfItsOwnLimitAndTheCallsTimeLeft) {
  const Duration own = Duration::from_secs(30);
  EXPECT_EQ(StepBudget{}.limit_for(own), own);
  EXPECT_EQ((StepBudget{steady_clock::now(), Duration::from_secs(45)}.limit_for(own)), own);
  EXPECT_EQ((StepBudget{steady_clock::now(), Duration::max()}.limit_for(own)), own);
  Duration left = StepBudget{steady_clock::now(), Duration::from_secs(10)}.limit_for(own);
  EXPECT_LE(left, Duration::from_secs(10));
  EXPECT_GT(left, Duration::from_secs(5));
  StepBudget spent{steady_clock::now() - std::chrono::seconds(50), Duration::from_secs(45)};
  EXPECT_TRUE(spent.limit_for(own).is_zero());
}

// A timeout is the call's, naming the step, once its time is spent; before
// that it was the step's own limit, and the answer names the step and it.
TEST(StepBudget, ATimeoutNamesTheStepAndWhoseLimitRanOut) {
  const Error timeout = TimeoutError{Duration::from_secs(30)};
  StepBudget running{steady_clock::now(), Duration::from_secs(45)};
  Error own = running.failed(timeout, "metadata query", Duration::from_secs(30));
  ASSERT_TRUE(is_error_kind<MessageError>(own));
  EXPECT_NE(error_text(own).find("metadata query"), std::string::npos) << error_text(own);
  EXPECT_NE(error_text(own).find("30.000 seconds"), std::string::npos) << error_text(own);
  EXPECT_TRUE(is_error_kind<MessageError>(StepBudget{}.failed(timeout, "x", Duration{})));

  StepBudget spent{steady_clock::now() - std::chrono::seconds(50), Duration::from_secs(45)};
  Error call = spent.failed(timeout, "rustc query", Duration::from_secs(120));
  ASSERT_TRUE(is_error_kind<PhaseTimeoutError>(call));
  EXPECT_EQ(std::get<PhaseTimeoutError>(call).phase, "rustc query");
  EXPECT_TRUE(is_error_kind<CancelledError>(spent.failed(CancelledError{}, "x", Duration{})));
}

}  // namespace
}  // namespace tarnwick
