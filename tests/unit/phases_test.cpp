/*
 * Checks that run_phase ends a phase that outlives its deadline with a PhaseTimeoutError naming
 * the phase, and that the sink gets a phase marker before the child's lines.
 */
#include "tools/phases.h"

#include <gtest/gtest.h>

#include "invoke_test_support.h"

namespace tarnwick {
namespace {

using testing::FakeCargo;
using testing::RecordingSink;

TEST(RunPhase, MarksThePhaseAndNamesItWhenTheDeadlineHits) {
  FakeCargo cargo;
  // The fake cargo prints build-finished and then sleeps 30 s, so the 200 ms deadline ends it.
  cargo.script("out {\"reason\":\"build-finished\",\"success\":true}\nsleep 30000\n");
  RecordingSink sink;
  ::testing::internal::CaptureStdout();
  RunResult run =
      run_phase({"test", "--message-format=json"}, std::nullopt, Duration::from_millis(200),
                /*phased=*/true, sink.get(), kTestExecutionPhase);
  ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(run.ok());
  ASSERT_TRUE(is_error_kind<PhaseTimeoutError>(run.error())) << error_debug_text(run.error());
  EXPECT_EQ(std::get<PhaseTimeoutError>(run.error()).phase, "test execution");
  ASSERT_GE(sink.lines.size(), 2u);
  EXPECT_EQ(sink.lines[0], R"({"reason":"x-tarnwick-phase","phase":"test execution"})");
  EXPECT_EQ(sink.lines[1], R"({"reason":"build-finished","success":true})");
}

}  // namespace
}  // namespace tarnwick
